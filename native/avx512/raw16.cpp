// Tier-2 kernels over Q4_0 and Q8_0 rows in groups of sixteen (layout: native/raw16.cpp):
// one lane per weight row, so a block's integer sum is eight VNNI steps with the
// activation's four codes broadcast, with no reduction across lanes. Each lane then
// takes the raw kernel's float steps in its order: acc = acc + (d * scale) * float(sum),
// block after block.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>

#include "avx512/zmm_transpose.h"
#include "gemv_internal.h"
#include "i8mm.h"
#include "with_count.h"

namespace {

// acc += unsigned u8 x signed s8 products, in place (in the intrinsic form GCC copies
// the chains of a register block around), the signed operand the four bytes at p,
// broadcast from memory by the step itself.
#define ORV_RAW16_DPBUSD_B(acc, u8, p) \
  __asm__("vpdpbusd %2%{1to16%}, %1, %0" : "+v"(acc) : "v"(u8), "m"(*reinterpret_cast<const int8_t(*)[4]>(p)))

// Bytes ahead of a run on each of the sixteen rows that the repack fetches: sixteen
// streams at once are more than the hardware fetches ahead on its own.
constexpr int kRaw16Ahead = 256;

template <bool Q8>
constexpr size_t raw16BlockV() {
  return Q8 ? 64 + 512 : 64 + 256;
}

// Group g for MM activation rows (row m's block records at act + m * actStride): per
// block, a weight vector (16 rows x 4 codes) is loaded once and meets the MM broadcast
// activation quads, the MM integer sums being independent chains held in registers, each
// started from its record's offset term.
template <bool Q8, int MM>
void raw16Group(const uint8_t* base, const uint8_t* act, long actStride, float* out, long outStride, int K, int g) {
  const int nblk = K / 32;
  const __m512i m4 = _mm512_set1_epi8(0x0F);
  __m512 acc[MM];
#pragma GCC unroll 8
  for (int m = 0; m < MM; ++m) acc[m] = _mm512_setzero_ps();
  for (int j = 0; j < nblk; ++j) {
    const uint8_t* blk = base + size_t(j) * raw16BlockV<Q8>();
    const uint8_t* a0 = act + size_t(j) * kRaw16ActRecord;
    __m512i c[MM];
#pragma GCC unroll 8
    for (int m = 0; m < MM; ++m)
      c[m] = _mm512_set1_epi32(*reinterpret_cast<const int32_t*>(a0 + m * actStride + (Q8 ? 32 : 36)));
    if constexpr (Q8) {
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) {
        const __m512i w = _mm512_loadu_si512(blk + 64 + 64 * i);
#pragma GCC unroll 8
        for (int m = 0; m < MM; ++m) ORV_RAW16_DPBUSD_B(c[m], w, a0 + m * actStride + 4 * i);
      }
    } else {
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        const __m512i v = _mm512_loadu_si512(blk + 64 + 64 * i);
        const __m512i lo = _mm512_and_si512(v, m4), hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), m4);
#pragma GCC unroll 8
        for (int m = 0; m < MM; ++m) {
          ORV_RAW16_DPBUSD_B(c[m], lo, a0 + m * actStride + 4 * i);
          ORV_RAW16_DPBUSD_B(c[m], hi, a0 + m * actStride + 16 + 4 * i);
        }
      }
    }
    const __m512 d = _mm512_loadu_ps(reinterpret_cast<const float*>(blk));
#pragma GCC unroll 8
    for (int m = 0; m < MM; ++m) {
      const __m512 ds = _mm512_mul_ps(d, _mm512_set1_ps(*reinterpret_cast<const float*>(a0 + m * actStride + 40)));
      acc[m] = _mm512_add_ps(acc[m], _mm512_mul_ps(ds, _mm512_cvtepi32_ps(c[m])));
    }
  }
#pragma GCC unroll 8
  for (int m = 0; m < MM; ++m) _mm512_storeu_ps(out + m * outStride + 16 * g, acc[m]);
}

template <bool Q8>
void raw16Vnni(const uint8_t* packed, const uint8_t* act, float* out, int M, long outStride, int K, int gStart,
               int gEnd) {
  const size_t groupBytes = size_t(K / 32) * raw16BlockV<Q8>();
  const long actStride = static_cast<long>(raw16_act_bytes(K));
  for (int g = gStart; g < gEnd; ++g) {
    const uint8_t* base = packed + size_t(g) * groupBytes;
    withCount<8>(M, [&](auto mm) { raw16Group<Q8, mm>(base, act, actStride, out, outStride, K, g); });
  }
}

}  // namespace

void orv_q40x16_vnni(const uint8_t* packed, const uint8_t* act, float* out, int M, long outStride, int K, int gStart,
                     int gEnd) {
  raw16Vnni<false>(packed, act, out, M, outStride, K, gStart, gEnd);
}

void orv_q80x16_vnni(const uint8_t* packed, const uint8_t* act, float* out, int M, long outStride, int K, int gStart,
                     int gEnd) {
  raw16Vnni<true>(packed, act, out, M, outStride, K, gStart, gEnd);
}

// The repack on tier 2: the sixteen rows' code words of a run of blocks (two Q8_0 blocks,
// four Q4_0 ones: sixteen words a row) transposed sixteen words at a time, and the run's
// scales widened sixteen at a time while its lines are in cache; the blocks past the
// last whole run as the portable repack lays them out.
void orv_avx512_raw16_repack(const uint8_t* rows, int K, bool q8, uint8_t* dst) {
  const int nblk = K / 32, run = q8 ? 2 : 4;
  const size_t in = q8 ? 34 : 18, out = q8 ? raw16BlockV<true>() : raw16BlockV<false>(), rb = size_t(nblk) * in;
  const __m512i flip = _mm512_set1_epi8(q8 ? int8_t(0x80) : 0);
  const int whole = nblk / run * run;
  const __m512i offs = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                          _mm512_set1_epi32(static_cast<int>(rb)));
  for (int j = 0; j < whole; j += run) {
    __m512 r[16];
    for (int i = 0; i < 16; ++i) {
      const uint8_t* src = rows + size_t(i) * rb + size_t(j) * in + 2;
      _mm_prefetch(reinterpret_cast<const char*>(src) + kRaw16Ahead, _MM_HINT_T0);
      if (q8) {
        r[i] = _mm512_castsi512_ps(_mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + in)), 1));
      } else {
        __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + in)), 1);
        v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * in)), 2);
        r[i] = _mm512_castsi512_ps(
            _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * in)), 3));
      }
    }
    for (int b = 0; b < run; ++b) {
      const __m512i h = _mm512_i32gather_epi32(offs, rows + size_t(j + b) * in, 1);  // d in each word's low half
      _mm512_storeu_ps(dst + size_t(j + b) * out, _mm512_cvtph_ps(_mm512_cvtepi32_epi16(h)));
    }
    transpose16(r);
    const int words = 16 / run;  // code words of one block
    for (int u = 0; u < 16; ++u)
      _mm512_storeu_si512(dst + size_t(j + u / words) * out + 64 + 64 * (u % words),
                          _mm512_xor_si512(_mm512_castps_si512(r[u]), flip));
  }
  orv_raw16_repack_blocks(rows, K, q8, whole, nblk, dst);
}
