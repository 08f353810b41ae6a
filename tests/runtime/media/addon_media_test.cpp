// Media on the GPU add-on, with the stand-in add-on loaded through the real loader: the
// decode loop over the add-on's logits, chats with pictures (items, prompt text, context
// limit, the projector's life with its model, every refusal), and transcription on the
// add-on with its fallback to the CPU stack.
// ctest-labels: asan
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "../../fake_gpu_addon/fake_addon.h"
#include "api/base64.h"
#include "api/jsonutil.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "runtime/fixture.h"
#include "runtime/media/vision.h"
#include "runtime/runtime.h"
#include "support/addons.h"
#include "support/audio_gen.h"
#include "support/dense_gen.h"
#include "support/image_enc.h"
#include "support/wav_writer.h"

namespace {

// A stream sink's pieces, joined.
struct Pieces {
  std::string text;
  static bool on(void* c, std::string_view p) {
    static_cast<Pieces*>(c)->text += p;
    return true;
  }
};

namespace json = api::jsonutil;
using runtime::GenRequest;
using runtime::Media;
using runtime::RealEngine;

constexpr std::string_view kOpen = "<|im_start|>user\n";
constexpr std::string_view kClose = "<|im_end|>\n<|im_start|>assistant\n";
constexpr std::string_view kMark = "<__media__>";

// The stand-in's controls, looked up in the library the engine attached.
struct FakeCtl {
  fake_gpu::MediaResetFn reset = nullptr;
  fake_gpu::MediaCapsFn caps = nullptr;
  fake_gpu::MediaFailFn fail = nullptr;
  fake_gpu::FailEvalAtFn fail_eval_at = nullptr;
  fake_gpu::ScriptFn script = nullptr;
  fake_gpu::CountsFn counts_fn = nullptr;
  fake_gpu::PromptFn prompt_fn = nullptr;
  fake_gpu::PathFn path_fn = nullptr;
  fake_gpu::ItemCountFn n_items = nullptr;
  fake_gpu::ItemFn item_fn = nullptr;
  fake_gpu::OnEvalMediaFn on_eval_media = nullptr;
  int (*open_streams)() = nullptr;

  explicit FakeCtl(void* lib) {
    auto get = [lib](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      EXPECT_NE(fn, nullptr) << name;
    };
    get(reset, "orv_fake_media_reset");
    get(caps, "orv_fake_media_caps");
    get(fail, "orv_fake_media_fail");
    get(fail_eval_at, "orv_fake_fail_eval_at");
    get(script, "orv_fake_script");
    get(counts_fn, "orv_fake_media_counts");
    get(prompt_fn, "orv_fake_media_prompt");
    get(path_fn, "orv_fake_media_path");
    get(n_items, "orv_fake_media_items");
    get(item_fn, "orv_fake_media_item");
    get(on_eval_media, "orv_fake_on_eval_media");
    get(open_streams, "orv_fake_open_streams");
    reset();
  }
  FakeMediaCounts counts() const {
    FakeMediaCounts c{};
    counts_fn(&c);
    return c;
  }
  std::string prompt() const {
    std::vector<char> buf(1 << 16);
    prompt_fn(buf.data(), buf.size());
    return buf.data();
  }
  std::string path() const {
    char buf[4096];
    path_fn(buf, sizeof buf);
    return buf;
  }
  std::vector<FakeMediaItem> items() const {
    std::vector<FakeMediaItem> out(static_cast<std::size_t>(n_items()));
    for (std::size_t i = 0; i < out.size(); ++i) item_fn(static_cast<int>(i), &out[i]);
    return out;
  }
  void scriptText(std::string_view text, bool then_stop = true) {
    std::vector<int> ids(text.begin(), text.end());
    if (then_stop) ids.push_back(255);  // the models' end of sequence
    script(ids.data(), static_cast<int>(ids.size()));
  }
};

struct RigOpts {
  std::size_t max_context = 0;
  std::optional<std::string> asr_model{};
  std::size_t max_inflight = 2;
  std::size_t max_tokens_cap = 4096;
  std::string variant = "gpu_abi2";
};

// An engine with the stand-in attached over a models directory holding "g.gguf" (a byte
// vocabulary, end of sequence 255) and its projector file "g-mmproj.gguf".
struct Rig {
  testsupport::TmpDir dir;
  std::pmr::monotonic_buffer_resource arena;
  std::unique_ptr<RealEngine> eng;
  std::unique_ptr<FakeCtl> fake;

  explicit Rig(const RigOpts& o = {}) {
    addModel("g");
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    cfg.default_model = "g";
    cfg.max_inflight = o.max_inflight;
    cfg.queue_timeout_ms = 500;
    cfg.max_tokens_cap = o.max_tokens_cap;
    cfg.max_context = o.max_context;
    cfg.asr_model = o.asr_model;
    cfg.gpu_backend_name = "cuda";
    eng = std::make_unique<RealEngine>(cfg);
    EXPECT_TRUE(eng->attachGpu(testsupport::fakeAddon(o.variant)));
    if (eng->adapter != nullptr) fake = std::make_unique<FakeCtl>(eng->adapter->lib);
  }
  ~Rig() { eng.reset(); }

