// ctest-labels: asan
// The Gemma4 media run on tiny generated models with a unified projector: where the media
// lands in the rendered prompt and what is fed (recorded through the feed seam), the
// prompt count, the context cap, the generation loop's endings, a departed client, and
// the admission slot and model reference given back on every error path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "api/base64.h"
#include "api/jsonutil.h"
#include "engine/gemma4/fwd.h"
#include "engine/sampler.h"
#include "env.h"
#include "runtime/gemma4_media_fixture.h"
#include "runtime/prompts/gemma4_template.h"
#include "support/budget_resource.h"
#include "support/env_set.h"
#include "support/image_enc.h"
#include "support/wav_writer.h"
#include "tokenizer/mod.h"

namespace {

namespace g4 = engine::gemma4_dense;
namespace json = api::jsonutil;
using g4mfix::kId;
using g4mfix::Rig;
using runtime::ErrMsg;
using runtime::G4Fed;
using runtime::GenRequest;
using runtime::GenResult;
using runtime::Media;
using How = G4Fed::How;

constexpr std::uint32_t kImgBegin = 56, kImgEnd = 57, kAudBegin = 58, kAudEnd = 59;

testsupport::Bytes picture(int w, int h) {
  testsupport::Bytes px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : (i * 7) & 0xFF);
  return testsupport::encodePng(w, h, px);
}
const testsupport::Bytes& smallPicture() {  // 49 soft tokens
  static const testsupport::Bytes b = picture(304, 304);
  return b;
}
std::vector<std::uint8_t> tone(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(6000.0 * std::sin(0.2 * double(i)));
  return testsupport::wavFile({}, testsupport::pcm16(s));
}

// The tiny model's vocabulary with the media markers, optionally without some tokens; with
// ple, per-layer inputs (the model is then prompted without the empty thought block).
// dim: the model width (192 has no int8 packs).
const testsupport::GenModel& markedModel(std::vector<std::string> without = {}, bool ple = false,
                                         std::uint32_t dim = 256) {
  static std::map<std::tuple<std::vector<std::string>, bool, std::uint32_t>, testsupport::GenModel> made;
  auto it = made.find({without, ple, dim});
  if (it == made.end()) {
    auto r = testsupport::Gemma4Recipe::tiny();
    r.media_markers = true;
    r.without = without;
    r.dim = dim;
    if (ple) r.ple_dim = 64;
    it = made.emplace(std::make_tuple(without, ple, dim), testsupport::generateGemma4(r)).first;
  }
  return it->second;
}

// A rig with the marked model and a unified projector of its width.
struct RunRig : Rig {
  explicit RunRig(std::vector<std::string> without = {}, const std::function<void(runtime::RealEngineConfig&)>& tune = {},
                  bool ple = false, std::uint32_t dim = 256)
      : Rig(&g4mfix::unified(dim, 8), {kId}, &markedModel(std::move(without), ple, dim), tune) {}

  GenRequest request(const std::string& body, std::size_t max_tokens = 4) {
    GenRequest req;
    req.model = kId;
    auto v = json::parse(arena, body);
    EXPECT_TRUE(v.has_value()) << body;
    req.raw = *v;
    req.max_tokens = max_tokens;
    return req;
  }
  Result<GenResult> runMedia(const GenRequest& req, const Media& media, std::vector<G4Fed>* feeds = nullptr,
                             const runtime::StreamSink* sink = nullptr) {
    runtime::testing::g4RecordFeeds(feeds);
    auto r = eng->gemma4MediaRun(arena, req, *lm, media, sink, e);
    runtime::testing::g4RecordFeeds(nullptr);
    return r;
  }
  // The rendered ids of a request as the run renders them.
  std::vector<std::uint32_t> rendered(const GenRequest& req) {
    auto msgs = json::get(req.raw, "messages");
    auto ids = runtime::renderGemma4Native(arena, *lm->tok, msgs ? msgs->items() : std::span<const json::Value>(), {},
                                           false, lm->template_ == runtime::ChatTemplate::gemma4);
    EXPECT_TRUE(ids.has_value());
    return ids ? *ids : std::vector<std::uint32_t>{};
  }
  ErrMsg e;
};

