// The engine runtime: the one front through which the server reaches inference.
//
// `Engine` is a small tagged union of the real engine (models loaded on demand from
// GGUF files and run on the CPU) and the stub engine (fixed, cheap answers so that
// clients and the console work without a model). The real engine keeps the model
// registry (load on first use, one load for concurrent first requests, reference
// counts, least-recently-used eviction by count and bytes), the loader with its family
// seam, the admission gate with the memory floor, and the model lists.
//
// Engine errors are the program-wide codes ModelNotFound, ModelCapacityExceeded,
// Overloaded, Unavailable, Failed and OutOfMemory; the words travel beside the code in
// an ErrMsg and displayError turns both into one line for the client.
//
// This header is what callers outside the runtime use: the front below, the stub
// engine, and through its includes the request and result types (core/requests.h), the
// error text (core/errors.h) and the real engine (core/real_engine.h), whose members
// pull in the loaded-model record (core/model.h) and the seams of the roads
// (families/flash_next.h, media/nemotron_vl.h, media/nemotron_parse.h, speech/speech.h,
// core/host.h). Prompt formats live in prompts/, the family drivers in families/, the
// media roads in media/ and speech in speech/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/jsonutil.h"
#include "err.h"
#include "runtime/core/errors.h"
#include "runtime/core/real_engine.h"
#include "runtime/core/requests.h"
#include "runtime/core/stream.h"
#include "runtime/media/picture_budget.h"

namespace runtime {

// ---- the stub engine -------------------------------------------------------------------

class StubEngine {
 public:
  explicit StubEngine(std::vector<std::string> ids) : models_(std::move(ids)) {}
  static Result<std::unique_ptr<StubEngine>> init(std::span<const std::string> ids) noexcept;

  // The id itself as text and ModelNotFound unless it is one of the configured ids.
  Status checkModel(std::string_view id, ErrMsg& e) const noexcept;
  Status loadModel(std::string_view id, ErrMsg& e) noexcept;
  bool unloadModel(std::string_view id) noexcept;
  Result<std::vector<std::uint32_t>> tokenize(std::string_view id, std::string_view text, ErrMsg& e) const noexcept;
  Result<std::vector<std::string>> availableModelIds() const noexcept;
  Result<std::vector<std::string>> loadedModelIds() const noexcept;
  Result<AdminStats> adminStats() const noexcept;

  // The fixed answer: a tool call naming the first tool of a request that has tools,
  // else "This is a stub response from <model>."; 7 prompt and 8 completion tokens.
  Result<GenResult> result(Arena& arena, const GenRequest& req) const noexcept;
  Result<GenResult> generate(Arena& arena, const GenRequest& req, ErrMsg& e) const noexcept;
  // The fixed answer delivered in pieces that each end after a space.
  Result<GenResult> generateStream(Arena& arena, const GenRequest& req, const StreamSink& sink,
                                   ErrMsg& e) const noexcept;
  // {"available": false, "stub": true, "backend": "cpu", "models": [...], "loaded": [...]}.
  Result<api::jsonutil::Value> health(Arena& arena) const noexcept;

  // Embeddings: one vector of 8 floats (1 then seven 0) per text; counter += len/4 + 1 each.
  Result<std::vector<std::vector<float>>> embed(std::string_view id, std::span<const std::string_view> texts,
                                                std::size_t& tokens, ErrMsg& e) const noexcept;
  // Rerank: 0.5 per document; counter += len/4 + 1 each.
  Result<std::vector<float>> rerank(std::string_view id, std::span<const std::string_view> docs, std::size_t& tokens,
                                    ErrMsg& e) const noexcept;
  // Scoring: value i is (1/(i+1)) / sum_j 1/(j+1); counter += 16.
  Result<std::vector<double>> score(std::string_view id, std::size_t n, std::size_t& tokens,
                                    ErrMsg& e) const noexcept;

  const std::vector<std::string>& models() const { return models_; }

 private:
  const std::vector<std::string> models_;
  mutable std::mutex mu_;
  std::vector<std::string> loaded_;
};

// Fixed texts of the stub's unavailable operations.
inline constexpr std::string_view kStubTtsText = "tts_unavailable: set tts-talker and tts-codec in the server config";
inline constexpr std::string_view kStubAsrText = "no ASR model configured (set asr-model)";
inline constexpr std::string_view kStubImageText =
    "image_unavailable: set image-adapter-path and image-diffusion/image-llm/image-vae in the server config";

// ---- the front --------------------------------------------------------------------------

// Two words, copied by value; the engines live for the process.
class Engine {
 public:
  explicit Engine(StubEngine* s) : p_(s) {}
  explicit Engine(RealEngine* r) : p_(r) {}

