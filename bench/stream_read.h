// This machine's streaming read bandwidth, the yardstick of the memory-bound kernel
// benchmarks: every OpenMP thread sums its share of a 1 GiB buffer with 16-byte loads.
// A benchmark program registers BM_StreamRead first; later benchmarks compare their
// own bytes per second with stream_gbs().
#pragma once

#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace orvbench {

inline double g_stream_gbs = 0.0;  // measured by BM_StreamRead

inline double stream_gbs() { return g_stream_gbs; }

inline constexpr std::size_t kStreamBytes = std::size_t(1) << 30;

inline void BM_StreamRead(benchmark::State& state) {
  static std::vector<uint64_t> buf(kStreamBytes / 8, 1);
  const std::size_t lines = buf.size() / 8;  // 64-byte lines
  const auto* base = reinterpret_cast<const __m128i*>(buf.data());
  uint64_t sink = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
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
    sink += total;
  }
  benchmark::DoNotOptimize(sink);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (secs > 0) g_stream_gbs = double(kStreamBytes) * double(state.iterations()) / secs / 1e9;
  state.counters["GB/s"] =
      benchmark::Counter(double(kStreamBytes) * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
  state.counters["threads"] = omp_get_max_threads();
}

}  // namespace orvbench
