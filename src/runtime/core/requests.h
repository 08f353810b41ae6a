// What callers hand the engine and what they get back: generation requests and results,
// embedding inputs, cache advertisements, the engine's configuration, and the model
// lists and statistics.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"
#include "engine/kv_cache.h"
#include "runtime/core/stream.h"

namespace runtime {

// ---- requests and results ------------------------------------------------------------

using Arena = api::jsonutil::Arena;

// One generation request: model id (empty: the default model), the parsed request body,
// the completion token limit (0 when the client gave none) and the stream flag.
struct GenRequest {
  std::string model;
  api::jsonutil::Value raw;
  std::size_t max_tokens = 0;
  bool stream = false;
  // The client's connection, watched during the whole generation (whole or streamed):
  // once it is gone the generation stops, unless continue-after-disconnect is set.
  ClientWatch watch;
  // Unset but for the routes whose answers can wait through a long silent stretch.
  RunHold hold;
};

struct GenResult {
  std::string text;
  std::string finish_reason;
  std::size_t prompt_tokens = 0;
  std::size_t completion_tokens = 0;
  std::string backend;
  std::string reasoning;
  // The generation stopped because its client left: the text is not a complete answer
  // and is reported to nobody.
  bool client_left = false;
};

class PieceAssembler;
// The result of a generation whose tokens went through a piece assembler: its answer
// text and its reasoning (spaces, tabs, CR and LF cut from both ends), "stop" when the
// assembler stopped the generation else the loop's finish, the prompt count, the tokens
// the assembler received, and whether the client left.
GenResult assembledResult(const PieceAssembler& pa, std::string_view finish, std::size_t prompt_tokens,
                          std::string backend);

// One embedding or rerank input: its text and, optionally, an encoded image.
struct EmbedInput {
  std::string_view text;
  std::optional<std::span<const std::uint8_t>> image;
};

// The most inputs one embeddings request, or documents one rerank request, may carry.
inline constexpr std::size_t kMaxEmbedInputs = 2048;
// The most prompt tokens one embeddings or rerank request may run, every prompt counted
// whole (instruction and chat wrapping included): room for the full count of short
// inputs (about 20 tokens of wrapping each), and eight contexts of the default 8192.
inline constexpr std::size_t kMaxEmbedTokens = 65536;

// One advertised prefix snapshot of a loaded model's disk store.
struct CacheAd {
  std::string model;
  std::size_t n = 0;
  std::uint64_t bytes = 0;
  std::string compat;
  std::array<std::uint8_t, 32> digest{};
};

// ---- configuration -------------------------------------------------------------------

// Every engine setting taken from the configuration at start-up.
struct RealEngineConfig {
  std::size_t max_loaded_models = 0;  // 0 = no count limit
  std::optional<std::string> tts_voices;
  std::optional<std::string> kv_cache;
  std::size_t max_inflight = 0;
  std::uint64_t queue_timeout_ms = 0;
  std::size_t min_free_mb = 0;  // 0 = no memory floor
  std::size_t max_tokens_cap = 0;
  std::size_t max_context = 0;
  std::optional<std::string> draft_model_id;
  std::string gpu_backend_name;
  std::size_t max_loaded_bytes = 0;  // bytes; 0 = no byte limit
  std::optional<std::string> video_ffmpeg;
  std::string default_model;
  std::string models_dir;
  std::optional<std::string> tts_codec;
  std::optional<std::string> image_adapter_path;
  std::optional<std::string> image_diffusion;
  std::optional<std::string> image_llm;
  std::optional<std::string> image_vae;
  std::optional<std::string> tts_talker;
  std::optional<std::string> asr_model;
  std::optional<std::string> asr_mmproj;
  bool image_offload = false;
  bool prefix_cache = false;
  bool continue_after_disconnect = false;
  bool think_default = false;
  bool use_batcher = false;
};

// Generation options derived once from the configuration.
struct GenerateOpts {
  std::size_t max_context = 0;
  engine::kv_cache::Kind kv_kind = engine::kv_cache::Kind::fp16;
  bool batch_prefill = true;
  bool use_batcher = false;
  bool prefix_cache = false;
};

// ---- lists and statistics -----------------------------------------------------------

struct AdminModel {
  std::string id;
  std::size_t bytes = 0;
  std::int64_t loaded_since_s = 0;
};

struct AdminStats {
  std::size_t min_free_mb = 0;
  std::size_t reclaimable_bytes = 0;
  std::vector<AdminModel> models;
};

}  // namespace runtime
