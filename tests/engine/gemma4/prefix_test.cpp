// The Gemma4 prefix cache: what is stored (16 tokens and more, not when covered), how much
// is reused (at least 16, at most n - 1, the longest common prefix, the earlier entry on
// ties, only rows of the same element type), least-recently-used replacement, the switch,
// a failed store, and a run continued from reused rows giving the fresh run's logits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "engine/gemma4/fwd.h"
#include "engine/gemma4/prefix.h"
#include "par.h"
#include "support/gemma4_gen.h"
#include "support/tmpdir.h"

namespace {

namespace g4 = engine::gemma4_dense;
using g4::KvCache;
using g4::PrefixCache;
using Ids = std::vector<std::uint32_t>;

Ids seq(std::uint32_t start, std::size_t n) {
  Ids v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(start + static_cast<std::uint32_t>(i));
  return v;
}
Ids cat(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Env {
  explicit Env(const char* name, const char* v) : n(name) {
    if (v) setenv(name, v, 1);
    else unsetenv(name);
  }
  ~Env() { unsetenv(n); }
  const char* n;
};

class Gemma4Prefix : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = testsupport::Gemma4Recipe::tiny();
    r.layers = 6;
    r.pattern = "SSSGSG";
    r.shared_kv = 2;  // two layers without storage of their own
    const std::string path = dir.file("p.gguf");
    ASSERT_TRUE(testsupport::generateGemma4(r).write(path).has_value());
    auto l = testsupport::openGemma4(path);
    ASSERT_TRUE(l.has_value());
    lm = std::move(*l);
  }
  g4::Gemma4Model& m() { return *lm.model; }
  // A cache of the prompt's positions: position p of every own layer holds p + layer / 8.
  KvCache filled(const Ids& toks, std::size_t cap = 64) {
    auto c = KvCache::init(m(), cap);
    EXPECT_TRUE(c.has_value());
    for (std::size_t l = 0; l < m().n_layers; ++l) {
      if (!m().layer[l].k_w) continue;
      const std::size_t kvd = m().layer[l].kvh * m().layer[l].hd;
      std::vector<float> k(kvd), v(kvd);
      for (std::size_t p = 0; p < toks.size(); ++p) {
        std::fill(k.begin(), k.end(), static_cast<float>(p) + static_cast<float>(l) / 8.0f);
        std::fill(v.begin(), v.end(), -static_cast<float>(p));
        c->writeKv(l, p, kvd, k.data(), v.data());
      }
    }
    c->len = toks.size();
    return std::move(*c);
  }
  std::size_t reuse(const Ids& toks) {
    auto c = KvCache::init(m(), toks.size() + 4);
    EXPECT_TRUE(c.has_value());
    const std::size_t got = m().pfx.reuse(*c, toks);
    EXPECT_EQ(c->len, got);
    return got;
  }

  testsupport::TmpDir dir;
  testsupport::Gemma4Loaded lm;
};

TEST_F(Gemma4Prefix, StoreAndReuseTable) {
  PrefixCache& pc = m().pfx;
  const Ids A = seq(10, 17);
  // 15 tokens are never stored; 16 are.
  pc.store(seq(10, 15), filled(seq(10, 15)));
  EXPECT_EQ(pc.size(), 0u);
  EXPECT_EQ(pc.stores(), 0u);
  pc.store(seq(10, 16), filled(seq(10, 16)));
  EXPECT_EQ(pc.size(), 1u);
  EXPECT_EQ(pc.stores(), 1u);
  // An identical 16-token prompt reuses nothing (15 < 16); a longer one reuses all 16.
  EXPECT_EQ(reuse(seq(10, 16)), 0u);
  EXPECT_EQ(reuse(A), 16u);
  EXPECT_EQ(pc.hits(), 1u);
  // A prompt sharing 15 tokens reuses nothing.
  EXPECT_EQ(reuse(cat(seq(10, 15), {99, 100, 101})), 0u);
  // The 17-token prompt is stored; repeating it reuses 16 (n - 1).
  pc.store(A, filled(A));
  EXPECT_EQ(pc.size(), 2u);
  EXPECT_EQ(reuse(A), 16u);
  EXPECT_EQ(reuse(cat(A, {7, 8})), 17u);
  // A covered prompt (a prefix of an entry, or equal to one) changes nothing: no store,
  // no stamp.
  const std::uint64_t lru0 = pc.entryLru(0), lru1 = pc.entryLru(1), stores = pc.stores();
  pc.store(seq(10, 16), filled(seq(10, 16)));
  pc.store(A, filled(A));
  EXPECT_EQ(pc.stores(), stores);
  EXPECT_EQ(pc.entryLru(0), lru0);
  EXPECT_EQ(pc.entryLru(1), lru1);
  // Memory: 4 per token plus keys and values of the own layers.
  std::size_t rows = 0;
  for (std::size_t l = 0; l < m().n_layers; ++l)
    if (m().layer[l].k_w) rows += m().layer[l].kvh * m().layer[l].hd * 4;
  EXPECT_EQ(pc.bytes(), (16 + 17) * (4 + 2 * rows));
  pc.clear();
  EXPECT_EQ(pc.size(), 0u);
  EXPECT_EQ(pc.bytes(), 0u);
  EXPECT_EQ(pc.stores(), stores);  // the counters survive
}

