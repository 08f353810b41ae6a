// Attention over f32 KV rows for up to four query rows (prompt positions) of query heads
// that share one KV head, sixteen lanes wide, giving the bits of the one-query loops
// (see orv_attn_scores_f32x4 and orv_attn_values_f32 in native/i8mm.h); every key and
// value row loaded serves all of them. Scores: the four-lane sums of four (row, query)
// pairs side by side in one register (128-bit lane g for pair g), several key rows at a
// time, each sum keeping its own lane order; the lanes are folded as (l0 + l1) + (l2 + l3).
// Values: sixteen dimensions of every query in registers, position after position,
// every product rounded before it is added. Reached only on tier 2.
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "i8mm.h"
#include "i8mm_internal.h"

namespace {

// Lane 4g of the result: (l0 + l1) + (l2 + l3) of the four lanes of 128-bit lane g.
__m512 fold4(__m512 a) {
  const __m512 s1 = _mm512_add_ps(a, _mm512_permute_ps(a, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm512_add_ps(s1, _mm512_permute_ps(s1, _MM_SHUFFLE(1, 0, 3, 2)));
}

// Scores of the queries in NC registers (four (row, query) pairs side by side in each,
// qi[c]) against R key rows from t on; pair p of the pass writes dst[p] + t.
template <int NC, int R>
void scoreBlock(const float* const* qi, int nv, const float* k, size_t stride, int t, __m512 scv, int np,
                float* const* dst) {
  __m512 acc[NC][R];
#pragma GCC unroll 4
  for (int c = 0; c < NC; ++c)
#pragma GCC unroll 8
    for (int u = 0; u < R; ++u) acc[c][u] = _mm512_setzero_ps();
  const float* kr = k + size_t(t) * stride;
  for (int i = 0; i < nv; ++i) {
    __m512 kv[R];
#pragma GCC unroll 8
    for (int u = 0; u < R; ++u) kv[u] = _mm512_broadcast_f32x4(_mm_loadu_ps(kr + u * stride + 4 * i));
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) {
      const __m512 qv = _mm512_load_ps(qi[c] + 16 * i);
#pragma GCC unroll 8
      for (int u = 0; u < R; ++u) acc[c][u] = _mm512_fmadd_ps(qv, kv[u], acc[c][u]);
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < NC; ++c) {
    const int ng = np - 4 * c < 4 ? np - 4 * c : 4;
    if constexpr (R % 4 == 0) {
      // Four key rows at once: the same two rounds of additions as fold4, arranged so that
      // 128-bit lane g ends up holding pair g's scores of the four keys, stored together.
#pragma GCC unroll 2
      for (int u = 0; u < R; u += 4) {
        const __m512 a = acc[c][u], b = acc[c][u + 1], d = acc[c][u + 2], e = acc[c][u + 3];
        // Per 128-bit lane: [a0 + a1, a2 + a3, b0 + b1, b2 + b3] and the same of d, e.
        const __m512 ab = _mm512_add_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                                        _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m512 de = _mm512_add_ps(_mm512_shuffle_ps(d, e, _MM_SHUFFLE(2, 0, 2, 0)),
                                        _mm512_shuffle_ps(d, e, _MM_SHUFFLE(3, 1, 3, 1)));
        // [(a0 + a1) + (a2 + a3), the same of b, d, e].
        const __m512 f = _mm512_mul_ps(_mm512_add_ps(_mm512_shuffle_ps(ab, de, _MM_SHUFFLE(2, 0, 2, 0)),
                                                     _mm512_shuffle_ps(ab, de, _MM_SHUFFLE(3, 1, 3, 1))),
                                       scv);
        _mm_storeu_ps(dst[4 * c] + t + u, _mm512_castps512_ps128(f));
        if (ng > 1) _mm_storeu_ps(dst[4 * c + 1] + t + u, _mm512_extractf32x4_ps(f, 1));
        if (ng > 2) _mm_storeu_ps(dst[4 * c + 2] + t + u, _mm512_extractf32x4_ps(f, 2));
        if (ng > 3) _mm_storeu_ps(dst[4 * c + 3] + t + u, _mm512_extractf32x4_ps(f, 3));
      }
    } else {
#pragma GCC unroll 8
      for (int u = 0; u < R; ++u) {
        alignas(64) float f[16];
        _mm512_store_ps(f, _mm512_mul_ps(fold4(acc[c][u]), scv));
        for (int g = 0; g < ng; ++g) dst[4 * c + g][t + u] = f[4 * g];
      }
    }
  }
}

template <int NC>
void scoreRange(const float* const* qi, int nv, const float* k, size_t stride, int len, __m512 scv, int np,
                float* const* dst) {
  constexpr int R = NC <= 2 ? 8 : 4;
  int t = 0;
  for (; t + R <= len; t += R) scoreBlock<NC, R>(qi, nv, k, stride, t, scv, np, dst);
  for (; t < len; ++t) scoreBlock<NC, 1>(qi, nv, k, stride, t, scv, np, dst);
}

// Sixteen dimensions at a time of NG queries in each of NR rows; row r adds position t
// only when lo[r] <= t < hi[r] (a masked add leaves the sum untouched otherwise). The
// positions go in blocks small enough for the first-level cache: every 16-dimension
// pass over a block reads its value rows from there, and the running sums wait in out
// between blocks (stored and reloaded exactly).
template <int NR, int NG>
void valueRows(float* out, size_t ostride, const float* v, size_t stride, const int* lo, const int* hi, int hd,
               const float* w, size_t sstride, size_t ldw) {
  constexpr int kBlock = 32;
  int t0 = lo[0], t1 = hi[0];
  for (int r = 1; r < NR; ++r) {
    if (lo[r] < t0) t0 = lo[r];
    if (hi[r] > t1) t1 = hi[r];
  }
  __mmask16 on[kBlock][NR];
  for (int tb = t0; tb < t1; tb += kBlock) {
    const int te = t1 - tb < kBlock ? t1 : tb + kBlock;
    for (int t = tb; t < te; ++t)
      for (int r = 0; r < NR; ++r) on[t - tb][r] = (t >= lo[r] && t < hi[r]) ? __mmask16(0xFFFF) : __mmask16(0);
    for (int d0 = 0; d0 < hd; d0 += 16) {
      __m512 acc[NR][NG];
#pragma GCC unroll 4
      for (int r = 0; r < NR; ++r)
#pragma GCC unroll 4
        for (int g = 0; g < NG; ++g)
          acc[r][g] = tb == t0 ? _mm512_setzero_ps() : _mm512_loadu_ps(out + r * ostride + size_t(g) * hd + d0);
      for (int t = tb; t < te; ++t) {
        const __m512 vv = _mm512_loadu_ps(v + size_t(t) * stride + d0);
#pragma GCC unroll 4
        for (int r = 0; r < NR; ++r) {
          const float* wr = w + r * sstride + t;
#pragma GCC unroll 4
          for (int g = 0; g < NG; ++g)
            acc[r][g] = _mm512_mask_add_ps(acc[r][g], on[t - tb][r], acc[r][g],
                                           _mm512_mul_ps(_mm512_set1_ps(wr[g * ldw]), vv));
        }
      }
#pragma GCC unroll 4
      for (int r = 0; r < NR; ++r)
#pragma GCC unroll 4
        for (int g = 0; g < NG; ++g) _mm512_storeu_ps(out + r * ostride + size_t(g) * hd + d0, acc[r][g]);
    }
  }
}

template <int NR>
void valueRowsNg(int ng, float* out, size_t ostride, const float* v, size_t stride, const int* lo, const int* hi,
                 int hd, const float* w, size_t sstride, size_t ldw) {
  switch (ng) {
    case 1: return valueRows<NR, 1>(out, ostride, v, stride, lo, hi, hd, w, sstride, ldw);
    case 2: return valueRows<NR, 2>(out, ostride, v, stride, lo, hi, hd, w, sstride, ldw);
    case 3: return valueRows<NR, 3>(out, ostride, v, stride, lo, hi, hd, w, sstride, ldw);
    default: return valueRows<NR, 4>(out, ostride, v, stride, lo, hi, hd, w, sstride, ldw);
  }
}

}  // namespace

void orv_avx512_attn_scores_f32x4(const float* q, size_t qstride, int nr, int nq, const float* k, size_t stride,
                                  int len, int hd, float scale, float* scores, size_t sstride, size_t ld) {
  const int nv = hd / 4;
  constexpr int kPass = 4 * kAttnF32MaxRows;  // (row, query) pairs per pass over the keys
  alignas(64) float qbuf[kAttnF32MaxRows][kAttnF32MaxHead * 4];
  const float* qi[kAttnF32MaxRows];
  float* dst[kPass];
  const __m512 scv = _mm512_set1_ps(scale);
  // The pairs (r, i) in the order r * nq + i, four side by side in a register, so that a
  // row block of few queries per key head still fills every lane.
  const int pairs = nr * nq;
  for (int p0 = 0; p0 < pairs; p0 += kPass) {
    const int np = pairs - p0 < kPass ? pairs - p0 : kPass, nc = (np + 3) / 4;
    // Four values of each pair's query side by side; a missing pair repeats the last one.
    for (int c = 0; c < nc; ++c) {
      for (int g = 0; g < 4; ++g) {
        const int p = p0 + (4 * c + g < np ? 4 * c + g : np - 1), r = p / nq, i = p % nq;
        const float* src = q + r * qstride + size_t(i) * hd;
        for (int j = 0; j < nv; ++j)
          for (int l = 0; l < 4; ++l) qbuf[c][16 * j + 4 * g + l] = src[4 * j + l];
      }
      qi[c] = qbuf[c];
    }
    for (int e = 0; e < np; ++e) {
      const int p = p0 + e;
      dst[e] = scores + (p / nq) * sstride + size_t(p % nq) * ld;
    }
    switch (nc) {
      case 1: scoreRange<1>(qi, nv, k, stride, len, scv, np, dst); break;
      case 2: scoreRange<2>(qi, nv, k, stride, len, scv, np, dst); break;
      case 3: scoreRange<3>(qi, nv, k, stride, len, scv, np, dst); break;
      default: scoreRange<4>(qi, nv, k, stride, len, scv, np, dst); break;
    }
  }
}

void orv_avx512_attn_values_f32(float* out, size_t ostride, int nr, int nq, const float* v, size_t stride,
                                const int* lo, const int* hi, int hd, const float* w, size_t sstride, size_t ldw) {
  for (int g0 = 0; g0 < nq; g0 += 4) {
    const int ng = nq - g0 < 4 ? nq - g0 : 4;
    float* o = out + size_t(g0) * hd;
    const float* wg = w + size_t(g0) * ldw;
    switch (nr) {
      case 1: valueRowsNg<1>(ng, o, ostride, v, stride, lo, hi, hd, wg, sstride, ldw); break;
      case 2: valueRowsNg<2>(ng, o, ostride, v, stride, lo, hi, hd, wg, sstride, ldw); break;
      case 3: valueRowsNg<3>(ng, o, ostride, v, stride, lo, hi, hd, wg, sstride, ldw); break;
      default: valueRowsNg<4>(ng, o, ostride, v, stride, lo, hi, hd, wg, sstride, ldw); break;
    }
  }
}
