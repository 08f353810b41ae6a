// Soft-token rows through the Gemma4 layers: stepSpan (the rows of one picture, each
// attending to all of them) and stepEmbed (one row, like a token) against the f64
// reference's span form, a one-row span against stepEmbed bit for bit, which rows see
// which, the sliding-window start inside a span, and a batched prefix before a span.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/gemma4/fwd.h"
#include "env.h"
#include "kernels.h"
#include "support/gemma4_gen.h"
#include "support/gemma4_ref.h"
#include "support/hybrid_ref.h"
#include "support/tmpdir.h"

namespace {

namespace g4 = engine::gemma4_dense;
using testsupport::Gemma4Recipe;
using testsupport::Gemma4Ref;
using testsupport::TmpDir;
using Fed = Gemma4Ref::Fed;

const std::vector<std::uint32_t> kPrefix = {2, 105, 300, 301, 7};
const std::vector<std::uint32_t> kAfter = {106, 330};

// n rows of dim values, smooth and different per row (seed moves them).
std::vector<float> softRows(std::size_t n, std::size_t dim, float seed) {
  std::vector<float> v(n * dim);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t i = 0; i < dim; ++i)
      v[r * dim + i] = 0.8f * std::sin(0.37f * static_cast<float>(i) + 1.3f * static_cast<float>(r) + seed);
  return v;
}

std::vector<std::vector<double>> asRows(const std::vector<float>& v, std::size_t dim) {
  std::vector<std::vector<double>> out;
  for (std::size_t r = 0; r < v.size() / dim; ++r) out.emplace_back(v.begin() + r * dim, v.begin() + (r + 1) * dim);
  return out;
}

struct Variant {
  const char* name;
  Gemma4Recipe recipe;
  bool packs;
};

std::vector<Variant> variants() {
  std::vector<Variant> v;
  auto base = Gemma4Recipe::tiny();  // S S S G, dim 256
  v.push_back({"sliding and global, packs", base, true});
  {
    auto r = base;
    r.ple_dim = 64;
    r.global_v = false;
    r.seed = 41;
    v.push_back({"per-layer inputs, keys as values, packs", r, true});
  }
  {
    auto r = base;
    r.layers = 6;
    r.pattern = "SSSGSG";
    r.shared_kv = 2;
    r.dim = 192;  // no packs at this width
    r.seed = 42;
    v.push_back({"shared key/value layers, dim 192, f32", r, false});
  }
  return v;
}

// The prefix by steps, then the rows (as one span, or row by row), then kAfter; the
// logits after the last id.
std::vector<float> runWithRows(g4::Gemma4Model& m, const std::vector<float>& rows, bool span, g4::KvCache* keep = nullptr) {
  auto fwd = g4::Fwd::init(m);
  auto cache = g4::KvCache::init(m, 64);
  EXPECT_TRUE(fwd && cache);
  std::vector<float> logits(m.vocab);
  for (std::uint32_t id : kPrefix) fwd->step(*cache, id, {});
  if (span) {
    EXPECT_TRUE(fwd->stepSpan(*cache, rows).has_value());
  } else {
    for (std::size_t r = 0; r < rows.size() / m.dim; ++r) fwd->stepEmbed(*cache, std::span(rows).subspan(r * m.dim, m.dim));
  }
  for (std::size_t i = 0; i < kAfter.size(); ++i)
    fwd->step(*cache, kAfter[i], i + 1 == kAfter.size() ? std::span<float>(logits) : std::span<float>());
  if (keep) *keep = std::move(*cache);
  return logits;
}

std::vector<Fed> fedOf(const std::vector<float>& rows, std::size_t dim, bool span) {
  std::vector<Fed> f;
  for (std::uint32_t id : kPrefix) f.push_back({Fed::Kind::token, id, {}});
  f.push_back({span ? Fed::Kind::span : Fed::Kind::rows, 0, asRows(rows, dim)});
  for (std::uint32_t id : kAfter) f.push_back({Fed::Kind::token, id, {}});
  return f;
}

