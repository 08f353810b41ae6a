// Int8 packs of Q4_0 rows with derived codes on AVX-512 VBMI and GFNI (tier 2 with byte
// permutes and byte affine maps): the codes of a pack block's eight Q4_0 blocks come
// from one table step, and the pack GEMV keeps the block dots in vectors until sixteen
// are reduced at once.
//
// A pack block of 256 values is eight Q4_0 blocks (144 bytes). The code of a value is
// the weight quantiser's: float(n - 8) * d times inv = 1 / scale (0 unless scale > 0),
// NaN made 0, clamped to +-127, rounded to the nearest even. Every step of that rule is
// odd in n - 8 (the product of a small integer and d is exact, and negation commutes
// with the product, the clamp and the rounding), so the codes of n - 8 = -m are the
// negated codes of +m, and the eight magnitudes m = 1 .. 8 of all eight blocks are
// computed in four vectors. The products for 2 and 6 are those for 1 and 3 doubled
// (scaling by two is exact; where it is not, the result is either below 2^-125 in
// size, code 0 either way, or beyond 127, clamped either way). The integer dot of a block is exact however it is summed, and each row's
// sum adds (float(dot) * act_scale) * scale block after block, in order, as the
// stored-code GEMV does: the same bits.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <cstdlib>

#include "err.h"
#include "i8mm_internal.h"
#include "aligned_scratch.h"
#include "lane_sums.h"

#define ORV_Q40V_FN __attribute__((target("avx512vbmi,gfni")))

