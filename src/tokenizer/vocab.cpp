/*
 * Builds the two-way token table and provides the string storage for it. Ids are positions in the
 * token vector, and a lookup of an unknown string or id gives nullopt. Arena hands out consecutive
 * parts of 1 MiB blocks and does not free them singly.
 */
#include "tokenizer/vocab.h"

#include <cstring>
#include <new>

namespace tokenizer::vocab {

namespace {
constexpr std::size_t kBlockBytes = 1 << 20;
}

char* Arena::alloc(std::size_t n) {
  if (n > left_) {
    // The limit is 256 KiB. Growing blocks_ moves the pointers, not the blocks, so cur_ stays
    // valid.
    if (n > kBlockBytes / 4) {
      // A large request gets a block of its own; the current block stays in use.
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
      return blocks_.back().get();
    }
    // The rest of the old block is given up; it is smaller than n, hence under 256 KiB.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
    cur_ = blocks_.back().get();
    left_ = kBlockBytes;
  }
  char* p = cur_;
  cur_ += n;
  left_ -= n;
  return p;
}

std::string_view Arena::copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = alloc(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

Result<Vocabulary> Vocabulary::from_tokens(std::vector<std::string_view> tokens,
                                           std::span<const std::int32_t> token_types) {
  try {
    Vocabulary v;
    v.token_to_id.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (!v.token_to_id.emplace(tokens[i], static_cast<std::uint32_t>(i))) return fail(Err::DuplicateToken);
    }
    v.token_types.assign(tokens.size(), 1);
    for (std::size_t i = 0; i < tokens.size() && i < token_types.size(); ++i) v.token_types[i] = token_types[i];
    // Moved last because the loops above still read tokens. The map's views point at the
    // characters, not into the vector, so they stay valid.
    v.tokens = std::move(tokens);
    return v;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

std::optional<std::uint32_t> Vocabulary::id(std::string_view text) const {
  const std::uint32_t* id = token_to_id.find(text);
  if (!id) return std::nullopt;
  return *id;
}

std::optional<std::string_view> Vocabulary::token(std::uint32_t id) const {
  if (id >= tokens.size()) return std::nullopt;
  return tokens[id];
}

std::optional<std::int32_t> Vocabulary::get_token_type(std::uint32_t id) const {
  if (id >= token_types.size()) return std::nullopt;
  return token_types[id];
}

}  // namespace tokenizer::vocab
