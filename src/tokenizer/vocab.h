// The vocabulary of a tokenizer: token strings by id, the reverse map and the token
// type codes; plus the arena that owns every string of a tokenizer and the hash map
// used by all of its lookup tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "err.h"

namespace tokenizer::vocab {

// Hashes of the table keys below.
inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ull;
  return x ^ (x >> 32);
}
inline std::uint64_t key_hash(std::uint64_t k) { return mix64(k); }
inline std::uint64_t key_hash(std::string_view s) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix64(h ^ w);
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = mix64(h ^ w ^ 0xFF);
  }
  return h;
}

// Open-addressing hash map (linear probing, at most half full) for the tokenizer's
// lookup tables: string-view or u64 keys, small values. Read-only lookups are safe from
// any number of threads.
template <class K, class V>
class FlatMap {
 public:
  // Room for n entries without growing.
  void reserve(std::size_t n) {
    std::size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    if (cap > slots_.size()) rehash(cap);
  }
  // Inserts k -> v unless k is present (then the map is unchanged and false returned).
  bool emplace(const K& k, V v) {
    grow_for_one();
    Slot& s = probe(k);
    if (s.tag != 0) return false;
    s = Slot{k, v, tag_of(key_hash(k))};
    ++size_;
    return true;
  }
  void insert_or_assign(const K& k, V v) {
    grow_for_one();
    Slot& s = probe(k);
    if (s.tag == 0) {
      s = Slot{k, v, tag_of(key_hash(k))};
      ++size_;
    } else {
      s.val = v;
    }
  }
  const V* find(const K& k) const {
    if (size_ == 0) return nullptr;
    const Slot& s = const_cast<FlatMap*>(this)->probe(k);
    return s.tag != 0 ? &s.val : nullptr;
  }
  bool contains(const K& k) const { return find(k) != nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  template <class F>
  void for_each(F f) const {
    for (const Slot& s : slots_) {
      if (s.tag != 0) f(s.key, s.val);
    }
  }

 private:
  struct Slot {
    K key{};
    V val{};
    std::uint32_t tag = 0;  // 0: empty; else the upper hash bits with the low bit set
  };
  static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32) | 1u; }
  // The slot holding k, or the empty slot where it would go.
  Slot& probe(const K& k) {
    std::uint64_t h = key_hash(k);
    std::uint32_t tag = tag_of(h);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.tag == 0 || (s.tag == tag && s.key == k)) return s;
    }
  }
  void grow_for_one() {
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
  }
  void rehash(std::size_t cap) {
    std::vector<Slot> old(cap);
    old.swap(slots_);
    for (Slot& s : old) {
      if (s.tag != 0) probe(s.key) = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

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
  FlatMap<std::string_view, std::uint32_t> token_to_id;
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
