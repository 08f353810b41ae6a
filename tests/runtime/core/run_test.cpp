// ctest-labels: asan
// Request execution on a generated tiny hybrid model: chat and text completion, whole
// and streamed, and the error paths, each of which must leave the admission count and
// the model's reference count where they were.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "engine/runner/runner.h"
#include "runtime/fixture.h"
#include "runtime/prompts/chat_template.h"
#include "runtime/prompts/qwen38_template.h"
#include "runtime/runtime.h"
#include "support/addons.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace {

namespace json = api::jsonutil;
using runtime::GenRequest;
using runtime::GenResult;
using runtime::RealEngine;

struct Rig {
  testsupport::TmpDir dir;
  std::pmr::monotonic_buffer_resource arena;
  std::unique_ptr<RealEngine> eng;
  runtime::LoadedModel* lm = nullptr;  // kept alive by the registry's reference

  explicit Rig(runtime::RealEngineConfig cfg = {}, bool qwen38 = false) {
    auto recipe = testsupport::ModelRecipe::tiny("qwen35");
    testsupport::GenModel m = testsupport::generateModel(recipe);
    if (qwen38) m.set("qwen35.nextn_predict_layers", testsupport::GgufValue::u32(1));
    EXPECT_TRUE(m.write(dir.file("tiny.gguf")));
    cfg.models_dir = dir.path();
    cfg.default_model = "tiny";
    if (cfg.max_inflight == 0) cfg.max_inflight = 4;
    if (cfg.queue_timeout_ms == 0) cfg.queue_timeout_ms = 5000;
    if (cfg.max_tokens_cap == 0) cfg.max_tokens_cap = 4096;
    eng = std::make_unique<RealEngine>(cfg);
    runtime::ErrMsg e;
    auto got = eng->getOrLoad("tiny", e);
    EXPECT_TRUE(got) << e.msg;
    if (got) {
      lm = *got;
      lm->release();
    }
  }

  GenRequest req(std::string_view body, std::string model = "tiny") {
    auto v = json::parse(arena, body);
    EXPECT_TRUE(v) << body;
    GenRequest r;
    r.model = std::move(model);
    r.raw = v ? *v : json::Value();
    // The handlers pass the body's token limit beside it.
    if (v) r.max_tokens = static_cast<std::size_t>(json::asI64(json::get(*v, "max_tokens").value_or(json::Value())).value_or(0));
    return r;
  }

  // Token id of a text that encodes to exactly one token.
  std::uint32_t idOf(std::string_view text) {
    auto ids = lm->tok->encode(text);
    EXPECT_TRUE(ids && ids->size() == 1) << text;
    return ids && !ids->empty() ? (*ids)[0] : 0;
  }

  // Admission and model references are back at rest: no slot held, the registry's
  // reference alone.
  void expectBaseline(std::string_view what) {
    EXPECT_EQ(eng->gateCount(), 0u) << what;
    EXPECT_EQ(lm->refs.load(), 1u) << what;
  }
};

// A client stream recording answer and reasoning pieces.
struct Client {
  std::vector<std::string> pieces;
  std::size_t refuse_after = 0;  // 0: accept all
  // A client that stalls on the first piece until this holds (at most 60 s).
  std::function<bool()> stall_until;
  static bool onToken(void* c, std::string_view p) {
    auto* self = static_cast<Client*>(c);
    if (self->pieces.empty() && self->stall_until) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!self->stall_until() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    self->pieces.emplace_back(p);
    return self->refuse_after == 0 || self->pieces.size() < self->refuse_after;
  }
  runtime::StreamSink sink() { return runtime::StreamSink{this, &Client::onToken, nullptr}; }
  std::string joined() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
};

