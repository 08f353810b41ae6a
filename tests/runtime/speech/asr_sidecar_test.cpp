// ctest-labels: asan
// The speech sidecar of chat on generated files: the tiny hybrid model with its vision
// projector, tiny Gemma4 models with their projectors and the generated speech stack in
// one models directory. Where the audio parts go in the messages, what the one re-run
// sees and answers (the same as the request with the transcript typed in), the switch
// read at every request, the cases the sidecar leaves alone, a transcription's error, a
// thousand audio parts worked off without nesting, and every media road of the engine
// giving back its slot and its model references.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "../../fake_gpu_addon/fake_addon.h"
#include "api/base64.h"
#include "engine/runner/runner.h"
#include "runtime/core/stream.h"
#include "runtime/embed_fixture.h"
#include "runtime/gemma4_media_fixture.h"
#include "runtime/media/vision.h"
#include "runtime/prompts/messages.h"
#include "runtime/runtime.h"
#include "support/addons.h"
#include "support/audio_gen.h"
#include "support/budget_resource.h"
#include "support/dense_gen.h"
#include "support/env_set.h"
#include "support/gemma4_gen.h"
#include "support/image_enc.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"
#include "support/vision_gen.h"
#include "support/wav_writer.h"

namespace {

namespace json = api::jsonutil;
using runtime::ErrMsg;
using runtime::RealEngine;
using testsupport::EnvSet;

// A model that cannot hear refuses audio as the request's fault.
constexpr std::string_view kNotHere =
    "invalid_request: audio input is not supported on this model/path yet (gemma-12B audio lands next)";

// ---- generated files ------------------------------------------------------------------------

const testsupport::GenModel& chatModel() {
  static const testsupport::GenModel m = testsupport::generateModel(embfix::recipe());
  return m;
}
const testsupport::GenModel& visionProjector() {
  static const testsupport::GenModel m = testsupport::generateQwenVision(testsupport::QwenVisionRecipe::tiny());
  return m;
}
const testsupport::GenModel& speechDecoder() {
  static const testsupport::GenModel m = testsupport::generateDense(testsupport::DenseRecipe::narrow("qwen3asr"));
  return m;
}
const testsupport::GenModel& speechProjector() {
  static const testsupport::GenModel m = [] {
    auto r = testsupport::AudioRecipe::tiny();
    r.layers = 1;
    r.out = 64;
    return testsupport::generateAudio(r);
  }();
  return m;
}
const testsupport::GenModel& nemotronModel() {
  static const testsupport::GenModel m = testsupport::generateNemotron(testsupport::NemotronRecipe::tiny("nemotron_h"));
  return m;
}
const testsupport::GenModel& gemma4Model() {
  static const testsupport::GenModel m = testsupport::generateGemma4(testsupport::Gemma4Recipe::tiny());
  return m;
}

// A 16 kHz mono tone of n samples.
testsupport::WavBytes toneWav(std::size_t n = 3200) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(8000.0 * std::sin(0.07 * double(i)));
  return testsupport::wavFile({.rate = 16000}, testsupport::pcm16(v));
}

std::string b64(std::span<const std::uint8_t> bytes) {
  std::pmr::monotonic_buffer_resource arena;
  return std::string(*api::base64::encode(arena, bytes));
}

