/*
 * Turns elapsed monotonic time into fixed simulation steps. accumulate() banks the time since the
 * last pass, and run_pass() spends it one tick_interval at a time through advance(), which runs
 * step() and then the world updates. Inside a step, the phases work on the shared server state,
 * and an exception from one is caught and logged so that the next still runs. Phase timings feed
 * both the metrics and a health window that is logged and cleared once full. begin() has to come
 * before the first pass, as it sets the time from which backlog is measured.
 */
#include "core/tick_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

#include "admin/admin_services.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "bots/runtime/bot_services.h"
#include "combat/combat_services.h"
#include "combat/conduct.h"
#include "runtime/metrics.h"
#include "core/network_thread.h"
#include "core/server.h"
#include "constructs/prefab_actions.h"
#include "session/round_lifecycle.h"
#include "session/terrain_repair.h"
#include "session/world_mutations.h"
#include "discovery/discovery_services.h"
#include "entities/entity_services.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "player/player_services.h"
#include "session/connection.h"
#include "session/scoreboard.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& log() {
  return get_logger("Tumbleforge");
}

// Rethrowing is the way to get at the exception behind an exception_ptr. A null pointer skips the
// rethrow and, like an exception not derived from std::exception, gives "unknown error".
std::string describe(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
  return "unknown error";
}

}  // namespace

SimulationRuntime::SimulationRuntime(TumbleforgeServer& server) : server_(server) {}

// Monotonic, so differences between two readings are durations that a change of the wall clock
// can't distort.
double SimulationRuntime::now_ms() const {
  return server_.clock.monotonic() * 1000.0;
}

bool SimulationRuntime::on_second_tick() const {
  // Counts steps, not real time: at a tick_rate of 60 it holds on steps 60, 120 and 180, even when
  // catch-up runs them close together. The floor of 1 keeps a rate of zero from dividing by zero.
  return server_.loop_count % std::max(1, server_.tick_rate) == 0;
}

// ------------------------------------------------------------------ the loop

void SimulationRuntime::begin() {
  // Before the clock starts: the storage of a whole window of samples per
  // timed phase, written at once, took one of the first ticks 36 to 193 ms.
  server_.metrics->allocate_samples(timed_phases());
  accumulator_ = 0.0;
  // Read after the sample storage is allocated, so that the time the allocation took doesn't
  // become backlog in the first pass.
  last_pass_ = server_.clock.monotonic();
  server_.metrics->loop.begin(loop_reading());
}

// Backlog beyond the cap is dropped; the simulation then runs behind the wall clock.
void SimulationRuntime::accumulate() {
  const double now = server_.clock.monotonic();
  // A clock reading earlier than the last pass counts as no time, so the accumulator can't shrink
  // here. With 0.5 s banked and 1.8 s since the last pass, the backlog is 2.3 s: 2.0 s is kept and
  // 0.3 s goes to note_dropped_backlog().
  const double backlog = accumulator_ + std::max(0.0, now - last_pass_);
  accumulator_ = std::min(backlog, MAX_CATCH_UP_SECONDS);
  last_pass_ = now;
  if (backlog > MAX_CATCH_UP_SECONDS) note_dropped_backlog(backlog - MAX_CATCH_UP_SECONDS);
  LoopAccounting& loop = server_.metrics->loop;
  // Comes after the drop is recorded, so the report that closes this window already includes it.
  if (loop.report_due(now)) log().info("{}", loop.close_window(loop_reading()));
}

void SimulationRuntime::note_dropped_backlog(double seconds) {
  const std::int64_t dropped = server_.metrics->loop.record_dropped_backlog(seconds, server_.tick_interval);
  // Drops add up here while the warning is held back, so the next warning covers the silent passes
  // too. The first drop warns at once because last_drop_warning_ is still empty.
  drops_since_warning_ += dropped;
  const double now = server_.clock.monotonic();
  if (drops_since_warning_ == 0) return;
  if (last_drop_warning_ && now - *last_drop_warning_ < DROPPED_STEP_LOG_INTERVAL_SECONDS) return;
  log().warning(
      "Simulation fell behind: the catch-up clamp dropped {} step(s) since the last warning ({} in total); "
      "the "
      "simulation now runs behind the wall clock",
      drops_since_warning_, server_.metrics->loop.dropped_steps);
  drops_since_warning_ = 0;
  last_drop_warning_ = now;
}

