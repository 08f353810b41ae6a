// The pack GEMV of Q4_K and Q5_K rows with derived codes on AVX-512 VBMI (the CPUs
// orv_q40_vbmi names): the rows' blocks are taken as one stream of units in memory order, sixteen at a
// time, each unit's codes made in registers and met by the activation at once, the
// sixteen block dots reduced together (the Q4_0 kernel's scheme, native/avx512/q40_vbmi.cpp).
// The steps from a unit's bytes to its codes form long dependent chains, so the units go
// in pairs side by side, and the scales of four are unpacked at once, a step ahead of
// their use: the core's out-of-order window then finds enough independent work. (Four
// side by side need more vector registers than there are, and lose to the spills.)
// Two to eight activation rows over at least eight weight rows take the register-blocked
// product (native/avx512/gemv_rows_block8.cpp) on eight rows' codes made at a time.
//
// A unit is one K-quant block (256 values; Q4_K 144 bytes, Q5_K 176) and one pack block.
// Its code for a value is the weight quantiser's: the dequantised value
// d * sc * q - dmin * m times inv = 1 / scale (0 unless scale > 0), NaN made 0, clamped
// to +-127, rounded to the nearest even. Within a sub-block of 32 values that depends on
// q alone, so the possible codes of each of the eight sub-blocks are computed and each
// value's code is a byte permute of those tables:
//  - Q4_K: q is a nibble; sixteen codes a sub-block (eight float vectors, one pack to two
//    byte tables of four sub-blocks each);
//  - Q5_K: q is a nibble and a high bit; 32 codes a sub-block (sixteen float vectors, four
//    byte tables of two sub-blocks each). A unit whose scales are plain (finite d and dmin, a
// pack scale of 0 or normal with a finite inverse) has no NaN and no table entry beyond
// +-127.5 that a value takes, so it skips the NaN and clamp steps: the same codes.
// The integer dot of a unit is exact in any order, and each row's sum adds
// (float(dot) * act_scale) * scale unit after unit, in order, as the stored-code GEMV
// does: the same bits. The two types share everything but the tables and the codes
// (Q4kv, Q5kv below).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "gemv_internal.h"
#include "i8mm_internal.h"
#include "aligned_scratch.h"
#include "lane_sums.h"

#define ORV_Q4KV_FN __attribute__((target("avx512vbmi")))
#define ORV_Q4KV_INLINE __attribute__((target("avx512vbmi"), always_inline)) inline





