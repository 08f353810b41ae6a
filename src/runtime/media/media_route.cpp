// Media input routing: the media items of a chat request (images, lists of video frames,
// video files and audio clips), the choice of the run that answers them, and the CPU
// vision path of hybrid-runner models.
//
// A part the client sent that cannot be used, or that the answering run cannot take as
// well as the others, is refused in words naming it: answering such a request as if the
// part were not there would hide the loss of its picture or sound.
#include <algorithm>
#include <new>
#include <string>

#include "api/base64.h"
#include "engine/runner/runner.h"
#include "env.h"
#include "par.h"
#include "runtime/core/assembler.h"
#include "runtime/core/options.h"
#include "runtime/media/vision.h"
#include "runtime/prompts/content_parts.h"
#include "runtime/prompts/messages.h"
#include "runtime/prompts/qwen38_template.h"

namespace runtime {

namespace json = api::jsonutil;

namespace {

bool asciiPrefixIeq(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// ORV_G4_TOWER_MEDIA beginning with "0" keeps images away from the towers of Gemma4
// models with per-layer embeddings.
bool g4TowerMediaOff() {
  static env::Cached<bool> cache{[] {
    auto v = env::get("ORV_G4_TOWER_MEDIA");
    return v && v->starts_with('0');
  }};
  return cache.get();
}

// "messages[i].content[j]" and a key.
std::string partPath(std::size_t i, std::size_t j, std::string_view key) {
  return "messages[" + std::to_string(i) + "].content[" + std::to_string(j) + "]." + std::string(key);
}

Err unusable(ErrMsg& e, const std::string& what, std::string_view why) {
  return invalidRequest(e, what + " " + std::string(why));
}

// Why a reference gave no bytes. A web address with user information before its host
// is never fetched (the fetch refuses it), and says so.
std::string_view unresolvedWhy(std::string_view ref) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!asciiPrefixIeq(ref, scheme)) continue;
    const std::string_view rest = ref.substr(scheme.size());
    if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) {
      return "carries user information (user@host), which is never sent";
    }
  }
  return "could not be resolved to image bytes";
}

// The refusal of a part whose type the server does not read: its place, its type and
// the types that are read.
std::string unknownPartText(std::size_t i, std::size_t j, const json::Value& part) {
  std::string text = "messages[" + std::to_string(i) + "].content[" + std::to_string(j) + "] ";
  if (auto type = json::getStr(part, "type")) {
    text += "has type \"" + std::string(*type) + "\", which is not read";
  } else {
    text += "has a 'type' that is not a string";
  }
  return text + "; content parts may be " + std::string(kPartTypes) +
         " (media only for a model with a media road that takes them)";
}

// An audio part's "format": only "wav" is read.
Status wavFormat(ErrMsg& e, const std::string& what, const json::Value& format) {
  auto name = json::asStr(format);
  if (name == std::optional<std::string_view>("wav")) return {};
  const std::string given = name ? "\"" + std::string(*name) + "\"" : std::string("not a string");
  return fail(invalidRequest(e, what + " is " + given + ", but only \"wav\" audio is read: send the clip as WAV"));
}

using Extracted = Result<std::optional<Media>>;

}  // namespace

// ---- references ------------------------------------------------------------------------------

Result<std::optional<std::span<const std::uint8_t>>> base64Bytes(Arena& arena, std::string_view text) noexcept {
  if (text.empty()) return std::optional<std::span<const std::uint8_t>>(std::span<const std::uint8_t>());
  return api::base64::decodeStrict(arena, text);
}

bool RealEngine::mediaFetchEnabled() {
  auto v = env::get("ORV_FETCH_MEDIA");
  if (!v) return true;
  const bool off = *v == "0" || (v->size() == 3 && asciiPrefixIeq(*v, "off")) ||
                   (v->size() == 5 && asciiPrefixIeq(*v, "false"));
  return !off;
}

Result<std::optional<std::span<const std::uint8_t>>> RealEngine::decodeDataUrl(Arena& arena,
                                                                               std::string_view url) noexcept {
  using Out = std::optional<std::span<const std::uint8_t>>;
  if (!url.starts_with("data:")) return Out{};
  const std::size_t mark = url.find(";base64,", 5);
  if (mark == std::string_view::npos) return Out{};
  return base64Bytes(arena, url.substr(mark + 8));
}

