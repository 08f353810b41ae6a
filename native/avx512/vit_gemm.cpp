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
