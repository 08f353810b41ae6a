// Spark through the engine runtime: the loader's row (template, stop ids, refusal texts,
// packs that do not fit in memory), the generation loop (engine size, limits, stop and
// sink refusals, a failing forward step, the prefix cache with the memory floor), chat
// requests with thinking on and off, and the prefix cache counted for admission.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory_resource>
#include <string>
#include <vector>

#include "engine/gemma4/gemma4_pack.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "engine/spark/engine.h"
#include "runtime/prompts/chat_template.h"
#include "runtime/runtime.h"
#include "support/spark_gen.h"
#include "support/tmpdir.h"

namespace {

namespace json = api::jsonutil;
using engine::runner::GenOutput;
using engine::sampler::Sampling;
using runtime::RealEngine;
using testsupport::GenModel;
using testsupport::SparkRecipe;
using testsupport::SparkVocab;

// Kernel teams sleep between calls as they do in the server, whose start-up sets this
// before any kernel runs (spinning teams would fight the pools for the cores).
const int kOmpBlocktime = ::setenv("KMP_BLOCKTIME", "0", 0);

const GenModel& tinyModel() {
  static const GenModel m = testsupport::generateSpark(SparkRecipe::tiny());
  return m;
}

// The directory holding the tiny model as "sp.gguf", written once.
const std::string& tinyDir() {
  static testsupport::TmpDir dir;
  static const bool written = tinyModel().write(dir.file("sp.gguf")).has_value();
  EXPECT_TRUE(written);
  return dir.path();
}

struct Rig {
  testsupport::TmpDir dir;
  std::unique_ptr<RealEngine> eng;
  runtime::LoadedModel* lm = nullptr;  // kept alive by the registry
  std::pmr::monotonic_buffer_resource arena;

  // An engine over the tiny model, or over m when given.
  explicit Rig(runtime::RealEngineConfig cfg = {}, const GenModel* m = nullptr) {
    if (m) {
      EXPECT_TRUE(m->write(dir.file("sp.gguf")));
    }
    cfg.models_dir = m ? dir.path() : tinyDir();
    cfg.default_model = "sp";
    if (cfg.max_inflight == 0) cfg.max_inflight = 4;
    if (cfg.queue_timeout_ms == 0) cfg.queue_timeout_ms = 5000;
    if (cfg.max_tokens_cap == 0) cfg.max_tokens_cap = 4096;
    eng = std::make_unique<RealEngine>(cfg);
    runtime::ErrMsg e;
    auto got = eng->getOrLoad("sp", e);
    EXPECT_TRUE(got) << e.msg;
    if (got) {
      lm = *got;
      lm->release();
    }
  }

