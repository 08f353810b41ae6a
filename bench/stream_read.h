// This machine's streaming read bandwidth, the yardstick of the memory-bound kernel
// benchmarks: every OpenMP thread sums its share of a 1 GiB buffer with 16-byte loads.
// A benchmark program registers BM_StreamRead first; later benchmarks compare their
// own bytes per second with stream_gbs().
#pragma once

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cstdint>

#include "stream_core.h"

namespace orvbench {

inline double g_stream_gbs = 0.0;  // measured by BM_StreamRead

inline double stream_gbs() { return g_stream_gbs; }

inline void BM_StreamRead(benchmark::State& state) {
  (void)streamBuffer();
  uint64_t sink = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) sink += streamPass();
  benchmark::DoNotOptimize(sink);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (secs > 0) g_stream_gbs = double(kStreamBytes) * double(state.iterations()) / secs / 1e9;
  state.counters["GB/s"] =
      benchmark::Counter(double(kStreamBytes) * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
  state.counters["threads"] = omp_get_max_threads();
}

}  // namespace orvbench
