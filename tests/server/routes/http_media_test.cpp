// ctest-labels: tsan
// The upload routes: the multipart form reader, /v1/audio/transcriptions and
// /v1/audio/speech on the stub engine and on a real engine with fake speech operations,
// and /v1/images/edits through the real engine with the stand-in image add-on.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/base64.h"
#include "api/jsonutil.h"
#include "runtime/runtime.h"
#include "server/http.h"
#include "support/addons.h"
#include "support/image_enc.h"
#include "support/pattern.h"
#include "support/recording_responder.h"
#include "support/tmpdir.h"

namespace http = server::http;
namespace j = api::jsonutil;
namespace pattern = testsupport::pattern;

namespace {

using Rec = testsupport::RecordedAnswer;

// Sends one POST straight into the handler, with no socket, and returns what the responder
// recorded. Each call has its own arena, request and recorder, so several threads may call it on
// one handler at once. The checks here are EXPECT, not ASSERT, because a function that returns a
// value cannot use ASSERT. They demand that the handler succeeds and answers exactly once, for
// refusals as much as for results.
Rec call(http::Handler& h, std::string_view target, std::string_view body,
         std::optional<std::string_view> content_type = std::nullopt) {
  std::pmr::monotonic_buffer_resource arena;
  http::Request req;
  req.method = "POST";
  req.target = target;
  req.body = body;
  req.content_type = content_type;
  Rec rec;
  auto s = h.handleInner(arena, req, rec.responder());
  EXPECT_TRUE(s.has_value()) << target;
  EXPECT_EQ(rec.calls, 1) << target;
  return rec;
}

// Builds the complete error answer, which the tests compare byte for byte, so the member order and
// the null param matter. The message goes in without JSON escaping: a caller whose text holds
// quotes must pass them already escaped, as speedRefused does for a string value.
std::string errorBody(std::string_view message, std::string_view type, std::string_view code) {
  return R"({"error":{"message":")" + std::string(message) + R"(","type":")" + std::string(type) +
         R"(","param":null,"code":")" + std::string(code) + R"("}})";
}
std::string badRequest(std::string_view message) { return errorBody(message, "invalid_request_error", "bad_request"); }
// The phrase "backend unavailable" is wanted twice: once as the outer message and once as the
// start of the inner error text, with the detail after it.
std::string backendUnavailable(std::string_view detail) {
  return errorBody("Native backend unavailable: backend unavailable: " + std::string(detail), "service_unavailable",
                   "native_backend_unavailable");
}

// A form body with the given parts (headers, content), closed by the final delimiter.
std::string form(std::string_view boundary, const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string b;
  for (const auto& [headers, content] : parts) {
    // The line break after the content belongs to the next delimiter, not to the content. One part
    // H with content "w" under XyZ gives "--XyZ\r\nH\r\n\r\nw\r\n--XyZ--\r\n". The headers must
    // come without a trailing line break, since this line adds both the one that ends them and the
    // blank line.
    b += "--" + std::string(boundary) + "\r\n" + headers + "\r\n\r\n" + content + "\r\n";
  }
  b += "--" + std::string(boundary) + "--\r\n";
  return b;
}
// Two header lines joined by a line break, with none at the end because form() supplies it.
const std::string kFileHeaders = "Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                                 "Content-Type: audio/wav";
// Has no filename parameter, and that is what makes the part a text field. With a filename the
// same name counts as a file, as a case in PartsTable shows.
const std::string kPromptHeaders = "Content-Disposition: form-data; name=\"prompt\"";

// ---------------------------------------------------------------------------
// The form reader
// ---------------------------------------------------------------------------

TEST(Multipart, BoundaryAndFormType) {
  struct Case {
    std::string ct;
    // No value means that the type carries no boundary parameter; an empty string means that the
    // parameter is there with nothing in it. The reader keeps the two apart.
    std::optional<std::string> boundary;
  };
  // A bare value ends at a semicolon or a blank, while a quoted one runs to its closing quote and
  // may hold both, as in "a b;c=d". The parameter name is matched in lower case only, so
  // "Boundary" finds nothing, although the media type itself is compared without regard to case
  // further down.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data; boundary=\"abc\"", "abc"},
      {"multipart/form-data; boundary=\"a b;c=d\"; charset=utf-8", "a b;c=d"},
      {"multipart/form-data; boundary=abc; charset=utf-8", "abc"},
      {"multipart/form-data; boundary=abc charset=utf-8", "abc"},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=\"\"", ""},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; Boundary=abc", std::nullopt},
  };
  for (const Case& c : cases) {
    auto b = http::boundaryOf(c.ct);
    ASSERT_EQ(b.has_value(), c.boundary.has_value()) << c.ct;
    // The assertion above has made both sides agree on presence, so testing one is enough before
    // both are dereferenced.
    if (b) {
      EXPECT_EQ(*b, *c.boundary) << c.ct;
    }
  }
  // The form test looks at the media type alone: a type without a boundary still counts as a form,
  // one letter short does not, and neither does an absent header.
  EXPECT_TRUE(http::isFormData("multipart/form-data; boundary=x"));
  EXPECT_TRUE(http::isFormData("Multipart/Form-Data; boundary=x"));
  EXPECT_TRUE(http::isFormData("MULTIPART/FORM-DATA"));
  EXPECT_FALSE(http::isFormData("multipart/form-dat"));
  EXPECT_FALSE(http::isFormData("multipart/mixed; boundary=x"));
  EXPECT_FALSE(http::isFormData(std::nullopt));
}

