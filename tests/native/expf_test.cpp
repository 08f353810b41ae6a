// The copy of the C library's single-precision exp (orv_expf) against the process's own
// std::exp(float) bit for bit: edge values on every tier, a sweep over the float bit
// patterns in CI, every one of the 2^32 patterns when ORV_EXPF_EXHAUSTIVE=1; and the
// float softmax of attention row blocks (orv_attn_softmax_f32) against the scalar loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "i8mm.h"
#include "kernels.h"
#include "support/kernels_ref.h"

namespace {

using kref::bitsOf;
using kref::fromBits;

bool sameOrNan(float a, float b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); }

// Bit patterns first, first + step, ... below end; the number of mismatches, the first
// one in *bad. Every seventh lane holds a value beyond the vector path's range, so the
// patterns also meet vectors whose other lanes call the library.
std::uint64_t expfMismatches(std::uint64_t first, std::uint64_t end, std::uint64_t step, std::uint32_t* bad) {
  constexpr std::size_t kBatch = 4099;  // not a multiple of 16: the tail path runs too
  std::vector<float> x(kBatch), got(kBatch);
  std::uint64_t count = 0;
  for (std::uint64_t b = first; b < end;) {
    std::size_t n = 0;
    for (; n < kBatch && b < end; ++n) {
      if (n % 7 == 3) {
        x[n] = -100.0f;
        continue;
      }
      x[n] = fromBits(static_cast<std::uint32_t>(b));
      b += step;
    }
    orv_expf(x.data(), got.data(), n);
    for (std::size_t i = 0; i < n; ++i)
      if (!sameOrNan(got[i], std::exp(x[i])))
        if (count++ == 0) *bad = bitsOf(x[i]);
  }
  return count;
}

class ExpfTiers : public ::testing::TestWithParam<int> {};

