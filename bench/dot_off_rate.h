// The single-thread rate of engine::quant::dotOff, the yardstick of the f32 convolution
// benchmarks: one thread's dot of two 4096-value rows again and again (both in the first
// cache level), multiply-adds per second of that thread's CPU time. A benchmark program registers BM_dotOff first; later benchmarks compare
// their own multiply-adds per second with dotoff_rate() times their thread count.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/quant.h"

namespace orvbench {

inline double g_dotoff_rate = 0.0;  // multiply-adds per second, measured by BM_dotOff

inline double dotoff_rate() { return g_dotoff_rate; }

// CPU time of the calling thread (the rate is per CPU second, like the framework's own
// items per second, so a busy machine does not lower it).
inline double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline void BM_dotOff(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(n), w(n);
  for (float& v : x) v = u(rng);
  for (float& v : w) v = u(rng);
  const double t0 = threadCpuSeconds();
  for (auto _ : st) benchmark::DoNotOptimize(engine::quant::dotOff(x.data(), w.data(), 0, n));
  const double secs = threadCpuSeconds() - t0;
  if (secs > 0) g_dotoff_rate = double(n) * double(st.iterations()) / secs;
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

}  // namespace orvbench
