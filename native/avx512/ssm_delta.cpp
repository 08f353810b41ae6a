// The delta-net scan's loops (the convolution sums across channels, the gated delta
// rule across a head's values), built with the AVX-512 flags so they run sixteen
// wide. The same source as the portable copies in native/ssm.cpp; tier 2 only.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include "i8mm_internal.h"

namespace {
#include "ssm_loops.inc"
}  // namespace

namespace {

// Columns of the state one pass keeps in registers: the state's columns are
// independent of one another (column j of the state, u, the update and the output
// only ever meet column j), so a head runs as strips of kStrip columns, each strip
// through all T tokens while its hd x kStrip slice of the state stays in the L1 cache
// and u, the output and the next u stay in registers.
constexpr int kVecs = 4, kStrip = 16 * kVecs;

// One pass of token t over the strip's state: the update by k and d, the output sums
// against q and, with kNext, the next token's decay and its u sums against k1 — fused
// so the state is read and written once per token.
template <bool kNext>
__attribute__((always_inline)) inline void statePass(float* S, int hd, const float* k, const float* q,
                                                     const float* k1, float g1s, const __m512 (&d)[kVecs],
                                                     __m512 b, __m512 (&acc)[kVecs], __m512 (&un)[kVecs]) {
  const __m512 g1 = _mm512_set1_ps(g1s);
  for (int p = 0; p < hd; ++p) {
    const __m512 kp = _mm512_set1_ps(k[p]), qp = _mm512_set1_ps(q[p]);
    const __m512 k1p = kNext ? _mm512_set1_ps(k1[p]) : _mm512_setzero_ps();
    float* Sp = S + size_t(p) * hd;
    #pragma GCC unroll 4
    for (int c = 0; c < kVecs; ++c) {
      __m512 s = _mm512_loadu_ps(Sp + 16 * c);
      s = _mm512_add_ps(s, _mm512_mul_ps(_mm512_mul_ps(kp, d[c]), b));
      acc[c] = _mm512_add_ps(acc[c], _mm512_mul_ps(s, qp));
      if (kNext) {
        s = _mm512_mul_ps(s, g1);
        un[c] = _mm512_add_ps(un[c], _mm512_mul_ps(k1p, s));
      }
      _mm512_storeu_ps(Sp + 16 * c, s);
    }
  }
}

// deltaHead's arithmetic on columns [j0, j0 + kStrip) of head h; gb holds each
// token's decay and update weight.
void deltaStrip(int h, int j0, const float* conv, const float* gb, float* ssmState, float* pre, int T, int kh,
                int vh, int hd, int kHead, float invSqrtDk) {
  const int kDim = kh * hd, vDim = vh * hd, convDim = 2 * kDim + vDim;
  float* S = ssmState + size_t(h) * hd * hd + j0;
  auto keyOf = [&](int t) { return conv + size_t(t) * convDim + kDim + size_t(kHead) * hd; };
  __m512 u[kVecs];
  {  // Token 0's decay and u.
    const float* k = keyOf(0);
    const __m512 g = _mm512_set1_ps(gb[0]);
    #pragma GCC unroll 4
    for (int c = 0; c < kVecs; ++c) u[c] = _mm512_setzero_ps();
    for (int p = 0; p < hd; ++p) {
      const __m512 kp = _mm512_set1_ps(k[p]);
      float* Sp = S + size_t(p) * hd;
      #pragma GCC unroll 4
      for (int c = 0; c < kVecs; ++c) {
        const __m512 s = _mm512_mul_ps(_mm512_loadu_ps(Sp + 16 * c), g);
        _mm512_storeu_ps(Sp + 16 * c, s);
        u[c] = _mm512_add_ps(u[c], _mm512_mul_ps(kp, s));
      }
    }
  }
  const __m512 inv = _mm512_set1_ps(invSqrtDk);
  for (int t = 0; t < T; ++t) {
    const float* row = conv + size_t(t) * convDim;
    const float* q = row + size_t(kHead) * hd;
    const float* k = row + kDim + size_t(kHead) * hd;
    const float* v = row + 2 * kDim + size_t(h) * hd + j0;
    float* o = pre + size_t(t) * vDim + size_t(h) * hd + j0;
    // A long prompt's rows lie far apart (and beyond the cache): ask for the query, key,
    // value and output of the token after next now, each on its own page.
    if (t + 2 < T) {
      const float* r2 = conv + size_t(t + 2) * convDim;
      for (int i = 0; i < hd; i += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(r2 + size_t(kHead) * hd + i), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(r2 + kDim + size_t(kHead) * hd + i), _MM_HINT_T0);
      }
      for (int i = 0; i < kStrip; i += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(r2 + 2 * kDim + size_t(h) * hd + j0 + i), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(pre + size_t(t + 2) * vDim + size_t(h) * hd + j0 + i), _MM_HINT_T0);
      }
    }
    const __m512 b = _mm512_set1_ps(gb[2 * t + 1]);
    __m512 d[kVecs], acc[kVecs], un[kVecs];
    #pragma GCC unroll 4
    for (int c = 0; c < kVecs; ++c) {
      d[c] = _mm512_sub_ps(_mm512_loadu_ps(v + 16 * c), u[c]);
      acc[c] = _mm512_setzero_ps();
      un[c] = _mm512_setzero_ps();
    }
    if (t + 1 < T) {
      statePass<true>(S, hd, k, q, keyOf(t + 1), gb[2 * (t + 1)], d, b, acc, un);
    } else {
      statePass<false>(S, hd, k, q, nullptr, 0.0f, d, b, acc, un);
    }
    #pragma GCC unroll 4
    for (int c = 0; c < kVecs; ++c) {
      _mm512_storeu_ps(o + 16 * c, _mm512_mul_ps(acc[c], inv));
      u[c] = un[c];
    }
  }
}

}  // namespace

void orv_avx512_ssm_delta_head(int h, const float* conv, const float* alpha, const float* beta, const float* ssmA,
                               const float* ssmDt, float* ssmState, float* pre, int T, int kh, int vh, int hd,
                               int gdnConsec, float invSqrtDk, const float* gb, float* u) {
  if (hd % kStrip != 0 || T < 1) {
    deltaHead(h, conv, alpha, beta, ssmA, ssmDt, ssmState, pre, T, kh, vh, hd, gdnConsec, invSqrtDk, u);
    return;
  }
  const int ratio = vh / kh > 0 ? vh / kh : 1;
  const int kHead = gdnConsec != 0 ? h / ratio : h % kh;
  for (int j0 = 0; j0 < hd; j0 += kStrip)
    deltaStrip(h, j0, conv, gb, ssmState, pre, T, kh, vh, hd, kHead, invSqrtDk);
}

void orv_avx512_ssm_conv_sums(float* ring, const float* convW, const float* qkv, float* out, int convDim, int K,
                              int count0, int T, int c0, int c1, float* wT, const float* wTaps) {
  convSums(ring, convW, qkv, out, convDim, K, count0, T, c0, c1, wT, wTaps);
}
