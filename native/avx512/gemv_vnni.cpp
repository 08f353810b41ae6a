// Tier-2 GEMV kernels on AVX-512 BW/VNNI and F16C: interleaved K-quant groups, raw GGML
// blocks and int8 pack rows. Reached only through the table that native/gemv.cpp hands
// out on tier 2; everything but that table's accessor has internal linkage.
//
// Integer parts are exact (unsigned-by-signed dot products; signed weights meet the
// activation shifted by +128 and are corrected with their own sums). Float steps follow
// the portable implementations (native/gemv_scalar.cpp) operation by operation, so a
// block's sub-block terms are added one after another, never as a tree.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "gemv_internal.h"
#include "lane_sums.h"

namespace {

uint16_t ld16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
float h2f(const uint8_t* p) { return _cvtsh_ss(ld16(p)); }

__m512i ld512(const void* p) { return _mm512_loadu_si512(p); }
__m256i ld256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
__m128i ld128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

__m512i dp(__m512i acc, __m512i u8, __m512i s8) { return _mm512_dpbusd_epi32(acc, u8, s8); }

// a_i = [x | y] (two 256-bit halves of eight dwords): the result's dword j holds, in
// order, the totals x0, x1, x2, x3, y0, y1, y2, y3.
__m256i halfSums(__m512i a0, __m512i a1, __m512i a2, __m512i a3) {
  const __m512i c = laneSums(a0, a1, a2, a3);
  const __m512i e = _mm512_add_epi32(c, _mm512_shuffle_i32x4(c, c, _MM_SHUFFLE(2, 3, 0, 1)));
  const __m256i f = _mm512_castsi512_si256(_mm512_shuffle_i32x4(e, e, _MM_SHUFFLE(2, 0, 2, 0)));
  // f = [x0, x1, x2, x3, y0, y1, y2, y3] after the lane sums: lane 0 of e holds x0..x3.
  return f;
}

// bs + t lane 0 + lane 1 + lane 2 + lane 3, one addition after the other.
__m128 addLanes(__m128 bs, __m512 t) {
  bs = _mm_add_ps(bs, _mm512_castps512_ps128(t));
  bs = _mm_add_ps(bs, _mm512_extractf32x4_ps(t, 1));
  bs = _mm_add_ps(bs, _mm512_extractf32x4_ps(t, 2));
  return _mm_add_ps(bs, _mm512_extractf32x4_ps(t, 3));
}

float addSeq(float bs, const float* t, int n) {
  for (int i = 0; i < n; ++i) bs = bs + t[i];
  return bs;
}

// Permutation indices, loaded inside the kernels (a namespace-scope vector constant
// would need a start-up initialiser built with these flags).
alignas(64) constexpr int32_t kIdxLoA[16] = {0, 0, 0, 0, 2, 2, 2, 2, 4, 4, 4, 4, 6, 6, 6, 6};
alignas(64) constexpr int32_t kIdxHiA[16] = {1, 1, 1, 1, 3, 3, 3, 3, 5, 5, 5, 5, 7, 7, 7, 7};
alignas(64) constexpr int32_t kIdxRepA[16] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
// Natural 16-value unit order from laneSums (unit 4i + L sits at lane 4L + i).
alignas(64) constexpr int32_t kIdxTA[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
#define kIdxLo _mm512_load_si512(kIdxLoA)
#define kIdxHi _mm512_load_si512(kIdxHiA)
#define kIdxRep _mm512_load_si512(kIdxRepA)
#define kIdxT _mm512_load_si512(kIdxTA)

// Q4_K / Q5_K 6-bit scales and minimums of the eight sub-blocks, as 8 bytes each
// (GGML's packing: sub-blocks 0-3 in the low six bits of bytes 0-3 and 4-7, sub-blocks
// 4-7 from the nibbles of bytes 8-11 and the top two bits of bytes 0-3 and 4-7).
// Returned as bytes 0-7 (scales) and 8-15 (minimums), built in one vector from the first
// 16 bytes at q (the 12 scale bytes and 4 bytes after them, still inside the block).
__m128i unpackScales(const uint8_t* q) {
  const __m128i u = ld128(q);
  // a: bytes 0-3 twice, then 4-7 twice; n: bytes 8-11 four times.
  const __m128i a = _mm_shuffle_epi8(u, _mm_setr_epi8(0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7));
  const __m128i n = _mm_shuffle_epi8(u, _mm_setr_epi8(8, 9, 10, 11, 8, 9, 10, 11, 8, 9, 10, 11, 8, 9, 10, 11));
  // Low nibbles for the scales, high nibbles for the minimums, and the top two bits of
  // bytes 0-7 moved to bits 4-5.
  const __m128i nib = _mm_and_si128(_mm_srlv_epi64(n, _mm_set_epi64x(4, 0)), _mm_set1_epi8(0x0F));
  const __m128i top = _mm_or_si128(nib, _mm_and_si128(_mm_srli_epi16(a, 2), _mm_set1_epi8(0x30)));
  return _mm_blend_epi32(_mm_and_si128(a, _mm_set1_epi8(0x3F)), top, 0b1010);
}

// ---- interleaved Q4_K / Q5_K -----------------------------------------------------------
// The interleaved copies are read once per product as one stream per worker: each block
// asks for the bytes this far ahead of it (prefetches never fault past the end), which
// keeps more of the stream in flight than the hardware prefetcher alone.
constexpr int kStreamAhead = 2048;
// The short fixed loops of the group kernels are unrolled: rolled, their arrays of
// unpacked weights and partial sums went through the stack and one core streamed about a
// third fewer bytes.

template <int MM, bool FIVE>
void groupK45(const uint8_t* base, const int8_t* act, const float* as, const int32_t* asum, float* out, long outStride,
              int K, int g) {
  constexpr int kBytes = FIVE ? 736 : 608;
  const int nb = K / 256;
  const __m512i m4 = _mm512_set1_epi8(0x0F), one = _mm512_set1_epi8(1);
  const __m512i bitSel = _mm512_set1_epi64(0x8040201008040201ll);
  const __m512i pickLo = _mm512_set_epi64(0x0D0D0D0D0D0D0D0Dll, 0x0C0C0C0C0C0C0C0Cll, 0x0909090909090909ll,
                                          0x0808080808080808ll, 0x0505050505050505ll, 0x0404040404040404ll,
                                          0x0101010101010101ll, 0x0000000000000000ll);
  const __m512i pickHi = _mm512_add_epi8(pickLo, _mm512_set1_epi8(2));
  __m128 acc[MM];
  for (int m = 0; m < MM; ++m) acc[m] = _mm_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    const uint8_t* blk = base + size_t(b) * kBytes;
#pragma GCC unroll 16
    for (int c = 0; c < kBytes; c += 64)
      _mm_prefetch(reinterpret_cast<const char*>(blk + kStreamAhead + c), _MM_HINT_T0);
    const __m512 d4 = _mm512_broadcast_f32x4(_mm_loadu_ps(reinterpret_cast<const float*>(blk)));
    const __m512 n4 = _mm512_broadcast_f32x4(_mm_loadu_ps(reinterpret_cast<const float*>(blk + 16)));
    const __m512 dsc0 = _mm512_mul_ps(d4, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(ld128(blk + 32))));
    const __m512 dsc1 = _mm512_mul_ps(d4, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(ld128(blk + 48))));
    const __m512 dmn0 = _mm512_mul_ps(n4, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(ld128(blk + 64))));
    const __m512 dmn1 = _mm512_mul_ps(n4, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(ld128(blk + 80))));
    // Two halves of four sub-blocks each keep the unpacked weights in registers.
    __m512 t[2][MM];
