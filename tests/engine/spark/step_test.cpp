// The spark decode step against an independent f64 reference on each route of the
// weight products (raw rows, int8 packs, interleaved copies, and the forced int8 decode),
// and the attention rules in isolation: the sliding window, grouped key/value heads,
// position 0, and the rotation of full blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/spark/engine.h"
#include "engine/spark/fixture.h"
#include "support/nemotron_ref.h"
#include "support/spark_ref.h"

namespace {

using namespace sparkfix;
using testsupport::SparkRef;

// Logits of stepInner after each token against the reference, worst relative error.
double worstStepError(Rig& rig, const std::vector<std::uint32_t>& ids) {
  SparkRef ref(*rig.lm.file);
  const auto got = testsupport::runSpark(rig.model(), ids);
  double worst = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::vector<double> want = ref.step(ids[i]);
    worst = std::max(worst, testsupport::relErr(got[i], want));
  }
  return worst;
}

TEST(SparkStep, NearTheReferenceOnEveryRoute) {
  const auto ids = prompt(4);
  struct Case {
    std::string name;
    SparkRecipe r;
    bool packs;
    std::optional<std::string> il;
    bool force_int8;
    double tol;
  };
  SparkRecipe mixed = kquants();
  mixed.down_type = gguf::GgmlType::Q8_0;  // no interleaved down projection
  SparkRecipe one_il = kquants();
  one_il.up_type = gguf::GgmlType::Q8_0;  // gate interleaved, up on its int8 pack
  SparkRecipe wide = SparkRecipe::tiny();
  wide.heads = 16;
  wide.kv = 4;
  SparkRecipe f16 = SparkRecipe::tiny();
  f16.wtype = gguf::GgmlType::F16;  // the dequantising raw product
  const Case cases[] = {
      {"raw Q8_0", SparkRecipe::tiny(), false, std::nullopt, false, 0.05},
      {"raw F16 (no activation rounding)", f16, false, std::nullopt, false, 1e-5},
      {"raw Q4_K", kquants(), false, std::nullopt, false, 0.05},
      {"int8 packs", SparkRecipe::tiny(), true, std::nullopt, false, 0.06},
      {"int8 packs, 16 heads on 4", wide, true, std::nullopt, false, 0.06},
      {"interleaved", kquants(), true, std::nullopt, false, 0.06},
      {"interleaved with a Q8_0 down projection", mixed, true, std::nullopt, false, 0.06},
      {"interleaved gate beside an int8 up", one_il, true, std::nullopt, false, 0.06},
      {"interleaved switched off", kquants(), true, "0", false, 0.06},
      {"int8 forced over interleaved", kquants(), true, std::nullopt, true, 0.06},
  };
  for (const Case& c : cases) {
    EnvVar il("ORV_SPARK_IL", c.il);
    Rig rig(c.r, c.packs);
    rig.model().force_int8_decode = c.force_int8;
    const double err = worstStepError(rig, ids);
    EXPECT_LT(err, c.tol) << c.name;
    EXPECT_GT(err, 0.0) << c.name;
  }
}

TEST(SparkStep, RoutesTakeWhatTheyName) {
  // The same packed model through the three routes. The interleaved copies give the bits
  // of the raw-block kernels on the file's own rows; the int8 packs differ (so they
  // really ran) but stay close.
  Rig rig(kquants(), true);
  const auto ids = prompt(3);
  const auto il = testsupport::runSpark(rig.model(), ids);
  rig.model().force_int8_decode = true;
  const auto i8 = testsupport::runSpark(rig.model(), ids);
  rig.model().force_int8_decode = false;
  auto packs = std::move(rig.model().packs);
  const auto raw = testsupport::runSpark(rig.model(), ids);
  rig.model().packs = std::move(packs);
  EXPECT_EQ(il, raw);
  EXPECT_NE(i8.back(), raw.back());
  const std::vector<double> want(raw.back().begin(), raw.back().end());
  EXPECT_LT(testsupport::relErr(i8.back(), want), 0.06);
}

TEST(SparkStep, WithoutLogitsTheCacheStillAdvances) {
  Rig rig(SparkRecipe::tiny(), true);
  Engine e = rig.engine(4);
  std::vector<float> logits(kVocab, 7.0f);
  ASSERT_TRUE(e.stepInner(20, nullptr));
  EXPECT_EQ(e.n_past, 1u);
  EXPECT_EQ(logits, std::vector<float>(kVocab, 7.0f));
  ASSERT_TRUE(e.stepInner(21, logits.data()));
  EXPECT_EQ(e.n_past, 2u);
  // The logits after two tokens equal a run that asked for them at both.
  const auto both = testsupport::runSpark(rig.model(), {20, 21});
  EXPECT_EQ(logits, both[1]);
  // An id past the embedding is refused before anything is written.
  EXPECT_EQ(e.stepInner(static_cast<std::uint32_t>(kVocab), logits.data()).error(), Err::InvalidData);
  EXPECT_EQ(e.n_past, 2u);
}

// ---- attention in isolation ------------------------------------------------------------

