// One encoder layer of the vision tower against the f64 reference (f32 and int8 forms),
// the two attention variants giving the same bits at several thread counts, the switch
// that picks between them, and hand cases of the rotary encoding, the softmax and clamps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/gemma4/gemma4_pack.h"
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

std::vector<float> randRows(std::size_t n, float a, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<float> u(-a, a);
  std::vector<float> v(n);
  for (float& x : v) x = u(g);
  return v;
}

// The layer over 37 tokens, 7 to a row: f32 within 1e-4 of the reference; int8 within 3 %
// of the largest value (activations and weights each lose about 0.4 % to int8).
TEST(GemmaVisionBlock, OneLayerMatchesReference) {
  testsupport::TowerShape s;
  VisionTower t = testsupport::randomVisionTower(s);
  const std::size_t n = 37, nx = 7, d = s.dim;
  const std::vector<float> x0 = randRows(n * d, 2.0f, 5);
  std::vector<double> want(x0.begin(), x0.end());
  testsupport::refVisionBlock(t, t.blocks[0], n, nx, want);

  std::vector<float> X = x0, q(n * d), k(n * d), v(n * d), ao(n * d);
  ASSERT_TRUE(t.blockF32(t.blocks[0], n, nx, X.data(), q.data(), k.data(), v.data()).has_value());
  EXPECT_LT(testsupport::relErr(X, want), 1e-4);

  if (kernels::nativeTier() < 2) GTEST_SKIP() << "int8 media packs need kernel tier 2";
  ASSERT_TRUE(testsupport::packVisionTower(t));
  auto sc = engine::gemma4_pack::Scratch::init(n, s.ffn, s.ffn);
  ASSERT_TRUE(sc.has_value());
  for (const char* attn : {"1", "0"}) {
    EnvSet e("ORV_G4_ATTN_GEMM", attn);
    X = x0;
    ASSERT_TRUE(t.blockPacked(t.blocks[0], n, nx, X.data(), q.data(), k.data(), v.data(), ao.data(), &*sc));
    EXPECT_LT(testsupport::relErr(X, want), 3e-2) << attn;
  }
}

// Writes ao of both attention variants for several token counts to the file named by
// ORV_G4_ATTN_DUMP, failing when they differ (run by AttentionVariantsSameBits with a
// chosen ORV_THREADS).
TEST(GemmaVisionBlock, DumpAttention) {
  const char* path = std::getenv("ORV_G4_ATTN_DUMP");
  if (!path) GTEST_SKIP() << "child-process helper";
  testsupport::TowerShape s;
  s.layers = 0;
  const VisionTower t = testsupport::randomVisionTower(s);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t n : {1, 7, 8, 9, 37, 64}) {
    const std::size_t d = s.dim;
    const auto q = randRows(n * d, 1.5f, n), k = randRows(n * d, 1.5f, n + 100), v = randRows(n * d, 1.0f, n + 200);
    std::vector<float> a1(n * d, -1.0f), a2(n * d, -2.0f);
    ASSERT_TRUE(t.attnFullGemm(n, q.data(), k.data(), v.data(), a1.data()).has_value());
    ASSERT_TRUE(t.attnRows(n, q.data(), k.data(), v.data(), a2.data()).has_value());
    ASSERT_EQ(std::memcmp(a1.data(), a2.data(), n * d * 4), 0) << "n " << n;
    out.write(reinterpret_cast<const char*>(a1.data()), static_cast<std::streamsize>(n * d * 4));
  }
}

TEST(GemmaVisionBlock, AttentionVariantsSameBits) {
  const auto dumps = testsupport::childDumps("GemmaVisionBlock.DumpAttention", "ORV_G4_ATTN_DUMP", {"1", "3", "8"});
  ASSERT_GT(dumps[0].size(), 1000u);
  EXPECT_TRUE(dumps[0] == dumps[1]);
  EXPECT_TRUE(dumps[0] == dumps[2]);
}

// The switch is read on every packed call; which variant ran comes from the test hook.
TEST(GemmaVisionBlock, SwitchPicksAttention) {
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "int8 media packs need kernel tier 2";
  testsupport::TowerShape s;
  VisionTower t = testsupport::randomVisionTower(s);
  ASSERT_TRUE(testsupport::packVisionTower(t));
  const std::size_t n = 9, d = s.dim;
  auto sc = engine::gemma4_pack::Scratch::init(n, s.ffn, s.ffn);
  ASSERT_TRUE(sc.has_value());
  struct Case {
    const char* value;
    bool gemm;
  };
  for (const Case c : {Case{nullptr, true}, Case{"", true}, Case{"0", false}, Case{"false", false},
                       Case{"FALSE", false}, Case{"fAlSe", false}, Case{"no", true}, Case{"1", true},
                       Case{"falsey", true}}) {
    EnvSet e("ORV_G4_ATTN_GEMM", c.value);
    EXPECT_EQ(VisionTower::attnGemmEnabled(), c.gemm) << (c.value ? c.value : "unset");
    std::vector<float> X = randRows(n * d, 1.0f, 3), q(n * d), k(n * d), v(n * d), ao(n * d);
    ASSERT_TRUE(t.blockPacked(t.blocks[0], n, 3, X.data(), q.data(), k.data(), v.data(), ao.data(), &*sc));
    EXPECT_EQ(gt::testing::lastAttnWasGemm(), c.gemm) << (c.value ? c.value : "unset");
  }
}

