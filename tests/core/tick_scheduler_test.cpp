/*
 * Moves a test clock by hand and checks how elapsed time becomes simulation ticks. Two entries
 * drive the loop: run_pass() turns the time gathered since begin() into fixed steps and returns
 * how many it ran, while step() runs a single tick even when the clock has not moved. Tests of
 * run_pass() therefore call begin() before they advance the clock. Results are read from the
 * server's metrics, the captured log and the fixture's mode, which records what it was given and
 * can be told to throw.
 */
#include "core/tick_scheduler.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "runtime/metrics.h"
#include "server_test_support.h"
#include "support/harness.h"

namespace tf {
namespace {

using test::ServerFixture;

// 64 Hz keeps every step interval exact in binary, so backlog sums are exact.
constexpr int EXACT_RATE = 64;

TEST(TickScheduler, StallRunsFiveStepsPerPassAndDropsBacklogBeyondTwoSeconds) {
  ServerFixture f(EXACT_RATE);
  SimulationRuntime& runtime = *f.server.simulation_runtime;
  runtime.begin();
  f.clock.advance(3.0);

  std::vector<int> passes;
  // The limit of 100 passes ends the test even if the backlog never drains; 26 passes are
  // expected.
  for (int i = 0; i < 100; ++i) {
    const int steps = runtime.run_pass();
    if (steps == 0) break;
    passes.push_back(steps);
  }
  // 2 s at 64 Hz: 128 steps, as 25 passes of 5 and one of 3; the third second is lost.
  ASSERT_EQ(passes.size(), 26u);
  for (size_t i = 0; i + 1 < passes.size(); ++i) EXPECT_EQ(passes[i], 5);
  EXPECT_EQ(passes.back(), 3);
  EXPECT_EQ(f.server.loop_count, 128);

  // Half a second is 32 steps at 64 Hz. Getting exactly 32 shows that the dropped second was
  // discarded, not carried over into later passes.
  f.clock.advance(0.5);
  int more = 0;
  while (int steps = runtime.run_pass()) more += steps;
  EXPECT_EQ(more, 32);
}

// The first push into a phase's sample window writes the whole window: done
// inside the first tick, that made one of the first ticks of every start
// 36 to 193 ms long. The loop's start takes every window the tick will fill.
TEST(TickScheduler, TheLoopStartTakesTheSampleStorageOfEveryTimedPhase) {
  ServerFixture f(EXACT_RATE);
  SimulationRuntime& runtime = *f.server.simulation_runtime;
  RuntimeMetrics& metrics = *f.server.metrics;
  runtime.begin();
  EXPECT_TRUE(metrics.tick_samples_ms.allocated());
  // The names are gathered after begin() and before the first step, so a window that the tick
  // itself allocates is missing from the set and fails the check below.
  std::set<std::string> ready;
  for (const auto& [name, samples] : metrics.subsystem_samples_ms)
    if (samples.allocated()) ready.insert(name);
  f.clock.advance(1.0 / EXACT_RATE);
  ASSERT_EQ(runtime.run_pass(), 1);
  // Without this the loop below would pass on an empty map.
  ASSERT_FALSE(metrics.subsystem_samples_ms.empty());
  for (const auto& [name, samples] : metrics.subsystem_samples_ms) {
    // One sample after one step: taking the storage at the start must not count as a sample.
    EXPECT_EQ(samples.size(), 1u) << name;
    EXPECT_TRUE(ready.contains(name)) << name << " was first written inside the tick";
  }
}

TEST(TickScheduler, StepsDroppedByTheClampAreCountedAndWarnedAboutAtMostEveryTenSeconds) {
  test::LogCapture capture;
  ServerFixture f(EXACT_RATE);
  SimulationRuntime& runtime = *f.server.simulation_runtime;
  const LoopAccounting& loop = f.server.metrics->loop;
  runtime.begin();
  // Runs passes until one has nothing left to do, so a stall is fully worked off, and its excess
  // dropped, before the counters are read.
  const auto work_off = [&] {
    for (int i = 0; i < 100 && runtime.run_pass() > 0; ++i) {
    }
  };
  // Filters the whole captured log again on each call, so the counts below are totals since the
  // test began.
  const auto warnings = [&] {
    std::vector<std::string> lines;
    for (const std::string& message : capture.messages()) {
      if (message.starts_with("Simulation fell behind")) lines.push_back(message);
    }
    return lines;
  };

  f.clock.advance(3.0);
  work_off();
  EXPECT_EQ(loop.dropped_steps, EXACT_RATE);  // the third second
  EXPECT_EQ(loop.steps, 2 * EXACT_RATE);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("dropped 64 step(s) since the last warning (64 in total)"), std::string::npos)
      << warnings()[0];

  // A second stall soon after is counted; its line waits for the interval.
  f.clock.advance(2.5);
  // 2.5 s make 160 steps due and 128 are kept, so 32 more are dropped: 64 + 32 = 96 in total.
  work_off();
  EXPECT_EQ(loop.dropped_steps, EXACT_RATE + EXACT_RATE / 2);
  EXPECT_EQ(warnings().size(), 1u);

