// Int8 packs of Q4_K, Q5_K and Q6_K rows whose codes are derived from the file's blocks
// on use (AVX-512 BW/VNNI with F16C; tier 2 only). A pack block of 256 values is one
// K-quant block; its code for a value is the weight quantiser's: the block's
// dequantised value times inv = 1 / scale (0 for scale 0), NaN made 0, clamped to
// +-127, rounded to the nearest even.
//  - Q4_K and Q5_K: within a sub-block of 32 values the value d * sc * q - dmin * m
//    depends only on q (16 or 32 possibilities), so every possible code of the block is
//    computed at once and the codes are looked up with byte shuffles.
//  - Q6_K: the 16-value sub-blocks have 64 possible values each, more than their
//    values, so the codes are computed value by value; four vectors of sixteen codes
//    are packed to bytes in an order that transposes the 4 x 4 double words of each 64,
//    and the activation (or the stored row) takes the same transposition.
// Plain blocks (finite f16 scales, the pack block's scale 0 or normal with a finite
// inverse) have no NaN product and no looked-up product beyond +-127.5 (each value lies
// within the block's largest magnitude), so they skip the NaN and clamp steps: the rule
// gives the same codes. Table entries of values a block does not hold may be anything.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "i8mm_internal.h"

namespace {

constexpr int kQkQ4 = 12, kQkQ5 = 13, kQkQ6 = 14;  // GGML type numbers

float qkF16(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

bool qkF16Finite(const uint8_t* p) { return (p[1] & 0x7C) != 0x7C; }

float qkInv(float scale) { return scale > 0.0f ? 1.0f / scale : 0.0f; }

bool qkScalePlain(float scale, float inv) { return scale == 0.0f || (scale >= 0x1p-126f && inv - inv == 0.0f); }

// The int32 codes of sixteen values under inv.
template <bool kPlain>
__attribute__((always_inline)) inline __m512i qkCodes32(__m512 inv, __m512 v) {
  __m512 t = _mm512_mul_ps(inv, v);
  if constexpr (!kPlain) {
    t = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(t, t, _CMP_ORD_Q), t);
    t = _mm512_min_ps(_mm512_max_ps(t, _mm512_set1_ps(-127.0f)), _mm512_set1_ps(127.0f));
  }
  return _mm512_cvtps_epi32(t);
}

// Four vectors of int32 codes (each within +-127 where it matters) as bytes: byte
// 16 L + 4 s + i is lane 4 L + i of vector s.
__attribute__((always_inline)) inline __m512i qkPackBytes(__m512i a, __m512i b, __m512i c, __m512i d) {
  return _mm512_packs_epi16(_mm512_packs_epi32(a, b), _mm512_packs_epi32(c, d));
}

// The 4 x 4 double-word transposition of every 64 bytes (its own inverse).
__attribute__((always_inline)) inline __m512i qkTranspose(__m512i v) {
  return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), v);
}

// The eight scales and mins of a Q4_K or Q5_K block: lanes 0 .. 7 hold d * sc[j], lanes
// 8 .. 15 dmin * m[j] (the dequantisation's products).
__attribute__((always_inline)) inline __m512 qkScaleMins(const uint8_t* blk) {
  uint32_t u[3];
  std::memcpy(u, blk + 4, 12);
  const uint32_t k6 = 0x3f3f3f3fu, k4 = 0x0f0f0f0fu, k2 = 0x03030303u;
  const uint32_t sc_lo = u[0] & k6, mn_lo = u[1] & k6;
  const uint32_t sc_hi = (u[2] & k4) | (((u[0] >> 6) & k2) << 4);
  const uint32_t mn_hi = ((u[2] >> 4) & k4) | (((u[1] >> 6) & k2) << 4);
  const __m128i b = _mm_setr_epi32(int(sc_lo), int(sc_hi), int(mn_lo), int(mn_hi));
  const __m512 f = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(b));
  const __m512 dd = _mm512_insertf32x8(_mm512_set1_ps(qkF16(blk)), _mm256_set1_ps(qkF16(blk + 2)), 1);
  return _mm512_mul_ps(dd, f);
}

