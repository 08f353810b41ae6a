// Flash-next per-layer embedding: before block 1 every token adds a second embedding
// looked up by hashing it with the one or two tokens before it into 16 heads of a
// shared table (bigram heads 0-7, trigram heads 8-15). The gathered 2560 values are
// projected into a key and a value, gated per stream by how well the key matches the
// normalised streams, and passed through a causal convolution of four taps three
// positions apart over the normalised gated vectors of earlier positions.
//
// Numerics: f32 values; norms, the key/query match and the logistic functions in f64
// with the deterministic exponential; the convolution sum in f32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/flash_next/model.h"
#include "err.h"
#include "gguf.h"

namespace engine::flash_next {

inline constexpr std::string_view kPleMultKey = "roza4zuv.ple.layer_multipliers";
inline constexpr std::string_view kPleOffsetKey = "roza4zuv.ple.head_offsets";
inline constexpr std::string_view kPleVocabKey = "roza4zuv.ple.head_vocab_sizes";
inline constexpr std::string_view kPleTable = "per_layer_token_embd.weight";

// The integer array under key as u64 values in dst: 32-bit elements (signed or not)
// zero-extended, 64-bit ones bit for bit. Nothing when the key is absent or holds any
// other type. At most dst.size() entries are copied; the result is the filled part
// (empty for an empty array).
std::optional<std::span<const std::uint64_t>> metaArrU64(const gguf::Gguf& g, std::string_view key,
                                                         std::span<std::uint64_t, kPleHeads> dst);
// The same for arrays stored as unsigned 64-bit values only.
std::optional<std::span<const std::uint64_t>> metaU64Arr(const gguf::Gguf& g, std::string_view key,
                                                         std::span<std::uint64_t, kPleHeads> dst);

// The three hash arrays.
struct PleMeta {
  std::array<std::uint64_t, 3> mult{};
  std::array<std::uint64_t, kPleHeads> offset{}, vocab{};

  // MissingMetadata when an array is missing or of another type, there are fewer than
  // 3 multipliers or 16 head entries, or a head's vocabulary size is 0.
  static Result<PleMeta> read(const gguf::Gguf& g);
  // Whether the file carries any of the three keys.
  static bool present(const gguf::Gguf& g);
  // MissingMetadata unless the table's rows are 160 values wide and every head's rows
  // [offset, offset + vocab) lie inside the table and below 2^32.
  Status checkTable(const TensorRef& table) const;

  // The 16 row ids of a token with its previous token t1 and the one before, t2 (both
  // 248044 where the sequence has none): u64 arithmetic wrapping modulo 2^64,
  // h2 = (m0 · token) XOR (m1 · t1) for heads 0-7, h3 = (m2 · t2) XOR h2 for heads
  // 8-15, row = (h mod vocab) + offset on the low 32 bits.
  std::array<std::uint32_t, kPleHeads> rows(std::uint32_t token, std::uint32_t t1, std::uint32_t t2) const;
};

// The metadata read, checked against the table, and hashed. MissingMetadata as above;
// MissingTensor without the table.
Result<std::array<std::uint32_t, kPleHeads>> pleHashRows(const Model& m, std::uint32_t token, std::uint32_t t1,
                                                         std::uint32_t t2);

// One row of the table (160 values) into out. MissingTensor; MissingMetadata for a row
// past the table or a table not 160 wide.
Status pleGatherRow(const Model& m, std::uint32_t row, std::span<float, kPleRowW> out);

// The block before block l (= 1) at position t: e is the gathered embedding (2560), x
// the four streams (10240, updated in place), hist the history of at least t + 1
// vectors of 10240 (position t is written, earlier ones read). MissingTensor
// (streams unchanged; the history vector may be written), BadDimensions for short
// spans, OutOfMemory.
Status pleBlockSeq(const Model& m, std::size_t l, std::size_t t, std::span<const float> e, std::span<float> x,
                   std::span<float> hist);

}  // namespace engine::flash_next
