// Batched prefill of the Gemma4 layer stack: the chunk plan, last-row and every-row logits
// against the token-by-token step (several model layouts, a chunk crossing the sliding
// window, a layer without its down pack), the state it leaves for the next step, and an
// allocation failure that leaves the cache untouched. The int8 GEMMs form every product
// as the one-row kernels do, so prefill and step agree bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/gemma4/fwd.h"
#include "par.h"
#include "support/gemma4_gen.h"
#include "support/tmpdir.h"

namespace {

namespace g4 = engine::gemma4_dense;
using g4::Fwd;
using g4::KvCache;
using testsupport::Gemma4Recipe;
using testsupport::TmpDir;

// A generated model in the test's directory, with its int8 packs.
struct Model : testsupport::Gemma4File {
  Model(const TmpDir& dir, const Gemma4Recipe& r, const std::string& name) : Gemma4File(dir.file(name + ".gguf"), r) {
    if (lm.model) {
      EXPECT_TRUE(lm.model->buildPacks().has_value());
    }
  }
};

std::vector<std::uint32_t> prompt(std::size_t n, std::uint32_t vocab) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<std::uint32_t>((i * 37 + 11) % vocab));
  return ids;
}

TEST(Gemma4Prefill, ChunkPlan) {
  using C = g4::PrefillChunk;
  auto same = [](const std::vector<C>& a, const std::vector<C>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].start != b[i].start || a[i].rows != b[i].rows || a[i].gemm_rows != b[i].gemm_rows) return false;
    return true;
  };
  constexpr std::size_t K = g4::kPrefillChunk;
  static_assert(K % 2 == 0);
  EXPECT_TRUE(same(g4::prefillChunks(K + 36), {{0, K, K}, {K, 36, 36}}));
  EXPECT_TRUE(same(g4::prefillChunks(K + 1), {{0, K, K}, {K, 1, 2}}));
  EXPECT_TRUE(same(g4::prefillChunks(7), {{0, 7, 8}}));
  EXPECT_TRUE(same(g4::prefillChunks(8), {{0, 8, 8}}));
  EXPECT_TRUE(same(g4::prefillChunks(2 * K + 1), {{0, K, K}, {K, K, K}, {2 * K, 1, 2}}));
}

struct Variant {
  std::string name;
  Gemma4Recipe r;
  std::size_t n;
};

std::vector<Variant> variants() {
  std::vector<Variant> v;
  auto base = Gemma4Recipe::tiny();
  const std::size_t K = g4::kPrefillChunk;
  v.push_back({"a chunk and 36 tokens", base, K + 36});
  {
    auto r = base;
    r.seed = 2;
    v.push_back({"a chunk and 1 token padded to 2", r, K + 1});
  }
  {
    auto r = base;
    r.layers = 6;
    r.pattern = "SSSGSG";
    r.shared_kv = 2;
    r.ple_dim = 256;
    r.global_v = false;
    r.seed = 3;
    v.push_back({"shared key/value, per-layer inputs, keys as values", r, 41});
  }
  {
    auto r = base;
    r.ffn = 320;
    r.wtype = gguf::GgmlType::Q4_0;
    r.seed = 4;
    v.push_back({"no down pack: per-row f32 down", r, 30});
  }
  {
    auto r = base;
    r.n_expert = 4;
    r.top_k = 2;
    r.expert_ffn = 128;
    r.seed = 5;
    v.push_back({"experts, row by row", r, 23});
  }
  {
    // Q4_0 experts: the chunk's rows share each expert row read; 37 rows with top-3 of 5
    // leave some experts with many rows, some with few.
    auto r = base;
    r.n_expert = 5;
    r.top_k = 3;
    r.expert_ffn = 96;
    r.wtype = gguf::GgmlType::Q4_0;
    r.seed = 8;
    v.push_back({"Q4_0 experts, rows per expert", r, 37});
  }
  {
    auto r = base;
    r.window = 5;
    r.seed = 6;
    v.push_back({"window 5 inside the chunk", r, 17});
  }
  return v;
}