Media imageMedia(const testsupport::Bytes& b) {
  Media m;
  m.kind = Media::Kind::image;
  m.bytes = b;
  return m;
}

std::string userWith(const std::string& text, const std::string& part) {
  return R"({"messages":[{"role":"user","content":[{"type":"text","text":")" + text + R"("},)" + part + "]}]}";
}
const std::string kImagePart = R"({"type":"image_url","image_url":{"url":"x"}})";
const std::string kVideoPart = R"({"type":"video","video":["a","b","c"]})";
const std::string kAudioPart = R"({"type":"input_audio","input_audio":{"data":"","format":"wav"}})";

// The ids the seam saw, with each span or audio row as a sentinel.
constexpr std::uint32_t kRows = 0xFFFFFFFFu;
std::vector<std::uint32_t> fedIds(const std::vector<G4Fed>& f) {
  std::vector<std::uint32_t> out;
  for (const G4Fed& x : f) out.push_back(x.how == How::span || x.how == How::embed ? kRows : x.id);
  return out;
}

// ---- the splice ----------------------------------------------------------------------------

// An image placeholder is replaced by the picture between its markers and is itself not
// fed; the prompt count is P + soft tokens + 2 + tail. With and without per-layer inputs,
// with packs (dim 256) and without (dim 192).
class G4MediaRunModels : public ::testing::TestWithParam<std::tuple<bool, std::uint32_t>> {};
INSTANTIATE_TEST_SUITE_P(Variants, G4MediaRunModels,
                         ::testing::Values(std::tuple{false, 256u}, std::tuple{true, 256u}, std::tuple{false, 192u}));

TEST_P(G4MediaRunModels, ImagePlaceholderIsReplaced) {
  const auto [ple, dim] = GetParam();
  RunRig rig({}, [](runtime::RealEngineConfig& c) { c.max_tokens_cap = 0; }, ple, dim);  // a budget of 0
  EXPECT_EQ(rig.lm->g4->packs != nullptr, dim == 256);
  auto req = rig.request(userWith("hello world", kImagePart), 0);
  const auto ids = rig.rendered(req);
  const auto at = std::find(ids.begin(), ids.end(), 53u);
  ASSERT_NE(at, ids.end());
  const std::size_t P = static_cast<std::size_t>(at - ids.begin());
  std::vector<G4Fed> feeds;
  auto r = rig.runMedia(req, imageMedia(smallPicture()), &feeds);
  ASSERT_TRUE(r.has_value()) << rig.e.msg;
  std::vector<std::uint32_t> want(ids.begin(), at);
  want.insert(want.end(), {kImgBegin, kRows, kImgEnd});
  want.insert(want.end(), at + 1, ids.end());
  EXPECT_EQ(fedIds(feeds), want);
  const auto span = std::find_if(feeds.begin(), feeds.end(), [](const G4Fed& f) { return f.how == How::span; });
  ASSERT_NE(span, feeds.end());
  EXPECT_EQ(span->count, 49u);
  EXPECT_EQ(r->prompt_tokens, P + 49 + 2 + (ids.size() - P - 1));
  EXPECT_TRUE(feeds.back().logits);
  EXPECT_EQ(std::count_if(feeds.begin(), feeds.end(), [](const G4Fed& f) { return f.logits; }), 1);
  // max_tokens 0: the prompt was fed, nothing generated.
  EXPECT_EQ(r->text, "");
  EXPECT_EQ(r->finish_reason, "length");
  EXPECT_EQ(r->completion_tokens, 0u);
  EXPECT_EQ(r->backend, "cpu");
}

