// The decoder's attention over an fp16 cache on AVX2, with the bits of the plain loops in
// native/f16_attn.cpp. The halves are widened with vcvtph2ps, which gives the table's
// value for every pattern (both are exact; a signalling NaN comes out quiet either way).
//  - scores: eight cache rows per vector, one row per lane. Eight values of each row are
//    widened and the 8 x 8 block transposed in registers, so that lane i of column d holds
//    row i's value d; each lane then adds q[d] * value for d in order from 0 (product and
//    sum separate instructions, no fused multiply-add). Four blocks of eight rows go
//    side by side so that their add chains overlap.
//  - values: eight dimensions per vector, up to eight vectors held in registers while the
//    rows are added in order; the last hd % 8 dimensions one at a time through the table.
// A NaN among the results sends the whole call to the plain loop (see i8mm_internal.h).
// The forms over a widened cache (orv_f32t_attn_scores, orv_f32_attn_values) add in the
// same orders, reading f32 values where these widen halves, and report a NaN instead;
// their forms for up to four queries at once (the _rows forms) load each vector of the
// cache once for all of them.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "i8mm.h"
#include "i8mm_internal.h"
#include "with_count.h"
#include "ymm_transpose.h"

namespace {

// sc[t] = scale * acc for the positions t0 + 8g + i below len (lane i of acc[g]); true
// when any of those is NaN (the lanes past len are neither stored nor looked at).
template <int G>
__attribute__((always_inline)) inline bool storeScores(const __m256 (&acc)[G], float scale, float* sc, size_t t0,
                                                       size_t len) {
  const __m256 vs = _mm256_set1_ps(scale);
  int nan = 0;
  for (int g = 0; g < G; ++g) {
    const size_t t = t0 + 8 * g;
    if (t >= len) break;
    const __m256 s = _mm256_mul_ps(vs, acc[g]);
    const int lanes = _mm256_movemask_ps(_mm256_cmp_ps(s, s, _CMP_UNORD_Q));
    if (t + 8 <= len) {
      nan |= lanes;
      _mm256_storeu_ps(sc + t, s);
    } else {
      nan |= lanes & ((1 << (len - t)) - 1);
      float tmp[8];
      _mm256_storeu_ps(tmp, s);
      std::memcpy(sc + t, tmp, (len - t) * sizeof(float));
    }
  }
  return nan != 0;
}

// Scores of G blocks of eight rows from row t0 (rows past len read the last row; their
// lanes are dropped).
template <int G>
__attribute__((always_inline)) inline bool f16AttnScoreBlocks(const float* q, const uint16_t* k, size_t stride,
                                                              size_t len, size_t hd, float scale, float* sc,
                                                              size_t t0) {
  const uint16_t* rows[G][8];
  for (int g = 0; g < G; ++g)
    for (int i = 0; i < 8; ++i) {
      const size_t t = t0 + 8 * g + i;
      rows[g][i] = k + (t < len ? t : len - 1) * stride;
    }
  __m256 acc[G];
  for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
  size_t d = 0;
  for (; d + 8 <= hd; d += 8) {
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      __m256 c[8];
      for (int i = 0; i < 8; ++i)
        c[i] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[g][i] + d)));
      transpose8(c);
      for (int j = 0; j < 8; ++j) acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(_mm256_set1_ps(q[d + j]), c[j]));
    }
  }
  if (d < hd) {
    const size_t rem = hd - d;
    for (int g = 0; g < G; ++g) {
      __m256 c[8];
      for (int i = 0; i < 8; ++i) {
        uint16_t tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(tail, rows[g][i] + d, rem * sizeof(uint16_t));
        c[i] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail)));
      }
      transpose8(c);
      for (size_t j = 0; j < rem; ++j) acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(_mm256_set1_ps(q[d + j]), c[j]));
    }
  }
  return storeScores<G>(acc, scale, sc, t0, len);
}