  struct Out {
    Result<GenOutput> r;
    std::string err;
  };
  Out gen(const std::vector<std::uint32_t>& ids, const Sampling& sp, const engine::runner::TokenSink& sink = {}) {
    runtime::ErrMsg e;
    auto r = eng->sparkGenerateIds(*lm, ids, sp, sink, e);
    return {std::move(r), e.msg};
  }
  Result<runtime::GenResult> run(std::string_view body, runtime::ErrMsg& e) {
    auto v = json::parse(arena, body);
    EXPECT_TRUE(v) << body;
    runtime::GenRequest req;
    req.model = "sp";
    req.raw = *v;
    req.max_tokens =
        static_cast<std::size_t>(json::asI64(json::get(*v, "max_tokens").value_or(json::Value())).value_or(0));
    return eng->run(arena, req, nullptr, e);
  }
  engine::spark::PrefixCache& pfx() { return lm->spk->pfx; }
};

Sampling greedy(std::size_t max_tokens, std::vector<engine::sampler::LogitBias> bias = {}) {
  Sampling sp;
  sp.max_tokens = max_tokens;
  sp.logit_bias = std::move(bias);
  return sp;
}

std::vector<std::uint32_t> seq(std::uint32_t salt, std::size_t n) {
  std::vector<std::uint32_t> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(16 + static_cast<std::uint32_t>((i * 29 + salt * 7) % 240));
  return v;
}

// Ids the sink saw; it refuses the n-th (1-based; 0 never).
struct Client {
  std::vector<std::uint32_t> got;
  std::size_t refuse_at = 0;
  static bool emit(void* c, std::uint32_t id) {
    auto* self = static_cast<Client*>(c);
    self->got.push_back(id);
    return self->refuse_at == 0 || self->got.size() < self->refuse_at;
  }
  engine::runner::TokenSink sink() { return {this, &Client::emit}; }
};

// ---- loader ------------------------------------------------------------------------------

TEST(SparkLoad, RowOfTheFamilyTable) {
  Rig rig;
  ASSERT_NE(rig.lm, nullptr);
  ASSERT_NE(rig.lm->spk, nullptr);
  EXPECT_NE(rig.lm->spk->packs, nullptr);
  EXPECT_EQ(rig.lm->template_, runtime::ChatTemplate::spark);
  EXPECT_EQ(rig.lm->vocab, 131072u);
  EXPECT_EQ(rig.lm->eos, 1);
  EXPECT_EQ(rig.lm->end_of_turn, std::vector<std::uint32_t>{1});
  EXPECT_FALSE(rig.lm->bos.has_value());
  // Packs are not charged against the byte limit.
  EXPECT_EQ(rig.lm->bytes, rig.lm->mf->mapping().size());

  struct Case {
    std::string name;
    std::function<void(GenModel&)> edit;
    std::string text;
  };
  const Case cases[] = {
      {"missing head count", [](GenModel& m) { m.erase("spark2_5.attention.head_count"); },
       "spark2_5 gguf missing dim metadata"},
      {"short embedding",
       [](GenModel& m) {
         auto* t = m.tensor("token_embd.weight");
         t->dims = {256, 4096};
         t->bytes.resize(4096 * 272);
       },
       "load sp: BadDimensions"},
      {"17 heads", [](GenModel& m) { m.set("spark2_5.attention.head_count", testsupport::GgufValue::u32(17)); },
       "load sp: BadDimensions"},
      {"a weight the packs need", [](GenModel& m) { m.eraseTensor("blk.3.ffn_down.weight"); },
       "load sp: MissingTensor"},
  };
  for (const Case& c : cases) {
    GenModel m = tinyModel();
    c.edit(m);
    testsupport::TmpDir dir;
    ASSERT_TRUE(m.write(dir.file("sp.gguf")));
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    RealEngine eng(cfg);
    runtime::ErrMsg e;
    auto got = eng.getOrLoad("sp", e);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), Err::Failed) << c.name;
    EXPECT_EQ(e.msg, c.text) << c.name;
    EXPECT_TRUE(eng.loadedModelIds().value().empty());
  }
}

TEST(SparkLoad, PacksThatDoNotFitLeaveTheRawRows) {
  testing::internal::CaptureStderr();
  engine::gemma4_pack::testing::failPackAt(2);
  Rig rig;
  engine::gemma4_pack::testing::failPackAt(-1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("spark sp: int8 packs unavailable (out of memory); serving the slower raw-gemv path\n"),
            std::string::npos)
      << err;
  ASSERT_NE(rig.lm, nullptr);
  EXPECT_EQ(rig.lm->spk->packs, nullptr);
  auto out = rig.gen(seq(1, 5), greedy(3));
  ASSERT_TRUE(out.r) << out.err;
  EXPECT_EQ(out.r->gen_tokens, 3u);
}

// ---- the generation loop -----------------------------------------------------------------