// Chat and completion prompts reach the hybrid loop as the renderer and the tokenizer
// make them, and the text is the loop's ids decoded; streamed runs (straight and through
// the asynchronous sink) deliver exactly the text of the whole run.
TEST(RunHybrid, ChatAndCompletionWholeAndStreamedMatchTheLoop) {
  for (bool batcher : {false, true}) {
    runtime::RealEngineConfig cfg;
    cfg.use_batcher = batcher;
    Rig rig(cfg);
    ASSERT_NE(rig.lm, nullptr);
    struct Case {
      std::string body;
      bool chat;
    };
    const Case cases[] = {
        {R"({"messages":[{"role":"user","content":"hello there"}],"max_tokens":12})", true},
        {R"({"prompt":"once upon a time","max_tokens":12})", false},
    };
    for (const Case& c : cases) {
      // The same prompt and settings driven straight through the loop.
      std::vector<std::uint32_t> ids;
      if (rig.lm->bos) ids.push_back(*rig.lm->bos);
      if (c.chat) {
        std::vector<runtime::Msg> msgs{{"user", "hello there"}};
        auto r = runtime::renderChatTemplate(runtime::ChatTemplate::chatml, rig.arena, *rig.lm->tok, msgs, false);
        ASSERT_TRUE(r);
        ids.insert(ids.end(), r->begin(), r->end());
      } else {
        auto r = rig.lm->tok->encode("once upon a time");
        ASSERT_TRUE(r);
        ids.insert(ids.end(), r->begin(), r->end());
      }
      engine::sampler::Sampling sp;
      sp.max_tokens = 12;
      engine::runner::GenerateOpts go;
      go.prefix_cache = false;
      auto direct = engine::runner::generateIds(*rig.lm->model, ids, sp, nullptr, go);
      ASSERT_TRUE(direct);
      const std::string want = rig.lm->tok->decode(direct->ids);

      runtime::ErrMsg e;
      auto whole = rig.eng->run(rig.arena, rig.req(c.body), nullptr, e);
      ASSERT_TRUE(whole) << e.msg;
      EXPECT_EQ(whole->text, want) << c.body;
      EXPECT_EQ(whole->prompt_tokens, ids.size());
      EXPECT_EQ(whole->completion_tokens, direct->ids.size());
      EXPECT_EQ(whole->finish_reason, std::string(direct->finish));
      EXPECT_EQ(whole->backend, "cpu");
      EXPECT_EQ(whole->reasoning, "");

      Client client;
      auto sink = client.sink();
      runtime::Engine front(rig.eng.get());
      auto streamed = front.generateStream(rig.arena, rig.req(c.body), sink, e);
      ASSERT_TRUE(streamed) << e.msg;
      EXPECT_EQ(streamed->text, want);
      EXPECT_EQ(client.joined(), want) << "batcher " << batcher;
      rig.expectBaseline(c.body);
    }
  }
}

// Forced tokens (a large logit bias) make the output known: token caps, stop strings
// (also one matching at the very start), and a prompt that is not a string.
TEST(RunHybrid, ForcedOutputTable) {
  Rig rig;
  ASSERT_NE(rig.lm, nullptr);
  const std::string a = std::to_string(rig.idOf("a"));
  const std::string bias = R"("logit_bias":{")" + a + R"(":100})";
  struct Case {
    std::string body;
    std::string text;
    std::string finish;
    std::size_t completion;
    std::size_t prompt;  // 0: not checked
  };
  const Case cases[] = {
      {R"({"prompt":"x","max_tokens":5,)" + bias + "}", "aaaaa", "length", 5, 1},
      {R"({"prompt":"x","max_tokens":9,"stop":["a"],)" + bias + "}", "", "stop", 0, 0},
      {R"({"prompt":"x","max_tokens":9,"stop":["b","aaaa"],)" + bias + "}", "aaa", "stop", 3, 0},
  };
  for (const Case& c : cases) {
    runtime::ErrMsg e;
    auto r = rig.eng->run(rig.arena, rig.req(c.body), nullptr, e);
    ASSERT_TRUE(r) << c.body << ": " << e.msg;
    EXPECT_EQ(r->text, c.text) << c.body;
    EXPECT_EQ(r->finish_reason, c.finish) << c.body;
    EXPECT_EQ(r->completion_tokens, c.completion) << c.body;
    if (c.prompt) {
      EXPECT_EQ(r->prompt_tokens, c.prompt) << c.body;
    }
    rig.expectBaseline(c.body);
  }
}