TEST(Gemma4Span, MatchesTheReference) {
  TmpDir dir;
  int idx = 0;
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    testsupport::Gemma4File md(dir.file("v" + std::to_string(idx++) + ".gguf"), v.recipe);
    ASSERT_TRUE(md.lm.model);
    const std::size_t dim = md.m().dim;
    const auto rows = softRows(3, dim, 0.5f);
    Gemma4Ref ref(*md.lm.file);
    for (bool span : {true, false}) {
      SCOPED_TRACE(span ? "span" : "rows");
      const auto want = ref.runFed(fedOf(rows, dim, span)).back();
      EXPECT_LT(testsupport::worstRelative({runWithRows(md.m(), rows, span)}, {want}), 1e-5) << "f32";
    }
    // The span and the rows one by one differ: the span's rows see later rows.
    EXPECT_GT(testsupport::worstRelative({runWithRows(md.m(), rows, true)}, {ref.runFed(fedOf(rows, dim, false)).back()}),
              1e-3);
    ASSERT_TRUE(md.m().buildPacks().has_value());
    ASSERT_EQ(md.m().packs != nullptr, v.packs);
    if (md.m().packs) {
      const auto want = ref.runFed(fedOf(rows, dim, true)).back();
      EXPECT_LT(testsupport::worstRelative({runWithRows(md.m(), rows, true)}, {want}), 5e-2) << "int8 packs";
    }
  }
}

// A one-row span is stepEmbed of that row: the same cache bits in every layer and the
// same logits after it; with and without packs and per-layer inputs.
TEST(Gemma4Span, OneRowIsStepEmbedBitForBit) {
  TmpDir dir;
  int idx = 0;
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    testsupport::Gemma4File md(dir.file("b" + std::to_string(idx++) + ".gguf"), v.recipe);
    ASSERT_TRUE(md.lm.model);
    for (bool packs : {false, true}) {
      if (packs) {
        ASSERT_TRUE(md.m().buildPacks().has_value());
      }
      const auto row = softRows(1, md.m().dim, 2.0f);
      g4::KvCache a, b;
      const auto la = runWithRows(md.m(), row, true, &a);
      const auto lb = runWithRows(md.m(), row, false, &b);
      EXPECT_EQ(la, lb);
      EXPECT_EQ(a.len, b.len);
      for (std::size_t l = 0; l < md.m().n_layers; ++l) {
        EXPECT_EQ(a.k[l], b.k[l]) << "layer " << l;
        EXPECT_EQ(a.v[l], b.v[l]) << "layer " << l;
      }
    }
  }
}

// In a two-row span, row 1 reaches row 0: row 0's keys in layer 1 follow row 1. Rows fed
// one by one are causal: row 0's keys do not move.
TEST(Gemma4Span, SpanRowsSeeEachOtherAudioRowsDoNot) {
  TmpDir dir;
  testsupport::Gemma4File md(dir.file("s.gguf"), Gemma4Recipe::tiny());
  ASSERT_TRUE(md.lm.model);
  const std::size_t dim = md.m().dim, p0 = kPrefix.size();
  const std::size_t kvd = md.m().layer[1].kvh * md.m().layer[1].hd;
  auto rows = softRows(2, dim, 1.0f);
  auto moved = rows;
  for (std::size_t i = dim; i < 2 * dim; ++i) moved[i] = -moved[i];
  for (bool span : {true, false}) {
    SCOPED_TRACE(span ? "span" : "rows");
    g4::KvCache a, b;
    runWithRows(md.m(), rows, span, &a);
    runWithRows(md.m(), moved, span, &b);
    auto row0 = [&](const g4::KvCache& c, std::size_t layer) {
      return std::vector<float>(c.k[layer].begin() + p0 * kvd, c.k[layer].begin() + (p0 + 1) * kvd);
    };
    EXPECT_EQ(row0(a, 0), row0(b, 0));  // layer 0's keys come from the row itself
    EXPECT_EQ(row0(a, 1) != row0(b, 1), span);
  }
}

