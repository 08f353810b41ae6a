// Prompts in blocks of positions against stepping them one at a time, on a full-size
// sparse file (a delta-net block, the per-layer-embedding block and an attention block
// with values, the others holes): the logits of the last position, the delta-net rings
// and states, key/value lists, history and tokens afterwards must be the same bits, for
// prompts around the block size, with a router that spreads the rows over different
// experts, weights of the interleaved, fused and f64 products, and on every kernel tier
// this CPU has. A full-size step is costly: the block is small, the prompts of the
// shorter cases are prefixes of the longest, whose stepped states are kept, and the
// default run checks one prompt length on the detected tier (ORV_FNX_BLOCK_FULL set:
// every length on every tier).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/flash_next/block.h"
#include "engine/flash_next/engine.h"
#include "kernels.h"
#include "support/env_set.h"
#include "support/fnx_gen.h"
#include "support/lower_tiers.h"
#include "support/tmpdir.h"

namespace {

namespace fnx = engine::flash_next;
using gguf::GgmlType;

constexpr std::size_t kBlock = 2;

struct Opened {
  testsupport::TmpDir dir;
  std::unique_ptr<gguf::ModelFile> file;
  fnx::Model m;
};

// Q4_K matrices (interleaved and fused products; the 320-wide mix rows are F16 and the
// 640-wide expert rows Q8_0, both f64), a Q6_K head; block 0's router has values, so
// rows pick different experts (those past 9 are holes: zero outputs).
Opened* openModel() {
  auto* o = new Opened;
  testsupport::FnxFile f(41);
  testsupport::FnxFile::Whole w;
  w.t = GgmlType::Q4_K;
  w.head = GgmlType::Q6_K;
  w.live = {0, 1, 3};
  for (std::size_t i = 0; i < 40; ++i) w.tokens.push_back(11 + 13 * i);
  w.head_rows = 512;
  f.wholeModel(w);
  f.drop("blk.0.ffn_gate_inp.weight");
  f.mat("blk.0.ffn_gate_inp.weight", GgmlType::Q8_0, fnx::kHidden, fnx::kExperts, 8.0f);
  EXPECT_TRUE(f.write(o->dir.file("b.gguf")));
  o->file = std::move(*gguf::ModelFile::open(o->dir.file("b.gguf")));
  auto m = fnx::Model::fromFile(*o->file);
  EXPECT_TRUE(m) << errName(m.error());
  o->m = std::move(*m);
  return o;
}

template <class V>
bool sameBits(const V& a, const V& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

void expectSameState(const fnx::Engine& a, const fnx::Engine& b, const std::string& what) {
  EXPECT_EQ(a.toks, b.toks) << what;
  EXPECT_TRUE(sameBits(a.ple_hist, b.ple_hist)) << what;
  for (std::size_t l = 0; l < fnx::kBlocks; ++l) {
    EXPECT_TRUE(sameBits(a.kv_k[l], b.kv_k[l])) << what << ", keys of block " << l;
    EXPECT_TRUE(sameBits(a.kv_v[l], b.kv_v[l])) << what << ", values of block " << l;
    ASSERT_EQ(a.gdn[l].has_value(), b.gdn[l].has_value());
    if (!a.gdn[l]) continue;
    EXPECT_EQ(a.gdn[l]->seen, b.gdn[l]->seen) << what << ", block " << l;
    EXPECT_TRUE(sameBits(a.gdn[l]->ring, b.gdn[l]->ring)) << what << ", ring of block " << l;
    EXPECT_TRUE(sameBits(a.gdn[l]->state, b.gdn[l]->state)) << what << ", state of block " << l;
  }
}

std::vector<std::uint32_t> promptIds(std::size_t n) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<std::uint32_t>(11 + 13 * ((i * 7 + 3) % 40)));
  return ids;
}

