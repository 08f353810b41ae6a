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

#include "avx512/zmm_transpose.h"
#include "i8mm_internal.h"

namespace {

constexpr int kMaxQueries = kAttnMaxQueries;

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
    for (int j0 = 0; j0 < hd; j0 += 16) {
      const int nj = hd - j0 < 16 ? hd - j0 : 16;
      const __mmask16 mj = __mmask16((1u << nj) - 1);
      __m512 r[16];
      for (int i = 0; i < 16; ++i) {
        r[i] = i < nt ? _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mj, k + size_t(t0 + i) * stride + j0))
                      : _mm512_setzero_ps();
      }
      transpose16(r);
      // One widened, transposed tile serves every query, up to eight at a time.
      for (int c0 = 0; c0 < nl; c0 += kMaxQueries) {
        const int nc = nl - c0 < kMaxQueries ? nl - c0 : kMaxQueries;
        __m512 acc[kMaxQueries];
        for (int i = 0; i < nc; ++i) acc[i] = _mm512_load_ps(sums[c0 + i]);
        for (int i = 0; i < nc; ++i) {
          const float* qi = q[live[c0 + i]] + j0;
          __m512 a = acc[i];
          for (int j = 0; j < nj; ++j) a = _mm512_add_ps(a, _mm512_mul_ps(r[j], _mm512_set1_ps(qi[j])));
          acc[i] = a;
        }
        for (int i = 0; i < nc; ++i) _mm512_store_ps(sums[c0 + i], acc[i]);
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
  // 64 dimensions per pass; the positions go in blocks whose widened rows stay in the
  // first-level cache while every group of four queries takes them. A query's sums are
  // parked in its output between blocks (exact), and a position beyond its length is
  // never added to them.
  constexpr int kRegs = 4, kBlock = 128;
  int longest = 0;
  for (int i = 0; i < nq; ++i) longest = lens[i] > longest ? lens[i] : longest;
  for (int j0 = 0; j0 < hd; j0 += 16 * kRegs) {
    const int span = hd - j0 < 16 * kRegs ? hd - j0 : 16 * kRegs;
    const int nv = (span + 15) / 16;
    __mmask16 mk[kRegs];
    for (int i = 0; i < kRegs; ++i) {
      const int n = span - 16 * i;
      mk[i] = n >= 16 ? __mmask16(0xFFFF) : n > 0 ? __mmask16((1u << n) - 1) : __mmask16(0);
    }
    for (int b0 = 0; b0 == 0 || b0 < longest; b0 += kBlock) {
      const int b1 = longest - b0 < kBlock ? longest : b0 + kBlock;
      for (int q0 = 0; q0 < nq; q0 += 4) {
        const int nqq = nq - q0 < 4 ? nq - q0 : 4;
        int lo = lens[q0], hi = lens[q0];
        for (int a = 1; a < nqq; ++a) {
          lo = lens[q0 + a] < lo ? lens[q0 + a] : lo;
          hi = lens[q0 + a] > hi ? lens[q0 + a] : hi;
        }
        if (b0 > 0 && hi <= b0) continue;
        __m512 acc[4][kRegs];
        for (int a = 0; a < 4; ++a)
          for (int i = 0; i < kRegs; ++i)
            acc[a][i] = b0 == 0 || a >= nqq || i >= nv ? _mm512_setzero_ps()
                                                       : _mm512_maskz_loadu_ps(mk[i], out[q0 + a] + j0 + 16 * i);
        // Positions every query of the group reaches, then the rest query by query.
        const int full = lo < b1 ? lo : b1;
        for (int t = b0; t < full; ++t) {
          const uint16_t* row = v + size_t(t) * stride + j0;
          __m512 vv[kRegs];
          for (int i = 0; i < nv; ++i) vv[i] = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mk[i], row + 16 * i));
          for (int a = 0; a < nqq; ++a) {
            const __m512 wt = _mm512_set1_ps(w[q0 + a][t]);
            for (int i = 0; i < nv; ++i) acc[a][i] = _mm512_add_ps(_mm512_mul_ps(wt, vv[i]), acc[a][i]);
          }
        }
        const int end = hi < b1 ? hi : b1;
        for (int t = full > b0 ? full : b0; t < end; ++t) {
          const uint16_t* row = v + size_t(t) * stride + j0;
          __m512 vv[kRegs];
          for (int i = 0; i < nv; ++i) vv[i] = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mk[i], row + 16 * i));
          for (int a = 0; a < nqq; ++a) {
            if (t >= lens[q0 + a]) continue;
            const __m512 wt = _mm512_set1_ps(w[q0 + a][t]);
            for (int i = 0; i < nv; ++i) acc[a][i] = _mm512_add_ps(_mm512_mul_ps(wt, vv[i]), acc[a][i]);
          }
        }
        for (int a = 0; a < nqq; ++a)
          for (int i = 0; i < nv; ++i) _mm512_mask_storeu_ps(out[q0 + a] + j0 + 16 * i, mk[i], acc[a][i]);
      }
    }
  }
}