namespace {

constexpr int kQ40vBlock = 18;              // f16 scale, 16 bytes of nibbles
constexpr int kQ40vUnit = 8 * kQ40vBlock;  // one pack block: eight Q4_0 blocks

// Byte index tables for the permutes, built at compile time.
using Idx64 = std::array<uint8_t, 64>;

// Byte of magnitude m (1 .. 8) of block j in the packed magnitude vector: the four
// float vectors hold m = 1 | 3, 2 | 6, 4 | 8 and 5 | 7 (block j in lane j of the low
// half, lane 8 + j of the high half), packed to bytes lane by lane (see q40vUnit).
constexpr int q40vMagPos(int j, int m) {
  constexpr int vec[9] = {0, 0, 1, 0, 2, 3, 1, 3, 2}, half[9] = {0, 0, 0, 1, 0, 0, 1, 1, 1};
  const int q = vec[m], l = j + 8 * half[m];
  return 16 * (l / 4) + 4 * q + l % 4;
}

struct Q40vIdx {
  Idx64 scales;  // the eight f16 scales twice, from bytes 0 .. 127 of the unit
  Idx64 nibA;    // blocks 0 .. 3: lane jj = block jj's 16 nibble bytes (unit bytes 0 .. 127)
  Idx64 nibB;    // blocks 4 .. 7 (unit bytes 64 .. 191)
  Idx64 tabA;    // lane jj byte n = code of nibble n of block jj, from [mags | -mags]
  Idx64 tabB;    // the same for blocks 4 .. 7
  Idx64 actLo;   // activation: lane jj = values 0 .. 15 of block jj (bytes 0 .. 127)
  Idx64 actHi;   // lane jj = values 16 .. 31 of block jj
};

constexpr Q40vIdx q40vMakeIdx() {
  Q40vIdx t{};
  for (int i = 0; i < 32; ++i) t.scales[i] = uint8_t(kQ40vBlock * ((i / 2) % 8) + i % 2);
  for (int jj = 0; jj < 4; ++jj)
    for (int i = 0; i < 16; ++i) {
      t.nibA[16 * jj + i] = uint8_t(kQ40vBlock * jj + 2 + i);
      t.nibB[16 * jj + i] = uint8_t(kQ40vBlock * (jj + 4) + 2 + i - 64);
      t.actLo[16 * jj + i] = uint8_t(32 * jj + i);
      t.actHi[16 * jj + i] = uint8_t(32 * jj + 16 + i);
      for (int half = 0; half < 2; ++half) {
        const int j = jj + 4 * half;
        const int n = i;
        uint8_t v = 0;
        if (n > 8) v = uint8_t(q40vMagPos(j, n - 8));
        if (n < 8) v = uint8_t(64 + q40vMagPos(j, 8 - n));
        (half == 0 ? t.tabA : t.tabB)[16 * jj + i] = v;
      }
    }
  return t;
}

alignas(64) constexpr Q40vIdx kQ40vIdx = q40vMakeIdx();
// Multipliers of d for the magnitudes with their own products: 1 | 3, 5 | 7 and 4 | 8
// (lanes 0 .. 7 | 8 .. 15).
alignas(64) constexpr float kQ40vMul[3][16] = {
    {1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3},
    {5, 5, 5, 5, 5, 5, 5, 5, 7, 7, 7, 7, 7, 7, 7, 7},
    {4, 4, 4, 4, 4, 4, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8},
};
// The byte affine map x >> 4 (the high nibble), as GF(2) matrix rows.
constexpr long long kQ40vHighNibble = 0x1020408000000000LL;

ORV_Q40V_FN inline __m512i q40vLd(const Idx64& a) { return _mm512_load_si512(a.data()); }

// The constants every unit uses, loaded once per call.
struct Q40vConst {
  __m512i scales, nibA, nibB, tabA, tabB;
  __m512 mul[3];
  ORV_Q40V_FN Q40vConst()
      : scales(q40vLd(kQ40vIdx.scales)),
        nibA(q40vLd(kQ40vIdx.nibA)),
        nibB(q40vLd(kQ40vIdx.nibB)),
        tabA(q40vLd(kQ40vIdx.tabA)),
        tabB(q40vLd(kQ40vIdx.tabB)) {
    for (int i = 0; i < 3; ++i) mul[i] = _mm512_load_ps(kQ40vMul[i]);
  }
};

// Plain: the pack block's scale is 0 or a normal number with a finite inverse and no
// block scale is inf or NaN, so every scaled value is finite and within a few units in
// the last place of 127: nothing to clear or clamp (the rule gives the same codes).
ORV_Q40V_FN inline bool q40vScalePlain(float scale, float inv) {
  return !(scale != 0.0f && !(scale >= 0x1p-126f && inv - inv == 0.0f));
}

// The 256 codes of one unit as four vectors: w[0] lane jj = values 0 .. 15 of block jj,
// w[1] lane jj = values 16 .. 31, w[2] and w[3] the same for blocks 4 + jj. kCheck:
// look at the block scales for inf and NaN (else the caller knows every block and scale
// of the pack is plain, see q40vScalePlain).
template <bool kCheck>
ORV_Q40V_FN inline void q40vUnit(const uint8_t* p, float inv, bool scalePlain, const Q40vConst& k, __m512i w[4]) {
  const __m512i z0 = _mm512_loadu_si512(p), z1 = _mm512_loadu_si512(p + 64);
  const __m512i z2 = _mm512_zextsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 128)));
  const __m256i h = _mm512_castsi512_si256(_mm512_permutex2var_epi8(z0, k.scales, z1));
  const __m512 d = _mm512_cvtph_ps(h);
  const __m512 iv = _mm512_set1_ps(inv);
  __m512 t0 = _mm512_mul_ps(iv, _mm512_mul_ps(k.mul[0], d));  // m = 1 | 3
  __m512 t3 = _mm512_mul_ps(iv, _mm512_mul_ps(k.mul[1], d));  // m = 5 | 7
  __m512 t1 = _mm512_add_ps(t0, t0);                          // m = 2 | 6
  __m512 t2 = _mm512_mul_ps(iv, _mm512_mul_ps(k.mul[2], d));  // m = 4 | 8
  bool odd = !scalePlain;
  if constexpr (kCheck) {
    const __m256i expo = _mm256_set1_epi16(0x7C00);
    odd = odd || _mm256_cmpeq_epi16_mask(_mm256_and_si256(h, expo), expo) != 0;
  }
  if (odd) [[unlikely]] {
    const __m512 lo = _mm512_set1_ps(-127.0f), hi = _mm512_set1_ps(127.0f);
    t0 = _mm512_min_ps(_mm512_max_ps(_mm512_maskz_mov_ps(_mm512_cmp_ps_mask(t0, t0, _CMP_ORD_Q), t0), lo), hi);
    t1 = _mm512_min_ps(_mm512_max_ps(_mm512_maskz_mov_ps(_mm512_cmp_ps_mask(t1, t1, _CMP_ORD_Q), t1), lo), hi);
    t2 = _mm512_min_ps(_mm512_max_ps(_mm512_maskz_mov_ps(_mm512_cmp_ps_mask(t2, t2, _CMP_ORD_Q), t2), lo), hi);
    t3 = _mm512_min_ps(_mm512_max_ps(_mm512_maskz_mov_ps(_mm512_cmp_ps_mask(t3, t3, _CMP_ORD_Q), t3), lo), hi);
  }
  const __m512i mags =
      _mm512_packs_epi16(_mm512_packs_epi32(_mm512_cvtps_epi32(t0), _mm512_cvtps_epi32(t1)),
                         _mm512_packs_epi32(_mm512_cvtps_epi32(t2), _mm512_cvtps_epi32(t3)));
  const __m512i neg = _mm512_sub_epi8(_mm512_setzero_si512(), mags);
  constexpr __mmask64 kNot8 = 0xFEFFFEFFFEFFFEFFull;  // nibble 8 has code 0
  const __m512i ta = _mm512_maskz_permutex2var_epi8(kNot8, mags, k.tabA, neg);
  const __m512i tb = _mm512_maskz_permutex2var_epi8(kNot8, mags, k.tabB, neg);
  const __m512i qa = _mm512_permutex2var_epi8(z0, k.nibA, z1);
  const __m512i qb = _mm512_permutex2var_epi8(z1, k.nibB, z2);
  const __m512i m4 = _mm512_set1_epi8(0x0F), shr4 = _mm512_set1_epi64(kQ40vHighNibble);
  w[0] = _mm512_shuffle_epi8(ta, _mm512_and_si512(qa, m4));
  w[1] = _mm512_shuffle_epi8(ta, _mm512_gf2p8affine_epi64_epi8(qa, shr4, 0));
  w[2] = _mm512_shuffle_epi8(tb, _mm512_and_si512(qb, m4));
  w[3] = _mm512_shuffle_epi8(tb, _mm512_gf2p8affine_epi64_epi8(qb, shr4, 0));
}

