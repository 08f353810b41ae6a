// The upload routes: speech and transcription, image edits, and the small multipart
// form reader the transcription and image-edit uploads share.
#include <cstring>
#include <new>

#include "api/base64.h"
#include "server/config.h"
#include "server/http.h"

namespace server::http {

namespace j = api::jsonutil;
namespace em = api::error_mapper;

// ---------------------------------------------------------------------------
// Multipart forms
// ---------------------------------------------------------------------------

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

bool isFormData(std::optional<std::string_view> content_type) {
  constexpr std::string_view kForm = "multipart/form-data";
  if (!content_type || content_type->size() < kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    char c = (*content_type)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kForm[i]) return false;
  }
  return true;
}

std::optional<std::string_view> boundaryOf(std::string_view content_type) {
  constexpr std::string_view kParam = "boundary=";
  std::size_t at = content_type.find(kParam);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = content_type.substr(at + kParam.size());
  if (v.starts_with('"')) {
    // A quoted value may hold ";" and blanks; it ends at its closing quote.
    std::size_t close = v.find('"', 1);
    if (close != std::string_view::npos) v = v.substr(0, close + 1);
  } else {
    std::size_t end = 0;
    while (end < v.size() && v[end] != ';' && !isBlank(v[end])) ++end;
    v = v.substr(0, end);
  }
  return trimQuotes(v);
}

Result<MultipartResult> parseMultipart(Arena& arena, std::string_view body, std::string_view boundary) {
  // The delimiter line: CR LF, "--", the boundary. The CR LF belongs to the delimiter,
  // not to the content before it.
  auto delim = em::join(arena, {"\r\n--", boundary});
  if (!delim) return fail(delim.error());
  const std::string_view d = *delim;
  MultipartResult out;

  // The first delimiter may open the body without a line break before it.
  std::string_view rest;
  if (body.starts_with(d.substr(2))) {
    rest = body.substr(d.size() - 2);
  } else if (std::size_t at = body.find(d); at != std::string_view::npos) {
    rest = body.substr(at + d.size());
  } else {
    return out;
  }
  for (;;) {
    if (rest.starts_with("--")) break;  // the closing delimiter
    std::size_t next = rest.find(d);
    std::string_view part = rest.substr(0, next);
    // The part: the rest of the delimiter line, the headers, an empty line, the content.
    if (std::size_t h = part.find("\r\n\r\n"); h != std::string_view::npos) {
      std::string_view headers = part.substr(0, h);
      std::string_view content = part.substr(h + 4);
      if (headers.find("filename=") != std::string_view::npos) {
        out.file = content;
      } else if (headers.find("name=\"prompt\"") != std::string_view::npos) {
        out.prompt = trimBlanks(content);
      } else if (headers.find("name=\"response_format\"") != std::string_view::npos) {
        out.response_format = trimBlanks(content);
      } else if (headers.find("name=\"stream\"") != std::string_view::npos) {
        out.stream = trimBlanks(content);
      }
    }
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + d.size());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Audio routes
// ---------------------------------------------------------------------------

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A client value quoted in a refusal, cut short when long.
std::string_view shown(std::string_view v) { return v.substr(0, 64); }

// Why a transcription option cannot be honoured, or nothing. Only json answers are made,
// and only whole: a stream would reach the client as an empty one.
Result<std::optional<std::string_view>> transcriptionOptionRefusal(Arena& arena, const MultipartResult& form) {
  using Out = std::optional<std::string_view>;
  if (form.response_format && !form.response_format->empty() && *form.response_format != "json") {
    auto msg = em::join(arena, {"unsupported 'response_format' '", shown(*form.response_format),
                                "': transcriptions are answered as json only (send 'json' or leave it out)"});
    if (!msg) return fail(msg.error());
    return Out(*msg);
  }
  if (form.stream && !form.stream->empty() && *form.stream != "false") {
    return Out("'stream' is not supported for transcriptions: the transcript is answered whole as json "
               "(send 'false' or leave it out)");
  }
  return Out();
}

// Why a speech option cannot be honoured, or nothing: the audio is made as WAV only, at
// the talker's own pace, and answered whole (a stream would reach a client that reads
// chunks or events as one WAV it did not ask for). A JSON null counts as absent.
Result<std::optional<std::string_view>> speechOptionRefusal(Arena& arena, const j::Value& body) {
  using Out = std::optional<std::string_view>;
  if (auto format = j::get(body, "response_format"); format && !format->isNull()) {
    auto name = j::asStr(*format);
    if (!name || *name != "wav") {
      std::string_view given;
      if (name) {
        given = *name;
      } else {
        auto text = j::stringify(arena, *format);
        if (!text) return fail(text.error());
        given = *text;
      }
      auto msg = em::join(arena, {"unsupported 'response_format' '", shown(given),
                                  "': speech is answered as wav only (send 'wav' or leave it out)"});
      if (!msg) return fail(msg.error());
      return Out(*msg);
    }
  }
  if (auto speed = j::get(body, "speed"); speed && !speed->isNull()) {
    auto v = j::asF64(*speed);
    if (!v || *v != 1.0) {
      auto text = j::stringify(arena, *speed);
      if (!text) return fail(text.error());
      auto msg = em::join(arena, {"unsupported 'speed' ", shown(*text),
                                  ": speech is made at normal speed only (send 1 or leave it out)"});
      if (!msg) return fail(msg.error());
      return Out(*msg);
    }
  }
  if (auto stream = j::get(body, "stream"); stream && !stream->isNull() && j::asBool(*stream) != false) {
    return Out("'stream' is not supported for speech: the audio is answered whole as wav "
               "(send false or leave it out)");
  }
  return Out();
}

}  // namespace