  void addModel(const std::string& id, std::vector<std::string> extra = {}, bool projector = true) {
    rtfix::writeModel(dir.file(id + ".gguf"), rtfix::ModelDesc{.arch = "gpufake", .extra_tokens = std::move(extra),
                                                               .eos = 255});
    if (projector) writeBytes(dir.file(id + "-mmproj.gguf"), "projector");
  }
  static void writeBytes(const std::string& path, std::string_view bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  GenRequest req(std::string_view body, std::string model = "g", std::size_t max_tokens = 8) {
    auto v = json::parse(arena, body);
    EXPECT_TRUE(v) << body;
    GenRequest r;
    r.model = std::move(model);
    r.raw = v ? *v : json::Value();
    r.max_tokens = max_tokens;
    return r;
  }

  struct Outcome {
    Result<runtime::GenResult> r;
    std::string msg;
  };
  Outcome chat(std::string_view body, std::string model = "g", std::size_t max_tokens = 8,
               const runtime::StreamSink* sink = nullptr) {
    runtime::ErrMsg e;
    auto r = eng->run(arena, req(body, std::move(model), max_tokens), sink, e);
    return {std::move(r), e.msg};
  }
  // The media run called directly (the caller's admission is not needed by the run).
  Outcome direct(const Media& m, std::string model = "g") {
    runtime::ErrMsg e;
    auto got = eng->getOrLoad(model, e);
    EXPECT_TRUE(got) << e.msg;
    if (!got) return {fail(got.error()), e.msg};
    runtime::ModelHold hold{*got};
    auto r = eng->adapterRunVision(arena, req(R"({"messages":[{"role":"user","content":"v"}]})", model), **got, m,
                                   nullptr, e);
    return {std::move(r), e.msg};
  }
  void expectIdle(std::string_view what) {
    EXPECT_EQ(eng->gateCount(), 0u) << what;
    EXPECT_EQ(fake->open_streams(), 0) << what;
  }
};

// A small PNG whose pixels follow the seed.
testsupport::Bytes pngOf(int w, int h, int seed) {
  testsupport::Bytes rgba;
  for (int i = 0; i < w * h; ++i) {
    rgba.push_back(static_cast<std::uint8_t>(seed * 40 + i * 7));
    rgba.push_back(static_cast<std::uint8_t>(seed * 11 + i * 3));
    rgba.push_back(static_cast<std::uint8_t>(255 - i * 5));
    rgba.push_back(255);
  }
  return testsupport::encodePng(w, h, rgba);
}

std::string dataUrl(const testsupport::Bytes& png) {
  std::pmr::monotonic_buffer_resource a;
  auto enc = api::base64::encode(a, png);
  EXPECT_TRUE(enc);
  return "data:image/png;base64," + std::string(enc ? std::string_view(*enc) : std::string_view{});
}

// A body of one user message with text and an image part.
std::string imageBody(const std::string& url, std::string_view text = "look", std::string_view extra = "") {
  return R"({"messages":[{"role":"user","content":[{"type":"text","text":")" + std::string(text) +
         R"("},{"type":"image_url","image_url":{"url":")" + url + R"("}}]})" + std::string(extra) + "]}";
}

// ---- the decode loop ------------------------------------------------------------------------

// A sink that records the ids and refuses the nth one (0: never).
struct IdSink {
  std::vector<std::uint32_t> ids{};
  std::size_t refuse_at = 0;
  static bool emit(void* c, std::uint32_t id) {
    auto* s = static_cast<IdSink*>(c);
    s->ids.push_back(id);
    return s->refuse_at == 0 || s->ids.size() < s->refuse_at;
  }
};

// The loop on a stream opened by hand, with the first token's logits set directly.
TEST(AddonDecode, LoopTable) {
  Rig rig;
  runtime::ErrMsg e;
  auto got = rig.eng->getOrLoad("g", e);
  ASSERT_TRUE(got) << e.msg;
  runtime::ModelHold hold{*got};
  runtime::LoadedModel& lm = **got;
  struct Case {
    std::string name;
    std::uint32_t first;
    std::size_t max_tokens, refuse_at;
    int fail_feed;
    std::vector<std::uint32_t> ids;
    std::string finish;
    int evals;
    std::string err;  // non-empty: the loop fails with these words
  };
  const Case cases[] = {
      {"first is end of turn", 255, 8, 0, 0, {}, "stop", 0, ""},
      {"sink refuses the third", 'a', 8, 3, 0, {'a', 'b', 'c'}, "stop", 2, ""},
      {"max tokens", 'a', 4, 0, 0, {'a', 'b', 'c', 'd'}, "length", 4, ""},
      {"no tokens asked", 'a', 0, 0, 0, {}, "length", 0, ""},
      {"fifth feed fails", 'a', 8, 0, 5, {'a', 'b', 'c', 'd', 'e'}, "", 5, "gpu decode failed: fake: feed refused"},
  };
  for (const Case& c : cases) {
    rig.fake->reset();
    if (c.fail_feed) rig.fake->fail_eval_at(c.fail_feed, "fake: feed refused");
    char err[runtime::kAddonErrBuf] = {};
    auto stream = rig.eng->adapter->stream_open(lm.gpu_model, err, sizeof err);
    ASSERT_NE(stream, nullptr);
    std::vector<float> logits(lm.vocab, 0.0f);
    logits[c.first] = 10.0f;
    engine::sampler::Sampling sp;
    sp.max_tokens = c.max_tokens;
    IdSink sink{.refuse_at = c.refuse_at};
    engine::runner::TokenSink ts{&sink, &IdSink::emit};
    runtime::ErrMsg ce;
    auto out = rig.eng->adapterDecode(lm, stream, logits, {}, 42, sp, ts, ce);
    rig.eng->adapter->stream_free(stream);
    EXPECT_EQ(rig.fake->counts().eval, c.evals) << c.name;
    EXPECT_EQ(sink.ids, c.ids) << c.name;
    if (!c.err.empty()) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error(), Err::Failed) << c.name;
      EXPECT_EQ(ce.msg, c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << ce.msg;
    EXPECT_EQ(out->ids, c.ids) << c.name;
    EXPECT_EQ(out->gen_tokens, c.ids.size()) << c.name;
    EXPECT_EQ(out->finish, c.finish) << c.name;
    EXPECT_EQ(out->prompt_tokens, 42u) << c.name;
  }
}

