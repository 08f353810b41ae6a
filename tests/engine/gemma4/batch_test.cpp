// Batched decode steps of several Gemma4 requests: for 2 to 8 rows, each at its own
// position, the logits and the caches equal those of lone steps bit for bit (int8 packs
// over several model layouts, interleaved Q4_0 raw-block products); the same through
// tickets on concurrent threads; a lone request never makes a scratch; the switches that
// give a ticket without batcher.
#include "engine/gemma4/batch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "env.h"
#include "support/env_set.h"
#include "kernels.h"
#include "par.h"
#include "support/gemma4_gen.h"
#include "support/tmpdir.h"

namespace {

namespace g4 = engine::gemma4_dense;
namespace gb = engine::gemma4_batch;
using testsupport::Gemma4Recipe;
using testsupport::TmpDir;

// Kernel teams sleep between calls as they do in the server (spinning teams would fight
// the pools for the cores).
const int kOmpBlocktime = ::setenv("KMP_BLOCKTIME", "0", 0);

using testsupport::EnvSet;

struct Model {
  testsupport::Gemma4Loaded lm;
  Model(const TmpDir& dir, const Gemma4Recipe& r, const std::string& name) {
    const std::string path = dir.file(name + ".gguf");
    EXPECT_TRUE(testsupport::generateGemma4(r).write(path).has_value());
    auto l = testsupport::openGemma4(path);
    EXPECT_TRUE(l.has_value());
    if (l) lm = std::move(*l);
    if (lm.model) {
      EXPECT_TRUE(lm.model->buildPacks().has_value());
    }
  }
  g4::Gemma4Model& m() { return *lm.model; }
};

// One request's state: its prompt run token by token, then decode steps.
struct Req {
  g4::Fwd fwd;
  g4::KvCache cache;
  std::vector<float> logits;
  static Req make(g4::Gemma4Model& m, std::size_t prompt_len, std::uint32_t salt, std::size_t steps) {
    auto f = g4::Fwd::init(m);
    auto c = g4::KvCache::init(m, prompt_len + steps);
    EXPECT_TRUE(f && c);
    Req r{std::move(*f), std::move(*c), std::vector<float>(m.vocab)};
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < prompt_len; ++i) ids.push_back(static_cast<std::uint32_t>((i * 31 + salt * 7 + 5) % m.vocab));
    // The batched prefill: one pass over the weights per prompt.
    EXPECT_TRUE(r.fwd.prefill(r.cache, ids, r.logits).has_value());
    return r;
  }
};

std::uint32_t tokenAt(std::size_t row, std::size_t step, std::size_t vocab) {
  return static_cast<std::uint32_t>((row * 13 + step * 5 + 4) % vocab);
}

void expectSameCache(const g4::Gemma4Model& m, const g4::KvCache& a, const g4::KvCache& b) {
  ASSERT_EQ(a.len, b.len);
  for (std::size_t li = 0; li < m.n_layers; ++li) {
    const std::size_t kvd = m.layer[li].kvh * m.layer[li].hd;
    const std::size_t bytes = a.len * kvd * (a.elem == g4::KvElem::f32 ? 4 : 2);
    auto ka = a.kRaw(li), kb = b.kRaw(li), va = a.vRaw(li), vb = b.vRaw(li);
    if (ka.empty()) continue;
    EXPECT_TRUE(std::equal(ka.begin(), ka.begin() + bytes, kb.begin())) << "keys of layer " << li;
    EXPECT_TRUE(std::equal(va.begin(), va.begin() + bytes, vb.begin())) << "values of layer " << li;
  }
}

// For each row count, rows at different positions step three times batched and alone.
void checkRowsAgainstLone(g4::Gemma4Model& m, std::initializer_list<std::size_t> counts) {
  constexpr std::size_t kSteps = 3;
  auto scratch = g4::StepBatchScratch::init(m, 8);
  ASSERT_TRUE(scratch.has_value());
  for (std::size_t R : counts) {
    SCOPED_TRACE("rows " + std::to_string(R));
    std::vector<Req> lone, batched;
    for (std::size_t r = 0; r < R; ++r) {
      // Prompt lengths differ so that every row sits at its own position; row 1 crosses
      // the sliding window of the windowed variant.
      const std::size_t len = 2 + r + (r == 1 ? 9 : 0);
      lone.push_back(Req::make(m, len, static_cast<std::uint32_t>(r), kSteps));
      batched.push_back(Req::make(m, len, static_cast<std::uint32_t>(r), kSteps));
    }
    for (std::size_t s = 0; s < kSteps; ++s) {
      std::vector<g4::StepReq> rows;
      for (std::size_t r = 0; r < R; ++r) {
        const auto tok = tokenAt(r, s, m.vocab);
        lone[r].fwd.step(lone[r].cache, tok, lone[r].logits);
        rows.push_back({&batched[r].fwd, &batched[r].cache, batched[r].logits, tok});
      }
      g4::stepBatch(m, **scratch, rows);
      for (std::size_t r = 0; r < R; ++r) EXPECT_EQ(batched[r].logits, lone[r].logits) << "row " << r << " step " << s;
    }
    for (std::size_t r = 0; r < R; ++r) expectSameCache(m, lone[r].cache, batched[r].cache);
  }
}

