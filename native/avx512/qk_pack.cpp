// Int8 packs of Q4_K, Q5_K and Q6_K rows whose codes are derived from the file's blocks
// on use (AVX-512 BW/VNNI with F16C; tier 2 only). A pack block of 256 values is one
// K-quant block; its code for a value is the weight quantiser's: the block's
// dequantised value times inv = 1 / scale (0 for scale 0), NaN made 0, clamped to
// +-127, rounded to the nearest even.
//  - Q4_K and Q5_K: within a sub-block of 32 values the value d * sc * q - dmin * m
//    depends only on q (16 or 32 possibilities), so every possible code of the block is
//    computed at once and the codes are looked up with byte shuffles.
//  - Q6_K: the 16-value sub-blocks have 64 possible values each, more than their
//    values, so the codes are computed value by value, sixteen in each float vector
//    placed so that the packs to bytes give value order.
// Plain blocks (finite f16 scales, the pack block's scale 0 or normal with a finite
// inverse) have no NaN product and no looked-up product beyond +-127.5 (each value lies
// within the block's largest magnitude), so they skip the NaN and clamp steps: the rule
// gives the same codes. Table entries of values a block does not hold may be anything.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "aligned_scratch.h"
#include "gemv_internal.h"
#include "i8mm_internal.h"
#include "lane_sums.h"

namespace {

constexpr int kQkQ4 = 12, kQkQ5 = 13, kQkQ6 = 14;  // GGML type numbers

#include "pack_scale.inc"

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

// The eight scales and mins of a Q4_K or Q5_K block: lanes 0 .. 7 hold d * sc[j], lanes
// 8 .. 15 dmin * m[j] (the dequantisation's products).
__attribute__((always_inline)) inline __m512 qkScaleMins(const uint8_t* blk) {
  // x: d and dmin first.
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk));
  const __m512 f = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(q4kScaleMinBytes(blk)));
  const __m512 dd = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
                                          _mm512_castps128_ps512(_mm_cvtph_ps(x)));
  return _mm512_mul_ps(dd, f);
}

// The low and the high nibbles of 64 bytes.
__attribute__((always_inline)) inline void qkNibbles64(const uint8_t* p, __m512i& lo, __m512i& hi) {
  const __m512i x = _mm512_loadu_si512(p), m4 = _mm512_set1_epi8(0x0F);
  lo = _mm512_and_si512(x, m4);
  hi = _mm512_and_si512(_mm512_srli_epi16(x, 4), m4);
}

// Q4_K and Q5_K codes come as [sub-block 4g, 4g + 2] and [4g + 1, 4g + 3] (32 values
// each) for g = 0, 1: the values 0 .. 31 and 64 .. 95 of each 128, then 32 .. 63 and
// 96 .. 127. The same exchange of 128-bit lanes turns value order into that order and
// back.
__attribute__((always_inline)) inline void qkPairOrder(__m512i v[4]) {
  for (int g = 0; g < 2; ++g) {
    const __m512i a = v[2 * g], b = v[2 * g + 1];
    v[2 * g] = _mm512_shuffle_i64x2(a, b, _MM_SHUFFLE(1, 0, 1, 0));
    v[2 * g + 1] = _mm512_shuffle_i64x2(a, b, _MM_SHUFFLE(3, 2, 3, 2));
  }
}

// The int32 codes of table entries for R blocks: lane l of vector s is d * (qbase[l] +
// 4 s) - m with d and m lanes sub[l] and 8 + sub[l] of the block's qkScaleMins. d * q is
// exact in f32 (d = f16 * 6-bit scale, q at most 5 bits), so the fused multiply-subtract
// gives the dequantiser's rounded difference.
template <bool kPlain, int R>
__attribute__((always_inline)) inline void qkTable(const __m512* dm, __m512i sub, __m512 qbase, const __m512* inv,
                                                   __m512i (*c)[4]) {
  __m512 d[R], m[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    d[r] = _mm512_permutexvar_ps(sub, dm[r]);
    m[r] = _mm512_permutexvar_ps(_mm512_add_epi32(sub, _mm512_set1_epi32(8)), dm[r]);
  }
#pragma GCC unroll 4
  for (int s = 0; s < 4; ++s) {
    const __m512 q = _mm512_add_ps(qbase, _mm512_set1_ps(float(4 * s)));
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) c[r][s] = qkCodes32<kPlain>(inv[r], _mm512_fmsub_ps(d[r], q, m[r]));
  }
}

