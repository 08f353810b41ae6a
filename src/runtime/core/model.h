// Loaded models and the family table: the record of one loaded model with its family
// object and per-model caches, what a family's loader builds from a file, the built-in
// table chosen by "general.architecture", and the registry's file helpers.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/gpu_loader.h"
#include "err.h"
#include "gguf.h"
#include "runtime/core/errors.h"
#include "runtime/core/forward.h"
#include "runtime/prompts/messages.h"  // ChatTemplate
#include "tokenizer/mod.h"

namespace runtime {

// ---- loaded models -------------------------------------------------------------------

struct LoadedModel;

// The object a model family builds from a file. The loaded model owns it and destroys
// it before the file is unmapped.
class FamilyModel {
 public:
  virtual ~FamilyModel() = default;
  // Bytes held by idle caches that could be given back (pooled states, prefix caches).
  virtual std::size_t reclaimableBytes() const { return 0; }
  // Points the loaded model's family field (model, g4, ...) at this object.
  virtual void bind(LoadedModel&) {}
};

// Frees a cached Nemotron-H sequence engine (a complete type only where it is freed).
struct NmtEngineFree {
  void operator()(engine::nemotron::Engine* e) const noexcept;
};
using NmtEnginePtr = std::unique_ptr<engine::nemotron::Engine, NmtEngineFree>;

// Frees a cached flash-next sequence engine (its arrays, then the record).
struct FnxEngineFree {
  void operator()(engine::flash_next::Engine* e) const noexcept;
};
using FnxEnginePtr = std::unique_ptr<engine::flash_next::Engine, FnxEngineFree>;

// Frees a Nemotron vision-language image tower (a complete type only where it is freed).
struct NmtVisionFree {
  void operator()(engine::nemotron_vl::VisionTower* t) const noexcept;
};
using NmtVisionPtr = std::unique_ptr<engine::nemotron_vl::VisionTower, NmtVisionFree>;

// The Gemma4 media projector of a loaded model and the encoded media of a request
// (runtime/media/gemma4_media.h); the projector is freed through deinitAll.
struct G4Media;
struct G4MediaItems;
struct G4MediaFree {
  void operator()(G4Media* p) const noexcept;
};
using G4MediaPtr = std::unique_ptr<G4Media, G4MediaFree>;

class RealEngine;
struct LoadedModel;

// One loaded model, shared read-only by every request that holds a reference.
struct LoadedModel {
  std::unique_ptr<gguf::ModelFile> mf;
  std::unique_ptr<FamilyModel> family;  // owns whichever family object is set below
  engine::runner::HybridModel* model = nullptr;
  engine::gemma4_dense::Gemma4Model* g4 = nullptr;
  engine::flash_next::Model* fnx = nullptr;
  engine::spark::Model* spk = nullptr;
  engine::nemotron::Model* nmt = nullptr;
  engine::nemotron_parse::VisionTrunk* nparse_trunk = nullptr;
  engine::nemotron_parse::Decoder* nparse_dec = nullptr;
  // The model as the GPU add-on loaded it (owned by the add-on); set: generation runs there.
  backend::gpu_loader::Model gpu_model = nullptr;
  // The add-on that loaded gpu_model; it frees the model when this record goes.
  const backend::gpu_loader::Adapter* ad = nullptr;
  std::unique_ptr<tokenizer::mod::Tokenizer> tok;
  std::size_t vocab = 0;
  std::int64_t eos = -1;
  std::optional<std::uint32_t> bos;
  std::vector<std::uint32_t> end_of_turn;
  ChatTemplate template_ = ChatTemplate::chatml;
  std::string id;                  // also the key of the registry entry
  std::size_t bytes = 0;           // charged against the byte limit
  std::int64_t loaded_at_s = 0;    // wall clock, seconds since the epoch
  std::int64_t last_used = 0;      // monotonic ns; written under the registry mutex
  std::atomic<std::uint32_t> refs{0};
  // The JSON-mode guide over this model's vocabulary, built by the first JSON-mode
  // request (under json_mu) and kept for the model's lifetime.
  std::shared_ptr<const engine::guided::JsonMask> json_mask;
  std::mutex json_mu;
  // Nemotron-H prompt states kept for reuse: four slots, each empty or owning one engine
  // whose token list is exactly the prompt it processed; insertion stamps and the clock.
  // All three under nmt_mu, which is never held while a step runs.
  std::array<NmtEnginePtr, 4> nmt_cache;
  std::array<std::uint64_t, 4> nmt_lru{};
  std::uint64_t nmt_clock = 0;
  mutable std::mutex nmt_mu;
  // Flash-next post-prompt states, kept the same way under fnx_mu.
  std::array<FnxEnginePtr, 4> fnx_cache;
  std::array<std::uint64_t, 4> fnx_lru{};
  std::uint64_t fnx_clock = 0;
  mutable std::mutex fnx_mu;
  // The Nemotron vision-language image tower: loaded by the first image request under
  // nmt_vision_mu (held for the whole load) and freed with the model.
  NmtVisionPtr nmt_vision;
  std::mutex nmt_vision_mu;
  // The Gemma4 media projector: loaded by the first media request under media_mu (held
  // for the whole load), set once, freed with the model.
  G4MediaPtr g4_media;
  // The GPU add-on's media projector of gpu_model: opened by the first media request
  // under media_mu (held for the whole open), freed with media_free before the model.
  backend::gpu_loader::Media gpu_media = nullptr;
  std::mutex media_mu;

