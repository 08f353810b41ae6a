// Image to soft tokens on random in-memory towers: token counts, the patches that reach no
// token, the pixel mapping, the statistics lines, the path choice, refusals, allocation
// failures at every step, and whole towers against the f64 reference at two thread counts.
// ctest-labels: asan
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/gemma4/vision_tower.h"
#include "kernels.h"
#include "support/child_dump.h"
#include "support/env_set.h"
#include "support/gemma4_towers_ref.h"
#include "support/tmpdir.h"

namespace {

namespace gt = engine::gemma4_towers;
using gt::VisionTower;
using testsupport::EnvSet;
using testsupport::TowerShape;

std::vector<float> canvas(std::size_t w, std::size_t h, float lo, float hi, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(w * h * 3);
  for (float& x : v) x = u(g);
  return v;
}

// Both paths (the int8 one from tier 2), with empty results for grids under 3 x 3 patches.
TEST(GemmaVisionTokens, TokenCounts) {
  TowerShape s;
  s.dim = 16;
  s.heads = 2;
  s.ffn = 16;
  s.layers = 0;
  s.patch = 16;
  s.out_dim = 8;
  s.pos_size = 60;
  VisionTower t = testsupport::randomVisionTower(s);
  EXPECT_EQ(t.maxCanvasSide(), 960u);
  struct Case {
    std::size_t w, h, m;
  };
  for (const char* packs : {"0", "1"}) {
    if (packs[0] == '1') {
      if (kernels::nativeTier() < 2) GTEST_SKIP() << "int8 media packs need kernel tier 2";
      ASSERT_TRUE(testsupport::packVisionTower(t));
    }
    EnvSet e("ORV_G4_MEDIA_PACKS", packs);
    for (const Case c : {Case{672, 432, 126}, Case{960, 672, 280}, Case{384, 240, 40}, Case{32, 480, 0},
                         Case{15, 15, 0}, Case{0, 0, 0}}) {
      auto r = t.imageTokens(canvas(c.w, c.h, 0.0f, 1.0f, 1), c.w, c.h);
      ASSERT_TRUE(r.has_value()) << c.w << "x" << c.h << " packs " << packs;
      EXPECT_EQ(r->size(), c.m * s.out_dim) << c.w << "x" << c.h << " packs " << packs;
    }
  }
}

TEST(GemmaVisionTokens, RefusesGridsPastThePositionTableAndShortInput) {
  TowerShape s;
  s.layers = 0;  // pos_size 16, patch 4: sides up to 64 pixels
  const VisionTower t = testsupport::randomVisionTower(s);
  EXPECT_EQ(t.maxCanvasSide(), 64u);
  EXPECT_TRUE(t.imageTokens(canvas(64, 64, 0, 1, 1), 64, 64).has_value());
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{68, 12}, {12, 68}}) {
    auto r = t.imageTokens(canvas(w, h, 0, 1, 1), w, h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Err::BadDimensions);
  }
  auto img = canvas(12, 12, 0, 1, 1);
  img.pop_back();
  auto r = t.imageTokens(img, 12, 12);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Err::BadDimensions);
  auto huge = t.imageTokens(img, SIZE_MAX / 2, 3);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), Err::BadDimensions);
}

// gw 8: patch columns 6 and 7 reach no token without layers; 0.5 maps to 0, so a grey
// canvas gives the tokens of the position table alone.
TEST(GemmaVisionTokens, PixelsAndPatchesThatReachNoToken) {
  EnvSet packs("ORV_G4_MEDIA_PACKS", "0");
  TowerShape s;
  s.layers = 0;
  VisionTower t = testsupport::randomVisionTower(s);
  const std::size_t w = 32, h = 12;
  auto img = canvas(w, h, 0, 1, 3);
  auto a = t.imageTokens(img, w, h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 24; x < 32; ++x) img[(y * w + x) * 3 + 1] = 7.0f;
  auto b = t.imageTokens(img, w, h);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 2u * s.out_dim);
  EXPECT_EQ(*a, *b);

  const std::vector<float> grey(w * h * 3, 0.5f);
  auto g1 = t.imageTokens(grey, w, h);
  t.patch_embd.assign(t.patch_embd.size(), 0.0f);
  auto g2 = t.imageTokens(img, w, h);
  ASSERT_TRUE(g1 && g2);
  EXPECT_EQ(*g1, *g2);
}

// Whole towers (d 64, two layers) on pixels outside [0, 1], which pass unclamped.
TEST(GemmaVisionTokens, WholeTowerMatchesReference) {
  TowerShape s;
  s.layers = 2;
  s.ffn = 128;
  for (bool post : {true, false}) {
    s.post_ln = post;
    s.standardise = post;
    VisionTower t = testsupport::randomVisionTower(s);
    const std::size_t w = 28, h = 24;
    const auto img = canvas(w, h, -0.5f, 1.5f, 11);
    const auto want = testsupport::refImageTokens(t, img, w, h);
    {
      EnvSet packs("ORV_G4_MEDIA_PACKS", "0");
      auto r = t.imageTokens(img, w, h);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->size(), 4u * s.out_dim);
      EXPECT_LT(testsupport::relErr(*r, want), 1e-4);
    }
    if (kernels::nativeTier() < 2) continue;
    VisionTower f32 = testsupport::randomVisionTower(s);
    ASSERT_TRUE(testsupport::packVisionTower(t));
    EnvSet packs("ORV_G4_MEDIA_PACKS", nullptr);
    auto r = t.imageTokens(img, w, h);
    ASSERT_TRUE(r.has_value());
    EXPECT_LT(testsupport::relErr(*r, want), 5e-2);  // int8 activations and weights, two layers
    // Packs switched off after load: the f32 path, bit for bit.
    EnvSet off("ORV_G4_MEDIA_PACKS", "FALSE");
    auto p = t.imageTokens(img, w, h);
    auto q = f32.imageTokens(img, w, h);
    ASSERT_TRUE(p && q);
    EXPECT_EQ(*p, *q);
    EXPECT_NE(*p, *r);
  }
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "int8 media packs need kernel tier 2";
}

