// Spark models ("spark2_5"): a decoder whose blocks use sliding-window attention over
// the last 512 positions, except every fourth block (index 3 mod 4), which attends to
// the whole sequence and rotates only the first 64 of its 256 head dimensions. Queries,
// keys and values are 256 wide per head; a sigmoid gate per query head scales the
// attention output; the feed-forward is GELU-tanh gated. The output head is tied to the
// token embedding, whose 131072 rows are the fixed vocabulary of the family.
//
// Model::fromFile reads the five dimensions and checks the shape of every weight the
// step reads; buildPacks adds int8 packs of every projection and of the output head,
// the decode forms of the Q4_K and Q6_K ones (interleaved copies, or their rows in the
// file beside packs that derive their codes from them), and f32 copies of the norms.
// The file pages of a matrix that only its pack and copy read are let go of. After loading the model is
// read-only and shared by every request; only its prefix cache changes, under its own
// lock.
//
//   auto m = Model::fromFile(file);    // Result<std::unique_ptr<Model>>
//   if (m && !(*m)->buildPacks()) ...  // served on the raw rows
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "err.h"
#include "gguf.h"
#include "kernels.h"

namespace engine::spark {

// Rows of the token embedding and of the logits: the vocabulary of the family.
inline constexpr std::size_t kVocab = 131072;
// Query, key and value width of every head.
inline constexpr std::size_t kHead = 256;
// Positions a sliding-window block attends to, the current one included.
inline constexpr std::size_t kWindow = 512;
// Limits of the step's fixed buffers: query heads (the gate values) and the input width
// of any product (the quantised activation and the raw row buffer).
inline constexpr std::size_t kMaxHeads = 16;
inline constexpr std::size_t kMaxIn = 16384;
inline constexpr float kEps = 1e-6f;

// Dimensions from the metadata and the widths derived from them.
struct Dims {
  std::size_t layers = 0, dim = 0, ffn = 0, heads = 0, kv_heads = 0;
  std::size_t q_w = 0, kv_w = 0, qkv_w = 0;
};

// Block l attends to the whole sequence when l mod 4 = 3.
inline bool isFullAttnLayer(std::size_t l) { return l % 4 == 3; }
// Rotated pairs of a head: 32 on full blocks (64 of 256 values), 128 elsewhere.
inline std::size_t nRot(std::size_t l) { return isFullAttnLayer(l) ? 32 : 128; }

// Q4_K or Q6_K rows read in place from the mapped file by the raw-block kernels, which
// give the bits of the interleaved kernels (row 4g + r is row r of group g).
struct FileRows {
  const std::uint8_t* w = nullptr;  // row 0
  gguf::GgmlType ty{};
  std::size_t n = 0, k = 0;
};

// The decode form of a Q4_K or Q6_K matrix: a 4-row interleaved copy, or the file's rows
// themselves (the same products and bits, nothing held).
struct IlPack {
  std::variant<kernels::Q4il, kernels::Q6il, FileRows> p;
  bool isQ4() const;
  bool inFile() const { return p.index() == 2; }
  std::size_t n() const;
  std::size_t k() const;
  // Weight bytes one product reads.
  std::size_t bytes() const;
  // Bytes of a copy of its own (0 for the file's rows).
  std::size_t heldBytes() const { return inFile() ? 0 : bytes(); }
  // Bytes of weights per group of four rows.
  std::size_t groupBytes() const { return bytes() / std::max<std::size_t>(1, n() / 4); }
};

using kernels::PackedWeight;

struct LayerPacks {
  PackedWeight qkv, o, gate, up, down;
  std::optional<IlPack> qkv_il, o_il, gate_il, up_il, down_il;
  std::vector<float> attn_norm_w, ffn_norm_w;
};

struct Packs {
  PackedWeight lm;  // the token embedding as the output head, 131072 rows
  std::optional<IlPack> lm_il;
  std::vector<float> out_norm_w;
  std::vector<LayerPacks> layer;
};

// The weights of one block, looked up once at load (null where the file lacks one: the
// step reports MissingTensor when it needs it).
struct LayerTensors {
  const gguf::TensorEntry *attn_norm = nullptr, *attn_qkv = nullptr, *attn_gate = nullptr, *attn_output = nullptr;
  const gguf::TensorEntry *ffn_norm = nullptr, *ffn_gate = nullptr, *ffn_up = nullptr, *ffn_down = nullptr;
};

class Engine;

// Prompt prefixes with the keys and values of every block, for reuse by later prompts
// that start with at least 16 of the same tokens. Four entries, replaced least recently
// stored or hit first.
struct PrefixCache {
  static constexpr std::size_t kEntries = 4;
  static constexpr std::size_t kMinTokens = 16;

