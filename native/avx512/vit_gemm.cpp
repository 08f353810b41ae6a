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

// One row times the transpose of W (rows ldw apart) for the outputs o0 .. o0 + nc - 1
// (nc <= 16), one per lane: 16 rows of 16 inputs are loaded and transposed in registers,
// so that every lane still adds its products one input after another from the bias, as
// the portable loop.
// Values ahead in each weight row that the one-row product fetches into the cache.
constexpr int kGemvAhead = 32;

namespace {

// g++ 12's AVX-512 intrinsics pass _mm512_undefined_*() or _mm256_undefined_*() (a
// variable initialised with itself) as the fallback of an operation under a full mask;
// once the call is inlined, its flow analysis reports that variable as read uninitialised
// (later releases no longer do). With every mask bit set the fallback is never read: the
// report is switched off around these calls only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// v[c], lane j: value c of r[j] (a 16 x 16 transpose).
__attribute__((always_inline)) inline void gemvTranspose(const __m512 (&r)[16], __m512 (&v)[16]) {
  __m512 t[16];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  __m512 u[16];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    u[4 * i + 0] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
    u[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
    u[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
    u[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
  }
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m) {
    const __m512 p0 = _mm512_shuffle_f32x4(u[m], u[4 + m], 0x44), p1 = _mm512_shuffle_f32x4(u[m], u[4 + m], 0xEE);
    const __m512 p2 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0x44),
                 p3 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0xEE);
    v[m] = _mm512_shuffle_f32x4(p0, p2, 0x88);
    v[4 + m] = _mm512_shuffle_f32x4(p0, p2, 0xDD);
    v[8 + m] = _mm512_shuffle_f32x4(p1, p3, 0x88);
    v[12 + m] = _mm512_shuffle_f32x4(p1, p3, 0xDD);
  }
}
#pragma GCC diagnostic pop

}  // namespace

void orv_avx512_vit_gemv(const float* x, const float* W, int64_t ldw, const float* bias, float* y, int in, int o0,
                         int nc) {
  const __mmask16 rows_m = nc >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << nc) - 1);
  __m512 acc = bias != nullptr ? _mm512_maskz_loadu_ps(rows_m, bias + o0) : _mm512_setzero_ps();
  const float* w0 = W + int64_t(o0) * ldw;
  int k = 0;
  if (nc == 16) {
    // Whole tiles with every step unrolled, so that the tile stays in registers.
    for (; k + 16 <= in; k += 16) {
      __m512 r[16];
#pragma GCC unroll 16
      for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_ps(w0 + int64_t(j) * ldw + k);
      if (k + kGemvAhead < in)
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j)
          _mm_prefetch(reinterpret_cast<const char*>(w0 + int64_t(j) * ldw + k + kGemvAhead), _MM_HINT_T0);
      __m512 v[16];
      gemvTranspose(r, v);
#pragma GCC unroll 16
      for (int c = 0; c < 16; ++c) acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_set1_ps(x[k + c]), v[c]));
    }
  }
  for (; k < in; k += 16) {
    const int kc = in - k >= 16 ? 16 : in - k;
    const __mmask16 cols_m = kc == 16 ? __mmask16(0xFFFF) : __mmask16((1u << kc) - 1);
    __m512 r[16];
    for (int j = 0; j < 16; ++j)
      r[j] = j < nc ? _mm512_maskz_loadu_ps(cols_m, w0 + int64_t(j) * ldw + k) : _mm512_setzero_ps();
    if (k + kGemvAhead < in)
      for (int j = 0; j < nc; ++j)
        _mm_prefetch(reinterpret_cast<const char*>(w0 + int64_t(j) * ldw + k + kGemvAhead), _MM_HINT_T0);
    __m512 v[16];
    gemvTranspose(r, v);
    for (int c = 0; c < kc; ++c) acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_set1_ps(x[k + c]), v[c]));
  }
  _mm512_mask_storeu_ps(y + o0, rows_m, acc);
}
