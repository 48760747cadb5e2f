/*
 * Rebuilds where a target stood when the shooter fired, from poses recorded per tick in a ring. A
 * shot's round trip, claimed snapshot and lateness become one fractional view tick, held in a
 * RewindContext. body_for then asks that context for each target, which blends the two samples
 * around the view tick and remembers the result for the rest of the shot. Wherever timing or
 * history is unusable, the live pose takes over.
 */
#include "combat/lag_compensation.h"

#include <algorithm>
#include <cmath>

#include "base/pyfmt.h"
#include "combat/anticheat.h"
#include "core/server.h"
#include "player/player.h"
#include "session/connection.h"

namespace tf {

namespace {

using lagcomp::TELEPORT_BLOCKS_PER_TICK;

bool finite_state(const HitboxState& s) {
  return std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.z) && std::isfinite(s.o_x) &&
         std::isfinite(s.o_y) && std::isfinite(s.o_z);
}

double distance_sq(double ax, double ay, double az, double bx, double by, double bz) {
  const double dx = ax - bx, dy = ay - by, dz = az - bz;
  return dx * dx + dy * dy + dz * dz;
}

// Besides negative values this turns NaN and infinity into 0, so the timing sums built on it stay
// finite.
double non_negative(double value) {
  return std::isfinite(value) && value > 0.0 ? value : 0.0;
}

RewoundBody live_body(const HitboxState& live) {
  RewoundBody body;
  body.x = live.x, body.y = live.y, body.z = live.z;
  body.o_x = live.o_x, body.o_y = live.o_y, body.o_z = live.o_z;
  body.hitbox_crouched = live.crouch;
  return body;
}

RewoundBody body_from(const HistorySample& s) {
  RewoundBody body;
  body.x = s.x, body.y = s.y, body.z = s.z;
  body.o_x = s.o_x, body.o_y = s.o_y, body.o_z = s.o_z;
  body.hitbox_crouched = s.crouch;
  body.rewound = true;
  return body;
}

}  // namespace

// Stores one pose per tick and starts a new epoch when the player moved further than the elapsed
// ticks allow. Samples from different epochs are never blended, or a teleport would leave a body
// halfway. A non-finite pose returns false and leaves the history untouched.
bool TargetHistory::record(long long tick, const HitboxState& state) {
  if (!finite_state(state)) return false;
  // A new life needs no epoch change, since rewinding checks the life number as well.
  if (const HistorySample* newest = last(); newest && newest->life == state.life && newest->tick < tick) {
    // Compared as doubles: a huge tick gap must not overflow the limit.
    const double limit = TELEPORT_BLOCKS_PER_TICK * static_cast<double>(tick - newest->tick);
    if (distance_sq(state.x, state.y, state.z, newest->x, newest->y, newest->z) > limit * limit) ++epoch_;
  }
  HistorySample sample{tick,      state.x, state.y,    state.z,    state.o_x, state.o_y,
                       state.o_z, false,   state.live, state.life, epoch_};
  // A sample that is not live never counts as crouched.
  sample.crouch = state.live && state.crouch;
  ring_[slot(tick)] = sample;
  has_last_ = true;
  last_tick_ = tick;
  return true;
}

// The ring reuses slots, so the stored tick must match: a slot may still hold an older tick or
// already hold a newer one.
const HistorySample* TargetHistory::get(long long tick) const {
  const auto& entry = ring_[slot(tick)];
  return entry && entry->tick == tick ? &*entry : nullptr;
}