// Each type derives the codes of R blocks at once (R rows of a GEMV), every step for all
// R before the next, so that the independent work of R blocks lies side by side.

// ---- Q4_K: 144-byte blocks (d, dmin, 12 bytes of scales, 128 bytes of nibbles) ------
struct QkQ4 {
  static constexpr int kBytes = 144;
  static bool plain(const uint8_t* blk) { return f16Finite(blk) && f16Finite(blk + 2); }
  static void order(__m512i v[4]) { qkPairOrder(v); }
  // The 256 codes of each block as four vectors of 64, in pair order (qkPairOrder).
  template <bool kPlain, int R>
  __attribute__((always_inline)) static inline void codes(const uint8_t* const* blk, const __m512* inv,
                                                          __m512i (*w)[4]) {
    __m512 dm[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) dm[r] = qkScaleMins(blk[r]);
    // Table g holds the codes of sub-blocks 4g .. 4g + 3, one per 128-bit lane: float
    // vector s, lane l, is sub-block 4g + l / 4 at q = 4 s + l % 4.
#pragma GCC unroll 2
    for (int g = 0; g < 2; ++g) {
      __m512i c[R][4];
      qkTable<kPlain, R>(dm,
                         _mm512_add_epi32(_mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3),
                                          _mm512_set1_epi32(4 * g)),
                         _mm512_setr_ps(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3), inv, c);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const __m512i t = qkPackBytes(c[r][0], c[r][1], c[r][2], c[r][3]);
        // 64 bytes of nibbles: low ones are sub-blocks 4g and 4g + 2, high ones 4g + 1, 4g + 3.
        __m512i lo, hi;
        qkNibbles64(blk[r] + 16 + 64 * g, lo, hi);
        w[r][2 * g] = _mm512_shuffle_epi8(_mm512_shuffle_i64x2(t, t, _MM_SHUFFLE(2, 2, 0, 0)), lo);
        w[r][2 * g + 1] = _mm512_shuffle_epi8(_mm512_shuffle_i64x2(t, t, _MM_SHUFFLE(3, 3, 1, 1)), hi);
      }
    }
  }
};

// ---- Q5_K: 176-byte blocks (d, dmin, scales, 32 bytes of high bits, 128 of nibbles) --
struct QkQ5 {
  static constexpr int kBytes = 176;
  static bool plain(const uint8_t* blk) { return f16Finite(blk) && f16Finite(blk + 2); }
  static void order(__m512i v[4]) { qkPairOrder(v); }
  template <bool kPlain, int R>
  __attribute__((always_inline)) static inline void codes(const uint8_t* const* blk, const __m512* inv,
                                                          __m512i (*w)[4]) {
    __m512 dm[R];
    __m512i hb[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      dm[r] = qkScaleMins(blk[r]);
      hb[r] = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk[r] + 16)));
    }
#pragma GCC unroll 2
    for (int g = 0; g < 2; ++g) {
      __m512i nib[R][2];
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) qkNibbles64(blk[r] + 48 + 64 * g, nib[r][0], nib[r][1]);
#pragma GCC unroll 2
      for (int o = 0; o < 2; ++o) {
        // Sub-blocks j = 4g + o and j + 2: table lanes 0, 1 hold sub-block j at q 0 .. 15
        // and 16 .. 31, lanes 2, 3 sub-block j + 2. Float vector s, lane l: sub-block j +
        // 2 (l / 8) at q = 16 (l / 4 % 2) + 4 s + l % 4. The high bit of a value of
        // sub-block j is bit j of its qh byte.
        const int j = 4 * g + o;
        __m512i c[R][4];
        qkTable<kPlain, R>(dm,
                           _mm512_add_epi32(_mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2),
                                            _mm512_set1_epi32(j)),
                           _mm512_setr_ps(0, 1, 2, 3, 16, 17, 18, 19, 0, 1, 2, 3, 16, 17, 18, 19), inv, c);
        const __m512i sel = _mm512_mask_blend_epi64(0xF0, _mm512_set1_epi8(char(1 << j)),
                                                    _mm512_set1_epi8(char(4 << j)));
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
          const __m512i t = qkPackBytes(c[r][0], c[r][1], c[r][2], c[r][3]);
          const __m512i n = nib[r][o];
          w[r][2 * g + o] =
              _mm512_mask_blend_epi8(_mm512_test_epi8_mask(hb[r], sel),
                                     _mm512_shuffle_epi8(_mm512_shuffle_i64x2(t, t, _MM_SHUFFLE(2, 2, 0, 0)), n),
                                     _mm512_shuffle_epi8(_mm512_shuffle_i64x2(t, t, _MM_SHUFFLE(3, 3, 1, 1)), n));
        }
      }
    }
  }
};