// Without "<|video|>" in the vocabulary three frames land right after "<|turn>" + "user\n"
// as three marker pairs; with neither a placeholder nor a user turn they go at the end and
// the last end marker computes the logits the first sample reads.
TEST(G4MediaRun, FramesAfterTheUserTurnOrAtTheEnd) {
  Media fr;
  fr.kind = Media::Kind::video_frames;
  for (int i = 0; i < 3; ++i) fr.frames.emplace_back(smallPicture());
  {
    RunRig rig({"<|video|>"});
    auto req = rig.request(userWith("hello", kVideoPart), 1);
    const auto ids = rig.rendered(req);
    auto user = rig.lm->tok->encode("user\n");
    ASSERT_TRUE(user.has_value());
    const std::size_t P = 2 + user->size();  // <bos> <|turn> user \n
    ASSERT_EQ(ids[1], 105u);
    std::vector<G4Fed> feeds;
    auto r = rig.runMedia(req, fr, &feeds);
    ASSERT_TRUE(r.has_value()) << rig.e.msg;
    std::vector<std::uint32_t> want(ids.begin(), ids.begin() + P);
    for (int i = 0; i < 3; ++i) want.insert(want.end(), {kImgBegin, kRows, kImgEnd});
    want.insert(want.end(), ids.begin() + P, ids.end());
    EXPECT_EQ(fedIds(feeds), want);
    EXPECT_EQ(r->prompt_tokens, ids.size() + 3 * 49 + 6);
  }
  {
    RunRig rig;
    // A system turn only: no placeholder, no user turn, so the media go at the end.
    auto req = rig.request(R"({"messages":[{"role":"system","content":"hello"}],"temperature":0})", 1);
    const auto ids = rig.rendered(req);
    std::vector<G4Fed> feeds;
    auto r = rig.runMedia(req, imageMedia(smallPicture()), &feeds);
    ASSERT_TRUE(r.has_value()) << rig.e.msg;
    std::vector<std::uint32_t> want = ids;
    want.insert(want.end(), {kImgBegin, kRows, kImgEnd});
    EXPECT_EQ(fedIds(feeds), want);
    ASSERT_TRUE(feeds.back().logits);

    // The same sequence by hand: the first token is the arg-max of the end marker's logits.
    auto proj = rig.eng->g4MediaProjector(rig.arena, *rig.lm, rig.e);
    ASSERT_TRUE(proj.has_value());
    auto enc = rig.eng->gemma4MediaEncode(rig.arena, *rig.lm, **proj, imageMedia(smallPicture()), rig.e);
    ASSERT_TRUE(enc.has_value());
    g4::Gemma4Model& m = *rig.lm->g4;
    auto fwd = g4::Fwd::init(m);
    auto cache = g4::KvCache::init(m, 128);
    ASSERT_TRUE(fwd && cache);
    std::vector<float> logits(m.vocab);
    for (std::uint32_t id : ids) fwd->step(*cache, id, {});
    fwd->step(*cache, kImgBegin, {});
    ASSERT_TRUE(fwd->stepSpan(*cache, enc->items[0]).has_value());
    fwd->step(*cache, kImgEnd, logits);
    const std::uint32_t first = static_cast<std::uint32_t>(engine::sampler::argmax(logits));
    const bool stop = std::find(rig.lm->end_of_turn.begin(), rig.lm->end_of_turn.end(), first) !=
                          rig.lm->end_of_turn.end() ||
                      static_cast<std::int64_t>(first) == rig.lm->eos;
    if (stop) {
      EXPECT_EQ(r->finish_reason, "stop");
      EXPECT_EQ(r->completion_tokens, 0u);
    } else {
      const std::uint32_t one[1] = {first};
      EXPECT_EQ(r->text, rig.lm->tok->decode(one));
      EXPECT_EQ(r->completion_tokens, 1u);
    }
  }
}

