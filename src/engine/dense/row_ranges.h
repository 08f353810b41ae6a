// The dense decoder's split of output rows over the pool.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "par.h"

namespace engine::dense::detail {

// body(slot, s, e) over a partition of [0, n): one range on the calling thread below
// 64 rows, else one range per worker on the pool; slot (< workers) names a row buffer
// no other range uses at the same time.
template <class F>
void denseRowRanges(std::size_t n, std::size_t workers, F&& body) {
  const std::size_t chunks = n >= 64 && workers >= 2 ? std::min(workers, n) : 1;
  if (chunks == 1) {
    body(std::size_t{0}, std::size_t{0}, n);
    return;
  }
  par::run_coarse(chunks, [&](std::size_t cs, std::size_t ce) {
    for (std::size_t c = cs; c < ce; ++c) body(cs, c * n / chunks, (c + 1) * n / chunks);
  });
}

// body(i, lo, hi) over the rows of N outputs of lens[i] rows each, taken as one range
// of their sum and split over the pool as par::run splits it: one fan-out for all N.
template <std::size_t N, class F>
void groupRanges(const std::size_t (&lens)[N], F&& body) {
  std::size_t total = 0;
  for (std::size_t n : lens) total += n;
  par::run(total, [&](std::size_t s, std::size_t e) {
    std::size_t base = 0;
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t lo = std::max(s, base), hi = std::min(e, base + lens[i]);
      if (lo < hi) body(i, lo - base, hi - base);
      base += lens[i];
    }
  });
}

// groupRanges with the sum's rows in pieces of `piece` that the pool's threads claim in
// order until none is left: a thread slowed by other work takes fewer pieces instead of
// holding every other thread at the loop's end. Each row is computed by one body call
// either way, so the results do not depend on who claims what.
template <std::size_t N, class F>
void claimedGroupRanges(const std::size_t (&lens)[N], std::size_t piece, F&& body) {
  std::size_t total = 0;
  for (std::size_t n : lens) total += n;
  if (total == 0) return;
  piece = std::max<std::size_t>(1, piece);
  std::atomic<std::size_t> next{0};
  const std::size_t pieces = (total + piece - 1) / piece;
  par::run_coarse(std::min(par::num_threads(), pieces), [&](std::size_t, std::size_t) {
    for (std::size_t s; (s = next.fetch_add(piece, std::memory_order_relaxed)) < total;) {
      const std::size_t e = std::min(total, s + piece);
      std::size_t base = 0;
      for (std::size_t i = 0; i < N; ++i) {
        const std::size_t lo = std::max(s, base), hi = std::min(e, base + lens[i]);
        if (lo < hi) body(i, lo - base, hi - base);
        base += lens[i];
      }
    }
  });
}

}  // namespace engine::dense::detail
