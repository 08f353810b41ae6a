// Prompts in blocks of positions against stepping them one at a time: the logits of the
// last position, the convolution windows, scan states, key/value lists and token lists
// afterwards must be the same bits, for prompts around the block size, with dense and
// expert feed-forward layers, the weight types of the fused and interleaved products,
// embedding rows spliced across a block boundary, a prompt continued on a used state,
// and on every kernel tier this CPU has.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/nemotron/block.h"
#include "engine/nemotron/engine.h"
#include "kernels.h"
#include "support/env_set.h"
#include "support/lower_tiers.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace {

using engine::nemotron::Engine;
using gguf::GgmlType;
using Pos = Engine::PromptPos;
using testsupport::NemotronRecipe;

constexpr std::size_t kBlock = 8;

struct Case {
  const char* name;
  NemotronRecipe recipe;
};

std::vector<Case> cases() {
  NemotronRecipe kq = NemotronRecipe::tiny("nemotron_h");
  kq.wtype = GgmlType::Q4_K;
  kq.out_type = GgmlType::Q6_K;
  kq.ssm_heads = 2;  // an input projection of 1090 rows: the last two past the interleaved groups
  NemotronRecipe q40 = NemotronRecipe::tiny("nemotron_h");
  q40.wtype = GgmlType::Q4_0;
  NemotronRecipe moe = NemotronRecipe::tiny("nemotron_h_moe");
  moe.wtype = GgmlType::Q5_K;
  moe.router_f32 = false;  // the router through the block product too
  return {{"dense_q8_0", NemotronRecipe::tiny("nemotron_h")},
          {"dense_q4_0", q40},
          {"dense_q4k_q6k", kq},
          {"experts_q5k", moe}};
}

struct Loaded {
  testsupport::TmpDir dir;
  testsupport::NemotronLoaded lm;
};

std::unique_ptr<Engine> fresh(const Loaded& l) {
  auto e = Engine::init(*l.lm.model);
  EXPECT_TRUE(e);
  return e ? std::move(*e) : nullptr;
}

// Token positions with embedding rows of rows_at .. rows_at + n_rows spliced in.
struct Prompt {
  std::vector<Pos> pos;
  std::vector<float> rows;
};
Prompt prompt(std::size_t n, std::size_t vocab, std::size_t dim, std::size_t rows_at = 0, std::size_t n_rows = 0) {
  Prompt p;
  p.rows.resize(n_rows * dim);
  for (std::size_t i = 0; i < p.rows.size(); ++i) p.rows[i] = static_cast<float>((i * 7919) % 2003) / 1001.5f - 1.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= rows_at && i < rows_at + n_rows) {
      p.pos.push_back({99, p.rows.data() + (i - rows_at) * dim});
    } else {
      p.pos.push_back({static_cast<std::uint32_t>((i * 37 + 20) % vocab), nullptr});
    }
  }
  return p;
}

