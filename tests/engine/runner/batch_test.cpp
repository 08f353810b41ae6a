// The batched decode step on generated tiny models: sequences at different positions
// (5 and 300 or 100), all at position 0 (an odd group, so the padding row is used), groups
// of five and nine sequences (partial groups of the multi-row products), a group
// that shrinks to one and continues with single steps, a run of consecutive positions of
// one sequence between other sequences, the output head when the int8
// head pack has another shape or is missing, a step buffer that cannot grow, and the
// phase timing with the switch unset and set (in a child process).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <cstring>
#include <random>

#include "engine/runner/batch.h"
#include "engine/runner/runner.h"
#include "env.h"
#include "kernels.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace {

using engine::runner::BatchScratch;
using engine::runner::HybridModel;
using engine::runner::HybridState;
using engine::runner::KvKind;
using engine::runner::tick_prof;
using gguf::GgmlType;
using testsupport::ModelRecipe;
using testsupport::TmpDir;

testsupport::LoadedModel load(TmpDir& dir, const ModelRecipe& r, bool packs) {
  if (!packs) setenv("ORV_NATIVE", "0", 1);
  env::resetForTests();
  auto lm = testsupport::writeAndLoad(testsupport::generateModel(r), dir.file("m.gguf"));
  unsetenv("ORV_NATIVE");
  env::resetForTests();
  if (!lm) {
    ADD_FAILURE() << errName(lm.error());
    std::abort();
  }
  return std::move(*lm);
}

// Largest difference relative to the largest magnitude of want.
double gap(const std::vector<float>& got, const std::vector<float>& want) {
  double worst = 0, scale = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!std::isfinite(got[i])) return std::numeric_limits<double>::infinity();
    worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
    scale = std::max(scale, std::fabs(static_cast<double>(want[i])));
  }
  return worst / std::max(scale, 1e-30);
}

// A four-layer model (delta-net and attention layers in turn) of the given arch and
// weight type; kh: delta-net key heads (two value heads each), hd: attention head
// width (0: the tiny recipe's).
ModelRecipe recipe(const char* arch, GgmlType wt, bool gated, std::uint64_t seed, std::uint32_t kh, std::uint32_t hd) {
  auto rec = ModelRecipe::tiny(arch);
  rec.pattern = "LALA";
  rec.wtype = wt;
  rec.gated = gated;
  rec.seed = seed;
  if (kh != 0) {
    rec.ssm_kh = kh;
    rec.ssm_vh = 2 * kh;
  }
  if (hd != 0) rec.hd = hd;
  return rec;
}

// One sequence twice: the copy stepped in groups and the copy stepped alone.
struct Seq {
  HybridState batched, single;
  std::size_t pos = 0;
  std::vector<float> x, lg, lg_single;
};

Seq makeSeq(const HybridModel& m, std::size_t prompt_len, KvKind kind, std::uint32_t salt) {
  Seq s;
  auto a = m.state(prompt_len + 8, kind), b = m.state(prompt_len + 8, kind);
  EXPECT_TRUE(a && b);
  s.batched = std::move(*a);
  s.single = std::move(*b);
  s.pos = prompt_len;
  s.x.assign(m.dim, 0.0f);
  s.lg.assign(m.vocab, std::numeric_limits<float>::quiet_NaN());
  s.lg_single = s.lg;
  if (prompt_len > 0) {
    const auto ids = testsupport::promptIds(prompt_len, salt);
    m.prefillHybridBatch(ids, 0, prompt_len, s.batched, s.lg.data());
    auto snap = engine::runner::HybridSnapshot::capture(s.batched, prompt_len);
    EXPECT_TRUE(snap);
    s.single.restoreFrom(**snap);
    (*snap)->release();
  }
  return s;
}

// The argument lists of one batched step.
struct StepArgs {
  std::vector<float*> xs, lgs;
  std::vector<std::size_t> poss;
  std::vector<HybridState*> sts;
  // Sequence s fed token tok: an entry of the batched step, and a single step on its copy.
  void single(const HybridModel& m, Seq& s, std::uint32_t tok) {
    m.embedRow(tok, s.x.data());
    std::vector<float> x1 = s.x;
    m.forwardHybrid(x1.data(), s.pos, s.single, s.lg_single.data());
    xs.push_back(s.x.data());
    lgs.push_back(s.lg.data());
    poss.push_back(s.pos);
    sts.push_back(&s.batched);
  }
};

