// AVX2 copy of the f64 product sums (native/mulsum_f64.inc): eight columns per vector,
// two rows by two vectors per block (eight f64 sums in registers).
#include <immintrin.h>

#include <cstddef>

#include "i8mm_internal.h"

namespace {

struct V {
  using T = __m256;
  using D = __m256d;
  static constexpr size_t kW = 8;
  static T load(const float* p) { return _mm256_loadu_ps(p); }
  static T bcast(float x) { return _mm256_set1_ps(x); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static D dzero() { return _mm256_setzero_pd(); }
  static D addLo(D d, T p) { return _mm256_add_pd(d, _mm256_cvtps_pd(_mm256_castps256_ps128(p))); }
  static D addHi(D d, T p) { return _mm256_add_pd(d, _mm256_cvtps_pd(_mm256_extractf128_ps(p, 1))); }
  static void storeD(double* p, D x) { _mm256_storeu_pd(p, x); }
};
constexpr size_t kF = 2, kB = 2;

#include "mulsum_f64.inc"

}  // namespace

void orv_avx2_mulsum_f64(const float* v, size_t ldv, size_t rows, size_t n, const float* tab, size_t cols,
                         double* out) {
  mulsumAll(v, ldv, rows, n, tab, cols, out);
}
