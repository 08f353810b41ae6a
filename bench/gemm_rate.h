// This machine's int8 GEMM rate as a Google Benchmark case: the product of gemm_core.h timed
// over the benchmark's iterations. Returns GOPS (two per multiply-add) and sets the counter.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

#include "gemm_core.h"

namespace orvbench {

inline double gemmRate(benchmark::State& state, int M, int N, int K) {
  GemmInputs g(M, N, K);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    g.run();
    benchmark::ClobberMemory();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double gops = secs > 0 ? g.ops() * double(state.iterations()) / secs / 1e9 : 0.0;
  state.counters["GOPS"] = gops;
  return gops;
}

}  // namespace orvbench