LoopReading SimulationRuntime::loop_reading() const {
  LoopReading reading;
  reading.monotonic = server_.clock.monotonic();
  timespec cpu{};
  // This clock counts the CPU time of the calling thread, so the reading describes gameplay only
  // when taken on the thread that runs the loop. If the call fails, the field keeps its default.
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0) {
    reading.gameplay_cpu_seconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;
  }
  if (NetworkThread* network = server_.network()) {
    reading.network_cpu_seconds = network->cpu_seconds();
    const NetworkCounters counters = network->counters();
    reading.dropped_inbound_packets = counters.dropped_inbound_packets;
    reading.dropped_outbound_packets = counters.dropped_outbound_packets;
    reading.dropped_half_open_connects = counters.dropped_half_open_connects;
    reading.rate_limited_queries = counters.rate_limited_queries;
    reading.sent_bytes = counters.sent_bytes;
    reading.received_bytes = counters.received_bytes;
  }
  return reading;
}

// The phases step() times, one sample a tick each, and the sections the bot
// director times inside two of them. "bots_intents", "bots_perception" and
// "bots_motors" are parts of "bots" (update), each sampled on the ticks that
// reach it. "bots_gateway" is part of "bot_actions" (drain_actions), not of
// "bots": the gateway's own time for one committed action, sampled once per
// action, so its average is per action rather than per tick.
std::vector<std::string_view> SimulationRuntime::timed_phases() const {
  // The conditions mirror those in step(). A phase newly timed there belongs here too, under the
  // same condition, or begin() won't allocate its samples in advance. Phases run through
  // _guard_sync() are not timed and so are not listed.
  const TumbleforgeServer& s = server_;
  std::vector<std::string_view> phases{"timers", "packet_drain"};
  if (s.bots) {
    phases.insert(phases.end(),
                  {"bots", "bot_actions", "bots_gateway", "bots_intents", "bots_perception", "bots_motors"});
  }
  phases.insert(phases.end(), {"projectiles", "players", "world_mutations"});
  if (s.world_manager) phases.push_back("collapse");
  if (s.prefab_actions) phases.push_back("prefabs");
  phases.insert(phases.end(), {"terrain_repair", "a2s"});
  if (s.renewal_master) phases.push_back("renewal");
  phases.insert(phases.end(), {"mode", "plugins"});
  if (s.corpse_lifecycle) phases.push_back("corpses");
  phases.insert(phases.end(), {"respawns", "entities", "turrets", "fire"});
  if (s.goo_controller) phases.push_back("goo");
  return phases;
}

bool SimulationRuntime::step_due() const {
  return accumulator_ >= server_.tick_interval;
}

// The loop account times the whole tick, world updates included.
void SimulationRuntime::advance() {
  const double started = now_ms();
  // The interval is spent and the step counted before step() runs. A step that throws is therefore
  // not retried, and the phases see the new loop_count.
  accumulator_ -= server_.tick_interval;
  ++server_.loop_count;
  try {
    step();
  } catch (...) {
    _report_failure("step", std::current_exception());
  }
  // Outside the try block above, so clients still get world updates after a step that failed.
  _guard_sync("world_updates", [&] { server_._broadcast_world_updates(); });
  LoopAccounting& loop = server_.metrics->loop;
  ++loop.steps;
  loop.record_tick(now_ms() - started);
}

void SimulationRuntime::close_report() {
  LoopAccounting& loop = server_.metrics->loop;
  if (loop.report_open()) log().info("{}", loop.close_window(loop_reading()));
}

int SimulationRuntime::run_pass() {
  accumulate();
  int steps = 0;
  // The running flag is checked before each step, so a stop requested during one ends the pass
  // after it. Time beyond the step limit stays banked: with a 0.05 s interval and 1 s of backlog,
  // a pass takes 5 steps and leaves 0.75 s for the next.
  while (server_.running && step_due() && steps < MAX_CATCH_UP_STEPS) {
    advance();
    ++steps;
  }
  return steps;
}

// ------------------------------------------------------------------ one step

