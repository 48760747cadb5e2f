/*
 * Checks the runtime's counters, timing samples and loop statistics with inputs whose results can
 * be worked out by hand. The tests feed numbers through the record calls, then take a snapshot or
 * close a window and compare the figures. A snapshot is an ordered list of names and values, so
 * its order is tested as well as its content. Resetting the timings and closing a window are
 * checked for what they clear, and the reset also for what it must leave alone.
 */
#include <gtest/gtest.h>

#include "runtime/logging.h"
#include "runtime/metrics.h"

namespace tf {
namespace {

std::vector<std::string> names_of(const MetricsSnapshot& snapshot) {
  std::vector<std::string> names;
  for (const auto& entry : snapshot) names.push_back(entry.first);
  return names;
}

// A missing name is reported without ending the test, so the pointer still has to be checked
// before it is read. The fallback of -1.0 equals no value expected in these tests, so the caller's
// own comparison fails too.
double value_of(const MetricsSnapshot& snapshot, std::string_view name) {
  const MetricValue* value = find_metric(snapshot, name);
  EXPECT_NE(value, nullptr) << name;
  return value ? metric_as_double(*value) : -1.0;
}

TEST(PercentileTest, IndexRoundsHalfToEvenAndStaysInRange) {
  struct Case {
    std::vector<double> sorted;
    double fraction;
    double expected;
  };
  // The index is fraction * (size - 1), limited to the valid range. The two half cases belong
  // together: rounding halves up would fail the first and truncating would fail the second. A
  // fraction of 1.5 over three values asks for index 3 and gets the last one, 2.
  const std::vector<Case> cases = {
      {{}, 0.5, 0.0},
      {{1.0, 3.0}, 0.5, 1.0},  // index 0.5 rounds to 0
      {{1.0, 2.0, 3.0}, 0.5, 2.0},
      {{1.0, 2.0, 3.0, 4.0}, 0.5, 3.0},  // index 1.5 rounds to 2
      {{5.0}, 0.99, 5.0},
      {{1.0, 2.0, 3.0}, 1.5, 3.0},
      {{1.0, 2.0, 3.0}, -1.0, 1.0},
  };
  for (const Case& c : cases) EXPECT_EQ(percentile(c.sorted, c.fraction), c.expected);
}

TEST(RuntimeMetricsTest, FreshSnapshotIsAllZeroInFixedOrder) {
  RuntimeMetrics metrics;
  MetricsSnapshot snapshot = metrics.snapshot();
  // Compared as a whole vector, so adding, renaming or moving a metric fails here until the list
  // is changed at the same position.
  const std::vector<std::string> expected = {"tick_samples",
                                             "tick_avg_ms",
                                             "tick_p50_ms",
                                             "tick_p95_ms",
                                             "tick_p99_ms",
                                             "tick_max_ms",
                                             "world_serializations",
                                             "world_sends",
                                             "world_bytes",
                                             "dropped_ingame_packets",
                                             "skipped_plugin_callbacks",
                                             "skipped_entity_ticks",
                                             "map_mutation_overflows",
                                             "dropped_mode_events",
                                             "committed_world_mutations",
                                             "rejected_world_mutations",
                                             "expired_world_mutations",
                                             "world_mutation_queue_peak",
                                             "terrain_repair_cells",
                                             "terrain_repair_sends",
                                             "terrain_repair_queue_peak",
                                             "dropped_terrain_repairs",
                                             "failed_terrain_repair_sends",
                                             "bot_perception_entity_overflow",
                                             "rate_limited_queries"};
  EXPECT_EQ(names_of(snapshot), expected);
  for (const auto& [name, value] : snapshot) EXPECT_EQ(metric_as_double(value), 0.0) << name;
  // metric_as_double hides which type is stored, so the variant is asked directly: the sample
  // count is an integer, the average a double.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(snapshot[0].second));
  EXPECT_TRUE(std::holds_alternative<double>(snapshot[1].second));
}

TEST(RuntimeMetricsTest, SamplesAreBoundedAndKeepTheNewest) {
  RuntimeMetrics metrics;
  // With room for 36000 samples, the first 4000 of these are pushed out and 4001 to 40000 stay,
  // oldest first.
  for (int i = 1; i <= 40000; ++i) metrics.record_tick(static_cast<double>(i));
  MetricsSnapshot snapshot = metrics.snapshot();
  EXPECT_EQ(value_of(snapshot, "tick_samples"), 36000.0);
  EXPECT_EQ(metrics.tick_samples_ms[0], 4001.0);
  EXPECT_EQ(value_of(snapshot, "tick_max_ms"), 40000.0);
  // The mean of a run of consecutive numbers is the mean of its two ends, here 22000.5.
  EXPECT_EQ(value_of(snapshot, "tick_avg_ms"), (4001.0 + 40000.0) / 2.0);
  EXPECT_EQ(value_of(snapshot, "tick_p50_ms"), 4001.0 + 18000.0);  // index round(35999 * 0.5) = 18000
  EXPECT_EQ(value_of(snapshot, "tick_p99_ms"), 4001.0 + 35639.0);  // index round(35639.01)

  // The bound holds for a subsystem's samples too; one sample over it is enough to show that.
  for (int i = 0; i < 36001; ++i) metrics.record_subsystem("players", 1.0);
  EXPECT_EQ(metrics.subsystem_samples_ms.at("players").size(), 36000u);
}

TEST(RuntimeMetricsTest, SubsystemEntriesAreSortedAndResetKeepsCounters) {
  RuntimeMetrics metrics;
  // Recorded before bots_intents on purpose, so that the order checked below can only come from
  // sorting.
  metrics.record_subsystem("projectiles", 4.0);
  metrics.record_subsystem("bots_intents", 1.0);
  metrics.record_subsystem("bots_intents", 3.0);
  // This call takes the size of one packet and its receivers, 100 * 3 = 300 bytes. The delivery
  // below takes a total of 250 bytes for 2 sends. Together they make 5 sends and 550 bytes.
  metrics.record_world_packet(100, 3);
  metrics.record_world_delivery(2, 250);
  metrics.record_subsystem_failure("mode");
  metrics.record_subsystem_failure("mode");
  metrics.dropped_ingame_packets += 5;

  MetricsSnapshot snapshot = metrics.snapshot();
  std::vector<std::string> names = names_of(snapshot);
  // Subsystem entries come after the fixed metrics, two for each subsystem, so two subsystems fill
  // the last four places.
  const std::vector<std::string> tail(names.end() - 4, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"subsystem_bots_intents_avg_ms", "subsystem_bots_intents_p99_ms",
                                            "subsystem_projectiles_avg_ms", "subsystem_projectiles_p99_ms"}));
  EXPECT_EQ(value_of(snapshot, "subsystem_bots_intents_avg_ms"), 2.0);
  // Two samples give the index 0.99 * 1, which rounds to 1 and picks the larger one.
  EXPECT_EQ(value_of(snapshot, "subsystem_bots_intents_p99_ms"), 3.0);
  EXPECT_EQ(value_of(snapshot, "world_serializations"), 2.0);
  EXPECT_EQ(value_of(snapshot, "world_sends"), 5.0);
  EXPECT_EQ(value_of(snapshot, "world_bytes"), 550.0);
  EXPECT_EQ(metrics.subsystem_failures.at("mode"), 2);
  EXPECT_EQ(find_metric(snapshot, "subsystem_failures"), nullptr);