float q40vInv(float scale) { return scale > 0.0f ? 1.0f / scale : 0.0f; }

// Lane i = the sum of the sixteen dwords of v[i].
ORV_Q40V_FN inline __m512i q40vSums16(const __m512i v[16]) {
  return comb4(laneSums(v[0], v[1], v[2], v[3]), laneSums(v[4], v[5], v[6], v[7]), laneSums(v[8], v[9], v[10], v[11]),
               laneSums(v[12], v[13], v[14], v[15]));
}

// How far ahead of the unit in work the rows are fetched (bytes): far enough to cover
// the memory latency of a thread streaming its range alone.
constexpr int kQ40vPrefetch = 8192;

// The lines of a range's first kQ40vPrefetch bytes (at most bytes), which the units'
// own prefetches, that far ahead, never cover.
inline void q40vPrefetchHead(const uint8_t* p, size_t bytes) {
  const size_t n = bytes < size_t(kQ40vPrefetch) ? bytes : size_t(kQ40vPrefetch);
  for (size_t off = 0; off < n; off += 64) _mm_prefetch(reinterpret_cast<const char*>(p) + off, _MM_HINT_T0);
}

// One activation row (nb pack blocks) in the weights' lane order, shifted to unsigned.
ORV_Q40V_FN inline void q40vActPermuted(const int8_t* act, int nb, __m512i* ap) {
  const __m512i lo = q40vLd(kQ40vIdx.actLo), hi = q40vLd(kQ40vIdx.actHi), flip = _mm512_set1_epi8(int8_t(0x80));
  for (int h = 0; h < 2 * nb; ++h) {
    const __m512i a0 = _mm512_loadu_si512(act + 128 * h), a1 = _mm512_loadu_si512(act + 128 * h + 64);
    ap[2 * h] = _mm512_xor_si512(_mm512_permutex2var_epi8(a0, lo, a1), flip);
    ap[2 * h + 1] = _mm512_xor_si512(_mm512_permutex2var_epi8(a0, hi, a1), flip);
  }
}

