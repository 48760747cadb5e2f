/*
 * Gathers timing samples and event counters and turns them into figures in two separate ways.
 * RuntimeMetrics keeps raw samples and running counters, and its snapshot sorts copies of the
 * samples to read percentiles, which TelemetryService extends with the log drop count.
 * LoopAccounting instead sorts whole ticks into fixed-width buckets and reports the difference
 * between two readings of running totals. Its begin must come before the first close_window, which
 * then opens each following window itself.
 */
#include "runtime/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/pyfmt.h"
#include "runtime/logging.h"

namespace tf {
namespace {

struct SampleSummary {
  double avg = 0.0;
  double p50 = 0.0;
  double p95 = 0.0;
  double p99 = 0.0;
  double max = 0.0;
};

// Sorts a copy, so the buffer keeps its samples in recording order. With no samples every figure
// stays 0.0.
SampleSummary summarise(const RingBuffer<double>& samples) {
  SampleSummary summary;
  if (samples.empty()) return summary;
  std::vector<double> sorted = samples.to_vector();
  std::sort(sorted.begin(), sorted.end());
  double total = 0.0;
  for (double value : sorted) total += value;
  summary.avg = total / static_cast<double>(sorted.size());
  summary.p50 = percentile(sorted, 0.5);
  summary.p95 = percentile(sorted, 0.95);
  summary.p99 = percentile(sorted, 0.99);
  summary.max = sorted.back();
  return summary;
}

}  // namespace

double metric_as_double(const MetricValue& value) {
  return std::visit([](auto v) { return static_cast<double>(v); }, value);
}

// The first entry with the name wins. The pointer goes into the snapshot, so it is valid only
// while that snapshot lives unchanged.
const MetricValue* find_metric(const MetricsSnapshot& snapshot, std::string_view name) {
  for (const auto& [key, value] : snapshot)
    if (key == name) return &value;
  return nullptr;
}

// The input must already be sorted ascending; nothing here checks it. Four values at 0.5 give
// index 1.5, which rounds to 2, so the third value is returned without interpolation.
double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0.0;
  double last = static_cast<double>(sorted.size() - 1);
  double index = py_round(last * fraction);
  // Keeps a fraction below 0 or above 1 from indexing outside the list.
  index = std::clamp(index, 0.0, last);
  return sorted[static_cast<size_t>(index)];
}

// ------------------------------------------------------------------ loop accounting

std::int64_t LoopAccounting::record_dropped_backlog(double seconds, double tick_interval) {
  // Written as negated comparisons so that NaN is turned away along with zero and negative values;
  // a NaN would otherwise stay in the remainder for good.
  if (!(seconds > 0.0) || !(tick_interval > 0.0)) return 0;
  // Parts of a step carry over between calls. At an interval of 0.1, 0.25 seconds count as 2 steps
  // and leave about 0.05; another 0.05 later completes a third.
  dropped_remainder_ += seconds;
  // The small allowance keeps a whole second from counting one step short.
  const auto whole = static_cast<std::int64_t>(std::floor(dropped_remainder_ / tick_interval + 1e-6));
  // The allowance can round up to a step not quite reached, which would leave a tiny negative
  // remainder without the floor at zero.
  dropped_remainder_ = std::max(0.0, dropped_remainder_ - static_cast<double>(whole) * tick_interval);
  dropped_steps += whole;
  return whole;
}

void LoopAccounting::record_tick(double ms) {
  // Also rejects NaN, which, like a negative value, could not be converted to a bucket index.
  if (!(ms >= 0.0)) return;
  // The limit is applied while the value is still a double, so even a huge duration converts
  // safely. A tick of 0.05 ms falls in bucket 2, which covers 0.04 to 0.06 ms.
  const auto bucket =
      static_cast<std::size_t>(std::min(ms / TICK_BUCKET_MS, static_cast<double>(TICK_BUCKETS - 1)));
  ++tick_buckets_[bucket];
  ++window_ticks_;
  window_tick_max_ms_ = std::max(window_tick_max_ms_, ms);
}

