// Channel-by-time arrays of the speech code: an ordered list of rows, each row its own
// allocation of f32 values, the row list a further one, all from one memory resource.
// The layers use one row per channel and one element per time step and take the time
// length from row 0; other users give the rows their own meaning.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <span>

#include "err.h"

namespace media::tts {

// A read view of an array's rows (the values stay writable: the in-place layers use it).
using RowList = std::span<const std::span<float>>;

// Owns its rows and row list; releases them to the resource they came from (free2d or
// the destructor). Move-only.
class Array2d {
 public:
  Array2d() = default;
  Array2d(Array2d&& o) noexcept;
  Array2d& operator=(Array2d&& o) noexcept;
  Array2d(const Array2d&) = delete;
  Array2d& operator=(const Array2d&) = delete;
  ~Array2d();

  std::size_t size() const { return n_; }  // row count
  bool empty() const { return n_ == 0; }
  std::span<float> operator[](std::size_t i) const { return list_[i]; }
  RowList rows() const { return {list_, n_}; }
  operator RowList() const { return rows(); }
  // The row list itself, for an output grid (par::PtrGrid).
  std::span<std::span<float>> grid() const { return {list_, n_}; }

 private:
  friend Result<Array2d> alloc2dConst(std::pmr::memory_resource& gpa, std::size_t c, std::size_t t);
  friend Result<Array2d> alloc2dUnset(std::pmr::memory_resource& gpa, std::size_t c, std::size_t t);
  friend void free2d(Array2d& a) noexcept;

  std::pmr::memory_resource* mr_ = nullptr;
  std::span<float>* list_ = nullptr;
  std::size_t n_ = 0;
};

// c rows of t zeros. All or nothing: the row list first, then the rows in order; when a
// row fails, the rows made so far and the list go back and the result is OutOfMemory.
// c = 0 gives an empty row list, t = 0 rows of length 0 (no storage).
Result<Array2d> alloc2dConst(std::pmr::memory_resource& gpa, std::size_t c, std::size_t t);
// alloc2dConst without the zeros, for a layer that writes every element before anyone
// reads it (the values are first touched by the threads that compute them).
Result<Array2d> alloc2dUnset(std::pmr::memory_resource& gpa, std::size_t c, std::size_t t);
// Frees every row, then the row list; a leaves empty.
void free2d(Array2d& a) noexcept;
// A deep copy, every row as long as its source. All or nothing.
Result<Array2d> clone2d(std::pmr::memory_resource& gpa, RowList a);
// Rows of p zeros followed by the source row (t + p values; rows as long as row 0).
Result<Array2d> padLeft(std::pmr::memory_resource& gpa, RowList a, std::size_t p);

}  // namespace media::tts