namespace {

#include "pack_scale.inc"

constexpr int kQ4kvMaxRows = 8;      // activation rows per multi-row pass
// Bytes ahead of the units in work that are fetched, a quarter group (nine or eleven
// lines) with each four units: the lines of a whole group asked for at once fill the
// core's miss buffers, and the loads behind them wait (Q4_K decode at 4 threads: about a
// quarter faster than sixteen units' lines at once 8 KiB ahead, and than none). One
// activation row (decode) spends less time on a unit, so its fetches go further ahead
// (Q4_K and Q5_K decode at 4 and 8 threads: about 8 % faster at 4 KiB than at 2 KiB, with
// 3 and 6 KiB between the two and 8 KiB slower); several rows keep 2 KiB (at 4 KiB a
// 512-token prompt was about 7 % slower).
constexpr int kQ4kvPrefetch = 2048;
constexpr int kQ4kvPrefetchOne = 4096;

// The constants every unit uses, loaded once per call.
struct Q4kvConst {
  __m512 q[4];  // table vector s, lane l: nibble 4 s + l % 4
  __m512 q5[4];  // Q5_K: table vector s, lane 4 L + i: q = 16 (L % 2) + 4 s + i
  __m512i offLo, offHi, m4;
  ORV_Q4KV_FN Q4kvConst() {
    for (int s = 0; s < 4; ++s) {
      q[s] =
          _mm512_add_ps(_mm512_setr_ps(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3), _mm512_set1_ps(float(4 * s)));
      q5[s] = _mm512_add_ps(_mm512_setr_ps(0, 1, 2, 3, 16, 17, 18, 19, 0, 1, 2, 3, 16, 17, 18, 19),
                            _mm512_set1_ps(float(4 * s)));
    }
    // Table byte 16 L + n is sub-block 4 g + L's code of nibble n. Low nibbles of the
    // unit's 64 bytes of half g are sub-blocks 4 g (bytes 0 .. 31) and 4 g + 2, high
    // ones 4 g + 1 and 4 g + 3.
    offLo = _mm512_mask_blend_epi64(0xF0, _mm512_setzero_si512(), _mm512_set1_epi8(32));
    offHi = _mm512_mask_blend_epi64(0xF0, _mm512_set1_epi8(16), _mm512_set1_epi8(48));
    m4 = _mm512_set1_epi8(0x0F);
  }
};

// The scales of the four units at p, p + kUnit, p + 2 kUnit and p + 3 kUnit (d, dmin and
// the twelve scale bytes lead both types' blocks): lanes 4 L .. 4 L + 3
// of dm[u] hold d * sc[L], d * sc[4 + L], dmin * m[L], dmin * m[4 + L] (the
// dequantisation's products), so that an in-lane broadcast gives a half's four
// sub-blocks. The scale bytes of all four units are unpacked at once (one unit a 128-bit
// lane), then each unit's bytes are spread to dwords in dm's order by one byte permute.
template <int kUnit>
ORV_Q4KV_INLINE void q4kvScaleMins4(const uint8_t* p, __m512 dm[4]) {
  // Each 128-bit lane of x: d, dmin and the twelve scale bytes s[0 .. 11] at x[4 ..].
  // sc[j] = s[j] & 63 and m[j] = s[j + 4] & 63 for j < 4; for j = 4 + i,
  // sc = (s[i + 8] & 15) | (s[i] >> 6) << 4 and m = (s[i + 8] >> 4) | (s[i + 4] >> 6) << 4.
  __m512i x = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  x = _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kUnit)), 1);
  x = _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * kUnit)), 2);
  x = _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * kUnit)), 3);
  const __m512i a = _mm512_shuffle_epi8(
      x, _mm512_broadcast_i32x4(_mm_setr_epi8(4, 5, 6, 7, 12, 13, 14, 15, 8, 9, 10, 11, 12, 13, 14, 15)));
  const __m512i b = _mm512_shuffle_epi8(
      x, _mm512_broadcast_i32x4(_mm_setr_epi8(-1, -1, -1, -1, 4, 5, 6, 7, -1, -1, -1, -1, 8, 9, 10, 11)));
  const __m512i lo = _mm512_and_si512(a, _mm512_broadcast_i32x4(_mm_setr_epi32(0x3f3f3f3f, 0x0f0f0f0f, 0x3f3f3f3f, 0)));
  const __m512i hi =
      _mm512_and_si512(_mm512_srli_epi16(a, 4), _mm512_broadcast_i32x4(_mm_setr_epi32(0, 0, 0, 0x0f0f0f0f)));
  const __m512i top = _mm512_and_si512(_mm512_srli_epi16(b, 2), _mm512_set1_epi8(0x30));
  // Lane u: bytes 0 .. 7 sc, 8 .. 15 m of unit u.
  const __m512i scm = _mm512_ternarylogic_epi32(lo, hi, top, 0xFE);
  // d, dmin of unit u at lanes 2 u, 2 u + 1.
  const __m512 h = _mm512_castps256_ps512(
      _mm256_cvtph_ps(_mm512_castsi512_si128(_mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0,
                                                                                        0, 0, 0, 0, 0, 0, 0),
                                                                      x))));
  // Dword 4 L + c of unit u's vector: byte 4 c + L of its lane (sc[L], sc[4 + L], m[L],
  // m[4 + L]); the dwords' other bytes zero.
  const __m512i spread = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __mmask64 low = 0x1111111111111111ull;
#pragma GCC unroll 4
  for (int u = 0; u < 4; ++u) {
    const __m512i v =
        _mm512_maskz_permutexvar_epi8(low, _mm512_add_epi32(spread, _mm512_set1_epi32(16 * u)), scm);
    const __m512 dd = _mm512_permutexvar_ps(
        _mm512_add_epi32(_mm512_setr_epi32(0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1), _mm512_set1_epi32(2 * u)),
        h);
    dm[u] = _mm512_mul_ps(dd, _mm512_cvtepi32_ps(v));
  }
}

// The same for the unit at p alone.
ORV_Q4KV_INLINE __m512 q4kvScaleMins(const uint8_t* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i scm =
      _mm_shuffle_epi8(q4kScaleMinBytes(p), _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  const __m512 dd = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1),
                                          _mm512_castps128_ps512(_mm_cvtph_ps(x)));
  return _mm512_mul_ps(dd, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(scm)));
}

ORV_Q4KV_INLINE __m512 q4kvClear(__m512 t) {
  t = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(t, t, _CMP_ORD_Q), t);
  return _mm512_min_ps(_mm512_max_ps(t, _mm512_set1_ps(-127.0f)), _mm512_set1_ps(127.0f));
}

// The codes of four vectors of table values t[s] as 64 bytes: byte 16 L + 4 s + i is
// lane 4 L + i of t[s] converted (rounded to the nearest even), saturated.
ORV_Q4KV_INLINE __m512i q4kvBytes(const __m512* t) {
  return _mm512_packs_epi16(_mm512_packs_epi32(_mm512_cvtps_epi32(t[0]), _mm512_cvtps_epi32(t[1])),
                            _mm512_packs_epi32(_mm512_cvtps_epi32(t[2]), _mm512_cvtps_epi32(t[3])));
}

