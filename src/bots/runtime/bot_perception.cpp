/*
 * Builds shared snapshots of players, entities and objectives and sends each due bot a frame made
 * from them. publish_due_perception drives it all: when the cache has expired it spends the call
 * on one batch of player snapshots, and once the cache is fresh it spends calls on frames until a
 * time budget runs out. A partial build lives in build, and the cached lists are replaced only
 * when it completes. Generation numbers for humans are kept separately, so that a reused player id
 * can be told from its former holder.
 */
#include "bots/runtime/bot_perception.h"

#include <algorithm>
#include <tuple>

#include "base/clock.h"
#include "bots/profiles/bot_random.h"
#include "bots/runtime/bot_director.h"
#include "bots/runtime/bot_stimulus_bus.h"
#include "core/server.h"
#include "entities/deployable_stock_views.h"
#include "gamedata/weapons.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "runtime/config.h"
#include "session/roster_ledger.h"

namespace tf {
namespace {

bots::Vector3 vec(double x, double y, double z) {
  return {x, y, z};
}

// Left squared because it is only compared with other squared distances, and the ordering is the
// same without the root.
double squared_distance(const bots::Vector3& a, const bots::Vector3& b) {
  const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return dx * dx + dy * dy + dz * dz;
}

// The server still lists this very player under its id: not departed, and
// not replaced by whoever took the id since.
bool still_listed(const TumbleforgeServer& server, const Player& player) {
  const auto found = server.players.find(player.id);
  return found != server.players.end() && found->second.get() == &player;
}

}  // namespace

BotPerception::BotPerception(BotDirector& director) : objectives(director.server), director_(director) {}

void BotPerception::clear() {
  // A zero expiry makes the next publishing call with a due bot start a new build. The generation
  // table is left out on purpose of the reset: its counters go on, so old numbers are not handed
  // out again.
  perception_cache_until = 0.0;
  cached_players.clear();
  cached_entities.clear();
  cached_objectives.clear();
  build.reset();
  entity_rank.clear();
}

// ------------------------------------------------------------------ generations

std::int64_t BotPerception::player_generation(Player& player) {
  if (player.is_bot) return player.bot_generation;
  const std::uint64_t identity = roster_identity(player);
  // Indexing inserts an entry for an id seen for the first time, and generation 0 marks it as new.
  // Person A on id 7 gets 1, B taking the id gets 2, and A coming back gets 3, since only the
  // latest identity is remembered.
  HumanSeen& seen = humans_[player.id];
  if (seen.generation == 0) {
    seen = HumanSeen{identity, 1};
  } else if (seen.identity != identity) {
    seen.identity = identity;
    ++seen.generation;
  }
  return seen.generation;
}

std::int64_t BotPerception::player_generation_readonly(const Player& player) const {
  if (player.is_bot) return player.bot_generation;
  const auto found = humans_.find(player.id);
  // Unlike player_generation, this neither adds nor advances an entry. It answers -1 until that
  // method has recorded this same identity, and also while the player has no identity yet.
  if (found == humans_.end() || player._roster_identity == 0 || found->second.identity != player._roster_identity)
    return -1;
  return found->second.generation;
}

// ------------------------------------------------------------------ player snapshots

bool BotPerception::can_shoot(const TumbleforgeServer& server, const Player& player) {
  // Shooting is refused only to a player with a burdensome pickup, and then only if no mode runs
  // or the mode does not set shoot_with_intel.
  return !(player.pickup_burdensome && !(server.mode && server.mode->shoot_with_intel));
}

std::vector<bots::WeaponAmmo> BotPerception::weapon_ammo_snapshot(const Player& player) {
  std::vector<bots::WeaponAmmo> out;
  // The limit counts loadout slots examined, not weapons reported, so a hitscan weapon beyond it
  // is left out even if earlier slots held other tools.
  const std::size_t count = std::min<std::size_t>(player.loadout.size(), WEAPON_AMMO_LOADOUT_LIMIT);
  for (std::size_t i = 0; i < count; ++i) {
    const int tool = player.loadout[i];
    if (find_hitscan_profile(tool) == nullptr) continue;
    // The current weapon's counts live in the player's own fields and the stowed ones in a
    // separate map. A weapon found in neither is listed with zero ammo, not omitted.
    if (tool == player.weapon) {
      out.push_back({tool, player.ammo_clip, player.ammo_reserve});
    } else if (const auto stowed = player._weapon_ammo.find(tool); stowed != player._weapon_ammo.end()) {
      out.push_back({tool, stowed->second.clip, stowed->second.reserve});
    } else {
      out.push_back({tool, 0, 0});
    }
  }
  return out;
}

std::string BotPerception::mode_phase() const {
  const BaseMode* mode = director_.server.mode.get();
  return mode != nullptr ? mode_phase_text(*mode) : std::string();
}

void BotPerception::fill_bot_feedback(const RuntimeBot& runtime, double now, bots::PlayerSnapshot& s) const {
  // This combines with the value already in the snapshot, so the body's own wade flag must be
  // copied before this call. The observed time can only extend wading, not cancel it.
  s.wade = s.wade || now < runtime.wade_observed_until;
  s.last_action_kind = runtime.feedback_action_kind;
  s.last_action_accepted = runtime.feedback_action_accepted;
  s.last_action_position = runtime.feedback_action_position;
  s.last_action_frame = runtime.feedback_action_frame;
  s.last_action_at = runtime.feedback_action_at;
  s.last_action_request_id = runtime.feedback_request_id;
  s.last_action_reason = runtime.feedback_reason;
  s.last_task_accepted = runtime.feedback_task_accepted;
  s.last_task_at = runtime.feedback_task_at;
}

bots::PlayerSnapshot BotPerception::snapshot_player(Player& player) {
  const TumbleforgeServer& server = director_.server;
  bots::PlayerSnapshot s;
  s.player_id = player.id;
  s.generation = player_generation(player);
  s.team = player.team;
  s.class_id = player.class_id();
  s.alive = player.alive;
  s.spawned = player.spawned;
  s.position = vec(player.x, player.y, player.z);
  s.eye = vec(player.eye_x, player.eye_y, player.eye_z);
  s.orientation = vec(player.o_x, player.o_y, player.o_z);
  s.velocity = vec(player.vx, player.vy, player.vz);
  s.health = player.health;
  s.tool = player.tool;
  s.blocks = player.blocks;
  s.ammo_clip = player.ammo_clip;
  s.ammo_reserve = player.ammo_reserve;
  s.is_bot = player.is_bot;
  s.weapon_tool = player.weapon;
  s.loadout = player.loadout;
  s.prefabs = player.prefabs;
  for (const auto& [tool, stock] : player.oriented_stock) s.oriented_stock.push_back({tool, stock});
  // Here -1 means nothing is carried, since an entity id cannot be left empty in the snapshot.
  s.carried_entity_id = player.pickup_id ? *player.pickup_id : -1;
  s.jetpack_id = player.jetpack_id;
  s.jetpack_fuel = player.jetpack_fuel;
  s.grounded = player.grounded;
  s.reloading = player.reloading;
  s.wade = player.wade;
  if (player.is_bot) {
    const auto runtime = director_._runtime.find(player.id);
    // Comparing the player object as well as the id keeps an earlier bot's feedback from being
    // attached to a newcomer under the same id.
    if (runtime != director_._runtime.end() && runtime->second.player.get() == &player)
      fill_bot_feedback(runtime->second, server.clock.monotonic(), s);
  }
  // Until damage has been recorded, the damage fields keep their defaults; the source position may
  // be missing even after a hit.
  if (player._last_combat_damage_at > 0.0) {
    s.last_damage_at = player._last_combat_damage_at;
    s.last_damage_source_id = player._last_damage_source_id;
    if (player._last_damage_source_position) {
      const Vec3d& p = *player._last_damage_source_position;
      s.last_damage_source_position = vec(p[0], p[1], p[2]);
    }
  }
  s.life_id = player.replication_generation;
  s.deployable_stock = perception_deployable_stock(player);
  s.can_shoot = can_shoot(server, player);
  s.weapon_ammo = weapon_ammo_snapshot(player);
  s.spawn_protected = player.spawn_protection_remaining() > 0.0;
  return s;
}

std::vector<bots::PlayerSnapshot> BotPerception::snapshot_players() {
  std::vector<bots::PlayerSnapshot> out;
  for (const auto& [id, player] : director_.server.players)
    if (player) out.push_back(snapshot_player(*player));
  return out;
}

std::vector<bots::PlayerSnapshot> BotPerception::players_for_observer(
    const std::vector<bots::PlayerSnapshot>& players, std::int64_t observer_id,
    const std::vector<bots::ObjectiveSnapshot>& objectives) {
  // A list within the limit is returned whole and in its original order. This early return also
  // guarantees that the cut position further down lies inside the ranked list.
  if (players.size() <= static_cast<std::size_t>(MAX_PERCEPTION_PLAYERS)) return players;
  std::vector<std::int64_t> carriers;
  for (const bots::ObjectiveSnapshot& o : objectives)
    if (o.carrier_id >= 0) carriers.push_back(o.carrier_id);
  bots::Vector3 origin;
  for (const bots::PlayerSnapshot& p : players)
    if (p.player_id == observer_id) origin = p.position;
  // Rank outweighs distance: the observer always makes the cut, then objective carriers, then
  // bots, then living humans, then the rest. A bot 80 units away is thus kept ahead of a human
  // non-carrier 5 units away.
  const auto rank_class = [&](const bots::PlayerSnapshot& p) {
    if (p.player_id == observer_id) return 0;
    if (std::find(carriers.begin(), carriers.end(), p.player_id) != carriers.end()) return 1;
    if (p.is_bot) return 2;
    if (p.alive && p.spawned) return 3;
    return 4;
  };
  struct Ranked {
    int rank;
    double distance;
    std::int64_t id;
    std::size_t index;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(players.size());
  // Small records with an index are sorted instead of the snapshots themselves, which hold several
  // vectors and would be costly to move about.
  for (std::size_t i = 0; i < players.size(); ++i)
    ranked.push_back({rank_class(players[i]), squared_distance(players[i].position, origin), players[i].player_id, i});
  const auto cut = ranked.begin() + MAX_PERCEPTION_PLAYERS;
  std::partial_sort(ranked.begin(), cut, ranked.end(), [](const Ranked& a, const Ranked& b) {
    // The id settles equal rank and distance, so the same input gives the same selection.
    return std::tie(a.rank, a.distance, a.id) < std::tie(b.rank, b.distance, b.id);
  });
  std::vector<bots::PlayerSnapshot> out;
  out.reserve(MAX_PERCEPTION_PLAYERS);
  for (auto it = ranked.begin(); it != cut; ++it) out.push_back(players[it->index]);
  return out;
}

// ------------------------------------------------------------------ one tick

bool BotPerception::publish_due_perception(double now) {
  BotDirector& director = director_;
  TumbleforgeServer& server = director.server;
  if (director._runtime.empty()) return false;
  const BotConfig& cfg = server.config.bots;
  // The rate is held to at least 1 Hz, so the interval is at most one second; 5 Hz gives 0.2
  // seconds.
  const double interval = 1.0 / std::max(1.0, cfg.perception_hz);

  std::vector<std::pair<double, int>> due;
  for (const auto& [id, runtime] : director._runtime)
    if (director._runtime_is_live(runtime) && runtime.next_perception_at <= now)
      due.emplace_back(runtime.next_perception_at, id);
  if (due.empty()) return false;
  // The longest overdue bot comes first, with the id breaking ties, so bots passed over when the
  // budget ran out are served before those that fell due later.
  std::sort(due.begin(), due.end());

  const double budget = std::max(0.0001, cfg.main_thread_budget_ms / 1000.0);
  // Publishing gets only a share of the main-thread budget. The floors keep both values positive
  // even when the configured budget is zero.
  const double publish_budget = std::max(0.00005, budget * PERCEPTION_PUBLISH_BUDGET_SHARE);
  const double started = server.clock.monotonic();

  if (now >= perception_cache_until || build) {
    if (!build) {
      build.emplace();
      // The build holds weak references, because it can span several calls and must not keep
      // departed players alive.
      for (const auto& [id, player] : server.players)
        if (player) build->players.push_back(player);
    }
    const std::size_t end = std::min(build->players.size(), build->next + PERCEPTION_SNAPSHOT_BATCH);
    for (; build->next < end; ++build->next) {
      const std::shared_ptr<Player> player = build->players[build->next].lock();
      // A player may leave or be replaced between batches, so each is checked again just before
      // its snapshot is taken.
      if (player && still_listed(server, *player)) build->snapshots.push_back(snapshot_player(*player));
    }
    // True means the call went into building and sent no frames. With batches of 8 and 20 players,
    // two calls return here and the third takes the last 4 and completes the cache; due times are
    // untouched, so the bots are served from the next call.
    if (build->next < build->players.size()) return true;
    cached_players = std::move(build->snapshots);
    // Entities and objectives are read in one go with the final batch, so they are as recent as
    // the last player snapshots and newer than the first.
    cached_entities = snapshot_entities(server, entity_rank, now);
    cached_objectives = objectives.snapshot_objectives();
    build.reset();
    perception_cache_until = now + std::min(interval, PERCEPTION_CACHE_SECONDS);
    return true;
  }

  const std::string mode_id = director._mode_id();
  const std::string phase = mode_phase();
  int published = 0;
  for (const auto& [due_at, id] : due) {
    // Checking the count first lets at least one bot through per call, so a slow tick cannot stall
    // perception altogether.
    if (published > 0 && server.clock.monotonic() - started >= publish_budget) break;
    RuntimeBot& runtime = director._runtime.at(id);
    const Player& bot = *runtime.player;
    // Counting from now rather than from the due time avoids a burst of catch-up frames: with a
    // 0.2 second interval, a bot due at 10.0 and served at 10.15 is next due at 10.35.
    runtime.next_perception_at = now + interval;
    bots::PerceptionFrame frame;
    frame.frame_id = ++director._frame_id;
    frame.map_epoch = director._map_epoch;
    frame.mode_epoch = director._mode_epoch;
    frame.topology_version = director._topology_version;
    frame.observer_id = id;
    frame.observer_generation = runtime.generation;
    frame.created_at = now;
    frame.mode_id = mode_id;
    frame.players = players_for_observer(cached_players, id, cached_objectives.items());
    frame.profile = runtime.profile;
    frame.entities = cached_entities;
    frame.objectives = cached_objectives;
    frame.mode_phase = phase;
    frame.behavior_version = cfg.behavior_version;
    frame.friendly_mischief = cfg.friendly_mischief;
    // Judged on the full cached list, this tells the bot whether its player list is complete or
    // was trimmed by players_for_observer.
    frame.local_safety_complete = cached_players.size() <= static_cast<std::size_t>(MAX_PERCEPTION_PLAYERS);
    // Stimuli are judged from the bot's live position, not the cached snapshot, and use the bot's
    // own random source.
    if (server.bot_stimuli) frame.stimuli = server.bot_stimuli->perceive(vec(bot.x, bot.y, bot.z), now, runtime.rng);
    director.supervisor->submit_frame(std::move(frame));
    ++published;
  }
  return false;
}

}  // namespace tf
