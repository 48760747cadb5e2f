#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/pyfmt.h"

static void BM_PyFloatRepr(benchmark::State& state) {
  double v = 0.703125;
  for (auto _ : state) benchmark::DoNotOptimize(tf::py_float_repr(v));
}
BENCHMARK(BM_PyFloatRepr);

// The quoting of a chat-sized text as a log line shows it: plain ASCII (the
// common case), then accented text and a text full of escapes.
static void BM_LogQuoting(benchmark::State& state) {
  static const std::string texts[] = {
      "Kelo: anyone up for the north bridge? bring blocks and a spade",
      "Kel\xC3\xB6: \xC3\xA9quipe nord, on tient le pont \xE2\x80\x94 venez avec des blocs",
      "\x1b[31mred\x07\xC2\x9B"
      "2J\xE2\x80\xAE\xE2\x81\xA6\xFF\n\r\t\xE2\x80\xA8\xC2\x85\x1b[0m and more text",
  };
  const std::string& text = texts[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(tf::py_repr(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LogQuoting)->Arg(0)->Arg(1)->Arg(2);
