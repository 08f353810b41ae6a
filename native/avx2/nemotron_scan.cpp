// AVX2 + FMA form of the Mamba-2 head scan of engine::nemotron (scan.h): four state
// entries per vector, the same products, sums and fused accumulation per lane as the
// portable form, so both give the same bits.
#include <immintrin.h>

#include <cstddef>

namespace engine::nemotron::avx2 {

void scanHead(float* state, const float* xs, const float* B, const float* C, float dt, float dA, float d_skip,
              std::size_t hd, std::size_t ds, float* y) {
  const __m128 va = _mm_set1_ps(dA);
  for (std::size_t p = 0; p < hd; ++p) {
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
