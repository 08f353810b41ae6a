// One conformer block of the audio tower against the f64 reference in row and packed mode,
// the tiled f32 products against the one-row ones, and hand cases of the local attention
// (window, relative keys, soft cap), the causal depthwise kernel and the residual factors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/gemma4/audio_tower.h"
#include "kernels.h"
#include "media/libmath.h"
#include "support/gemma4_audio_ref.h"
#include "support/gemma4_towers_ref.h"

namespace {

namespace gt = engine::gemma4_towers;
namespace ref = testsupport::audio_ref;
using gt::AudioTower;
using gt::AudioWork;

std::vector<float> randRows(std::size_t n, float a, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  return testsupport::randomValues(g, n, -a, a);
}

std::vector<float> runBlock(const AudioTower& t, const std::vector<float>& x0, std::size_t n, bool packed) {
  auto w = t.makeWork(n, packed);
  EXPECT_TRUE(w.has_value());
  std::vector<float> X = x0;
  if (!w) return X;
  const Status s = t.block(t.blocks[0], n, X.data(), *w);
  EXPECT_TRUE(s.has_value()) << errName(s.error());
  return X;
}

// Row mode within 1e-4 of the reference; packed mode within 4 % of the largest value
// (int8 activations and weights lose about 0.4 % each in every one of the block's ten
// products) of both the reference and row mode.
TEST(GemmaAudioBlock, MatchesReference) {
  const ref::AudioShape shape;  // n_embd 1024, 4 heads, ffn 256
  const AudioTower t = ref::randomTower(shape);
  AudioTower p = ref::randomTower(shape);
  const bool packed = kernels::nativeTier() >= 2 && ref::packTower(p);
  for (std::size_t n : {1, 5, 13, 40}) {
    const auto x0 = randRows(n * shape.dim, 2.0f, n);
    std::vector<double> want(x0.begin(), x0.end());
    ref::block(t, t.blocks[0], n, want);
    const auto rows = runBlock(t, x0, n, false);
    EXPECT_LT(testsupport::relErr(rows, want), 1e-4) << n;
    if (!packed) continue;
    const auto pk = runBlock(p, x0, n, true);
    EXPECT_LT(testsupport::relErr(pk, want), 4e-2) << n;
    EXPECT_LT(testsupport::relErr(pk, std::vector<double>(rows.begin(), rows.end())), 4e-2) << n;
    EXPECT_NE(pk, rows) << n;
  }
  if (!packed) GTEST_SKIP() << "packed mode needs kernel tier 2";
}

// mvRows gives every row the bits of mv, with and without clamps, for row counts around
// the 8- and 16-row groups and odd widths.
TEST(GemmaAudioBlock, TiledProductsKeepOneRowBits) {
  std::mt19937_64 g(5);
  for (const bool clamp : {false, true}) {
    gt::CW w = testsupport::randomLinear(g, 37, 131);
    if (clamp) w.c = gt::Clamp{-0.5f, 0.7f, -0.3f, 0.4f, true};
    for (std::size_t rows : {1, 7, 8, 9, 16, 17, 40}) {
      auto X = randRows(rows * w.in, 1.5f, rows);
      X[3] = NAN;
      std::vector<float> Y(rows * w.out), one(w.out), stage(rows * w.in);
      AudioTower::mvRows(w, rows, X.data(), Y.data(), stage.data());
      for (std::size_t r = 0; r < rows; ++r) {
        AudioTower::mv(w, X.data() + r * w.in, one.data(), stage.data());
        ASSERT_EQ(std::memcmp(one.data(), Y.data() + r * w.out, w.out * 4), 0) << rows << " row " << r;
      }
    }
  }
}

// A one-block tower whose attention inputs are set by hand (q and k already scaled).
struct Attn {
  AudioTower t;
  std::size_t n, d;
  std::vector<float> q, k, v, a;
  explicit Attn(std::size_t rows) : t(ref::randomTower(small())), n(rows), d(t.n_embd) {
    q.assign(n * d, 0.0f);
    k.assign(n * d, 0.0f);
    v.assign(n * d, 0.0f);
    a.assign(n * d, -1.0f);
  }
  static ref::AudioShape small() {
    ref::AudioShape s;
    s.dim = 64;
    s.heads = 2;
    s.ffn = 16;
    return s;
  }
  void run() { t.attention(t.blocks[0], n, q.data(), k.data(), v.data(), a.data()); }
};

TEST(GemmaAudioBlock, OneRowAttendsToItself) {
  Attn x(1);
  x.q = randRows(x.d, 3.0f, 1);
  x.k = randRows(x.d, 3.0f, 2);
  x.v = randRows(x.d, 1.0f, 3);
  x.run();
  EXPECT_EQ(x.a, x.v);
}

// Zero queries weigh the window evenly; value row j holds 1 in column j of each head, so
// a row's output names the rows it attended to. Row 12 of rel is NaN and never read.
TEST(GemmaAudioBlock, WindowOfTwelveRows) {
  Attn x(20);
  const std::size_t hd = x.t.hd;
  for (std::size_t j = 0; j < x.n; ++j)
    for (std::size_t h = 0; h < x.t.n_head; ++h) x.v[j * x.d + h * hd + j] = 1.0f;
  auto& rel = x.t.blocks[0].rel;
  std::fill(rel.begin() + 12 * x.d, rel.begin() + 13 * x.d, NAN);
  x.run();
  for (std::size_t t = 0; t < x.n; ++t) {
    const std::size_t first = t < 11 ? 0 : t - 11, count = t - first + 1;
    for (std::size_t h = 0; h < x.t.n_head; ++h)
      for (std::size_t c = 0; c < hd; ++c) {
        const float got = x.a[t * x.d + h * hd + c];
        const float want = c >= first && c <= t ? 1.0f / static_cast<float>(count) : 0.0f;
        ASSERT_EQ(got, want) << "row " << t << " head " << h << " column " << c;
      }
  }
  // Random queries and keys: a NaN that were read would reach every output of its row.
  x.q = randRows(x.n * x.d, 1.0f, 7);
  x.k = randRows(x.n * x.d, 1.0f, 8);
  x.v = randRows(x.n * x.d, 1.0f, 9);
  x.run();
  for (float f : x.a) ASSERT_TRUE(std::isfinite(f));
}

// Row 1 attends to rows 0 and 1 with scores s0 = q . k0 and s1 = q . k1 (rel zero); value
// row 0 holds 1 in column 0, value row 1 holds `big` in column 1, so a[1] / big is the
// weight of key 1: exp(cap(s1) - cap(s0)) / (1 + that).
TEST(GemmaAudioBlock, SoftCapOfScores) {
  struct Case {
    float s0, s1, big;
    double weight1;  // f64 expectation of the weight of key 1
    double tol;      // relative (exp(-100) is subnormal in f32: a few per cent)
  };
  const double tanh1 = 50.0 * std::tanh(1.0);
  for (const Case c : {Case{600.0f, -600.0f, 0x1p100f, std::exp(-100.0), 5e-2},
                       Case{-600.0f, 600.0f, 1.0f, 1.0 / (1.0 + std::exp(-100.0)), 1e-6},
                       Case{50.0f, 0.0f, 0x1p60f, std::exp(-tanh1) / (1.0 + std::exp(-tanh1)), 1e-5}}) {
    Attn x(2);
    std::fill(x.t.blocks[0].rel.begin(), x.t.blocks[0].rel.end(), 0.0f);
    x.q[x.d] = 1.0f;
    x.k[0] = c.s0;
    x.k[x.d] = c.s1;
    x.v[0] = 1.0f;
    x.v[x.d + 1] = c.big;
    x.run();
    const double w1 = static_cast<double>(x.a[x.d + 1]) / static_cast<double>(c.big);
    EXPECT_NEAR(w1, c.weight1, c.tol * c.weight1) << c.s0 << " " << c.s1;
  }
  // Exactly +-50: the weight of key 1 is the single-precision exp(-100) itself.
  Attn x(2);
  std::fill(x.t.blocks[0].rel.begin(), x.t.blocks[0].rel.end(), 0.0f);
  x.q[x.d] = 1.0f;
  x.k[0] = 600.0f;
  x.k[x.d] = -600.0f;
  x.v[x.d + 1] = 0x1p100f;
  x.run();
  EXPECT_EQ(x.a[x.d + 1], media::libmath::expf(-100.0f) * 0x1p100f);
}

// The attention of every row keeps the bits of the plain f32 loop over the formulas (the
// full windows run four keys side by side), for head widths with and without a tail.
TEST(GemmaAudioBlock, AttentionKeepsPlainLoopBits) {
  namespace lm = media::libmath;
  for (std::size_t dim : {64, 68}) {
    ref::AudioShape sh = Attn::small();
    sh.dim = dim;
    const AudioTower t = ref::randomTower(sh);
    const std::size_t n = 17, d = dim, hd = t.hd;
    const auto q = randRows(n * d, 1.0f, 1), k = randRows(n * d, 1.0f, 2), v = randRows(n * d, 1.0f, 3);
    std::vector<float> a(n * d);
    t.attention(t.blocks[0], n, q.data(), k.data(), v.data(), a.data());
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t h = 0; h < t.n_head; ++h) {
        const std::size_t lo = std::min<std::size_t>(r, 11);
        float s[12], m = -gt::kF32Max, sum = 0.0f;
        for (std::size_t j = 0; j <= lo; ++j) {
          float acc = 0.0f;
          for (std::size_t i = 0; i < hd; ++i)
            acc = acc + q[r * d + h * hd + i] * (k[(r - lo + j) * d + h * hd + i] +
                                                 t.blocks[0].rel[(lo - j) * d + h * hd + i]);
          s[j] = 50.0f * lm::tanhf(acc / 50.0f);
          m = std::max(m, s[j]);
        }
        for (std::size_t j = 0; j <= lo; ++j) sum = sum + (s[j] = lm::expf(s[j] - m));
        for (std::size_t c = 0; c < hd; ++c) {
          float want = 0.0f;
          for (std::size_t j = 0; j <= lo; ++j) want = want + s[j] / sum * v[(r - lo + j) * d + h * hd + c];
          ASSERT_EQ(a[r * d + h * hd + c], want) << "width " << dim << " row " << r << " head " << h << " " << c;
        }
      }
  }
}