TEST(Multipart, PartsTable) {
  struct Case {
    const char* name;
    std::string body;
    // Empty stands both for a part that is missing and for one sent without content, so this table
    // cannot tell "empty file" from "other boundary".
    std::string file, prompt;
  };
  // File content must survive byte for byte while the prompt loses its surrounding blanks. For
  // "data\r\n" the body holds two line breaks before the delimiter and just one is removed,
  // leaving "data\r\n". In "a--XyZb" the boundary text does not follow a line break, so it stays
  // content. Without a closing delimiter the part runs to the end of the body.
  const Case cases[] = {
      {"file and prompt", form("XyZ", {{kFileHeaders, "RIFF-data"}, {kPromptHeaders, "  hello \t"}}), "RIFF-data",
       "hello"},
      // Content is cut only before the line break of the next delimiter.
      {"content ending in dashes", form("XyZ", {{kFileHeaders, "data--"}}), "data--", ""},
      {"content ending in a line break", form("XyZ", {{kFileHeaders, "data\r\n"}}), "data\r\n", ""},
      {"content holding the boundary text", form("XyZ", {{kFileHeaders, "a--XyZb"}}), "a--XyZb", ""},
      {"two file parts: the second", form("XyZ", {{kFileHeaders, "one"}, {kFileHeaders, "two"}}), "two", ""},
      {"unquoted name=prompt ignored",
       form("XyZ", {{kFileHeaders, "w"}, {"Content-Disposition: form-data; name=prompt", "hi"}}), "w", ""},
      {"other fields ignored",
       form("XyZ", {{"Content-Disposition: form-data; name=\"model\"", "m"}, {kPromptHeaders, "p"}}), "", "p"},
      {"file name and prompt name: a file",
       form("XyZ", {{"Content-Disposition: form-data; name=\"prompt\"; filename=\"p.txt\"", "x"}}), "x", ""},
      {"preamble and epilogue", "preamble\r\n" + form("XyZ", {{kFileHeaders, "w"}}) + "epilogue", "w", ""},
      {"empty file", form("XyZ", {{kFileHeaders, ""}}), "", ""},
      {"no closing delimiter", "--XyZ\r\n" + kFileHeaders + "\r\n\r\nrest", "rest", ""},
      {"other boundary", form("Other", {{kFileHeaders, "w"}}), "", ""},
      {"not a form", "just bytes", "", ""},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource arena;
    // The boundary is given without its leading dashes. Bytes that hold no part at all are still a
    // successful read with empty fields, which is why the result is asserted for "not a form" too;
    // refusing an empty upload is left to the route.
    auto r = http::parseMultipart(arena, c.body, "XyZ");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->file, c.file) << c.name;
    EXPECT_EQ(r->prompt, c.prompt) << c.name;
  }
}

// The option fields the transcription route checks: the last of each wins, blanks
// trimmed; a name without quotes is no such field.
TEST(Multipart, OptionParts) {
  const std::string fmt = "Content-Disposition: form-data; name=\"response_format\"";
  const std::string stream = "Content-Disposition: form-data; name=\"stream\"";
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    std::string body;
    // Unlike file and prompt, these fields keep absent and empty apart: "neither" expects no
    // value, "empty values" expects an empty string.
    Opt response_format, stream;
  };
  const Case cases[] = {
      {"neither", form("XyZ", {{kFileHeaders, "w"}, {kPromptHeaders, "p"}}), std::nullopt, std::nullopt},
      {"both, trimmed", form("XyZ", {{fmt, " srt\r\n"}, {stream, "\ttrue "}, {kFileHeaders, "w"}}), "srt", "true"},
      {"the last wins", form("XyZ", {{fmt, "vtt"}, {fmt, "json"}, {stream, "true"}, {stream, "false"}}), "json",
       "false"},
      {"empty values", form("XyZ", {{fmt, ""}, {stream, ""}}), "", ""},
      {"unquoted names", form("XyZ", {{"Content-Disposition: form-data; name=response_format", "srt"},
                                      {"Content-Disposition: form-data; name=stream", "true"}}),
       std::nullopt, std::nullopt},
      {"a longer name", form("XyZ", {{"Content-Disposition: form-data; name=\"stream_options\"", "x"}}),
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource arena;
    auto r = http::parseMultipart(arena, c.body, "XyZ");
    ASSERT_TRUE(r) << c.name;
    // The value is copied into a std::string so that the comparison covers presence and text in
    // one step.
    EXPECT_EQ(r->response_format ? Opt(std::string(*r->response_format)) : std::nullopt, c.response_format) << c.name;
    EXPECT_EQ(r->stream ? Opt(std::string(*r->stream)) : std::nullopt, c.stream) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Audio routes
// ---------------------------------------------------------------------------

TEST(AudioRoutes, StubAnswers) {
  runtime::StubEngine stub({"m"});
  http::Handler h;
  // The engine handle is built from a pointer, so the stub is declared before the handler and is
  // destroyed after it.
  h.engine = runtime::Engine(&stub);
  Rec t = call(h, "/v1/audio/transcriptions", "RIFF....WAVE");
  EXPECT_EQ(t.status, 503);
  EXPECT_EQ(t.body, backendUnavailable("no ASR model configured (set asr-model)"));
  Rec s = call(h, "/v1/audio/speech", R"({"input":"hi"})");
  EXPECT_EQ(s.status, 503);
  EXPECT_EQ(s.body, backendUnavailable("tts_unavailable: set tts-talker and tts-codec in the server config"));
  // Input checks come before the engine.
  EXPECT_EQ(call(h, "/v1/audio/transcriptions", "").body, badRequest("empty audio payload"));
  // A number for 'input' gets the same answer as a body that lacks the member. For the truncated
  // JSON on the next line only the status is checked, leaving its message free.
  EXPECT_EQ(call(h, "/v1/audio/speech", R"({"input":3})").body, badRequest("missing 'input'"));
  EXPECT_EQ(call(h, "/v1/audio/speech", "{").status, 400);
}

// Runs the routes against a real engine whose two speech operations are replaced by lambdas. These
// store their arguments in the fixture, so a test can check both the answer the client sees and
// exactly what got through to the engine, or that nothing did.
class FakeSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory does not have to exist, since the replaced operations answer without any model
    // file.
    cfg.models_dir = "/nonexistent";
    eng = std::make_unique<runtime::RealEngine>(cfg);
    // The audio arrives as a view, so it is copied to be compared after the call. The byte count
    // in the transcript ties the answer to the audio received: "RIFF-wav--" must come back as
    // "transcript of 10 bytes".
    eng->speech.transcribe = [this](std::span<const std::uint8_t> wav, std::string_view prompt, runtime::ErrMsg&) {
      heard = std::string(reinterpret_cast<const char*>(wav.data()), wav.size());
      heard_prompt = std::string(prompt);
      return Result<std::string>("transcript of " + std::to_string(wav.size()) + " bytes");
    };
    // Keeps "no voice" distinct from an empty voice name. The result is 44 bytes that begin with
    // RIFF; SpeechAnswersWav checks that length, so the two numbers have to change together.
    eng->speech.synthesize = [this](std::string_view text, std::optional<std::string_view> voice, runtime::ErrMsg&) {
      said = std::string(text);
      voice_used = voice ? std::optional<std::string>(*voice) : std::nullopt;
      std::vector<std::uint8_t> wav(44, 0);
      std::memcpy(wav.data(), "RIFF", 4);
      return Result<std::vector<std::uint8_t>>(wav);
    };
    h.engine = runtime::Engine(eng.get());
  }
  runtime::RealEngineConfig cfg;
  // The fixture owns the engine and the handler merely refers to it. Being declared before the
  // handler, it is destroyed after it.
  std::unique_ptr<runtime::RealEngine> eng;
  http::Handler h;
  std::string heard, heard_prompt, said;
  std::optional<std::string> voice_used;
};

