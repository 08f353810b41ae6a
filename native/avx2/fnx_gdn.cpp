// AVX2 form of the two state passes of a flash-next delta-net head (engine::flash_next,
// gdn.cpp): eight value columns per vector and 32 columns held in registers while the
// 128 key rows stream past. Every element sees the same multiplications and additions
// in the same order as the portable form (no fused multiply-add), and each column's sum
// still runs over the rows in ascending order, so both give the same bits.
#include <immintrin.h>

#include <cstddef>

namespace engine::flash_next::avx2 {

namespace {
constexpr std::size_t kHd = 128;
}  // namespace

void headPasses(float* S, const float* k, const float* q, const float* v, float decay, float b, float* o) {
  const __m256 vdecay = _mm256_set1_ps(decay);
  const __m256 vb = _mm256_set1_ps(b);
  alignas(32) float delta[kHd];
  // Pass 1: S = decay · S, mem = k^T S; then delta = v - mem.
  for (std::size_t jb = 0; jb < kHd; jb += 32) {
    __m256 m0 = _mm256_setzero_ps(), m1 = m0, m2 = m0, m3 = m0;
    for (std::size_t i = 0; i < kHd; ++i) {
      float* row = S + i * kHd + jb;
      const __m256 ki = _mm256_set1_ps(k[i]);
      const __m256 r0 = _mm256_mul_ps(vdecay, _mm256_loadu_ps(row));
      const __m256 r1 = _mm256_mul_ps(vdecay, _mm256_loadu_ps(row + 8));
      const __m256 r2 = _mm256_mul_ps(vdecay, _mm256_loadu_ps(row + 16));
      const __m256 r3 = _mm256_mul_ps(vdecay, _mm256_loadu_ps(row + 24));
      _mm256_storeu_ps(row, r0);
      _mm256_storeu_ps(row + 8, r1);
      _mm256_storeu_ps(row + 16, r2);
      _mm256_storeu_ps(row + 24, r3);
      m0 = _mm256_add_ps(m0, _mm256_mul_ps(ki, r0));
      m1 = _mm256_add_ps(m1, _mm256_mul_ps(ki, r1));
      m2 = _mm256_add_ps(m2, _mm256_mul_ps(ki, r2));
      m3 = _mm256_add_ps(m3, _mm256_mul_ps(ki, r3));
    }
    _mm256_store_ps(delta + jb, _mm256_sub_ps(_mm256_loadu_ps(v + jb), m0));
    _mm256_store_ps(delta + jb + 8, _mm256_sub_ps(_mm256_loadu_ps(v + jb + 8), m1));
    _mm256_store_ps(delta + jb + 16, _mm256_sub_ps(_mm256_loadu_ps(v + jb + 16), m2));
    _mm256_store_ps(delta + jb + 24, _mm256_sub_ps(_mm256_loadu_ps(v + jb + 24), m3));
  }
  // Pass 2: S = (k delta^T) · b + S, o = S^T q.
  for (std::size_t jb = 0; jb < kHd; jb += 32) {
    const __m256 d0 = _mm256_load_ps(delta + jb), d1 = _mm256_load_ps(delta + jb + 8);
    const __m256 d2 = _mm256_load_ps(delta + jb + 16), d3 = _mm256_load_ps(delta + jb + 24);
    __m256 o0 = _mm256_setzero_ps(), o1 = o0, o2 = o0, o3 = o0;
    for (std::size_t i = 0; i < kHd; ++i) {
      float* row = S + i * kHd + jb;
      const __m256 ki = _mm256_set1_ps(k[i]);
      const __m256 qi = _mm256_set1_ps(q[i]);
      const __m256 r0 = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(ki, d0), vb), _mm256_loadu_ps(row));
      const __m256 r1 = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(ki, d1), vb), _mm256_loadu_ps(row + 8));
      const __m256 r2 = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(ki, d2), vb), _mm256_loadu_ps(row + 16));
      const __m256 r3 = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(ki, d3), vb), _mm256_loadu_ps(row + 24));
      _mm256_storeu_ps(row, r0);
      _mm256_storeu_ps(row + 8, r1);
      _mm256_storeu_ps(row + 16, r2);
      _mm256_storeu_ps(row + 24, r3);
      o0 = _mm256_add_ps(o0, _mm256_mul_ps(r0, qi));
      o1 = _mm256_add_ps(o1, _mm256_mul_ps(r1, qi));
      o2 = _mm256_add_ps(o2, _mm256_mul_ps(r2, qi));
      o3 = _mm256_add_ps(o3, _mm256_mul_ps(r3, qi));
    }
    _mm256_storeu_ps(o + jb, o0);
    _mm256_storeu_ps(o + jb + 8, o1);
    _mm256_storeu_ps(o + jb + 16, o2);
    _mm256_storeu_ps(o + jb + 24, o3);
  }
}

}  // namespace engine::flash_next::avx2
