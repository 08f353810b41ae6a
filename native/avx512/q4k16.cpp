// Tier-2 kernel over Q4_K rows in groups of sixteen (layout: native/q4k16.cpp): one
// lane per weight row, so a sub-block's integer sum is eight VNNI steps with the
// activation's four codes broadcast, with no reduction across lanes. Each lane then
// takes the raw Q4_K kernel's float steps in its order: term = dsc * isum - dmn * asum,
// added to the block sum sub-block by sub-block, the block sum times the activation
// scale added to the row's total.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "avx512/zmm_transpose.h"
#include "gemv_internal.h"
#include "with_count.h"

namespace {

constexpr size_t kQ4k16BlockV = 3072;

// acc += unsigned u8 x signed s8 products, in place (in the intrinsic form GCC copies
// the chains of a register block around).
#define ORV_Q4K16_DPBUSD(acc, u8, s8) __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u8), "v"(s8))

int32_t q4k16Act4(const int8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The activation sums of block b of MM rows as floats (exact: a sum of 32 codes), lane s
// of row m at f[8 m + s], so that a term's sum is one broadcast load.
template <int MM>
__attribute__((always_inline)) inline void q4k16SumsF(const int32_t* asum, int K, int b, float* f) {
#pragma GCC unroll 8
  for (int m = 0; m < MM; ++m)
    _mm256_storeu_ps(f + 8 * m, _mm256_cvtepi32_ps(_mm256_loadu_si256(
                                    reinterpret_cast<const __m256i*>(asum + long(m) * (K / 32) + 8 * b))));
}

// One sub-block s (odd: the high nibbles) of superblock blk for MM activation rows (row m
// at a0 + m K), added to the rows' superblock sums bs. Quad after quad: a weight vector
// (16 rows x 4 codes) is loaded once and meets the MM broadcast activation quads, the MM
// integer sums being independent chains held in registers.
template <int MM, bool ODD>
__attribute__((always_inline)) inline void q4k16Sub(const uint8_t* blk, const int8_t* a0, long K, int s,
                                                    const float* sf, __m512 (&bs)[MM]) {
  const __m512i m4 = _mm512_set1_epi8(0x0F);
  __m512i c[MM];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    const __m512i v = _mm512_loadu_si512(blk + 1024 + 512 * (s / 2) + 64 * i);
    const __m512i w = ODD ? _mm512_and_si512(_mm512_srli_epi16(v, 4), m4) : _mm512_and_si512(v, m4);
#pragma GCC unroll 8
    for (int m = 0; m < MM; ++m) {
      if (i == 0) c[m] = _mm512_setzero_si512();
      ORV_Q4K16_DPBUSD(c[m], w, _mm512_set1_epi32(q4k16Act4(a0 + m * K + 32 * s + 4 * i)));
    }
  }
  const __m512 dsc = _mm512_loadu_ps(reinterpret_cast<const float*>(blk + 64 * s));
  const __m512 dmn = _mm512_loadu_ps(reinterpret_cast<const float*>(blk + 512 + 64 * s));
#pragma GCC unroll 8
  for (int m = 0; m < MM; ++m) {
    const __m512 term = _mm512_sub_ps(_mm512_mul_ps(dsc, _mm512_cvtepi32_ps(c[m])),
                                      _mm512_mul_ps(dmn, _mm512_set1_ps(sf[8 * m + s])));
    bs[m] = _mm512_add_ps(bs[m], term);
  }
}

template <int MM>
void q4k16Group(const uint8_t* base, const int8_t* act, const float* as, const int32_t* asum, float* out,
                long outStride, int K, int g) {
  const int nb = K / 256;
  // Row m's total, updated once per superblock (kept in memory: the registers hold the
  // integer chains and the superblock sums).
  alignas(64) float acc[MM][16];
  alignas(32) float sf[MM * 8];
  for (int m = 0; m < MM; ++m) _mm512_store_ps(acc[m], _mm512_setzero_ps());
  for (int b = 0; b < nb; ++b) {
    const uint8_t* blk = base + size_t(b) * kQ4k16BlockV;
    q4k16SumsF<MM>(asum, K, b, sf);
    __m512 bs[MM];
    for (int m = 0; m < MM; ++m) bs[m] = _mm512_setzero_ps();
    for (int s = 0; s < 8; s += 2) {
      q4k16Sub<MM, false>(blk, act + 256 * b, K, s, sf, bs);
      q4k16Sub<MM, true>(blk, act + 256 * b, K, s + 1, sf, bs);
    }
#pragma GCC unroll 8
    for (int m = 0; m < MM; ++m)
      _mm512_store_ps(acc[m], _mm512_add_ps(_mm512_load_ps(acc[m]), _mm512_mul_ps(bs[m], _mm512_set1_ps(as[long(m) * nb + b]))));
  }
  for (int m = 0; m < MM; ++m) _mm512_storeu_ps(out + long(m) * outStride + 16 * g, _mm512_load_ps(acc[m]));
}

}  // namespace

