// Spawning, held tools, the block wallet, oriented-item stock and gun
// ammunition of a player.

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/anticheat.h"
#include "core/server.h"
#include "entities/attached_entities.h"
#include "gamedata/classes.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "player/deployable_stock.h"
#include "player/player.h"
#include "player/player_services.h"
#include "player/team.h"
#include "protocol/packets.h"
#include "session/world_update_replication.h"
#include "voxel/player_mover.h"

namespace tf {
namespace {

// Sets up a player's life at spawn and then keeps its supplies in step: held tool, block wallet,
// oriented items and gun ammunition. Spawning clears the state of the former life and refills
// stocks through the same reset helpers that a non-crate restock uses. Guns keep live counts in
// ammo_clip and ammo_reserve for the current weapon and park the others in _weapon_ammo, which
// set_tool swaps. Launchers store one total per tool, and their loaded rounds are inferred from
// the clock. For oriented items, can_use_oriented_item answers without spending, and
// consume_oriented_item repeats that check before it takes stock and sets the next due time.
const Logger& log() {
  return get_logger("player");
}

// The magazine and reserve columns are only limits and starting amounts: oriented_stock keeps a
// single total per tool. A reserve_max of 0 marks an item without a reserve, which a crate tops up
// straight to magazine_max.
struct OrientedStockRow {
  int tool;
  int magazine_max;
  int magazine_spawn;
  int reserve_max;
  int reserve_spawn;
  int restock;
};

// ORIENTED_STOCK_AMMO.
constexpr OrientedStockRow ORIENTED_STOCK_AMMO[] = {
    {GRENADE_TOOL, 4, 2, 0, 0, 4},
    {CLASSIC_GRENADE_TOOL, 4, 2, 0, 0, 4},
    {ANTIPERSONNEL_GRENADE_TOOL, 4, 2, 0, 0, 4},
    {MOLOTOV_TOOL, 3, 3, 0, 0, 3},
    {CHEMICALBOMB_TOOL, 4, 2, 0, 0, 2},
    {STICKY_GRENADE_TOOL, 4, 2, 0, 0, 2},
    {RPG_TOOL, 1, 1, 3, 3, 3},
    {RPG2_TOOL, 3, 3, 3, 3, 3},
    {DRILLGUN_TOOL, 1, 1, 3, 1, 2},
    {GRENADE_LAUNCHER_WEAPON_TOOL, 1, 1, 5, 3, 5},
    {MINE_LAUNCHER_TOOL, 1, 1, 5, 3, 5},
};

// Launchers whose clip the server infers from the time since their last uses.
constexpr int RELOADING_LAUNCHERS[] = {
    RPG_TOOL, RPG2_TOOL, DRILLGUN_TOOL, GRENADE_LAUNCHER_WEAPON_TOOL, MINE_LAUNCHER_TOOL, UGC_DRILLGUN_TOOL};
constexpr double LAUNCHER_RELOAD_GRACE_SECONDS = 0.25;
constexpr double LAUNCHER_RELOAD_GRACE_FRACTION = 0.1;

bool has(std::span<const int> values, int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}
bool has(const std::vector<int>& values, int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// A negative initial_reserve means unset and falls back to the full reserve_ammo, while 0 is a
// real value: spawn with an empty reserve.
int spawn_reserve(const WeaponProfile& profile) {
  return profile.initial_reserve >= 0 ? profile.initial_reserve : profile.reserve_ammo;
}

// A negative restock_amount means a complete refill. With reserve_ammo 60, a restock of 20 turns
// 50 into 60, not 70, because the sum is capped.
int crate_reserve(const WeaponProfile& profile, int reserve) {
  const int restock = profile.restock_amount >= 0 ? profile.restock_amount : profile.reserve_ammo;
  return std::min(reserve + restock, profile.reserve_ammo);
}

}  // namespace

// ------------------------------------------------------------------ spawning

void Player::spawn(double sx, double sy, double sz) {
  TumbleforgeServer* owner = server();
  // Stuck grenades let go and the shield anchor goes before anything of the
  // new life exists.
  if (owner != nullptr) attached_entities::forget_player(*owner, id);
  reset_block_color_for_spawn();
  if (owner != nullptr && owner->corpse_lifecycle) owner->corpse_lifecycle->before_player_spawn(*this);
  if (owner != nullptr && owner->replication) owner->replication->forget_player(id);

  // The count goes up once per spawn, so two lives of the same player carry different values.
  ++replication_generation;
  last_kill_action_data.reset();
  _teabagged_deaths.clear();
  damage_contributions.clear();

  max_health = game_constants().MAX_HEALTH;
  health = max_health;
  spawned_at = _monotonic();
  spawn_protection_cancelled = false;
  spawn_protection_cap.reset();
  alive = true;
  spawned = true;

  input = InputState{};
  if (is_bot) input.can_display_weapon = true;

  _input_buffer.reset_for_spawn();
  _pending_explosion_impulses.clear();
  _current_input_receive_sequence = 0;
  _current_input_owner_sequence.reset();
  _applied_input_source_loop.reset();
  last_applied_input_loop.reset();
  last_applied_input_synthesized = false;
  label_timelines.clear_life();
  _starved_streak = 0;
  _starvation_timeout_flagged = false;
  _last_simulated_at.reset();
  _backlog_over_ticks = 0;
  _backlog_catchup = false;
  _orientation_after_synth = false;
  _crouch_edge_held = false;
  _applying_buffered_frame = false;
  last_jetpack_transition_debug.reset();
  // ensure_legal_tool tries this tool first, so a leftover value could bring back a tool from the
  // former life.
  _tool_before_mg.reset();

  // The wallet, guns, jetpack and parachute are derived from movement_profile, weapon and loadout,
  // so these must already hold the new life's choice when spawn is called.
  blocks = _block_wallet_start();
  grenades = game_constants().MAX_GRENADES;
  _reset_ammo();
  rocket_turret_stock = ROCKET_TURRET_INITIAL_STOCK;
  _reset_equipment_state();
  reset_deployable_inventory(*this);

  jetpack_id = 0;
  // The first jetpack in loadout order wins. With none, jetpack_id stays 0.
  for (int item : loadout) {
    if (jetpack_properties(item) != nullptr) {
      jetpack_id = item;
      break;
    }
  }
  jetpack_fuel = 100.0;
  jetpack_active = false;
  _jetpack_physics_active = false;
  _jetpack_activation_defer_remaining = 0;
  _jetpack_exhaustion_tail_remaining = 0;
  _jetpack_requires_release = false;
  _hover_since = 0.0;
  _jetpack_idle_seconds = 0.0;

  parachute_id = has(loadout, PARACHUTE_ID) ? PARACHUTE_ID : 0;
  _reset_parachute_state();

  disguised = false;
  on_fire = false;
  touching_goo = false;
  pickup_id.reset();
  pickup_burdensome = false;
  pickup_state.reset();

  last_reported_position = Vec3d{sx, sy, sz};
  last_position_drift_vector = {};
  last_position_drift = 0.0;
  _fall_air_time = 0.0;
  last_fall_result = 0;
  airborne = false;
  wade = false;
  grounded = true;
  _wade_stale_after_teleport = false;
  jump_held = false;
  pending_jump = false;
  last_landed = false;
  last_step_delta = 0.0;
  last_trigger_jump = false;
  last_retail_jump_loop.reset();
  last_collision_count = 0;
  last_collision_preview.clear();
  last_native_update_dt = 0.0;
  last_native_result = 0;
  last_native_pre_update.clear();
  last_native_post_update.clear();

  last_shot_time = 0.0;
  next_shot_time = 0.0;
  reload_end_time = 0.0;
  reloading = false;
  _reload_done_pending = false;
  _auto_reload_floor.reset();
  _action_lanes.reset();

  x = sx, y = sy, z = sz;
  _last_advertised_owner_position = Vec3d{sx, sy, sz};
  _spawn_owner_anchor = Vec3d{sx, sy, sz};
  owner_timeline.clear_life();
  vx = 0.0, vy = 0.0, vz = 0.0;
  eye_x = sx, eye_y = sy, eye_z = sz;

  // The tool is assigned directly instead of through set_tool: _reset_ammo has already loaded the
  // counts for this weapon, so there is nothing to stow.
  tool = weapon;
  tool_is_raw = true;

  // When there is no mover this block is skipped, and the spawn position stands in the player's
  // own fields set above.
  if (voxel::Player* mover = _ensure_world_object(true)) {
    mover->set_dead(false);
    mover->set_velocity(0.0, 0.0, 0.0);
    mover->set_position(sx, sy, sz);
    _apply_class_profile_to_world();
    const bool jump = input.jump;
    input.jump = false;
    _push_input_to_world();
    input.jump = jump;
    _refresh_from_world();
  }
  log().debug("Player {} spawned at ({:.1f}, {:.1f}, {:.1f})", escape_control(name), sx, sy, sz);
}

// ------------------------------------------------------------------ held tool

void Player::set_tool(int new_tool, std::optional<bool> raw) {
  const GameConstants& kinds = game_constants();
  // Without an explicit flag, an id counts as raw only if it belongs to one of these four tool
  // sets. The is_..._tool checks depend on this flag as well as on the id.
  const bool is_raw = raw.value_or(GameConstants::contains(kinds.BLOCK_TOOL_IDS, new_tool) ||
                                   GameConstants::contains(kinds.SPADE_TOOL_IDS, new_tool) ||
                                   GameConstants::contains(kinds.GRENADE_TOOL_IDS, new_tool) ||
                                   GameConstants::contains(kinds.WEAPON_TOOL_IDS, new_tool));
  // Selecting the same tool again with the same flag leaves a running reload alone, while a real
  // change cancels it.
  if (new_tool != tool || is_raw != tool_is_raw) {
    reloading = false;
    reload_end_time = 0.0;
    // Only the step onto the machine gun is remembered. Setting MG_TOOL again while it is held
    // must not overwrite the earlier tool with MG_TOOL itself.
    if (new_tool == MG_TOOL && tool != MG_TOOL) _tool_before_mg = tool;
  }
  tool = new_tool;
  tool_is_raw = is_raw;
  // Only another gun replaces weapon. Taking out a spade or block leaves weapon and its live
  // counts as they are, so going back to that gun needs no swap.
  if (is_raw && new_tool != weapon && find_hitscan_profile(new_tool) != nullptr) {
    // The live counts must be stowed while weapon still names the old gun. After the next
    // assignment they would land in the new gun's entry.
    _weapon_ammo[weapon] = AmmoPair{ammo_clip, ammo_reserve};
    weapon = new_tool;
    const AmmoPair stowed = _weapon_ammo[weapon];
    ammo_clip = stowed.clip;
    ammo_reserve = stowed.reserve;
  }
  if (!is_weapon_tool()) {
    reloading = false;
    reload_end_time = 0.0;
  }
}

// Replaces a held tool that is no longer authorized, trying the tool held before the machine gun,
// then the current weapon, then the loadout in order. It returns the new tool. An empty result
// means either that nothing had to change or that no candidate was authorized, so it does not
// prove that the held tool is legal.
std::optional<int> Player::ensure_legal_tool() {
  if (!alive || !spawned) return std::nullopt;
  if (equipped_tool_authorized(*this, tool)) return std::nullopt;
  // The candidates are copied before set_tool runs, since that call can change weapon.
  std::vector<std::optional<int>> candidates = {_tool_before_mg, weapon};
  candidates.insert(candidates.end(), loadout.begin(), loadout.end());
  for (const std::optional<int>& candidate : candidates) {
    if (!candidate || *candidate == tool || *candidate == MG_TOOL) continue;
    if (equipped_tool_authorized(*this, *candidate)) {
      set_tool(*candidate, true);
      return candidate;
    }
  }
  return std::nullopt;
}

// Expects the gun to be released already: ensure_legal_tool switches only if
// equipped_tool_authorized now refuses MG_TOOL. If the player has changed tools in the meantime,
// only the memory is cleared.
std::optional<int> Player::on_machine_gun_unmounted() {
  if (tool != MG_TOOL) {
    _tool_before_mg.reset();
    return std::nullopt;
  }
  std::optional<int> switched = ensure_legal_tool();
  // Cleared after the switch because ensure_legal_tool reads it as its first candidate.
  _tool_before_mg.reset();
  return switched;
}

// Packs the team colour as red, green, blue from high byte to low, so (255, 128, 0) becomes
// 0xFF8000. A player without a team record keeps the present colour, cut to 24 bits.
int Player::reset_block_color_for_spawn() {
  if (const Team* record = team_record()) {
    block_color =
        ((record->color[0] & 0xFF) << 16) | ((record->color[1] & 0xFF) << 8) | (record->color[2] & 0xFF);
    return block_color;
  }
  block_color &= 0xFFFFFF;
  return block_color;
}

void Player::set_color(long long color) {
  block_color = static_cast<int>(color & 0xFFFFFF);
}

bool Player::is_spade_tool() const {
  return tool_is_raw && GameConstants::contains(game_constants().SPADE_TOOL_IDS, tool);
}

bool Player::is_block_tool() const {
  return tool_is_raw && (tool == BLOCK_TOOL || tool == FLAREBLOCK_TOOL);
}

// For a tool that is not raw, the answer comes from weapon rather than from the tool id.
bool Player::is_weapon_tool() const {
  if (tool_is_raw) return GameConstants::contains(game_constants().WEAPON_TOOL_IDS, tool);
  return find_hitscan_profile(weapon) != nullptr;
}

// Falls back from the held raw gun to the current weapon and then to RIFLE_TOOL, so callers get a
// gun id even while a spade or block is held.
int Player::get_combat_weapon_type() const {
  if (tool_is_raw && find_hitscan_profile(tool) != nullptr) return tool;
  if (find_hitscan_profile(weapon) != nullptr) return weapon;
  return RIFLE_TOOL;
}

// ------------------------------------------------------------------ block wallet

namespace {

// A player without a server gets the neutral factor 1.0, so the class values apply unscaled.
double wallet_multiplier(const Player& player) {
  TumbleforgeServer* owner = player.server();
  return owner != nullptr ? owner->config.game_rules.get_number("RULE_CHARACTER_BLOCK_WALLETS") : 1.0;
}

}  // namespace

int Player::_block_wallet_max() const {
  return std::max(0, static_cast<int>(py_round(movement_profile.max_blocks * wallet_multiplier(*this))));
}

// The start is held between 0 and the scaled maximum, so a class whose starting_blocks exceed
// max_blocks still spawns with no more than a full wallet.
int Player::_block_wallet_start() const {
  const int start = static_cast<int>(py_round(movement_profile.starting_blocks * wallet_multiplier(*this)));
  return std::min(_block_wallet_max(), std::max(0, start));
}

bool Player::_team_infinite_blocks() const {
  const Team* record = team_record();
  return record != nullptr && record->infinite_blocks;
}

void Player::add_blocks(int count) {
  blocks = std::min(_block_wallet_max(), blocks + count);
}

// Returns whether a block may be spent. A team with infinite blocks gets true without the count
// going down, even at 0.
bool Player::remove_block() {
  if (_team_infinite_blocks()) return true;
  if (blocks <= 0) return false;
  --blocks;
  return true;
}

// ------------------------------------------------------------------ restocks

void Player::restock_ammo(int restock_type) {
  if (!alive) return;
  // Saved because _reset_equipment_state below overwrites disguise_stock. The partial restock must
  // add to what the player had, not to the spawn amount.
  const int disguise_before = disguise_stock;
  if (restock_type == RESTOCK_AMMO_CRATE) {
    _restock_ammo_crate();
  } else {
    _reset_ammo();
  }
  rocket_turret_stock = std::min(ROCKET_TURRET_STOCK, rocket_turret_stock + ROCKET_TURRET_RESTOCK_AMOUNT);
  if (restock_type == RESTOCK_AMMO_CRATE) {
    _restock_oriented_crate(_monotonic());
  } else {
    _reset_equipment_state();
  }
  // A full restock keeps the disguise stock that the reset has just set and leaves the deployables
  // alone. Other types add a limited amount to both.
  if (restock_type != RESTOCK_FULL) {
    restock_deployable_inventory(*this);
    disguise_stock = std::min(DISGUISE_STOCK, disguise_before + DISGUISE_RESTOCK_AMOUNT);
  }
  if (connection != nullptr) {
    protocol::Restock packet;
    packet.player_id = static_cast<std::uint8_t>(id);
    packet.type = static_cast<std::uint8_t>(restock_type);
    send_packet(packet);
  }
}

void Player::restock_blocks() {
  if (!alive) return;
  // Adding a whole wallet to a count of zero or more always reaches the cap in add_blocks, which
  // makes this a complete refill.
  add_blocks(_block_wallet_max());
  if (connection != nullptr) {
    protocol::Restock packet;
    packet.player_id = static_cast<std::uint8_t>(id);
    packet.type = RESTOCK_BLOCK_CRATE;
    send_packet(packet);
  }
}

void Player::restock_jetpack() {
  if (!alive) return;
  const JetpackProperties* pack = jetpack_properties(jetpack_id);
  // Without a jetpack nothing is refilled and no packet goes out.
  if (pack == nullptr) return;
  jetpack_fuel = pack->max_fuel;
  if (connection != nullptr) {
    protocol::Restock packet;
    packet.player_id = static_cast<std::uint8_t>(id);
    packet.type = RESTOCK_JETPACK_CRATE;
    send_packet(packet);
  }
}

// ------------------------------------------------------------------ oriented stock

void Player::_reset_equipment_state() {
  oriented_stock.clear();
  // Only tools in the table get an entry, and can_use_oriented_item treats a missing entry as
  // unlimited. RPG2_TOOL, for example, starts with 3 + 3 = 6.
  for (const OrientedStockRow& row : ORIENTED_STOCK_AMMO)
    oriented_stock[row.tool] = row.magazine_spawn + row.reserve_spawn;
  grenades = oriented_stock[GRENADE_TOOL];
  _oriented_next_use.clear();
  // With no record of use, _launcher_clip_left reports a full clip, so the reset also ends a
  // reload in progress.
  _launcher_rounds.clear();
  disguise_stock = DISGUISE_INITIAL_STOCK;
  _disguise_next_use = 0.0;
}

void Player::_restock_oriented_crate(double now) {
  for (const OrientedStockRow& row : ORIENTED_STOCK_AMMO) {
    auto current = oriented_stock.find(row.tool);
    const int total = std::max(0, current != oriented_stock.end() ? current->second : 0);
    if (row.reserve_max == 0) {
      oriented_stock[row.tool] = std::min(total + row.restock, row.magazine_max);
      continue;
    }
    // The crate fills only the reserve, so the total is first split into loaded and reserve
    // rounds. DRILLGUN_TOOL with 1 round left and an empty clip has loaded 0 and reserve 1, which
    // gives 0 + min(1 + 2, 3) = 3. Without a clip estimate, as for bots, the magazine is assumed
    // to be as full as the total allows.
    const std::optional<int> clip = _launcher_clip_left(row.tool, now);
    const int loaded = std::min(total, clip ? *clip : row.magazine_max);
    const int reserve = total - loaded;
    oriented_stock[row.tool] = loaded + std::min(reserve + row.restock, row.reserve_max);
  }
  grenades = oriented_stock[GRENADE_TOOL];
}

bool Player::can_use_oriented_item(int item, std::optional<double> now, bool report_violation) {
  const double at = now.value_or(_monotonic());
  if (item == DYNAMITE_TOOL || item == LANDMINE_TOOL) return deployable_ready(*this, item, at);
  // A use that comes too early is refused without a report. The grace lets through one that is
  // slightly ahead of its due time.
  if (auto due = _oriented_next_use.find(item);
      due != _oriented_next_use.end() && at + ORIENTED_CADENCE_GRACE < due->second) {
    return false;
  }
  if (const std::optional<int> clip = _launcher_clip_left(item, at); clip && *clip == 0) {
    if (report_violation) {
      std::vector<anticheat::Detail> details = {{"tool", std::to_string(item)}};
      if (auto record = _launcher_rounds.find(item); record != _launcher_rounds.end()) {
        details.push_back({"since", py_float_repr(py_round(at - record->second.last_use, 3))});
      } else {
        details.push_back({"since", "None"});
      }
      anticheat::report(server(), this, "launcher_reload_skip", true, details);
    }
    return false;
  }
  if (item == UGC_SNOWBLOWER_TOOL) return true;
  if (item == SNOWBLOWER_TOOL) return _team_infinite_blocks() || blocks > 0;
  auto stock = oriented_stock.find(item);
  // Items without an entry in oriented_stock are not limited by count.
  return stock == oriented_stock.end() || stock->second > 0;
}

bool Player::consume_oriented_item(int item, std::optional<double> now) {
  const double at = now.value_or(_monotonic());
  // Passes on the same time, so that the check and the bookkeeping below agree, and asks for no
  // violation report.
  if (!can_use_oriented_item(item, at, false)) return false;
  // The clip is worked out before the record is replaced, so rounds reloaded since the last use
  // are carried into the new count. Writing the time first would lose them.
  if (const std::optional<int> clip = _launcher_clip_left(item, at))
    _launcher_rounds[item] = {std::max(0, *clip - 1), at};
  if (item == DYNAMITE_TOOL || item == LANDMINE_TOOL) {
    commit_deployable_use(*this, item, at);
    return true;
  }
  if (item == SNOWBLOWER_TOOL) {
    if (!_team_infinite_blocks()) blocks = std::max(0, blocks - 1);
  } else if (item != UGC_SNOWBLOWER_TOOL) {
    if (auto stock = oriented_stock.find(item); stock != oriented_stock.end()) {
      stock->second = std::max(0, stock->second - 1);
      // grenades mirrors this entry and has to follow it at each change.
      if (item == GRENADE_TOOL) grenades = stock->second;
    }
  }
  const WeaponProfile* profile = find_weapon_profile(item);
  const double interval = profile != nullptr ? std::max(0.0, profile->fire_interval) : 0.0;
  auto due = _oriented_next_use.find(item);
  const double previous = due != _oriented_next_use.end() ? due->second : at;
  // The interval counts from the later of now and the old due time, so uses admitted by the grace
  // gain nothing over a series. With interval 1.0 and due time 10.0, a use admitted at 9.9 makes
  // the next one due at 11.0, not 10.9.
  _oriented_next_use[item] = std::max(at, previous) + interval;
  return true;
}

// ------------------------------------------------------------------ gun ammunition

void Player::_reset_ammo() {
  _weapon_ammo.clear();
  for (const WeaponProfile* profile : weapon_profiles()) {
    _weapon_ammo[profile->tool_id] = AmmoPair{profile->clip_size, spawn_reserve(*profile)};
  }
  const WeaponProfile* active = find_hitscan_profile(weapon);
  // If weapon has no hitscan profile, the live counts come from the first profile in the list,
  // which therefore must not be empty.
  if (active == nullptr) active = weapon_profiles().front();
  ammo_clip = active->clip_size;
  ammo_reserve = spawn_reserve(*active);
}

void Player::_restock_ammo_crate() {
  // Clips stay untouched, as a crate adds to reserves only.
  for (auto& [tool_id, pair] : _weapon_ammo) {
    if (const WeaponProfile* profile = find_hitscan_profile(tool_id))
      pair.reserve = crate_reserve(*profile, pair.reserve);
  }
  const WeaponProfile* active = find_hitscan_profile(weapon);
  if (active == nullptr) return;
  ammo_reserve = crate_reserve(*active, ammo_reserve);
  // While a gun is current its entry in _weapon_ammo can lag behind the live counts. This write
  // replaces what the loop computed from that older value.
  _weapon_ammo[weapon] = AmmoPair{ammo_clip, ammo_reserve};
}

// Yields no timing for a launcher without a profile, clip or reload time, and _launcher_clip_left
// then sets no clip limit.
std::optional<LauncherTiming> Player::_launcher_timing(int launcher) {
  const WeaponProfile* profile = find_weapon_profile(launcher);
  if (profile == nullptr || profile->clip_size <= 0 || profile->reload_time <= 0.0) return std::nullopt;
  const double interval = std::max(0.0, profile->fire_interval);
  const double reload = profile->reload_time;
  // The gap is the shortest time after a use at which a reload counts as done, and never less than
  // the fire interval. With interval 1.0 and reload 2.0 it is 1.0 + 2.0 - 0.45 = 2.55 seconds.
  const double gap =
      std::max(interval,
               interval + reload - (LAUNCHER_RELOAD_GRACE_SECONDS + LAUNCHER_RELOAD_GRACE_FRACTION * reload));
  return LauncherTiming{profile->clip_size, gap};
}

// Estimates the loaded rounds from the last recorded use instead of tracking reloads. An empty
// result means that no clip limit applies, which is the case for bots and for tools outside
// RELOADING_LAUNCHERS. It is not the same as 0, which blocks the use.
std::optional<int> Player::_launcher_clip_left(int launcher, double now) const {
  if (!has(RELOADING_LAUNCHERS, launcher) || is_bot) return std::nullopt;
  const std::optional<LauncherTiming> timing = _launcher_timing(launcher);
  if (!timing) return std::nullopt;
  auto record = _launcher_rounds.find(launcher);
  if (record == _launcher_rounds.end()) return timing->clip_size;
  const double elapsed = now - record->second.last_use;
  if (elapsed < timing->reload_gap) return record->second.left;
  // This launcher regains one round at the gap and another per further reload time, up to its clip
  // size. With gap 2.55, reload 2.0 and 0 left, it has 1 round after 2.55 seconds and 2 after
  // 4.55. The others are full again once the gap has passed.
  if (launcher == RPG2_TOOL) {
    const double reload = std::max(1e-6, find_weapon_profile(launcher)->reload_time);
    const int extra = static_cast<int>(std::floor((elapsed - timing->reload_gap) / reload));
    return std::min(timing->clip_size, record->second.left + 1 + extra);
  }
  return timing->clip_size;
}

}  // namespace tf
