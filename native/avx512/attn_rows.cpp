// Attention over fp16 KV rows in the order of the portable loops, sixteen lanes wide
// (AVX-512 with F16C widening, which is exact), for queries that share the rows (the
// query heads of one KV head, rows of a prompt block), each over its own length. Scores: sixteen
// positions at once, each lane keeping its own in-order sum over the head (a 16 x 16
// tile of keys is widened and transposed so lane r holds position t0 + r); every
// product is rounded, then added. Values: across the head's dimensions, position after
// position. Reached only on tier 2.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "avx512/zmm_transpose.h"
#include "i8mm_internal.h"

namespace {

constexpr int kMaxQueries = kAttnMaxQueries;

// Starts the fetch of the hd fp16 values of one row.
inline void prefetchRow(const uint16_t* row, int hd) {
  const char* p = reinterpret_cast<const char*>(row);
  for (int c = 0; c < 2 * hd; c += 64) _mm_prefetch(p + c, _MM_HINT_T0);
}
// How many positions ahead the value rows are fetched.
constexpr int kAhead = 16;

// Adds nj products of the transposed tile r to each of NC queries' lane sums (held in
// sums), slice by slice in order. Compile-time counts keep the tile and the sums in
// registers and let the NC independent chains interleave; each chain is unchanged.
template <int NC, int NJ>
inline void tileSums(const __m512* r, const float* const* q, const int* live, int j0, float (*sums)[16], int nj) {
  __m512 acc[NC];
#pragma GCC unroll 8
  for (int i = 0; i < NC; ++i) acc[i] = _mm512_load_ps(sums[i]);
  const float* qi[NC];
#pragma GCC unroll 8
  for (int i = 0; i < NC; ++i) qi[i] = q[live[i]] + j0;
  const int n = NJ > 0 ? NJ : nj;
#pragma GCC unroll 16
  for (int j = 0; j < n; ++j)
#pragma GCC unroll 8
    for (int i = 0; i < NC; ++i) acc[i] = _mm512_add_ps(acc[i], _mm512_mul_ps(r[j], _mm512_set1_ps(qi[i][j])));
#pragma GCC unroll 8
  for (int i = 0; i < NC; ++i) _mm512_store_ps(sums[i], acc[i]);
}

template <int NJ>
inline void tileSumsAny(int nc, const __m512* r, const float* const* q, const int* live, int j0, float (*sums)[16],
                        int nj) {
  switch (nc) {
    case 1: return tileSums<1, NJ>(r, q, live, j0, sums, nj);
    case 2: return tileSums<2, NJ>(r, q, live, j0, sums, nj);
    case 3: return tileSums<3, NJ>(r, q, live, j0, sums, nj);
    case 4: return tileSums<4, NJ>(r, q, live, j0, sums, nj);
    case 5: return tileSums<5, NJ>(r, q, live, j0, sums, nj);
    case 6: return tileSums<6, NJ>(r, q, live, j0, sums, nj);
    case 7: return tileSums<7, NJ>(r, q, live, j0, sums, nj);
    default: return tileSums<8, NJ>(r, q, live, j0, sums, nj);
  }
}

// Position t's widened value row (NV slices) added to the sums of NQ queries; with
// kCheck, only to the queries whose length reaches t.
template <int NQ, int NV, bool kCheck>
__attribute__((always_inline)) inline void valueRow(__m512 (&acc)[NQ][NV], const float* row, const int* lens, int t,
                                                    const float* const* wa) {
  __m512 vv[NV];
#pragma GCC unroll 4
  for (int i = 0; i < NV; ++i) vv[i] = _mm512_load_ps(row + 16 * i);
#pragma GCC unroll 4
  for (int a = 0; a < NQ; ++a) {
    if (kCheck && t >= lens[a]) continue;
    const __m512 wt = _mm512_set1_ps(wa[a][t]);
#pragma GCC unroll 4
    for (int i = 0; i < NV; ++i) acc[a][i] = _mm512_add_ps(_mm512_mul_ps(wt, vv[i]), acc[a][i]);
  }
}

// One group of NQ queries over positions b0 .. b1 - 1 of NV sixteen-wide slices from j0
// (widened: row t at wide + (t - b0) * kWide): sums from 0 (first block) or from the
// outputs, then position after position, a position beyond a query's length skipped
// for it. Compile-time counts keep the sums in registers.
constexpr int kWide = 64;
template <int NQ, int NV>
inline void valueSums(float* const* out, const float* wide, const int* lens, int lo, int hi, int j0, int b0, int b1,
                      const __mmask16* mk, const float* const* w) {
  __m512 acc[NQ][NV];
#pragma GCC unroll 4
  for (int a = 0; a < NQ; ++a)
#pragma GCC unroll 4
    for (int i = 0; i < NV; ++i)
      acc[a][i] = b0 == 0 ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(mk[i], out[a] + j0 + 16 * i);
  const float* wa[NQ];
#pragma GCC unroll 4
  for (int a = 0; a < NQ; ++a) wa[a] = w[a];
  // Positions every query of the group reaches, then the rest query by query.
  const int full = lo < b1 ? lo : b1;
  for (int t = b0; t < full; ++t) valueRow<NQ, NV, false>(acc, wide + size_t(t - b0) * kWide, lens, t, wa);
  const int end = hi < b1 ? hi : b1;
  for (int t = full > b0 ? full : b0; t < end; ++t)
    valueRow<NQ, NV, true>(acc, wide + size_t(t - b0) * kWide, lens, t, wa);
#pragma GCC unroll 4
  for (int a = 0; a < NQ; ++a)
#pragma GCC unroll 4
    for (int i = 0; i < NV; ++i) _mm512_mask_storeu_ps(out[a] + j0 + 16 * i, mk[i], acc[a][i]);
}

template <int NQ>
inline void valueSumsAny(int nv, float* const* out, const float* wide, const int* lens, int lo, int hi, int j0, int b0,
                         int b1, const __mmask16* mk, const float* const* w) {
  switch (nv) {
    case 1: return valueSums<NQ, 1>(out, wide, lens, lo, hi, j0, b0, b1, mk, w);
    case 2: return valueSums<NQ, 2>(out, wide, lens, lo, hi, j0, b0, b1, mk, w);
    case 3: return valueSums<NQ, 3>(out, wide, lens, lo, hi, j0, b0, b1, mk, w);
    default: return valueSums<NQ, 4>(out, wide, lens, lo, hi, j0, b0, b1, mk, w);
  }
}

// The value sums of a few queries (one decoding token's heads of one KV head) straight
// from the rows: NV sixteen-wide slices from j0 per pass, widened in registers as they
// are read, every query's sums in registers for the whole pass (NQ x NV chains, enough
// to keep the adds busy). Positions every query reaches, then the rest checked per query;
// the first pass fetches the rows kFewAhead positions ahead, the later ones find them
// in cache. Each sum runs position after position from zero, as in valueSums.
constexpr int kFewAhead = 32;
template <int NQ, int NV>
inline void fewValues(float* const* out, const uint16_t* v, size_t stride, const int* lens, int lo, int hi, int j0,
                      int hd, const float* const* w) {
  __m512 acc[NQ][NV];
#pragma GCC unroll 4
  for (int a = 0; a < NQ; ++a)
#pragma GCC unroll 16
    for (int i = 0; i < NV; ++i) acc[a][i] = _mm512_setzero_ps();
  const bool fetch = j0 == 0;
  auto row = [&](int t, auto check) {
    if (fetch && t + kFewAhead < hi) prefetchRow(v + size_t(t + kFewAhead) * stride, hd);
    const uint16_t* r = v + size_t(t) * stride + j0;
    __m512 wt[NQ];
#pragma GCC unroll 4
    for (int a = 0; a < NQ; ++a) wt[a] = _mm512_set1_ps(w[a][t]);
#pragma GCC unroll 16
    for (int i = 0; i < NV; ++i) {
      const __m512 vv = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 16 * i)));
#pragma GCC unroll 4
      for (int a = 0; a < NQ; ++a) {
        if (decltype(check)::value && t >= lens[a]) continue;
        acc[a][i] = _mm512_add_ps(_mm512_mul_ps(wt[a], vv), acc[a][i]);
      }
    }
  };
  for (int t = 0; t < lo; ++t) row(t, std::false_type{});
  for (int t = lo; t < hi; ++t) row(t, std::true_type{});