TEST_F(Gemma4Prefix, ReusedRowsAndTies) {
  PrefixCache& pc = m().pfx;
  const Ids A = cat(seq(10, 20), {1, 1, 1});
  const Ids B = cat(seq(10, 20), {2, 2, 2});
  pc.store(A, filled(A));
  pc.store(B, filled(B));
  // Both share 20 tokens with the new prompt: the earlier entry serves.
  const Ids C = cat(seq(10, 20), {3});
  auto c = KvCache::init(m(), 30);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(pc.reuse(*c, C), 20u);
  EXPECT_GT(pc.entryLru(0), pc.entryLru(1));  // the hit refreshed entry 0
  const KvCache want = filled(A);
  for (std::size_t l = 0; l < m().n_layers; ++l) {
    const std::size_t row = m().layer[l].k_w ? m().layer[l].kvh * m().layer[l].hd : 0;
    EXPECT_TRUE(std::equal(c->k[l].begin(), c->k[l].begin() + static_cast<std::ptrdiff_t>(20 * row),
                           want.k[l].begin()))
        << l;
    EXPECT_TRUE(std::equal(c->v[l].begin(), c->v[l].begin() + static_cast<std::ptrdiff_t>(20 * row),
                           want.v[l].begin()))
        << l;
    // Positions from 20 on are untouched.
    if (row) {
      EXPECT_EQ(c->k[l][20 * row], 0.0f);
    }
  }
  // An f16 cache never takes f32 rows.
  {
    Env kv("ORV_G4_KV", "f16");
    auto h = KvCache::init(m(), 30);
    EXPECT_EQ(pc.reuse(*h, C), 0u);
  }
}

TEST_F(Gemma4Prefix, LeastRecentlyUsedIsReplaced) {
  PrefixCache& pc = m().pfx;
  const Ids A = seq(100, 20), B = seq(200, 20), C = seq(300, 20), D = seq(400, 20);
  pc.store(A, filled(A));
  pc.store(B, filled(B));
  // A hit on A makes B the least recently used: C replaces B.
  EXPECT_EQ(reuse(cat(A, {5})), 20u);
  pc.store(C, filled(C));
  EXPECT_EQ(pc.entryTokens(0), A);
  EXPECT_EQ(pc.entryTokens(1), C);
  // Without hits the older insertion goes: D replaces A.
  pc.store(D, filled(D));
  EXPECT_EQ(pc.entryTokens(0), D);
  EXPECT_EQ(pc.entryTokens(1), C);
  EXPECT_EQ(pc.stores(), 4u);
}

TEST_F(Gemma4Prefix, SwitchAndFailedStore) {
  PrefixCache& pc = m().pfx;
  const Ids A = seq(10, 20);
  for (const char* off : {"FALSE", "0"}) {
    Env sw("ORV_G4_PREFIX_CACHE", off);
    EXPECT_FALSE(g4::prefixCacheEnabled());
    pc.store(A, filled(A));
    EXPECT_EQ(pc.size(), 0u);
  }
  {
    Env sw("ORV_G4_PREFIX_CACHE", "no");
    EXPECT_TRUE(g4::prefixCacheEnabled());
    pc.store(A, filled(A));
    EXPECT_EQ(pc.size(), 1u);
    Env off("ORV_G4_PREFIX_CACHE", "false");
    EXPECT_EQ(reuse(cat(A, {1})), 0u);  // read at every call
  }
  // A store whose copies cannot be made leaves the cache as it was.
  const std::uint64_t stores = pc.stores();
  g4::testing::failNextPrefixStore();
  pc.store(seq(50, 20), filled(seq(50, 20)));
  EXPECT_EQ(pc.size(), 1u);
  EXPECT_EQ(pc.stores(), stores);
  EXPECT_EQ(pc.entryTokens(0), A);
}

TEST_F(Gemma4Prefix, ContinuedRunEqualsAFreshOne) {
  // The rows of a stored prompt, reused, give the next positions the logits a fresh run
  // gives (the copy is exact), in f32 and f16 caches.
  const Ids P = seq(300, 24), Q = cat(P, {330, 331, 332});
  for (const char* kv : {"f32", "f16"}) {
    SCOPED_TRACE(kv);
    Env e("ORV_G4_KV", kv);
    m().pfx.clear();
    const auto want = testsupport::runGemma4(m(), Q);
    auto guard = par::ActiveGuard::enter();
    auto f = g4::Fwd::init(m());
    auto c = KvCache::init(m(), P.size());
    ASSERT_TRUE(f && c);
    for (std::uint32_t t : P) f->step(*c, t, {});
    m().pfx.store(P, *c);
    auto d = KvCache::init(m(), Q.size());
    ASSERT_EQ(m().pfx.reuse(*d, Q), P.size());
    std::vector<float> logits(m().vocab);
    for (std::size_t i = P.size(); i < Q.size(); ++i) {
      f->step(*d, Q[i], logits);
      EXPECT_EQ(logits, want[i]) << i;
    }
  }
}

}  // namespace