TEST_F(FakeSpeech, TranscriptionUploads) {
  // The audio ends in dashes right before the delimiter, so a reader that trims dashes or blanks
  // from file content would be caught here, while the prompt is expected to lose its blanks and
  // line break.
  const std::string body = form("XyZ", {{kFileHeaders, "RIFF-wav--"}, {kPromptHeaders, "  hello \r\n"}});
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> ct;
    std::string audio, prompt;
  };
  // Whether the body is split depends on the content type alone. With another type, or none, the
  // whole body is the audio. A form type without a boundary falls into the same path: the last
  // case expects the entire form text, delimiters included, to reach the engine as audio with an
  // empty prompt.
  const Case cases[] = {
      {"quoted boundary", body, "multipart/form-data; boundary=\"XyZ\"", "RIFF-wav--", "hello"},
      {"bare boundary", body, "multipart/form-data; boundary=XyZ", "RIFF-wav--", "hello"},
      {"a parameter after the boundary", body, "multipart/form-data; boundary=XyZ; charset=utf-8", "RIFF-wav--",
       "hello"},
      {"other letter case", body, "Multipart/Form-Data; boundary=XyZ", "RIFF-wav--", "hello"},
      {"two file parts", form("XyZ", {{kFileHeaders, "first"}, {kFileHeaders, "second"}}),
       "multipart/form-data; boundary=XyZ", "second", ""},
      {"raw upload", "RIFF-raw", "audio/wav", "RIFF-raw", ""},
      {"raw upload without a type", "RIFF-raw", std::nullopt, "RIFF-raw", ""},
      {"a form type without a boundary", body, "multipart/form-data", body, ""},
  };
  for (const Case& c : cases) {
    heard.clear();
    // Several cases expect an empty prompt. Starting from "unset" proves that the operation ran
    // and was handed an empty one, not that the string was left over.
    heard_prompt = "unset";
    Rec r = call(h, "/v1/audio/transcriptions", c.body, c.ct);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, R"({"text":"transcript of )" + std::to_string(c.audio.size()) + R"( bytes"})") << c.name;
    EXPECT_EQ(heard, c.audio) << c.name;
    EXPECT_EQ(heard_prompt, c.prompt) << c.name;
  }
  // A form without a file part, or under another boundary, has no audio.
  for (const std::string& b : {form("XyZ", {{kPromptHeaders, "p"}}), form("Other", {{kFileHeaders, "w"}})}) {
    Rec r = call(h, "/v1/audio/transcriptions", b, "multipart/form-data; boundary=XyZ");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, badRequest("empty audio payload"));
  }
}

