/*
 * Tracks a dead player's body from death to its explosion or removal. on_player_death drops older
 * state and keeps a classic corpse if the mode asks for one; schedule_normal_death instead starts
 * a fuse that tick counts down to complete. Both kinds sit in maps keyed by player id and belong
 * to one replication generation, so valid_classic and valid_normal discard entries from another
 * life. Exploded entries stay in the maps so that send_catchup_state can still tell a connection
 * about the cleanup.
 */
#include "player/corpse_lifecycle.h"

#include <algorithm>
#include <exception>

#include "base/clock.h"
#include "base/log.h"
#include "core/server.h"
#include "entities/deployables.h"
#include "gamedata/classes.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "projectiles/blast.h"
#include "protocol/packets.h"
#include "session/connection.h"
#include "session/roster_ledger.h"
#include "voxel/player_mover.h"

namespace tf {
namespace {

constexpr double COMPLETION_EPSILON = 1e-9;

}  // namespace

Player* CorpseLifecycle::current_player(int player_id, int generation) const {
  auto found = server_.players.find(player_id);
  if (found == server_.players.end() || !found->second) return nullptr;
  return found->second->replication_generation == generation ? found->second.get() : nullptr;
}

ClassicCorpseState* CorpseLifecycle::valid_classic(int player_id) {
  auto found = classic_.find(player_id);
  if (found == classic_.end()) return nullptr;
  if (current_player(player_id, found->second.generation) != nullptr) return &found->second;
  classic_.erase(found);
  return nullptr;
}

NormalCorpseState* CorpseLifecycle::valid_normal(int player_id) {
  auto found = normal_.find(player_id);
  if (found == normal_.end()) return nullptr;
  if (current_player(player_id, found->second.generation) != nullptr) return &found->second;
  normal_.erase(found);
  return nullptr;
}

void CorpseLifecycle::send_explode(int player_id, bool effect, Connection* target) {
  protocol::ExplodeCorpse packet;
  packet.player_id = static_cast<std::uint8_t>(player_id);
  packet.show_explosion_effect = effect;
  const std::vector<std::uint8_t> data = packet.generate();
  if (target != nullptr) {
    target->send(data, true);
    return;
  }
  server_.broadcast_known_player_packet(data, player_id, true);
}

// A classic corpse keeps the position and orientation of the moment of death, and explode later
// blasts at that stored point. False means that no classic corpse was kept, because there is no
// mode or it uses another representation.
bool CorpseLifecycle::on_player_death(Player& player) {
  classic_.erase(player.id);
  normal_.erase(player.id);
  if (!server_.mode || server_.mode->death_representation != CLASSIC_CORPSE_REPRESENTATION) return false;
  classic_[player.id] = ClassicCorpseState{player.id,
                                           player.replication_generation,
                                           player.position(),
                                           player.orientation(),
                                           server_.clock.monotonic(),
                                           false};
  return true;
}

// Without jetpack properties the fuse is zero and the corpse completes within this call; otherwise
// the returned state is still pending and tick finishes it.
NormalCorpseState CorpseLifecycle::schedule_normal_death(Player& player, bool grave_enabled) {
  const double delay = jetpack_properties(player.jetpack_id) != nullptr ? CORPSE_EXPLOSION_JETPACK_FUSE : 0.0;
  NormalCorpseState& state = normal_[player.id] =
      NormalCorpseState{player.id, player.replication_generation, std::max(0.0, delay), grave_enabled, false};
  if (state.remaining > 0.0) return state;
  complete(player.id);
  return normal_[player.id];
}

// The grave entity follows the packet and the corpse's own blast.
void CorpseLifecycle::complete(int player_id) {
  NormalCorpseState* state = valid_normal(player_id);
  if (state == nullptr || state->exploded) return;
  const bool effect = server_.config.game_rules.enabled("RULE_ENABLE_CORPSE_EXPLOSION");
  send_explode(player_id, effect);
  // Set before the blast, so a nested call for the same corpse stops at the exploded check. The
  // grave flag and generation are copied out because state is not read once the blast has run, and
  // the player is looked up again.
  state->exploded = true;
  const bool grave = state->grave_enabled;
  const int generation = state->generation;
  if (effect) {
    if (Player* body = current_player(player_id, generation)) corpse_blast(body->position(), body);
  }
  if (!grave) return;
  if (Player* body = current_player(player_id, generation); body != nullptr && !body->alive)
    spawn_death_grave(server_, *body);
}

// complete passes the dead player as owner, while explode passes the attacker.
void CorpseLifecycle::corpse_blast(const std::array<double, 3>& position, Player* owner) {
  const ConstantRegistry& c = constants();
  BlastRequest blast;
  blast.centre = position;
  blast.damage = c.get_float_or("CORPSE_EXPLOSION_DAMAGE", 0.0);
  blast.block_damage = c.get_float_or("CORPSE_EXPLOSION_BLOCK_DAMAGE", 1.0);
  blast.kill_type = CORPSE_KILL;
  blast.thrower = owner;
  blast.crater_radius = 1;
  blast.force_destroy = false;
  blast.blast_radius = c.get_float_or("CORPSE_EXPLOSION_RADIUS", 3.0);
  blast.knockback_min = c.get_float_or("CORPSE_EXPLOSION_KNOCKBACK_MIN", 0.05);
  blast.knockback_max = c.get_float_or("CORPSE_EXPLOSION_KNOCKBACK_MAX", 0.1);
  server_._apply_blast(blast);
}

void CorpseLifecycle::simulate_dead_body(Player& player, double step) {
  voxel::Player* mover = player._ensure_world_object();
  // The negated comparison rejects a NaN step as well as zero and negative ones.
  if (mover == nullptr || player.alive || !(step > 0.0)) return;
  try {
    player._build_player_collision_positions(player._collision_rows);
    mover->update(step, player._collision_rows);
    player._refresh_from_world();
  } catch (const std::exception& error) {
    // A failed physics step does not hold up the fuse, since tick subtracts the step regardless.
    get_logger("corpse_lifecycle").debug("dead corpse physics failed: {}", error.what());
  }
}

void CorpseLifecycle::tick(double dt) {
  if (!(dt > 0.0)) return;
  // The ids are collected first because the loop body can erase entries, which would break
  // iteration over the map itself.
  std::vector<int> ids;
  ids.reserve(normal_.size());
  for (const auto& [id, state] : normal_) ids.push_back(id);
  for (int id : ids) {
    NormalCorpseState* state = valid_normal(id);
    if (state == nullptr || state->exploded) continue;
    Player* player = current_player(id, state->generation);
    if (player == nullptr || player->alive) {
      normal_.erase(id);
      continue;
    }
    // The last step is cut to the fuse: with 0.01 left and dt 0.016 the body moves for 0.01, the
    // rest becomes 0 and the corpse completes in this tick.
    const double step = std::min(dt, state->remaining);
    if (step > 0.0) {
      simulate_dead_body(*player, step);
      state->remaining = std::max(0.0, state->remaining - step);
    }
    // The tolerance absorbs a tiny remainder from repeated subtraction, which would otherwise cost
    // another tick.
    if (state->remaining <= COMPLETION_EPSILON) complete(id);
  }
}

bool CorpseLifecycle::should_replicate_normal_corpse(const Player& player) {
  return should_replicate_normal_corpse(player.id);
}

bool CorpseLifecycle::should_replicate_normal_corpse(int player_id) {
  const NormalCorpseState* state = valid_normal(player_id);
  return state != nullptr && !state->exploded && state->remaining > 0.0;
}

std::optional<ClassicCorpseState> CorpseLifecycle::get(int player_id) {
  const ClassicCorpseState* state = valid_classic(player_id);
  if (state == nullptr) return std::nullopt;
  return *state;
}

bool CorpseLifecycle::active_for_join(const Player& player) {
  const ClassicCorpseState* state = valid_classic(player.id);
  return state != nullptr && !state->exploded;
}

// Returns copies, so a caller can explode corpses while going through the list. With the explosion
// rule off the list is empty.
std::vector<ClassicCorpseState> CorpseLifecycle::iter_hittable() {
  std::vector<ClassicCorpseState> out;
  if (!server_.config.game_rules.enabled("RULE_ENABLE_CORPSE_EXPLOSION")) return out;
  std::vector<int> ids;
  for (const auto& [id, state] : classic_) ids.push_back(id);
  for (int id : ids) {
    const ClassicCorpseState* state = valid_classic(id);
    if (state != nullptr && !state->exploded) out.push_back(*state);
  }
  return out;
}

bool CorpseLifecycle::explode(const ClassicCorpseState& state, Player* attacker, bool show_explosion_effect) {
  ClassicCorpseState* current = valid_classic(state.player_id);
  // The generation check keeps a copy taken in an earlier life from blowing up the player's newer
  // corpse, and the exploded check makes a second call return false.
  if (current == nullptr || current->generation != state.generation || current->exploded) return false;
  send_explode(state.player_id, show_explosion_effect);
  current->exploded = true;
  if (show_explosion_effect && server_.config.game_rules.enabled("RULE_ENABLE_CORPSE_EXPLOSION"))
    corpse_blast(current->position, attacker);
  return true;
}

// Has to run while the player's generation still matches the corpse. After a change the lookups
// would erase the entry silently and no packet would go out. A corpse that already exploded is
// removed without a second packet.
void CorpseLifecycle::before_player_spawn(Player& player) {
  if (NormalCorpseState* state = valid_normal(player.id)) {
    if (!state->exploded) send_explode(player.id, false);
    normal_.erase(player.id);
  }
  if (ClassicCorpseState* state = valid_classic(player.id)) {
    if (!state->exploded) send_explode(player.id, false);
    classic_.erase(player.id);
  }
}

void CorpseLifecycle::forget_player(int player_id) {
  classic_.erase(player_id);
  normal_.erase(player_id);
}

void CorpseLifecycle::clear(bool notify) {
  // The members are emptied before anything is sent, so the loops run over local maps.
  std::map<int, ClassicCorpseState> classic = std::exchange(classic_, {});
  std::map<int, NormalCorpseState> normal = std::exchange(normal_, {});
  if (!notify) return;
  for (const auto& [id, state] : classic) {
    if (!state.exploded) send_explode(id, false);
  }
  for (const auto& [id, state] : normal) {
    if (!state.exploded) send_explode(id, false);
  }
}

bool CorpseLifecycle::send_catchup_state(Connection& connection, Player& player) {
  std::optional<int> generation;
  const ClassicCorpseState* classic = valid_classic(player.id);
  if (classic != nullptr && classic->exploded) {
    generation = classic->generation;
  } else if (const NormalCorpseState* normal = valid_normal(player.id);
             normal != nullptr && normal->exploded) {
    generation = normal->generation;
  }
  if (!generation) return false;
  // The token pairs the roster identity with the generation, so a repeat for the same life is
  // skipped while a later life gets its own packet.
  const PlayerLifeToken token{roster_identity(player), *generation};
  auto known = connection.known_corpse_cleanups.find(player.id);
  if (known != connection.known_corpse_cleanups.end() && known->second == token) return false;
  send_explode(player.id, false, &connection);
  connection.known_corpse_cleanups[player.id] = token;
  return true;
}

}  // namespace tf
