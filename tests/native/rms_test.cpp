// RMS normalisation of up to eight rows (orv_rms_rows_f32) against the one-row loop bit
// for bit on tiers 0 and 2: row lengths around the 16- and 32-element steps, one to
// eight rows, with and without weights, in place, values whose squares leave the float
// range, an infinity and a NaN in one row; rows past the count stay untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "i8mm.h"
#include "support/kernels_ref.h"

namespace {

using kref::bitsOf;

// The one-row loop: the in-order double sum of squares, then (inv x) w in float.
void refRow(float* out, const float* x, std::size_t n, const float* w, float eps) {
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  const float inv = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + static_cast<double>(eps)));
  for (std::size_t i = 0; i < n; ++i) out[i] = w ? (inv * x[i]) * w[i] : inv * x[i];
}

bool sameOrNan(float a, float b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); }

class RmsTiers : public ::testing::TestWithParam<int> {};

TEST_P(RmsTiers, RowsMatchTheOneRowLoop) {
  kref::ScopedTier tier(GetParam());
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (std::size_t n : {1, 15, 16, 17, 31, 32, 33, 64, 256, 2567})
    for (int rows = 1; rows <= 8; ++rows)
      for (int mode = 0; mode < 3; ++mode) {  // 0: weights, 1: none, 2: weights, in place
        SCOPED_TRACE("n=" + std::to_string(n) + " rows=" + std::to_string(rows) + " mode=" + std::to_string(mode));
        std::vector<float> x(n * 9), w(n);
        for (auto& v : x) v = u(rng);
        for (auto& v : w) v = u(rng);
        x[0] = 3e20f;  // squares beyond the float range
        if (rows > 2) x[2 * n + n / 2] = 1e-30f;
        std::vector<float> want(n * 9, 5.0f), out(n * 9, 5.0f);
        const float* wp = mode == 1 ? nullptr : w.data();
        for (int r = 0; r < rows; ++r) refRow(want.data() + r * n, x.data() + r * n, n, wp, 1e-6f);
        if (mode == 2) {
          for (int r = rows; r < 9; ++r)
            for (std::size_t i = 0; i < n; ++i) want[r * n + i] = x[r * n + i];
          out = x;
          orv_rms_rows_f32(out.data(), out.data(), n, rows, wp, 1e-6f);
        } else {
          orv_rms_rows_f32(out.data(), x.data(), n, rows, wp, 1e-6f);
        }
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(bitsOf(out[i]), bitsOf(want[i])) << "at " << i;
      }
}

TEST_P(RmsTiers, InfinityAndNanStayInTheirRows) {
  kref::ScopedTier tier(GetParam());
  const std::size_t n = 40;
  std::vector<float> x(n * 4, 0.5f), want(n * 4), out(n * 4);
  x[1 * n + 7] = std::numeric_limits<float>::infinity();
  x[2 * n + 33] = std::nanf("");
  x[3 * n + 3] = 0.0f;
  for (int r = 0; r < 4; ++r) refRow(want.data() + r * n, x.data() + r * n, n, nullptr, 1e-6f);
  orv_rms_rows_f32(out.data(), x.data(), n, 4, nullptr, 1e-6f);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(sameOrNan(out[i], want[i])) << "at " << i;
  EXPECT_EQ(out[0], want[0]);  // the finite rows are finite
  EXPECT_FALSE(std::isnan(out[3 * n]));
}

INSTANTIATE_TEST_SUITE_P(Tiers, RmsTiers, ::testing::Values(0, 2));

}  // namespace
