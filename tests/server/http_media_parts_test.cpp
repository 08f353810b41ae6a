// ctest-labels: asan
// Chat content parts over the wire, on a tiny generated Gemma4 model with a unified
// projector (pictures and audio): every media part is used where it stands in the prompt
// or answered 400 naming it, audio is read as WAV only, and a clip is weighed against the
// context before it is encoded. A model without a projector still refuses pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory_resource>
#include <string>
#include <vector>

#include "api/base64.h"
#include "api/jsonutil.h"
#include "runtime/gemma4_media_fixture.h"
#include "runtime/prompts/gemma4_template.h"
#include "server/http.h"
#include "support/http_client.h"
#include "support/image_enc.h"
#include "support/loopback_server.h"
#include "support/wav_writer.h"

namespace {

using g4mfix::kId;
using runtime::G4Fed;
using How = G4Fed::How;

std::string b64(std::span<const std::uint8_t> bytes) {
  std::pmr::monotonic_buffer_resource arena;
  return std::string(*api::base64::encode(arena, bytes));
}

std::string pngUrl() {
  testsupport::Bytes px(304 * 304 * 4, 200);
  return "data:image/png;base64," + b64(testsupport::encodePng(304, 304, px));
}

std::vector<std::uint8_t> tone(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(6000.0 * std::sin(0.2 * double(i)));
  return testsupport::wavFile({}, testsupport::pcm16(s));
}

std::string audioPart(std::span<const std::uint8_t> wav, std::string_view format_member) {
  return R"({"type":"input_audio","input_audio":{"data":")" + b64(wav) + "\"" + std::string(format_member) + "}}";
}

// The tiny model whose vocabulary has the media markers and placeholders.
const testsupport::GenModel& markedModel() {
  static const testsupport::GenModel m = [] {
    auto r = testsupport::Gemma4Recipe::tiny();
    r.media_markers = true;
    return testsupport::generateGemma4(r);
  }();
  return m;
}

std::string chatBody(const std::string& parts) {
  return R"({"model":")" + kId + R"(","max_tokens":1,"messages":[{"role":"user","content":[)" + parts + "]}]}";
}

// The Gemma4 engine of a rig served on a loopback port.
struct Served {
  g4mfix::Rig rig;
  server::http::Handler handler;
  support::LoopbackServer server;

  explicit Served(const testsupport::GenModel* proj, std::size_t max_context = 0)
      : rig(proj, {kId}, &markedModel(), [max_context](runtime::RealEngineConfig& c) {
          if (max_context != 0) c.max_context = max_context;
        }) {
    handler.engine = runtime::Engine(rig.eng.get());
    EXPECT_TRUE(server.start(handler));
  }

  support::Response chat(const std::string& body) {
    support::Client c(server.port());
    const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_TRUE(c.send(req));
    auto r = c.read();
    return r ? *r : support::Response{};
  }

  std::uint32_t id(std::string_view text) { return *rig.lm->tok->vocab.id(text); }
};

// What the media run fed while one request was answered.
struct Recorded {
  support::Response res;
  std::vector<G4Fed> feeds;
};
Recorded recorded(Served& s, const std::string& body) {
  Recorded out;
  runtime::testing::g4RecordFeeds(&out.feeds);
  out.res = s.chat(body);
  runtime::testing::g4RecordFeeds(nullptr);
  return out;
}

std::string refusal(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) + "\"";
}

// Each media part either reaches the model where it stands (its soft tokens fed between
// the markers in place of its placeholder, after the text before it) or is answered 400
// naming it: no placeholder is ever fed as a token with nothing behind it.
TEST(MediaPartsHttp, EveryPartUsedWhereItStandsOrRefused) {
  Served s(&g4mfix::unified(256, 8));
  const std::string png = pngUrl();
  const std::string text = R"({"type":"text","text":"look"})";
  const std::uint32_t placeholders[] = {s.id("<|image|>"), s.id("<|audio|>"), s.id("<|video|>")};
  const std::uint32_t img_begin = s.id("<|image>"), aud_begin = s.id("<|audio>");
  const std::vector<std::uint32_t> look = *s.rig.lm->tok->encode("look");
  const std::string types = "; content parts may be text, image_url, image, input_audio, video and video_url (media "
                            "only for a model with a media road that takes them)";
  struct Case {
    std::string name;
    std::string part;
    std::size_t inputs;   // pictures, frames and clips fed; 0: refused with `message`
    std::string message;
  };
  const Case cases[] = {
      {"image_url", R"({"type":"image_url","image_url":{"url":")" + png + R"("}})", 1, ""},
      {"image", R"({"type":"image","image":")" + png + R"("})", 1, ""},
      {"video_url frames", R"({"type":"video_url","video_url":{"url":[")" + png + R"(",")" + png + R"("]}})", 2, ""},
      {"input_audio", audioPart(tone(1280), R"(,"format":"wav")"), 1, ""},
      {"bare image", R"({"type":"image"})", 0,
       "messages[0].content[1].image needs to be a string: a data: URL or an http(s) URL"},
      {"input_file", R"({"type":"input_file","file_data":"QUJD","filename":"a.pdf"})", 0,
       R"(messages[0].content[1] has type \"input_file\", which is not read)" + types},
      {"file", R"({"type":"file","file":{"file_data":"QUJD"}})", 0,
       R"(messages[0].content[1] has type \"file\", which is not read)" + types},
      {"audio_url", R"({"type":"audio_url","audio_url":{"url":"https://example.com/a.wav"}})", 0,
       R"(messages[0].content[1] has type \"audio_url\", which is not read)" + types},
      {"audio", R"({"type":"audio","audio":")" + b64(tone(1280)) + R"("})", 0,
       R"(messages[0].content[1] has type \"audio\", which is not read)" + types},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r = recorded(s, chatBody(text + "," + c.part));
    std::size_t inputs = 0;
    for (std::size_t i = 0; i < r.feeds.size(); ++i) {
      const G4Fed& f = r.feeds[i];
      if ((f.how == How::step || f.how == How::prefill) && (f.id == img_begin || f.id == aud_begin)) ++inputs;
      if (f.how == How::step || f.how == How::prefill) {
        EXPECT_EQ(std::count(std::begin(placeholders), std::end(placeholders), f.id), 0) << "placeholder fed at " << i;
      }
    }
    if (c.inputs == 0) {
      EXPECT_EQ(r.res.status, 400) << r.res.body;
      EXPECT_TRUE(r.res.body.starts_with(refusal(c.message))) << r.res.body;
      EXPECT_TRUE(r.feeds.empty());
      continue;
    }
    EXPECT_EQ(r.res.status, 200) << r.res.body;
    EXPECT_EQ(inputs, c.inputs);
    // The text part comes before the media part: its ids lie before the first marker.
    std::vector<std::uint32_t> before;
    for (const G4Fed& f : r.feeds) {
      if (f.id == img_begin || f.id == aud_begin) break;
      before.push_back(f.id);
    }
    EXPECT_NE(std::search(before.begin(), before.end(), look.begin(), look.end()), before.end());
  }
  EXPECT_EQ(s.rig.eng->gateCount(), 0u);
}