// ---- Q6_K: 210-byte blocks (128 bytes of nibbles, 64 of high bits, 16 scales, d) -----
struct QkQ6 {
  static constexpr int kBytes = 210;
  static bool plain(const uint8_t* blk) { return f16Finite(blk + 208); }
  static void order(__m512i*) {}
  // The codes of 64 values at a time, in value order. Float vector s, lane 4 L + i, is
  // value 16 L + 4 s + i of the 64 (sub-block L of them), so that the packs to bytes
  // give value order. A value's unsigned 6-bit q lands in the low byte of 0x4B400000,
  // the float 2^23 + 2^22 + q, and less 2^23 + 2^22 + 32 that is q - 32, exactly.
  template <bool kPlain, int R>
  __attribute__((always_inline)) static inline void codes(const uint8_t* const* blk, const __m512* inv,
                                                          __m512i (*w)[4]) {
    __m512 ds[R];  // d * sc[j], the dequantisation's first product
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
      ds[r] = _mm512_mul_ps(_mm512_set1_ps(f16At(blk[r] + 208)),
                            _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk[r] + 192)))));
    const __m512i m4 = _mm512_set1_epi8(0x0F), m30 = _mm512_set1_epi8(0x30);
    const __m512i magic = _mm512_set1_epi32(0x4B400000);
    const __m512 bias = _mm512_set1_ps(12582944.0f);  // 2^23 + 2^22 + 32
    const __mmask64 low = 0x1111111111111111ull;
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
#pragma GCC unroll 2
      for (int c2 = 0; c2 < 2; ++c2) {
        // Values 64 c .. 64 c + 63 (c = 2h + c2): nibbles of ql (low for c2 = 0), two
        // high bits of qh (bits 0-1 then 2-3, or 4-5 then 6-7) moved to bits 4-5.
        const int c = 2 * h + c2;
        __m512i v[R][4];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
          const __m512i ql = _mm512_loadu_si512(blk[r] + 64 * h);
          const __m512i qh =
              _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk[r] + 128 + 32 * h)));
          const __m512i n = c2 == 0 ? _mm512_and_si512(ql, m4) : _mm512_and_si512(_mm512_srli_epi16(ql, 4), m4);
          const __m512i b =
              c2 == 0
                  ? _mm512_sllv_epi16(qh, _mm512_mask_blend_epi64(0xF0, _mm512_set1_epi16(4), _mm512_set1_epi16(2)))
                  : _mm512_mask_srli_epi16(qh, __mmask32(0xFFFF0000u), qh, 2);
          const __m512i q = _mm512_ternarylogic_epi32(n, b, m30, 0xF8);
          // Lane L's sub-block scale, four times.
          const __m512 d = _mm512_permutexvar_ps(
              _mm512_add_epi32(_mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3),
                               _mm512_set1_epi32(4 * c)),
              ds[r]);
#pragma GCC unroll 4
          for (int s = 0; s < 4; ++s) {
            // Dword i of each 128-bit lane takes byte 4 s + i of that lane.
            const __m512i sel = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3),
                                                 _mm512_set1_epi32(4 * s));
            const __m512 f = _mm512_sub_ps(_mm512_castsi512_ps(_mm512_mask_shuffle_epi8(magic, low, q, sel)), bias);
            v[r][s] = qkCodes32<kPlain>(inv[r], _mm512_mul_ps(d, f));
          }
        }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) w[r][c] = qkPackBytes(v[r][0], v[r][1], v[r][2], v[r][3]);
      }
    }
  }
};

// The codes of R blocks in the type's order (invOf(scale) in inv); plain: every block of
// the pack is plain.
template <class Q, int R>
__attribute__((always_inline)) inline void qkBlockCodes(const uint8_t* const* blk, const float* scale,
                                                        const float* inv, bool plain, __m512i (*w)[4]) {
  __m512 iv[R];
  bool all = plain;
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    iv[r] = _mm512_set1_ps(inv[r]);
    if (!plain) all = (r == 0 || all) && scalePlain(scale[r], inv[r]) && Q::plain(blk[r]);
  }
  if (all)
    Q::template codes<true, R>(blk, iv, w);
  else
    Q::template codes<false, R>(blk, iv, w);
}

// Bytes ahead of the units in work that are fetched: the rows are read as one stream.
constexpr int kQkPrefetch = 2048;

