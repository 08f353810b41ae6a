// Element-wise activation and row normalisation entry points: the AVX-512 unit on tier 2, otherwise the
// portable loop with the C library's functions (the same bits).
#include <cmath>
#include <cstddef>

#include "i8mm.h"
#include "i8mm_internal.h"

// Each kernel picks its path per call from the native tier; at tier 1 only the maximum search has
// a vector path. This one overwrites gate with its tanh GELU times up.
void orv_gelu_tanh_mul(float* gate, const float* up, size_t n) {
  if (orvandel_native_tier() >= 2) return orv_avx512_gelu_tanh_mul(gate, up, n);
  for (size_t i = 0; i < n; ++i) {
    const float x = gate[i];
    gate[i] = 0.5f * x * (1.0f + std::tanh(0.7978845834f * (x + 0.044715f * x * x * x))) * up[i];
  }
}

size_t orv_first_max_f32(const float* x, size_t n) {
  if (orvandel_native_tier() >= 2) return orv_avx512_first_max_f32(x, n);
  if (orvandel_native_tier() >= 1) return orv_avx2_first_max_f32(x, n);
  // n doubles as "nothing found yet" and is returned for empty or all-NaN input. The strict
  // comparison keeps the earliest of equal maxima: {NaN, 2, 5, 5} gives 2.
  size_t best = n;
  for (size_t i = 0; i < n; ++i)
    if (!std::isnan(x[i]) && (best == n || x[i] > x[best])) best = i;
  return best;
}

void orv_rms_rows_f32(float* out, const float* x, size_t n, int rows, const float* w, float eps) {
  if (orvandel_native_tier() >= 2) return orv_avx512_rms_rows_f32(out, x, n, rows, w, eps);
  for (int r = 0; r < rows; ++r) {
    const float* xr = x + size_t(r) * n;
    float* o = out + size_t(r) * n;
    double ss = 0.0;
    for (size_t i = 0; i < n; ++i) ss += static_cast<double>(xr[i]) * static_cast<double>(xr[i]);
    // eps sits inside the root, so a positive eps keeps an all-zero row at zero instead of
    // dividing by zero.
    const float inv = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + static_cast<double>(eps)));
    // A null w means no weights; regrouping the product could change the rounded bits.
    for (size_t i = 0; i < n; ++i) o[i] = w ? (inv * xr[i]) * w[i] : inv * xr[i];
  }
}
