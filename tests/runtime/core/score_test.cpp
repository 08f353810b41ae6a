// Choice scoring and last-token logits on generated tiny hybrid and spark models: count
// refusals before loading, the label range, the restricted softmax, raw logits, the
// context limit, prefix reuse, the spark path and the families without scoring.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/spark/engine.h"
#include "runtime/embed_fixture.h"
#include "runtime/prompts/chat_template.h"
#include "support/spark_gen.h"

namespace {

using embfix::Rig;
using runtime::ErrMsg;
using runtime::RealEngine;

// The logits after the last id, computed straight on the runner in a fresh state.
std::vector<float> directLogits(engine::runner::HybridModel& m, const std::vector<std::uint32_t>& ids) {
  auto st = m.state(ids.size() + 1, engine::kv_cache::Kind::fp16);
  EXPECT_TRUE(st);
  std::vector<float> logits(m.vocab);
  m.prefillHybridBatch(ids, 0, ids.size(), *st, logits.data());
  st->deinit();
  return logits;
}

// Counts outside 2..26 choices and 1..1024 labels are refused before any model loads.
TEST(Score, CountsRefusedBeforeLoading) {
  Rig rig;
  std::vector<std::string_view> choices(27, "c");
  std::vector<std::uint64_t> labels(1025, 1);
  struct Case {
    std::string name;
    std::function<Result<std::vector<float>>(ErrMsg&)> call;
    std::string text;
  };
  std::size_t tokens = 0;
  const Case cases[] = {
      {"one choice",
       [&](ErrMsg& e) { return rig.eng->scoreChoices(rig.arena, "tiny", "q", {choices.data(), 1}, "", tokens, e); },
       "invalid_request: 'choices' must contain between 2 and 26 entries"},
      {"27 choices", [&](ErrMsg& e) { return rig.eng->scoreChoices(rig.arena, "tiny", "q", choices, "", tokens, e); },
       "invalid_request: 'choices' must contain between 2 and 26 entries"},
      {"no labels", [&](ErrMsg& e) { return rig.eng->scoreLabelIds(rig.arena, "tiny", "q", {}, true, tokens, e); },
       "invalid_request: 'label_token_ids' must contain between 1 and 1024 entries"},
      {"1025 labels",
       [&](ErrMsg& e) { return rig.eng->scoreLabelIds(rig.arena, "tiny", "q", labels, true, tokens, e); },
       "invalid_request: 'label_token_ids' must contain between 1 and 1024 entries"},
  };
  for (const Case& c : cases) {
    ErrMsg e;
    auto r = c.call(e);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), Err::Failed) << c.name;
    EXPECT_EQ(e.msg, c.text) << c.name;
    EXPECT_TRUE(rig.eng->loadedModelIds()->empty()) << c.name;
  }
}

