// The int8 GEMM rate, the yardstick of compute-bound figures (the streaming read, the
// one of memory-bound figures, is in stream_core.h), measured on the OpenMP team of the
// running program: the native kernel on a prefill-sized product (512 x 4096 x 4096,
// the tile path where the CPU has one).
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "i8mm.h"

namespace orvbench {

// Int8 GEMM rate in GOPS (2 operations per multiply-add): the best of `reps` products
// of M x K codes by N x K weights with block sums, after one warm-up.
inline double int8GemmGops(int reps = 5, int M = 512, int N = 4096, int K = 4096) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> code(-127, 127);
  std::uniform_real_distribution<float> scale(0.001f, 0.01f);
  std::vector<int8_t> lhs(std::size_t(M) * K), rhs(std::size_t(N) * K);
  for (auto& v : lhs) v = int8_t(code(rng));
  for (auto& v : rhs) v = int8_t(code(rng));
  const int nb = K / 256;
  std::vector<float> ls(std::size_t(M) * nb), rs(std::size_t(N) * nb), out(std::size_t(M) * N);
  for (auto& v : ls) v = scale(rng);
  for (auto& v : rs) v = scale(rng);
  std::vector<int32_t> ws(std::size_t(N) * nb);
  for (std::size_t b = 0; b < ws.size(); ++b) {
    int32_t s = 0;
    for (int i = 0; i < 256; ++i) s += rhs[b * 256 + i];
    ws[b] = s;
  }
  auto run = [&] {
    i8mm_gemm_pre(lhs.data(), ls.data(), rhs.data(), rs.data(), ws.data(), nullptr, out.data(), M, N, K);
  };
  run();
  double best = 0.0;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double gops = 2.0 * M * double(N) * K / s / 1e9;
    if (s > 0 && gops > best) best = gops;
  }
  return best;
}

}  // namespace orvbench
