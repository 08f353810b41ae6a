// The spark prefill: 64-row chunks through the int8 packs against token-by-token steps,
// the padding row of an odd chunk kept out of the cache, a prefill that continues after
// positions copied in by the prefix cache, and the path without packs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/spark/engine.h"
#include "engine/spark/fixture.h"
#include "support/nemotron_ref.h"

namespace {

using namespace sparkfix;

// Largest |a - b| over the largest |b|.
double rel(const float* a, const float* b, std::size_t n) {
  double mx = 0, err = 0;
  for (std::size_t i = 0; i < n; ++i) {
    mx = std::max(mx, std::fabs(static_cast<double>(b[i])));
    err = std::max(err, std::fabs(static_cast<double>(a[i]) - b[i]));
  }
  return mx > 0 ? err / mx : err;
}

// Every key and value element of an engine set to NaN, so a position that is read or
// kept without having been written shows.
void poison(Engine& e) {
  std::fill_n(e.kv_k.data(), e.kv_k.size(), std::numeric_limits<float>::quiet_NaN());
  std::fill_n(e.kv_v.data(), e.kv_v.size(), std::numeric_limits<float>::quiet_NaN());
}

bool written(const Engine& e, std::size_t l, std::size_t pos) {
  const std::size_t w = e.model().d.kv_w;
  for (std::size_t i = 0; i < w; ++i)
    if (std::isnan(e.keys(l, pos)[i]) || std::isnan(e.values(l, pos)[i])) return false;
  return true;
}

TEST(SparkPrefill, ChunksAgreeWithSteps) {
  Rig rig(kquants(), true);
  const auto& d = rig.model().d;
  for (std::size_t n : {1u, 3u, 65u}) {
    const auto ids = prompt(n, static_cast<std::uint32_t>(n));
    Engine step = rig.engine(n + 1), pre = rig.engine(n + 1);
    poison(pre);
    std::vector<float> want(kVocab), got(kVocab);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(step.stepInner(ids[i], i + 1 == n ? want.data() : nullptr));
    ASSERT_TRUE(pre.prefill(ids, got.data()));
    EXPECT_EQ(pre.n_past, n);
    if (n == 1) {
      EXPECT_EQ(got, want);  // one token is one step
    } else {
      EXPECT_LT(rel(got.data(), want.data(), kVocab), 0.06) << n;
    }
    for (std::size_t l = 0; l < d.layers; ++l) {
      for (std::size_t p = 0; p < n; ++p) {
        ASSERT_TRUE(written(pre, l, p)) << n << " " << l << " " << p;
        EXPECT_LT(rel(pre.keys(l, p), step.keys(l, p), d.kv_w), 0.1) << n << " " << l << " " << p;
      }
      // The zero row that pads an odd chunk never reaches the cache.
      EXPECT_FALSE(written(pre, l, n)) << n << " " << l;
    }
  }
}

TEST(SparkPrefill, WithoutLogitsOnlyTheCacheMoves) {
  Rig rig(SparkRecipe::tiny(), true);
  Engine e = rig.engine(8);
  std::vector<float> logits(kVocab, 3.0f);
  ASSERT_TRUE(e.prefill(prompt(5), nullptr));
  EXPECT_EQ(e.n_past, 5u);
  EXPECT_EQ(logits, std::vector<float>(kVocab, 3.0f));
  ASSERT_TRUE(e.prefill({}, logits.data()));
  EXPECT_EQ(e.n_past, 5u);
  EXPECT_EQ(logits, std::vector<float>(kVocab, 3.0f));
}

TEST(SparkPrefill, ContinuesFromPositionsCopiedIn) {
  // A prefill after 40 positions came from the prefix cache gives the bits of a prefill
  // that ran those 40 positions itself, and stays close to one pass over the prompt.
  Rig rig(SparkRecipe::tiny(), true);
  const auto ids = prompt(70, 3);
  const std::span<const std::uint32_t> all(ids);
  std::vector<float> whole(kVocab), split(kVocab), reused(kVocab);
  Engine a = rig.engine(70);
  ASSERT_TRUE(a.prefill(all, whole.data()));
  Engine b = rig.engine(70);
  ASSERT_TRUE(b.prefill(all.first(40), nullptr));
  rig.model().pfx.store(all.first(40), b);
  ASSERT_TRUE(b.prefill(all.subspan(40), split.data()));
  Engine c = rig.engine(70);
  poison(c);
  ASSERT_EQ(rig.model().pfx.reuse(all, c), 40u);
  EXPECT_EQ(c.n_past, 40u);
  ASSERT_TRUE(c.prefill(all.subspan(40), reused.data()));
  EXPECT_EQ(c.n_past, 70u);
  EXPECT_EQ(reused, split);
  EXPECT_EQ(split, whole);  // rows are quantised and multiplied one by one: chunking does not matter
}

TEST(SparkPrefill, WithoutPacksStepByStep) {
  Rig rig(SparkRecipe::tiny(), false);
  const auto ids = prompt(10);
  Engine e = rig.engine(10);
  std::vector<float> got(kVocab);
  ASSERT_TRUE(e.prefill(ids, got.data()));
  EXPECT_EQ(e.n_past, 10u);
  EXPECT_EQ(got, testsupport::runSpark(rig.model(), ids).back());
}

TEST(SparkPrefill, FailuresReturnTheirError) {
  // Packs cannot be built without ffn_up, so the model runs on raw rows and the step
  // reports the missing weight; attn_gate is never packed, so a packed model reports it
  // from the chunked path.
  {
    GenModel m = generated(SparkRecipe::tiny());
    m.eraseTensor("blk.1.ffn_up.weight");
    Rig rig(m, false);
    Engine e = rig.engine(4);
    std::vector<float> logits(kVocab);
    EXPECT_EQ(e.prefill(prompt(3), logits.data()).error(), Err::MissingTensor);
  }
  GenModel m = generated(SparkRecipe::tiny());
  m.eraseTensor("blk.2.attn_gate.weight");
  Rig rig(m, true);
  ASSERT_NE(rig.model().packs, nullptr);
  Engine e = rig.engine(4);
  std::vector<float> logits(kVocab);
  EXPECT_EQ(e.prefill(prompt(3), logits.data()).error(), Err::MissingTensor);
  // An id past the embedding.
  Engine f = rig.engine(4);
  EXPECT_EQ(f.prefill(std::vector<std::uint32_t>{5, static_cast<std::uint32_t>(kVocab)}, nullptr).error(),
            Err::InvalidData);
}

}  // namespace
