// The Gemma4 mixture-of-experts block: the router's choices and weights, the Q4_0 fast
// path against the general path, and whole expert models against the f64 reference
// (general and fast expert paths, a plain first layer, packs, a dense down product
// without its pack).
#include <gtest/gtest.h>

#include <cmath>

#include "engine/gemma4/fwd.h"
#include "engine/gemma4/moe.h"
#include "env.h"
#include "par.h"
#include "support/gemma4_gen.h"
#include "support/gemma4_ref.h"
#include "support/hybrid_ref.h"
#include "support/tmpdir.h"

namespace {

namespace moe = engine::gemma4_moe;
using engine::gemma4_dense::Fwd;
using testsupport::Gemma4Recipe;
using testsupport::TmpDir;

const std::vector<std::uint32_t> kIds = {2, 105, 300, 301, 7, 350, 320, 106, 107, 330, 312, 318, 305};

TEST(Gemma4Router, ChoicesAndWeights) {
  struct Case {
    std::string name;
    std::vector<float> logits;
    std::size_t k;
    std::vector<std::uint32_t> idx;
  };
  const Case cases[] = {
      {"ties go to the lower index", {0.0f, 5.0f, 5.0f, 1.0f}, 1, {1}},
      {"ties, two chosen in index order", {2.0f, 2.0f, 2.0f, 2.0f}, 2, {0, 1}},
      {"descending probability", {0.1f, 3.0f, -1.0f, 2.0f, 0.5f}, 3, {1, 3, 4}},
      {"k equals the expert count", {1.0f, 0.0f, 2.0f}, 3, {2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> scratch(c.logits.size());
    const moe::Routed r = moe::route(c.k, c.logits, scratch);
    ASSERT_EQ(r.n, c.k);
    for (std::size_t t = 0; t < c.k; ++t) EXPECT_EQ(r.idx[t], c.idx[t]) << t;
    // The weights are the chosen softmax probabilities over their own sum.
    float sum = 0.0f;
    for (std::size_t t = 0; t < c.k; ++t) sum += scratch[r.idx[t]];
    for (std::size_t t = 0; t < c.k; ++t) EXPECT_EQ(r.w[t], scratch[r.idx[t]] / sum);
  }
  // k = 1: the single weight is exactly 1, whatever the logits.
  for (const std::vector<float>& l : {std::vector<float>{0.3f, -7.0f, 2.5f, 2.4f}, std::vector<float>(1024, -1.0f)}) {
    std::vector<float> scratch(l.size());
    const moe::Routed r = moe::route(1, l, scratch);
    EXPECT_EQ(r.w[0], 1.0f);
  }
  // The softmax is over every expert, in f32, largest logit first subtracted.
  std::vector<float> l = {0.0f, std::log(3.0f)}, scratch(2);
  (void)moe::route(1, l, scratch);
  EXPECT_NEAR(scratch[0], 0.25f, 1e-7);
  EXPECT_NEAR(scratch[1], 0.75f, 1e-7);
}

// A generated model in the test's directory.
struct Model : testsupport::Gemma4File {
  Model(const TmpDir& dir, const Gemma4Recipe& r, const std::string& name) : Gemma4File(dir.file(name + ".gguf"), r) {}
};

Gemma4Recipe expertRecipe(gguf::GgmlType t, std::uint64_t seed) {
  auto r = Gemma4Recipe::tiny();
  r.n_expert = 6;
  r.top_k = 2;
  r.expert_ffn = 128;
  r.wtype = t;
  r.seed = seed;
  return r;
}

TEST(Gemma4Experts, FastPathEqualsGeneralPath) {
  // Q4_0 experts at a width of 256: the fast path forms the products from q8 activations,
  // the general path from dequantised f32 rows; both mix the same experts in the same order.
  TmpDir dir;
  Model md(dir, expertRecipe(gguf::GgmlType::Q4_0, 41), "fast");
  ASSERT_TRUE(md.lm.model);
  const auto& m = *md.lm.model;
  auto guard = par::ActiveGuard::enter();
  auto f = Fwd::init(m);
  ASSERT_TRUE(f.has_value());
  for (std::size_t i = 0; i < m.dim; ++i) f->x[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
  double worst = 0.0, scale = 0.0;
  for (std::size_t li = 0; li < m.n_layers; ++li) {
    f->moeFfn(m.layer[li], li);
    const std::vector<float> fast = f->down;
    engine::gemma4_dense::testing::expertsGeneralPath(true);
    f->moeFfn(m.layer[li], li);
    engine::gemma4_dense::testing::expertsGeneralPath(false);
    for (std::size_t i = 0; i < m.dim; ++i) {
      worst = std::max(worst, std::fabs(static_cast<double>(fast[i]) - f->down[i]));
      scale = std::max(scale, std::fabs(static_cast<double>(f->down[i])));
    }
  }
  EXPECT_GT(scale, 0.1);
  EXPECT_LT(worst / scale, 2e-2);
}

TEST(Gemma4Experts, ModelsMatchTheReference) {
  struct Variant {
    std::string name;
    Gemma4Recipe r;
    bool packs;
    double tol;
  };
  std::vector<Variant> vs;
  vs.push_back({"Q8_0 experts, general path", expertRecipe(gguf::GgmlType::Q8_0, 51), false, 1e-5});
  vs.push_back({"Q4_0 experts, fast path", expertRecipe(gguf::GgmlType::Q4_0, 52), false, 3e-2});
  {
    auto r = expertRecipe(gguf::GgmlType::F16, 53);
    r.moe_first_dense = true;
    r.top_k = 1;
    vs.push_back({"plain first layer, one expert", r, false, 1e-5});
  }
  vs.push_back({"int8 packs", expertRecipe(gguf::GgmlType::Q8_0, 54), true, 5e-2});
  {
    auto r = expertRecipe(gguf::GgmlType::Q4_0, 55);
    r.ffn = 320;  // no down pack: the dense down product takes the fused Q4_0 way
    vs.push_back({"Q4_0 dense down without its pack", r, true, 5e-2});
  }
  TmpDir dir;
  int i = 0;
  for (const Variant& v : vs) {
    SCOPED_TRACE(v.name);
    Model md(dir, v.r, "m" + std::to_string(i++));
    ASSERT_TRUE(md.lm.model);
    auto& m = *md.lm.model;
    if (v.packs) {
      ASSERT_TRUE(m.buildPacks().has_value());
      ASSERT_TRUE(m.packs);
      EXPECT_EQ(m.packs->layer[0].down.has_value(), v.r.ffn % 256 == 0);
    }
    EXPECT_EQ(m.layer[0].isMoe(), !v.r.moe_first_dense);
    testsupport::Gemma4Ref ref(*md.lm.file);
    EXPECT_LT(testsupport::worstRelative(testsupport::runGemma4(m, kIds), ref.run(kIds)), v.tol);
  }
}

TEST(Gemma4Experts, RawBlockDenseBranch) {
  // W4 "on" (or the interleaved copies): the dense branch of an expert layer multiplies
  // Q4_0 weights from their blocks; the model stays near the reference.
  TmpDir dir;
  Model md(dir, expertRecipe(gguf::GgmlType::Q4_0, 56), "w4");
  ASSERT_TRUE(md.lm.model);
  testsupport::Gemma4Ref ref(*md.lm.file);
  const auto want = ref.run(kIds);
  for (const char* var : {"ORV_G4_W4", "ORV_G4_Q4IL"}) {
    SCOPED_TRACE(var);
    setenv(var, "on", 1);
    env::resetForTests();
    auto& m = *md.lm.model;
    ASSERT_TRUE(m.buildPacks().has_value());
    EXPECT_LT(testsupport::worstRelative(testsupport::runGemma4(m, kIds), want), 3e-2);
    unsetenv(var);
    env::resetForTests();
  }
}

}  // namespace
