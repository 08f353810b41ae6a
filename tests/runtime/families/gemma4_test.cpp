// ctest-labels: asan
// Gemma4 through the engine runtime: the generation loop (context cap and budget, stop
// tokens and sink refusals, batched prefill from 8 remaining tokens, prefix reuse and
// storing, the memory floor, every failure releasing what it took) and chat requests on
// dense and expert models through request execution, whole and streamed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory_resource>
#include <string>
#include <vector>

#include "engine/gemma4/fwd.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "env.h"
#include "runtime/prompts/gemma4_template.h"
#include "runtime/runtime.h"
#include "support/gemma4_gen.h"
#include "support/shared_models.h"
#include "support/tmpdir.h"

namespace {

namespace json = api::jsonutil;
namespace g4 = engine::gemma4_dense;
using engine::runner::GenOutput;
using engine::sampler::Sampling;
using testsupport::Gemma4Recipe;
using V = testsupport::Gemma4Vocab;
using Ids = std::vector<std::uint32_t>;

struct Rig {
  testsupport::TmpDir dir;
  std::unique_ptr<runtime::RealEngine> eng;
  runtime::LoadedModel* lm = nullptr;  // kept alive by the registry
  std::pmr::monotonic_buffer_resource arena;

  explicit Rig(runtime::RealEngineConfig cfg = {}, Gemma4Recipe r = Gemma4Recipe::tiny()) {
    EXPECT_TRUE(testsupport::generateGemma4(r).write(dir.file("g.gguf")).has_value());
    cfg.models_dir = dir.path();
    cfg.default_model = "g";
    if (cfg.max_inflight == 0) cfg.max_inflight = 4;
    if (cfg.queue_timeout_ms == 0) cfg.queue_timeout_ms = 5000;
    if (cfg.max_tokens_cap == 0) cfg.max_tokens_cap = 4096;
    eng = std::make_unique<runtime::RealEngine>(cfg);
    runtime::ErrMsg e;
    auto got = eng->getOrLoad("g", e);
    EXPECT_TRUE(got) << e.msg;
    if (got) {
      lm = *got;
      lm->release();
    }
  }
  g4::Gemma4Model& m() { return *lm->g4; }