void SimulationRuntime::step() {
  // The order of the phases is part of the game's behaviour: packets are drained before players
  // are simulated, and the mode runs after both. The services called without a null check must
  // exist before the first step, because _measure_sync() catches exceptions, not a null
  // dereference.
  TumbleforgeServer& s = server_;
  const double dt = s.tick_interval;
  const double started = now_ms();

  _measure_sync("timers", [&] { s.timers.run_due(s.clock.monotonic()); });
  _measure_sync("packet_drain", [&] { s._drain_ingame_packets(); });
  if (s.bots) {
    _measure_sync("bots", [&] { s.bots->update(dt); });
    _measure_sync("bot_actions", [&] { s.bots->drain_actions(1); });
  }
  _measure_sync("projectiles", [&] { s._update_grenades(dt); });
  _measure_sync("players", [&] { _simulate_players(); });
  _measure_sync("world_mutations", [&] { s.world_mutations->commit_ready(); });
  if (s.world_manager) _measure_sync("collapse", [&] { s.world_manager->advance_collapse_searches(); });
  if (s.prefab_actions) _measure_sync("prefabs", [&] { s.prefab_actions->tick(); });
  _measure_sync("terrain_repair", [&] { s.terrain_repair->tick(); });
  _measure_sync("a2s", [&] { s.a2s_handler->update(); });
  if (s.renewal_master) _measure_sync("renewal", [&] { s.renewal_master->poll(); });
  // Delivers events queued by the phases above within the same step. An event queued by a phase
  // further down waits for a later step.
  _measure_sync("mode", [&] { _tick_mode(); });
  _measure_sync("plugins", [&] {
    s.plugin_manager->call_event("on_tick", {ModeEventArg{std::int64_t{s.loop_count}}},
                                 std::max(0.1, s.config.plugin_event_budget_ms));
  });
  if (s.corpse_lifecycle) _measure_sync("corpses", [&] { s.corpse_lifecycle->tick(dt); });
  _measure_sync("respawns", [&] { s._process_respawns(); });
  _measure_sync("entities", [&] {
    const int deferred =
        s.entity_registry->tick(s._build_entity_ctx(), std::max(64, s.config.entity_tick_batch_limit));
    s.metrics->skipped_entity_ticks += deferred;
  });
  _measure_sync("turrets", [&] { s.rocket_turret_controller->update(dt, s.clock.monotonic()); });
  // Fire and goo are given wall time, while the turrets get monotonic time. The two clocks have
  // different origins, so their values can't be mixed.
  _measure_sync("fire", [&] { s.fire_controller->update(s.clock.wall()); });
  if (s.goo_controller) _measure_sync("goo", [&] { s.goo_controller->update(s.clock.wall()); });
  _guard_sync("second_schedulers", [&] { _update_second_schedulers(); });
  _guard_sync("conduct", [&] { _tick_conduct(); });

  // Taken before the metrics and health calls, so their own cost is not part of the step time they
  // record.
  const double elapsed = now_ms() - started;
  _guard_sync("metrics", [&] { s.metrics->record_tick(elapsed); });
  _guard_sync("health", [&] { _record_health(elapsed); });
}

// ------------------------------------------------------------------ isolation and timing

void SimulationRuntime::_report_failure(std::string_view name, const std::exception_ptr& error) {
  // The map's transparent comparison finds a string_view directly; a std::string is built only for
  // a name's first failure.
  auto entry = _failure_log.find(name);
  const bool first = entry == _failure_log.end();
  if (first) entry = _failure_log.emplace(std::string(name), FailureLog{}).first;
  FailureLog& record = entry->second;
  ++record.total;
  // This runs inside the callers' catch handlers, so an exception from the metrics has to stop
  // here or it would break the isolation it reports on.
  try {
    server_.metrics->record_subsystem_failure(name);
  } catch (...) {
  }
  const double now = server_.clock.monotonic();
  // A name's first failure is logged whatever the clock says, since last_logged starts at 0. For
  // failures at 100, 103, 106 and 111 s, the first is logged, the next two are only counted, and
  // the last is logged with 2 suppressed and 4 in total.
  if (!first && now - record.last_logged < FAILURE_LOG_INTERVAL_SECONDS) {
    ++record.suppressed;
    return;
  }
  log().error("Tick subsystem {} failed (continuing; {} similar failure(s) suppressed, {} total): {}",
              py_repr(name), record.suppressed, record.total, describe(error));
  record.suppressed = 0;
  record.last_logged = now;
}

void SimulationRuntime::_guard_sync(std::string_view name, const std::function<void()>& operation) {
  try {
    operation();
  } catch (...) {
    _report_failure(name, std::current_exception());
  }
}