// Running totals are remembered rather than reset; only the tick figures start from zero. The
// backlog remainder also survives, so a step split across two windows is still counted.
void LoopAccounting::begin(const LoopReading& reading) {
  window_open_ = true;
  window_start_ = reading;
  window_start_steps_ = steps;
  window_start_dropped_ = dropped_steps;
  std::fill(tick_buckets_.begin(), tick_buckets_.end(), 0);
  window_ticks_ = 0;
  window_tick_max_ms_ = 0.0;
}

namespace {

// The upper edge of the bucket that holds the 99th percentile.
double bucket_p99(const std::vector<std::uint32_t>& buckets, std::int64_t count, double width) {
  if (count == 0) return 0.0;
  // Rounds up to a whole tick: of 150 ticks the 149th is wanted, of 50 the slowest.
  const auto wanted = static_cast<std::int64_t>(std::ceil(static_cast<double>(count) * 0.99));
  std::int64_t seen = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    seen += buckets[i];
    if (seen >= wanted) return static_cast<double>(i + 1) * width;
  }
  return static_cast<double>(buckets.size()) * width;
}

}  // namespace

std::string LoopAccounting::close_window(const LoopReading& reading) {
  const double seconds = reading.monotonic - window_start_.monotonic;
  // A window of no length gives 0 instead of a division by zero. The network share can exceed 1,
  // since it adds up several threads: 90 CPU seconds in a 60 second window read as 150%.
  const auto share = [seconds](double busy) { return seconds > 0.0 ? std::max(0.0, busy) / seconds : 0.0; };
  gameplay_busy_share = share(reading.gameplay_cpu_seconds - window_start_.gameplay_cpu_seconds);
  network_busy_share = share(reading.network_cpu_seconds - window_start_.network_cpu_seconds);
  steps_per_second = seconds > 0.0 ? static_cast<double>(steps - window_start_steps_) / seconds : 0.0;
  window_dropped_steps = dropped_steps - window_start_dropped_;
  // A bucket's upper edge can lie above every tick in it, so the exact maximum caps it: ticks all
  // at 0.05 ms give 0.05, not 0.06. Ticks past the last bucket make this figure stop at 100 ms,
  // while tick_max_ms still shows the true peak.
  tick_p99_ms = std::min(bucket_p99(tick_buckets_, window_ticks_, TICK_BUCKET_MS), window_tick_max_ms_);
  tick_max_ms = window_tick_max_ms_;
  const auto rate = [seconds](std::int64_t bytes) {
    return seconds > 0.0 ? static_cast<double>(bytes) / seconds : 0.0;
  };
  sent_bytes_per_second = rate(reading.sent_bytes - window_start_.sent_bytes);
  received_bytes_per_second = rate(reading.received_bytes - window_start_.received_bytes);
  std::string line = fmt::format(
      "loop stats: gameplay_busy={:.1f}% network_busy={:.1f}% steps_per_second={:.2f} dropped_steps={} "
      "(total {}) tick_p99={:.2f}ms tick_max={:.2f}ms window={:.1f}s net_out={:.0f}B/s net_in={:.0f}B/s "
      "deferred_drains={} net_drops[in={} out={} half_open={} queries={}]",
      gameplay_busy_share * 100.0, network_busy_share * 100.0, steps_per_second, window_dropped_steps,
      dropped_steps, tick_p99_ms, tick_max_ms, seconds, sent_bytes_per_second, received_bytes_per_second,
      deferred_packet_drains, reading.dropped_inbound_packets, reading.dropped_outbound_packets,
      reading.dropped_half_open_connects, reading.rate_limited_queries);
  // Must follow the figures above, as it clears the tick data they are read from. Reusing the same
  // reading leaves no gap between windows.
  begin(reading);
  return line;
}

// ------------------------------------------------------------------ runtime metrics

void RuntimeMetrics::record_tick(double ms) {
  tick_samples_ms.push(ms);
}

// The reference stays valid when other subsystems are added, because std::map does not move its
// entries.
RingBuffer<double>& RuntimeMetrics::samples_of(std::string_view subsystem) {
  auto found = subsystem_samples_ms.find(subsystem);
  if (found == subsystem_samples_ms.end())
    found = subsystem_samples_ms.emplace(std::string(subsystem), RingBuffer<double>(METRICS_SAMPLE_LIMIT)).first;
  return found->second;
}

