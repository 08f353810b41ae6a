// The f32 GEMM tile of vit_gemm_f32 on AVX-512: 8 rows x 32 outputs in 16 registers.
#include <immintrin.h>

#include <cstdint>

#include "i8mm_internal.h"

#define VIT_V __m512
#define VIT_L 16
#define VIT_NV 2
#define VIT_MR 8
#define VIT_LOAD(p) _mm512_loadu_ps(p)
#define VIT_STORE(p, v) _mm512_storeu_ps((p), (v))
#define VIT_SET1(x) _mm512_set1_ps(x)
#define VIT_ADD(a, b) _mm512_add_ps((a), (b))
#define VIT_MUL(a, b) _mm512_mul_ps((a), (b))
#include "vit_gemm.inc"

void orv_avx512_vit_rows(const float* X, int64_t ldx, const float* Wp, const float* bias_p, float* Y, int64_t ldy,
                         int rows, int kc, int first, int ncols) {
  vitRows<VIT_MR>(X, ldx, Wp, bias_p, Y, ldy, rows, kc, first != 0, ncols);
}

void orv_avx512_vit_colsum(const float* a, const float* B, int64_t ldb, int rows, int n, float* y) {
  int j = 0;
  for (; j + 64 <= n; j += 64) {
    __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (int r = 0; r < rows; ++r) {
      const __m512 x = _mm512_set1_ps(a[r]);
      const float* b = B + r * ldb + j;
      s0 = _mm512_add_ps(s0, _mm512_mul_ps(x, _mm512_loadu_ps(b)));
      s1 = _mm512_add_ps(s1, _mm512_mul_ps(x, _mm512_loadu_ps(b + 16)));
      s2 = _mm512_add_ps(s2, _mm512_mul_ps(x, _mm512_loadu_ps(b + 32)));
      s3 = _mm512_add_ps(s3, _mm512_mul_ps(x, _mm512_loadu_ps(b + 48)));
    }
    _mm512_storeu_ps(y + j, s0);
    _mm512_storeu_ps(y + j + 16, s1);
    _mm512_storeu_ps(y + j + 32, s2);
    _mm512_storeu_ps(y + j + 48, s3);
  }
  for (; j < n; j += 16) {
    const __mmask16 m = n - j >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - j)) - 1);
    __m512 s = _mm512_setzero_ps();
    for (int r = 0; r < rows; ++r)
      s = _mm512_add_ps(s, _mm512_mul_ps(_mm512_set1_ps(a[r]), _mm512_maskz_loadu_ps(m, B + r * ldb + j)));
    _mm512_mask_storeu_ps(y + j, m, s);
  }
}
