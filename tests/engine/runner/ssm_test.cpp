// The gated delta-net layer: a delta-net-only model against an f64 recurrence
// written from the mathematics, the convolution ring on a fresh state, the
// softplus threshold, the value-to-key head mapping, the native scan kernel
// against the in-process middle, and the same bits at every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include "engine/javamath.h"
#include "engine/runner/runner.h"
#include "i8mm.h"
#include "kernels.h"
#include "support/child_dump.h"
#include "support/hybrid_ref.h"
#include "support/model_gen.h"
#include "support/shared_models.h"
#include "support/tmpdir.h"

namespace {

using engine::runner::HybridModel;
using engine::runner::NativePack;
using gguf::GgmlType;
using testsupport::ModelRecipe;
using testsupport::TmpDir;

const std::vector<std::uint32_t> kIds = {350, 17, 200, 5, 99, 300, 42, 42, 7, 260};

// Two delta-net layers, the feed-forward switched off (zero weights), f16
// projections so the comparison sees the recurrence rather than weight rounding.
ModelRecipe deltaRecipe() {
  auto s = ModelRecipe::tiny("qwen35");
  s.pattern = "LL";
  s.layers = 2;
  s.ffn_gain = 0.0f;
  s.wtype = GgmlType::F16;
  s.seed = 91;
  return s;
}

testsupport::LoadedModel load(TmpDir& dir, const ModelRecipe& s) {
  auto r = testsupport::writeAndLoad(testsupport::generateModel(s), dir.file("m.gguf"));
  if (!r) {
    ADD_FAILURE() << errName(r.error());
    std::abort();
  }
  return std::move(*r);
}

TEST(DeltaNet, MatchesF64Recurrence) {
  struct Row {
    bool consec, packs, ba;
    double tol;  // of the largest logit magnitude
  };
  for (Row r : {Row{false, false, false, 1e-5}, Row{true, false, false, 1e-5}, Row{false, false, true, 1e-5},
                Row{true, true, false, 0.03}}) {
    SCOPED_TRACE(std::string(r.consec ? "consecutive" : "tiled") + (r.packs ? " packs" : " portable") +
                 (r.ba ? " ba" : ""));
    if (r.packs && kernels::nativeTier() == 0) continue;
    TmpDir dir;
    auto s = deltaRecipe();
    s.ssm_ba = r.ba;
    auto lm = load(dir, s);
    HybridModel& m = *lm.model;
    if (!r.packs) m.native = NativePack{};
    ASSERT_EQ(m.native.on, r.packs);
    m.gdn_consec = r.consec;
    testsupport::HybridRef ref(*lm.file, m);
    const auto want = ref.run(kIds);
    const double worst = testsupport::worstRelative(testsupport::runForward(m, kIds), want);
    EXPECT_LE(worst, r.tol);
    if (std::getenv("ORV_TEST_VERBOSE")) std::printf("worst %.3g\n", worst);
    // The reference is sharp enough to see the other head mapping.
    m.gdn_consec = !r.consec;
    EXPECT_GT(testsupport::worstRelative(testsupport::runForward(m, kIds), want), 10 * r.tol);
  }
}

// A hand-made layer: K = 4 taps, d = 4, one key and one value head (12 channels).
struct TinyLayer {
  HybridModel m;
  std::vector<float> ring;
  std::int32_t count = 0;
  TinyLayer() {
    m.ssm_conv = 4;
    m.ssm_state = 4;
    m.ssm_kh = 1;
    m.ssm_vh = 1;
    m.eps = 1e-6f;
    std::vector<float> w(m.convDim() * 4);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.1f * static_cast<float>(i % 7) - 0.25f;
    m.ssm_conv_w = {w};
    // Rows a fresh state must never read: any use of them shows as NaN.
    ring.assign(4 * m.convDim(), std::numeric_limits<float>::quiet_NaN());
  }
};

TEST(DeltaNet, ConvolutionRingFromFreshState) {
  TinyLayer t;
  const std::size_t cd = t.m.convDim();
  const float* w = t.m.ssm_conv_w[0].data();
  std::vector<std::vector<float>> rows;
  for (std::size_t tok = 0; tok < 6; ++tok) {
    std::vector<float> qkv(cd);
    for (std::size_t c = 0; c < cd; ++c) qkv[c] = std::sin(0.7f * static_cast<float>(c + 13 * tok));
    rows.push_back(qkv);
    const std::int32_t n = t.m.ssmRingAdvance(0, qkv.data(), t.ring.data(), t.count);
    EXPECT_EQ(n, std::min<std::int32_t>(static_cast<std::int32_t>(tok) + 1, 4));
    EXPECT_EQ(t.count, n);
    std::vector<float> conv(cd);
    t.m.ssmConvChannels(0, t.ring.data(), n, conv.data(), 0, cd);
    for (std::size_t c = 0; c < cd; ++c) {
      // Taps K-n .. K-1 over the n newest rows, oldest first, in f32.
      float acc = 0.0f;
      for (std::int32_t j = 0; j < n; ++j)
        acc = acc + w[c * 4 + (4 - n) + j] * rows[rows.size() - n + j][c];
      const float want = static_cast<float>(acc / (1.0 + engine::javamath::exp(-static_cast<double>(acc))));
      ASSERT_EQ(conv[c], want) << "token " << tok << " channel " << c;
    }
    if (tok == 0) {
      // Only the last tap: silu(w[c*K + 3] * x).
      const float a = w[3] * qkv[0];
      EXPECT_EQ(conv[0], static_cast<float>(a / (1.0 + engine::javamath::exp(-static_cast<double>(a)))));
    }
  }
}

TEST(DeltaNet, SoftplusThreshold) {
  using engine::runner::softplus;
  const float at20 = static_cast<float>(engine::javamath::log1p(engine::javamath::exp(20.0)));
  struct Row {
    float a, want;
  };
  for (Row r : {Row{20.0f, at20}, Row{20.0001f, 20.0001f}, Row{1000.0f, 1000.0f},
                Row{0.0f, static_cast<float>(engine::javamath::log1p(1.0))},
                Row{-30.0f, static_cast<float>(engine::javamath::log1p(engine::javamath::exp(-30.0)))}}) {
    EXPECT_EQ(softplus(r.a), r.want) << r.a;
    EXPECT_TRUE(std::isfinite(softplus(r.a)));
  }
  EXPECT_NEAR(softplus(0.0f), 0.693147f, 1e-6f);
}

TEST(DeltaNet, ValueHeadToKeyHead) {
  HybridModel m;
  m.ssm_vh = 32;
  m.ssm_kh = 16;
  struct Row {
    std::size_t h, consec, tiled;
  };
  for (Row r : {Row{0, 0, 0}, Row{1, 0, 1}, Row{2, 1, 2}, Row{16, 8, 0}, Row{17, 8, 1}, Row{31, 15, 15}}) {
    m.gdn_consec = true;
    EXPECT_EQ(m.ssmKeyHead(r.h), r.consec) << r.h;
    m.gdn_consec = false;
    EXPECT_EQ(m.ssmKeyHead(r.h), r.tiled) << r.h;
  }
}

// The native scan kernel computes the same middle as the in-process code (up to
// the last bits of the platform exponential), token after token.
TEST(DeltaNet, ScanKernelMatchesInProcessMiddle) {
  TmpDir dir;
  auto s = deltaRecipe();
  s.ssm_kh = 2;
  s.ssm_vh = 4;
  auto lm = load(dir, s);
  HybridModel& m = *lm.model;
  for (bool consec : {false, true}) {
    SCOPED_TRACE(consec ? "consecutive" : "tiled");
    m.gdn_consec = consec;
    auto a = m.state(4, engine::runner::KvKind::fp16), b = m.state(4, engine::runner::KvKind::fp16);
    const std::size_t cd = m.convDim(), vd = m.ssm_vh * m.ssm_state;
    for (std::size_t tok = 0; tok < 7; ++tok) {
      std::vector<float> qkv(cd), al(m.ssm_vh), be(m.ssm_vh), z(vd), y1(vd), y2(vd);
      for (std::size_t i = 0; i < cd; ++i) qkv[i] = std::sin(0.31f * static_cast<float>(i + 7 * tok));
      for (std::size_t i = 0; i < m.ssm_vh; ++i) {
        al[i] = 0.5f * static_cast<float>(i) - 1.0f + 0.1f * static_cast<float>(tok);
        be[i] = std::cos(static_cast<float>(i + tok));
      }
      for (std::size_t i = 0; i < vd; ++i) z[i] = std::cos(0.17f * static_cast<float>(i + tok));
      m.ssmMiddle(0, qkv.data(), al.data(), be.data(), z.data(), *a, y1.data());
      ssm_scan_f32(qkv.data(), al.data(), be.data(), z.data(), m.ssm_conv_w[0].data(), m.ssm_a[0].data(),
                   m.ssm_dt[0].data(), m.ssm_norm[0].data(), b->conv_ring[0].data(), b->ssm_state[0].data(),
                   &b->conv_count[0], y2.data(), 1, static_cast<std::int32_t>(m.ssm_kh),
                   static_cast<std::int32_t>(m.ssm_vh), static_cast<std::int32_t>(m.ssm_state),
                   static_cast<std::int32_t>(m.ssm_conv), consec ? 1 : 0, m.eps);
      EXPECT_EQ(a->conv_count[0], b->conv_count[0]);
      for (std::size_t i = 0; i < vd; ++i) ASSERT_NEAR(y1[i], y2[i], 1e-4f * (1.0f + std::fabs(y1[i]))) << tok << " " << i;
    }
  }
}

// A snapshot after four tokens carries ring, counts and state matrices: a fresh
// state restored from it continues with the bits of the uninterrupted run, on the
// portable path and on the native one.
TEST(DeltaNet, SnapshotRestoreResumesExactly) {
  for (bool packs : {false, true}) {
    SCOPED_TRACE(packs ? "packs" : "portable");
    if (packs && kernels::nativeTier() == 0) continue;
    TmpDir dir;
    auto lm = load(dir, deltaRecipe());
    HybridModel& m = *lm.model;
    if (!packs) m.native = NativePack{};
    auto run = [&](engine::runner::HybridState& st, std::size_t from, std::size_t to) {
      std::vector<float> x(m.dim), logits(m.vocab), all;
      for (std::size_t t = from; t < to; ++t) {
        m.embedRow(kIds[t], x.data());
        const auto p = static_cast<std::int32_t>(t);
        m.forwardHybridMm(x.data(), t, p, p, p, {}, st, logits.data());
        all.insert(all.end(), logits.begin(), logits.end());
      }
      return all;
    };
    auto a = m.state(kIds.size(), engine::runner::KvKind::fp16);
    const auto whole = run(*a, 0, kIds.size());
    auto b = m.state(kIds.size(), engine::runner::KvKind::fp16);
    auto first = run(*b, 0, 4);
    auto snap = engine::runner::HybridSnapshot::capture(*b, 4);
    ASSERT_TRUE(snap.has_value());
    auto c = m.state(kIds.size(), engine::runner::KvKind::fp16);
    c->restoreFrom(**snap);
    (*snap)->release();
    const auto rest = run(*c, 4, kIds.size());
    first.insert(first.end(), rest.begin(), rest.end());
    ASSERT_EQ(first.size(), whole.size());
    EXPECT_EQ(std::memcmp(first.data(), whole.data(), whole.size() * 4), 0);
  }
}

// The reference file's delta-net layers and feed-forward run a full forward and
// follow the reference (Q8_0 weights, so the products see the same values).
TEST(DeltaNet, ReferenceFileForward) {
  const std::string path = testsupport::referenceModel("qwen35-tiny-q8_0.gguf");
  if (path.empty()) GTEST_SKIP() << "reference model not present";
  auto lm = testsupport::openAndLoad(path);
  ASSERT_TRUE(lm.has_value());
  HybridModel& m = *lm->model;
  m.native = NativePack{};
  testsupport::HybridRef ref(*lm->file, m);
  const std::vector<std::uint32_t> ids = {9707, 11, 1879, 0, 3, static_cast<std::uint32_t>(151643 % m.vocab)};
  const double worst = testsupport::worstRelative(testsupport::runForward(m, ids), ref.run(ids));
  EXPECT_LE(worst, 5e-4);
  if (std::getenv("ORV_TEST_VERBOSE")) std::printf("worst %.3g\n", worst);
}

// Writes the logits of the single-token step to the file named by ORV_SSM_DUMP for
// Q4_0 weights through their packs and the portable path, value heads consecutive and tiled
// (run by ThreadCountsGiveSameBits in a child process with a chosen ORV_THREADS).
TEST(DeltaNet, DumpStepLogits) {
  const char* path = std::getenv("ORV_SSM_DUMP");
  if (!path) GTEST_SKIP() << "child-process helper";
  std::ofstream out(path, std::ios::binary);
  TmpDir dir;
  auto s = deltaRecipe();
  s.wtype = GgmlType::Q4_0;
  s.ffn_gain = 1.0f;
  auto lm = load(dir, s);
  HybridModel& m = *lm.model;
  const NativePack packs = m.native;
  for (bool native : {true, false}) {
    m.native = native ? packs : NativePack{};
    for (bool consec : {false, true}) {
      m.gdn_consec = consec;
      auto st = m.state(kIds.size(), engine::runner::KvKind::fp16);
      std::vector<float> x(m.dim), logits(m.vocab);
      for (std::size_t t = 0; t < kIds.size(); ++t) {
        m.embedRow(kIds[t], x.data());
        const auto p = static_cast<std::int32_t>(t);
        m.forwardHybridMm(x.data(), t, p, p, p, {}, *st, logits.data());
        out.write(reinterpret_cast<const char*>(logits.data()), static_cast<std::streamsize>(logits.size() * 4));
      }
    }
  }
}

// The step splits the projections' rows over the team by the members' speeds, then the
// key heads: one, two and three threads give the same bits.
TEST(DeltaNet, ThreadCountsGiveSameBits) {
  const auto dumps = testsupport::childDumps("DeltaNet.DumpStepLogits", "ORV_SSM_DUMP", {"1", "2", "3"});
  ASSERT_FALSE(dumps[0].empty());
  EXPECT_EQ(dumps[0], dumps[1]);
  EXPECT_EQ(dumps[0], dumps[2]);
}

}  // namespace