// Label ids: the vocabulary size is refused by name, the id below it accepted; the
// softmax over the labels sums to 1, raw logits are the runner's own; the count is set.
TEST(Score, LabelIdsSoftmaxAndRawLogits) {
  Rig rig;
  runtime::LoadedModel& lm = rig.lm();
  const std::uint64_t vocab = lm.vocab;
  ErrMsg e;
  std::size_t tokens = 99;
  const std::uint64_t over[] = {3, vocab};
  auto r = rig.eng->scoreLabelIds(rig.arena, "tiny", "hello", over, true, tokens, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(e.msg, "invalid_request: label token id " + std::to_string(vocab) + " is out of range for model 'tiny' (vocab " +
                       std::to_string(vocab) + ")");
  EXPECT_EQ(tokens, 99u);

  const std::uint64_t labels[] = {vocab - 1, 0, 7, 7};
  auto sm = rig.eng->scoreLabelIds(rig.arena, "tiny", "hello world", labels, true, tokens, e);
  ASSERT_TRUE(sm) << e.msg;
  double sum = 0;
  for (float p : *sm) sum += p;
  EXPECT_NEAR(sum, 1.0, 1e-6);
  EXPECT_EQ((*sm)[2], (*sm)[3]) << "an id listed twice gets its share twice";
  const auto ids = rig.enc("hello world");
  EXPECT_EQ(tokens, ids.size());

  auto raw = rig.eng->scoreLabelIds(rig.arena, "tiny", "hello world", labels, false, tokens, e);
  ASSERT_TRUE(raw);
  const std::vector<float> want = directLogits(*lm.model, ids);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR((*raw)[i], want[labels[i]], 1e-4) << i;
  EXPECT_TRUE(std::any_of(raw->begin(), raw->end(), [](float x) { return x < 0.0f || x > 1.0f; }));
  rig.expectRest("labels");
}

// A lettered question whose query is not UTF-8 is the client's to change, as it is
// with label ids (above): answered as an invalid request, not a failure of the server.
TEST(Score, ChoicesWithABadQueryAreRefusedAsTheClients) {
  Rig rig;
  const std::string_view choices[] = {"x", "y"};
  ErrMsg e;
  std::size_t tokens = 99;
  auto r = rig.eng->scoreChoices(rig.arena, "tiny", "a\xff", choices, "", tokens, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(e.msg, "invalid_request: 'query' is not valid UTF-8");
  EXPECT_EQ(tokens, 99u);
  rig.expectRest("bad query");
}

// The restricted softmax: the maximum ignores NaN, the sum runs in double, an all
// minus-infinity row has no probabilities.
TEST(Score, RestrictedSoftmaxTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  auto sm = RealEngine::restrictedSoftmax(std::vector<float>{0.0f, std::log(3.0f), 100.0f},
                                          std::vector<std::uint32_t>{0, 1});
  EXPECT_NEAR(sm[0], 0.25f, 1e-7);
  EXPECT_NEAR(sm[1], 0.75f, 1e-7);
  auto big = RealEngine::restrictedSoftmax(std::vector<float>{1000.0f, 999.0f}, std::vector<std::uint32_t>{0, 1});
  EXPECT_NEAR(big[0], 1.0 / (1.0 + std::exp(-1.0)), 1e-6);
  auto with_nan = RealEngine::restrictedSoftmax(std::vector<float>{nan, 1.0f}, std::vector<std::uint32_t>{0, 1});
  EXPECT_TRUE(std::isnan(with_nan[0]));
  auto none = RealEngine::restrictedSoftmax(std::vector<float>{-inf, -inf}, std::vector<std::uint32_t>{0, 1});
  EXPECT_TRUE(std::isnan(none[0]));
  auto one_inf = RealEngine::restrictedSoftmax(std::vector<float>{-inf, 2.0f}, std::vector<std::uint32_t>{0, 1});
  EXPECT_EQ(one_inf[0], 0.0f);
  EXPECT_EQ(one_inf[1], 1.0f);
}

// Lettered choices through the chat format: one probability per letter, summing to 1,
// and equal to the softmax of the runner's logits at "A", "B", "C" after the rendered
// prompt. A repeated question sharing a prefix of more than 15 ids gives the same
// probabilities from the prefix cache.
TEST(Score, ChoicesAndPrefixReuse) {
  runtime::RealEngineConfig cfg;
  cfg.prefix_cache = true;
  Rig rig(cfg);
  runtime::LoadedModel& lm = rig.lm();
  const std::string_view choices[] = {"red", "green", "blue"};
  ErrMsg e;
  std::size_t tokens = 0;
  auto p1 = rig.eng->scoreChoices(rig.arena, "tiny", "the sky", choices, "Pick the colour.", tokens, e);
  ASSERT_TRUE(p1) << e.msg;
  ASSERT_EQ(p1->size(), 3u);
  double sum = 0;
  for (float p : *p1) sum += p;
  EXPECT_NEAR(sum, 1.0, 1e-6);
  const std::size_t n1 = tokens;
  EXPECT_GT(n1, 15u);
  {
    std::lock_guard<std::mutex> lk(lm.model->pfx_mu);
    EXPECT_EQ(lm.model->pfx.len, 1u) << "the prompt's head was kept";
  }

  // The same numbers straight from the runner.
  std::string text = "Question:\nPick the colour.\n\nAllowed labels:\nA = red\nB = green\nC = blue\n"
                     "\nReturn only the label.\n\nthe sky";
  const auto ids = [&] {
    std::vector<std::uint32_t> v;
    v.push_back(rig.special("<|im_start|>"));
    for (auto x : rig.enc("user\n")) v.push_back(x);
    for (auto x : rig.enc(text)) v.push_back(x);
    v.push_back(rig.special("<|im_end|>"));
    for (auto x : rig.enc("\n")) v.push_back(x);
    v.push_back(rig.special("<|im_start|>"));
    for (auto x : rig.enc("assistant\n")) v.push_back(x);
    // Thinking is off: an empty think block closes the prompt.
    v.push_back(rig.special("<think>"));
    for (auto x : rig.enc("\n\n")) v.push_back(x);
    v.push_back(rig.special("</think>"));
    for (auto x : rig.enc("\n\n")) v.push_back(x);
    return v;
  }();
  ASSERT_EQ(ids.size(), n1);
  const auto logits = directLogits(*lm.model, ids);
  const auto want = RealEngine::restrictedSoftmax(
      logits, std::vector<std::uint32_t>{rig.enc("A")[0], rig.enc("B")[0], rig.enc("C")[0]});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*p1)[i], want[i], 1e-4) << i;

  // Again: restored from the cached head.
  auto p2 = rig.eng->scoreChoices(rig.arena, "tiny", "the sky", choices, "Pick the colour.", tokens, e);
  ASSERT_TRUE(p2);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*p2)[i], (*p1)[i], 1e-5) << i;
  // Another query after the same head reuses it as well.
  auto p3 = rig.eng->scoreChoices(rig.arena, "tiny", "the sea", choices, "Pick the colour.", tokens, e);
  ASSERT_TRUE(p3);
  rig.expectRest("choices");
}