// A tower whose modules can be switched off: a module whose last linear is zero adds
// exactly zero to the rows.
AudioTower quietTower() {
  AudioTower t = ref::randomTower(Attn::small());
  gt::ABlock& b = t.blocks[0];
  for (gt::CW* w : {&b.ffn_down, &b.o, &b.pw2, &b.ffn_down_1}) std::fill(w->w.begin(), w->w.end(), 0.0f);
  return t;
}

// Only tap k of the depthwise kernel is non-zero: row t sees it when t - 4 + k >= 0; the
// rows before come out as the final norm of the input, bit for bit.
TEST(GemmaAudioBlock, CausalDepthwiseTaps) {
  for (std::size_t tap = 0; tap < AudioTower::kTaps; ++tap) {
    AudioTower t = quietTower();
    gt::ABlock& b = t.blocks[0];
    b.pw2 = ref::randomTower(Attn::small()).blocks[0].pw2;
    for (std::size_t c = 0; c < t.n_embd; ++c)
      for (std::size_t k = 0; k < AudioTower::kTaps; ++k) b.dw[c * 5 + k] = k == tap ? 0.5f + 0.01f * c : 0.0f;
    const std::size_t n = 6, d = t.n_embd;
    const auto x0 = randRows(n * d, 1.0f, 40 + tap);
    const auto got = runBlock(t, x0, n, false);
    std::vector<float> normed = x0;
    AudioTower::rmsRows(normed.data(), n, d, b.ln2, t.eps);
    for (std::size_t r = 0; r < n; ++r) {
      const bool same = std::memcmp(got.data() + r * d, normed.data() + r * d, d * 4) == 0;
      EXPECT_EQ(same, r + tap < 4) << "tap " << tap << " row " << r;
    }
  }
}

