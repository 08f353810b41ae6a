// RMS norm of up to sixteen rows at once, giving the bits of the one-row loop: lane q of
// a double sum holds row q's squares added in position order (eight values of each
// row widened, then transposed so that lane q gets row q's next one), then per row
// inv = float(1 / sqrt(ss / n + eps)) and out = (inv x) w sixteen values at a time.
// Tier 2 only.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "i8mm_internal.h"
#include "zmm_transpose.h"

namespace {

__mmask8 tail8(size_t left) { return left >= 8 ? __mmask8(0xFF) : __mmask8((1u << left) - 1); }
__mmask16 tail16(size_t left) { return left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1); }

// Rows [0, nr) of one group of at most sixteen: two sums of eight rows side by side, so
// that each one's chain of dependent additions overlaps the other's.
void normGroup(const float* x, size_t stride, int nr, const float* w, size_t n, float eps, float* out, size_t ostride) {
  __m512d sum[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
  for (size_t i = 0; i < n; i += 8) {
    // Past the end the loads give zeros: adding +0 leaves a sum of squares unchanged.
    const __mmask8 m = tail8(n - i);
    for (int h = 0; h < 2; ++h) {
      if (h == 1 && nr <= 8) break;
      __m512d v[8], t[8];
      for (int q = 0; q < 8; ++q)
        v[q] = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(m, x + size_t(8 * h + q < nr ? 8 * h + q : 0) * stride + i));
      transpose8(v, t);
      for (int j = 0; j < 8; ++j) sum[h] = _mm512_add_pd(sum[h], _mm512_mul_pd(t[j], t[j]));
    }
  }
  alignas(64) double ss[16];
  _mm512_store_pd(ss, sum[0]);
  _mm512_store_pd(ss + 8, sum[1]);
  for (int q = 0; q < nr; ++q) {
    const __m512 inv =
        _mm512_set1_ps(static_cast<float>(1.0 / std::sqrt(ss[q] / static_cast<double>(n) + static_cast<double>(eps))));
    const float* xr = x + size_t(q) * stride;
    float* o = out + size_t(q) * ostride;
    for (size_t i = 0; i < n; i += 16) {
      const __mmask16 m = tail16(n - i);
      _mm512_mask_storeu_ps(
          o + i, m,
          _mm512_mul_ps(_mm512_mul_ps(inv, _mm512_maskz_loadu_ps(m, xr + i)), _mm512_maskz_loadu_ps(m, w + i)));
    }
  }
}

}  // namespace

void orv_avx512_rms_norm_rows(const float* x, size_t stride, size_t rows, const float* w, size_t n, float eps,
                              float* out, size_t ostride) {
  for (size_t r = 0; r < rows; r += 16)
    normGroup(x + r * stride, stride, rows - r < 16 ? static_cast<int>(rows - r) : 16, w, n, eps, out + r * ostride,
              ostride);
}