  bool isStub() const { return std::holds_alternative<StubEngine*>(p_); }
  StubEngine* stub() const { return isStub() ? std::get<StubEngine*>(p_) : nullptr; }
  RealEngine* real() const { return isStub() ? nullptr : std::get<RealEngine*>(p_); }

  Result<std::vector<std::string>> availableModelIds() const noexcept;
  Result<std::vector<std::string>> loadedModelIds() const noexcept;
  Status loadModel(std::string_view id, ErrMsg& e) const noexcept;
  // RealEngine::speechFileUse; the stub engine has no speech files.
  std::string_view speechFileUse(std::string_view id) const noexcept;
  bool unloadModel(std::string_view id) const noexcept;
  Result<std::vector<std::uint32_t>> tokenize(std::string_view id, std::string_view text, ErrMsg& e) const noexcept;
  Result<AdminStats> adminStats() const noexcept;
  Result<api::jsonutil::Value> health(Arena& arena) const noexcept;

  Result<GenResult> generate(Arena& arena, const GenRequest& req, ErrMsg& e) const noexcept;
  Result<GenResult> generateStream(Arena& arena, const GenRequest& req, const StreamSink& sink,
                                   ErrMsg& e) const noexcept;
  // One vector for the text; `tokens` grows by the prompt tokens consumed.
  Result<std::vector<std::vector<float>>> embedTexts(std::string_view id, std::string_view text, std::size_t& tokens,
                                                     ErrMsg& e) const noexcept;
  Result<std::vector<float>> rerankPairs(std::string_view id, std::string_view query,
                                         std::span<const std::string_view> docs, std::size_t& tokens,
                                         ErrMsg& e) const noexcept;
  // One vector per input (the stub uses the text part). Both stop with ClientLeft once
  // `watch` says the client is gone.
  Result<std::vector<std::vector<float>>> embedInputs(std::string_view id, std::span<const EmbedInput> inputs,
                                                      std::string_view instruction, std::size_t& tokens, ErrMsg& e,
                                                      ClientWatch watch = {}) const noexcept;
  Result<std::vector<float>> rerankInputs(std::string_view id, const EmbedInput& query,
                                          std::span<const EmbedInput> docs, std::string_view instruction,
                                          std::size_t& tokens, ErrMsg& e, ClientWatch watch = {}) const noexcept;
  Result<std::vector<double>> scoreChoices(std::string_view id, std::string_view question,
                                           std::span<const std::string_view> choices, std::string_view instruction,
                                           std::size_t& tokens, ErrMsg& e) const noexcept;
  // Label ids travel at full width so that an id beyond 32 bits is refused by the range
  // check of the scoring run instead of wrapping onto another token.
  Result<std::vector<double>> scoreLabelIds(std::string_view id, std::string_view query,
                                            std::span<const std::uint64_t> label_ids, bool apply_softmax,
                                            std::size_t& tokens, ErrMsg& e) const noexcept;
  // The WAV bytes live in the arena. Both stop with ClientLeft once `watch` says the
  // client is gone.
  Result<std::span<const std::uint8_t>> synthesizeSpeech(Arena& arena, std::string_view text,
                                                         std::optional<std::string_view> voice, ErrMsg& e,
                                                         ClientWatch watch = {}) const noexcept;
  Result<std::string> transcribeAudio(std::span<const std::uint8_t> wav, std::string_view prompt, ErrMsg& e,
                                      ClientWatch watch = {}) const noexcept;
  Result<std::vector<std::uint8_t>> editImage(std::span<const std::uint8_t> image, std::string_view prompt,
                                              std::uint32_t out_w, std::uint32_t out_h, std::uint32_t steps,
                                              std::int64_t seed, ErrMsg& e) const noexcept;

  // Cluster cache operations over the disk prefix stores of the loaded hybrid models.
  // The stub engine has no store: no ads, no blobs, false to both hooks.
  // The advertised snapshots of every loaded model with a store (DiskStore::topAds: at
  // most 8 per model), most positions first per model.
  std::vector<CacheAd> cacheIndex() const noexcept;
  // The raw file of a model's live snapshot with this digest.
  std::optional<std::vector<std::uint8_t>> cacheBlob(std::string_view model, std::string_view digest) const noexcept;
  // Whether to pull a snapshot a peer advertises: the model has a store with the same
  // compat, the digest is 32 bytes, and the store wants it.
  bool cacheWants(std::string_view model, std::string_view digest, std::uint64_t bytes,
                  std::string_view compat) const noexcept;
  // Hands a pulled snapshot to the model's store (acceptBlob).
  bool cacheAccept(std::string_view model, std::span<const std::uint8_t> bytes) const noexcept;

 private:
  std::variant<StubEngine*, RealEngine*> p_;
};

}  // namespace runtime
