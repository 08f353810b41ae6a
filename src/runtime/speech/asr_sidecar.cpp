// The speech sidecar of chat: audio sent to a model that cannot hear it is transcribed by
// the engine's speech recognition and put into the request as text, and the request runs
// again as a text chat.
//
// The audio parts before the first other media item are worked off in a loop, each
// transcribed and replaced in turn, and the request then runs once: the number of audio
// parts is the client's choice, so it must not set how deep the request's calls nest.
#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "env.h"
#include "runtime/media/vision.h"
#include "runtime/prompts/content_parts.h"
#include "runtime/runtime.h"

namespace runtime {

namespace json = api::jsonutil;

namespace {

constexpr std::string_view kSidecarLead = "[Audio transcript]: \"";

// "[Audio transcript]: \"<transcript>\"" in the arena, the transcript as it is.
std::string_view sidecarText(Arena& arena, std::string_view transcript) {
  const std::size_t n = kSidecarLead.size() + transcript.size() + 1;
  auto* p = static_cast<char*>(arena.allocate(n, 1));
  char* at = std::copy(kSidecarLead.begin(), kSidecarLead.end(), p);
  at = std::copy(transcript.begin(), transcript.end(), at);
  *at = '"';
  return {p, n};
}

}  // namespace

bool RealEngine::asrSidecarEnabled() {
  auto v = env::get("ORV_ASR_SIDECAR");
  return v && v->starts_with('1');
}

Result<bool> RealEngine::substituteAudioTranscript(Arena& arena, json::Value& messages,
                                                   std::string_view transcript) noexcept {
  try {
    for (const json::Value& msg : messages.items()) {
      auto content = json::get(msg, "content");
      if (!content || content->kind() != json::Kind::array) continue;
      const auto parts = content->items();
      for (std::size_t j = 0; j < parts.size(); ++j) {
        if (partKind(parts[j]) != PartKind::audio) continue;
        // Built in one go: the object of exactly two members comes from the arena, whose
        // failure is this request's OutOfMemory.
        const json::Member members[2] = {{"type", json::str("text")},
                                         {"text", json::str(sidecarText(arena, transcript))}};
        const json::Value part = json::detail::makeObject(arena, members, 2);
        if (auto st = json::setItem(*content, j, part); !st) return fail(st.error());
        return true;
      }
    }
    return false;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::optional<GenResult>> RealEngine::asrSidecar(Arena& arena, const GenRequest& req,
                                                        std::span<const std::uint8_t> audio, const StreamSink* sink,
                                                        ErrMsg& e) noexcept {
  using Out = std::optional<GenResult>;
  try {
    if (!cfg.asr_model) return Out{};
    auto model_path = ggufPath(arena, cfg.models_dir, *cfg.asr_model);
    if (!model_path) return fail(model_path.error());
    auto proj_path = ggufPath(arena, cfg.models_dir, cfg.asr_mmproj.value_or("mmproj-qwen3-asr"));
    if (!proj_path) return fail(proj_path.error());
    if (!isFile(std::string(std::string_view(*model_path))) || !isFile(std::string(std::string_view(*proj_path)))) {
      return Out{};
    }

    // The first audio item is transcribed and its part replaced; the media then left are
    // read once, their audio items transcribed in order, each put in the place of the
    // next audio part, and what is left after them is read once more for the run. (A pass
    // per item that read all the media again took time and arena memory growing with the
    // square of the number of parts.)
    auto transcript = [&](std::span<const std::uint8_t> clip) -> Result<std::optional<std::string_view>> {
      auto text = transcribeWav(arena, clip, {}, e, req.watch);
      if (!text && text.error() == Err::ClientLeft) return std::optional<std::string_view>{};
      if (!text) return fail(text.error());
      return std::optional<std::string_view>(*text);
    };
    auto substitute = [&](std::string_view text) -> Result<bool> {
      std::optional<json::Value> msgs;
      if (req.raw.kind() == json::Kind::object) msgs = json::get(req.raw, "messages");
      if (!msgs) return false;
      return substituteAudioTranscript(arena, *msgs, text);
    };
    auto clientLeft = [] {
      GenResult left;
      left.client_left = true;
      return Out(std::move(left));
    };

    auto text = transcript(audio);
    if (!text) return fail(text.error());
    if (!*text) return clientLeft();
    auto replaced = substitute(**text);
    if (!replaced) return fail(replaced.error());
    if (!*replaced) return Out{};
    auto media = extractMedia(arena, req.raw, e);
    if (!media) return fail(media.error());
    if (*media) {
      std::vector<const Media*> clips;
      if ((*media)->kind == Media::Kind::audio) clips.push_back(&**media);
      for (const Media& m : (*media)->more)
        if (m.kind == Media::Kind::audio) clips.push_back(&m);
      for (const Media* clip : clips) {
        auto more = transcript(clip->bytes);
        if (!more) return fail(more.error());
        if (!*more) return clientLeft();
        auto put = substitute(**more);
        if (!put) return fail(put.error());
        if (!*put) break;
      }
      if (!clips.empty()) {
        media = extractMedia(arena, req.raw, e);
        if (!media) return fail(media.error());
      }
    }
    std::optional<Media> next = std::move(*media);

    if (asr_steps.on_rerun) asr_steps.on_rerun(req);
    auto r = next ? runVision(arena, req, *next, sink, e, false) : run(arena, req, sink, e);
    if (!r) return fail(r.error());
    return Out(std::move(*r));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
