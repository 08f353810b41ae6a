// AVX-512 copy of the f64 row products (native/rows_f64.inc): the eight sums in
// one vector of eight doubles.
// GCC 12 warns inside its own conversion intrinsics (a spurious uninitialised value).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "i8mm_internal.h"

namespace {

struct Acc8 {
  __m512d v = _mm512_setzero_pd();
  void add(__m256 col, double x) { v = _mm512_add_pd(v, _mm512_mul_pd(_mm512_cvtps_pd(col), _mm512_set1_pd(x))); }
  void store(double* out) const { _mm512_store_pd(out, v); }
};

#include "rows_f64.inc"

}  // namespace

void orv_avx512_rows_f64(int kind, const uint8_t* w, size_t rb, size_t in, const float* x, float* y, size_t n) {
  rowsAny(kind, w, rb, in, x, y, n);
}
