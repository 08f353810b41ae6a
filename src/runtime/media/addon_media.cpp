// Media on the GPU add-on: the add-on's media projector of a loaded model, chats with
// pictures or audio evaluated by the add-on, and transcription on the add-on.
//
// The add-on tokenizes the prompt text itself and puts one media item where its media
// marker stands, so the engine writes exactly one marker per item and cuts every marker
// out of the client's text first: markers and items always pair up. Tokens are chosen
// on the CPU by adapterDecode over the logits the add-on leaves.
//
// Resources of one request nest and are given back in reverse order on every path: the
// add-on stream, the logits, the pictures' bytes. The projector stays with the model.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "media/asr/wav.h"
#include "runtime/core/assembler.h"
#include "runtime/core/options.h"
#include "runtime/media/vision.h"
#include "runtime/prompts/messages.h"
#include "runtime/speech/asr_route.h"

namespace runtime {

namespace {

namespace gl = backend::gpu_loader;

constexpr std::string_view kAddonTextOnly =
    "gpu adapter is text-only (ABI v1); update the GPU add-on or use backend=cpu for multimodal";
constexpr std::string_view kAddonUserOpen = "<|im_start|>user\n";
constexpr std::string_view kAddonTurnClose = "<|im_end|>\n<|im_start|>assistant\n";
constexpr std::string_view kAddonNoThinking = "<think>\n\n</think>\n\n";

// The add-on's media marker (empty when it gives none).
std::string_view addonMarker(const gl::Adapter& ad) {
  const char* m = ad.media_marker();
  return m != nullptr ? std::string_view(m) : std::string_view{};
}

// The text with every occurrence of the marker cut out, including those that only form
// once an inner one is gone ("<__me<__media__>dia__>"): each byte is appended and a
// marker that then ends the output is dropped, so the output never holds one.
std::string addonWithoutMarker(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (!marker.empty() && std::string_view(out).ends_with(marker)) out.resize(out.size() - marker.size());
  }
  return out;
}

// An add-on stream, freed once when its owner goes.
struct AddonStreamFree {
  const gl::Adapter* ad;
  void operator()(gl::StreamT* s) const { ad->stream_free(s); }
};
using AddonStreamPtr = std::unique_ptr<gl::StreamT, AddonStreamFree>;

// A new stream of the model with the prompt text and its media items evaluated in it;
// the logits (the model's vocab floats) then hold the scores of the first token.
// Overloaded "gpu stream unavailable: {s}", Failed "{prefill_words}{s}" (the add-on's words).
Result<AddonStreamPtr> addonPrefill(const LoadedModel& lm, gl::Media me, const std::string& prompt,
                                    std::span<const gl::CBitmap> items, std::vector<float>& logits,
                                    std::string_view prefill_words, ErrMsg& e) {
  const gl::Adapter& ad = *lm.ad;
  char err[kAddonErrBuf] = {};
  AddonStreamPtr stream(ad.stream_open(lm.gpu_model, err, kAddonErrBuf), AddonStreamFree{&ad});
  if (!stream) return fail(withText(e, Err::Overloaded, "gpu stream unavailable: " + addonText(err)));
  logits.assign(lm.vocab, 0.0f);
  std::memset(err, 0, sizeof err);
  if (ad.stream_eval_media(stream.get(), me, prompt.c_str(), items.data(), static_cast<std::uint32_t>(items.size()),
                           logits.data(), err, kAddonErrBuf) != 0) {
    return fail(withText(e, Err::Failed, std::string(prefill_words) + addonText(err)));
  }
  return stream;
}

// The media items of one request; the pictures' packed RGB bytes live as long as the list
// (an audio item's samples live in the request arena).
struct AddonItems {
  std::vector<std::vector<std::uint8_t>> rgb;
  std::vector<gl::CBitmap> list;

