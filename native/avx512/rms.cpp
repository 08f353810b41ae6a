// RMS normalisation of up to eight rows at once, giving the bits of the one-row loop:
// the sum of double(x)^2 over a row in element order from 0 (each square exact in double,
// each addition rounded), inv = float(1 / sqrt(sum / n + eps)) in double, then
// out = (inv x) w (or inv x without weights) in float. The eight rows' sums run side by
// side, lane r holding row r's sum: eight elements of each row are loaded, squared and
// transposed so that each register holds one element of every row, added in element
// order (the chain of one row is a chain of dependent additions; eight share the wait).
// Elements past the end load as zero, and adding +0 leaves every sum as it is (a sum of
// squares never is -0). Reached only on tier 2.
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>

#include "avx512/zmm_transpose.h"
#include "i8mm_internal.h"

namespace {

__mmask16 tailMask16(size_t left) { return left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1); }

}  // namespace

void orv_avx512_rms_rows_f32(float* out, const float* x, size_t n, int rows, const float* w, float eps) {
  const float* row[8];
  for (int r = 0; r < 8; ++r) row[r] = x + size_t(r < rows ? r : rows - 1) * n;
  __m512d acc = _mm512_setzero_pd();
  for (size_t i = 0; i < n; i += 8) {
    const __mmask8 m = n - i >= 8 ? __mmask8(0xFF) : __mmask8((1u << (n - i)) - 1);
    // v[j]: the squares of row j's elements i .. i + 7; t[k]: element i + k of every row.
    __m512d v[8], t[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      v[j] = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(m, row[j] + i));
      v[j] = _mm512_mul_pd(v[j], v[j]);
    }
    transpose8d(v, t);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) acc = _mm512_add_pd(acc, t[k]);
  }
  const __m512d mean = _mm512_add_pd(_mm512_div_pd(acc, _mm512_set1_pd(double(n))), _mm512_set1_pd(double(eps)));
  alignas(32) float inv[8];
  _mm256_store_ps(inv, _mm512_cvtpd_ps(_mm512_div_pd(_mm512_set1_pd(1.0), _mm512_sqrt_pd(mean))));
  for (int j = 0; j < rows; ++j) {
    const __m512 s = _mm512_set1_ps(inv[j]);
    const float* xr = x + size_t(j) * n;
    float* o = out + size_t(j) * n;
    for (size_t i = 0; i < n; i += 16) {
      const __mmask16 m = tailMask16(n - i);
      __m512 v = _mm512_mul_ps(s, _mm512_maskz_loadu_ps(m, xr + i));
      if (w) v = _mm512_mul_ps(v, _mm512_maskz_loadu_ps(m, w + i));
      _mm512_mask_storeu_ps(o + i, m, v);
    }
  }
}
