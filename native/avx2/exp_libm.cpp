// The four-lane copy of the C library's exp over an array, for the run-time check that
// the process's exp is the copied one (and for the tests of the copy).
#include <immintrin.h>

#include <cstddef>

#include "avx2/exp_libm.h"
#include "i8mm_internal.h"

void orv_avx2_exp_libm(const double* x, double* out, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, libm_exp::exp(_mm256_loadu_pd(x + i)));
  if (i < n) {
    alignas(32) double t[4] = {0.0, 0.0, 0.0, 0.0};
    for (size_t j = i; j < n; ++j) t[j - i] = x[j];
    _mm256_store_pd(t, libm_exp::exp(_mm256_load_pd(t)));
    for (size_t j = i; j < n; ++j) out[j] = t[j - i];
  }
}
