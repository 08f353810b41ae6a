// The single-precision exp that the C library picks on machines with fused multiply-adds,
// sixteen values at a time, and the attention softmax built on it. The library's form:
// x widened to double, k = round(x * 32 / ln2) through the 1.5 * 2^52 shift, remainder
// r = x * 32 / ln2 - k (both fused), 2^(k / 32) from a 32-entry table of 2^(i / 32) with
// k / 32 added to the exponent bits, a cubic in r (three fused steps), one product and
// the rounding to float. Lanes with |x| >= 88 (overflow, underflow, infinities, NaN)
// take the library's own scalar call. Reached only on tier 2; callers use it only after
// checking that the process's expf gives the same bits (kernels::expf_matches_library),
// and tests/native/expf_test.cpp checks it over every float input.
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "expf_table.h"
#include "i8mm_internal.h"

namespace {

__m512d bitsD(std::uint64_t b) { return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(b))); }

// Eight lanes of the main path (|x| < 88).
__attribute__((always_inline)) inline __m256 expfHalf(__m256 xf) {
  const __m512d inv_ln2_n = bitsD(kExpfInvLn2N), shift = bitsD(kExpfShift);
  const __m512d c0 = bitsD(kExpfC0), c1 = bitsD(kExpfC1), c2 = bitsD(kExpfC2);
  const __m512d xd = _mm512_cvtps_pd(xf);
  const __m512d kd = _mm512_fmadd_pd(inv_ln2_n, xd, shift);
  const __m512i ki = _mm512_castpd_si512(kd);
  const __m512d r = _mm512_fmsub_pd(inv_ln2_n, xd, _mm512_sub_pd(kd, shift));
  const __m512i* tab = reinterpret_cast<const __m512i*>(kExpfTable);
  const __m512i t_lo = _mm512_permutex2var_epi64(_mm512_load_si512(tab), ki, _mm512_load_si512(tab + 1));
  const __m512i t_hi = _mm512_permutex2var_epi64(_mm512_load_si512(tab + 2), ki, _mm512_load_si512(tab + 3));
  __m512i t = _mm512_mask_blend_epi64(_mm512_test_epi64_mask(ki, _mm512_set1_epi64(16)), t_lo, t_hi);
  t = _mm512_add_epi64(t, _mm512_slli_epi64(ki, 47));
  const __m512d z = _mm512_fmadd_pd(c0, r, c1);
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d y = _mm512_fmadd_pd(c2, r, _mm512_set1_pd(1.0));
  y = _mm512_fmadd_pd(z, r2, y);
  return _mm512_cvtpd_ps(_mm512_mul_pd(y, _mm512_castsi512_pd(t)));
}

// expf of sixteen lanes; the lanes the main path does not serve call the library.
__attribute__((always_inline)) inline __m512 expf16(__m512 x) {
  const __m256 lo = expfHalf(_mm512_castps512_ps256(x));
  const __m256 hi = expfHalf(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
  __m512 y = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)), _mm256_castps_pd(hi), 1));
  const __m512i ax = _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7fffffff));
  const __mmask16 outside = _mm512_cmpge_epu32_mask(ax, _mm512_set1_epi32(0x42b00000));
  if (outside == 0) return y;
  alignas(64) float xs[16], ys[16];
  _mm512_store_ps(xs, x);
  _mm512_store_ps(ys, y);
  for (int l = 0; l < 16; ++l)
    if ((outside >> l) & 1) ys[l] = std::exp(xs[l]);
  return _mm512_load_ps(ys);
}

__mmask16 tailMask(int n) { return n >= 16 ? __mmask16(0xFFFF) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1); }

}  // namespace

void orv_avx512_expf(const float* x, float* y, size_t n) {
  for (size_t i = 0; i < n; i += 16) {
    const __mmask16 m = tailMask(static_cast<int>(n - i < 16 ? n - i : 16));
    _mm512_mask_storeu_ps(y + i, m, expf16(_mm512_maskz_loadu_ps(m, x + i)));
  }
}

void orv_avx512_attn_softmax_f32(float* w, size_t sstride, size_t ld, int nr, int nq, const int* lo, const int* hi) {
  constexpr int kChains = 16;
  for (int p0 = 0; p0 < nr * nq; p0 += kChains) {
    const int np = nr * nq - p0 < kChains ? nr * nq - p0 : kChains;
    float* row[kChains];
    int a[kChains], b[kChains];
    int lmax = 0, hmin = 0;
    for (int e = 0; e < np; ++e) {
      const int r = (p0 + e) / nq, i = (p0 + e) % nq;
      row[e] = w + size_t(r) * sstride + size_t(i) * ld;
      a[e] = lo[r];
      b[e] = hi[r];
      lmax = e == 0 || a[e] > lmax ? a[e] : lmax;
      hmin = e == 0 || b[e] < hmin ? b[e] : hmin;
    }
    // The largest score (the scalar "w > m ? w : m" from -FLT_MAX: max_ps keeps its
    // second operand, the running maximum, when the score is NaN; the sign of a zero
    // maximum does not change any difference's exponential), then the exponentials.
    for (int e = 0; e < np; ++e) {
      const __m512 lowest = _mm512_set1_ps(-3.4028235e38f);
      __m512 m = lowest;
      for (int t = a[e]; t < b[e]; t += 16)
        m = _mm512_max_ps(_mm512_mask_loadu_ps(lowest, tailMask(b[e] - t), row[e] + t), m);
      const __m512 mx = _mm512_set1_ps(_mm512_reduce_max_ps(m));
      for (int t = a[e]; t < b[e]; t += 16) {
        const __mmask16 k = tailMask(b[e] - t);
        _mm512_mask_storeu_ps(row[e] + t, k, expf16(_mm512_sub_ps(_mm512_maskz_loadu_ps(k, row[e] + t), mx)));
      }
    }
    // Each row's sum in position order; the positions all rows share run with the
    // rows' chains side by side.
    float s[kChains];
    const bool shared = lmax < hmin;
    for (int e = 0; e < np; ++e) {
      float acc = 0.0f;
      for (int t = a[e], te = shared ? lmax : b[e]; t < te; ++t) acc += row[e][t];
      s[e] = acc;
    }
    if (shared) {
      for (int t = lmax; t < hmin; ++t)
        for (int e = 0; e < np; ++e) s[e] += row[e][t];
      for (int e = 0; e < np; ++e)
        for (int t = hmin; t < b[e]; ++t) s[e] += row[e][t];
    }
    for (int e = 0; e < np; ++e) {
      const __m512 sum = _mm512_set1_ps(s[e]);
      for (int t = a[e]; t < b[e]; t += 16) {
        const __mmask16 k = tailMask(b[e] - t);
        _mm512_mask_storeu_ps(row[e] + t, k, _mm512_div_ps(_mm512_maskz_loadu_ps(k, row[e] + t), sum));
      }
    }
  }
}