// Audio rows are fed one at a time between the audio markers after a replaced "<|audio|>".
TEST(G4MediaRun, AudioRowsOneByOne) {
  RunRig rig;
  auto req = rig.request(userWith("hello", kAudioPart), 1);
  const auto ids = rig.rendered(req);
  const auto wav = tone(641);  // 2 soft tokens
  Media a;
  a.kind = Media::Kind::audio;
  a.bytes = wav;
  std::vector<G4Fed> feeds;
  auto r = rig.runMedia(req, a, &feeds);
  ASSERT_TRUE(r.has_value()) << rig.e.msg;
  const auto at = std::find(ids.begin(), ids.end(), 54u);
  ASSERT_NE(at, ids.end());
  std::vector<std::uint32_t> want(ids.begin(), at);
  want.insert(want.end(), {kAudBegin, kRows, kRows, kAudEnd});
  want.insert(want.end(), at + 1, ids.end());
  EXPECT_EQ(fedIds(feeds), want);
  EXPECT_EQ(std::count_if(feeds.begin(), feeds.end(), [](const G4Fed& f) { return f.how == How::embed; }), 2);
  EXPECT_EQ(r->prompt_tokens, ids.size() - 1 + 2 + 2);
}

// A clip's soft tokens (one per 640 samples) are counted from its WAV header before
// anything is encoded: the longest clip whose prompt stays under the context runs, and
// one sample more is refused without the request arena ever holding its samples (no
// decoding, no encoder, no cache).
TEST(G4MediaRun, AudioWeighedAgainstTheContextBeforeEncoding) {
  constexpr std::size_t kCap = 96;
  RunRig rig({}, [](runtime::RealEngineConfig& c) { c.max_context = kCap; });
  auto req = rig.request(userWith("hello", kAudioPart), 1);
  // The prompt without the placeholder the clip replaces, and the clip's two markers.
  const std::size_t others = rig.rendered(req).size() - 1 + 2;
  const std::size_t fit = kCap - 1 - others;
  const auto under = tone(fit * 640), over = tone(fit * 640 + 1);
  auto run = [&](const std::vector<std::uint8_t>& wav, testsupport::BudgetResource& arena, std::vector<G4Fed>* feeds) {
    Media a;
    a.kind = Media::Kind::audio;
    a.bytes = wav;
    runtime::testing::g4RecordFeeds(feeds);
    auto r = rig.eng->gemma4MediaRun(arena, req, *rig.lm, a, nullptr, rig.e);
    runtime::testing::g4RecordFeeds(nullptr);
    return r;
  };
  const std::size_t samples_bytes = fit * 640 * sizeof(float);
  {
    testsupport::BudgetResource arena;
    auto r = run(under, arena, nullptr);
    ASSERT_TRUE(r.has_value()) << rig.e.msg;
    EXPECT_EQ(r->prompt_tokens, kCap - 1);
    EXPECT_GE(arena.peak(), samples_bytes);
  }
  testsupport::BudgetResource arena;
  std::vector<G4Fed> feeds;
  const std::size_t caches = runtime::testing::g4MediaCaches();
  auto r = run(over, arena, &feeds);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Err::Failed);
  EXPECT_EQ(rig.e.msg, "context_length_exceeded: the audio is " + std::to_string(fit + 1) +
                           " soft tokens (25 a second), which with the prompt's other " + std::to_string(others) +
                           " tokens reach max-context 96; about " + std::to_string(fit / 25) +
                           " s of audio fits, send a shorter clip");
  EXPECT_LT(arena.peak(), samples_bytes / 4);
  EXPECT_TRUE(feeds.empty());
  EXPECT_EQ(runtime::testing::g4MediaCaches(), caches);
  EXPECT_EQ(rig.eng->gateCount(), 0u);
}

