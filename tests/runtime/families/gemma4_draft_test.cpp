// Speculative Gemma4 decoding with a draft model, on generated models of one vocabulary:
// an identical draft gives the plain loop's output with every draft token accepted; a
// mismatching one gives up after two empty rounds and finishes plainly; the conditions
// under which no draft is used; a stop token inside a round; the statistics line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/gemma4/fwd.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "env.h"
#include "support/env_set.h"
#include "runtime/runtime.h"
#include "support/gemma4_gen.h"
#include "support/tmpdir.h"

namespace {

namespace g4 = engine::gemma4_dense;
using engine::runner::GenOutput;
using engine::sampler::Sampling;
using testsupport::Gemma4Recipe;
using Ids = std::vector<std::uint32_t>;

const int kOmpBlocktime = ::setenv("KMP_BLOCKTIME", "0", 0);

using testsupport::EnvSet;

// The model files, written once: the target "g", an identical draft "same", a draft of
// other weights "other" and one with a larger vocabulary "wide".
struct Files {
  testsupport::TmpDir dir;
  Files() {
    auto r = Gemma4Recipe::tiny();
    r.seed = 71;
    EXPECT_TRUE(testsupport::generateGemma4(r).write(dir.file("g.gguf")).has_value());
    std::filesystem::copy_file(dir.file("g.gguf"), dir.file("same.gguf"));
    auto o = r;
    o.seed = 72;
    EXPECT_TRUE(testsupport::generateGemma4(o).write(dir.file("other.gguf")).has_value());
    auto w = o;
    w.vocab = 1024;
    EXPECT_TRUE(testsupport::generateGemma4(w).write(dir.file("wide.gguf")).has_value());
  }
};
Files& files() {
  static Files f;
  return f;
}

struct Rig {
  std::unique_ptr<runtime::RealEngine> eng;
  runtime::LoadedModel* lm = nullptr;

  explicit Rig(std::optional<std::string> draft) {
    runtime::RealEngineConfig cfg;
    cfg.models_dir = files().dir.path();
    cfg.default_model = "g";
    cfg.max_inflight = 4;
    cfg.queue_timeout_ms = 5000;
    cfg.max_tokens_cap = 4096;
    cfg.draft_model_id = std::move(draft);
    eng = std::make_unique<runtime::RealEngine>(cfg);
    runtime::ErrMsg e;
    auto got = eng->getOrLoad("g", e);
    EXPECT_TRUE(got) << e.msg;
    if (got) {
      lm = *got;
      lm->release();
    }
  }
  struct Run {
    GenOutput out;
    std::uint64_t rounds = 0, drafted = 0, accepted = 0;
    std::string line;  // what went to standard error
  };
  Run gen(const Ids& ids, const Sampling& sp) {
    g4::Gemma4Model& m = *lm->g4;
    const std::uint64_t r0 = m.spec_rounds, d0 = m.spec_drafted, a0 = m.spec_accepted;
    runtime::ErrMsg e;
    ::testing::internal::CaptureStderr();
    auto r = eng->gemma4GenerateIds(*lm, ids, sp, {}, e);
    Run run;
    run.line = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r) << e.msg;
    if (r) run.out = *r;
    run.rounds = m.spec_rounds - r0;
    run.drafted = m.spec_drafted - d0;
    run.accepted = m.spec_accepted - a0;
    return run;
  }
};

Sampling greedy(std::size_t max_tokens) {
  Sampling sp;
  sp.max_tokens = max_tokens;
  return sp;
}

// A token of the generated vocabulary that is not an end token.
constexpr std::uint32_t kBiased = 400;

Ids prompt() {
  Ids v;
  for (std::uint32_t i = 0; i < 12; ++i) v.push_back(300 + (i * 7) % 40);
  return v;
}

// The plain loop's greedy output (speculation switched off).
GenOutput plain(std::size_t max_tokens, Sampling sp = greedy(0)) {
  EnvSet off("ORV_G4_SPEC", "False");
  Rig rig("same");
  sp.max_tokens = max_tokens;
  auto run = rig.gen(prompt(), sp);
  EXPECT_EQ(run.rounds, 0u);
  return run.out;
}

TEST(Gemma4Speculative, IdenticalDraftGivesThePlainOutput) {
  const GenOutput want = plain(20);
  ASSERT_GE(want.ids.size(), 4u) << "the generated model stops too early for this test";
  Rig rig("same");
  auto run = rig.gen(prompt(), greedy(20));
  EXPECT_EQ(run.out.ids, want.ids);
  EXPECT_EQ(run.out.finish, want.finish);
  EXPECT_EQ(run.out.gen_tokens, want.gen_tokens);
  EXPECT_GE(run.rounds, 1u);
  EXPECT_EQ(run.accepted, run.drafted) << "an identical draft is always right";
  EXPECT_NE(run.line.find("[G4-SPEC] g+same: "), std::string::npos) << run.line;

  // Rounds that accept part of the draft and take the target's own token give the plain
  // output as well.
  Sampling pen = greedy(20);
  pen.frequency_penalty = 1000.0;
  const GenOutput want_pen = plain(20, pen);
  auto mixed = rig.gen(prompt(), pen);
  EXPECT_EQ(mixed.out.ids, want_pen.ids);
  EXPECT_EQ(mixed.out.gen_tokens, want_pen.gen_tokens);

  // A budget of 3: one round of 3 draft tokens, all accepted, and the request ends.
  const GenOutput want3 = plain(3);
  auto three = rig.gen(prompt(), greedy(3));
  EXPECT_EQ(three.out.ids, want3.ids);
  if (want3.ids.size() == 3) {
    EXPECT_EQ(three.rounds, 1u);
    EXPECT_EQ(three.drafted, 3u);
    EXPECT_EQ(three.accepted, 3u);
    EXPECT_EQ(three.line,
              "[G4-SPEC] g+same: 3 tokens in 1 rounds \xE2\x80\x94 drafted 3, accepted 3 (mean 3.00/round, 100% of "
              "draft)\n");
  }
}