Status Handler::audioTranscriptions(Arena& arena, const Request& request, Responder responder) {
  if (!engine) return notAvailable(arena, request, "/v1/audio/transcriptions", "POST", true, responder);
  auto go = precheck(arena, request, "POST", true, responder);
  if (!go) return fail(go.error());
  if (!*go) return {};

  std::string_view audio = request.body;  // a raw WAV upload
  std::string_view prompt;
  if (isFormData(request.content_type)) {
    if (auto boundary = boundaryOf(*request.content_type)) {
      auto form = parseMultipart(arena, request.body, *boundary);
      if (!form) return fail(form.error());
      audio = form->file;
      prompt = form->prompt;
      auto refused = transcriptionOptionRefusal(arena, *form);
      if (!refused) return fail(refused.error());
      if (*refused) return Handler::apiError(arena, responder, em::badRequest(arena, **refused));
    }
  }
  if (audio.empty()) return Handler::apiError(arena, responder, em::badRequest(arena, "empty audio payload"));

  // A client that leaves stops the work; nobody is left to answer.
  runtime::ErrMsg e;
  auto text = engine->transcribeAudio(bytesOf(audio), prompt, e, responder.watch());
  if (!text && text.error() == Err::ClientLeft) return {};
  if (!text) return engineError(arena, responder, text.error(), e.msg);
  auto copy = em::join(arena, {*text});
  if (!copy) return fail(copy.error());
  j::Value body = j::obj(arena);
  if (auto st = j::put(body, "text", j::str(*copy)); !st) return st;
  return jsonValue(arena, responder, 200, body);
}

Status Handler::audioSpeech(Arena& arena, const Request& request, Responder responder) {
  auto parsed = postJsonBody(arena, request, responder, "/v1/audio/speech");
  if (!parsed) return fail(parsed.error());
  if (!*parsed) return {};
  const j::Value& body = **parsed;
  auto input = j::getStr(body, "input");
  if (!input) return Handler::apiError(arena, responder, em::badRequest(arena, "missing 'input'"));
  // Nothing to say: the talker would speak until its frame limit.
  if (input->empty()) return Handler::apiError(arena, responder, em::badRequest(arena, "'input' is empty"));
  std::optional<std::string_view> voice = j::getStr(body, "voice");
  auto refused = speechOptionRefusal(arena, body);
  if (!refused) return fail(refused.error());
  if (*refused) return Handler::apiError(arena, responder, em::badRequest(arena, **refused));

  runtime::ErrMsg e;
  auto wav = engine->synthesizeSpeech(arena, *input, voice, e, responder.watch());
  if (!wav && wav.error() == Err::ClientLeft) return {};
  if (!wav) return engineError(arena, responder, wav.error(), e.msg);
  responder.raw(200, "audio/wav", std::string_view(reinterpret_cast<const char*>(wav->data()), wav->size()));
  return {};
}