// Options the route cannot honour are refused before any recognition, naming what is
// made; the ones it honours (or their absence) reach the engine.
TEST_F(FakeSpeech, TranscriptionOptions) {
  const std::string fmt = "Content-Disposition: form-data; name=\"response_format\"";
  const std::string stream = "Content-Disposition: form-data; name=\"stream\"";
  auto formatRefused = [](std::string_view v) {
    return badRequest("unsupported 'response_format' '" + std::string(v) +
                      "': transcriptions are answered as json only (send 'json' or leave it out)");
  };
  const std::string streamRefused = badRequest(
      "'stream' is not supported for transcriptions: the transcript is answered whole as json (send 'false' or "
      "leave it out)");
  struct Case {
    std::vector<std::pair<std::string, std::string>> options;
    std::string refusal;  // empty: answered
  };
  // An empty format counts as not given, and blanks around a value are dropped, but letter case
  // counts: "JSON" is refused. The refused value is echoed up to 64 characters, so 100 x's come
  // back as 64. When both options are bad the format is reported, as the last case shows; a good
  // format still lets the stream refusal through.
  const Case cases[] = {
      {{}, ""},
      {{{fmt, "json"}}, ""},
      {{{fmt, " json\r\n"}}, ""},
      {{{fmt, ""}}, ""},
      {{{stream, "false"}}, ""},
      {{{fmt, "json"}, {stream, "false"}}, ""},
      {{{fmt, "text"}}, formatRefused("text")},
      {{{fmt, "srt"}}, formatRefused("srt")},
      {{{fmt, "vtt"}}, formatRefused("vtt")},
      {{{fmt, "verbose_json"}}, formatRefused("verbose_json")},
      {{{fmt, "JSON"}}, formatRefused("JSON")},
      {{{fmt, std::string(100, 'x')}}, formatRefused(std::string(64, 'x'))},
      {{{stream, "true"}}, streamRefused},
      {{{stream, "1"}}, streamRefused},
      {{{fmt, "json"}, {stream, "true"}}, streamRefused},
      {{{fmt, "srt"}, {stream, "true"}}, formatRefused("srt")},
  };
  for (const Case& c : cases) {
    // The options are copied so that the file part can be added after them, which means the route
    // sees the options first and the audio last.
    auto parts = c.options;
    parts.push_back({kFileHeaders, "RIFF-wav"});
    std::string label;
    // Inside this loop h is a header string and hides the fixture's handler; the call below it
    // uses the handler again. Values are cut to 12 characters to keep the label of the
    // 100-character case short.
    for (const auto& [h, v] : c.options) label += (h == fmt ? "format=" : "stream=") + v.substr(0, 12) + " ";
    // If this text is still here after a refusal, the operation was not reached. An accepted
    // request must overwrite it with the 8 bytes of "RIFF-wav".
    heard = "unset";
    Rec r = call(h, "/v1/audio/transcriptions", form("XyZ", parts), "multipart/form-data; boundary=XyZ");
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 200) << label;
      EXPECT_EQ(r.body, R"({"text":"transcript of 8 bytes"})") << label;
      EXPECT_EQ(heard, "RIFF-wav") << label;
    } else {
      EXPECT_EQ(r.status, 400) << label;
      EXPECT_EQ(r.body, c.refusal) << label;
      EXPECT_EQ(heard, "unset") << label;
    }
  }
}

TEST_F(FakeSpeech, SpeechOptions) {
  auto formatRefused = [](std::string_view v) {
    return badRequest("unsupported 'response_format' '" + std::string(v) +
                      "': speech is answered as wav only (send 'wav' or leave it out)");
  };
  // The value is echoed as JSON text, so a string keeps its quotes, and these are escaped inside
  // the message. For the string "1" the expected text therefore carries backslashes, while the
  // number 1.5 appears bare.
  auto speedRefused = [](std::string_view v) {
    return badRequest("unsupported 'speed' " + std::string(v) +
                      ": speech is made at normal speed only (send 1 or leave it out)");
  };
  const std::string streamRefused =
      badRequest("'stream' is not supported for speech: the audio is answered whole as wav (send false or leave "
                 "it out)");
  struct Case {
    // Starts with its own comma because it is pasted right after the input member: ,"speed":1
    // gives {"input":"hi","speed":1}. Empty leaves the input alone.
    std::string extra;    // members after "input"
    std::string refusal;  // empty: answered with WAV bytes
  };
  // Null means the same as leaving an option out, and speed is compared as a number, so 1 and 1.0
  // both pass while the string "1" does not. An empty response_format is refused here, although
  // the transcription form accepts one. Likewise "false" as a string is refused for stream, since
  // only the JSON values false and null pass. A bad format is reported ahead of a bad speed or
  // stream.
  const Case cases[] = {
      {"", ""},
      {R"(,"response_format":"wav")", ""},
      {R"(,"response_format":null)", ""},
      {R"(,"speed":1)", ""},
      {R"(,"speed":1.0)", ""},
      {R"(,"speed":null)", ""},
      {R"(,"response_format":"wav","speed":1)", ""},
      {R"(,"response_format":"mp3")", formatRefused("mp3")},
      {R"(,"response_format":"opus")", formatRefused("opus")},
      {R"(,"response_format":"pcm")", formatRefused("pcm")},
      {R"(,"response_format":"aac")", formatRefused("aac")},
      {R"(,"response_format":"flac")", formatRefused("flac")},
      {R"(,"response_format":"WAV")", formatRefused("WAV")},
      {R"(,"response_format":"")", formatRefused("")},
      {R"(,"response_format":3)", formatRefused("3")},
      {R"(,"speed":1.5)", speedRefused("1.5")},
      {R"(,"speed":0.25)", speedRefused("0.25")},
      {R"(,"speed":2)", speedRefused("2")},
      {R"(,"speed":0)", speedRefused("0")},
      {R"(,"speed":"1")", speedRefused(R"(\"1\")")},
      {R"(,"response_format":"mp3","speed":2)", formatRefused("mp3")},
      {R"(,"response_format":"wav","speed":2)", speedRefused("2")},
      {R"(,"stream":false)", ""},
      {R"(,"stream":null)", ""},
      {R"(,"stream":true)", streamRefused},
      {R"(,"stream":"false")", streamRefused},
      {R"(,"stream":1)", streamRefused},
      {R"(,"response_format":"wav","speed":1,"stream":true)", streamRefused},
      {R"(,"response_format":"mp3","stream":true)", formatRefused("mp3")},
  };
  for (const Case& c : cases) {
    // The marker shows whether synthesis ran: a refused option must leave it untouched, an
    // accepted one must replace it with the input text.
    said = "unset";
    Rec r = call(h, "/v1/audio/speech", R"({"input":"hi")" + c.extra + "}");
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 200) << c.extra;
      EXPECT_EQ(r.content_type, "audio/wav") << c.extra;
      EXPECT_EQ(said, "hi") << c.extra;
    } else {
      EXPECT_EQ(r.status, 400) << c.extra;
      EXPECT_EQ(r.body, c.refusal) << c.extra;
      EXPECT_EQ(said, "unset") << c.extra;
    }
  }
}

