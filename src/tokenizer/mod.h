// The tokenizer of a model: built once from the model file's GGUF metadata, then
// shared read-only by every request (encode and decode never modify it).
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
#include "gguf.h"
#include "tokenizer/gemma4.h"
#include "tokenizer/model.h"
#include "tokenizer/splitter.h"
#include "tokenizer/vocab.h"

namespace tokenizer::mod {

enum class Kind : std::uint8_t { gpt2 = 0, gemma4 = 1 };

// Special tokens recognised inside text (control and user-defined tokens).
struct Specials {
  vocab::FlatMap<std::string_view, std::uint32_t> map;  // vocabulary string -> id
  std::size_t max_len = 0;
  std::array<bool, 256> first_byte{};

  struct Match {
    std::size_t len;  // bytes
    std::uint32_t id;
  };
  // The longest special token starting at byte pos, if any.
  std::optional<Match> match_at(std::string_view text, std::size_t pos) const;
};

struct Tokenizer {
  vocab::Arena arena_state;  // owns every string of the tables below
  model::TiktokenModel model;  // kind gpt2 only
  vocab::Vocabulary vocab;
  std::optional<gemma4::Gemma4Model> g4;  // kind gemma4 only
  std::optional<Specials> specials;       // pre-tokenizer "nemotron-parse" only
  splitter::Splitter splitter;
  Kind kind = Kind::gpt2;

  // Builds the tokenizer from "tokenizer.ggml.*" metadata. Missing keys and
  // unsupported models or pre-tokenizers are logged at error level.
  static Result<Tokenizer> from_gguf(const gguf::Gguf& g);
  static Result<Tokenizer> from_gguf_gemma4(const gguf::Gguf& g);

  // Token ids of a text. InvalidUtf8 (byte-level kind only) or OutOfMemory.
  Result<std::vector<std::uint32_t>> encode(std::string_view text) const;
  // encode, appending to `out` (whose earlier ids stay; on failure it may hold part of
  // the text's ids). A text yields at most one id per byte, so `out` is given room for
  // that once and never copied while it grows.
  Status encode_into(std::string_view text, std::vector<std::uint32_t>& out) const;
  // Appends the ids of plain text, without special-token recognition (byte-level kind).
  Status encode_text(std::string_view text, std::vector<std::uint32_t>& out) const;

  // Concatenated raw bytes of the tokens (may be invalid UTF-8); unknown ids are skipped.
  std::string decode_bytes(std::span<const std::uint32_t> ids) const;
  // As decode_bytes, with invalid UTF-8 repaired to U+FFFD.
  std::string decode(std::span<const std::uint32_t> ids) const;
};

// Copy of bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tokenizer::mod
