// Tier-2 product of int8 pack rows with several activation rows at once: each group of
// four weight blocks is loaded once and met by every activation row in turn, so a
// batch of rows reads the weights from the cache once instead of once per row. Per
// activation row the integer dots, the correction by the weight sums and the float
// steps are those of the single-row kernel (native/avx512/gemv_vnni.cpp) in the same
// order, so every output has its bits.
#include <immintrin.h>

#include <cstdint>

#include "gemv_internal.h"

namespace {

__m512i gmLd(const void* p) { return _mm512_loadu_si512(p); }
__m512i gmDp(__m512i acc, __m512i u8, __m512i s8) { return _mm512_dpbusd_epi32(acc, u8, s8); }

// Lane 4L + i of the result = the sum of the four dwords of a_i's 128-bit lane L.
__m512i gmLaneSums(__m512i a0, __m512i a1, __m512i a2, __m512i a3) {
  const __m512i a = _mm512_add_epi32(_mm512_unpacklo_epi32(a0, a1), _mm512_unpackhi_epi32(a0, a1));
  const __m512i b = _mm512_add_epi32(_mm512_unpacklo_epi32(a2, a3), _mm512_unpackhi_epi32(a2, a3));
  return _mm512_add_epi32(_mm512_unpacklo_epi64(a, b), _mm512_unpackhi_epi64(a, b));
}

__m128i gmFold(__m512i l) {
  return _mm_add_epi32(_mm_add_epi32(_mm512_castsi512_si128(l), _mm512_extracti32x4_epi32(l, 1)),
                       _mm_add_epi32(_mm512_extracti32x4_epi32(l, 2), _mm512_extracti32x4_epi32(l, 3)));
}

constexpr int kGmPrefetch = 2048;

}  // namespace

void orv_gemv_rows_multi_vnni(const int8_t* act, const float* as, int M, const int8_t* rhs, const float* rs,
                              const int32_t* wsum, float* const* outs, int K, int nStart, int nEnd) {
  const int nb = K / 256;
  if (nb == 0) {
    for (int m = 0; m < M; ++m)
      for (int n = nStart; n < nEnd; ++n) outs[m][n] = 0.0f;
    return;
  }
  const __m512i flip = _mm512_set1_epi8(int8_t(0x80)), ones = _mm512_set1_epi8(1);
  float c[kOrvGemvMultiRows];
  for (int n = nStart; n < nEnd; ++n) {
    const int8_t* w = rhs + long(n) * K;
    const float* rsn = rs + long(n) * nb;
    for (int m = 0; m < M; ++m) c[m] = 0.0f;
    for (int b0 = 0; b0 < nb; b0 += 4) {
      const int cnt = nb - b0 < 4 ? nb - b0 : 4;
      __m512i wv[4][4], ws[4];
      for (int i = 0; i < 4; ++i) {
        ws[i] = _mm512_setzero_si512();
        if (i >= cnt) continue;
        const int8_t* wb = w + 256 * (b0 + i);
        for (int s = 0; s < 256; s += 64) _mm_prefetch(reinterpret_cast<const char*>(wb + s + kGmPrefetch), _MM_HINT_T0);
        for (int j = 0; j < 4; ++j) wv[i][j] = gmLd(wb + 64 * j);
        if (wsum == nullptr) {
          const __m512i q0 = gmDp(gmDp(_mm512_setzero_si512(), ones, wv[i][0]), ones, wv[i][2]);
          const __m512i q1 = gmDp(gmDp(_mm512_setzero_si512(), ones, wv[i][1]), ones, wv[i][3]);
          ws[i] = _mm512_add_epi32(q0, q1);
        }
      }
      const __mmask8 mk = __mmask8((1u << cnt) - 1);
      const __m128i wsv = wsum != nullptr ? _mm_maskz_loadu_epi32(mk, wsum + long(n) * nb + b0)
                                          : gmFold(gmLaneSums(ws[0], ws[1], ws[2], ws[3]));
      const __m128i corr = _mm_slli_epi32(wsv, 7);
      const __m128 rsv = _mm_maskz_loadu_ps(mk, rsn + b0);
      for (int m = 0; m < M; ++m) {
        const int8_t* am = act + long(m) * K;
        __m512i x[4];
        for (int i = 0; i < 4; ++i) {
          x[i] = _mm512_setzero_si512();
          if (i >= cnt) continue;
          const int8_t* ab = am + 256 * (b0 + i);
          __m512i p0 = gmDp(_mm512_setzero_si512(), _mm512_xor_si512(gmLd(ab), flip), wv[i][0]);
          __m512i p1 = gmDp(_mm512_setzero_si512(), _mm512_xor_si512(gmLd(ab + 64), flip), wv[i][1]);
          p0 = gmDp(p0, _mm512_xor_si512(gmLd(ab + 128), flip), wv[i][2]);
          p1 = gmDp(p1, _mm512_xor_si512(gmLd(ab + 192), flip), wv[i][3]);
          x[i] = _mm512_add_epi32(p0, p1);
        }
        const __m128i dot = _mm_sub_epi32(gmFold(gmLaneSums(x[0], x[1], x[2], x[3])), corr);
        const __m128 t = _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(dot), _mm_maskz_loadu_ps(mk, as + long(m) * nb + b0)),
                                    rsv);
        alignas(16) float tf[4];
        _mm_store_ps(tf, t);
        float cm = c[m];
        for (int i = 0; i < cnt; ++i) cm = cm + tf[i];
        c[m] = cm;
      }
    }
    for (int m = 0; m < M; ++m) outs[m][n] = c[m];
  }
}
