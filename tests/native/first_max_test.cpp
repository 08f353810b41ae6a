// The first place of the largest value (orv_first_max_f32) on tiers 0, 1 and 2 against a
// plain loop: lengths around the 8-, 16-, 32- and 64-element steps and a vocabulary's,
// the maximum at the start, the end and in a tail, ties, NaN anywhere (never chosen),
// infinities, signed zeros, NaN in every lane's last places, and all NaN (the length).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "i8mm.h"
#include "support/kernels_ref.h"

namespace {

std::size_t plainFirstMax(const std::vector<float>& x) {
  std::size_t best = x.size();
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!std::isnan(x[i]) && (best == x.size() || x[i] > x[best])) best = i;
  return best;
}

class FirstMaxTiers : public ::testing::TestWithParam<int> {};

TEST_P(FirstMaxTiers, MatchesThePlainLoop) {
  kref::ScopedTier tier(GetParam());
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-30.0f, 30.0f);
  for (std::size_t n : {1, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 100, 129, 151936}) {
    for (int shape = 0; shape < 10; ++shape) {
      SCOPED_TRACE("n=" + std::to_string(n) + " shape=" + std::to_string(shape));
      std::vector<float> x(n);
      for (auto& v : x) v = u(rng);
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
      switch (shape) {
        case 0: break;
        case 1: x[0] = 100.0f; break;                      // at the start
        case 2: x[n - 1] = 100.0f; break;                  // at the end (in a tail)
        case 3: x[at] = 100.0f, x[n - 1] = 100.0f; break;  // a tie: the first wins
        case 4:                                            // NaN before and at the largest place
          x[at] = nan;
          for (std::size_t i = 0; i < n; i += 5) x[i] = nan;
          break;
        case 5: x[at] = inf, x[0] = nan; break;
        case 6:  // only infinities below
          for (auto& v : x) v = -inf;
          x[at] = nan;
          break;
        case 7:  // signed zeros: equal, the first one wins
          for (auto& v : x) v = -1.0f;
          x[at] = -0.0f;
          x[n - 1] = 0.0f;
          break;
        case 8:
          for (auto& v : x) v = nan;
          break;
        case 9:  // NaN in the last places of every lane
          for (std::size_t i = n > 70 ? n - 70 : 0; i < n; ++i) x[i] = nan;
          break;
      }
      ASSERT_EQ(orv_first_max_f32(x.data(), n), plainFirstMax(x));
    }
  }
  EXPECT_EQ(orv_first_max_f32(nullptr, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tiers, FirstMaxTiers, ::testing::Values(0, 1, 2));

}  // namespace
