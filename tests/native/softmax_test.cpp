// Softmax weights of attention score rows against the scalar loop on tiers 0, 1 and 2,
// and the eight-wide exp of tier 2 against the scalar exp bit for bit: edge values,
// a sweep over the float bit patterns in CI, every one of the 2^32 patterns when
// ORV_EXP_EXHAUSTIVE=1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "engine/javamath.h"
#include "i8mm.h"
#include "i8mm_internal.h"
#include "support/kernels_ref.h"

namespace {

using kref::bitsOf;
using kref::fromBits;

bool tier2() { return orvandel_native_tier() >= 2; }

// Bit patterns first, first + step, ... below end; the number of mismatches (NaN against
// NaN counts as equal), the first one in *bad. The vector exp takes a shorter path when
// all eight lanes lie in its common range; with general, every eighth lane is a NaN, so
// every pattern also goes through the path that handles every branch.
std::uint64_t expMismatches(std::uint64_t first, std::uint64_t end, std::uint64_t step, bool general,
                            std::uint32_t* bad) {
  constexpr std::size_t kBatch = 4099;  // not a multiple of 8: the tail path runs too
  std::vector<float> x(kBatch);
  std::vector<double> got(kBatch);
  std::uint64_t count = 0;
  for (std::uint64_t b = first; b < end;) {
    std::size_t n = 0;
    for (; n < kBatch && b < end; ++n) {
      if (general && n % 8 == 0) {
        x[n] = std::nanf("");
        continue;
      }
      x[n] = fromBits(static_cast<std::uint32_t>(b));
      b += step;
    }
    orv_avx512_exp_widened(x.data(), got.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const double want = engine::javamath::exp(static_cast<double>(x[i]));
      if (bitsOf(got[i]) != bitsOf(want) && !(std::isnan(got[i]) && std::isnan(want)))
        if (count++ == 0) *bad = bitsOf(x[i]);
    }
  }
  return count;
}

TEST(SoftmaxExp, EdgeValuesMatchTheScalarExp) {
  if (!tier2()) GTEST_SKIP() << "no AVX-512";
  const float inf = std::numeric_limits<float>::infinity();
  // Branch edges: 2^-28, ln2 / 2, 1.5 ln2, the subnormal and overflow ranges, the limits.
  const std::vector<float> x = {0.0f,       -0.0f,      1e-30f,    -1e-30f,   3.7252903e-09f, -3.7252903e-09f,
                                3.7252907e-09f, 0.34657359f, -0.34657359f, 0.3465736f, -0.3465736f,
                                1.0397208f, -1.0397208f, 1.0397209f, -1.0397209f, -5.5f,     12.25f,
                                -87.3f,     -103.97f,   -708.39f,  -708.4f,   -720.0f,        -744.44f,
                                -745.13f,   -745.14f,   -746.0f,   708.39f,   709.78f,        709.79f,
                                1e30f,      -1e30f,     inf,       -inf,      std::nanf(""),  -std::nanf("")};
  std::vector<double> got(x.size());
  orv_avx512_exp_widened(x.data(), got.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want = engine::javamath::exp(static_cast<double>(x[i]));
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got[i])) << x[i];
    } else {
      EXPECT_EQ(bitsOf(got[i]), bitsOf(want)) << x[i] << ": " << want;
    }
  }
}

TEST(SoftmaxExp, EveryFloatInTheSweepMatchesTheScalarExp) {
  if (!tier2()) GTEST_SKIP() << "no AVX-512";
  const bool all = [] {
    const char* v = std::getenv("ORV_EXP_EXHAUSTIVE");
    return v != nullptr && v[0] == '1';
  }();
  const std::uint64_t end = std::uint64_t(1) << 32;
  if (!all) {
    // A prime step visits every exponent and many mantissas; the softmax's own range
    // (differences of at most a few hundred below zero) is swept densely as well.
    for (bool general : {false, true}) {
      std::uint32_t bad = 0;
      EXPECT_EQ(expMismatches(0, end, 257, general, &bad), 0u) << general << ": first at 0x" << std::hex << bad;
      EXPECT_EQ(expMismatches(bitsOf(-0.0f), bitsOf(-800.0f), 61, general, &bad), 0u)
          << general << ": first at 0x" << std::hex << bad;
    }
    return;
  }
  const unsigned nt = std::max(1u, std::thread::hardware_concurrency());
  for (bool general : {false, true}) {
    std::vector<std::uint64_t> counts(nt);
    std::vector<std::uint32_t> bads(nt);
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < nt; ++t)
      ts.emplace_back([&, t] {
        counts[t] = expMismatches(end / nt * t, t + 1 == nt ? end : end / nt * (t + 1), 1, general, &bads[t]);
      });
    for (auto& t : ts) t.join();
    for (unsigned t = 0; t < nt; ++t) EXPECT_EQ(counts[t], 0u) << general << ": first at 0x" << std::hex << bads[t];
  }
}

