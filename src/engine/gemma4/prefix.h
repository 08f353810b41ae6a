// The small per-model cache of recent prompts' key/value rows. A request whose prompt
// starts with a cached prompt copies those rows into its fresh cache and runs only the
// rest; after its prefill it offers its whole prompt to the cache.
//
//   std::size_t reused = m.pfx.reuse(cache, ids);  // cache.len == reused afterwards
//   ... run ids[reused..] ...
//   m.pfx.store(ids, cache);
//
// At most two prompts are kept; a third replaces the one stored or hit least recently.
// Reuse needs at least 16 common tokens and always leaves one prompt token to run; a
// prompt of fewer than 16 tokens is never stored. Every operation takes the cache's own
// mutex, which is never held while another lock is taken; store copies the rows before
// taking it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace engine::gemma4_dense {

struct KvCache;

enum class KvElem : std::uint8_t { f32 = 0, f16 = 1 };

// ORV_G4_PREFIX_CACHE, read at every call: unset means on; "0", or "false" in any letter
// case, means off; anything else means on.
bool prefixCacheEnabled();

class PrefixCache {
 public:
  static constexpr std::size_t kEntries = 2;
  static constexpr std::size_t kMinTokens = 16;

  struct Entry {
    std::vector<std::uint32_t> toks;
    // Per layer: the raw key (value) rows of positions 0..n-1 as the layer's storage in the
    // cache holds them; empty for a layer without its own key/value storage.
    std::vector<std::vector<std::uint8_t>> k, v;
    std::uint64_t lru = 0;
    KvElem elem = KvElem::f32;
  };

  PrefixCache() = default;
  PrefixCache(const PrefixCache&) = delete;
  PrefixCache& operator=(const PrefixCache&) = delete;

  // Fills the start of the fresh request cache from the entry sharing the longest prefix
  // with toks (at most toks.size() - 1 positions, at least 16) and sets cache.len to it.
  // Returns the positions filled (0 when nothing was reused).
  std::size_t reuse(KvCache& cache, std::span<const std::uint32_t> toks);
  // Offers the first toks.size() positions of the filled cache. Silent: a prompt that is
  // too short or already covered, or rows that cannot be copied, leave the cache as it was.
  void store(std::span<const std::uint32_t> toks, const KvCache& cache);
  // Frees every entry (the counters keep their values).
  void clear();
  // Memory held: 4 per token plus 2 x the key bytes of every layer, over the entries.
  std::size_t bytes() const;

  // Observers (under the mutex).
  std::size_t size() const;
  std::uint64_t hits() const;
  std::uint64_t stores() const;
  // A copy of entry i's tokens and stamp (tests).
  std::vector<std::uint32_t> entryTokens(std::size_t i) const;
  std::uint64_t entryLru(std::size_t i) const;

 private:
  bool coveredLocked(std::span<const std::uint32_t> toks) const;

  mutable std::mutex mu_;
  std::array<Entry, kEntries> entries_;
  std::size_t len_ = 0;
  std::uint64_t clock_ = 0, hits_ = 0, stores_ = 0;
};

namespace testing {
// The next store fails to copy its rows as if out of memory (once).
void failNextPrefixStore();
}  // namespace testing

}  // namespace engine::gemma4_dense
