#pragma once

// The fixed-step game loop: every step drains the queued client packets and
// advances each part of the simulation in one fixed order, each phase timed
// and isolated so that a failure is logged (rate-limited per phase) and the
// step goes on. A health line sums up every 600 steps.
//
// The loop itself is a coroutine (spawned by TumbleforgeServer::spawn_loops);
// begin()/run_pass()/step() drive the same logic by hand, with a manual
// clock in tests.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

class TumbleforgeServer;
struct LoopReading;

class SimulationRuntime {
 public:
  static constexpr int MAX_CATCH_UP_STEPS = 5;
  static constexpr double MAX_CATCH_UP_SECONDS = 2.0;
  static constexpr double FAILURE_LOG_INTERVAL_SECONDS = 10.0;
  static constexpr int HEALTH_WINDOW_STEPS = 600;
  static constexpr double SLOW_STEP_MS = 10.0;
  // One warning line about steps dropped by the catch-up clamp per this many seconds.
  static constexpr double DROPPED_STEP_LOG_INTERVAL_SECONDS = 10.0;

  explicit SimulationRuntime(TumbleforgeServer& server);

  // Starts the loop's clock: an empty accumulator at the current time.
  void begin();
  // Adds the time since the last pass to the accumulator, capped at the
  // backlog limit; counts (and warns about) the steps the cap drops, and
  // writes the loop report once a minute.
  void accumulate();
  // Writes the loop report of the window so far (at the end of the loop).
  void close_report();
  // At least one step interval is waiting.
  bool step_due() const;
  // Takes one interval, raises loop_count, runs step() and the world updates.
  void advance();
  // One pass of the loop: accumulate, then at most MAX_CATCH_UP_STEPS steps.
  int run_pass();
  double accumulator() const { return accumulator_; }

  // Exactly one authoritative tick, without the world updates.
  void step();
  // The names under which step() and the bot runtime time their phases.
  std::vector<std::string_view> timed_phases() const;

  // Isolation and timing.
  void _report_failure(std::string_view name, const std::exception_ptr& error);
  void _guard_sync(std::string_view name, const std::function<void()>& operation);
  void _measure_sync(std::string_view name, const std::function<void()>& operation);
  void _record_subsystem(std::string_view name, double ms);

  // Phases that live in the scheduler itself.
  void _simulate_players();
  void _tick_mode();
  void _update_second_schedulers();
  void _tick_conduct();
  void _record_health(double ms);

  struct FailureLog {
    double last_logged = 0.0;
    std::int64_t suppressed = 0;
    std::int64_t total = 0;
  };
  const std::map<std::string, FailureLog, std::less<>>& failure_log() const { return _failure_log; }

 private:
  struct PhaseWindow {
    std::int64_t count = 0;
    double sum_ms = 0.0;
    double max_ms = 0.0;
  };

  bool on_second_tick() const;
  void note_dropped_backlog(double seconds);
  LoopReading loop_reading() const;
  double now_ms() const;
  std::string input_entries();
  void reset_health_window();

  TumbleforgeServer& server_;
  double accumulator_ = 0.0;
  double last_pass_ = 0.0;
  std::optional<double> last_drop_warning_;
  std::int64_t drops_since_warning_ = 0;

  std::int64_t _stat_ticks = 0;
  std::int64_t _stat_slow = 0;
  double _stat_max_ms = 0.0;
  double _stat_sum_ms = 0.0;
  std::map<std::string, PhaseWindow, std::less<>> _subsystem_stat;
  std::map<std::string, FailureLog, std::less<>> _failure_log;
};

}  // namespace tf
