// ctest-labels: asan
// The document trunk and neck on reduced sizes: the row norm and erf against f64, the
// attention bit-for-bit against a scalar rendering of its lane order, a whole forward
// from a written file against an f64 reference, the position table and the grouping
// seen through blocks that leave their input unchanged, the same bits on 1 and 8
// threads, and every refused allocation released.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory_resource>

#include "engine/nemotron/parse.h"
#include "support/budget_resource.h"
#include "support/child_dump.h"
#include "support/hybrid_ref.h"
#include "support/nparse_gen.h"
#include "support/nparse_ref.h"
#include "support/tmpdir.h"

namespace {

namespace np = engine::nemotron_parse;
using testsupport::kFwdTrunk;
using testsupport::parseRandom;

std::pmr::memory_resource& heap() { return *std::pmr::new_delete_resource(); }

std::vector<double> toF64(std::span<const float> v) { return {v.begin(), v.end()}; }

TEST(NemotronParseTrunk, LayerNormAndErf) {
  const std::size_t n = 40, rows = 5;
  auto x = parseRandom(rows * n, 3.0f, 1);
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * 1e-3f + 1000.0f;  // large mean, small spread
  for (std::size_t i = 0; i < n; ++i) x[4 * n + i] = 2.5f;            // constant row: the bias alone
  const auto w = parseRandom(n, 2.0f, 2), b = parseRandom(n, 0.5f, 3);
  std::vector<float> y(rows * n);
  np::VisionTrunk::layerNorm(x.data(), y.data(), rows, w, b);
  for (std::size_t r = 0; r < 4; ++r) {
    const auto want = testsupport::refLayerNorm(toF64(std::span(x).subspan(r * n, n)), w, b);
    EXPECT_LT(testsupport::relErr(std::span(y).subspan(r * n, n), want), 1e-5) << r;
  }
  EXPECT_TRUE(std::equal(b.begin(), b.end(), y.begin() + 4 * n));
  std::vector<float> inplace = x;
  np::VisionTrunk::layerNorm(inplace.data(), inplace.data(), rows, w, b);
  EXPECT_EQ(inplace, y);

  double worst = 0;
  for (double v = -6.0; v <= 6.0; v += 1.0 / 256) worst = std::max(worst, std::fabs(np::VisionTrunk::erf(v) - std::erf(v)));
  EXPECT_LT(worst, 1.5e-7);
  EXPECT_GT(worst, 1e-9);  // the approximation, not the library's erf
  for (float v : {-8.0f, -1.0f, -0.3f, 0.0f, 0.7f, 2.0f, 9.0f}) {
    const double want = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
    EXPECT_NEAR(np::VisionTrunk::geluExact(v), want, 2e-7 * std::max(1.0, std::fabs(want))) << v;
  }
  EXPECT_EQ(np::VisionTrunk::geluExact(0.0f), 0.0f);
}

// Head widths 10 (a partial lane round), 8, 16 and 80: the vector units where the
// machine has them (the AVX-512 one for 16 and 80 only). Token counts around a key block
// of 16, and over two of the query stretches the workers claim, the last one partial.
TEST(NemotronParseTrunk, AttentionFollowsTheLaneOrder) {
  for (auto [width, heads] : {std::pair<std::size_t, std::size_t>{40, 4}, {40, 5}, {48, 3}, {160, 2}}) {
    np::VisionTrunk t;
    t.shape = kFwdTrunk;
    t.shape.width = width;
    t.shape.heads = heads;
    for (std::size_t n : {1u, 2u, 3u, 16u, 17u, 37u, 229u}) {
      const auto qkv = parseRandom(n * 3 * width, 2.0f, std::uint32_t(n + heads));
      std::vector<float> out(n * width, -1.0f);
      testsupport::BudgetResource mem;
      ASSERT_TRUE(t.attention(mem, qkv.data(), out.data(), n).has_value());
      EXPECT_EQ(mem.live(), 0u);
      const auto want = testsupport::refAttentionLanes(qkv, n, width, heads);
      EXPECT_EQ(std::memcmp(out.data(), want.data(), out.size() * 4), 0) << width << " / " << heads << ", " << n;
      // A forward's scratch, taken once and left as its memory came (NaN here), serves
      // every block: the same bits on first and later use.
      auto scratch = t.attnScratch(mem, n);
      ASSERT_TRUE(scratch.has_value());
      for (auto* b : {&scratch->q, &scratch->k, &scratch->v, &scratch->scores})
        std::fill(b->begin(), b->end(), std::nanf(""));
      for (int use = 0; use < 2; ++use) {
        std::vector<float> again(n * width, -1.0f);
        t.attention(*scratch, qkv.data(), again.data());
        EXPECT_EQ(std::memcmp(again.data(), want.data(), again.size() * 4), 0) << width << " / " << heads << ", " << n;
      }
    }
  }
}

// Values of a file that give a forward of sensible scale.
void fileValues(const std::string& name, std::vector<float>& v) {
  const std::uint32_t seed = std::uint32_t(std::hash<std::string>{}(name));
  const bool norm = name.find("norm") != std::string::npos;
  if (norm && name.ends_with(".weight")) {
    v = parseRandom(v.size(), 0.2f, seed);
    for (float& x : v) x += 1.0f;
  } else if (name.ends_with(".bias")) {
    v = parseRandom(v.size(), 0.1f, seed);
  } else if (name.find("cls_token") != std::string::npos || name.find("pos_embed") != std::string::npos) {
    v = parseRandom(v.size(), 1.0f, seed);
  } else {
    v = parseRandom(v.size(), 0.15f, seed);
  }
}

// A reduced model written as a file, loaded, and run through forward and neck on a
// canvas of 16 x 16 (an 8 x 8 grid) and of 16 x 8: within f32 rounding of the f64
// reference everywhere.
TEST(NemotronParseTrunk, ForwardAndNeckAgreeWithF64) {
  testsupport::TmpDir dir;
  testsupport::ParseFileRecipe recipe;
  recipe.trunk = kFwdTrunk;
  recipe.values = fileValues;
  ASSERT_TRUE(testsupport::writeParseFile(dir.file("p.gguf"), recipe));
  auto f = gguf::ModelFile::open(dir.file("p.gguf"));
  ASSERT_TRUE(f);
  auto t = np::VisionTrunk::load(**f, kFwdTrunk);
  ASSERT_TRUE(t);
  const np::VisionTrunk& trunk = **t;
  for (auto [h_px, w_px] : {std::pair<std::size_t, std::size_t>{16, 16}, {16, 8}}) {
    SCOPED_TRACE(std::to_string(h_px) + " x " + std::to_string(w_px));
    const auto canvas = parseRandom(3 * h_px * w_px, 2.0f, std::uint32_t(w_px));
    std::vector<float> summary(kFwdTrunk.sum_in);
    testsupport::BudgetResource mem;
    auto feats = trunk.forward(mem, canvas, summary, h_px, w_px);
    ASSERT_TRUE(feats.has_value());
    const std::size_t hp = h_px / 2, wp = w_px / 2;
    auto memory = trunk.neck(mem, *feats, summary, hp, wp);
    ASSERT_TRUE(memory.has_value());
    ASSERT_EQ(memory->size(), (hp * wp / 4 + 1) * kFwdTrunk.neck);

    const auto ref = testsupport::refForward(trunk, canvas, h_px, w_px);
    EXPECT_LT(testsupport::relErr(*feats, ref.features), 5e-6);
    EXPECT_LT(testsupport::relErr(summary, ref.summary), 5e-6);
    const auto want = testsupport::refNeck(trunk, ref.features, ref.summary, hp, wp);
    EXPECT_LT(testsupport::relErr(*memory, want), 1e-5);
    // The neck alone, from the same features.
    EXPECT_LT(testsupport::relErr(*memory, testsupport::refNeck(trunk, toF64(*feats), toF64(summary), hp, wp)),
              1e-5);
    for (float v : *memory) ASSERT_TRUE(std::isfinite(v));
    feats->clear();
    feats->shrink_to_fit();
    memory->clear();
    memory->shrink_to_fit();
    EXPECT_EQ(mem.live(), 0u);
  }
}

// Blocks that change nothing and an embedder of zeros: each patch's features are its
// position entry, bit for bit, whatever the grid's width (entry (r, c) of the table).
TEST(NemotronParseTrunk, PatchesTakeTheirPositionEntry) {
  auto t = testsupport::randomTrunk(kFwdTrunk, 5, true);
  std::fill(t->embedder.begin(), t->embedder.end(), 0.0f);
  const std::size_t W = kFwdTrunk.width;
  for (auto [h_px, w_px] : {std::pair<std::size_t, std::size_t>{16, 16}, {16, 8}, {4, 16}}) {
    const auto canvas = parseRandom(3 * h_px * w_px, 2.0f, 9);
    std::vector<float> summary(kFwdTrunk.sum_in);
    auto feats = t->forward(heap(), canvas, summary, h_px, w_px);
    ASSERT_TRUE(feats.has_value());
    const std::size_t hp = h_px / 2, wp = w_px / 2;
    for (std::size_t r = 0; r < hp; ++r)
      for (std::size_t c = 0; c < wp; ++c)
        ASSERT_EQ(std::memcmp(feats->data() + (r * wp + c) * W, t->pos.data() + (r * 8 + c) * W, W * 4), 0)
            << r << " " << c;
    EXPECT_EQ(std::memcmp(summary.data(), t->cls.data(), kFwdTrunk.sum_in * 4), 0);
  }
  // The last patch of the full table takes its last entry.
  std::vector<float> summary(kFwdTrunk.sum_in);
  auto feats = t->forward(heap(), parseRandom(3 * 16 * 16, 1.0f, 3), summary, 16, 16);
  ASSERT_TRUE(feats.has_value());
  EXPECT_TRUE(std::equal(feats->end() - std::ptrdiff_t(W), feats->end(), t->pos.end() - std::ptrdiff_t(W)));
}

// Identity blocks on a grid as wide as the real one (2 x 104): with one-hot features,
// memory row 27 is the group of columns 4..7 of patch row 1; class tokens 3..7 change
// nothing, class token 0 changes the summary row only.
TEST(NemotronParseTrunk, NeckGroupsAndSummary) {
  np::TrunkShape s = kFwdTrunk;
  s.positions = 104 * 104;
  auto t = testsupport::randomTrunk(s, 6, true);
  std::fill(t->embedder.begin(), t->embedder.end(), 0.0f);
  const std::size_t W = s.width, C = s.neck, hp = 2, wp = 104;
  std::fill(t->pos.begin(), t->pos.end(), 0.0f);
  for (std::size_t r = 0; r < hp; ++r)
    for (std::size_t c = 0; c < wp; ++c) t->pos[(r * 104 + c) * W + (r * wp + c) % W] = 1.0f;
  const auto canvas = parseRandom(3 * 4 * 208, 1.0f, 4);
  auto run = [&](const np::VisionTrunk& tr, std::vector<float>& summary) {
    auto feats = tr.forward(heap(), canvas, summary, 4, 208);
    EXPECT_TRUE(feats.has_value());
    auto memory = tr.neck(heap(), *feats, summary, hp, wp);
    EXPECT_TRUE(memory.has_value());
    return std::pair{std::vector<float>(feats->begin(), feats->end()), std::vector<float>(memory->begin(), memory->end())};
  };
  std::vector<float> summary(s.sum_in);
  const auto [feats, memory] = run(*t, summary);
  ASSERT_EQ(memory.size(), 53 * C);
  // One-hot features, as placed.
  EXPECT_EQ(feats[(1 * wp + 5) * W + (1 * wp + 5) % W], 1.0f);
  // Row 27 from patches (1, 4..7) alone.
  const std::vector<double> group(feats.begin() + std::ptrdiff_t(108 * W), feats.begin() + std::ptrdiff_t(112 * W));
  const auto want = testsupport::refNeck(*t, group, toF64(summary), 1, 4);
  EXPECT_LT(testsupport::relErr(std::span(memory).subspan(27 * C, C), std::span(want).first(C)), 1e-5);
  EXPECT_LT(testsupport::relErr(memory, testsupport::refNeck(*t, toF64(feats), toF64(summary), hp, wp)), 1e-5);

  for (std::size_t i = 3 * W; i < 8 * W; ++i) t->cls[i] = -t->cls[i] + 0.5f;
  std::vector<float> summary2(s.sum_in);
  const auto [feats2, memory2] = run(*t, summary2);
  EXPECT_EQ(summary2, summary);
  EXPECT_EQ(memory2, memory);
  t->cls[0] += 1.0f;
  const auto [feats3, memory3] = run(*t, summary2);
  EXPECT_EQ(feats3, feats);
  EXPECT_TRUE(std::equal(memory.begin(), memory.end() - std::ptrdiff_t(C), memory3.begin()));
  EXPECT_FALSE(std::equal(memory.end() - std::ptrdiff_t(C), memory.end(), memory3.end() - std::ptrdiff_t(C)));
}

// Forward and neck results written to the file named by ORV_NPARSE_DUMP (run by
// SameBitsOnOneAndEightThreads with a chosen thread count).
TEST(NemotronParseTrunk, DumpForward) {
  const char* path = std::getenv("ORV_NPARSE_DUMP");
  if (!path) GTEST_SKIP() << "child-process helper";
  auto t = testsupport::randomTrunk(kFwdTrunk, 7);
  const auto canvas = parseRandom(3 * 16 * 16, 2.0f, 8);
  std::vector<float> summary(kFwdTrunk.sum_in);
  auto feats = t->forward(heap(), canvas, summary, 16, 16);
  ASSERT_TRUE(feats.has_value());
  auto memory = t->neck(heap(), *feats, summary, 8, 8);
  ASSERT_TRUE(memory.has_value());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(feats->data()), std::streamsize(feats->size() * 4));
  out.write(reinterpret_cast<const char*>(memory->data()), std::streamsize(memory->size() * 4));
}

