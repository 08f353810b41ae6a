// AVX-512 copy of the f64 product sums (native/mulsum_f64.inc): sixteen columns per
// vector, four rows by two vectors per block (sixteen f64 sums in registers).
#include <immintrin.h>

#include <cstddef>

#include "i8mm_internal.h"

namespace {

struct V {
  using T = __m512;
  using D = __m512d;
  static constexpr size_t kW = 16;
  static T load(const float* p) { return _mm512_loadu_ps(p); }
  static T bcast(float x) { return _mm512_set1_ps(x); }
  static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  static D dzero() { return _mm512_setzero_pd(); }
  // g++ 12's AVX-512 intrinsics pass _mm512_undefined_*() or _mm256_undefined_*() (a
  // variable initialised with itself) as the fallback of an operation under a full mask;
  // once the call is inlined, its flow analysis reports that variable as read uninitialised
  // (later releases no longer do). With every mask bit set the fallback is never read: the
  // report is switched off around these calls only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
  static D addLo(D d, T p) { return _mm512_add_pd(d, _mm512_cvtps_pd(_mm512_castps512_ps256(p))); }
  static D addHi(D d, T p) { return _mm512_add_pd(d, _mm512_cvtps_pd(_mm512_extractf32x8_ps(p, 1))); }
#pragma GCC diagnostic pop
  static void storeD(double* p, D x) { _mm512_storeu_pd(p, x); }
};
constexpr size_t kF = 4, kB = 2;

#include "mulsum_f64.inc"

}  // namespace

void orv_avx512_mulsum_f64(const float* v, size_t ldv, size_t rows, size_t n, const float* tab, size_t cols,
                           double* out) {
  mulsumAll(v, ldv, rows, n, tab, cols, out);
}
