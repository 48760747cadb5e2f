// Spawns on a map whose spawn areas overlap: the same whole-map area given
// once or ten times. Each column is one candidate however many areas cover
// it, so the ten copies cost what one does. Targets: a spawn (the plain
// resolver and the team selection alike) well under a millisecond; the
// candidates' build at a load bounded by the map, not by the copies (nor by
// an area reaching far above the map, nor by a map creator's 8192 zones).
//
// The map is a generated one with hills and water, held in memory (no file
// is read); the log goes nowhere.
//
// Spawns on maps made in code whose team sides give no usable candidate: a
// sea with a whole-map area (no candidate at all), dry ground too rough to
// stand on anywhere (candidates that all fail when drawn), and level ground
// under two whole-map areas of which the first lies inside the ground (every
// column a candidate that the revalidation refuses), each with the terrain
// standing still or changing before every spawn (a block set or cleared far
// away), so that emptied lists are built again. Target: every spawn, the
// worst one included, well under a millisecond; only the team selection's
// first spawn that needs the team's whole side builds that side's lattice,
// once per map (about a millisecond). A joining player's spawn adds the
// relocation of an unsafe point: on the sea it tests every column within 64
// of the point (16,641), about a tenth of a millisecond. Each call is timed by the thread's
// processor time, so that the machine's other work does not count; the
// worst and the time one spawn in a thousand exceeds are reported (a shared
// machine still adds a few hundred microseconds now and then, even to the
// cheapest calls).
//
// Maps of many storeys, under a whole-map area for each team that reaches
// from above the map to the bed: open floors one cell thick with three cells
// of air between them, so that every column gives about 59 candidates (about
// 15 million a team); or closed rooms too small to spawn in, whose floors
// are all tested and refused. Reported: the build of both teams' lists as a
// load makes it, on the calling thread and on a thread of its own as the
// loader's worker runs it (which pauses now and then to leave the gameplay
// thread its share); the candidates, the bytes the two lists hold and how
// far the process's resident memory rose during the build. And the same
// list built again in play, a slice per spawn, after the terrain turned from
// a sea into these storeys: the worst slice and the slices it took.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "bench_support.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "gamedata/world.h"
#include "player/player.h"
#include "runtime/config.h"
#include "voxel/map_generator.h"
#include "world/server_map.h"
#include "world/spawn_search.h"
#include "world/spawn_selection.h"
#include "world/world_manager.h"

namespace {

using namespace tf;

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A line of /proc/self/status in kilobytes (VmRSS, VmHWM); 0 when unreadable.
double status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  return 0.0;
}

// Starts the resident high-water mark again from what is resident now.
void reset_peak_memory() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::shared_ptr<ServerVXL> hills_map() {
  static const voxel::Bytes bytes = voxel::generate_map_file(voxel::MapKind::hills);
  return std::make_shared<ServerVXL>(ServerVXL::from_bytes(bytes));
}

// `copies` whole-map spawn areas for each team, as a sidecar's
// [[256, 256, 0], [512, 512, 120]] rows read; with `tall`, areas whose top
// lies a million cells above the map ([[256, 256, -999000], [512, 512, 2000000]]).
void put_whole_map_areas(WorldManager& world, int copies, bool tall = false) {
  world.map = hills_map();
  world.map_name = "hills";
  for (int team : {TEAM1, TEAM2}) {
    std::vector<MapZone>& zones = world.map_metadata.spawn_zones[team];
    zones.clear();
    for (int i = 0; i < copies; ++i) {
      MapZone zone;
      zone.kind = "spawn";
      zone.team = team;
      zone.x = 256.0;
      zone.y = 256.0;
      zone.z = tall ? -999000.0 : 0.0;
      zone.extents = {-256.0, 256.0, -256.0, 256.0, tall ? -1e6 : -60.0, tall ? 1e6 : 239.0};
      zone.item = team == TEAM1 ? "team_one_spawn_area" : "team_two_spawn_area";
      zones.push_back(zone);
    }
  }
}

