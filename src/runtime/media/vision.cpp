// The vision steps of the engine: rotary positions of prompts with an image block, the
// per-model vision encoder, the prompt of one user turn around a vision block, and an
// image turned into rows for an embedding or rerank prompt.
#include <algorithm>
#include <cerrno>
#include <memory_resource>
#include <new>

#include "runtime/media/vision.h"

#include "media/video/preprocess.h"
#include "media/vision/encoder.h"
#include "media/vision/preprocess.h"
#include "runtime/media/gemma4_media.h"

namespace runtime {

// ---- media items ------------------------------------------------------------------------------

const Media* firstAudio(const Media& media) noexcept {
  // The pointer returned leads into `media` itself, so it must not outlive the request's media.
  // Later items are checked only by kind and their own `more` is not searched, because only the
  // first item carries further ones.
  if (media.kind == Media::Kind::audio) return &media;
  for (const Media& m : media.more) {
    if (m.kind == Media::Kind::audio) return &m;
  }
  return nullptr;
}

Err mediaItemRefused(ErrMsg& e, const Media& item, std::string_view why) {
  return invalidRequest(e, item.part + " cannot be used: " + std::string(why));
}

Status singleMediaItem(ErrMsg& e, const Media& media, std::string_view model_id) {
  // The run keeps the first item, so the first entry of `more` is the first one too many, and its
  // part is the one the refusal names.
  if (media.more.empty()) return {};
  const std::string why = "model '" + std::string(model_id) + "' takes one picture, video or audio clip per request";
  return fail(mediaItemRefused(e, media.more.front(), why));
}

Err stepMissing(ErrMsg& e, std::string_view step) {
  return withText(e, Err::Failed, "internal error: " + std::string(step) + " is not set up");
}

// ---- positions ------------------------------------------------------------------------------

Result<MmPositions> mmPositions(std::span<const std::uint32_t> ids, std::optional<std::uint32_t> pad,
                                std::size_t grid_t, std::size_t mh, std::size_t mw) noexcept {
  // The walk needs the pad ids in one run of exactly grid_t x mh x mw. It tests only the first id
  // of the block and then writes by count, so a shorter run would give picture positions to the
  // text behind it.
  try {
    const std::size_t n = ids.size();
    MmPositions out;
    out.t.assign(n, 0);
    out.h.assign(n, 0);
    out.w.assign(n, 0);
    // For a grid of 1 x 2 x 3 this gives 6 ids per frame, 6 ids in the block and a step of 3.
    const std::size_t per_frame = mh * mw;
    const std::size_t n_vis = grid_t * per_frame;
    const std::size_t step = std::max({grid_t, mh, mw});
    std::int64_t p = 0;
    std::size_t i = 0;
    while (i < n) {
      // Without a pad id every id counts as text, and the three axes stay equal throughout.
      if (!pad || ids[i] != *pad) {
        out.t[i] = out.h[i] = out.w[i] = static_cast<std::int32_t>(p);
        ++i;
        ++p;
        continue;
      }
      for (std::size_t f = 0; f < grid_t; ++f) {
        // With mw at 0 there are no ids per frame, so this loop does not run and the divisions by
        // mw below are never reached.
        for (std::size_t j = 0; j < per_frame; ++j) {
          const std::size_t at = i + f * per_frame + j;
          // This leaves only the current frame. Later frames start even further past the end and
          // stop at their first id.
          if (at >= n) break;
          out.t[at] = static_cast<std::int32_t>(p + static_cast<std::int64_t>(f));
          out.h[at] = static_cast<std::int32_t>(p + static_cast<std::int64_t>(j / mw));
          out.w[at] = static_cast<std::int32_t>(p + static_cast<std::int64_t>(j % mw));
        }
      }
      // An empty grid still moves past the pad id, so the walk always ends.
      i += std::max<std::size_t>(n_vis, 1);
      // The position moves by the longest side, not by the number of ids. One text id, a 1 x 2 x 3
      // block and one more text id give: text at 0; the block at t = 1, h = 1 1 1 2 2 2, w = 1 2 3
      // 1 2 3; the last text at 1 + 3 = 4, and `next` = 5.
      p += static_cast<std::int64_t>(step);
    }
    out.next = static_cast<std::int32_t>(p);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- seams --------------------------------------------------------------------------------

void MediaStepsFree::operator()(MediaSteps* p) const noexcept { delete p; }

// None of these steps captures an engine: the runs receive it as an argument, so the table can be
// built before any engine state is ready and a test can replace one member without touching the
// others.
MediaStepsPtr makeMediaSteps() {
  MediaStepsPtr p(new MediaSteps);
  p->vision.decode = [](Arena&, std::span<const std::uint8_t> bytes, ErrMsg& e) {
    return RealEngine::decodeGuarded(bytes, e);
  };
  // Working memory of the pictures comes from the heap rather than the request arena, so
  // a long frame sequence does not pile up in the arena.
  p->vision.preprocess = [](Arena&, const media::video::Frame& img) {
    return media::vision::Preprocessor::preprocess(*std::pmr::get_default_resource(), img.width, img.height,
                                                   img.rgb);
  };
  p->vision.preprocess_video = [](Arena&, std::span<const media::video::Frame> frames) {
    return media::video::preprocess_video(*std::pmr::get_default_resource(), frames);
  };
  // The route and the embedding prompts lay out merge-2 blocks of 16-pixel patches
  // (grid_h / 2 rows of pads); an encoder of any other geometry would give another number
  // of rows than of pads, so it is refused.
  p->vision.load_mmproj = [](const std::string& path) -> Result<std::unique_ptr<media::vision::VisionEncoder>> {
    auto enc = media::vision::load_mmproj(*std::pmr::get_default_resource(), path);
    if (!enc) return fail(enc.error());
    // The refusal happens at load time, so visionTower never stores such an encoder, and
    // embedEncodeImage can rely on halving the patch grid.
    if ((*enc)->merge != 2 || (*enc)->pe.inp != media::vision::kFeat) return fail(Err::BadDimensions);
    return std::unique_ptr<media::vision::VisionEncoder>(std::move(*enc));
  };
  p->vision.ffmpeg_available = ffmpegRuns;
  p->vision.extract = [](Arena& arena, const std::string& program, std::span<const std::uint8_t> video) {
    // The 1.0 is the frame rate that preprocessVideoGuarded quotes to the client as 1 a second, so
    // the two have to change together.
    return media::video::extract(arena, program, video, 1.0, kMaxVideoFrames, 448);
  };
  p->vision.fetch_remote = [](Arena& arena, std::string_view url) { return RealEngine::fetchRemoteMedia(arena, url); };
  p->runs.nemotron_parse = [](RealEngine& eng, Arena& arena, const GenRequest& req, LoadedModel& lm,
                              const Media& media, const StreamSink* sink, ErrMsg& e) {
    return eng.nemotronParseRun(arena, req, lm, media, sink, e);
  };
  p->runs.nemotron_vision = [](RealEngine& eng, Arena& arena, const GenRequest& req, LoadedModel& lm,
                               const Media& media, const StreamSink* sink, ErrMsg& e) {
    return eng.nemotronVisionRun(arena, req, lm, media, sink, e);
  };
  p->runs.adapter_vision = [](RealEngine& eng, Arena& arena, const GenRequest& req, LoadedModel& lm,
                              const Media& media, const StreamSink* sink, ErrMsg& e) {
    return eng.adapterRunVision(arena, req, lm, media, sink, e);
  };
  p->runs.asr_sidecar = [](RealEngine& eng, Arena& arena, const GenRequest& req, LoadedModel&,
                           std::span<const std::uint8_t> audio, const StreamSink* sink, ErrMsg& e) {
    // The sidecar is given the audio bytes and not the loaded model, which is why that parameter
    // has no name here.
    return eng.asrSidecar(arena, req, audio, sink, e);
  };
  p->runs.gemma4 = [](RealEngine& eng, Arena& arena, const GenRequest& req, LoadedModel& lm, const Media& media,
                      const StreamSink* sink, ErrMsg& e) { return eng.gemma4MediaRun(arena, req, lm, media, sink, e); };
  p->runs.gemma4_audio = gemma4HearsAudio;
  return p;
}

bool ffmpegRuns(const std::string& program) { return media::video::ffmpeg_available(program); }

namespace {

// The extraction's time limit as a client reads it: "60 s", or milliseconds when it is
// not whole seconds.
std::string limitText() {
  const auto ms = media::video::childTimeLimit().count();
  // 60000 ms reads "60 s", while 1500 ms stays "1500 ms" instead of being rounded to a limit that
  // is not in force.
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

Result<std::vector<media::video::Frame>> videoFileFrames(const VisionBackend& vb, const RealEngineConfig& cfg,
                                                         Arena& arena, std::span<const std::uint8_t> video,
                                                         ErrMsg& e) noexcept {
  try {
    // The size is checked before any program is started. A file of exactly kMaxVideoBytes still
    // passes.
    if (video.size() > kMaxVideoBytes) {
      return fail(withText(e, Err::Failed, "video_too_large: " + std::to_string(video.size()) + " bytes"));
    }
    const std::string program = cfg.video_ffmpeg.value_or("ffmpeg");
    // An empty availability seam is answered like a missing program, unlike the empty extraction
    // seam below, which is an internal error.
    if (!vb.ffmpeg_available || !vb.ffmpeg_available(program)) {
      return fail(withText(e, Err::Unavailable, "video_unavailable: ffmpeg not found"));
    }
    if (!vb.extract) return fail(stepMissing(e, "video frame extraction"));
    auto got = vb.extract(arena, program, video);
    if (!got) {
      // Running out of memory keeps its own error code and gets no words, so the caller can tell
      // it from a bad video. Every other extraction error becomes Failed with its name in the
      // text.
      if (got.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      std::string text = "video: " + std::string(errName(got.error()));
      if (got.error() == Err::FfmpegTimedOut) text += " (frame extraction is limited to " + limitText() + ")";
      return fail(withText(e, Err::Failed, text));
    }
    return std::move(*got);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<media::vision::VisResult> encodeGuarded(const media::vision::VisionEncoder& enc,
                                               const media::vision::PreResult& pre, ErrMsg& e) noexcept {
  // The function is noexcept, so an allocation failure that escaped it would end the process. The
  // catch turns it into an ordinary OutOfMemory result, and the other guarded steps here do the
  // same.
  try {
    auto r = enc.forward(*std::pmr::get_default_resource(), pre);
    if (r || r.error() == Err::OutOfMemory) return r;
    return fail(withText(e, Err::Failed, "vision encoder: " + std::string(errName(r.error()))));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- the vision encoder of a model ----------------------------------------------------------

Result<const media::vision::VisionEncoder*> RealEngine::visionTower(std::string_view id_in, ErrMsg& e) noexcept {
  try {
    // An empty id is replaced before the lookup, so requests that name the default model and
    // requests that name none share one map entry.
    const std::string id(id_in.empty() ? std::string_view(cfg.default_model) : id_in);
    MediaSteps& ms = *media_;
    {
      std::lock_guard<std::mutex> lock(ms.towers_mu);
      // The raw pointer stays good after the lock is released: the map owns the encoder through a
      // unique_ptr, so a rehash moves the pointer and not the encoder, and entries are kept for
      // the life of the process.
      if (auto it = ms.towers.find(id); it != ms.towers.end()) return it->second.get();
    }
    const std::string path = cfg.models_dir + "/" + id + "-mmproj.gguf";
    // Neither a missing file nor a failed load is remembered, so a projector file added later is
    // found by the next request without a restart.
    if (!isFile(path)) {
      // Media for a model without a vision encoder: the request asks for what the model
      // cannot do.
      return fail(invalidRequest(e, "no mmproj for model '" + id + "' (vision not available)"));
    }
    if (!ms.vision.load_mmproj) return fail(stepMissing(e, "the vision encoder"));
    // Loaded without any lock held, so a slow load blocks no other model.
    auto loaded = ms.vision.load_mmproj(path);
    if (!loaded) {
      if (loaded.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      return fail(withText(e, Err::Failed, "mmproj " + id + ": " + std::string(errName(loaded.error()))));
    }
    std::lock_guard<std::mutex> lock(ms.towers_mu);
    // A request that loaded the same projector meanwhile wins; this copy is dropped.
    auto [it, inserted] = ms.towers.try_emplace(id, std::move(*loaded));
    return it->second.get();
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- prompts -----------------------------------------------------------------------------------

Result<std::vector<std::uint32_t>> RealEngine::buildMmIds(const tokenizer::mod::Tokenizer& tok, std::string_view text,
                                                          std::uint32_t pad, std::size_t n_vis,
                                                          bool thinking) noexcept {
  // The ids form one user turn, with the vision block ahead of the text, followed by an opened
  // assistant turn. Each text piece is encoded separately, so no token spans the border between a
  // marker and the text beside it.
  try {
    std::vector<std::uint32_t> ids;
    // A marker that the vocabulary lacks becomes id 0 instead of an error, so the prompt keeps its
    // length and layout.
    auto special = [&](std::string_view s) { ids.push_back(tok.vocab.id(s).value_or(0)); };
    auto plain = [&](std::string_view s) -> Status { return s.empty() ? Status{} : tok.encode_text(s, ids); };
    special("<|im_start|>");
    if (auto st = plain("user\n"); !st) return fail(st.error());
    special("<|vision_start|>");
    // Each pad id stands for one encoder row, so n_vis must equal the number of rows the caller
    // has for the picture.
    ids.insert(ids.end(), n_vis, pad);
    special("<|vision_end|>");
    if (auto st = plain(text); !st) return fail(st.error());
    special("<|im_end|>");
    if (auto st = plain("\n"); !st) return fail(st.error());
    special("<|im_start|>");
    if (auto st = plain("assistant\n"); !st) return fail(st.error());
    // With thinking off, the reasoning block is written already closed and empty, so generation
    // starts at the answer.
    if (!thinking) {
      special("<think>");
      if (auto st = plain("\n\n"); !st) return fail(st.error());
      special("</think>");
      if (auto st = plain("\n\n"); !st) return fail(st.error());
    }
    return ids;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- pictures to rows --------------------------------------------------------------------------

Result<media::vision::PreResult> RealEngine::preprocessVideoGuarded(Arena& arena,
                                                                    std::span<const media::video::Frame> frames,
                                                                    ErrMsg& e) noexcept {
  const VisionBackend& vb = media_->vision;
  if (!vb.preprocess_video) return fail(stepMissing(e, "video preprocessing"));
  auto pre = vb.preprocess_video(arena, frames);
  if (pre) return pre;
  if (pre.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
  std::string text = "video: " + std::string(errName(pre.error()));
  if (pre.error() == Err::TooFewFrames) {
    text += " (a video needs at least 2 frames: a clip of at least 2 s, as frames are taken at 1 a second, or a "
            "list of 2 or more pictures)";
  }
  return fail(withText(e, Err::Failed, text));
}

Result<media::vision::PreResult> RealEngine::preprocessImageGuarded(Arena& arena, const media::video::Frame& img,
                                                                    ErrMsg& e) noexcept {
  const VisionBackend& vb = media_->vision;
  if (!vb.preprocess) return fail(stepMissing(e, "image preprocessing"));
  auto pre = vb.preprocess(arena, img);
  if (pre) return pre;
  if (pre.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
  std::string text = "image: " + std::string(errName(pre.error()));
  // A picture far longer than it is wide (or the reverse) loses its short side when it is
  // scaled to the encoder's pixel count.
  if (pre.error() == Err::BadDimensions && img.width != 0 && img.height != 0) {
    // The error alone does not say what was wrong, so the target size is worked out again here.
    // The hint is added only if a side comes out as 0; any other BadDimensions keeps the plain
    // text.
    const auto t = media::vision::Preprocessor::smart_resize(img.width, img.height);
    if (t.w == 0 || t.h == 0) {
      text += " (" + std::to_string(img.width) + " x " + std::to_string(img.height) +
              " pixels is too long and thin: the longer side may be at most about " +
              std::to_string(media::vision::kMaxAspect) +
              " times the shorter; crop the picture or pad it closer to square)";
    }
  }
  return fail(withText(e, Err::Failed, text));
}

Result<MmSegment> RealEngine::embedEncodeImage(Arena& arena, std::string_view id,
                                               const tokenizer::mod::Tokenizer& tok,
                                               std::span<const std::uint8_t> image, std::vector<std::uint32_t>& ids,
                                               ErrMsg& e) noexcept {
  try {
    // The encoder is fetched first, so a model without a projector is refused before the picture
    // is decoded. `ids` is extended only after decoding, preprocessing and encoding have all
    // succeeded, so a failure in one of them leaves the caller's prompt as it was.
    auto enc = visionTower(id, e);
    if (!enc) return fail(enc.error());
    const VisionBackend& vb = media_->vision;
    if (!vb.decode) return fail(stepMissing(e, "image decoding"));
    auto img = vb.decode(arena, image, e);
    if (!img) return fail(img.error());
    auto pre = preprocessImageGuarded(arena, *img, e);
    if (!pre) return fail(pre.error());
    auto vres = encodeGuarded(**enc, *pre, e);
    if (!vres) return fail(vres.error());
    MmSegment seg;
    seg.grid_t = pre->grid_t;
    // Two by two patches merge into one row, so a patch grid of 28 x 20 becomes 14 x 10 and a
    // single frame takes 140 pad ids.
    seg.mh = pre->grid_h / 2;
    seg.mw = pre->grid_w / 2;
    seg.pad_tok = tok.vocab.id("<|image_pad|>").value_or(0);
    const std::size_t n_vis = seg.grid_t * seg.mh * seg.mw;
    ids.push_back(tok.vocab.id("<|vision_start|>").value_or(0));
    ids.insert(ids.end(), n_vis, seg.pad_tok);
    ids.push_back(tok.vocab.id("<|vision_end|>").value_or(0));
    seg.embeds = std::move(vres->image_embeds);
    seg.deepstack = std::move(vres->deepstack_features);
    return seg;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

bool RealEngine::supportsAudioInput(LoadedModel& lm, ErrMsg& e) noexcept {
  // The Gemma 4 state is asked first and its answer is final, even if a GPU model is set as well.
  // An empty seam means no audio here, not an internal error.
  if (lm.g4 != nullptr) {
    const MediaRuns& r = media_->runs;
    return r.gemma4_audio ? r.gemma4_audio(*this, lm, e) : false;
  }
  if (lm.gpu_model != nullptr) return adapterHearsAudio(lm, e);
  // A model with neither state takes no audio, and `e` is left without words.
  return false;
}

}  // namespace runtime