// Answers the target's pose at view_tick, or the live pose when there is no history, the life has
// changed, a value is not finite or no valid sample lies there.
RewoundBody rewind_body(const TargetHistory* history, const HitboxState& live, long long current_tick,
                        double view_tick) {
  const HistorySample* newest = history ? history->last() : nullptr;
  // The bound on view_tick keeps the cast to long long below in range, and the negated form also
  // catches NaN.
  if (!newest || !live.live || newest->life != live.life || !finite_state(live) ||
      !(std::fabs(view_tick) < 9e18)) {
    return live_body(live);
  }
  // At least one tick, so that a sample recorded this very tick still leaves some reach for
  // movement.
  const double gap = static_cast<double>(std::max(1LL, current_tick - newest->tick));
  const double reach = TELEPORT_BLOCKS_PER_TICK * gap;
  // The target teleported after its newest sample, so the epoch does not show it yet. Blending
  // would drag the body back across the jump.
  if (distance_sq(live.x, live.y, live.z, newest->x, newest->y, newest->z) > reach * reach)
    return live_body(live);

  const HistorySample present{current_tick, live.x,      live.y, live.z,    live.o_x,        live.o_y,
                              live.o_z,     live.crouch, true,   live.life, history->epoch()};
  // The live pose stands in for the current tick and anything later, which may not have been
  // recorded yet.
  auto sample_at = [&](long long t) -> const HistorySample* {
    return t >= current_tick ? &present : history->get(t);
  };
  auto valid = [&](const HistorySample* s) {
    return s && s->live && s->life == live.life && s->epoch == history->epoch();
  };

  // A view tick of 97.25 gives whole 97 and fraction 0.25: a quarter of the way from sample 97 to
  // sample 98.
  const double whole_d = std::floor(view_tick);
  const long long whole = static_cast<long long>(whole_d);
  const double fraction = view_tick - whole_d;
  const HistorySample* a = sample_at(whole);
  const HistorySample* b = fraction > 1e-6 ? sample_at(whole + 1) : nullptr;
  const bool a_ok = valid(a), b_ok = valid(b);

  RewoundBody body;
  if (a_ok && b_ok) {
    // Crouch cannot be blended, so it comes from the nearer sample, with the later one winning at
    // exactly one half.
    const HistorySample& nearer = fraction >= 0.5 ? *b : *a;
    body = body_from(nearer);
    auto lerp = [fraction](double p, double q) { return p + (q - p) * fraction; };
    body.x = lerp(a->x, b->x), body.y = lerp(a->y, b->y), body.z = lerp(a->z, b->z);
    const double ox = lerp(a->o_x, b->o_x), oy = lerp(a->o_y, b->o_y), oz = lerp(a->o_z, b->o_z);
    const double length = std::sqrt(ox * ox + oy * oy + oz * oz);
    // Blending shortens the facing, so it is scaled back to unit length. Two opposite facings can
    // cancel out, and then the nearer sample's facing stays.
    if (length > 1e-6) body.o_x = ox / length, body.o_y = oy / length, body.o_z = oz / length;
  } else if (a_ok || b_ok) {
    // With one usable neighbour its pose is taken whole, without guessing at movement beyond it.
    body = body_from(a_ok ? *a : *b);
  } else {
    return live_body(live);
  }
  body.rewound_ticks = static_cast<double>(current_tick) - view_tick;
  return body;
}

// The first call for an id fixes its pose in this context; later calls ignore the history and live
// state they pass.
const RewoundBody& RewindContext::body(int target_id, const TargetHistory* history, const HitboxState& live) {
  if (auto it = bodies_.find(target_id); it != bodies_.end()) return it->second;
  return bodies_.emplace(target_id, rewind_body(history, live, current_tick, view_tick)).first->second;
}

// Cleans the durations once, so the calculations below need not check them again. An interval
// below 1 becomes 1.
LagCompensation::LagCompensation(LagCompensationSettings settings) : settings_(settings) {
  settings_.max_ms = non_negative(settings_.max_ms);
  settings_.extra_ms = non_negative(settings_.extra_ms);
  settings_.view_delay_ms = non_negative(settings_.view_delay_ms);
  settings_.late_shot_ms = non_negative(settings_.late_shot_ms);
  settings_.worldupdate_broadcast_interval = std::max(1, settings_.worldupdate_broadcast_interval);
}

double LagCompensation::tick_ms() const {
  return settings_.tick_rate > 0 ? 1000.0 / settings_.tick_rate : 1000.0 / 60.0;
}

void LagCompensation::record_player(int player_id, long long tick, const HitboxState& state) {
  // Checked before the lookup, because indexing the map would create an empty history for a pose
  // that is then refused.
  if (!finite_state(state)) return;
  histories_[player_id].record(tick, state);
}

