// Audio clips to soft tokens on generated towers: token counts at the chunk edges, chunks
// encoded independently, the switch between row and packed mode, the statistics lines of
// a chunk, and a whole 2-block tower against the f64 reference, front end included.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine/gemma4/audio_tower.h"
#include "kernels.h"
#include "support/env_set.h"
#include "support/gemma4_audio_ref.h"
#include "support/gemma4_towers_gen.h"
#include "support/gemma4_towers_ref.h"

namespace {

namespace gt = engine::gemma4_towers;
using gt::AudioTower;
using testsupport::AudioTowerRecipe;
using testsupport::EnvSet;


// A sweep from 100 Hz to 6 kHz with some noise, n samples.
std::vector<float> clip(std::size_t n, std::uint64_t seed = 1) {
  std::vector<float> s(n);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const double noise = static_cast<double>(x >> 40) / static_cast<double>(1ull << 24) - 0.5;
    s[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (100.0 * t + 20.0 * t * t)) + 0.05 * noise);
  }
  return s;
}

// The one-block tower in its default mode (packed from tier 2).
const AudioTower& tinyTower() {
  static std::unique_ptr<AudioTower> t = testsupport::audio_ref::loadGenerated(AudioTowerRecipe::tiny(), nullptr);
  return *t;
}

TEST(GemmaAudioChunk, TokenCounts) {
  const AudioTower& t = tinyTower();
  struct Case {
    std::size_t samples, tokens;
  };
  for (const Case c : {Case{0, 0}, Case{160, 0}, Case{161, 1}, Case{800, 1}, Case{801, 2}, Case{16000, 25},
                       Case{480000, 750}, Case{480001, 750}, Case{480160, 750}, Case{480161, 751},
                       Case{496000, 775}}) {
    auto r = t.audioTokens(clip(c.samples));
    ASSERT_TRUE(r.has_value()) << c.samples;
    EXPECT_EQ(r->size(), c.tokens * t.out_dim) << c.samples;
    for (float v : *r) ASSERT_TRUE(std::isfinite(v)) << c.samples;
  }
}

// 45 s: the tokens of the first 30 s, then those of the last 15 s encoded alone.
TEST(GemmaAudioChunk, ChunksAreIndependent) {
  const AudioTower& t = tinyTower();
  const auto s = clip(720000, 3);
  auto whole = t.audioTokens(s);
  auto head = t.audioTokens(std::span<const float>(s).first(480000));
  auto tail = t.audioTokens(std::span<const float>(s).subspan(480000));
  ASSERT_TRUE(whole && head && tail);
  ASSERT_EQ(head->size(), 750 * t.out_dim);
  ASSERT_EQ(tail->size(), 375 * t.out_dim);
  head->insert(head->end(), tail->begin(), tail->end());
  EXPECT_TRUE(*whole == *head);
  // encodeChunk appends at the list's previous length.
  std::vector<float> out(5, 7.0f);
  ASSERT_TRUE(t.encodeChunk(std::span<const float>(s).subspan(480000), out).has_value());
  ASSERT_EQ(out.size(), 5 + tail->size());
  EXPECT_EQ(out[4], 7.0f);
  EXPECT_TRUE(std::equal(tail->begin(), tail->end(), out.begin() + 5));
}

// "0" and "false" in any letter case give row mode even with packs, bit for bit; other
// values keep packed mode; a tower loaded without packs stays in row mode.
TEST(GemmaAudioChunk, PacksSwitch) {
  const auto rec = AudioTowerRecipe::tiny();
  const auto rows = testsupport::audio_ref::loadGenerated(rec, "0");
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->packs_ok);
  const auto s = clip(16000, 5);
  EnvSet unset("ORV_G4_MEDIA_PACKS", nullptr);
  auto want = rows->audioTokens(s);
  ASSERT_TRUE(want.has_value());
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "packed mode needs kernel tier 2";
  const auto packed = testsupport::audio_ref::loadGenerated(rec, nullptr);
  ASSERT_TRUE(packed && packed->packs_ok);
  auto p = packed->audioTokens(s);
  ASSERT_TRUE(p.has_value());
  EXPECT_NE(*p, *want);
  struct Case {
    const char* value;
    bool row_mode;
  };
  for (const Case c : {Case{"FALSE", true}, Case{"0", true}, Case{"false", true}, Case{"fAlse", true},
                       Case{"1", false}, Case{"no", false}, Case{"", false}, Case{"00", false}}) {
    EnvSet e("ORV_G4_MEDIA_PACKS", c.value);
    auto got = packed->audioTokens(s);
    ASSERT_TRUE(got.has_value()) << c.value;
    EXPECT_TRUE(*got == (c.row_mode ? *want : *p)) << c.value;
    auto still = rows->audioTokens(s);
    ASSERT_TRUE(still.has_value());
    EXPECT_TRUE(*still == *want) << c.value;
  }
}

TEST(GemmaAudioChunk, StatisticsLines) {
  auto rec = AudioTowerRecipe::tiny();
  rec.layers = 2;
  const auto t = testsupport::audio_ref::loadGenerated(rec, "0");
  ASSERT_TRUE(t);
  const auto s = clip(4000);
  EnvSet dump("ORV_G4_TOWER_DUMP", "1");
  testing::internal::CaptureStderr();
  auto r = t->audioTokens(s);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> tags;
  for (std::size_t at = 0; (at = err.find("ORVDUMP ", at)) != std::string::npos;) {
    at += 8;
    tags.push_back(err.substr(at, err.find(' ', at) - at));
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"a_mel", "a_sscp", "a_blk0_out", "a_blk1_out", "a_projected"}));
  const std::string tag = "a_projected";
  EXPECT_NE(err.find(tag + std::string(24 - tag.size(), ' ') + " n=" + std::to_string(r->size()) + " "),
            std::string::npos);
}

// Two blocks, 4 heads, ffn 256, through the front end: row mode within 1e-4 of the f64
// reference, packed mode within 5 % (int8 in the two blocks' twenty products and the
// output stage), with and without the soft-embedding norm.
TEST(GemmaAudioChunk, WholeTowerMatchesReference) {
  for (const bool soft : {true, false}) {
    auto rec = AudioTowerRecipe::tiny();
    rec.layers = 2;
    rec.heads = 4;
    rec.ffn = 256;
    rec.soft_emb_norm = soft;
    const auto rows = testsupport::audio_ref::loadGenerated(rec, "0");
    ASSERT_TRUE(rows);
    const auto s = clip(24000, 9);  // 38 rows
    const auto want = testsupport::audio_ref::chunk(*rows, s);
    ASSERT_EQ(want.size(), 38 * rows->out_dim);
    auto got = rows->audioTokens(s);
    ASSERT_TRUE(got.has_value());
    EXPECT_LT(testsupport::relErr(*got, want), 1e-4) << soft;
    if (kernels::nativeTier() < 2) continue;
    const auto packed = testsupport::audio_ref::loadGenerated(rec, nullptr);
    ASSERT_TRUE(packed && packed->packs_ok);
    EnvSet e("ORV_G4_MEDIA_PACKS", nullptr);
    auto p = packed->audioTokens(s);
    ASSERT_TRUE(p.has_value());
    EXPECT_LT(testsupport::relErr(*p, want), 5e-2) << soft;
  }
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "packed mode needs kernel tier 2";
}

}  // namespace