// The lines of units i and i + 1 at p, kQkPrefetch bytes on, fetched.
template <class Q>
__attribute__((always_inline)) inline void qkPrefetchPair(const uint8_t* p, size_t i) {
  const char* f = reinterpret_cast<const char*>(p) + kQkPrefetch + i * Q::kBytes;
#pragma GCC unroll 8
  for (int l = 0; l < (2 * Q::kBytes + 63) / 64; ++l) _mm_prefetch(f + 64 * l, _MM_HINT_T0);
}

// The codes of rows [r0, r1) in value order: their units (one K-quant block and one
// pack block each) as one stream in memory order, two side by side.
template <class Q>
void qkRowsCodes(const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst, bool plain) {
  const size_t nb = size_t(K / 256), u0 = size_t(r0) * nb, n = size_t(r1 - r0) * nb;
  const uint8_t* p = src + u0 * Q::kBytes;
  const float* sc = scales + u0;
  for (size_t i = 0; i < n; i += 2) {
    qkPrefetchPair<Q>(p, i);
    const bool pair = i + 1 < n;
    const uint8_t* blk[2] = {p + i * Q::kBytes, p + (pair ? i + 1 : i) * Q::kBytes};
    const float inv[2] = {invOf(sc[i]), pair ? invOf(sc[i + 1]) : 0.0f};
    __m512i w[2][4];
    if (pair)
      qkBlockCodes<Q, 2>(blk, sc + i, inv, plain, w);
    else
      qkBlockCodes<Q, 1>(blk, sc + i, inv, plain, w);
#pragma GCC unroll 2
    for (int r = 0; r < 2; ++r) {
      if (r == 1 && !pair) break;
      Q::order(w[r]);
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) _mm512_storeu_si512(dst + 256 * (i + r) + 64 * j, w[r][j]);
    }
  }
}

// Lane k of the result is the sum of the 16 lanes of v[k].
__attribute__((always_inline)) inline __m512i qkReduce16(const __m512i* v) {
  __m512i u[8], w[4];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i)
    u[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(v[2 * i], v[2 * i + 1]),
                            _mm512_unpackhi_epi32(v[2 * i], v[2 * i + 1]));
#pragma GCC unroll 4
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

// The exact integer dot of one unit's codes w with the activation's block a (both in the
// type's order, the activation shifted to unsigned), and the codes' sum when wanted.
template <bool kSums>
__attribute__((always_inline)) inline void qkUnitDot(const __m512i* a, const __m512i* w, __m512i& dot, __m512i& sum) {
  __m512i x = _mm512_setzero_si512(), y = _mm512_setzero_si512();
  ORV_QK_DPBUSD(x, a[0], w[0]);
  ORV_QK_DPBUSD(y, a[1], w[1]);
  ORV_QK_DPBUSD(x, a[2], w[2]);
  ORV_QK_DPBUSD(y, a[3], w[3]);
  dot = _mm512_add_epi32(x, y);
  if constexpr (kSums) {
    const __m512i ones = _mm512_set1_epi8(1);
    __m512i t = _mm512_setzero_si512();
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) ORV_QK_DPBUSD(t, ones, w[j]);
    sum = t;
  }
}

