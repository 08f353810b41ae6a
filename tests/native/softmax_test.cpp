// Softmax weights of attention score rows against the scalar loop on tiers 0, 1 and 2,
// in both forms (the fdlibm exp with the weights times float(1 / sum); the C library's
// exp with every weight divided by the sum in double), and both eight-wide exps of tier 2
// and the four-wide copy of the library's exp of tier 1 against their scalar functions
// bit for bit: edge values, a sweep over the float bit patterns in CI, every one of the
// 2^32 patterns when ORV_EXP_EXHAUSTIVE=1 (and so the library's exp rounded to float,
// which tier 2 mostly computes with a shorter exp); the SiLU rows and the exp of doubles
// built on the fdlibm exp likewise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gnu/libc-version.h>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/javamath.h"
#include "i8mm.h"
#include "i8mm_internal.h"
#include "support/kernels_ref.h"

namespace {

using kref::bitsOf;
using kref::fromBits;

bool tier2() { return orvandel_native_tier() >= 2; }

// The two exponentials: the fdlibm one (engine::javamath::exp) and the C library's, the
// latter copied eight lanes wide (tier 2) and four lanes wide (tier 1), and rounded to
// float by tier 2 (LibmFloat).
enum class Form { Fdlibm, Libm, Libm4, LibmFloat };

const char* nameOf(Form f) {
  switch (f) {
    case Form::Fdlibm: return "fdlibm";
    case Form::Libm: return "libm";
    case Form::Libm4: return "libm4";
    case Form::LibmFloat: return "libm_float";
  }
  return "?";
}

double scalarExp(Form f, double x) {
  if (f == Form::Fdlibm) return engine::javamath::exp(x);
  asm volatile("" : "+x"(x));  // the library's exp at run time, never a folded constant
  if (f == Form::LibmFloat) return static_cast<float>(std::exp(x));
  return std::exp(x);
}

// The vector exp of the form on n floats, widened.
void vectorExp(Form f, const float* x, double* out, std::size_t n) {
  if (f == Form::Fdlibm) return orv_avx512_exp_widened(x, out, n);
  if (f == Form::LibmFloat) {
    std::vector<float> y(n);
    orv_avx512_exp_to_float(x, y.data(), n);
    std::copy(y.begin(), y.end(), out);
    return;
  }
  std::vector<double> xd(x, x + n);
  if (f == Form::Libm4) return orv_avx2_exp_libm(xd.data(), out, n);
  orv_avx512_exp_libm(xd.data(), out, n);
}

// The C library's exp is copied only where the process's exp is this glibc's FMA form.
bool libmCopied() { return orv_libm_exp_copied(); }
bool libm4Copied() { return orvandel_native_tier() >= 1 && orv_libm_exp_copied_avx2(); }

// The eight-lane copy needs AVX-512 F, DQ, BW and VL only, so it also runs on CPUs that
// stop at tier 1 for want of VNNI.
bool cpuAvx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

// The vector exp of the form runs here (the library's copies: and the process's exp is
// the copied one; below tier 2 the four-lane check, of the same algorithm, tells).
bool formRuns(Form f) {
  switch (f) {
    case Form::Fdlibm: return tier2();
    case Form::Libm: return tier2() ? libmCopied() : cpuAvx512() && libm4Copied();
    case Form::Libm4: return libm4Copied();
    case Form::LibmFloat: return tier2() && libmCopied();
  }
  return false;
}

// Bit patterns first, first + step, ... below end; the number of mismatches (NaN against
// NaN counts as equal), the first one in *bad. The vector exps take a shorter path when
// all eight lanes lie in their common range; with general, every eighth lane is a NaN,
// so every pattern also goes through the path that handles every branch.
std::uint64_t expMismatches(Form f, std::uint64_t first, std::uint64_t end, std::uint64_t step, bool general,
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
    vectorExp(f, x.data(), got.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const double want = scalarExp(f, static_cast<double>(x[i]));
      if (bitsOf(got[i]) != bitsOf(want) && !(std::isnan(got[i]) && std::isnan(want)))
        if (count++ == 0) *bad = bitsOf(x[i]);
    }
  }
  return count;
}