#pragma GCC unroll 16
    for (int half = 0; half < 2; ++half) {
      __m512i lo[4], hi[4];
#pragma GCC unroll 16
      for (int i = 0; i < 4; ++i) {
        const int s = 4 * half + i;
        const __m512i w = ld512(blk + 96 + 64 * s);
        lo[i] = _mm512_and_si512(w, m4);
        hi[i] = _mm512_and_si512(_mm512_srli_epi16(w, 4), m4);
        if constexpr (FIVE) {
          // Byte j of chunk t takes bit j % 8 of area byte 4t + j/8 (low nibble) or
          // 4t + 2 + j/8 (high nibble).
          const __m512i area = _mm512_broadcast_i32x4(ld128(blk + 608 + 16 * s));
          // A selected bit becomes 1 (minimum with 1), then 16.
          const __m512i bl = _mm512_min_epu8(_mm512_and_si512(_mm512_shuffle_epi8(area, pickLo), bitSel), one);
          const __m512i bh = _mm512_min_epu8(_mm512_and_si512(_mm512_shuffle_epi8(area, pickHi), bitSel), one);
          lo[i] = _mm512_or_si512(lo[i], _mm512_slli_epi16(bl, 4));
          hi[i] = _mm512_or_si512(hi[i], _mm512_slli_epi16(bh, 4));
        }
      }
      const __m512 dsc = half == 0 ? dsc0 : dsc1, dmn = half == 0 ? dmn0 : dmn1;
#pragma GCC unroll 16
      for (int m = 0; m < MM; ++m) {
        const int8_t* a = act + long(m) * K + 256 * b + 128 * half;
        __m512i is[4];
#pragma GCC unroll 16
        for (int i = 0; i < 4; ++i) {
          const __m512i av = _mm512_castsi256_si512(ld256(a + 32 * i));
          is[i] = dp(dp(_mm512_setzero_si512(), lo[i], _mm512_permutexvar_epi32(kIdxLo, av)), hi[i],
                     _mm512_permutexvar_epi32(kIdxHi, av));
        }
        const int32_t* sm = asum + long(m) * (K / 32) + 8 * b + 4 * half;
        const __m512 asv = _mm512_permutexvar_ps(kIdxRep, _mm512_castps128_ps512(_mm_cvtepi32_ps(ld128(sm))));
        t[half][m] = _mm512_sub_ps(_mm512_mul_ps(dsc, _mm512_cvtepi32_ps(comb4(is[0], is[1], is[2], is[3]))),
                                   _mm512_mul_ps(dmn, asv));
      }
    }
#pragma GCC unroll 16
    for (int m = 0; m < MM; ++m) {
      const __m128 bs = addLanes(addLanes(_mm_setzero_ps(), t[0][m]), t[1][m]);
      acc[m] = _mm_add_ps(acc[m], _mm_mul_ps(bs, _mm_set1_ps(as[long(m) * nb + b])));
    }
  }
  for (int m = 0; m < MM; ++m) _mm_storeu_ps(out + long(m) * outStride + 4 * g, acc[m]);
}