// Table e of each of R units from their D and M vectors (float vector s, lane l, at
// q = qv[s] lane l): inv * (D * q - M), with the NaN and clamp steps for units that are
// not plain, as bytes (q4kvBytes's order).
template <int R, int kTabs>
ORV_Q4KV_INLINE void q4kvTable(const __m512* d, const __m512* m, const __m512* iv, const __m512* qv, const bool* odd,
                               __m512i (*tab)[kTabs], int e) {
  __m512 t[R][4];
#pragma GCC unroll 4
  for (int s = 0; s < 4; ++s)
#pragma GCC unroll 8
    for (int u = 0; u < R; ++u) t[u][s] = _mm512_mul_ps(iv[u], _mm512_fmsub_ps(d[u], qv[s], m[u]));
#pragma GCC unroll 8
  for (int u = 0; u < R; ++u)
    if (odd[u]) [[unlikely]] {
#pragma GCC unroll 4
      for (int s = 0; s < 4; ++s) t[u][s] = q4kvClear(t[u][s]);
    }
#pragma GCC unroll 8
  for (int u = 0; u < R; ++u) tab[u][e] = q4kvBytes(t[u]);
}

// A table value is inv * (D * q - M) with D = d * sc and M = dmin * m, as the dequantiser
// computes them. D * q is exact in f32 (d has 11 significant bits, sc 6, q 4), so one
// fused multiply-subtract rounds D * q - M exactly as the separate product and subtraction
// do; infinities and NaN come out the same too.
// The byte tables of R (1, 2 or 4) units with scale vectors dm (q4kvScaleMins4's layout):
// byte 16 L + n of tab[u][g] is sub-block 4 g + L's code of nibble n. odd[u]: unit u is
// not plain (NaN and clamp steps needed). Every step is taken for all units before the
// next, so that their independent chains lie side by side.
template <int R>
ORV_Q4KV_INLINE void q4kvTablesOf(const __m512* dm, const float* inv, const bool* odd, const Q4kvConst& k,
                                  __m512i (*tab)[2]) {
  __m512 iv[R];
#pragma GCC unroll 8
  for (int u = 0; u < R; ++u) iv[u] = _mm512_set1_ps(inv[u]);
#pragma GCC unroll 2
  for (int g = 0; g < 2; ++g) {
    // Float vector s, lane l: sub-block 4 g + l / 4 at nibble 4 s + l % 4.
    __m512 d[R], m[R];
#pragma GCC unroll 8
    for (int u = 0; u < R; ++u) {
      d[u] = g == 0 ? _mm512_permute_ps(dm[u], 0x00) : _mm512_permute_ps(dm[u], 0x55);
      m[u] = g == 0 ? _mm512_permute_ps(dm[u], 0xAA) : _mm512_permute_ps(dm[u], 0xFF);
    }
    // Byte 16 L + 4 s + i: vector s, lane 4 L + i, so byte 16 L + n is nibble n of 4 g + L.
    q4kvTable<R, 2>(d, m, iv, k.q, odd, tab, g);
  }
}

// The 256 codes of the unit at p from its tables as four vectors: w[2 g] holds values
// 128 g + 0 .. 31 and 128 g + 64 .. 95, w[2 g + 1] values 128 g + 32 .. 63 and
// 128 g + 96 .. 127.
ORV_Q4KV_INLINE void q4kvCodes(const uint8_t* p, const __m512i* tab, const Q4kvConst& k, __m512i* w) {
#pragma GCC unroll 2
  for (int g = 0; g < 2; ++g) {
    const __m512i x = _mm512_loadu_si512(p + 16 + 64 * g);
    // (x & 15) | off, then the byte permute (six index bits).
    const __m512i lo = _mm512_ternarylogic_epi32(x, k.m4, k.offLo, 0xEA);
    const __m512i hi = _mm512_ternarylogic_epi32(_mm512_srli_epi16(x, 4), k.m4, k.offHi, 0xEA);
    w[2 * g] = _mm512_permutexvar_epi8(lo, tab[g]);
    w[2 * g + 1] = _mm512_permutexvar_epi8(hi, tab[g]);
  }
}

// The Q5_K tables of R (1, 2 or 4) units with scale vectors dm (q4kvScaleMins4's
// layout): tab[u][2 g + o] holds sub-block j = 4 g + o's codes of q = 0 .. 31 at bytes
// 0 .. 31 and sub-block j + 2's at bytes 32 .. 63. Float vector s, lane 4 L + i, is
// sub-block j + 2 (L / 2) at q = 16 (L % 2) + 4 s + i, so that the packs to bytes put
// them there. D * q is exact in f32 (11 + 6 + 5 significant bits), so the fused
// multiply-subtract gives the dequantiser's rounded difference, as for Q4_K.
template <int R>
ORV_Q4KV_INLINE void q5kvTablesOf(const __m512* dm, const float* inv, const bool* odd, const Q4kvConst& k,
                                  __m512i (*tab)[4]) {
  __m512 iv[R];
#pragma GCC unroll 8
  for (int u = 0; u < R; ++u) iv[u] = _mm512_set1_ps(inv[u]);
#pragma GCC unroll 4
  for (int e = 0; e < 4; ++e) {
    // dm's dword 4 L + c is D[L], D[4 + L], M[L], M[4 + L] for c = 0 .. 3: sub-block
    // 4 g + o's D is dword 4 o + g, sub-block 4 g + o + 2's dword 4 (o + 2) + g.
    const int g = e / 2, o = e % 2, a = 4 * o + g, b = 4 * (o + 2) + g;
    const __m512i di = _mm512_mask_blend_epi32(0xFF00, _mm512_set1_epi32(a), _mm512_set1_epi32(b));
    __m512 d[R], m[R];
#pragma GCC unroll 8
    for (int u = 0; u < R; ++u) {
      d[u] = _mm512_permutexvar_ps(di, dm[u]);
      m[u] = _mm512_permutexvar_ps(_mm512_add_epi32(di, _mm512_set1_epi32(2)), dm[u]);
    }
    q4kvTable<R, 4>(d, m, iv, k.q5, odd, tab, e);
  }
}

