// One head of the document trunk's self-attention on AVX2, giving the bits of the
// portable loop in native/vit_attn.cpp for every head width. The queries go in groups of
// twelve (one scratch row each), and each pass over a stretch of keys or
// values that stays in the L2 cache serves the whole group:
//  - scores: three queries at a time against a block of 16 keys (one key per vector
//    element, two vectors), the next block fetched meanwhile; lane m of the portable dot
//    is summed whole (values m, m + 8, ... in order) before it is added to the running
//    sum of lanes 0 .. m - 1, which is the portable order in two registers per query and
//    vector of keys;
//  - the maximum eight scores at a time, the exponentials four at a time (the copy of
//    the C library's exp when the process runs that one, else the library's exp one
//    value at a time), the in-order double totals of four rows side by side;
//  - the weighted values two queries by five vectors of eight columns at a time, the
//    sums kept in the output rows between the stretches of values.
// Products and sums are separate instructions (no fused multiply-add).
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "avx2/exp_libm.h"
#include "i8mm.h"
#include "i8mm_internal.h"
#include "with_count.h"

namespace {

constexpr int kRows = 12;
static_assert(kVitAttnScratchRows >= kRows);
// Bytes of values per pass: a stretch that stays in the L1 cache while every query of
// the group runs over it.
constexpr std::size_t kStretchBytes = 16 * 1024;
// Queries per score pass over both halves of a block of keys: 4 Q accumulators, the
// two key vectors and a broadcast in 16 registers.
constexpr int kScoreQueries = 3;
// Queries and vectors of eight columns per pass of the weighted values: Q NV sums, NV
// value vectors and a broadcast in 16 registers.
constexpr int kValueQueries = 2, kValueVectors = 5;

// Scores of Q queries against a block of 16 keys (value d of key j at blk[d * 16 + j],
// keys j and j + 8 in the lanes of the two vectors), scaled, to s[i][at ..]; the block at
// pf is fetched into the cache meanwhile.
template <int Q>
__attribute__((always_inline)) inline void scoresBlock(const float* const* q, const float* blk, const float* pf,
                                                       int hd, __m256 vs, float* const* s, int at) {
  __m256 sum[Q][2], lane[Q][2];
  for (int m = 0; m < 8; ++m) {
#pragma GCC unroll 8
    for (int i = 0; i < Q; ++i) lane[i][0] = lane[i][1] = _mm256_setzero_ps();
    for (int d = m; d < hd; d += 8) {
      const __m256 k0 = _mm256_loadu_ps(blk + d * 16), k1 = _mm256_loadu_ps(blk + d * 16 + 8);
      _mm_prefetch(reinterpret_cast<const char*>(pf + d * 16), _MM_HINT_T0);
#pragma GCC unroll 8
      for (int i = 0; i < Q; ++i) {
        const __m256 b = _mm256_broadcast_ss(q[i] + d);
        lane[i][0] = _mm256_add_ps(lane[i][0], _mm256_mul_ps(b, k0));
        lane[i][1] = _mm256_add_ps(lane[i][1], _mm256_mul_ps(b, k1));
      }
    }
#pragma GCC unroll 8
    for (int i = 0; i < Q; ++i) {
      sum[i][0] = m == 0 ? lane[i][0] : _mm256_add_ps(sum[i][0], lane[i][0]);
      sum[i][1] = m == 0 ? lane[i][1] : _mm256_add_ps(sum[i][1], lane[i][1]);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < Q; ++i) {
    _mm256_storeu_ps(s[i] + at, _mm256_mul_ps(sum[i][0], vs));
    _mm256_storeu_ps(s[i] + at + 8, _mm256_mul_ps(sum[i][1], vs));
  }
}

// Scores of the R queries of a group against blocks [b0, b1), kScoreQueries at a time:
// all of them against one block (which stays in the L1 cache) before the next.
void scoreBlocks(const float* const* q, int R, const float* kt, int b0, int b1, int hd, float scale, float* const* s) {
  const __m256 vs = _mm256_set1_ps(scale);
  for (int b = b0; b < b1; ++b) {
    const float* blk = kt + std::size_t(b) * hd * 16;
    const float* next = b + 1 < b1 ? blk + hd * 16 : blk;
    for (int r = 0; r < R; r += kScoreQueries)
      withCount<kScoreQueries>(std::min(kScoreQueries, R - r),
                               [&](auto nq) { scoresBlock<nq()>(q + r, blk, next, hd, vs, s + r, b * 16); });
  }
}

// The largest of s[0 .. n) that is not NaN (-inf when there is none): _mm256_max_ps
// returns its second operand, the running maximum, when the score is NaN. Zeros of
// either sign give the same differences' exponentials, so which one wins is no matter.
float rowMax(const float* s, int n) {
  __m256 mx = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  int t = 0;
  for (; t + 8 <= n; t += 8) mx = _mm256_max_ps(_mm256_loadu_ps(s + t), mx);
  alignas(32) float l[8];
  _mm256_store_ps(l, mx);
  float m = l[0];
  for (int i = 1; i < 8; ++i) m = l[i] > m ? l[i] : m;
  for (; t < n; ++t)
    if (s[t] > m) m = s[t];
  return m;
}

// e_t = float(exp(double(s_t - m))) in place over s[0 .. n).
void expRow(float* s, int n, float m, bool libm) {
  int t = 0;
  if (libm) {
    const __m128 vm = _mm_set1_ps(m);
    for (; t + 8 <= n; t += 8) {
      const __m256d x0 = _mm256_cvtps_pd(_mm_sub_ps(_mm_loadu_ps(s + t), vm));
      const __m256d x1 = _mm256_cvtps_pd(_mm_sub_ps(_mm_loadu_ps(s + t + 4), vm));
      _mm_storeu_ps(s + t, _mm256_cvtpd_ps(libm_exp::exp(x0)));
      _mm_storeu_ps(s + t + 4, _mm256_cvtpd_ps(libm_exp::exp(x1)));
    }
  }
  for (; t < n; ++t) s[t] = static_cast<float>(std::exp(static_cast<double>(s[t] - m)));
}

// The in-order double totals of e_t over t < n for four rows (s[0 .. 3]), the rows side by
// side in the lanes of one sum: four positions of each row at a time, transposed.
void totals4(const float* const* s, int n, double* total) {
  __m256d acc = _mm256_setzero_pd();
  int t = 0;
  for (; t + 4 <= n; t += 4) {
    __m128 r0 = _mm_loadu_ps(s[0] + t), r1 = _mm_loadu_ps(s[1] + t), r2 = _mm_loadu_ps(s[2] + t),
           r3 = _mm_loadu_ps(s[3] + t);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    acc = _mm256_add_pd(acc, _mm256_cvtps_pd(r0));
    acc = _mm256_add_pd(acc, _mm256_cvtps_pd(r1));
    acc = _mm256_add_pd(acc, _mm256_cvtps_pd(r2));
    acc = _mm256_add_pd(acc, _mm256_cvtps_pd(r3));
  }
  _mm256_storeu_pd(total, acc);
  for (int r = 0; r < 4; ++r)
    for (int u = t; u < n; ++u) total[r] += static_cast<double>(s[r][u]);
}

// Query rows [0, R) of a group: p_t = float(1 / total) * e_t in place, each total the
// in-order double sum of its row.
void weights(float* const* s, int R, int n) {
  double total[kRows + 3];
  for (int r = 0; r < R; r += 4) {
    // A group's last rows repeat its first one to fill the four lanes.
    float* const four[4] = {s[r], s[r + 1 < R ? r + 1 : r], s[r + 2 < R ? r + 2 : r], s[r + 3 < R ? r + 3 : r]};
    totals4(four, n, total + r);
  }
  for (int r = 0; r < R; ++r) {
    const float inv = static_cast<float>(1.0 / total[r]);
    const __m256 vi = _mm256_set1_ps(inv);
    float* p = s[r];
    int t = 0;
    for (; t + 8 <= n; t += 8) _mm256_storeu_ps(p + t, _mm256_mul_ps(vi, _mm256_loadu_ps(p + t)));
    for (; t < n; ++t) p[t] = inv * p[t];
  }
}

// o[i][c0 + 8u + l] (+)= p[i][t] * v_t[c0 + 8u + l] for t in [t0, t1), Q queries and NV
// vectors of columns; the sums start at 0 when first, else from the output.
template <int Q, int NV>
void valueCols(const float* const* p, const float* v, int hd, int t0, int t1, int c0, float* const* o, bool first) {
  __m256 a[Q][NV];
#pragma GCC unroll 8
  for (int i = 0; i < Q; ++i)
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u) a[i][u] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(o[i] + c0 + 8 * u);
  for (int t = t0; t < t1; ++t) {
    const float* vr = v + std::size_t(t) * hd + c0;
    __m256 x[NV];
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u) x[u] = _mm256_loadu_ps(vr + 8 * u);
#pragma GCC unroll 8
    for (int i = 0; i < Q; ++i) {
      const __m256 w = _mm256_broadcast_ss(p[i] + t);
#pragma GCC unroll 8
      for (int u = 0; u < NV; ++u) a[i][u] = _mm256_add_ps(a[i][u], _mm256_mul_ps(w, x[u]));
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < Q; ++i)
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u) _mm256_storeu_ps(o[i] + c0 + 8 * u, a[i][u]);
}