  struct Out {
    Result<GenOutput> r;
    std::string err;
  };
  Out gen(const Ids& ids, const Sampling& sp, const engine::runner::TokenSink& sink = {}) {
    runtime::ErrMsg e;
    auto r = eng->gemma4GenerateIds(*lm, ids, sp, sink, e);
    return {std::move(r), e.msg};
  }
  Result<runtime::GenResult> run(std::string_view body, runtime::ErrMsg& e, const runtime::StreamSink* sink = nullptr) {
    auto v = json::parse(arena, body);
    EXPECT_TRUE(v) << body;
    runtime::GenRequest req;
    req.model = "g";
    req.raw = *v;
    req.max_tokens =
        static_cast<std::size_t>(json::asI64(json::get(*v, "max_tokens").value_or(json::Value())).value_or(0));
    return eng->run(arena, req, sink, e);
  }
};

Sampling greedy(std::size_t max_tokens, std::vector<engine::sampler::LogitBias> bias = {}) {
  Sampling sp;
  sp.max_tokens = max_tokens;
  sp.logit_bias = std::move(bias);
  return sp;
}

Ids seq(std::uint32_t start, std::size_t n) {
  Ids v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(start + static_cast<std::uint32_t>(i % 40));
  return v;
}
Ids cat(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Client {
  Ids got;
  std::size_t refuse_at = 0;  // refuse the n-th id (1-based); 0 never
  bool gone = false;          // the receiver left before anything was generated
  static bool emit(void* c, std::uint32_t id) {
    auto* self = static_cast<Client*>(c);
    self->got.push_back(id);
    return self->refuse_at == 0 || self->got.size() < self->refuse_at;
  }
  static bool wanted(void* c) { return !static_cast<Client*>(c)->gone; }
  engine::runner::TokenSink sink() { return {this, &Client::emit, &Client::wanted}; }
};

// A token of the generated vocabulary that is not an end token, forced by a bias.
constexpr std::uint32_t kForced = 300;

TEST(Gemma4Loop, ContextCapAndBudget) {
  runtime::RealEngineConfig cfg;
  cfg.max_context = 40;
  Rig rig(cfg);
  const auto forced = [](std::size_t n) { return greedy(n, {{100.0, kForced}}); };
  // cap - 1 prompt tokens leave a budget of 1.
  auto one = rig.gen(seq(300, 39), forced(10));
  ASSERT_TRUE(one.r) << one.err;
  EXPECT_EQ(one.r->ids, Ids{kForced});
  EXPECT_EQ(one.r->finish, "length");
  EXPECT_EQ(one.r->prompt_tokens, 39u);
  // A budget beyond the room left is cut to cap - n without error.
  auto cut = rig.gen(seq(300, 30), forced(100));
  ASSERT_TRUE(cut.r);
  EXPECT_EQ(cut.r->gen_tokens, 10u);
  EXPECT_EQ(cut.r->ids, Ids(10, kForced));
  // cap tokens fail in words; so does an empty prompt.
  auto full = rig.gen(seq(300, 40), forced(1));
  ASSERT_FALSE(full.r);
  EXPECT_EQ(full.r.error(), Err::Failed);
  EXPECT_EQ(full.err, "context_length_exceeded: prompt is 40 tokens, which meets or exceeds max-context 40");
  auto empty = rig.gen({}, forced(1));
  ASSERT_FALSE(empty.r);
  EXPECT_EQ(empty.r.error(), Err::Failed);
  EXPECT_EQ(empty.err, "empty prompt");
  // A prompt id beyond the embedding's rows is refused before anything runs.
  auto outside = rig.gen(cat(seq(300, 5), {static_cast<std::uint32_t>(rig.m().vocab)}), forced(1));
  ASSERT_FALSE(outside.r);
  EXPECT_EQ(outside.r.error(), Err::InvalidData);
  EXPECT_TRUE(rig.gen(cat(seq(300, 5), {static_cast<std::uint32_t>(rig.m().vocab - 1)}), forced(1)).r);
  // max-context 0 means 8192.
  Rig dflt;
  auto big = dflt.gen(Ids(8192, 300), forced(1));
  ASSERT_FALSE(big.r);
  EXPECT_EQ(big.err, "context_length_exceeded: prompt is 8192 tokens, which meets or exceeds max-context 8192");
}

TEST(Gemma4Loop, StopTokensAndSinkRefusals) {
  Rig rig;
  // A stop token first: nothing emitted, counted or kept (end of sequence, end of turn).
  for (std::uint32_t stop : {V::eos, V::turn_close}) {
    Client c;
    auto r = rig.gen(seq(300, 12), greedy(8, {{100.0, stop}}), c.sink());
    ASSERT_TRUE(r.r);
    EXPECT_TRUE(r.r->ids.empty());
    EXPECT_EQ(r.r->gen_tokens, 0u);
    EXPECT_EQ(r.r->finish, "stop");
    EXPECT_TRUE(c.got.empty());
  }
  // A request's own stop id too.
  Sampling own = greedy(8, {{100.0, kForced}});
  own.stop_token_ids = {kForced};
  auto r = rig.gen(seq(300, 12), own);
  ASSERT_TRUE(r.r);
  EXPECT_EQ(r.r->gen_tokens, 0u);
  // A sink refusing the first token: that token is kept and counted.
  Client first{{}, 1};
  auto refused = rig.gen(seq(300, 12), greedy(8, {{100.0, kForced}}), first.sink());
  ASSERT_TRUE(refused.r);
  EXPECT_EQ(refused.r->ids, Ids{kForced});
  EXPECT_EQ(refused.r->gen_tokens, 1u);
  EXPECT_EQ(refused.r->finish, "stop");
  // A receiver gone before the prompt ran: nothing generated (prompts run token by token
  // and batched), nothing stored.
  for (std::size_t n : {5u, 20u}) {
    Client left;
    left.gone = true;
    auto r2 = rig.gen(seq(300, n), greedy(8), left.sink());
    ASSERT_TRUE(r2.r);
    EXPECT_TRUE(r2.r->ids.empty());
    EXPECT_EQ(r2.r->finish, "stop");
    EXPECT_EQ(r2.r->prompt_tokens, n);
    EXPECT_TRUE(left.got.empty());
  }
  // Greedy runs repeat exactly.
  Client a, b;
  auto ra = rig.gen(seq(310, 12), greedy(6), a.sink());
  auto rb = rig.gen(seq(310, 12), greedy(6), b.sink());
  ASSERT_TRUE(ra.r && rb.r);
  EXPECT_EQ(ra.r->ids, rb.r->ids);
  EXPECT_EQ(a.got, ra.r->ids);
}

TEST(Gemma4Loop, BatchedPrefillFromEightRemainingTokens) {
  // The batched prefill is recognised by its allocation seam: an armed failure is taken
  // by the first batched prefill and turns the request into OutOfMemory.
  runtime::RealEngineConfig cfg;
  cfg.prefix_cache = true;
  Rig rig(cfg);
  ASSERT_TRUE(rig.m().packs);
  g4::testing::failNextPrefillAlloc();
  ASSERT_TRUE(rig.gen(seq(300, 7), greedy(2)).r);  // 7: token by token
  auto eight = rig.gen(seq(300, 8), greedy(2));
  ASSERT_FALSE(eight.r);
  EXPECT_EQ(eight.r.error(), Err::OutOfMemory);
  // With a reused prefix the remainder counts: 16 reused + 7 run token by token, + 8 batched.
  const Ids P = seq(320, 16);
  ASSERT_TRUE(rig.gen(P, greedy(1)).r);  // stored (16 tokens), prefilled in one batch
  ASSERT_EQ(rig.m().pfx.size(), 1u);
  g4::testing::failNextPrefillAlloc();
  auto r7 = rig.gen(cat(P, seq(360, 7)), greedy(2));
  ASSERT_TRUE(r7.r) << r7.err;
  EXPECT_EQ(r7.r->prompt_tokens, 23u);  // the whole prompt, reused part included
  EXPECT_EQ(rig.m().pfx.hits(), 1u);
  EXPECT_FALSE(rig.gen(cat(P, seq(370, 8)), greedy(2)).r);
  // Switched off: every prompt goes token by token.
  setenv("ORV_G4_BATCH_PREFILL", "False", 1);
  env::resetForTests();
  g4::testing::failNextPrefillAlloc();
  EXPECT_TRUE(rig.gen(seq(330, 30), greedy(2)).r);
  unsetenv("ORV_G4_BATCH_PREFILL");
  env::resetForTests();
  EXPECT_FALSE(rig.gen(seq(290, 30), greedy(2)).r);  // the seam was still armed
}

TEST(Gemma4Loop, PrefixReuseAndStore) {
  runtime::RealEngineConfig cfg;
  cfg.prefix_cache = true;
  Rig rig(cfg);
  const Ids P = seq(300, 30);
  // max_tokens 0: nothing sampled, but the prompt is run and stored.
  auto zero = rig.gen(P, greedy(0));
  ASSERT_TRUE(zero.r);
  EXPECT_TRUE(zero.r->ids.empty());
  EXPECT_EQ(zero.r->finish, "length");
  EXPECT_EQ(rig.m().pfx.size(), 1u);
  EXPECT_EQ(rig.m().pfx.entryTokens(0), P);
  // The same prompt again reuses 29 positions and generates what a fresh model does.
  auto hit = rig.gen(P, greedy(5));
  ASSERT_TRUE(hit.r);
  EXPECT_EQ(hit.r->prompt_tokens, 30u);
  EXPECT_EQ(rig.m().pfx.hits(), 1u);
  EXPECT_EQ(rig.m().pfx.stores(), 1u);  // covered: not stored again
  Rig fresh;
  auto direct = fresh.gen(P, greedy(5));
  ASSERT_TRUE(direct.r);
  EXPECT_EQ(hit.r->ids, direct.r->ids);
  EXPECT_EQ(fresh.m().pfx.size(), 0u);  // the option off: nothing stored
  // The prefix cache counts as reclaimable memory.
  EXPECT_EQ(rig.eng->adminStats()->reclaimable_bytes, rig.m().pfx.bytes());
  EXPECT_GT(rig.m().pfx.bytes(), 0u);
}

TEST(Gemma4Loop, MemoryFloorEmptiesThePrefixCache) {
  runtime::RealEngineConfig cfg;
  cfg.prefix_cache = true;
  cfg.min_free_mb = 1000;
  Rig rig(cfg);
  std::size_t avail = 5000;
  rig.eng->hooks.available_mem_mb = [&avail] { return std::optional<std::size_t>(avail); };
  ASSERT_TRUE(rig.gen(seq(300, 20), greedy(1)).r);
  ASSERT_TRUE(rig.gen(seq(340, 20), greedy(1)).r);
  EXPECT_EQ(rig.m().pfx.size(), 2u);
  // Below the floor the cache is emptied before the request: nothing to reuse, and only
  // the request's own prompt is stored afterwards.
  avail = 10;
  ASSERT_TRUE(rig.gen(cat(seq(300, 20), {5}), greedy(1)).r);
  EXPECT_EQ(rig.m().pfx.hits(), 0u);
  EXPECT_EQ(rig.m().pfx.size(), 1u);
  EXPECT_EQ(rig.m().pfx.entryTokens(0), cat(seq(300, 20), {5}));
}

// ---- request execution ---------------------------------------------------------------------

TEST(Gemma4Run, ChatOnDenseAndExpertModels) {
  auto moe = Gemma4Recipe::tiny();
  moe.n_expert = 4;
  moe.top_k = 2;
  moe.expert_ffn = 128;
  moe.wtype = gguf::GgmlType::Q4_0;
  for (const auto& recipe : {Gemma4Recipe::tiny(), moe}) {
    SCOPED_TRACE(recipe.n_expert ? "experts" : "dense");
    Rig rig({}, recipe);
    const char* body = R"({"messages":[{"role":"user","content":"Hello world"}],"max_tokens":6,)"
                       R"("logit_bias":{"1":-100,"106":-100}})";
    runtime::ErrMsg e;
    auto r = rig.run(body, e);
    ASSERT_TRUE(r) << e.msg;
    EXPECT_EQ(r->completion_tokens, 6u);
    EXPECT_EQ(r->finish_reason, "length");
    EXPECT_EQ(r->backend, "cpu");
    // The prompt is the Gemma4 rendering; the text what the loop generates from it.
    auto v = json::parse(rig.arena, body);
    auto prompt = runtime::renderGemma4Native(rig.arena, *rig.lm->tok, json::get(*v, "messages")->items(), {}, false,
                                              true);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(r->prompt_tokens, prompt->size());
    EXPECT_EQ((*prompt)[0], V::bos);
    auto direct = rig.gen(*prompt, greedy(6, {{-100.0, V::eos}, {-100.0, V::turn_close}}));
    ASSERT_TRUE(direct.r);
    EXPECT_EQ(r->text, rig.lm->tok->decode(direct.r->ids));
    EXPECT_EQ(r->reasoning, "");

    // Streamed: the pieces arrive through the asynchronous sink and make up the text.
    struct Stream {
      std::string text;
      static bool on(void* c, std::string_view p) {
        static_cast<Stream*>(c)->text += p;
        return true;
      }
    } s;
    runtime::StreamSink sink{&s, &Stream::on, nullptr};
    auto streamed = rig.run(body, e, &sink);
    ASSERT_TRUE(streamed) << e.msg;
    EXPECT_EQ(s.text, r->text);
    EXPECT_EQ(streamed->text, r->text);
    EXPECT_EQ(rig.eng->gateCount(), 0u);
  }
}

TEST(Gemma4Run, FailuresGiveBackWhatTheyTook) {
  runtime::RealEngineConfig cfg;
  cfg.max_context = 12;
  Rig rig(cfg);
  struct Case {
    const char* body;
    std::string text;
  };
  const Case cases[] = {
      {R"({"prompt":"the and to of a in is you that it for hello world","max_tokens":2})",
       "context_length_exceeded: prompt is"},
      {R"({"messages":[{"role":"user","content":"the and to of a in is you that it"}],"max_tokens":2})",
       "context_length_exceeded: prompt is"},
  };
  for (const Case& c : cases) {
    runtime::ErrMsg e;
    auto r = rig.run(c.body, e);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), Err::Failed);
    EXPECT_EQ(e.msg.rfind(c.text, 0), 0u) << e.msg;
    EXPECT_EQ(rig.eng->gateCount(), 0u);
    EXPECT_EQ(rig.lm->refs.load(), 1u);  // only the registry's reference is left
  }
  // A batched prefill that cannot get its buffers: OutOfMemory, everything given back.
  runtime::RealEngineConfig big;
  Rig rig2(big);
  g4::testing::failNextPrefillAlloc();
  runtime::ErrMsg e;
  auto r = rig2.run(R"({"prompt":"the and to of a in is you that it","max_tokens":2})", e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Err::OutOfMemory);
  EXPECT_EQ(rig2.eng->gateCount(), 0u);
  EXPECT_EQ(rig2.lm->refs.load(), 1u);
}