  // The bitmap builder: one picture as an image item of packed R, G, B bytes.
  void addPicture(const media::png::Image& img) {
    rgb.push_back(RealEngine::rgb8FromPacked(img));
    gl::CBitmap b{};
    b.kind = gl::BITMAP_IMAGE;
    b.width = static_cast<std::uint32_t>(img.width);
    b.height = static_cast<std::uint32_t>(img.height);
    b.rgb = rgb.back().data();
    b.samples = nullptr;
    list.push_back(b);
  }
  // Mono samples at the projector's rate as one audio item.
  void addAudio(std::span<const float> samples) {
    gl::CBitmap b{};
    b.kind = gl::BITMAP_AUDIO;
    b.width = static_cast<std::uint32_t>(samples.size());
    b.height = 0;
    b.rgb = nullptr;
    b.samples = samples.data();
    list.push_back(b);
  }
};

// How long a clip fits, for a prompt of n_past tokens whose clip has `samples` samples at
// `rate`: the add-on counts its own tokens per second, so the clip's share of the prompt
// scales the answer (text tokens counted as audio: never more than fits).
std::string addonClipFits(std::uint32_t samples, std::int32_t rate, std::size_t n_past, std::size_t max_context) {
  const double secs = static_cast<double>(samples) / static_cast<double>(std::max<std::int32_t>(rate, 1));
  const auto fits = static_cast<std::size_t>(secs * static_cast<double>(max_context) / static_cast<double>(n_past));
  char clip[32];
  std::snprintf(clip, sizeof clip, "%.1f", secs);
  return std::string(" (a clip of ") + clip + " s; max-context " + std::to_string(max_context) + " fits about " +
         std::to_string(fits) + " s of audio; send a shorter clip)";
}

// The add-on's projector of a model when it hears audio; else no projector and why not.
struct AddonEar {
  gl::Media me = nullptr;
  std::string_view why;
};

Result<AddonEar> addonEar(RealEngine& eng, Arena& arena, LoadedModel& lm, ErrMsg& e) {
  if (lm.ad == nullptr || !lm.ad->hasMedia()) return AddonEar{nullptr, "the GPU add-on has no media entry points"};
  auto me = eng.gpuMedia(arena, lm, e);
  if (!me) {
    // A projector that exists and fails to open is the server's fault, not the request's.
    if (me.error() != Err::Unavailable) return fail(me.error());
    return AddonEar{nullptr, "no mmproj file beside it"};
  }
  if (lm.ad->media_has_audio(*me) == 0) return AddonEar{nullptr, "its mmproj has no audio support"};
  return AddonEar{*me, {}};
}

// The chat's audio as one audio item at the projector's rate.
Status addonAudio(const gl::Adapter& ad, gl::Media me, Arena& arena, std::span<const std::uint8_t> wav,
                  AddonItems& items, ErrMsg& e) {
  const std::int32_t rate = std::max<std::int32_t>(ad.media_audio_rate(me), 1);
  // The add-on takes the clip's length as a u32.
  auto samples = media::asr::parse_wav_mono(arena, wav, static_cast<std::size_t>(rate), UINT32_MAX);
  if (!samples) {
    if (samples.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
    if (samples.error() == Err::BadSampleRate) {
      return fail(invalidRequest(e, "input_audio: " + wavRefusalWords(samples.error(), wav)));
    }
    return fail(invalidRequest(e, "input_audio: not a decodable WAV (" + wavRefusalWords(samples.error(), wav) + ")"));
  }
  if (samples->empty()) return fail(invalidRequest(e, "input_audio: the WAV holds no samples"));
  items.addAudio(*samples);
  return {};
}

// The pictures of one media item as image items, in order.
Status addonItemPictures(RealEngine& eng, Arena& arena, const Media& media, AddonItems& items, ErrMsg& e) {
  const VisionBackend& vb = eng.mediaSteps().vision;
  auto decodeOne = [&](std::span<const std::uint8_t> bytes) -> Status {
    if (!vb.decode) return fail(stepMissing(e, "image decoding"));
    auto img = vb.decode(arena, bytes, e);
    if (!img) return fail(img.error());
    items.addPicture(*img);
    return {};
  };
  switch (media.kind) {
    case Media::Kind::image:
      return decodeOne(media.bytes);
    case Media::Kind::video_frames:
      for (std::span<const std::uint8_t> bytes : media.frames) {
        if (auto st = decodeOne(bytes); !st) return st;
      }
      return {};
    case Media::Kind::video_file: {
      auto frames = videoFileFrames(vb, eng.cfg, arena, media.bytes, e);
      if (!frames) return fail(frames.error());
      for (const media::video::Frame& f : *frames) items.addPicture(f);
      return {};
    }
    case Media::Kind::audio:
      break;
  }
  return fail(invalidRequest(e, kNoAudioRunText));
}

// The pictures of every media item of a chat, in the order the client sent them. Audio
// after the first item is refused naming its part.
Status addonPictures(RealEngine& eng, Arena& arena, const Media& media, AddonItems& items, ErrMsg& e) {
  if (auto st = addonItemPictures(eng, arena, media, items, e); !st) return st;
  for (const Media& m : media.more) {
    if (m.kind == Media::Kind::audio) return fail(mediaItemRefused(e, m, kNoAudioRunText));
    if (auto st = addonItemPictures(eng, arena, m, items, e); !st) return st;
  }
  return {};
}

}  // namespace

// ---- the projector ----------------------------------------------------------------------------

Result<gl::Media> RealEngine::gpuMedia(Arena& arena, LoadedModel& lm, ErrMsg& e) noexcept {
  try {
    const gl::Adapter* ad = lm.ad;
    if (ad == nullptr || !ad->hasMedia()) return fail(withText(e, Err::Unavailable, kAddonTextOnly));
    std::lock_guard<std::mutex> lock(lm.media_mu);
    if (lm.gpu_media != nullptr) return lm.gpu_media;
    std::string path;
    if (cfg.asr_model && lm.id == asrModelId(*cfg.asr_model)) {
      auto p = ggufPath(arena, cfg.models_dir, cfg.asr_mmproj.value_or("mmproj-qwen3-asr"));
      if (!p) return fail(p.error());
      path.assign(p->data(), p->size());
    } else {
      path = cfg.models_dir + "/" + lm.id + "-mmproj.gguf";
    }
    if (!isFile(path)) {
      return fail(withText(e, Err::Unavailable, "no mmproj for model '" + lm.id + "' (vision not available)"));
    }
    char err[kAddonErrBuf] = {};
    gl::Media m = ad->media_open(lm.gpu_model, path.c_str(), 0, err, kAddonErrBuf);
    if (m == nullptr) return fail(withText(e, Err::Failed, "gpu mmproj load: " + addonText(err)));
    lm.gpu_media = m;
    return m;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- chats with pictures ----------------------------------------------------------------------

Result<GenResult> RealEngine::adapterRunVision(Arena& arena, const GenRequest& req, LoadedModel& lm,
                                               const Media& media, const StreamSink* sink, ErrMsg& e) noexcept {
  try {
    // A model the add-on does not hold (a spark or flash-next model on the CPU) has
    // nothing to run media on.
    if (lm.gpu_model == nullptr || lm.ad == nullptr) {
      return fail(invalidRequest(e, mediaUnsupportedText(lm.id)));
    }
    const gl::Adapter& ad = *lm.ad;
    gl::Media me = nullptr;
    AddonItems items;
    if (media.kind == Media::Kind::audio) {
      auto ear = addonEar(*this, arena, lm, e);
      if (!ear) return fail(ear.error());
      if (ear->me == nullptr) {
        return fail(invalidRequest(e, "model '" + lm.id + "' cannot take audio input (" + std::string(ear->why) + ")"));
      }
      me = ear->me;
      // One clip per chat on this road: a further item is refused naming its part.
      if (!media.more.empty()) {
        return fail(mediaItemRefused(e, media.more.front(), "the GPU add-on takes one audio clip per chat"));
      }
      if (auto st = addonAudio(ad, me, arena, media.bytes, items, e); !st) return fail(st.error());
    } else {
      auto got = gpuMedia(arena, lm, e);
      if (!got) return fail(got.error());
      me = *got;
      if (ad.media_has_vision(me) == 0) {
        return fail(withText(e, Err::Unavailable, "mmproj for '" + lm.id + "' has no vision support"));
      }
      if (auto st = addonPictures(*this, arena, media, items, e); !st) return fail(st.error());
    }

    // The prompt: one marker per item, then the user messages joined by line feeds.
    auto msgs = messagesFrom(arena, req.raw);
    if (!msgs) return fail(msgs.error());
    std::string user;
    bool first = true;
    for (const Msg& msg : msgs->value_or(std::vector<Msg>{})) {
      if (msg.role != "user") continue;
      if (!first) user.push_back('\n');
      user.append(msg.content);
      first = false;
    }
    const std::string_view marker = addonMarker(ad);
    std::string prompt(kAddonUserOpen);
    for (std::size_t i = 0; i < items.list.size(); ++i) prompt.append(marker);
    prompt.append(addonWithoutMarker(user, marker));
    prompt.append(kAddonTurnClose);
    if (!thinkFrom(cfg.think_default, req.raw) && lm.tok->vocab.id("<think>") && lm.tok->vocab.id("</think>")) {
      prompt.append(kAddonNoThinking);
    }

    std::vector<float> logits;
    auto stream = addonPrefill(lm, me, prompt, items.list, logits, "gpu media prefill failed: ", e);
    if (!stream) return fail(stream.error());
    const std::size_t n_past = ad.stream_n_past(stream->get());

    auto sp = samplingFrom(cfg.max_tokens_cap, arena, req.raw, req.max_tokens);
    if (!sp) return fail(sp.error());
    if (opts.max_context != 0) {
      if (n_past >= opts.max_context) {
        std::string text = "context_length_exceeded: multimodal prompt is " + std::to_string(n_past) + " tokens";
        if (media.kind == Media::Kind::audio) {
          text += addonClipFits(items.list.front().width, ad.media_audio_rate(me), n_past, opts.max_context);
        }
        return fail(withText(e, Err::Failed, text));
      }
      if (n_past + sp->max_tokens > opts.max_context) sp->max_tokens = opts.max_context - n_past;
    }

    std::vector<std::string_view> stops(sp->stops.begin(), sp->stops.end());
    PieceAssembler pa(arena, PieceDecoder::of(*lm.tok), std::move(stops));
    pa.follow(sink, req.watch, cfg.continue_after_disconnect);
    pa.reasoning = false;
    engine::runner::TokenSink ts{&pa, &PieceAssembler::emit};
    auto out = adapterDecode(lm, stream->get(), logits, {}, n_past, *sp, ts, e);
    pa.finish();
    if (!out) return fail(out.error());
    out->ids = {};
    if (pa.oom) return fail(Err::OutOfMemory);
    return assembledResult(pa, out->finish, n_past, cfg.gpu_backend_name);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

bool RealEngine::adapterHearsAudio(LoadedModel& lm, ErrMsg& e) noexcept {
  try {
    std::pmr::monotonic_buffer_resource arena(512);
    auto ear = addonEar(*this, arena, lm, e);
    return ear && ear->me != nullptr;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// ---- transcription ------------------------------------------------------------------------------

Result<std::string_view> RealEngine::adapterTranscribeWav(Arena& arena, std::span<const std::uint8_t> wav,
                                                          std::string_view prompt, ErrMsg& e,
                                                          ClientWatch watch) noexcept {
  try {
    if (!cfg.asr_model) return fail(withText(e, Err::Unavailable, kStubAsrText));
    auto got = getOrLoad(asrModelId(*cfg.asr_model), e);
    if (!got) return fail(got.error());
    ModelHold ref{*got};
    LoadedModel& lm = **got;
    if (lm.gpu_model == nullptr || lm.ad == nullptr) return fail(Err::Unavailable);
    const gl::Adapter& ad = *lm.ad;
    auto me = gpuMedia(arena, lm, e);
    if (!me) return fail(me.error());
    if (ad.media_has_audio(*me) == 0) {
      return fail(withText(e, Err::Unavailable, "mmproj for '" + lm.id + "' has no audio support"));
    }
    const std::int32_t rate = std::max<std::int32_t>(ad.media_audio_rate(*me), 1);
    // The add-on takes the clip's length as a u32.
    auto samples = media::asr::parse_wav_mono(arena, wav, static_cast<std::size_t>(rate), UINT32_MAX);
    if (!samples) {
      if (samples.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      return fail(withText(e, Err::Failed, "wav: " + wavRefusalWords(samples.error(), wav)));
    }
    if (samples->empty()) return fail(invalidRequest(e, "audio too short to transcribe"));

    const std::string_view marker = addonMarker(ad);
    const std::string words = addonWithoutMarker(prompt, marker);
    std::string text(kAddonUserOpen);
    text.append(marker);
    if (!trimAsciiWs(words).empty()) text.append(words);
    text.append(kAddonTurnClose);
    gl::CBitmap item{};
    item.kind = gl::BITMAP_AUDIO;
    item.width = static_cast<std::uint32_t>(samples->size());
    item.height = 0;
    item.rgb = nullptr;
    item.samples = samples->data();

    std::vector<float> logits;
    auto stream = addonPrefill(lm, *me, text, std::span<const gl::CBitmap>(&item, 1), logits,
                               "gpu audio prefill failed: ", e);
    if (!stream) return fail(stream.error());

    const engine::sampler::Sampling sp = transcriptionSampling(cfg.max_tokens_cap);
    PieceAssembler pa(arena, PieceDecoder::of(*lm.tok), {});
    pa.reasoning = false;
    pa.follow(nullptr, watch, false);
    engine::runner::TokenSink sink{&pa, &PieceAssembler::emit, &PieceAssembler::wanted};
    auto out = adapterDecode(lm, stream->get(), logits, {}, ad.stream_n_past(stream->get()), sp, sink, e);
    pa.finish();
    if (!out) return fail(out.error());
    out->ids = {};
    if (pa.oom) return fail(Err::OutOfMemory);
    if (pa.client_left) return fail(Err::ClientLeft);
    return keptTranscript(arena, std::string_view(pa.sb));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
