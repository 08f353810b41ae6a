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
  // q · d is exact in a float (8 by 11 significant bits), so double(q · d) · x is the
  // exact q · x · d: the int8 values go straight to doubles (int64 lanes convert in one
  // step) and the same terms come from two exact products, q · x (8 by 24 bits) and then
  // · d (32 by 11 bits). Zeros, infinities and NaNs come out the same either way (a sign
  // is the product of the three signs; a NaN stays a NaN).
  void addQ8(const uint8_t* q, __m256 d, double x) {
    const __m512d qd = _mm512_cvtepi64_pd(_mm512_cvtepi8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q))));
    v = _mm512_add_pd(v, _mm512_mul_pd(_mm512_mul_pd(qd, _mm512_set1_pd(x)), _mm512_cvtps_pd(d)));
  }
  void store(double* out) const { _mm512_store_pd(out, v); }
};

// Sums in flight in the several-input form: 8 Acc8 fill eight of the 32 vector registers.
constexpr int kMultiAcc = 8;

#include "rows_f64.inc"

}  // namespace

void orv_avx512_rows_f64(int kind, const uint8_t* w, size_t rb, size_t in, const float* x, float* y, size_t n) {
  rowsAny(kind, w, rb, in, x, y, n);
}

void orv_avx512_rows_f64_multi(int kind, const uint8_t* w, size_t rb, size_t in, size_t n, const float* x, size_t xs,
                               size_t m, float* y, size_t ys, float* t, double* xd) {
  rowsMultiAny(kind, w, rb, in, n, x, xs, m, y, ys, t, xd);
}
