// Attention over f32 KV rows for query heads that share one KV head, sixteen lanes
// wide, giving the bits of the one-query loops (see orv_attn_scores_f32x4 and
// orv_attn_values_f32 in native/i8mm.h). Scores: the four four-lane sums of four
// queries side by side in one register (128-bit lane g for query g), eight key rows at
// a time, each sum keeping its own lane order; the lanes are folded as (l0 + l1) +
// (l2 + l3). Values: 64 dimensions of four queries in sixteen registers, position
// after position, every product rounded before it is added. Reached only on tier 2.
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

template <int R>
void scoreRows(const float* qi, int nv, const float* k, size_t stride, int t, __m512 scv, int ng, float* scores,
               size_t ld) {
  __m512 acc[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  const float* kr = k + size_t(t) * stride;
  for (int i = 0; i < nv; ++i) {
    const __m512 qv = _mm512_load_ps(qi + 16 * i);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      acc[r] = _mm512_fmadd_ps(qv, _mm512_broadcast_f32x4(_mm_loadu_ps(kr + r * stride + 4 * i)), acc[r]);
  }
  for (int r = 0; r < R; ++r) {
    alignas(64) float f[16];
    _mm512_store_ps(f, _mm512_mul_ps(fold4(acc[r]), scv));
    for (int g = 0; g < ng; ++g) scores[g * ld + t + r] = f[4 * g];
  }
}

template <int NG>
void valueGroup(float* out, const float* v, size_t stride, int len, int hd, const float* w, size_t ldw) {
  for (int d0 = 0; d0 < hd; d0 += 64) {
    __m512 acc[NG][4];
#pragma GCC unroll 4
    for (int g = 0; g < NG; ++g)
#pragma GCC unroll 4
      for (int c = 0; c < 4; ++c) acc[g][c] = _mm512_setzero_ps();
    for (int t = 0; t < len; ++t) {
      const float* vr = v + size_t(t) * stride + d0;
      __m512 vv[4];
#pragma GCC unroll 4
      for (int c = 0; c < 4; ++c) vv[c] = _mm512_loadu_ps(vr + 16 * c);
#pragma GCC unroll 4
      for (int g = 0; g < NG; ++g) {
        const __m512 wv = _mm512_set1_ps(w[g * ldw + t]);
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) acc[g][c] = _mm512_add_ps(acc[g][c], _mm512_mul_ps(wv, vv[c]));
      }
    }
#pragma GCC unroll 4
    for (int g = 0; g < NG; ++g)
#pragma GCC unroll 4
      for (int c = 0; c < 4; ++c) _mm512_storeu_ps(out + size_t(g) * hd + d0 + 16 * c, acc[g][c]);
  }
}

}  // namespace

void orv_avx512_attn_scores_f32x4(const float* q, int nq, const float* k, size_t stride, int len, int hd, float scale,
                                  float* scores, size_t ld) {
  const int nv = hd / 4;
  alignas(64) float qi[kAttnF32MaxHead * 4];
  const __m512 scv = _mm512_set1_ps(scale);
  for (int g0 = 0; g0 < nq; g0 += 4) {
    const int ng = nq - g0 < 4 ? nq - g0 : 4;
    // Four values of each query side by side; a missing query repeats the last one.
    for (int i = 0; i < nv; ++i)
      for (int g = 0; g < 4; ++g) {
        const float* src = q + size_t(g0 + (g < ng ? g : ng - 1)) * hd + 4 * i;
        for (int l = 0; l < 4; ++l) qi[16 * i + 4 * g + l] = src[l];
      }
    float* sg = scores + size_t(g0) * ld;
    int t = 0;
    for (; t + 8 <= len; t += 8) scoreRows<8>(qi, nv, k, stride, t, scv, ng, sg, ld);
    for (; t < len; ++t) scoreRows<1>(qi, nv, k, stride, t, scv, ng, sg, ld);
  }
}

void orv_avx512_attn_values_f32(float* out, int nq, const float* v, size_t stride, int len, int hd, const float* w,
                                size_t ldw) {
  for (int g0 = 0; g0 < nq; g0 += 4) {
    float* o = out + size_t(g0) * hd;
    const float* wg = w + size_t(g0) * ldw;
    switch (nq - g0 < 4 ? nq - g0 : 4) {
      case 1: valueGroup<1>(o, v, stride, len, hd, wg, ldw); break;
      case 2: valueGroup<2>(o, v, stride, len, hd, wg, ldw); break;
      case 3: valueGroup<3>(o, v, stride, len, hd, wg, ldw); break;
      default: valueGroup<4>(o, v, stride, len, hd, wg, ldw); break;
    }
  }
}