// Tools put the tool block in a system message in front of the chat, unless the client
// chose "none".
TEST(RunHybrid, ToolsAddTheSystemBlockUnlessChoiceIsNone) {
  Rig rig;
  const std::string msgs = R"("messages":[{"role":"user","content":"hi"}],"max_tokens":1)";
  const std::string tools = R"("tools":[{"type":"function","function":{"name":"f","parameters":{}}}])";
  auto promptLen = [&](const std::string& body) -> std::size_t {
    runtime::ErrMsg e;
    auto r = rig.eng->run(rig.arena, rig.req(body), nullptr, e);
    EXPECT_TRUE(r) << body << ": " << e.msg;
    return r ? r->prompt_tokens : 0;
  };
  const std::size_t plain = promptLen("{" + msgs + "}");
  const std::size_t none = promptLen("{" + msgs + "," + tools + R"(,"tool_choice":"none"})");
  const std::size_t with = promptLen("{" + msgs + "," + tools + "}");
  EXPECT_EQ(none, plain);
  EXPECT_GT(with, plain + 20);  // "<|im_start|>system\n" + the block
  rig.expectBaseline("tools");
}

// A client that goes away ends the generation early without failing the request.
TEST(RunHybrid, ClientGoneEndsEarlyAndSucceeds) {
  Rig rig;
  const std::string a = std::to_string(rig.idOf("a"));
  Client client;
  client.refuse_after = 3;
  auto sink = client.sink();
  runtime::ErrMsg e;
  auto r = rig.eng->run(rig.arena, rig.req(R"({"prompt":"x","max_tokens":50,"logit_bias":{")" + a + R"(":100}})"),
                        &sink, e);
  ASSERT_TRUE(r) << e.msg;
  EXPECT_EQ(r->text, "aaa");
  EXPECT_EQ(r->finish_reason, "stop");
  EXPECT_TRUE(r->client_left) << "a cut answer, not a complete one";
  rig.expectBaseline("client gone");
}

// A whole (non-streamed) request watches its client too: once the connection is gone the
// generation stops after the token in flight, or before its prefill when the client left
// while it waited; with continue-after-disconnect it runs to its end.
TEST(RunHybrid, WatchedClientGoneStopsAWholeRequest) {
  struct Watch {
    int asked = 0;
    int gone_from = 0;  // the ask from which the client is gone (1: from the start)
    static bool gone(void* c) {
      auto* w = static_cast<Watch*>(c);
      return ++w->asked >= w->gone_from;
    }
  };
  for (bool keep_on : {false, true}) {
    runtime::RealEngineConfig cfg;
    cfg.continue_after_disconnect = keep_on;
    Rig rig(cfg);
    const std::string a = std::to_string(rig.idOf("a"));
    const std::string body = R"({"prompt":"x","max_tokens":40,"logit_bias":{")" + a + R"(":100}})";
    struct Case {
      int gone_from;
      std::string text;  // when the generation stops for the client
    } cases[] = {
        {1, ""},     // gone before the prefill: nothing computed
        {4, "aaa"},  // asked before the prefill, then after every token
    };
    for (const Case& c : cases) {
      Watch w{0, c.gone_from};
      GenRequest req = rig.req(body);
      req.watch = runtime::ClientWatch{&w, &Watch::gone};
      runtime::ErrMsg e;
      auto r = rig.eng->run(rig.arena, req, nullptr, e);
      ASSERT_TRUE(r) << e.msg;
      if (keep_on) {
        EXPECT_EQ(r->text, std::string(40, 'a'));
        EXPECT_EQ(r->finish_reason, "length");
        EXPECT_FALSE(r->client_left);
      } else {
        EXPECT_EQ(r->text, c.text);
        EXPECT_EQ(r->completion_tokens, c.text.size());
        EXPECT_EQ(r->finish_reason, "stop");
        EXPECT_TRUE(r->client_left) << "not a complete answer";
      }
      rig.expectBaseline("watched client");
    }
  }
}

