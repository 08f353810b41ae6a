// Gemma4 tokenizer model: spaces become U+2581, text is cut at line breaks and each
// segment is merged by bigram ranks with a priority queue, falling back to byte tokens.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"
#include "tokenizer/vocab.h"

namespace tokenizer::gemma4 {

struct Gemma4Model {
  // A symbol of a segment during merging.
  struct Sym {
    std::uint32_t start;  // byte offset in the segment
    std::uint32_t len;    // byte length; 0 once merged into its left neighbour
    std::int32_t prev;    // previous live symbol or -1
    std::int32_t next;    // next live symbol or -1
  };
  // A candidate merge of the symbol `left` with its next symbol.
  struct Bigram {
    std::uint32_t rank;
    std::int32_t left;
    std::uint32_t size;  // byte length of the merged result
    // Smaller rank first; on equal ranks the smaller left index.
    static bool lessThan(const Bigram& a, const Bigram& b) {
      return a.rank != b.rank ? a.rank < b.rank : a.left < b.left;
    }
  };

  // Pair key (see pairKeyAlloc) -> rank; keys live in the tokenizer's arena.
  vocab::FlatMap<std::string_view, std::uint32_t> ranks;
  // Id of the byte token "<0xHH>" of each byte value, or 0xFFFFFFFF.
  std::array<std::uint32_t, 256> byte_ids{};

  // Rank r of merge line r ("left right", the first space at index 1 or later
  // separating the pieces); a repeated pair keeps its first rank. Also fills byte_ids
  // from the vocabulary.
  static Result<Gemma4Model> init(vocab::Arena& arena, const vocab::Vocabulary& vocab,
                                  std::span<const std::string_view> merge_lines);
  // The length of left as 4 little-endian bytes, then left, then right.
  static std::string_view pairKeyAlloc(vocab::Arena& arena, std::string_view left, std::string_view right);

  std::optional<std::uint32_t> rankOf(std::string_view left, std::string_view right) const;
  // Appends the ids of a whole text (never fails; bytes without a token are dropped).
  void encode_into(const vocab::Vocabulary& vocab, std::string_view text, std::vector<std::uint32_t>& out) const;
  // Appends the ids of one segment (a run of LF, or a run without LF).
  void encodeWord(const vocab::Vocabulary& vocab, std::string_view seg, std::vector<std::uint32_t>& out) const;
  // Appends the bytes a token string stands for.
  static void piece_bytes(std::string_view token, std::string& out);
};

}  // namespace tokenizer::gemma4
