// Failed allocations while encoding audio: every buffer of a chunk (front end, block work
// buffers, workers' scratch, the output list's growth) and every int8 product's staging,
// failed in turn, gives OutOfMemory, leaves the output list as it was and leaks nothing;
// a failure in a clip's second chunk gives no partial list.
// ctest-labels: asan
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/gemma4/audio_tower.h"
#include "engine/gemma4/gemma4_pack.h"
#include "kernels.h"
#include "support/env_set.h"
#include "support/gemma4_audio_ref.h"

namespace {

namespace gt = engine::gemma4_towers;
using gt::AudioTower;
using testsupport::EnvSet;


std::unique_ptr<AudioTower> loadTower(const char* packs) {
  auto rec = testsupport::AudioTowerRecipe::tiny();
  rec.layers = 2;
  return testsupport::audio_ref::loadGenerated(rec, packs);
}

std::vector<float> clip(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(i % 113) / 113.0f - 0.5f;
  return s;
}

// Fails the k-th hooked allocation (buffers, or product staging) for k = 0, 1, ... until
// a chunk goes through; returns how many failed.
template <class Arm>
std::size_t failInTurn(const AudioTower& t, const std::vector<float>& s, Arm arm) {
  for (long k = 0; k < 500; ++k) {
    std::vector<float> out(3, 2.0f);
    arm(k);
    auto r = t.encodeChunk(s, out);
    arm(-1);
    if (r) {
      EXPECT_EQ(out.size(), 3 + 13 * t.out_dim);
      return static_cast<std::size_t>(k);
    }
    EXPECT_EQ(r.error(), Err::OutOfMemory) << k;
    EXPECT_EQ(out, std::vector<float>(3, 2.0f)) << k;
    arm(k);
    auto whole = t.audioTokens(s);
    arm(-1);
    EXPECT_FALSE(whole.has_value()) << k;
    if (!whole) {
      EXPECT_EQ(whole.error(), Err::OutOfMemory) << k;
    }
  }
  ADD_FAILURE() << "never succeeded";
  return 0;
}

TEST(GemmaAudioChunkOom, EveryBufferFailsCleanly) {
  const auto s = clip(8000);  // 13 rows: every buffer of a chunk, at half the work of a second
  {
    const auto rows = loadTower("0");
    ASSERT_TRUE(rows);
    EnvSet e("ORV_G4_MEDIA_PACKS", nullptr);
    EXPECT_GT(failInTurn(*rows, s, gt::testing::failBufferAt), 10u);
  }
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "packed mode needs kernel tier 2";
  const auto packed = loadTower(nullptr);
  ASSERT_TRUE(packed && packed->packs_ok);
  EnvSet e("ORV_G4_MEDIA_PACKS", nullptr);
  const std::size_t buffers = failInTurn(*packed, s, gt::testing::failBufferAt);
  EXPECT_GT(buffers, 10u);
  // Two blocks of ten products and the output stage's two.
  EXPECT_EQ(failInTurn(*packed, s, engine::gemma4_pack::testing::failRowStageAt), 22u);
  // A failure in the second chunk of a clip (its last buffer): an error, no list.
  const auto two = clip(480000 + 16000);
  constexpr long kBig = 1000000;
  gt::testing::failBufferAt(kBig);
  ASSERT_TRUE(packed->audioTokens(two).has_value());
  const long taken = kBig - gt::testing::bufferCountdown();
  gt::testing::failBufferAt(taken - 1);
  auto r = packed->audioTokens(two);
  gt::testing::failBufferAt(-1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Err::OutOfMemory);
}

}  // namespace