TEST(GemmaVisionBlock, RotaryHandCases) {
  // Half widths 1 (head widths 2 and 3) have no pair to turn; position 0 turns by 0.
  for (std::size_t half : {1, 8}) {
    const std::size_t pos = half == 1 ? 7 : 0;
    std::vector<float> x = randRows(half, 1.0f, half), y = x;
    VisionTower::rope2dHalf(x.data(), half, pos, 100.0f);
    EXPECT_EQ(std::memcmp(x.data(), y.data(), half * 4), 0) << half;
  }
  // Component 0 pairs with component quarter (4), not with its neighbour.
  std::vector<float> x(8, 0.0f);
  x[0] = 1.0f;
  VisionTower::rope2dHalf(x.data(), 8, 1, 100.0f);
  EXPECT_NEAR(x[0], std::cos(1.0), 1e-6);
  EXPECT_NEAR(x[4], std::sin(1.0), 1e-6);
  EXPECT_EQ(x[1], 0.0f);
  // Component 1 turns by 100^(-2/8).
  std::vector<float> z(8, 0.0f);
  z[1] = 1.0f;
  VisionTower::rope2dHalf(z.data(), 8, 3, 100.0f);
  EXPECT_NEAR(z[5], std::sin(3.0 * std::pow(100.0, -0.25)), 1e-6);

  // A head width of 2 or 3 leaves q and k as the head norms left them, token 0 too.
  for (std::size_t hd : {2, 3}) {
    testsupport::TowerShape s;
    s.dim = 2 * hd;
    s.heads = 2;
    s.ffn = 8;
    VisionTower t = testsupport::randomVisionTower(s);
    const std::size_t n = 4, nx = 2, d = s.dim;
    std::vector<float> X = randRows(n * d, 1.0f, hd), q(n * d), k(n * d), v(n * d);
    std::vector<double> ref(X.begin(), X.end());
    ASSERT_TRUE(t.blockF32(t.blocks[0], n, nx, X.data(), q.data(), k.data(), v.data()).has_value());
    testsupport::refVisionBlock(t, t.blocks[0], n, nx, ref);
    EXPECT_LT(testsupport::relErr(X, ref), 1e-4) << hd;
  }
}

// One token: the softmax weight is exactly 1 and ao is that token's v, in both variants.
TEST(GemmaVisionBlock, OneTokenGivesItsValue) {
  testsupport::TowerShape s;
  s.layers = 0;
  const VisionTower t = testsupport::randomVisionTower(s);
  const auto q = randRows(s.dim, 3.0f, 1), k = randRows(s.dim, 3.0f, 2), v = randRows(s.dim, 1.0f, 3);
  std::vector<float> a(s.dim), b(s.dim);
  ASSERT_TRUE(t.attnFullGemm(1, q.data(), k.data(), v.data(), a.data()).has_value());
  ASSERT_TRUE(t.attnRows(1, q.data(), k.data(), v.data(), b.data()).has_value());
  EXPECT_EQ(a, v);
  EXPECT_EQ(b, v);
}

// A NaN row meets the active input clamps of q, k and v as their upper bound: the same
// q, k and v as a row whose normed values all lie above it.
TEST(GemmaVisionBlock, NanMeetsInputClampAsUpperBound) {
  testsupport::TowerShape s;
  VisionTower t = testsupport::randomVisionTower(s);
  gt::VBlock& b = t.blocks[0];
  b.ln1.assign(s.dim, 5.0f);
  for (gt::CW* w : {&b.q, &b.k, &b.v}) w->c = gt::Clamp{-1.0f, 2.0f, -gt::kF32Max, gt::kF32Max, true};
  const std::size_t d = s.dim;
  std::vector<float> nanRow(d, 1.0f), oneRow(d, 1.0f);
  nanRow[3] = NAN;
  std::vector<float> q1(d), k1(d), v1(d), q2(d), k2(d), v2(d);
  ASSERT_TRUE(t.blockF32(b, 1, 1, nanRow.data(), q1.data(), k1.data(), v1.data()).has_value());
  ASSERT_TRUE(t.blockF32(b, 1, 1, oneRow.data(), q2.data(), k2.data(), v2.data()).has_value());
  EXPECT_EQ(q1, q2);
  EXPECT_EQ(k1, k2);
  EXPECT_EQ(v1, v2);
  for (float x : q1) EXPECT_FALSE(std::isnan(x));
}

}  // namespace
