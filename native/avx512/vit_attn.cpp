// One head of the document trunk's self-attention on AVX-512, giving the bits of the
// portable loop in native/vit_attn.cpp: two queries at a time share each block of 16
// keys (eight lane accumulators per query, one key per vector element), the maximum and
// the exponentials run sixteen and eight keys at a time, the double total stays one
// in-order sum per query, and the weighted values run over the head's width in vectors
// of 16. Products and sums are separate instructions (no fused multiply-add).
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "avx512/exp_libm.h"
#include "i8mm_internal.h"

namespace {

// Scores of two queries (the second may repeat the first) against every key block.
void vitScores2(const float* q0, const float* q1, const float* kt, int nb, int hd, float scale, float* s0,
                float* s1) {
  const __m512 vs = _mm512_set1_ps(scale);
  for (int b = 0; b < nb; ++b) {
    const float* blk = kt + std::size_t(b) * hd * 16;
    __m512 a0[8], a1[8];
    for (int m = 0; m < 8; ++m) a0[m] = a1[m] = _mm512_setzero_ps();
    for (int d = 0; d < hd; d += 8)
      for (int m = 0; m < 8; ++m) {
        const __m512 k = _mm512_loadu_ps(blk + (d + m) * 16);
        a0[m] = _mm512_add_ps(a0[m], _mm512_mul_ps(_mm512_set1_ps(q0[d + m]), k));
        a1[m] = _mm512_add_ps(a1[m], _mm512_mul_ps(_mm512_set1_ps(q1[d + m]), k));
      }
    __m512 r0 = a0[0], r1 = a1[0];
    for (int m = 1; m < 8; ++m) {
      r0 = _mm512_add_ps(r0, a0[m]);
      r1 = _mm512_add_ps(r1, a1[m]);
    }
    _mm512_storeu_ps(s0 + b * 16, _mm512_mul_ps(r0, vs));
    _mm512_storeu_ps(s1 + b * 16, _mm512_mul_ps(r1, vs));
  }
}

// e_t = float(exp(double(s_t - max))) in place over n scores; returns the in-order
// double total.
double vitExpRow(float* s, int n, bool libm) {
  __m512 mx = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  int t = 0;
  for (; t + 16 <= n; t += 16) mx = _mm512_max_ps(_mm512_loadu_ps(s + t), mx);  // NaN lanes keep mx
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
  double total = 0.0;
  for (t = 0; t < n; ++t) total += static_cast<double>(s[t]);
  return total;
}

// out (NV vectors of 16) = the in-order sum from 0 of (inv * e_t) * v_t for one or two
// queries, over columns c0 .. c0 + 16 NV of the values.
template <int NV>
void vitValues2(const float* e0, const float* e1, float inv0, float inv1, bool two, const float* v, int n, int hd,
                int c0, float* o0, float* o1) {
  __m512 a0[NV], a1[NV];
  for (int u = 0; u < NV; ++u) a0[u] = a1[u] = _mm512_setzero_ps();
  for (int t = 0; t < n; ++t) {
    const float* vr = v + std::size_t(t) * hd + c0;
    const __m512 p0 = _mm512_set1_ps(inv0 * e0[t]);
    const __m512 p1 = _mm512_set1_ps(inv1 * e1[t]);
    for (int u = 0; u < NV; ++u) {
      const __m512 x = _mm512_loadu_ps(vr + 16 * u);
      a0[u] = _mm512_add_ps(a0[u], _mm512_mul_ps(p0, x));
      a1[u] = _mm512_add_ps(a1[u], _mm512_mul_ps(p1, x));
    }
  }
  for (int u = 0; u < NV; ++u) {
    _mm512_storeu_ps(o0 + c0 + 16 * u, a0[u]);
    if (two) _mm512_storeu_ps(o1 + c0 + 16 * u, a1[u]);
  }
}

}  // namespace

void orv_avx512_vit_attn_head(const float* q, int nq, const float* kt, const float* v, int n, int hd, float scale,
                              float* sc, float* out, size_t ostride, bool libm) {
  const int nb = (n + 15) / 16;
  float* s0 = sc;
  float* s1 = sc + std::size_t(nb) * 16;
  for (int i = 0; i < nq; i += 2) {
    const bool two = i + 1 < nq;
    const float* q0 = q + std::size_t(i) * hd;
    const float* q1 = two ? q0 + hd : q0;
    vitScores2(q0, q1, kt, nb, hd, scale, s0, s1);
    const float inv0 = static_cast<float>(1.0 / vitExpRow(s0, n, libm));
    const float inv1 = two ? static_cast<float>(1.0 / vitExpRow(s1, n, libm)) : inv0;
    float* o0 = out + std::size_t(i) * ostride;
    float* o1 = two ? o0 + ostride : o0;
    const float* e1 = two ? s1 : s0;
    for (int c0 = 0; c0 < hd;) {
      const int left = (hd - c0) / 16;
      switch (std::min(left, 6)) {
        case 6: vitValues2<6>(s0, e1, inv0, inv1, two, v, n, hd, c0, o0, o1); c0 += 96; break;
        case 5: vitValues2<5>(s0, e1, inv0, inv1, two, v, n, hd, c0, o0, o1); c0 += 80; break;
        case 4: vitValues2<4>(s0, e1, inv0, inv1, two, v, n, hd, c0, o0, o1); c0 += 64; break;
        case 3: vitValues2<3>(s0, e1, inv0, inv1, two, v, n, hd, c0, o0, o1); c0 += 48; break;
        case 2: vitValues2<2>(s0, e1, inv0, inv1, two, v, n, hd, c0, o0, o1); c0 += 32; break;
        default: vitValues2<1>(s0, e1, inv0, inv1, two, v, n, hd, c0, o0, o1); c0 += 16; break;
      }
    }
  }
}
