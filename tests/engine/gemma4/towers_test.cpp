// The media towers' clamped linear: clamp scalars read from generated files (types,
// shapes, which bounds), the f32 path with its NaN rule, the int8 pack's padding and the
// int8 path against an f64 evaluation of the same codes, failures passed on as
// OutOfMemory; the row norms; the statistics line and its lock.
// ctest-labels: asan;tsan
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/gemma4/gemma4_pack.h"
#include "engine/gemma4/towers.h"
#include "engine/gemma4/vision_tower.h"
#include "kernels.h"
#include "support/env_set.h"
#include "support/gemma4_towers_gen.h"
#include "support/kernels_ref.h"
#include "support/stderr_capture.h"
#include "support/tmpdir.h"

namespace {

namespace gt = engine::gemma4_towers;
namespace pk = engine::gemma4_pack;
using gguf::GgmlType;
using gt::VisionTower;
using testsupport::ClampScalars;
using testsupport::EnvSet;
using testsupport::StderrCapture;

// Largest finite float. The cases below expect it, with either sign, for a bound that the file
// does not give.
constexpr float kMax = 3.4028235e38f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The generator is built anew from the seed on each call, so the same arguments give the same
// values and a failure can be repeated.
std::vector<float> randomRows(std::size_t n, std::uint32_t seed, float gain = 1.0f) {
  std::mt19937 rng(seed);
  return kref::randomFloats(rng, n, -gain, gain);
}

// A generated tower file, open.
struct ProjFile {
  // Declared before mf: members are destroyed in reverse order, so the open model file goes before
  // its directory.
  testsupport::TmpDir dir;
  std::unique_ptr<gguf::ModelFile> mf;
  // A failed write or open leaves mf null instead of throwing, so a test must assert f.mf before
  // it uses the file.
  explicit ProjFile(const testsupport::GenModel& m) {
    const std::string p = dir.file("mmproj.gguf");
    if (!m.write(p)) return;
    if (auto f = gguf::ModelFile::open(p)) mf = std::move(*f);
  }
};

// y = the linear in f32 the way the f32 path defines it: clamp, f32 dot in index order is
// not required, so compare within a small tolerance.
std::vector<double> refLinear(const gt::CW& w, const std::vector<float>& x) {
  std::vector<double> y(w.out);
  for (std::size_t o = 0; o < w.out; ++o) {
    double acc = 0;
    for (std::size_t i = 0; i < w.in; ++i) {
      // The input goes through gt::clampTo, so a NaN follows the same rule here as in the code
      // under test. Only the sum and the output clamp are worked out independently, in f64.
      const float xi = w.c.active ? gt::clampTo(x[i], w.c.in_min, w.c.in_max) : x[i];
      acc += double(w.w[o * w.in + i]) * double(xi);
    }
    // Upper bound first, then lower. std::fmin returns the operand that is not NaN, so even a NaN
    // sum would end at out_max.
    y[o] = w.c.active ? std::fmax(std::fmin(acc, double(w.c.out_max)), double(w.c.out_min)) : acc;
  }
  return y;
}

// Each case writes its scalars into a tiny tower, reads the linear back with cw, then runs mv
// twice: on finite inputs, and with one NaN among them.
TEST(GemmaTowerClamp, ScalarsFromGeneratedFiles) {
  struct Case {
    const char* what;
    ClampScalars cs;
    bool active;
    float in_min, in_max, out_min, out_max;
  };
  const std::string q = "v.blk.0.attn_q";
  // The values after the name are input min, input max, output min and output max; {} leaves that
  // scalar out. One scalar is enough to make the clamp active, with the other three bounds at plus
  // or minus kMax. A scalar of 3 elements still counts as one bound, 0.25.
  const Case cases[] = {
      {"no scalar", {}, false, -kMax, kMax, -kMax, kMax},
      {"output_max only", {q, {}, {}, {}, 0.05f}, true, -kMax, kMax, -kMax, 0.05f},
      {"all four", {q, -0.5f, 0.5f, -0.1f, 0.1f}, true, -0.5f, 0.5f, -0.1f, 0.1f},
      {"3-element scalar", {q, {}, 0.25f, {}, {}, GgmlType::F32, 3}, true, -kMax, 0.25f, -kMax, kMax},
      {"F16 scalars", {q, -0.75f, 0.75f, {}, {}, GgmlType::F16}, true, -0.75f, 0.75f, -kMax, kMax},
      {"BF16 scalars", {q, {}, {}, -0.125f, 0.125f, GgmlType::BF16}, true, -kMax, kMax, -0.125f, 0.125f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = testsupport::VisionTowerRecipe::tiny();
    if (!c.cs.base.empty()) r.clamps.push_back(c.cs);
    ProjFile f(testsupport::generateVisionTower(r));
    ASSERT_TRUE(f.mf);
    auto w = VisionTower::cw(*f.mf, q, r.dim, r.dim);
    ASSERT_TRUE(w.has_value()) << errName(w.error());
    EXPECT_EQ(w->c.active, c.active);
    EXPECT_EQ(w->c.in_min, c.in_min);
    EXPECT_EQ(w->c.in_max, c.in_max);
    EXPECT_EQ(w->c.out_min, c.out_min);
    EXPECT_EQ(w->c.out_max, c.out_max);
    // Reading a linear does not pack it; that is a separate step, packCW, so mv below runs on the
    // f32 weights.
    EXPECT_FALSE(w->pack.has_value());

    // The f32 path: finite inputs (some beyond the bounds) against the clamped sum.
    std::vector<float> x = randomRows(r.dim, 5, 2.0f), y(r.dim), stage(r.dim, -1.0f);
    // stage was filled with -1 so that the NaN part below can tell whether mv wrote to it. Inputs
    // reach 2 in size, well past bounds such as 0.5, so the input clamp really acts.
    VisionTower::mv(*w, x.data(), y.data(), stage.data());
    const auto ref = refLinear(*w, x);
    for (std::size_t o = 0; o < r.dim; ++o) EXPECT_NEAR(y[o], ref[o], 1e-4) << o;

    // A NaN input: unchanged without a clamp, else the input bound.
    x[3] = kNaN;
    VisionTower::mv(*w, x.data(), y.data(), stage.data());
    if (!c.active) {
      // Without a clamp the NaN enters each output's sum, and NaN times any weight is NaN, so the
      // whole row is lost.
      for (float v : y) EXPECT_TRUE(std::isnan(v));
      EXPECT_EQ(stage[0], -1.0f);  // the staging row is not touched
    } else {
      // The staged input shows the NaN rule directly: it became the upper bound. With only
      // output_max set that bound is kMax, so the sums turn huge, yet the outputs must still end
      // within their own bounds.
      EXPECT_EQ(stage[3], c.in_max);
      for (float v : y) {
        EXPECT_FALSE(std::isnan(v));
        EXPECT_LE(v, c.out_max);
        EXPECT_GE(v, c.out_min);
      }
    }
  }
}

// A clamp scalar of a type that cannot be read fails the whole linear; it must not load as if it
// had no clamp.
TEST(GemmaTowerClamp, RefusesBlockScalarsAndLongNames) {
  auto r = testsupport::VisionTowerRecipe::tiny();
  r.clamps.push_back({"v.blk.0.attn_k", {}, 1.0f, {}, {}, GgmlType::Q8_0});
  ProjFile f(testsupport::generateVisionTower(r));
  ASSERT_TRUE(f.mf);
  auto w = VisionTower::cw(*f.mf, "v.blk.0.attn_k", r.dim, r.dim);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), Err::UnsupportedTensorType);
  // ".output_min" no longer fits behind a 118-byte base.
  auto longer = VisionTower::cw(*f.mf, std::string(118, 'a'), 1, 1);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error(), Err::MissingTensor);
  // A weight whose element count is not out x in.
  auto wrong = VisionTower::cw(*f.mf, "v.blk.0.attn_q", r.dim, r.dim + 2);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), Err::BadDimensions);
}

