/*
 * Keeps copied key/value rows of recent prompts in a small fixed array and hands them to requests
 * that begin with the same tokens. reuse scans the filled slots for the longest match and copies
 * its rows into the request's cache, while store copies rows out of a filled cache and places them
 * in a slot. Hits and insertions both advance one logical clock, so the lowest stamp marks the
 * slot to replace. The slots, clock and counters are shared between requests and are touched only
 * under the mutex.
 */
#include "engine/gemma4/prefix.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "engine/gemma4/fwd.h"
#include "env.h"

namespace engine::gemma4_dense {

namespace {
std::atomic<bool> g_fail_store{false};
}  // namespace

namespace testing {
void failNextPrefixStore() { g_fail_store.store(true, std::memory_order_relaxed); }
}  // namespace testing

bool prefixCacheEnabled() {
  const auto v = env::get("ORV_G4_PREFIX_CACHE");
  return !(v && (*v == "0" || env::asciiIeq(*v, "false")));
}

std::size_t PrefixCache::reuse(KvCache& cache, std::span<const std::uint32_t> toks) {
  const std::size_t n = toks.size();
  if (!prefixCacheEnabled() || n < 2) return 0;
  std::lock_guard<std::mutex> lk(mu_);
  // At least one prompt token is left to run: its logits start the generation.
  const std::size_t lim = n - 1;
  std::size_t best = 0, best_i = 0;
  for (std::size_t i = 0; i < len_; ++i) {
    const Entry& e = entries_[i];
    // Rows are copied as raw bytes with no conversion, so an entry can only serve a cache of the
    // same element type.
    if (e.elem != cache.elem) continue;
    // For a 20-token prompt stored earlier in full, upto is min(20, 19) = 19, so the last token is
    // still run.
    const std::size_t upto = std::min(e.toks.size(), lim);
    std::size_t c = 0;
    while (c < upto && e.toks[c] == toks[c]) ++c;
    if (c > best) {
      best = c;
      best_i = i;
    }
  }
  if (best < kMinTokens) return 0;
  Entry& e = entries_[best_i];
  const std::size_t en = e.toks.size();
  for (std::size_t l = 0; l < e.k.size(); ++l) {
    if (e.k[l].empty()) continue;
    // Bytes per position, recovered from the entry's own size: 10240 bytes for 40 tokens give 256,
    // and a 16-token match copies the first 4096.
    const std::size_t stride = e.k[l].size() / en;
    std::memcpy(cache.kBytes(l).data(), e.k[l].data(), best * stride);
    std::memcpy(cache.vBytes(l).data(), e.v[l].data(), best * stride);
  }
  cache.len = best;
  ++clock_;
  ++hits_;
  e.lru = clock_;
  return best;
}

// The caller must hold mu_. The size test comes first so that std::equal cannot read past a
// shorter entry. A prompt that extends a stored one is not covered and gets its own slot.
bool PrefixCache::coveredLocked(std::span<const std::uint32_t> toks) const {
  for (std::size_t i = 0; i < len_; ++i) {
    const Entry& e = entries_[i];
    if (e.toks.size() >= toks.size() && std::equal(toks.begin(), toks.end(), e.toks.begin())) return true;
  }
  return false;
}

void PrefixCache::store(std::span<const std::uint32_t> toks, const KvCache& cache) {
  const std::size_t n = toks.size();
  if (!prefixCacheEnabled() || n < kMinTokens) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (coveredLocked(toks)) return;
  }
  // The copies are made without the lock; coverage is tested again before inserting.
  Entry fresh;
  try {
    if (g_fail_store.exchange(false, std::memory_order_relaxed)) throw std::bad_alloc();
    const std::size_t layers = cache.k.size();
    fresh.k.resize(layers);
    fresh.v.resize(layers);
    for (std::size_t l = 0; l < layers; ++l) {
      const auto kr = cache.kRaw(l), vr = cache.vRaw(l);
      if (kr.empty() || cache.cap == 0) continue;
      // The cache's storage spans cap positions, not n, so the stride comes from cap. The prompt
      // must not be longer than cap, since its n rows are taken from the front.
      const std::size_t stride = kr.size() / cache.cap;
      fresh.k[l].assign(kr.begin(), kr.begin() + static_cast<std::ptrdiff_t>(n * stride));
      fresh.v[l].assign(vr.begin(), vr.begin() + static_cast<std::ptrdiff_t>(n * stride));
    }
    fresh.toks.assign(toks.begin(), toks.end());
  } catch (const std::bad_alloc&) {
    // Only the local entry has been touched so far, so dropping it leaves slots, clock and
    // counters unchanged.
    return;
  }
  fresh.elem = cache.elem;
  std::lock_guard<std::mutex> lk(mu_);
  if (coveredLocked(toks)) return;
  ++clock_;
  ++stores_;
  fresh.lru = clock_;
  std::size_t slot = len_;
  if (len_ < kEntries) {
    ++len_;
  } else {
    slot = 0;
    for (std::size_t i = 1; i < len_; ++i)
      if (entries_[i].lru < entries_[slot].lru) slot = i;
  }
  // The replaced entry's rows are freed here, under the lock, as it leaves its slot.
  entries_[slot] = std::move(fresh);
}

void PrefixCache::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  for (std::size_t i = 0; i < len_; ++i) entries_[i] = Entry{};
  len_ = 0;
}

std::size_t PrefixCache::bytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::size_t total = 0;
  for (std::size_t i = 0; i < len_; ++i) {
    const Entry& e = entries_[i];
    total += 4 * e.toks.size();
    for (const auto& k : e.k) total += 2 * k.size();
  }
  return total;
}

std::size_t PrefixCache::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return len_;
}

std::uint64_t PrefixCache::hits() const {
  std::lock_guard<std::mutex> lk(mu_);
  return hits_;
}

std::uint64_t PrefixCache::stores() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stores_;
}

std::vector<std::uint32_t> PrefixCache::entryTokens(std::size_t i) const {
  std::lock_guard<std::mutex> lk(mu_);
  return i < len_ ? entries_[i].toks : std::vector<std::uint32_t>{};
}

std::uint64_t PrefixCache::entryLru(std::size_t i) const {
  std::lock_guard<std::mutex> lk(mu_);
  return i < len_ ? entries_[i].lru : 0;
}

}  // namespace engine::gemma4_dense