// The 256 codes of the Q5_K unit at p from its tables, in q4kvCodes's order. Its 128
// bytes of nibbles lead with sub-blocks 4 g and 4 g + 2 in the low nibbles of bytes
// 64 g .. 64 g + 63 and 4 g + 1, 4 g + 3 in the high ones, as Q4_K's; the high bit of a
// sub-block j value at position i (of 32) is bit j of byte i of the 32 before them. The
// index is the nibble, 16 for a set high bit and 32 for the second sub-block.
ORV_Q4KV_INLINE void q5kvCodes(const uint8_t* p, const __m512i* tab, const Q4kvConst& k, __m512i* w) {
  const __m512i hb = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16)));
  const __m512i sixteen = _mm512_set1_epi8(16);
#pragma GCC unroll 2
  for (int g = 0; g < 2; ++g) {
    const __m512i x = _mm512_loadu_si512(p + 48 + 64 * g);
#pragma GCC unroll 2
    for (int o = 0; o < 2; ++o) {
      const int j = 4 * g + o;
      const __m512i sel = _mm512_mask_blend_epi64(0xF0, _mm512_set1_epi8(char(1 << j)), _mm512_set1_epi8(char(4 << j)));
      const __m512i n = o == 0 ? x : _mm512_srli_epi16(x, 4);
      const __m512i low = _mm512_ternarylogic_epi32(n, k.m4, k.offLo, 0xEA);
      const __m512i idx = _mm512_mask_add_epi8(low, _mm512_test_epi8_mask(hb, sel), low, sixteen);
      w[2 * g + o] = _mm512_permutexvar_epi8(idx, tab[2 * g + o]);
    }
  }
}

// The two unit types: block bytes, tables per unit, and their tables and codes.
struct Q4kv {
  static constexpr int kUnit = 144;  // d, dmin, 12 bytes of scales, 128 bytes of nibbles
  static constexpr int kTabs = 2;
  template <int R>
  ORV_Q4KV_INLINE static void tables(const __m512* dm, const float* inv, const bool* odd, const Q4kvConst& k,
                                     __m512i (*tab)[kTabs]) {
    q4kvTablesOf<R>(dm, inv, odd, k, tab);
  }
  ORV_Q4KV_INLINE static void codes(const uint8_t* p, const __m512i* tab, const Q4kvConst& k, __m512i* w) {
    q4kvCodes(p, tab, k, w);
  }
};
struct Q5kv {
  static constexpr int kUnit = 176;  // d, dmin, 12 bytes of scales, 32 of high bits, 128 of nibbles
  static constexpr int kTabs = 4;
  template <int R>
  ORV_Q4KV_INLINE static void tables(const __m512* dm, const float* inv, const bool* odd, const Q4kvConst& k,
                                     __m512i (*tab)[kTabs]) {
    q5kvTablesOf<R>(dm, inv, odd, k, tab);
  }
  ORV_Q4KV_INLINE static void codes(const uint8_t* p, const __m512i* tab, const Q4kvConst& k, __m512i* w) {
    q5kvCodes(p, tab, k, w);
  }
};

// The tables of the unit at p alone.
template <class U>
ORV_Q4KV_INLINE void q4kvTables1(const uint8_t* p, float inv, bool odd, const Q4kvConst& k, __m512i* tab) {
  const __m512 dm = q4kvScaleMins(p);
  U::template tables<1>(&dm, &inv, &odd, k, reinterpret_cast<__m512i(*)[U::kTabs]>(tab));
}

// One activation row (nb blocks) in the units' value order, shifted to unsigned; its
// scales repeated so that sixteen from any block on are contiguous.
ORV_Q4KV_INLINE void q4kvAct(const int8_t* act, const float* act_scale, int nb, __m512i* ap, float* asRep) {
  const __m512i flip = _mm512_set1_epi8(int8_t(0x80));
  for (int b = 0; b < nb; ++b)
    for (int g = 0; g < 2; ++g) {
      const __m512i a0 = _mm512_loadu_si512(act + 256 * b + 128 * g),
                    a1 = _mm512_loadu_si512(act + 256 * b + 128 * g + 64);
      ap[4 * b + 2 * g] = _mm512_xor_si512(_mm512_shuffle_i64x2(a0, a1, _MM_SHUFFLE(1, 0, 1, 0)), flip);
      ap[4 * b + 2 * g + 1] = _mm512_xor_si512(_mm512_shuffle_i64x2(a0, a1, _MM_SHUFFLE(3, 2, 3, 2)), flip);
    }
  for (int j = 0; j < nb + 16; ++j) asRep[j] = act_scale[j % nb];
}

