// Batched spark decode steps: rows at their own positions give the logits and caches of
// lone steps bit for bit (int8 packs for 2 to 8 rows, interleaved copies with an odd and an
// even count); a failed batch steps every row again alone and marks the row whose own
// step fails; a lone request never makes a scratch; the switch, the packs rule and the
// registry's four models.
#include "engine/spark/spark_batch.h"

#include <gtest/gtest.h>

#include <thread>

#include "env.h"
#include "fixture.h"
#include "par.h"

namespace {

namespace spk = engine::spark;
namespace sb = engine::spark_batch;
using sparkfix::EnvVar;
using sparkfix::Engine;
using sparkfix::kVocab;
using sparkfix::Rig;

constexpr std::size_t kCtx = 64;

struct Seq {
  Engine eng;
  std::vector<float> logits;
};

Seq prefilled(Rig& rig, std::size_t len, std::uint32_t salt) {
  Seq s{rig.engine(kCtx), std::vector<float>(kVocab)};
  const auto ids = sparkfix::prompt(len, salt);
  EXPECT_TRUE(s.eng.prefill(ids, s.logits.data()));
  return s;
}

std::uint32_t tokenAt(std::size_t row, std::size_t step) { return 16 + static_cast<std::uint32_t>((row * 29 + step * 3) % 256); }

void expectSameCache(const spk::Model& m, const Engine& a, const Engine& b) {
  ASSERT_EQ(a.n_past, b.n_past);
  for (std::size_t l = 0; l < m.d.layers; ++l) {
    const std::size_t n = a.n_past * m.d.kv_w;
    EXPECT_TRUE(std::equal(a.keys(l, 0), a.keys(l, 0) + n, b.keys(l, 0))) << "keys of block " << l;
    EXPECT_TRUE(std::equal(a.values(l, 0), a.values(l, 0) + n, b.values(l, 0))) << "values of block " << l;
  }
}

void checkRowsAgainstLone(Rig& rig, std::initializer_list<std::size_t> counts) {
  auto& m = rig.model();
  auto scratch = spk::StepBatchScratch::init(m, 10);
  ASSERT_TRUE(scratch);
  for (std::size_t R : counts) {
    SCOPED_TRACE("rows " + std::to_string(R));
    std::vector<Seq> lone, batched;
    for (std::size_t r = 0; r < R; ++r) {
      lone.push_back(prefilled(rig, 3 + 2 * r, static_cast<std::uint32_t>(r)));
      batched.push_back(prefilled(rig, 3 + 2 * r, static_cast<std::uint32_t>(r)));
    }
    for (std::size_t s = 0; s < 2; ++s) {
      std::vector<spk::StepReq> rows;
      for (std::size_t r = 0; r < R; ++r) {
        ASSERT_TRUE(lone[r].eng.stepLogits(tokenAt(r, s), lone[r].logits.data()));
        rows.push_back({&batched[r].eng, batched[r].logits.data(), tokenAt(r, s)});
      }
      ASSERT_TRUE(spk::stepBatch(m, **scratch, rows));
      for (std::size_t r = 0; r < R; ++r) EXPECT_EQ(batched[r].logits, lone[r].logits) << "row " << r;
    }
    for (std::size_t r = 0; r < R; ++r) expectSameCache(m, lone[r].eng, batched[r].eng);
  }
}

TEST(SparkBatch, Int8RowsEqualLoneSteps) {
  Rig rig(testsupport::SparkRecipe::tiny());
  ASSERT_TRUE(rig.model().packs);
  ASSERT_FALSE(rig.model().packs->layer[0].qkv_il.has_value());
  auto mark = par::ActiveGuard::enter();
  checkRowsAgainstLone(rig, {2, 3, 4, 5, 6, 7, 8});
}

TEST(SparkBatch, InterleavedRowsEqualLoneStepsThreeRowsPaddedToFour) {
  Rig rig(sparkfix::kquants());
  ASSERT_TRUE(rig.model().packs);
  ASSERT_TRUE(rig.model().packs->layer[0].qkv_il.has_value());
  auto mark = par::ActiveGuard::enter();
  checkRowsAgainstLone(rig, {3, 4});
  // Int8 decoding forced: the packs' GEMM with a zero fourth row for three rows.
  rig.model().force_int8_decode = true;
  checkRowsAgainstLone(rig, {3});
  rig.model().force_int8_decode = false;
}

// Three requests stepping through their tickets on their own threads.
struct Trio {
  Rig& rig;
  std::vector<Seq> seqs, refs;
  std::vector<sb::Ticket> tickets;
  explicit Trio(Rig& r) : rig(r) {
    for (std::uint32_t i = 0; i < 3; ++i) {
      seqs.push_back(prefilled(rig, 4 + i, i));
      refs.push_back(prefilled(rig, 4 + i, i));
      tickets.push_back(sb::Ticket::enter(rig.model()));
    }
  }
  // One step each with the given tokens, all at once; the results of the steps.
  std::vector<bool> stepAll(const std::vector<std::uint32_t>& toks) {
    std::vector<char> ok(3, 0);
    std::vector<std::thread> th;
    for (std::size_t i = 0; i < 3; ++i)
      th.emplace_back([&, i] { ok[i] = tickets[i].step(seqs[i].eng, toks[i], seqs[i].logits.data()).has_value(); });
    for (auto& t : th) t.join();
    return {ok.begin(), ok.end()};
  }
};

TEST(SparkBatch, FailedBatchStepsEveryRowAloneAndMarksTheFailingRow) {
  Rig rig(testsupport::SparkRecipe::tiny());
  auto& m = rig.model();
  // A failure inside the batched step leaves every engine where it was.
  {
    auto scratch = spk::StepBatchScratch::init(m, 10);
    ASSERT_TRUE(scratch);
    Seq a = prefilled(rig, 4, 0), b = prefilled(rig, 5, 1);
    spk::testing::failBatchSteps(1);
    std::vector<spk::StepReq> rows{{&a.eng, a.logits.data(), 20}, {&b.eng, b.logits.data(), 21}};
    EXPECT_FALSE(spk::stepBatch(m, **scratch, rows));
    EXPECT_EQ(a.eng.n_past, 4u);
    EXPECT_EQ(b.eng.n_past, 5u);
  }
  {
    // Forced failures: every tick's rows are stepped again alone, with lone results.
    Trio t(rig);
    spk::testing::failBatchSteps(1000);
    const std::vector<std::uint32_t> toks{30, 31, 32};
    EXPECT_EQ(t.stepAll(toks), (std::vector<bool>{true, true, true}));
    spk::testing::failBatchSteps(0);
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(t.refs[i].eng.stepLogits(toks[i], t.refs[i].logits.data()));
      EXPECT_EQ(t.seqs[i].logits, t.refs[i].logits) << "request " << i;
      expectSameCache(m, t.refs[i].eng, t.seqs[i].eng);
    }
  }
  {
    // A token past the embedding fails the batch and then its own lone step; the others
    // go on with lone results.
    Trio t(rig);
    const std::vector<std::uint32_t> toks{40, static_cast<std::uint32_t>(kVocab + 5), 42};
    const auto ok = t.stepAll(toks);
    EXPECT_EQ(ok, (std::vector<bool>{true, false, true}));
    for (std::size_t i : {0u, 2u}) {
      ASSERT_TRUE(t.refs[i].eng.stepLogits(toks[i], t.refs[i].logits.data()));
      EXPECT_EQ(t.seqs[i].logits, t.refs[i].logits) << "request " << i;
    }
    EXPECT_EQ(t.seqs[1].eng.n_past, 5u);
  }
  EXPECT_FALSE(sb::Ticket::hasScratch(m));
}

