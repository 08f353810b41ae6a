// The dense decoder's split of output rows over the pool.
#pragma once

#include <algorithm>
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

}  // namespace engine::dense::detail
