// How a human's aim behaved just before each accepted hitscan trigger pull:
// whether it was aimed at an enemy head in clear sight, whether the
// crosshair snapped onto that head within a frame or two, and how long it
// took to settle on a newly engaged enemy. The suspicion report turns these
// samples into its aim checks.

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/anticheat.h"
#include "combat/combat_system.h"
#include "combat/shot_stats_state.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"

namespace tf {

namespace {

constexpr double AIM_FRAME_SECONDS = 1.0 / 60.0;
// Degrees per radian, applied to the results of acos and atan2.
constexpr double AIM_DEGREES = 57.29577951308232;
// Pruning starts above 64 targets and cuts down to 32, so the sort runs once in a while rather
// than at every new target.
constexpr std::size_t ENGAGED_TARGETS_LIMIT = 64;
constexpr std::size_t ENGAGED_TARGETS_KEPT = 32;

constexpr int AIM_HITSCAN_TOOLS[] = {RIFLE_TOOL,         SMG_TOOL,
                                     MINIGUN_TOOL,       MG_TOOL,
                                     PISTOL_TOOL,        SNIPER_TOOL,
                                     SNIPER2_TOOL,       TOMMYGUN_TOOL,
                                     SNUB_PISTOL_TOOL,   AUTOMATIC_PISTOL_TOOL,
                                     ASSAULT_RIFLE_TOOL, LIGHT_MACHINE_GUN_TOOL,
                                     SHOTGUN_TOOL,       SHOTGUN2_TOOL,
                                     AUTO_SHOTGUN_TOOL};

// Gives the direction at length 1, or nothing when a component is not finite or the vector is too
// short to have a direction. aim_angle_deg relies on this, as it takes the dot product as a
// cosine.
std::optional<CombatVec> aim_unit(const CombatVec& v) {
  if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) return std::nullopt;
  const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (!(length >= 1e-9)) return std::nullopt;
  return CombatVec{v[0] / length, v[1] / length, v[2] / length};
}

double aim_angle_deg(const CombatVec& a, const CombatVec& b) {
  // Rounding can push the dot product of two unit vectors slightly past 1, where acos would return
  // NaN.
  return std::acos(std::clamp(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], -1.0, 1.0)) * AIM_DEGREES;
}

// The player's view direction `back` loops before the shot. Nothing comes back without a loop
// number, without a stored orientation for that loop, or when the stored one is unusable.
std::optional<CombatVec> aim_frames_back(const Player& player, std::optional<long long> loop, int back) {
  if (!loop) return std::nullopt;
  const auto earlier = player.orientation_at_loop(*loop - back);
  if (!earlier) return std::nullopt;
  return aim_unit({(*earlier)[0], (*earlier)[1], (*earlier)[2]});
}

