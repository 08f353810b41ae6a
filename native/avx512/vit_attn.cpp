// One head of the document trunk's self-attention on AVX-512 (head widths a multiple of
// 16), giving the bits of the portable loop in native/vit_attn.cpp. The queries go in
// groups of sixteen, one per vector element, so that every step after the scores runs
// down the columns of the group's score table (position t's sixteen scores side by side
// at sc + 16 t):
//  - scores: eight keys of a block of 16 at a time against the whole group, each key's
//    values broadcast, the group's values of one dimension loaded as one vector; lane m
//    of the portable dot is summed whole (values m, m + 8, ... in order) before it is
//    added to the running sum of lanes 0 .. m - 1, which is the portable order; the
//    next block is fetched meanwhile and the maxima kept on the way;
//  - the exponentials eight queries at a time, rounded to float, and their in-order
//    double totals in the same pass (exp_to_float.h settles nearly every rounding; the
//    rest, and every lane when the process runs another exp, go to the library's);
//  - the weighted values four queries by five vectors of sixteen columns at a time over
//    stretches of rows, the sums kept in the output rows between the stretches; each
//    stretch's weights inv * e_t made down its columns just before.
// Products and sums are separate instructions (no fused multiply-add) wherever the
// portable loop has them.
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "avx512/exp_libm.h"
#include "avx512/exp_to_float.h"
#include "i8mm.h"
#include "i8mm_internal.h"
#include "with_count.h"