TEST(NemotronParseTrunk, SameBitsOnOneAndEightThreads) {
  const auto dumps = testsupport::childDumps("NemotronParseTrunk.DumpForward", "ORV_NPARSE_DUMP", {"1", "8"});
  ASSERT_EQ(dumps[0].size(), (64 * 40 + 17 * 16) * 4u);
  EXPECT_TRUE(dumps[0] == dumps[1]);
}

// A receiver that stops wanting the forward ends it before the next block, with
// nothing left allocated; one that always wants it is asked once per block and changes
// no bit of the features.
TEST(NemotronParseTrunk, StopsBetweenBlocks) {
  auto t = testsupport::randomTrunk(kFwdTrunk, 9);
  const auto canvas = parseRandom(3 * 8 * 8, 2.0f, 10);
  std::vector<float> summary(kFwdTrunk.sum_in);
  auto plain = t->forward(heap(), canvas, summary, 8, 8);
  ASSERT_TRUE(plain.has_value());
  for (std::size_t wanted : {std::size_t{0}, std::size_t{1}, np::kTrunkBlocks - 1, np::kTrunkBlocks}) {
    SCOPED_TRACE(wanted);
    testsupport::BudgetResource mem;
    std::size_t asked = 0;
    {
      auto r = t->forward(mem, canvas, summary, 8, 8, [&] { return asked++ < wanted; });
      if (wanted < np::kTrunkBlocks) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Err::ClientLeft);
        EXPECT_EQ(asked, wanted + 1);
      } else {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(asked, np::kTrunkBlocks);
        EXPECT_TRUE(std::equal(r->begin(), r->end(), plain->begin(), plain->end()));
      }
    }
    EXPECT_EQ(mem.live(), 0u);
  }
}