// The weighted values of Q queries over [t0, t1) for every column.
template <int Q>
void valueRows(const float* const* p, const float* v, int hd, int t0, int t1, float* const* o, bool first) {
  constexpr int kNV = kValueVectors;
  int c0 = 0;
  for (; c0 + 8 * kNV <= hd; c0 += 8 * kNV) valueCols<Q, kNV>(p, v, hd, t0, t1, c0, o, first);
  withCount<kNV - 1>((hd - c0) / 8, [&](auto nv) { valueCols<Q, nv()>(p, v, hd, t0, t1, c0, o, first); });
  // Columns past the last whole vector: one at a time, in the same order.
  for (int c = hd / 8 * 8; c < hd; ++c)
    for (int i = 0; i < Q; ++i) {
      float acc = first ? 0.0f : o[i][c];
      for (int t = t0; t < t1; ++t) acc = acc + p[i][t] * v[std::size_t(t) * hd + c];
      o[i][c] = acc;
    }
}

}  // namespace

void orv_avx2_vit_attn_head(const float* q, int nq, const float* kt, const float* v, int n, int hd, float scale,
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
    scoreBlocks(qs, R, kt, 0, nb, hd, scale, s);
    for (int r = 0; r < R; ++r) expRow(s[r], n, rowMax(s[r], n), libm);
    weights(s, R, n);
    for (int t0 = 0; t0 < n; t0 += vt) {
      const int t1 = std::min(n, t0 + vt);
      for (int r = 0; r < R; r += kValueQueries)
        withCount<kValueQueries>(std::min(kValueQueries, R - r),
                                 [&](auto nq) { valueRows<nq()>(s + r, v, hd, t0, t1, o + r, t0 == 0); });
    }
  }
}
