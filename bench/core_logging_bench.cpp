// What a log call costs the calling thread (the gameplay thread in the
// server): formatting the message and handing it to the queue. The listener
// drains concurrently into a sink that discards, so the queue stays open.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "runtime/console_log_output.h"
#include "runtime/logging.h"
#include "runtime/rotating_file_log_output.h"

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

// The same call with the server's two outputs: a console that takes nothing
// (a real pipe, filled, that nobody reads) beside the log file. The file
// keeps the records' pace, the console drops what it has no room for, and
// neither holds up the call. The stop's bounded drain of the console is
// outside the timing.
void BM_LogCallBesideAStalledConsole(benchmark::State& state) {
  int console[2];
  if (::pipe(console) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  ::fcntl(console[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(console[1], block.data(), block.size()) > 0) {
  }
  ::fcntl(console[1], F_SETFL, 0);
  const std::string path = "/tmp/tf_bench_console_" + std::to_string(::getpid()) + ".log";
  std::uint64_t dropped = 0;
  std::uint64_t console_dropped = 0;
  {
    std::vector<std::unique_ptr<tf::LogOutput>> outputs;
    outputs.push_back(std::make_unique<tf::ConsoleLogOutput>(console[1]));
    outputs.push_back(std::make_unique<tf::RotatingFileLogOutput>(path, 16 << 20, 1));
    tf::LoggingRuntime runtime(std::move(outputs), 8192);
    runtime.start();
    tf::set_log_sink(&runtime);
    tf::set_log_level(tf::LogLevel::info);
    tf::Logger& log = tf::get_logger("Tumbleforge");
    int tick = 0;
    for (auto _ : state) log.info("tick {} player moved to ({:.2f}, {:.2f})", tick++, 255.5, 127.25);
    tf::set_log_sink(nullptr);
    runtime.stop();
    dropped = runtime.dropped_records();
    console_dropped = runtime.console_dropped_lines();
  }
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["console_dropped"] = static_cast<double>(console_dropped);
  ::close(console[0]);
  ::close(console[1]);
  for (const char* suffix : {"", ".1"}) std::remove((path + suffix).c_str());
}
BENCHMARK(BM_LogCallBesideAStalledConsole)->Iterations(200000);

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