TEST(Gemma4Prefill, MatchesTheTokenStep) {
  TmpDir dir;
  int idx = 0;
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    Model md(dir, v.r, "v" + std::to_string(idx++));
    ASSERT_TRUE(md.lm.model);
    auto& m = md.m();
    ASSERT_TRUE(m.packs);
    EXPECT_EQ(m.packs->layer[0].down.has_value(), v.r.ffn % 256 == 0);
    const auto ids = prompt(v.n, static_cast<std::uint32_t>(m.vocab));
    auto with_next = ids;
    with_next.push_back(9);
    const auto want = testsupport::runGemma4(m, with_next);  // want[i]: after token i

    auto guard = par::ActiveGuard::enter();
    auto f = Fwd::init(m);
    ASSERT_TRUE(f.has_value());
    // Last-row logits, then one step more.
    auto c = KvCache::init(m, v.n + 1);
    ASSERT_TRUE(c.has_value());
    std::vector<float> last(m.vocab), next(m.vocab);
    ASSERT_TRUE(f->prefill(*c, ids, last).has_value());
    EXPECT_EQ(c->len, v.n);
    // The chunk's GEMMs form each product exactly as the one-row kernels do: same bits.
    EXPECT_EQ(last, want[v.n - 1]);
    f->step(*c, 9, next);
    EXPECT_EQ(c->len, v.n + 1);
    EXPECT_EQ(next, want[v.n]);

    // Every row's logits, each within the soft cap.
    auto c2 = KvCache::init(m, v.n);
    ASSERT_TRUE(c2.has_value());
    std::vector<float> all(v.n * m.vocab);
    ASSERT_TRUE(f->prefillLogitsAll(*c2, ids, all.data()).has_value());
    for (std::size_t i = 0; i < v.n; ++i) {
      const std::span<const float> row(all.data() + i * m.vocab, m.vocab);
      ASSERT_TRUE(std::equal(row.begin(), row.end(), want[i].begin())) << "row " << i;
      for (float z : row) ASSERT_LE(std::fabs(z), m.softcap);
    }
  }
}

TEST(Gemma4Prefill, ChunkAcrossTheSlidingWindow) {
  // Window 512: a chunk starting at position 500 has rows whose sliding layers drop the
  // earliest positions (row j sees max(0, 500 + j + 1 - 512) .. 500 + j).
  TmpDir dir;
  auto r = Gemma4Recipe::tiny();
  r.window = 512;
  r.seed = 7;
  Model md(dir, r, "w");
  ASSERT_TRUE(md.lm.model);
  auto& m = md.m();
  const auto ids = prompt(530, static_cast<std::uint32_t>(m.vocab));
  auto guard = par::ActiveGuard::enter();
  auto f = Fwd::init(m);
  auto stepped = KvCache::init(m, ids.size()), batched = KvCache::init(m, ids.size());
  ASSERT_TRUE(f && stepped && batched);
  std::vector<float> logits(m.vocab);
  // The same first 500 positions in both caches, then positions 500 .. 529 token by token
  // in one and as one chunk in the other.
  ASSERT_TRUE(f->prefill(*stepped, std::span(ids).first(500), logits).has_value());
  ASSERT_TRUE(f->prefill(*batched, std::span(ids).first(500), logits).has_value());
  std::vector<float> all(30 * m.vocab);
  ASSERT_TRUE(f->prefillLogitsAll(*batched, std::span(ids).subspan(500), all.data()).has_value());
  EXPECT_EQ(batched->len, 530u);
  for (std::size_t j = 0; j < 30; ++j) {
    f->step(*stepped, ids[500 + j], logits);
    EXPECT_TRUE(std::equal(logits.begin(), logits.end(), all.begin() + static_cast<std::ptrdiff_t>(j * m.vocab)))
        << j;
  }
}

TEST(Gemma4Prefill, AllocationFailureLeavesTheCache) {
  TmpDir dir;
  Model md(dir, Gemma4Recipe::tiny(), "a");
  ASSERT_TRUE(md.lm.model);
  auto& m = md.m();
  const auto ids = prompt(40, static_cast<std::uint32_t>(m.vocab));
  auto guard = par::ActiveGuard::enter();
  auto f = Fwd::init(m);
  auto c = KvCache::init(m, 80);
  ASSERT_TRUE(f && c);
  std::vector<float> logits(m.vocab);
  ASSERT_TRUE(f->prefill(*c, std::span(ids).first(20), logits).has_value());
  const KvCache before = [&] {
    auto copy = KvCache::init(m, 80);
    for (std::size_t l = 0; l < m.n_layers; ++l) {
      copy->k[l] = c->k[l];
      copy->v[l] = c->v[l];
    }
    copy->len = c->len;
    return std::move(*copy);
  }();
  g4::testing::failNextPrefillAlloc();
  auto st = f->prefill(*c, std::span(ids).subspan(20), logits);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), Err::OutOfMemory);
  EXPECT_EQ(c->len, 20u);
  for (std::size_t l = 0; l < m.n_layers; ++l) {
    EXPECT_EQ(c->k[l], before.k[l]) << l;
    EXPECT_EQ(c->v[l], before.v[l]) << l;
  }
  // The next call works again and continues where the cache stands.
  ASSERT_TRUE(f->prefill(*c, std::span(ids).subspan(20), logits).has_value());
  EXPECT_EQ(c->len, 40u);
  EXPECT_EQ(logits, testsupport::runGemma4(m, ids).back());
}

}  // namespace