// Low nibbles of 32 bytes in the low half, their high nibbles in the high half.
__attribute__((always_inline)) inline __m512i qkNibbles(const uint8_t* p) {
  const __m512i x = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  return _mm512_and_si512(_mm512_mask_srli_epi16(x, __mmask32(0xFFFF0000u), x, 4), _mm512_set1_epi8(0x0F));
}

// ---- Q4_K: 144-byte blocks (d, dmin, 12 bytes of scales, 128 bytes of nibbles) ------
struct QkQ4 {
  static constexpr int kBytes = 144;
  static constexpr bool kTransposed = false;
  static bool plain(const uint8_t* blk, float scale, float inv) {
    return qkScalePlain(scale, inv) && qkF16Finite(blk) && qkF16Finite(blk + 2);
  }
  // The 256 codes of the block as four vectors of 64, in value order.
  template <bool kPlain>
  __attribute__((always_inline)) static inline void codes(const uint8_t* blk, __m512 inv, __m512i w[4]) {
    const __m512 dm = qkScaleMins(blk);
    // Table h holds the codes of sub-blocks 4h .. 4h + 3, one per 128-bit lane: float
    // vector s, lane l, is sub-block 4h + l / 4 at q = 4 s + l % 4.
    __m512i tab[2];
    for (int h = 0; h < 2; ++h) {
      const __m512i lq = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
      const __m512 d = _mm512_permutexvar_ps(_mm512_add_epi32(lq, _mm512_set1_epi32(4 * h)), dm);
      const __m512 m = _mm512_permutexvar_ps(_mm512_add_epi32(lq, _mm512_set1_epi32(8 + 4 * h)), dm);
      __m512i c[4];
      for (int s = 0; s < 4; ++s) {
        const __m512 q = _mm512_add_ps(_mm512_setr_ps(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3),
                                       _mm512_set1_ps(float(4 * s)));
        c[s] = qkCodes32<kPlain>(inv, _mm512_sub_ps(_mm512_mul_ps(d, q), m));
      }
      tab[h] = qkPackBytes(c[0], c[1], c[2], c[3]);
    }
    // Pair p: 32 bytes of nibbles, sub-block 2p low, 2p + 1 high.
    for (int p = 0; p < 4; ++p) {
      const __m512i t = p % 2 == 0 ? _mm512_shuffle_i64x2(tab[p / 2], tab[p / 2], _MM_SHUFFLE(1, 1, 0, 0))
                                   : _mm512_shuffle_i64x2(tab[p / 2], tab[p / 2], _MM_SHUFFLE(3, 3, 2, 2));
      w[p] = _mm512_shuffle_epi8(t, qkNibbles(blk + 16 + 32 * p));
    }
  }
};