// Each module alone adds a constant vector of ones (its output made uniform by equal
// weight rows): the feed-forward modules add half of it, attention and convolution all.
TEST(GemmaAudioBlock, ResidualFactors) {
  enum Module { kFfn, kAttn, kConv, kFfn1 };
  struct Case {
    Module m;
    float factor;
  };
  for (const Case c : {Case{kFfn, 0.5f}, Case{kAttn, 1.0f}, Case{kConv, 1.0f}, Case{kFfn1, 0.5f}}) {
    AudioTower t = quietTower();
    gt::ABlock& b = t.blocks[0];
    const std::size_t d = t.n_embd;
    for (auto* w : {&b.ffn_norm, &b.ffn_post, &b.attn_pre, &b.attn_post, &b.conv_pre_norm, &b.conv_post_norm,
                    &b.ffn_norm_1, &b.ffn_post_1, &b.ln2})
      std::fill(w->begin(), w->end(), 1.0f);
    auto fill = [](gt::CW& w, float v) { std::fill(w.w.begin(), w.w.end(), v); };
    auto identity = [&](gt::CW& w, float v) {
      fill(w, 0.0f);
      for (std::size_t i = 0; i < d; ++i) w.w[i * d + i] = v;
    };
    switch (c.m) {
      case kFfn:
        fill(b.ffn_up, 0.05f);
        fill(b.ffn_down, 0.01f);
        break;
      case kFfn1:
        fill(b.ffn_up_1, 0.05f);
        fill(b.ffn_down_1, 0.01f);
        break;
      case kAttn:
        fill(b.v, 0.01f);
        identity(b.o, 1.0f);
        break;
      case kConv:
        fill(b.pw1, 0.01f);
        std::fill(b.dw.begin(), b.dw.end(), 0.0f);
        for (std::size_t ch = 0; ch < d; ++ch) b.dw[ch * 5 + 4] = 1.0f;
        identity(b.pw2, 1.0f / AudioTower::silu(1.0f));
        break;
    }
    std::vector<float> x0(d);
    for (std::size_t i = 0; i < d; ++i) x0[i] = 1.0f + static_cast<float>(i % 7) * 0.25f;
    const auto got = runBlock(t, x0, 1, false);
    for (const float f : {0.5f, 1.0f}) {
      std::vector<double> want(d);
      double ss = 0.0;
      for (std::size_t i = 0; i < d; ++i) ss += (want[i] = x0[i] + f) * want[i];
      for (double& v : want) v /= std::sqrt(ss / static_cast<double>(d));
      const double err = testsupport::relErr(got, want);
      if (f == c.factor) EXPECT_LT(err, 1e-5) << c.m;
      else EXPECT_GT(err, 1e-2) << c.m;
    }
  }
}

}  // namespace