struct Variant {
  std::string name;
  Gemma4Recipe r;
  const char* q4il;  // ORV_G4_Q4IL for the load and the steps
  const char* kv;    // ORV_G4_KV
};

std::vector<Variant> variants() {
  std::vector<Variant> v;
  auto base = Gemma4Recipe::tiny();
  base.window = 8;
  v.push_back({"int8 packs", base, nullptr, nullptr});
  {
    auto r = base;
    r.layers = 6;
    r.pattern = "SSSGSG";
    r.shared_kv = 2;
    r.ple_dim = 256;
    r.global_v = false;
    r.seed = 3;
    v.push_back({"shared key/value, per-layer inputs, keys as values, f16 cache", r, nullptr, "f16"});
  }
  {
    auto r = base;
    r.ffn = 320;
    r.wtype = gguf::GgmlType::Q4_0;
    r.seed = 4;
    v.push_back({"no down pack: per-row f32 down", r, nullptr, nullptr});
  }
  {
    auto r = base;
    r.n_expert = 4;
    r.top_k = 2;
    r.expert_ffn = 128;
    r.seed = 5;
    v.push_back({"experts, row by row", r, nullptr, nullptr});
  }
  {
    auto r = base;
    r.wtype = gguf::GgmlType::Q4_0;
    r.seed = 6;
    v.push_back({"interleaved Q4_0 raw-block products", r, "1", nullptr});
  }
  return v;
}

TEST(Gemma4Batch, RowsEqualLoneSteps) {
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "the int8 GEMM needs the int8 tier";
  TmpDir dir;
  int idx = 0;
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    EnvSet il("ORV_G4_Q4IL", v.q4il);
    EnvSet kv("ORV_G4_KV", v.kv);
    Model md(dir, v.r, "v" + std::to_string(idx++));
    ASSERT_TRUE(md.lm.model);
    ASSERT_TRUE(md.m().packs);
    if (v.q4il) {
      ASSERT_FALSE(md.m().q40il.empty());
    }
    auto guard = par::ActiveGuard::enter();
    // Every count from 2 to 8 on the first layout; an odd and an even one on the others.
    if (idx == 1) checkRowsAgainstLone(md.m(), {2, 3, 4, 5, 6, 7, 8});
    else checkRowsAgainstLone(md.m(), {3, 4});
  }
}

TEST(Gemma4Batch, TicketsOnConcurrentThreadsGiveLoneResults) {
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "batching needs the int8 tier";
  TmpDir dir;
  auto r = Gemma4Recipe::tiny();
  r.seed = 11;
  Model md(dir, r, "t");
  auto& m = md.m();
  constexpr std::size_t kThreads = 5, kSteps = 6;
  std::vector<Req> lone, shared;
  for (std::size_t t = 0; t < kThreads; ++t) {
    lone.push_back(Req::make(m, 4 + t, static_cast<std::uint32_t>(t), kSteps));
    shared.push_back(Req::make(m, 4 + t, static_cast<std::uint32_t>(t), kSteps));
  }
  std::vector<std::vector<float>> want(kThreads), got(kThreads);
  for (std::size_t t = 0; t < kThreads; ++t)
    for (std::size_t s = 0; s < kSteps; ++s) {
      lone[t].fwd.step(lone[t].cache, tokenAt(t, s, m.vocab), lone[t].logits);
      want[t].insert(want[t].end(), lone[t].logits.begin(), lone[t].logits.end());
    }
  const auto st0 = gb::Ticket::stats(m);
  std::vector<gb::Ticket> tickets;
  for (std::size_t t = 0; t < kThreads; ++t) {
    tickets.push_back(gb::Ticket::enter(m));
    ASSERT_TRUE(tickets.back().batched());
  }
  std::vector<std::thread> th;
  for (std::size_t t = 0; t < kThreads; ++t) {
    th.emplace_back([&, t] {
      auto mark = par::ActiveGuard::enter();
      for (std::size_t s = 0; s < kSteps; ++s) {
        tickets[t].step(shared[t].fwd, shared[t].cache, tokenAt(t, s, m.vocab), shared[t].logits);
        got[t].insert(got[t].end(), shared[t].logits.begin(), shared[t].logits.end());
      }
      tickets[t].exit();
    });
  }
  for (auto& x : th) x.join();
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(got[t], want[t]) << "request " << t;
    expectSameCache(m, lone[t].cache, shared[t].cache);
  }
  const auto st = gb::Ticket::stats(m);
  EXPECT_EQ(st.solo_steps - st0.solo_steps + st.batched_reqs - st0.batched_reqs, kThreads * kSteps);
  EXPECT_FALSE(gb::Ticket::hasScratch(m));  // freed with the last ticket
}