TEST_P(ExpfTiers, EdgeValuesMatchTheLibrary) {
  kref::ScopedTier tier(GetParam());
  const float inf = std::numeric_limits<float>::infinity();
  // Zeros, subnormals, the ends of the vector path (|x| < 88), the overflow and underflow
  // thresholds, values on and next to multiples of ln2 / 32 (the table's steps),
  // infinities and NaN.
  std::vector<float> x = {0.0f,         -0.0f,        1e-45f,       -1e-45f,      1e-38f,      -1e-30f,
                          0x1p-25f,     -0x1p-25f,    0.5f,         -0.5f,        1.0f,        -1.0f,
                          0.6931472f,   -0.6931472f,  0.02166085f,  -0.02166085f, 10.5f,       -17.25f,
                          87.99999f,    -87.99999f,   88.0f,        -88.0f,       88.72283f,   88.72284f,
                          -103.2789f,   -103.279f,    -103.972f,    -103.973f,    -150.0f,     200.0f,
                          inf,          -inf,         std::nanf(""), -std::nanf(""), 3.4e38f,   -3.4e38f,
                          // The two floats where the form without fused multiply-adds differs.
                          fromBits(0xc27c65d9), fromBits(0x4202422f)};
  for (int k = -4064; k <= 4064; k += 509) {
    const float c = static_cast<float>(k * 0.021660849392498290);
    for (int u = -1; u <= 1; ++u) x.push_back(fromBits(bitsOf(c) + static_cast<std::uint32_t>(u)));
  }
  std::vector<float> got(x.size());
  orv_expf(x.data(), got.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    EXPECT_TRUE(sameOrNan(got[i], std::exp(x[i]))) << x[i] << " (0x" << std::hex << bitsOf(x[i]) << ")";
}

INSTANTIATE_TEST_SUITE_P(Tiers, ExpfTiers, ::testing::Values(0, 2));

TEST(Expf, EveryFloatInTheSweepMatchesTheLibrary) {
  if (orvandel_native_tier() < 2) GTEST_SKIP() << "no AVX-512";
  const bool all = kref::exhaustiveAsked("ORV_EXPF_EXHAUSTIVE");
  const std::uint64_t end = std::uint64_t(1) << 32;
  if (!all) {
    std::uint32_t bad = 0;
    EXPECT_EQ(expfMismatches(0, end, 257, &bad), 0u) << "first at 0x" << std::hex << bad;
    // The sweep agrees, so the start-up check must let the vector softmax run.
    EXPECT_TRUE(kernels::expf_matches_library());
    return;
  }
  std::uint32_t bad = 0;
  EXPECT_EQ(kref::mismatchesOverAllBits(
                [](std::uint64_t b0, std::uint64_t b1, std::uint32_t* b) { return expfMismatches(b0, b1, 1, b); }, &bad),
            0u)
      << "first at 0x" << std::hex << bad;
}

// The scalar softmax loop of one query's scores over [lo, hi).
void refSoftmax(float* w, int lo, int hi) {
  float mx = -3.4028235e38f;
  for (int p = lo; p < hi; ++p) mx = w[p] > mx ? w[p] : mx;
  float sum = 0.0f;
  for (int p = lo; p < hi; ++p) {
    w[p] = std::exp(w[p] - mx);
    sum += w[p];
  }
  for (int p = lo; p < hi; ++p) w[p] = w[p] / sum;
}

struct BlockCase {
  const char* name;
  int nq;
  std::vector<int> lo, hi;  // one per query row
  float spread;             // scores drawn from [-spread, spread]
  std::vector<float> odd;   // taken in turn by every fifth score (none if empty)
};

class AttnSoftmaxTiers : public ::testing::TestWithParam<int> {};

TEST_P(AttnSoftmaxTiers, RowBlocksMatchTheScalarLoop) {
  kref::ScopedTier tier(GetParam());
  const float kInf = std::numeric_limits<float>::infinity();
  const std::vector<BlockCase> cases = {
      {"one position", 1, {0}, {1}, 4.0f, {}},
      {"causal block of four rows, two queries", 2, {0, 0, 0, 0}, {45, 46, 47, 48}, 8.0f, {}},
      {"window: rows start one apart", 4, {0, 1, 2, 3}, {1021, 1022, 1023, 1024}, 20.0f, {}},
      {"twenty pairs (two passes), lengths around the vector width", 5, {0, 0, 0, 0}, {15, 16, 17, 18}, 6.0f, {}},
      {"ranges that share no position", 2, {0, 30}, {20, 47}, 6.0f, {}},
      {"wide scores: exponents beyond -88 and underflow", 3, {0, 0, 2, 5}, {70, 71, 72, 73}, 300.0f, {}},
      {"minus infinity and signed zeros among the scores", 2, {0, 0}, {40, 41}, 20.0f, {-kInf, 0.0f, -0.0f}},
      {"NaN or plus infinity in a row", 2, {0, 0, 0}, {33, 34, 35}, 20.0f, {-kInf, std::nanf(""), kInf}},
      {"every score minus infinity", 1, {0}, {18}, 1.0f, {-kInf}},
  };
  std::mt19937 rng(21);
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::uniform_real_distribution<float> u(-c.spread, c.spread);
    const int nr = static_cast<int>(c.lo.size());
    const int len = *std::max_element(c.hi.begin(), c.hi.end());
    const std::size_t ld = len + 3, sstride = c.nq * ld + 5;
    std::vector<float> w(sstride * nr, std::nanf(""));  // outside the ranges: NaN that must stay
    for (int r = 0; r < nr; ++r)
      for (int i = 0; i < c.nq; ++i)
        for (int p = c.lo[r]; p < c.hi[r]; ++p) {
          float v = u(rng);
          if (!c.odd.empty() && (p + i + r) % 5 == 0) v = c.odd[(p / 5 + i) % c.odd.size()];
          w[r * sstride + i * ld + p] = v;
        }
    std::vector<float> want = w;
    for (int r = 0; r < nr; ++r)
      for (int i = 0; i < c.nq; ++i) refSoftmax(want.data() + r * sstride + i * ld, c.lo[r], c.hi[r]);
    orv_attn_softmax_f32(w.data(), sstride, ld, nr, c.nq, c.lo.data(), c.hi.data());
    for (std::size_t k = 0; k < w.size(); ++k) ASSERT_TRUE(sameOrNan(w[k], want[k])) << "at " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, AttnSoftmaxTiers, ::testing::Values(0, 2));

}  // namespace