// The context limit: a prompt of exactly max-context ids fails, one id fewer is scored;
// an empty query and one that is not UTF-8 are refused as the client's mistakes.
TEST(Score, ContextBoundary) {
  runtime::RealEngineConfig cfg;
  cfg.max_context = 12;
  Rig rig(cfg);
  const std::uint64_t labels[] = {1};
  ErrMsg e;
  std::size_t tokens = 0;
  // "q" merges with nothing, so n letters are n ids.
  ASSERT_EQ(rig.enc("qqqqqqqqqqqq").size(), 12u);
  auto full = rig.eng->scoreLabelIds(rig.arena, "tiny", "qqqqqqqqqqqq", labels, true, tokens, e);
  ASSERT_FALSE(full);
  EXPECT_EQ(e.msg, "context_length_exceeded: prompt is 12 tokens, which meets or exceeds max-context 12");
  auto fits = rig.eng->scoreLabelIds(rig.arena, "tiny", "qqqqqqqqqqq", labels, true, tokens, e);
  ASSERT_TRUE(fits) << e.msg;
  EXPECT_EQ(tokens, 11u);
  auto empty = rig.eng->scoreLabelIds(rig.arena, "tiny", "", labels, true, tokens, e);
  ASSERT_FALSE(empty);
  EXPECT_EQ(e.msg, "invalid_request: 'query' must not be empty when scoring 'label_token_ids'");
  auto bad = rig.eng->scoreLabelIds(rig.arena, "tiny", "a\xff", labels, true, tokens, e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(e.msg, "invalid_request: 'query' is not valid UTF-8");
  rig.expectRest("context");
}

// A spark model: the lettered prompt in the spark format, its logits those of a fresh
// spark engine over the same ids; with the prefix cache on the prompt is stored and a
// second question after the same head restores it (all but the last id of an equal
// prompt), with it off nothing is kept; a failing forward pass is named; label ids run
// up to 131071.
TEST(Score, SparkPath) {
  const testsupport::GenModel spark = testsupport::generateSpark(testsupport::SparkRecipe::tiny());
  for (bool cache : {true, false}) {
    runtime::RealEngineConfig cfg;
    cfg.prefix_cache = cache;
    Rig rig(cfg);
    ASSERT_TRUE(spark.write(rig.dir.file("sp.gguf")));
    runtime::LoadedModel& lm = rig.lm("sp");
    ASSERT_NE(lm.spk, nullptr);
    ErrMsg e;
    std::size_t tokens = 0;
    const std::string_view choices[] = {"x", "y"};
    auto p = rig.eng->scoreChoices(rig.arena, "sp", "q", choices, "Pick one.", tokens, e);
    ASSERT_TRUE(p) << e.msg;
    EXPECT_EQ(lm.spk->pfx.len, cache ? 1u : 0u);

    // The same numbers straight from a spark engine.
    const std::string text = "Question:\nPick one.\n\nAllowed labels:\nA = x\nB = y\n\nReturn only the label.\n\nq";
    const runtime::Msg msgs[] = {{"user", text}};
    auto ids = runtime::renderChatTemplate(runtime::ChatTemplate::spark, rig.arena, *lm.tok, msgs, false);
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), tokens);
    auto eng = engine::spark::Engine::initCtx(*lm.spk, ids->size());
    ASSERT_TRUE(eng);
    std::vector<float> logits(engine::spark::kVocab);
    ASSERT_TRUE(eng->prefill(*ids, logits.data()));
    const std::vector<std::uint32_t> letters = {lm.tok->encode("A").value().at(0), lm.tok->encode("B").value().at(0)};
    const auto want = RealEngine::restrictedSoftmax(logits, letters);
    EXPECT_EQ((*p)[0], want[0]);
    EXPECT_EQ((*p)[1], want[1]);

    // Again: all but the last id come from the cache when it is on.
    auto again = rig.eng->scoreChoices(rig.arena, "sp", "q", choices, "Pick one.", tokens, e);
    ASSERT_TRUE(again);
    EXPECT_EQ(lm.spk->pfx.hits, cache ? 1u : 0u);
    EXPECT_NEAR((*again)[0], (*p)[0], 1e-3);

    const std::uint64_t labels[] = {131071};
    auto raw = rig.eng->scoreLabelIds(rig.arena, "sp", "ab", labels, false, tokens, e);
    ASSERT_TRUE(raw) << e.msg;
    EXPECT_TRUE(std::isfinite((*raw)[0]));
    const std::uint64_t beyond[] = {131072};
    EXPECT_FALSE(rig.eng->scoreLabelIds(rig.arena, "sp", "ab", beyond, false, tokens, e));
    rig.expectRest("spark");
  }
  // A weight that is never packed is missing: the model loads and the pass fails.
  testsupport::GenModel broken = spark;
  broken.eraseTensor("blk.0.attn_gate.weight");
  Rig rig;
  ASSERT_TRUE(broken.write(rig.dir.file("sp.gguf")));
  ErrMsg e;
  std::size_t tokens = 0;
  const std::string_view choices[] = {"x", "y"};
  auto f = rig.eng->scoreChoices(rig.arena, "sp", "q", choices, "", tokens, e);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), Err::Failed);
  EXPECT_EQ(e.msg, "spark forward failed");
  rig.expectRest("spark failure");
}

