// Pre-tokenizer split patterns: hand-written matchers over code points that cut a
// text into pieces before byte-level BPE runs. BPE never merges across a piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "err.h"

namespace tokenizer::splitter {

enum class Pattern : std::uint8_t {
  gpt2 = 0,
  qwen2 = 1,
  qwen35 = 2,
  spark = 3,
  llama3 = 4,
  tekken = 5,
  nemotron_parse = 6,
};

enum class ContractionCase : std::uint8_t { exact = 0, ascii = 1, unicode = 2 };

// Yields the pieces of one text, each a non-empty slice of it. Owned by one caller.
// An all-ASCII text is matched on its bytes; any other costs one code point array.
class SplitIterator {
 public:
  std::string_view text;              // not owned
  bool ascii = false;                 // the code points are the bytes themselves
  std::vector<std::uint32_t> cps;     // code points (empty for an ASCII text)
  std::size_t idx = 0;                // code-point index where the next piece starts
  std::size_t pos = 0;                // its byte offset
  std::optional<std::size_t> pending_end;
  Pattern pattern = Pattern::qwen2;

  // The next piece, or nullopt at the end.
  std::optional<std::string_view> next();

 private:
  std::size_t count() const;
  std::size_t matchHere(std::size_t i) const;
  // The piece from idx to the code point index `to`; moves idx and pos there.
  std::string_view take(std::size_t to);
};

struct Splitter {
  Pattern pattern = Pattern::qwen2;

  static Splitter init(Pattern p) { return Splitter{p}; }
  // InvalidUtf8 when the text is not valid UTF-8; OutOfMemory when the arrays cannot
  // be allocated.
  Result<SplitIterator> split(std::string_view text) const;
};

// Length in code points of the piece the pattern matches at index i, or 0.
std::size_t match_at(Pattern p, std::span<const std::uint32_t> cps, std::size_t i);

// An apostrophe contraction at i: 2 ('s 't 'm 'd), 3 ('ll 're 've) or 0.
std::size_t match_contraction(std::span<const std::uint32_t> cps, std::size_t i, ContractionCase c);
// Whitespace at i: the length of the piece the whitespace rule takes there, or 0.
std::size_t match_whitespace_tail(std::span<const std::uint32_t> cps, std::size_t i, bool newline_branch);
// End (exclusive) of the whitespace run starting at i.
std::size_t ws_run_end(std::span<const std::uint32_t> cps, std::size_t i);
// Kana and the basic CJK ideograph block (U+4E00-U+9FA5, U+3040-U+30FF).
bool spark_is_cjk(std::uint32_t cp);
// A letter or mark outside the spark_is_cjk ranges.
bool spark_is_word(std::uint32_t cp);

}  // namespace tokenizer::splitter
