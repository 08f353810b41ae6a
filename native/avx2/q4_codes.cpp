// Int8 pack codes derived from Q4_0 and Q4_K rows on tier 1 (AVX2, F16C): the codes
// orv_q40_codes and orv_qk_codes give, byte for byte. A code is the weight quantiser's:
// the block's dequantised value times the pack block's inv = 1 / scale (0 for scale 0),
// NaN made 0, clamped to +-127, rounded to the nearest even (CVTPS2DQ under the default
// rounding mode, as nearbyint). Within a Q4_0 block, and within a 32-value sub-block of
// Q4_K, the value depends only on the nibble, so the sixteen possible codes are computed
// and the codes are looked up with byte shuffles; the tables of two blocks (or
// sub-blocks) are made side by side, one per 128-bit lane.
// Plain pack blocks (finite f16 scales, the pack block's scale 0 or normal with a finite
// inverse) have no NaN product and no looked-up product beyond +-127.5 (each value lies
// within the pack block's largest magnitude), so they skip the NaN and clamp steps: the
// rule gives the same codes. Table entries of nibbles a block does not hold may be
// anything; they are never looked up.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "i8mm_internal.h"

namespace {

#include "pack_scale.inc"

// The int32 codes of eight values under inv.
template <bool kPlain>
__attribute__((always_inline)) inline __m256i codes8(__m256 inv, __m256 v) {
  __m256 t = _mm256_mul_ps(inv, v);
  if constexpr (!kPlain) {
    t = _mm256_and_ps(t, _mm256_cmp_ps(t, t, _CMP_ORD_Q));
    t = _mm256_min_ps(_mm256_max_ps(t, _mm256_set1_ps(-127.0f)), _mm256_set1_ps(127.0f));
  }
  return _mm256_cvtps_epi32(t);
}

// Two tables at once: lane 0 of every vector belongs to block (or sub-block) X, lane 1
// to Y. Stores the 64 looked-up codes of X at x and of Y at y: idx1 holds the indices of
// X's values 0 .. 15 in lane 0 and Y's in lane 1, idx2 those of values 16 .. 31.
__attribute__((always_inline)) inline void lookupPair(__m256i tab, __m256i idx1, __m256i idx2, int8_t* x,
                                                      int8_t* y) {
  const __m256i r1 = _mm256_shuffle_epi8(tab, idx1), r2 = _mm256_shuffle_epi8(tab, idx2);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(x), _mm256_castsi256_si128(r1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(x + 16), _mm256_castsi256_si128(r2));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm256_extracti128_si256(r1, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 16), _mm256_extracti128_si256(r2, 1));
}

// ---- Q4_0: 18-byte blocks (f16 d, 16 bytes of nibbles); value i < 16 from the low
// nibble of byte i, value 16 + i from its high nibble, float(n - 8) * d. The value of
// nibble 8 - j is the negation of nibble 8 + j's (float products are symmetric in sign),
// and so is its code (the clamp and ties-to-even rounding are symmetric too, and a NaN
// gives 0 either way): only the codes of j * d for j = 1 .. 8 are computed.
constexpr int kQ40Bytes = 18;

// The f16 scales of the eight Q4_0 blocks of a pack block as floats.
__attribute__((always_inline)) inline __m256 q40Scales(const uint8_t* blk8) {
  uint64_t lo = 0, hi = 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    uint16_t a, b;
    std::memcpy(&a, blk8 + j * kQ40Bytes, 2);
    std::memcpy(&b, blk8 + (j + 4) * kQ40Bytes, 2);
    lo |= uint64_t{a} << (16 * j);
    hi |= uint64_t{b} << (16 * j);
  }
  return _mm256_cvtph_ps(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
}

// Blocks 2 p and 2 p + 1 of a pack block (scales d8, inv) to out (64 codes).
template <bool kPlain>
__attribute__((always_inline)) inline void q40Pair(const uint8_t* blk8, __m256 d8, __m256 inv, int p, int8_t* out) {
  const __m256i sel = _mm256_setr_epi32(2 * p, 2 * p, 2 * p, 2 * p, 2 * p + 1, 2 * p + 1, 2 * p + 1, 2 * p + 1);
  const __m256 d = _mm256_permutevar8x32_ps(d8, sel);
  const __m256 j14 = _mm256_setr_ps(1, 2, 3, 4, 1, 2, 3, 4), j58 = _mm256_setr_ps(5, 6, 7, 8, 5, 6, 7, 8);
  // Per lane: the codes of j = 1 .. 8 as int16, then bytes [c1 .. c8, -c1 .. -c8].
  const __m256i c = _mm256_packs_epi32(codes8<kPlain>(inv, _mm256_mul_ps(j14, d)),
                                       codes8<kPlain>(inv, _mm256_mul_ps(j58, d)));
  const __m256i b = _mm256_packs_epi16(c, _mm256_sub_epi16(_mm256_setzero_si256(), c));
  // Nibble n: -c(8 - n) for n < 8, 0 for 8, c(n - 8) above.
  const __m256i order = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, -128, 0, 1, 2, 3, 4, 5, 6,  //
                                         15, 14, 13, 12, 11, 10, 9, 8, -128, 0, 1, 2, 3, 4, 5, 6);
  const __m256i tab = _mm256_shuffle_epi8(b, order);
  const uint8_t* x = blk8 + (2 * p) * kQ40Bytes + 2;
  const __m256i q = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + kQ40Bytes)), 1);
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  lookupPair(tab, _mm256_and_si256(q, m4), _mm256_and_si256(_mm256_srli_epi16(q, 4), m4), out + 64 * p,
             out + 64 * p + 32);
}