// Families without scoring are the request's choice of model to change: refused as a
// client mistake naming the families that score, before any prompt is tokenized (so a
// query the model could not even encode is refused the same way).
TEST(Score, FamiliesWithoutScoring) {
  Rig rig;
  static int dummy;
  embfix::writeByteModel(rig.dir.file("g.gguf"), "gemma4x");
  rig.eng->families.insert(
      rig.eng->families.begin(),
      embfix::binderFamily({"gemma4x"},
                           [](runtime::LoadedModel& lm) {
                             lm.g4 = reinterpret_cast<engine::gemma4_dense::Gemma4Model*>(&dummy);
                           }));
  const std::string want =
      "invalid_request: scoring is not supported for model 'g' in this release (supported families: qwen3.5, spark)";
  const std::string_view choices[] = {"x", "y"};
  const std::uint64_t labels[] = {1};
  struct Case {
    std::string name;
    std::function<Result<std::vector<float>>(ErrMsg&, std::size_t&)> call;
  };
  const Case cases[] = {
      {"choices",
       [&](ErrMsg& e, std::size_t& t) { return rig.eng->scoreChoices(rig.arena, "g", "q", choices, "", t, e); }},
      {"labels",
       [&](ErrMsg& e, std::size_t& t) { return rig.eng->scoreLabelIds(rig.arena, "g", "q", labels, true, t, e); }},
      {"labels, bad UTF-8",
       [&](ErrMsg& e, std::size_t& t) { return rig.eng->scoreLabelIds(rig.arena, "g", "a\xff", labels, true, t, e); }},
      {"labels, empty query",
       [&](ErrMsg& e, std::size_t& t) { return rig.eng->scoreLabelIds(rig.arena, "g", "", labels, false, t, e); }},
  };
  for (const Case& c : cases) {
    ErrMsg e;
    std::size_t tokens = 99;
    auto r = c.call(e, tokens);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), Err::Failed) << c.name;
    EXPECT_EQ(e.msg, want) << c.name;
    EXPECT_EQ(tokens, 99u) << c.name;
  }
  rig.expectRest("families");
}

}  // namespace
