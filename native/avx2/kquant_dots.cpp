// AVX2 forms of engine::quant::dotQ4kQ8 and dotQ6kQ8. Only the integer sums of each
// group of values are vectorised, and they are exact: a product of a 4- or 6-bit value
// (taken unsigned) and a code is below 2^13, a pair of them fits 16 bits, and the pairs
// are summed in 32. The f32 terms are then added in the portable forms' order, so both
// forms give the same bits. Half-precision scales are widened by F16C (exact).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engine/quant.h"

namespace engine::quant::avx2 {

namespace {

// The sum of the eight 32-bit lanes.
std::int32_t sumLanes(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// The sum of the four 32-bit lanes.
std::int32_t sumLanes(__m128i s) {
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// Products of 32 unsigned bytes and 32 codes, summed in fours into eight 32-bit lanes
// (lane i holds values 4i .. 4i + 3).
__m256i dotFours(__m256i u, __m256i c) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(u, c), _mm256_set1_epi16(1));
}

// Rows are read once, front to back: the lines of a block kAhead bytes on are asked
// for now (a prefetch never faults, past the end included).
constexpr std::size_t kAhead = 1024;
inline void prefetchAhead(const std::uint8_t* blk, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; i += 64)
    _mm_prefetch(reinterpret_cast<const char*>(blk + kAhead + i), _MM_HINT_T0);
}

}  // namespace

float dotQ4kQ8(const std::uint8_t* w, std::size_t off, std::size_t in_len, const std::int8_t* codes,
               const float* scales, const std::int32_t* sums) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  float acc = 0.0f;
  const std::size_t nb = in_len / 256;
  for (std::size_t b = 0; b < nb; ++b) {
    const std::uint8_t* blk_p = w + off + b * 144;
    prefetchAhead(blk_p, 144);
    const float d = _cvtsh_ss(u16At(blk_p, 0));
    const float dmin = _cvtsh_ss(u16At(blk_p, 2));
    const std::uint8_t* sc = blk_p + 4;
    const std::uint8_t* qs = blk_p + 16;
    const std::int8_t* cb = codes + 256 * b;
    // Groups 2p and 2p + 1 share 32 bytes: the low nibbles are group 2p, the high 2p + 1.
    std::int32_t I[8];
    for (int p = 0; p < 4; ++p) {
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * p));
      const __m256i lo = _mm256_and_si256(q, low4);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
      const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + 64 * p));
      const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + 64 * p + 32));
      I[2 * p] = sumLanes(dotFours(lo, c0));
      I[2 * p + 1] = sumLanes(dotFours(hi, c1));
    }
    float blk = 0.0f;
    for (int j = 0; j < 8; ++j) {
      const ScaleMin a = unpackKsm(j, sc);
      blk = blk + ((d * static_cast<float>(a.sc)) * static_cast<float>(I[j]) -
                   (dmin * static_cast<float>(a.m)) * static_cast<float>(sums[8 * b + j]));
    }
    acc = acc + blk * scales[b];
  }
  return acc;
}

