// Int8 pack codes derived from Q4_0 and Q4_K rows on tier 1 (AVX2, F16C): the codes
// orv_q40_codes and orv_qk_codes give, byte for byte. A code is the weight quantiser's:
// the block's dequantised value times the pack block's inv = 1 / scale (0 for scale 0),
// NaN made 0, clamped to +-127, rounded to the nearest even (CVTPS2DQ under the default
// rounding mode, as nearbyint). Within a Q4_0 block, and within a 32-value sub-block of
// Q4_K, the value depends only on the nibble, so the sixteen possible codes are computed
// with two vectors of floats and the codes are looked up with byte shuffles.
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

float f16At(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

bool f16Finite(const uint8_t* p) { return (p[1] & 0x7C) != 0x7C; }

float invOf(float scale) { return scale > 0.0f ? 1.0f / scale : 0.0f; }

bool scalePlain(float scale, float inv) { return scale == 0.0f || (scale >= 0x1p-126f && inv - inv == 0.0f); }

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

// Sixteen int32 codes (entries 0 .. 7 in a, 8 .. 15 in b) as a table of sixteen bytes in
// both 128-bit lanes. Saturation only touches entries that are never looked up.
__attribute__((always_inline)) inline __m256i table16(__m256i a, __m256i b) {
  const __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);  // entries 0 .. 15 as int16
  const __m128i t = _mm_packs_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
  return _mm256_broadcastsi128_si256(t);
}

// ---- Q4_0: 18-byte blocks (f16 d, 16 bytes of nibbles); value i < 16 from the low
// nibble of byte i, value 16 + i from its high nibble, float(n - 8) * d.
constexpr int kQ40Bytes = 18;

template <bool kPlain>
__attribute__((always_inline)) inline void q40Block(const uint8_t* blk, __m256 inv, int8_t* out) {
  const __m256 d = _mm256_set1_ps(f16At(blk));
  const __m256 lo8 = _mm256_setr_ps(-8, -7, -6, -5, -4, -3, -2, -1), hi8 = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i lut =
      table16(codes8<kPlain>(inv, _mm256_mul_ps(lo8, d)), codes8<kPlain>(inv, _mm256_mul_ps(hi8, d)));
  const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 2));
  const __m256i idx =
      _mm256_and_si256(_mm256_set_m128i(_mm_srli_epi16(q, 4), q), _mm256_set1_epi8(0x0F));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_shuffle_epi8(lut, idx));
}

bool q40Plain(const uint8_t* blk8, float scale, float inv) {
  if (!scalePlain(scale, inv)) return false;
  for (int j = 0; j < 8; ++j)
    if (!f16Finite(blk8 + j * kQ40Bytes)) return false;
  return true;
}

// ---- Q4_K: 144-byte blocks (f16 d and dmin, 12 bytes of 6-bit scales and mins, 128
// bytes of nibbles); sub-block j's value d * sc[j] * q - dmin * m[j], with the low
// nibbles of bytes 32 i .. 32 i + 31 for sub-block 2 i and their high nibbles for 2 i + 1.
constexpr int kQ4KBytes = 144;

template <bool kPlain>
__attribute__((always_inline)) inline void q4kBlock(const uint8_t* blk, __m256 inv, int8_t* out) {
  const float d = f16At(blk), dmin = f16At(blk + 2);
  const uint8_t* s = blk + 4;
  const uint8_t* q = blk + 16;
  const __m256 lo8 = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7), hi8 = _mm256_setr_ps(8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  for (int i = 0; i < 4; ++i) {
    __m256i lut[2];
    for (int h = 0; h < 2; ++h) {
      const int j = 2 * i + h;
      int sc, mn;
      if (j < 4) {
        sc = s[j] & 63;
        mn = s[j + 4] & 63;
      } else {
        sc = (s[j + 4] & 0x0F) | ((s[j - 4] >> 6) << 4);
        mn = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
      }
      // The dequantisation's products, rounded as it rounds them; d1 * q is then the
      // same product and the difference the same difference.
      const float d1 = d * static_cast<float>(sc), m1 = dmin * static_cast<float>(mn);
      const __m256 dv = _mm256_set1_ps(d1), mv = _mm256_set1_ps(m1);
      lut[h] = table16(codes8<kPlain>(inv, _mm256_sub_ps(_mm256_mul_ps(dv, lo8), mv)),
                       codes8<kPlain>(inv, _mm256_sub_ps(_mm256_mul_ps(dv, hi8), mv)));
    }
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * i));
    const __m256i lo = _mm256_and_si256(x, m4), hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), m4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * i), _mm256_shuffle_epi8(lut[0], lo));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * i + 32), _mm256_shuffle_epi8(lut[1], hi));
  }
}

}  // namespace

void orv_avx2_q40_codes(const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst) {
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
      int8_t* o = out + 256 * b;
      if (q40Plain(blk8, scale, inv)) {
        for (int j = 0; j < 8; ++j) q40Block<true>(blk8 + j * kQ40Bytes, iv, o + 32 * j);
      } else {
        for (int j = 0; j < 8; ++j) q40Block<false>(blk8 + j * kQ40Bytes, iv, o + 32 * j);
      }
    }
  }
}

void orv_avx2_q4k_codes(const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst) {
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
      if (scalePlain(scale, inv) && f16Finite(blk) && f16Finite(blk + 2))
        q4kBlock<true>(blk, iv, out + 256 * b);
      else
        q4kBlock<false>(blk, iv, out + 256 * b);
    }
  }
}
