// The int8 activation codes of kernels::quant_row_q8 sixteen values at a time: per block
// of 256 the largest magnitude (order-free; a NaN never wins: MAXPS returns its second
// operand, the running maximum, then), scale = amax / 127, inv = 1 / scale (0 for an
// all-zero block), codes = inv * x with NaN made +0, clamped to +-127 and rounded under
// the default round-to-nearest-even mode: the operations of the SSE2 form, lane for lane.
// Reached only on tier 2.
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "i8mm_internal.h"

void orv_avx512_quant_row_q8(const float* x, size_t k, int8_t* q, float* s) {
  const __m512 abs_mask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF));
  const __m512 lo = _mm512_set1_ps(-127.0f), hi = _mm512_set1_ps(127.0f);
  for (size_t b = 0; b < k / 256; ++b) {
    const float* xb = x + b * 256;
    __m512 m = _mm512_setzero_ps();
#pragma GCC unroll 16
    for (int i = 0; i < 256; i += 16) m = _mm512_max_ps(_mm512_and_ps(_mm512_loadu_ps(xb + i), abs_mask), m);
    const float amax = _mm512_reduce_max_ps(m);
    const float scale = amax / 127.0f;
    const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
    s[b] = scale;
    const __m512 inv16 = _mm512_set1_ps(inv);
#pragma GCC unroll 4
    for (int i = 0; i < 256; i += 16) {
      __m512 v = _mm512_mul_ps(inv16, _mm512_loadu_ps(xb + i));
      v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, v, _CMP_ORD_Q), v);
      const __m512i c = _mm512_cvtps_epi32(_mm512_min_ps(_mm512_max_ps(v, lo), hi));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + b * 256 + i), _mm512_cvtepi32_epi8(c));
    }
  }
}