// Every media item of a request, sent through the engine: two pictures and a clip between
// them each land at their own placeholder, in order.
TEST(G4MediaRun, EveryItemAtItsOwnPlaceholder) {
  RunRig rig;
  auto b64 = [&](std::span<const std::uint8_t> bytes) {
    auto t = api::base64::encode(rig.arena, bytes);
    EXPECT_TRUE(t.has_value());
    return std::string(*t);
  };
  const std::string image = R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
                            b64(smallPicture()) + R"("}})";
  const auto wav = tone(641);  // 2 soft tokens
  const std::string audio = R"({"type":"input_audio","input_audio":{"data":")" + b64(wav) + R"(","format":"wav"}})";
  const std::string body = R"({"messages":[{"role":"user","content":[{"type":"text","text":"look"},)" + image +
                           R"(,{"type":"text","text":"then listen"},)" + audio + "]},"
                           R"({"role":"assistant","content":"ok"},{"role":"user","content":[)" + image + "]}]}";
  GenRequest req = rig.request(body, 1);
  const auto ids = rig.rendered(req);
  ASSERT_EQ(std::count(ids.begin(), ids.end(), 53u), 2);
  ASSERT_EQ(std::count(ids.begin(), ids.end(), 54u), 1);
  std::vector<std::uint32_t> want;
  for (std::uint32_t id : ids) {
    if (id == 53u) {
      want.insert(want.end(), {kImgBegin, kRows, kImgEnd});
    } else if (id == 54u) {
      want.insert(want.end(), {kAudBegin, kRows, kRows, kAudEnd});
    } else {
      want.push_back(id);
    }
  }
  std::vector<G4Fed> feeds;
  runtime::testing::g4RecordFeeds(&feeds);
  auto r = rig.eng->run(rig.arena, req, nullptr, rig.e);
  runtime::testing::g4RecordFeeds(nullptr);
  ASSERT_TRUE(r.has_value()) << rig.e.msg;
  EXPECT_EQ(fedIds(feeds), want);
  EXPECT_EQ(r->prompt_tokens, ids.size() - 3 + 2 * (49 + 2) + (2 + 2));
  EXPECT_EQ(std::count_if(feeds.begin(), feeds.end(), [](const G4Fed& f) { return f.logits; }), 1);
  EXPECT_TRUE(feeds.back().logits);
  EXPECT_EQ(rig.eng->gateCount(), 0u);
}

// A prefix of 7 ids is stepped, one of 8 goes through the batched prefill (the model has
// packs); on a model with per-layer inputs a prompt of 20 ids with a 49-token picture
// counts 70, and a context cap of 64 refuses it before any cache is allocated.
TEST(G4MediaRun, PrefixFeedingPromptCountAndContextCap) {
  {
    RunRig rig;
    ASSERT_TRUE(rig.lm->g4->packs);
    const std::string image_only = R"({"messages":[{"role":"user","content":[)" + kImagePart + "]}]}";
    for (const auto& [want_p, body] : {std::pair{7u, image_only}, std::pair{8u, userWith("a", kImagePart)}}) {
      SCOPED_TRACE(want_p);
      auto req = rig.request(body, 1);
      const auto ids = rig.rendered(req);
      const std::size_t P = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), 53u) - ids.begin());
      ASSERT_EQ(P, want_p) << ::testing::PrintToString(ids);
      std::vector<G4Fed> feeds;
      auto r = rig.runMedia(req, imageMedia(smallPicture()), &feeds);
      ASSERT_TRUE(r.has_value()) << rig.e.msg;
      for (std::size_t i = 0; i < P; ++i) EXPECT_EQ(feeds[i].how, want_p == 8 ? How::prefill : How::step) << i;
    }
  }
  const std::string body = userWith("a a a", kImagePart);
  {
    RunRig rig({}, {}, /*ple=*/true);
    auto req = rig.request(body, 1);
    ASSERT_EQ(rig.rendered(req).size(), 20u) << ::testing::PrintToString(rig.rendered(req));
    auto r = rig.runMedia(req, imageMedia(smallPicture()));
    ASSERT_TRUE(r.has_value()) << rig.e.msg;
    EXPECT_EQ(r->prompt_tokens, 70u);
  }
  for (std::size_t cap : {64u, 70u, 71u}) {
    SCOPED_TRACE(cap);
    RunRig rig({}, [cap](runtime::RealEngineConfig& c) { c.max_context = cap; }, /*ple=*/true);
    const std::size_t caches = runtime::testing::g4MediaCaches();
    auto r = rig.runMedia(rig.request(body, 4), imageMedia(smallPicture()));
    if (cap <= 70) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Err::Failed);
      EXPECT_EQ(rig.e.msg, "context_length_exceeded: multimodal prompt is 70 tokens");
      EXPECT_EQ(runtime::testing::g4MediaCaches(), caches);
    } else {
      // Below the cap the budget is cut to what is left.
      ASSERT_TRUE(r.has_value()) << rig.e.msg;
      EXPECT_LE(r->completion_tokens, 1u);
    }
    EXPECT_EQ(rig.eng->gateCount(), 0u);
  }
}

