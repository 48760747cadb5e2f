#pragma once

// How the simulation performs: bounded step and phase timing samples and the
// drop, skip and overflow counters of every bounded queue and budget. Written
// on the gameplay thread only; summaries are built on demand.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/ring_buffer.h"

namespace tf {

class LoggingRuntime;

// Ten minutes of steps at 60 Hz.
inline constexpr size_t METRICS_SAMPLE_LIMIT = 36000;

using MetricValue = std::variant<std::int64_t, double>;
// Name and value, in a fixed order.
using MetricsSnapshot = std::vector<std::pair<std::string, MetricValue>>;

double metric_as_double(const MetricValue& value);
// A value from a snapshot by name, or nullptr.
const MetricValue* find_metric(const MetricsSnapshot& snapshot, std::string_view name);

// Percentile of a sorted list: the value at index (n - 1) * fraction rounded
// half to even and kept in range; 0.0 for an empty list.
double percentile(const std::vector<double>& sorted, double fraction);

// A reading of the loops at the end of a report window.
struct LoopReading {
  double monotonic = 0.0;             // seconds
  double gameplay_cpu_seconds = 0.0;  // CPU time of the gameplay thread so far
  double network_cpu_seconds = 0.0;   // CPU time of all network threads together so far
  std::int64_t dropped_inbound_packets = 0;
  std::int64_t dropped_outbound_packets = 0;
  std::int64_t dropped_half_open_connects = 0;
  std::int64_t sent_bytes = 0;  // by the network threads so far
  std::int64_t received_bytes = 0;
  std::int64_t rate_limited_queries = 0;  // query datagrams over their rate
};

// The loops' own account beside the step samples, so that neither a stall
// nor a thread's load can hide: every step run, every step the catch-up
// clamp dropped, every packet drain the time budget cut short, and per
// report window the busy share of both threads and the effective step rate.
struct LoopAccounting {
  static constexpr double REPORT_INTERVAL_SECONDS = 60.0;

  // Whole-tick durations (step and world updates) are kept per window in
  // buckets of this width; longer ticks count in the last bucket.
  static constexpr double TICK_BUCKET_MS = 0.02;
  static constexpr std::size_t TICK_BUCKETS = 5000;

  std::int64_t steps = 0;
  std::int64_t dropped_steps = 0;
  std::int64_t deferred_packet_drains = 0;

  // Figures of the last closed window.
  double gameplay_busy_share = 0.0;
  double network_busy_share = 0.0;
  double steps_per_second = 0.0;
  std::int64_t window_dropped_steps = 0;
  double tick_p99_ms = 0.0;  // to the bucket width
  double tick_max_ms = 0.0;
  double sent_bytes_per_second = 0.0;
  double received_bytes_per_second = 0.0;

  // One whole tick: a step and its world updates.
  void record_tick(double ms);

  // Backlog the clamp threw away; answers the whole steps it held.
  std::int64_t record_dropped_backlog(double seconds, double tick_interval);
  // Starts the first window.
  void begin(const LoopReading& reading);
  bool report_open() const { return window_open_; }
  bool report_due(double monotonic) const {
    return window_open_ && monotonic >= window_start_.monotonic + REPORT_INTERVAL_SECONDS;
  }
  // Closes the window at `reading` and answers its INFO line; a new window starts.
  std::string close_window(const LoopReading& reading);

 private:
  double dropped_remainder_ = 0.0;
  bool window_open_ = false;
  LoopReading window_start_;
  std::int64_t window_start_steps_ = 0;
  std::int64_t window_start_dropped_ = 0;
  std::vector<std::uint32_t> tick_buckets_ = std::vector<std::uint32_t>(TICK_BUCKETS, 0);
  std::int64_t window_ticks_ = 0;
  double window_tick_max_ms_ = 0.0;
};

struct RuntimeMetrics {
  RingBuffer<double> tick_samples_ms{METRICS_SAMPLE_LIMIT};
  std::map<std::string, RingBuffer<double>, std::less<>> subsystem_samples_ms;

  std::int64_t world_serializations = 0;
  std::int64_t world_sends = 0;
  std::int64_t world_bytes = 0;
  std::int64_t dropped_ingame_packets = 0;
  std::int64_t skipped_plugin_callbacks = 0;
  std::int64_t skipped_entity_ticks = 0;
  std::int64_t map_mutation_overflows = 0;
  std::int64_t dropped_mode_events = 0;
  std::int64_t committed_world_mutations = 0;
  std::int64_t rejected_world_mutations = 0;
  std::int64_t expired_world_mutations = 0;
  std::int64_t world_mutation_queue_peak = 0;
  std::int64_t terrain_repair_cells = 0;
  std::int64_t terrain_repair_sends = 0;
  std::int64_t terrain_repair_queue_peak = 0;
  std::int64_t dropped_terrain_repairs = 0;
  std::int64_t failed_terrain_repair_sends = 0;
  std::int64_t bot_perception_entity_overflow = 0;
  // Query datagrams (A2S, LAN) the network threads' rate limit dropped.
  std::int64_t rate_limited_queries = 0;

  std::map<std::string, std::int64_t, std::less<>> subsystem_failures;

  // Not part of the snapshot below.
  LoopAccounting loop;

  void record_tick(double ms);
  void record_subsystem(std::string_view name, double ms);
  // Takes the sample storage of the tick and of these subsystems now: the
  // first pushes would otherwise write megabytes inside the first tick.
  void allocate_samples(std::span<const std::string_view> subsystems);
  // A subsystem's samples, made empty on first use.
  RingBuffer<double>& samples_of(std::string_view subsystem);
  // One serialisation sent whole to `recipients` connections.
  void record_world_packet(std::int64_t size, std::int64_t recipients);
  // One serialisation delivered as `sends` packets of `total_bytes` bytes in all.
  void record_world_delivery(std::int64_t sends, std::int64_t total_bytes);
  void record_subsystem_failure(std::string_view name);
  // Starts a new measurement window: samples go, counters stay.
  void reset_timing_samples();

  MetricsSnapshot snapshot() const;
};

class TelemetryService {
 public:
  explicit TelemetryService(const LoggingRuntime* logging_runtime = nullptr)
      : logging_runtime_(logging_runtime) {}

  RuntimeMetrics metrics;

  const LoggingRuntime* logging_runtime() const { return logging_runtime_; }
  // Records the logging queue dropped, or 0 without a logging runtime.
  std::int64_t dropped_log_records() const;
  // The metrics snapshot plus "logging_dropped_records".
  MetricsSnapshot snapshot() const;

 private:
  const LoggingRuntime* logging_runtime_;
};

}  // namespace tf
