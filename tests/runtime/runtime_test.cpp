// Engine front: error text, stub engine answers, model lists, host facts.
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory_resource>
#include <string>
#include <vector>

#include "api/jsonutil.h"
#include "fsx.h"
#include "runtime/fixture.h"
#include "support/tmpdir.h"

namespace {

namespace json = api::jsonutil;
using runtime::Engine;
using runtime::ErrMsg;
using runtime::GenRequest;
using runtime::StubEngine;

// The detail has a different role per code: an id to be quoted, a suffix after a fixed prefix, the
// whole message for Failed, or nothing at all for OutOfMemory, which ignores it. An empty detail
// keeps the prefix, so Overloaded gives "overloaded: " with its trailing space.
TEST(DisplayError, EveryEngineCode) {
  struct Case {
    Err code;
    std::string detail;
    std::string want;
  };
  const Case cases[] = {
      {Err::ModelNotFound, "q9", "model_not_found: no model for id 'q9'"},
      {Err::ModelCapacityExceeded, "too many", "model_capacity_exceeded: too many"},
      {Err::Overloaded, "", "overloaded: "},
      {Err::Overloaded, "max in-flight requests exceeded (queue timeout)",
       "overloaded: max in-flight requests exceeded (queue timeout)"},
      {Err::Unavailable, "no ASR model configured (set asr-model)",
       "backend unavailable: no ASR model configured (set asr-model)"},
      {Err::Failed, "video: FileNotFound", "video: FileNotFound"},
      {Err::Failed, "", ""},
      {Err::OutOfMemory, "anything at all", "out of memory"},
  };
  for (const Case& c : cases) {
    auto got = runtime::displayError(c.code, c.detail);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << errName(c.code);
  }
}

// The cache kind comes from free text: q8, kv8 and 8 mean one kind, q4, kv4 and 4 another. Unset,
// empty or unknown text such as q16 falls back to fp16 without an error. The options are read
// right after construction, so the constructor must already have derived them.
TEST(EngineConfig, KvCacheKindIsDerivedIgnoringCase) {
  using K = engine::kv_cache::Kind;
  struct Case {
    std::optional<std::string> text;
    K want;
  };
  const Case cases[] = {{std::nullopt, K::fp16}, {"", K::fp16}, {"KV8", K::q8}, {"q8", K::q8}, {"8", K::q8},
                        {"Q4", K::q4},          {"kv4", K::q4}, {"4", K::q4},   {"q16", K::fp16}};
  for (const Case& c : cases) {
    runtime::RealEngineConfig cfg;
    cfg.kv_cache = c.text;
    cfg.max_context = 4096;
    cfg.use_batcher = true;
    runtime::RealEngine eng(cfg);
    EXPECT_EQ(eng.opts.kv_kind, c.want) << c.text.value_or("<none>");
    EXPECT_EQ(eng.opts.max_context, 4096u);
    // The config sets only use_batcher, yet batch_prefill is expected to be on as well, while
    // prefix_cache stays off.
    EXPECT_TRUE(eng.opts.batch_prefill);
    EXPECT_TRUE(eng.opts.use_batcher);
    EXPECT_FALSE(eng.opts.prefix_cache);
  }
}

// ---- stub engine ------------------------------------------------------------------------------

struct StubRig {
  // Holds the parsed request bodies, so requests made by req must not be used after the rig is
  // gone.
  std::pmr::monotonic_buffer_resource arena;
  StubEngine stub{{"m", "x"}};
  // Built from the address of stub, so stub has to be declared before it: members are constructed
  // in order and destroyed in reverse.
  Engine eng{&stub};