// The scalar loop written from its definition.
void refSoftmax(std::vector<float>& s, int len) {
  float mx = -std::numeric_limits<float>::infinity();
  for (int t = 0; t < len; ++t)
    if (s[t] > mx) mx = s[t];
  double sum = 0.0;
  std::vector<double> e(len);
  for (int t = 0; t < len; ++t) {
    e[t] = engine::javamath::exp(static_cast<double>(s[t] - mx));
    sum += e[t];
  }
  const float inv = static_cast<float>(1.0 / sum);
  for (int t = 0; t < len; ++t) s[t] = inv * static_cast<float>(e[t]);
}

struct RowsCase {
  const char* name;
  std::vector<int> lens;
  float spread;                // scores drawn from [-spread, spread]
  std::vector<float> odd;  // taken in turn by every fifth score (none if empty)
};

class SoftmaxTiers : public ::testing::TestWithParam<int> {};

TEST_P(SoftmaxTiers, RowsOfDifferentLengthsMatchTheScalarLoop) {
  kref::ScopedTier tier(GetParam());
  const float kInf = std::numeric_limits<float>::infinity();
  const std::vector<RowsCase> cases = {
      {"one row", {37}, 4.0f, {}},
      {"empty and single rows", {0, 1, 0, 2, 1}, 4.0f, {}},
      {"eight rows around the vector width", {7, 8, 9, 15, 16, 17, 23, 24}, 10.0f, {}},
      {"thirteen long rows", {1000, 999, 998, 1001, 640, 3, 77, 512, 513, 1023, 1, 256, 300}, 30.0f, {}},
      {"wide scores: terms underflow", {200, 129, 64, 300, 5, 90, 150, 250, 31}, 800.0f, {}},
      {"minus infinity and signed zeros among the scores", {40, 41, 64, 7, 9, 100, 33, 12, 8}, 20.0f, {-kInf, 0.0f, -0.0f}},
      {"NaN or plus infinity in a row", {40, 41, 64, 7, 9, 100, 33, 12, 8}, 20.0f, {-kInf, std::nanf(""), kInf}},
  };
  std::mt19937 rng(11);
  for (const RowsCase& c : cases) {
    std::uniform_real_distribution<float> u(-c.spread, c.spread);
    const int nq = static_cast<int>(c.lens.size());
    constexpr int kPad = 19;  // past the length: NaN that must neither leak in nor be written
    std::vector<std::vector<float>> rows(nq), want(nq);
    std::vector<float*> ptrs(nq);
    for (int i = 0; i < nq; ++i) {
      rows[i].assign(c.lens[i] + kPad, std::nanf(""));
      for (int t = 0; t < c.lens[i]; ++t) {
        float v = u(rng);
        if (!c.odd.empty() && (t + i) % 5 == 0) v = c.odd[(t / 5 + i) % c.odd.size()];
        rows[i][t] = v;
      }
      want[i] = rows[i];
      refSoftmax(want[i], c.lens[i]);
      ptrs[i] = rows[i].data();
    }
    orv_attn_softmax_rows(ptrs.data(), nq, c.lens.data());
    for (int i = 0; i < nq; ++i)
      for (int t = 0; t < c.lens[i] + kPad; ++t)
        if (std::isnan(want[i][t])) {
          // The sign of a NaN depends on the compiler's operand order; that it is NaN does not.
          ASSERT_TRUE(std::isnan(rows[i][t])) << c.name << ", row " << i << ", position " << t;
        } else {
          ASSERT_EQ(bitsOf(rows[i][t]), bitsOf(want[i][t])) << c.name << ", row " << i << ", position " << t;
        }
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, SoftmaxTiers, ::testing::Values(0, 1, 2));

}  // namespace
