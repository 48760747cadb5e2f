// What a log call costs the calling thread (the gameplay thread in the
// server): formatting the message and handing it to the queue. The listener
// drains concurrently into a sink that discards, so the queue stays open.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "runtime/logging.h"

namespace {

class DiscardOutput final : public tf::LogOutput {
 public:
  void write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

void BM_LogCallOnCallingThread(benchmark::State& state) {
  std::vector<std::unique_ptr<tf::LogOutput>> outputs;
  outputs.push_back(std::make_unique<DiscardOutput>());
  tf::LoggingRuntime runtime(std::move(outputs), 8192);
  runtime.start();
  tf::set_log_sink(&runtime);
  tf::set_log_level(tf::LogLevel::info);
  tf::Logger& log = tf::get_logger("Tumbleforge");
  // About 100 bytes of message once formatted.
  const std::string name = "Player_With_A_Long_Name";
  int tick = 0;
  for (auto _ : state) {
    log.info("tick {} player {} moved to ({:.2f}, {:.2f}, {:.2f}) with {} blocks left in the wallet", tick++,
             name, 255.5, 127.25, 40.0, 37);
  }
  tf::set_log_sink(nullptr);
  runtime.stop();
  state.counters["dropped"] = static_cast<double>(runtime.dropped_records());
}
BENCHMARK(BM_LogCallOnCallingThread)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RotatingFileWrite(benchmark::State& state) {
  std::string path = "/tmp/tf_bench_rotating_" + std::to_string(::getpid()) + ".log";
  tf::RotatingFileLogOutput output(path, 1 << 20, 3);
  const std::string line(100, 'x');
  for (auto _ : state) output.write(line);
  output.close();
  for (const char* suffix : {"", ".1", ".2", ".3"}) std::remove((path + suffix).c_str());
}
BENCHMARK(BM_RotatingFileWrite);

}  // namespace