// JSON mode builds the vocabulary's guide once and keeps it on the model.
TEST(RunHybrid, JsonMaskIsBuiltOnceForTheModel) {
  Rig rig;
  EXPECT_EQ(rig.lm->json_mask, nullptr);
  runtime::ErrMsg e;
  const std::string body = R"({"prompt":"{","max_tokens":4,"response_format":{"type":"json_object"}})";
  ASSERT_TRUE(rig.eng->run(rig.arena, rig.req(body), nullptr, e)) << e.msg;
  const auto* first = rig.lm->json_mask.get();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(rig.eng->run(rig.arena, rig.req(body), nullptr, e)) << e.msg;
  EXPECT_EQ(rig.lm->json_mask.get(), first);
  rig.expectBaseline("json");
}

// Every failure names its cause and leaves nothing held.
TEST(RunHybrid, ErrorPathsReleaseEverything) {
  runtime::RealEngineConfig cfg;
  cfg.max_context = 8;
  cfg.max_inflight = 1;
  cfg.queue_timeout_ms = 30;
  Rig rig(cfg);
  ASSERT_NE(rig.lm, nullptr);

  struct Case {
    std::string name;
    std::string body;
    std::string model = "tiny";
    Err code;
    std::string text;  // a part of the detail text
  };
  const std::vector<Case> cases = {
      {"unknown model", R"({"prompt":"x"})", "nope", Err::ModelNotFound, "nope"},
      {"prompt too long", R"({"prompt":"a b c d e f g h i j k l"})", "tiny", Err::Failed,
       "context_length_exceeded: prompt is "},
      {"image part without a vision projector",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}]})",
       "tiny", Err::Failed, "invalid_request: no mmproj for model 'tiny' (vision not available)"},
      {"unresolvable image",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"ftp://x"}},{"type":"text","text":"hi"}]}]})",
       "tiny", Err::Failed, "invalid_request: messages[0].content[0].image_url.url could not be resolved"},
      {"prompt not a string, no BOS", R"({"prompt":[1,2,3]})", "tiny", Err::Failed, "invalid_request: prompt is empty"},
      {"audio part without a vision projector",
       R"({"messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"QUJD"}}]}]})", "tiny",
       Err::Failed, "invalid_request: no mmproj for model 'tiny'"},
      {"logit bias beyond the token ids", R"({"prompt":"x","logit_bias":{"4294967338":5}})", "tiny", Err::Failed,
       "invalid_request: 'logit_bias' key 4294967338 is not a token id"},
  };
  for (const Case& c : cases) {
    runtime::ErrMsg e;
    auto r = rig.eng->run(rig.arena, rig.req(c.body, c.model), nullptr, e);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.code) << c.name;
    EXPECT_NE(e.msg.find(c.text), std::string::npos) << c.name << ": " << e.msg;
    rig.expectBaseline(c.name);
  }

  // The exact context text.
  {
    runtime::ErrMsg e;
    auto r = rig.eng->run(rig.arena, rig.req(R"({"prompt":"a b c d e f g h i j k l"})"), nullptr, e);
    ASSERT_FALSE(r);
    auto n = rig.lm->tok->encode("a b c d e f g h i j k l");
    ASSERT_TRUE(n);
    EXPECT_EQ(e.msg, "context_length_exceeded: prompt is " + std::to_string(n->size() + (rig.lm->bos ? 1 : 0)) +
                         " tokens, which meets or exceeds max-context 8");
  }

  // A prompt that is not valid UTF-8.
  {
    json::Value body = json::obj(rig.arena);
    static const char bad[] = "ab\xff";
    ASSERT_TRUE(json::put(body, "prompt", json::str(std::string_view(bad, 3))));
    GenRequest req;
    req.model = "tiny";
    req.raw = body;
    runtime::ErrMsg e;
    auto r = rig.eng->run(rig.arena, req, nullptr, e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Err::Failed);
    EXPECT_EQ(e.msg, "prompt is not valid UTF-8");
    rig.expectBaseline("utf8");
  }

  // Admission full: the slot held elsewhere is the only one counted afterwards.
  {
    runtime::ErrMsg e;
    ASSERT_TRUE(rig.eng->admit(0, e));
    auto r = rig.eng->run(rig.arena, rig.req(R"({"prompt":"x","max_tokens":2})"), nullptr, e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Err::Overloaded);
    EXPECT_EQ(rig.eng->gateCount(), 1u);
    EXPECT_EQ(rig.lm->refs.load(), 1u);
    rig.eng->admitRelease();
    rig.expectBaseline("admission");
  }
}

