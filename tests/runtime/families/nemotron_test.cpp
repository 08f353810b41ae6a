// ctest-labels: asan
// Nemotron-H through the engine runtime: the loader's row (template, stop ids, refusal
// texts), the generation loop (prompt-state cache with strict-prefix reuse, four slots
// replaced oldest first, the memory-floor purge, limits, stop and sink refusals, the
// image splice), the cache size counted for admission, and chat requests with thinking
// on and off. The image splice has a file of its own (nemotron_image_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory_resource>
#include <string>
#include <vector>

#include "engine/nemotron/engine.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "runtime/runtime.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"
#include "runtime/nemotron_fixture.h"

namespace {

using namespace nmtfix;

// ---- loader -------------------------------------------------------------------------------

TEST(NemotronLoad, RowOfTheFamilyTable) {
  Rig rig;
  ASSERT_NE(rig.lm, nullptr);
  ASSERT_NE(rig.lm->nmt, nullptr);
  EXPECT_EQ(rig.lm->template_, runtime::ChatTemplate::nemotron);
  EXPECT_EQ(rig.lm->vocab, rig.lm->nmt->d.vocab);
  EXPECT_EQ(rig.lm->eos, 2);
  EXPECT_EQ(rig.lm->end_of_turn, (std::vector<std::uint32_t>{2, 11}));
  EXPECT_FALSE(rig.lm->bos.has_value());
  EXPECT_EQ(rig.lm->nmtCacheBytes(), 0u);

  struct Case {
    std::string name;
    std::function<void(GenModel&)> edit;
    std::string text;
  };
  const Case cases[] = {
      {"missing state size", [](GenModel& m) { m.erase("nemotron_h_moe.ssm.state_size"); },
       "nemotron gguf missing dim metadata"},
      {"u32 head counts",
       [](GenModel& m) {
         m.set("nemotron_h_moe.attention.head_count_kv",
               testsupport::GgufValue::array(testsupport::GgufType::U32, {testsupport::GgufValue::u32(0)}));
       },
       "nemotron gguf missing dim metadata"},
      {"time-step rank 0", [](GenModel& m) { m.set("nemotron_h_moe.ssm.time_step_rank", testsupport::GgufValue::u32(0)); },
       "load nemo: BadDimensions"},
      {"missing convolution bias", [](GenModel& m) { m.eraseTensor("blk.2.ssm_conv1d.bias"); },
       "load nemo: small-tensor cache failed: MissingTensor"},
      {"short norm",
       [](GenModel& m) {
         auto* t = m.tensor("output_norm.weight");
         t->dims = {100};
         t->bytes.resize(400);
       },
       "load nemo: small-tensor cache failed: BadDimensions"},
  };
  for (const Case& c : cases) {
    GenModel m = testsupport::generateNemotron(NemotronRecipe::tiny("nemotron_h_moe"));
    c.edit(m);
    testsupport::TmpDir dir;
    ASSERT_TRUE(m.write(dir.file("nemo.gguf")));
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    RealEngine eng(cfg);
    runtime::ErrMsg e;
    auto got = eng.getOrLoad("nemo", e);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), Err::Failed) << c.name;
    EXPECT_EQ(e.msg, c.text) << c.name;
    EXPECT_TRUE(eng.loadedModelIds().value().empty());
  }
}

// ---- the generation loop -------------------------------------------------------------------

