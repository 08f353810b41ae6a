// Element-wise activation entry points: the AVX-512 unit on tier 2, otherwise the
// portable loop with the C library's functions (the same bits).
#include <cmath>
#include <cstddef>

#include "i8mm.h"
#include "i8mm_internal.h"

void orv_gelu_tanh_mul(float* gate, const float* up, size_t n) {
  if (orvandel_native_tier() >= 2) return orv_avx512_gelu_tanh_mul(gate, up, n);
  for (size_t i = 0; i < n; ++i) {
    const float x = gate[i];
    gate[i] = 0.5f * x * (1.0f + std::tanh(0.7978845834f * (x + 0.044715f * x * x * x))) * up[i];
  }
}