  LoadedModel() = default;
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;
  ~LoadedModel();

  // Drops one reference; the last one frees the model (tokenizer, family object, file).
  void release() noexcept;
  // Bytes of the cached Nemotron-H engines: 4 x their element counts (under nmt_mu).
  std::size_t nmtCacheBytes() const noexcept;
  // Bytes of the cached flash-next engines: 4 x their element counts (under fnx_mu).
  std::size_t fnxCacheBytes() const noexcept;
};

// The bytes a model's family keeps in reusable sequence states, the memory floor's
// reclaimable cache: the flash-next figure for a flash-next model, else the spark
// figure for a spark model, else the Nemotron-H figure for a Nemotron-H model, else 0.
std::size_t familyCacheBytes(const LoadedModel& lm) noexcept;
// The reclaimable cache admission counts for a model, in whole MiB (rounded down): the
// hybrid runner's and Gemma4's caches through the family object, the others'
// familyCacheBytes.
std::size_t reclaimableMb(const LoadedModel& lm) noexcept;

// ---- model families -----------------------------------------------------------------

// What a family's loader fixes for a model besides its object.
struct FamilyBuild {
  std::unique_ptr<FamilyModel> obj;
  ChatTemplate template_ = ChatTemplate::chatml;
  std::size_t vocab = 0;
  std::int64_t eos = -1;
  std::optional<std::uint32_t> bos;
  std::vector<std::uint32_t> end_of_turn;
  // Token texts whose vocabulary ids end a turn too, appended when present and new.
  std::vector<std::string> stop_texts;
  // Bytes charged against the byte limit on top of the file mapping (weight packs).
  std::size_t extra_bytes = 0;
};

class RealEngine;

// A family loader: builds the family object from an open file, or fails with its text
// set in the ErrMsg. A thrown std::bad_alloc is reported as an out-of-memory load failure.
using FamilyLoadFn =
    std::function<Result<FamilyBuild>(RealEngine& eng, std::string_view id, const gguf::ModelFile& mf, ErrMsg& e)>;

// One row of the family table, chosen by "general.architecture". A row without
// architectures takes every file no other row takes (and files without the key).
struct Family {
  std::string name;
  std::vector<std::string> archs;
  FamilyLoadFn load;
};

// The built-in table: gemma4, roza4zuv (flash-next), spark2_5, nemotron_h_moe and
// nemotron_h, nemotron-parse, and the hybrid runner for everything else.
std::vector<Family> builtinFamilies();

// The Nemotron-H row ("nemotron_h", "nemotron_h_moe") and the document-parsing row
// ("nemotron-parse") of the family table.
Result<FamilyBuild> loadNemotronH(RealEngine& eng, std::string_view id, const gguf::ModelFile& mf, ErrMsg& e);
Result<FamilyBuild> loadNemotronParse(RealEngine& eng, std::string_view id, const gguf::ModelFile& mf, ErrMsg& e);

// A family loader's own failure: the family's text for missing dimension metadata when it
// has one, else "load {id}: {error name}".
std::unexpected<Err> loadFailed(ErrMsg& e, std::string_view id, Err code, std::string_view missing_dims = {});

// The spark row ("spark2_5"): the model, its packs (out of memory leaves it on its raw
// rows with a line on standard error), template spark, 131072 logits, stop id 1.
Result<FamilyBuild> loadSpark(RealEngine& eng, std::string_view id, const gguf::ModelFile& mf, ErrMsg& e);

// Stop ids of a Nemotron-H model from its metadata: [eos, 11] (11 once when eos is 11);
// eos is "tokenizer.ggml.eos_token_id" when it is an integer token id, else 11.
std::vector<std::uint32_t> nemotronStopIds(const gguf::Gguf& g, std::int64_t* eos_out);

// A token id read from metadata: any integer entry in 0 .. 2^32-1, else none (so an id
// beyond 32 bits never wraps onto another token).
std::optional<std::uint32_t> tokenIdFromMeta(const gguf::Gguf& g, std::string_view key);

// Appends the stems of "<stem>.gguf" entries of a directory (case-sensitive suffix, no
// "mmproj" in the stem, no repeats) in listing order. OutOfMemory only.
Status appendGgufStems(std::string_view dir, std::vector<std::string>& ids) noexcept;

// True when the path names a regular file (following links).
bool isFile(const std::string& path) noexcept;

}  // namespace runtime
