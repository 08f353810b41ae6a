// AVX2 + FMA form of the Mamba-2 head scan of engine::nemotron (scan.h): four state
// entries per vector, the same products, sums and fused accumulation per lane as the
// portable form, so both give the same bits.
#include <immintrin.h>

#include <cstddef>

namespace engine::nemotron::avx2 {

void scanHead(float* state, const float* xs, const float* B, const float* C, float dt, float dA, float d_skip,
              std::size_t hd, std::size_t ds, float* y) {
  const __m128 va = _mm_set1_ps(dA);
  std::size_t p = 0;
  // Four state rows at a time: four independent chains of accumulation (each row's own
  // lanes and order), so the adder's latency no longer sets the pace.
  for (; p + 4 <= hd; p += 4) {
    __m128 vdtx[4], acc[4];
    float* s[4];
    for (int k = 0; k < 4; ++k) {
      vdtx[k] = _mm_set1_ps(dt * xs[p + k]);
      s[k] = state + (p + k) * ds;
      acc[k] = _mm_setzero_ps();
    }
    for (std::size_t n = 0; n < ds; n += 4) {
      const __m128 b = _mm_loadu_ps(B + n), c = _mm_loadu_ps(C + n);
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        const __m128 sn = _mm_add_ps(_mm_mul_ps(va, _mm_loadu_ps(s[k] + n)), _mm_mul_ps(vdtx[k], b));
        _mm_storeu_ps(s[k] + n, sn);
        acc[k] = _mm_fmadd_ps(sn, c, acc[k]);
      }
    }
    for (int k = 0; k < 4; ++k) {
      alignas(16) float l[4];
      _mm_store_ps(l, acc[k]);
      const float skip = xs[p + k] * d_skip;
      y[p + k] = (((l[0] + l[1]) + l[2]) + l[3]) + skip;
    }
  }
  for (; p < hd; ++p) {
    const float x = xs[p];
    const __m128 vdtx = _mm_set1_ps(dt * x);
    float* s = state + p * ds;
    __m128 acc = _mm_setzero_ps();
    for (std::size_t n = 0; n < ds; n += 4) {
      const __m128 sn = _mm_add_ps(_mm_mul_ps(va, _mm_loadu_ps(s + n)), _mm_mul_ps(vdtx, _mm_loadu_ps(B + n)));
      _mm_storeu_ps(s + n, sn);
      acc = _mm_fmadd_ps(sn, _mm_loadu_ps(C + n), acc);
    }
    alignas(16) float l[4];
    _mm_store_ps(l, acc);
    const float skip = x * d_skip;
    y[p] = (((l[0] + l[1]) + l[2]) + l[3]) + skip;
  }
}

}  // namespace engine::nemotron::avx2
