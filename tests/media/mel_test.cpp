// The two log-mel front ends: frame counts, reflection padding, the filter bank's
// support, silence, agreement with an independent f64 model of the maths, the same bits
// on every kernel tier, and a checked-in hash of both spectrograms of a fixed signal
// (inputs built with the deterministic math, so the hash holds on every machine).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels.h"
#include "media/asr/mel.h"
#include "media/asr/stft.h"
#include "media/libmath.h"
#include "media/tts/mel.h"
#include "support/budget_resource.h"
#include "support/env_set.h"
#include "support/lower_tiers.h"
#include "support/mel_ref.h"

namespace {

namespace asr = media::asr;
namespace stft = media::asr::stft;

std::pmr::vector<float> filters() {
  auto f = asr::mel_filters(*std::pmr::new_delete_resource());
  EXPECT_TRUE(f.has_value());
  return std::move(*f);
}

// 1 s of a 100 Hz .. sr/2 linear chirp at amplitude 0.5 plus uniform noise of 0.05 from
// a fixed integer generator: the same bits everywhere.
std::vector<float> chirp(double sr) {
  std::vector<float> x(static_cast<std::size_t>(sr));
  std::uint64_t s = 0x2545F4914F6CDD1Dull;
  const double f0 = 100.0, f1 = sr / 2.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    const double phase = 6.283185307179586 * (f0 * t + 0.5 * (f1 - f0) * t * t);
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const double noise = (static_cast<double>(s >> 40) / 16777216.0 - 0.5) * 0.1;
    x[i] = static_cast<float>(0.5 * media::libmath::sin(phase) + noise);
  }
  return x;
}

std::uint64_t fnv1a(const float* p, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  const auto* b = reinterpret_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n * sizeof(float); ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  return h;
}

TEST(Mel, FrameCounts) {
  testsupport::BudgetResource mem;
  {
    const auto f = filters();
    for (auto [n, frames] : {std::pair<std::size_t, std::size_t>{0, 0}, {159, 0}, {160, 1}, {479, 2}, {16000, 100}}) {
      auto m = asr::log_mel_var(mem, std::vector<float>(n, 0.1f), f);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->frames, frames) << n;
      EXPECT_EQ(m->n_mels, 128u);
      EXPECT_EQ(m->data.size(), 128 * frames) << n;
    }
    using P = std::pair<std::size_t, std::size_t>;
    for (auto [n, frames] : {P{0, 0}, P{1, 0}, P{255, 0}, P{256, 1}, P{511, 1}, P{512, 2}}) {
      auto m = media::tts::tts_mel(mem, std::vector<float>(n, 0.1f));
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->t_n, frames) << n;
      EXPECT_EQ(m->data.size(), 128 * frames) << n;
    }
  }
  EXPECT_EQ(mem.live(), 0u);
}

// Reflection without the edge sample, indices clamped when the signal is shorter than
// the padding: for 170 samples and a pad of 200 the far left entries repeat x[169] and
// the far right ones x[0].
TEST(Mel, ReflectionPadding) {
  std::vector<float> x(170);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i) + 0.5f;
  std::vector<float> p(170 + 400);
  stft::reflectPad(x, 200, p.data());
  for (std::size_t i = 0; i < 170; ++i) EXPECT_EQ(p[200 + i], x[i]);
  for (std::size_t i = 1; i <= 200; ++i) {
    EXPECT_EQ(p[200 - i], x[i < 169 ? i : 169]) << i;
    EXPECT_EQ(p[369 + i], x[i < 169 ? 169 - i : 0]) << i;
  }
  EXPECT_EQ(p[0], x[169]);
  EXPECT_EQ(p[569], x[0]);
  // One sample: every pad entry is that sample.
  std::vector<float> q(1 + 768);
  stft::reflectPad(std::vector<float>{7.0f}, 384, q.data());
  for (float v : q) EXPECT_EQ(v, 7.0f);
}