#pragma GCC unroll 4
  for (int a = 0; a < NQ; ++a)
#pragma GCC unroll 16
    for (int i = 0; i < NV; ++i) _mm512_storeu_ps(out[a] + j0 + 16 * i, acc[a][i]);
}

// fewValues over the whole slices [j0, hd) of the head: passes of NV slices while that
// many are left, then passes half as wide.
template <int NQ, int NV>
inline void fewValuesFrom(int j0, float* const* out, const uint16_t* v, size_t stride, const int* lens, int lo, int hi,
                          int hd, const float* const* w) {
  for (; (hd - j0) / 16 >= NV; j0 += 16 * NV) fewValues<NQ, NV>(out, v, stride, lens, lo, hi, j0, hd, w);
  if constexpr (NV > 1)
    if (j0 < hd) fewValuesFrom<NQ, NV / 2>(j0, out, v, stride, lens, lo, hi, hd, w);
}

}  // namespace

void orv_avx512_attn_scores_f16_rows(const float* const* q, int nq, const uint16_t* k, size_t stride,
                                     const int* lens, int hd, float scale, float* const* scores) {
  const __m512 sc = _mm512_set1_ps(scale);
  int longest = 0;
  for (int i = 0; i < nq; ++i) longest = lens[i] > longest ? lens[i] : longest;
  // Each query's sixteen lane sums of the current block of positions, kept here
  // between the slices of the head (a store and a load are exact).
  alignas(64) float sums[kAttnMaxRowQueries][16];
  int live[kAttnMaxRowQueries];
  for (int t0 = 0; t0 < longest; t0 += 16) {
    const int nt = longest - t0 < 16 ? longest - t0 : 16;
    // The queries that reach this block; lanes past a query's length are never stored.
    int nl = 0;
    for (int i = 0; i < nq; ++i)
      if (lens[i] > t0) live[nl++] = i;
    for (int i = 0; i < nl; ++i) _mm512_store_ps(sums[i], _mm512_setzero_ps());
    // The rows two blocks ahead are on their way while this one is summed, a few with
    // each slice of the head: the head's part of each row (the rows hold every KV head)
    // is a stretch the hardware's stream detection does not follow, and the sums would
    // wait on every load. The first block's loads and the second's fetches start here.
    if (t0 == 0)
      for (int t = 0; t < 32 && t < longest; ++t) prefetchRow(k + size_t(t) * stride, hd);
    const int tiles = (hd + 15) / 16;
    for (int j0 = 0; j0 < hd; j0 += 16) {
      const int ti = j0 / 16, p0 = t0 + 32 + ti * 16 / tiles, p1 = t0 + 32 + (ti + 1) * 16 / tiles;
      for (int t = p0; t < p1 && t < longest; ++t) prefetchRow(k + size_t(t) * stride, hd);
      const int nj = hd - j0 < 16 ? hd - j0 : 16;
      const __mmask16 mj = __mmask16((1u << nj) - 1);
      __m512 r[16];
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) {
        r[i] = i < nt ? _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mj, k + size_t(t0 + i) * stride + j0))
                      : _mm512_setzero_ps();
      }
      transpose16(r);
      // One widened, transposed tile serves every query, up to eight at a time.
      for (int c0 = 0; c0 < nl; c0 += kMaxQueries) {
        const int nc = nl - c0 < kMaxQueries ? nl - c0 : kMaxQueries;
        if (nj == 16)
          tileSumsAny<16>(nc, r, q, live + c0, j0, sums + c0, nj);
        else
          tileSumsAny<0>(nc, r, q, live + c0, j0, sums + c0, nj);
      }
    }
    for (int i = 0; i < nl; ++i) {
      const int n = lens[live[i]] - t0 < 16 ? lens[live[i]] - t0 : 16;
      _mm512_mask_storeu_ps(scores[live[i]] + t0, __mmask16((1u << n) - 1),
                            _mm512_mul_ps(_mm512_load_ps(sums[i]), sc));
    }
  }
}