// ---- the generation loop ---------------------------------------------------------------------

struct Collect {
  std::string text;
  int left = 1 << 30;  // pieces taken before the receiver goes away
  static bool onToken(void* c, std::string_view p) {
    auto* s = static_cast<Collect*>(c);
    if (s->left-- <= 0) return false;
    s->text.append(p);
    return true;
  }
};

// A client watch that reports the client gone from its n-th question on.
struct GoneAfter {
  int asked = 0, n;
  static bool gone(void* c) {
    auto* g = static_cast<GoneAfter*>(c);
    return ++g->asked >= g->n;
  }
};

TEST(G4MediaRun, LoopEndings) {
  RunRig rig;
  const std::uint32_t hello = *rig.lm->tok->vocab.id("\xE2\x96\x81hello");
  auto forced = [&](std::uint32_t id, const std::string& extra) {
    return userWith("hello", kImagePart).insert(1, R"("temperature":0,"logit_bias":{")" + std::to_string(id) +
                                                     R"(":100},)" + extra);
  };
  {
    SCOPED_TRACE("end of turn");
    auto r = rig.runMedia(rig.request(forced(106, ""), 8), imageMedia(smallPicture()));
    ASSERT_TRUE(r.has_value()) << rig.e.msg;
    EXPECT_EQ(r->finish_reason, "stop");
    EXPECT_EQ(r->text, "");
    EXPECT_EQ(r->completion_tokens, 0u);
  }
  {
    SCOPED_TRACE("length, streamed");
    Collect c;
    runtime::StreamSink sink{&c, &Collect::onToken};
    auto r = rig.runMedia(rig.request(forced(hello, ""), 3), imageMedia(smallPicture()), nullptr, &sink);
    ASSERT_TRUE(r.has_value()) << rig.e.msg;
    EXPECT_EQ(r->finish_reason, "length");
    EXPECT_EQ(r->text, " hello hello hello");
    EXPECT_EQ(c.text, r->text);
    EXPECT_EQ(r->completion_tokens, 3u);
  }
  // Stop strings: inside one piece the piece is cut before the match; across two pieces
  // the earlier piece stays whole and nothing of the later one is kept.
  for (const auto& [stop, text] : {std::pair{"ll", " he"}, std::pair{"lo h", " hello"}}) {
    SCOPED_TRACE(stop);
    auto r = rig.runMedia(rig.request(forced(hello, R"("stop":[")" + std::string(stop) + R"("],)"), 8),
                          imageMedia(smallPicture()));
    ASSERT_TRUE(r.has_value()) << rig.e.msg;
    EXPECT_EQ(r->finish_reason, "stop");
    EXPECT_EQ(r->text, text);
  }
  {
    SCOPED_TRACE("thinking on");
    auto r = rig.runMedia(rig.request(forced(hello, R"("thinking":true,)"), 2), imageMedia(smallPicture()));
    ASSERT_TRUE(r.has_value()) << rig.e.msg;
    EXPECT_EQ(r->reasoning, "");
    EXPECT_EQ(r->text, " hello hello");
  }
}