// The Slaney banks: bin 0 is 0 in every filter, a weight is non-zero only strictly
// between f_m and f_{m+2}, and the weights match the f64 model; the top mels are those
// of 8000 and 12000 Hz.
TEST(Mel, FilterBanks) {
  const double log_step = std::log(6.4) / 27.0;
  EXPECT_NEAR(stft::kTopMel8k, 15.0 + std::log(8.0) / log_step, 1e-12);
  EXPECT_NEAR(stft::kTopMel12k, 15.0 + std::log(12.0) / log_step, 1e-12);
  struct Bank {
    std::size_t n_fft;
    double sr, top_mel, top_hz;
  };
  for (Bank b : {Bank{400, 16000, stft::kTopMel8k, 8000}, Bank{1024, 24000, stft::kTopMel12k, 12000}}) {
    const std::size_t bins = b.n_fft / 2 + 1;
    std::vector<float> bank(128 * bins);
    stft::slaneyFilters(bank.data(), b.n_fft, b.sr, b.top_mel);
    const std::vector<double> ref = testsupport::slaneyBankRef(b.n_fft, b.sr, b.top_hz);
    for (std::size_t m = 0; m < 128; ++m) {
      const double lo = stft::melToHz(m * b.top_mel / 129), hi = stft::melToHz((m + 2) * b.top_mel / 129);
      EXPECT_EQ(bank[m * bins], 0.0f) << m;
      std::size_t nonzero = 0;
      for (std::size_t k = 0; k < bins; ++k) {
        const double hz = k * b.sr / b.n_fft;
        const float w = bank[m * bins + k];
        if (w != 0.0f) {
          ++nonzero;
          EXPECT_GT(hz, lo) << m << " " << k;
          EXPECT_LT(hz, hi) << m << " " << k;
        }
        EXPECT_NEAR(w, ref[m * bins + k], 1e-6 * std::abs(ref[m * bins + k]) + 1e-12) << m << " " << k;
      }
      if (b.n_fft == 1024 || m >= 8) {
        EXPECT_GT(nonzero, 0u) << m;
      }
    }
  }
  auto f = filters();
  std::vector<float> direct(128 * 201);
  stft::slaneyFilters(direct.data(), 400, 16000, stft::kTopMel8k);
  EXPECT_EQ(0, std::memcmp(f.data(), direct.data(), direct.size() * sizeof(float)));
}

// Silence: every recognition value is (-10 + 4) / 4; every speaker value is the log of
// the filter's sum over the floor magnitude sqrt(1e-9).
TEST(Mel, Silence) {
  testsupport::BudgetResource mem;
  auto m = asr::log_mel_var(mem, std::vector<float>(1600), filters());
  ASSERT_TRUE(m.has_value());
  for (float v : m->data) ASSERT_EQ(v, -1.5f);
  auto s = media::tts::tts_mel(mem, std::vector<float>(1024));
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->t_n, 4u);
  std::vector<float> bank(128 * 513);
  stft::slaneyFilters(bank.data(), 1024, 24000, stft::kTopMel12k);
  const double mag = static_cast<float>(std::sqrt(1e-9));
  for (std::size_t m2 = 0; m2 < 128; ++m2) {
    double sum = 0;
    for (std::size_t k = 0; k < 513; ++k) sum += static_cast<double>(bank[m2 * 513 + k]) * mag;
    const float want = static_cast<float>(media::libmath::log(std::max(sum, 1e-5)));
    for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(s->data[t * 128 + m2], want) << m2;
  }
}

// Both spectrograms of a chirp plus noise against the f64 model, within 1e-4; the
// recognition values stay within 2 of the maximum.
TEST(Mel, MatchesF64Model) {
  testsupport::BudgetResource mem;
  const std::vector<float> x16 = chirp(16000), x24 = chirp(24000);
  auto m = asr::log_mel_var(mem, x16, filters());
  ASSERT_TRUE(m.has_value());
  const std::vector<double> ref = testsupport::asrMelRef(x16);
  ASSERT_EQ(m->data.size(), ref.size());
  double worst = 0, top = -1e9;
  for (float v : m->data) top = std::max<double>(top, v);
  for (std::size_t i = 0; i < ref.size(); ++i) {
    worst = std::max(worst, std::abs(m->data[i] - ref[i]));
    ASSERT_GE(m->data[i], top - 2.0);
  }
  EXPECT_LT(worst, 1e-4);

  auto s = media::tts::tts_mel(mem, x24);
  ASSERT_TRUE(s.has_value());
  const std::vector<double> sref = testsupport::ttsMelRef(x24);
  ASSERT_EQ(s->data.size(), sref.size());
  double sworst = 0;
  for (std::size_t i = 0; i < sref.size(); ++i) sworst = std::max(sworst, std::abs(s->data[i] - sref[i]));
  EXPECT_LT(sworst, 1e-4);
  std::printf("largest difference to the f64 model: recognition %.3g, speaker %.3g\n", worst, sworst);
}

