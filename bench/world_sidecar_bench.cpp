// What reading a map's sidecar costs when one mapping holds many keys: the
// time per key should stay flat as the mapping grows.
//
// JSON: the largest sidecar read, 4 MB, holds an object of about 350,000
// keys. Assignment text: tuple keys that differ only in their last number, the
// costliest to tell apart; a mapping holds at most SIDECAR_MAX_CONTAINER_ITEMS
// keys, so the rows past it give what a mapping costs that is parsed and then
// dropped. The long-key rows are 2 MB files whose mapping of 1,000 to 4,000
// keys fills them.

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

// `fog_color = {(0, 0, ..., 0): 0, (0, 0, ..., 1): 0, ...}` with `items`
// numbers in each key.
std::string text_mapping(int keys, int items) {
  std::string prefix = "(";
  for (int i = 1; i < items; ++i) prefix += "0, ";
  std::string text = "fog_color = {";
  for (int k = 0; k < keys; ++k) text += (k ? ", " : "") + prefix + std::to_string(k) + "): 0";
  return text + "}\n";
}

void read_text_mapping(benchmark::State& state, const std::string& text, int keys) {
  std::size_t read = 0;
  for (auto _ : state) {
    const auto values = tf::_parse_legacy_environment(text);
    read = values ? values->at("fog_color").entries.size() : 0;
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(state.iterations() * keys);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["keys_read"] = static_cast<double>(read);
}

void BM_SidecarTextMappingOfManyKeys(benchmark::State& state) {
  const auto keys = static_cast<int>(state.range(0));
  read_text_mapping(state, text_mapping(keys, 8), keys);
}
BENCHMARK(BM_SidecarTextMappingOfManyKeys)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

void BM_SidecarTextMappingOfLongKeys(benchmark::State& state) {
  constexpr int FILE_BYTES = 2 * 1024 * 1024;
  constexpr int BYTES_PER_ITEM = 3;  // "0, "
  const auto keys = static_cast<int>(state.range(0));
  read_text_mapping(state, text_mapping(keys, FILE_BYTES / BYTES_PER_ITEM / keys), keys);
}
BENCHMARK(BM_SidecarTextMappingOfLongKeys)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