// As many large editor spawn zones as a map creator's project may hold (the
// creator keeps no other limit), the first half spread over the map and the
// second half stacked on one spot.
void put_editor_zones(WorldManager& world) {
  world.map = hills_map();
  world.map_name = "hills";
  std::vector<MapZone>& zones = world.map_metadata.spawn_zones[TEAM1];
  zones.clear();
  for (std::size_t i = 0; i < MAP_MAX_EDITOR_ROWS; ++i) {
    MapZone zone;
    zone.kind = "spawn";
    zone.team = TEAM1;
    const bool spread = i < MAP_MAX_EDITOR_ROWS / 2;
    zone.x = spread ? 20.0 + static_cast<double>((i * 37) % 470) : 256.0;
    zone.y = spread ? 20.0 + static_cast<double>((i * 91) % 470) : 256.0;
    // Placed on the ground, as the editor places them: the surface lies in the box.
    zone.z = world.get_height(static_cast<int>(zone.x), static_cast<int>(zone.y)) + 30.0;
    zone.extents = {-20, 20, -20, 20, -36, 4};
    zone.item = "ugc_spawnblue_large";
    zones.push_back(zone);
  }
}

// Storeys over the whole map: open floors one cell thick with three cells
// of air between them, from z 3 down to the bed; or closed rooms of 4 x 4 x 4
// cells of air, walls and floors one cell thick, each room too small to
// spawn in, so that every floor of a column is tested and refused.
enum class Storeys { floors, rooms, sea };

void put_storeys(ServerVXL& map, Storeys kind) {
  for (int x = 0; x < MAP_X; ++x)
    for (int y = 0; y < MAP_Y; ++y) {
      if (kind == Storeys::floors)
        for (int z = 3; z < MAP_Z - 1; z += 4) map.fill_column(x, y, z, z);
      if (kind != Storeys::rooms) continue;
      if (x % 5 == 0 || y % 5 == 0) {
        map.fill_column(x, y, 0, MAP_Z - 1);
        continue;
      }
      for (int z = 4; z < MAP_Z - 1; z += 5) map.fill_column(x, y, z, z);
    }
}

// The storeys under whole-map areas that reach from above the map to the bed.
void put_storeys_with_areas(WorldManager& world, Storeys kind) {
  put_whole_map_areas(world, 1, true);
  world.map = std::make_shared<ServerVXL>();
  world.map_name = "storeys";
  put_storeys(*world.map, kind);
}

// Maps whose team sides give no usable spawn candidate.
enum class Barren { sea, rough, refused };

void put_barren_map(WorldManager& world, Barren kind) {
  world.map_metadata = MapMetadata{};
  if (kind != Barren::rough) put_whole_map_areas(world, 1);
  world.map = std::make_shared<ServerVXL>();  // only the bed: open water everywhere
  world.map_name = "barren";
  if (kind == Barren::sea) return;
  // Dry ground, level or in ridges three levels high one column apart (no
  // column stands level with its neighbours).
  for (int x = 0; x < MAP_X; ++x)
    for (int y = 0; y < MAP_Y; ++y)
      world.map->fill_column(x, y, kind == Barren::rough && x % 2 == 1 ? 203 : 200, MAP_Z - 1);
  if (kind == Barren::rough) return;
  for (int team : {TEAM1, TEAM2}) {
    std::vector<MapZone>& zones = world.map_metadata.spawn_zones[team];
    MapZone inside = zones.front();
    inside.z = 210.0;
    inside.extents = {-256.0, 256.0, -256.0, 256.0, -5.0, 5.0};
    zones.insert(zones.begin(), inside);
  }
}

// The candidates' build of one team, as a load makes it, on the zones
// `setup` puts.
template <class Setup>
void measure_build(benchmark::State& state, Setup setup) {
  bench::SilentSink sink;
  set_log_sink(&sink);
  ServerConfig config;
  WorldManager world(config);
  setup(world);
  std::size_t count = 0;
  for (auto _ : state) {
    world.spawn_search.reset();
    count = world.spawn_search._get_spawn_candidates(TEAM1).size();
  }
  state.counters["candidates"] = static_cast<double>(count);
  set_log_sink(nullptr);
}