// An engine whose cache holds chosen keys and values for block l.
struct AttnRig {
  Rig rig;
  Engine e;
  explicit AttnRig(const SparkRecipe& r, std::size_t ctx) : rig(r, false), e(rig.engine(ctx)) {}
  const engine::spark::Dims& d() { return rig.model().d; }
  void fill(std::size_t l, std::size_t positions, const std::function<float(std::size_t pos, std::size_t i)>& k,
            const std::function<float(std::size_t pos, std::size_t i)>& v) {
    for (std::size_t p = 0; p < positions; ++p)
      for (std::size_t i = 0; i < d().kv_w; ++i) {
        e.keys(l, p)[i] = k(p, i);
        e.values(l, p)[i] = v(p, i);
      }
  }
};

TEST(SparkAttention, SlidingWindowAtPosition600) {
  AttnRig a(SparkRecipe::tiny(), 601);
  const std::size_t kq = a.d().q_w;
  std::vector<float> q(kq, 1.0f), out(kq), sc(601);
  // Every key scores 0 except position 88, which would win all the weight if the
  // window reached it; each value holds its position.
  for (std::size_t l : {0u, 3u}) {
    a.fill(l, 601, [](std::size_t p, std::size_t) { return p == 88 ? 1.0f : 0.0f; },
           [](std::size_t p, std::size_t) { return static_cast<float>(p); });
  }
  a.e.attendHead(0, 600, q.data(), 0, out.data(), sc.data());
  // Positions 89 .. 600 with equal weights.
  EXPECT_NEAR(out[0], (89.0 + 600.0) / 2.0, 1e-3);
  // Block 3 attends to every position; position 88 scores 256 / 16 = 16 and dominates.
  a.e.attendHead(3, 600, q.data(), 0, out.data(), sc.data());
  EXPECT_NEAR(out[0], 88.0, 0.5);
  // At 511 the window still starts at 0.
  a.fill(0, 512, [](std::size_t, std::size_t) { return 0.0f; }, [](std::size_t p, std::size_t) { return p == 0 ? 512.0f : 0.0f; });
  a.e.attendHead(0, 511, q.data(), 0, out.data(), sc.data());
  EXPECT_NEAR(out[0], 1.0, 1e-4);
}

TEST(SparkAttention, SixteenQueryHeadsShareFourKeyValueHeads) {
  SparkRecipe r = SparkRecipe::tiny();
  r.heads = 16;
  r.kv = 4;
  AttnRig a(r, 3);
  a.fill(0, 3, [](std::size_t, std::size_t) { return 0.0f; },
         [](std::size_t, std::size_t i) { return static_cast<float>(i / 256); });
  std::vector<float> q(a.d().q_w, 0.5f), out(a.d().q_w), sc(3);
  for (std::size_t h = 0; h < 16; ++h) {
    a.e.attendHead(0, 2, q.data(), h, out.data(), sc.data());
    EXPECT_NEAR(out[h * 256], static_cast<float>(h / 4), 1e-5) << h;
    EXPECT_NEAR(out[h * 256 + 255], static_cast<float>(h / 4), 1e-5) << h;
  }
}

TEST(SparkAttention, PositionZeroGivesTheValueHead) {
  SparkRecipe r = SparkRecipe::tiny();
  r.heads = 4;
  r.kv = 2;
  AttnRig a(r, 1);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  a.fill(2, 1, [&](std::size_t, std::size_t) { return u(rng); }, [&](std::size_t, std::size_t) { return u(rng); });
  std::vector<float> q(a.d().q_w), out(a.d().q_w), sc(1);
  for (float& v : q) v = u(rng);
  for (std::size_t h = 0; h < 4; ++h) {
    a.e.attendHead(2, 0, q.data(), h, out.data(), sc.data());
    for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(out[h * 256 + i], a.e.values(2, 0)[(h / 2) * 256 + i]);
  }
}

TEST(SparkAttention, FullBlocksRotateOnlyTheFirst64Values) {
  Rig rig(SparkRecipe::tiny(), false);
  Engine e = rig.engine(8);
  const auto& d = rig.model().d;
  std::vector<float> before(d.qkv_w), v;
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<float>(i % 97) * 0.01f + 0.5f;
  for (std::size_t l : {2u, 3u}) {
    v = before;
    e.ropeAppendOne(l, 5, v.data());
    for (std::size_t h = 0; h < d.heads + d.kv_heads; ++h) {
      const std::size_t changed = l == 3 ? 64 : 256;
      for (std::size_t i = 0; i < 256; ++i) {
        const std::size_t at = h * 256 + i;
        if (i < changed) EXPECT_NE(v[at], before[at]) << l << " " << h << " " << i;
        else EXPECT_EQ(v[at], before[at]) << l << " " << h << " " << i;
      }
    }
    // Keys and values went into the cache at position 5; values are not rotated.
    EXPECT_EQ(std::vector<float>(e.keys(l, 5), e.keys(l, 5) + d.kv_w),
              std::vector<float>(v.begin() + d.q_w, v.begin() + d.q_w + d.kv_w));
    EXPECT_EQ(std::vector<float>(e.values(l, 5), e.values(l, 5) + d.kv_w),
              std::vector<float>(before.begin() + d.q_w + d.kv_w, before.end()));
  }
}

}  // namespace