TEST(SparkLoop, EngineSizeAndLimits) {
  const std::vector<engine::sampler::LogitBias> force40 = {{100.0, 40}};
  struct Case {
    std::size_t max_context, prompt, max_tokens, want;
  };
  // The engine holds min(cap, prompt + max_tokens) positions: with 100 + 20 the budget
  // ends the generation, with a cap of 119 the cap does.
  for (const Case& c : {Case{0, 100, 20, 20}, Case{120, 100, 20, 20}, Case{119, 100, 20, 19}, Case{16, 15, 9, 1}}) {
    runtime::RealEngineConfig cfg;
    cfg.max_context = c.max_context;
    Rig rig(cfg);
    auto out = rig.gen(seq(2, c.prompt), greedy(c.max_tokens, force40));
    ASSERT_TRUE(out.r) << out.err;
    EXPECT_EQ(out.r->ids, std::vector<std::uint32_t>(c.want, 40)) << c.max_context;
    EXPECT_EQ(out.r->gen_tokens, c.want);
    EXPECT_EQ(out.r->prompt_tokens, c.prompt);
    EXPECT_EQ(out.r->finish, "length");
  }
  runtime::RealEngineConfig cfg;
  cfg.max_context = 16;
  Rig rig(cfg);
  auto zero = rig.gen(seq(2, 4), greedy(0));
  ASSERT_TRUE(zero.r);
  EXPECT_TRUE(zero.r->ids.empty());
  EXPECT_EQ(zero.r->finish, "length");
  auto full = rig.gen(seq(2, 16), greedy(4));
  ASSERT_FALSE(full.r);
  EXPECT_EQ(full.r.error(), Err::Failed);
  EXPECT_EQ(full.err, "context_length_exceeded: prompt is 16 tokens, which meets or exceeds max-context 16");
  auto empty = rig.gen({}, greedy(4));
  ASSERT_FALSE(empty.r);
  EXPECT_EQ(empty.err, "empty prompt");
  // Without a configured context the cap is 8192.
  Rig dflt;
  auto big = dflt.gen(std::vector<std::uint32_t>(8192, 20), greedy(1));
  ASSERT_FALSE(big.r);
  EXPECT_EQ(big.err, "context_length_exceeded: prompt is 8192 tokens, which meets or exceeds max-context 8192");
}

TEST(SparkLoop, StopTokensSinksAndFailures) {
  Rig rig;
  // A first sampled stop id: nothing emitted or counted.
  Client none;
  auto stopped = rig.gen(seq(3, 6), greedy(8, {{100.0, SparkVocab::eos}}), none.sink());
  ASSERT_TRUE(stopped.r) << stopped.err;
  EXPECT_EQ(stopped.r->finish, "stop");
  EXPECT_EQ(stopped.r->gen_tokens, 0u);
  EXPECT_TRUE(none.got.empty());
  // A sink refusing its third id: three ids, "stop".
  Client c{{}, 3};
  auto refused = rig.gen(seq(3, 6), greedy(8, {{100.0, 40}}), c.sink());
  ASSERT_TRUE(refused.r);
  EXPECT_EQ(refused.r->ids, std::vector<std::uint32_t>(3, 40));
  EXPECT_EQ(refused.r->gen_tokens, 3u);
  EXPECT_EQ(refused.r->finish, "stop");
  EXPECT_EQ(c.got.size(), 3u);
  // A prompt id past the vocabulary.
  auto oov = rig.gen({20, 131072}, greedy(2));
  ASSERT_FALSE(oov.r);
  EXPECT_EQ(oov.err, "spark forward failed");
  // A weight missing from a model that loaded (attn_gate is never packed): the forward
  // step fails in words.
  GenModel m = tinyModel();
  m.eraseTensor("blk.1.attn_gate.weight");
  Rig broken({}, &m);
  ASSERT_NE(broken.lm, nullptr);
  for (std::size_t n : {1u, 5u}) {
    auto failed = broken.gen(seq(4, n), greedy(2));
    ASSERT_FALSE(failed.r);
    EXPECT_EQ(failed.r.error(), Err::Failed);
    EXPECT_EQ(failed.err, "spark forward failed");
  }
}

TEST(SparkLoop, PrefixCacheAndTheMemoryFloor) {
  runtime::RealEngineConfig cfg;
  cfg.prefix_cache = true;
  cfg.min_free_mb = 1000;
  Rig rig(cfg);
  std::size_t avail = 5000;
  rig.eng->hooks.available_mem_mb = [&avail] { return std::optional<std::size_t>(avail); };
  const auto P = seq(5, 40);
  auto first = rig.gen(P, greedy(4));
  ASSERT_TRUE(first.r);
  ASSERT_EQ(rig.pfx().len, 1u);
  EXPECT_EQ(rig.pfx().entries[0].toks, P);
  // A longer prompt reuses the stored one and gives what a fresh engine gives.
  auto PX = P;
  PX.insert(PX.end(), {50, 51, 52});
  auto ext = rig.gen(PX, greedy(4));
  ASSERT_TRUE(ext.r);
  EXPECT_EQ(rig.pfx().hits, 1u);
  EXPECT_EQ(rig.pfx().len, 2u);
  runtime::RealEngineConfig plain;
  Rig fresh(plain);
  auto direct = fresh.gen(PX, greedy(4));
  ASSERT_TRUE(direct.r);
  EXPECT_EQ(ext.r->ids, direct.r->ids);
  EXPECT_EQ(fresh.pfx().len, 0u);  // prefix caching off: neither read nor written
  // Below the floor the cache is emptied before the request, which therefore reuses
  // nothing, and the request's own prompt is stored afterwards.
  avail = 10;
  auto PY = PX;
  PY.push_back(60);
  auto low = rig.gen(PY, greedy(2));
  ASSERT_TRUE(low.r) << low.err;
  EXPECT_EQ(rig.pfx().hits, 1u);
  ASSERT_EQ(rig.pfx().len, 1u);
  EXPECT_EQ(rig.pfx().entries[0].toks, PY);
}