  GenRequest req(std::string model, std::string_view body) {
    GenRequest r;
    r.model = std::move(model);
    auto v = json::parse(arena, body);
    // GoogleTest's fatal assertions work only in functions returning void, so a malformed test
    // body ends the process here instead.
    if (!v) std::abort();
    r.raw = *v;
    return r;
  }
};

// The stub answers with a tool call when tools is an array holding an object with a function
// member, and with the plain sentence otherwise. A function that is not an object, or a name that
// is not a string, still gives a call, with an empty name.
TEST(StubEngine, GenerationAnswers) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string plain = "This is a stub response from m.";
  const Case cases[] = {
      {R"({"tools":[{"type":"function","function":{"name":"get_time"}}]})",
       R"(<tool_call>{"name": "get_time", "arguments": {"input": "stub"}}</tool_call>)"},
      // A name that would break the JSON of the call is escaped.
      {R"({"tools":[{"function":{"name":"a\"b\\c\n"}}]})",
       R"(<tool_call>{"name": "a\"b\\c\n", "arguments": {"input": "stub"}}</tool_call>)"},
      {R"({"tools":[{"function":{"name":7}}]})", R"(<tool_call>{"name": "", "arguments": {"input": "stub"}}</tool_call>)"},
      {R"({"tools":[{"function":"f"}]})", R"(<tool_call>{"name": "", "arguments": {"input": "stub"}}</tool_call>)"},
      {R"({"tools":[]})", plain},
      {R"({"tools":[{"type":"function"}]})", plain},
      {R"({"tools":["x"]})", plain},
      {R"({"tools":{"function":{"name":"f"}}})", plain},
      {R"({})", plain},
      {R"([1])", plain},
  };
  StubRig rig;
  for (const Case& c : cases) {
    ErrMsg e;
    auto r = rig.eng.generate(rig.arena, rig.req("m", c.body), e);
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(r->text, c.want) << c.body;
    EXPECT_EQ(r->finish_reason, "stop");
    // The token counts are constants: they are the same for a tool call and for the plain
    // sentence.
    EXPECT_EQ(r->prompt_tokens, 7u);
    EXPECT_EQ(r->completion_tokens, 8u);
    EXPECT_EQ(r->backend, "cpu");
    EXPECT_EQ(r->reasoning, "");
  }
}

// Ids are compared exactly, so a different case or a trailing space makes another model.
TEST(StubEngine, UnknownModelIsNotFoundWithTheIdAsText) {
  StubRig rig;
  for (std::string id : {"", "M", "m "}) {
    ErrMsg e;
    auto r = rig.eng.generate(rig.arena, rig.req(id, "{}"), e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Err::ModelNotFound);
    // The message is the bare id, the form displayError expects for this code: it adds the quotes
    // and the surrounding words itself.
    EXPECT_EQ(e.msg, id);
    auto t = rig.eng.tokenize(id, "ab", e);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), Err::ModelNotFound);
  }
  // An empty id matches only an empty configured id.
  StubEngine empty({""});
  ErrMsg e;
  EXPECT_TRUE(empty.checkModel("", e).has_value());
}

// The answer is cut after each space, so joining the pieces gives back the full text. Both
// callbacks reach the recorder through ctx, which must point at a live Got during the call.
TEST(StubEngine, StreamDeliversPiecesEndingInSpaces) {
  StubRig rig;
  struct Got {
    std::vector<std::string> pieces;
    // Well above the seven pieces of the stub sentence, so by default the receiver does not stop
    // the stream.
    std::size_t stop_after = 100;
    int reasoning = 0;
  };
  runtime::StreamSink sink;
  sink.onToken = [](void* ctx, std::string_view p) {
    auto* g = static_cast<Got*>(ctx);
    g->pieces.emplace_back(p);
    // The piece is stored before the check, so the one that ends the stream is kept. With
    // stop_after 2 the first call compares 1 < 2 and goes on, the second 2 < 2 and stops, leaving
    // two pieces.
    return g->pieces.size() < g->stop_after;
  };
  sink.onReasoning = [](void* ctx, std::string_view) {
    ++static_cast<Got*>(ctx)->reasoning;
    return true;
  };
  Got all;
  sink.ctx = &all;
  ErrMsg e;
  auto r = rig.eng.generateStream(rig.arena, rig.req("x", "{}"), sink, e);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(all.pieces, (std::vector<std::string>{"This ", "is ", "a ", "stub ", "response ", "from ", "x."}));
  EXPECT_EQ(all.reasoning, 0);
  EXPECT_EQ(r->text, "This is a stub response from x.");

  Got some;
  some.stop_after = 2;
  // The sink is reused; only the recorder behind it changes, so the pieces of the first run stay
  // untouched.
  sink.ctx = &some;
  auto r2 = rig.eng.generateStream(rig.arena, rig.req("x", "{}"), sink, e);
  ASSERT_TRUE(r2.has_value());  // the result comes back even when the receiver left
  EXPECT_EQ(some.pieces, (std::vector<std::string>{"This ", "is "}));
  EXPECT_EQ(r2->text, "This is a stub response from x.");
}

