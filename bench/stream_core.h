// The streaming read that every memory-bound figure is compared with: all OpenMP
// threads sum their share of a 1 GiB buffer with 16-byte loads. Shared by the kernel
// benchmarks (BM_StreamRead) and the whole-model tool (orvandel-bench --stream).
#pragma once

#include <emmintrin.h>
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>


namespace orvbench {

inline constexpr std::size_t kStreamBytes = std::size_t(1) << 30;

inline const std::vector<uint64_t>& streamBuffer() {
  static const std::vector<uint64_t> buf(kStreamBytes / 8, 1);
  return buf;
}

// One pass over the buffer; the sum keeps the loads alive.
inline uint64_t streamPass() {
  const std::vector<uint64_t>& buf = streamBuffer();
  const std::size_t lines = buf.size() / 8;  // 64-byte lines
  const auto* base = reinterpret_cast<const __m128i*>(buf.data());
  uint64_t total = 0;
#pragma omp parallel for schedule(static) reduction(+ : total)
  for (std::size_t c = 0; c < lines; c += 64) {
    __m128i a = _mm_setzero_si128(), b = a, d = a, e = a;
    for (std::size_t l = c; l < c + 64; ++l) {
      a = _mm_add_epi64(a, _mm_load_si128(base + 4 * l));
      b = _mm_add_epi64(b, _mm_load_si128(base + 4 * l + 1));
      d = _mm_add_epi64(d, _mm_load_si128(base + 4 * l + 2));
      e = _mm_add_epi64(e, _mm_load_si128(base + 4 * l + 3));
    }
    alignas(16) uint64_t t[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(t), _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(d, e)));
    total += t[0] + t[1];
  }
  return total;
}

// The best of `passes` timed passes, in GB/s (after one untimed pass that touches the
// buffer).
inline double streamReadGbs(int passes) {
  volatile uint64_t sink = streamPass();
  double best = 0;
  for (int i = 0; i < passes; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    sink = sink + streamPass();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s > 0 && double(kStreamBytes) / s / 1e9 > best) best = double(kStreamBytes) / s / 1e9;
  }
  return best;
}

}  // namespace orvbench
