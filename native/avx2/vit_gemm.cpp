// The f32 GEMM tile of vit_gemm_f32 on AVX2: 6 rows x 16 outputs in 12 registers.
#include <immintrin.h>

#include <cstdint>

#include "i8mm_internal.h"
#include "ymm_transpose.h"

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

namespace {

// Row j < rows of W (ldw apart), inputs k .. k + kc - 1, to r[j]; zeros elsewhere.
inline void vitLoadRows(const float* w, int64_t ldw, int rows, int k, int kc, __m256 r[8]) {
  if (kc == 8) {
    for (int j = 0; j < 8; ++j) r[j] = j < rows ? _mm256_loadu_ps(w + j * ldw + k) : _mm256_setzero_ps();
    return;
  }
  alignas(32) float tmp[8];
  for (int j = 0; j < 8; ++j) {
    for (int c = 0; c < 8; ++c) tmp[c] = j < rows && c < kc ? w[j * ldw + k + c] : 0.0f;
    r[j] = _mm256_load_ps(tmp);
  }
}

}  // namespace

// One row times the transpose of W (rows ldw apart) for the outputs o0 .. o0 + nc - 1
// (nc <= 16), one per lane of two vectors: 8 rows of 8 inputs are loaded and transposed
// in registers, so that every lane still adds its products one input after another from
// the bias, as the portable loop.
void orv_avx2_vit_gemv(const float* x, const float* W, int64_t ldw, const float* bias, float* y, int in, int o0,
                       int nc) {
  alignas(32) float b[16] = {};
  if (bias != nullptr)
    for (int j = 0; j < nc; ++j) b[j] = bias[o0 + j];
  __m256 acc0 = _mm256_load_ps(b), acc1 = _mm256_load_ps(b + 8);
  const float* w0 = W + int64_t(o0) * ldw;
  const int lo = nc < 8 ? nc : 8, hi = nc - lo;
  int k = 0;
  if (hi == 8) {
    // Whole groups, sixteen inputs at a time: every row gives a whole cache line per pass.
    for (; k + 16 <= in; k += 16) {
      __m256 r0[8], r1[8], r2[8], r3[8];
      if (k + 80 <= in)
        for (int j = 0; j < 16; ++j) _mm_prefetch(reinterpret_cast<const char*>(w0 + j * ldw + k + 64), _MM_HINT_T0);
      for (int j = 0; j < 8; ++j) {
        r0[j] = _mm256_loadu_ps(w0 + j * ldw + k);
        r2[j] = _mm256_loadu_ps(w0 + j * ldw + k + 8);
        r1[j] = _mm256_loadu_ps(w0 + (8 + j) * ldw + k);
        r3[j] = _mm256_loadu_ps(w0 + (8 + j) * ldw + k + 8);
      }
      transpose8(r0);
      transpose8(r1);
      transpose8(r2);
      transpose8(r3);
      for (int c = 0; c < 8; ++c) {
        const __m256 xv = _mm256_set1_ps(x[k + c]);
        acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(xv, r0[c]));
        acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(xv, r1[c]));
      }
      for (int c = 0; c < 8; ++c) {
        const __m256 xv = _mm256_set1_ps(x[k + 8 + c]);
        acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(xv, r2[c]));
        acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(xv, r3[c]));
      }
    }
  }
  for (; k < in; k += 8) {
    const int kc = in - k >= 8 ? 8 : in - k;
    __m256 r0[8], r1[8];
    vitLoadRows(w0, ldw, lo, k, kc, r0);
    transpose8(r0);
    if (hi > 0) {
      vitLoadRows(w0 + 8 * ldw, ldw, hi, k, kc, r1);
      transpose8(r1);
      for (int c = 0; c < kc; ++c) {
        const __m256 xv = _mm256_set1_ps(x[k + c]);
        acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(xv, r0[c]));
        acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(xv, r1[c]));
      }
    } else {
      for (int c = 0; c < kc; ++c) acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(_mm256_set1_ps(x[k + c]), r0[c]));
    }
  }
  _mm256_store_ps(b, acc0);
  _mm256_store_ps(b + 8, acc1);
  for (int j = 0; j < nc; ++j) y[o0 + j] = b[j];
}
