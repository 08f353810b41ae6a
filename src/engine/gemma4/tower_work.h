// Work buffers of the media towers: every buffer of an image or audio call and every
// worker's scratch is taken through takeBuffer (or growBuffer), so a failed allocation (or
// the test hook standing in for one) becomes an OutOfMemory result instead of an exception.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "engine/gemma4/towers.h"
#include "par.h"

namespace engine::gemma4_towers::detail {

// Resizes v to n values (zeroed); false when memory runs out or the test hook fires.
bool takeBuffer(std::vector<float>& v, std::size_t n);
// Resizes v to n values, keeping the first min(size, n); false (v unchanged) when memory
// runs out or the test hook fires.
bool growBuffer(std::vector<float>& v, std::size_t n);

// Makes b hold n values, left undefined; false when memory runs out or the test hook fires.
bool takeRows(RowBuf& b, std::size_t n);

// Records which attention variant the last packed vision layer ran.
void noteAttnGemm(bool gemm);

// Runs body(s, e, scratch) over row ranges of [0, n) on the pool (par::run_coarse) with
// `per` floats of scratch per range; false when a range could not take its scratch (that
// range's rows are then left as they were).
template <class F>
bool rowsWithScratch(std::size_t n, std::size_t per, F&& body) {
  std::atomic<bool> failed{false};
  par::run_coarse(n, [&](std::size_t s, std::size_t e) {
    std::vector<float> buf;
    if (!takeBuffer(buf, per)) {
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    body(s, e, buf.data());
  });
  return !failed.load();
}

}  // namespace engine::gemma4_towers::detail
