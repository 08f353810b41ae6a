// The decoder's attention over a widened cache for up to four queries at once (the
// _rows forms of native/f16_attn.cpp) on AVX-512, for head widths a multiple of 16: the
// same operations as the AVX2 forms, sixteen positions (scores) or sixteen dimensions
// (values) to a vector. Each lane adds in the one-query order, product and sum separate
// instructions (no fused multiply-add); a NaN among the stored results is reported.
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "i8mm_internal.h"
#include "with_count.h"

namespace {

// Scores of Q queries (query i over positions below len + i) for G vectors of sixteen
// positions from t0, the last vector's loads limited to the lanes of lm; true when a
// stored one is NaN.
template <int Q, int G>
__attribute__((always_inline)) inline bool scoreVectors(const float* q, size_t qstride, const float* kt,
                                                        size_t kt_stride, size_t len, size_t hd, float scale, float* sc,
                                                        size_t sstride, size_t t0, __mmask16 lm = 0xFFFF) {
  __m512 acc[Q][G];
  for (int i = 0; i < Q; ++i)
    for (int g = 0; g < G; ++g) acc[i][g] = _mm512_setzero_ps();
  for (size_t d = 0; d < hd; ++d) {
    const float* row = kt + d * kt_stride + t0;
    __m512 k[G];
    for (int g = 0; g + 1 < G; ++g) k[g] = _mm512_loadu_ps(row + 16 * g);
    k[G - 1] = _mm512_maskz_loadu_ps(lm, row + 16 * (G - 1));
    for (int i = 0; i < Q; ++i) {
      const __m512 qd = _mm512_set1_ps(q[i * qstride + d]);
      for (int g = 0; g < G; ++g) acc[i][g] = _mm512_add_ps(acc[i][g], _mm512_mul_ps(qd, k[g]));
    }
  }
  const __m512 vs = _mm512_set1_ps(scale);
  bool nan = false;
  for (int i = 0; i < Q; ++i) {
    const size_t li = len + i;
    for (int g = 0; g < G; ++g) {
      const size_t t = t0 + 16 * g;
      if (t >= li) break;
      const __mmask16 m = li - t >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (li - t)) - 1);
      const __m512 s = _mm512_mul_ps(vs, acc[i][g]);
      nan |= (_mm512_cmp_ps_mask(s, s, _CMP_UNORD_Q) & m) != 0;
      _mm512_mask_storeu_ps(sc + i * sstride + t, m, s);
    }
  }
  return nan;
}

template <int Q>
bool scoreRows(const float* q, size_t qstride, const float* kt, size_t kt_stride, size_t len, size_t hd, float scale,
               float* sc, size_t sstride) {
  const size_t last = len + Q - 1;
  bool nan = false;
  size_t t = 0;
  // Whole vectors read only positions below kt_stride (last rounded up to 8): a vector of
  // sixteen from t needs last > t + 8.
  for (; t + 40 < last; t += 32)
    nan |= scoreVectors<Q, 2>(q, qstride, kt, kt_stride, len, hd, scale, sc, sstride, t);
  for (; t + 8 < last; t += 16)
    nan |= scoreVectors<Q, 1>(q, qstride, kt, kt_stride, len, hd, scale, sc, sstride, t);
  if (t < last)
    nan |= scoreVectors<Q, 1>(q, qstride, kt, kt_stride, len, hd, scale, sc, sstride, t,
                              __mmask16((1u << (last - t)) - 1));
  return nan;
}

// out_i[d0 .. d0 + 16 NV) of Q queries (query i over rows below len + i).
template <int Q, int NV>
__attribute__((always_inline)) inline bool valueVectors(const float* e, size_t estride, const float* inv,
                                                        const float* vw, size_t len, size_t hd, float* out,
                                                        size_t ostride, size_t d0) {
  __m512 acc[Q][NV];
  for (int i = 0; i < Q; ++i)
    for (int j = 0; j < NV; ++j) acc[i][j] = _mm512_setzero_ps();
  for (size_t t = 0; t < len + Q - 1; ++t) {
    const float* vr = vw + t * hd + d0;
    __m512 v[NV];
    for (int j = 0; j < NV; ++j) v[j] = _mm512_loadu_ps(vr + 16 * j);
    for (int i = 0; i < Q; ++i) {
      if (t >= len + i) continue;
      const __m512 w = _mm512_set1_ps(inv[i] * e[i * estride + t]);
      for (int j = 0; j < NV; ++j) acc[i][j] = _mm512_add_ps(acc[i][j], _mm512_mul_ps(w, v[j]));
    }
  }
  bool nan = false;
  for (int i = 0; i < Q; ++i)
    for (int j = 0; j < NV; ++j) {
      _mm512_storeu_ps(out + i * ostride + d0 + 16 * j, acc[i][j]);
      nan |= _mm512_cmp_ps_mask(acc[i][j], acc[i][j], _CMP_UNORD_Q) != 0;
    }
  return nan;
}

template <int Q>
bool valueRows(const float* e, size_t estride, const float* inv, const float* vw, size_t len, size_t hd, float* out,
               size_t ostride) {
  bool nan = false;
  size_t d = 0;
  for (; d + 64 <= hd; d += 64) nan |= valueVectors<Q, 4>(e, estride, inv, vw, len, hd, out, ostride, d);
  withCount<3>(static_cast<int>((hd - d) / 16),
               [&](auto nv) { nan |= valueVectors<Q, nv()>(e, estride, inv, vw, len, hd, out, ostride, d); });
  return nan;
}

}  // namespace

bool orv_avx512_f32t_attn_scores_rows(const float* q, size_t qstride, size_t nq, const float* kt, size_t kt_stride,
                                      size_t len, size_t hd, float scale, float* sc, size_t sstride) {
  bool nan = false;
  withCount<4>(static_cast<int>(nq), [&](auto Q) {
    nan = scoreRows<decltype(Q)::value>(q, qstride, kt, kt_stride, len, hd, scale, sc, sstride);
  });
  return nan;
}

bool orv_avx512_f32_attn_values_rows(const float* e, size_t estride, const float* inv, size_t nq, const float* vw,
                                     size_t len, size_t hd, float* out, size_t ostride) {
  bool nan = false;
  withCount<4>(static_cast<int>(nq), [&](auto Q) {
    nan = valueRows<decltype(Q)::value>(e, estride, inv, vw, len, hd, out, ostride);
  });
  return nan;
}