// Partial sums of a unit's codes: its sixteen dwords add up to the unit's code sum.
ORV_Q40V_FN inline __m512i q40vCodeSums(const __m512i w[4]) {
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i q0 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), ones, w[0]), ones, w[1]);
  const __m512i q1 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), ones, w[2]), ones, w[3]);
  return _mm512_add_epi32(q0, q1);
}

// The pack scales of cnt units (at most 16), their inverses (0 unless the scale is
// positive) and, unless kPlain, the units whose scale is not plain (q40vScalePlain).
struct Q40vScales {
  __m512 sv;
  alignas(64) float invs[16];
  __mmask16 odd;
};
template <bool kPlain>
ORV_Q40V_FN inline void q40vGroupScales(const float* scales, int cnt, Q40vScales& r) {
  const __mmask16 m = __mmask16((1u << cnt) - 1);
  r.sv = _mm512_maskz_loadu_ps(m, scales);
  const __m512 inv =
      _mm512_maskz_div_ps(_mm512_cmp_ps_mask(r.sv, _mm512_setzero_ps(), _CMP_GT_OQ), _mm512_set1_ps(1.0f), r.sv);
  _mm512_store_ps(r.invs, inv);
  r.odd = kPlain ? __mmask16(0)
                 : __mmask16(_mm512_cmp_ps_mask(r.sv, _mm512_setzero_ps(), _CMP_NEQ_UQ) &
                             ~(_mm512_cmp_ps_mask(r.sv, _mm512_set1_ps(0x1p-126f), _CMP_GE_OQ) &
                               _mm512_cmp_ps_mask(_mm512_sub_ps(inv, inv), _mm512_setzero_ps(), _CMP_EQ_OQ)));
}

// Unit i of a group (at p): its codes, the source a few units ahead prefetched.
template <bool kPlain>
ORV_Q40V_FN inline void q40vGroupUnit(const uint8_t* p, const Q40vScales& sc, int i, const Q40vConst& k,
                                      __m512i w[4]) {
  _mm_prefetch(reinterpret_cast<const char*>(p) + kQ40vPrefetch, _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(p) + kQ40vPrefetch + 64, _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(p) + kQ40vPrefetch + 128, _MM_HINT_T0);
  q40vUnit<!kPlain>(p, sc.invs[i], ((sc.odd >> i) & 1) == 0, k, w);
}

