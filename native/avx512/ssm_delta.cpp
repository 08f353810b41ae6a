// The delta-net scan's loops (the convolution sums across channels, the gated delta
// rule across a head's values, the query, key and gated norms), built with the AVX-512
// flags so they run sixteen wide. The same arithmetic as the portable copies in
// native/ssm.cpp; tier 2 only.
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include "avx512/exp_libm.h"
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

namespace {

__mmask16 tail16(int n) { return n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << n) - 1); }

// For each of the R rows x[r], the sum from 0 of x[r][j] * x[r][j] over j < n, each
// product rounded and then added in index order (as the scalar loop adds them): the
// squares sixteen at a time, the rows' chains of additions side by side.
template <int R>
void sumSquares(const float* const (&x)[R], int n, float (&sum)[R]) {
  float acc[R] = {};
  alignas(64) float sq[R][16];
  for (int j = 0; j < n; j += 16) {
    const __mmask16 m = tail16(n - j);
    for (int r = 0; r < R; ++r) {
      const __m512 v = _mm512_maskz_loadu_ps(m, x[r] + j);
      _mm512_store_ps(sq[r], _mm512_mul_ps(v, v));
    }
    const int c = n - j < 16 ? n - j : 16;
    for (int l = 0; l < c; ++l)
      for (int r = 0; r < R; ++r) acc[r] = acc[r] + sq[r][l];
  }
  for (int r = 0; r < R; ++r) sum[r] = acc[r];
}

// x[j] = x[j] * f for j < n.
void scaleRow(float* x, int n, float f) {
  const __m512 v = _mm512_set1_ps(f);
  for (int j = 0; j < n; j += 16) {
    const __mmask16 m = tail16(n - j);
    _mm512_mask_storeu_ps(x + j, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, x + j), v));
  }
}

}  // namespace

void orv_avx512_ssm_qk_norm(float* row, int kh, int hd, float eps, int i0, int i1) {
  const int kDim = kh * hd;
  for (int i = i0; i < i1; ++i) {
    float* q = row + size_t(i) * hd;
    float* k = row + kDim + size_t(i) * hd;
    float n2[2];
    sumSquares<2>({q, k}, hd, n2);
    scaleRow(q, hd, float(1.0 / std::sqrt(double(n2[0] + eps))));
    scaleRow(k, hd, float(1.0 / std::sqrt(double(n2[1] + eps))));
  }
}

void orv_avx512_ssm_gated_norm(const float* pre, const float* z, float* normed, const float* ssmNorm, int hd,
                               float eps, int h0, int h1) {
  for (int h = h0; h < h1; ++h) {
    const float* o = pre + size_t(h) * hd;
    const float* zr = z + size_t(h) * hd;
    float* dst = normed + size_t(h) * hd;
    float ss[1];
    sumSquares<1>({o}, hd, ss);
    const float ms = ss[0] / float(hd) + eps;
    const __m512 r = _mm512_set1_ps(float(1.0 / std::sqrt(double(ms))));
    for (int j = 0; j < hd; j += 16) {
      const __mmask16 m = tail16(hd - j);
      const __m512 zv = _mm512_maskz_loadu_ps(m, zr + j);
      const __m512 sz = _mm512_insertf32x8(_mm512_castps256_ps512(libm_exp::silu(_mm512_castps512_ps256(zv))),
                                           libm_exp::silu(_mm512_extractf32x8_ps(zv, 1)), 1);
      const __m512 v = _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(r, _mm512_maskz_loadu_ps(m, o + j)),
                                                   _mm512_maskz_loadu_ps(m, ssmNorm + j)),
                                     sz);
      _mm512_mask_storeu_ps(dst + j, m, v);
    }
  }
}

void orv_avx512_ssm_conv_sums(float* ring, const float* convW, const float* qkv, float* out, int convDim, int K,
                              int count0, int T, int c0, int c1, float* wT, const float* wTaps) {
  convSums(ring, convW, qkv, out, convDim, K, count0, T, c0, c1, wT, wTaps);
}