TEST(Gemma4Speculative, MismatchingDraftStopsAfterTwoEmptyRoundsAndFinishesPlainly) {
  // The generated models continue with the last token they saw. The target's sampler
  // starts on a biased token and never repeats one, so each round's first draft token
  // (the last token so far) is rejected.
  Sampling sp = greedy(16);
  sp.logit_bias = {{100.0, kBiased}};
  sp.frequency_penalty = 1000.0;
  const GenOutput want = plain(16, sp);
  ASSERT_EQ(want.ids.size(), 16u);
  ASSERT_EQ(want.ids[0], kBiased);
  for (std::size_t i = 1; i < want.ids.size(); ++i) ASSERT_NE(want.ids[i], want.ids[i - 1]);
  Rig rig("other");
  auto run = rig.gen(prompt(), sp);
  EXPECT_EQ(run.out.ids, want.ids);
  EXPECT_EQ(run.out.gen_tokens, 16u);
  EXPECT_EQ(run.rounds, 2u);
  EXPECT_EQ(run.drafted, 12u);
  EXPECT_EQ(run.accepted, 0u);
  EXPECT_EQ(run.line,
            "[G4-SPEC] g+other: 16 tokens in 2 rounds \xE2\x80\x94 drafted 12, accepted 0 (mean 0.00/round, 0% of "
            "draft)\n");
}

TEST(Gemma4Speculative, WhenNoDraftIsUsed) {
  struct Case {
    const char* name;
    std::optional<std::string> draft;
    double temperature;
    std::int32_t top_k;
    const char* switch_env;
    bool speculates;
  };
  const Case cases[] = {
      {"greedy", "same", 0.0, 0, nullptr, true},
      {"temperature 0.7, top_k 40", "same", 0.7, 40, nullptr, false},
      {"temperature 0.7, top_k 1", "same", 0.7, 1, nullptr, true},
      {"no draft configured", std::nullopt, 0.0, 0, nullptr, false},
      {"the draft is the target", "g", 0.0, 0, nullptr, false},
      {"another vocabulary", "wide", 0.0, 0, nullptr, false},
      {"a draft that does not exist", "missing", 0.0, 0, nullptr, false},
      {"ORV_G4_SPEC=False", "same", 0.0, 0, "False", false},
      {"ORV_G4_SPEC=0", "same", 0.0, 0, "0", false},
      {"ORV_G4_SPEC=yes", "same", 0.0, 0, "yes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvSet draft_switch("ORV_G4_SPEC", c.switch_env);
    Rig rig(c.draft);
    Sampling sp = greedy(6);
    sp.temperature = c.temperature;
    sp.top_k = c.top_k;
    sp.seed = 5;
    auto run = rig.gen(prompt(), sp);
    EXPECT_EQ(run.rounds > 0, c.speculates);
    EXPECT_EQ(run.line.find("[G4-SPEC]") != std::string::npos, c.speculates) << run.line;
    if (c.speculates && c.temperature == 0.0) {
      EXPECT_EQ(run.out.ids, plain(6).ids);
    }
  }
}

TEST(Gemma4Speculative, StopTokenInsideARoundCountsTheTokensBeforeIt) {
  // The generated models continue with the last token they saw; a frequency penalty
  // makes the target leave that token after its first choice, which is the draft's too.
  Sampling sp = greedy(12);
  sp.frequency_penalty = 1000.0;
  const GenOutput want = plain(12, sp);
  ASSERT_GE(want.ids.size(), 2u);
  ASSERT_NE(want.ids[0], want.ids[1]);
  Rig rig("same");
  // Without a stop token the output is the plain one.
  auto full = rig.gen(prompt(), sp);
  EXPECT_EQ(full.out.ids, want.ids);
  // The second token stops the request inside the first round, whose first draft token
  // (the target's own first choice) was accepted.
  sp.stop_token_ids = {want.ids[1]};
  auto run = rig.gen(prompt(), sp);
  EXPECT_EQ(run.out.finish, "stop");
  EXPECT_EQ(run.out.gen_tokens, 1u);
  EXPECT_EQ(run.out.ids, Ids{want.ids[0]});
  // The round that ended the request drafted 6 and adds nothing to the accepted count.
  EXPECT_EQ(run.rounds, 1u);
  EXPECT_EQ(run.drafted, 6u);
  EXPECT_EQ(run.accepted, 0u);
  EXPECT_NE(run.line.find("1 tokens in 1 rounds"), std::string::npos) << run.line;
}

}  // namespace
