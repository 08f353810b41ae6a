// Int8 packs of Q4_0 rows whose codes are derived from the file's blocks on use
// (AVX-512 BW/VNNI with F16C; tier 2 only). A pack block of 256 values is eight Q4_0
// blocks; its code for a value is the weight quantiser's: the value float(n - 8) * d,
// times the block's inv = 1 / scale (0 for scale 0), NaN made 0, clamped to +-127,
// rounded to the nearest even. Within a Q4_0 block the value depends only on the
// nibble, so the sixteen possible codes are computed at once and looked up.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "i8mm_internal.h"

namespace {

#include "pack_scale.inc"

constexpr int kBlockBytes = 18;  // f16 scale, 16 bytes of nibbles

// The codes of nibbles 0 .. 15 of one Q4_0 block under the pack block's inv. Plain:
// the block scales are finite and the pack block's scale is 0 (inv 0) or a normal
// number with a finite inverse, so every product inv * value is finite and, the value
// lying within the pack block's largest magnitude, within a few units in the last
// place of 127: no NaN to clear and nothing to clamp (the rule gives the same codes).
template <bool kPlain>
__m128i codeTable(const uint8_t* blk, __m512 inv) {
  uint16_t h;
  std::memcpy(&h, blk, 2);
  const __m512 nm8 = _mm512_setr_ps(-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7);
  const __m512 v = _mm512_mul_ps(nm8, _mm512_set1_ps(_cvtsh_ss(h)));
  __m512 t = _mm512_mul_ps(inv, v);
  if constexpr (!kPlain) {
    t = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(t, t, _CMP_ORD_Q), t);
    t = _mm512_min_ps(_mm512_max_ps(t, _mm512_set1_ps(-127.0f)), _mm512_set1_ps(127.0f));
  }
  return _mm512_cvtepi32_epi8(_mm512_cvtps_epi32(t));
}

// The 32 codes of one Q4_0 block: value i < 16 from the low nibble of byte i, value
// 16 + i from its high nibble.
template <bool kPlain>
__m256i blockCodes(const uint8_t* blk, __m512 inv) {
  const __m128i lut = codeTable<kPlain>(blk, inv);
  const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 2));
  const __m128i m4 = _mm_set1_epi8(0x0F);
  const __m128i lo = _mm_shuffle_epi8(lut, _mm_and_si128(q, m4));
  const __m128i hi = _mm_shuffle_epi8(lut, _mm_and_si128(_mm_srli_epi16(q, 4), m4));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// The 256 codes of one pack block (eight Q4_0 blocks) to f(j, codes of block j); plain:
// the caller knows every block of the rows is plain.
template <class F>
void packBlock(const uint8_t* blk8, float scale, F&& f, bool plain = false) {
  const float inv = invOf(scale);
  const __m512 iv = _mm512_set1_ps(inv);
  if (plain || q40Plain(blk8, scale, inv)) {
    for (int j = 0; j < 8; ++j) f(j, blockCodes<true>(blk8 + j * kBlockBytes, iv));
  } else {
    for (int j = 0; j < 8; ++j) f(j, blockCodes<false>(blk8 + j * kBlockBytes, iv));
  }
}

}  // namespace

void orv_avx512_q40_codes(const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst) {
  const int nb = K / 256;
  const size_t rowBytes = size_t(K / 32) * kBlockBytes;
  for (int r = r0; r < r1; ++r) {
    const uint8_t* row = src + size_t(r) * rowBytes;
    int8_t* out = dst + size_t(r - r0) * K;
    for (int b = 0; b < nb; ++b)
      packBlock(row + size_t(8 * b) * kBlockBytes, scales[size_t(r) * nb + b], [&](int j, __m256i c) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 256 * b + 32 * j), c);
      });
  }
}

void orv_avx512_q40_gemv(const int8_t* act, const float* act_scale, const uint8_t* src, const float* scales,
                         const int32_t* wsum, float* out, int K, int nStart, int nEnd, int plain) {
  const int nb = K / 256;
  if (nb == 0) {
    for (int n = nStart; n < nEnd; ++n) out[n] = 0.0f;
    return;
  }
  const size_t rowBytes = size_t(K / 32) * kBlockBytes;
  const __m256i flip = _mm256_set1_epi8(int8_t(0x80)), ones = _mm256_set1_epi8(1);
  for (int n = nStart; n < nEnd; ++n) {
    const uint8_t* row = src + size_t(n) * rowBytes;
    float c = 0.0f;
    for (int b = 0; b < nb; ++b) {
      const float s = scales[size_t(n) * nb + b];
      const uint8_t* blk8 = row + size_t(8 * b) * kBlockBytes;
      _mm_prefetch(reinterpret_cast<const char*>(blk8) + 1024, _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(blk8) + 1088, _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(blk8) + 1152, _MM_HINT_T0);
      __m256i x = _mm256_setzero_si256(), ws = _mm256_setzero_si256();
      packBlock(blk8, s, [&](int j, __m256i w) {
        const __m256i a =
            _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(act + 256 * b + 32 * j)), flip);
        x = _mm256_dpbusd_epi32(x, a, w);
        if (wsum == nullptr) ws = _mm256_dpbusd_epi32(ws, ones, w);
      }, plain != 0);
      // The exact integer dot of the block: the shifted products less 128 x the
      // block's code sum.
      alignas(32) int32_t xl[8], wl[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(xl), x);
      _mm256_store_si256(reinterpret_cast<__m256i*>(wl), ws);
      int32_t dot = 0, sum = 0;
      for (int i = 0; i < 8; ++i) {
        dot += xl[i];
        sum += wl[i];
      }
      if (wsum != nullptr) sum = wsum[size_t(n) * nb + b];
      dot -= 128 * sum;
      c = c + (float(dot) * act_scale[b]) * s;
    }
    out[n] = c;
  }
}