// ---- chats with pictures ----------------------------------------------------------------------

// Two frames become two image items of the decoded pictures' packed bytes, with two
// markers before the user messages; system and assistant messages stay out, and a
// marker the client wrote is cut out. The answer is the add-on's, whole and streamed.
TEST(AddonMedia, PicturesPromptAndAnswer) {
  Rig rig;
  const testsupport::Bytes a = pngOf(3, 2, 1), b = pngOf(2, 2, 2);
  rig.fake->scriptText("seen");
  const std::string body = R"({"messages":[{"role":"system","content":"be brief"},)"
                           R"({"role":"user","content":[{"type":"text","text":"look <__me<__media__>dia__>here"},)"
                           R"({"type":"video","video":[")" +
                           dataUrl(a) + R"(",")" + dataUrl(b) +
                           R"("]}]},{"role":"assistant","content":"which?"},{"role":"user","content":"both"}]})";
  auto got = rig.chat(body);
  ASSERT_TRUE(got.r) << got.msg;
  EXPECT_EQ(got.r->text, "seen");
  EXPECT_EQ(got.r->finish_reason, "stop");
  EXPECT_EQ(got.r->backend, "cuda");
  EXPECT_EQ(got.r->reasoning, "");
  EXPECT_EQ(got.r->completion_tokens, 4u);
  const std::string prompt = rig.fake->prompt();
  EXPECT_EQ(prompt, std::string(kOpen) + std::string(kMark) + std::string(kMark) + "look here\nboth" +
                        std::string(kClose));
  // One position per byte and 4 per marker in the stand-in: the stream's count.
  EXPECT_EQ(got.r->prompt_tokens, prompt.size() - 2 * kMark.size() + 8);
  const auto items = rig.fake->items();
  ASSERT_EQ(items.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    runtime::ErrMsg e;
    auto img = RealEngine::decodeGuarded(i == 0 ? a : b, e);
    ASSERT_TRUE(img);
    const auto want = RealEngine::rgb8FromPacked(*img);
    EXPECT_EQ(items[i].kind, 0) << i;
    EXPECT_EQ(items[i].width, img->width) << i;
    EXPECT_EQ(items[i].height, img->height) << i;
    EXPECT_EQ(items[i].rgb_len, want.size()) << i;
    EXPECT_EQ(items[i].rgb_hash, fake_gpu::fnv1a(want.data(), want.size())) << i;
    EXPECT_EQ(std::memcmp(items[i].first, want.data(), 12), 0) << i;
  }
  rig.expectIdle("whole");

  // One image, streamed: the pieces are the answer's.
  Pieces pieces;
  runtime::StreamSink sink{&pieces, &Pieces::on, nullptr};
  auto streamed = rig.chat(imageBody(dataUrl(a)), "g", 8, &sink);
  ASSERT_TRUE(streamed.r) << streamed.msg;
  EXPECT_EQ(pieces.text, "seen");
  EXPECT_EQ(streamed.r->text, "seen");
  EXPECT_EQ(rig.fake->items().size(), 1u);
  EXPECT_EQ(rig.fake->prompt(), std::string(kOpen) + std::string(kMark) + "look" + std::string(kClose));
  rig.expectIdle("streamed");
  EXPECT_EQ(rig.fake->counts().stream_free, 2);
}

// Every picture of a request is an item, in the order sent (a frame list, then a picture
// in a later message), each with its marker; audio after a picture is refused by its part
// before the add-on sees anything.
TEST(AddonMedia, EveryPictureOfTheRequest) {
  Rig rig;
  const testsupport::Bytes a = pngOf(3, 2, 1), b = pngOf(2, 2, 2), c = pngOf(1, 1, 3);
  rig.fake->scriptText("seen");
  const std::string body = R"({"messages":[{"role":"user","content":[{"type":"text","text":"these"},)"
                           R"({"type":"video","video":[")" + dataUrl(a) + R"(",")" + dataUrl(b) + R"("]}]},)"
                           R"({"role":"assistant","content":"ok"},{"role":"user","content":[)"
                           R"({"type":"image_url","image_url":{"url":")" + dataUrl(c) +
                           R"("}},{"type":"text","text":"and this"}]}]})";
  auto got = rig.chat(body);
  ASSERT_TRUE(got.r) << got.msg;
  EXPECT_EQ(got.r->text, "seen");
  EXPECT_EQ(rig.fake->prompt(), std::string(kOpen) + std::string(kMark) + std::string(kMark) +
                                    std::string(kMark) + "these\nand this" + std::string(kClose));
  const auto items = rig.fake->items();
  ASSERT_EQ(items.size(), 3u);
  const std::uint32_t widths[] = {3, 2, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i].kind, 0) << i;
    EXPECT_EQ(items[i].width, widths[i]) << i;
  }
  rig.expectIdle("three pictures");

  Rig other;
  const std::string with_audio = R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":")" +
                                 dataUrl(a) + R"("}},{"type":"input_audio","input_audio":{"data":"UklGRg=="}}]}]})";
  auto refused = other.chat(with_audio);
  ASSERT_FALSE(refused.r);
  EXPECT_EQ(refused.r.error(), Err::Failed);
  EXPECT_EQ(refused.msg,
            "invalid_request: messages[0].content[1].input_audio cannot be used: audio input is not supported on "
            "this model/path yet (gemma-12B audio lands next)");
  EXPECT_EQ(other.fake->counts().eval_media, 0);
  other.expectIdle("audio after a picture");
}

