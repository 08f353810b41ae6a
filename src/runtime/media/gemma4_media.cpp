// The Gemma4 media projector of a loaded model and the encoding phase of the media run.
#include "runtime/media/gemma4_media.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "engine/gemma4/model.h"
#include "media/asr/wav.h"
#include "runtime/media/vision.h"

namespace runtime {

namespace gm = engine::gemma4_media;
namespace gt = engine::gemma4_towers;

namespace {

std::atomic<std::size_t> g4m_opens{0};

// Any picture encoder error but running out of memory, in the decoder's words.
Err g4mPictureErr(ErrMsg& e, Err code) {
  if (code == Err::OutOfMemory) return code;
  return withText(e, Err::Failed, "image: " + std::string(errName(code)));
}

// One picture's soft tokens, appended to the item list.
Status g4mEncodePicture(Arena& arena, const VisionBackend& vb, const G4Media& proj, std::span<const std::uint8_t> bytes,
                        G4MediaItems& out, ErrMsg& e) {
  if (!vb.decode) return fail(stepMissing(e, "image decoding"));
  auto img = vb.decode(arena, bytes, e);
  if (!img) return fail(img.error());
  const gm::Size t = gm::Media12B::targetSize(img->width, img->height);
  // A very long, thin picture keeps a canvas beyond the position table: refused before
  // the canvas is allocated.
  const std::size_t side = proj.maxCanvasSide();
  if (t.w > side || t.h > side) {
    return fail(withText(e, Err::Failed,
                         "image: BadDimensions (" + std::to_string(img->width) + " x " + std::to_string(img->height) +
                             " pixels is too long and thin: it needs a " + std::to_string(t.w) + " x " +
                             std::to_string(t.h) + " canvas, and the model places at most " + std::to_string(side) +
                             " pixels a side; crop the picture or pad it closer to square)"));
  }
  // The canvas is working memory of this picture only: taken from the heap, so a frame
  // list does not pile canvases up in the request arena.
  std::pmr::memory_resource& heap = *std::pmr::get_default_resource();
  auto canvas = gm::resizePadded(heap, *img, img->width, img->height, t.w, t.h);
  if (!canvas) return fail(g4mPictureErr(e, canvas.error()));
  img->rgb = std::pmr::vector<std::uint32_t>(img->rgb.get_allocator());
  if (proj.unified()) {
    auto rows = proj.media12b().imageTokens(arena, *canvas, t.w, t.h);
    if (!rows) return fail(g4mPictureErr(e, rows.error()));
    out.items.push_back(std::move(*rows));
  } else {
    auto rows = proj.towers().vision->imageTokens(*canvas, t.w, t.h);
    if (!rows) return fail(g4mPictureErr(e, rows.error()));
    out.items.emplace_back(rows->begin(), rows->end());
  }
  return {};
}

// The audio input's soft tokens, appended to the item list. `cap` is the context the
// whole prompt must fit: audio whose tokens alone would fill it is refused before it is
// decoded.
Status g4mEncodeAudio(Arena& arena, const LoadedModel& lm, const G4Media& proj, std::span<const std::uint8_t> bytes,
                      std::size_t cap, G4MediaItems& out, ErrMsg& e) {
  auto samples = media::asr::parse_wav_16k_mono(arena, bytes, clipSampleCap(cap, kG4AudioTokensPerSecond));
  if (!samples) {
    switch (samples.error()) {
      case Err::OutOfMemory:
        return fail(Err::OutOfMemory);
      case Err::BadSampleRate:
        return fail(invalidRequest(e, "input_audio: " + wavRefusalWords(samples.error(), bytes)));
      case Err::AudioTooLong:
        return fail(withText(e, Err::Failed, clipTooLongText(cap, kG4AudioTokensPerSecond)));
      default:
        return fail(
            invalidRequest(e, "input_audio: not a decodable WAV (" + wavRefusalWords(samples.error(), bytes) + ")"));
    }
  }
  auto audioErr = [&e](Err code) {
    if (code == Err::OutOfMemory) return code;
    return withText(e, Err::Failed, "input_audio: " + std::string(errName(code)));
  };
  if (proj.unified()) {
    auto rows = proj.media12b().audioTokens(arena, *samples);
    if (!rows) return fail(audioErr(rows.error()));
    out.items.push_back(std::move(*rows));
    return {};
  }
  const gt::AudioTower* tower = proj.towers().audio.get();
  if (tower == nullptr) {
    return fail(
        invalidRequest(e, "model '" + lm.id + "' cannot take audio input (no gemma4a audio tower in its mmproj)"));
  }
  auto rows = tower->audioTokens(*samples);
  if (!rows) return fail(audioErr(rows.error()));
  out.items.emplace_back(rows->begin(), rows->end());
  return {};
}

}  // namespace

// ---- the projector record ----------------------------------------------------------------------

std::size_t G4Media::width() const noexcept { return unified() ? media12b().dim : towers().vision->out_dim; }

std::size_t G4Media::maxCanvasSide() const noexcept {
  return unified() ? media12b().maxCanvasSide() : towers().vision->maxCanvasSide();
}

std::size_t G4Media::packedBytes() const noexcept {
  if (unified()) return media12b().mediaPackedBytes();
  const Towers& t = towers();
  return t.vision->packedBytes() + (t.audio ? t.audio->packedBytes() : 0);
}

bool G4Media::hearsAudio() const noexcept { return unified() || towers().audio != nullptr; }

std::size_t G4Media::audioSoftTokens(std::size_t n) const noexcept {
  if (unified()) return n / gm::kFrame + (n % gm::kFrame != 0 ? 1 : 0);
  if (towers().audio == nullptr) return 0;
  // AudioTower::audioTokens encodes the clip chunk by chunk.
  std::size_t rows = 0;
  for (std::size_t off = 0; off < n; off += gt::AudioTower::kChunk) {
    rows += gt::ChunkCounts::of(std::min(gt::AudioTower::kChunk, n - off)).t2;
  }
  return rows;
}

void G4Media::deinitAll() noexcept {
  if (unified()) {
    if (auto& p = std::get<0>(form)) p->deinit();
    return;
  }
  Towers& t = std::get<1>(form);
  if (t.vision) t.vision->deinit();
  if (t.audio) t.audio->deinit();
}

void G4MediaFree::operator()(G4Media* p) const noexcept {
  if (p == nullptr) return;
  p->deinitAll();
  delete p;
}

bool gemma4HearsAudio(RealEngine& eng, LoadedModel& lm, ErrMsg& e) {
  std::pmr::monotonic_buffer_resource arena(512);
  auto proj = eng.g4MediaProjector(arena, lm, e);
  return proj && (*proj)->hearsAudio();
}

std::size_t testing::g4ProjectorOpens() noexcept { return g4m_opens.load(std::memory_order_relaxed); }

// ---- loading --------------------------------------------------------------------------------

Result<G4Media*> RealEngine::g4MediaProjector(Arena& arena, LoadedModel& lm, ErrMsg& e) noexcept {
  try {
    std::lock_guard<std::mutex> lock(lm.media_mu);
    if (lm.g4_media) return lm.g4_media.get();
    const std::int64_t t0 = hooks.mono_ns();
    std::pmr::string path(&arena);
    path.append(cfg.models_dir).append("/").append(lm.id).append("-mmproj.gguf");
    G4MediaPtr rec(new G4Media);

    g4m_opens.fetch_add(1, std::memory_order_relaxed);
    auto uni = gm::Media12B::load(path);
    if (uni && *uni) {
      rec->form = std::move(*uni);
    } else {
      // Not a complete unified projector: the towered form from the same file.
      g4m_opens.fetch_add(1, std::memory_order_relaxed);
      auto mf = gguf::ModelFile::open(path);
      if (!mf) {
        if (mf.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
        if (!isFile(std::string(std::string_view(path)))) {
          return fail(withText(e, Err::Unavailable, "no media projector for '" + lm.id + "'"));
        }
        // The file is there but cannot be read as a model file.
        return fail(withText(e, Err::Unavailable, "gemma media projector " + lm.id + ": damaged file (" +
                                                      std::string(errName(mf.error())) + ")"));
      }
      auto vt = gt::VisionTower::load(**mf);
      if (!vt || !*vt) {
        const Err why = vt ? vt->reason : vt.error();
        if (why == Err::OutOfMemory) return fail(Err::OutOfMemory);
        return fail(withText(e, Err::Unavailable, "gemma media projector " + lm.id + ": " + std::string(errName(why))));
      }
      G4Media::Towers towers;
      towers.vision = std::move(vt->tower);
      // A file without an audio tower, or one that does not build, leaves the projector deaf.
      if (auto at = gt::AudioTower::load(**mf)) towers.audio = std::move(*at);
      mf->reset();  // the towers keep their own copies of every weight
      rec->form = std::move(towers);
    }

    // Soft tokens go into the text model in place of its embeddings: a projector of another
    // width cannot serve it. Refused here, before anything is kept.
    if (lm.g4 != nullptr) {
      const std::size_t model_w = lm.g4->dim;
      auto mismatch = [&](const char* what, std::size_t w) {
        return fail(withText(e, Err::Unavailable,
                             "gemma media projector " + lm.id + ": " + what + " width " + std::to_string(w) +
                                 " does not match the model width " + std::to_string(model_w)));
      };
      if (rec->width() != model_w) return mismatch("projector", rec->width());
      if (!rec->unified()) {
        const gt::AudioTower* at = rec->towers().audio.get();
        if (at != nullptr && at->out_dim != model_w) return mismatch("audio tower", at->out_dim);
      }
    }

    const std::size_t packed = rec->packedBytes();
    lm.g4_media = std::move(rec);
    {
      // The registry reads bytes for eviction and statistics under its own mutex.
      std::lock_guard<std::mutex> reg(models_mu_);
      lm.bytes += packed;
    }
    const std::int64_t ms = (hooks.mono_ns() - t0) / 1000000;
    std::fprintf(stderr, "gemma4 media projector %s: loaded in %lld ms, int8 media packs %.1f MB (%s)\n",
                 lm.id.c_str(), static_cast<long long>(ms), static_cast<double>(packed) / 1048576.0,
                 packed > 0 ? "batched GEMM encode" : "f32 fallback");
    return lm.g4_media.get();
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- encoding --------------------------------------------------------------------------------

Result<G4MediaItems> RealEngine::gemma4MediaEncode(Arena& arena, LoadedModel& lm, const G4Media& proj,
                                                   const Media& media, ErrMsg& e) noexcept {
  try {
    G4MediaItems out(arena);
    const VisionBackend& vb = media_->vision;
    switch (media.kind) {
      case Media::Kind::image:
        if (auto st = g4mEncodePicture(arena, vb, proj, media.bytes, out, e); !st) return fail(st.error());
        break;
      case Media::Kind::video_frames:
        out.items.reserve(media.frames.size());
        for (std::span<const std::uint8_t> frame : media.frames) {
          if (auto st = g4mEncodePicture(arena, vb, proj, frame, out, e); !st) return fail(st.error());
        }
        break;
      case Media::Kind::audio: {
        // The media run's context cap.
        const std::size_t cap = opts.max_context != 0 ? opts.max_context : 8192;
        if (auto st = g4mEncodeAudio(arena, lm, proj, media.bytes, cap, out, e); !st) return fail(st.error());
        break;
      }
      case Media::Kind::video_file:
        // The request execution answers video files for these models itself.
        return fail(withText(e, Err::Failed, "model '" + lm.id + "' does not support this media input yet"));
    }
    const std::size_t width = proj.width();
    out.count = out.items.size();
    for (const auto& item : out.items) out.soft_tokens += width == 0 ? 0 : item.size() / width;
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