template <bool FIVE>
void k45il(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* asum, float* out, int M,
           long outStride, int K, int gStart, int gEnd) {
  const size_t groupBytes = size_t(K / 256) * (FIVE ? 736 : 608);
  for (int g = gStart; g < gEnd; ++g) {
    const uint8_t* base = packed + size_t(g) * groupBytes;
    switch (M) {
#define ORV_CASE(n) \
  case n:           \
    groupK45<n, FIVE>(base, act, as, asum, out, outStride, K, g); \
    break;
      ORV_CASE(1) ORV_CASE(2) ORV_CASE(3) ORV_CASE(4) ORV_CASE(5) ORV_CASE(6) ORV_CASE(7) ORV_CASE(8)
#undef ORV_CASE
      default:
        break;
    }
  }
}

void q4kil(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* asum, float* out, int M,
           long outStride, int K, int gStart, int gEnd) {
  k45il<false>(packed, act, as, asum, out, M, outStride, K, gStart, gEnd);
}

void q5kil(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* asum, float* out, int M,
           long outStride, int K, int gStart, int gEnd) {
  k45il<true>(packed, act, as, asum, out, M, outStride, K, gStart, gEnd);
}

// ---- interleaved Q6_K ---------------------------------------------------------------------

template <int MM>
void groupQ6(const uint8_t* base, const int8_t* act, const float* as, const int32_t* xsum16, float* out,
             long outStride, int K, int g) {
  const int nb = K / 256;
  const __m512i m4 = _mm512_set1_epi8(0x0F);
  __m128 acc[MM];
  for (int m = 0; m < MM; ++m) acc[m] = _mm_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    const uint8_t* blk = base + size_t(b) * 848;
#pragma GCC unroll 16
    for (int c = 0; c < 848; c += 64) _mm_prefetch(reinterpret_cast<const char*>(blk + kStreamAhead + c), _MM_HINT_T0);
    const __m128 d = _mm_loadu_ps(reinterpret_cast<const float*>(blk));
    // Two halves of four sub-block pairs each keep the unpacked weights in registers.
    __m128 bs[MM];
    for (int m = 0; m < MM; ++m) bs[m] = _mm_setzero_ps();
#pragma GCC unroll 16
    for (int half = 0; half < 2; ++half) {
      __m512i vlo[4], vhi[4];
#pragma GCC unroll 16
      for (int i = 0; i < 4; ++i) {
        const int p = 4 * half + i;
        const __m512i L = ld512(blk + 80 + 64 * p);
        // High parts of sub-blocks 2p and 2p+1, moved to bits 4-5 of each byte: for the
        // low nibbles bits 0-1 (first 8 columns) and 4-5 (last 8), for the high nibbles
        // bits 2-3 and 6-7; then lanes ordered as the nibble lanes.
        const __m256i x = ld256(blk + 592 + 32 * p);
        const __m256i m30 = _mm256_set1_epi8(0x30);
        const __m512i zl = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_and_si256(_mm256_slli_epi16(x, 4), m30)), _mm256_and_si256(x, m30), 1);
        const __m512i zh =
            _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_and_si256(_mm256_slli_epi16(x, 2), m30)),
                               _mm256_and_si256(_mm256_srli_epi16(x, 2), m30), 1);
        vlo[i] = _mm512_or_si512(_mm512_and_si512(L, m4), _mm512_shuffle_i64x2(zl, zl, _MM_SHUFFLE(3, 1, 2, 0)));
        vhi[i] = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(L, 4), m4),
                                 _mm512_shuffle_i64x2(zh, zh, _MM_SHUFFLE(3, 1, 2, 0)));
      }
      const __m512 sc0 = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(ld128(blk + 16 + 32 * half)));
      const __m512 sc1 = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(ld128(blk + 32 + 32 * half)));
#pragma GCC unroll 16
      for (int m = 0; m < MM; ++m) {
        const int8_t* a = act + long(m) * K + 256 * b + 128 * half;
        const int32_t* xs = xsum16 + long(m) * (K / 16) + 16 * b + 8 * half;
        __m512i P[4];
#pragma GCC unroll 16
        for (int i = 0; i < 4; ++i) {
          const __m512i av = _mm512_castsi256_si512(ld256(a + 32 * i));
          P[i] = dp(dp(_mm512_setzero_si512(), vlo[i], _mm512_permutexvar_epi32(kIdxLo, av)), vhi[i],
                    _mm512_permutexvar_epi32(kIdxHi, av));
        }
#pragma GCC unroll 16
        for (int q = 0; q < 2; ++q) {
          const __m512i V = _mm512_add_epi32(_mm512_shuffle_i32x4(P[2 * q], P[2 * q + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                                             _mm512_shuffle_i32x4(P[2 * q], P[2 * q + 1], _MM_SHUFFLE(3, 1, 3, 1)));
          const __m512i corr =
              _mm512_slli_epi32(_mm512_permutexvar_epi32(kIdxRep, _mm512_castsi128_si512(ld128(xs + 4 * q))), 5);
          bs[m] = addLanes(bs[m], _mm512_mul_ps(q == 0 ? sc0 : sc1, _mm512_cvtepi32_ps(_mm512_sub_epi32(V, corr))));
        }
      }
    }
#pragma GCC unroll 16
    for (int m = 0; m < MM; ++m)
      acc[m] = _mm_add_ps(acc[m], _mm_mul_ps(bs[m], _mm_mul_ps(_mm_set1_ps(as[long(m) * nb + b]), d)));
  }
  for (int m = 0; m < MM; ++m) _mm_storeu_ps(out + long(m) * outStride + 4 * g, acc[m]);
}