void BM_SpawnCandidatesBuild(benchmark::State& state) {
  measure_build(state, [&](WorldManager& world) {
    put_whole_map_areas(world, static_cast<int>(state.range(0)), state.range(1) != 0);
  });
}
BENCHMARK(BM_SpawnCandidatesBuild)
    ->ArgNames({"copies", "tall"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

void BM_SpawnCandidatesBuildOfEditorZones(benchmark::State& state) {
  measure_build(state, put_editor_zones);
}
BENCHMARK(BM_SpawnCandidatesBuildOfEditorZones)->Unit(benchmark::kMillisecond);

// Both teams' candidates on a map of many storeys, as a load builds them;
// `worker` builds them on a thread of its own, as the loader's worker does.
void BM_SpawnCandidatesBuildOfStoreys(benchmark::State& state) {
  bench::SilentSink sink;
  set_log_sink(&sink);
  ServerConfig config;
  WorldManager world(config);
  put_storeys_with_areas(world, static_cast<Storeys>(state.range(0)));
  const bool worker = state.range(1) != 0;
  double rise_kb = 0.0;
  for (auto _ : state) {
    world.spawn_search.reset();
    reset_peak_memory();
    const double before = status_kb("VmRSS");
    if (worker) {
      std::thread([&] { world.spawn_search.prewarm_spawn_candidates(); }).join();
    } else {
      world.spawn_search.prewarm_spawn_candidates();
    }
    rise_kb = status_kb("VmHWM") - before;
  }
  double candidates = 0.0;
  double bytes = 0.0;
  for (int team : {TEAM1, TEAM2}) {
    const auto& list = world.spawn_search._get_spawn_candidates(team);
    candidates += static_cast<double>(list.size());
    bytes += static_cast<double>(list.bytes());
  }
  state.counters["candidates"] = candidates;
  state.counters["lists_MB"] = bytes / 1e6;
  state.counters["peak_rise_MB"] = rise_kb / 1e3;
  world.spawn_search.reset();
  set_log_sink(nullptr);
}
BENCHMARK(BM_SpawnCandidatesBuildOfStoreys)
    ->ArgNames({"rooms", "worker"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One team's list built again in play, a slice per spawn, once the sea its
// area covered turned into storeys. Each slice is timed by the thread's
// processor time; the iteration's time is the whole build.
void BM_SpawnRebuildOfStoreys(benchmark::State& state) {
  bench::SilentSink sink;
  set_log_sink(&sink);
  ServerConfig config;
  WorldManager world(config);
  std::vector<double> times;
  std::size_t count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    put_storeys_with_areas(world, Storeys::sea);
    world.spawn_search.reset();
    world.spawn_search.prewarm_spawn_candidates();
    put_storeys(*world.map, static_cast<Storeys>(state.range(0)));
    ++world.topology_version;
    times.clear();
    state.ResumeTiming();
    for (;;) {
      const double start = thread_cpu_seconds();
      count = world.spawn_search._get_spawn_candidates(TEAM1).size();
      times.push_back(thread_cpu_seconds() - start);
      if (count != 0) break;
    }
  }
  state.counters["candidates"] = static_cast<double>(count);
  state.counters["slices"] = static_cast<double>(times.size());
  state.counters["worst_slice_us"] = *std::max_element(times.begin(), times.end()) * 1e6;
  world.spawn_search.reset();
  set_log_sink(nullptr);
}
BENCHMARK(BM_SpawnRebuildOfStoreys)
    ->ArgName("rooms")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One spawn point of the plain resolver, the candidates already built.
void BM_SpawnPoint(benchmark::State& state) {
  bench::SilentSink sink;
  set_log_sink(&sink);
  ServerConfig config;
  WorldManager world(config);
  put_whole_map_areas(world, static_cast<int>(state.range(0)));
  world.spawn_search.reset();
  world.spawn_search.prewarm_spawn_candidates();
  for (auto _ : state) benchmark::DoNotOptimize(world.spawn_search.get_spawn_point(TEAM1));
  state.counters["candidates"] = static_cast<double>(world.spawn_search._get_spawn_candidates(TEAM1).size());
  set_log_sink(nullptr);
}
BENCHMARK(BM_SpawnPoint)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

// Spawns on a barren map after the load's build; `spawn` makes one. The
// terrain change before each spawn, when asked for, is left out of the time.
template <class Spawn>
void measure_barren_spawns(benchmark::State& state, WorldManager& world, Spawn spawn) {
  put_barren_map(world, static_cast<Barren>(state.range(0)));
  const bool digging = state.range(1) != 0;
  world.spawn_search.reset();
  world.spawn_search.prewarm_spawn_candidates();
  std::vector<double> times;
  bool solid = true;
  for (auto _ : state) {
    if (digging) {
      state.PauseTiming();
      world.set_block(5, 5, 100, solid, 0x808080);
      solid = !solid;
      state.ResumeTiming();
    }
    const double start = thread_cpu_seconds();
    spawn();
    times.push_back(thread_cpu_seconds() - start);
  }
  if (times.empty()) return;
  std::sort(times.begin(), times.end(), std::greater<>());
  state.counters["worst_us"] = times.front() * 1e6;
  state.counters["p999_us"] = times[times.size() / 1000] * 1e6;
}

// One spawn point of the plain resolver on a barren map; with `join`, as
// the join places a player: the point, relocated when it is unsafe.
void BM_SpawnPointWithoutCandidates(benchmark::State& state) {
  bench::SilentSink sink;
  set_log_sink(&sink);
  ServerConfig config;
  WorldManager world(config);
  const bool join = state.range(2) != 0;
  measure_barren_spawns(state, world, [&] {
    auto& search = world.spawn_search;
    const PlayerPosition point = search.get_spawn_point(TEAM1);
    benchmark::DoNotOptimize(join ? search.sanitize_spawn_point(point, TEAM1) : point);
  });
  set_log_sink(nullptr);
}
BENCHMARK(BM_SpawnPointWithoutCandidates)
    ->ArgNames({"map", "digging", "join"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// One spawn of the team selection (sampling, rating, the pick) on a server
// with a player of each team alive, the candidates already built.
void BM_TeamSpawn(benchmark::State& state) {
  bench::SilentSink sink;
  set_log_sink(&sink);
  ManualClock clock;
  ServerConfig config;
  TumbleforgeServer server(config, clock);
  WorldManager& world = *server.world_manager;
  put_whole_map_areas(world, static_cast<int>(state.range(0)));
  world.spawn_search.reset();
  world.spawn_search.prewarm_spawn_candidates();
  auto spawning = std::make_shared<Player>(1, "Ann", TEAM1);
  auto enemy = std::make_shared<Player>(2, "Bob", TEAM2);
  for (const auto& player : {spawning, enemy}) {
    const PlayerPosition at = world.spawn_search.get_spawn_point(player->team);
    player->x = at[0];
    player->y = at[1];
    player->z = at[2];
    player->alive = true;
    player->spawned = true;
    server.players.insert({player->id, player});
  }
  for (auto _ : state) benchmark::DoNotOptimize(choose_team_spawn(server, *spawning));
  state.counters["candidates"] = static_cast<double>(world.spawn_search._get_spawn_candidates(TEAM1).size());
  server.players.clear();
  set_log_sink(nullptr);
}
BENCHMARK(BM_TeamSpawn)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

// One spawn of the team selection on a barren map, a second apart.
void BM_TeamSpawnWithoutCandidates(benchmark::State& state) {
  bench::SilentSink sink;
  set_log_sink(&sink);
  ManualClock clock;
  ServerConfig config;
  TumbleforgeServer server(config, clock);
  WorldManager& world = *server.world_manager;
  auto spawning = std::make_shared<Player>(1, "Ann", TEAM1);
  measure_barren_spawns(state, world, [&] {
    benchmark::DoNotOptimize(choose_team_spawn(server, *spawning));
    clock.advance(1.0);
  });
  set_log_sink(nullptr);
}
BENCHMARK(BM_TeamSpawnWithoutCandidates)
    ->ArgNames({"map", "digging"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