ORV_Q4KV_INLINE __m512i q4kvSums16(const __m512i v[16]) {
  return comb4(laneSums(v[0], v[1], v[2], v[3]), laneSums(v[4], v[5], v[6], v[7]), laneSums(v[8], v[9], v[10], v[11]),
               laneSums(v[12], v[13], v[14], v[15]));
}

ORV_Q4KV_INLINE __m512i q4kvDot(const __m512i* a, const __m512i* w) {
  return _mm512_dpbusd_epi32(
      _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), a[0], w[0]), a[1], w[1]),
                          a[2], w[2]),
      a[3], w[3]);
}

// The pack scales of a group of cnt units, their inverses and the units that are not
// plain (kPlain: none, the pack said so).
struct Q4kvScales {
  __m512 sv;
  alignas(64) float invs[16];
  __mmask16 odd;
};
template <class U, bool kPlain>
ORV_Q4KV_INLINE void q4kvGroupScales(const float* scales, const uint8_t* p, int cnt, Q4kvScales& r) {
  const __mmask16 m = __mmask16((1u << cnt) - 1);
  r.sv = _mm512_maskz_loadu_ps(m, scales);
  const __m512 inv =
      _mm512_maskz_div_ps(_mm512_cmp_ps_mask(r.sv, _mm512_setzero_ps(), _CMP_GT_OQ), _mm512_set1_ps(1.0f), r.sv);
  _mm512_store_ps(r.invs, inv);
  r.odd = 0;
  if constexpr (!kPlain) {
    r.odd = __mmask16(_mm512_cmp_ps_mask(r.sv, _mm512_setzero_ps(), _CMP_NEQ_UQ) &
                      ~(_mm512_cmp_ps_mask(r.sv, _mm512_set1_ps(0x1p-126f), _CMP_GE_OQ) &
                        _mm512_cmp_ps_mask(_mm512_sub_ps(inv, inv), _mm512_setzero_ps(), _CMP_EQ_OQ)));
    for (int i = 0; i < cnt; ++i) {
      const uint8_t* u = p + size_t(i) * U::kUnit;
      if ((u[1] & 0x7C) == 0x7C || (u[3] & 0x7C) == 0x7C) r.odd = __mmask16(r.odd | (1u << i));  // inf or NaN
    }
  }
}

// The source kAhead bytes beyond the units 4 q .. 4 q + 3 of a full group at p,
// prefetched.
template <class U, int kAhead = kQ4kvPrefetch>
ORV_Q4KV_INLINE void q4kvQuarterPrefetch(const uint8_t* p, int q) {
  const char* f = reinterpret_cast<const char*>(p) + kAhead + 4 * U::kUnit * q;
#pragma GCC unroll 9
  for (int l = 0; l < 4 * U::kUnit / 64; ++l) _mm_prefetch(f + 64 * l, _MM_HINT_T0);
}

// The units of a group that are not plain, one flag each.
ORV_Q4KV_INLINE void q4kvOddFlags(const Q4kvScales& sc, bool odd[16]) {
#pragma GCC unroll 16
  for (int u = 0; u < 16; ++u) odd[u] = ((sc.odd >> u) & 1) != 0;
}

// The codes of a group's cnt units at p into w[0 .. cnt). A full group takes its units
// four side by side (the table steps are long chains: side by side they keep the vector
// pipes busy), a partial one one at a time (no byte beyond its last unit is read).
// dm: the scales of the group's first four units when ahead says they are unpacked
// already; on return those of the next group's (nextFull: it is a full group).
template <class U>
ORV_Q4KV_INLINE void q4kvGroupCodes(const uint8_t* p, const Q4kvScales& sc, int cnt, const Q4kvConst& k,
                                    __m512i (*w)[4], __m512* dm, bool& ahead, bool nextFull) {
  bool odd[16];
  q4kvOddFlags(sc, odd);
  if (cnt == 16) {
    __m512 dmNext[4];
    if (!ahead) q4kvScaleMins4<U::kUnit>(p, dm);
#pragma GCC unroll 1
    for (int q = 0; q < 16; q += 4) {
      __m512i tab[4][U::kTabs];
      q4kvQuarterPrefetch<U>(p, q / 4);
      // The next four units' scales (the next group's first when it is full) unpacked
      // while these units' tables are made.
      ahead = q < 12 || nextFull;
      if (ahead) q4kvScaleMins4<U::kUnit>(p + size_t(q + 4) * U::kUnit, dmNext);
      U::template tables<4>(dm, sc.invs + q, odd + q, k, tab);
#pragma GCC unroll 4
      for (int u = 0; u < 4; ++u) dm[u] = dmNext[u];
#pragma GCC unroll 4
      for (int u = 0; u < 4; ++u) U::codes(p + size_t(q + u) * U::kUnit, tab[u], k, w[q + u]);
    }
    return;
  }
  ahead = false;
  for (int i = 0; i < cnt; ++i) {
    __m512i tab[U::kTabs];
    q4kvTables1<U>(p + size_t(i) * U::kUnit, sc.invs[i], odd[i], k, tab);
    U::codes(p + size_t(i) * U::kUnit, tab, k, w[i]);
  }
}

