// Attention scores of the vision encoder on tier 2: up to four queries against keys laid
// out transposed (hd rows of len), sixteen keys to a register, each key's sum over the
// head dimensions kept in its own lane in increasing order (product rounded, then
// added), then multiplied by the scale: the bits of the portable loop in native/attn.cpp.
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "i8mm_internal.h"

namespace {

// NR queries against 32 keys from j (two registers of sixteen).
template <int NR>
void vitScores32(const float* q, size_t qstride, const float* kt, int len, int hd, float scale, float* out, int j) {
  __m512 a0[NR], a1[NR];
  for (int r = 0; r < NR; ++r) a0[r] = a1[r] = _mm512_setzero_ps();
  for (int d = 0; d < hd; ++d) {
    const float* row = kt + size_t(d) * size_t(len) + j;
    const __m512 k0 = _mm512_loadu_ps(row), k1 = _mm512_loadu_ps(row + 16);
    for (int r = 0; r < NR; ++r) {
      const __m512 qv = _mm512_set1_ps(q[size_t(r) * qstride + size_t(d)]);
      a0[r] = _mm512_add_ps(a0[r], _mm512_mul_ps(qv, k0));
      a1[r] = _mm512_add_ps(a1[r], _mm512_mul_ps(qv, k1));
    }
  }
  const __m512 sc = _mm512_set1_ps(scale);
  for (int r = 0; r < NR; ++r) {
    _mm512_storeu_ps(out + size_t(r) * size_t(len) + j, _mm512_mul_ps(a0[r], sc));
    _mm512_storeu_ps(out + size_t(r) * size_t(len) + j + 16, _mm512_mul_ps(a1[r], sc));
  }
}

// NR queries against up to 16 keys from j (masked).
template <int NR>
void vitScoresTail(const float* q, size_t qstride, const float* kt, int len, int hd, float scale, float* out, int j) {
  const __mmask16 m = static_cast<__mmask16>((1u << (len - j < 16 ? len - j : 16)) - 1u);
  __m512 a[NR];
  for (int r = 0; r < NR; ++r) a[r] = _mm512_setzero_ps();
  for (int d = 0; d < hd; ++d) {
    const __m512 k = _mm512_maskz_loadu_ps(m, kt + size_t(d) * size_t(len) + j);
    for (int r = 0; r < NR; ++r)
      a[r] = _mm512_add_ps(a[r], _mm512_mul_ps(_mm512_set1_ps(q[size_t(r) * qstride + size_t(d)]), k));
  }
  const __m512 sc = _mm512_set1_ps(scale);
  for (int r = 0; r < NR; ++r) _mm512_mask_storeu_ps(out + size_t(r) * size_t(len) + j, m, _mm512_mul_ps(a[r], sc));
}

template <int NR>
void vitScores(const float* q, size_t qstride, const float* kt, int len, int hd, float scale, float* out) {
  int j = 0;
  for (; j + 32 <= len; j += 32) vitScores32<NR>(q, qstride, kt, len, hd, scale, out, j);
  for (; j < len; j += 16) vitScoresTail<NR>(q, qstride, kt, len, hd, scale, out, j);
}

}  // namespace

void orv_avx512_vit_scores_f32(const float* q, size_t qstride, int nr, const float* kt, int len, int hd, float scale,
                               float* scores) {
  switch (nr) {
    case 1: return vitScores<1>(q, qstride, kt, len, hd, scale, scores);
    case 2: return vitScores<2>(q, qstride, kt, len, hd, scale, scores);
    case 3: return vitScores<3>(q, qstride, kt, len, hd, scale, scores);
    default: return vitScores<4>(q, qstride, kt, len, hd, scale, scores);
  }
}
