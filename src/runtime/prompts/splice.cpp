/*
 * Turns marked prompt text into token ids by replacing known marker strings inside the marked
 * ranges with their ids and sending the runs between them through the tokenizer.
 */
#include "runtime/prompts/splice.h"

#include <optional>
#include <string>

#include "tokenizer/byte_level.h"

namespace runtime {

Status enc(const tokenizer::mod::Tokenizer& tok, std::string_view text, std::vector<std::uint32_t>& out) {
  if (text.empty()) return {};
  return tok.encode_into(text, out);
}

Status splice(const tokenizer::mod::Tokenizer& tok, const api::marked_text::Builder& marked,
              std::span<const std::string_view> table, bool byte_level_fallback, std::vector<std::uint32_t>& out) {
  struct Entry {
    std::string_view text;
    std::uint32_t id;
  };
  // Ids are looked up once, before the scan, and table order is kept because the first match wins.
  std::vector<Entry> active;
  for (std::string_view s : table) {
    std::optional<std::uint32_t> id = tok.vocab.id(s);
    if (!id && byte_level_fallback) id = tok.vocab.id(tokenizer::byte_level::encode_alloc(s));
    if (id) active.push_back({s, *id});
  }
  const std::string_view text = marked.text;
  std::size_t r = 0;  // start of the pending plain run
  for (const api::marked_text::Range& own : marked.own) {
    const std::string_view range = text.substr(own.at, own.len);
    for (std::size_t p = 0; p < range.size();) {
      const std::size_t next = range.find('<', p);
      if (next == std::string_view::npos) break;
      p = next;
      const Entry* hit = nullptr;
      for (const Entry& e : active) {
        if (range.substr(p).starts_with(e.text)) {
          hit = &e;
          break;
        }
      }
      if (!hit) {
        // Step by one character, so that in "<<think>" the second "<" can still start a marker.
        ++p;
        continue;
      }
      const std::size_t at = own.at + p;
      // r carries over between ranges, so unmarked text joins the markup around it and is encoded
      // in one piece up to the next marker.
      if (auto st = enc(tok, text.substr(r, at - r), out); !st) return st;
      out.push_back(hit->id);
      p += hit->text.size();
      r = own.at + p;
    }
  }
  return enc(tok, text.substr(r), out);
}

}  // namespace runtime