// ---- request execution ---------------------------------------------------------------------

// Thinking on: the prompt ends with "<think>" (id 3), so generation starts as reasoning;
// off: it ends with "</think>" (id 4) and the text is the answer.
TEST(SparkRun, ChatWithThinkingOnAndOff) {
  Rig rig;
  for (bool think : {true, false}) {
    runtime::ErrMsg e;
    const std::string body = std::string(R"({"messages":[{"role":"user","content":"hello there"}],"max_tokens":8,)"
                                         R"("logit_bias":{"1":-100,"4":-100},"thinking":)") +
                             (think ? "true}" : "false}");
    auto r = rig.run(body, e);
    ASSERT_TRUE(r) << e.msg;
    EXPECT_EQ(r->completion_tokens, 8u);
    EXPECT_EQ(r->finish_reason, "length");
    const runtime::Msg msgs[] = {{"user", "hello there"}};
    auto ids = runtime::renderChatTemplate(runtime::ChatTemplate::spark, rig.arena, *rig.lm->tok, msgs, think);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->back(), think ? SparkVocab::think : SparkVocab::think_close);
    EXPECT_EQ(r->prompt_tokens, ids->size());
    auto direct = rig.gen(*ids, greedy(8, {{-100.0, 1}, {-100.0, 4}}));
    ASSERT_TRUE(direct.r);
    const std::string text = rig.lm->tok->decode(direct.r->ids);
    if (think) {
      EXPECT_EQ(r->text, "");
      EXPECT_FALSE(r->reasoning.empty());
    } else {
      EXPECT_EQ(r->text, text);
      EXPECT_EQ(r->reasoning, "");
    }
  }
  // A forced token of known text ("H") is reasoning while thinking.
  runtime::ErrMsg e;
  auto r = rig.run(R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":3,"thinking":true,)"
                   R"("logit_bias":{"1":-100,"55":100}})",
                   e);
  ASSERT_TRUE(r) << e.msg;
  EXPECT_EQ(r->reasoning, "HHH");
  // A text completion never starts in reasoning.
  auto c = rig.run(R"({"prompt":"Once upon","max_tokens":4,"logit_bias":{"1":-100}})", e);
  ASSERT_TRUE(c) << e.msg;
  EXPECT_EQ(c->reasoning, "");
  EXPECT_EQ(c->completion_tokens, 4u);
}

// The prefix cache counts toward admission as reclaimable memory, rounded down to MiB:
// an entry of n tokens holds 4 * (n + 2 * 4 blocks * n * 256) = 8196 n bytes.
TEST(SparkRun, CacheSizeCountsInWholeMiB) {
  for (auto [n, mib] : {std::pair<std::size_t, int>{127, 0}, {128, 1}}) {
    runtime::RealEngineConfig cfg;
    cfg.prefix_cache = true;
    cfg.min_free_mb = 100;
    Rig rig(cfg);
    std::size_t calls = 0;
    // Enough memory for the first check of a request, too little for admission.
    rig.eng->hooks.available_mem_mb = [&calls] { return std::optional<std::size_t>(++calls % 2 ? 200 : 10); };
    ASSERT_TRUE(rig.gen(seq(7, n), greedy(1)).r);
    ASSERT_EQ(rig.pfx().bytes(), 8196 * n);
    EXPECT_EQ(rig.eng->adminStats()->reclaimable_bytes, 8196 * n);
    calls = 0;
    runtime::ErrMsg e;
    auto res = rig.run(R"({"prompt":"x","max_tokens":1})", e);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), Err::Overloaded);
    EXPECT_EQ(e.msg, "server low on memory (10 MB free + " + std::to_string(mib) +
                         " MB reclaimable cache < 100 MB floor)");
  }
}

}  // namespace
