// The next-map vote over a folder of 3,200 maps, each with its .botnav (a
// whole 512 x 512 navigation cache), and a retail catalogue that names them
// all with a player cap and a tdm playlist; the mode is tdm, the size fit
// and the retail caps are on, so every vote asks every map's area and the
// catalogue. What is timed is what the game loop spends at the vote: it must
// stay well under the 4 ms left of a tick whatever an operator did to the
// maps folder. Three folders:
//  - unchanged: files written long enough before to be trusted;
//  - ahead: change times an hour ahead of the clock (the clock file times
//    are held against set back an hour, as when a file server's clock is
//    ahead of ours or ours was stepped back after a deploy);
//  - fresh: a fresh copy of every .botnav (the same bytes in new files, as a
//    deploy makes them) before every vote.
// Between votes the folder is looked at, as after a map change, and the look
// is waited for off the clock: the game loop never spends its time (a look
// runs on a thread of its own). The first vote comes before the look the
// start began has ended, and ranks without its figures, as a vote that
// early does. Reported: the vote's mean (the benchmark's time), its worst
// (worst_ms), the time the server object took to build (start_ms: the
// first look only starts there), the time until the first looks ended
// (first_look_ms: every file read) and the later looks' mean (look_ms), and
// the .botnav and catalogue reads the game loop made (loop_reads).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_services.h"
#include "admin/map_survey.h"
#include "base/clock.h"
#include "base/file_identity.h"
#include "base/log.h"
#include "bench_support.h"
#include "bots/records/zlib_and_digest.h"
#include "core/server.h"
#include "player/player.h"
#include "player/team.h"
#include "runtime/config.h"