// One step of every sequence, fed token tok + b: batched over all of them, and singly
// on their copies.
void stepAll(const HybridModel& m, std::vector<Seq*>& seqs, std::uint32_t tok) {
  StepArgs a;
  for (std::size_t b = 0; b < seqs.size(); ++b) a.single(m, *seqs[b], tok + static_cast<std::uint32_t>(b));
  m.forwardHybridBatch(a.xs, a.poss, a.sts, a.lgs);
  for (Seq* s : seqs) s->pos += 1;
}

struct Row {
  const char* name;
  const char* arch;
  GgmlType wt;
  bool gated;
  KvKind kind;
  bool packs;
  std::size_t far = 100;  // position of the second sequence
  std::uint32_t kh = 0;   // delta-net key heads (two value heads each); 0: the tiny recipe's
  std::uint32_t hd = 0;   // attention head width; 0: the tiny recipe's
};

// Every sequence gets exactly the single-token logits, with and without packs: the
// batched products are the single-token products per sequence over shared blocks of
// weight rows, and attention, delta-net pieces and feed-forward are the same operations.
TEST(BatchStep, MatchesSingleTokenSteps) {
  const Row rows[] = {
      {"dense Q8_0 gated fp16", "qwen35", GgmlType::Q8_0, true, KvKind::fp16, false, 300},
      {"dense Q4_K plain q8", "qwen35", GgmlType::Q4_K, false, KvKind::q8, false},
      {"dense Q6_K gated q4", "qwen35", GgmlType::Q6_K, true, KvKind::q4, false},
      {"expert Q4_K gated fp16", "qwen35moe", GgmlType::Q4_K, true, KvKind::fp16, false},
      {"expert Q8_0 plain q8", "qwen35moe", GgmlType::Q8_0, false, KvKind::q8, false},
      {"dense Q8_0 gated fp16 packs", "qwen35", GgmlType::Q8_0, true, KvKind::fp16, true, 300},
      {"dense Q4_K plain q4 packs", "qwen35", GgmlType::Q4_K, false, KvKind::q4, true},
      {"dense Q4_0 gated q8 packs (derived codes)", "qwen35", GgmlType::Q4_0, true, KvKind::q8, true},
      {"expert Q4_K gated q8 packs", "qwen35moe", GgmlType::Q4_K, true, KvKind::q8, true},
      // Sixteen key heads: several to a member in the heads' loop.
      {"dense Q8_0 gated fp16 packs, sixteen key heads", "qwen35", GgmlType::Q8_0, true, KvKind::fp16, true, 300, 16},
      // Heads of whole quantisation blocks: each member makes the output product's codes
      // of its own heads.
      {"dense Q8_0 gated fp16 packs, heads of 256", "qwen35", GgmlType::Q8_0, true, KvKind::fp16, true, 300, 0, 256},
      {"dense Q4_K plain q8 packs, heads of 256", "qwen35", GgmlType::Q4_K, false, KvKind::q8, true, 100, 0, 256},
  };
  ASSERT_EQ(std::getenv("ORV_TICK_PROF"), nullptr);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const bool expert = std::string(r.arch) == "qwen35moe";
    if (r.packs && kernels::nativeTier() < (expert ? 2 : 1)) continue;
    TmpDir dir;
    auto lm = load(dir, recipe(r.arch, r.wt, r.gated, 21, r.kh, r.hd), r.packs);
    const HybridModel& m = *lm.model;
    ASSERT_EQ(m.native.on, r.packs);
    auto expectClose = [&](const Seq& s, const char* what) {
      EXPECT_TRUE(s.lg == s.lg_single) << what << ": gap " << gap(s.lg, s.lg_single);
    };
    const std::uint64_t ticks0 = tick_prof.ticks.load();
    std::uint64_t ns0 = 0;
    for (auto& v : tick_prof.ns) ns0 += v.load();

    // Positions 5 and far (300 or 100), then the shorter one alone for two more tokens.
    Seq a = makeSeq(m, 5, r.kind, 1), b = makeSeq(m, r.far, r.kind, 2);
    std::vector<Seq*> two{&a, &b};
    stepAll(m, two, 40);
    expectClose(a, "position 5");
    expectClose(b, "far position");
    stepAll(m, two, 60);
    expectClose(a, "position 6");
    expectClose(b, "far position + 1");
    for (std::uint32_t t = 0; t < 2; ++t) {
      m.embedRow(70 + t, a.x.data());
      std::vector<float> x1 = a.x;
      m.forwardHybrid(a.x.data(), a.pos, a.batched, a.lg.data());
      m.forwardHybrid(x1.data(), a.pos, a.single, a.lg_single.data());
      a.pos += 1;
      expectClose(a, "alone after the group");
    }

    // Three fresh sequences at position 0: each attends over its one row.
    Seq c0 = makeSeq(m, 0, r.kind, 0), c1 = makeSeq(m, 0, r.kind, 0), c2 = makeSeq(m, 0, r.kind, 0);
    std::vector<Seq*> three{&c0, &c1, &c2};
    stepAll(m, three, 100);
    for (const Seq* s : three) expectClose(*s, "position 0");
    // Different tokens give different logits (the rows are not mixed up).
    EXPECT_NE(c0.lg, c1.lg);

    // Groups of 5 and 9 sequences at different positions: partial groups of four rows
    // in the multi-row products and a group beyond one call's eight rows.
    for (std::size_t count : {5u, 9u}) {
      if (!r.packs) break;
      std::vector<Seq> many;
      many.reserve(count);
      for (std::size_t i = 0; i < count; ++i)
        many.push_back(makeSeq(m, 1 + 2 * i, r.kind, 10 + static_cast<std::uint32_t>(i)));
      std::vector<Seq*> ptrs;
      for (Seq& q : many) ptrs.push_back(&q);
      stepAll(m, ptrs, 120);
      for (const Seq& q : many) expectClose(q, count == 5 ? "group of five" : "group of nine");
    }

    // A run of four positions of one sequence between two other sequences' entries: the
    // run's last entry gets the logits of feeding its tokens one after the other, the
    // others none, and all three go on as single steps would.
    Seq d = makeSeq(m, 5, r.kind, 3), e = makeSeq(m, 7, r.kind, 4), g = makeSeq(m, 2, r.kind, 5);
    {
      constexpr std::size_t kRun = 4;
      std::vector<std::vector<float>> rx(kRun, std::vector<float>(m.dim));
      StepArgs a;
      a.single(m, e, 200);
      for (std::size_t j = 0; j < kRun; ++j) {
        m.embedRow(210 + static_cast<std::uint32_t>(j), rx[j].data());
        std::vector<float> x1 = rx[j];
        m.forwardHybrid(x1.data(), d.pos + j, d.single, d.lg_single.data());
        a.xs.push_back(rx[j].data());
        a.lgs.push_back(j + 1 == kRun ? d.lg.data() : nullptr);
        a.poss.push_back(d.pos + j);
        a.sts.push_back(&d.batched);
      }
      a.single(m, g, 205);
      m.forwardHybridBatch(a.xs, a.poss, a.sts, a.lgs);
      d.pos += kRun;
      e.pos += 1;
      g.pos += 1;
    }
    expectClose(d, "end of a run");
    expectClose(e, "before a run");
    expectClose(g, "after a run");
    std::vector<Seq*> deg{&d, &e, &g};
    stepAll(m, deg, 220);
    for (const Seq* s : deg) expectClose(*s, "a step after the run");

    // The switch is unset: nothing is timed or counted.
    std::uint64_t ns1 = 0;
    for (auto& v : tick_prof.ns) ns1 += v.load();
    EXPECT_EQ(tick_prof.ticks.load(), ticks0);
    EXPECT_EQ(ns1, ns0);
  }
}