void SimulationRuntime::_measure_sync(std::string_view name, const std::function<void()>& operation) {
  const double started = now_ms();
  try {
    operation();
  } catch (...) {
    _report_failure(name, std::current_exception());
  }
  // Reached after a failure as well, so a phase that throws still gives a sample, which includes
  // the time spent reporting the failure.
  _record_subsystem(name, now_ms() - started);
}

void SimulationRuntime::_record_subsystem(std::string_view name, double ms) {
  server_.metrics->record_subsystem(name, ms);
  auto entry = _subsystem_stat.find(name);
  if (entry == _subsystem_stat.end()) entry = _subsystem_stat.emplace(std::string(name), PhaseWindow{}).first;
  PhaseWindow& window = entry->second;
  ++window.count;
  window.sum_ms += ms;
  window.max_ms = std::max(window.max_ms, ms);
}

// ------------------------------------------------------------------ phases

// Humans still gated before their reveal are not simulated.
void SimulationRuntime::_simulate_players() {
  TumbleforgeServer& s = server_;
  // The loop walks a copy because simulating a player may change the players map, which would
  // invalidate its iterators. The shared pointers keep a player removed midway alive until the
  // loop is done.
  std::vector<std::shared_ptr<Player>> snapshot;
  snapshot.reserve(s.players.size());
  for (const auto& [id, player] : s.players) snapshot.push_back(player);
  for (const std::shared_ptr<Player>& player : snapshot) {
    if (!player->is_bot && player->connection != nullptr && !player->connection->in_game) continue;
    // One try block per player: an exception skips the rest of that player's work in this step,
    // and the others are still simulated. These failures share the log entry of the "players"
    // phase.
    try {
      player->simulate_tick(s.tick_interval);
      profile_stats_tick(*player, s, s.tick_interval);
      round_scores_tick(*player, s, s.tick_interval);
      if (s.bots) s.bots->observe_player_physics(*player, s.clock.monotonic());
    } catch (...) {
      _report_failure("players", std::current_exception());
    }
  }
}

// Every event queued before the round clock ran out reaches the mode before
// the end, and none queued after it.
void SimulationRuntime::_tick_mode() {
  TumbleforgeServer& s = server_;
  BaseMode* mode = s.mode.get();
  if (mode == nullptr) return;

  // Fixed before the loop, so handlers that queue more events can't prolong it. The configured
  // budget has a floor of 1, which keeps a setting of zero from stalling the queue.
  long long budget = std::min<long long>(static_cast<long long>(s._mode_events.size()),
                                         std::max(1, s.config.mode_event_drain_budget));
  const bool timing_out = mode->_timeout_events_remaining.has_value() && !mode->ended;
  // Once the round clock has run out, only the events counted at that moment may still go out.
  // With 50 queued, a budget of 20 and 30 remaining, this step delivers 20 and leaves 10; the next
  // delivers those 10 and no more.
  if (timing_out) budget = std::min(budget, *mode->_timeout_events_remaining);

  // The queue is checked again on each turn because a handler may have emptied it.
  for (long long i = 0; i < budget && !s._mode_events.empty(); ++i) {
    // Taken off the queue before delivery, so an event whose handler throws is not delivered
    // again. Mode and plugins have separate try blocks, so a failure in one doesn't keep the event
    // from the other.
    ModeEvent event = std::move(s._mode_events.front());
    s._mode_events.pop_front();
    try {
      mode->deliver_event(event);
    } catch (...) {
      _report_failure("mode_event:" + event.name, std::current_exception());
    }
    try {
      s.plugin_manager->call_event(event.name, event.args);
    } catch (...) {
      _report_failure("plugin_event:" + event.name, std::current_exception());
    }
  }

  // Checked again because an event just delivered may have ended the mode or cleared the count.
  // The clamp also lowers the count to what is still queued, so it can't wait for events that are
  // gone.
  if (timing_out && !mode->ended && mode->_timeout_events_remaining) {
    mode->_timeout_events_remaining = std::clamp(*mode->_timeout_events_remaining - budget, 0LL,
                                                 static_cast<long long>(s._mode_events.size()));
  }
  mode->on_tick(s.loop_count);
  mode->advance_end_sequence();
}