// Keeps the most recently engaged targets. A target dropped here has no time on record, so its
// next engagement counts as fresh in sample_shot.
void prune_engaged(std::map<int, double>& engaged_at) {
  if (engaged_at.size() <= ENGAGED_TARGETS_LIMIT) return;
  std::vector<std::pair<double, int>> by_time;
  for (const auto& [target, at] : engaged_at) by_time.emplace_back(at, target);
  std::sort(by_time.begin(), by_time.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::map<int, double> kept;
  for (std::size_t i = 0; i < ENGAGED_TARGETS_KEPT && i < by_time.size(); ++i)
    kept[by_time[i].second] = by_time[i].first;
  engaged_at = std::move(kept);
}

// Finds the living enemy whose eye lies nearest to the line of aim, then counts the shot as
// engaged, on the head or a snap, and may add one acquisition time. Each early return leaves the
// counts made so far in place.
void sample_shot(TumbleforgeServer& server, Player& player, std::optional<long long> loop,
                 std::optional<CombatVec> claimed_origin, std::optional<CombatVec> claimed_direction,
                 double now) {
  if (player.is_bot || !combat::is_hitscan_tool(player.tool)) return;
  std::optional<CombatVec> origin;
  // A missing or non-finite claim falls back to the server's own eye position, and likewise the
  // aim below to the stored orientation.
  if (claimed_origin && std::isfinite((*claimed_origin)[0]) && std::isfinite((*claimed_origin)[1]) &&
      std::isfinite((*claimed_origin)[2]))
    origin = claimed_origin;
  if (!origin) {
    const CombatVec eye = player.eye();
    if (std::isfinite(eye[0]) && std::isfinite(eye[1]) && std::isfinite(eye[2])) origin = eye;
  }
  std::optional<CombatVec> aim = claimed_direction ? aim_unit(*claimed_direction) : std::nullopt;
  if (!aim) aim = aim_unit(player.orientation());
  if (!origin || !aim) return;

  if (!player.anticheat_aim) player.anticheat_aim.emplace();
  AnticheatAim& record = *player.anticheat_aim;
  // Counted before a target is looked for, so shots with no enemy near the aim are included.
  ++record.shots;

  Player* target = nullptr;
  CombatVec head_direction{};
  double best_angle = 0.0;
  double distance = 0.0;
  for (const auto& [id, entry] : server.players) {
    Player& other = *entry;
    if (&other == &player || !other.alive || !other.spawned || other.team == player.team) continue;
    const CombatVec eye = other.eye();
    if (!std::isfinite(eye[0]) || !std::isfinite(eye[1]) || !std::isfinite(eye[2])) continue;
    const CombatVec rel{eye[0] - (*origin)[0], eye[1] - (*origin)[1], eye[2] - (*origin)[2]};
    const double length = std::sqrt(rel[0] * rel[0] + rel[1] * rel[1] + rel[2] * rel[2]);
    // This close, a small offset in position swings the angle widely, so the enemy is passed over.
    if (length < 0.5) continue;
    const auto towards = aim_unit(rel);
    if (!towards) continue;
    const double angle = aim_angle_deg(*aim, *towards);
    if (target == nullptr || angle < best_angle) {
      target = &other;
      head_direction = *towards;
      best_angle = angle;
      distance = length;
    }
  }
  if (target == nullptr) return;

  const double snap_min = anticheat::setting(&server, "snap_min_deg", 20.0);
  const int snap_frames = static_cast<int>(anticheat::setting(&server, "snap_frames", 2.0));
  const double head_radius = anticheat::setting(&server, "snap_head_radius", 0.35);
  const double margin = anticheat::setting(&server, "snap_margin_deg", 0.75);
  const double engage_cone = anticheat::setting(&server, "engage_cone_deg", 4.0);
  const double acquire = anticheat::setting(&server, "reaction_acquire_deg", 10.0);
  const int history = static_cast<int>(anticheat::setting(&server, "reaction_history_frames", 60.0));
  const double reengage = anticheat::setting(&server, "reaction_reengage_seconds", 3.0);

  // The head's angular radius shrinks with distance. With the defaults it is 4.0 + 0.75 = 4.75
  // degrees at distance 5 but about 2.75 at distance 10, where the 4 degree engage cone is the
  // wider one.
  const double head_cone = std::atan2(head_radius, distance) * AIM_DEGREES + margin;
  if (best_angle > std::max(head_cone, engage_cone)) return;
  // Sight is tested for the chosen target alone, after the cheap angle test. Without a world the
  // test is skipped.
  if (server.world_manager && !combat::segment_clear(server.world_manager.get(), *origin, target->eye()))
    return;

  ++record.engaged;
  const bool on_head = best_angle <= head_cone;
  if (on_head) {
    ++record.on_head;
    for (int back = 1; back <= std::max(1, snap_frames); ++back) {
      const auto earlier = aim_frames_back(player, loop, back);
      if (!earlier) continue;
      const double swing = aim_angle_deg(*earlier, *aim);
      // With the default 20 degrees, the view must have turned at least 20 and have started at
      // least 15 away from the head. The second test matters at close range, where the head cone
      // is wide enough for a large turn to begin near the head.
      if (swing >= snap_min && aim_angle_deg(*earlier, head_direction) >= 0.75 * snap_min) {
        ++record.snaps;
        record.snap_examples.push_back(
            {py_round(swing, 1), back, py_round(best_angle, 2), py_round(distance, 1), target->id});
        while (record.snap_examples.size() > AnticheatAim::SNAP_EXAMPLES) record.snap_examples.pop_front();
        // One shot counts as one snap at most, recorded with the fewest frames back that qualify.
        break;
      }
    }
  }

  const auto previous = record.engaged_at.find(target->id);
  // The far past stands for a target with no time on record, so it passes as fresh.
  const double last = previous != record.engaged_at.end() ? previous->second : -1e9;
  const bool fresh = now - last >= reengage;
  // Renewed by every engaged shot, not just fresh ones. Shots at 0, 2 and 4 s with a 3 s limit are
  // therefore one engagement and are sampled once.
  record.engaged_at[target->id] = now;
  prune_engaged(record.engaged_at);
  if (!fresh) return;
  // Walks back until the view was still at least `acquire` degrees from where the head is now.
  // Reaching that at 12 frames back records 200 ms. A gap in the history, or a view that stayed
  // close throughout, yields no sample rather than a guessed one.
  for (int back = 1; back <= history; ++back) {
    const auto earlier = aim_frames_back(player, loop, back);
    if (!earlier) return;
    if (aim_angle_deg(*earlier, head_direction) >= acquire) {
      record.acquisition_ms.push_back(back * AIM_FRAME_SECONDS * 1000.0);
      while (record.acquisition_ms.size() > AnticheatAim::ACQUISITION_SAMPLES)
        record.acquisition_ms.pop_front();
      return;
    }
  }
}

}  // namespace

namespace combat {

bool is_hitscan_tool(int tool) {
  return std::find(std::begin(AIM_HITSCAN_TOOLS), std::end(AIM_HITSCAN_TOOLS), tool) !=
         std::end(AIM_HITSCAN_TOOLS);
}

void observe_shot(TumbleforgeServer& server, Player& player, std::optional<long long> loop,
                  std::optional<CombatVec> origin, std::optional<CombatVec> direction, double now) {
  // A standard exception from the sampling ends here, so it does not interrupt the caller's
  // handling of the shot. Counts raised before the exception remain.
  try {
    sample_shot(server, player, loop, origin, direction, now);
  } catch (const std::exception& error) {
    get_logger("anticheat").debug("anticheat observe_shot failed: {}", error.what());
  }
}

}  // namespace combat

}  // namespace tf
