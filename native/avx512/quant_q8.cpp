// The int8 activation codes of kernels::quant_row_q8 sixteen values at a time: per block
// of 256 the largest magnitude (order-free; a NaN never wins: MAXPS returns its second
// operand, the running maximum, then), scale = amax / 127, inv = 1 / scale (0 for an
// all-zero block), codes = inv * x with NaN made +0, clamped to +-127 and rounded under
// the default round-to-nearest-even mode: the operations of the SSE2 form, lane for lane.
// Reached only on tier 2. Below it, the same for engine::quant::quantQ8 (its own
// rounding rule and the sums of every 32 codes).
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "i8mm_internal.h"

namespace {

// The scale of one block of 256 (stored in *scale) and its inverse: amax / 127 from the
// largest magnitude (order-free; a NaN never wins), 1 / scale, 0 for an all-zero block.
float blockInverse(const float* xb, float* scale) {
  const __m512 abs_mask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF));
  __m512 m = _mm512_setzero_ps();
#pragma GCC unroll 16
  for (int i = 0; i < 256; i += 16) m = _mm512_max_ps(_mm512_and_ps(_mm512_loadu_ps(xb + i), abs_mask), m);
  *scale = _mm512_reduce_max_ps(m) / 127.0f;
  return *scale > 0.0f ? 1.0f / *scale : 0.0f;
}

// quantQ8's codes of eight products (widened to double): floor(t + 0.5) clamped, NaN to 0.
__m256i codes8(__m256 t) {
  const __m512d v = _mm512_add_pd(_mm512_cvtps_pd(t), _mm512_set1_pd(0.5));
  __m512d c = _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  c = _mm512_max_pd(_mm512_min_pd(c, _mm512_set1_pd(127.0)), _mm512_set1_pd(-127.0));
  c = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(v, v, _CMP_ORD_Q), c);
  return _mm512_cvttpd_epi32(c);
}

}  // namespace

void orv_avx512_quant_row_q8(const float* x, size_t k, int8_t* q, float* s) {
  const __m512 lo = _mm512_set1_ps(-127.0f), hi = _mm512_set1_ps(127.0f);
  for (size_t b = 0; b < k / 256; ++b) {
    const float* xb = x + b * 256;
    const float inv = blockInverse(xb, s + b);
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

namespace {

// One block of 256 values to codes and scale as orv_avx512_quant_row_q8, and (sum
// non-null) the exact sum of its codes.
void packBlock(const float* x, int8_t* qb, float* scale, int32_t* sum) {
  orv_avx512_quant_row_q8(x, 256, qb, scale);
  if (sum == nullptr) return;
  __m512i acc = _mm512_setzero_si512();
#pragma GCC unroll 16
  for (int i = 0; i < 256; i += 16)
    acc = _mm512_add_epi32(acc, _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qb + i))));
  *sum = _mm512_reduce_add_epi32(acc);
}

}  // namespace

// Blocks of 256 values stored as eight Q8_0 blocks (34 bytes: an fp16 scale, 32 signed
// codes) to the codes, scales and sums of orv_avx512_quant_row_q8: each value is its
// code times the widened scale (both conversions and the product are exact, so the same
// floats as the portable dequantisation), gathered in a buffer and quantised by that
// very function; sums (when given) are the exact integer sums of each block's codes.
void orv_avx512_pack_q8_0(const uint8_t* src, size_t blocks, int8_t* q, float* s, int32_t* sums) {
  alignas(64) float buf[256];
  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* p = src + b * 8 * 34;
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const uint8_t* blk = p + j * 34;
      const __m512 d = _mm512_set1_ps(_cvtsh_ss(uint16_t(blk[0] | (blk[1] << 8))));
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 2));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 18));
      _mm512_store_ps(buf + 32 * j, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(lo)), d));
      _mm512_store_ps(buf + 32 * j + 16, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(hi)), d));
    }
    packBlock(buf, q + b * 256, s + b, sums == nullptr ? nullptr : sums + b);
  }
}

// The same for blocks of 256 plain values (kind 0: f32, 1: fp16, 2: bf16), widened
// exactly; a NaN's payload may differ from the portable widening, which no code, scale or
// sum depends on (a NaN is never the largest magnitude and its code is 0).
void orv_avx512_pack_wide(const uint8_t* src, int kind, size_t blocks, int8_t* q, float* s, int32_t* sums) {
  alignas(64) float buf[256];
  const size_t vbytes = kind == 0 ? 4 : 2;
  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* p = src + b * 256 * vbytes;
    const float* x = buf;
    if (kind == 0) {
      x = reinterpret_cast<const float*>(p);
      if ((reinterpret_cast<uintptr_t>(p) & 3) != 0) {
        std::memcpy(buf, p, sizeof buf);
        x = buf;
      }
    } else {
#pragma GCC unroll 4
      for (int i = 0; i < 256; i += 16) {
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * i));
        const __m512 v = kind == 1 ? _mm512_cvtph_ps(h)
                                   : _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
        _mm512_store_ps(buf + i, v);
      }
    }
    packBlock(x, q + b * 256, s + b, sums == nullptr ? nullptr : sums + b);
  }
}

// quantQ8: per 256-value block the largest magnitude (a NaN never taken), scale = amax /
// 127, codes floor(double(inv x) + 0.5) clamped to [-127, 127] (NaN to 0), and the sums
// of every 32 codes (exact integers, in any order).
void orv_avx512_quant_q8_sums(const float* x, size_t n, int8_t* codes, float* scales, int32_t* sums) {
  for (size_t b = 0; b < n / 256; ++b) {
    const float* xb = x + 256 * b;
    const float inv = blockInverse(xb, scales + b);
    const __m512 iv = _mm512_set1_ps(inv);
    for (int j = 0; j < 8; ++j) {
      __m512i acc = _mm512_setzero_si512();
      for (int h = 0; h < 32; h += 16) {
        const __m512 t = _mm512_mul_ps(iv, _mm512_loadu_ps(xb + 32 * j + h));
        const __m512i c = _mm512_inserti64x4(_mm512_castsi256_si512(codes8(_mm512_castps512_ps256(t))),
                                             codes8(_mm512_extractf32x8_ps(t, 1)), 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 256 * b + 32 * j + h), _mm512_cvtepi32_epi8(c));
        acc = _mm512_add_epi32(acc, c);
      }
      sums[8 * b + j] = _mm512_reduce_add_epi32(acc);
    }
  }
}