// Every allocation of a forward and of a neck refused in turn: exhausted memory,
// nothing left allocated. Shapes that do not fit are refused before anything is taken.
TEST(NemotronParseTrunk, RefusedAllocationsLeakNothing) {
  auto t = testsupport::randomTrunk(kFwdTrunk, 9);
  const auto canvas = parseRandom(3 * 8 * 8, 2.0f, 10);
  std::vector<float> summary(kFwdTrunk.sum_in);
  auto refused = [](std::size_t k, const auto& r, const testsupport::FailAtResource& mem) {
    ASSERT_FALSE(r.has_value()) << k;
    EXPECT_EQ(r.error(), Err::OutOfMemory);
    EXPECT_EQ(mem.live(), 0u) << k;
  };
  const std::size_t n = testsupport::eachRefusal(
      [&](std::pmr::memory_resource& m) { return t->forward(m, canvas, summary, 8, 8); }, refused);
  EXPECT_GE(n, 8u);  // the blocks' four buffers and the attention's four, taken once
  auto f = t->forward(heap(), canvas, summary, 8, 8);
  ASSERT_TRUE(f.has_value());
  const std::vector<float> feats(f->begin(), f->end());
  EXPECT_GT(testsupport::eachRefusal([&](std::pmr::memory_resource& m) { return t->neck(m, feats, summary, 4, 4); },
                                     refused),
            4u);
  testsupport::BudgetResource none(0);
  EXPECT_EQ(t->forward(none, canvas, summary, 8, 7).error(), Err::BadDimensions);        // not whole patches
  EXPECT_EQ(t->forward(none, canvas, summary, 8, 10).error(), Err::BadDimensions);       // canvas size
  EXPECT_EQ(t->forward(none, parseRandom(3 * 18 * 2, 1.0f, 1), summary, 18, 2).error(),
            Err::BadDimensions);                                                          // beyond the table
  EXPECT_EQ(t->forward(none, canvas, std::span(summary).first(40), 8, 8).error(), Err::BadDimensions);
  EXPECT_EQ(t->neck(none, feats, summary, 4, 8).error(), Err::BadDimensions);            // rows
  EXPECT_EQ(t->neck(none, std::span(feats).first(6 * 40), summary, 2, 3).error(), Err::BadDimensions);  // not 4s
}

}  // namespace
