// What a ban costs the gameplay thread on a full list (10,000 bans with
// 512-byte names and reasons, about 11 MB of file): the add itself, which
// hands the file's pieces to the writer thread. The write, its fsync and the
// rename happen on that thread and are not measured here. Beside it, the
// serialisation of the whole file, which every ban paid on the gameplay
// thread when the file was rewritten there (before its write and fsync).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "admin/ban_list.h"
#include "base/clock.h"
#include "bench_support.h"

namespace {

namespace fs = std::filesystem;

std::string numbered_key(int i) {
  return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

struct FullBanList {
  FullBanList() : folder(fs::temp_directory_path() / ("tf_bans_bench_" + std::to_string(::getpid()))) {
    fs::create_directories(folder);
    bans.emplace(folder / "bans.json", &clock);
    const std::string text(tf::MAX_BAN_TEXT_BYTES, 'n');
    for (int i = 0; i < static_cast<int>(tf::MAX_BAN_ENTRIES); ++i) bans->add(numbered_key(i), text, text);
    bans->flush(60);
  }
  ~FullBanList() {
    bans.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  fs::path folder;
  tf::ManualClock clock;
  std::optional<tf::BanManager> bans;
};

void BM_BanOnAFullList(benchmark::State& state) {
  tf::bench::SilentSink sink;
  tf::set_log_sink(&sink);
  {
    FullBanList full;
    const std::string text(tf::MAX_BAN_TEXT_BYTES, 'r');
    int i = 0;
    for (auto _ : state) {
      // Replaces an entry: the list stays full and every add is accepted.
      full.bans->add(numbered_key(i++ % static_cast<int>(tf::MAX_BAN_ENTRIES)), text, text, 600);
    }
    state.counters["file_bytes"] = static_cast<double>(full.bans->file_bytes());
  }
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_BanOnAFullList)->Unit(benchmark::kMicrosecond);

void BM_WholeBanFileSerialisation(benchmark::State& state) {
  tf::bench::SilentSink sink;
  tf::set_log_sink(&sink);
  {
    FullBanList full;
    for (auto _ : state) benchmark::DoNotOptimize(tf::serialize_ban_file(full.bans->bans()));
  }
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_WholeBanFileSerialisation)->Unit(benchmark::kMillisecond);

}  // namespace
