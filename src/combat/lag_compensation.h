#pragma once

// Keeps a short per-tick history of every player's hitbox and rewinds shot
// targets to the moment the shooter aimed at them: a client draws remote
// players from the latest world update it received, about one round trip
// behind the tick that handles its shot. Rewound bodies are read-only copies;
// blocks and sight lines are always tested against the present map.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tf {

namespace lagcomp {

inline constexpr int HISTORY_TICKS = 128;
inline constexpr double TELEPORT_BLOCKS_PER_TICK = 5.0;
inline constexpr double DEFAULT_MAX_MS = 250.0;
inline constexpr double DEFAULT_EXTRA_MS = 50.0;
inline constexpr double DEFAULT_VIEW_DELAY_MS = 0.0;
inline constexpr double DEFAULT_LATE_SHOT_MS = 400.0;
inline constexpr int LATE_SEARCH_FRAMES = 8;
inline constexpr double LEAST_REWIND_TICKS = 0.5;

}  // namespace lagcomp

// Settings copied from the configuration; negative values count as 0.
struct LagCompensationSettings {
  bool enabled = true;
  double max_ms = lagcomp::DEFAULT_MAX_MS;
  double extra_ms = lagcomp::DEFAULT_EXTRA_MS;
  double view_delay_ms = lagcomp::DEFAULT_VIEW_DELAY_MS;
  double late_shot_ms = lagcomp::DEFAULT_LATE_SHOT_MS;
  int worldupdate_broadcast_interval = 2;
  int tick_rate = 60;
};

// A player's hitbox as the caller reads it from the live record.
struct HitboxState {
  double x = 0.0, y = 0.0, z = 0.0;        // the mover's eye point
  double o_x = 0.0, o_y = 0.0, o_z = 0.0;  // aim vector
  bool crouch = false;                     // hitbox_crouched
  bool live = false;                       // alive and spawned
  long long life = 0;                      // replication_generation
};

struct HistorySample {
  long long tick = 0;
  double x = 0.0, y = 0.0, z = 0.0;
  double o_x = 0.0, o_y = 0.0, o_z = 0.0;
  bool crouch = false;
  bool live = false;
  long long life = 0;
  long long epoch = 0;
};

// Fixed ring of one player's samples, one slot per tick.
class TargetHistory {
 public:
  // False when the state is unusable (non-finite) and nothing was stored.
  bool record(long long tick, const HitboxState& state);
  const HistorySample* get(long long tick) const;
  const HistorySample* last() const { return has_last_ ? get(last_tick_) : nullptr; }
  long long epoch() const { return epoch_; }

 private:
  static std::size_t slot(long long tick) {
    return static_cast<std::size_t>(tick & (lagcomp::HISTORY_TICKS - 1));
  }

  std::array<std::optional<HistorySample>, lagcomp::HISTORY_TICKS> ring_{};
  bool has_last_ = false;
  long long last_tick_ = 0;
  long long epoch_ = 0;
};

// One target as the shooter saw it; `rewound` is false for the live fallback.
struct RewoundBody {
  double x = 0.0, y = 0.0, z = 0.0;
  double o_x = 0.0, o_y = 0.0, o_z = 0.0;
  bool hitbox_crouched = false;
  double rewound_ticks = 0.0;
  bool rewound = false;

  std::array<double, 3> position() const { return {x, y, z}; }
  std::array<double, 3> orientation() const { return {o_x, o_y, o_z}; }
};

// Body of one target at `view_tick`, falling back to the live state.
RewoundBody rewind_body(const TargetHistory* history, const HitboxState& live, long long current_tick,
                        double view_tick);

// One shot's rewind; bodies are computed once per target id.
struct RewindContext {
  long long current_tick = 0;
  double view_tick = 0.0;
  double rewind_ms = 0.0;
  double allowed_ms = 0.0;
  double rtt_ms = 0.0;
  std::optional<long long> snapshot_tick;

  const RewoundBody& body(int target_id, const TargetHistory* history, const HitboxState& live);

 private:
  std::unordered_map<int, RewoundBody> bodies_;
};

// A log-only anti-cheat report ("lag_comp_..."), values already rounded.
struct LagReport {
  std::string kind;
  std::vector<std::pair<std::string, double>> details;
};

// What the decision reads about one shot.
struct ShotTiming {
  bool shooter_is_bot = false;
  double rtt_ms = 0.0;                            // from shooter_rtt_ms
  long long server_tick = 0;                      // the server tick counter
  std::optional<long long> shot_on_world_update;  // absent when unreadable
  double late_ms = 0.0;                           // from late_shot_ms
};

struct RewindDecision {
  std::optional<RewindContext> context;  // absent: no rewind
  std::vector<LagReport> reports;
};

// Arrival tick of a client frame label, or absent when it was never dated.
using LabelArrival = std::function<std::optional<long long>(long long label)>;

class LagCompensation {
 public:
  explicit LagCompensation(LagCompensationSettings settings);

  const LagCompensationSettings& settings() const { return settings_; }
  double tick_ms() const;

  // Stores `state` under `tick`; a failing sample is skipped silently.
  void record_player(int player_id, long long tick, const HitboxState& state);
  const TargetHistory* history(int player_id) const;
  void forget_player(int player_id);

  // Smoothed round trip of a human's peer; 0 for bots, no peer or bad values.
  static double shooter_rtt_ms(bool is_bot, std::optional<double> peer_round_trip_ms);

  // Extra delay of a shot compared with the input frame of the same label.
  double late_shot_ms(const LabelArrival& arrival, std::optional<long long> loop_count,
                      std::optional<long long> server_tick) const;

  RewindDecision rewind_targets(const ShotTiming& shot) const;

 private:
  LagCompensationSettings settings_;
  std::unordered_map<int, TargetHistory> histories_;
};

// Installs a shot's rewind in `slot` and puts the previous one back on every
// exit, so a throwing hit test cannot leave targets rewound.
class CompensatedScope {
 public:
  CompensatedScope(std::optional<RewindContext>& slot, std::optional<RewindContext> rewind)
      : slot_(slot), previous_(std::exchange(slot, std::move(rewind))) {}
  ~CompensatedScope() { slot_ = std::move(previous_); }
  CompensatedScope(const CompensatedScope&) = delete;
  CompensatedScope& operator=(const CompensatedScope&) = delete;

 private:
  std::optional<RewindContext>& slot_;
  std::optional<RewindContext> previous_;
};

class Player;
class TumbleforgeServer;

// The same decisions on live players and the server object.
namespace lagcomp {

// [network] lag compensation settings, the world-update interval and the tick rate.
LagCompensationSettings settings_of(const TumbleforgeServer& server);
// The peer's smoothed round trip of a human; 0 for bots and players without a peer.
double shooter_rtt_ms(const Player& shooter);
// The rewind for one shot packet of `shooter`, or absent. Its reports go to
// the anti-cheat counters, log only; the rewind is kept on the shooter as
// last_lag_rewind_ms.
std::optional<RewindContext> rewind_targets(TumbleforgeServer& server, Player& shooter,
                                            std::optional<long long> loop_count,
                                            std::optional<long long> shot_on_world_update);
// The target as the shot sees it: live without a rewind, else the rewound body
// (computed once per target and shot).
RewoundBody body_for(std::optional<RewindContext>& rewind, const Player& target);

}  // namespace lagcomp

}  // namespace tf