// ---- Q5_K: 176-byte blocks (d, dmin, scales, 32 bytes of high bits, 128 of nibbles) --
struct QkQ5 {
  static constexpr int kBytes = 176;
  static constexpr bool kTransposed = false;
  static bool plain(const uint8_t* blk, float scale, float inv) {
    return qkScalePlain(scale, inv) && qkF16Finite(blk) && qkF16Finite(blk + 2);
  }
  template <bool kPlain>
  __attribute__((always_inline)) static inline void codes(const uint8_t* blk, __m512 inv, __m512i w[4]) {
    const __m512 dm = qkScaleMins(blk);
    const __m512i hb = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 16)));
    for (int p = 0; p < 4; ++p) {
      // The table of pair p: lanes 0, 1 are sub-block 2p at q 0 .. 15 and 16 .. 31, lanes
      // 2, 3 sub-block 2p + 1. Float vector s, lane l: sub-block 2p + l / 8 at q = 16 *
      // (l / 4 % 2) + 4 s + l % 4.
      const __m512i lq = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
      const __m512 d = _mm512_permutexvar_ps(_mm512_add_epi32(lq, _mm512_set1_epi32(2 * p)), dm);
      const __m512 m = _mm512_permutexvar_ps(_mm512_add_epi32(lq, _mm512_set1_epi32(8 + 2 * p)), dm);
      __m512i c[4];
      for (int s = 0; s < 4; ++s) {
        const __m512 q = _mm512_add_ps(_mm512_setr_ps(0, 1, 2, 3, 16, 17, 18, 19, 0, 1, 2, 3, 16, 17, 18, 19),
                                       _mm512_set1_ps(float(4 * s)));
        c[s] = qkCodes32<kPlain>(inv, _mm512_sub_ps(_mm512_mul_ps(d, q), m));
      }
      const __m512i t = qkPackBytes(c[0], c[1], c[2], c[3]);
      const __m512i lo = _mm512_shuffle_i64x2(t, t, _MM_SHUFFLE(2, 2, 0, 0));
      const __m512i hi = _mm512_shuffle_i64x2(t, t, _MM_SHUFFLE(3, 3, 1, 1));
      const __m512i n = qkNibbles(blk + 48 + 32 * p);
      const __m512i sel = _mm512_mask_blend_epi64(0xF0, _mm512_set1_epi8(char(1 << (2 * p))),
                                                  _mm512_set1_epi8(char(2 << (2 * p))));
      w[p] = _mm512_mask_blend_epi8(_mm512_test_epi8_mask(hb, sel), _mm512_shuffle_epi8(lo, n),
                                    _mm512_shuffle_epi8(hi, n));
    }
  }
};

// ---- Q6_K: 210-byte blocks (128 bytes of nibbles, 64 of high bits, 16 scales, d) -----
struct QkQ6 {
  static constexpr int kBytes = 210;
  static constexpr bool kTransposed = true;
  static bool plain(const uint8_t* blk, float scale, float inv) {
    return qkScalePlain(scale, inv) && qkF16Finite(blk + 208);
  }
  // The codes of 64 values at a time, each 64 in the transposed order.
  template <bool kPlain>
  __attribute__((always_inline)) static inline void codes(const uint8_t* blk, __m512 inv, __m512i w[4]) {
    alignas(64) float ds[16];  // d * sc[j], the dequantisation's first product
    _mm512_store_ps(ds, _mm512_mul_ps(_mm512_set1_ps(qkF16(blk + 208)),
                                      _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 192))))));
    const __m512i m4 = _mm512_set1_epi8(0x0F), m30 = _mm512_set1_epi8(0x30), k32 = _mm512_set1_epi8(32);
    for (int h = 0; h < 2; ++h) {
      const __m512i ql = _mm512_loadu_si512(blk + 64 * h);
      const __m512i qh =
          _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 128 + 32 * h)));
      for (int c2 = 0; c2 < 2; ++c2) {
        // Values 64 c .. 64 c + 63 (c = 2h + c2): nibbles of ql (low for c2 = 0), two
        // high bits of qh (bits 0-1 then 2-3, or 4-5 then 6-7) moved to bits 4-5.
        const __m512i n = c2 == 0 ? _mm512_and_si512(ql, m4) : _mm512_and_si512(_mm512_srli_epi16(ql, 4), m4);
        const __m512i b =
            c2 == 0 ? _mm512_sllv_epi16(qh, _mm512_mask_blend_epi64(0xF0, _mm512_set1_epi16(4), _mm512_set1_epi16(2)))
                    : _mm512_mask_srli_epi16(qh, __mmask32(0xFFFF0000u), qh, 2);
        const __m512i q = _mm512_sub_epi8(_mm512_ternarylogic_epi32(n, b, m30, 0xF8), k32);
        const int c = 2 * h + c2;
        const __m128i x[4] = {_mm512_castsi512_si128(q), _mm512_extracti32x4_epi32(q, 1),
                              _mm512_extracti32x4_epi32(q, 2), _mm512_extracti32x4_epi32(q, 3)};
        __m512i v[4];
        for (int s = 0; s < 4; ++s) {
          const __m512 f = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(x[s]));
          v[s] = qkCodes32<kPlain>(inv, _mm512_mul_ps(_mm512_set1_ps(ds[4 * c + s]), f));
        }
        w[c] = qkPackBytes(v[0], v[1], v[2], v[3]);
      }
    }
  }
};

