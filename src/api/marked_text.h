// Prompt text that remembers which of its bytes the server wrote itself. Prompt formats
// that are rendered as one text and then cut at marker strings ("<|im_start|>",
// "<tool_call>", ...) may turn a marker into its special token only inside those
// ranges: text that came from the client is always tokenized as plain text, so a
// message cannot open a forged turn by containing a marker string.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"
#include "err.h"

namespace api::marked_text {

// A byte range of the text written by the server.
struct Range {
  std::size_t at = 0;
  std::size_t len = 0;
  bool operator==(const Range&) const = default;
};

// A finished marked text in the request arena.
struct View {
  std::string_view text;
  std::span<const Range> own;  // ascending, neither overlapping nor touching
};

// A marked text under construction.
struct Builder {
  std::string text;
  std::vector<Range> own;

  // Text the server writes itself (its marker strings may become special tokens).
  void markup(std::string_view s);
  // Text taken from the client (never cut at marker strings).
  void plain(std::string_view s);
  // Another marked text, its ranges kept.
  void append(std::string_view s, std::span<const Range> s_own);
  void append(const Builder& b) { append(b.text, b.own); }
  void append(const View& v) { append(v.text, v.own); }
  void clear() {
    text.clear();
    own.clear();
  }

  // The part [pos, pos + n) with the ranges that fall inside it (cut to it).
  Builder slice(std::size_t pos, std::size_t n = std::string::npos) const;
  // Whitespace (space, tab, line feed, carriage return, vertical tab, form feed)
  // removed from both ends.
  Builder trim6() const;
};

// Copies the builder into the arena. Throws std::bad_alloc when the arena is exhausted.
View copy(jsonutil::Arena& arena, const Builder& b);

}  // namespace api::marked_text