// A receiver that goes away stops the run unless the engine continues after disconnects:
// a client noticed gone before the tail leaves the tail unfed.
TEST(G4MediaRun, DepartedClient) {
  for (bool carry_on : {false, true}) {
    SCOPED_TRACE(carry_on ? "continue after disconnect" : "cancel on disconnect");
    RunRig rig({}, [&](runtime::RealEngineConfig& c) { c.continue_after_disconnect = carry_on; });
    const std::uint32_t hello = *rig.lm->tok->vocab.id("\xE2\x96\x81hello");
    auto req = rig.request(userWith("hello", kImagePart).insert(1, R"("temperature":0,"logit_bias":{")" +
                                                                       std::to_string(hello) + R"(":100},)"),
                           4);
    GoneAfter g{0, 3};  // asked before the prefix, the item, then gone before the tail
    req.watch = runtime::ClientWatch{&g, &GoneAfter::gone};
    Collect c;
    c.left = 1;
    runtime::StreamSink sink{&c, &Collect::onToken};
    std::vector<G4Fed> feeds;
    auto r = rig.runMedia(req, imageMedia(smallPicture()), &feeds, &sink);
    ASSERT_TRUE(r.has_value()) << rig.e.msg;
    const auto ids = rig.rendered(req);
    const std::size_t P = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), 53u) - ids.begin());
    if (carry_on) {
      EXPECT_EQ(feeds.size(), ids.size() + 2);  // the whole prompt
      EXPECT_EQ(r->text, " hello hello hello hello");
      EXPECT_EQ(r->finish_reason, "length");
    } else {
      EXPECT_EQ(feeds.size(), P + 3);  // no tail
      EXPECT_EQ(r->text, "");
      EXPECT_EQ(r->finish_reason, "stop");
      EXPECT_TRUE(r->client_left);
    }
  }
}

// ---- failures give everything back ----------------------------------------------------------------

TEST(G4MediaRun, ErrorPathsReleaseSlotAndModel) {
  const testsupport::Bytes text_bytes = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  struct Case {
    std::string name;
    std::function<void(RunRig&)> arrange;
    Media media;
    Err err;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"no projector", [](RunRig& r) { std::remove(r.dir.file(kId + "-mmproj.gguf").c_str()); },
       imageMedia(smallPicture()), Err::Unavailable, "no media projector for 'g4-tiny'"},
      {"undecodable picture", [](RunRig&) {}, imageMedia(text_bytes), Err::Failed, ""},
      {"span buffers", [](RunRig&) { g4::testing::failNextSpanAlloc(); }, imageMedia(smallPicture()),
       Err::OutOfMemory, ""},
      {"prefill buffers", [](RunRig&) { g4::testing::failNextPrefillAlloc(); }, imageMedia(smallPicture()),
       Err::OutOfMemory, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRig rig;
    c.arrange(rig);
    // Through the route, which holds the model reference for the run.
    const std::string body = R"({"model":"g4-tiny","messages":[{"role":"user","content":[{"type":"text","text":"hello there friend, the weather in Paris is the answer"},{"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
                             std::string(*api::base64::encode(rig.arena, c.media.bytes)) + R"("}}]}]})";
    auto req = rig.request(body, 2);
    const std::uint32_t refs = rig.lm->refs.load();
    auto r = rig.eng->run(rig.arena, req, nullptr, rig.e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.err) << rig.e.msg;
    if (!c.words.empty()) {
      EXPECT_EQ(rig.e.msg, c.words);
    }
    EXPECT_EQ(rig.eng->gateCount(), 0u);
    EXPECT_EQ(rig.lm->refs.load(), refs);
  }
  // The whole road answers too, and gives everything back.
  RunRig rig;
  const std::string body = R"({"model":"g4-tiny","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
                           std::string(*api::base64::encode(rig.arena, smallPicture())) + R"("}}]}]})";
  const std::uint32_t refs = rig.lm->refs.load();
  auto r = rig.eng->run(rig.arena, rig.request(body, 2), nullptr, rig.e);
  ASSERT_TRUE(r.has_value()) << rig.e.msg;
  EXPECT_EQ(rig.eng->gateCount(), 0u);
  EXPECT_EQ(rig.lm->refs.load(), refs);
}