// Also creates the map entries, so these subsystems appear in a snapshot before their first
// sample.
void RuntimeMetrics::allocate_samples(std::span<const std::string_view> subsystems) {
  tick_samples_ms.allocate();
  for (std::string_view name : subsystems) samples_of(name).allocate();
}

void RuntimeMetrics::record_subsystem(std::string_view name, double ms) {
  samples_of(name).push(ms);
}

// A packet of 100 bytes for 8 recipients adds 1 serialisation, 8 sends and 800 bytes.
void RuntimeMetrics::record_world_packet(std::int64_t size, std::int64_t recipients) {
  world_serializations += 1;
  world_sends += recipients;
  world_bytes += size * recipients;
}

void RuntimeMetrics::record_world_delivery(std::int64_t sends, std::int64_t total_bytes) {
  world_serializations += 1;
  world_sends += sends;
  world_bytes += total_bytes;
}

void RuntimeMetrics::record_subsystem_failure(std::string_view name) {
  auto found = subsystem_failures.find(name);
  if (found == subsystem_failures.end()) found = subsystem_failures.emplace(std::string(name), 0).first;
  found->second += 1;
}

// Subsystem entries remain with empty buffers, so their names stay in the snapshot, reading 0.0.
void RuntimeMetrics::reset_timing_samples() {
  tick_samples_ms.clear();
  for (auto& entry : subsystem_samples_ms) entry.second.clear();
}

// Copies and sorts every sample buffer on each call, so the cost grows with the samples held.
MetricsSnapshot RuntimeMetrics::snapshot() const {
  MetricsSnapshot out;
  SampleSummary tick = summarise(tick_samples_ms);
  out.emplace_back("tick_samples", static_cast<std::int64_t>(tick_samples_ms.size()));
  out.emplace_back("tick_avg_ms", tick.avg);
  out.emplace_back("tick_p50_ms", tick.p50);
  out.emplace_back("tick_p95_ms", tick.p95);
  out.emplace_back("tick_p99_ms", tick.p99);
  out.emplace_back("tick_max_ms", tick.max);
  const std::pair<const char*, std::int64_t> counters[] = {
      {"world_serializations", world_serializations},
      {"world_sends", world_sends},
      {"world_bytes", world_bytes},
      {"dropped_ingame_packets", dropped_ingame_packets},
      {"skipped_plugin_callbacks", skipped_plugin_callbacks},
      {"skipped_entity_ticks", skipped_entity_ticks},
      {"map_mutation_overflows", map_mutation_overflows},
      {"dropped_mode_events", dropped_mode_events},
      {"committed_world_mutations", committed_world_mutations},
      {"rejected_world_mutations", rejected_world_mutations},
      {"expired_world_mutations", expired_world_mutations},
      {"world_mutation_queue_peak", world_mutation_queue_peak},
      {"terrain_repair_cells", terrain_repair_cells},
      {"terrain_repair_sends", terrain_repair_sends},
      {"terrain_repair_queue_peak", terrain_repair_queue_peak},
      {"dropped_terrain_repairs", dropped_terrain_repairs},
      {"failed_terrain_repair_sends", failed_terrain_repair_sends},
      {"bot_perception_entity_overflow", bot_perception_entity_overflow},
      {"rate_limited_queries", rate_limited_queries},
  };
  for (const auto& [name, value] : counters) out.emplace_back(name, value);
  for (const auto& [name, samples] : subsystem_samples_ms) {  // std::map: sorted by name
    SampleSummary summary = summarise(samples);
    out.emplace_back("subsystem_" + name + "_avg_ms", summary.avg);
    out.emplace_back("subsystem_" + name + "_p99_ms", summary.p99);
  }
  return out;
}

std::int64_t TelemetryService::dropped_log_records() const {
  return logging_runtime_ ? static_cast<std::int64_t>(logging_runtime_->dropped_records()) : 0;
}

// The extra entry goes last, leaving the order of the others unchanged.
MetricsSnapshot TelemetryService::snapshot() const {
  MetricsSnapshot out = metrics.snapshot();
  out.emplace_back("logging_dropped_records", dropped_log_records());
  return out;
}

}  // namespace tf
