// The Gemma4 media projector of a loaded model and the encoding of a request's media into
// soft tokens (rows of model-width floats the text model takes in place of token
// embeddings).
//
// The projector file lies beside the model as "{models_dir}/{id}-mmproj.gguf" and comes in
// two forms: the unified projector (one set of patch, norm and position weights with a
// picture and an audio projection) or the towered one (a vision encoder and, when the file
// holds one, an audio encoder). The first media request of a model loads it under the
// model's media_mu; it stays with the model until the model's last reference goes.
//
//   auto proj = eng.g4MediaProjector(arena, lm, e);            // loaded once per model
//   auto enc = eng.gemma4MediaEncode(arena, lm, **proj, media, e);
//   // enc->items: one soft-token array per picture, frame or audio input
//   auto res = eng.gemma4MediaRun(arena, req, lm, media, sink, e);  // the whole request
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <variant>
#include <vector>

#include "engine/gemma4/audio_tower.h"
#include "engine/gemma4/media.h"
#include "engine/gemma4/vision_tower.h"
#include "runtime/runtime.h"

namespace runtime {

// Soft tokens of a whole second of 16 kHz audio: one per 640 samples in the unified
// projector, and as many from each 30 s chunk of the audio tower.
inline constexpr std::size_t kG4AudioTokensPerSecond = 25;

// The Gemma4 media projector of a loaded model: tag 0 unified, tag 1 towered. Read-only
// once stored; any number of runs use it at once without a lock.
struct G4Media {
  struct Towers {
    std::unique_ptr<engine::gemma4_towers::VisionTower> vision;  // always present
    std::unique_ptr<engine::gemma4_towers::AudioTower> audio;    // none: the file has no audio tower
  };
  std::variant<std::unique_ptr<engine::gemma4_media::Media12B>, Towers> form;

  bool unified() const noexcept { return form.index() == 0; }
  const engine::gemma4_media::Media12B& media12b() const { return *std::get<0>(form); }
  const Towers& towers() const { return std::get<1>(form); }

  // Width of one soft token: the unified projector's dim, or the vision tower's out_dim.
  // A stored projector's width (and its audio tower's) is the text model's width.
  std::size_t width() const noexcept;
  // Largest canvas side in pixels the picture encoder's position table covers.
  std::size_t maxCanvasSide() const noexcept;
  // Bytes held by the int8 packs (0: every encoder works on f32).
  std::size_t packedBytes() const noexcept;
  // Whether audio can be encoded: the unified form always, the towered one with an audio tower.
  bool hearsAudio() const noexcept;
  // The soft tokens of n samples of 16 kHz audio, known before any encoder runs: one per
  // 640 samples (the last one partial) in the unified form, the rows of each 30 s chunk
  // in the towered one (none without an audio tower).
  std::size_t audioSoftTokens(std::size_t n) const noexcept;
  // Releases the encoders (the unified form closes its projector file).
  void deinitAll() noexcept;
};

// The encoded media of one request: one soft-token array (n rows of the projector width,
// row-major) per picture, frame or audio input, in order, all in the request arena.
struct G4MediaItems {
  std::pmr::vector<std::pmr::vector<float>> items;
  std::size_t count = 0;        // items.size()
  std::size_t soft_tokens = 0;  // sum over items of (length / projector width)
  explicit G4MediaItems(Arena& arena) : items(&arena) {}
};

// The default answer of the Gemma4 audio seam: whether the model's projector takes audio
// (false when it fails to load; its words stay in e).
bool gemma4HearsAudio(RealEngine& eng, LoadedModel& lm, ErrMsg& e);

// One thing the media run fed the text model: a prompt or marker id stepped alone or in a
// batched prefill, the rows of one picture as a span, or one audio row.
struct G4Fed {
  enum class How : std::uint8_t { step, prefill, span, embed };
  How how = How::step;
  std::uint32_t id = 0;     // step, prefill: the id
  std::size_t count = 1;    // span: its rows; otherwise 1
  bool logits = false;      // the logits of the first token were computed here
};

namespace testing {
// Projector files opened by g4MediaProjector so far in this process (both attempts count).
std::size_t g4ProjectorOpens() noexcept;
// While log is set, every media run appends what it feeds, in order (tests run one at a time).
void g4RecordFeeds(std::vector<G4Fed>* log) noexcept;
// Key/value caches the media run allocated so far in this process.
std::size_t g4MediaCaches() noexcept;
}  // namespace testing

}  // namespace runtime