namespace {

constexpr int kGroup = 16;
static_assert(kVitAttnScratchRows >= kGroup);
// Keys per pass of the scores: a sum and a lane sum each, and the group's vector.
constexpr int kKeys = 8;
// Bytes of values per pass: a stretch that stays in the L1 cache while every query of
// the group runs over it.
constexpr std::size_t kStretchBytes = 16 * 1024;
// Queries and vectors of sixteen columns per pass of the weighted values: Q NV sums, NV
// value vectors and a broadcast in 32 registers.
constexpr int kValueQueries = 4, kValueVectors = 5;

// Scores of the group against keys j0 .. j0 + kKeys - 1 of a block (value d of key j at
// blk[d * 16 + j]), scaled, to s + 16 j; qt + 16 d holds the group's values d. The first
// `keep` of them go into the maxima. The block at pf is fetched meanwhile (when given).
// NT: hd / 8 when known here (the inner loops then unrolled), else 0.
template <int NT>
__attribute__((always_inline)) inline void scoreKeys(const float* qt, const float* blk, int j0, const float* pf,
                                                     int hd, __m512 vs, float* s, int keep, __m512& mx) {
  const int nt = NT > 0 ? NT : hd / 8;
  __m512 sum[kKeys], lane[kKeys];
  for (int m = 0; m < 8; ++m) {
#pragma GCC unroll 8
    for (int j = 0; j < kKeys; ++j) lane[j] = _mm512_setzero_ps();
#pragma GCC unroll 16
    for (int u = 0; u < nt; ++u) {
      const int d = m + 8 * u;
      const __m512 qv = _mm512_load_ps(qt + d * 16);
      if (pf) _mm_prefetch(reinterpret_cast<const char*>(pf + d * 16), _MM_HINT_T0);
      const float* kd = blk + d * 16 + j0;
#pragma GCC unroll 8
      for (int j = 0; j < kKeys; ++j) lane[j] = _mm512_add_ps(lane[j], _mm512_mul_ps(_mm512_set1_ps(kd[j]), qv));
    }
#pragma GCC unroll 8
    for (int j = 0; j < kKeys; ++j) sum[j] = m == 0 ? lane[j] : _mm512_add_ps(sum[j], lane[j]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < kKeys; ++j) {
    const __m512 x = _mm512_mul_ps(sum[j], vs);
    _mm512_store_ps(s + 16 * j, x);
    // _mm512_max_ps returns its second operand, the running maximum, for a NaN score.
    if (j < keep) mx = _mm512_max_ps(x, mx);
  }
}

template <int NT>
__m512 scoreBlocksT(const float* qt, const float* kt, int n, int hd, __m512 vs, float* s) {
  const int nb = (n + 15) / 16;
  __m512 mx = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  for (int b = 0; b < nb; ++b) {
    const float* blk = kt + std::size_t(b) * hd * 16;
    const float* next = b + 1 < nb ? blk + hd * 16 : nullptr;
    const int left = n - 16 * b;
    float* sb = s + std::size_t(b) * 16 * 16;
    scoreKeys<NT>(qt, blk, 0, next, hd, vs, sb, std::min(left, kKeys), mx);
    scoreKeys<NT>(qt, blk, kKeys, nullptr, hd, vs, sb + 16 * kKeys, std::max(0, left - kKeys), mx);
  }
  return mx;
}

// The group's scores at s + 16 t and their maxima (the largest that is not NaN, -inf
// when there is none; zeros of either sign give the same differences' exponentials, so
// which one wins is no matter).
__m512 scoreBlocks(const float* qt, const float* kt, int n, int hd, float scale, float* s) {
  const __m512 vs = _mm512_set1_ps(scale);
  if (hd == 80) return scoreBlocksT<10>(qt, kt, n, hd, vs, s);
  if (hd == 64) return scoreBlocksT<8>(qt, kt, n, hd, vs, s);
  return scoreBlocksT<0>(qt, kt, n, hd, vs, s);
}

// e_t = float(exp(double(s_t - m))) in place down the group's columns, and their
// in-order double totals, eight columns per register.
void expColumns(float* s, int n, __m512 m, bool libm, __m512d& lo, __m512d& hi) {
  lo = hi = _mm512_setzero_pd();
  if (!libm) {
    alignas(64) float x[16];
    alignas(64) double e[16];
    for (int t = 0; t < n; ++t) {
      float* st = s + 16 * t;
      _mm512_store_ps(x, _mm512_sub_ps(_mm512_load_ps(st), m));
      for (int l = 0; l < 16; ++l) e[l] = static_cast<double>(static_cast<float>(std::exp(static_cast<double>(x[l]))));
      const __m512d e0 = _mm512_load_pd(e), e1 = _mm512_load_pd(e + 8);
      _mm512_store_ps(st, _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(e0)), _mm512_cvtpd_ps(e1), 1));
      lo = _mm512_add_pd(lo, e0);
      hi = _mm512_add_pd(hi, e1);
    }
    return;
  }
  const exp_to_float::Table tab = exp_to_float::table();
  for (int t = 0; t < n; ++t) {
    float* st = s + 16 * t;
    const __m512 x = _mm512_sub_ps(_mm512_load_ps(st), m);
    const __m512d x0 = _mm512_cvtps_pd(_mm512_castps512_ps256(x));
    const __m512d x1 = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
    __mmask8 bad0, bad1;
    __m512d e0 = exp_to_float::expRounded(x0, tab, &bad0);
    __m512d e1 = exp_to_float::expRounded(x1, tab, &bad1);
    if (bad0 | bad1) [[unlikely]] {
      e0 = _mm512_cvtps_pd(_mm512_cvtpd_ps(libm_exp::exp(x0)));
      e1 = _mm512_cvtps_pd(_mm512_cvtpd_ps(libm_exp::exp(x1)));
    }
    _mm512_store_ps(st, _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(e0)), _mm512_cvtpd_ps(e1), 1));
    lo = _mm512_add_pd(lo, e0);
    hi = _mm512_add_pd(hi, e1);
  }
}

// The exponentials e_t in place down the group's columns; returns float(1 / total) of
// every column, each total the in-order double sum of its column.
__m512 exponentials(float* s, int n, __m512 mx, bool libm) {
  __m512d lo, hi;
  expColumns(s, n, mx, libm, lo, hi);
  const __m512d one = _mm512_set1_pd(1.0);
  return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(_mm512_div_pd(one, lo))),
                            _mm512_cvtpd_ps(_mm512_div_pd(one, hi)), 1);
}