void q6kil(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* xsum16, float* out, int M,
           long outStride, int K, int gStart, int gEnd) {
  const size_t groupBytes = size_t(K / 256) * 848;
  for (int g = gStart; g < gEnd; ++g) {
    const uint8_t* base = packed + size_t(g) * groupBytes;
    switch (M) {
#define ORV_CASE(n) \
  case n:           \
    groupQ6<n>(base, act, as, xsum16, out, outStride, K, g); \
    break;
      ORV_CASE(1) ORV_CASE(2) ORV_CASE(3) ORV_CASE(4) ORV_CASE(5) ORV_CASE(6) ORV_CASE(7) ORV_CASE(8)
#undef ORV_CASE
      default:
        break;
    }
  }
}

// ---- interleaved Q4_0 ------------------------------------------------------------------------

void q40il(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* asum, float* out, int K,
           int gStart, int gEnd) {
  const int nblk = K / 32;
  const size_t groupBytes = size_t((nblk + 7) / 8) * 576;
  const __m512i m4 = _mm512_set1_epi8(0x0F);
  for (int g = gStart; g < gEnd; ++g) {
    const uint8_t* base = packed + size_t(g) * groupBytes;
    __m128 acc = _mm_setzero_ps();
    int j = 0;
    for (; j + 4 <= nblk; j += 4) {
      const uint8_t* o = base + size_t(j / 8) * 576;
      const int b = j % 8;
      __m512i is[4];
      for (int i = 0; i < 4; ++i) {
        const __m512i w = ld512(o + 64 + 64 * (b + i));
        const __m512i av = _mm512_castsi256_si512(ld256(act + 32 * (j + i)));
        is[i] = dp(dp(_mm512_setzero_si512(), _mm512_and_si512(w, m4), _mm512_permutexvar_epi32(kIdxLo, av)),
                   _mm512_and_si512(_mm512_srli_epi16(w, 4), m4), _mm512_permutexvar_epi32(kIdxHi, av));
      }
      const __m512i corr =
          _mm512_slli_epi32(_mm512_permutexvar_epi32(kIdxRep, _mm512_castsi128_si512(ld128(asum + j))), 3);
      const __m512 f = _mm512_cvtepi32_ps(_mm512_sub_epi32(comb4(is[0], is[1], is[2], is[3]), corr));
      const __m512 d = _mm512_cvtph_ps(ld256(o + 8 * b));
      acc = addLanes(acc, _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(as[j / 8]), d), f));
    }
    for (; j < nblk; ++j) {
      const uint8_t* o = base + size_t(j / 8) * 576;
      const int b = j % 8;
      const __m512i w = ld512(o + 64 + 64 * b);
      const __m512i av = _mm512_castsi256_si512(ld256(act + 32 * j));
      const __m512i x = dp(dp(_mm512_setzero_si512(), _mm512_and_si512(w, m4), _mm512_permutexvar_epi32(kIdxLo, av)),
                           _mm512_and_si512(_mm512_srli_epi16(w, 4), m4), _mm512_permutexvar_epi32(kIdxHi, av));
      __m128i s = _mm_add_epi32(_mm_add_epi32(_mm512_castsi512_si128(x), _mm512_extracti32x4_epi32(x, 1)),
                                _mm_add_epi32(_mm512_extracti32x4_epi32(x, 2), _mm512_extracti32x4_epi32(x, 3)));
      s = _mm_sub_epi32(s, _mm_set1_epi32(8 * asum[j]));
      const __m128 d = _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(o + 8 * b)));
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(as[j / 8]), d), _mm_cvtepi32_ps(s)));
    }
    _mm_storeu_ps(out + 4 * g, acc);
  }
}

// ---- int8 pack rows ---------------------------------------------------------------------------

// Rows are taken one after the other, each from its first block to its last, so the
// whole range is read as one forward stream; a software prefetch runs kPrefetch bytes
// ahead of the loads (with short rows a hardware stream restarts at every page). Four
// blocks share one reduction: their sixteen partial sums become four exact block dots
// in one lane-sum step, then each block adds (float(dot) * act_scale) * rhs_scale to
// the row's sum in block order.
constexpr int kPrefetch = 2048;

