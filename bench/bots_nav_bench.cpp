// The bot worker's map load: decoding a whole 512 x 512 x 240 map into column
// masks and building its navigation atlas (target: 150 ms together), and
// loading the same atlas from its cache file bytes instead (target: 50 ms).
// The cache case starts from bytes in memory: the file read is left out.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bots/nav/navigation_cache.h"
#include "voxel/map_generator.h"

namespace {

const tf::bots::Bytes& generated_map() {
  static const tf::bots::Bytes bytes = [] {
    tf::voxel::MapGenOptions options;
    options.lift = 0;
    return tf::voxel::generate_map_file(tf::voxel::MapKind::hills, options);
  }();
  return bytes;
}

void BM_DecodeAndBuildAtlas(benchmark::State& state) {
  const tf::bots::Bytes& raw = generated_map();
  for (auto _ : state) {
    const tf::bots::CompactVoxelMap map(raw);
    const tf::bots::NavigationAtlas atlas = tf::bots::NavigationAtlas::from_vxl(map);
    benchmark::DoNotOptimize(atlas.region_count);
  }
  state.SetLabel(std::to_string(raw.size() / 1024) + " KiB map");
}
BENCHMARK(BM_DecodeAndBuildAtlas)->Unit(benchmark::kMillisecond);

void BM_DecodeOnly(benchmark::State& state) {
  const tf::bots::Bytes& raw = generated_map();
  for (auto _ : state) {
    const tf::bots::CompactVoxelMap map(raw);
    benchmark::DoNotOptimize(map.surface_z(256, 256));
  }
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

void BM_LoadAtlasFromCacheBytes(benchmark::State& state) {
  const tf::bots::Bytes& raw = generated_map();
  const tf::bots::Digest128 digest = tf::bots::source_digest(raw);
  const tf::bots::Bytes file =
      tf::bots::NavigationAtlas::from_vxl(tf::bots::CompactVoxelMap(raw)).to_cache_bytes(digest);
  for (auto _ : state) {
    const tf::bots::NavigationAtlas atlas = tf::bots::NavigationAtlas::from_cache_bytes(file, digest);
    benchmark::DoNotOptimize(atlas.region_count);
  }
  state.SetLabel(std::to_string(file.size() / 1024) + " KiB cache");
}
BENCHMARK(BM_LoadAtlasFromCacheBytes)->Unit(benchmark::kMillisecond);

// What the worker does at a map load with a cache beside the map: digest the
// map bytes, read the file and decode it.
void BM_LoadOrBuildAtlasWithCacheFile(benchmark::State& state) {
  const tf::bots::Bytes& raw = generated_map();
  const tf::bots::CompactVoxelMap map(raw);
  const auto directory =
      std::filesystem::temp_directory_path() / ("tf_bench_botnav_" + std::to_string(::getpid()));
  tf::bots::NavigationAtlas::from_vxl(map).write_cache(tf::bots::cache_path(directory, "hills.vxl"),
                                                       tf::bots::source_digest(raw));
  for (auto _ : state) {
    auto [atlas, hit] = tf::bots::load_or_build_atlas(map, raw, "hills.vxl", directory.string());
    if (!hit) state.SkipWithError("the cache file was not used");
    benchmark::DoNotOptimize(atlas.region_count);
  }
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_LoadOrBuildAtlasWithCacheFile)->Unit(benchmark::kMillisecond);

void BM_SourceDigest(benchmark::State& state) {
  const tf::bots::Bytes& raw = generated_map();
  for (auto _ : state) benchmark::DoNotOptimize(tf::bots::source_digest(raw));
}
BENCHMARK(BM_SourceDigest)->Unit(benchmark::kMillisecond);

}  // namespace