// The empty think block closes the prompt only with thinking off and both think tokens
// in the model's vocabulary.
TEST(AddonMedia, ThinkSuffixNeedsBothTokens) {
  Rig rig;
  rig.addModel("t1", {"<think>"});
  rig.addModel("t2", {"<think>", "</think>"});
  const std::string url = dataUrl(pngOf(1, 1, 0));
  struct Case {
    std::string model, extra;
    bool suffix;
  };
  const Case cases[] = {
      {"g", "", false},
      {"t1", "", false},
      {"t2", "", true},
      {"t2", R"(,"thinking":true)", false},
  };
  for (const Case& c : cases) {
    rig.fake->scriptText("k");
    std::string body = imageBody(url);
    body.insert(body.size() - 1, c.extra);
    auto got = rig.chat(body, c.model);
    ASSERT_TRUE(got.r) << c.model << ": " << got.msg;
    const std::string want = std::string(kOpen) + std::string(kMark) + "look" + std::string(kClose) +
                             (c.suffix ? "<think>\n\n</think>\n\n" : "");
    EXPECT_EQ(rig.fake->prompt(), want) << c.model << c.extra;
  }
}

// max-context leaves k positions after the prompt: at most k tokens; a prompt that fills
// it is refused with its length after the stream was opened and freed.
TEST(AddonMedia, ContextLimit) {
  const std::string body = imageBody(dataUrl(pngOf(2, 1, 3)));
  std::size_t n_past = 0;
  {
    Rig rig;
    auto got = rig.chat(body);
    ASSERT_TRUE(got.r) << got.msg;
    n_past = got.r->prompt_tokens;
    ASSERT_GT(n_past, 0u);
  }
  {
    Rig rig(RigOpts{.max_context = n_past + 3});
    auto got = rig.chat(body, "g", 50);
    ASSERT_TRUE(got.r) << got.msg;
    EXPECT_EQ(got.r->completion_tokens, 3u);
    EXPECT_EQ(got.r->finish_reason, "length");
  }
  for (std::size_t cap : {n_past, n_past - 1}) {
    Rig rig(RigOpts{.max_context = cap});
    auto got = rig.chat(body);
    ASSERT_FALSE(got.r);
    EXPECT_EQ(got.r.error(), Err::Failed);
    EXPECT_EQ(got.msg, "context_length_exceeded: multimodal prompt is " + std::to_string(n_past) + " tokens");
    EXPECT_EQ(rig.fake->counts().stream_free, 1);
    rig.expectIdle("context");
  }
}

// The projector opens once per loaded model and again after the model was freed and
// loaded anew; it is freed once with each model. A model named by asr-model, with or
// without ".gguf", opens the speech projector; a failed open keeps nothing.
TEST(AddonMedia, ProjectorLife) {
  const std::string body = imageBody(dataUrl(pngOf(1, 1, 4)));
  {
    Rig rig;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(rig.chat(body).r);
    EXPECT_EQ(rig.fake->counts().media_open, 1);
    EXPECT_EQ(rig.fake->path(), rig.dir.file("g-mmproj.gguf"));
    EXPECT_TRUE(rig.eng->unloadModel("g"));
    EXPECT_EQ(rig.fake->counts().media_free, 1);
    ASSERT_TRUE(rig.chat(body).r);
    EXPECT_EQ(rig.fake->counts().media_open, 2);
    rig.eng.reset();
    EXPECT_EQ(rig.fake->counts().media_free, 2);
  }
  for (std::string asr : {"g", "g.gguf"}) {
    Rig rig(RigOpts{.asr_model = asr});
    Rig::writeBytes(rig.dir.file("mmproj-qwen3-asr.gguf"), "speech projector");
    ASSERT_TRUE(rig.chat(body).r) << asr;
    EXPECT_EQ(rig.fake->path(), rig.dir.file("mmproj-qwen3-asr.gguf")) << asr;
  }
  {
    Rig rig;
    rig.fake->fail("fake: projector refused", nullptr, nullptr);
    auto refused = rig.chat(body);
    ASSERT_FALSE(refused.r);
    EXPECT_EQ(refused.r.error(), Err::Failed);
    EXPECT_EQ(refused.msg, "gpu mmproj load: fake: projector refused");
    rig.fake->fail(nullptr, nullptr, nullptr);
    ASSERT_TRUE(rig.chat(body).r);
    EXPECT_EQ(rig.fake->counts().media_open, 1);
    rig.expectIdle("after a failed open");
  }
}