template <class V>
bool sameBits(const V& a, const V& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

void expectSame(const Engine& a, const Engine& b, const std::vector<float>& la, const std::vector<float>& lb,
                const std::string& what) {
  EXPECT_TRUE(sameBits(la, lb)) << what << ": logits";
  EXPECT_EQ(a.nPast(), b.nPast()) << what;
  EXPECT_EQ(a.toks(), b.toks()) << what;
  for (std::size_t l = 0; l < a.conv_state.size(); ++l) {
    EXPECT_TRUE(sameBits(a.conv_state[l], b.conv_state[l])) << what << ": convolution window of layer " << l;
    EXPECT_TRUE(sameBits(a.ssm_state[l], b.ssm_state[l])) << what << ": scan state of layer " << l;
    EXPECT_TRUE(sameBits(a.kv_k[l], b.kv_k[l])) << what << ": keys of layer " << l;
    EXPECT_TRUE(sameBits(a.kv_v[l], b.kv_v[l])) << what << ": values of layer " << l;
  }
}

// The prompt stepped (block 1) and in blocks, each on engine a / b, checked afterwards.
void compare(Engine& stepped, Engine& blocked, std::span<const Pos> pos, const std::string& what) {
  const std::size_t vocab = stepped.model().d.vocab;
  std::vector<float> ls(vocab, 0.0f), lb(vocab, 1.0f);
  auto rs = stepped.prefill(pos, ls.data(), 1);
  auto rb = blocked.prefill(pos, lb.data(), kBlock);
  ASSERT_TRUE(rs && *rs) << what;
  ASSERT_TRUE(rb && *rb) << what;
  expectSame(stepped, blocked, ls, lb, what);
}

void checkModel(const Loaded& l, const std::string& tier) {
  const auto& d = l.lm.model->d;
  for (std::size_t n : {std::size_t{1}, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 7}) {
    const Prompt p = prompt(n, d.vocab, d.dim);
    auto a = fresh(l), b = fresh(l);
    compare(*a, *b, p.pos, "tier " + tier + ", prompt of " + std::to_string(n));
  }
  {  // embedding rows at positions 5 .. 12, across the boundary at 8
    const Prompt p = prompt(2 * kBlock + 3, d.vocab, d.dim, 5, 8);
    auto a = fresh(l), b = fresh(l);
    compare(*a, *b, p.pos, "tier " + tier + ", spliced rows");
  }
  {  // a prompt continued on a state that holds positions already (a cached prefix)
    const Prompt p = prompt(kBlock + 1 + 2 * kBlock + 3, d.vocab, d.dim);
    auto a = fresh(l), b = fresh(l);
    const std::span<const Pos> all(p.pos);
    compare(*a, *b, all.first(kBlock + 1), "tier " + tier + ", prefix");
    compare(*a, *b, all.subspan(kBlock + 1), "tier " + tier + ", continued");
    // and a decode step after it
    std::vector<float> la(d.vocab), lb(d.vocab);
    ASSERT_TRUE(a->stepLogits(7, la.data()));
    ASSERT_TRUE(b->stepLogits(7, lb.data()));
    expectSame(*a, *b, la, lb, "tier " + tier + ", step after the prompt");
  }
}

TEST(NemotronBlock, BlocksEqualSteppingOnEveryTier) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Loaded l;
    ASSERT_TRUE(testsupport::generateNemotron(c.recipe).write(l.dir.file("m.gguf")));
    auto lm = testsupport::openNemotron(l.dir.file("m.gguf"));
    ASSERT_TRUE(lm) << errName(lm.error());
    l.lm = std::move(*lm);
    kernels::resetTierForTests();
    checkModel(l, std::to_string(kernels::nativeTier()));
    testsupport::forEachLowerTier([&](const char* tier) { checkModel(l, tier); });
  }
}

TEST(NemotronBlock, StopsBeforeABlockAndRefusesBadIds) {
  Loaded l;
  ASSERT_TRUE(testsupport::generateNemotron(NemotronRecipe::tiny("nemotron_h")).write(l.dir.file("m.gguf")));
  auto lm = testsupport::openNemotron(l.dir.file("m.gguf"));
  ASSERT_TRUE(lm);
  l.lm = std::move(*lm);
  const auto& d = l.lm.model->d;
  const Prompt p = prompt(3 * kBlock, d.vocab, d.dim);
  std::vector<float> lg(d.vocab);

  // Asked before every block: the third question stops after two blocks.
  auto e = fresh(l);
  int asked = 0;
  auto ran = e->prefill(p.pos, lg.data(), kBlock, [&] { return ++asked < 3; });
  ASSERT_TRUE(ran);
  EXPECT_FALSE(*ran);
  EXPECT_EQ(e->nPast(), 2 * kBlock);

  // An id past the embedding: the block holding it is refused before it runs.
  std::vector<Pos> bad(p.pos.begin(), p.pos.end());
  bad[kBlock + 2].id = static_cast<std::uint32_t>(d.vocab + 5);
  auto e2 = fresh(l);
  auto r2 = e2->prefill(bad, lg.data(), kBlock);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), Err::InvalidData);
  EXPECT_EQ(e2->nPast(), kBlock);
  EXPECT_EQ(e2->toks().size(), kBlock);
}

TEST(NemotronBlock, BlockSizeSwitch) {
  {
    testsupport::EnvSet off("ORV_NMT_BLOCK", "0");
    EXPECT_EQ(engine::nemotron::promptBlock(), 0u);
  }
  {
    testsupport::EnvSet v("ORV_NMT_BLOCK", "16");
    EXPECT_EQ(engine::nemotron::promptBlock(), 16u);
  }
  {
    testsupport::EnvSet junk("ORV_NMT_BLOCK", "12x");
    EXPECT_EQ(engine::nemotron::promptBlock(), 256u);
  }
  testsupport::EnvSet unset("ORV_NMT_BLOCK", nullptr);
  EXPECT_EQ(engine::nemotron::promptBlock(), 256u);
}

}  // namespace