// A model with extra prediction layers is prompted in the Qwen38 format, rendered from
// the request's messages and tools as sent with its thinking switch and effort; "none"
// as tool choice leaves the tools out; text completion on the same model still runs.
TEST(RunHybrid, Qwen38ChatRendersNatively) {
  Rig rig({}, /*qwen38=*/true);
  ASSERT_NE(rig.lm, nullptr);
  ASSERT_EQ(rig.lm->template_, runtime::ChatTemplate::qwen38);
  const std::string msgs =
      R"("messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Weather in Paris?"},
        {"role":"assistant","content":"","tool_calls":[{"id":"c1","function":{"name":"get_weather",
          "arguments":"{\"city\":\"Paris\"}"}}]},{"role":"tool","tool_call_id":"c1","content":"18C"}])";
  const std::string tools =
      R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}])";
  struct Case {
    std::string body;
    bool think;
    runtime::Q38Effort effort;
    bool with_tools;
  };
  const Case cases[] = {
      {"{" + msgs + "," + tools + R"(,"thinking":true,"reasoning_effort":"low","max_tokens":6})", true,
       runtime::Q38Effort::low, true},
      {"{" + msgs + "," + tools + R"(,"tool_choice":"none","thinking":false,"max_tokens":6})", false,
       runtime::Q38Effort::xhigh, false},
  };
  for (const Case& c : cases) {
    auto raw = json::parse(rig.arena, c.body);
    ASSERT_TRUE(raw) << c.body;
    auto t = json::get(*raw, "tools");
    auto ids = runtime::renderQwen38Native(rig.arena, *rig.lm->tok, json::get(*raw, "messages")->items(),
                                           c.with_tools ? t->items() : std::span<const json::Value>(), c.think,
                                           c.effort);
    ASSERT_TRUE(ids);
    engine::sampler::Sampling sp;
    sp.max_tokens = 6;
    engine::runner::GenerateOpts go;
    go.prefix_cache = false;
    auto direct = engine::runner::generateIds(*rig.lm->model, *ids, sp, nullptr, go);
    ASSERT_TRUE(direct);

    runtime::ErrMsg e;
    auto r = rig.eng->run(rig.arena, rig.req(c.body), nullptr, e);
    ASSERT_TRUE(r) << e.msg;
    EXPECT_EQ(r->prompt_tokens, ids->size()) << c.body;
    EXPECT_EQ(r->text, rig.lm->tok->decode(direct->ids)) << c.body;
    rig.expectBaseline(c.body);
  }
  runtime::ErrMsg e;
  auto c = rig.eng->run(rig.arena, rig.req(R"({"prompt":"hi","max_tokens":2})"), nullptr, e);
  ASSERT_TRUE(c) << e.msg;
  EXPECT_EQ(c->prompt_tokens, (rig.lm->bos ? 1 : 0) + rig.lm->tok->encode("hi")->size());
  rig.expectBaseline("qwen38 completion");
}

// A client that falls 64 pieces behind the asynchronous sink loses pieces: the request
// fails instead of ending as if the stream were complete, and nothing stays held.
TEST(RunHybrid, SlowStreamClientOverflowFails) {
  runtime::RealEngineConfig cfg;
  cfg.use_batcher = true;
  Rig rig(cfg);
  const std::string a = std::to_string(rig.idOf("a"));
  Client client;
  // The loop gives its state back to the model's idle pool when it ends: the client
  // stalls until then, so the generation runs far ahead of it.
  ASSERT_EQ(rig.lm->model->pooledStateBytes(), 0u);
  client.stall_until = [&] { return rig.lm->model->pooledStateBytes() > 0; };
  auto sink = client.sink();
  runtime::ErrMsg e;
  auto r = rig.eng->run(rig.arena,
                        rig.req(R"({"prompt":"x","max_tokens":200,"logit_bias":{")" + a + R"(":100}})"), &sink, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Err::Failed);
  EXPECT_NE(e.msg.find("stream_overflow"), std::string::npos) << e.msg;
  EXPECT_LT(client.pieces.size(), 200u);
  rig.expectBaseline("overflow");
}


