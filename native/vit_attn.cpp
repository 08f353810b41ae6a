// One head of the document trunk's self-attention: the AVX-512 unit on tier 2 (head
// widths that are a multiple of 16), the AVX2 unit on tier 1 (and the other widths of
// tier 2), otherwise portable code that performs the same floating-point operations in
// the same order.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "i8mm.h"
#include "i8mm_internal.h"

namespace {

// Key j of a block of 16 against q: lane m sums the products of values m, m + 8, ...
// in order from 0; the lanes are then added 0 to 7.
float vitKeyDot(const float* q, const float* block, int hd, int j) {
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int d = 0;
  for (; d + 8 <= hd; d += 8)
    for (int m = 0; m < 8; ++m) lane[m] = lane[m] + q[d + m] * block[(d + m) * 16 + j];
  for (int m = 0; d + m < hd; ++m) lane[m] = lane[m] + q[d + m] * block[(d + m) * 16 + j];
  float s = lane[0];
  for (int m = 1; m < 8; ++m) s = s + lane[m];
  return s;
}

}  // namespace

void orv_vit_attn_head(const float* q, int nq, const float* kt, const float* v, int n, int hd, float scale,
                       float* sc, float* out, size_t ostride) {
  if (nq < 1 || n < 1) return;
  const int tier = orvandel_native_tier();
  if (tier >= 2 && hd % 16 == 0 && hd <= kVitAttnMaxHead)
    return orv_avx512_vit_attn_head(q, nq, kt, v, n, hd, scale, sc, out, ostride, orv_libm_exp_copied());
  if (tier >= 1)
    return orv_avx2_vit_attn_head(q, nq, kt, v, n, hd, scale, sc, out, ostride, orv_libm_exp_copied_avx2());
  for (int i = 0; i < nq; ++i) {
    const float* qi = q + size_t(i) * hd;
    float mx = -std::numeric_limits<float>::infinity();
    for (int t = 0; t < n; ++t) {
      const float s = vitKeyDot(qi, kt + size_t(t / 16) * hd * 16, hd, t % 16) * scale;
      sc[t] = s;
      if (!std::isnan(s) && s > mx) mx = s;
    }
    double total = 0.0;
    for (int t = 0; t < n; ++t) {
      const float e = static_cast<float>(std::exp(static_cast<double>(sc[t] - mx)));
      sc[t] = e;
      total += static_cast<double>(e);
    }
    const float inv = static_cast<float>(1.0 / total);
    float* o = out + size_t(i) * ostride;
    for (int k = 0; k < hd; ++k) o[k] = 0.0f;
    for (int t = 0; t < n; ++t) {
      const float p = inv * sc[t];
      const float* vr = v + size_t(t) * hd;
      for (int k = 0; k < hd; ++k) o[k] = o[k] + p * vr[k];
    }
  }
}