TEST_F(FakeSpeech, SpeechAnswersWav) {
  Rec r = call(h, "/v1/audio/speech", R"({"input":"say this","voice":"default","model":"x"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "audio/wav");
  // Asserted, not expected, and equal to the size of the buffer the fake synthesis returns, so the
  // binary answer has to arrive whole, zero bytes included.
  ASSERT_EQ(r.body.size(), 44u);
  EXPECT_TRUE(r.body.starts_with("RIFF"));
  EXPECT_EQ(said, "say this");
  EXPECT_EQ(voice_used, std::optional<std::string>("default"));
  // A voice that is not a string selects none.
  r = call(h, "/v1/audio/speech", R"({"input":"x","voice":5})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(said, "x");
  EXPECT_EQ(voice_used, std::nullopt);
  // An empty input is refused before the engine (the talker would speak until its frame
  // limit); blanks are text.
  said = "unset";
  r = call(h, "/v1/audio/speech", R"({"input":"","voice":"default"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, badRequest("'input' is empty"));
  EXPECT_EQ(said, "unset");
  EXPECT_EQ(call(h, "/v1/audio/speech", R"({"input":" "})").status, 200);
  EXPECT_EQ(said, " ");
  EXPECT_EQ(call(h, "/v1/audio/speech", R"({"text":"x"})").body, badRequest("missing 'input'"));

  // Without the fakes the real engine answers for itself: no speech synthesis without
  // tts-talker and tts-codec, and no speech recognition without asr-model.
  eng->speech = {};
  r = call(h, "/v1/audio/speech", R"({"input":"x"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, backendUnavailable("tts_unavailable: set tts-talker and tts-codec in the server config"));
  r = call(h, "/v1/audio/transcriptions", "RIFF");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, backendUnavailable("no ASR model configured (set asr-model)"));
  // Neither of the two refusals may leave a gate behind in the engine.
  EXPECT_EQ(eng->gateCount(), 0u);
}

// The speech files share the models directory with the chat models; a chat naming one
// is told what the file is for instead of failing to load it as a chat model.
TEST(SpeechFiles, ChatWithASpeechFileSaysWhatItIsFor) {
  testsupport::TmpDir dir;
  // The contents are deliberately not a model, so an attempt to load one of these files cannot
  // succeed. "other" is the control: it is never named in the speech settings.
  for (const char* f : {"voice-talker.gguf", "voice-codec.gguf", "ears.gguf", "ears-proj.gguf", "other.gguf"}) {
    std::ofstream(dir.file(f)) << "not a model";
  }
  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir.path();
  cfg.tts_talker = "voice-talker";
  // This setting carries the file extension while the other three are bare names. The chat below
  // asks for "voice-codec" and must still be recognised, so both spellings have to lead to the
  // same file.
  cfg.tts_codec = "voice-codec.gguf";
  cfg.asr_model = "ears";
  cfg.asr_mmproj = "ears-proj";
  runtime::RealEngine eng(cfg);
  http::Handler h;
  h.engine = runtime::Engine(&eng);
  struct Case {
    std::string model;
    std::string message;
  };
  const Case cases[] = {
      {"voice-talker", "model 'voice-talker' is a speech synthesis model: use /v1/audio/speech"},
      {"voice-codec", "model 'voice-codec' is the audio codec of speech synthesis: use /v1/audio/speech"},
      {"ears", "model 'ears' is a speech recognition model: use /v1/audio/transcriptions"},
      {"ears-proj", "model 'ears-proj' is the audio encoder of speech recognition: use /v1/audio/transcriptions"},
  };
  for (const Case& c : cases) {
    Rec r = call(h, "/v1/chat/completions",
                 R"({"model":")" + c.model + R"(","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(r.status, 400) << c.model;
    EXPECT_EQ(r.body, badRequest(c.message)) << c.model;
  }
  // Any other file is loaded as a chat model (and this one is none).
  Rec other = call(h, "/v1/chat/completions", R"({"model":"other","messages":[{"role":"user","content":"hi"}]})");
  // The exact failure is left open; what counts is that it is neither the 400 used for speech
  // files nor worded about speech.
  EXPECT_NE(other.status, 400) << other.body;
  EXPECT_EQ(other.body.find("speech"), std::string::npos) << other.body;
}

// The model list offers what a chat can use: the files configured as speech files are
// left out, whichever way the configuration spells their names; every other file stays.
TEST(SpeechFiles, ModelListLeavesSpeechFilesOut) {
  testsupport::TmpDir dir;
  // "voice-talker-2" shares its start with a configured name and must stay listed, which catches
  // matching by prefix. "chat-mmproj" is missing from the expected list even when nothing is
  // configured: seven files give six ids.
  for (const char* f : {"voice-talker.gguf", "voice-codec.gguf", "ears.gguf", "ears-proj.gguf", "chat.gguf",
                        "voice-talker-2.gguf", "chat-mmproj.gguf"}) {
    std::ofstream(dir.file(f)) << "not a model";
  }
  struct Case {
    const char* what;
    std::optional<std::string> talker, codec, asr, asr_proj;
    std::string default_model;
    std::vector<std::string> ids;  // sorted
  };
  const std::vector<std::string> all = {"chat", "ears", "ears-proj", "voice-codec", "voice-talker", "voice-talker-2"};
  // Both spellings of the settings must give the same list. An unset speech setting leaves its
  // file listed, so "speech only" still shows the two ears files. In the last case the default
  // model is also the talker, and being the default does not bring it back.
  const Case cases[] = {
      {"nothing configured", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "chat", all},
      {"bare names", "voice-talker", "voice-codec", "ears", "ears-proj", "chat", {"chat", "voice-talker-2"}},
      {"file names", "voice-talker.gguf", "voice-codec.gguf", "ears.gguf", "ears-proj.gguf", "chat",
       {"chat", "voice-talker-2"}},
      {"speech only", "voice-talker", "voice-codec", std::nullopt, std::nullopt, "chat",
       {"chat", "ears", "ears-proj", "voice-talker-2"}},
      {"default is the talker", "voice-talker", std::nullopt, std::nullopt, std::nullopt, "voice-talker",
       {"chat", "ears", "ears-proj", "voice-codec", "voice-talker-2"}},
  };
  for (const Case& c : cases) {
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    cfg.default_model = c.default_model;
    cfg.tts_talker = c.talker;
    cfg.tts_codec = c.codec;
    cfg.asr_model = c.asr;
    cfg.asr_mmproj = c.asr_proj;
    runtime::RealEngine eng(cfg);
    http::Handler h;
    h.engine = runtime::Engine(&eng);
    // The request is built by hand because call() sends only POST.
    std::pmr::monotonic_buffer_resource arena;
    http::Request req;
    req.method = "GET";
    req.target = "/v1/models";
    Rec r;
    ASSERT_TRUE(h.handleInner(arena, req, r.responder()).has_value()) << c.what;
    ASSERT_EQ(r.status, 200) << c.what;
    std::vector<std::string> ids;
    constexpr std::string_view key = R"("id":")";
    // Collects the ids by text search instead of parsing. The key is 6 characters long, so a match
    // at 10 puts the value at 16, and it runs to the next quote; the search then goes on from the
    // start of that value. This relies on there being no space after the colon and no escaped
    // quote in an id.
    for (std::size_t at = r.body.find(key); at != std::string::npos; at = r.body.find(key, at)) {
      at += key.size();
      ids.push_back(r.body.substr(at, r.body.find('"', at) - at));
    }
    // The order of the list is not part of this test, so it is sorted before being compared with
    // the sorted expectation.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.what << ": " << r.body;
  }
}

// ---------------------------------------------------------------------------
// Image edits
// ---------------------------------------------------------------------------

// A real engine whose image settings point at the stand-in add-on and three model files
// (one by bare name in the models directory, one by path).
class ImageEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening a library that is already loaded yields the same copy, so the functions looked up
    // here steer and observe the very add-on the engine uses. Holding this handle also keeps the
    // add-on and its counters loaded while a test replaces one engine with another.
    keep_ = dlopen(testsupport::fakeAddon("image_addon").c_str(), RTLD_LAZY);
    ASSERT_NE(keep_, nullptr);
    set_ = reinterpret_cast<void (*)(int, int, int, int)>(dlsym(keep_, "orv_fake_img_set"));
    opens_ = reinterpret_cast<int (*)()>(dlsym(keep_, "orv_fake_img_opens"));
    max_in_flight_ = reinterpret_cast<int (*)()>(dlsym(keep_, "orv_fake_img_max_in_flight"));
    live_bufs_ = reinterpret_cast<int (*)()>(dlsym(keep_, "orv_fake_img_live_bufs"));
    // These settings live in the add-on, outside any engine, so they are put into a known state
    // before each test and again in TearDown.
    set_(1, 0, 0, 0);
    for (const char* f : {"diff.gguf", "llm.gguf", "vae.gguf"}) std::ofstream(dir.file(f)) << "weights";
    cfg.models_dir = dir.path();
    cfg.image_adapter_path = testsupport::fakeAddon("image_addon");
    cfg.image_diffusion = "diff.gguf";
    cfg.image_llm = dir.file("llm.gguf");
    cfg.image_vae = "vae.gguf";
    cfg.image_offload = true;
    cfg.max_inflight = 4;  // an edit holds an admission slot like any request
    cfg.queue_timeout_ms = 5000;
    use(cfg);
    // Four pixels of four bytes each, red, green, blue and alpha. The first, 10 20 30, is what the
    // add-on reports as px0=0a141e; the second is fully transparent.
    Bytes px = {10, 20, 30, 255, 0, 0, 0, 0, 1, 2, 3, 255, 4, 5, 6, 255};
    png_ = testsupport::encodePng(2, 2, px);
    b64_ = b64(png_);
  }
  void TearDown() override {
    set_(1, 0, 0, 0);
    // Must run before the library is closed, as the function lives in it. The engine still exists
    // at this point, since members are destroyed after TearDown, so buffers have to be returned
    // with each edit and not just when the engine ends.
    EXPECT_EQ(live_bufs_(), 0);  // every output buffer went back to the add-on
    dlclose(keep_);
  }
  using Bytes = testsupport::Bytes;

  // Replaces the engine and then points the handler at the new one. The old engine is destroyed in
  // between, so no request may be running. Tests also call this with an unchanged configuration to
  // get an engine that has not opened the add-on's pipeline yet.
  void use(const runtime::RealEngineConfig& c) {
    eng = std::make_unique<runtime::RealEngine>(c);
    h.engine = runtime::Engine(eng.get());
  }
  static std::string b64(const Bytes& b) {
    std::pmr::monotonic_buffer_resource arena;
    return std::string(*api::base64::encode(arena, b));
  }
  // The text the stand-in produced, out of a 200 answer.
  static std::string edited(const Rec& r) {
    std::pmr::monotonic_buffer_resource arena;
    auto v = j::parse(arena, r.body);
    // Every step that fails returns its own bracketed marker instead of stopping the test, so the
    // caller's comparison prints which part of the answer was wrong.
    if (!v) return "<not json>";
    auto data = j::get(*v, "data");
    if (!data || data->items().size() != 1) return "<no data>";
    auto text = j::getStr(data->items()[0], "b64_json");
    if (!text) return "<no b64_json>";
    auto bytes = api::base64::decodeStrict(arena, *text);
    // Decoding reports on two levels, and both must hold a value before the bytes can be read.
    if (!bytes || !*bytes) return "<bad base64>";
    return std::string(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  }
  // Sends a JSON edit with a fixed prompt. An empty image argument means the fixture's PNG, so an
  // empty image cannot be sent this way. Both arguments are pasted in unescaped, and the extra
  // members must begin with a comma.
  Rec edit(std::string_view extra_json, std::string_view image = {}) {
    std::string body = R"({"prompt":"make it blue","image":")" + std::string(image.empty() ? b64_ : image) + "\"" +
                       std::string(extra_json) + "}";
    return call(h, "/v1/images/edits", body);
  }

  testsupport::TmpDir dir;
  runtime::RealEngineConfig cfg;
  std::unique_ptr<runtime::RealEngine> eng;
  http::Handler h;
  Bytes png_;
  std::string b64_;
  void* keep_ = nullptr;
  // By the tests' use, the first argument is the add-on's version, with 1 accepted and 2 refused.
  // The second makes opening the pipeline fail. The third makes the edit fail with 1 and return no
  // data with 2.
  void (*set_)(int, int, int, int) = nullptr;
  int (*opens_)() = nullptr;
  int (*max_in_flight_)() = nullptr;
  int (*live_bufs_)() = nullptr;
};

constexpr std::string_view kDefaultsSeen =
    "in=2x2 px0=0a141e out=0x0 steps=0 seed=-1 f=0 second=null offload=1 prompt=make it blue";

TEST_F(ImageEdits, AnswerShapeAndImageForms) {
  Rec r = edit("");
  ASSERT_EQ(r.status, 200) << r.body;
  // Matched by pattern because the creation time and the duration differ from run to run, while
  // the member order and the single image are fixed.
  EXPECT_TRUE(pattern::matches(r.body, R"(\{"created":[0-9]+,"data":\[\{"b64_json":"[A-Za-z0-9+/=]+"\}\],)"
                                       R"("total_time_ms":[0-9]+\})"))
      << r.body;
  EXPECT_EQ(edited(r), kDefaultsSeen);
  // A data URL gives the same image as the bare base64 text.
  Rec url = edit("", "data:image/png;base64," + b64_);
  EXPECT_EQ(edited(url), kDefaultsSeen);
  // The second transparent pixel reaches the add-on as white.
  EXPECT_EQ(opens_(), 1);  // the pipeline is opened once per engine

  const std::string refused = badRequest("'image' and 'prompt' are required");
  // Four images the route must not accept as base64. Dropping the first character spoils the
  // length. The second adds a line break but also drops the last character, so its length is
  // unchanged and only the break is wrong; the third likewise swaps one character for a star. The
  // last is a data URL with nothing after the comma.
  for (const std::string& image : {b64_.substr(1), b64_.substr(0, 8) + "\n" + b64_.substr(8, b64_.size() - 9),
                                   "*" + b64_.substr(1), std::string("data:image/png;base64,")}) {
    // A raw line break is not allowed inside a JSON string, so it is written as an escape. The
    // body then parses, and it is the base64 check that meets the break.
    std::string escaped = pattern::replaceAll(image, "\n", "\\n");
    Rec bad = call(h, "/v1/images/edits", R"({"prompt":"p","image":")" + escaped + "\"}");
    EXPECT_EQ(bad.status, 400) << image.substr(0, 20);
    EXPECT_EQ(bad.body, refused);
  }
  EXPECT_EQ(call(h, "/v1/images/edits", R"({"image":")" + b64_ + "\"}").body, refused);
  EXPECT_EQ(call(h, "/v1/images/edits", R"({"prompt":"p","image":5})").body, refused);
  // Undecodable bytes are the client's fault, in the decoder's words.
  Rec text = edit("", b64(Bytes{'h', 'e', 'l', 'l', 'o', '!'}));
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.body, badRequest("image: Unsupported"));
  // A 35-byte GIF declaring a 10000 x 5000 screen is refused for its bytes before any
  // canvas, as the client's mistake, in words saying what to change.
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0x10, 0x27, 0x88, 0x13, 0x80, 0, 0, 0, 0, 0, 255, 255,
                     255, ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, ';'};
  Rec bomb = edit("", b64(gif));
  EXPECT_EQ(bomb.status, 400);
  EXPECT_EQ(bomb.body, badRequest("image: BadDimensions (a 35-byte picture declares 10000 x 5000 pixels, more than its "
                                  "format can encode in that many bytes; send the picture as it was saved)"));
}