// o[i][c0 + 16u + l] (+)= p_t[i] * v_t[c0 + 16u + l] for t in [t0, t1), Q queries (p_t[i]
// at p + 16 t + i) and NV vectors of columns; the sums start at 0 when first, else from
// the output.
template <int Q, int NV>
void valueCols(const float* p, const float* v, int hd, int t0, int t1, int c0, float* const* o, bool first) {
  __m512 a[Q][NV];
#pragma GCC unroll 8
  for (int i = 0; i < Q; ++i)
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u) a[i][u] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(o[i] + c0 + 16 * u);
  for (int t = t0; t < t1; ++t) {
    const float* vr = v + std::size_t(t) * hd + c0;
    const float* pt = p + 16 * std::size_t(t);
    __m512 x[NV];
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u) x[u] = _mm512_loadu_ps(vr + 16 * u);
#pragma GCC unroll 8
    for (int i = 0; i < Q; ++i) {
      const __m512 w = _mm512_set1_ps(pt[i]);
#pragma GCC unroll 8
      for (int u = 0; u < NV; ++u) a[i][u] = _mm512_add_ps(a[i][u], _mm512_mul_ps(w, x[u]));
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < Q; ++i)
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u) _mm512_storeu_ps(o[i] + c0 + 16 * u, a[i][u]);
}

// The weighted values of Q queries over [t0, t1) for every column (hd a multiple of 16).
template <int Q>
void valueRows(const float* p, const float* v, int hd, int t0, int t1, float* const* o, bool first) {
  constexpr int kNV = kValueVectors;
  int c0 = 0;
  for (; c0 + 16 * kNV <= hd; c0 += 16 * kNV) valueCols<Q, kNV>(p, v, hd, t0, t1, c0, o, first);
  withCount<kNV - 1>((hd - c0) / 16, [&](auto nv) { valueCols<Q, nv()>(p, v, hd, t0, t1, c0, o, first); });
}

}  // namespace

void orv_avx512_vit_attn_head(const float* q, int nq, const float* kt, const float* v, int n, int hd, float scale,
                              float* sc, float* out, size_t ostride, bool libm) {
  const int vt = std::max<int>(8, int(kStretchBytes / (std::size_t(hd) * sizeof(float))));
  // The scratch rows hold the group's score table, 16 (n rounded up to 16) floats; it
  // is used from its first 64-byte boundary on, hence the rows' spare tail.
  float* s = reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(sc) + 63) & ~std::uintptr_t(63));
  alignas(64) float qt[kGroup * kVitAttnMaxHead];
  for (int i0 = 0; i0 < nq; i0 += kGroup) {
    const int R = std::min(kGroup, nq - i0);
    float* o[kGroup];
    for (int r = 0; r < R; ++r) o[r] = out + std::size_t(i0 + r) * ostride;
    // The group's values d side by side (queries past nq zero).
    for (int d = 0; d < hd; ++d)
      for (int i = 0; i < kGroup; ++i) qt[d * kGroup + i] = i < R ? q[std::size_t(i0 + i) * hd + d] : 0.0f;
    const __m512 mx = scoreBlocks(qt, kt, n, hd, scale, s);
    const __m512 inv = exponentials(s, n, mx, libm);
    for (int t0 = 0; t0 < n; t0 += vt) {
      const int t1 = std::min(n, t0 + vt);
      // The stretch's weights p_t = inv * e_t, made where the values pass then finds them
      // in the L1 cache.
      for (int t = t0; t < t1; ++t) _mm512_store_ps(s + 16 * t, _mm512_mul_ps(inv, _mm512_load_ps(s + 16 * t)));
      for (int r = 0; r < R; r += kValueQueries)
        withCount<kValueQueries>(std::min(kValueQueries, R - r),
                                 [&](auto nv) { valueRows<nv()>(s + r, v, hd, t0, t1, o + r, t0 == 0); });
    }
  }
}