// Int8 pack and products; skipped below tier 2 where no packs are made.
class GemmaTowerPack : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests of this fixture can take it
  // that packs are made.
  void SetUp() override {
    if (kernels::nativeTier() < 2) GTEST_SKIP() << "int8 media packs need kernel tier 2";
  }
  // The clamp stays at its default, which the tests treat as inactive; a test that wants one sets
  // w.c itself.
  static gt::CW linear(std::size_t out, std::size_t in, std::uint32_t seed) {
    gt::CW w;
    w.w = randomRows(out * in, seed, 0.1f);
    w.out = out;
    w.in = in;
    return w;
  }
};

// Rows are padded to whole blocks of 256: 300 inputs become 512 codes, two blocks, so 4 outputs
// have 4 x 2 scales. The padding codes must be 0 so that they add nothing to a product.
TEST_F(GemmaTowerPack, PadsRowsAndDeclinesOddOutputs) {
  gt::CW w = linear(4, 300, 11);
  auto r = gt::packCW(w);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  ASSERT_TRUE(w.pack.has_value());
  EXPECT_EQ(w.pack->n, 4u);
  EXPECT_EQ(w.pack->k, 512u);
  EXPECT_EQ(w.pack->s.size(), 4u * 2);
  EXPECT_TRUE(w.pack->bp.empty());  // no tile copy
  for (std::size_t o = 0; o < 4; ++o)
    for (std::size_t i = 300; i < 512; ++i) ASSERT_EQ(w.pack->q[o * 512 + i], 0) << o << " " << i;
  EXPECT_EQ(gt::packBytes(w), pk::pwBytes(*w.pack));

  // An odd output count is declined, not failed: the result holds false and the linear is left
  // without a pack. Callers must tell this from an error.
  gt::CW odd = linear(3, 256, 12);
  auto declined = gt::packCW(odd);
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(*declined);
  EXPECT_FALSE(odd.pack.has_value());
  EXPECT_EQ(gt::packBytes(odd), 0u);
  // mvB needs a pack.
  std::vector<float> x(256), y(3);
  EXPECT_FALSE(gt::mvB(odd, 1, nullptr, x.data(), y.data()).has_value());
}

