// Batched prefill against the single-token forward on tiny generated models:
// the last logits and the whole sequence state after a block equal those of
// feeding the tokens one at a time, and two consecutive blocks equal one block;
// for attention-only, hybrid (delta-net and attention) and expert models, with
// and without native packs, and with the chunked delta-net switched on. With
// Q4_K weights the single-token feed-forward works on quantised activations
// while the batched one uses dequantised rows, hence the wider tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <span>
#include <string_view>

#include "engine/runner/runner.h"
#include "env.h"
#include "kernels.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace {

using engine::runner::HybridModel;
using engine::runner::HybridState;
using engine::runner::KvKind;
using testsupport::ModelRecipe;

struct Setting {
  const char* name;
  std::string arch;
  std::string pattern;
  bool native;     // load with native packs
  bool fast;       // ORV_FAST_PREFILL on
  float rel_tol;   // of the largest logit / state value
  gguf::GgmlType wtype = gguf::GgmlType::Q8_0;
  bool ilbatch = false;  // ORV_ILBATCH=1: blocks of up to 8 rows take the interleaved kernels
};

void setEnv(const char* k, const char* v) {
  if (v)
    setenv(k, v, 1);
  else
    unsetenv(k);
  env::resetForTests();
}

struct Model {
  testsupport::TmpDir dir;
  testsupport::LoadedModel lm;
};

std::unique_ptr<Model> load(const Setting& s) {
  auto r = ModelRecipe::tiny(s.arch);
  r.pattern = s.pattern;
  r.layers = static_cast<std::uint32_t>(s.pattern.size());
  r.seed = 4242;
  r.wtype = s.wtype;
  setEnv("ORV_NATIVE", s.native ? nullptr : "0");
  auto m = std::make_unique<Model>();
  auto lm = testsupport::writeAndLoad(testsupport::generateModel(r), m->dir.file("m.gguf"));
  EXPECT_TRUE(lm.has_value());
  if (!lm) return nullptr;
  m->lm = std::move(*lm);
  setEnv("ORV_FAST_PREFILL", s.fast ? "1" : nullptr);
  setEnv("ORV_ILBATCH", s.ilbatch ? "1" : nullptr);
  return m;
}

std::vector<std::uint32_t> promptIds(std::size_t n, std::uint32_t vocab) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<std::uint32_t>((i * 97 + 13) % (vocab - 8)));
  return ids;
}

