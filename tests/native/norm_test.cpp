// The many-row RMS norm of tier 2 against the one-row loop bit for bit: row counts
// around the groups of eight and sixteen, widths that are not a multiple of the vector,
// rows whose sum of squares is zero, overflows, or holds NaN, infinities, subnormals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "i8mm.h"
#include "i8mm_internal.h"
#include "support/kernels_ref.h"

namespace {

using kref::bitsOf;

// The one-row loop written from its definition.
void refNorm(float* out, const float* x, const float* w, std::size_t n, float eps) {
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  const float inv = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + static_cast<double>(eps)));
  for (std::size_t i = 0; i < n; ++i) out[i] = (inv * x[i]) * w[i];
}

TEST(NormRows, EqualsTheOneRowLoop) {
  if (orvandel_native_tier() < 2) GTEST_SKIP() << "no AVX-512";
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::size_t rows, n;
  };
  const Case cases[] = {{1, 2048}, {7, 256}, {8, 24}, {9, 13}, {16, 2048}, {13, 100}, {3, 7}, {17, 40}, {35, 64}};
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (const Case& c : cases) {
    const std::size_t stride = c.n + 5;  // rows apart, with room that must stay untouched
    std::vector<float> x(c.rows * stride), w(c.n);
    for (float& v : w) v = u(rng);
    for (std::size_t r = 0; r < c.rows; ++r) {
      float* xr = x.data() + r * stride;
      for (std::size_t i = 0; i < c.n; ++i) xr[i] = u(rng);
      // Rows 1 to 5 of every six: zero sum of squares, large squares, a NaN, an
      // infinity, subnormals.
      if (r % 6 == 1) std::fill_n(xr, c.n, 0.0f);
      if (r % 6 == 2) xr[c.n / 2] = 3e38f, xr[0] = -3e38f;
      if (r % 6 == 3) xr[c.n - 1] = std::nanf("");
      if (r % 6 == 4) xr[0] = inf;
      if (r % 6 == 5)
        for (std::size_t i = 0; i < c.n; ++i) xr[i] *= 1e-41f;
    }
    std::vector<float> got(c.rows * stride, 7.0f), want(c.rows * stride, 7.0f);
    orv_avx512_rms_norm_rows(x.data(), stride, c.rows, w.data(), c.n, 1e-6f, got.data(), stride);
    for (std::size_t r = 0; r < c.rows; ++r)
      refNorm(want.data() + r * stride, x.data() + r * stride, w.data(), c.n, 1e-6f);
    for (std::size_t i = 0; i < got.size(); ++i)
      if (std::isnan(want[i])) {
        ASSERT_TRUE(std::isnan(got[i])) << c.rows << "x" << c.n << " at " << i;
      } else {
        ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << c.rows << "x" << c.n << " at " << i;
      }
  }
}

}  // namespace