// ---- Q4_K: 144-byte blocks (f16 d and dmin, 12 bytes of 6-bit scales and mins, 128
// bytes of nibbles); sub-block j's value d * sc[j] * q - dmin * m[j], with the low
// nibbles of bytes 32 i .. 32 i + 31 for sub-block 2 i and their high nibbles for 2 i + 1.
constexpr int kQ4KBytes = 144;

template <bool kPlain>
__attribute__((always_inline)) inline void q4kBlock(const uint8_t* blk, __m256 inv, int8_t* out) {
  const uint8_t* q = blk + 16;
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk));
  const __m128i scm = q4kScaleMinBytes(blk);
  // The dequantisation's products d * sc[j] and dmin * m[j], rounded as it rounds them.
  // d * sc[j] * q is exact in f32 (an f16 times a 6-bit scale times a 4-bit q), so the
  // fused multiply-subtract rounds the same difference the dequantisation rounds.
  const __m128 dd = _mm_cvtph_ps(x);  // d, dmin
  const __m256 d8 = _mm256_mul_ps(_mm256_broadcastss_ps(dd), _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(scm)));
  const __m256 m8 = _mm256_mul_ps(_mm256_broadcastss_ps(_mm_movehdup_ps(dd)),
                                  _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(scm, 8))));
  const __m256i m4 = _mm256_set1_epi8(0x0F), shift = _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4);
  const __m256 q03 = _mm256_setr_ps(0, 1, 2, 3, 0, 1, 2, 3), q47 = _mm256_setr_ps(4, 5, 6, 7, 4, 5, 6, 7);
  const __m256 q8b = _mm256_setr_ps(8, 9, 10, 11, 8, 9, 10, 11), qcf = _mm256_setr_ps(12, 13, 14, 15, 12, 13, 14, 15);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    // Lane 0: sub-block 2 i, lane 1: 2 i + 1.
    const __m256i sel = _mm256_setr_epi32(2 * i, 2 * i, 2 * i, 2 * i, 2 * i + 1, 2 * i + 1, 2 * i + 1, 2 * i + 1);
    const __m256 d = _mm256_permutevar8x32_ps(d8, sel), m = _mm256_permutevar8x32_ps(m8, sel);
    const __m256i c0 = codes8<kPlain>(inv, _mm256_fmsub_ps(d, q03, m));
    const __m256i c1 = codes8<kPlain>(inv, _mm256_fmsub_ps(d, q47, m));
    const __m256i c2 = codes8<kPlain>(inv, _mm256_fmsub_ps(d, q8b, m));
    const __m256i c3 = codes8<kPlain>(inv, _mm256_fmsub_ps(d, qcf, m));
    const __m256i tab = _mm256_packs_epi16(_mm256_packs_epi32(c0, c1), _mm256_packs_epi32(c2, c3));
    // Lane 0 the low nibbles of bytes 0 .. 15 (or 16 .. 31), lane 1 their high nibbles.
    const __m256i x1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 32 * i)));
    const __m256i x2 =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 32 * i + 16)));
    lookupPair(tab, _mm256_and_si256(_mm256_srlv_epi32(x1, shift), m4),
               _mm256_and_si256(_mm256_srlv_epi32(x2, shift), m4), out + 64 * i, out + 64 * i + 32);
  }
}

// Bytes ahead of the block in hand that the derivations ask the memory for: rows stream
// from memory in decoding, and the table work leaves the loads too few in flight on
// their own to keep the memory busy.
constexpr int kPrefetchAhead = 1024;

}  // namespace

void orv_avx2_q40_codes(const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst, int plain) {
  const int nb = K / 256;
  const size_t rowBytes = size_t(K / 32) * kQ40Bytes;
  for (int r = r0; r < r1; ++r) {
    const uint8_t* row = src + size_t(r) * rowBytes;
    int8_t* out = dst + size_t(r - r0) * K;
    for (int b = 0; b < nb; ++b) {
      const float scale = scales[size_t(r) * nb + b];
      const float inv = invOf(scale);
      const __m256 iv = _mm256_set1_ps(inv);
      const uint8_t* blk8 = row + size_t(8 * b) * kQ40Bytes;
      for (int l = 0; l < 8 * kQ40Bytes; l += 64) _mm_prefetch(reinterpret_cast<const char*>(blk8 + kPrefetchAhead + l), _MM_HINT_T0);
      int8_t* o = out + 256 * b;
      const __m256 d8 = q40Scales(blk8);
      if (plain != 0 || q40Plain(blk8, scale, inv)) {
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p) q40Pair<true>(blk8, d8, iv, p, o);
      } else {
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p) q40Pair<false>(blk8, d8, iv, p, o);
      }
    }
  }
}

void orv_avx2_q4k_codes(const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst, int plain) {
  const int nb = K / 256;
  const size_t rowBytes = size_t(nb) * kQ4KBytes;
  for (int r = r0; r < r1; ++r) {
    const uint8_t* row = src + size_t(r) * rowBytes;
    int8_t* out = dst + size_t(r - r0) * K;
    for (int b = 0; b < nb; ++b) {
      const float scale = scales[size_t(r) * nb + b];
      const float inv = invOf(scale);
      const __m256 iv = _mm256_set1_ps(inv);
      const uint8_t* blk = row + size_t(b) * kQ4KBytes;
      for (int l = 0; l < kQ4KBytes; l += 64) _mm_prefetch(reinterpret_cast<const char*>(blk + kPrefetchAhead + l), _MM_HINT_T0);
      if (plain != 0 || (scalePlain(scale, inv) && f16Finite(blk) && f16Finite(blk + 2)))
        q4kBlock<true>(blk, iv, out + 256 * b);
      else
        q4kBlock<false>(blk, iv, out + 256 * b);
    }
  }
}