  metrics.record_tick(2.0);
  metrics.reset_timing_samples();
  MetricsSnapshot after = metrics.snapshot();
  EXPECT_EQ(value_of(after, "tick_samples"), 0.0);
  // The subsystem keeps its entry after the reset, at zero. Were the entry gone, value_of would
  // report the missing name.
  EXPECT_EQ(value_of(after, "subsystem_projectiles_avg_ms"), 0.0);
  EXPECT_EQ(value_of(after, "dropped_ingame_packets"), 5.0);
  EXPECT_EQ(value_of(after, "world_bytes"), 550.0);
}

TEST(TelemetryServiceTest, AddsTheLoggingDropCount) {
  // With no logging runtime attached the entry is still there, last and zero, so readers find the
  // same name either way.
  TelemetryService alone;
  MetricsSnapshot snapshot = alone.snapshot();
  EXPECT_EQ(snapshot.back().first, "logging_dropped_records");
  EXPECT_EQ(metric_as_double(snapshot.back().second), 0.0);

  LoggingRuntime runtime({}, 256);  // never started: nothing drains the queue
  // The queue holds 256 records, so the last 4 of the 260 are dropped and counted; emit has to
  // return even when the queue is full.
  for (int i = 0; i < 260; ++i) runtime.emit(LogRecord{0.0, LogLevel::info, "Tumbleforge", "x"});
  TelemetryService telemetry(&runtime);
  EXPECT_EQ(telemetry.dropped_log_records(), 4);
  EXPECT_EQ(value_of(telemetry.snapshot(), "logging_dropped_records"), 4.0);
  runtime.stop();
}