// The int8 head pack serves the whole group only when it is vocab x dim: a pack of
// another shape, or none, leaves each sequence to the single-token output dispatch
// (logits start as NaN, so rows a wrong head left unwritten show).
TEST(BatchStep, HeadPackOfAnotherShapeFallsBackPerSequence) {
  if (kernels::nativeTier() < 1) GTEST_SKIP() << "needs the int8 packs";
  auto rec = ModelRecipe::tiny("qwen35");
  rec.pattern = "LALA";
  rec.seed = 5;
  TmpDir dir;
  auto lm = load(dir, rec, true);
  HybridModel& m = *lm.model;
  ASSERT_TRUE(m.native.on && m.native.lm);
  std::vector<float> w(128 * m.dim);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& v : w) v = u(rng);
  auto other = kernels::PackedWeight::pack(w, 128, m.dim);
  ASSERT_TRUE(other);
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "128-row pack" : "no pack");
    if (variant == 0) {
      m.native.lm = std::move(*other);
    } else {
      m.native.lm.reset();
    }
    Seq a = makeSeq(m, 7, KvKind::fp16, 3), b = makeSeq(m, 11, KvKind::fp16, 4);
    std::vector<Seq*> two{&a, &b};
    stepAll(m, two, 30);
    for (const Seq* s : two) EXPECT_LE(gap(s->lg, s->lg_single), 2e-3);
  }
}

