// Scratch rows for the chunks of one parallel loop (par::run and its front ends): each
// chunk claims a row of its own. A loop never has more chunks than the pools have
// workers, so one row per worker is enough; the rows exist before the loop starts, so no
// worker ever allocates and a failed reservation is reported before any work.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory_resource>

#include "err.h"

namespace par {

class ChunkRows {
 public:
  ChunkRows() = default;
  ChunkRows(ChunkRows&& o) noexcept;
  ChunkRows& operator=(ChunkRows&& o) noexcept;
  ~ChunkRows();

  // One row of `width` floats per pool worker from mr (the heap by default), zeroed
  // unless zero is false (for bodies that write their scratch before reading it). Rows
  // start on 64-byte boundaries. OutOfMemory.
  static Result<ChunkRows> init(std::size_t width, std::pmr::memory_resource* mr = std::pmr::new_delete_resource(),
                                bool zero = true);
  // Called by the loop's owner before the loop; then every chunk claims once.
  void rewind() { next_.store(0, std::memory_order_relaxed); }
  float* claim();
  std::size_t width() const { return width_; }

 private:
  void release() noexcept;

  std::pmr::memory_resource* mr_ = nullptr;
  float* buf_ = nullptr;
  std::size_t width_ = 0, stride_ = 0, slots_ = 0;
  std::atomic<std::size_t> next_{0};
};

}  // namespace par
