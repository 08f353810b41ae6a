// The streaming read that every speed figure is compared with: each OpenMP thread sums
// its share of a 1 GiB buffer with 16-byte loads.
#pragma once

#include <emmintrin.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace orvbench {

inline constexpr std::size_t kStreamBytes = std::size_t(1) << 30;

// One pass over the buffer (allocated and filled on first use); returns the sum.
inline std::uint64_t streamPass() {
  static std::vector<std::uint64_t> buf(kStreamBytes / 8, 1);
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

// GB/s over `passes` passes after one warm-up pass.
inline double streamReadGbs(int passes) {
  volatile std::uint64_t sink = streamPass();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < passes; ++i) sink = sink + streamPass();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return secs > 0 ? double(kStreamBytes) * passes / secs / 1e9 : 0.0;
}

}  // namespace orvbench
