// This machine's int8 GEMM rate, the yardstick of compute-bound benchmarks: random codes
// and scales through the native GEMM (M x K times K x N, block sums on), timed over the
// benchmark's iterations. Returns GOPS (two per multiply-add) and sets the counter.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "i8mm.h"
#include "support/kernels_ref.h"

namespace orvbench {

inline double gemmRate(benchmark::State& state, int M, int N, int K) {
  std::mt19937 rng(9);
  const auto lhs = kref::randomCodes(rng, std::size_t(M) * K);
  const auto ls = kref::randomScales(rng, std::size_t(M) * (K / 256));
  const auto rhs = kref::randomCodes(rng, std::size_t(N) * K);
  const auto rs = kref::randomScales(rng, std::size_t(N) * (K / 256));
  const auto ws = kref::blockSums(rhs, N, K);
  std::vector<float> out(std::size_t(M) * N);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    i8mm_gemm_pre(lhs.data(), ls.data(), rhs.data(), rs.data(), ws.data(), nullptr, out.data(), M, N, K);
    benchmark::ClobberMemory();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double gops = secs > 0 ? 2.0 * M * N * double(K) * double(state.iterations()) / secs / 1e9 : 0.0;
  state.counters["GOPS"] = gops;
  return gops;
}

}  // namespace orvbench
