// One head of the document trunk's self-attention on AVX-512 (head widths a multiple of
// 16), giving the bits of the portable loop in native/vit_attn.cpp. The queries go in
// groups of kVitAttnScratchRows (one scratch row each), and each pass over keys or values
// serves the whole group while they are in the L1 cache:
//  - scores: every query of the group against a block of 16 keys (one key per vector
//    element), the next block fetched meanwhile; lane m of the portable dot is summed
//    whole (values m, m + 8, ... in order) before it is added to the running sum of lanes
//    0 .. m - 1, which is the portable order;
//  - the maximum sixteen scores at a time, the exponentials eight at a time (the copy of
//    the C library's exp when the process runs that one, else the library's exp one
//    value at a time), the in-order double totals of eight rows side by side (two sets
//    of eight at once);
//  - the weighted values four queries by five vectors of sixteen columns at a time over
//    stretches of rows, the sums kept in the output rows between the stretches.
// Products and sums are separate instructions (no fused multiply-add).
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
#include "avx512/zmm_transpose.h"
#include "i8mm.h"
#include "i8mm_internal.h"

namespace {

constexpr int kRows = kVitAttnScratchRows;
// Bytes of values per pass: a stretch that stays in the L1 cache while every query of
// the group runs over it.
constexpr std::size_t kStretchBytes = 16 * 1024;
// Queries and vectors of sixteen columns per pass of the weighted values: Q NV sums, NV
// value vectors and a broadcast in 32 registers.
constexpr int kValueQueries = 4, kValueVectors = 5;

// f(std::integral_constant<int, k>{}) for 1 <= k <= K.
template <int K, class F>
__attribute__((always_inline)) inline void withCount(int k, F&& f) {
  if constexpr (K >= 1) {
    if (k == K) return f(std::integral_constant<int, K>{});
    withCount<K - 1>(k, f);
  }
}

// Scores of Q queries against a block of 16 keys (value d of key j at blk[d * 16 + j]),
// scaled, to s[i][at ..]; the block at pf is fetched into the cache meanwhile. Value d of
// query i is qt[d * Q + i]. NT: hd / 8 when known here (the inner loops then unrolled),
// else 0.
template <int Q, int NT>
__attribute__((always_inline)) inline void scoresBlock(const float* qt, const float* blk, const float* pf, int hd,
                                                       __m512 vs, float* const* s, int at) {
  const int nt = NT > 0 ? NT : hd / 8;
  __m512 sum[Q], lane[Q];
  for (int m = 0; m < 8; ++m) {
#pragma GCC unroll 16
    for (int i = 0; i < Q; ++i) lane[i] = _mm512_setzero_ps();
#pragma GCC unroll 16
    for (int u = 0; u < nt; ++u) {
      const int d = m + 8 * u;
      const __m512 k = _mm512_loadu_ps(blk + d * 16);
      _mm_prefetch(reinterpret_cast<const char*>(pf + d * 16), _MM_HINT_T0);
#pragma GCC unroll 16
      for (int i = 0; i < Q; ++i) lane[i] = _mm512_add_ps(lane[i], _mm512_mul_ps(_mm512_set1_ps(qt[d * Q + i]), k));
    }
#pragma GCC unroll 16
    for (int i = 0; i < Q; ++i) sum[i] = m == 0 ? lane[i] : _mm512_add_ps(sum[i], lane[i]);
  }
#pragma GCC unroll 16
  for (int i = 0; i < Q; ++i) _mm512_storeu_ps(s[i] + at, _mm512_mul_ps(sum[i], vs));
}

template <int Q, int NT>
void scoreBlocksQ(const float* qt, const float* kt, int nb, int hd, __m512 vs, float* const* s) {
  for (int b = 0; b < nb; ++b) {
    const float* blk = kt + std::size_t(b) * hd * 16;
    const float* next = b + 1 < nb ? blk + hd * 16 : blk;
    scoresBlock<Q, NT>(qt, blk, next, hd, vs, s, b * 16);
  }
}

// Scores of the R queries of a group against every block, all of them against one
// block before the next.
void scoreBlocks(const float* const* q, int R, const float* kt, int nb, int hd, float scale, float* const* s) {
  const __m512 vs = _mm512_set1_ps(scale);
  alignas(64) float qt[kRows * kVitAttnMaxHead];
  for (int d = 0; d < hd; ++d)
    for (int i = 0; i < R; ++i) qt[d * R + i] = q[i][d];
  withCount<kRows>(R, [&](auto nq) {
    if (hd == 80)
      scoreBlocksQ<nq(), 10>(qt, kt, nb, hd, vs, s);
    else if (hd == 64)
      scoreBlocksQ<nq(), 8>(qt, kt, nb, hd, vs, s);
    else
      scoreBlocksQ<nq(), 0>(qt, kt, nb, hd, vs, s);
  });
}

// e_t = float(exp(double(s_t - max))) in place over n scores, the maximum being the
// largest that is not NaN (-inf when there is none): _mm512_max_ps returns its second
// operand, the running maximum, when the score is NaN. Zeros of either sign give the same
// differences' exponentials, so which one wins is no matter.
void expRow(float* s, int n, bool libm) {
  __m512 mx = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  int t = 0;
  for (; t + 16 <= n; t += 16) mx = _mm512_max_ps(_mm512_loadu_ps(s + t), mx);
  if (t < n) {
    const __mmask16 k = __mmask16((1u << (n - t)) - 1);
    mx = _mm512_mask_max_ps(mx, k, _mm512_maskz_loadu_ps(k, s + t), mx);
  }
  const float m = _mm512_reduce_max_ps(mx);
  const __m256 vm = _mm256_set1_ps(m);
  t = 0;
  if (libm) {
    for (; t + 8 <= n; t += 8) {
      const __m512d x = _mm512_cvtps_pd(_mm256_sub_ps(_mm256_loadu_ps(s + t), vm));
      _mm256_storeu_ps(s + t, _mm512_cvtpd_ps(libm_exp::exp(x)));
    }
  }
  for (; t < n; ++t) s[t] = static_cast<float>(std::exp(static_cast<double>(s[t] - m)));
}

// The in-order double totals of e_t over t < n for S sets of eight rows (s[0 .. 8S)), the
// rows of a set side by side in the lanes of one sum (eight positions of each row at a
// time, transposed), the sets' sums interleaved so that their chains of additions overlap.
template <int S>
void totals(const float* const* s, int n, double* total) {
  __m512d acc[S];
  for (int k = 0; k < S; ++k) acc[k] = _mm512_setzero_pd();
  int t = 0;
  for (; t + 8 <= n; t += 8) {
    __m512d c[S][8];
    for (int k = 0; k < S; ++k) {
      __m512d r[8];
      for (int i = 0; i < 8; ++i) r[i] = _mm512_cvtps_pd(_mm256_loadu_ps(s[8 * k + i] + t));
      transpose8d(r, c[k]);
    }
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < S; ++k) acc[k] = _mm512_add_pd(acc[k], c[k][j]);
  }
  for (int k = 0; k < S; ++k) _mm512_storeu_pd(total + 8 * k, acc[k]);
  for (int r = 0; r < 8 * S; ++r)
    for (int u = t; u < n; ++u) total[r] += static_cast<double>(s[r][u]);
}

