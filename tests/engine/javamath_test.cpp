/*
 * Holds the math functions of engine::javamath to exact results. Recorded vectors are parsed once,
 * filtered by function name and compared with the computed values, and a table of named cases
 * covers limits, infinities, NaN and signed zeros. The argument reduction behind sine and cosine
 * is checked numerically instead, by rebuilding x in long double. The batched exponentials take
 * the scalar exp as their reference, so they rely on the vector tests for its correctness.
 */
#include "engine/javamath.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "support/golden.h"
#include "support/lower_tiers.h"

namespace jm = engine::javamath;

namespace {

// The static is filled on the first call, so all the parameterized tests share one parse of the
// file.
const std::vector<golden::Line>& vectors() {
  static const std::vector<golden::Line> v =
      golden::readFile(ORV_SOURCE_DIR "/tests/engine/golden/javamath_vectors.txt");
  return v;
}

// Runs every vector of one function; returns {checked, mismatches} and reports the first few.
std::pair<int, int> check(const std::string& fn) {
  int checked = 0;
  int bad = 0;
  for (const auto& line : vectors()) {
    const auto& f = line.fields;
    if (f[0] != fn) continue;
    ++checked;
    double got;
    double want;
    std::string args;
    // A row holds the function name, its arguments and the wanted result. pow and scalbn have two
    // arguments, so their result is in field 3 instead of 2, and the exponent of scalbn is a
    // decimal integer while the doubles go through hexDouble.
    if (fn == "pow") {
      const double x = golden::hexDouble(f[1]);
      const double y = golden::hexDouble(f[2]);
      got = jm::pow(x, y);
      want = golden::hexDouble(f[3]);
      args = f[1] + ", " + f[2];
    } else if (fn == "scalbn") {
      const int n = std::stoi(f[1]);
      got = jm::scalbn(n, golden::hexDouble(f[2]));
      want = golden::hexDouble(f[3]);
      args = f[1] + ", " + f[2];
    } else {
      const double x = golden::hexDouble(f[1]);
      want = golden::hexDouble(f[2]);
      args = f[1];
      // The last branch takes every remaining name as log1p, so a new function needs its own
      // branch here as well as an entry in the suite's list.
      if (fn == "exp") got = jm::exp(x);
      else if (fn == "sin") got = jm::sin(x);
      else if (fn == "cos") got = jm::cos(x);
      else got = jm::log1p(x);
    }
    if (!golden::sameBits(got, want)) {
      // Only the first ten mismatches are printed, but the count goes on, so the total returned is
      // complete.
      if (++bad <= 10) {
        ADD_FAILURE() << fn << "(" << args << ") = " << golden::bitsOf(got) << ", want " << golden::bitsOf(want)
                      << " (line " << line.lineNo << ")";
      }
    }
  }
  return {checked, bad};
}

class JavaMathGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(JavaMathGolden, BitIdenticalToStrictMath) {
  const auto [checked, bad] = check(GetParam());
  // Without this floor, a name that matches no row would pass with zero mismatches.
  EXPECT_GE(checked, 2000) << "too few vectors for " << GetParam();
  EXPECT_EQ(bad, 0) << bad << " of " << checked << " vectors differ";
}

INSTANTIATE_TEST_SUITE_P(AllFunctions, JavaMathGolden,
                         ::testing::Values("exp", "sin", "cos", "log1p", "pow", "scalbn"));

double bits(std::uint64_t b) { return std::bit_cast<double>(b); }
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(JavaMath, NamedValues) {
  struct Case {
    const char* what;
    double got;
    double want;
  };
  // exp overflows above about 709.78 and rounds to zero below about -745.13. pow follows the C
  // rules: 1 to the power NaN and -1 to an infinite power give 1, where Java documents NaN. scalbn
  // takes the exponent first; 2^-1075 lies halfway between zero and the smallest subnormal,
  // bits(1), and rounds to even, so to zero.
  const Case cases[] = {
      {"exp(1)", jm::exp(1.0), 2.7182818284590455},
      {"exp(0.5)", jm::exp(0.5), 1.6487212707001282},
      {"exp(710)", jm::exp(710.0), kInf},
      {"exp(-746)", jm::exp(-746.0), 0.0},
      {"exp(NaN)", jm::exp(kNaN), kNaN},
      {"exp(1e-300)", jm::exp(1e-300), 1.0},
      {"pow(1, NaN)", jm::pow(1.0, kNaN), 1.0},
      {"pow(NaN, 0)", jm::pow(kNaN, 0.0), 1.0},
      {"pow(NaN, -0)", jm::pow(kNaN, -0.0), 1.0},
      {"pow(-1, +inf)", jm::pow(-1.0, kInf), 1.0},
      {"pow(-1, -inf)", jm::pow(-1.0, -kInf), 1.0},
      {"pow(1, -inf)", jm::pow(1.0, -kInf), 1.0},
      {"pow(0.5, +inf)", jm::pow(0.5, kInf), 0.0},
      {"pow(2, -inf)", jm::pow(2.0, -kInf), 0.0},
      {"pow(-8, 1/3)", jm::pow(-8.0, 1.0 / 3.0), kNaN},
      {"pow(-2, 3)", jm::pow(-2.0, 3.0), -8.0},
      {"pow(NaN, 1)", jm::pow(kNaN, 1.0), kNaN},
      {"pow(2, NaN)", jm::pow(2.0, kNaN), kNaN},
      {"sin(pi)", jm::sin(M_PI), 1.2246467991473532e-16},
      {"cos(0)", jm::cos(0.0), 1.0},
      {"sin(1e-30)", jm::sin(1e-30), 1e-30},
      {"sin(+inf)", jm::sin(kInf), kNaN},
      {"cos(-inf)", jm::cos(-kInf), kNaN},
      {"log1p(-1)", jm::log1p(-1.0), -kInf},
      {"log1p(-2)", jm::log1p(-2.0), kNaN},
      {"log1p(-0)", jm::log1p(-0.0), -0.0},
      {"scalbn(-1075, 1)", jm::scalbn(-1075, 1.0), 0.0},
      {"scalbn(-1074, 1)", jm::scalbn(-1074, 1.0), bits(1)},
      {"scalbn(1024, 1)", jm::scalbn(1024, 1.0), kInf},
  };
  for (const auto& c : cases) {
    // A plain == would fail the rows that want NaN and could not tell -0.0 from 0.0.
    EXPECT_TRUE(golden::sameBits(c.got, c.want))
        << c.what << " = " << golden::bitsOf(c.got) << ", want " << golden::bitsOf(c.want);
  }
}

TEST(JavaMath, RemPio2RangesAndReconstruction) {
  // The fast reduction covers |x| up to high word 0x413921fb and refuses beyond.
  EXPECT_TRUE(jm::remPio2(bits(0x413921fbffffffffull)).ok);
  // This is the very next double after the one above, so the pair pins the limit exactly, at about
  // 1.647e6.
  EXPECT_FALSE(jm::remPio2(bits(0x413921fc00000000ull)).ok);
  EXPECT_FALSE(jm::remPio2(kInf).ok);
  EXPECT_FALSE(jm::remPio2(kNaN).ok);
  const auto small = jm::remPio2(0.5);
  EXPECT_TRUE(small.ok);
  // Below pi/4 there is nothing to subtract, so x comes back as y0 with n = 0.
  EXPECT_EQ(small.n, 0);
  EXPECT_EQ(small.y0, 0.5);
  EXPECT_EQ(small.y1, 0.0);
  EXPECT_EQ(jm::remPio2(2.0).n, 1);
  EXPECT_EQ(jm::remPio2(-2.0).n, -1);

  // x - n*pi/2 == y0 + y1 to far better than double precision, with signs following x.
  std::mt19937_64 rng(7);
  // The lower bound lies just above pi/4, about 0.7854, so n is never 0 and the sign check below
  // holds for each x. The upper bound stays under the limit of the fast reduction.
  std::uniform_real_distribution<double> mag(0.8, 1.6e6);
  const long double pio2 = 1.5707963267948966192313216916397514L;
  for (int i = 0; i < 5000; i++) {
    const double x = (i & 1) ? -mag(rng) : mag(rng);
    const auto r = jm::remPio2(x);
    ASSERT_TRUE(r.ok);
    EXPECT_LE(std::fabs(r.y0), 0.7854 + 1e-9) << x;
    // y1 is only the rounding remainder of y0, so it must stay within about one unit in y0's last
    // place.
    EXPECT_LE(std::fabs(r.y1), std::fabs(r.y0) * 0x1p-52) << x;
    const long double exact = static_cast<long double>(x) - r.n * pio2;
    // The tolerance grows with x because n multiplies the rounding error of pio2. At x = 1.6e6 it
    // is about 1.6e-12, some 150 times finer than the spacing of doubles there.
    const long double tol = 1e-15L * std::fabs(static_cast<long double>(x)) * 0x1p-10L + 0x1p-60L;
    EXPECT_NEAR(static_cast<double>(exact - (static_cast<long double>(r.y0) + r.y1)), 0.0,
                static_cast<double>(tol))
        << x;
    EXPECT_EQ(r.n < 0, x < 0) << x;
  }
}

// The batched exponentials (of differences, and of negated values) give exp's bits value
// by value: arguments in
// every branch of exp (|x| up to 2^-28, ln2 / 2, 1.5 ln2, the reduced range, and past
// 708.39 where a vector group goes back to the scalar exp, next to ordinary values),
// zeros of both signs, infinities and NaN, then random scores at several offsets and
// lengths that leave a tail; on this CPU's kernel tier and each one below it.
void checkExpBatches() {
  const float inf = std::numeric_limits<float>::infinity();
  // Values sit in pairs around the branch limits: 3.7e-9 and 3.8e-9 around 2^-28, 0.34657 and
  // 0.34658 around ln2 / 2, 1.0397 and 1.0398 around 1.5 ln2.
  std::vector<float> s = {0.0f,    -0.0f,    1e-9f,    -1e-9f,   3.7e-9f,  -3.8e-9f, 0.3f,     -0.34657f,
                          0.34658f, -0.5f,   1.0f,     -1.0397f, 1.0398f,  -2.5f,    10.0f,    -87.3f,
                          88.7f,    -500.0f, 700.0f,   -708.0f,  708.3f,   -708.39f, 708.4f,   -709.0f,
                          709.7f,   -745.0f, -745.2f,  -800.0f,  710.0f,   inf,      -inf,     std::nanf(""),
                          0.25f,    -0.125f, 2.0f,     -3.0f,    4.0f,     -6.0f,    12.5f,    -20.0f};
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-60.0f, 60.0f);
  for (int i = 0; i < 2000; ++i) s.push_back(u(rng));
  for (float m : {0.0f, 3.5f, -41.25f}) {
    for (std::size_t n : {s.size(), std::size_t{1}, std::size_t{7}, std::size_t{30}}) {
      // exp never gives -1, so an element that the batch leaves unwritten fails the comparison.
      std::vector<double> e(n, -1.0);
      jm::expDiffs(s.data(), n, m, e.data());
      for (std::size_t j = 0; j < n; ++j) {
        // The difference is taken in float and only then widened. Subtracting in double could give
        // other bits.
        const double want = jm::exp(static_cast<double>(s[j] - m));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(e[j]), std::bit_cast<std::uint64_t>(want))
            << "s=" << s[j] << " m=" << m << " n=" << n;
      }
    }
  }
  std::vector<double> e(s.size(), -1.0);
  // Negation flips the hand-picked values to the other side, so -500 now tests exp(500) and 800
  // tests underflow to zero.
  jm::expNegs(s.data(), s.size(), e.data());
  for (std::size_t j = 0; j < s.size(); ++j)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(e[j]), std::bit_cast<std::uint64_t>(jm::exp(-static_cast<double>(s[j]))))
        << "g=" << s[j];
}

}  // namespace

TEST(JavaMath, ExpDiffsGiveExpBits) {
  checkExpBatches();
  testsupport::forEachLowerTier([](const char* tier) {
    // The trace adds the tier to each failure, since the same check runs once per tier.
    SCOPED_TRACE(testing::Message() << "ORV_NATIVE_TIER=" << tier);
    checkExpBatches();
  });
}