// Recomputes each output from the pack's own codes and scales, so the tight bound tests the
// product alone, and the loose one against mv tests the loss from quantisation.
TEST_F(GemmaTowerPack, BatchedProductMatchesItsCodes) {
  const std::size_t out = 6, in = 300;
  for (bool clamped : {false, true}) {
    gt::CW w = linear(out, in, 21);
    if (clamped) w.c = {-0.4f, 0.6f, -0.05f, 0.07f, true};
    // value_or(false) stops the test both when packing fails and when it is declined; w.pack is
    // dereferenced next.
    ASSERT_TRUE(gt::packCW(w).value_or(false));
    const std::size_t kp = w.pack->k, nb = kp / 256;
    for (std::size_t n : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << "rows " << n << (clamped ? " clamped" : ""));
      std::vector<float> X = randomRows(n * in, 31 + n), Y(n * out, -7.0f);
      // Only row 0 gets the NaN, and only with a clamp, where it becomes 0.6. Without one it would
      // spread to the outputs and leave nothing to compare.
      if (clamped) X[1] = kNaN;
      ASSERT_TRUE(gt::mvB(w, n, nullptr, X.data(), Y.data()).has_value());
      std::vector<float> row(kp), s(nb), y1(out), stage(in);
      std::vector<std::int8_t> q(kp);
      for (std::size_t r = 0; r < n; ++r) {
        // The activation codes: the clamped row, zero-padded, by the block rule.
        std::fill(row.begin(), row.end(), 0.0f);
        for (std::size_t i = 0; i < in; ++i)
          row[i] = clamped ? gt::clampTo(X[r * in + i], w.c.in_min, w.c.in_max) : X[r * in + i];
        // Gives one scale per block of 256 codes, laid out like the pack's rows, so block b of the
        // input meets block b of each output.
        kernels::quant_row_q8(row.data(), kp, q.data(), s.data());
        VisionTower::mv(w, X.data() + r * in, y1.data(), stage.data());
        for (std::size_t o = 0; o < out; ++o) {
          double acc = 0;
          for (std::size_t b = 0; b < nb; ++b) {
            std::int64_t dotq = 0;
            // The integer dot is exact: at most 256 x 128 x 128 = 4194304 per block. Scales differ
            // between blocks, so each block is scaled before it is added. For output 2, block 1,
            // the codes start at 2 x 512 + 256 = 1280 and the weight scale is s[5].
            for (std::size_t i = b * 256; i < (b + 1) * 256; ++i) dotq += std::int64_t(q[i]) * w.pack->q[o * kp + i];
            acc += double(s[b]) * double(w.pack->s[o * nb + b]) * double(dotq);
          }
          if (clamped) acc = std::fmax(std::fmin(acc, double(w.c.out_max)), double(w.c.out_min));
          const float got = Y[r * out + o];
          // The 1e-3 keeps the tolerance above zero for sums near 0: at acc = 0 it is still 1e-8.
          EXPECT_NEAR(got, acc, 1e-5 * (std::fabs(acc) + 1e-3)) << r << " " << o;
          // Quantisation keeps it near the f32 path.
          EXPECT_NEAR(got, y1[o], 0.02) << r << " " << o;
        }
      }
    }
  }
}

