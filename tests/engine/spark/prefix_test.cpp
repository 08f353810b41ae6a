// The spark prefix cache on engines whose caches hold marked values: thresholds, the
// longest match (lower slot on ties), the copy into a fresh engine, coverage, least
// recently used replacement with hits refreshing, the switch and the byte count.
#include <gtest/gtest.h>

#include "engine/spark/engine.h"
#include "engine/spark/fixture.h"

namespace {

using namespace sparkfix;
using engine::spark::PrefixCache;

struct PfxRig {
  Rig rig{SparkRecipe::tiny(), false};
  PrefixCache& pfx() { return rig.model().pfx; }

  // An engine whose first toks.size() positions look filled: element i of block l,
  // position p holds a value made of the tag, l, p and i.
  Engine filled(const std::vector<std::uint32_t>& toks, float tag) {
    Engine e = rig.engine(toks.size() + 8);
    for (std::size_t l = 0; l < e.model().d.layers; ++l)
      for (std::size_t p = 0; p < toks.size(); ++p)
        for (std::size_t i = 0; i < e.model().d.kv_w; ++i) {
          e.keys(l, p)[i] = tag + static_cast<float>(l * 100000 + p * 300 + i);
          e.values(l, p)[i] = -e.keys(l, p)[i];
        }
    e.n_past = toks.size();
    return e;
  }
  void store(const std::vector<std::uint32_t>& toks, float tag) { pfx().store(toks, filled(toks, tag)); }
  std::size_t reuse(const std::vector<std::uint32_t>& toks, Engine* out = nullptr) {
    Engine e = rig.engine(toks.size());
    const std::size_t n = pfx().reuse(toks, e);
    EXPECT_EQ(e.n_past, n);
    if (out) *out = std::move(e);
    return n;
  }
  std::vector<std::size_t> lengths() {
    std::vector<std::size_t> v;
    for (std::size_t i = 0; i < pfx().len; ++i) v.push_back(pfx().entries[i].toks.size());
    return v;
  }
};

std::vector<std::uint32_t> cat(std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SparkPrefix, ThresholdsAndTheCopy) {
  PfxRig r;
  r.store(prompt(15), 0);
  EXPECT_EQ(r.pfx().len, 0u);
  const auto P = prompt(100, 1);
  r.store(P, 0.5f);
  EXPECT_EQ(r.lengths(), std::vector<std::size_t>{100});
  // The same prompt again: all but its last token.
  Engine e = r.rig.engine(1);
  ASSERT_EQ(r.reuse(P, &e), 99u);
  const auto& d = r.rig.model().d;
  for (std::size_t l = 0; l < d.layers; ++l) {
    EXPECT_EQ(e.keys(l, 98)[7], 0.5f + static_cast<float>(l * 100000 + 98 * 300 + 7));
    EXPECT_EQ(e.values(l, 0)[d.kv_w - 1], -(0.5f + static_cast<float>(l * 100000 + d.kv_w - 1)));
  }
  EXPECT_EQ(r.pfx().hits, 1u);
  // 15 matching tokens are not enough; 16 are.
  auto Q = P;
  Q[15] += 1;
  EXPECT_EQ(r.reuse(Q), 0u);
  Q = P;
  Q[16] += 1;
  EXPECT_EQ(r.reuse(Q), 16u);
  // Prompts of fewer than two tokens never look.
  EXPECT_EQ(r.reuse({P[0]}), 0u);
  // A prefix of a stored prompt is covered and not stored again.
  r.store(std::vector<std::uint32_t>(P.begin(), P.begin() + 50), 9);
  EXPECT_EQ(r.lengths(), std::vector<std::size_t>{100});
  EXPECT_EQ(r.pfx().stores, 1u);
}

TEST(SparkPrefix, ExtendingAPromptMakesASecondEntry) {
  PfxRig r;
  const auto P = prompt(100, 2);
  r.store(P, 0);
  const auto L = cat(P, prompt(200, 3));
  EXPECT_EQ(r.reuse(L), 100u);
  r.store(L, 0);
  EXPECT_EQ(r.lengths(), (std::vector<std::size_t>{100, 300}));
  // Both share 40 tokens with a new prompt: the lower slot serves it.
  const auto S = cat(std::vector<std::uint32_t>(P.begin(), P.begin() + 40), prompt(10, 9));
  const std::uint64_t lru0 = r.pfx().entries[0].lru, lru1 = r.pfx().entries[1].lru;
  EXPECT_EQ(r.reuse(S), 40u);
  EXPECT_GT(r.pfx().entries[0].lru, lru0);
  EXPECT_EQ(r.pfx().entries[1].lru, lru1);
  // The longer match wins over the lower slot.
  EXPECT_EQ(r.reuse(cat(L, {7})), 300u);
}

TEST(SparkPrefix, FourEntriesLeastRecentlyUsedGoesFirst) {
  PfxRig r;
  std::vector<std::vector<std::uint32_t>> p;
  for (std::uint32_t s = 0; s < 7; ++s) p.push_back(prompt(20, 10 + s));
  for (int i = 0; i < 4; ++i) r.store(p[i], 0);
  EXPECT_EQ(r.pfx().len, 4u);
  // Nothing hit: the fifth replaces the first stored.
  r.store(p[4], 0);
  EXPECT_EQ(r.pfx().entries[0].toks, p[4]);
  // A hit on the second keeps it; the third goes next.
  EXPECT_EQ(r.reuse(cat(p[1], {1})), 20u);
  r.store(p[5], 0);
  EXPECT_EQ(r.pfx().entries[1].toks, p[1]);
  EXPECT_EQ(r.pfx().entries[2].toks, p[5]);
  r.store(p[6], 0);
  EXPECT_EQ(r.pfx().entries[3].toks, p[6]);
  EXPECT_EQ(r.pfx().stores, 7u);
  EXPECT_EQ(r.pfx().len, 4u);
}

TEST(SparkPrefix, SwitchAndBytes) {
  const auto P = prompt(30, 4);
  for (const char* v : {"0", "0off"}) {
    PfxRig r;
    r.store(P, 0);
    EnvVar off("ORV_SPARK_PREFIX_CACHE", v);
    EXPECT_EQ(r.reuse(cat(P, {5})), 0u) << v;
    r.store(prompt(40, 5), 0);
    EXPECT_EQ(r.pfx().len, 1u) << v;
  }
  PfxRig r;
  EnvVar on("ORV_SPARK_PREFIX_CACHE", "1");
  r.store(P, 0);
  r.store(prompt(17, 6), 0);
  const auto& d = r.rig.model().d;
  EXPECT_EQ(r.pfx().bytes(), 4 * (30 + 17 + 2 * d.layers * (30 + 17) * d.kv_w));
  r.pfx().clear();
  EXPECT_EQ(r.pfx().len, 0u);
  EXPECT_EQ(r.pfx().bytes(), 0u);
}

}  // namespace