// The steps written out one value at a time as the rounding contract states them: tables
// [k][n], sums in f32 from 0 in index order, mel sums bin by bin. The front ends lay the
// work out differently; the bits must not change.
std::vector<float> literalAsr(const std::vector<float>& x, const std::pmr::vector<float>& fb) {
  namespace lm = media::libmath;
  const double two_pi = 6.283185307179586;
  const std::size_t n = x.size(), frames = n / 160;
  std::vector<float> pad(n + 400), w(400), c(201 * 400), sn(201 * 400), out(128 * frames);
  for (std::size_t i = 0; i < n; ++i) pad[200 + i] = x[i];
  for (std::size_t i = 1; i <= 200; ++i) {
    pad[200 - i] = x[std::min(i, n - 1)];
    pad[199 + n + i] = x[i > n - 1 ? 0 : n - 1 - i];
  }
  for (std::size_t i = 0; i < 400; ++i) w[i] = static_cast<float>(0.5 - 0.5 * lm::cos(i * two_pi / 400));
  for (std::size_t k = 0; k < 201; ++k)
    for (std::size_t i = 0; i < 400; ++i) {
      const double a = (static_cast<double>(i) * (static_cast<double>(k) * -two_pi)) / 400;
      c[k * 400 + i] = static_cast<float>(lm::cos(a));
      sn[k * 400 + i] = static_cast<float>(lm::sin(a));
    }
  for (std::size_t t = 0; t < frames; ++t) {
    float p[201];
    for (std::size_t k = 0; k < 201; ++k) {
      float re = 0, im = 0;
      for (std::size_t i = 0; i < 400; ++i) {
        const float v = pad[160 * t + i] * w[i];
        re += v * c[k * 400 + i];
        im += v * sn[k * 400 + i];
      }
      p[k] = re * re + im * im;
    }
    for (std::size_t m = 0; m < 128; ++m) {
      float acc = 0;
      for (std::size_t k = 0; k < 201; ++k) acc += fb[m * 201 + k] * p[k];
      out[m * frames + t] = acc;
    }
  }
  float top = -INFINITY;
  for (float& v : out) {
    v = static_cast<float>(lm::log10(std::max(v, 1e-10f)));
    top = std::max(top, v);
  }
  for (float& v : out) v = (std::max(v, top - 8.0f) + 4.0f) * 0.25f;
  return out;
}

std::vector<float> literalTts(const std::vector<float>& x) {
  namespace lm = media::libmath;
  const double two_pi = 6.283185307179586;
  const std::size_t n = x.size(), frames = (n + 768 - 1024) / 256 + 1;
  std::vector<float> pad(n + 768), w(1024), fb(128 * 513), out(frames * 128);
  std::vector<float> c(513 * 1024), sn(513 * 1024);
  for (std::size_t i = 0; i < n; ++i) pad[384 + i] = x[i];
  for (std::size_t i = 1; i <= 384; ++i) {
    pad[384 - i] = x[std::min(i, n - 1)];
    pad[383 + n + i] = x[n - 1 - std::min(i, n - 1)];
  }
  for (std::size_t i = 0; i < 1024; ++i) w[i] = static_cast<float>(0.5 - 0.5 * lm::cos((i * two_pi) * 0x1p-10));
  stft::slaneyFilters(fb.data(), 1024, 24000, stft::kTopMel12k);
  for (std::size_t k = 0; k < 513; ++k)
    for (std::size_t i = 0; i < 1024; ++i) {
      const double a = (static_cast<double>(k * i) * -two_pi) * 0x1p-10;
      c[k * 1024 + i] = static_cast<float>(lm::cos(a));
      sn[k * 1024 + i] = static_cast<float>(lm::sin(a));
    }
  for (std::size_t t = 0; t < frames; ++t) {
    float mag[513];
    for (std::size_t k = 0; k < 513; ++k) {
      float re = 0, im = 0;
      for (std::size_t i = 0; i < 1024; ++i) {
        const float v = pad[256 * t + i] * w[i];
        re += v * c[k * 1024 + i];
        im += v * sn[k * 1024 + i];
      }
      const double r = re, m = im;
      mag[k] = static_cast<float>(std::sqrt(r * r + m * m + 1e-9));
    }
    for (std::size_t m = 0; m < 128; ++m) {
      double s = 0;
      for (std::size_t k = 0; k < 513; ++k) s += static_cast<double>(fb[m * 513 + k]) * mag[k];
      out[t * 128 + m] = static_cast<float>(lm::log(std::max(s, 1e-5)));
    }
  }
  return out;
}