// out[d0 .. d0 + 8 NV) over every row, the sums held in registers.
template <int NV>
__attribute__((always_inline)) inline bool f16AttnValueVectors(const float* e, float inv, const uint16_t* v,
                                                               size_t stride, size_t len, float* out, size_t d0) {
  __m256 acc[NV];
  for (int j = 0; j < NV; ++j) acc[j] = _mm256_setzero_ps();
  for (size_t t = 0; t < len; ++t) {
    const __m256 w = _mm256_set1_ps(inv * e[t]);
    const uint16_t* vr = v + t * stride + d0;
    for (int j = 0; j < NV; ++j)
      acc[j] = _mm256_add_ps(
          acc[j], _mm256_mul_ps(w, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vr + 8 * j)))));
  }
  int nan = 0;
  for (int j = 0; j < NV; ++j) {
    _mm256_storeu_ps(out + d0 + 8 * j, acc[j]);
    nan |= _mm256_movemask_ps(_mm256_cmp_ps(acc[j], acc[j], _CMP_UNORD_Q));
  }
  return nan != 0;
}

// Scores of G blocks of eight positions from t0 against a widened cache laid out
// dimension by dimension (lanes past len are computed from the values there and neither
// stored nor looked at).
template <int G>
__attribute__((always_inline)) inline bool f32tAttnScoreBlocks(const float* q, const float* kt, size_t kt_stride,
                                                               size_t len, size_t hd, float scale, float* sc,
                                                               size_t t0) {
  __m256 acc[G];
  for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
  for (size_t d = 0; d < hd; ++d) {
    const __m256 qd = _mm256_set1_ps(q[d]);
    const float* row = kt + d * kt_stride + t0;
    for (int g = 0; g < G; ++g) acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(qd, _mm256_loadu_ps(row + 8 * g)));
  }
  return storeScores<G>(acc, scale, sc, t0, len);
}

// out[d0 .. d0 + 8 NV) over every widened row, the sums held in registers.
template <int NV>
__attribute__((always_inline)) inline bool f32AttnValueVectors(const float* e, float inv, const float* vw, size_t len,
                                                               size_t hd, float* out, size_t d0) {
  __m256 acc[NV];
  for (int j = 0; j < NV; ++j) acc[j] = _mm256_setzero_ps();
  for (size_t t = 0; t < len; ++t) {
    const __m256 w = _mm256_set1_ps(inv * e[t]);
    const float* vr = vw + t * hd + d0;
    for (int j = 0; j < NV; ++j) acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(w, _mm256_loadu_ps(vr + 8 * j)));
  }
  int nan = 0;
  for (int j = 0; j < NV; ++j) {
    _mm256_storeu_ps(out + d0 + 8 * j, acc[j]);
    nan |= _mm256_movemask_ps(_mm256_cmp_ps(acc[j], acc[j], _CMP_UNORD_Q));
  }
  return nan != 0;
}

// f(G, t) over every position: four blocks of eight at a time, then the last one to four
// blocks; true when any call found a NaN.
template <class F>
__attribute__((always_inline)) inline bool forScoreBlocks(size_t len, F&& f) {
  size_t t = 0;
  bool nan = false;
  for (; t + 32 <= len; t += 32) nan |= f(std::integral_constant<int, 4>{}, t);
  if (t < len) withCount<4>(static_cast<int>((len - t + 7) / 8), [&](auto G) { nan |= f(G, t); });
  return nan;
}

// f(NV, d0) over the whole vectors of eight dimensions (eight vectors at a time, then the
// rest); nan collects what the calls found. Returns the dimensions they covered.
template <class F>
__attribute__((always_inline)) inline size_t forValueVectors(size_t hd, bool& nan, F&& f) {
  size_t d = 0;
  for (; d + 64 <= hd; d += 64) nan |= f(std::integral_constant<int, 8>{}, d);
  if (d + 8 <= hd) {
    const int nv = static_cast<int>((hd - d) / 8);
    withCount<7>(nv, [&](auto N) { nan |= f(N, d); });
    d += 8 * static_cast<size_t>(nv);
  }
  return d;
}

// Scores of Q queries (query i over positions below len + i) for G blocks of eight
// positions from t0: each vector of cache values is loaded once for all of them, and
// every lane adds in the one-query order.
template <int Q, int G>
__attribute__((always_inline)) inline bool f32tAttnScoreRowBlocks(const float* q, size_t qstride, const float* kt,
                                                                  size_t kt_stride, size_t len, size_t hd,
                                                                  float scale, float* sc, size_t sstride, size_t t0) {
  __m256 acc[Q][G];
  for (int i = 0; i < Q; ++i)
    for (int g = 0; g < G; ++g) acc[i][g] = _mm256_setzero_ps();
  for (size_t d = 0; d < hd; ++d) {
    const float* row = kt + d * kt_stride + t0;
    __m256 k[G];
    for (int g = 0; g < G; ++g) k[g] = _mm256_loadu_ps(row + 8 * g);
    for (int i = 0; i < Q; ++i) {
      const __m256 qd = _mm256_set1_ps(q[i * qstride + d]);
      for (int g = 0; g < G; ++g) acc[i][g] = _mm256_add_ps(acc[i][g], _mm256_mul_ps(qd, k[g]));
    }
  }
  bool nan = false;
  for (int i = 0; i < Q; ++i) nan |= storeScores<G>(acc[i], scale, sc + i * sstride, t0, len + i);
  return nan;
}