void orv_q4k16_vnni(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* asum, float* out,
                    int M, long outStride, int K, int gStart, int gEnd) {
  const size_t groupBytes = size_t(K / 256) * kQ4k16BlockV;
  for (int g = gStart; g < gEnd; ++g) {
    const uint8_t* base = packed + size_t(g) * groupBytes;
    withCount<8>(M, [&](auto mm) { q4k16Group<mm>(base, act, as, asum, out, outStride, K, g); });
  }
}

// q4k16_repack on tier 2: per superblock, the sixteen rows' scale products with a lane
// per row (the same d * scale and dmin * minimum, stored as one vector per sub-block) and
// their 32 four-byte nibble words transposed (word u of row r to 1024 + 64 u + 4 r),
// sixteen words of every row at a time.
void orv_avx512_q4k16_repack(const uint8_t* rows, int K, uint8_t* dst) {
  const int nb = K / 256;
  const size_t rb = size_t(nb) * 144;
  const __m512i offs =
      _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                         _mm512_set1_epi32(static_cast<int>(rb)));
  const __m512i lo6 = _mm512_set1_epi32(63), lo4 = _mm512_set1_epi32(0xF);
  for (int b = 0; b < nb; ++b) {
    uint8_t* o = dst + size_t(b) * kQ4k16BlockV;
    const uint8_t* bb = rows + size_t(b) * 144;
    alignas(64) float d[16], dmin[16];
    for (int r = 0; r < 16; ++r) {
      uint16_t h[2];
      std::memcpy(h, bb + size_t(r) * rb, 4);
      d[r] = orv_half_to_float(h[0]);
      dmin[r] = orv_half_to_float(h[1]);
    }
    const __m512i q[3] = {_mm512_i32gather_epi32(offs, bb + 4, 1), _mm512_i32gather_epi32(offs, bb + 8, 1),
                          _mm512_i32gather_epi32(offs, bb + 12, 1)};
    // Byte k of the twelve packed scale bytes of every row.
    auto byteAt = [&](int k) { return _mm512_and_si512(_mm512_srli_epi32(q[k / 4], 8 * (k % 4)), _mm512_set1_epi32(0xFF)); };
    const __m512 dv = _mm512_load_ps(d), mv = _mm512_load_ps(dmin);
    for (int j = 0; j < 8; ++j) {
      __m512i sc, mn;
      if (j < 4) {
        sc = _mm512_and_si512(byteAt(j), lo6);
        mn = _mm512_and_si512(byteAt(j + 4), lo6);
      } else {
        sc = _mm512_or_si512(_mm512_and_si512(byteAt(j + 4), lo4), _mm512_slli_epi32(_mm512_srli_epi32(byteAt(j - 4), 6), 4));
        mn = _mm512_or_si512(_mm512_srli_epi32(byteAt(j + 4), 4), _mm512_slli_epi32(_mm512_srli_epi32(byteAt(j), 6), 4));
      }
      _mm512_storeu_ps(o + 64 * j, _mm512_mul_ps(dv, _mm512_cvtepi32_ps(sc)));
      _mm512_storeu_ps(o + 512 + 64 * j, _mm512_mul_ps(mv, _mm512_cvtepi32_ps(mn)));
    }
    for (int h = 0; h < 2; ++h) {
      __m512 r[16];
      for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(bb + size_t(i) * rb + 16 + 64 * h);
      transpose16(r);
      for (int u = 0; u < 16; ++u) _mm512_storeu_ps(o + 1024 + 64 * (16 * h + u), r[u]);
    }
  }
}
