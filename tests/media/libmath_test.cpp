/*
 * Checks the media::libmath functions against recorded musl results, a few known values and
 * std::cos. The golden lines are read once through vectors() and shared by two tests: the
 * parameterized one filters them by function name and hands them to checkLine, while the other
 * picks out the large sin and cos arguments. beyondFastReduction draws the border between those
 * two, so an argument past it is compared with engine::javamath instead of bit for bit with musl.
 * The remaining tests build their own inputs, with fixed seeds where they are random.
 */
#include "media/libmath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/javamath.h"
#include "support/golden.h"

namespace lm = media::libmath;

namespace {

// The function-local static reads the file on the first call only; later calls return a reference
// to the same lines.
const std::vector<golden::Line>& vectors() {
  static const std::vector<golden::Line> v =
      golden::readFile(std::string(ORV_SOURCE_DIR) + "/tests/media/golden/libmath_vectors.txt");
  return v;
}

// Looks only at the high word with the sign bit masked off, so x and -x give the same answer. The
// limit is the high word of 2^20 * pi/2, about 1647099. Infinities and NaN have larger high words
// and therefore count as beyond.
bool beyondFastReduction(double x) {
  return (static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(x) >> 32) & 0x7fffffff) >= 0x413921fb;
}

// Compares one vector line with our result; returns false and a message on a mismatch.
bool checkLine(const golden::Line& line, std::string* what) {
  using golden::hexDouble;
  using golden::hexFloat;
  using golden::sameBits;
  // Field 0 is the function name, then come the arguments and last the expected result, which for
  // remPio2 and remPio2f spans several fields.
  const auto& f = line.fields;
  const std::string& fn = f[0];
  // The message is filled in on a match too, so it means something only when the result is false.
  auto d1 = [&](double (*fun)(double)) {
    const double got = fun(hexDouble(f[1]));
    *what = fn + "(" + f[1] + ") = " + golden::bitsOf(got) + ", want " + f[2];
    return sameBits(got, hexDouble(f[2]));
  };
  auto f1 = [&](float (*fun)(float)) {
    const float got = fun(hexFloat(f[1]));
    *what = fn + "(" + f[1] + ") = " + golden::bitsOf(got) + ", want " + f[2];
    return sameBits(got, hexFloat(f[2]));
  };
  if (fn == "sin") return d1(lm::sin);
  if (fn == "cos") return d1(lm::cos);
  if (fn == "log") return d1(lm::log);
  if (fn == "log10") return d1(lm::log10);
  if (fn == "tanh") return d1(lm::tanh);
  if (fn == "expf") return f1(lm::expf);
  if (fn == "sinf") return f1(lm::sinf);
  if (fn == "tanhf") return f1(lm::tanhf);
  if (fn == "expm1f") return f1(lm::expm1f);
  if (fn == "kSinf" || fn == "kCosf") {
    const double x = hexDouble(f[1]);
    const float got = fn == "kSinf" ? lm::kSinf(x) : lm::kCosf(x);
    *what = fn + "(" + f[1] + ") = " + golden::bitsOf(got) + ", want " + f[2];
    return sameBits(got, hexFloat(f[2]));
  }
  if (fn == "pow") {
    const double got = lm::pow(hexDouble(f[1]), hexDouble(f[2]));
    *what = "pow(" + f[1] + ", " + f[2] + ") = " + golden::bitsOf(got) + ", want " + f[3];
    return sameBits(got, hexDouble(f[3]));
  }
  if (fn == "remPio2") {
    const auto r = lm::remPio2(hexDouble(f[1]));
    *what = "remPio2(" + f[1] + ") = " + std::to_string(r.n) + " " + golden::bitsOf(r.y0) + " " +
            golden::bitsOf(r.y1) + ", want " + f[2] + " " + f[3] + " " + f[4];
    // The quotient is stored as a decimal integer and the two remainder parts as hex doubles; a
    // refused reduction (ok false) fails even if the numbers agree.
    return r.ok && r.n == std::stoi(f[2]) && sameBits(r.y0, hexDouble(f[3])) && sameBits(r.y1, hexDouble(f[4]));
  }
  if (fn == "remPio2f") {
    const auto r = lm::remPio2f(hexFloat(f[1]));
    *what = "remPio2f(" + f[1] + ") = " + std::to_string(r.n) + " " + golden::bitsOf(r.y) + ", want " + f[2] +
            " " + f[3];
    return r.ok && r.n == std::stoi(f[2]) && sameBits(r.y, hexDouble(f[3]));
  }
  if (fn == "scalbnf") {
    // The exponent comes first, both in the vector line and in the call.
    const float got = lm::scalbnf(std::stoi(f[1]), hexFloat(f[2]));
    *what = "scalbnf(" + f[1] + ", " + f[2] + ") = " + golden::bitsOf(got) + ", want " + f[3];
    return sameBits(got, hexFloat(f[3]));
  }
  *what = "unknown function " + fn;
  // A name with no branch above fails, so a new function in the suite's list needs a branch here
  // as well.
  return false;
}

class LibMathGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(LibMathGolden, BitIdenticalToMusl) {
  const std::string fn = GetParam();
  int checked = 0;
  int bad = 0;
  for (const auto& line : vectors()) {
    if (line.fields[0] != fn) continue;
    // sin and cos beyond the fast reduction are the general-purpose routines' (checked below).
    if ((fn == "sin" || fn == "cos") && beyondFastReduction(golden::hexDouble(line.fields[1]))) continue;
    ++checked;
    std::string what;
    // The short circuit raises bad only on a mismatch. Counting goes on after the tenth, but only
    // the first ten are printed.
    if (!checkLine(line, &what) && ++bad <= 10) ADD_FAILURE() << what << " (line " << line.lineNo << ")";
  }
  // Without this floor, a name that has no lines in the file would pass with nothing compared.
  EXPECT_GE(checked, 1500) << "too few vectors for " << fn;
  EXPECT_EQ(bad, 0) << bad << " of " << checked << " vectors differ";
}

INSTANTIATE_TEST_SUITE_P(AllFunctions, LibMathGolden,
                         ::testing::Values("sin", "cos", "remPio2", "log", "log10", "pow", "tanh", "expf", "sinf",
                                           "tanhf", "expm1f", "kSinf", "kCosf", "remPio2f", "scalbnf"));

// Beyond the fast reduction, sin and cos hand over to the full-reduction routines.
TEST(LibMath, LargeArgumentsUseTheGeneralRoutines) {
  int checked = 0;
  for (const auto& line : vectors()) {
    const auto& fn = line.fields[0];
    if (fn != "sin" && fn != "cos") continue;
    const double x = golden::hexDouble(line.fields[1]);
    // Infinities and NaN are left out because the distance to musl's result would be NaN, and no
    // comparison with NaN holds.
    if (!beyondFastReduction(x) || !std::isfinite(x)) continue;
    ++checked;
    const double got = fn == "sin" ? lm::sin(x) : lm::cos(x);
    const double want = fn == "sin" ? engine::javamath::sin(x) : engine::javamath::cos(x);
    EXPECT_TRUE(golden::sameBits(got, want)) << fn << "(" << line.fields[1] << ")";
    // Still within one unit in the last place of musl's own result.
    const double musl = golden::hexDouble(line.fields[2]);
    // No sine or cosine reaches 2, so nextafter steps upwards from musl's value; the factor 1.01
    // leaves a little slack on that one step.
    EXPECT_LE(std::fabs(got - musl), std::fabs(std::nextafter(musl, 2.0) - musl) * 1.01) << fn << line.fields[1];
  }
  EXPECT_GE(checked, 100);
  // Neighbouring bit patterns pin the exact limit: the first value is refused and the one just
  // below it accepted. The float pair does the same at 2^28 * pi/2.
  EXPECT_FALSE(lm::remPio2(std::bit_cast<double>(0x413921fb00000000ull)).ok);
  EXPECT_TRUE(lm::remPio2(std::bit_cast<double>(0x413921faffffffffull)).ok);
  EXPECT_FALSE(lm::remPio2f(std::bit_cast<float>(0x4dc90fdbu)).ok);
  EXPECT_TRUE(lm::remPio2f(std::bit_cast<float>(0x4dc90fdau)).ok);
}