  // 10 s make 640 steps due and 512 are dropped. The warning also covers the 32 that went
  // unreported: 512 + 32 = 544, and 64 + 544 = 608 in total.
  f.clock.advance(10.0);
  work_off();
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_NE(warnings()[1].find("dropped 544 step(s) since the last warning (608 in total)"),
            std::string::npos)
      << warnings()[1];
}

TEST(TickScheduler, MinuteReportGivesTheEffectiveStepRateAndDrops) {
  test::LogCapture capture;
  ServerFixture f(EXACT_RATE);
  SimulationRuntime& runtime = *f.server.simulation_runtime;
  runtime.begin();
  // 30 s at full rate, a 4 s stall (2 s of it dropped), then steady steps to the minute.
  for (int i = 0; i < 30 * EXACT_RATE; ++i) {
    f.clock.advance(1.0 / EXACT_RATE);
    runtime.run_pass();
  }
  f.clock.advance(4.0);
  // One pass runs only part of the 128 steps kept from the stall. The passes that follow each add
  // one step of time and work off the rest.
  runtime.run_pass();
  for (int i = 0; i < 25 * EXACT_RATE; ++i) {
    f.clock.advance(1.0 / EXACT_RATE);
    runtime.run_pass();
  }
  // 30 + 4 + 25 = 59 s have gone by, one short of the minute.
  EXPECT_FALSE(capture.contains("loop stats:"));
  // Stops at the pass that writes the report, so the report is still the last message when back()
  // is read below.
  for (int i = 0; i < 2 * EXACT_RATE && !capture.contains("loop stats:"); ++i) {
    f.clock.advance(1.0 / EXACT_RATE);
    runtime.run_pass();
  }
  const LoopAccounting& loop = f.server.metrics->loop;
  EXPECT_EQ(loop.window_dropped_steps, 2 * EXACT_RATE);
  // 60 s of wall time, 58 s of it simulated.
  EXPECT_NEAR(loop.steps_per_second, 58.0 * EXACT_RATE / 60.0, 0.1);
  EXPECT_TRUE(std::regex_search(
      capture.messages().back(),
      std::regex(
          R"(^loop stats: gameplay_busy=\d+\.\d% network_busy=0\.0% steps_per_second=61\.\d\d dropped_steps=128 \(total 128\))")))
      << capture.messages().back();
}

TEST(TickScheduler, LeftoverTimeStaysForTheNextPassAndAStoppedServerSteps) {
  ServerFixture f(EXACT_RATE);
  SimulationRuntime& runtime = *f.server.simulation_runtime;
  runtime.begin();
  f.clock.advance(1.5 / EXACT_RATE);
  EXPECT_EQ(runtime.run_pass(), 1);
  // Of the 1.5 steps of time one was run, and the remaining half must stay exact. The next half
  // step of clock time completes a whole one.
  EXPECT_DOUBLE_EQ(runtime.accumulator(), 0.5 / EXACT_RATE);
  f.clock.advance(0.5 / EXACT_RATE);
  EXPECT_EQ(runtime.run_pass(), 1);

  // With running cleared, a full second of due time yields no step and loop_count stays at 2.
  f.server.running = false;
  f.clock.advance(1.0);
  EXPECT_EQ(runtime.run_pass(), 0);
  EXPECT_EQ(f.server.loop_count, 2);
}

TEST(TickScheduler, FailingPhaseLogsOncePerTenSecondsAndTheOthersKeepRunning) {
  test::LogCapture capture;
  ServerFixture f(EXACT_RATE);
  f.mode->throw_on_tick = true;
  SimulationRuntime& runtime = *f.server.simulation_runtime;

  // Step 1 runs at 0 s and step 641 at 640 / 64 = 10 s. The first and the last failure are logged,
  // and the 639 between them are only counted.
  const int steps = 10 * EXACT_RATE + 1;
  for (int i = 0; i < steps; ++i) {
    ++f.server.loop_count;
    runtime.step();
    f.clock.advance(1.0 / EXACT_RATE);
  }

  std::vector<std::string> lines;
  for (const std::string& message : capture.messages()) {
    if (message.starts_with("Tick subsystem 'mode' failed")) lines.push_back(message);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      "Tick subsystem 'mode' failed (continuing; 0 similar failure(s) suppressed, 1 total): mode tick broke");
  EXPECT_EQ(lines[1],
            "Tick subsystem 'mode' failed (continuing; 639 similar failure(s) suppressed, 641 total): mode "
            "tick broke");
  // Each failure is counted, logged or not. The samples of another phase and of the whole tick
  // show that the exception ended neither.
  EXPECT_EQ(f.server.metrics->subsystem_failures.at("mode"), steps);
  EXPECT_EQ(f.server.metrics->subsystem_samples_ms.at("goo").size(), static_cast<size_t>(steps));
  EXPECT_EQ(f.server.metrics->tick_samples_ms.size(), static_cast<size_t>(steps));
}

TEST(TickScheduler, ModeEventsDrainWithinTheBudgetAndSurviveAFailingHook) {
  test::LogCapture capture;
  ServerFixture f;
  f.mode->throw_on_event = "on_blocks_built";
  for (int i = 0; i < 1000; ++i) {
    f.server.queue_mode_event(i == 3 ? "on_blocks_built" : "on_player_spawn");
  }
  SimulationRuntime& runtime = *f.server.simulation_runtime;

  runtime.step();
  // 512 + 488 = 1000: the event whose hook threw is used up like the others, neither retried nor
  // lost from the count, and those behind it still arrive in the same tick.
  EXPECT_EQ(f.mode->delivered.size(), 512u);
  EXPECT_EQ(f.server._mode_events.size(), 488u);
  EXPECT_TRUE(capture.contains("Tick subsystem 'mode_event:on_blocks_built' failed"));

  runtime.step();
  EXPECT_EQ(f.mode->delivered.size(), 1000u);
  EXPECT_TRUE(f.server._mode_events.empty());
}

TEST(TickScheduler, DueTimersRunAtTheStartOfTheTick) {
  ServerFixture f;
  std::vector<std::string> order;
  // Registered first but due later, so running in order of registration would show up in the list.
  f.server.timers.call_at(f.clock.monotonic() + 0.1, [&] { order.push_back("late"); });
  f.server.timers.call_at(f.clock.monotonic(), [&] {
    order.push_back("due");
    f.server.queue_mode_event("from_timer");
  });
  f.server.simulation_runtime->step();
  EXPECT_EQ(order, std::vector<std::string>{"due"});
  // The timer ran before the mode phase of the same tick.
  EXPECT_EQ(f.mode->delivered, std::vector<std::string>{"from_timer"});
  f.clock.advance(0.1);
  f.server.simulation_runtime->step();
  EXPECT_EQ(order, (std::vector<std::string>{"due", "late"}));
}

TEST(TickScheduler, TimedOutModeReceivesOnlyTheEventsOwedBeforeTheTimeOut) {
  ServerFixture f;
  for (int i = 0; i < 700; ++i) f.server.queue_mode_event("on_player_death");
  // Below the 512 events a tick may deliver, so it is this count that ends the delivery.
  f.mode->_timeout_events_remaining = 300;
  f.server.simulation_runtime->step();
  EXPECT_EQ(f.mode->delivered.size(), 300u);
  EXPECT_EQ(f.mode->_timeout_events_remaining, 0);
  // At zero the count still means that nothing is owed; it must not turn into no limit.
  f.server.simulation_runtime->step();
  EXPECT_EQ(f.mode->delivered.size(), 300u);
}

TEST(TickScheduler, RoundTimerRunsOncePerSecondOnlyForATimedRunningMode) {
  ServerFixture f;
  f.mode->on_mode_start();
  f.mode->time_limit = 600.0;
  SimulationRuntime& runtime = *f.server.simulation_runtime;
  for (int i = 0; i < 181; ++i) {
    // step() is called directly, so the test advances loop_count itself. It runs from 1 to 181 and
    // passes three whole seconds, at 60, 120 and 180.
    ++f.server.loop_count;
    runtime.step();
  }
  EXPECT_EQ(f.mode->countdown_ticks, (std::vector<long long>{60, 120, 180}));

  // The next 60 steps take loop_count past 240, which would have been the fourth countdown had the
  // limit stayed.
  f.mode->time_limit = 0.0;
  for (int i = 0; i < 60; ++i) {
    ++f.server.loop_count;
    runtime.step();
  }
  EXPECT_EQ(f.mode->countdown_ticks.size(), 3u);
}

TEST(TickScheduler, HealthLineAfterSixHundredStepsListsOnlyActivePlayers) {
  test::LogCapture capture;
  ServerFixture f;
  auto active = f.add_player(0, "Ada");
  f.add_player(1, "Idle");
  active->input_counters.applied = 3;
  active->input_counters.stale = 1;
  SimulationRuntime& runtime = *f.server.simulation_runtime;

  // The line is due on the 600th step, and loop_count is left alone here, so the count does not
  // depend on it.
  for (int i = 0; i < 599; ++i) runtime.step();
  EXPECT_FALSE(capture.contains("tick stats:"));
  runtime.step();

  std::vector<std::string> lines;
  for (const std::string& message : capture.messages()) {
    if (message.starts_with("tick stats:")) lines.push_back(message);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(R"(^tick stats: avg=\d+\.\d\dms max=\d+\.\d\dms slow\(>10ms\)=\d+/600)")))
      << lines[0];
  EXPECT_NE(lines[0].find("  inputs[Ada:appl=3 stale=1 overflow=0 starve=0 synth=0 pos=0]"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("Idle"), std::string::npos);
  EXPECT_NE(lines[0].find("  subsystems[a2s="), std::string::npos) << lines[0];
  // Writing the line also resets the counters, so each line covers only its own stretch of steps.
  EXPECT_EQ(active->input_counters.applied, 0);
}

}  // namespace
}  // namespace tf