Result<std::optional<std::span<const std::uint8_t>>> RealEngine::resolveImageRef(Arena& arena,
                                                                                 std::string_view ref) noexcept {
  auto data = decodeDataUrl(arena, ref);
  if (!data || *data) return data;
  if (!asciiPrefixIeq(ref, "http://") && !asciiPrefixIeq(ref, "https://")) return data;
  const auto& fetch = media_->vision.fetch_remote;
  if (!mediaFetchEnabled() || !fetch) return data;
  return fetch(arena, ref);
}

// ---- extraction --------------------------------------------------------------------------------

Result<std::optional<Media>> RealEngine::extractMedia(Arena& arena, const json::Value& raw, ErrMsg& e) noexcept {
  try {
    auto msgs = json::get(raw, "messages");
    if (!msgs || msgs->kind() != json::Kind::array) return std::optional<Media>();
    // Every media part in order; each part gives at most one item.
    std::vector<Media> items;
    const auto messages = msgs->items();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      auto content = json::get(messages[i], "content");
      if (!content || content->kind() != json::Kind::array) continue;
      const auto parts = content->items();
      for (std::size_t j = 0; j < parts.size(); ++j) {
        const json::Value& part = parts[j];
        // The renderers put a placeholder exactly where partKind finds media: each such
        // part gives one item here or is refused.
        const PartKind kind = partKind(part);
        if (kind == PartKind::unknown) return fail(invalidRequest(e, unknownPartText(i, j, part)));

        if (kind == PartKind::video) {
          // A "data:video/" URL, or a list of frames.
          std::optional<json::Value> video = json::get(part, "video");
          std::string_view video_key = "video";
          if (!video) {
            if (auto vu = json::get(part, "video_url")) {
              video = json::get(*vu, "url");
              if (!video) return fail(unusable(e, partPath(i, j, "video_url"), "needs a string 'url'"));
              video_key = "video_url.url";
            }
          }
          if (video && video->kind() == json::Kind::string && video->text().starts_with("data:video/")) {
            auto bytes = decodeDataUrl(arena, video->text());
            if (!bytes) return fail(bytes.error());
            if (!*bytes) return fail(unusable(e, partPath(i, j, video_key), "is not a decodable base64 data URL"));
            Media m;
            m.kind = Media::Kind::video_file;
            m.bytes = **bytes;
            m.part = partPath(i, j, video_key);
            items.push_back(std::move(m));
            continue;
          }
          if (!video || video->kind() != json::Kind::array) {
            return fail(unusable(e, partPath(i, j, video_key),
                                 "is neither a base64 data:video/ URL nor a list of frames"));
          }
          Media m;
          m.kind = Media::Kind::video_frames;
          m.part = partPath(i, j, video_key);
          const auto frames = video->items();
          // Each frame may be a remote fetch decoding to a large picture: the count is
          // checked before any of them is resolved.
          if (frames.size() > kMaxVideoFrames) {
            return fail(unusable(e, partPath(i, j, video_key),
                                 "has more than " + std::to_string(kMaxVideoFrames) + " frames"));
          }
          for (std::size_t k = 0; k < frames.size(); ++k) {
            std::optional<std::string_view> ref = json::asStr(frames[k]);
            if (!ref && frames[k].kind() == json::Kind::object) {
              if (auto iu = json::get(frames[k], "image_url")) ref = json::getStr(*iu, "url");
            }
            const std::string what = partPath(i, j, video_key) + "[" + std::to_string(k) + "]";
            if (!ref) return fail(unusable(e, what, "is neither an image reference nor an image_url object"));
            auto bytes = resolveImageRef(arena, *ref);
            if (!bytes) return fail(bytes.error());
            if (!*bytes) return fail(unusable(e, what, unresolvedWhy(*ref)));
            m.frames.push_back(**bytes);
          }
          items.push_back(std::move(m));
          continue;
        }

        if (kind == PartKind::audio) {
          // Base64 WAV data; every audio road reads WAV only, so a clip declared as
          // another format is refused rather than read as something it is not.
          std::optional<json::Value> audio = json::get(part, "input_audio");
          auto data = audio ? json::getStr(*audio, "data") : std::nullopt;
          if (!data) return fail(unusable(e, partPath(i, j, "input_audio"), "needs a string 'data'"));
          if (auto format = json::get(*audio, "format")) {
            if (auto st = wavFormat(e, partPath(i, j, "input_audio.format"), *format); !st) return fail(st.error());
          }
          auto bytes = base64Bytes(arena, *data);
          if (!bytes) return fail(bytes.error());
          if (!*bytes) return fail(unusable(e, partPath(i, j, "input_audio.data"), "is not valid base64"));
          Media m;
          m.kind = Media::Kind::audio;
          m.bytes = **bytes;
          m.part = partPath(i, j, "input_audio");
          items.push_back(std::move(m));
          continue;
        }

        if (kind == PartKind::image) {
          // {"image_url": {"url": ref}}, or {"type": "image", "image": ref}.
          const bool url_object = json::get(part, "image_url").has_value() ||
                                  json::getStr(part, "type") == std::optional<std::string_view>("image_url");
          std::optional<std::string_view> ref;
          std::string what;
          if (url_object) {
            auto image = json::get(part, "image_url");
            ref = image ? json::getStr(*image, "url") : std::nullopt;
            if (!ref) return fail(unusable(e, partPath(i, j, "image_url"), "needs a string 'url'"));
            what = partPath(i, j, "image_url.url");
          } else {
            ref = json::getStr(part, "image");
            what = partPath(i, j, "image");
            if (!ref) return fail(unusable(e, what, "needs to be a string: a data: URL or an http(s) URL"));
          }
          auto bytes = resolveImageRef(arena, *ref);
          if (!bytes) return fail(bytes.error());
          if (!*bytes) return fail(unusable(e, what, unresolvedWhy(*ref)));
          Media m;
          m.kind = Media::Kind::image;
          m.bytes = **bytes;
          m.part = url_object ? partPath(i, j, "image_url") : what;
          items.push_back(std::move(m));
          continue;
        }
      }
    }
    if (items.empty()) return std::optional<Media>();
    Media first = std::move(items.front());
    first.more.reserve(items.size() - 1);
    for (std::size_t k = 1; k < items.size(); ++k) first.more.push_back(std::move(items[k]));
    return std::optional<Media>(std::move(first));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- routing -------------------------------------------------------------------------------------

Result<GenResult> RealEngine::runVision(Arena& arena, const GenRequest& req, const Media& media,
                                        const StreamSink* sink, ErrMsg& e, bool sidecar) noexcept {
  try {
    if (auto st = shedIfLowMem(0, e); !st) return fail(st.error());
    auto got = getOrLoad(req.model, e);
    if (!got) return fail(got.error());
    ModelHold ref{*got};
    LoadedModel& lm = **got;
    if (auto why = logitBiasMistake(req.raw, lm.vocab, lm.id)) return fail(invalidRequest(e, *why));
    MediaRuns& runs = media_->runs;
    auto call = [&](const MediaRunFn& fn, std::string_view step) -> Result<GenResult> {
      if (!fn) return fail(stepMissing(e, step));
      return fn(*this, arena, req, lm, media, sink, e);
    };

    // The runs of one media item refuse a request that brings more.
    auto single = [&](const MediaRunFn& fn, std::string_view step) -> Result<GenResult> {
      if (auto st = singleMediaItem(e, media, lm.id); !st) return fail(st.error());
      return call(fn, step);
    };

    if (lm.nparse_dec != nullptr) return single(runs.nemotron_parse, "the Nemotron document-parser run");
    // Audio anywhere in the request, for a model that cannot hear it, goes to the sidecar
    // first, whichever run would otherwise take the model's media: the sidecar types it in
    // and runs the request again with what is left.
    const Media* audio = firstAudio(media);
    if (sidecar && audio != nullptr && asrSidecarEnabled() && !supportsAudioInput(lm, e)) {
      if (!runs.asr_sidecar) return fail(stepMissing(e, "the speech-recognition sidecar"));
      auto r = runs.asr_sidecar(*this, arena, req, lm, audio->bytes, sink, e);
      if (!r) return fail(r.error());
      if (*r) return std::move(**r);
    }
    if (lm.nmt != nullptr) return single(runs.nemotron_vision, "the Nemotron vision-language run");
    if (lm.g4 != nullptr) {
      // Per-layer-embedding models keep pictures off their towers when switched so.
      const bool towered = !(lm.template_ == ChatTemplate::gemma4_e && g4TowerMediaOff());
      auto takes = [&](const Media& m) {
        const bool picture = m.kind == Media::Kind::image || m.kind == Media::Kind::video_frames;
        return m.kind == Media::Kind::audio || (picture && towered);
      };
      if (!takes(media)) return fail(invalidRequest(e, mediaUnsupportedText(lm.id)));
      for (const Media& m : media.more) {
        if (!takes(m)) return fail(mediaItemRefused(e, m, mediaUnsupportedText(lm.id)));
      }
      return call(runs.gemma4, "the Gemma4 media run");
    }
    if (lm.model == nullptr) {
      // Only a model the add-on holds has a media path here (not a spark or flash-next one).
      if (lm.gpu_model == nullptr) return fail(invalidRequest(e, mediaUnsupportedText(lm.id)));
      if (auto st = admit(0, e); !st) return fail(st.error());
      AdmitHold slot{*this};
      PictureBudget pixels;
      return call(runs.adapter_vision, "the GPU add-on media run");
    }
    if (auto st = singleMediaItem(e, media, lm.id); !st) return fail(st.error());
    return cpuVision(arena, req, lm, media, sink, e);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- the CPU vision path -------------------------------------------------------------------------

Result<media::vision::PreResult> RealEngine::framesPreprocessed(Arena& arena,
                                                                std::span<const std::span<const std::uint8_t>> refs,
                                                                ErrMsg& e) noexcept {
  try {
    const VisionBackend& vb = media_->vision;
    // Fewer than two frames: preprocessing words the refusal once they are decoded.
    if (refs.size() < 2) {
      std::vector<media::video::Frame> frames;
      for (std::span<const std::uint8_t> bytes : refs) {
        auto img = vb.decode(arena, bytes, e);
        if (!img) return fail(img.error());
        frames.push_back(std::move(*img));
      }
      return preprocessVideoGuarded(arena, frames, e);
    }
    // Frames go in pairs (one temporal group each) and every group is preprocessed on its
    // own, so a pair is decoded, turned into encoder pixels and dropped before the next:
    // at most two decoded frames are alive at once. Every frame must have the first one's
    // size; a last odd frame is decoded and then dropped, as preprocessing drops it.
    media::vision::PreResult out;
    std::size_t w = 0, h = 0;
    bool first = true, mismatch = false;
    std::vector<media::video::Frame> pair;
    for (std::size_t k = 0; k < refs.size(); ++k) {
      auto img = vb.decode(arena, refs[k], e);
      if (!img) return fail(img.error());
      if (k == 0) {
        w = img->width;
        h = img->height;
      }
      const bool paired = k < refs.size() / 2 * 2;
      if (!paired) break;
      if (img->width != w || img->height != h) mismatch = true;
      if (mismatch) continue;  // decoding goes on, so an undecodable later frame still says so
      pair.push_back(std::move(*img));
      if (pair.size() < 2) continue;
      auto got = preprocessVideoGuarded(arena, pair, e);
      pair.clear();
      if (!got) return fail(got.error());
      if (first) {
        out = std::move(*got);
        first = false;
        continue;
      }
      out.grid_t += got->grid_t;
      out.n += got->n;
      out.pixel_values.insert(out.pixel_values.end(), got->pixel_values.begin(), got->pixel_values.end());
    }
    if (mismatch) return fail(withText(e, Err::Failed, "video: " + std::string(errName(Err::BadDimensions))));
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<GenResult> RealEngine::cpuVision(Arena& arena, const GenRequest& req, LoadedModel& lm, const Media& media,
                                        const StreamSink* sink, ErrMsg& e) noexcept {
  try {
    engine::runner::HybridModel& m = *lm.model;
    auto enc = visionTower(req.model, e);
    if (!enc) return fail(enc.error());
    if (auto st = admit((m.pooledStateBytes() + m.prefixCacheBytes()) >> 20, e); !st) return fail(st.error());
    AdmitHold slot{*this};
    auto active = par::ActiveGuard::enter();
    PictureBudget pixels;

    // Pixels by media kind.
    const VisionBackend& vb = media_->vision;
    std::string_view pad_text = "<|video_pad|>";
    std::vector<media::video::Frame> frames;
    Result<media::vision::PreResult> pre = media::vision::PreResult{};
    switch (media.kind) {
      case Media::Kind::image: {
        pad_text = "<|image_pad|>";
        if (!vb.decode) return fail(stepMissing(e, "image decoding"));
        auto img = vb.decode(arena, media.bytes, e);
        if (!img) return fail(img.error());
        pre = preprocessImageGuarded(arena, *img, e);
        break;
      }
      case Media::Kind::video_frames:
        if (!vb.decode) return fail(stepMissing(e, "image decoding"));
        pre = framesPreprocessed(arena, media.frames, e);
        break;
      case Media::Kind::video_file: {
        auto got = videoFileFrames(vb, cfg, arena, media.bytes, e);
        if (!got) return fail(got.error());
        frames = std::move(*got);
        pre = preprocessVideoGuarded(arena, frames, e);
        break;
      }
      case Media::Kind::audio:
        return fail(invalidRequest(e, kNoAudioRunText));
    }
    if (!pre) return fail(pre.error());

    auto vres = encodeGuarded(**enc, *pre, e);
    if (!vres) return fail(vres.error());
    const std::size_t mh = pre->grid_h / 2, mw = pre->grid_w / 2, n_vis = mh * mw * pre->grid_t;
    const std::uint32_t pad = lm.tok->vocab.id(pad_text).value_or(0);

    // Prompt ids: the Qwen38 rendering when it holds exactly one pad id to widen, else
    // one user turn of the joined user texts around the vision block.
    const bool think = thinkFrom(cfg.think_default, req.raw);
    std::optional<std::vector<std::uint32_t>> ids;
    auto renderFailed = [&](Err err) {
      return fail(err == Err::OutOfMemory ? Err::OutOfMemory : withText(e, Err::Failed, "prompt is not valid UTF-8"));
    };
    if (lm.template_ == ChatTemplate::qwen38) {
      auto msgs = json::get(req.raw, "messages");
      auto r = renderQwen38Native(arena, *lm.tok, msgs ? msgs->items() : std::span<const json::Value>(),
                                  toolItemsFrom(req.raw), think, q38EffortFrom(req.raw));
      if (!r) return renderFailed(r.error());
      if (std::count(r->begin(), r->end(), pad) == 1) {
        auto at = std::find(r->begin(), r->end(), pad);
        const std::size_t k = static_cast<std::size_t>(at - r->begin());
        std::vector<std::uint32_t> wide(r->begin(), r->begin() + static_cast<std::ptrdiff_t>(k));
        wide.insert(wide.end(), n_vis, pad);
        wide.insert(wide.end(), r->begin() + static_cast<std::ptrdiff_t>(k + 1), r->end());
        ids = std::move(wide);
      }
    }
    if (!ids) {
      auto msgs = messagesFrom(arena, req.raw);
      if (!msgs) return fail(msgs.error());
      std::string text;
      bool first = true;
      for (const Msg& msg : msgs->value_or(std::vector<Msg>{})) {
        if (msg.role != "user") continue;
        if (!first) text.push_back('\n');
        text.append(msg.content);
        first = false;
      }
      auto r = buildMmIds(*lm.tok, text, pad, n_vis, think);
      if (!r) return renderFailed(r.error());
      ids = std::move(*r);
    }

    auto pos = mmPositions(*ids, pad, pre->grid_t, mh, mw);
    if (!pos) return fail(pos.error());
    auto sp = samplingFrom(cfg.max_tokens_cap, arena, req.raw, req.max_tokens);
    if (!sp) return fail(sp.error());

    std::vector<std::string_view> stops(sp->stops.begin(), sp->stops.end());
    PieceAssembler pa(arena, PieceDecoder::of(*lm.tok), std::move(stops));
    if (sink) pa.downstream = *sink;
    pa.downstream_alive = true;
    pa.cancel_on_disconnect = !cfg.continue_after_disconnect;

    std::vector<std::span<const float>> ds;
    for (const auto& block : vres->deepstack_features) ds.emplace_back(block);
    engine::runner::GenerateOpts go;
    go.max_context = opts.max_context;
    go.kv_kind = opts.kv_kind;
    engine::runner::TokenSink ts{&pa, &PieceAssembler::emit};
    auto out = engine::runner::generateMmIds(m, *ids, vres->image_embeds, ds, pad, pos->t, pos->h, pos->w, pos->next,
                                             *sp, &ts, go);
    pa.finish();
    if (!out) {
      switch (out.error()) {
        case Err::OutOfMemory:
          return fail(Err::OutOfMemory);
        case Err::ContextLengthExceeded:
          return fail(withText(e, Err::Failed,
                               "context_length_exceeded: multimodal prompt is " + std::to_string(ids->size()) +
                                   " tokens"));
        case Err::InvalidData:
          return fail(withText(e, Err::Failed, kRowsMismatchText));
        default:
          return fail(withText(e, Err::Failed, "multimodal generation failed: " + std::string(errName(out.error()))));
      }
    }
    out->ids = {};
    if (pa.oom) return fail(Err::OutOfMemory);
    return assembledResult(pa, out->finish, out->prompt_tokens, "cpu");
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