float dotQ6kQ8(const std::uint8_t* w, std::size_t off, std::size_t in_len, const std::int8_t* codes,
               const float* scales) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i two = _mm256_set1_epi8(0x03);
  const __m256i bias = _mm256_set1_epi8(32);
  float acc = 0.0f;
  const std::size_t nb = in_len / 256;
  for (std::size_t b = 0; b < nb; ++b) {
    const std::uint8_t* p = w + off + b * 210;
    prefetchAhead(p, 210);
    const std::uint8_t* ql = p;
    const std::uint8_t* qh = p + 128;
    const std::int8_t* sc = reinterpret_cast<const std::int8_t*>(p + 192);
    const float d = _cvtsh_ss(u16At(p, 208));
    const std::int8_t* cb = codes + 256 * b;
    // Integer sums of the 16 sub-blocks of 16 values. A value is u - 32 with u its six
    // bits, so a sub-block's sum is that of u * code less 32 times that of its codes.
    std::int32_t I[16];
    for (int n = 0; n < 2; ++n) {
      const __m256i l0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 64 * n));
      const __m256i l1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 64 * n + 32));
      const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qh + 32 * n));
      // Values 128n + 32g + l for g = 0 .. 3: low nibbles of l0 and l1, then their high
      // nibbles, each with two bits of h above.
      const __m256i u[4] = {
          _mm256_or_si256(_mm256_and_si256(l0, low4), _mm256_slli_epi16(_mm256_and_si256(h, two), 4)),
          _mm256_or_si256(_mm256_and_si256(l1, low4),
                          _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 2), two), 4)),
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), low4),
                          _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 4), two), 4)),
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), low4),
                          _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 6), two), 4)),
      };
      for (int g = 0; g < 4; ++g) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + 128 * n + 32 * g));
        const __m256i s = _mm256_sub_epi32(dotFours(u[g], c), dotFours(bias, c));
        I[8 * n + 2 * g] = sumLanes(_mm256_castsi256_si128(s));
        I[8 * n + 2 * g + 1] = sumLanes(_mm256_extracti128_si256(s, 1));
      }
    }
    float blk = 0.0f;
    for (int k = 0; k < 16; ++k) blk = blk + static_cast<float>(sc[k]) * static_cast<float>(I[k]);
    acc = acc + blk * (d * scales[b]);
  }
  return acc;
}

}  // namespace engine::quant::avx2

namespace engine::quant::avx2 {

namespace {

// Lane j of the result: the sum of the eight lanes of v[j] (exact in 32 bits).
__m256i laneSums8(const __m256i (&v)[8]) {
  const __m256i b0 = _mm256_hadd_epi32(_mm256_hadd_epi32(v[0], v[1]), _mm256_hadd_epi32(v[2], v[3]));
  const __m256i b1 = _mm256_hadd_epi32(_mm256_hadd_epi32(v[4], v[5]), _mm256_hadd_epi32(v[6], v[7]));
  return _mm256_add_epi32(_mm256_permute2x128_si256(b0, b1, 0x20), _mm256_permute2x128_si256(b0, b1, 0x31));
}

}  // namespace

void dotQ4kQ8Rows(const std::uint8_t* w, std::size_t off, std::size_t in_len, std::size_t rows,
                  const std::int8_t* codes, std::size_t code_stride, const float* scales, std::size_t scale_stride,
                  const std::int32_t* sums, std::size_t sum_stride, float* out, std::size_t out_stride) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  for (std::size_t t = 0; t < rows; ++t) out[t * out_stride] = 0.0f;
  const std::size_t nb = in_len / 256;
  for (std::size_t b = 0; b < nb; ++b) {
    const std::uint8_t* blk_p = w + off + b * 144;
    const float d = _cvtsh_ss(u16At(blk_p, 0));
    const float dmin = _cvtsh_ss(u16At(blk_p, 2));
    const std::uint8_t* qs = blk_p + 16;
    // The block's factors and values, once for every row.
    alignas(32) float fs[8], fm[8];
    for (int j = 0; j < 8; ++j) {
      const ScaleMin a = unpackKsm(j, blk_p + 4);
      fs[j] = d * static_cast<float>(a.sc);
      fm[j] = dmin * static_cast<float>(a.m);
    }
    const __m256 vs = _mm256_load_ps(fs), vm = _mm256_load_ps(fm);
    __m256i lo[4], hi[4];
    for (int p = 0; p < 4; ++p) {
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * p));
      lo[p] = _mm256_and_si256(q, low4);
      hi[p] = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
    }
    for (std::size_t t = 0; t < rows; ++t) {
      const std::int8_t* cb = codes + t * code_stride + 256 * b;
      __m256i v[8];
      for (int p = 0; p < 4; ++p) {
        v[2 * p] = dotFours(lo[p], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + 64 * p)));
        v[2 * p + 1] = dotFours(hi[p], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + 64 * p + 32)));
      }
      const __m256 I = _mm256_cvtepi32_ps(laneSums8(v));
      const __m256 S = _mm256_cvtepi32_ps(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + t * sum_stride + 8 * b)));
      // Each group's term rounds as in the one-row form; the terms are then added in order.
      alignas(32) float term[8];
      _mm256_store_ps(term, _mm256_sub_ps(_mm256_mul_ps(vs, I), _mm256_mul_ps(vm, S)));
      float blk = 0.0f;
      for (int j = 0; j < 8; ++j) blk = blk + term[j];
      float& acc = out[t * out_stride];
      acc = acc + blk * scales[t * scale_stride + b];
    }
  }
}

