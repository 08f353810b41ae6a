// The f32 GEMM tile of vit_gemm_f32 on AVX2: 6 rows x 16 outputs in 12 registers.
#include <immintrin.h>

#include <cstdint>

#include "i8mm_internal.h"

#define VIT_V __m256
#define VIT_L 8
#define VIT_NV 2
#define VIT_MR 6
#define VIT_LOAD(p) _mm256_loadu_ps(p)
#define VIT_STORE(p, v) _mm256_storeu_ps((p), (v))
#define VIT_SET1(x) _mm256_set1_ps(x)
#define VIT_ADD(a, b) _mm256_add_ps((a), (b))
#define VIT_MUL(a, b) _mm256_mul_ps((a), (b))
#include "vit_gemm.inc"

void orv_avx2_vit_rows(const float* X, int64_t ldx, const float* Wp, const float* bias_p, float* Y, int64_t ldy,
                       int rows, int kc, int first, int ncols) {
  vitRows<VIT_MR>(X, ldx, Wp, bias_p, Y, ldy, rows, kc, first != 0, ncols);
}

void orv_avx2_vit_colsum(const float* a, const float* B, int64_t ldb, int rows, int n, float* y) {
  int j = 0;
  for (; j + 32 <= n; j += 32) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (int r = 0; r < rows; ++r) {
      const __m256 x = _mm256_set1_ps(a[r]);
      const float* b = B + r * ldb + j;
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(x, _mm256_loadu_ps(b)));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(x, _mm256_loadu_ps(b + 8)));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(x, _mm256_loadu_ps(b + 16)));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(x, _mm256_loadu_ps(b + 24)));
    }
    _mm256_storeu_ps(y + j, s0);
    _mm256_storeu_ps(y + j + 8, s1);
    _mm256_storeu_ps(y + j + 16, s2);
    _mm256_storeu_ps(y + j + 24, s3);
  }
  for (; j + 8 <= n; j += 8) {
    __m256 s = _mm256_setzero_ps();
    for (int r = 0; r < rows; ++r)
      s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(a[r]), _mm256_loadu_ps(B + r * ldb + j)));
    _mm256_storeu_ps(y + j, s);
  }
  for (; j < n; ++j) {
    float s = 0.0f;
    for (int r = 0; r < rows; ++r) s = s + a[r] * B[r * ldb + j];
    y[j] = s;
  }
}
