// Byte-level BPE with ranked merges ("tiktoken" style): pieces are merged from single
// bytes by the lowest-ranked adjacent pair until no pair has a merge.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"
#include "tokenizer/vocab.h"

namespace tokenizer::model {

constexpr std::uint32_t kNoToken = 0xFFFFFFFFu;

inline std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) {
  return (std::uint64_t(left) << 32) | right;
}
// A merges value: merged id in the upper 32 bits, rank in the lower 32 bits.
inline std::uint64_t pack(std::uint32_t rank, std::uint32_t merged_id) {
  return (std::uint64_t(merged_id) << 32) | rank;
}
inline std::uint32_t merged_id_of(std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); }
inline std::uint32_t rank_of(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// The text itself when it is a valid byte-level string; otherwise the byte-level
// encoding of its bytes, written into scratch.
std::string_view canonicalize_surface(std::string_view text, std::string& scratch);

struct TiktokenModel {
  vocab::FlatMap<std::uint64_t, std::uint64_t> merges;  // pair_key -> pack(rank, merged id)
  std::vector<std::string_view> token_bytes_by_id;          // raw bytes of each token
  vocab::FlatMap<std::string_view, std::uint32_t> exact;  // mergeable tokens by raw bytes
  std::size_t max_exact_token_bytes = 0;
  vocab::FlatMap<std::string_view, std::uint32_t> vocab_all;  // only with ignore_merges
  std::array<std::uint32_t, 256> single_byte_token_id{};
  bool ignore_merges = false;

  // Builds the model over a vocabulary of byte-level strings. Errors:
  // InvalidByteLevelToken, MergedTokenNotFound, DuplicateMergePair,
  // MissingSingletonByte, OutOfMemory. Raw token bytes are stored in the arena.
  static Result<TiktokenModel> from_vocab_and_merge_specs(vocab::Arena& arena, const vocab::Vocabulary& vocab,
                                                          std::span<const std::string_view> merge_lines,
                                                          bool ignore_merges);

  std::optional<std::uint64_t> get_pair(std::uint32_t left, std::uint32_t right) const {
    const std::uint64_t* v = merges.find(pair_key(left, right));
    if (!v) return std::nullopt;
    return *v;
  }

  // Appends the ids of one piece (raw UTF-8 bytes).
  void encode_chunk_into(std::string_view piece, std::vector<std::uint32_t>& out) const;
  // The ranked merging of a piece's single-byte tokens, two ways with one result: a scan
  // for the lowest-ranked pair after every merge (quick for short pieces, but quadratic
  // in the piece's length), and a heap of candidate pairs (n log n), which long pieces
  // take so that no text can hold the encoder for hours.
  void merge_by_scan(std::string_view piece, std::vector<std::uint32_t>& out) const;
  void merge_by_heap(std::string_view piece, std::vector<std::uint32_t>& out) const;
  static constexpr std::size_t kHeapMergeFrom = 128;  // piece length in bytes

  // Raw bytes of a token; empty for an unknown id.
  std::string_view token_bytes(std::uint32_t id) const {
    return id < token_bytes_by_id.size() ? token_bytes_by_id[id] : std::string_view{};
  }
};

}  // namespace tokenizer::model