// kPlain: every block and scale of the rows is plain (orv_q40_plain), nothing to check.
template <bool kWsum, bool kPlain>
ORV_Q40V_FN void q40vGemv(const int8_t* act, const float* act_scale, const uint8_t* src, const float* scales,
                          const int32_t* wsum, float* out, int K, int nStart, int nEnd) {
  const int nb = K / 256;
  const Q40vConst k;
  // The activation in the weights' lane order, shifted to unsigned.
  thread_local AlignedScratch actBuf, asBuf;
  __m512i* ap = actBuf.get<__m512i>(size_t(4) * nb);
  float* asRep = asBuf.get<float>(size_t(nb) + 16);
  const long u1 = long(nEnd) * nb;
  q40vPrefetchHead(src + size_t(nStart) * nb * kQ40vUnit, size_t(u1 - long(nStart) * nb) * kQ40vUnit);
  q40vActPermuted(act, nb, ap);
  for (int j = 0; j < nb + 16; ++j) asRep[j] = act_scale[j % nb];
  int row = nStart, b = 0;
  float c = 0.0f;
  __m512i pick[8];
  const bool rowsWhole = rowPicks(nb, pick);
  for (long g = long(nStart) * nb; g < u1; g += 16) {
    const int cnt = u1 - g < 16 ? int(u1 - g) : 16;
    const __mmask16 m = __mmask16((1u << cnt) - 1);
    Q40vScales sc;
    q40vGroupScales<kPlain>(scales + g, cnt, sc);
    __m512i x[16], ws[16];
    int bb = int(g % nb);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      x[i] = _mm512_setzero_si512();
      ws[i] = _mm512_setzero_si512();
      if (i >= cnt) continue;
      __m512i w[4];
      q40vGroupUnit<kPlain>(src + size_t(g + i) * kQ40vUnit, sc, i, k, w);
      const __m512i* a = ap + 4 * bb;
      x[i] = _mm512_dpbusd_epi32(
          _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), a[0], w[0]), a[1], w[1]),
                              a[2], w[2]),
          a[3], w[3]);
      if (!kWsum) ws[i] = q40vCodeSums(w);
      if (++bb == nb) bb = 0;
    }
    __m512i dot = q40vSums16(x);
    const __m512i wsv = kWsum ? _mm512_maskz_loadu_epi32(m, wsum + g) : q40vSums16(ws);
    dot = _mm512_sub_epi32(dot, _mm512_slli_epi32(wsv, 7));
    if (rowsWhole) {
      row = rowSums(dot, asRep, sc.sv, cnt, nb, pick, row, out);
    } else {
      addBlockSums(dot, asRep + g % nb, sc.sv, cnt, nb, c, b, row, out);
    }
  }
}

// q40vGemv for M activation rows (1 .. kQ40vMaxRows, codes K apart, scales K/256
// apart; row m's outputs at outs[m]): sixteen units are derived once into a buffer in
// the first level of cache, then every row meets them in turn with q40vGemv's steps, so
// each row's outputs have its bits while the rows share one derivation.
constexpr int kQ40vMaxRows = 8;

template <bool kWsum, bool kPlain>
ORV_Q40V_FN void q40vGemvMulti(const int8_t* act, const float* act_scale, int M, const uint8_t* src,
                               const float* scales, const int32_t* wsum, float* const* outs, int K, int nStart,
                               int nEnd) {
  const int nb = K / 256;
  const Q40vConst k;
  thread_local AlignedScratch actBuf, asBuf;
  __m512i* apAll = actBuf.get<__m512i>(size_t(4) * nb * M);
  float* asAll = asBuf.get<float>((size_t(nb) + 16) * M);
  for (int m = 0; m < M; ++m) {
    q40vActPermuted(act + long(m) * K, nb, apAll + size_t(4) * nb * m);
    float* asRep = asAll + (size_t(nb) + 16) * m;
    for (int j = 0; j < nb + 16; ++j) asRep[j] = act_scale[long(m) * nb + j % nb];
  }
  const long u1 = long(nEnd) * nb;
  int row = nStart, b = 0;
  float c[kQ40vMaxRows] = {};
  alignas(64) __m512i wbuf[16][4];
  __m512i pick[8];
  const bool rowsWhole = rowPicks(nb, pick);
  for (long g = long(nStart) * nb; g < u1; g += 16) {
    const int cnt = u1 - g < 16 ? int(u1 - g) : 16;
    const __mmask16 msk = __mmask16((1u << cnt) - 1);
    Q40vScales sc;
    q40vGroupScales<kPlain>(scales + g, cnt, sc);
    __m512i ws[16];
    for (int i = 0; i < 16; ++i) {
      ws[i] = _mm512_setzero_si512();
      if (i >= cnt) continue;
      q40vGroupUnit<kPlain>(src + size_t(g + i) * kQ40vUnit, sc, i, k, wbuf[i]);
      if (!kWsum) ws[i] = q40vCodeSums(wbuf[i]);
    }
    const __m512i corr = _mm512_slli_epi32(kWsum ? _mm512_maskz_loadu_epi32(msk, wsum + g) : q40vSums16(ws), 7);
    const int bb0 = int(g % nb);
    int bEnd = b, rowEnd = row;
    for (int m = 0; m < M; ++m) {
      const __m512i* ap = apAll + size_t(4) * nb * m;
      __m512i x[16];
      int bb = bb0;
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) {
        x[i] = _mm512_setzero_si512();
        if (i >= cnt) continue;
        const __m512i* a = ap + 4 * bb;
        const __m512i* w = wbuf[i];
        x[i] = _mm512_dpbusd_epi32(
            _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), a[0], w[0]), a[1], w[1]),
                                a[2], w[2]),
            a[3], w[3]);
        if (++bb == nb) bb = 0;
      }
      const __m512i dot = _mm512_sub_epi32(q40vSums16(x), corr);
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

}  // namespace