TEST_F(GemmaTowerPack, FailuresComeBackAsOutOfMemory) {
  gt::CW w = linear(4, 256, 41);
  ASSERT_TRUE(gt::packCW(w).value_or(false));
  std::vector<float> X(3 * 256, 0.5f), Y(3 * 4);
  pk::testing::failRowStageAt(0);
  auto st = gt::mvB(w, 3, nullptr, X.data(), Y.data());
  // Disarmed before the assertions, because a failing ASSERT returns at once and would leave the
  // hook armed for later tests.
  pk::testing::failRowStageAt(-1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), Err::OutOfMemory);
  // The same call now succeeds, so the failure left the pack usable.
  EXPECT_TRUE(gt::mvB(w, 3, nullptr, X.data(), Y.data()).has_value());

  // A pack failing halfway through a tower's load fails the load.
  ProjFile f(testsupport::generateVisionTower(testsupport::VisionTowerRecipe::tiny()));
  ASSERT_TRUE(f.mf);
  // Fails at the start and again at a later pack. Unlike a declined pack, which leaves a linear in
  // f32, this must reach the caller as an error.
  for (long at : {0L, 5L}) {
    pk::testing::failPackAt(at);
    auto t = VisionTower::load(*f.mf);
    pk::testing::failPackAt(-1);
    ASSERT_FALSE(t.has_value()) << at;
    EXPECT_EQ(t.error(), Err::OutOfMemory);
  }
}