TEST(NemotronLoop, PromptStateCache) {
  Rig rig;
  const auto P = seq(20, 10);
  // The first request caches its prompt state.
  auto first = rig.gen(P, greedy(4));
  ASSERT_TRUE(first.r) << first.err;
  EXPECT_EQ(first.r->prompt_tokens, 10u);
  EXPECT_EQ(rig.slots(), (std::vector<std::vector<std::uint32_t>>{P, {}, {}, {}}));
  // An equal prompt is not reused (the last position must run): a second entry.
  auto again = rig.gen(P, greedy(4));
  ASSERT_TRUE(again.r);
  EXPECT_EQ(again.r->ids, first.r->ids);
  EXPECT_EQ(rig.slots(), (std::vector<std::vector<std::uint32_t>>{P, P, {}, {}}));
  // A longer prompt takes the lower of the two equal prefixes out of its slot, and its own
  // state goes into the first empty slot.
  const auto PX = cat(P, {40, 41});
  auto ext = rig.gen(PX, greedy(5));
  ASSERT_TRUE(ext.r);
  EXPECT_EQ(rig.slots(), (std::vector<std::vector<std::uint32_t>>{PX, P, {}, {}}));
  // Reuse gives what a fresh run gives.
  Rig fresh;
  auto direct = fresh.gen(PX, greedy(5));
  ASSERT_TRUE(direct.r);
  EXPECT_EQ(ext.r->ids, direct.r->ids);
  EXPECT_EQ(ext.r->gen_tokens, direct.r->gen_tokens);
  // The longest strict prefix wins.
  const auto PXY = cat(PX, {50});
  ASSERT_TRUE(rig.gen(PXY, greedy(1)).r);
  EXPECT_EQ(rig.slots(), (std::vector<std::vector<std::uint32_t>>{PXY, P, {}, {}}));
  // Only the prompt's state is cached, never the state after generated tokens.
  for (const auto& s : rig.slots()) EXPECT_LE(s.size(), PXY.size());
}

TEST(NemotronLoop, FourSlotsReplacedOldestFirst) {
  Rig rig;
  const std::vector<std::vector<std::uint32_t>> prompts = {seq(20, 5), seq(21, 5), seq(22, 5), seq(23, 5)};
  for (const auto& p : prompts) ASSERT_TRUE(rig.gen(p, greedy(1)).r);
  EXPECT_EQ(rig.slots(), prompts);
  // A fifth unrelated prompt replaces the one inserted longest ago (slot 0).
  ASSERT_TRUE(rig.gen(seq(24, 5), greedy(1)).r);
  EXPECT_EQ(rig.slots(), (std::vector<std::vector<std::uint32_t>>{seq(24, 5), prompts[1], prompts[2], prompts[3]}));
  // Then slot 1, the oldest now.
  ASSERT_TRUE(rig.gen(seq(25, 5), greedy(1)).r);
  EXPECT_EQ(rig.slots()[1], seq(25, 5));
  // The cache's size: 4 bytes per element of every cached engine.
  std::size_t n = 0;
  for (const auto& s : rig.lm->nmt_cache) n += s->elementCount();
  EXPECT_EQ(rig.lm->nmtCacheBytes(), 4 * n);
}

TEST(NemotronLoop, MemoryFloorPurgesTheCache) {
  runtime::RealEngineConfig cfg;
  cfg.min_free_mb = 1000;
  Rig rig(cfg);
  std::size_t avail = 5000;
  rig.eng->hooks.available_mem_mb = [&avail] { return std::optional<std::size_t>(avail); };
  for (std::uint32_t s : {20u, 21u, 22u}) ASSERT_TRUE(rig.gen(seq(s, 5), greedy(1)).r);
  const auto P = seq(20, 5);
  // Below the floor every cached state is dropped before the request runs; the one the
  // request took out for reuse serves it, and its prompt state is stored afterwards.
  avail = 10;
  auto r = rig.gen(cat(P, {60}), greedy(1));
  ASSERT_TRUE(r.r) << r.err;
  EXPECT_EQ(rig.slots(), (std::vector<std::vector<std::uint32_t>>{cat(P, {60}), {}, {}, {}}));
}