ORV_Q40V_FN void orv_avx512vbmi_q40_codes(const uint8_t* src, const float* scales, int K, int r0, int r1,
                                          int8_t* dst) {
  const int nb = K / 256;
  const Q40vConst k;
  const __m512i lo = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), hi = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  for (long u = long(r0) * nb; u < long(r1) * nb; ++u) {
    const float s = scales[u], inv = q40vInv(s);
    __m512i w[4];
    q40vUnit<true>(src + size_t(u) * kQ40vUnit, inv, q40vScalePlain(s, inv), k, w);
    int8_t* o = dst + size_t(u - long(r0) * nb) * 256;
    _mm512_storeu_si512(o, _mm512_permutex2var_epi64(w[0], lo, w[1]));
    _mm512_storeu_si512(o + 64, _mm512_permutex2var_epi64(w[0], hi, w[1]));
    _mm512_storeu_si512(o + 128, _mm512_permutex2var_epi64(w[2], lo, w[3]));
    _mm512_storeu_si512(o + 192, _mm512_permutex2var_epi64(w[2], hi, w[3]));
  }
}

void orv_avx512vbmi_q40_gemv(const int8_t* act, const float* act_scale, const uint8_t* src, const float* scales,
                             const int32_t* wsum, float* out, int K, int nStart, int nEnd, int plain) {
  if (nStart >= nEnd) return;
  if (K / 256 == 0) {
    for (int n = nStart; n < nEnd; ++n) out[n] = 0.0f;
    return;
  }
  if (wsum != nullptr) {
    if (plain != 0)
      q40vGemv<true, true>(act, act_scale, src, scales, wsum, out, K, nStart, nEnd);
    else
      q40vGemv<true, false>(act, act_scale, src, scales, wsum, out, K, nStart, nEnd);
  } else {
    if (plain != 0)
      q40vGemv<false, true>(act, act_scale, src, scales, wsum, out, K, nStart, nEnd);
    else
      q40vGemv<false, false>(act, act_scale, src, scales, wsum, out, K, nStart, nEnd);
  }
}

void orv_avx512vbmi_q40_gemv_multi(const int8_t* act, const float* act_scale, int M, const uint8_t* src,
                                   const float* scales, const int32_t* wsum, float* const* outs, int K, int nStart,
                                   int nEnd, int plain) {
  if (nStart >= nEnd || M <= 0) return;
  if (K / 256 == 0) {
    for (int m = 0; m < M; ++m)
      for (int n = nStart; n < nEnd; ++n) outs[m][n] = 0.0f;
    return;
  }
  for (int m0 = 0; m0 < M; m0 += kQ40vMaxRows) {
    const int rows = M - m0 < kQ40vMaxRows ? M - m0 : kQ40vMaxRows;
    const int8_t* a = act + long(m0) * K;
    const float* as = act_scale + long(m0) * (K / 256);
    if (wsum != nullptr) {
      if (plain != 0)
        q40vGemvMulti<true, true>(a, as, rows, src, scales, wsum, outs + m0, K, nStart, nEnd);
      else
        q40vGemvMulti<true, false>(a, as, rows, src, scales, wsum, outs + m0, K, nStart, nEnd);
    } else {
      if (plain != 0)
        q40vGemvMulti<false, true>(a, as, rows, src, scales, wsum, outs + m0, K, nStart, nEnd);
      else
        q40vGemvMulti<false, false>(a, as, rows, src, scales, wsum, outs + m0, K, nStart, nEnd);
    }
  }
}