// A model without a projector refuses a picture (and takes the text-only chat).
TEST(MediaPartsHttp, ModelWithoutProjectorRefusesPictures) {
  Served s(nullptr);
  for (const std::string& part : {R"({"type":"image_url","image_url":{"url":")" + pngUrl() + R"("}})",
                                   R"({"type":"image","image":")" + pngUrl() + R"("})"}) {
    Recorded r = recorded(s, chatBody(part));
    EXPECT_NE(r.res.status, 200) << r.res.body;
    EXPECT_NE(r.res.body.find("no media projector for 'g4-tiny'"), std::string::npos) << r.res.body;
    EXPECT_TRUE(r.feeds.empty());
  }
  EXPECT_EQ(s.chat(chatBody(R"({"type":"text","text":"hi"})")).status, 200);
}

// Audio is read as WAV only: a clip declared as another format is refused naming the
// format, whatever its bytes; "wav" or no format is read.
TEST(MediaPartsHttp, AudioFormatOtherThanWavIsRefused) {
  Served s(&g4mfix::unified(256, 8));
  const auto wav = tone(1280);
  struct Case {
    std::string format_member;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {R"(,"format":"wav")", 200, ""},
      {"", 200, ""},
      {R"(,"format":"mp3")", 400,
       R"(messages[0].content[0].input_audio.format is \"mp3\", but only \"wav\" audio is read: send the clip as WAV)"},
      {R"(,"format":"flac")", 400,
       R"(messages[0].content[0].input_audio.format is \"flac\", but only \"wav\" audio is read: )"
       "send the clip as WAV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format_member);
    Recorded r = recorded(s, chatBody(audioPart(wav, c.format_member)));
    EXPECT_EQ(r.res.status, c.status) << r.res.body;
    const auto rows = std::count_if(r.feeds.begin(), r.feeds.end(), [](const G4Fed& f) { return f.how == How::embed; });
    if (c.status == 200) {
      EXPECT_EQ(rows, 2);
    } else {
      EXPECT_TRUE(r.res.body.starts_with(refusal(c.message))) << r.res.body;
      EXPECT_TRUE(r.feeds.empty());
    }
  }
}

// The longest clip whose soft tokens (one per 640 samples) with the rest of the prompt stay
// under max-context is answered; one sample more is refused in words saying how much fits.
TEST(MediaPartsHttp, ClipWeighedAgainstTheContext) {
  constexpr std::size_t kCap = 96;
  Served s(&g4mfix::unified(256, 8), kCap);
  const std::string text = R"({"type":"text","text":"hello"},)";
  // The prompt as rendered, less the placeholder the clip replaces, plus its two markers.
  std::pmr::monotonic_buffer_resource arena;
  auto body = api::jsonutil::parse(arena, chatBody(text + audioPart(tone(640), "")));
  auto ids = runtime::renderGemma4Native(arena, *s.rig.lm->tok, api::jsonutil::get(*body, "messages")->items(), {},
                                         false, s.rig.lm->template_ == runtime::ChatTemplate::gemma4);
  ASSERT_TRUE(ids.has_value());
  const std::size_t others = ids->size() - 1 + 2, fit = kCap - 1 - others;

  Recorded under = recorded(s, chatBody(text + audioPart(tone(fit * 640), "")));
  EXPECT_EQ(under.res.status, 200) << under.res.body;
  EXPECT_NE(under.res.body.find("\"prompt_tokens\":95"), std::string::npos) << under.res.body;

  Recorded over = recorded(s, chatBody(text + audioPart(tone(fit * 640 + 1), "")));
  EXPECT_EQ(over.res.status, 400) << over.res.body;
  EXPECT_TRUE(over.res.body.starts_with(refusal(
      "context_length_exceeded: the audio is " + std::to_string(fit + 1) +
      " soft tokens (25 a second), which with the prompt's other " + std::to_string(others) +
      " tokens reach max-context 96; about " + std::to_string(fit / 25) + " s of audio fits, send a shorter clip")))
      << over.res.body;
  EXPECT_TRUE(over.feeds.empty());
}

}  // namespace
