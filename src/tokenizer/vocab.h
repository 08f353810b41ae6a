// The vocabulary of a tokenizer: token strings by id, the reverse map and the token
// type codes; plus the arena that owns every string of a tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "err.h"

namespace tokenizer::vocab {

// Bump allocator for the strings of one tokenizer. Blocks never move, so views into
// them stay valid when the arena (or its owner) is moved; everything is freed at once.
class Arena {
 public:
  Arena() = default;
  Arena(Arena&&) noexcept = default;
  Arena& operator=(Arena&&) noexcept = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Uninitialised room for n bytes (throws std::bad_alloc).
  char* alloc(std::size_t n);
  // A copy of s that lives as long as the arena.
  std::string_view copy(std::string_view s);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
};

struct Vocabulary {
  std::vector<std::string_view> tokens;  // by id
  std::unordered_map<std::string_view, std::uint32_t> token_to_id;
  std::vector<std::int32_t> token_types;  // GGUF token type codes, 1 where not given

  // Ids follow the order of tokens (referenced, not copied); a string seen twice
  // fails with DuplicateToken. token_types is truncated or padded with 1 to the
  // token count.
  static Result<Vocabulary> from_tokens(std::vector<std::string_view> tokens,
                                        std::span<const std::int32_t> token_types);

  std::optional<std::uint32_t> id(std::string_view text) const;
  std::optional<std::string_view> token(std::uint32_t id) const;
  std::optional<std::int32_t> get_token_type(std::uint32_t id) const;
  std::size_t size() const { return tokens.size(); }
};

}  // namespace tokenizer::vocab