const TargetHistory* LagCompensation::history(int player_id) const {
  const auto it = histories_.find(player_id);
  return it == histories_.end() ? nullptr : &it->second;
}

void LagCompensation::forget_player(int player_id) {
  histories_.erase(player_id);
}

// 0 means no rewind at all: bots and players without a measured round trip shoot at live poses.
double LagCompensation::shooter_rtt_ms(bool is_bot, std::optional<double> peer_round_trip_ms) {
  if (is_bot || !peer_round_trip_ms) return 0.0;
  return non_negative(*peer_round_trip_ms);
}

// Estimates how many ticks late a shot arrived. If label 500 is undated but label 498 arrived at
// tick 505, the estimate for 500 is 507; at server tick 510 that is 510 - 507 - 1 = 2 ticks late,
// or about 33.3 ms at 60 ticks per second.
double LagCompensation::late_shot_ms(const LabelArrival& arrival, std::optional<long long> loop_count,
                                     std::optional<long long> server_tick) const {
  const double cap = settings_.late_shot_ms;
  if (cap <= 0.0 || !arrival || !loop_count || !server_tick) return 0.0;
  std::optional<long long> estimate;
  // A dated neighbour dates the shot by the label distance between them.
  auto try_label = [&](long long delta) {
    if (const auto tick = arrival(*loop_count + delta)) estimate = *tick - delta;
    return estimate.has_value();
  };
  if (!try_label(0)) {
    // Searches outwards, so the nearest dated label decides, and the older of two equally near
    // ones is tried first.
    for (long long offset = 1; offset <= lagcomp::LATE_SEARCH_FRAMES; ++offset) {
      if (try_label(-offset) || try_label(offset)) break;
    }
  }
  if (!estimate) return 0.0;
  const long long late_ticks = *server_tick - *estimate - 1;  // one tick of ordinary skew
  if (late_ticks <= 0) return 0.0;
  return std::min(cap, static_cast<double>(late_ticks) * tick_ms());
}

// A decision without a context means the shot is judged against live poses. It may still carry
// reports, so callers should handle those either way.
RewindDecision LagCompensation::rewind_targets(const ShotTiming& shot) const {
  RewindDecision decision;
  const double rtt = non_negative(shot.rtt_ms);
  if (!settings_.enabled || shot.shooter_is_bot || rtt <= 0.0) return decision;
  const double tick = tick_ms();
  const long long now = shot.server_tick - 1;
  const double late = std::min(non_negative(shot.late_ms), settings_.late_shot_ms);

  // The limit max_ms caps only round trip plus extra; lateness is added on top. With rtt 80, extra
  // 40, max 200, view delay 50 and no lateness, allowed is 120 and desired 130, so the rewind is
  // 120 ms.
  const double allowed = std::min(rtt + settings_.extra_ms, settings_.max_ms) + late;
  double desired = rtt + settings_.view_delay_ms + late;
  std::optional<long long> snapshot;
  if (shot.shot_on_world_update && *shot.shot_on_world_update > 0) {
    const long long claim = *shot.shot_on_world_update;
    // A claim of one tick ahead is tolerated and clipped to now below; anything later is reported
    // and ignored.
    if (claim > now + 1) {
      decision.reports.push_back(
          {"lag_comp_future_snapshot",
           {{"claimed", static_cast<double>(claim)}, {"now", static_cast<double>(now)}}});
    } else {
      snapshot = std::min(claim, now);
      const double age = static_cast<double>(now - *snapshot) * tick;
      // A claimed snapshot can only shorten the rewind, never lengthen it.
      desired = std::min(desired, age);
      // Affects only the report, not the rewind. With an interval of 2 the slack is 5 ticks, about
      // 83.3 ms at 60 ticks per second.
      const double slack = (2.0 * settings_.worldupdate_broadcast_interval + 1.0) * tick;
      if (age > allowed + slack) {
        decision.reports.push_back({"lag_comp_stale_snapshot",
                                    {{"allowed_ms", py_round(allowed, 1)},
                                     {"claimed_ms", py_round(age, 1)},
                                     {"rtt_ms", py_round(rtt, 1)}}});
      }
    }
  }
  if (late > 0.0) {
    decision.reports.push_back(
        {"lag_comp_late_shot", {{"late_ms", py_round(late, 1)}, {"rtt_ms", py_round(rtt, 1)}}});
  }

  const double rewind = std::max(0.0, std::min(desired, allowed));
  if (rewind < lagcomp::LEAST_REWIND_TICKS * tick) return decision;
  RewindContext context;
  context.current_tick = now;
  // Usually falls between two ticks: at now 100 and 60 ticks per second, 40 ms is 2.4 ticks and
  // gives 97.6.
  context.view_tick = static_cast<double>(now) - rewind / tick;
  context.rewind_ms = rewind;
  context.allowed_ms = allowed;
  context.rtt_ms = rtt;
  context.snapshot_tick = snapshot;
  decision.context = std::move(context);
  return decision;
}