// Rows [nStart, nEnd) times M activation rows (1 .. kQ4kvMaxRows): per group of sixteen
// units the codes once, then each row's dots and its sums in unit order. kOne: M is 1,
// and each unit's codes meet the activation in registers.
template <class U, bool kWsum, bool kPlain, bool kOne>
ORV_Q4KV_FN void q4kvGemv(const int8_t* act, const float* act_scale, int M, const uint8_t* src, const float* scales,
                          const int32_t* wsum, float* const* outs, int K, int nStart, int nEnd) {
  const int nb = K / 256;
  const Q4kvConst k;
  thread_local AlignedScratch actBuf, asBuf;
  __m512i* apAll = actBuf.get<__m512i>(size_t(4) * nb * M);
  float* asAll = asBuf.get<float>((size_t(nb) + 16) * M);
  for (int m = 0; m < M; ++m)
    q4kvAct(act + long(m) * K, act_scale + long(m) * nb, nb, apAll + size_t(4) * nb * m, asAll + (size_t(nb) + 16) * m);
  const __m512i ones = _mm512_set1_epi8(1);
  const long u1 = long(nEnd) * nb;
  int row = nStart, b = 0;
  float c[kQ4kvMaxRows] = {};
  alignas(64) __m512i wbuf[16][4];
  __m512 dm[4];        // scales of the next four units,
  bool ahead = false;  // when already unpacked
  __m512i pick[8];
  const bool rowsWhole = rowPicks(nb, pick);
  for (long g = long(nStart) * nb; g < u1; g += 16) {
    const int cnt = u1 - g < 16 ? int(u1 - g) : 16;
    const __mmask16 msk = __mmask16((1u << cnt) - 1);
    const uint8_t* p = src + size_t(g) * U::kUnit;
    // The scales and sums of the units the rows' prefetch reaches.
    constexpr int kUnitsAhead = (kOne ? kQ4kvPrefetchOne : kQ4kvPrefetch) / U::kUnit;
    _mm_prefetch(reinterpret_cast<const char*>(scales + g + kUnitsAhead), _MM_HINT_T0);
    if constexpr (kWsum) _mm_prefetch(reinterpret_cast<const char*>(wsum + g + kUnitsAhead), _MM_HINT_T0);
    Q4kvScales sc;
    q4kvGroupScales<U, kPlain>(scales + g, p, cnt, sc);
    const int bb0 = int(g % nb);
    __m512i x[16], ws[16], dot16, wsum16;
    bool folded = false;
    if constexpr (kOne) {
      const __m512i* ap = apAll;
      int bb = bb0;
      bool odd[16];
      q4kvOddFlags(sc, odd);
      if (cnt == 16) {
        // Four units a step: tables, codes and dots in registers, a pair at a time, their
        // dot vectors folded at once (integer sums: any grouping gives the same).
        __m512i part[4], wpart[4];
        __m512 dmNext[4];
        if (!ahead) q4kvScaleMins4<U::kUnit>(p, dm);
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
          __m512i tab[4][U::kTabs], xq[4], wq[4];
          q4kvQuarterPrefetch<U, kQ4kvPrefetchOne>(p, q);
          // The scales of the next four units (the next group's first when it is full).
          ahead = q < 3 || g + 32 <= u1;
          if (ahead) q4kvScaleMins4<U::kUnit>(p + size_t(4 * q + 4) * U::kUnit, dmNext);
#pragma GCC unroll 2
          for (int h = 0; h < 4; h += 2) {
            U::template tables<2>(dm + h, sc.invs + 4 * q + h, odd + 4 * q + h, k, tab + h);
#pragma GCC unroll 2
            for (int u = h; u < h + 2; ++u) {
              __m512i w[4];
              U::codes(p + size_t(4 * q + u) * U::kUnit, tab[u], k, w);
              xq[u] = q4kvDot(ap + 4 * bb, w);
              if (!kWsum) {
                const __m512i o[4] = {ones, ones, ones, ones};
                wq[u] = q4kvDot(o, w);
              }
              if (++bb == nb) bb = 0;
            }
          }
#pragma GCC unroll 4
          for (int u = 0; u < 4; ++u) dm[u] = dmNext[u];
          part[q] = laneSums(xq[0], xq[1], xq[2], xq[3]);
          if (!kWsum) wpart[q] = laneSums(wq[0], wq[1], wq[2], wq[3]);
        }
        dot16 = comb4(part[0], part[1], part[2], part[3]);
        if (!kWsum) wsum16 = comb4(wpart[0], wpart[1], wpart[2], wpart[3]);
        folded = true;
      } else {
        for (int i = 0; i < 16; ++i) x[i] = ws[i] = _mm512_setzero_si512();
        for (int i = 0; i < cnt; ++i) {
          __m512i tab[U::kTabs], w[4];
          q4kvTables1<U>(p + size_t(i) * U::kUnit, sc.invs[i], odd[i], k, tab);
          U::codes(p + size_t(i) * U::kUnit, tab, k, w);
          x[i] = q4kvDot(ap + 4 * bb, w);
          if (!kWsum) {
            const __m512i o[4] = {ones, ones, ones, ones};
            ws[i] = q4kvDot(o, w);
          }
          if (++bb == nb) bb = 0;
        }
      }
    } else {
      q4kvGroupCodes<U>(p, sc, cnt, k, wbuf, dm, ahead, g + 32 <= u1);
      if (!kWsum) {
        const __m512i o[4] = {ones, ones, ones, ones};
        for (int i = 0; i < 16; ++i) ws[i] = i < cnt ? q4kvDot(o, wbuf[i]) : _mm512_setzero_si512();
      }
    }
    const __m512i corr = _mm512_slli_epi32(
        kWsum ? _mm512_maskz_loadu_epi32(msk, wsum + g) : (kOne && folded ? wsum16 : q4kvSums16(ws)), 7);
    int bEnd = b, rowEnd = row;
    for (int m = 0; m < M; ++m) {
      if constexpr (!kOne) {
        const __m512i* ap = apAll + size_t(4) * nb * m;
        int bb = bb0;
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
          x[i] = _mm512_setzero_si512();
          if (i >= cnt) continue;
          x[i] = q4kvDot(ap + 4 * bb, wbuf[i]);
          if (++bb == nb) bb = 0;
        }
      }
      const __m512i dot = _mm512_sub_epi32(kOne && folded ? dot16 : q4kvSums16(x), corr);
      const float* asRep = asAll + (size_t(nb) + 16) * m;
      float cm = c[m];
      int bm = b, rm = row;
      if (rowsWhole) {
        rm = rowSums(dot, asRep, sc.sv, cnt, nb, pick, row, outs[m]);
      } else {
        addBlockSums(dot, asRep + bb0, sc.sv, cnt, nb, cm, bm, rm, outs[m]);
      }
      c[m] = cm;
      bEnd = bm;
      rowEnd = rm;
    }
    b = bEnd;
    row = rowEnd;
  }
}

