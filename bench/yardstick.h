// The two yardsticks every speed figure is read against, measured on the OpenMP team
// of the running program (so at the thread count of the measurement they scale):
// the streaming read bandwidth (every thread sums its share of a 1 GiB buffer with
// 16-byte loads) and the int8 GEMM rate of the native kernel on a prefill-sized
// product (512 x 4096 x 4096, the tile path where the CPU has one).
#pragma once

#include <emmintrin.h>
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "i8mm.h"

namespace orvbench {

inline constexpr std::size_t kStreamBytes = std::size_t(1) << 30;

// The 1 GiB buffer of the stream pass, filled once.
inline const std::vector<std::uint64_t>& streamBuffer() {
  static const std::vector<std::uint64_t> buf(kStreamBytes / 8, 1);
  return buf;
}

// One pass over the buffer on the OpenMP team; returns the sum so it is not elided.
inline std::uint64_t streamPass() {
  const std::vector<std::uint64_t>& buf = streamBuffer();
  const std::size_t lines = buf.size() / 8;  // 64-byte lines
  const auto* base = reinterpret_cast<const __m128i*>(buf.data());
  std::uint64_t total = 0;
#pragma omp parallel for schedule(static) reduction(+ : total)
  for (std::size_t c = 0; c < lines; c += 64) {
    __m128i a = _mm_setzero_si128(), b = a, d = a, e = a;
    for (std::size_t l = c; l < c + 64; ++l) {
      a = _mm_add_epi64(a, _mm_load_si128(base + 4 * l));
      b = _mm_add_epi64(b, _mm_load_si128(base + 4 * l + 1));
      d = _mm_add_epi64(d, _mm_load_si128(base + 4 * l + 2));
      e = _mm_add_epi64(e, _mm_load_si128(base + 4 * l + 3));
    }
    alignas(16) std::uint64_t t[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(t), _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(d, e)));
    total += t[0] + t[1];
  }
  return total;
}

// Streaming read bandwidth in GB/s: the best of `passes` passes after one warm-up.
inline double streamReadGbs(int passes = 5) {
  volatile std::uint64_t sink = streamPass();
  double best = 0.0;
  for (int i = 0; i < passes; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    sink = sink + streamPass();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s > 0 && double(kStreamBytes) / s / 1e9 > best) best = double(kStreamBytes) / s / 1e9;
  }
  return best;
}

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