TEST(Gemma4Batch, ALoneRequestNeverMakesScratchAndAFailedScratchStepsEachRow) {
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "batching needs the int8 tier";
  TmpDir dir;
  auto r = Gemma4Recipe::tiny();
  r.seed = 12;
  Model md(dir, r, "s");
  auto& m = md.m();
  Req a = Req::make(m, 5, 1, 8), b = Req::make(m, 7, 2, 8), ref = Req::make(m, 7, 2, 8);
  {
    // An entry's counters survive for the same model address, which a model of an
    // earlier test may have had: only their growth counts.
    const auto st0 = gb::Ticket::stats(m);
    auto t = gb::Ticket::enter(m);
    ASSERT_TRUE(t.batched());
    for (std::uint32_t s = 0; s < 3; ++s) t.step(a.fwd, a.cache, s + 4, a.logits);
    EXPECT_FALSE(gb::Ticket::hasScratch(m));
    EXPECT_EQ(gb::Ticket::stats(m).solo_steps - st0.solo_steps, 3u);
  }
  // Two members, the scratch cannot be made: the tick still completes both, one by one.
  gb::testing::failScratch(1000);
  auto ta = gb::Ticket::enter(m), tb = gb::Ticket::enter(m);
  std::thread x([&] { ta.step(a.fwd, a.cache, 9, a.logits); });
  tb.step(b.fwd, b.cache, 10, b.logits);
  x.join();
  gb::testing::failScratch(0);
  ref.fwd.step(ref.cache, 10, ref.logits);
  EXPECT_EQ(b.logits, ref.logits);
  EXPECT_EQ(a.cache.len, 9u);
  EXPECT_FALSE(gb::Ticket::hasScratch(m));
}

TEST(Gemma4Batch, SwitchesThatGiveATicketWithoutBatcher) {
  TmpDir dir;
  auto r = Gemma4Recipe::tiny();
  r.seed = 13;
  Model md(dir, r, "e");
  auto& m = md.m();
  if (kernels::nativeTier() >= 2) {
    EXPECT_TRUE(gb::Ticket::enter(m).batched());
  }
  {
    EnvSet off("ORV_G4_BATCH_DECODE", "FALSE");
    EXPECT_FALSE(gb::batchDecodeEnabled());
    EXPECT_FALSE(gb::Ticket::enter(m).batched());
  }
  {
    EnvSet off("ORV_G4_BATCH_DECODE", "0");
    EXPECT_FALSE(gb::Ticket::enter(m).batched());
  }
  {
    EnvSet on("ORV_G4_BATCH_DECODE", "yes");
    EXPECT_TRUE(gb::batchDecodeEnabled());
  }
  {
    EnvSet w4("ORV_G4_W4", "on");
    EXPECT_FALSE(gb::Ticket::enter(m).batched());
  }
  {
    EnvSet tier("ORV_NATIVE_TIER", "1");
    kernels::resetTierForTests();
    EXPECT_FALSE(gb::Ticket::enter(m).batched());
  }
  kernels::resetTierForTests();
  auto packs = std::move(m.packs);
  EXPECT_FALSE(gb::Ticket::enter(m).batched());
  m.packs = std::move(packs);
  // Without batcher a step is the lone step.
  EnvSet off("ORV_G4_BATCH_DECODE", "0");
  Req a = Req::make(m, 4, 1, 1), ref = Req::make(m, 4, 1, 1);
  auto t = gb::Ticket::enter(m);
  t.step(a.fwd, a.cache, 6, a.logits);
  ref.fwd.step(ref.cache, 6, ref.logits);
  EXPECT_EQ(a.logits, ref.logits);
}

}  // namespace