// Loading the same id twice lists it once. Loaded models appear in load order, x then m, while
// available models keep the configured order, m then x; statistics and the health report follow
// the same orders.
TEST(StubEngine, LoadUnloadListsAndStatistics) {
  StubRig rig;
  ErrMsg e;
  ASSERT_TRUE(rig.eng.loadModel("x", e).has_value());
  ASSERT_TRUE(rig.eng.loadModel("x", e).has_value());
  ASSERT_TRUE(rig.eng.loadModel("m", e).has_value());
  auto bad = rig.eng.loadModel("y", e);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), Err::ModelNotFound);
  EXPECT_EQ(rig.eng.loadedModelIds().value(), (std::vector<std::string>{"x", "m"}));
  EXPECT_EQ(rig.eng.availableModelIds().value(), (std::vector<std::string>{"m", "x"}));
  auto st = rig.eng.adminStats().value();
  EXPECT_EQ(st.min_free_mb, 0u);
  EXPECT_EQ(st.reclaimable_bytes, 0u);
  ASSERT_EQ(st.models.size(), 2u);
  EXPECT_EQ(st.models[0].id, "x");
  EXPECT_EQ(st.models[0].bytes, 0u);
  EXPECT_EQ(st.models[0].loaded_since_s, 0);

  auto h = rig.eng.health(rig.arena);
  ASSERT_TRUE(h.has_value());
  // The stub reports itself as not available and adds a stub key, which the real engine's health
  // report in the ModelLists test does not have.
  EXPECT_EQ(json::stringify(rig.arena, *h).value(),
            R"({"available":false,"stub":true,"backend":"cpu","models":["m","x"],"loaded":["x","m"]})");

  // The return value tells whether the model was loaded, so a second unload gives false and leaves
  // the other model in place.
  EXPECT_TRUE(rig.eng.unloadModel("x"));
  EXPECT_FALSE(rig.eng.unloadModel("x"));
  EXPECT_EQ(rig.eng.loadedModelIds().value(), std::vector<std::string>{"m"});
}

