// The spark prefix cache: four prompt prefixes with the keys and values of every block.
#include <algorithm>
#include <new>

#include "engine/spark/engine.h"

namespace engine::spark {

namespace {

// A stored entry covers the prompt: it holds at least its tokens and starts with them.
bool covers(const PrefixCache::Entry& e, std::span<const std::uint32_t> toks) {
  // The size test has to come first: std::equal reads toks.size() tokens from the entry and has no
  // end bound for it.
  return e.toks.size() >= toks.size() && std::equal(toks.begin(), toks.end(), e.toks.begin());
}

}  // namespace

// Finds the stored entry with the longest common prefix, copies those positions into eng's cache
// and sets n_past to their count, which it returns. On 0 the engine is untouched. Otherwise the
// caller goes on from toks[best].
std::size_t PrefixCache::reuse(std::span<const std::uint32_t> toks, Engine& eng) {
  if (!prefixCacheEnabled() || toks.size() < 2) return 0;
  std::lock_guard<std::mutex> lk(mu);
  // The last token is never reused, since its own step has to run to give logits: a fully stored
  // prompt of 100 tokens reuses 99.
  const std::size_t limit = toks.size() - 1;
  std::size_t best = 0, slot = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const Entry& e = entries[i];
    const std::size_t lim = std::min(e.toks.size(), limit);
    const std::size_t c =
        static_cast<std::size_t>(std::mismatch(e.toks.begin(), e.toks.begin() + static_cast<std::ptrdiff_t>(lim),
                                               toks.begin())
                                     .first -
                                 e.toks.begin());
    if (c > best) {
      best = c;
      slot = i;
    }
  }
  if (best < kMinTokens) return 0;
  const Entry& e = entries[slot];
  const std::size_t kv_w = eng.model().d.kv_w, n = e.toks.size();
  for (std::size_t l = 0; l < eng.model().d.layers; ++l) {
    // An entry packs its layers back to back, n positions each, so the stride is n even when fewer
    // are taken. With n = 100 and best = 60, layer 2 copies rows 200 to 259.
    std::copy_n(e.k.data() + l * n * kv_w, best * kv_w, eng.keys(l, 0));
    std::copy_n(e.v.data() + l * n * kv_w, best * kv_w, eng.values(l, 0));
  }
  eng.n_past = best;
  ++clock;
  ++hits;
  entries[slot].lru = clock;
  return best;
}

// Expects eng to hold the keys and values of toks at positions 0 to n - 1. Coverage is tested
// before the copy to spare the work, and again under the second lock.
void PrefixCache::store(std::span<const std::uint32_t> toks, const Engine& eng) {
  const std::size_t n = toks.size();
  if (!prefixCacheEnabled() || n < kMinTokens) return;
  auto covered = [&] {
    for (std::size_t i = 0; i < len; ++i)
      if (covers(entries[i], toks)) return true;
    return false;
  };
  {
    std::lock_guard<std::mutex> lk(mu);
    if (covered()) return;
  }
  // The copy runs unlocked: the engine belongs to the caller.
  Entry fresh;
  try {
    const std::size_t kv_w = eng.model().d.kv_w, layers = eng.model().d.layers;
    fresh.k.resize(layers * n * kv_w);
    fresh.v.resize(layers * n * kv_w);
    for (std::size_t l = 0; l < layers; ++l) {
      std::copy_n(eng.keys(l, 0), n * kv_w, fresh.k.data() + l * n * kv_w);
      std::copy_n(eng.values(l, 0), n * kv_w, fresh.v.data() + l * n * kv_w);
    }
    fresh.toks.assign(toks.begin(), toks.end());
  } catch (const std::bad_alloc&) {
    return;  // not cached
  }
  std::lock_guard<std::mutex> lk(mu);
  if (covered()) return;  // another request stored a covering entry meanwhile
  ++clock;
  ++stores;
  std::size_t slot = len;
  if (len < kEntries) {
    ++len;
  } else {
    // The cache is full: the entry with the smallest lru, the one longest without a hit or store,
    // gives way.
    slot = 0;
    for (std::size_t i = 1; i < kEntries; ++i)
      if (entries[i].lru < entries[slot].lru) slot = i;
  }
  entries[slot] = std::move(fresh);
  // Set after the move, which overwrites the whole entry including its lru.
  entries[slot].lru = clock;
}

void PrefixCache::clear() {
  std::lock_guard<std::mutex> lk(mu);
  for (std::size_t i = 0; i < len; ++i) entries[i] = Entry{};
  len = 0;
}

std::size_t PrefixCache::bytes() const {
  std::lock_guard<std::mutex> lk(mu);
  std::size_t total = 0;
  for (std::size_t i = 0; i < len; ++i) total += 4 * (entries[i].toks.size() + entries[i].k.size() + entries[i].v.size());
  return total;
}

}  // namespace engine::spark