// Every refusal of the chat route, each with its code and words; no stream stays open and
// no slot stays taken.
TEST(AddonMedia, RefusalTable) {
  const std::string url = dataUrl(pngOf(1, 1, 5));
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string model;
    Err code;
    std::string text;
    int streams;  // streams the request opened
  };
  const Case cases[] = {
      {"no projector file", [](Rig& r) { r.addModel("n", {}, false); }, "n", Err::Unavailable,
       "no mmproj for model 'n' (vision not available)", 0},
      {"no vision", [](Rig& r) { r.fake->caps(0, 0, 16000, "<__media__>"); }, "g", Err::Unavailable,
       "mmproj for 'g' has no vision support", 0},
      {"no stream", [](Rig& r) { r.fake->fail(nullptr, "fake: busy", nullptr); }, "g", Err::Overloaded,
       "gpu stream unavailable: fake: busy", 0},
      {"prefill refused", [](Rig& r) { r.fake->fail(nullptr, nullptr, "fake: prefill refused"); }, "g", Err::Failed,
       "gpu media prefill failed: fake: prefill refused", 1},
      {"decode refused", [](Rig& r) { r.fake->fail_eval_at(2, "fake: step refused"); }, "g", Err::Failed,
       "gpu decode failed: fake: step refused", 1},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.setup(rig);
    auto got = rig.chat(imageBody(url), c.model);
    ASSERT_FALSE(got.r) << c.name;
    EXPECT_EQ(got.r.error(), c.code) << c.name;
    EXPECT_EQ(got.msg, c.text) << c.name;
    EXPECT_EQ(rig.fake->counts().stream_free, c.streams) << c.name;
    rig.expectIdle(c.name);
  }

  // A text-only add-on.
  {
    Rig rig(RigOpts{.variant = "gpu_abi1"});
    auto got = rig.chat(imageBody(url));
    ASSERT_FALSE(got.r);
    EXPECT_EQ(got.r.error(), Err::Unavailable);
    EXPECT_EQ(got.msg, "gpu adapter is text-only (ABI v1); update the GPU add-on or use backend=cpu for multimodal");
  }
  // Audio for a projector that does not hear is not taken.
  {
    Rig rig;
    Media m;
    m.kind = Media::Kind::audio;
    auto got = rig.direct(m);
    ASSERT_FALSE(got.r);
    EXPECT_EQ(got.r.error(), Err::Failed);
    EXPECT_EQ(got.msg, "invalid_request: model 'g' cannot take audio input (its mmproj has no audio support)");
    EXPECT_EQ(rig.fake->counts().eval_media, 0);
  }
  // More frames than a video may have never reach the add-on.
  {
    Rig rig;
    std::string frames;
    for (int i = 0; i < 17; ++i) frames += (i ? ",\"" : "\"") + url + "\"";
    auto got = rig.chat(R"({"messages":[{"role":"user","content":[{"type":"video","video":[)" + frames + "]}]}]}");
    ASSERT_FALSE(got.r);
    EXPECT_EQ(got.msg, "invalid_request: messages[0].content[0].video has more than 16 frames");
    EXPECT_EQ(rig.fake->counts().media_open, 0);
    EXPECT_EQ(rig.fake->counts().eval_media, 0);
  }
}

// A model of a CPU family without hybrid-runner weights (as a spark or flash-next model)
// has nothing to run media on: an orderly refusal, not the add-on's path.
TEST(AddonMedia, CpuFamilyWithoutHybridWeights) {
  runtime::RealEngineConfig cfg;
  cfg.max_inflight = 1;
  rtfix::Rig rig(cfg);
  std::pmr::monotonic_buffer_resource arena;
  auto v = json::parse(arena, imageBody(dataUrl(pngOf(1, 1, 6))));
  ASSERT_TRUE(v);
  GenRequest req;
  req.model = "a";
  req.raw = *v;
  runtime::ErrMsg e;
  auto got = rig.eng->run(arena, req, nullptr, e);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Err::Failed);
  EXPECT_EQ(e.msg, "invalid_request: model 'a' does not support this media input yet");
  EXPECT_EQ(rig.eng->gateCount(), 0u);

  // The run itself, called for such a model, refuses the same way.
  auto lm = rig.eng->getOrLoad("a", e);
  ASSERT_TRUE(lm);
  runtime::ModelHold hold{*lm};
  Media m;
  m.kind = Media::Kind::image;
  runtime::ErrMsg de;
  auto direct = rig.eng->adapterRunVision(arena, req, **lm, m, nullptr, de);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), Err::Failed);
  EXPECT_EQ(de.msg, e.msg);
}