TEST(Mel, LiteralSteps) {
  auto& mem = *std::pmr::new_delete_resource();
  const auto f = filters();
  const std::vector<float> all16 = chirp(16000);
  for (std::size_t n : {160u, 170u, 3333u}) {
    const std::vector<float> x(all16.begin(), all16.begin() + n);
    auto m = asr::log_mel_var(mem, x, f);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(std::vector<float>(m->data.begin(), m->data.end()), literalAsr(x, f)) << n;
  }
  // Values whose powers overflow: zero weights meet infinite bins, so every weight of
  // every filter takes part (0 * inf is NaN), as in the written-out sums.
  std::vector<float> loud(all16.begin(), all16.begin() + 2000);
  for (std::size_t i = 0; i < loud.size(); i += 97) loud[i] = 3e38f;
  auto m = asr::log_mel_var(mem, loud, f);
  ASSERT_TRUE(m.has_value());
  const std::vector<float> lit = literalAsr(loud, f);
  EXPECT_EQ(0, std::memcmp(m->data.data(), lit.data(), lit.size() * sizeof(float)));
  auto s = media::tts::tts_mel(mem, loud);
  ASSERT_TRUE(s.has_value());
  const std::vector<float> lits = literalTts(loud);
  EXPECT_EQ(0, std::memcmp(s->data.data(), lits.data(), lits.size() * sizeof(float)));
  EXPECT_TRUE(std::any_of(lit.begin(), lit.end(), [](float v) { return std::isnan(v); }));

  for (std::size_t n : {256u, 300u, 2900u}) {
    const std::vector<float> all = chirp(24000);
    const std::vector<float> x(all.begin(), all.begin() + n);
    auto s = media::tts::tts_mel(mem, x);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(std::vector<float>(s->data.begin(), s->data.end()), literalTts(x)) << n;
  }
}

struct Outputs {
  std::vector<float> asr, tts;
};

Outputs run() {
  auto& mem = *std::pmr::new_delete_resource();
  auto m = asr::log_mel_var(mem, chirp(16000), filters());
  auto s = media::tts::tts_mel(mem, chirp(24000));
  EXPECT_TRUE(m && s);
  return {std::vector<float>(m->data.begin(), m->data.end()), std::vector<float>(s->data.begin(), s->data.end())};
}

// The same bits on the portable path and on every native tier this CPU has, and the
// checked-in hash of both outputs.
TEST(Mel, SameBitsOnEveryTierAndHash) {
  const Outputs native = run();
  EXPECT_EQ(fnv1a(native.asr.data(), native.asr.size()), 0xc54da6ba982535eaull);
  EXPECT_EQ(fnv1a(native.tts.data(), native.tts.size()), 0x2ce33d89063047d3ull);
  testsupport::forEachLowerTier([&](const char* tier) {
    const Outputs o = run();
    EXPECT_EQ(o.asr, native.asr) << "tier " << tier;
    EXPECT_EQ(o.tts, native.tts) << "tier " << tier;
  });
  {
    testsupport::EnvSet env("ORV_I8MM", "0");
    kernels::resetTierForTests();
    const Outputs o = run();
    EXPECT_EQ(o.asr, native.asr) << "portable";
    EXPECT_EQ(o.tts, native.tts) << "portable";
  }
  kernels::resetTierForTests();
}

// Allocation failures give OutOfMemory and leave nothing allocated.
TEST(Mel, AllocationFailures) {
  const auto f = filters();
  const std::vector<float> x(4000, 0.25f);
  for (bool speaker : {false, true}) {
    bool done = false;
    for (std::size_t budget = 0; !done; budget = budget * 2 + 1000) {
      testsupport::BudgetResource mem(budget);
      if (speaker) {
        auto r = media::tts::tts_mel(mem, x);
        done = r.has_value();
        if (!done) {
          EXPECT_EQ(r.error(), Err::OutOfMemory);
        }
      } else {
        auto r = asr::log_mel_var(mem, x, f);
        done = r.has_value();
        if (!done) {
          EXPECT_EQ(r.error(), Err::OutOfMemory);
        }
      }
      EXPECT_EQ(mem.live(), 0u);
    }
  }
}

}  // namespace