void gemvRows(const int8_t* act, const float* as, const int8_t* rhs, const float* rs, const int32_t* wsum, float* out,
              int N, int K, int nStart, int nEnd) {
  (void)N;
  const int nb = K / 256;
  if (nb == 0) {
    for (int n = nStart; n < nEnd; ++n) out[n] = 0.0f;
    return;
  }
  const __m512i flip = _mm512_set1_epi8(int8_t(0x80)), ones = _mm512_set1_epi8(1);
  for (int n = nStart; n < nEnd; ++n) {
    const int8_t* w = rhs + long(n) * K;
    const float* rsn = rs + long(n) * nb;
    float c = 0.0f;
    for (int b0 = 0; b0 < nb; b0 += 4) {
      const int cnt = nb - b0 < 4 ? nb - b0 : 4;
      __m512i x[4], ws[4];
      for (int i = 0; i < 4; ++i) {
        x[i] = _mm512_setzero_si512();
        ws[i] = _mm512_setzero_si512();
        if (i >= cnt) continue;
        const int8_t* wb = w + 256 * (b0 + i);
        const int8_t* ab = act + 256 * (b0 + i);
        for (int s = 0; s < 256; s += 64) _mm_prefetch(reinterpret_cast<const char*>(wb + s + kPrefetch), _MM_HINT_T0);
        const __m512i w0 = ld512(wb), w1 = ld512(wb + 64), w2 = ld512(wb + 128), w3 = ld512(wb + 192);
        __m512i p0 = dp(_mm512_setzero_si512(), _mm512_xor_si512(ld512(ab), flip), w0);
        __m512i p1 = dp(_mm512_setzero_si512(), _mm512_xor_si512(ld512(ab + 64), flip), w1);
        p0 = dp(p0, _mm512_xor_si512(ld512(ab + 128), flip), w2);
        p1 = dp(p1, _mm512_xor_si512(ld512(ab + 192), flip), w3);
        x[i] = _mm512_add_epi32(p0, p1);
        if (wsum == nullptr) {
          __m512i q0 = dp(dp(_mm512_setzero_si512(), ones, w0), ones, w2);
          __m512i q1 = dp(dp(_mm512_setzero_si512(), ones, w1), ones, w3);
          ws[i] = _mm512_add_epi32(q0, q1);
        }
      }
      const __mmask8 m = __mmask8((1u << cnt) - 1);
      const __m512i l = laneSums(x[0], x[1], x[2], x[3]);
      __m128i dot = _mm_add_epi32(_mm_add_epi32(_mm512_castsi512_si128(l), _mm512_extracti32x4_epi32(l, 1)),
                                  _mm_add_epi32(_mm512_extracti32x4_epi32(l, 2), _mm512_extracti32x4_epi32(l, 3)));
      __m128i wsv;
      if (wsum != nullptr) {
        wsv = _mm_maskz_loadu_epi32(m, wsum + long(n) * nb + b0);
      } else {
        const __m512i q = laneSums(ws[0], ws[1], ws[2], ws[3]);
        wsv = _mm_add_epi32(_mm_add_epi32(_mm512_castsi512_si128(q), _mm512_extracti32x4_epi32(q, 1)),
                            _mm_add_epi32(_mm512_extracti32x4_epi32(q, 2), _mm512_extracti32x4_epi32(q, 3)));
      }
      dot = _mm_sub_epi32(dot, _mm_slli_epi32(wsv, 7));
      const __m128 t =
          _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(dot), _mm_maskz_loadu_ps(m, as + b0)), _mm_maskz_loadu_ps(m, rsn + b0));
      alignas(16) float tf[4];
      _mm_store_ps(tf, t);
      c = addSeq(c, tf, cnt);
    }
    out[n] = c;
  }
}