// Steps the longest prompt once, keeping the engine and the logits after each length
// asked for, then runs every length in blocks on a fresh engine and compares.
void checkTier(const fnx::Model& m, const std::string& tier, bool full) {
  // 1 is also the block less one. Without `full` only the prompt of a block and one
  // more position runs in blocks.
  const std::vector<std::size_t> lens =
      full ? std::vector<std::size_t>{1, kBlock, kBlock + 1, 3 * kBlock + 7} : std::vector<std::size_t>{1, kBlock, kBlock + 1};
  const std::vector<std::uint32_t> ids = promptIds(lens.back());
  auto stepped = fnx::Engine::init(m);
  ASSERT_TRUE(stepped);
  std::vector<std::unique_ptr<fnx::Engine>> at(lens.size());
  std::vector<std::vector<float>> logits_at(lens.size());
  std::vector<float> lg(fnx::kVocab);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(stepped->stepLogits(ids[i], lg)) << tier;
    for (std::size_t k = 0; k < lens.size(); ++k) {
      if (lens[k] != i + 1) continue;
      auto c = stepped->clone();
      ASSERT_TRUE(c);
      at[k] = std::make_unique<fnx::Engine>(std::move(*c));
      logits_at[k] = lg;
    }
  }
  for (std::size_t k = full ? 0 : 2; k < lens.size(); ++k) {
    const std::string what = "tier " + tier + ", prompt of " + std::to_string(lens[k]);
    auto b = fnx::Engine::init(m);
    ASSERT_TRUE(b);
    std::vector<float> lb(fnx::kVocab, -1.0f);
    auto ran = b->prefill(std::span(ids).first(lens[k]), lb.data(), kBlock);
    ASSERT_TRUE(ran && *ran) << what;
    EXPECT_TRUE(sameBits(lb, logits_at[k])) << what;
    expectSameState(*at[k], *b, what);
  }
  if (!full) return;
  // A prompt continued on a used state, and one stopped before its second block.
  auto c = at[1]->clone();
  ASSERT_TRUE(c);
  std::vector<float> lc(fnx::kVocab);
  auto ran = c->prefill(std::span(ids).subspan(kBlock, 1), lc.data(), kBlock);
  ASSERT_TRUE(ran && *ran);
  EXPECT_TRUE(sameBits(lc, logits_at[2])) << tier << ", continued";
  expectSameState(*at[2], *c, "tier " + tier + ", continued");
  auto d = fnx::Engine::init(m);
  ASSERT_TRUE(d);
  int asked = 0;
  ran = d->prefill(std::span(ids).first(kBlock + 1), lc.data(), kBlock, [&] { return ++asked < 2; });
  ASSERT_TRUE(ran);
  EXPECT_FALSE(*ran);
  EXPECT_EQ(asked, 2);
  expectSameState(*at[1], *d, "tier " + tier + ", stopped");
}

TEST(FlashNextBlock, BlocksEqualSteppingOnEveryTier) {
  // Every full-size position costs the products of all 48 blocks: the whole table of
  // prompt lengths and the tiers below the detected one run on request only.
  const bool full = std::getenv("ORV_FNX_BLOCK_FULL") != nullptr;
  std::unique_ptr<Opened> o(openModel());
  kernels::resetTierForTests();
  checkTier(o->m, std::to_string(kernels::nativeTier()), full);
  if (full) testsupport::forEachLowerTier([&](const char* tier) { checkTier(o->m, tier, true); });
}

TEST(FlashNextBlock, BlockSizeFromEnvironment) {
  const struct {
    const char* v;
    std::size_t want;
  } cases[] = {{"0", 0}, {"1", 1}, {"16", 16}, {"9999", 4096}, {"x", 512}, {"16k", 512}};
  for (const auto& c : cases) {
    testsupport::EnvSet env("ORV_FNX_BLOCK", c.v);
    EXPECT_EQ(fnx::promptBlock(), c.want) << c.v;
  }
  EXPECT_EQ(fnx::promptBlock(), 512u);
}

}  // namespace