TEST(SoftmaxExp, EdgeValuesMatchTheScalarExp) {
  const float inf = std::numeric_limits<float>::infinity();
  // Branch edges: 2^-28, ln2 / 2, 1.5 ln2, the subnormal and overflow ranges, the limits.
  const std::vector<float> x = {0.0f,       -0.0f,      1e-30f,    -1e-30f,   3.7252903e-09f, -3.7252903e-09f,
                                3.7252907e-09f, 0.34657359f, -0.34657359f, 0.3465736f, -0.3465736f,
                                1.0397208f, -1.0397208f, 1.0397209f, -1.0397209f, -5.5f,     12.25f,
                                -87.3f,     -103.97f,   -708.39f,  -708.4f,   -720.0f,        -744.44f,
                                -745.13f,   -745.14f,   -746.0f,   708.39f,   709.78f,        709.79f,
                                1e30f,      -1e30f,     inf,       -inf,      std::nanf(""),  -std::nanf(""),
                                // the float-rounded form's own edges
                                -87.0f,     -86.99999f, -104.0f,   -103.99999f, 79.99999f,    80.0f,
                                88.72283f,  88.72284f};
  bool ran = false;
  for (Form f : {Form::Fdlibm, Form::Libm, Form::Libm4, Form::LibmFloat}) {
    if (f == Form::LibmFloat ? !formRuns(f)
        : f == Form::Libm4   ? orvandel_native_tier() < 1
        : f == Form::Libm    ? !tier2() && !cpuAvx512()
                             : !tier2())
      continue;
    ran = true;
    std::vector<double> got(x.size());
    vectorExp(f, x.data(), got.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double want = scalarExp(f, static_cast<double>(x[i]));
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got[i])) << nameOf(f) << " " << x[i];
      } else {
        EXPECT_EQ(bitsOf(got[i]), bitsOf(want)) << nameOf(f) << " " << x[i] << ": " << want;
      }
    }
  }
  if (!ran) GTEST_SKIP() << "no AVX2";
}

// The library's exp (glibc 2.36 on an FMA CPU) is the one copied, so the run-time check
// lets the softmax use the copy; the copy also agrees on double inputs near the edges of
// its table intervals and branches, which no float reaches.
TEST(SoftmaxExp, TheLibraryExpIsRecognised) {
  bool ran = false;
  for (const Form f : {Form::Libm, Form::Libm4}) {
    const bool runs = f == Form::Libm ? tier2() : orvandel_native_tier() >= 1;
    if (std::string_view(gnu_get_libc_version()) == "2.36" && runs) {
      EXPECT_TRUE(f == Form::Libm ? libmCopied() : libm4Copied()) << nameOf(f);
    }
    if (!formRuns(f)) continue;
    ran = true;
    std::mt19937_64 rng(5);
    std::vector<double> x;
    for (const double v : {0x1p-54, -0x1p-54, 0x1.fffffffffffffp-55, 0x1p-1074, 511.9999999999999, 512.0,
                           -511.9999999999999, -512.0, 709.782712893384, 709.7827128933841, -708.3964185322641,
                           -708.3964185322642, -745.1332191019411, -745.1332191019412, 1023.9999999999999, 1024.0,
                           -1023.9999999999999, -1024.0, 1e308, -1e308})
      x.push_back(v);
    std::uniform_real_distribution<double> u(-1100.0, 1100.0), small(-1.0, 1.0);
    for (int i = 0; i < 20000; ++i) x.push_back(i % 2 ? u(rng) : small(rng));
    std::vector<double> got(x.size());
    if (f == Form::Libm) {
      orv_avx512_exp_libm(x.data(), got.data(), x.size());
    } else {
      orv_avx2_exp_libm(x.data(), got.data(), x.size());
    }
    for (std::size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(bitsOf(got[i]), bitsOf(scalarExp(f, x[i]))) << nameOf(f) << " " << std::hexfloat << x[i];
  }
  if (!ran) GTEST_SKIP() << "no vector copy of the library's exp runs here: glibc " << gnu_get_libc_version();
}

class SoftmaxExpForms : public ::testing::TestWithParam<Form> {};

TEST_P(SoftmaxExpForms, EveryFloatInTheSweepMatchesTheScalarExp) {
  const Form f = GetParam();
  if (!formRuns(f)) GTEST_SKIP() << "no such vector unit, or the process's exp is another one";
  const bool all = kref::exhaustiveAsked("ORV_EXP_EXHAUSTIVE");
  const std::uint64_t end = std::uint64_t(1) << 32;
  if (!all) {
    // A prime step visits every exponent and many mantissas; the softmax's own range
    // (differences of at most a few hundred below zero) is swept densely as well.
    for (bool general : {false, true}) {
      std::uint32_t bad = 0;
      EXPECT_EQ(expMismatches(f, 0, end, 257, general, &bad), 0u) << general << ": first at 0x" << std::hex << bad;
      EXPECT_EQ(expMismatches(f, bitsOf(-0.0f), bitsOf(-800.0f), 61, general, &bad), 0u)
          << general << ": first at 0x" << std::hex << bad;
    }
    return;
  }
  for (bool general : {false, true}) {
    std::uint32_t bad = 0;
    EXPECT_EQ(kref::mismatchesOverAllBits(
                  [&](std::uint64_t b0, std::uint64_t b1, std::uint32_t* b) {
                    return expMismatches(f, b0, b1, 1, general, b);
                  },
                  &bad),
              0u)
        << general << ": first at 0x" << std::hex << bad;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, SoftmaxExpForms, ::testing::Values(Form::Fdlibm, Form::Libm, Form::Libm4, Form::LibmFloat),
                         [](const auto& i) { return std::string(nameOf(i.param)); });

// The scalar loops written from their definitions.
void refSoftmax(Form f, std::vector<float>& s, int len) {
  float mx = -std::numeric_limits<float>::infinity();
  for (int t = 0; t < len; ++t)
    if (s[t] > mx) mx = s[t];
  double sum = 0.0;
  std::vector<double> e(len);
  for (int t = 0; t < len; ++t) {
    e[t] = scalarExp(f, static_cast<double>(s[t] - mx));
    sum += e[t];
  }
  const float inv = static_cast<float>(1.0 / sum);
  for (int t = 0; t < len; ++t)
    s[t] = f == Form::Fdlibm ? inv * static_cast<float>(e[t])
                             : static_cast<float>(static_cast<double>(static_cast<float>(e[t])) / sum);
}

struct RowsCase {
  const char* name;
  std::vector<int> lens;
  float spread;                // scores drawn from [-spread, spread]
  std::vector<float> odd;  // taken in turn by every fifth score (none if empty)
};

class SoftmaxTiers : public ::testing::TestWithParam<std::tuple<int, Form>> {};

TEST_P(SoftmaxTiers, RowsOfDifferentLengthsMatchTheScalarLoop) {
  kref::ScopedTier tier(std::get<0>(GetParam()));
  const Form form = std::get<1>(GetParam());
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
      refSoftmax(form, want[i], c.lens[i]);
      ptrs[i] = rows[i].data();
    }
    if (form == Form::Fdlibm) {
      orv_attn_softmax_rows(ptrs.data(), nq, c.lens.data());
    } else {
      orv_attn_softmax_rows_libm(ptrs.data(), nq, c.lens.data());
    }
    for (int i = 0; i < nq; ++i)
      for (int t = 0; t < c.lens[i] + kPad; ++t)
        if (std::isnan(want[i][t])) {
          // The sign of a NaN depends on the compiler's operand order; that it is NaN does not.
          ASSERT_TRUE(std::isnan(rows[i][t])) << nameOf(form) << ", " << c.name << ", row " << i << ", position " << t;
        } else {
          ASSERT_EQ(bitsOf(rows[i][t]), bitsOf(want[i][t]))
              << nameOf(form) << ", " << c.name << ", row " << i << ", position " << t;
        }
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, SoftmaxTiers,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Values(Form::Fdlibm, Form::Libm)));