// Window 4: rows of a span at positions 3, 4, 5 start their sliding attention at 0, 1
// and 2, and still reach the span's last row; the reference agrees, and one with a
// wider window does not.
TEST(Gemma4Span, SlidingWindowStartInsideTheSpan) {
  TmpDir dir;
  auto r = Gemma4Recipe::tiny();
  r.window = 4;
  r.softcap = 0;
  r.theta_swa = 100.0f;
  r.seed = 43;
  testsupport::Gemma4File md(dir.file("w.gguf"), r);
  ASSERT_TRUE(md.lm.model);
  const std::size_t dim = md.m().dim;
  const auto rows = softRows(3, dim, 0.25f);
  auto fwd = g4::Fwd::init(md.m());
  auto cache = g4::KvCache::init(md.m(), 16);
  ASSERT_TRUE(fwd && cache);
  std::vector<float> logits(md.m().vocab);
  for (std::uint32_t id : {2u, 105u, 300u}) fwd->step(*cache, id, {});
  ASSERT_TRUE(fwd->stepSpan(*cache, rows).has_value());
  EXPECT_EQ(cache->len, 6u);
  fwd->step(*cache, 106, logits);
  std::vector<Fed> feed = {{Fed::Kind::token, 2, {}}, {Fed::Kind::token, 105, {}}, {Fed::Kind::token, 300, {}},
                           {Fed::Kind::span, 0, asRows(rows, dim)}, {Fed::Kind::token, 106, {}}};
  Gemma4Ref ref(*md.lm.file);
  EXPECT_LT(testsupport::worstRelative({logits}, {ref.runFed(feed).back()}), 1e-5);
  ref.window_override = 8;
  EXPECT_GT(testsupport::worstRelative({logits}, {ref.runFed(feed).back()}), 1e-3);
}

// A prefix of 8 ids through the batched prefill before a span gives the logits of the
// same prefix stepped (within the int8 tolerance); the span's buffers that cannot be
// had leave the cache as it was; rows that are not whole or do not fit are refused.
TEST(Gemma4Span, BatchedPrefixAndRefusals) {
  TmpDir dir;
  testsupport::Gemma4File md(dir.file("p.gguf"), Gemma4Recipe::tiny());
  ASSERT_TRUE(md.lm.model);
  ASSERT_TRUE(md.m().buildPacks().has_value());
  if (!md.m().packs) GTEST_SKIP() << "no int8 packs on this machine";
  const std::vector<std::uint32_t> prefix = {2, 105, 300, 301, 7, 350, 320, 106};
  const std::size_t dim = md.m().dim;
  const auto rows = softRows(4, dim, 3.0f);
  auto after = [&](bool batched) {
    auto fwd = g4::Fwd::init(md.m());
    auto cache = g4::KvCache::init(md.m(), 32);
    EXPECT_TRUE(fwd && cache);
    std::vector<float> logits(md.m().vocab);
    if (batched) {
      EXPECT_TRUE(fwd->prefill(*cache, prefix, {}).has_value());
    } else {
      for (std::uint32_t id : prefix) fwd->step(*cache, id, {});
    }
    EXPECT_TRUE(fwd->stepSpan(*cache, rows).has_value());
    fwd->step(*cache, 107, logits);
    return logits;
  };
  const auto stepped = after(false);
  EXPECT_LT(testsupport::worstRelative({after(true)}, {std::vector<double>(stepped.begin(), stepped.end())}), 5e-2);

  auto fwd = g4::Fwd::init(md.m());
  auto cache = g4::KvCache::init(md.m(), 6);
  ASSERT_TRUE(fwd && cache);
  fwd->step(*cache, 2, {});
  g4::testing::failNextSpanAlloc();
  auto oom = fwd->stepSpan(*cache, rows);
  ASSERT_FALSE(oom.has_value());
  EXPECT_EQ(oom.error(), Err::OutOfMemory);
  EXPECT_EQ(cache->len, 1u);
  auto torn = fwd->stepSpan(*cache, std::span(rows).first(dim + 3));
  ASSERT_FALSE(torn.has_value());
  EXPECT_EQ(torn.error(), Err::BadDimensions);
  auto big = fwd->stepSpan(*cache, softRows(6, dim, 0.0f));  // 1 + 6 > 6 positions
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), Err::BadDimensions);
  EXPECT_EQ(cache->len, 1u);
  EXPECT_TRUE(fwd->stepSpan(*cache, rows).has_value());
  EXPECT_EQ(cache->len, 5u);
}

}  // namespace
