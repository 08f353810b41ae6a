// This machine's f32 multiply-add peak, the yardstick of f32 kernels: every thread of an
// OpenMP team runs twelve independent chains, sixteen lanes wide where AVX-512 is there
// (else eight), either of fused multiply-adds or of separate products and sums (the form
// of kernels that keep an order without fused steps). The products depend on the chains,
// so the compiler cannot take them out of the loop. GFLOP/s, two per multiply-add.
#pragma once

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <chrono>

#include <benchmark/benchmark.h>

namespace orvbench {

namespace f32peak {

// The sum of the lanes. g++ 12's reduction passes _mm256_undefined_pd() (a variable
// initialised with itself) as the fallback of an extraction under a full mask, and once
// inlined its flow analysis reports that variable as read uninitialised (later releases
// no longer do). With every mask bit set the fallback is never read: the report is
// switched off around this call only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f"))) inline float lanesSum512(__m512 v) { return _mm512_reduce_add_ps(v); }
#pragma GCC diagnostic pop

// Chains of a = a * x + w (fused) or of b = b * x then a = a + b (separate), iters rounds.
template <bool Fused>
__attribute__((target("avx512f"))) double chains512(long iters) {
  __m512 a[12], b[12];
  const __m512 x = _mm512_set1_ps(0.9999999f), w = _mm512_set1_ps(1e-8f);
#pragma GCC unroll 12
  for (int i = 0; i < 12; ++i) a[i] = b[i] = _mm512_set1_ps(1.0f + float(i));
  for (long it = 0; it < iters; ++it) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) {
      if constexpr (Fused) {
        a[i] = _mm512_fmadd_ps(a[i], x, w);
      } else {
        b[i] = _mm512_mul_ps(b[i], x);
        a[i] = _mm512_add_ps(a[i], b[i]);
      }
    }
  }
  float s = 0;
#pragma GCC unroll 12
  for (int i = 0; i < 12; ++i) s += lanesSum512(_mm512_add_ps(a[i], b[i]));
  benchmark::DoNotOptimize(s);
  return double(iters) * 12 * 16 * 2;
}

template <bool Fused>
__attribute__((target("avx2,fma"))) double chains256(long iters) {
  __m256 a[12], b[12];
  const __m256 x = _mm256_set1_ps(0.9999999f), w = _mm256_set1_ps(1e-8f);
#pragma GCC unroll 12
  for (int i = 0; i < 12; ++i) a[i] = b[i] = _mm256_set1_ps(1.0f + float(i));
  for (long it = 0; it < iters; ++it) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) {
      if constexpr (Fused) {
        a[i] = _mm256_fmadd_ps(a[i], x, w);
      } else {
        b[i] = _mm256_mul_ps(b[i], x);
        a[i] = _mm256_add_ps(a[i], b[i]);
      }
    }
  }
  alignas(32) float v[8];
  float s = 0;
  for (int i = 0; i < 12; ++i) {
    _mm256_store_ps(v, _mm256_add_ps(a[i], b[i]));
    for (float f : v) s += f;
  }
  benchmark::DoNotOptimize(s);
  return double(iters) * 12 * 8 * 2;
}

// One burst on every thread of the team, in GFLOP/s.
template <bool Fused>
double burst(long iters) {
  const bool wide = __builtin_cpu_supports("avx512f");
  double flops = 0;
  const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel reduction(+ : flops)
  flops += wide ? chains512<Fused>(iters) : chains256<Fused>(iters);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return flops / secs / 1e9;
}

}  // namespace f32peak

// The best of the benchmark's bursts: fused multiply-adds ("GFLOPS", returned) and
// separate products and sums ("mul_add_GFLOPS", into mul_add when given).
inline double f32Peak(benchmark::State& state, double* mul_add = nullptr) {
  double fused = 0, separate = 0;
  for (auto _ : state) {
    fused = std::max(fused, f32peak::burst<true>(2000000));
    separate = std::max(separate, f32peak::burst<false>(2000000));
  }
  state.counters["GFLOPS"] = fused;
  state.counters["mul_add_GFLOPS"] = separate;
  state.counters["threads"] = omp_get_max_threads();
  if (mul_add) *mul_add = separate;
  return fused;
}

}  // namespace orvbench