// Rows [nStart, nEnd) as one stream of units in memory order (a unit is one K-quant
// block and one pack block), sixteen at a time: the codes of two units side by side
// (their steps are long dependent chains), each unit's met by the activation in
// registers; the sixteen units' exact integer dots reduced together; then each row's
// c = c + (float(dot) * act_scale[b]) * s in block order, the pack GEMV's float steps.
template <class Q, bool kWsum>
void qkGemv(const int8_t* act, const float* act_scale, const uint8_t* src, const float* scales, const int32_t* wsum,
            float* out, int K, int nStart, int nEnd, bool plain) {
  const int nb = K / 256;
  thread_local AlignedScratch actBuf, asBuf;
  __m512i* ap = actBuf.get<__m512i>(size_t(4) * nb);
  float* asRep = asBuf.get<float>(size_t(nb) + 16);
  const __m512i flip = _mm512_set1_epi8(int8_t(0x80));
  for (int b = 0; b < nb; ++b) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) ap[4 * b + j] = _mm512_xor_si512(_mm512_loadu_si512(act + 256 * b + 64 * j), flip);
    Q::order(ap + 4 * b);
  }
  for (int j = 0; j < nb + 16; ++j) asRep[j] = act_scale[j % nb];
  __m512i pick[8];
  const bool rowsWhole = rowPicks(nb, pick);
  const long u1 = long(nEnd) * nb;
  int row = nStart, bm = 0;
  float cm = 0.0f;
  for (long g = long(nStart) * nb; g < u1; g += 16) {
    const int cnt = u1 - g < 16 ? int(u1 - g) : 16;
    const __mmask16 live = __mmask16((1u << cnt) - 1);
    const uint8_t* p = src + size_t(g) * Q::kBytes;
    _mm_prefetch(reinterpret_cast<const char*>(scales + g + kQkPrefetch / Q::kBytes), _MM_HINT_T0);
    if constexpr (kWsum) _mm_prefetch(reinterpret_cast<const char*>(wsum + g + kQkPrefetch / Q::kBytes), _MM_HINT_T0);
    // The units' scales and inverses (1 / scale, 0 for scale 0).
    const __m512 s = _mm512_maskz_loadu_ps(live, scales + g);
    alignas(64) float sv[16], iv[16];
    _mm512_store_ps(sv, s);
    _mm512_store_ps(iv, _mm512_maskz_div_ps(_mm512_cmp_ps_mask(s, _mm512_setzero_ps(), _CMP_GT_OQ),
                                            _mm512_set1_ps(1.0f), s));
    const int bb0 = int(g % nb);
    int bb = bb0;
    __m512i dots[16], sums[16];
#pragma GCC unroll 1
    for (int i = 0; i < 16; i += 2) {
      if (i >= cnt) {
        dots[i] = dots[i + 1] = sums[i] = sums[i + 1] = _mm512_setzero_si512();
        continue;
      }
      qkPrefetchPair<Q>(p, size_t(i));
      const bool pair = i + 1 < cnt;
      const uint8_t* blk[2] = {p + size_t(i) * Q::kBytes, p + size_t(pair ? i + 1 : i) * Q::kBytes};
      __m512i w[2][4];
      if (pair)
        qkBlockCodes<Q, 2>(blk, sv + i, iv + i, plain, w);
      else
        qkBlockCodes<Q, 1>(blk, sv + i, iv + i, plain, w);
      qkUnitDot<!kWsum>(ap + 4 * bb, w[0], dots[i], sums[i]);
      if (++bb == nb) bb = 0;
      if (pair) {
        qkUnitDot<!kWsum>(ap + 4 * bb, w[1], dots[i + 1], sums[i + 1]);
        if (++bb == nb) bb = 0;
      } else {
        dots[i + 1] = sums[i + 1] = _mm512_setzero_si512();
      }
    }
    // The exact integer dots: the shifted products less 128 x the code sums.
    const __m512i ws = kWsum ? _mm512_maskz_loadu_epi32(live, wsum + g) : qkReduce16(sums);
    const __m512i d = _mm512_sub_epi32(qkReduce16(dots), _mm512_slli_epi32(ws, 7));
    if (rowsWhole)
      row = rowSums(d, asRep, s, cnt, nb, pick, row, out);
    else
      addBlockSums(d, asRep + bb0, s, cnt, nb, cm, bm, row, out);
  }
}

#undef ORV_QK_DPBUSD

}  // namespace

void orv_avx512_qk_codes(int type, const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst,
                         int plain) {
  switch (type) {
    case kQkQ4: return qkRowsCodes<QkQ4>(src, scales, K, r0, r1, dst, plain != 0);
    case kQkQ5: return qkRowsCodes<QkQ5>(src, scales, K, r0, r1, dst, plain != 0);
    case kQkQ6: return qkRowsCodes<QkQ6>(src, scales, K, r0, r1, dst, plain != 0);
    default: return;
  }
}

void orv_avx512_qk_gemv(int type, const int8_t* act, const float* act_scale, const uint8_t* src, const float* scales,
                        const int32_t* wsum, float* out, int K, int nStart, int nEnd, int plain) {
  switch (type) {
    case kQkQ4: return (wsum != nullptr ? qkGemv<QkQ4, true> : qkGemv<QkQ4, false>)(act, act_scale, src, scales, wsum,
                                                                                    out, K, nStart, nEnd, plain != 0);
    case kQkQ5: return (wsum != nullptr ? qkGemv<QkQ5, true> : qkGemv<QkQ5, false>)(act, act_scale, src, scales, wsum,
                                                                                    out, K, nStart, nEnd, plain != 0);
    case kQkQ6: return (wsum != nullptr ? qkGemv<QkQ6, true> : qkGemv<QkQ6, false>)(act, act_scale, src, scales, wsum,
                                                                                    out, K, nStart, nEnd, plain != 0);
    default: return;
  }
}