template <int Q>
bool f32tAttnScoreRows(const float* q, size_t qstride, const float* kt, size_t kt_stride, size_t len, size_t hd,
                       float scale, float* sc, size_t sstride) {
  const size_t last = len + Q - 1;  // the longest query's positions
  bool nan = false;
  size_t t = 0;
  for (; t + 8 < last; t += 16)
    nan |= f32tAttnScoreRowBlocks<Q, 2>(q, qstride, kt, kt_stride, len, hd, scale, sc, sstride, t);
  if (t < last) nan |= f32tAttnScoreRowBlocks<Q, 1>(q, qstride, kt, kt_stride, len, hd, scale, sc, sstride, t);
  return nan;
}

// out_i[d0 .. d0 + 8 NV) of Q queries (query i over rows below len + i), each row's
// vectors loaded once for all of them; every query adds its rows in order.
template <int Q, int NV>
__attribute__((always_inline)) inline bool f32AttnValueRowVectors(const float* e, size_t estride, const float* inv,
                                                                  const float* vw, size_t len, size_t hd, float* out,
                                                                  size_t ostride, size_t d0) {
  __m256 acc[Q][NV];
  for (int i = 0; i < Q; ++i)
    for (int j = 0; j < NV; ++j) acc[i][j] = _mm256_setzero_ps();
  for (size_t t = 0; t < len + Q - 1; ++t) {
    const float* vr = vw + t * hd + d0;
    __m256 v[NV];
    for (int j = 0; j < NV; ++j) v[j] = _mm256_loadu_ps(vr + 8 * j);
    for (int i = 0; i < Q; ++i) {
      if (t >= len + i) continue;
      const __m256 w = _mm256_set1_ps(inv[i] * e[i * estride + t]);
      for (int j = 0; j < NV; ++j) acc[i][j] = _mm256_add_ps(acc[i][j], _mm256_mul_ps(w, v[j]));
    }
  }
  int nan = 0;
  for (int i = 0; i < Q; ++i)
    for (int j = 0; j < NV; ++j) {
      _mm256_storeu_ps(out + i * ostride + d0 + 8 * j, acc[i][j]);
      nan |= _mm256_movemask_ps(_mm256_cmp_ps(acc[i][j], acc[i][j], _CMP_UNORD_Q));
    }
  return nan != 0;
}

template <int Q>
bool f32AttnValueRows(const float* e, size_t estride, const float* inv, const float* vw, size_t len, size_t hd,
                      float* out, size_t ostride) {
  bool nan = false;
  size_t d = 0;
  for (; d + 16 <= hd; d += 16)
    nan |= f32AttnValueRowVectors<Q, 2>(e, estride, inv, vw, len, hd, out, ostride, d);
  if (d + 8 <= hd) {
    nan |= f32AttnValueRowVectors<Q, 1>(e, estride, inv, vw, len, hd, out, ostride, d);
    d += 8;
  }
  for (int i = 0; i < Q && d < hd; ++i) {
    float* o = out + i * ostride;
    for (size_t c = d; c < hd; ++c) o[c] = 0.0f;
    for (size_t t = 0; t < len + i; ++t) {
      const float w = inv[i] * e[i * estride + t];
      const float* vr = vw + t * hd;
      for (size_t c = d; c < hd; ++c) o[c] += w * vr[c];
    }
    for (size_t c = d; c < hd; ++c) nan |= o[c] != o[c];
  }
  return nan;
}

}  // namespace

void orv_avx2_f16_attn_scores(const float* q, const uint16_t* k, size_t stride, size_t len, size_t hd, float scale,
                              const float* half, float* sc) {
  if (len == 0) return;
  const bool nan = forScoreBlocks(len, [&](auto G, size_t t) {
    return f16AttnScoreBlocks<decltype(G)::value>(q, k, stride, len, hd, scale, sc, t);
  });
  if (nan) orv_plain_f16_attn_scores(q, k, stride, len, hd, scale, half, sc);
}