TEST_F(ImageEdits, SizeStepsAndSeed) {
  struct Case {
    std::string json;
    std::string seen;  // out=..., steps=..., seed=...
  };
  // Odd values are not refused; each falls back to its default. The two halves of a size are read
  // separately around a lower-case x: "512x" gives 512x0, and "1024X768" has no separator and
  // gives 0x0. Steps that are negative or fractional become 0, but a negative seed is passed on as
  // it is. The seed 12345678901 is too large for 32 bits and must arrive whole.
  const Case cases[] = {
      {R"(,"size":"1024x768")", "out=1024x768 steps=0 seed=-1"},
      {R"(,"size":"1024X768")", "out=0x0 steps=0 seed=-1"},
      {R"(,"size":"abcx768")", "out=0x768 steps=0 seed=-1"},
      {R"(,"size":"512x")", "out=512x0 steps=0 seed=-1"},
      {R"(,"size":5)", "out=0x0 steps=0 seed=-1"},
      {R"(,"steps":500)", "out=0x0 steps=50 seed=-1"},  // 200 in the route, 50 at the add-on
      {R"(,"steps":30)", "out=0x0 steps=30 seed=-1"},
      {R"(,"steps":0)", "out=0x0 steps=0 seed=-1"},
      {R"(,"steps":-3)", "out=0x0 steps=0 seed=-1"},
      {R"(,"steps":20.5)", "out=0x0 steps=0 seed=-1"},
      {R"(,"seed":-7)", "out=0x0 steps=0 seed=-7"},
      {R"(,"seed":12345678901)", "out=0x0 steps=0 seed=12345678901"},
      {R"(,"seed":"3")", "out=0x0 steps=0 seed=-1"},
  };
  for (const Case& c : cases) {
    Rec r = edit(c.json);
    ASSERT_EQ(r.status, 200) << c.json << " " << r.body;
    EXPECT_NE(edited(r).find(c.seen), std::string::npos) << c.json << ": " << edited(r);
  }
  // A form carries no size, steps or seed.
  std::string body = form("B", {{"Content-Disposition: form-data; name=\"image\"; filename=\"a.png\"",
                                 std::string(png_.begin(), png_.end())},
                                {kPromptHeaders, " make it blue "}});
  // The form carries the PNG as raw bytes, not base64, and its padded prompt is trimmed, so the
  // add-on must see exactly what a plain JSON edit gives it.
  Rec r = call(h, "/v1/images/edits", body, "multipart/form-data; boundary=B");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(edited(r), kDefaultsSeen);
  // Without a boundary the same body is refused here, whereas the transcription route takes such a
  // body whole as audio.
  Rec nob = call(h, "/v1/images/edits", body, "multipart/form-data");
  EXPECT_EQ(nob.status, 400);
}