// Codes of rows for the register-blocked product: each unit's 256 codes in q4kvCodes's
// order (w[0 .. 3] one after another), made sixteen units at a time; kValue: in value
// order instead (the codes of a stored pack).
struct Q4kvFillCtx {
  const uint8_t* src;
  const float* scales;
  int nb;
};

template <class U, bool kPlain, bool kValue = false>
ORV_Q4KV_FN void q4kvFill(const void* ctx, int n0, int count, int8_t* dst) {
  const auto& f = *static_cast<const Q4kvFillCtx*>(ctx);
  const Q4kvConst k;
  const long u0 = long(n0) * f.nb, u1 = long(n0 + count) * f.nb;
  __m512i* out = reinterpret_cast<__m512i*>(dst);
  __m512 dm[4];        // scales of the next four units,
  bool ahead = false;  // when already unpacked
  for (long g = u0; g < u1; g += 16) {
    const int cnt = u1 - g < 16 ? int(u1 - g) : 16;
    const uint8_t* p = f.src + size_t(g) * U::kUnit;
    _mm_prefetch(reinterpret_cast<const char*>(f.scales + g + kQ4kvPrefetch / U::kUnit), _MM_HINT_T0);
    Q4kvScales sc;
    q4kvGroupScales<U, kPlain>(f.scales + g, p, cnt, sc);
    if constexpr (!kValue) {
      q4kvGroupCodes<U>(p, sc, cnt, k, reinterpret_cast<__m512i(*)[4]>(out + 4 * (g - u0)), dm, ahead, g + 32 <= u1);
      continue;
    }
    // w[2 h] holds values 128 h + 0 .. 31 and 64 .. 95, w[2 h + 1] 32 .. 63 and 96 .. 127.
    alignas(64) __m512i w[16][4];
    q4kvGroupCodes<U>(p, sc, cnt, k, w, dm, ahead, g + 32 <= u1);
    for (int i = 0; i < cnt; ++i)
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        __m512i* o = out + 4 * (g - u0 + i) + 2 * h;
        _mm512_storeu_si512(o, _mm512_shuffle_i64x2(w[i][2 * h], w[i][2 * h + 1], _MM_SHUFFLE(1, 0, 1, 0)));
        _mm512_storeu_si512(o + 1, _mm512_shuffle_i64x2(w[i][2 * h], w[i][2 * h + 1], _MM_SHUFFLE(3, 2, 3, 2)));
      }
  }
}

