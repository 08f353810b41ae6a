// The audio tower's front end: its tables against an f64 reference written from the
// formulas, the frame counts of a chunk, silence, a tone and a chirp through the log-mel
// and the two subsampling passes, the edges the convolutions leave out, and independence
// from memory after the sample buffer.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/gemma4/audio_tower.h"
#include "support/env_set.h"
#include "support/gemma4_audio_ref.h"
#include "support/gemma4_towers_gen.h"
#include "support/kernels_ref.h"
#include "support/tmpdir.h"

namespace {

namespace gt = engine::gemma4_towers;
namespace ref = testsupport::audio_ref;
using gt::AudioTower;
using gt::ChunkCounts;

// One tower without blocks, shared by the tests (loading writes a file).
AudioTower& tower() {
  static std::unique_ptr<AudioTower> t = [] {
    testsupport::EnvSet packs("ORV_G4_MEDIA_PACKS", "0");
    auto r = testsupport::AudioTowerRecipe::tiny();
    r.layers = 0;
    testsupport::TmpDir dir;
    const std::string p = dir.file("a.gguf");
    EXPECT_TRUE(testsupport::generateAudioTower(r).write(p));
    auto f = gguf::ModelFile::open(p);
    EXPECT_TRUE(f.has_value());
    auto got = AudioTower::load(**f);
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
  }();
  return *t;
}

double worstDiff(std::span<const float> got, std::span<const double> want) {
  EXPECT_EQ(got.size(), want.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
  return worst;
}

std::vector<float> tone(std::size_t n, double hz) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / 16000.0));
  return s;
}

// A sweep from 100 Hz to 7 kHz.
std::vector<float> chirp(std::size_t n) {
  std::vector<float> s(n);
  const double dur = n / 16000.0, k = (7000.0 - 100.0) / dur;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    s[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (100.0 * t + 0.5 * k * t * t)));
  }
  return s;
}

TEST(GemmaAudioFront, TablesMatchTheFormulas) {
  const AudioTower& t = tower();
  const auto bank = ref::melBank();
  EXPECT_LT(worstDiff(t.mel_filters, bank), 1e-6);
  for (std::size_t m = 0; m < 128; ++m) {
    float peak = 0.0f;
    for (std::size_t k = 0; k < 257; ++k) peak = std::max(peak, t.mel_filters[m * 257 + k]);
    EXPECT_LE(peak, 1.0f) << m;  // peak 1 at the centre; the bins may miss it
    if (m >= 100) {
      EXPECT_GT(peak, 0.8f) << m;  // wide filters: a bin lands near the centre
    }
  }
  EXPECT_EQ(t.mel_filters[0], 0.0f);               // bin 0 sits on filter 0's lower edge
  EXPECT_NEAR(t.mel_filters[127 * 257 + 256], 0.0f, 1e-6);  // bin 256 on filter 127's upper edge
  EXPECT_GT(t.mel_filters[127 * 257 + 255], 0.0f);

  EXPECT_LT(worstDiff(t.hann, ref::hann()), 5e-7);
  EXPECT_EQ(t.hann[0], 0.0f);
  EXPECT_EQ(t.hann[160], 1.0f);
  for (std::size_t i = 320; i < 512; ++i) EXPECT_EQ(t.hann[i], 0.0f) << i;
  EXPECT_LT(worstDiff(t.trig, ref::trig()), 1e-7);
  EXPECT_EQ(t.trig[0], 1.0f);
  EXPECT_EQ(t.trig[512 + 128], 1.0f);
}

TEST(GemmaAudioFront, FrameCounts) {
  struct Case {
    std::size_t n, frames, t1, t2;
  };
  const Case cases[] = {{0, 0, 0, 0},         {160, 0, 0, 0},       {161, 1, 1, 1},       {320, 1, 1, 1},
                        {321, 2, 1, 1},       {800, 4, 2, 1},       {801, 5, 3, 2},       {1440, 8, 4, 2},
                        {480000, 2999, 1500, 750}};
  for (const Case& c : cases) {
    const ChunkCounts k = ChunkCounts::of(c.n);
    EXPECT_EQ(k.frames, c.frames) << c.n;
    EXPECT_EQ(k.t1, c.t1) << c.n;
    EXPECT_EQ(k.t2, c.t2) << c.n;
  }
  const AudioTower& t = tower();
  for (std::size_t n : {0u, 160u}) {
    auto x = t.frontEnd(std::vector<float>(n, 0.25f));
    ASSERT_TRUE(x.has_value());
    EXPECT_TRUE(x->empty());
  }
  for (std::size_t n : {161u, 321u, 801u}) {
    const ChunkCounts k = ChunkCounts::of(n);
    auto mel = t.melChunk(std::vector<float>(n, 0.25f));
    ASSERT_TRUE(mel.has_value());
    EXPECT_EQ(mel->size(), k.frames * 128);
    auto x = t.frontEnd(std::vector<float>(n, 0.25f));
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(x->size(), k.t2 * 1024) << n;
  }
}

