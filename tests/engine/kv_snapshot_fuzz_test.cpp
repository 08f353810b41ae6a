// ctest-labels: asan
// Mutation fuzzing of the snapshot readers (deserializeEntry with and without a model
// shape, peekMeta on whole images and on heads). Valid images of every KV kind are
// mutated; most mutants get their CRC repaired so the decoder behind the checksum is
// reached. A decoded snapshot must be whole: its arrays sized from its header, and
// written again it must read back the same.
//
// CI runs a short pass; the long run is opt-in under AddressSanitizer:
//   ORV_FUZZ_SECONDS=600 build-asan/tests/t_engine_kv_snapshot_fuzz_test
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "engine/kv_snapshot.h"
#include "engine/runner/runner.h"
#include "support/kv_snap.h"
#include "support/mutator.h"

namespace {

namespace ks = engine::kv_snapshot;
using engine::kv_cache::Kind;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kCompat = "gguf=f;bytes=9;fp=0123456789abcdef0123456789abcdef";

// Every array of a decoded cache is as long as its header says.
void checkWhole(const engine::runner::HybridSnapshot& s) {
  const auto& kv = s.kv;
  ASSERT_LE(s.n, kv.cap);
  ASSERT_EQ(kv.nblk, kv.kv_dim / 32);
  ASSERT_EQ(kv.live_layers.size(), kv.layers);
  for (std::size_t l = 0; l < kv.layers; ++l) {
    const std::size_t e = kv.layerLive(l) ? kv.cap * kv.kv_dim : 0, b = kv.layerLive(l) ? kv.cap * kv.nblk : 0;
    if (kv.kind == Kind::fp16) {
      ASSERT_EQ(kv.k_f[l].size(), e);
      ASSERT_EQ(kv.v_f[l].size(), e);
    } else {
      const std::size_t codes = kv.kind == Kind::q8 ? e : e / 2;
      ASSERT_EQ(kv.k_q[l].size(), codes);
      ASSERT_EQ(kv.v_q[l].size(), codes);
      ASSERT_EQ(kv.k_s[l].size(), b);
      ASSERT_EQ(kv.v_m[l].size(), b);
    }
  }
}

TEST(KvSnapshotFuzz, ReadersSurviveMutatedImages) {
  std::vector<Bytes> seeds;
  std::vector<ks::Shape> shapes;
  for (Kind kind : {Kind::fp16, Kind::q8, Kind::q4}) {
    for (const char* pattern : {"LAL", "A", "LL"}) {
      testsupport::SnapRecipe recipe;
      recipe.kind = kind;
      recipe.pattern = pattern;
      recipe.kv_dim = 32;
      recipe.n = 3;
      recipe.ring_len = 8;
      recipe.state_len = 4;
      recipe.seed = seeds.size() + 1;
      auto snap = testsupport::makeSnapshot(recipe);
      seeds.push_back(ks::serializeEntry(kCompat, testsupport::snapTokens(3, recipe.seed, 50), *snap).value());
      shapes.push_back(recipe.shape(50));
    }
  }

  std::uint64_t seed = 20240611;
  if (const char* s = std::getenv("ORV_FUZZ_SEED")) seed = std::strtoull(s, nullptr, 10);
  testsupport::Mutator mut(seed);
  std::map<std::string, std::size_t> outcomes;
  std::size_t i = 0;
  for (; testsupport::fuzzMore(i, 200000); ++i) {
    const std::size_t which = mut.below(seeds.size());
    Bytes data = seeds[which];
    mut.mutate(data, 4, seeds);
    if (mut.below(4) != 0) testsupport::fixCrc(data);
    SCOPED_TRACE("iteration " + std::to_string(i) + " seed " + std::to_string(seed));

    auto e = ks::deserializeEntry(kCompat, data);
    outcomes[e ? "decoded" : std::string(errName(e.error()))]++;
    if (e) {
      checkWhole(*e->snap);
      if (::testing::Test::HasFatalFailure()) return;
      auto again = ks::serializeEntry(kCompat, e->toks, *e->snap);
      ASSERT_TRUE(again.has_value());
      auto back = ks::deserializeEntry(kCompat, *again);
      ASSERT_TRUE(back.has_value());
      ASSERT_TRUE(testsupport::sameSnapshot(*back->snap, *e->snap));
      ASSERT_EQ(back->toks, e->toks);
    }
    auto fit = ks::deserializeEntry(kCompat, data, &shapes[which]);
    if (fit) {
      ASSERT_TRUE(e.has_value()) << "a shape only narrows what decodes";
      ASSERT_EQ(fit->toks.size(), fit->snap->n);
      outcomes["fits"]++;
    }
    auto m = ks::peekMeta(kCompat, data);
    if (e) {
      ASSERT_TRUE(m.has_value()) << "the head of a decodable image is readable";
    }
    (void)ks::peekMeta(kCompat, std::span(data).first(mut.below(data.size() + 1)));
  }
  std::string summary;
  for (const auto& [k, v] : outcomes) summary += k + "=" + std::to_string(v) + " ";
  std::printf("%zu iterations: %s\n", i, summary.c_str());
  // The driver must reach the decoder, not only the checksum.
  EXPECT_GT(outcomes["decoded"], 0u);
  EXPECT_GT(outcomes["fits"], 0u);
  EXPECT_GT(outcomes["Corrupt"], 0u);
}

}  // namespace