std::string pngUrl() {
  testsupport::Bytes rgba(64 * 64 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>((i * 37) % 251);
  return "data:image/png;base64," + b64(testsupport::encodePng(64, 64, rgba));
}

// A JSON string literal of a text.
std::string lit(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

std::string audioPart(const std::string& data) {
  return R"({"type":"input_audio","input_audio":{"data":")" + data + R"(","format":"wav"}})";
}
std::string textPart(std::string_view t) { return R"({"type":"text","text":)" + lit(t) + "}"; }
std::string imagePart(const std::string& url) {
  return R"({"type":"image_url","image_url":{"url":")" + url + R"("}})";
}
// The part that takes an audio part's place.
std::string heard(std::string_view transcript) {
  return textPart("[Audio transcript]: \"" + std::string(transcript) + "\"");
}
std::string body(std::string_view messages, std::size_t max_tokens = 3) {
  return R"({"messages":)" + std::string(messages) + R"(,"temperature":0,"max_tokens":)" +
         std::to_string(max_tokens) + "}";
}

// ---- the engine -------------------------------------------------------------------------------

struct RigSetup {
  bool gemma4 = false;                            // g4 (towered, no audio tower) and g4u (unified)
  bool nemotron = false;                          // nemo, a Nemotron-H text model
  std::optional<std::string> asr_model = "speech";
  std::optional<std::string> asr_mmproj;
  std::size_t max_context = 0;
  bool real_decoding = false;                     // else transcripts come from `script`
};

RigSetup withGemma4() {
  RigSetup s;
  s.gemma4 = true;
  return s;
}

// An engine over the generated files. The speech stack's decoding loop hands out the
// scripted transcripts in turn ("t{n}" past the script's end); the re-run's messages are
// recorded as JSON, and the last user message as the prompt flattens it.
struct SideRig {
  testsupport::TmpDir dir;
  std::unique_ptr<RealEngine> eng;
  std::vector<std::string> script;
  int transcriptions = 0;
  int builds = 0;
  int reruns = 0;
  std::string seen_messages;
  std::string seen_user;

  explicit SideRig(const RigSetup& s = {}) {
    EXPECT_TRUE(chatModel().write(dir.file("tiny.gguf")));
    EXPECT_TRUE(visionProjector().write(dir.file("tiny-mmproj.gguf")));
    EXPECT_TRUE(speechDecoder().write(dir.file("speech.gguf")));
    EXPECT_TRUE(speechProjector().write(dir.file("mmproj-qwen3-asr.gguf")));
    if (s.gemma4) {
      EXPECT_TRUE(gemma4Model().write(dir.file("g4.gguf")));
      EXPECT_TRUE(g4mfix::towered().write(dir.file("g4-mmproj.gguf")));
      EXPECT_TRUE(gemma4Model().write(dir.file("g4u.gguf")));
      EXPECT_TRUE(g4mfix::unified().write(dir.file("g4u-mmproj.gguf")));
    }
    if (s.nemotron) {
      EXPECT_TRUE(nemotronModel().write(dir.file("nemo.gguf")));
    }
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    cfg.default_model = "tiny";
    cfg.asr_model = s.asr_model;
    cfg.asr_mmproj = s.asr_mmproj;
    cfg.max_inflight = 4;
    cfg.queue_timeout_ms = 5000;
    cfg.max_tokens_cap = 8;
    cfg.max_context = s.max_context;
    eng = std::make_unique<RealEngine>(cfg);
    eng->hooks.total_ram_bytes = [] { return std::optional<std::uint64_t>(128ull << 30); };
    eng->asr_steps.on_build = [this] { ++builds; };
    auto real = eng->asr_steps.generate;
    const bool fake = !s.real_decoding;
    eng->asr_steps.generate = [this, real, fake](const engine::dense::DenseModel& m, std::span<const std::uint32_t> ids,
                                                 std::span<const float> embeds, std::uint32_t splice,
                                                 std::span<const std::int32_t> positions, std::int32_t rope_start,
                                                 const engine::sampler::Sampling& sp,
                                                 const engine::runner::TokenSink* sink, engine::kv_cache::Kind kind,
                                                 std::size_t max_context) -> Result<engine::runner::GenOutput> {
      const std::size_t n = static_cast<std::size_t>(transcriptions++);
      if (!fake) return real(m, ids, embeds, splice, positions, rope_start, sp, sink, kind, max_context);
      const std::string t = n < script.size() ? script[n] : "t" + std::to_string(n);
      engine::runner::GenOutput out;
      out.prompt_tokens = ids.size();
      out.finish = "stop";
      auto got = eng->asr_stack->tok->encode(t);
      if (!got) return fail(got.error());
      for (std::uint32_t id : *got) sink->emit(sink->ctx, id);
      out.gen_tokens = got->size();
      return out;
    };
    eng->asr_steps.on_rerun = [this](const runtime::GenRequest& r) {
      ++reruns;
      std::pmr::monotonic_buffer_resource a;
      auto msgs = json::get(r.raw, "messages");
      seen_messages = msgs ? std::string(*json::stringify(a, *msgs)) : "";
      auto flat = runtime::messagesFrom(a, r.raw);
      seen_user.clear();
      if (flat && *flat) {
        for (const runtime::Msg& m : **flat) {
          if (m.role == "user") seen_user = std::string(m.content);
        }
      }
    };
  }

  struct Answer {
    Result<runtime::GenResult> r;
    std::string msg;
  };
  // upstream: where the request's arena takes its memory (the heap when null).
  Answer chat(const std::string& text, const std::string& model = "tiny", const runtime::StreamSink* sink = nullptr,
              std::pmr::memory_resource* upstream = nullptr) {
    std::pmr::monotonic_buffer_resource arena(upstream ? upstream : std::pmr::get_default_resource());
    auto v = json::parse(arena, text);
    EXPECT_TRUE(v) << text.substr(0, 200);
    if (!v) return {fail(Err::SyntaxError), ""};
    runtime::GenRequest req;
    req.model = model;
    req.raw = *v;
    req.max_tokens = json::asI64(json::get(*v, "max_tokens").value_or(json::Value())).value_or(3);
    req.stream = sink != nullptr;
    ErrMsg e;
    auto r = eng->run(arena, req, sink, e);
    return {std::move(r), e.msg};
  }

  // No admission slot held and every loaded model back to the registry's one reference.
  void expectRest(std::string_view what) {
    EXPECT_EQ(eng->gateCount(), 0u) << what;
    auto loaded = eng->loadedModelIds();
    ASSERT_TRUE(loaded);
    for (const std::string& id : *loaded) {
      ErrMsg e;
      auto got = eng->getOrLoad(id, e);
      ASSERT_TRUE(got) << e.msg;
      EXPECT_EQ((*got)->refs.load(), 2u) << what << " (" << id << ")";  // the registry's and this look-up's
      (*got)->release();
    }
  }
};

void expectSameAnswer(const runtime::GenResult& a, const runtime::GenResult& b, const std::string& what) {
  EXPECT_EQ(a.text, b.text) << what;
  EXPECT_EQ(a.prompt_tokens, b.prompt_tokens) << what;
  EXPECT_EQ(a.completion_tokens, b.completion_tokens) << what;
  EXPECT_EQ(a.finish_reason, b.finish_reason) << what;
  EXPECT_EQ(a.backend, b.backend) << what;
}

// ---- where the transcripts go ---------------------------------------------------------------

// Each request's audio parts before its first other media item are transcribed in order
// into their slots, and the request runs once: its answer, token counts included, is
// that of the same request with the transcripts typed in.
TEST(AsrSidecar, TranscriptsTakeTheAudioSlotsAndOneRunAnswers) {
  EnvSet on("ORV_ASR_SIDECAR", "1");
  SideRig rig;
  const std::string a = b64(toneWav());
  const std::string img = pngUrl();
  struct Case {
    std::string name;
    std::string messages;
    std::vector<std::string> transcripts;
    std::string want;  // the messages the re-run sees
    int transcriptions;
    std::string user;  // the user text as the prompt holds it
  };
  const std::vector<Case> cases = {
      {"text then audio",
       R"([{"role":"user","content":[)" + textPart("what is said") + "," + audioPart(a) + "]}]",
       {"hello there"},
       R"([{"role":"user","content":[)" + textPart("what is said") + "," + heard("hello there") + "]}]",
       1,
       "what is said\n[Audio transcript]: \"hello there\""},
      {"quote and backslash kept raw",
       R"([{"role":"user","content":[)" + audioPart(a) + "]}]",
       {R"(say "hi" \ now)"},
       R"([{"role":"user","content":[)" + heard(R"(say "hi" \ now)") + "]}]",
       1,
       R"([Audio transcript]: "say "hi" \ now")"},
      {"string content skipped, later message found",
       R"([{"role":"system","content":"be brief"},{"role":"user","content":"listen"},)"
       R"({"role":"user","content":[)" + audioPart(a) + "]}]",
       {"later"},
       R"([{"role":"system","content":"be brief"},{"role":"user","content":"listen"},)"
       R"({"role":"user","content":[)" + heard("later") + "]}]",
       1,
       "[Audio transcript]: \"later\""},
      {"two audio parts, one run",
       R"([{"role":"user","content":[)" + audioPart(a) + "," + textPart("and") + "," + audioPart(a) + "]}]",
       {"first", "second"},
       R"([{"role":"user","content":[)" + heard("first") + "," + textPart("and") + "," + heard("second") + "]}]",
       2,
       "[Audio transcript]: \"first\"\nand\n[Audio transcript]: \"second\""},
      {"audio around an image: both transcribed, the picture goes to the vision path",
       R"([{"role":"user","content":[)" + audioPart(a) + "," + imagePart(img) + "," + audioPart(a) + "]}]",
       {"look", "then"},
       R"([{"role":"user","content":[)" + heard("look") + "," + imagePart(img) + "," + heard("then") + "]}]",
       2,
       "[Audio transcript]: \"look\"\n[Audio transcript]: \"then\""},
      {"image then audio: the audio behind the picture is transcribed too",
       R"([{"role":"user","content":[)" + imagePart(img) + "," + audioPart(a) + "]}]",
       {"after"},
       R"([{"role":"user","content":[)" + imagePart(img) + "," + heard("after") + "]}]",
       1,
       "[Audio transcript]: \"after\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.script = c.transcripts;
    rig.transcriptions = rig.reruns = 0;
    auto got = rig.chat(body(c.messages));
    ASSERT_TRUE(got.r) << got.msg;
    EXPECT_EQ(rig.transcriptions, c.transcriptions);
    EXPECT_EQ(rig.reruns, 1);
    EXPECT_EQ(rig.seen_messages, c.want);
    EXPECT_EQ(rig.seen_user, c.user);
    rig.expectRest(c.name);

    // The same request with the transcripts typed in (a picture still goes to the
    // vision path).
    auto typed = rig.chat(body(c.want));
    ASSERT_TRUE(typed.r) << typed.msg;
    EXPECT_EQ(rig.reruns, 1);
    expectSameAnswer(*got.r, *typed.r, c.name);
    EXPECT_EQ(got.r->backend, "cpu");
    rig.expectRest(c.name);
  }
  // The first request's transcription built the stack; the others used it.
  EXPECT_EQ(rig.builds, 1);
}

// The replacement as the sidecar builds it: only an object part holding "input_audio"
// counts, in a message whose content is a non-empty array.
TEST(AsrSidecar, SubstitutionTable) {
  struct Case {
    std::string in;
    bool replaced;
    std::string out;
  };
  const std::string rep = R"({"type":"text","text":"[Audio transcript]: \"x\""})";
  const std::vector<Case> cases = {
      {R"([])", false, R"([])"},
      {R"(["s",{"content":[]},{"content":"a"},{"content":{"input_audio":1}}])", false,
       R"(["s",{"content":[]},{"content":"a"},{"content":{"input_audio":1}}])"},
      {R"([{"content":["input_audio",{"input_audio":null},{"input_audio":2}]}])", true,
       R"([{"content":["input_audio",)" + rep + R"(,{"input_audio":2}]}])"},
      {R"([{"content":[{"type":"text"}]},{"role":"user","content":[{"a":1},{"input_audio":{}}]}])", true,
       R"([{"content":[{"type":"text"}]},{"role":"user","content":[{"a":1},)" + rep + "]}]"},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource arena;
    auto v = json::parse(arena, c.in);
    ASSERT_TRUE(v) << c.in;
    auto r = RealEngine::substituteAudioTranscript(arena, *v, "x");
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.replaced) << c.in;
    EXPECT_EQ(std::string(*json::stringify(arena, *v)), c.out) << c.in;
  }
  // Not an array at all.
  std::pmr::monotonic_buffer_resource arena;
  json::Value s = json::str("input_audio");
  auto r = RealEngine::substituteAudioTranscript(arena, s, "x");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// ---- the switch and the cases left alone ----------------------------------------------------

// ORV_ASR_SIDECAR is read at every request: flipping it between two requests changes
// the outcome with no cache reset. Off, the hybrid model refuses audio in its own words.
TEST(AsrSidecar, SwitchIsReadAtEveryRequest) {
  EnvSet keep("ORV_ASR_SIDECAR", nullptr);
  SideRig rig;
  const std::string req = body(R"([{"role":"user","content":[)" + audioPart(b64(toneWav())) + "]}]");
  struct Case {
    const char* value;  // null: unset
    bool on;
  };
  const Case cases[] = {{"1", true}, {"0", false}, {"10", true}, {"true", false}, {"1", true},
                        {"", false}, {"1", true},  {nullptr, false}};
  for (const Case& c : cases) {
    const std::string name = c.value ? std::string("'") + c.value + "'" : "unset";
    if (c.value) ::setenv("ORV_ASR_SIDECAR", c.value, 1);
    else ::unsetenv("ORV_ASR_SIDECAR");
    EXPECT_EQ(RealEngine::asrSidecarEnabled(), c.on) << name;
    rig.transcriptions = rig.reruns = 0;
    auto got = rig.chat(req);
    if (c.on) {
      EXPECT_TRUE(got.r) << name << ": " << got.msg;
      EXPECT_EQ(rig.transcriptions, 1) << name;
    } else {
      ASSERT_FALSE(got.r) << name;
      EXPECT_EQ(got.r.error(), Err::Failed) << name;
      EXPECT_EQ(got.msg, kNotHere) << name;
      EXPECT_EQ(rig.transcriptions, 0) << name;
    }
    EXPECT_EQ(rig.reruns, c.on ? 1 : 0) << name;
    rig.expectRest(name);
  }
}

// No asr-model, or one whose model or projector file is missing: the sidecar is silent
// (no stack is built, no words of its own) and the route answers audio as it would
// without it. A transcription's error ends the request with its words and no run.
TEST(AsrSidecar, SilentWithoutTheStackAndFailsWithTheTranscription) {
  EnvSet on("ORV_ASR_SIDECAR", "1");
  const std::string req = body(R"([{"role":"user","content":[)" + audioPart(b64(toneWav())) + "]}]");
  struct Case {
    std::string name;
    std::optional<std::string> asr_model, asr_mmproj;
  };
  const std::vector<Case> cases = {
      {"no asr-model", std::nullopt, std::nullopt},
      {"model file missing", "absent", std::nullopt},
      {"projector file missing", "speech", "absent-proj"},
  };
  for (const Case& c : cases) {
    RigSetup setup;
    setup.asr_model = c.asr_model;
    setup.asr_mmproj = c.asr_mmproj;
    SideRig rig(setup);
    auto got = rig.chat(req);
    ASSERT_FALSE(got.r) << c.name;
    EXPECT_EQ(got.r.error(), Err::Failed) << c.name;
    EXPECT_EQ(got.msg, kNotHere) << c.name;
    EXPECT_EQ(rig.builds, 0) << c.name;
    EXPECT_EQ(rig.reruns, 0) << c.name;
    rig.expectRest(c.name);
  }

  SideRig rig;
  const std::string words = "these are words, not a wave file";
  const std::string bad = body(R"([{"role":"user","content":[)" + textPart("hi") + "," +
                               audioPart(b64({reinterpret_cast<const std::uint8_t*>(words.data()), words.size()})) +
                               "]}]");
  auto got = rig.chat(bad);
  ASSERT_FALSE(got.r);
  EXPECT_EQ(got.r.error(), Err::Failed);
  EXPECT_EQ(got.msg,
            "wav: NotWave (not a RIFF WAVE file: FLAC, OGG, MP3 and other formats are not read; send WAV with PCM or "
            "float samples)");
  EXPECT_EQ(rig.transcriptions, 0);
  EXPECT_EQ(rig.reruns, 0);
  rig.expectRest("not a wave");
}

// ---- Gemma4 and the GPU add-on --------------------------------------------------------------

// A Gemma4 model whose towered projector has no audio tower cannot hear: its audio is
// transcribed and answered as text. One with a unified projector takes the audio itself.
TEST(AsrSidecar, Gemma4ByItsProjector) {
  EnvSet on("ORV_ASR_SIDECAR", "1");
  SideRig rig(withGemma4());
  rig.script = {"a spoken question"};
  const std::string a = b64(toneWav());
  auto got = rig.chat(body(R"([{"role":"user","content":[)" + textPart("answer") + "," + audioPart(a) + "]}]"), "g4");
  ASSERT_TRUE(got.r) << got.msg;
  EXPECT_EQ(rig.transcriptions, 1);
  EXPECT_EQ(rig.reruns, 1);
  const std::string want = R"([{"role":"user","content":[)" + textPart("answer") + "," + heard("a spoken question") + "]}]";
  EXPECT_EQ(rig.seen_messages, want);
  auto typed = rig.chat(body(want), "g4");
  ASSERT_TRUE(typed.r) << typed.msg;
  expectSameAnswer(*got.r, *typed.r, "gemma4 towered");
  rig.expectRest("gemma4 towered");

  rig.transcriptions = rig.reruns = 0;
  auto unified = rig.chat(body(R"([{"role":"user","content":[)" + audioPart(a) + "]}]"), "g4u");
  EXPECT_EQ(rig.transcriptions, 0);
  EXPECT_EQ(rig.reruns, 0);
  rig.expectRest("gemma4 unified");
  EXPECT_TRUE(unified.r) << unified.msg;
}

// A model the GPU add-on holds takes audio itself when the add-on's projector hears: the
// sidecar leaves it alone and the add-on answers. When the projector does not hear, the
// audio is transcribed and the add-on answers the text.
TEST(AsrSidecar, AddonModelByWhatItsProjectorHears) {
  EnvSet on("ORV_ASR_SIDECAR", "1");
  const std::string a = b64(toneWav());
  for (const bool hears : {true, false}) {
    const std::string what = hears ? "add-on hears" : "add-on deaf";
    SideRig rig;
    rig.script = {"a spoken question"};
    ASSERT_TRUE(rig.eng->attachGpu(testsupport::fakeAddon("gpu_abi2")));
    auto caps = reinterpret_cast<fake_gpu::MediaCapsFn>(dlsym(rig.eng->adapter->lib, "orv_fake_media_caps"));
    auto counts = reinterpret_cast<fake_gpu::CountsFn>(dlsym(rig.eng->adapter->lib, "orv_fake_media_counts"));
    ASSERT_NE(caps, nullptr);
    auto reset = reinterpret_cast<fake_gpu::MediaResetFn>(dlsym(rig.eng->adapter->lib, "orv_fake_media_reset"));
    ASSERT_NE(counts, nullptr);
    ASSERT_NE(reset, nullptr);
    reset();
    caps(1, hears ? 1 : 0, 16000, "<__media__>");
    auto got = rig.chat(body(R"([{"role":"user","content":[)" + textPart("answer") + "," + audioPart(a) + "]}]"));
    ASSERT_TRUE(got.r) << what << ": " << got.msg;
    FakeMediaCounts n{};
    counts(&n);
    EXPECT_EQ(n.eval_media, hears ? 1 : 0) << what;  // the add-on heard the audio, or answered the text
    EXPECT_GT(n.eval, 0) << what;
    EXPECT_EQ(rig.transcriptions, hears ? 0 : 1) << what;
    EXPECT_EQ(rig.reruns, hears ? 0 : 1) << what;
    if (!hears) {
      EXPECT_EQ(rig.seen_messages,
                R"([{"role":"user","content":[)" + textPart("answer") + "," + heard("a spoken question") + "]}]");
    }
    rig.expectRest(what);
  }
}

// A Nemotron-H text model cannot hear: with the sidecar on its audio is transcribed and
// answered as text, as for the other families; without it the model's own run refuses.
// Pictures still go to that run.
TEST(AsrSidecar, NemotronAudioIsTranscribed) {
  RigSetup setup;
  setup.nemotron = true;
  SideRig rig(setup);
  rig.script = {"a spoken question"};
  const std::string ask = body(R"([{"role":"user","content":[)" + textPart("answer") + "," + audioPart(b64(toneWav())) +
                               "]}]");
  auto off = rig.chat(ask, "nemo");
  ASSERT_FALSE(off.r);
  EXPECT_EQ(off.msg, "invalid_request: model 'nemo' supports image input only (no audio/video yet)");
  EXPECT_EQ(rig.transcriptions, 0);
  rig.expectRest("sidecar off");

  EnvSet on("ORV_ASR_SIDECAR", "1");
  auto got = rig.chat(ask, "nemo");
  ASSERT_TRUE(got.r) << got.msg;
  EXPECT_EQ(rig.transcriptions, 1);
  EXPECT_EQ(rig.reruns, 1);
  const std::string want =
      R"([{"role":"user","content":[)" + textPart("answer") + "," + heard("a spoken question") + "]}]";
  EXPECT_EQ(rig.seen_messages, want);
  auto typed = rig.chat(body(want), "nemo");
  ASSERT_TRUE(typed.r) << typed.msg;
  expectSameAnswer(*got.r, *typed.r, "nemotron");
  rig.expectRest("nemotron");

  auto picture = rig.chat(body(R"([{"role":"user","content":[)" + imagePart(pngUrl()) + "]}]"), "nemo");
  EXPECT_EQ(rig.transcriptions, 1);
  ASSERT_FALSE(picture.r);
  EXPECT_EQ(picture.msg,
            "invalid_request: model 'nemo' does not take pictures (no <image> token 131072 in its vocabulary)");
  rig.expectRest("nemotron picture");
}

// ---- many parts -----------------------------------------------------------------------------

// A thousand audio parts: a thousand transcriptions in order and a single re-run, on
// the request's own thread with no nesting (the address checker's small stack margin
// would catch a recursion this deep), reading the media a fixed number of times: the
// request's memory stays a few times its 4 MB body (reading them again for every part
// took over a gigabyte, and minutes). The re-run's error, a prompt longer than the
// context, comes back unchanged.
TEST(AsrSidecar, AThousandPartsOneRun) {
  EnvSet on("ORV_ASR_SIDECAR", "1");
  constexpr std::size_t kParts = 1000;
  RigSetup setup;
  setup.max_context = 512;
  SideRig rig(setup);
  // The audio work of each transcription is left out (its twiddle tables alone would
  // cost milliseconds a part); the calls still come through the engine's transcription.
  rig.eng->asr_steps.transcribe = [&rig](runtime::Arena& arena, std::span<const std::uint8_t>, std::string_view,
                                         ErrMsg&) -> Result<std::string_view> {
    const std::string t = "t" + std::to_string(rig.transcriptions++);
    auto* p = static_cast<char*>(arena.allocate(t.size(), 1));
    std::copy(t.begin(), t.end(), p);
    return std::string_view(p, t.size());
  };
  const std::string a = b64(toneWav(1600));
  std::string parts, want;
  for (std::size_t i = 0; i < kParts; ++i) {
    if (i) parts += ",", want += ",";
    parts += audioPart(a);
    want += heard("t" + std::to_string(i));
  }
  testsupport::BudgetResource heap;
  auto got = rig.chat(body(R"([{"role":"user","content":[)" + parts + "]}]", 1), "tiny", nullptr, &heap);
  EXPECT_LT(heap.peak(), std::size_t{64} << 20);
  EXPECT_EQ(rig.transcriptions, static_cast<int>(kParts));
  EXPECT_EQ(rig.reruns, 1);
  EXPECT_EQ(rig.seen_messages, R"([{"role":"user","content":[)" + want + "]}]");
  ASSERT_FALSE(got.r);
  EXPECT_EQ(got.r.error(), Err::Failed);
  EXPECT_TRUE(got.msg.starts_with("context_length_exceeded: prompt is ")) << got.msg;
  rig.expectRest("a thousand parts");
}

// ---- every road -----------------------------------------------------------------------------

struct Collected {
  std::string text;
  static bool onToken(void* ctx, std::string_view piece) {
    static_cast<Collected*>(ctx)->text.append(piece);
    return true;
  }
};

// The media requests of the end-to-end run, in process, whole and streamed, with real
// transcription: each is answered, and afterwards no admission slot is held and every
// loaded model is back to the registry's own reference.
TEST(AsrSidecar, EveryMediaRoadGivesBackWhatItHeld) {
  EnvSet on("ORV_ASR_SIDECAR", "1");
  RigSetup setup = withGemma4();
  setup.real_decoding = true;
  SideRig rig(setup);
  const auto wav = toneWav();
  const std::string a = b64(wav);
  const std::string img = pngUrl();
  const std::string ask_image = body(R"([{"role":"user","content":[)" + textPart("what is this") + "," +
                                     imagePart(img) + "]}]");
  const std::string ask_audio = body(R"([{"role":"user","content":[)" + textPart("answer") + "," + audioPart(a) +
                                     "]}]");

  // The transcription operation, and the same clip through the sidecar.
  std::string transcript;
  {
    std::pmr::monotonic_buffer_resource arena;
    ErrMsg e;
    auto t = rig.eng->transcribeWav(arena, wav, "", e);
    ASSERT_TRUE(t) << e.msg;
    transcript = std::string(*t);
  }
  rig.expectRest("transcription");
  for (bool streamed : {false, true}) {
    const std::string how = streamed ? " streamed" : " whole";
    Collected c;
    const runtime::StreamSink sink{&c, &Collected::onToken, nullptr};
    const runtime::StreamSink* s = streamed ? &sink : nullptr;

    auto vl = rig.chat(ask_image, "tiny", s);
    ASSERT_TRUE(vl.r) << vl.msg;
    rig.expectRest("image to the vision model" + how);

    c.text.clear();
    auto heard_audio = rig.chat(ask_audio, "tiny", s);
    ASSERT_TRUE(heard_audio.r) << heard_audio.msg;
    EXPECT_EQ(rig.seen_messages,
              R"([{"role":"user","content":[)" + textPart("answer") + "," + heard(transcript) + "]}]");
    if (streamed) {
      EXPECT_EQ(c.text, heard_audio.r->text);
    }
    rig.expectRest("audio through the sidecar" + how);

    for (const std::string& req : {ask_image, ask_audio}) {
      auto g4 = rig.chat(req, "g4u", s);
      EXPECT_TRUE(g4.r) << g4.msg;
      rig.expectRest("Gemma4 media" + how);
    }
  }

  // With the add-on attached every model goes to it.
  SideRig gpu;
  ASSERT_TRUE(gpu.eng->attachGpu(testsupport::fakeAddon("gpu_abi2")));
  auto held = gpu.chat(ask_image);
  EXPECT_TRUE(held.r) << held.msg;
  gpu.expectRest("image to the add-on");
  // Speech synthesis holds no registry model; its slot is checked by its own tests.
}

}  // namespace