TEST(GemmaAudioFront, SilenceIsTheFloor) {
  auto mel = tower().melChunk(std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(mel.has_value());
  ASSERT_EQ(mel->size(), 99u * 128);
  for (float v : *mel) ASSERT_EQ(v, -6.9077554f);
}

TEST(GemmaAudioFront, ToneAndChirpMatchTheReference) {
  const AudioTower& t = tower();
  const ref::FrontWeights w{t.conv0, t.conv0_norm, t.conv1, t.conv1_norm, t.inp_proj.w, 1e-6};
  struct Case {
    const char* what;
    std::vector<float> s;
  };
  const Case cases[] = {{"1 kHz", tone(2721, 1000.0)}, {"chirp", chirp(4000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t frames = ChunkCounts::of(c.s.size()).frames;
    const auto want_mel = ref::mel(c.s);
    auto mel = t.melChunk(c.s);
    ASSERT_TRUE(mel.has_value());
    // Log-mel values agree to 2e-3 (f32 products against an all-f64 transform; the
    // log magnifies the relative error of the weakest bins).
    EXPECT_LT(worstDiff(*mel, want_mel), 2e-3);
    const auto want_x = ref::subsample(w, want_mel, frames);
    auto x = t.frontEnd(c.s);
    ASSERT_TRUE(x.has_value());
    double scale = 0.0;
    for (double v : want_x) scale = std::max(scale, std::fabs(v));
    // Rows agree to 1e-3 of their largest magnitude.
    EXPECT_LT(worstDiff(*x, want_x), 1e-3 * scale) << worstDiff(*x, want_x) / scale;
    EXPECT_GT(scale, 0.1);
  }
}

// The blocked vector sums (AVX2 and AVX-512 forms, where the CPU has them) give the
// one-frame loop's bits over worker ranges of every length, with a NaN and an infinity among the samples (a NaN inside a frame's
// zeroed window tail must still reach every bin of that frame).
TEST(GemmaAudioFront, VectorSumsKeepTheOneFrameBits) {
  AudioTower& t = tower();
  std::vector<float> s = chirp(16000 * 3 + 777);
  s[5000] = std::numeric_limits<float>::quiet_NaN();
  s[9000] = std::numeric_limits<float>::infinity();
  for (std::size_t i = 20000; i < 20800; ++i) s[i] = 0.0f;  // frames of silence in the middle
  for (int tier : {1, 2}) {
    SCOPED_TRACE(tier);
    kref::ScopedTier st(tier);
    auto vec = t.melChunk(s);
    std::vector<float> tab;
    tab.swap(t.dft_tab);  // no vector tables: the one-frame form
    auto one = t.melChunk(s);
    tab.swap(t.dft_tab);
    ASSERT_TRUE(vec && one);
    ASSERT_EQ(vec->size(), one->size());
    std::size_t nan = 0;
    for (std::size_t i = 0; i < vec->size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>((*vec)[i]), std::bit_cast<std::uint32_t>((*one)[i])) << i;
      nan += std::isnan((*vec)[i]) ? 1 : 0;
    }
    EXPECT_GT(nan, 0u);
  }
}

TEST(GemmaAudioFront, TheRowBeforeIsLeftOut) {
  AudioTower& t = tower();
  const auto s = chirp(2721);
  const std::size_t frames = ChunkCounts::of(s.size()).frames;
  auto mel = t.melChunk(s);
  ASSERT_TRUE(mel.has_value());
  const std::vector<float> conv0 = t.conv0, conv1 = t.conv1;
  // Only the first time row of the first kernel: output row 0 sees nothing.
  for (std::size_t oc = 0; oc < 128; ++oc)
    for (std::size_t i = 3; i < 9; ++i) t.conv0[oc * 9 + i] = 0.0f;
  auto c0 = t.convPass0(*mel, frames);
  t.conv0 = conv0;
  ASSERT_TRUE(c0.has_value());
  for (std::size_t i = 0; i < 64 * 128; ++i) ASSERT_EQ((*c0)[i], 0.0f) << i;
  double later = 0.0;
  for (std::size_t i = 64 * 128; i < 2 * 64 * 128; ++i) later += std::fabs((*c0)[i]);
  EXPECT_GT(later, 0.0);

  // The same for the second kernel: row 0 of X is the projection of zeros.
  auto c0b = t.convPass0(*mel, frames);
  ASSERT_TRUE(c0b.has_value());
  for (std::size_t oc = 0; oc < 32; ++oc)
    for (std::size_t ic = 0; ic < 128; ++ic)
      for (std::size_t i = 3; i < 9; ++i) t.conv1[oc * 1152 + ic * 9 + i] = 0.0f;
  auto x = t.convPass1(*c0b, ChunkCounts::of(s.size()).t1);
  t.conv1 = conv1;
  ASSERT_TRUE(x.has_value());
  for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ((*x)[i], 0.0f) << i;
  double row1 = 0.0;
  for (std::size_t i = 1024; i < 2048; ++i) row1 += std::fabs((*x)[i]);
  EXPECT_GT(row1, 0.0);
}

TEST(GemmaAudioFront, MemoryAfterTheSamplesIsNotRead) {
  const AudioTower& t = tower();
  for (std::size_t n : {161u, 1000u, 1441u}) {
    std::vector<float> s = chirp(n);
    std::vector<float> poisoned = s;
    poisoned.resize(n + 600, std::numeric_limits<float>::quiet_NaN());
    auto a = t.frontEnd(s);
    auto b = t.frontEnd(std::span<const float>(poisoned.data(), n));
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(*a, *b) << n;
  }
}

TEST(GemmaAudioFront, DumpsTheMelAndTheRows) {
  testsupport::EnvSet dump("ORV_G4_TOWER_DUMP", "1");
  testing::internal::CaptureStderr();
  auto x = tower().frontEnd(chirp(1000));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(x.has_value());
  const auto mel = err.find("ORVDUMP a_mel "), sscp = err.find("ORVDUMP a_sscp ");
  ASSERT_NE(mel, std::string::npos) << err;
  ASSERT_NE(sscp, std::string::npos) << err;
  EXPECT_LT(mel, sscp);
  EXPECT_NE(err.find("n=768 "), std::string::npos) << err;   // 6 frames x 128
  EXPECT_NE(err.find("n=2048 "), std::string::npos) << err;  // 2 rows x 1024
}

}  // namespace