TEST(SparkBatch, LoneRequestStepsAloneWithoutScratch) {
  Rig rig(testsupport::SparkRecipe::tiny());
  auto& m = rig.model();
  Seq a = prefilled(rig, 4, 3), ref = prefilled(rig, 4, 3);
  // The counters of an entry survive for the same model address, which a model of an
  // earlier test may have had: only their growth counts.
  const auto st0 = sb::Ticket::stats(m);
  auto t = sb::Ticket::enter(m);
  ASSERT_TRUE(t.batched());
  for (std::uint32_t s = 0; s < 3; ++s) {
    ASSERT_TRUE(t.step(a.eng, 20 + s, a.logits.data()));
    ASSERT_TRUE(ref.eng.stepLogits(20 + s, ref.logits.data()));
    EXPECT_FALSE(sb::Ticket::hasScratch(m));
  }
  EXPECT_EQ(a.logits, ref.logits);
  EXPECT_EQ(sb::Ticket::stats(m).solo_steps - st0.solo_steps, 3u);
  EXPECT_EQ(sb::Ticket::stats(m).batched_ticks - st0.batched_ticks, 0u);
}

TEST(SparkBatch, FourModelsBatchTheFifthStepsAlone) {
  std::vector<std::unique_ptr<spk::Model>> models;
  for (int i = 0; i < 5; ++i) {
    models.push_back(std::make_unique<spk::Model>());
    models.back()->packs = std::make_unique<spk::Packs>();
  }
  std::vector<sb::Ticket> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(sb::Ticket::enter(*models[i]));
    EXPECT_TRUE(held.back().batched());
  }
  EXPECT_FALSE(sb::Ticket::enter(*models[4]).batched());
  held[2].exit();
  EXPECT_TRUE(sb::Ticket::enter(*models[4]).batched());
  // A model without packs never batches.
  spk::Model bare;
  EXPECT_FALSE(sb::Ticket::enter(bare).batched());
}

TEST(SparkBatch, SwitchIsReadOnce) {
  spk::Model m;
  m.packs = std::make_unique<spk::Packs>();
  {
    EnvVar off("ORV_SPARK_BATCH_DECODE", "FALSE");
    env::resetForTests();
    EXPECT_FALSE(sb::batchDecodeEnabled());
    EXPECT_FALSE(sb::Ticket::enter(m).batched());
  }
  // The variable changed, the process keeps its first answer.
  EXPECT_FALSE(sb::batchDecodeEnabled());
  for (const char* v : {"0", "false"}) {
    EnvVar off("ORV_SPARK_BATCH_DECODE", v);
    env::resetForTests();
    EXPECT_FALSE(sb::batchDecodeEnabled()) << v;
  }
  for (const char* v : {"no", "00", "1"}) {
    EnvVar on("ORV_SPARK_BATCH_DECODE", v);
    env::resetForTests();
    EXPECT_TRUE(sb::batchDecodeEnabled()) << v;
  }
  env::resetForTests();
  EXPECT_TRUE(sb::Ticket::enter(m).batched());
}

}  // namespace