TEST(Gemma4Run, ReferenceFilesLoadAndGenerate) {
  // Every Gemma4 file among the reference models loads and answers a short completion.
  const std::string dir = testsupport::referenceModelsDir();
  if (dir.empty()) GTEST_SKIP() << "no reference model directory";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".gguf") continue;
    auto f = gguf::ModelFile::open(entry.path().string());
    if (!f) continue;
    const gguf::MetadataValue* a = (*f)->gguf().metadata("general.architecture");
    if (!a || a->as_str() != std::optional<std::string_view>("gemma4")) continue;
    ++seen;
    const std::string id = entry.path().stem().string();
    SCOPED_TRACE(id);
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir;
    cfg.max_inflight = 1;
    cfg.queue_timeout_ms = 5000;
    cfg.max_tokens_cap = 64;
    runtime::RealEngine eng(cfg);
    std::pmr::monotonic_buffer_resource arena;
    auto v = json::parse(arena, R"({"prompt":"Hello","max_tokens":4})");
    ASSERT_TRUE(v);
    runtime::GenRequest req;
    req.model = id;
    req.raw = *v;
    req.max_tokens = 4;
    runtime::ErrMsg e;
    auto r = eng.run(arena, req, nullptr, e);
    ASSERT_TRUE(r) << e.msg;
    EXPECT_LE(r->completion_tokens, 4u);
    EXPECT_GT(r->prompt_tokens, 0u);
  }
  if (seen == 0) GTEST_SKIP() << "no Gemma4 file among the reference models in " << dir;
}

}  // namespace
