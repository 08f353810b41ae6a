// The per-model caches of prompt states that the Nemotron-H and flash-next loops keep:
// four slots, each empty or owning one engine that stands exactly after its token list,
// with insertion stamps and a clock, all under the model's cache mutex (never held while
// a model steps).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>

namespace runtime {

// Takes out the engine whose tokens are the longest strict prefix of the prompt (at
// least one token, fewer than the prompt's); a later slot wins only when strictly
// longer. The slot is left empty. Null when none matches.
template <class Ptr, std::size_t N, class Toks>
Ptr takeLongestPrefix(std::mutex& mu, std::array<Ptr, N>& cache, std::span<const std::uint32_t> prompt,
                      Toks&& toksOf) {
  std::lock_guard<std::mutex> lk(mu);
  std::size_t best = N, best_len = 0;
  for (std::size_t s = 0; s < N; ++s) {
    if (!cache[s]) continue;
    const auto& t = toksOf(*cache[s]);
    if (t.empty() || t.size() >= prompt.size() || t.size() <= best_len) continue;
    if (!std::equal(t.begin(), t.end(), prompt.begin())) continue;
    best = s;
    best_len = t.size();
  }
  return best < N ? std::move(cache[best]) : Ptr();
}

// Stores an engine into the first empty slot, or over the one with the oldest stamp
// (the first such on ties), stamped with the advanced clock.
template <class Ptr, std::size_t N>
void storeOldestOut(std::mutex& mu, std::array<Ptr, N>& cache, std::array<std::uint64_t, N>& lru,
                    std::uint64_t& clock, Ptr engine) {
  std::lock_guard<std::mutex> lk(mu);
  ++clock;
  std::size_t slot = 0;
  auto empty = std::find_if(cache.begin(), cache.end(), [](const Ptr& c) { return !c; });
  if (empty != cache.end()) {
    slot = static_cast<std::size_t>(empty - cache.begin());
  } else {
    for (std::size_t s = 1; s < N; ++s)
      if (lru[s] < lru[slot]) slot = s;
  }
  cache[slot] = std::move(engine);
  lru[slot] = clock;
}

// Drops every cached engine.
template <class Ptr, std::size_t N>
void dropAll(std::mutex& mu, std::array<Ptr, N>& cache) {
  std::lock_guard<std::mutex> lk(mu);
  for (Ptr& c : cache) c.reset();
}

}  // namespace runtime
