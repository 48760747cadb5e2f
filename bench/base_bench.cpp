#include <benchmark/benchmark.h>

#include "base/pyfmt.h"

static void BM_PyFloatRepr(benchmark::State& state) {
  double v = 0.703125;
  for (auto _ : state) benchmark::DoNotOptimize(tf::py_float_repr(v));
}
BENCHMARK(BM_PyFloatRepr);