void dotQ6kQ8Rows(const std::uint8_t* w, std::size_t off, std::size_t in_len, std::size_t rows,
                  const std::int8_t* codes, std::size_t code_stride, const float* scales, std::size_t scale_stride,
                  float* out, std::size_t out_stride) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i two = _mm256_set1_epi8(0x03);
  const __m256i bias = _mm256_set1_epi8(32);
  // Sub-block sums come out of the lane sums as 0, 2, 4, 6, 1, 3, 5, 7: back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (std::size_t t = 0; t < rows; ++t) out[t * out_stride] = 0.0f;
  const std::size_t nb = in_len / 256;
  for (std::size_t b = 0; b < nb; ++b) {
    const std::uint8_t* p = w + off + b * 210;
    const std::uint8_t* ql = p;
    const std::uint8_t* qh = p + 128;
    const std::int8_t* sc = reinterpret_cast<const std::int8_t*>(p + 192);
    const float d = _cvtsh_ss(u16At(p, 208));
    const __m256 sc0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sc))));
    const __m256 sc1 =
        _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sc + 8))));
    __m256i u[8];  // values 128n + 32g + l, index 4n + g, six bits unsigned
    for (int n = 0; n < 2; ++n) {
      const __m256i l0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 64 * n));
      const __m256i l1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 64 * n + 32));
      const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qh + 32 * n));
      u[4 * n] = _mm256_or_si256(_mm256_and_si256(l0, low4), _mm256_slli_epi16(_mm256_and_si256(h, two), 4));
      u[4 * n + 1] = _mm256_or_si256(_mm256_and_si256(l1, low4),
                                     _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 2), two), 4));
      u[4 * n + 2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), low4),
                                     _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 4), two), 4));
      u[4 * n + 3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), low4),
                                     _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 6), two), 4));
    }
    for (std::size_t t = 0; t < rows; ++t) {
      const std::int8_t* cb = codes + t * code_stride + 256 * b;
      __m256i s[8];
      for (int k = 0; k < 8; ++k) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + 32 * k));
        s[k] = _mm256_sub_epi32(dotFours(u[k], c), dotFours(bias, c));
      }
      // Halves of s[k]: sub-blocks 2k and 2k + 1 (k = 4n + g).
      const __m256i h0 = _mm256_hadd_epi32(_mm256_hadd_epi32(s[0], s[1]), _mm256_hadd_epi32(s[2], s[3]));
      const __m256i h1 = _mm256_hadd_epi32(_mm256_hadd_epi32(s[4], s[5]), _mm256_hadd_epi32(s[6], s[7]));
      alignas(32) float prod[16];
      _mm256_store_ps(prod, _mm256_mul_ps(sc0, _mm256_cvtepi32_ps(_mm256_permutevar8x32_epi32(h0, order))));
      _mm256_store_ps(prod + 8, _mm256_mul_ps(sc1, _mm256_cvtepi32_ps(_mm256_permutevar8x32_epi32(h1, order))));
      float blk = 0.0f;
      for (int k = 0; k < 16; ++k) blk = blk + prod[k];
      float& acc = out[t * out_stride];
      acc = acc + blk * (d * scales[t * scale_stride + b]);
    }
  }
}

}  // namespace engine::quant::avx2