// c[j] lane k <- r[k] lane j.
inline void transpose8(const __m256 r[8], __m256 c[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  c[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  c[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  c[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  c[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  c[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  c[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  c[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  c[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// ---- raw Q4_K / Q5_K ----------------------------------------------------------------------------

template <bool FIVE>
void rawK45(const uint8_t* w, const int8_t* act, const float* as, const int32_t* asum, float* out, int K, int nStart,
            int nEnd) {
  constexpr int kBytes = FIVE ? 176 : 144;
  constexpr int kQs = FIVE ? 48 : 16;
  const int nb = K / 256;
  const __m512i m4 = _mm512_set1_epi8(0x0F), one = _mm512_set1_epi8(1);
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  // Fifth-bit selectors of the four nibble vectors (sub-blocks 0|2, 1|3, 4|6, 5|7).
  __m512i sel[4];
  for (int v = 0; v < 4; ++v) {
    const int s0 = (v / 2) * 4 + (v % 2);  // 0, 1, 4, 5
    sel[v] = _mm512_inserti64x4(_mm512_set1_epi8(char(1u << s0)), _mm256_set1_epi8(char(1u << (s0 + 2))), 1);
  }
  // The eight sub-block terms of row n's block b, as scalar code forms them.
  auto terms = [&](int n, int b) __attribute__((always_inline)) {
      const uint8_t* blk = w + (size_t(n) * nb + b) * kBytes;
      uint32_t dh;
      std::memcpy(&dh, blk, 4);
      const __m128 dd = _mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(dh)));  // d, dmin
      const __m256 d = _mm256_broadcastss_ps(dd), dmin = _mm256_broadcastss_ps(_mm_movehdup_ps(dd));
      const __m128i scmn = unpackScales(blk + 4);
      const __m256 sc = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(scmn));
      const __m256 mn = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(scmn, scmn)));
      const __m512i q0 = ld512(blk + kQs), q1 = ld512(blk + kQs + 64);
      __m512i v[4] = {_mm512_and_si512(q0, m4), _mm512_and_si512(_mm512_srli_epi16(q0, 4), m4),
                      _mm512_and_si512(q1, m4), _mm512_and_si512(_mm512_srli_epi16(q1, 4), m4)};
      if constexpr (FIVE) {
        const __m512i qh = _mm512_broadcast_i64x4(ld256(blk + 16));
        for (int i = 0; i < 4; ++i)
          v[i] = _mm512_or_si512(v[i], _mm512_slli_epi16(_mm512_min_epu8(_mm512_and_si512(qh, sel[i]), one), 4));
      }
      const int8_t* a = act + 256 * b;
      const __m512i x0 = ld512(a), x1 = ld512(a + 64), x2 = ld512(a + 128), x3 = ld512(a + 192);
      const __m512i z = _mm512_setzero_si512();
      const __m512i r0 = dp(z, v[0], _mm512_shuffle_i64x2(x0, x1, _MM_SHUFFLE(1, 0, 1, 0)));
      const __m512i r1 = dp(z, v[1], _mm512_shuffle_i64x2(x0, x1, _MM_SHUFFLE(3, 2, 3, 2)));
      const __m512i r2 = dp(z, v[2], _mm512_shuffle_i64x2(x2, x3, _MM_SHUFFLE(1, 0, 1, 0)));
      const __m512i r3 = dp(z, v[3], _mm512_shuffle_i64x2(x2, x3, _MM_SHUFFLE(3, 2, 3, 2)));
      const __m256i is = _mm256_permutevar8x32_epi32(halfSums(r0, r1, r2, r3), order);
      const __m256 as8 = _mm256_cvtepi32_ps(ld256(asum + 8 * b));
      return _mm256_sub_ps(_mm256_mul_ps(_mm256_mul_ps(d, sc), _mm256_cvtepi32_ps(is)),
                           _mm256_mul_ps(_mm256_mul_ps(dmin, mn), as8));
  };
  int n = nStart;
  // Eight rows at a time, lane k = row n + k: after a transpose, block b's terms of the
  // eight rows are added term after term into one vector (each lane the same in-order
  // sum as the one-row loop below) and scaled into the row sums, so the bits are those
  // of one row at a time without a store and eight dependent scalar additions per block.
  //
  // Each row is a short stream of its own (a few lines for a few blocks), which the
  // hardware prefetcher barely ramps up on: the next eight rows, which lie right after
  // these, are requested a share per block while these are summed (a prefetch never
  // faults, so reaching past the last row is harmless).
  const size_t group = size_t(8) * nb * kBytes, lines = (group + 63) / 64;
  const size_t perBlock = nb > 0 ? (lines + nb - 1) / nb : 0;
  for (; n + 8 <= nEnd; n += 8) {
    __m256 acc = _mm256_setzero_ps();
    const uint8_t* const next = w + size_t(n + 8) * nb * kBytes;
    size_t line = 0;
    for (int b = 0; b < nb; ++b) {
      for (size_t i = 0; i < perBlock && line < lines; ++i, ++line)
        _mm_prefetch(reinterpret_cast<const char*>(next + 64 * line), _MM_HINT_T0);
      __m256 r[8], c[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) r[k] = terms(n + k, b);
      transpose8(r, c);
      __m256 bs = _mm256_setzero_ps();
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) bs = _mm256_add_ps(bs, c[j]);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(bs, _mm256_set1_ps(as[b])));
    }
    _mm256_storeu_ps(out + n, acc);
  }
  for (; n < nEnd; ++n) {
    float acc = 0.0f;
    for (int b = 0; b < nb; ++b) {
      alignas(32) float tf[8];
      _mm256_store_ps(tf, terms(n, b));
      acc = acc + addSeq(0.0f, tf, 8) * as[b];
    }
    out[n] = acc;
  }
}

void q4k(const uint8_t* w, const int8_t* act, const float* as, const int32_t* asum, float* out, int K, int nStart,
         int nEnd) {
  rawK45<false>(w, act, as, asum, out, K, nStart, nEnd);
}

void q5k(const uint8_t* w, const int8_t* act, const float* as, const int32_t* asum, float* out, int K, int nStart,
         int nEnd) {
  rawK45<true>(w, act, as, asum, out, K, nStart, nEnd);
}

// ---- raw Q6_K ----------------------------------------------------------------------------------------

void q6k(const uint8_t* w, const int8_t* act, const float* as, const int32_t* xsum16, float* out, int K, int nStart,
         int nEnd) {
  const int nb = K / 256;
  const __m512i m4 = _mm512_set1_epi8(0x0F), m3 = _mm512_set1_epi8(0x03);
  // The sixteen scaled sub-block terms of row n's block b, as scalar code forms them.
  auto terms = [&](int n, int b) __attribute__((always_inline)) {
      const uint8_t* blk = w + (size_t(n) * nb + b) * 210;
      const int8_t* a = act + 256 * b;
      __m512i x[4];
      for (int h = 0; h < 2; ++h) {
        const __m512i L = ld512(blk + 64 * h);
        const __m256i q = ld256(blk + 128 + 32 * h);
        const __m512i qa = _mm512_inserti64x4(_mm512_castsi256_si512(q), _mm256_srli_epi16(q, 2), 1);
        const __m512i qb =
            _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_srli_epi16(q, 4)), _mm256_srli_epi16(q, 6), 1);
        const __m512i va = _mm512_or_si512(_mm512_and_si512(L, m4), _mm512_slli_epi16(_mm512_and_si512(qa, m3), 4));
        const __m512i vb = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(L, 4), m4),
                                           _mm512_slli_epi16(_mm512_and_si512(qb, m3), 4));
        x[2 * h] = dp(_mm512_setzero_si512(), va, ld512(a + 128 * h));
        x[2 * h + 1] = dp(_mm512_setzero_si512(), vb, ld512(a + 128 * h + 64));
      }
      __m512i is = _mm512_permutexvar_epi32(kIdxT, laneSums(x[0], x[1], x[2], x[3]));
      is = _mm512_sub_epi32(is, _mm512_slli_epi32(ld512(xsum16 + 16 * b), 5));
      const __m512 sc = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(ld128(blk + 192)));
      return _mm512_mul_ps(sc, _mm512_cvtepi32_ps(is));
  };
  int n = nStart;
  // Eight rows at a time, lane k = row n + k, as in rawK45: the sixteen terms added in
  // order per lane, then scaled by d · as[b] formed per lane as one rounding, as below;
  // the next eight rows are prefetched while these are summed.
  const size_t group = size_t(8) * nb * 210, lines = (group + 63) / 64;
  const size_t perBlock = nb > 0 ? (lines + nb - 1) / nb : 0;
  for (; n + 8 <= nEnd; n += 8) {
    __m256 acc = _mm256_setzero_ps();
    const uint8_t* const next = w + size_t(n + 8) * nb * 210;
    size_t line = 0;
    for (int b = 0; b < nb; ++b) {
      for (size_t i = 0; i < perBlock && line < lines; ++i, ++line)
        _mm_prefetch(reinterpret_cast<const char*>(next + 64 * line), _MM_HINT_T0);
      __m256 lo[8], hi[8], c[16];
      alignas(16) uint16_t dh[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        const __m512 t = terms(n + k, b);
        lo[k] = _mm512_castps512_ps256(t);
        hi[k] = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(t), 1));
        dh[k] = ld16(w + (size_t(n + k) * nb + b) * 210 + 208);
      }
      transpose8(lo, c);
      transpose8(hi, c + 8);
      __m256 bs = _mm256_setzero_ps();