void SimulationRuntime::_update_second_schedulers() {
  if (!on_second_tick()) return;
  TumbleforgeServer& s = server_;
  if (BaseMode* mode = s.mode.get(); mode && mode->started && !mode->ended && mode->time_limit > 0) {
    const std::optional<double> countdown = mode->countdown_seconds_remaining(s.clock.wall());
    // Without a countdown from the mode, the time left is the limit minus the elapsed time: a
    // limit of 600 with 450 elapsed sends 150.
    scoreboard::send_round_timer(s, countdown ? *countdown : mode->time_limit - mode->elapsed_time, false);
  }
  if (s.vote_manager->active) s.vote_manager->tick();
  s.vote_manager->survey_tick();
}

void SimulationRuntime::_tick_conduct() {
  if (!on_second_tick()) return;
  conduct::tick(server_, 1.0, server_.clock.monotonic());
}

// ------------------------------------------------------------------ health line

// The subsystems of the line give each phase's or section's average and
// largest sample in the window (name=avg/max), in name order.
void SimulationRuntime::_record_health(double ms) {
  ++_stat_ticks;
  _stat_sum_ms += ms;
  _stat_max_ms = std::max(_stat_max_ms, ms);
  if (ms > SLOW_STEP_MS) ++_stat_slow;
  // Up to here the call only collects. The line is written on the step that fills the window, the
  // 600th, and the window then starts again from zero.
  if (_stat_ticks < HEALTH_WINDOW_STEPS) return;

  const std::string inputs = input_entries();
  std::string summary;
  for (const auto& [name, window] : _subsystem_stat) {
    if (window.count == 0) continue;
    if (!summary.empty()) summary += ' ';
    // Averaged over the phase's own sample count, not the window's steps, because some sections
    // are sampled more or less often than once a step.
    summary += fmt::format("{}={:.2f}/{:.2f}ms", name, window.sum_ms / static_cast<double>(window.count),
                           window.max_ms);
  }
  // The "slow(>10ms)" text is written out by hand and has to change together with SLOW_STEP_MS.
  log().info("tick stats: avg={:.2f}ms max={:.2f}ms slow(>10ms)={}/{}{}{}",
             _stat_sum_ms / static_cast<double>(_stat_ticks), _stat_max_ms, _stat_slow, _stat_ticks,
             inputs.empty() ? "" : "  inputs[" + inputs + "]",
             summary.empty() ? "" : "  subsystems[" + summary + "]");
  reset_health_window();
}

// Players with input activity in the window, their counters reset once listed.
std::string SimulationRuntime::input_entries() {
  std::string entries;
  for (const auto& [id, player] : server_.players) {
    PlayerInputCounters& c = player->input_counters;
    // The other counters don't get a player listed by themselves. They are left as they are and
    // show up in the window in which the player is next listed.
    if (c.applied == 0 && c.dropped == 0 && c.starved_ticks == 0 && c.synthesized == 0 &&
        c.position_reports == 0) {
      continue;
    }
    std::string entry =
        fmt::format("{}:appl={} stale={} overflow={} starve={} synth={} pos={}", player->name, c.applied,
                    c.stale, c.overflow, c.starved_ticks, c.synthesized, c.position_reports);
    const bool extras = c.reordered != 0 || c.salvaged != 0 || c.latched_presses != 0;
    if (extras)
      entry += fmt::format(" reord={} salv={} latch={}", c.reordered, c.salvaged, c.latched_presses);
    if (player->connection != nullptr) {
      if (auto stats = player->connection->link().peer_stats()) {
        entry += fmt::format(" thr={}/32 rtt={}ms", stats->packet_throttle, stats->round_trip_ms);
      }
    }
    const PlayerInputCounters kept = c;
    c = PlayerInputCounters{};
    if (!extras) {
      c.reordered = kept.reordered;
      c.salvaged = kept.salvaged;
      c.latched_presses = kept.latched_presses;
    }
    if (!entries.empty()) entries += " | ";
    entries += entry;
  }
  return entries;
}

void SimulationRuntime::reset_health_window() {
  _stat_ticks = 0;
  _stat_slow = 0;
  _stat_max_ms = 0.0;
  _stat_sum_ms = 0.0;
  // Clearing drops the entries themselves, so a phase that no longer runs disappears from the next
  // line. _failure_log is left alone, and its totals run on across windows.
  _subsystem_stat.clear();
}

}  // namespace tf