std::vector<std::string> dumpTags(const VisionTower& t, const std::vector<float>& img, std::size_t w,
                                  std::size_t h) {
  testing::internal::CaptureStderr();
  auto r = t.imageTokens(img, w, h);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.has_value());
  std::vector<std::string> tags;
  std::size_t at = 0;
  while ((at = err.find("ORVDUMP ", at)) != std::string::npos) {
    at += 8;
    tags.push_back(err.substr(at, err.find(' ', at) - at));
  }
  return tags;
}

TEST(GemmaVisionTokens, StatisticsLines) {
  EnvSet packs("ORV_G4_MEDIA_PACKS", "0");
  TowerShape s;
  s.layers = 2;
  s.post_ln = false;
  const VisionTower t = testsupport::randomVisionTower(s);
  const auto img = canvas(12, 12, 0, 1, 4);
  {
    EnvSet dump("ORV_G4_TOWER_DUMP", nullptr);
    EXPECT_TRUE(dumpTags(t, img, 12, 12).empty());
  }
  EnvSet dump("ORV_G4_TOWER_DUMP", "1");
  EXPECT_EQ(dumpTags(t, img, 12, 12), (std::vector<std::string>{"inp_raw_scaled", "pos_embd", "blk0_out",
                                                                 "blk1_out", "post_ln", "pooled_tok0", "projected"}));
}

// Fails the k-th buffer for k = 0, 1, ... until a call succeeds; every failure is
// OutOfMemory (the sanitizer pass checks nothing leaks). Returns the number of buffers.
std::size_t buffersTaken(const VisionTower& t, const std::vector<float>& img, std::size_t w, std::size_t h) {
  for (long k = 0; k < 200; ++k) {
    gt::testing::failBufferAt(k);
    auto r = t.imageTokens(img, w, h);
    gt::testing::failBufferAt(-1);
    if (r) return static_cast<std::size_t>(k);
    EXPECT_EQ(r.error(), Err::OutOfMemory) << k;
  }
  ADD_FAILURE() << "never succeeded";
  return 0;
}

TEST(GemmaVisionTokens, FailedAllocationsGiveOutOfMemory) {
  TowerShape s;
  s.layers = 2;
  VisionTower t = testsupport::randomVisionTower(s);
  const auto img = canvas(24, 24, 0, 1, 6);
  std::size_t quiet = 0;
  {
    EnvSet packs("ORV_G4_MEDIA_PACKS", "0");
    EnvSet dump("ORV_G4_TOWER_DUMP", nullptr);
    quiet = buffersTaken(t, img, 24, 24);
    EXPECT_GT(quiet, 8u);
    // The diagnostic copy is one more buffer, taken only while printing is on.
    EnvSet on("ORV_G4_TOWER_DUMP", "1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(buffersTaken(t, img, 24, 24), quiet + 1);
    testing::internal::GetCapturedStderr();
  }
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "int8 media packs need kernel tier 2";
  ASSERT_TRUE(testsupport::packVisionTower(t));
  for (const char* attn : {"1", "0"}) {
    EnvSet e("ORV_G4_ATTN_GEMM", attn);
    EXPECT_GT(buffersTaken(t, img, 24, 24), quiet);
  }
}

// Writes the tokens of a two-layer tower on both paths to ORV_G4_TOK_DUMP (run by
// ThreadCountsGiveSameBits with a chosen ORV_THREADS).
TEST(GemmaVisionTokens, DumpTokens) {
  const char* path = std::getenv("ORV_G4_TOK_DUMP");
  if (!path) GTEST_SKIP() << "child-process helper";
  TowerShape s;
  s.layers = 2;
  VisionTower t = testsupport::randomVisionTower(s);
  const auto img = canvas(36, 40, 0, 1, 8);
  std::ofstream out(path, std::ios::binary);
  auto put = [&](const std::vector<float>& v) {
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  };
  auto a = t.imageTokens(img, 36, 40);
  ASSERT_TRUE(a.has_value());
  put(*a);
  if (kernels::nativeTier() < 2) return;
  ASSERT_TRUE(testsupport::packVisionTower(t));
  for (const char* attn : {"1", "0"}) {
    EnvSet e("ORV_G4_ATTN_GEMM", attn);
    auto b = t.imageTokens(img, 36, 40);
    ASSERT_TRUE(b.has_value());
    put(*b);
  }
}

TEST(GemmaVisionTokens, ThreadCountsGiveSameBits) {
  const auto dumps = testsupport::childDumps("GemmaVisionTokens.DumpTokens", "ORV_G4_TOK_DUMP", {"1", "8"});
  ASSERT_GT(dumps[0].size(), 100u);
  EXPECT_TRUE(dumps[0] == dumps[1]);
}

}  // namespace