// Query rows [0, R) of a group: p_t = float(1 / total) * e_t in place, each total the
// in-order double sum of its row.
void weights(float* const* s, int R, int n) {
  constexpr int kSets = (kRows + 7) / 8;
  double total[8 * kSets];
  // A group's last rows repeat its first one to fill the lanes.
  const float* rows[8 * kSets];
  for (int i = 0; i < 8 * kSets; ++i) rows[i] = s[i < R ? i : 0];
  if (R > 8)
    totals<kSets>(rows, n, total);
  else
    totals<1>(rows, n, total);
  for (int r = 0; r < R; ++r) {
    const float inv = static_cast<float>(1.0 / total[r]);
    const __m512 vi = _mm512_set1_ps(inv);
    float* p = s[r];
    int t = 0;
    for (; t + 16 <= n; t += 16) _mm512_storeu_ps(p + t, _mm512_mul_ps(vi, _mm512_loadu_ps(p + t)));
    for (; t < n; ++t) p[t] = inv * p[t];
  }
}

// o[i][c0 + 16u + l] (+)= p[i][t] * v_t[c0 + 16u + l] for t in [t0, t1), Q queries and NV
// vectors of columns; the sums start at 0 when first, else from the output.
template <int Q, int NV>
void valueCols(const float* const* p, const float* v, int hd, int t0, int t1, int c0, float* const* o, bool first) {
  __m512 a[Q][NV];
#pragma GCC unroll 8
  for (int i = 0; i < Q; ++i)
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u) a[i][u] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(o[i] + c0 + 16 * u);
  for (int t = t0; t < t1; ++t) {
    const float* vr = v + std::size_t(t) * hd + c0;
    __m512 x[NV];
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u) x[u] = _mm512_loadu_ps(vr + 16 * u);
#pragma GCC unroll 8
    for (int i = 0; i < Q; ++i) {
      const __m512 w = _mm512_set1_ps(p[i][t]);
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
void valueRows(const float* const* p, const float* v, int hd, int t0, int t1, float* const* o, bool first) {
  constexpr int kNV = kValueVectors;
  int c0 = 0;
  for (; c0 + 16 * kNV <= hd; c0 += 16 * kNV) valueCols<Q, kNV>(p, v, hd, t0, t1, c0, o, first);
  withCount<kNV - 1>((hd - c0) / 16, [&](auto nv) { valueCols<Q, nv()>(p, v, hd, t0, t1, c0, o, first); });
}

}  // namespace

void orv_avx512_vit_attn_head(const float* q, int nq, const float* kt, const float* v, int n, int hd, float scale,
                              float* sc, float* out, size_t ostride, bool libm) {
  const int nb = (n + 15) / 16;
  const int vt = std::max<int>(8, int(kStretchBytes / (std::size_t(hd) * sizeof(float))));
  for (int i0 = 0; i0 < nq; i0 += kRows) {
    const int R = std::min(kRows, nq - i0);
    const float* qs[kRows];
    float* s[kRows];
    float* o[kRows];
    for (int r = 0; r < R; ++r) {
      qs[r] = q + std::size_t(i0 + r) * hd;
      s[r] = sc + std::size_t(r) * nb * 16;
      o[r] = out + std::size_t(i0 + r) * ostride;
    }
    scoreBlocks(qs, R, kt, nb, hd, scale, s);
    for (int r = 0; r < R; ++r) expRow(s[r], n, libm);
    weights(s, R, n);
    for (int t0 = 0; t0 < n; t0 += vt) {
      const int t1 = std::min(n, t0 + vt);
      for (int r = 0; r < R; r += kValueQueries)
        withCount<kValueQueries>(std::min(kValueQueries, R - r),
                                 [&](auto nq) { valueRows<nq()>(s + r, v, hd, t0, t1, o + r, t0 == 0); });
    }
  }
}