template <class Q>
__attribute__((always_inline)) inline void qkBlockCodes(const uint8_t* blk, float scale, __m512i w[4]) {
  const float inv = qkInv(scale);
  if (Q::plain(blk, scale, inv))
    Q::template codes<true>(blk, _mm512_set1_ps(inv), w);
  else
    Q::template codes<false>(blk, _mm512_set1_ps(inv), w);
}

template <class Q>
void qkRowsCodes(const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst) {
  const int nb = K / 256;
  const size_t rowBytes = size_t(nb) * Q::kBytes;
  for (int r = r0; r < r1; ++r) {
    const uint8_t* row = src + size_t(r) * rowBytes;
    int8_t* out = dst + size_t(r - r0) * K;
    for (int b = 0; b < nb; ++b) {
      __m512i w[4];
      qkBlockCodes<Q>(row + size_t(b) * Q::kBytes, scales[size_t(r) * nb + b], w);
      for (int j = 0; j < 4; ++j) {
        if constexpr (Q::kTransposed) w[j] = qkTranspose(w[j]);
        _mm512_storeu_si512(out + 256 * b + 64 * j, w[j]);
      }
    }
  }
}

// Lane k of the result is the sum of the 16 lanes of v[k].
__attribute__((always_inline)) inline __m512i qkReduce16(const __m512i* v) {
  __m512i u[8], w[4];
  for (int i = 0; i < 8; ++i)
    u[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(v[2 * i], v[2 * i + 1]),
                            _mm512_unpackhi_epi32(v[2 * i], v[2 * i + 1]));
  for (int i = 0; i < 4; ++i)
    w[i] = _mm512_add_epi32(_mm512_unpacklo_epi64(u[2 * i], u[2 * i + 1]),
                            _mm512_unpackhi_epi64(u[2 * i], u[2 * i + 1]));
  const __m512i z01 = _mm512_add_epi32(_mm512_shuffle_i32x4(w[0], w[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm512_shuffle_i32x4(w[0], w[1], _MM_SHUFFLE(3, 1, 3, 1)));
  const __m512i z23 = _mm512_add_epi32(_mm512_shuffle_i32x4(w[2], w[3], _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm512_shuffle_i32x4(w[2], w[3], _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm512_add_epi32(_mm512_shuffle_i32x4(z01, z23, _MM_SHUFFLE(2, 0, 2, 0)),
                          _mm512_shuffle_i32x4(z01, z23, _MM_SHUFFLE(3, 1, 3, 1)));
}

#define ORV_QK_DPBUSD(acc, u8, s8) __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u8), "v"(s8))

// Rows [nStart, nEnd) sixteen at a time, one lane per row: per block the rows' exact
// integer dots, then c = c + (float(dot) * act_scale[b]) * s in block order, the pack
// GEMV's float steps lane by lane.
template <class Q>
void qkGemv(const int8_t* act, const float* act_scale, const uint8_t* src, const float* scales, const int32_t* wsum,
            float* out, int K, int nStart, int nEnd) {
  const int nb = K / 256;
  const size_t rowBytes = size_t(nb) * Q::kBytes;
  const __m512i flip = _mm512_set1_epi8(int8_t(0x80)), ones = _mm512_set1_epi8(1);
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int r0 = nStart; r0 < nEnd; r0 += 16) {
    const int cnt = nEnd - r0 < 16 ? nEnd - r0 : 16;
    const __mmask16 live = __mmask16((1u << cnt) - 1);
    const uint8_t* rows = src + size_t(r0) * rowBytes;
    const float* rs = scales + size_t(r0) * nb;
    __m512i idx = _mm512_mullo_epi32(lanes, _mm512_set1_epi32(nb));
    __m512 c = _mm512_setzero_ps();
    alignas(64) __m512i dots[16], sums[16];
    for (int r = cnt; r < 16; ++r) dots[r] = sums[r] = _mm512_setzero_si512();
    for (int b = 0; b < nb; ++b) {
      __m512i a[4];
      for (int j = 0; j < 4; ++j) {
        a[j] = _mm512_xor_si512(_mm512_loadu_si512(act + 256 * b + 64 * j), flip);
        if constexpr (Q::kTransposed) a[j] = qkTranspose(a[j]);
      }
      for (int r = 0; r < cnt; ++r) {
        const uint8_t* blk = rows + size_t(r) * rowBytes + size_t(b) * Q::kBytes;
        _mm_prefetch(reinterpret_cast<const char*>(blk) + 2 * Q::kBytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(blk) + 2 * Q::kBytes + 64, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(blk) + 2 * Q::kBytes + 128, _MM_HINT_T0);
        if constexpr (Q::kBytes > 192)
          _mm_prefetch(reinterpret_cast<const char*>(blk) + 2 * Q::kBytes + 192, _MM_HINT_T0);
        __m512i w[4];
        qkBlockCodes<Q>(blk, rs[size_t(r) * nb + b], w);
        __m512i x = _mm512_setzero_si512();
        for (int j = 0; j < 4; ++j) ORV_QK_DPBUSD(x, a[j], w[j]);
        dots[r] = x;
        if (wsum == nullptr) {
          __m512i s = _mm512_setzero_si512();
          for (int j = 0; j < 4; ++j) ORV_QK_DPBUSD(s, ones, w[j]);
          sums[r] = s;
        }
      }
      // The exact integer dots: the shifted products less 128 x the code sums.
      const __m512i ws = wsum != nullptr ? _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), live, idx,
                                                                       wsum + size_t(r0) * nb + b, 4)
                                         : qkReduce16(sums);
      const __m512i d = _mm512_sub_epi32(qkReduce16(dots), _mm512_slli_epi32(ws, 7));
      const __m512 s = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), live, idx, rs + b, 4);
      c = _mm512_add_ps(c, _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(d), _mm512_set1_ps(act_scale[b])), s));
    }
    _mm512_mask_storeu_ps(out + r0, live, c);
  }
}

#undef ORV_QK_DPBUSD

}  // namespace

void orv_avx512_qk_codes(int type, const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst) {
  switch (type) {
    case kQkQ4: return qkRowsCodes<QkQ4>(src, scales, K, r0, r1, dst);
    case kQkQ5: return qkRowsCodes<QkQ5>(src, scales, K, r0, r1, dst);
    case kQkQ6: return qkRowsCodes<QkQ6>(src, scales, K, r0, r1, dst);
    default: return;
  }
}

void orv_avx512_qk_gemv(int type, const int8_t* act, const float* act_scale, const uint8_t* src, const float* scales,
                        const int32_t* wsum, float* out, int K, int nStart, int nEnd) {
  switch (type) {
    case kQkQ4: return qkGemv<QkQ4>(act, act_scale, src, scales, wsum, out, K, nStart, nEnd);
    case kQkQ5: return qkGemv<QkQ5>(act, act_scale, src, scales, wsum, out, K, nStart, nEnd);
    case kQkQ6: return qkGemv<QkQ6>(act, act_scale, src, scales, wsum, out, K, nStart, nEnd);
    default: return;
  }
}
