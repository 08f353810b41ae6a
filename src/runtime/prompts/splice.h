// Turning prompt text into token ids: pieces encoded on their own, and the splice that
// cuts a rendered prompt at a table of marker strings so each becomes its single token.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "api/marked_text.h"
#include "err.h"
#include "tokenizer/mod.h"

namespace runtime {

// Encodes one text piece on its own and appends its ids (an empty text adds nothing).
Status enc(const tokenizer::mod::Tokenizer& tok, std::string_view text, std::vector<std::uint32_t>& out);

// Cuts the text at the table's strings and appends the ids: at each "<" inside a range
// the server wrote, the first table entry (in table order) that starts there and lies
// wholly inside that range becomes its token id; the runs between are encoded with the
// tokenizer. Entries absent from the vocabulary are inactive; with
// `byte_level_fallback`, an entry is also looked up in its byte-level spelling.
// Errors come from the tokenizer's encode unchanged.
Status splice(const tokenizer::mod::Tokenizer& tok, const api::marked_text::Builder& text,
              std::span<const std::string_view> table, bool byte_level_fallback, std::vector<std::uint32_t>& out);

}  // namespace runtime