// Video files: the 200 MiB limit (exactly that size passes, one byte more is refused), a
// missing ffmpeg, and extraction errors; every extracted frame is one item. The video
// bytes are an untouched anonymous mapping.
TEST(AddonMedia, VideoFiles) {
  constexpr std::size_t kLimit = 209715200;
  void* map = mmap(nullptr, kLimit + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  struct Unmap {
    void* p;
    ~Unmap() { munmap(p, kLimit + 1); }
  } unmap{map};
  const auto* bytes = static_cast<const std::uint8_t*>(map);
  EXPECT_EQ(runtime::kMaxVideoBytes, kLimit);

  struct Case {
    std::string name;
    std::size_t size;
    bool ffmpeg;
    std::optional<Err> extract_err;  // none: two frames
    Err code;
    std::string text;  // empty: the request is answered
  };
  const Case cases[] = {
      {"at the limit", kLimit, true, std::nullopt, Err::Failed, ""},
      {"one byte over", kLimit + 1, true, std::nullopt, Err::Failed, "video_too_large: 209715201 bytes"},
      {"no ffmpeg", 16, false, std::nullopt, Err::Unavailable, "video_unavailable: ffmpeg not found"},
      {"no frames", 16, true, Err::NoFrames, Err::Failed, "video: NoFrames"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.fake->scriptText("v");
    runtime::VisionBackend& vb = rig.eng->mediaSteps().vision;
    vb.ffmpeg_available = [&c](const std::string& program) { return c.ffmpeg && program == "ffmpeg"; };
    vb.extract = [&c](runtime::Arena& arena, const std::string&,
                      std::span<const std::uint8_t>) -> Result<std::vector<media::video::Frame>> {
      if (c.extract_err) return fail(*c.extract_err);
      std::vector<media::video::Frame> frames;
      for (std::uint32_t k = 0; k < 2; ++k) {
        media::video::Frame f{.rgb = std::pmr::vector<std::uint32_t>(&arena)};
        f.width = 2;
        f.height = 1;
        f.rgb.assign({0x102030u + k, 0x405060u});
        frames.push_back(std::move(f));
      }
      return frames;
    };
    Media m;
    m.kind = Media::Kind::video_file;
    m.bytes = std::span<const std::uint8_t>(bytes, c.size);
    auto got = rig.direct(m);
    if (c.text.empty()) {
      ASSERT_TRUE(got.r) << c.name << ": " << got.msg;
      EXPECT_EQ(got.r->text, "v");
      const auto items = rig.fake->items();
      ASSERT_EQ(items.size(), 2u) << c.name;
      EXPECT_EQ(items[1].width, 2u);
      const std::uint8_t want[6] = {0x10, 0x20, 0x31, 0x40, 0x50, 0x60};
      EXPECT_EQ(std::memcmp(items[1].first, want, 6), 0);
      EXPECT_EQ(rig.fake->prompt(), std::string(kOpen) + std::string(kMark) + std::string(kMark) + "v" +
                                        std::string(kClose));
    } else {
      ASSERT_FALSE(got.r) << c.name;
      EXPECT_EQ(got.r.error(), c.code) << c.name;
      EXPECT_EQ(got.msg, c.text) << c.name;
      EXPECT_EQ(rig.fake->counts().eval_media, 0) << c.name;
    }
    rig.expectIdle(c.name);
  }
}

// ---- transcription ------------------------------------------------------------------------------

testsupport::WavBytes wavOf(std::size_t n, std::uint32_t rate = 16000) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(1000 + 37 * static_cast<int>(i % 50));
  return testsupport::wavFile({.rate = rate}, testsupport::pcm16(v));
}

struct Heard {
  Result<std::string> text;
  std::string msg;
};
Heard transcribe(RealEngine& eng, std::span<const std::uint8_t> wav, std::string_view prompt = {}) {
  std::pmr::monotonic_buffer_resource arena;
  runtime::ErrMsg e;
  auto r = eng.transcribeWav(arena, wav, prompt, e);
  if (!r) return {fail(r.error()), e.msg};
  return {std::string(*r), e.msg};
}

// The slots taken while the add-on evaluates the audio.
void recordGate(void* ctx) {
  auto* p = static_cast<std::pair<RealEngine*, std::size_t>*>(ctx);
  p->second = p->first->gateCount();
}

// The speech model ("speech" or "speech.gguf") on the add-on: its speech projector, one
// audio item at the projector's rate (a rate of 0 is 1 Hz), the prompt with the marker and
// the words, the add-on's transcript, inside one admission slot. A file declaring a rate
// outside 8-192 kHz is refused before it reaches the add-on.
TEST(AddonTranscribe, OnTheAddOn) {
  for (std::string name : {"speech", "speech.gguf"}) {
    Rig rig(RigOpts{.asr_model = name, .max_inflight = 1});
    rig.addModel("speech", {}, false);
    Rig::writeBytes(rig.dir.file("mmproj-qwen3-asr.gguf"), "speech projector");
    rig.fake->caps(1, 1, 16000, "<__media__>");
    rig.fake->scriptText("hi");
    std::pair<RealEngine*, std::size_t> gate{rig.eng.get(), 99};
    rig.fake->on_eval_media(&recordGate, &gate);
    auto heard = transcribe(*rig.eng, wavOf(3200), "names: <__media__>Orvandel");
    ASSERT_TRUE(heard.text) << name << ": " << heard.msg;
    EXPECT_EQ(*heard.text, "hi") << name;
    EXPECT_EQ(gate.second, 1u) << name;
    EXPECT_EQ(rig.fake->path(), rig.dir.file("mmproj-qwen3-asr.gguf")) << name;
    EXPECT_EQ(rig.fake->prompt(), std::string(kOpen) + std::string(kMark) + "names: Orvandel" + std::string(kClose));
    auto items = rig.fake->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, 1);
    EXPECT_EQ(items[0].width, 3200u);
    EXPECT_EQ(items[0].height, 0u);
    EXPECT_EQ(items[0].rgb_len, 0u);
    EXPECT_FLOAT_EQ(items[0].first_sample, 1000.0f / 32768.0f);
    rig.fake->on_eval_media(nullptr, nullptr);
    rig.expectIdle(name);
  }

  struct Case {
    std::string name;
    int rate;
    testsupport::WavBytes wav;
    std::string prompt;
    std::uint32_t samples;  // 0: refused
    std::string text;
  };
  const Case cases[] = {
      {"rate 0 is 1 Hz", 0, wavOf(32000), " \t\n", 2, ""},
      {"negative rate", -5, wavOf(32000), "", 2, ""},
      {"a few samples", 16000, wavOf(3), "", 3, ""},
      {"no samples", 16000, wavOf(0), "", 0, "invalid_request: audio too short to transcribe"},
      {"a file at 8 kHz", 16000, wavOf(80, 8000), "", 160, ""},
      {"a file at 1 Hz", 16000, wavOf(5120, 1), "", 0, "wav: sample rate 1 Hz is outside 8000-192000 Hz"},
      {"a file at 192001 Hz", 16000, wavOf(64, 192001), "", 0, "wav: sample rate 192001 Hz is outside 8000-192000 Hz"},
  };
  for (const Case& c : cases) {
    Rig rig(RigOpts{.asr_model = "speech"});
    rig.addModel("speech", {}, false);
    Rig::writeBytes(rig.dir.file("mmproj-qwen3-asr.gguf"), "speech projector");
    rig.fake->caps(1, 1, c.rate, "<__media__>");
    rig.fake->scriptText("ok");
    auto heard = transcribe(*rig.eng, c.wav, c.prompt);
    if (c.samples == 0) {
      ASSERT_FALSE(heard.text) << c.name;
      EXPECT_EQ(heard.text.error(), Err::Failed) << c.name;
      EXPECT_EQ(heard.msg, c.text) << c.name;
      EXPECT_EQ(rig.fake->counts().eval_media, 0) << c.name;
    } else {
      ASSERT_TRUE(heard.text) << c.name << ": " << heard.msg;
      EXPECT_EQ(*heard.text, "ok") << c.name;
      ASSERT_EQ(rig.fake->items().size(), 1u) << c.name;
      EXPECT_EQ(rig.fake->items()[0].width, c.samples) << c.name;
      EXPECT_EQ(rig.fake->prompt(), std::string(kOpen) + std::string(kMark) + std::string(kClose)) << c.name;
    }
    rig.expectIdle(c.name);
  }
}