TEST_F(ImageEdits, SettingsAndAddonFailures) {
  // The four settings, checked in order.
  struct Missing {
    std::function<void(runtime::RealEngineConfig&)> drop;
    std::string detail;
  };
  // The first three cases drop two settings at once to show which one is reported. A missing
  // adapter path or diffusion file gets a message that also lists the files after it; a missing
  // llm or vae is named alone, and with both gone the llm comes first.
  const Missing missing[] = {
      {[](auto& c) { c.image_adapter_path.reset(), c.image_vae.reset(); },
       "image_unavailable: set image-adapter-path and image-diffusion/image-llm/image-vae in the server config"},
      {[](auto& c) { c.image_diffusion.reset(), c.image_llm.reset(); },
       "image_unavailable: set image-diffusion/image-llm/image-vae in the server config"},
      {[](auto& c) { c.image_llm.reset(), c.image_vae.reset(); }, "image_unavailable: set image-llm in the server config"},
      {[](auto& c) { c.image_vae.reset(); }, "image_unavailable: set image-vae in the server config"},
  };
  for (const Missing& m : missing) {
    // Each case spoils its own copy, so the fixture's configuration stays complete for the next
    // one and for the steps below.
    runtime::RealEngineConfig c = cfg;
    m.drop(c);
    use(c);
    Rec r = edit("");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, backendUnavailable(m.detail));
  }

  // An add-on of the wrong version is refused, and loading is tried again next time.
  use(cfg);
  set_(2, 0, 0, 0);
  Rec r = edit("");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, backendUnavailable("image adapter " + *cfg.image_adapter_path + ": AbiMismatch ()"));
  // No new engine is made here: the one that has just refused the add-on must load it on the next
  // request.
  set_(1, 0, 0, 0);
  EXPECT_EQ(edit("").status, 200);

  // A missing model file, then the file appears.
  use(cfg);
  // The setting is a bare name, yet the error is expected to show the full path, so the name has
  // been resolved against the models directory. The fresh engine above matters because the
  // pipeline is opened once per engine, and one already open would not look for the file.
  std::filesystem::rename(dir.file("vae.gguf"), dir.file("vae.bak"));
  r = edit("");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, backendUnavailable("image model file not found: " + dir.file("vae.gguf")));
  std::filesystem::rename(dir.file("vae.bak"), dir.file("vae.gguf"));
  EXPECT_EQ(edit("").status, 200);

  // The add-on's own failures: pipeline, edit, no data.
  auto failed = [](std::string_view text) {
    return errorBody("Native generation failed: " + std::string(text), "server_error", "native_generation_failed");
  };
  use(cfg);
  set_(1, 1, 0, 0);
  EXPECT_EQ(edit("").body, failed("image pipeline load: fake: pipeline refused"));
  // The same engine goes on after a refused pipeline. Reaching the edit failure proves that
  // opening was tried again and that the earlier failure was not kept.
  set_(1, 0, 1, 0);
  EXPECT_EQ(edit("").body, failed("image edit: fake: edit refused"));
  set_(1, 0, 2, 0);
  EXPECT_EQ(edit("").body, failed("image edit returned no data"));

  // A library that is not there.
  runtime::RealEngineConfig c = cfg;
  c.image_adapter_path = dir.file("nothing.so");
  use(c);
  r = edit("");
  EXPECT_EQ(r.status, 503);
  // The path is expected twice: once from the setting and once inside the system loader's own
  // message, whose wording is the platform's.
  EXPECT_EQ(r.body, backendUnavailable("image adapter " + dir.file("nothing.so") + ": LibraryNotFound (" +
                                       dir.file("nothing.so") + ": No such file or directory)"));

  // The stub engine.
  runtime::StubEngine stub({"m"});
  // The handler now refers to a local of this test, so nothing may be sent through it once the
  // body ends.
  h.engine = runtime::Engine(&stub);
  EXPECT_EQ(edit("").body, backendUnavailable(runtime::kStubImageText));
}

TEST_F(ImageEdits, ConcurrentEditsRunOneAtATime) {
  set_(1, 0, 0, 50);
  // Taken before the threads start, so that only openings caused by this test are counted.
  const int before = opens_();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Three edits fit within the four admission slots, so the limit of one at a time checked below
  // cannot come from admission.
  for (int i = 0; i < 3; ++i) {
    // The threads share the handler, the engine and the encoded image, which edit() only reads;
    // the success count is atomic because they all raise it.
    threads.emplace_back([&] {
      if (edit("").status == 200) ++ok;
    });
  }
  // All threads have to finish before the counters are read, or the totals could still change.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(max_in_flight_(), 1);
  EXPECT_EQ(opens_() - before, 1);  // the pipeline opened by the first, shared by the others
}

}  // namespace