// Buffers only grow: a reserved scratch serves smaller groups without growing, and a
// growth that fails is reported instead of stepping through a missing buffer.
// A prompt chunk riding batched steps, its layers spread over them as the batching
// thread spreads them, leaves exactly what its block prefill leaves (the logits of its
// last position and the whole state), while the entries keep their single steps' bits.
TEST(BatchStep, RidingChunkGivesTheBlockPrefillBits) {
  if (kernels::nativeTier() < 1) GTEST_SKIP() << "needs the int8 packs";
  // Below the AVX-512 tier the products take no rows as a GEMM, and no chunk rides.
  if (!kernels::gemv_rows_as_gemm()) GTEST_SKIP() << "chunks ride only where products take rows as a GEMM";
  struct Case {
    const char* name;
    GgmlType wt;
    bool gated;
    std::size_t len;                // chunk positions
    std::vector<std::size_t> cuts;  // layers where a step ends
    std::uint32_t kh = 0;
    std::uint32_t hd = 0;
  };
  const Case cases[] = {
      {"Q8_0 gated, ten positions in one step", GgmlType::Q8_0, true, 10, {}},
      {"Q8_0 gated, ten positions, a layer a step", GgmlType::Q8_0, true, 10, {1, 2, 3}},
      {"Q4_K plain, one position over two steps", GgmlType::Q4_K, false, 1, {2}},
      {"Q4_0 gated, three positions, sixteen key heads, heads of 256", GgmlType::Q4_0, true, 3, {1, 3}, 16, 256},
      {"Q8_0 gated, fifteen positions over two steps", GgmlType::Q8_0, true, 15, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmpDir dir;
    auto lm = load(dir, recipe("qwen35", c.wt, c.gated, 33, c.kh, c.hd), true);
    const HybridModel& m = *lm.model;
    if (!m.canRide(c.len)) {
      ADD_FAILURE() << "a chunk of " << c.len << " positions cannot ride on this CPU";
      continue;
    }
    constexpr std::size_t kFrom = 7;
    const auto ids = testsupport::promptIds(kFrom + c.len, 9);
    auto ride_st = m.state(kFrom + c.len + 1, KvKind::fp16), own_st = m.state(kFrom + c.len + 1, KvKind::fp16);
    ASSERT_TRUE(ride_st && own_st);
    m.prefillHybridBatch(ids, 0, kFrom, *ride_st, nullptr);
    m.prefillHybridBatch(ids, 0, kFrom, *own_st, nullptr);
    std::vector<float> want(m.vocab), got(m.vocab, std::numeric_limits<float>::quiet_NaN());
    m.prefillHybridBatch(ids, kFrom, kFrom + c.len, *own_st, want.data());

    Seq a = makeSeq(m, 5, KvKind::fp16, 1), b = makeSeq(m, 40, KvKind::fp16, 2);
    BatchScratch s;
    ASSERT_TRUE(s.reserveRide(m, 2, c.len));
    HybridModel::Rows x;
    std::vector<std::size_t> bounds{0};
    bounds.insert(bounds.end(), c.cuts.begin(), c.cuts.end());
    bounds.push_back(m.layers);
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      StepArgs args;
      args.single(m, a, 50 + static_cast<std::uint32_t>(k));
      args.single(m, b, 60 + static_cast<std::uint32_t>(k));
      HybridModel::StepRider r;
      r.ids = ids;
      r.from = kFrom;
      r.to = kFrom + c.len;
      r.st = &*ride_st;
      r.x = &x;
      r.l0 = bounds[k];
      r.l1 = bounds[k + 1];
      r.logits = got.data();
      m.forwardHybridBatch(s, args.xs, args.poss, args.sts, args.lgs, &r);
      a.pos += 1;
      b.pos += 1;
      EXPECT_TRUE(a.lg == a.lg_single) << "step " << k;
      EXPECT_TRUE(b.lg == b.lg_single) << "step " << k;
    }
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << "gap " << gap(got, want);
    std::vector<float> ra(m.kvDim()), rb(m.kvDim());
    for (std::size_t l = 0; l < m.layers; ++l) {
      if (!m.attn_layer[l]) {
        EXPECT_EQ(ride_st->conv_count[l], own_st->conv_count[l]) << l;
        EXPECT_TRUE(std::ranges::equal(ride_st->conv_ring[l], own_st->conv_ring[l])) << l;
        EXPECT_TRUE(std::ranges::equal(ride_st->ssm_state[l], own_st->ssm_state[l])) << l;
        continue;
      }
      for (std::size_t p = 0; p < kFrom + c.len; ++p)
        for (bool key : {true, false}) {
          ride_st->kv.read(key, l, p, 0, m.kvDim(), ra.data());
          own_st->kv.read(key, l, p, 0, m.kvDim(), rb.data());
          EXPECT_TRUE(ra == rb) << "layer " << l << " position " << p;
        }
    }
  }
}