namespace {

using namespace tf;
namespace fs = std::filesystem;

constexpr int MAPS = 3200;
constexpr int VOTES = 6;
constexpr int PLAYERS = 24;

enum class Folder { unchanged, ahead, fresh };

std::string map_name(int i) {
  std::string digits = std::to_string(i);
  return "map" + std::string(4 - digits.size(), '0') + digits;
}

// A whole-map navigation cache whose third plane marks `dry` columns dry.
std::string botnav_bytes(int dry) {
  constexpr int columns = 512 * 512;
  bots::Bytes payload(static_cast<std::size_t>(columns) * 3, 0);
  for (int i = 0; i < dry; ++i) payload[2 * columns + i] = 2 | 8;
  const bots::Bytes stream = bots::zlib_deflate(payload, 6);
  std::string out("TFNAV01\0", 8);
  const auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(1, 2);
  put(512, 2);
  put(512, 2);
  put(239, 2);
  out += std::string(16, '\0');
  put(static_cast<std::uint32_t>(payload.size()), 4);
  put(static_cast<std::uint32_t>(stream.size()), 4);
  out.append(stream.begin(), stream.end());
  return out;
}

// Sixteen sizes of map, from a tenth of the whole to all of it.
const std::vector<std::string>& botnav_variants() {
  static const std::vector<std::string> variants = [] {
    std::vector<std::string> out;
    for (int k = 0; k < 16; ++k) out.push_back(botnav_bytes(26000 + k * 15000));
    return out;
  }();
  return variants;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every .botnav written anew beside its place and renamed over it.
void copy_navigation_caches(const fs::path& maps) {
  for (int i = 0; i < MAPS; ++i) {
    const fs::path path = maps / (map_name(i) + ".botnav");
    const fs::path copy = maps / (map_name(i) + ".botnav.copy");
    write_file(copy, botnav_variants()[static_cast<std::size_t>(i % 16)]);
    fs::rename(copy, path);
  }
}

fs::path make_maps_folder(const fs::path& root) {
  const fs::path maps = root / "maps";
  fs::create_directories(maps);
  std::string rows;
  std::string listed;
  for (int i = 0; i < MAPS; ++i) {
    const std::string name = map_name(i);
    write_file(maps / (name + ".vxl"), "x");
    if (!rows.empty()) rows += ",";
    rows += "\"" + name + "\": {\"release\": true, \"valid_modes\": [\"tdm\"], \"max_players\": " +
            std::to_string(i % 3 == 0 ? 16 : 32) + "}";
    if (!listed.empty()) listed += ",";
    listed += "\"" + name + "\"";
  }
  write_file(maps / "retail_map_info.json", "{\"maps\": {" + rows +
                                                "}, \"playlists\": {\"tdm\": {\"maps\": [" + listed +
                                                "], \"modes\": [\"tdm\"]}}}");
  copy_navigation_caches(maps);
  return maps;
}

// The system's clock with its wall an hour behind.
class ClockAnHourBehind final : public Clock {
 public:
  double wall() const override { return system_clock().wall() - 3600.0; }
  double monotonic() const override { return system_clock().monotonic(); }
};

std::atomic<long> loop_reads{0};
std::thread::id loop_thread;
void count_loop_read(const fs::path&) {
  if (std::this_thread::get_id() == loop_thread) ++loop_reads;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_MapVoteOverThousandsOfMaps(benchmark::State& state) {
  const auto folder = static_cast<Folder>(state.range(0));
  bench::SilentSink sink;
  set_log_sink(&sink);
  const fs::path root = fs::temp_directory_path() / ("tf_bench_map_vote_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path maps = make_maps_folder(root);
  ClockAnHourBehind behind;
  if (folder == Folder::ahead) use_file_clock(&behind);
  // Long enough for the files' change times to settle (a second more than the rule asks).
  if (folder == Folder::unchanged) std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  loop_thread = std::this_thread::get_id();
  loop_reads = 0;
  observe_versioned_reads(&count_loop_read);

  SystemClock clock;
  ServerConfig config;
  config.maps_path = maps.string();
  config.bans_path = (root / "bans.json").string();
  config.default_map = map_name(0);
  config.default_mode = "tdm";
  config.map_rotation_shuffle = false;
  config.map_vote_size_fit = true;
  config.map_vote_retail_max_players = true;
  const auto building = std::chrono::steady_clock::now();
  auto server = std::make_unique<TumbleforgeServer>(config, clock);
  const double start_ms = ms_since(building);
  for (int id = 0; id < PLAYERS; ++id) {
    auto player = std::make_shared<Player>(id, "P" + std::to_string(id), id % 2 ? TEAM2 : TEAM1);
    server->players.insert({id, player});
  }
  VoteManager& votes = *server->vote_manager;

  double worst_ms = 0.0;
  std::vector<double> looks_ms;
  for (auto _ : state) {
    const auto voting = std::chrono::steady_clock::now();
    const bool opened = votes.ensure_map_vote(clock.wall());
    const double vote_ms = ms_since(voting);
    state.SetIterationTime(vote_ms / 1000.0);
    worst_ms = std::max(worst_ms, vote_ms);
    if (!opened) state.SkipWithError("no vote opened");
    benchmark::DoNotOptimize(votes.candidates);
    votes.cancel();
    // Off the game loop's clock: the operator's copy, then the look after a map change.
    if (folder == Folder::fresh) copy_navigation_caches(maps);
    const auto looking = std::chrono::steady_clock::now();
    votes.look_at_maps();
    if (!votes.survey().settle(std::chrono::seconds(120))) state.SkipWithError("a look never ended");
    looks_ms.push_back(ms_since(looking));
  }
  double later_ms = 0.0;
  for (std::size_t i = 1; i < looks_ms.size(); ++i) later_ms += looks_ms[i];
  state.counters["worst_ms"] = worst_ms;
  state.counters["first_look_ms"] = looks_ms.empty() ? 0.0 : looks_ms.front();
  state.counters["look_ms"] = looks_ms.size() > 1 ? later_ms / static_cast<double>(looks_ms.size() - 1) : 0.0;
  state.counters["start_ms"] = start_ms;
  state.counters["loop_reads"] = static_cast<double>(loop_reads.load());
  server.reset();
  observe_versioned_reads(nullptr);
  use_file_clock(nullptr);
  set_log_sink(nullptr);
  fs::remove_all(root);
}

BENCHMARK(BM_MapVoteOverThousandsOfMaps)
    ->ArgName("folder_unchanged0_ahead1_fresh2")
    ->DenseRange(0, 2)
    ->Iterations(VOTES)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
