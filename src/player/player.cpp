/*
 * Builds a player and keeps its own fields in step with the mover, the physics body living in the
 * server's world. Setters write the player's fields first, then the mover, then read back what the
 * mover made of them, so both views agree after each call. The mover is created lazily and remade
 * when the world changes, seeded from the player's fields. Server, clock, team and world are all
 * reached through the connection, so a player without one still works, but has no mover and skips
 * the server's rules. Class choices are staged first and applied later in one step.
 */
#include "player/player.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/anticheat.h"
#include "combat/profile_stats.h"
#include "core/server.h"
#include "core/server_world.h"
#include "gamedata/classes.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "player/body_step.h"
#include "player/deployable_stock.h"
#include "player/team.h"
#include "protocol/packet.h"
#include "session/connection.h"
#include "voxel/player_mover.h"

namespace tf {
namespace {

// A weapon id without a hitscan profile is replaced by the default tool, so the constructor starts
// `weapon` and `tool` on a gun the profile table knows or on that default.
int initial_weapon(int weapon) {
  return find_hitscan_profile(weapon) != nullptr ? weapon : DEFAULT_WEAPON_TOOL;
}

}  // namespace

MovementProfile get_movement_profile(int class_id) {
  const ClassMovement& movement = get_movement(class_id);
  const ClassDamage& damage = get_damage(class_id);
  const int max_blocks = game_constants().MAX_BLOCKS;
  const std::optional<BlockWallet> wallet = class_blocks(class_id);
  MovementProfile profile;
  profile.starting_blocks = wallet ? wallet->starting : max_blocks;
  profile.max_blocks = wallet ? wallet->maximum : max_blocks;
  profile.accel_multiplier = movement.accel_multiplier;
  profile.sprint_multiplier = movement.sprint_multiplier;
  profile.jump_multiplier = movement.jump_multiplier;
  profile.crouch_sneak_multiplier = movement.crouch_sneak_multiplier;
  profile.can_sprint_uphill = movement.can_sprint_uphill;
  profile.water_friction = movement.water_friction;
  profile.damage_multiplier = damage.damage_multiplier;
  profile.headshot_damage_multiplier = damage.headshot_multiplier;
  profile.fall_on_water_damage_multiplier = movement.fall_on_water_damage_multiplier;
  profile.falling_damage_min_distance = movement.falling_damage_min_distance;
  profile.falling_damage_max_distance = movement.falling_damage_max_distance;
  profile.falling_damage_max_damage = movement.falling_damage_max_damage;
  return profile;
}

// `tool` copies the already checked `weapon`, which works because the header declares `weapon`
// first; members are initialised in declaration order, not in the order of this list.
Player::Player(int player_id, std::string player_name, int player_team, int player_weapon,
               Connection* player_connection)
    : id(player_id),
      name(std::move(player_name)),
      team(player_team),
      connection(player_connection),
      movement_profile(get_movement_profile(CLASS_SOLDIER)),
      weapon(initial_weapon(player_weapon)),
      tool(weapon) {
  const int max_health_value = game_constants().MAX_HEALTH;
  health = max_health_value;
  max_health = max_health_value;
  blocks = _block_wallet_start();
  _reset_equipment_state();
  reset_deployable_inventory(*this);
  _reset_ammo();
  // Without a connection or a world this yields no mover, and the refresh after it then leaves the
  // body fields at their defaults.
  _ensure_world_object();
  _refresh_from_world();
}

Player::Player(int player_id, std::string player_name, int player_team, Connection* player_connection)
    : Player(player_id, std::move(player_name), player_team, DEFAULT_WEAPON_TOOL, player_connection) {}

// Defined here because the header only forward-declares types held by unique_ptr, such as
// voxel::Player, and deleting them needs the complete type.
Player::~Player() = default;

TumbleforgeServer* Player::server() const {
  return connection != nullptr ? &connection->server : nullptr;
}

std::optional<long long> Player::admit_client_log(std::string_view kind) {
  const TumbleforgeServer* owner = server();
  if (owner == nullptr) return 0;
  return _client_log.admit(kind, owner->clock.monotonic());
}

Team* Player::team_record() const {
  TumbleforgeServer* owner = server();
  if (owner == nullptr) return nullptr;
  // Uses find instead of indexing, so asking about a team without a record does not insert an
  // empty entry.
  auto found = owner->teams.find(team);
  return found != owner->teams.end() ? found->second.get() : nullptr;
}

double Player::_monotonic() const {
  TumbleforgeServer* owner = server();
  // A player without a server falls back to the system clock, so timing code needs no null check
  // of its own.
  return owner != nullptr ? owner->clock.monotonic() : system_clock().monotonic();
}

void Player::send(std::span<const std::uint8_t> data, bool reliable) {
  if (connection != nullptr) connection->send(data, reliable);
}

void Player::send_packet(const protocol::Packet& packet, bool reliable) {
  send(packet.generate(), reliable);
}

void Player::disconnect(int reason) {
  if (connection != nullptr) connection->disconnect(reason);
}

std::string Player::repr() const {
  return fmt::format("Player(id={}, name={}, team={})", id, py_repr(name), team);
}

// ------------------------------------------------------------------ class

void Player::set_class_id(int value) {
  // Set before the mover is tuned, because the speed scale is computed from the class id.
  class_id_ = value;
  movement_profile = get_movement_profile(value);
  // The wallet is only ever lowered: with a new maximum of 30, 50 blocks become 30 while 10 stay
  // 10.
  blocks = std::min(blocks, _block_wallet_max());
  // A mover made by this call is already tuned, but one that was kept still carries the old class
  // figures, so the profile is applied in either case.
  if (_ensure_world_object() != nullptr) {
    _apply_class_profile_to_world();
    _refresh_from_world();
  }
}

// Only remembers the choice; the current class, loadout and prefabs stay in force until
// apply_pending_selection runs. A second staging replaces the first.
void Player::stage_class_selection(const ClassSelection& selection) {
  pending_selection = selection;
  pending_class_id = selection.class_id;
  pending_loadout = selection.loadout;
}

void Player::apply_class_selection(const ClassSelection& selection) {
  set_class_id(selection.class_id);
  if (TumbleforgeServer* owner = server()) {
    const GameRules& rules = owner->config.game_rules;
    loadout.clear();
    for (int item : selection.loadout) {
      // Tools the server's rules disable are dropped silently, so the resulting loadout can be
      // shorter than the selection, or empty. Without a server nothing is filtered.
      if (rules.is_tool_enabled(item)) loadout.push_back(item);
    }
    prefabs = rules.enabled("RULE_ENABLE_PREFABS") ? selection.prefabs : std::vector<std::string>{};
  } else {
    loadout = selection.loadout;
    prefabs = selection.prefabs;
  }
  ugc_tools = selection.ugc_tools;
}

bool Player::apply_pending_selection() {
  // Works on a copy, so the selection stays valid while the pending fields are cleared below.
  std::optional<ClassSelection> selection = pending_selection;
  // A class id may be pending without a full selection. One is then built from it, with an empty
  // loadout if none is pending and the prefabs and UGC tools the player has now.
  if (!selection && pending_class_id) {
    selection = normalize_class_selection(*pending_class_id, pending_loadout.value_or(std::vector<int>{}),
                                          prefabs, ugc_tools, class_id_);
  }
  if (!selection) return false;
  apply_class_selection(*selection);
  // All three are cleared together; a leftover class id would make the next call apply the class
  // again.
  pending_selection.reset();
  pending_class_id.reset();
  pending_loadout.reset();
  return true;
}

// ------------------------------------------------------------------ mover

voxel::Player* Player::_ensure_world_object(bool reset) {
  std::shared_ptr<const voxel::World> world;
  if (TumbleforgeServer* owner = server(); owner != nullptr && owner->world_manager)
    world = owner->world_manager->world;
  if (!world) {
    // The body fields are left untouched, so a mover created later resumes from the last known
    // position, velocity and aim.
    _world_object.reset();
    _world_parent.reset();
    return nullptr;
  }
  // Worlds are compared by identity. Holding `_world_parent` keeps the old world alive, so a new
  // one cannot reuse its address and pass for it.
  if (!reset && _world_object && _world_parent == world) return _world_object.get();
  // A new mover knows nothing of this player, so body, life state, class figures and held input
  // are all copied in before it is returned.
  _world_object = std::make_unique<voxel::Player>(world);
  _world_parent = world;
  _world_object->set_position(x, y, z);
  _world_object->set_velocity(vx, vy, vz);
  _world_object->set_orientation(mover_safe_aim({o_x, o_y, o_z}, side_x, side_y));
  _world_object->set_dead(!alive);
  _apply_class_profile_to_world();
  _push_input_to_world();
  return _world_object.get();
}

void Player::_apply_class_profile_to_world() {
  if (!_world_object) return;
  double rule_multiplier = 1.0;
  double water_multiplier = movement_profile.fall_on_water_damage_multiplier;
  if (TumbleforgeServer* owner = server()) {
    const GameRules& rules = owner->config.game_rules;
    // With the rule off, a zero multiplier goes to the mover in place of the class's own figure.
    if (!rules.enabled("RULE_ENABLE_FALL_ON_WATER_DAMAGE")) water_multiplier = 0.0;
    // The speed rules multiply: a character speed of 1.2 and, in zombie mode, a class speed of 0.5
    // give 0.6 as the input to speed_scale.
    rule_multiplier *= rules.get_number("RULE_CHARACTER_SPEED");
    std::string mode_code = owner->config.game_mode();
    // The cast to unsigned char is required because std::tolower is undefined for negative char
    // values.
    for (char& c : mode_code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (mode_code == "zom" || mode_code == "zombie") rule_multiplier *= rules.get_number("RULE_CLASS_SPEED");
  }
  // Scales acceleration, sprint and crouch-sneak only; jump, water friction and the fall figures
  // go in as the class defines them.
  const double scale = speed_scale(class_id_, rule_multiplier);
  voxel::Player& mover = *_world_object;
  mover.set_class_accel_multiplier(movement_profile.accel_multiplier * scale);
  mover.set_class_sprint_multiplier(movement_profile.sprint_multiplier * scale);
  mover.set_class_jump_multiplier(movement_profile.jump_multiplier);
  mover.set_class_crouch_sneak_multiplier(movement_profile.crouch_sneak_multiplier * scale);
  mover.set_class_can_sprint_uphill(movement_profile.can_sprint_uphill);
  mover.set_class_water_friction(movement_profile.water_friction);
  mover.set_class_fall_on_water_damage_multiplier(water_multiplier);
  mover.set_class_falling_damage_min_distance(movement_profile.falling_damage_min_distance);
  mover.set_class_falling_damage_max_distance(movement_profile.falling_damage_max_distance);
  mover.set_class_falling_damage_max_damage(movement_profile.falling_damage_max_damage);
}

// The buttons, flight inputs and crouch go in with a fresh collision list
// (body_step.cpp).
void Player::_push_input_to_world() {
  if (!_world_object) return;
  _build_player_collision_positions(_collision_rows);
  _push_input_to_world(_collision_rows);
}

// Copies the mover's result into the player's fields. The aim is not read back: o_x, o_y and o_z
// remain the player's own, while the side vector comes from the mover.
void Player::_refresh_from_world() {
  if (!_world_object) return;
  const voxel::Player& mover = *_world_object;
  x = mover.position().x, y = mover.position().y, z = mover.position().z;
  vx = zero_small_velocity(mover.velocity().x), vy = zero_small_velocity(mover.velocity().y),
  vz = zero_small_velocity(mover.velocity().z);
  side_x = mover.s().x, side_y = mover.s().y, side_z = mover.s().z;
  // The head vector is the cross product of aim and side: aim (1, 0, 0) and side (0, 1, 0) give
  // (0, 0, 1).
  const double hx = o_y * side_z - o_z * side_y;
  const double hy = o_z * side_x - o_x * side_z;
  const double hz = o_x * side_y - o_y * side_x;
  const double hlen = std::sqrt(hx * hx + hy * hy + hz * hz);
  // Aim and side that are nearly parallel give a product too short to normalise, so the head falls
  // back to the positive z axis instead of dividing by almost zero.
  if (hlen > BODY_VECTOR_LENGTH_FLOOR) {
    head_x = hx / hlen, head_y = hy / hlen, head_z = hz / hlen;
  } else {
    head_x = 0.0, head_y = 0.0, head_z = 1.0;
  }
  eye_x = x, eye_y = y, eye_z = z;
  airborne = mover.airborne();
  grounded = !airborne;
  // After a teleport the mover's wade flag may still describe the old place. It is ignored while
  // airborne, and the first refresh on the ground ends the hold and reads it again. This must stay
  // the last step, since the early return skips whatever follows.
  if (_wade_stale_after_teleport) {
    if (airborne) {
      wade = false;
      return;
    }
    _wade_stale_after_teleport = false;
  }
  wade = mover.wade();
}

void Player::set_position(double px, double py, double pz) {
  // Written before the mover is fetched, so a mover created by that call starts at the new place
  // and a player without one still moves.
  x = px, y = py, z = pz;
  eye_x = px, eye_y = py, eye_z = pz;
  if (voxel::Player* mover = _ensure_world_object()) {
    mover->set_position(px, py, pz);
    _refresh_from_world();
  }
  // Must follow the refresh: a refresh on the ground would copy the mover's wade flag and clear
  // the stale mark at once.
  wade = false;
  _wade_stale_after_teleport = true;
  _parachute_used_this_fall = false;
}

void Player::set_orientation_vector(double ox, double oy, double oz) {
  // Checked before the length test, because a NaN length compares false with the floor and would
  // end up in the stored aim.
  if (!std::isfinite(ox) || !std::isfinite(oy) || !std::isfinite(oz)) {
    anticheat::report(server(), this, "orientation_nonfinite");
    return;
  }
  const double length = std::sqrt(ox * ox + oy * oy + oz * oz);
  if (length <= BODY_VECTOR_LENGTH_FLOOR) return;
  o_x = ox / length, o_y = oy / length, o_z = oz / length;
  // A length off by more than 0.25 is only logged, and the normalised aim is used anyway: (0, 0,
  // 2) is stored as (0, 0, 1) and leaves a debug line.
  if (std::fabs(length - 1.0) > 0.25) {
    get_logger("player").debug(
        "Normalizing suspicious orientation for {}: raw=({:.4f}, {:.4f}, {:.4f}) sanitized=({:.4f}, {:.4f}, "
        "{:.4f}) magnitude={:.4f}",
        name, ox, oy, oz, o_x, o_y, o_z, length);
  }
  if (_ensure_world_object() != nullptr) {
    _world_object->set_orientation(mover_safe_aim({o_x, o_y, o_z}, side_x, side_y));
    // Turning the mover can change its side vector, from which the head vector is derived, so both
    // are read again.
    _refresh_from_world();
  }
}

void Player::set_velocity(double nx, double ny, double nz) {
  vx = nx, vy = ny, vz = nz;
  if (voxel::Player* mover = _ensure_world_object()) {
    mover->set_velocity(nx, ny, nz);
    // The refresh passes each component through zero_small_velocity, so the stored velocity can
    // differ from the arguments.
    _refresh_from_world();
  }
}

}  // namespace tf
