// The sixteen-wide GELU-tanh product against the scalar formula with the C library's
// tanhf, bit for bit: special values, a sweep over the float bit patterns in CI, every
// one of the 2^32 patterns when ORV_GELU_EXHAUSTIVE=1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "i8mm.h"
#include "support/kernels_ref.h"

namespace {

using kref::bitsOf;
using kref::fromBits;

float scalarGeluMul(float x, float u) {
  return 0.5f * x * (1.0f + std::tanh(0.7978845834f * (x + 0.044715f * x * x * x))) * u;
}

// Bit patterns first, first + step, ... below end (64-bit so the end may be 2^32); the
// number of mismatches, the first one in *bad.
std::uint64_t mismatches(std::uint64_t first, std::uint64_t end, std::uint64_t step, std::uint32_t* bad) {
  constexpr std::size_t kBatch = 4099;  // not a multiple of 16: the tail path runs too
  std::vector<float> g(kBatch), u(kBatch), want(kBatch);
  std::uint64_t count = 0;
  for (std::uint64_t b = first; b < end;) {
    std::size_t n = 0;
    for (; n < kBatch && b < end; ++n, b += step) {
      g[n] = fromBits(static_cast<std::uint32_t>(b));
      u[n] = (n % 3 == 0) ? 1.0f : -1.75f;
      want[n] = scalarGeluMul(g[n], u[n]);
    }
    std::vector<float> got(g.begin(), g.begin() + n);
    orv_gelu_tanh_mul(got.data(), u.data(), n);
    for (std::size_t i = 0; i < n; ++i)
      if (bitsOf(got[i]) != bitsOf(want[i]) && !(std::isnan(got[i]) && std::isnan(want[i]))) {
        if (count++ == 0) *bad = bitsOf(g[i]);
      }
  }
  return count;
}

TEST(GeluTanhMul, SpecialValuesMatchTheScalarFormula) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> g = {0.0f,   -0.0f,  1e-30f, -1e-30f, 1e-20f, 0.1f,   -0.1f,  0.3f,    -0.35f, 0.5f,
                          -0.5f,  0.9f,   1.0f,   -1.0f,   1.3f,   -2.0f,  3.0f,   5.5f,    -7.25f, 10.0f,
                          -12.0f, 19.0f,  21.9f,  22.0f,   -30.0f, 1e10f,  -1e30f, inf,     -inf,   std::nanf("")};
  std::vector<float> u(g.size(), 1.5f), want(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) want[i] = scalarGeluMul(g[i], u[i]);
  orv_gelu_tanh_mul(g.data(), u.data(), g.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(g[i])) << i;
    } else {
      EXPECT_EQ(bitsOf(g[i]), bitsOf(want[i])) << i << ": " << want[i];
    }
  }
}

TEST(GeluTanhMul, EveryFloatInTheSweepMatchesTheScalarFormula) {
  const bool all = kref::exhaustiveAsked("ORV_GELU_EXHAUSTIVE");
  // A prime step visits every exponent and many mantissas; the exhaustive run splits the
  // 2^32 patterns over the hardware threads.
  const std::uint64_t end = std::uint64_t(1) << 32;
  if (!all) {
    std::uint32_t bad = 0;
    EXPECT_EQ(mismatches(0, end, 257, &bad), 0u) << "first at 0x" << std::hex << bad;
    return;
  }
  std::uint32_t bad = 0;
  EXPECT_EQ(kref::mismatchesOverAllBits(
                [](std::uint64_t b0, std::uint64_t b1, std::uint32_t* b) { return mismatches(b0, b1, 1, b); }, &bad),
            0u)
      << "first at 0x" << std::hex << bad;
}

}  // namespace