void orv_avx2_f16_attn_values(const float* e, float inv, const uint16_t* v, size_t stride, size_t len, size_t hd,
                              const float* half, float* out) {
  bool nan = false;
  const size_t d = forValueVectors(hd, nan, [&](auto N, size_t d0) {
    return f16AttnValueVectors<decltype(N)::value>(e, inv, v, stride, len, out, d0);
  });
  if (nan) return orv_plain_f16_attn_values(e, inv, v, stride, len, hd, half, out);
  if (d < hd) {
    for (size_t i = d; i < hd; ++i) out[i] = 0.0f;
    for (size_t t = 0; t < len; ++t) {
      const float w = inv * e[t];
      const uint16_t* vr = v + t * stride;
      for (size_t i = d; i < hd; ++i) out[i] += w * half[vr[i]];
    }
  }
}

bool orv_avx2_f32t_attn_scores(const float* q, const float* kt, size_t kt_stride, size_t len, size_t hd, float scale,
                               float* sc) {
  return forScoreBlocks(len, [&](auto G, size_t t) {
    return f32tAttnScoreBlocks<decltype(G)::value>(q, kt, kt_stride, len, hd, scale, sc, t);
  });
}

bool orv_avx2_f32_attn_values(const float* e, float inv, const float* vw, size_t len, size_t hd, float* out) {
  bool nan = false;
  const size_t d = forValueVectors(hd, nan, [&](auto N, size_t d0) {
    return f32AttnValueVectors<decltype(N)::value>(e, inv, vw, len, hd, out, d0);
  });
  if (d < hd) {
    for (size_t i = d; i < hd; ++i) out[i] = 0.0f;
    for (size_t t = 0; t < len; ++t) {
      const float w = inv * e[t];
      const float* vr = vw + t * hd;
      for (size_t i = d; i < hd; ++i) out[i] += w * vr[i];
    }
    for (size_t i = d; i < hd; ++i) nan |= out[i] != out[i];
  }
  return nan;
}

bool orv_avx2_f32t_attn_scores_rows(const float* q, size_t qstride, size_t nq, const float* kt, size_t kt_stride,
                                    size_t len, size_t hd, float scale, float* sc, size_t sstride) {
  bool nan = false;
  withCount<4>(static_cast<int>(nq), [&](auto Q) {
    nan = f32tAttnScoreRows<decltype(Q)::value>(q, qstride, kt, kt_stride, len, hd, scale, sc, sstride);
  });
  return nan;
}

bool orv_avx2_f32_attn_values_rows(const float* e, size_t estride, const float* inv, size_t nq, const float* vw,
                                   size_t len, size_t hd, float* out, size_t ostride) {
  bool nan = false;
  withCount<4>(static_cast<int>(nq), [&](auto Q) {
    nan = f32AttnValueRows<decltype(Q)::value>(e, estride, inv, vw, len, hd, out, ostride);
  });
  return nan;
}

void orv_avx2_f16_widen_rows(const uint16_t* k, const uint16_t* v, size_t stride, size_t t0, size_t t1, size_t hd,
                             float* kt, size_t kt_stride, float* vw) {
  size_t t = t0;
  // Eight positions at a time: eight dimensions of each widened and transposed, so that
  // each vector stored is one dimension of the eight positions.
  for (; t + 8 <= t1 && hd % 8 == 0; t += 8)
    for (size_t d = 0; d < hd; d += 8) {
      __m256 c[8];
      for (int i = 0; i < 8; ++i)
        c[i] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k + (t + i) * stride + d)));
      transpose8(c);
      for (int j = 0; j < 8; ++j) _mm256_storeu_ps(kt + (d + j) * kt_stride + t, c[j]);
    }
  for (; t < t1; ++t)
    for (size_t d = 0; d < hd; ++d) kt[d * kt_stride + t] = _cvtsh_ss(k[t * stride + d]);
  for (t = t0; t < t1; ++t) {
    const uint16_t* vr = v + t * stride;
    float* o = vw + t * hd;
    size_t d = 0;
    for (; d + 8 <= hd; d += 8)
      _mm256_storeu_ps(o + d, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vr + d))));
    for (; d < hd; ++d) o[d] = _cvtsh_ss(vr[d]);
  }
}

void orv_avx2_f32_to_f16(const float* x, uint16_t* y, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  for (; i < n; ++i) y[i] = _cvtss_sh(x[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
