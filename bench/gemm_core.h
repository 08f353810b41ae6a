// This machine's int8 GEMM rate, the yardstick of compute-bound figures: random codes and
// scales through the native GEMM (M x K times K x N, block sums on). Shared by the kernel
// benchmarks (gemm_rate.h) and the whole-model tool (orvandel-bench --stream).
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "i8mm.h"
#include "support/kernels_ref.h"

namespace orvbench {

struct GemmInputs {
  int M, N, K;
  std::vector<int8_t> lhs, rhs;
  std::vector<float> ls, rs, out;
  std::vector<int32_t> ws;

  GemmInputs(int m, int n, int k) : M(m), N(n), K(k) {
    std::mt19937 rng(9);
    lhs = kref::randomCodes(rng, std::size_t(M) * K);
    ls = kref::randomScales(rng, std::size_t(M) * (K / 256));
    rhs = kref::randomCodes(rng, std::size_t(N) * K);
    rs = kref::randomScales(rng, std::size_t(N) * (K / 256));
    ws = kref::blockSums(rhs, N, K);
    out.assign(std::size_t(M) * N, 0.0f);
  }
  void run() { i8mm_gemm_pre(lhs.data(), ls.data(), rhs.data(), rs.data(), ws.data(), nullptr, out.data(), M, N, K); }
  double ops() const { return 2.0 * M * N * double(K); }
};

// The best of `passes` timed runs of the product, in GOPS (two per multiply-add), after one
// untimed run.
inline double gemmRateGops(int M, int N, int K, int passes) {
  GemmInputs g(M, N, K);
  g.run();
  double best = 0;
  for (int i = 0; i < passes; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    g.run();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s > 0 && g.ops() / s / 1e9 > best) best = g.ops() / s / 1e9;
  }
  return best;
}

}  // namespace orvbench
