// Nemotron-H models: hybrid language models whose layers are Mamba-2 state-space
// layers, attention layers without positional rotation, and feed-forward layers
// (squared-ReLU MLPs, or mixtures of experts with a sigmoid router in the
// "nemotron_h_moe" variant).
//
// Model::fromFile reads the dimensions and layer kinds from the metadata and checks
// the shape of every weight the layer step will read; buildCache dequantises the
// small per-layer tensors (norms, convolution, time-step bias, A and D, router)
// once into f32. The large matrices stay in the mapped file and are read in place
// on every step. A model is read-only after load and shared by every request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "err.h"
#include "gguf.h"

namespace engine::nemotron {

inline constexpr std::size_t kMaxLayers = 64;
// Widest input any product takes (the quantised activation's capacity).
inline constexpr std::size_t kMaxIn = 24576;
// Fixed per-step buffers: one position's key or value, the router's arrays, the
// chosen experts.
inline constexpr std::size_t kMaxKv = 1024;
inline constexpr std::size_t kMaxExperts = 512;
inline constexpr std::size_t kMaxTopK = 16;

enum class LayerKind : std::uint8_t { mamba = 0, attention = 1, moe = 2 };

struct Dims {
  std::string_view arch;  // "nemotron_h" or "nemotron_h_moe" (a view into the file)
  std::uint64_t layers = 0, dim = 0, vocab = 0;
  std::uint64_t d_inner = 0, d_state = 0, n_group = 0, ssm_heads = 0, ssm_head_dim = 0;
  std::uint64_t conv_dim = 0, d_in_proj = 0;
  std::uint64_t attn_heads = 0, attn_head_dim = 0;
  std::array<std::uint64_t, kMaxLayers> kv_heads{};  // 0: not an attention layer
  std::array<std::uint64_t, kMaxLayers> ffn_len{};   // 0: no feed-forward
  std::uint64_t n_experts = 0, top_k = 0, shexp_ffn = 0;
  float expert_scale = 1.0f;
  std::array<LayerKind, kMaxLayers> kinds{};
  bool expert_norm = false;

  // Reads the architecture keys. MissingMetadata when the architecture is not one of
  // the two names, a required integer key is missing, the block count is above 64 or
  // a per-layer array is missing or not stored as i32 values.
  static Result<Dims> fromGguf(const gguf::Gguf& g);
  // Sizes the step cannot run with: BadDimensions for a zero width, Mamba heads that do
  // not split the inner width, groups that do not split the heads, a state size not a
  // multiple of 4, key/value width over 1024, query heads not a multiple of a layer's
  // key/value heads, more than 512 experts, more than 16 chosen, or any product input
  // wider than 24576.
  Status check() const;
  // Counts held against the file before anything is sized from them: MissingTensor
  // when the block count exceeds the file's tensors; BadDimensions when the logits,
  // state, scratch and expert buffers of one request would be larger than the file (or
  // their size overflows).
  Status checkAgainstFile(const gguf::ModelFile& mf) const;
  // Largest feed-forward width of any feed-forward layer, or the shared expert's when larger.
  std::uint64_t maxFfn() const;
};

// A per-layer array of f32 values; empty where the layer does not use it.
using F32s = std::vector<float>;

struct Cache {
  std::vector<F32s> attn_norm, conv_w, conv_b, dt_b, a_v, d_skip, ssm_norm, router, probs_b;
  F32s out_norm;
};

// The weights one layer step reads, looked up once (null where the file has none).
struct LayerTensors {
  const gguf::TensorEntry *ssm_in = nullptr, *ssm_out = nullptr;
  const gguf::TensorEntry *attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr, *attn_o = nullptr;
  const gguf::TensorEntry *ffn_up = nullptr, *ffn_down = nullptr;
  const gguf::TensorEntry *gate_inp = nullptr, *up_exps = nullptr, *down_exps = nullptr;
  const gguf::TensorEntry *up_shexp = nullptr, *down_shexp = nullptr;
};

struct Model {
  const gguf::ModelFile* mf = nullptr;  // the registry owns the file
  Dims d;
  std::unique_ptr<Cache> cache;  // null until buildCache succeeds
  std::vector<LayerTensors> lt;  // one entry per layer
  const gguf::TensorEntry* embd = nullptr;    // "token_embd.weight"
  const gguf::TensorEntry* output = nullptr;  // "output.weight"

  // Reads the dimensions (Dims::fromGguf, then Dims::check) and checks every weight
  // the step reads against the size it will be read with (BadDimensions); a weight the
  // file lacks is left for the step to report.
  static Result<std::unique_ptr<Model>> fromFile(const gguf::ModelFile& mf);
  // Dequantises the small per-layer tensors; nothing when the cache exists already.
  // MissingTensor, BadDimensions (a tensor holding fewer values than are read),
  // OutOfMemory; the cache stays unset on failure.
  Status buildCache();
  // Frees the cache.
  void close();

  // The tensor entry and its absolute byte offset in the mapping, or null.
  const gguf::TensorEntry* tensorAbs(std::string_view name, std::uint64_t* abs = nullptr) const;
  std::uint64_t absOf(const gguf::TensorEntry& t) const { return mf->tensor_base(t); }
  const std::uint8_t* bytes() const { return mf->mapping().data(); }
  // The per-layer feed-forward runs as experts: an expert model whose layer has a router.
  bool usesExperts(std::size_t l) const { return d.n_experts > 0 && lt[l].gate_inp != nullptr; }
};

// The first count values of the named tensor as f32, dequantised from its first byte
// whatever its stored type. MissingTensor when absent, BadDimensions when it holds
// fewer values, UnsupportedTensorType, OutOfMemory.
Result<F32s> dequantCount(const gguf::ModelFile& mf, std::string_view name, std::uint64_t count);

// "blk.{l}.{suffix}" (formatted into a 96-byte buffer; a longer name is cut).
std::string tname(std::size_t layer, std::string_view suffix);

}  // namespace engine::nemotron