TEST(StubEngine, FixedNumbersAndUnavailableOperations) {
  StubRig rig;
  ErrMsg e;
  EXPECT_EQ(rig.eng.tokenize("m", "ab", e).value(), (std::vector<std::uint32_t>{97, 98}));
  // The stub makes one token per byte and does not check the encoding, so a lone 0xFF gives 255.
  EXPECT_EQ(rig.eng.tokenize("m", "\xFF", e).value(), std::vector<std::uint32_t>{255});

  std::size_t tokens = 0;
  auto emb = rig.eng.embedTexts("m", "hello world", tokens, e).value();  // 11 bytes: 11/4 + 1
  ASSERT_EQ(emb.size(), 1u);
  EXPECT_EQ(emb[0], (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(tokens, 3u);

  tokens = 0;
  std::string_view docs[] = {"abcd", "", "abcdefgh"};
  EXPECT_EQ(rig.eng.rerankPairs("m", "q", docs, tokens, e).value(), (std::vector<float>{0.5f, 0.5f, 0.5f}));
  // Each document counts as length / 4 + 1 in integer division: 4 bytes give 2, none gives 1, 8
  // give 3. The query is not counted.
  EXPECT_EQ(tokens, 2u + 1u + 3u);

  tokens = 0;
  const runtime::EmbedInput inputs[] = {{"abcdefgh", std::nullopt}, {"", std::nullopt}};
  auto embs = rig.eng.embedInputs("m", inputs, "instr", tokens, e).value();
  ASSERT_EQ(embs.size(), 2u);
  EXPECT_EQ(embs[1], (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0}));
  // The same rule over both inputs, 8 / 4 + 1 and 0 / 4 + 1. The instruction adds nothing.
  EXPECT_EQ(tokens, 3u + 1u);
  tokens = 0;
  EXPECT_EQ(rig.eng.rerankInputs("m", inputs[0], inputs, "", tokens, e).value(), (std::vector<float>{0.5f, 0.5f}));
  // The first input serves as query and as document, and only its use as a document is counted: 3
  // + 1.
  EXPECT_EQ(tokens, 4u);
  auto nf = rig.eng.embedInputs("zz", inputs, "", tokens, e);
  ASSERT_FALSE(nf.has_value());
  EXPECT_EQ(nf.error(), Err::ModelNotFound);

  tokens = 5;
  std::string_view choices[] = {"yes", "no"};
  auto two = rig.eng.scoreChoices("m", "?", choices, "", tokens, e).value();
  ASSERT_EQ(two.size(), 2u);
  // Scores depend on position alone: the entry at index i weighs 1 / (i + 1), divided by the sum.
  // For two choices the weights 1 and 1/2 add up to 3/2, which gives 2/3 and 1/3.
  EXPECT_DOUBLE_EQ(two[0], 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(two[1], 1.0 / 3.0);
  EXPECT_EQ(tokens, 21u);
  // The last label needs more than 32 bits and would become 1, equal to the first, if it were
  // narrowed. Its score still comes from its place: 1/3 of a total of 11/6, that is 2/11.
  const std::uint64_t labels[] = {1, 2, (1ull << 32) + 1};
  auto three = rig.eng.scoreLabelIds("m", "?", labels, false, tokens, e).value();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_DOUBLE_EQ(three[0], 1.0 / (1.0 + 0.5 + 1.0 / 3.0));
  EXPECT_DOUBLE_EQ(three[2], (1.0 / 3.0) / (1.0 + 0.5 + 1.0 / 3.0));

  std::pmr::monotonic_buffer_resource tts_arena;
  auto tts = rig.eng.synthesizeSpeech(tts_arena, "hi", std::nullopt, e);
  ASSERT_FALSE(tts.has_value());
  EXPECT_EQ(tts.error(), Err::Unavailable);
  EXPECT_EQ(e.msg, "tts_unavailable: set tts-talker and tts-codec in the server config");
  auto asr = rig.eng.transcribeAudio({}, "", e);
  ASSERT_FALSE(asr.has_value());
  // This is the detail that the DisplayError table shows behind the prefix "backend unavailable:
  // ".
  EXPECT_EQ(e.msg, "no ASR model configured (set asr-model)");
  auto img = rig.eng.editImage({}, "p", 64, 64, 4, 1, e);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error(), Err::Unavailable);
  EXPECT_EQ(e.msg,
            "image_unavailable: set image-adapter-path and image-diffusion/image-llm/image-vae in the server config");

  // The stub keeps no cache: it lists nothing, has no blob to hand out, wants none and accepts
  // none.
  EXPECT_TRUE(rig.eng.cacheIndex().empty());
  EXPECT_FALSE(rig.eng.cacheBlob("m", {}).has_value());
  EXPECT_FALSE(rig.eng.cacheWants("m", {}, 1, "c"));
  EXPECT_FALSE(rig.eng.cacheAccept("m", {}));
}

// ---- model lists --------------------------------------------------------------------------------

TEST(ModelLists, AvailableIdsFromTheModelsDirectory) {
  testsupport::TmpDir dir;
  // Only names ending in lower-case .gguf count, which leaves out notes.txt, b.GGUF and the
  // dotless gguf. Names with mmproj at either end are left out too.
  for (const char* f : {"a.gguf", "a-mmproj.gguf", "mmproj-b.gguf", "notes.txt", "b.GGUF", ".gguf", "gguf"}) {
    ASSERT_TRUE(fsx::writeWhole(dir.file(f), std::string_view("x")));
  }
  std::filesystem::create_directory(dir.file("c.gguf"));

  // Starting with c in the list shows that stems are appended without duplicates: the directory
  // c.gguf adds no second entry.
  std::vector<std::string> ids{"c"};
  ASSERT_TRUE(runtime::appendGgufStems(dir.path(), ids).has_value());
  // Directory order is unspecified, so the appended part is sorted before comparing. The seed at
  // the front is left out of the sort to show that it keeps its place.
  std::sort(ids.begin() + 1, ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "", "a"}));  // ".gguf" has an empty stem

  // Otherwise the empty stem would be listed as a third model below.
  std::filesystem::remove(dir.file(".gguf"));
  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir.path();
  cfg.default_model = "a";
  runtime::RealEngine real(cfg);
  auto av = real.availableModelIds().value();
  ASSERT_EQ(av.size(), 2u);
  EXPECT_EQ(av[0], "a");  // the default first and once
  EXPECT_EQ(av[1], "c");  // a directory counts by its name

  // A default whose file is missing is still listed; a missing directory lists it alone.
  runtime::RealEngineConfig cfg2;
  cfg2.models_dir = dir.file("nothere");
  cfg2.default_model = "zz";
  runtime::RealEngine none(cfg2);
  EXPECT_EQ(none.availableModelIds().value(), std::vector<std::string>{"zz"});
  EXPECT_TRUE(none.loadedModelIds().value().empty());

  std::pmr::monotonic_buffer_resource arena;
  Engine eng(&real);
  auto h = eng.health(arena);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(json::stringify(arena, *h).value(), R"({"available":true,"backend":"cpu","models":["a","c"],"loaded":[]})");
}

TEST(HostFacts, DefaultHooksReadTheHost) {
  runtime::HostHooks h = runtime::defaultHostHooks();
  auto mem = h.available_mem_mb();
  ASSERT_TRUE(mem.has_value());
  auto total = h.total_ram_bytes();
  ASSERT_TRUE(total.has_value());
  // Memory is given in MiB but the total in bytes; shifting by 20 divides by 1048576 and brings
  // both to one unit.
  EXPECT_LE(*mem, (*total >> 20));
  // A clock counting from system start instead of the Unix epoch would fall far below this bound.
  EXPECT_GT(h.wall_s(), 1'600'000'000);
  std::int64_t t0 = h.mono_ns();
  // Two quick readings may be equal, so the test asks only that the clock does not go backwards.
  EXPECT_LE(t0, h.mono_ns());
}

}  // namespace
