// Gemma4 decoder: the model as loaded from a GGUF file whose architecture is "gemma4".
//
// Layers alternate between sliding-window attention (small heads, rope base theta_swa)
// and global attention (large heads, rope base theta_global, optional frequency factors);
// queries and keys are RMS-normalised per head; a tail of layers may read the key/value
// cache of an earlier layer of the same kind (shared KV); per-layer input embeddings
// (PLE) may feed every layer; a layer may carry a mixture-of-experts block beside its
// dense feed-forward.
//
// Large matrices stay in the file mapping and are addressed by T references; norm vectors
// and small tables are dequantised at load. buildPacks adds optional int8 packs and
// interleaved Q4_0 copies. After load (and buildPacks) the model is read-only and shared
// by every request; the file must stay open for the model's whole life.
//
//   auto m = Gemma4Model::load(file);      // Result<std::unique_ptr<Gemma4Model>>
//   if (m && !packsSwitchedOff()) (void)(*m)->buildPacks();
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/gemma4/prefix.h"
#include "err.h"
#include "gguf.h"
#include "kernels.h"

namespace engine::gemma4_dense {

// A tensor inside the file mapping: absolute byte offset of its data and its element
// type. Row r of a matrix with k columns starts at base + r * quant::rowBytes(ty, k).
struct T {
  std::uint64_t base = 0;
  gguf::GgmlType ty = gguf::GgmlType::F32;
};

enum class LayerKind : std::uint8_t { swa = 0, global = 1 };

// One decoder layer. Empty vectors and unset optionals are absent tensors.
struct Layer {
  std::vector<float> k_norm;  // own-KV layers only
  std::size_t kv_src = 0;     // layer whose cache this layer reads (itself for own-KV layers)
  std::size_t kvh = 0;        // key/value heads
  std::size_t ffn = 0;        // this layer's feed-forward width
  T q_w;                      // heads * hd rows of dim
  std::optional<T> k_w;       // kvh * hd rows of dim (own-KV layers)
  std::optional<T> v_w;       // own-KV layers; a global layer may lack it (keys double as values)
  T o_w;                      // dim rows of heads * hd
  T gate_w, up_w;             // ffn rows of dim
  T down_w;                   // dim rows of ffn
  std::vector<float> attn_norm, attn_post_norm, ffn_norm, ffn_post_norm, q_norm;
  std::size_t hd = 0;  // head size
  std::vector<float> moe_post_norm2, moe_post_norm1;
  std::vector<float> rope_freqs;  // frequency factors, global layers only
  std::optional<T> ple_gate;      // ple_dim rows of dim
  std::optional<T> ple_proj;      // dim rows of ple_dim
  std::vector<float> ple_post_norm;
  std::optional<T> moe_gate_inp;  // router: n_expert rows of dim
  std::vector<float> moe_gate_inp_scale;
  std::optional<T> moe_gate_up_exps;  // per expert 2 * expert_ffn rows of dim (gate rows, then up rows)
  std::size_t moe_gate_up_stride = 0;
  std::optional<T> moe_down_exps;  // per expert dim rows of expert_ffn
  std::size_t moe_down_stride = 0;
  std::vector<float> moe_down_scale;  // one factor per expert
  std::vector<float> moe_pre_norm2;
  float out_scale = 1.0f;
  LayerKind kind = LayerKind::swa;

  bool isMoe() const { return moe_gate_inp.has_value(); }
};

// Raw-block (W4) products: off, on (beside the int8 packs), only (no int8 packs built).
enum class W4Mode : std::uint8_t { off = 0, on = 1, only = 2 };

using kernels::PackedWeight;

// Int8 packs of one layer; an empty optional means that matrix has no pack.
struct LayerPacks {
  PackedWeight q;
  std::optional<PackedWeight> k, v;
  PackedWeight o, gate, up;
  std::optional<PackedWeight> down;  // only when the layer's ffn is a multiple of 256
  std::optional<PackedWeight> ple_gate, ple_proj;
};

struct Packs {
  PackedWeight lm;  // the token embedding, which doubles as the output head
  std::optional<PackedWeight> ple_model_proj;
  std::vector<LayerPacks> layer;
};

struct Gemma4Model {
  std::vector<float> ple_proj_norm;  // with per-layer inputs only
  std::vector<Layer> layer;
  std::size_t dim = 0, n_layers = 0, heads = 0, vocab = 0;
  std::size_t ffn = 0;      // largest feed-forward width of any layer
  std::size_t ple_dim = 0;  // 0: no per-layer inputs
  std::size_t n_expert = 0, n_expert_used = 0, expert_ffn = 0;
  std::size_t kv_from_start = 0;  // first layer that reads another layer's cache (n_layers: none)
  std::optional<T> ple_tok_embd, ple_model_proj;
  const gguf::ModelFile* file = nullptr;  // not owned
  std::size_t swa_window = 0;
  std::atomic<std::uint64_t> spec_accepted{0}, spec_drafted{0}, spec_rounds{0};
  T embd;  // vocab rows of dim; also the output matrix
  std::vector<float> out_norm;
  PrefixCache pfx;  // recent prompts' key/value rows, empty after load
  std::unordered_map<std::uint64_t, kernels::Q40il> q40il;  // interleaved Q4_0 copies by tensor base
  std::unique_ptr<Packs> packs;                             // int8 packs, null without
  std::uint32_t eos = 1, bos = 2;
  float theta_global = 1000000.0f;
  float softcap = 0.0f;  // 0: no final soft cap
  float eps = 1e-6f;
  float theta_swa = 10000.0f;

  // Builds the model from an open file. Errors: MissingMetadata, MissingTensor (also a
  // block count beyond the file's tensors), BadDimensions (a product of counts that
  // overflows, an expert model without any expert layer), UnsupportedArch,
  // OutOfMemory; nothing stays allocated on failure.
  static Result<std::unique_ptr<Gemma4Model>> load(const gguf::ModelFile& file);

  // Interleaved Q4_0 copies (ORV_G4_Q4IL) and int8 packs of every projection and of the
  // output head. A second call builds nothing more. On OutOfMemory the model stays usable
  // without packs (copies made before the failure stay).
  Status buildPacks();
  // Registers the interleaved copy of one n x k tensor (Q4_0, k % 32 == 0, n % 4 == 0;
  // anything else, or a tensor already copied, is skipped). OutOfMemory.
  Status q40ilAdd(T t, std::size_t n, std::size_t k);
  // Bytes of the int8 packs (0 without).
  std::size_t packedBytes() const;

  bool hasMoe() const;
  const std::uint8_t* data() const { return file->mapping().data(); }
};

// Process-wide switches, read once (again after env::resetForTests()).
// ORV_G4_W4: "only" (any case) -> only; "1", "on", "true" (any case) -> on; else off.
W4Mode w4Mode();
// ORV_G4_Q4IL: set and neither "0" nor "false" (any case).
bool q40ilEnabled();
// ORV_G4_PLE_PACKS: "1" or "true" (any case).
bool plePacksEnabled();
// ORV_G4_PACKS begins with '0': the loader builds no packs (read at every load).
bool packsSwitchedOff();

}  // namespace engine::gemma4_dense