void orv_avx512_attn_values_f16_rows(float* const* out, int nq, const uint16_t* v, size_t stride, const int* lens,
                                     int hd, const float* const* w) {
  // The positions go in blocks whose weights stay in cache for all the head's passes of
  // 64 dimensions; in each pass the block's rows are widened once (exact) into a buffer
  // that stays in the first-level cache while every group of four queries takes them.
  // A query's sums are parked in its output between blocks (exact), so each sum still
  // runs position after position, and a position beyond its length is never added to it.
  // Up to four queries over a head of whole slices (a decoding token) take their sums
  // straight from the rows: widening the rows into a buffer pays only when many queries
  // read it.
  if (nq >= 1 && nq <= 4 && hd % 16 == 0) {
    int lo = lens[0], hi = lens[0];
    for (int a = 1; a < nq; ++a) {
      lo = lens[a] < lo ? lens[a] : lo;
      hi = lens[a] > hi ? lens[a] : hi;
    }
    for (int t = 0; t < kFewAhead && t < hi; ++t) prefetchRow(v + size_t(t) * stride, hd);
    switch (nq) {
      case 1: return fewValuesFrom<1, 16>(0, out, v, stride, lens, lo, hi, hd, w);
      case 2: return fewValuesFrom<2, 8>(0, out, v, stride, lens, lo, hi, hd, w);
      case 3: return fewValuesFrom<3, 4>(0, out, v, stride, lens, lo, hi, hd, w);
      default: return fewValuesFrom<4, 4>(0, out, v, stride, lens, lo, hi, hd, w);
    }
  }
  constexpr int kRegs = 4, kBlock = 128;
  static_assert(16 * kRegs == kWide);
  alignas(64) float wide[kBlock * kWide];
  int longest = 0;
  for (int i = 0; i < nq; ++i) longest = lens[i] > longest ? lens[i] : longest;
  for (int b0 = 0; b0 == 0 || b0 < longest; b0 += kBlock) {
    const int b1 = longest - b0 < kBlock ? longest : b0 + kBlock;
    for (int j0 = 0; j0 < hd; j0 += 16 * kRegs) {
      const int span = hd - j0 < 16 * kRegs ? hd - j0 : 16 * kRegs;
      const int nv = (span + 15) / 16;
      __mmask16 mk[kRegs];
      for (int i = 0; i < kRegs; ++i) {
        const int n = span - 16 * i;
        mk[i] = n >= 16 ? __mmask16(0xFFFF) : n > 0 ? __mmask16((1u << n) - 1) : __mmask16(0);
      }
      for (int t = b0; t < b1; ++t) {
        // The first pass over the first block fetches each whole row a few positions
        // ahead (see the scores); every pass over a block fetches its share of the next
        // block's rows, spread over its positions so that they arrive while this block's
        // passes run. The later passes find a block's rows in cache.
        if (b0 == 0 && j0 == 0 && t + kAhead < b1) prefetchRow(v + size_t(t + kAhead) * stride, hd);
        if (t + kBlock < longest) {
          const char* nxt = reinterpret_cast<const char*>(v + size_t(t + kBlock) * stride);
          for (int c = 2 * j0; c < 2 * (j0 + span); c += 64) _mm_prefetch(nxt + c, _MM_HINT_T0);
        }
        const uint16_t* row = v + size_t(t) * stride + j0;
        for (int i = 0; i < nv; ++i)
          _mm512_store_ps(wide + (t - b0) * kWide + 16 * i, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mk[i], row + 16 * i)));
      }
      for (int q0 = 0; q0 < nq; q0 += 4) {
        const int nqq = nq - q0 < 4 ? nq - q0 : 4;
        int lo = lens[q0], hi = lens[q0];
        for (int a = 1; a < nqq; ++a) {
          lo = lens[q0 + a] < lo ? lens[q0 + a] : lo;
          hi = lens[q0 + a] > hi ? lens[q0 + a] : hi;
        }
        if (b0 > 0 && hi <= b0) continue;
        float* const* o = out + q0;
        const int* l = lens + q0;
        const float* const* wq = w + q0;
        switch (nqq) {
          case 1: valueSumsAny<1>(nv, o, wide, l, lo, hi, j0, b0, b1, mk, wq); break;
          case 2: valueSumsAny<2>(nv, o, wide, l, lo, hi, j0, b0, b1, mk, wq); break;
          case 3: valueSumsAny<3>(nv, o, wide, l, lo, hi, j0, b0, b1, mk, wq); break;
          default: valueSumsAny<4>(nv, o, wide, l, lo, hi, j0, b0, b1, mk, wq); break;
        }
      }
    }
  }
}