  struct Entry {
    std::vector<std::uint32_t> toks;
    // Block l, position p at (l * toks.size() + p) * kv_w: dense by the entry's length.
    std::vector<float> k, v;
    std::uint64_t lru = 0;
  };

  mutable std::mutex mu;
  std::array<Entry, kEntries> entries;
  std::size_t len = 0;  // entries in use, the first len slots
  std::uint64_t clock = 0;
  std::uint64_t hits = 0;
  std::uint64_t stores = 0;

  // Copies the longest cached prefix (at least 16 tokens, at most all but the last) into
  // a fresh engine (n_past 0, room for the prompt) and returns its length; 0 when none.
  std::size_t reuse(std::span<const std::uint32_t> toks, Engine& eng);
  // Keeps a copy of the prompt and the engine's first toks.size() positions, unless the
  // prompt is shorter than 16 tokens or already covered. Never fails visibly.
  void store(std::span<const std::uint32_t> toks, const Engine& eng);
  // Releases every entry.
  void clear();
  // 4 bytes per stored token and per key and value element.
  std::size_t bytes() const;
};

// ORV_SPARK_PREFIX_CACHE does not begin with '0' (read at every call).
bool prefixCacheEnabled();
// ORV_SPARK_PACKS / ORV_SPARK_IL do not begin with '0' (read at every call).
bool packsEnabled();
bool ilEnabled();

struct Model {
  const gguf::ModelFile* mf = nullptr;
  Dims d;
  std::unique_ptr<Packs> packs;  // null: every product runs on the raw rows
  mutable PrefixCache pfx;
  std::array<float, 128> rope_swa{};  // 10000^(-i/128)
  std::array<float, 32> rope_full{};  // 5000000^(-i/32)
  // The file when the model owns it (closed by close()); the loader leaves it empty, the
  // loaded-model record owning the file.
  std::unique_ptr<gguf::ModelFile> owned;
  // Single-token decode takes the int8 pack even where a decode form exists.
  bool force_int8_decode = false;

  const gguf::TensorEntry* embd = nullptr;      // "token_embd.weight"
  const gguf::TensorEntry* out_norm = nullptr;  // "output_norm.weight"
  std::vector<LayerTensors> lt;

  // Reads "spark2_5.block_count", "embedding_length", "feed_forward_length",
  // "attention.head_count" and "attention.head_count_kv" (any integer type or a
  // boolean). MissingMetadata when one is absent or of another type; BadDimensions when
  // the step's buffers cannot hold the model (more than 16 query heads, key/value heads
  // that are 0 or do not divide the query heads, a hidden, query or feed-forward width
  // above 16384), when "token_embd.weight" is not dim x 131072, or when a weight the
  // step reads has another shape than the dimensions give; MissingTensor when the block
  // count exceeds the file's tensors.
  static Result<std::unique_ptr<Model>> fromFile(const gguf::ModelFile& mf);

  // Int8 packs, decode forms and norm copies (nothing when packs exist already, when
  // ORV_SPARK_PACKS begins with '0', or when dim, q_w or ffn is not a multiple of 256).
  // Q4_K and Q6_K matrices get interleaved copies, or with ORV_QK_DERIVE (AVX-512 tier)
  // packs that derive their codes from the file's rows and decoding on those rows; the
  // file pages of a matrix that only its pack and copy read are let go of.
  // MissingTensor, OutOfMemory; nothing of the packs stays on failure.
  Status buildPacks();
  // Releases the prefix cache and the packs, and the file when owned.
  void close();
  ~Model() { close(); }

  // The named tensor and its absolute byte offset, or null.
  const gguf::TensorEntry* tensorAbs(std::string_view name, std::uint64_t* abs = nullptr) const;
  std::uint64_t absOf(const gguf::TensorEntry& t) const { return mf->tensor_base(t); }
  const std::uint8_t* bytes() const { return mf->mapping().data(); }

  // Row id of the token embedding, dequantised (dim values). MissingTensor without an
  // embedding, InvalidData for an id past its rows.
  Status embedRow(std::uint32_t id, float* out) const;
  // Bytes the packs hold: int8 packs and interleaved copies (0 without packs).
  std::size_t packedBytes() const;
};

// "blk.{l}.{s}.weight" formatted into a 64-byte buffer.
std::string_view tname(std::array<char, 64>& buf, std::size_t l, std::string_view s);

}  // namespace engine::spark