#pragma GCC unroll 16
      for (int j = 0; j < 16; ++j) bs = _mm256_add_ps(bs, c[j]);
      const __m256 da = _mm256_mul_ps(_mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(dh))),
                                      _mm256_set1_ps(as[b]));
      acc = _mm256_add_ps(acc, _mm256_mul_ps(bs, da));
    }
    _mm256_storeu_ps(out + n, acc);
  }
  for (; n < nEnd; ++n) {
    float acc = 0.0f;
    for (int b = 0; b < nb; ++b) {
      alignas(64) float tf[16];
      _mm512_store_ps(tf, terms(n, b));
      acc = acc + addSeq(0.0f, tf, 16) * (h2f(w + (size_t(n) * nb + b) * 210 + 208) * as[b]);
    }
    out[n] = acc;
  }
}

// ---- raw 32-value blocks (Q4_0, Q8_0, IQ4_NL) ----------------------------------------------------------

enum class B32 { Q40, Q80, IQ4NL };

// Values of block j as 32 bytes in column order (unsigned 0..15 for Q4_0, signed otherwise).
template <B32 F>
__m256i vals32(const uint8_t* blk) {
  if constexpr (F == B32::Q80) {
    return ld256(blk + 2);
  } else {
    const __m128i m4 = _mm_set1_epi8(0x0F);
    const __m128i q = ld128(blk + 2);
    __m128i lo = _mm_and_si128(q, m4), hi = _mm_and_si128(_mm_srli_epi16(q, 4), m4);
    if constexpr (F == B32::IQ4NL) {
      const __m128i tbl = _mm_setr_epi8(-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113);
      lo = _mm_shuffle_epi8(tbl, lo);
      hi = _mm_shuffle_epi8(tbl, hi);
    }
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  }
}

