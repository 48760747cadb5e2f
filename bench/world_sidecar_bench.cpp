// What reading a map's JSON sidecar costs when one object holds many keys
// (the largest sidecar read, 4 MB, holds about 350,000): the time per key
// should stay flat as the object grows.

#include <benchmark/benchmark.h>

#include <string>

#include "world/sidecar_reader.h"

namespace {

void BM_SidecarJsonObjectOfManyKeys(benchmark::State& state) {
  const auto keys = static_cast<int>(state.range(0));
  std::string text = "{";
  for (int i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  text += "}";
  for (auto _ : state) benchmark::DoNotOptimize(tf::parse_sidecar_json(text));
  state.SetComplexityN(keys);
  state.SetItemsProcessed(state.iterations() * keys);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SidecarJsonObjectOfManyKeys)
    ->RangeMultiplier(4)
    ->Range(1024, 262144)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
