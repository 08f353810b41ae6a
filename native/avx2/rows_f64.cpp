// AVX2 copy of the f64 row products (native/rows_f64.inc): the eight sums in two
// vectors of four doubles.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "i8mm_internal.h"

namespace {

struct Acc8 {
  __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
  void add(__m256 col, double x) {
    const __m256d xv = _mm256_set1_pd(x);
    lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(col)), xv));
    hi = _mm256_add_pd(hi, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(col, 1)), xv));
  }
  void addQ8(const uint8_t* q, __m256 d, double x) {
    const __m256i qi = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)));
    add(_mm256_mul_ps(_mm256_cvtepi32_ps(qi), d), x);
  }
  void store(double* out) const {
    _mm256_store_pd(out, lo);
    _mm256_store_pd(out + 4, hi);
  }
};

// Sums in flight in the several-input form: 4 Acc8 fill eight vector registers.
constexpr int kMultiAcc = 4;

#include "rows_f64.inc"

}  // namespace

void orv_avx2_rows_f64(int kind, const uint8_t* w, size_t rb, size_t in, const float* x, float* y, size_t n) {
  rowsAny(kind, w, rb, in, x, y, n);
}

void orv_avx2_rows_f64_multi(int kind, const uint8_t* w, size_t rb, size_t in, size_t n, const float* x, size_t xs,
                             size_t m, float* y, size_t ys, float* t, double* xd) {
  rowsMultiAny(kind, w, rb, in, n, x, xs, m, y, ys, t, xd);
}