// Models whose family cannot generate here are refused in words, before admission or
// after it, and nothing stays held.
TEST(RunFamilies, ModelsWithoutAGenerationPathAreRefused) {
  struct Binder : runtime::FamilyModel {
    std::function<void(runtime::LoadedModel&)> fn;
    void bind(runtime::LoadedModel& lm) override { fn(lm); }
  };
  static int dummy;
  struct Case {
    std::string name;
    std::function<void(runtime::LoadedModel&)> bind;
    Err code;
    std::string text;
  };
  const Case cases[] = {
      {"document parser",
       [](runtime::LoadedModel& lm) { lm.nparse_dec = reinterpret_cast<engine::nemotron_parse::Decoder*>(&dummy); },
       Err::Failed, "invalid_request: model 'm' is a document parser and requires an image input"},
      {"no runner", [](runtime::LoadedModel&) {}, Err::Unavailable,
       "model 'm' has no generation engine in this build"},
      {"add-on model without the add-on",
       [](runtime::LoadedModel& lm) { lm.gpu_model = reinterpret_cast<backend::gpu_loader::Model>(&dummy); },
       Err::Unavailable, "model 'm' needs the GPU add-on, which is not attached"},
  };
  for (const Case& c : cases) {
    testsupport::TmpDir dir;
    rtfix::writeModel(dir.file("m.gguf"));
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    cfg.max_inflight = 1;
    cfg.queue_timeout_ms = 1000;
    RealEngine eng(cfg);
    auto bind = c.bind;
    eng.families = {runtime::Family{"x", {}, [bind](RealEngine&, std::string_view, const gguf::ModelFile&,
                                                    runtime::ErrMsg&) -> Result<runtime::FamilyBuild> {
                                      auto obj = std::make_unique<Binder>();
                                      obj->fn = bind;
                                      runtime::FamilyBuild b;
                                      b.obj = std::move(obj);
                                      b.vocab = 256;
                                      return b;
                                    }}};
    std::pmr::monotonic_buffer_resource arena;
    GenRequest req;
    req.model = "m";
    req.raw = *json::parse(arena, R"({"prompt":"x"})");
    req.max_tokens = 2;
    runtime::ErrMsg e;
    auto r = eng.run(arena, req, nullptr, e);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.code) << c.name;
    EXPECT_EQ(e.msg, c.text) << c.name;
    EXPECT_EQ(eng.gateCount(), 0u) << c.name;
    auto lm = eng.getOrLoad("m", e);
    ASSERT_TRUE(lm);
    EXPECT_EQ((*lm)->refs.load(), 2u) << c.name;  // the registry's and this one
    (*lm)->release();
  }
}

// ---- GPU add-on ------------------------------------------------------------------------------

namespace gpu {

const std::string kFake = testsupport::fakeAddon("gpu_addon");

// An engine with the stand-in add-on attached: every model file is handed to it.
struct GpuRig {
  testsupport::TmpDir dir;
  std::pmr::monotonic_buffer_resource arena;
  int (*set)(int, int, int) = nullptr;
  int (*open_streams)() = nullptr;
  int (*opened_streams)() = nullptr;
  std::unique_ptr<RealEngine> eng;
  runtime::LoadedModel* lm = nullptr;

  explicit GpuRig(std::size_t max_context = 0) {
    rtfix::writeModel(dir.file("g.gguf"), rtfix::ModelDesc{.arch = "gpufake"});
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    cfg.default_model = "g";
    cfg.max_inflight = 2;
    cfg.queue_timeout_ms = 1000;
    cfg.max_tokens_cap = 4096;
    cfg.max_context = max_context;
    cfg.gpu_backend_name = "cuda";
    cfg.use_batcher = true;  // never used for add-on models
    eng = std::make_unique<RealEngine>(cfg);
    auto st = eng->attachGpu(kFake);
    EXPECT_TRUE(st);
    if (!st) return;
    void* lib = eng->adapter->lib;
    set = reinterpret_cast<int (*)(int, int, int)>(dlsym(lib, "orv_fake_set"));
    open_streams = reinterpret_cast<int (*)()>(dlsym(lib, "orv_fake_open_streams"));
    opened_streams = reinterpret_cast<int (*)()>(dlsym(lib, "orv_fake_opened_streams"));
    set(1, 0, 0);
    runtime::ErrMsg e;
    auto got = eng->getOrLoad("g", e);
    EXPECT_TRUE(got) << e.msg;
    if (got) {
      lm = *got;
      lm->release();
    }
  }
  ~GpuRig() { eng.reset(); }