TEST(NemotronLoop, LimitsStopsAndRefusals) {
  runtime::RealEngineConfig cfg;
  cfg.max_context = 16;
  Rig rig(cfg);
  struct Client {
    std::vector<std::uint32_t> got;
    std::size_t refuse_at = 0;  // refuse the n-th id (1-based); 0 never
    static bool emit(void* c, std::uint32_t id) {
      auto* self = static_cast<Client*>(c);
      self->got.push_back(id);
      return self->refuse_at == 0 || self->got.size() < self->refuse_at;
    }
  };
  // max_tokens 0: nothing sampled.
  auto zero = rig.gen(seq(20, 4), greedy(0));
  ASSERT_TRUE(zero.r);
  EXPECT_TRUE(zero.r->ids.empty());
  EXPECT_EQ(zero.r->gen_tokens, 0u);
  EXPECT_EQ(zero.r->finish, "length");
  // The budget: prompt plus generated tokens stay within the context (forced token 40).
  Sampling forced = greedy(100);
  forced.logit_bias.push_back({100.0, 40});
  auto capped = rig.gen(seq(20, 10), forced);
  ASSERT_TRUE(capped.r);
  EXPECT_EQ(capped.r->ids, std::vector<std::uint32_t>(6, 40));
  EXPECT_EQ(capped.r->finish, "length");
  // A sink refusing its third id ends with "stop"; the refused id is counted and kept.
  Client c{{}, 3};
  auto refused = rig.gen(seq(20, 4), forced, std::nullopt, engine::runner::TokenSink{&c, &Client::emit});
  ASSERT_TRUE(refused.r);
  EXPECT_EQ(c.got.size(), 3u);
  EXPECT_EQ(refused.r->gen_tokens, 3u);
  EXPECT_EQ(refused.r->ids.size(), 3u);
  EXPECT_EQ(refused.r->finish, "stop");
  // A sampled end-of-sequence id stops without being counted or emitted.
  Sampling eos = greedy(8);
  eos.logit_bias.push_back({100.0, 2});
  Client none;
  auto stopped = rig.gen(seq(20, 4), eos, std::nullopt, engine::runner::TokenSink{&none, &Client::emit});
  ASSERT_TRUE(stopped.r);
  EXPECT_EQ(stopped.r->finish, "stop");
  EXPECT_EQ(stopped.r->gen_tokens, 0u);
  EXPECT_TRUE(none.got.empty());
  // Refusals in words.
  auto empty = rig.gen({}, greedy(4));
  ASSERT_FALSE(empty.r);
  EXPECT_EQ(empty.r.error(), Err::Failed);
  EXPECT_EQ(empty.err, "empty prompt");
  auto longp = rig.gen(seq(20, 16), greedy(4));
  ASSERT_FALSE(longp.r);
  EXPECT_EQ(longp.err, "context_length_exceeded: prompt is 16 tokens, which meets or exceeds max-context 16");
  auto oov = rig.gen({20, static_cast<std::uint32_t>(rig.lm->vocab)}, greedy(4));
  ASSERT_FALSE(oov.r);
  EXPECT_EQ(oov.err, "nemotron forward failed");
  // Failed requests store nothing.
  for (const auto& s : rig.slots()) EXPECT_NE(s.size(), 2u);
}

// ---- request execution ---------------------------------------------------------------------

struct ReqRig : Rig {
  using Rig::Rig;
  std::pmr::monotonic_buffer_resource arena;
  Result<runtime::GenResult> run(std::string_view body, runtime::ErrMsg& e) {
    auto v = json::parse(arena, body);
    EXPECT_TRUE(v) << body;
    runtime::GenRequest req;
    req.model = "nemo";
    req.raw = *v;
    req.max_tokens = static_cast<std::size_t>(json::asI64(json::get(*v, "max_tokens").value_or(json::Value())).value_or(0));
    return eng->run(arena, req, nullptr, e);
  }
  std::string decode(const std::vector<std::uint32_t>& ids) { return lm->tok->decode(ids); }
};