// ---------------------------------------------------------------------------
// Image edits
// ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kImageRequired = "'image' and 'prompt' are required";

// What an edit request asks for.
struct EditArgs {
  std::span<const std::uint8_t> image;
  std::string_view prompt;
  std::uint32_t width = 0, height = 0, steps = 0;
  std::int64_t seed = -1;
};

std::uint32_t u32Or0(std::string_view text) {
  return static_cast<std::uint32_t>(server::config::parseUnsigned(text, UINT32_MAX).value_or(0));
}

// The JSON form: "prompt", "image" (bare base64 or a data URL), "size" ("WxH"), "steps"
// (positive, at most 200) and "seed". Fails only with OutOfMemory.
Status editArgsFromJson(Arena& arena, const j::Value& body, EditArgs& a) {
  a.prompt = j::getStr(body, "prompt").value_or("");
  if (auto image = j::getStr(body, "image")) {
    std::string_view b64 = *image;
    if (std::size_t at = b64.find("base64,"); at != std::string_view::npos) b64 = b64.substr(at + 7);
    auto bytes = api::base64::decodeStrict(arena, b64);
    if (!bytes) return fail(bytes.error());
    if (*bytes) a.image = **bytes;
  }
  if (auto size = j::getStr(body, "size")) {
    if (std::size_t x = size->find('x'); x != std::string_view::npos) {
      a.width = u32Or0(size->substr(0, x));
      a.height = u32Or0(size->substr(x + 1));
    }
  }
  if (auto steps = j::get(body, "steps")) {
    if (auto n = j::asI64(*steps); n && *n > 0) a.steps = static_cast<std::uint32_t>(std::min<std::int64_t>(*n, 200));
  }
  if (auto seed = j::get(body, "seed")) {
    if (auto n = j::asI64(*seed)) a.seed = *n;
  }
  return {};
}

}  // namespace

Status Handler::imagesEdits(Arena& arena, const Request& request, Responder responder) {
  if (!engine) return notAvailable(arena, request, "/v1/images/edits", "POST", true, responder);
  auto go = precheck(arena, request, "POST", true, responder);
  if (!go) return fail(go.error());
  if (!*go) return {};

  EditArgs a;
  if (isFormData(request.content_type)) {
    // A form carries the image and the prompt only.
    auto boundary = boundaryOf(*request.content_type);
    if (!boundary) return Handler::apiError(arena, responder, em::badRequest(arena, kImageRequired));
    auto form = parseMultipart(arena, request.body, *boundary);
    if (!form) return fail(form.error());
    a.image = bytesOf(form->file);
    a.prompt = form->prompt;
  } else {
    auto parsed = readJsonBody(arena, request.body, responder);
    if (!parsed) return fail(parsed.error());
    if (!*parsed) return {};
    if (auto st = editArgsFromJson(arena, **parsed, a); !st) return st;
  }
  if (a.image.empty() || a.prompt.empty()) return Handler::apiError(arena, responder, em::badRequest(arena, kImageRequired));

  const std::int64_t start_ns = j::epochNanos();
  runtime::ErrMsg e;
  auto edited = engine->editImage(a.image, a.prompt, a.width, a.height, a.steps, a.seed, e);
  if (!edited) return engineError(arena, responder, edited.error(), e.msg);
  auto b64 = api::base64::encode(arena, *edited);
  if (!b64) return fail(b64.error());

  j::Value item = j::obj(arena);
  j::Value data = j::arr(arena);
  j::Value body = j::obj(arena);
  if (!j::put(item, "b64_json", j::str(*b64)) || !j::append(data, item) ||
      !j::put(body, "created", j::int_(epochSecs())) || !j::put(body, "data", data) ||
      !j::put(body, "total_time_ms", j::int_((j::epochNanos() - start_ns) / 1000000))) {
    return fail(Err::OutOfMemory);
  }
  return jsonValue(arena, responder, 200, body);
}

}  // namespace server::http