// Failures of the add-on route are final, each with its words.
TEST(AddonTranscribe, FailureTable) {
  struct Case {
    std::string name;
    std::function<void(FakeCtl&)> setup;
    Err code;
    std::string text;
  };
  const Case cases[] = {
      {"no stream", [](FakeCtl& f) { f.fail(nullptr, "fake: busy", nullptr); }, Err::Overloaded,
       "gpu stream unavailable: fake: busy"},
      {"prefill refused", [](FakeCtl& f) { f.fail(nullptr, nullptr, "fake: audio refused"); }, Err::Failed,
       "gpu audio prefill failed: fake: audio refused"},
      {"decode refused", [](FakeCtl& f) { f.fail_eval_at(1, "fake: step refused"); }, Err::Failed,
       "gpu decode failed: fake: step refused"},
      {"projector refused", [](FakeCtl& f) { f.fail("fake: projector refused", nullptr, nullptr); }, Err::Failed,
       "gpu mmproj load: fake: projector refused"},
  };
  for (const Case& c : cases) {
    Rig rig(RigOpts{.asr_model = "speech"});
    rig.addModel("speech", {}, false);
    Rig::writeBytes(rig.dir.file("mmproj-qwen3-asr.gguf"), "speech projector");
    rig.fake->caps(1, 1, 16000, "<__media__>");
    c.setup(*rig.fake);
    auto heard = transcribe(*rig.eng, wavOf(1600));
    ASSERT_FALSE(heard.text) << c.name;
    EXPECT_EQ(heard.text.error(), c.code) << c.name;
    EXPECT_EQ(heard.msg, c.text) << c.name;
    rig.expectIdle(c.name);
  }
}

// An add-on projector without audio leaves the WAV to the CPU stack, whose slot is taken
// only after the add-on's was given back (one slot in all).
TEST(AddonTranscribe, FallsBackToTheCpuStack) {
  Rig rig(RigOpts{.asr_model = "speech", .max_inflight = 1, .max_tokens_cap = 2});
  ASSERT_TRUE(testsupport::generateDense(testsupport::DenseRecipe::narrow("qwen3asr")).write(rig.dir.file("speech.gguf")));
  auto proj = testsupport::AudioRecipe::tiny();
  proj.layers = 1;
  proj.out = 64;
  ASSERT_TRUE(testsupport::generateAudio(proj).write(rig.dir.file("mmproj-qwen3-asr.gguf")));
  std::size_t cpu_gate = 99;
  int cpu_runs = 0;
  rig.eng->asr_steps.generate = [&](const engine::dense::DenseModel&, std::span<const std::uint32_t> ids,
                                    std::span<const float>, std::uint32_t, std::span<const std::int32_t>,
                                    std::int32_t, const engine::sampler::Sampling&,
                                    const engine::runner::TokenSink*, engine::kv_cache::Kind,
                                    std::size_t) -> Result<engine::runner::GenOutput> {
    ++cpu_runs;
    cpu_gate = rig.eng->gateCount();
    engine::runner::GenOutput out;
    out.prompt_tokens = ids.size();
    return out;
  };
  auto heard = transcribe(*rig.eng, wavOf(3200));
  ASSERT_TRUE(heard.text) << heard.msg;
  EXPECT_EQ(cpu_runs, 1);
  EXPECT_EQ(cpu_gate, 1u);
  EXPECT_EQ(rig.fake->counts().media_open, 1);
  EXPECT_EQ(rig.fake->counts().eval_media, 0);
  rig.expectIdle("fallback");
}

// ---- chats with audio ------------------------------------------------------------------------------

std::string audioBody(std::span<const std::uint8_t> wav, std::string_view text = "what is said") {
  std::pmr::monotonic_buffer_resource a;
  auto enc = api::base64::encode(a, wav);
  EXPECT_TRUE(enc);
  return R"({"messages":[{"role":"user","content":[{"type":"text","text":")" + std::string(text) +
         R"("},{"type":"input_audio","input_audio":{"format":"wav","data":")" +
         std::string(enc ? std::string_view(*enc) : std::string_view{}) + R"("}}]}]})";
}

// Whether the route takes the model for one that hears audio itself.
bool hears(Rig& rig, const std::string& model = "g") {
  runtime::ErrMsg e;
  auto got = rig.eng->getOrLoad(model, e);
  EXPECT_TRUE(got) << e.msg;
  if (!got) return false;
  runtime::ModelHold hold{*got};
  return rig.eng->supportsAudioInput(**got, e);
}