TEST(LoopAccountingTest, WindowGivesSharesRatesAndTheTickTail) {
  LoopAccounting loop;
  // The window lasts from 100 to 110, and the results are differences over those 10 seconds: busy
  // time (3.5 - 1.0) / 10 = 0.25 and (3.0 - 2.0) / 10 = 0.1, sent bytes (21000 - 1000) / 10 =
  // 2000.
  loop.begin(LoopReading{100.0, 1.0, 2.0, 0, 0, 0, 1000, 500});
  for (int i = 0; i < 198; ++i) loop.record_tick(1.0);
  loop.record_tick(30.0);
  loop.record_tick(250.0);  // beyond the last bucket: still the maximum
  loop.steps = 200;
  // A backlog of 0.5 at a step length of 0.25 counts as 2 dropped steps.
  loop.record_dropped_backlog(0.5, 0.25);
  const std::string line = loop.close_window(LoopReading{110.0, 3.5, 3.0, 1, 2, 3, 21000, 10500});

  EXPECT_DOUBLE_EQ(loop.gameplay_busy_share, 0.25);
  EXPECT_DOUBLE_EQ(loop.network_busy_share, 0.1);
  EXPECT_DOUBLE_EQ(loop.steps_per_second, 20.0);
  EXPECT_EQ(loop.window_dropped_steps, 2);
  // The percentile is read from buckets and is only as fine as their width, hence the tolerance.
  // The maximum is kept apart from them and stays exact.
  EXPECT_NEAR(loop.tick_p99_ms, 1.0, 2 * LoopAccounting::TICK_BUCKET_MS);  // 198 of 200 at 1 ms
  EXPECT_DOUBLE_EQ(loop.tick_max_ms, 250.0);
  EXPECT_DOUBLE_EQ(loop.sent_bytes_per_second, 2000.0);
  EXPECT_DOUBLE_EQ(loop.received_bytes_per_second, 1000.0);
  EXPECT_TRUE(
      line.starts_with("loop stats: gameplay_busy=25.0% network_busy=10.0% steps_per_second=20.00 "
                       "dropped_steps=2 (total 2) tick_p99=1.0"))
      << line;
  EXPECT_NE(line.find("net_drops[in=1 out=2 half_open=3 queries=0]"), std::string::npos) << line;

  // The next window starts empty.
  loop.close_window(LoopReading{120.0, 3.5, 3.0, 1, 2, 3, 21000, 10500});
  // No second begin was needed: closing a window also starts the next one, with its maximum and
  // dropped steps back at zero.
  EXPECT_EQ(loop.tick_max_ms, 0.0);
  EXPECT_EQ(loop.window_dropped_steps, 0);
}

}  // namespace
}  // namespace tf