// 2 .. 8 activation rows against rows [nStart, nEnd): eight rows' codes made at a time
// and met by the register-blocked product, the activation's blocks put in the codes'
// order (integer dots exact in any order: the same bits). False when that product does
// not take the call.
template <class U>
ORV_Q4KV_FN bool q4kvBlock8(const int8_t* act, const float* act_scale, int M, const uint8_t* src,
                            const float* scales, const int32_t* wsum, float* const* outs, int K, int nStart,
                            int nEnd, bool plain) {
  if (M < 2 || nEnd - nStart < 8) return false;
  const int nb = K / 256;
  thread_local AlignedScratch permBuf, codeBuf;
  int8_t* perm = permBuf.get<int8_t>(size_t(M) * K);
  for (long b = 0; b < long(M) * nb; ++b)
    for (int g = 0; g < 2; ++g) {
      const int8_t* a = act + 256 * b + 128 * g;
      const __m512i a0 = _mm512_loadu_si512(a), a1 = _mm512_loadu_si512(a + 64);
      _mm512_store_si512(perm + 256 * b + 128 * g, _mm512_shuffle_i64x2(a0, a1, _MM_SHUFFLE(1, 0, 1, 0)));
      _mm512_store_si512(perm + 256 * b + 128 * g + 64, _mm512_shuffle_i64x2(a0, a1, _MM_SHUFFLE(3, 2, 3, 2)));
    }
  const Q4kvFillCtx ctx{src, scales, nb};
  return orv_gemv_rows_block8_fill_vnni(perm, act_scale, M, plain ? q4kvFill<U, true> : q4kvFill<U, false>, &ctx,
                                        codeBuf.get<int8_t>(size_t(8) * K), scales, wsum, outs, K, nStart, nEnd);
}

// Rows [nStart, nEnd) times M activation rows.
template <class U>
ORV_Q4KV_FN void qkvGemvMulti(const int8_t* act, const float* act_scale, int M, const uint8_t* src,
                              const float* scales, const int32_t* wsum, float* const* outs, int K, int nStart,
                              int nEnd, int plain) {
  if (nStart >= nEnd || M <= 0) return;
  if (K / 256 == 0) {
    for (int m = 0; m < M; ++m)
      for (int n = nStart; n < nEnd; ++n) outs[m][n] = 0.0f;
    return;
  }
  for (int m0 = 0; m0 < M; m0 += kQ4kvMaxRows) {
    const int rows = M - m0 < kQ4kvMaxRows ? M - m0 : kQ4kvMaxRows;
    const int8_t* a = act + long(m0) * K;
    const float* as = act_scale + long(m0) * (K / 256);
    if (q4kvBlock8<U>(a, as, rows, src, scales, wsum, outs + m0, K, nStart, nEnd, plain != 0)) continue;
    const int form = (wsum != nullptr ? 4 : 0) + (plain != 0 ? 2 : 0) + (rows == 1 ? 1 : 0);
    using Fn = void (*)(const int8_t*, const float*, int, const uint8_t*, const float*, const int32_t*, float* const*,
                        int, int, int);
    static constexpr Fn kForms[8] = {q4kvGemv<U, false, false, false>, q4kvGemv<U, false, false, true>,
                                     q4kvGemv<U, false, true, false>,  q4kvGemv<U, false, true, true>,
                                     q4kvGemv<U, true, false, false>,  q4kvGemv<U, true, false, true>,
                                     q4kvGemv<U, true, true, false>,   q4kvGemv<U, true, true, true>};
    kForms[form](a, as, rows, src, scales, wsum, outs + m0, K, nStart, nEnd);
  }
}

}  // namespace

void orv_avx512vbmi_q4k_gemv_multi(const int8_t* act, const float* act_scale, int M, const uint8_t* src,
                                   const float* scales, const int32_t* wsum, float* const* outs, int K, int nStart,
                                   int nEnd, int plain) {
  qkvGemvMulti<Q4kv>(act, act_scale, M, src, scales, wsum, outs, K, nStart, nEnd, plain);
}

void orv_avx512vbmi_q5k_gemv_multi(const int8_t* act, const float* act_scale, int M, const uint8_t* src,
                                   const float* scales, const int32_t* wsum, float* const* outs, int K, int nStart,
                                   int nEnd, int plain) {
  qkvGemvMulti<Q5kv>(act, act_scale, M, src, scales, wsum, outs, K, nStart, nEnd, plain);
}

void orv_avx512vbmi_qk_codes(int type, const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst,
                             int plain) {
  if (r0 >= r1) return;
  const Q4kvFillCtx ctx{src, scales, K / 256};
  using Fill = void (*)(const void*, int, int, int8_t*);
  const Fill fill = type == 13 ? (plain != 0 ? q4kvFill<Q5kv, true, true> : q4kvFill<Q5kv, false, true>)
                               : (plain != 0 ? q4kvFill<Q4kv, true, true> : q4kvFill<Q4kv, false, true>);
  fill(&ctx, r0, r1 - r0, dst);
}