  GenRequest req(std::string_view body, std::size_t max_tokens) {
    auto v = json::parse(arena, body);
    EXPECT_TRUE(v);
    GenRequest r;
    r.model = "g";
    r.raw = v ? *v : json::Value();
    r.max_tokens = max_tokens;
    return r;
  }

  void expectBaseline(std::string_view what) {
    EXPECT_EQ(eng->gateCount(), 0u) << what;
    EXPECT_EQ(lm->refs.load(), 1u) << what;
    EXPECT_EQ(open_streams(), 0) << what;
  }
};

// The stand-in predicts the byte after the last one, so the text is known: "a" goes on
// "bcd...". The backend name is the configured one; streamed pieces go straight to the
// client even with the batching thread on.
TEST(RunGpuAddon, GeneratesWholeAndStreamed) {
  GpuRig rig;
  ASSERT_NE(rig.lm, nullptr);
  ASSERT_NE(rig.lm->gpu_model, nullptr);
  runtime::ErrMsg e;
  auto r = rig.eng->run(rig.arena, rig.req(R"({"prompt":"a"})", 4), nullptr, e);
  ASSERT_TRUE(r) << e.msg;
  EXPECT_EQ(r->text, "bcde");
  EXPECT_EQ(r->finish_reason, "length");
  EXPECT_EQ(r->prompt_tokens, 1u);
  EXPECT_EQ(r->completion_tokens, 4u);
  EXPECT_EQ(r->backend, "cuda");
  rig.expectBaseline("whole");

  Client client;
  auto sink = client.sink();
  auto s = rig.eng->run(rig.arena, rig.req(R"({"messages":[{"role":"user","content":"x"}]})", 3), &sink, e);
  ASSERT_TRUE(s) << e.msg;
  // The chat prompt ends with the generation prompt's "\n" (byte 10), so 11, 12, 13 follow.
  EXPECT_EQ(client.pieces, (std::vector<std::string>{"\x0b", "\x0c", "\r"}));
  EXPECT_EQ(s->text, "\x0b\x0c\r");
  rig.expectBaseline("streamed");
}

// The context limit lowers the token cap; a prompt at the limit fails before any stream
// is opened; stream and evaluation failures carry the add-on's words and free the stream.
TEST(RunGpuAddon, ContextAndFailureTable) {
  GpuRig rig(/*max_context=*/8);
  ASSERT_NE(rig.lm, nullptr);
  runtime::ErrMsg e;
  auto r = rig.eng->run(rig.arena, rig.req(R"({"prompt":"abcde"})", 100), nullptr, e);
  ASSERT_TRUE(r) << e.msg;
  EXPECT_EQ(r->text, "fgh");  // 8 - 5
  EXPECT_EQ(r->finish_reason, "length");
  rig.expectBaseline("clamped");

  struct Case {
    std::string name;
    std::string prompt;
    int fail_open, fail_eval;
    Err code;
    std::string text;
    int opened;  // streams opened by the request
  };
  const Case cases[] = {
      {"prompt at the limit", "abcdefgh", 0, 0, Err::Failed,
       "context_length_exceeded: prompt is 8 tokens, which meets or exceeds max-context 8", 0},
      {"no stream", "ab", 1, 0, Err::Overloaded, "gpu stream unavailable: fake: no free stream", 0},
      {"prefill refused", "ab", 0, 1, Err::Failed, "gpu prefill failed: fake: eval refused", 1},
      {"decode refused", "ab", 0, 2, Err::Failed, "gpu decode failed: fake: eval refused", 1},
  };
  for (const Case& c : cases) {
    rig.set(1, c.fail_open, c.fail_eval);
    runtime::ErrMsg ce;
    auto f = rig.eng->run(rig.arena, rig.req(R"({"prompt":")" + c.prompt + R"("})", 4), nullptr, ce);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error(), c.code) << c.name;
    EXPECT_EQ(ce.msg, c.text) << c.name;
    EXPECT_EQ(rig.opened_streams(), c.opened) << c.name;
    rig.expectBaseline(c.name);
  }
  rig.set(1, 0, 0);
}

}  // namespace gpu

}  // namespace
