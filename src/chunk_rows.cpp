/*
 * Carves one block from a memory resource into equally spaced float rows, which concurrent chunks
 * take in turn through an atomic counter.
 */
#include "chunk_rows.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "par.h"

namespace par {

// The source keeps a null buf_, so its destructor frees nothing. No chunk may claim during a move,
// as the fields change one by one.
ChunkRows::ChunkRows(ChunkRows&& o) noexcept
    : mr_(std::exchange(o.mr_, nullptr)),
      buf_(std::exchange(o.buf_, nullptr)),
      width_(std::exchange(o.width_, 0)),
      stride_(std::exchange(o.stride_, 0)),
      slots_(std::exchange(o.slots_, 0)),
      next_(o.next_.load(std::memory_order_relaxed)) {}

ChunkRows& ChunkRows::operator=(ChunkRows&& o) noexcept {
  if (this != &o) {
    // Must come first, since freeing the old block needs the old mr_, slots_ and stride_.
    release();
    mr_ = std::exchange(o.mr_, nullptr);
    buf_ = std::exchange(o.buf_, nullptr);
    width_ = std::exchange(o.width_, 0);
    stride_ = std::exchange(o.stride_, 0);
    slots_ = std::exchange(o.slots_, 0);
    next_.store(o.next_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  return *this;
}

ChunkRows::~ChunkRows() { release(); }

void ChunkRows::release() noexcept {
  if (buf_) mr_->deallocate(buf_, slots_ * stride_ * sizeof(float), 64);
  buf_ = nullptr;
}

Result<ChunkRows> ChunkRows::init(std::size_t width, std::pmr::memory_resource* mr, bool zero) {
  ChunkRows r;
  r.mr_ = mr;
  r.slots_ = num_threads();
  r.width_ = width;
  // Rows rounded up to whole cache lines, so two workers never share one.
  if (width > std::numeric_limits<std::size_t>::max() / 8) return fail(Err::OutOfMemory);
  r.stride_ = (width + 15) / 16 * 16;
  // Dividing the limit keeps the test itself from overflowing; a zero stride must not reach the
  // division.
  if (r.stride_ != 0 && r.slots_ > std::numeric_limits<std::size_t>::max() / sizeof(float) / r.stride_)
    return fail(Err::OutOfMemory);
  const std::size_t bytes = r.slots_ * r.stride_ * sizeof(float);
  // A zero width succeeds with buf_ null, which release() skips.
  if (bytes == 0) return r;
  try {
    r.buf_ = static_cast<float*>(mr->allocate(bytes, 64));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  if (zero) std::memset(r.buf_, 0, bytes);
  return r;
}

// With 4 slots, the sixth claim after rewind() reads 5 and wraps to row 1, still holding what its
// earlier chunk wrote.
float* ChunkRows::claim() {
  // Chunks running at the same time hold consecutive claims, never more than slots_.
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % slots_;
  return buf_ + i * stride_;
}

}  // namespace par