TEST(BatchStep, ScratchGrowsOnlyAndReportsFailure) {
  auto rec = ModelRecipe::tiny("qwen35");
  TmpDir dir;
  auto lm = load(dir, rec, false);
  const HybridModel& m = *lm.model;
  BatchScratch s;
  ASSERT_TRUE(s.reserve(m, 4));
  engine::runner::testing::failScratchGrowth(true);
  EXPECT_TRUE(s.reserve(m, 3));
  EXPECT_TRUE(s.reserve(m, 4));
  auto grown = s.reserve(m, 6);
  engine::runner::testing::failScratchGrowth(false);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), Err::OutOfMemory);
  EXPECT_TRUE(s.reserve(m, 6));
}

// Child side of ProfileCountsOneTick: with the switch set, one batched step counts one
// tick and times the step's phases, but not "sample" or "misc".
TEST(BatchStep, ProfileChild) {
  if (!std::getenv("ORV_BATCH_PROF_CHILD")) GTEST_SKIP() << "child-process helper";
  ASSERT_TRUE(engine::runner::tickProfOn());
  auto rec = ModelRecipe::tiny("qwen35");
  rec.pattern = "LALA";
  TmpDir dir;
  auto lm = load(dir, rec, false);
  const HybridModel& m = *lm.model;
  Seq a = makeSeq(m, 3, KvKind::fp16, 1), b = makeSeq(m, 4, KvKind::fp16, 2);
  std::vector<Seq*> two{&a, &b};
  stepAll(m, two, 50);
  using P = engine::runner::TickProf;
  EXPECT_EQ(tick_prof.ticks.load(), 1u);
  EXPECT_EQ(tick_prof.ns[P::sample].load(), 0u);
  EXPECT_EQ(tick_prof.ns[P::misc].load(), 0u);
  std::uint64_t timed = 0;
  for (std::size_t p : {P::rms_proj, P::attn, P::ssm_proj, P::ssm_mid, P::ffn, P::lm_head})
    timed += tick_prof.ns[p].load();
  EXPECT_GT(timed, 0u);
}

TEST(BatchStep, ProfileCountsOneTick) {
  for (const char* value : {"", "0"}) {
    SCOPED_TRACE(value);
    TmpDir dir;
    const std::string cmd = std::string("env ORV_TICK_PROF='") + value + "' ORV_BATCH_PROF_CHILD=1 /proc/" +
                            std::to_string(getpid()) + "/exe --gtest_filter=BatchStep.ProfileChild > " +
                            dir.file("out") + " 2>&1";
    const int status = std::system(cmd.c_str());
    std::ifstream f(dir.file("out"));
    const std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  }
}

}  // namespace