// The SiLU rows and the exp of doubles (both on the fdlibm exp) on tier 2 against their
// scalar forms (tier 0) bit for bit: edge values, a sweep over the float bit patterns
// (lengths that leave a tail), and doubles that no float reaches.
TEST(SoftmaxExp, SiluAndExpRowsMatchTheScalarForms) {
  if (!tier2()) GTEST_SKIP() << "no AVX-512";
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> x = {0.0f,   -0.0f,   1e-30f,   -1e-30f,   3.7252903e-09f, -3.7252907e-09f, 0.34657359f,
                          -1.0397209f, 20.5f, -87.3f, -708.39f, 708.4f,   -745.14f,  746.0f, 1e30f, -1e30f,
                          inf,    -inf,    std::nanf(""), -std::nanf("")};
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 40961) x.push_back(fromBits(static_cast<std::uint32_t>(b)));
  std::vector<double> xd(x.begin(), x.end());
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-760.0, 760.0);
  for (int i = 0; i < 4000; ++i) xd.push_back(u(rng));
  for (const std::size_t n : {x.size(), std::size_t{13}}) {
    std::vector<float> fast(n), slow(n);
    orv_silu_f32(x.data(), fast.data(), n);
    {
      kref::ScopedTier tier(0);
      orv_silu_f32(x.data(), slow.data(), n);
    }
    for (std::size_t i = 0; i < n; ++i)
      if (std::isnan(slow[i])) {
        ASSERT_TRUE(std::isnan(fast[i])) << "silu " << x[i];
      } else {
        ASSERT_EQ(bitsOf(fast[i]), bitsOf(slow[i])) << "silu " << x[i];
      }
  }
  for (const std::size_t n : {xd.size(), std::size_t{7}}) {
    std::vector<double> fast(n), slow(n);
    orv_exp_fdlibm(xd.data(), fast.data(), n);
    for (std::size_t i = 0; i < n; ++i) slow[i] = engine::javamath::exp(xd[i]);
    for (std::size_t i = 0; i < n; ++i)
      if (std::isnan(slow[i])) {
        ASSERT_TRUE(std::isnan(fast[i])) << "exp " << xd[i];
      } else {
        ASSERT_EQ(bitsOf(fast[i]), bitsOf(slow[i])) << "exp " << xd[i];
      }
  }
}

}  // namespace