// A projector whose soft tokens are not as wide as the text model (128 or 512 beside 256,
// in the unified form, in the vision tower or in the audio tower alone) is refused when it
// loads, for pictures and audio alike, with both widths named: no row is read at the wrong
// width, nothing is kept with the model, its file is not left mapped, no cache was built,
// and the slot and the reference are given back. The next request tries again and is
// refused the same way.
TEST(G4MediaRun, ProjectorOfAnotherWidthIsRefused) {
  auto towers = [](std::uint32_t vision_w, std::uint32_t audio_w) {
    auto v = g4mfix::visionRecipe();
    v.out_dim = vision_w;
    auto a = testsupport::AudioTowerRecipe::tiny();
    a.out_dim = audio_w;
    a.projection_dim = audio_w;
    return testsupport::generateMediaTowers(v, a);
  };
  const testsupport::GenModel towers128 = towers(128, 128), audio512 = towers(256, 512);
  struct Case {
    std::string name;
    const testsupport::GenModel* proj;
    std::string words;
  };
  const std::string pre = "gemma media projector g4-tiny: ";
  const std::vector<Case> cases = {
      {"unified 128", &g4mfix::unified(128, 8), pre + "projector width 128 does not match the model width 256"},
      {"unified 512", &g4mfix::unified(512, 8), pre + "projector width 512 does not match the model width 256"},
      {"towered 128", &towers128, pre + "projector width 128 does not match the model width 256"},
      {"audio tower 512", &audio512, pre + "audio tower width 512 does not match the model width 256"},
  };
  auto mapped = [] {
    std::ifstream in("/proc/self/maps");
    std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return maps.find("g4-tiny-mmproj.gguf") != std::string::npos;
  };
  const std::string audio_part = R"({"type":"input_audio","input_audio":{"format":"wav","data":")";
  const std::string image_part = R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)";
  for (const Case& c : cases) {
    for (const bool is_audio : {true, false}) {
      SCOPED_TRACE(c.name + (is_audio ? ", audio" : ", picture"));
      Rig rig(c.proj, {kId}, &markedModel());
      ASSERT_NE(rig.lm, nullptr);
      ASSERT_EQ(rig.lm->g4->dim, 256u);
      std::pmr::monotonic_buffer_resource arena;
      const std::string data(is_audio ? *api::base64::encode(arena, tone(24000))
                                      : *api::base64::encode(arena, smallPicture()));
      const std::string body =
          R"({"model":"g4-tiny","messages":[{"role":"user","content":[{"type":"text","text":"what is this"},)" +
          (is_audio ? audio_part : image_part) + data + R"("}}]}]})";
      auto raw = json::parse(arena, body);
      ASSERT_TRUE(raw.has_value());
      GenRequest req;
      req.model = kId;
      req.raw = *raw;
      req.max_tokens = 2;
      const std::size_t bytes0 = rig.lm->bytes;
      const std::uint32_t refs = rig.lm->refs.load();
      const std::size_t caches = runtime::testing::g4MediaCaches();
      for (int attempt = 0; attempt < 2; ++attempt) {
        ErrMsg e;
        auto r = rig.eng->run(arena, req, nullptr, e);
        ASSERT_FALSE(r.has_value()) << "attempt " << attempt << " answered: " << r->text;
        EXPECT_EQ(r.error(), Err::Unavailable);
        EXPECT_EQ(e.msg, c.words);
        EXPECT_TRUE(rig.lm->g4_media == nullptr);
        EXPECT_EQ(rig.lm->bytes, bytes0);
        EXPECT_FALSE(mapped());
        EXPECT_EQ(runtime::testing::g4MediaCaches(), caches);
        EXPECT_EQ(rig.eng->gateCount(), 0u);
        EXPECT_EQ(rig.lm->refs.load(), refs);
      }
      // The model does not take audio itself then, and says why.
      ErrMsg e;
      EXPECT_FALSE(rig.eng->supportsAudioInput(*rig.lm, e));
      EXPECT_EQ(e.msg, c.words);
    }
  }
}

}  // namespace