float maxAbs(std::span<const float> v) {
  float m = 0;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

void expectClose(std::span<const float> a, std::span<const float> b, float rel, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  const float tol = rel * std::max(1.0f, maxAbs(b));
  float worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  EXPECT_LE(worst, tol) << what;
}

// Everything of the state that positions [0, n) determine.
void expectSameState(const HybridModel& m, const HybridState& a, const HybridState& b, std::size_t n, float rel) {
  std::vector<float> ra(m.kvDim()), rb(m.kvDim());
  for (std::size_t l = 0; l < m.layers; ++l) {
    if (m.attn_layer[l]) {
      for (bool k : {true, false}) {
        std::vector<float> all_a, all_b;
        for (std::size_t p = 0; p < n; ++p) {
          a.kv.read(k, l, p, 0, m.kvDim(), ra.data());
          b.kv.read(k, l, p, 0, m.kvDim(), rb.data());
          all_a.insert(all_a.end(), ra.begin(), ra.end());
          all_b.insert(all_b.end(), rb.begin(), rb.end());
        }
        expectClose(all_a, all_b, rel, "kv layer " + std::to_string(l));
      }
    } else {
      EXPECT_EQ(a.conv_count[l], b.conv_count[l]);
      expectClose(a.conv_ring[l], b.conv_ring[l], rel, "ring layer " + std::to_string(l));
      expectClose(a.ssm_state[l], b.ssm_state[l], rel, "state layer " + std::to_string(l));
    }
  }
}

class Prefill : public ::testing::TestWithParam<Setting> {
 protected:
  void TearDown() override {
    setEnv("ORV_NATIVE", nullptr);
    setEnv("ORV_FAST_PREFILL", nullptr);
    setEnv("ORV_ILBATCH", nullptr);
  }
};

TEST_P(Prefill, BlockEqualsTokenByToken) {
  const Setting s = GetParam();
  if (s.native && kernels::nativeTier() == 0) GTEST_SKIP() << "no native kernels";
  auto mm = load(s);
  ASSERT_TRUE(mm);
  const HybridModel& m = *mm->lm.model;
  // Mixture-of-experts models take int8 packs on the AVX-512 tier only.
  if (s.native && !m.packsWanted()) GTEST_SKIP() << "this CPU's kernels pack no weights of this model";
  ASSERT_EQ(m.native.on, s.native);
  for (std::size_t n : {1u, 7u, 40u}) {
    const auto ids = promptIds(n, static_cast<std::uint32_t>(m.vocab));
    auto st1 = m.state(n + 1, KvKind::fp16);
    auto st2 = m.state(n + 1, KvKind::fp16);
    ASSERT_TRUE(st1 && st2);
    std::vector<float> x(m.dim), want(m.vocab), got(m.vocab, -1.0f);
    for (std::size_t p = 0; p < n; ++p) {
      m.embedRow(ids[p], x.data());
      m.forwardHybrid(x.data(), p, *st1, want.data());
    }
    m.prefillHybridBatch(ids, 0, n, *st2, got.data());
    expectClose(got, want, s.rel_tol, std::string(s.name) + " logits n=" + std::to_string(n));
    expectSameState(m, *st2, *st1, n, s.rel_tol);
  }
}

TEST_P(Prefill, TwoBlocksEqualOne) {
  const Setting s = GetParam();
  if (s.native && kernels::nativeTier() == 0) GTEST_SKIP() << "no native kernels";
  auto mm = load(s);
  ASSERT_TRUE(mm);
  const HybridModel& m = *mm->lm.model;
  const std::size_t n = 29, total = 70;  // the second block runs the chunked rule over 41 rows
  const auto ids = promptIds(total, static_cast<std::uint32_t>(m.vocab));
  auto one = m.state(total, KvKind::fp16);
  auto two = m.state(total, KvKind::fp16);
  ASSERT_TRUE(one && two);
  std::vector<float> a(m.vocab), b(m.vocab);
  m.prefillHybridBatch(ids, 0, total, *one, a.data());
  m.prefillHybridBatch(ids, 0, n, *two, b.data());
  m.prefillHybridBatch(ids, n, total, *two, b.data());
  expectClose(b, a, s.rel_tol, std::string(s.name) + " two blocks");
  expectSameState(m, *two, *one, total, s.rel_tol);
}

// A prompt longer than the layer pass takes at once (512 rows) gives the bits of any
// other division into blocks: every row is computed alike whatever block holds it.
TEST_P(Prefill, LongPromptGivesTheBitsOfAnyDivision) {
  const Setting s = GetParam();
  // The hybrid models pass both kinds of layer; the chunked delta-net rule depends on
  // where blocks start.
  if (std::string_view(s.name) != "hybrid" && std::string_view(s.name) != "hybrid_native") GTEST_SKIP();
  if (s.native && kernels::nativeTier() == 0) GTEST_SKIP() << "no native kernels";
  auto mm = load(s);
  ASSERT_TRUE(mm);
  const HybridModel& m = *mm->lm.model;
  const std::size_t total = 520;  // two blocks of 260 in one call, 100 and 420 in two
  const auto ids = promptIds(total, static_cast<std::uint32_t>(m.vocab));
  auto whole = m.state(total, KvKind::fp16);
  ASSERT_TRUE(whole);
  std::vector<float> want(m.vocab);
  m.prefillHybridBatch(ids, 0, total, *whole, want.data());
  for (const std::size_t cut : {100u}) {
    auto st = m.state(total, KvKind::fp16);
    ASSERT_TRUE(st);
    std::vector<float> got(m.vocab);
    m.prefillHybridBatch(ids, 0, cut, *st, got.data());
    m.prefillHybridBatch(ids, cut, total, *st, got.data());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << s.name << " cut " << cut;
    expectSameState(m, *st, *whole, total, 0.0f);
  }
}

// Blocks of a few rows (the chunks the batching thread feeds beside decoding sequences)
// run their products on the thread pools rather than the kernels' own teams; a prompt
// cut into such blocks gives the bits of one block of the whole prompt.
TEST_P(Prefill, SmallBlocksGiveTheBitsOfOneBlock) {
  const Setting s = GetParam();
  if (s.fast || s.ilbatch) GTEST_SKIP() << "the chunked rule depends on where blocks start";
  if (s.native && kernels::nativeTier() == 0) GTEST_SKIP() << "no native kernels";
  auto mm = load(s);
  ASSERT_TRUE(mm);
  const HybridModel& m = *mm->lm.model;
  const std::size_t cuts[] = {1, 2, 3, 5, 8, 9, 15, 5};
  std::size_t total = 0;
  for (std::size_t c : cuts) total += c;
  const auto ids = promptIds(total, static_cast<std::uint32_t>(m.vocab));
  auto whole = m.state(total, KvKind::fp16);
  auto cut = m.state(total, KvKind::fp16);
  ASSERT_TRUE(whole && cut);
  std::vector<float> want(m.vocab), got(m.vocab);
  m.prefillHybridBatch(ids, 0, total, *whole, want.data());
  std::size_t at = 0;
  for (std::size_t c : cuts) {
    m.prefillHybridBatch(ids, at, at + c, *cut, got.data());
    at += c;
  }
  EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << s.name;
  expectSameState(m, *cut, *whole, total, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Models, Prefill,
    ::testing::Values(Setting{"attn", "qwen35", "AAAA", false, false, 1e-4f},
                      Setting{"hybrid", "qwen35", "LALA", false, false, 1e-4f},
                      Setting{"hybrid_fast", "qwen35", "LALA", false, true, 2e-3f},
                      Setting{"moe", "qwen35moe", "LLAL", false, true, 2e-3f},
                      Setting{"attn_native", "qwen35", "AAAA", true, false, 3e-2f},
                      Setting{"hybrid_native", "qwen35", "LALA", true, false, 3e-2f},
                      Setting{"moe_native", "qwen35moe", "ALAL", true, true, 3e-2f},
                      Setting{"q40_native", "qwen35", "LALA", true, false, 3e-2f, gguf::GgmlType::Q4_0},
                      Setting{"q4k_native", "qwen35", "ALAL", true, false, 3e-2f, gguf::GgmlType::Q4_K},
                      Setting{"q4k_native_ilbatch", "qwen35", "LALA", true, false, 3e-2f, gguf::GgmlType::Q4_K, true},
                      Setting{"q4k_portable_fast", "qwen35", "LALA", false, true, 3e-2f, gguf::GgmlType::Q4_K}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrefillSwitches, FastPrefillAndIlBatchGrammar) {
  struct C {
    const char* v;
    bool fast;
    bool il;
  };
  for (C c : {C{nullptr, false, false}, C{"0", false, false}, C{"false", false, false}, C{"FALSE", false, false},
              C{"FaLsE", false, false}, C{"", true, false}, C{"1", true, true}, C{"true", true, false},
              C{"no", true, false}}) {
    setEnv("ORV_FAST_PREFILL", c.v);
    setEnv("ORV_ILBATCH", c.v);
    EXPECT_EQ(engine::runner::fastPrefillEnabled(), c.fast) << (c.v ? c.v : "(unset)");
    EXPECT_EQ(HybridModel::ilBatchEnabled(), c.il) << (c.v ? c.v : "(unset)");
  }
  setEnv("ORV_FAST_PREFILL", nullptr);
  setEnv("ORV_ILBATCH", nullptr);
}

}  // namespace
