// Tier-2 form of orv_first_max_f32: the largest value (NaN skipped) sixteen lanes at a
// time over four accumulators, then the first index holding a value equal to it.
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>

#include "i8mm_internal.h"

size_t orv_avx512_first_max_f32(const float* x, size_t n) {
  // max_ps(v, acc) returns acc when v is NaN, so NaN never enters an accumulator.
  __m512 a0 = _mm512_set1_ps(-__builtin_inff()), a1 = a0, a2 = a0, a3 = a0;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    a0 = _mm512_max_ps(_mm512_loadu_ps(x + i), a0);
    a1 = _mm512_max_ps(_mm512_loadu_ps(x + i + 16), a1);
    a2 = _mm512_max_ps(_mm512_loadu_ps(x + i + 32), a2);
    a3 = _mm512_max_ps(_mm512_loadu_ps(x + i + 48), a3);
  }
  for (; i + 16 <= n; i += 16) a0 = _mm512_max_ps(_mm512_loadu_ps(x + i), a0);
  if (i < n) {
    const __mmask16 k = __mmask16((1u << (n - i)) - 1);
    a1 = _mm512_mask_max_ps(a1, k, _mm512_maskz_loadu_ps(k, x + i), a1);
  }
  float best = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_max_ps(a0, a1), _mm512_max_ps(a2, a3)));
  const __m512 m = _mm512_set1_ps(best);
  for (i = 0; i + 16 <= n; i += 16) {
    const __mmask16 eq = _mm512_cmp_ps_mask(_mm512_loadu_ps(x + i), m, _CMP_EQ_OQ);
    if (eq != 0) return i + size_t(__builtin_ctz(eq));
  }
  for (; i < n; ++i)
    if (x[i] == best) return i;
  return n;
}