template <B32 F>
void raw32(const uint8_t* w, const int8_t* act, const float* as, const int32_t* asum, float* out, int K, int nStart,
           int nEnd) {
  constexpr int kBytes = F == B32::Q80 ? 34 : 18;
  constexpr bool kSigned = F != B32::Q40;
  const int nblk = K / 32;
  const __m512i flip = _mm512_set1_epi8(int8_t(0x80)), ones = _mm512_set1_epi8(1);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int n = nStart; n < nEnd; ++n) {
    const uint8_t* row = w + size_t(n) * nblk * kBytes;
    float acc = 0.0f;
    int j = 0;
    for (; j + 8 <= nblk; j += 8) {
      __m512i r[4];
      alignas(16) uint16_t dh[8];
      for (int i = 0; i < 8; ++i) dh[i] = ld16(row + size_t(j + i) * kBytes);
      for (int i = 0; i < 4; ++i) {
        const uint8_t* b0 = row + size_t(j + 2 * i) * kBytes;
        const __m512i v = _mm512_inserti64x4(_mm512_castsi256_si512(vals32<F>(b0)), vals32<F>(b0 + kBytes), 1);
        const __m512i av = ld512(act + 32 * (j + 2 * i));
        if constexpr (kSigned) {
          // (a + 128) * v - 128 * v, lane by lane.
          r[i] = _mm512_sub_epi32(dp(_mm512_setzero_si512(), _mm512_xor_si512(av, flip), v),
                                  _mm512_slli_epi32(dp(_mm512_setzero_si512(), ones, v), 7));
        } else {
          r[i] = dp(_mm512_setzero_si512(), v, av);
        }
      }
      __m256i is = _mm256_permutevar8x32_epi32(halfSums(r[0], r[1], r[2], r[3]), order);
      if constexpr (F == B32::Q40) is = _mm256_sub_epi32(is, _mm256_slli_epi32(ld256(asum + j), 3));
      const __m256 d = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(dh)));
      alignas(32) float tf[8];
      _mm256_store_ps(tf, _mm256_mul_ps(_mm256_mul_ps(d, _mm256_set1_ps(as[j / 8])), _mm256_cvtepi32_ps(is)));
      acc = addSeq(acc, tf, 8);
    }
    for (; j < nblk; ++j) {
      const uint8_t* blk = row + size_t(j) * kBytes;
      const __m256i v = vals32<F>(blk);
      const __m256i av = ld256(act + 32 * j);
      __m256i x;
      if constexpr (kSigned) {
        x = _mm256_sub_epi32(
            _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_xor_si256(av, _mm256_set1_epi8(int8_t(0x80))), v),
            _mm256_slli_epi32(_mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_set1_epi8(1), v), 7));
      } else {
        x = _mm256_dpbusd_epi32(_mm256_setzero_si256(), v, av);
      }
      alignas(32) int32_t xs[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(xs), x);
      int32_t isum = 0;
      for (int i = 0; i < 8; ++i) isum += xs[i];
      if constexpr (F == B32::Q40) isum -= 8 * asum[j];
      acc = acc + (h2f(blk) * as[j / 8]) * float(isum);
    }
    out[n] = acc;
  }
}

void q40(const uint8_t* w, const int8_t* act, const float* as, const int32_t* asum, float* out, int K, int nStart,
         int nEnd) {
  raw32<B32::Q40>(w, act, as, asum, out, K, nStart, nEnd);
}
void q80(const uint8_t* w, const int8_t* act, const float* as, float* out, int K, int nStart, int nEnd) {
  raw32<B32::Q80>(w, act, as, nullptr, out, K, nStart, nEnd);
}
void iq4nl(const uint8_t* w, const int8_t* act, const float* as, float* out, int K, int nStart, int nEnd) {
  raw32<B32::IQ4NL>(w, act, as, nullptr, out, K, nStart, nEnd);
}

// ---- raw IQ2_XS ------------------------------------------------------------------------------------------

void iq2xs(const uint8_t* w, const int8_t* act, const float* as, float* out, int K, int nStart, int nEnd) {
  const int nb = K / 256;
  const uint64_t* grid = engine::quant::iq2xs_grid;
  const uint8_t* ksigns = engine::quant::ksigns_iq2xs;
  for (int n = nStart; n < nEnd; ++n) {
    float acc = 0.0f;
    for (int b = 0; b < nb; ++b) {
      const uint8_t* blk = w + (size_t(n) * nb + b) * 74;
      const float d = h2f(blk);
      __m512i x[4];
      for (int v = 0; v < 4; ++v) {
        uint16_t q[8];
        std::memcpy(q, blk + 2 + 16 * v, 16);
        const __m512i gv = _mm512_setr_epi64(static_cast<long long>(grid[q[0] & 511]), static_cast<long long>(grid[q[1] & 511]),
                                             static_cast<long long>(grid[q[2] & 511]), static_cast<long long>(grid[q[3] & 511]),
                                             static_cast<long long>(grid[q[4] & 511]), static_cast<long long>(grid[q[5] & 511]),
                                             static_cast<long long>(grid[q[6] & 511]), static_cast<long long>(grid[q[7] & 511]));
        uint64_t neg = 0;
        for (int i = 0; i < 8; ++i) neg |= uint64_t(ksigns[q[i] >> 9]) << (8 * i);
        const __m512i av = ld512(act + 256 * b + 64 * v);
        const __m512i sv = _mm512_mask_sub_epi8(av, neg, _mm512_setzero_si512(), av);
        x[v] = dp(_mm512_setzero_si512(), gv, sv);
      }
      alignas(64) int32_t is[16];
      _mm512_store_si512(is, _mm512_permutexvar_epi32(kIdxT, laneSums(x[0], x[1], x[2], x[3])));
      float bs = 0.0f;
      for (int G = 0; G < 8; ++G) {
        const uint8_t sc = blk[66 + G];
        const float lo = ((float(sc & 0xF) + 0.5f) * d) * 0.25f;
        const float hi = ((float(sc >> 4) + 0.5f) * d) * 0.25f;
        bs = bs + (lo * float(is[2 * G]) + hi * float(is[2 * G + 1]));
      }
      acc = acc + bs * as[b];
    }
    out[n] = acc;
  }
}

constexpr OrvGemvOps kVnniOps = {q4kil, q5kil, q6kil, q40il, gemvRows, q4k,   q5k,
                                 q6k,   q40,   q80,   iq4nl, iq2xs,    orv_q4k16_vnni,
                                 orv_q40x16_vnni, orv_q80x16_vnni};

}  // namespace

const OrvGemvOps* orv_gemv_vnni_ops(void) { return &kVnniOps; }