// Thinking on: the prompt ends inside "<think>", so generation starts as reasoning;
// thinking off: it ends after "<think></think>" and the text is the answer.
TEST(NemotronRun, ChatWithThinkingOnAndOff) {
  ReqRig rig;
  for (bool think : {true, false}) {
    runtime::ErrMsg e;
    const std::string body = std::string(R"({"messages":[{"role":"user","content":"hello there"}],"max_tokens":8,)") +
                             R"("logit_bias":{"2":-100,"11":-100,"13":-100},"thinking":)" + (think ? "true" : "false") +
                             "}";
    auto r = rig.run(body, e);
    ASSERT_TRUE(r) << e.msg;
    EXPECT_EQ(r->completion_tokens, 8u);
    EXPECT_EQ(r->finish_reason, "length");
    // The same prompt through the loop directly.
    std::vector<std::uint32_t> prompt;
    auto enc = [&](std::string_view t) {
      auto ids = rig.lm->tok->encode(t);
      prompt.insert(prompt.end(), ids->begin(), ids->end());
    };
    prompt.push_back(10);
    enc("system\n");
    prompt.push_back(11);
    enc("\n");
    prompt.push_back(10);
    enc("user\nhello there");
    prompt.push_back(11);
    enc("\n");
    prompt.push_back(10);
    enc("assistant\n");
    prompt.push_back(12);
    if (think) enc("\n");
    else prompt.push_back(13);
    EXPECT_EQ(r->prompt_tokens, prompt.size());
    Sampling sp = greedy(8);
    sp.logit_bias = {{-100.0, 2}, {-100.0, 11}, {-100.0, 13}};
    auto direct = rig.gen(prompt, sp);
    ASSERT_TRUE(direct.r);
    const std::string text = rig.decode(direct.r->ids);
    if (think) {
      EXPECT_EQ(r->text, "");
      EXPECT_FALSE(r->reasoning.empty());
      EXPECT_EQ(r->reasoning, trimWs(text));
    } else {
      EXPECT_EQ(r->text, text);
      EXPECT_EQ(r->reasoning, "");
    }
  }
  // A text completion never starts in reasoning.
  runtime::ErrMsg e;
  auto c = rig.run(R"({"prompt":"Once upon","max_tokens":4,"logit_bias":{"2":-100,"11":-100}})", e);
  ASSERT_TRUE(c) << e.msg;
  EXPECT_EQ(c->reasoning, "");
  EXPECT_EQ(c->completion_tokens, 4u);
}

// The cached engines count toward admission as reclaimable memory, rounded down to MiB.
TEST(NemotronRun, CacheSizeCountsInWholeMiB) {
  NemotronRecipe r = NemotronRecipe::tiny("nemotron_h");
  r.pattern = "MM";
  r.d_inner = 1024;
  r.ssm_heads = 16;
  r.d_state = 128;
  runtime::RealEngineConfig cfg;
  cfg.min_free_mb = 100;
  ReqRig rig(testsupport::generateNemotron(r), cfg);
  std::size_t calls = 0;
  // Enough memory for the first check of a request, too little for admission.
  rig.eng->hooks.available_mem_mb = [&calls] { return std::optional<std::size_t>(++calls % 2 ? 200 : 10); };
  runtime::ErrMsg e;
  ASSERT_TRUE(rig.gen(seq(20, 5), greedy(1)).r);
  const std::size_t bytes = rig.lm->nmtCacheBytes();
  ASSERT_GT(bytes, std::size_t{1} << 20);
  ASSERT_LT(bytes, std::size_t{2} << 20);
  calls = 0;
  auto res = rig.run(R"({"prompt":"x","max_tokens":1})", e);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), Err::Overloaded);
  EXPECT_EQ(e.msg, "server low on memory (10 MB free + 1 MB reclaimable cache < 100 MB floor)");
  EXPECT_EQ(rig.eng->adminStats()->reclaimable_bytes, bytes);
}

}  // namespace
