/*
 * Turns short table rows into perception frames, so that a policy test states only the values it
 * cares about. make_frame copies the rows into snapshots in the order given, and make_phase_frame
 * adds a phase to its result. policy_role looks a player up in such a frame and reduces the
 * policy's decision to a role string.
 */
#pragma once

// Perception frames for mode-policy tests, written as table rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bots/records/perception_records.h"

namespace tf::bots::test {

// Rows can be filled by position, so a field added anywhere but at the end shifts the values of
// existing rows.
struct PlayerRow {
  std::int64_t id = 0;
  int team = 0;
  Vector3 position{};
  int health = 100;
  std::int64_t carried = -1;
  bool alive = true;
  bool spawned = true;
  double hit_at = 0.0;
  std::int64_t hit_by = -1;
  std::int64_t class_id = 0;
  std::optional<Vector3> hit_from = std::nullopt;
  bool bot = true;
  std::int64_t life = 1;
};

struct ObjectiveRow {
  std::string kind;
  int team = 0;
  Vector3 position{};
  std::int64_t carrier = -1;
  int state = 0;
  int attacker = -1;
  double expires_in = -1.0;
};

// Both epochs and each player's generation are fixed at 1; snapshot fields without a column here
// keep their defaults.
inline PerceptionFrame make_frame(std::string mode, double now, const std::vector<PlayerRow>& players,
                                  const std::vector<ObjectiveRow>& objectives = {}) {
  PerceptionFrame f;
  f.mode_id = std::move(mode);
  f.created_at = now;
  f.map_epoch = 1;
  f.mode_epoch = 1;
  for (const PlayerRow& r : players) {
    PlayerSnapshot p;
    p.player_id = r.id;
    p.generation = 1;
    p.life_id = r.life;
    p.team = r.team;
    p.position = r.position;
    p.health = r.health;
    p.carried_entity_id = r.carried;
    p.alive = r.alive;
    p.spawned = r.spawned;
    p.last_damage_at = r.hit_at;
    p.last_damage_source_id = r.hit_by;
    p.is_bot = r.bot;
    p.class_id = r.class_id;
    p.last_damage_source_position = r.hit_from;
    f.players.push_back(p);
  }
  for (const ObjectiveRow& r : objectives) {
    ObjectiveSnapshot o;
    o.kind = r.kind;
    o.team = r.team;
    o.position = r.position;
    o.carrier_id = r.carrier;
    o.state = r.state;
    o.attacker = r.attacker;
    o.expires_in = r.expires_in;
    f.objectives.push_back(o);
  }
  return f;
}

// The frame's player with that id (the first one).
inline const PlayerSnapshot& player(const PerceptionFrame& frame, std::int64_t id) {
  // The result refers into the frame, which must outlive it and hold at least one player, since an
  // unknown id yields the front one.
  for (const PlayerSnapshot& p : frame.players) {
    if (p.player_id == id) return p;
  }
  return frame.players.front();
}

// A frame of `mode` in `phase`.
inline PerceptionFrame make_phase_frame(std::string mode, std::string phase, double now,
                                        const std::vector<PlayerRow>& players,
                                        const std::vector<ObjectiveRow>& objectives = {}) {
  PerceptionFrame f = make_frame(std::move(mode), now, players, objectives);
  f.mode_phase = std::move(phase);
  return f;
}

// The role `Policy` gives the frame's player `id`, "none" without a decision.
template <typename Policy>
std::string policy_role(const PerceptionFrame& frame, std::int64_t id) {
  // A new Policy for each call means no state carries over from one check to the next.
  const auto decision = Policy{}.decide(frame, player(frame, id));
  return decision ? decision->role : "none";
}

}  // namespace tf::bots::test