// expfRows gives expf's bits: a sweep over the whole float range (both signs, NaN,
// infinities, subnormals) in groups that mix the ranges, and a tail shorter than a group.
TEST(LibMath, ExpfRowsKeepScalarBits) {
  std::vector<float> x;
  // The counter is 64 bits wide because a 32-bit one would wrap before reaching 2^32. The step
  // gives 1049345 values; with the 12 below the count is odd, so groups of an even width leave a
  // tail.
  for (std::uint64_t b = 0; b < (1ull << 32); b += 4093) x.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
  for (float v : {0.0f, -0.0f, 1e-30f, 0.34f, -0.35f, 1.03f, -1.04f, 87.3f, -87.3f, 88.8f, -104.0f, 1e-5f})
    x.push_back(v);
  for (int pass = 0; pass < 2; ++pass) {
    // In the first pass the sweep is in order of bit pattern, so neighbours mostly share a range;
    // the shuffle breaks that up.
    if (pass == 1) std::shuffle(x.begin(), x.end(), std::mt19937(7));  // ranges mixed in a group
    std::vector<float> y(x.size());
    lm::expfRows(x.data(), y.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
      ASSERT_TRUE(golden::sameBits(y[i], lm::expf(x[i]))) << golden::bitsOf(x[i]);
  }
}

TEST(LibMath, NamedValues) {
  constexpr float kInfF = std::numeric_limits<float>::infinity();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(lm::expf(0.0f), 1.0f);
  EXPECT_EQ(lm::expf(89.0f), kInfF);
  // Compared as bits because -0.0f == 0.0f would let a negative zero through.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(lm::expf(-104.0f)), 0u);
  EXPECT_TRUE(std::isnan(lm::expf(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(lm::expf(-std::numeric_limits<float>::quiet_NaN())));  // not 0
  EXPECT_EQ(lm::cos(0.0), 1.0);
  EXPECT_EQ(lm::sin(1e-30), 1e-30);
  EXPECT_TRUE(std::isnan(lm::sin(kInf)));
  EXPECT_EQ(lm::log(1.0), 0.0);
  EXPECT_EQ(lm::log(0.0), -kInf);
  EXPECT_TRUE(std::isnan(lm::log(-1.0)));
  EXPECT_EQ(lm::log10(1000.0), 3.0);
  EXPECT_EQ(lm::pow(2.0, 10.0), 1024.0);
  // pow(1, y) is 1 even for a NaN y, an exception to NaN passing through.
  EXPECT_EQ(lm::pow(1.0, std::numeric_limits<double>::quiet_NaN()), 1.0);
  EXPECT_EQ(lm::tanh(25.0), 1.0);
  EXPECT_EQ(lm::tanhf(-11.0f), -1.0f);
  // 2^-150 is exactly half the smallest subnormal, and the tie rounds to even, which is 0; 2^-149
  // is that subnormal, bit pattern 1.
  EXPECT_EQ(lm::scalbnf(-150, 1.0f), 0.0f);
  EXPECT_EQ(lm::scalbnf(-149, 1.0f), std::bit_cast<float>(1u));
}

}  // namespace

namespace {

// cosf over every branch of its reduction (small, the pi/2 multiples up to 9pi/4, the
// general reduction and its double fallback): within one unit in the last place of the
// correctly rounded cosine, exactly 1 near 0, NaN for infinities and NaN.
TEST(LibMath, CosfWithinOneUlp) {
  EXPECT_EQ(lm::cosf(0.0f), 1.0f);
  EXPECT_EQ(lm::cosf(-1e-5f), 1.0f);
  for (float x : {INFINITY, -INFINITY, NAN}) EXPECT_TRUE(std::isnan(lm::cosf(x)));
  // The xorshift state must not start at 0, since it would then stay 0.
  std::uint32_t s = 2463534242u;
  for (int i = 0; i < 200000; ++i) {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    const float scale = i % 4 == 0 ? 4.0f : i % 4 == 1 ? 8.0f : i % 4 == 2 ? 1e4f : 1e30f;
    // Maps s to -1 .. 1 and then scales it. The scales 4 and 8 cover the small multiples of pi/2
    // (9pi/4 is about 7.07), while 1e4 and 1e30 reach the larger arguments.
    const float x = (static_cast<float>(s) / 4294967296.0f * 2.0f - 1.0f) * scale;
    const float want = static_cast<float>(std::cos(static_cast<double>(x)));
    const float got = lm::cosf(x);
    // The allowance is the gap from |want| to the next float up, so it shrinks with the result:
    // 2^-24 for 0.75, far less near a zero of the cosine.
    ASSERT_LE(std::fabs(got - want), std::nextafter(std::fabs(want), INFINITY) - std::fabs(want)) << x;
  }
}

}  // namespace
