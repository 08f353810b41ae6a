// Attention over fp16 KV rows in the order of the portable loops, sixteen lanes wide
// (AVX-512 with F16C widening, which is exact), for up to eight queries that share the
// rows (the query heads of one KV head, rows of a prompt block). Scores: sixteen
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

void orv_avx512_attn_scores_f16(const float* const* q, int nq, const uint16_t* k, size_t stride, int len, int hd,
                                float scale, float* const* scores) {
  const __m512 sc = _mm512_set1_ps(scale);
  for (int t0 = 0; t0 < len; t0 += 16) {
    const int nt = len - t0 < 16 ? len - t0 : 16;
    __m512 acc[kMaxQueries];
    for (int i = 0; i < nq; ++i) acc[i] = _mm512_setzero_ps();
    for (int j0 = 0; j0 < hd; j0 += 16) {
      const int nj = hd - j0 < 16 ? hd - j0 : 16;
      const __mmask16 mj = __mmask16((1u << nj) - 1);
      __m512 r[16];
      for (int i = 0; i < 16; ++i) {
        r[i] = i < nt ? _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mj, k + size_t(t0 + i) * stride + j0))
                      : _mm512_setzero_ps();
      }
      transpose16(r);
      // One widened, transposed tile serves every query.
      for (int i = 0; i < nq; ++i) {
        const float* qi = q[i] + j0;
        __m512 a = acc[i];
        for (int j = 0; j < nj; ++j) a = _mm512_add_ps(a, _mm512_mul_ps(r[j], _mm512_set1_ps(qi[j])));
        acc[i] = a;
      }
    }
    for (int i = 0; i < nq; ++i) _mm512_mask_storeu_ps(scores[i] + t0, __mmask16((1u << nt) - 1), _mm512_mul_ps(acc[i], sc));
  }
}

void orv_avx512_attn_values_f16(float* const* out, int nq, const uint16_t* v, size_t stride, int len, int hd,
                                const float* const* w) {
  // 64 dimensions per pass over the rows; each widened chunk of a row serves every query.
  constexpr int kRegs = 4;
  for (int j0 = 0; j0 < hd; j0 += 16 * kRegs) {
    const int span = hd - j0 < 16 * kRegs ? hd - j0 : 16 * kRegs;
    const int nv = (span + 15) / 16;
    __mmask16 mk[kRegs];
    for (int i = 0; i < kRegs; ++i) {
      const int n = span - 16 * i;
      mk[i] = n >= 16 ? __mmask16(0xFFFF) : n > 0 ? __mmask16((1u << n) - 1) : __mmask16(0);
    }
    for (int q0 = 0; q0 < nq; q0 += 4) {
      const int nqq = nq - q0 < 4 ? nq - q0 : 4;
      __m512 acc[4][kRegs];
      for (int a = 0; a < 4; ++a)
        for (int i = 0; i < kRegs; ++i) acc[a][i] = _mm512_setzero_ps();
      for (int t = 0; t < len; ++t) {
        const uint16_t* row = v + size_t(t) * stride + j0;
        __m512 vv[kRegs];
        for (int i = 0; i < nv; ++i) vv[i] = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mk[i], row + 16 * i));
        for (int a = 0; a < nqq; ++a) {
          const __m512 wt = _mm512_set1_ps(w[q0 + a][t]);
          for (int i = 0; i < nv; ++i) acc[a][i] = _mm512_add_ps(_mm512_mul_ps(wt, vv[i]), acc[a][i]);
        }
      }
      for (int a = 0; a < nqq; ++a)
        for (int i = 0; i < nv; ++i) _mm512_mask_storeu_ps(out[q0 + a] + j0 + 16 * i, mk[i], acc[a][i]);
    }
  }
}