// A projector that hears takes a chat's audio as one audio item of mono samples at its
// rate, with one marker before the user text, and the add-on's answer is the chat's,
// whole and streamed.
TEST(AddonMedia, ChatAudioOnTheAddOn) {
  for (const int rate : {16000, 8000}) {
    SCOPED_TRACE(rate);
    Rig rig;
    rig.fake->caps(1, 1, rate, "<__media__>");
    EXPECT_TRUE(hears(rig));
    rig.fake->scriptText("heard");
    auto got = rig.chat(audioBody(wavOf(3200), "what is <__media__>said"));
    ASSERT_TRUE(got.r) << got.msg;
    EXPECT_EQ(got.r->text, "heard");
    EXPECT_EQ(got.r->finish_reason, "stop");
    EXPECT_EQ(got.r->backend, "cuda");
    const std::string prompt = rig.fake->prompt();
    EXPECT_EQ(prompt, std::string(kOpen) + std::string(kMark) + "what is said" + std::string(kClose));
    EXPECT_EQ(got.r->prompt_tokens, prompt.size() - kMark.size() + 4);
    const auto items = rig.fake->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, 1);
    EXPECT_EQ(items[0].width, 3200u * static_cast<std::uint32_t>(rate) / 16000u);
    EXPECT_EQ(items[0].height, 0u);
    EXPECT_EQ(items[0].rgb_len, 0u);
    if (rate == 16000) {
      EXPECT_FLOAT_EQ(items[0].first_sample, 1000.0f / 32768.0f);
    }
    EXPECT_EQ(rig.fake->counts().media_open, 1);
    rig.expectIdle("whole");

    Pieces pieces;
    runtime::StreamSink sink{&pieces, &Pieces::on, nullptr};
    rig.fake->scriptText("again");
    auto streamed = rig.chat(audioBody(wavOf(1600)), "g", 8, &sink);
    ASSERT_TRUE(streamed.r) << streamed.msg;
    EXPECT_EQ(pieces.text, "again");
    EXPECT_EQ(streamed.r->text, "again");
    EXPECT_EQ(rig.fake->counts().media_open, 1);  // the projector stays with the model
    rig.expectIdle("streamed");
  }
}

// A clip whose prompt does not fit max-context is refused with the clip's length and about
// how long a clip fits, scaled by the clip's share of the add-on's own count.
TEST(AddonMedia, ChatAudioTooLongSaysWhatFits) {
  std::size_t n_past = 0;
  {
    Rig rig;
    rig.fake->caps(1, 1, 16000, "<__media__>");
    auto got = rig.chat(audioBody(wavOf(160000)));
    ASSERT_TRUE(got.r) << got.msg;
    n_past = got.r->prompt_tokens;
  }
  Rig rig(RigOpts{.max_context = n_past / 2});
  rig.fake->caps(1, 1, 16000, "<__media__>");
  auto got = rig.chat(audioBody(wavOf(160000)));
  ASSERT_FALSE(got.r);
  EXPECT_EQ(got.r.error(), Err::Failed);
  const std::size_t fits = 10 * (n_past / 2) / n_past;
  EXPECT_EQ(got.msg, "context_length_exceeded: multimodal prompt is " + std::to_string(n_past) +
                         " tokens (a clip of 10.0 s; max-context " + std::to_string(n_past / 2) + " fits about " +
                         std::to_string(fits) + " s of audio; send a shorter clip)");
  rig.expectIdle("too long");
}

// An add-on that cannot hear the chat's audio (no media entry points, no projector file,
// a projector without audio) does not count as hearing it, and its refusal is the
// request's fault in words that name the requested model and no other; undecodable
// audio never reaches the add-on.
TEST(AddonMedia, ChatAudioRefusals) {
  const testsupport::Bytes not_wave = {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v', 'e'};
  struct Case {
    std::string name;
    std::string variant;
    std::function<void(Rig&)> setup;
    std::string model;
    testsupport::Bytes wav;
    bool hears;
    std::string text;
  };
  const Case cases[] = {
      {"text-only add-on", "gpu_abi1", [](Rig&) {}, "g", wavOf(3200), false,
       "invalid_request: model 'g' cannot take audio input (the GPU add-on has no media entry points)"},
      {"no projector file", "gpu_abi2", [](Rig& r) { r.addModel("n", {}, false); }, "n", wavOf(3200), false,
       "invalid_request: model 'n' cannot take audio input (no mmproj file beside it)"},
      {"projector without audio", "gpu_abi2", [](Rig& r) { r.fake->caps(1, 0, 16000, "<__media__>"); }, "g",
       wavOf(3200), false, "invalid_request: model 'g' cannot take audio input (its mmproj has no audio support)"},
      {"not a WAV", "gpu_abi2", [](Rig& r) { r.fake->caps(1, 1, 16000, "<__media__>"); }, "g", not_wave, true,
       "invalid_request: input_audio: not a decodable WAV (NotWave (not a RIFF WAVE file: FLAC, OGG, MP3 and other "
       "formats are not read; send WAV with PCM or float samples))"},
      {"no samples", "gpu_abi2", [](Rig& r) { r.fake->caps(1, 1, 16000, "<__media__>"); }, "g", wavOf(0), true,
       "invalid_request: input_audio: the WAV holds no samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(RigOpts{.variant = c.variant});
    c.setup(rig);
    EXPECT_EQ(hears(rig, c.model), c.hears);
    auto got = rig.chat(audioBody(c.wav), c.model);
    ASSERT_FALSE(got.r);
    EXPECT_EQ(got.r.error(), Err::Failed);
    EXPECT_EQ(got.msg, c.text);
    EXPECT_EQ(got.msg.find("gemma"), std::string::npos);
    EXPECT_EQ(rig.fake->counts().eval_media, 0);
    EXPECT_EQ(rig.eng->gateCount(), 0u);
    EXPECT_EQ(rig.fake->open_streams(), 0);
  }
}

}  // namespace