namespace lagcomp {

LagCompensationSettings settings_of(const TumbleforgeServer& server) {
  const ServerConfig& config = server.config;
  LagCompensationSettings settings;
  settings.enabled = config.lag_compensation_enabled;
  settings.max_ms = config.lag_compensation_max_ms;
  settings.extra_ms = config.lag_compensation_extra_ms;
  settings.view_delay_ms = config.lag_compensation_view_delay_ms;
  settings.late_shot_ms = config.lag_compensation_late_shot_ms;
  settings.worldupdate_broadcast_interval = config.worldupdate_broadcast_interval;
  // Without a positive tick interval the rate falls back to 60.
  settings.tick_rate = server.tick_interval > 0.0 ? server.tick_rate : 60;
  return settings;
}

double shooter_rtt_ms(const Player& shooter) {
  std::optional<double> round_trip;
  if (shooter.connection != nullptr) {
    if (auto stats = shooter.connection->link().peer_stats())
      round_trip = static_cast<double>(stats->round_trip_ms);
  }
  return LagCompensation::shooter_rtt_ms(shooter.is_bot, round_trip);
}

std::optional<RewindContext> rewind_targets(TumbleforgeServer& server, Player& shooter,
                                            std::optional<long long> loop_count,
                                            std::optional<long long> shot_on_world_update) {
  const LagCompensation compensation(settings_of(server));
  ShotTiming shot;
  shot.shooter_is_bot = shooter.is_bot;
  shot.rtt_ms = shooter_rtt_ms(shooter);
  shot.server_tick = server.loop_count;
  shot.shot_on_world_update = shot_on_world_update;
  // The label search is skipped when the shot would get no rewind anyway.
  if (!shot.shooter_is_bot && shot.rtt_ms > 0.0 && compensation.settings().enabled) {
    const LabelArrival arrival = [&shooter](long long label) { return shooter.label_arrival_tick(label); };
    shot.late_ms = compensation.late_shot_ms(arrival, loop_count, server.loop_count);
  }
  RewindDecision decision = compensation.rewind_targets(shot);
  for (const LagReport& report : decision.reports) {
    std::vector<anticheat::Detail> details;
    for (const auto& [name, value] : report.details) {
      // Tick numbers are whole; durations keep their one decimal.
      if (name == "claimed" || name == "now") {
        details.emplace_back(name, static_cast<long long>(value));
      } else {
        details.emplace_back(name, value);
      }
    }
    try {
      anticheat::report(&server, &shooter, report.kind, false, std::move(details));
    } catch (...) {
      // A failing report never decides the shot.
    }
  }
  // Keeps its former value when this shot was not rewound.
  if (decision.context) shooter.last_lag_rewind_ms = decision.context->rewind_ms;
  return std::move(decision.context);
}

// Without a context each call gives the pose of that moment; with one, the target's pose stays
// fixed for the whole shot.
RewoundBody body_for(std::optional<RewindContext>& rewind, const Player& target) {
  const HitboxState live = target.lag_hitbox_state();
  if (!rewind) return live_body(live);
  const TargetHistory* history = target._lag_history ? &*target._lag_history : nullptr;
  return rewind->body(target.id, history, live);
}

}  // namespace lagcomp

}  // namespace tf
