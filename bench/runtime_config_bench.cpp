// What reading a configuration costs when a table holds many keys the server
// does not know: the whole load (TOML reading, the key table, the mode
// overlay and the warnings, gathered in a report instead of the log), for a
// [modes.tdm] table and a [server] section of N unknown keys. The time per
// key should stay flat as N grows.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/config.h"

namespace {

namespace fs = std::filesystem;

class ConfigFile {
 public:
  ConfigFile(std::string_view section, int keys)
      : path_(fs::temp_directory_path() / fmt::format("tf_config_bench_{}.toml", ::getpid())) {
    std::ofstream out(path_, std::ios::binary);
    out << "[admin]\npassword = \"a-long-enough-secret\"\n[" << section << "]\n";
    for (int i = 0; i < keys; ++i) out << "unknown_key_" << i << " = " << i << "\n";
  }
  ~ConfigFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void load_with_unknown_keys(benchmark::State& state, std::string_view section) {
  const ConfigFile file(section, static_cast<int>(state.range(0)));
  std::size_t warnings = 0;
  for (auto _ : state) {
    tf::ConfigLoadReport report;
    benchmark::DoNotOptimize(tf::load_config(file.path(), report));
    warnings = report.warnings.size();
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["warnings"] = static_cast<double>(warnings);
}

void BM_ConfigLoadUnknownModeKeys(benchmark::State& state) {
  load_with_unknown_keys(state, "modes.tdm");
}
BENCHMARK(BM_ConfigLoadUnknownModeKeys)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_ConfigLoadUnknownServerKeys(benchmark::State& state) {
  load_with_unknown_keys(state, "server");
}
BENCHMARK(BM_ConfigLoadUnknownServerKeys)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