TEST(GemmaTowerNorms, WeightAsStoredAndRowsAlike) {
  const std::size_t L = 37;
  const float eps = 1e-6f;
  std::vector<float> x = randomRows(L, 3, 3.0f), w = randomRows(L, 4);
  double ss = 0;
  for (float v : x) ss += double(v) * double(v);
  // The sum and the root are taken in f64 and rounded to float once; the exact comparisons below
  // depend on that.
  const float inv = float(1.0 / std::sqrt(ss / double(L) + double(eps)));
  std::vector<float> a = x, b = x;
  VisionTower::rmsW(a, w, eps);
  VisionTower::rmsPlain(b, eps);
  for (std::size_t i = 0; i < L; ++i) {
    // The grouping matters: x * (inv * w) can round differently and would fail this exact
    // comparison.
    EXPECT_EQ(a[i], (x[i] * inv) * w[i]) << i;  // no 1 added to the weight
    EXPECT_EQ(b[i], x[i] * inv) << i;
  }
  // A zero weight zeroes the row.
  std::vector<float> zero(L, 0.0f), c = x;
  VisionTower::rmsW(c, zero, eps);
  // Negative inputs may give -0.0, which compares equal to 0.
  for (float v : c) EXPECT_EQ(v, 0.0f);
  // Several rows at once give each row's bits.
  const std::size_t rows = 11;
  std::vector<float> m = randomRows(rows * L, 9, 2.0f), one = m;
  VisionTower::rmsRows(m.data(), rows, L, w, eps);
  for (std::size_t r = 0; r < rows; ++r) {
    VisionTower::rmsW(std::span<float>(one.data() + r * L, L), w, eps);
    for (std::size_t i = 0; i < L; ++i) ASSERT_EQ(m[r * L + i], one[r * L + i]) << r << " " << i;
  }
  std::vector<float> empty;
  // Nothing is checked afterwards: a row of length 0, which has no mean, just has to return.
  VisionTower::rmsPlain(empty, eps);
}

// A null value stands for the variable being unset. The variable and the capture are both in place
// before dumpStats runs, and both end with this function.
std::string dumped(const char* value, std::string_view tag, std::vector<float> v) {
  EnvSet e("ORV_G4_TOWER_DUMP", value);
  StderrCapture cap;
  VisionTower::dumpStats(tag, v);
  return cap.finish();
}

// Being set is what turns the line on: "" and "0" print too. For 1 and -3 the mean is -1, the mean
// of absolute values is 2, and the absent third value prints as 0. A short tag is padded to a
// fixed column, a 30-character one is printed whole, and no values at all give nan means.
TEST(GemmaTowerDump, LineFormat) {
  EXPECT_EQ(dumped(nullptr, "pos_embd", {1.0f, -3.0f}), "");
  const std::string line =
      "ORVDUMP pos_embd                 n=2 mean=-1.000000 amean=2.000000 v0=1.000000 v1=-3.000000 v2=0.000000\n";
  EXPECT_EQ(dumped("", "pos_embd", {1.0f, -3.0f}), line);
  EXPECT_EQ(dumped("0", "pos_embd", {1.0f, -3.0f}), line);
  const std::string tag30(30, 't');
  EXPECT_EQ(dumped("1", tag30, {0.5f}),
            "ORVDUMP " + tag30 + " n=1 mean=0.500000 amean=0.500000 v0=0.500000 v1=0.000000 v2=0.000000\n");
  EXPECT_EQ(dumped("1", "projected", {}),
            "ORVDUMP projected                n=0 mean=nan amean=nan v0=0.000000 v1=0.000000 v2=0.000000\n");
}

TEST(GemmaTowerDump, ConcurrentLinesStayWhole) {
  // Set before the threads start and kept until after the join, so the environment does not change
  // while they read it.
  EnvSet e("ORV_G4_TOWER_DUMP", "1");
  StderrCapture cap;
  // All threads dump the same values, so every line must be identical from " n=" on; only the tags
  // differ.
  const std::vector<float> v = randomRows(4096, 8);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      const std::string tag = "blk" + std::to_string(t) + "_out";
      for (int i = 0; i < 200; ++i) VisionTower::dumpStats(tag, v);
    });
  // Joined before finish, so that all output has been written when it is read back.
  for (auto& t : ts) t.join();
  std::istringstream in(cap.finish());
  std::string line;
  std::size_t count = 0;
  std::string first_tail;
  while (std::getline(in, line)) {
    ++count;
    // A line broken into by another thread would lose this start or the common tail.
    ASSERT_EQ(line.rfind("ORVDUMP blk", 0), 0u) << line;
    const std::string tail = line.substr(line.find(" n="));
    if (first_tail.empty()) first_tail = tail;
    ASSERT_EQ(tail, first_tail);
  }
  // 8 threads x 200 calls = 1600 lines; fewer would mean lines lost or run together.
  EXPECT_EQ(count, 8u * 200);
}

}  // namespace
