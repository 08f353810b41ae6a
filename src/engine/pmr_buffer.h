// Working buffers from a memory resource: n value-initialised elements, or OutOfMemory
// when the resource refuses or the size is beyond a vector's reach; and PmrArray, n
// elements left uninitialised for a buffer that is written whole before it is read.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "err.h"

namespace engine {

template <class T>
Result<std::pmr::vector<T>> pmrBuffer(std::pmr::memory_resource& gpa, std::size_t n) {
  try {
    return std::pmr::vector<T>(n, T{}, &gpa);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

template <class T>
class PmrArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  PmrArray() = default;
  PmrArray(PmrArray&& o) noexcept
      : r_(o.r_), p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  PmrArray& operator=(PmrArray&& o) noexcept {
    if (this != &o) {
      reset();
      r_ = o.r_;
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~PmrArray() { reset(); }

  // n elements from gpa (none taken for n = 0); OutOfMemory when gpa refuses or the
  // byte count overflows.
  static Result<PmrArray> make(std::pmr::memory_resource& gpa, std::size_t n) {
    PmrArray a;
    a.r_ = &gpa;
    if (n == 0) return a;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) return fail(Err::OutOfMemory);
    try {
      a.p_ = static_cast<T*>(gpa.allocate(bytes, alignof(T)));
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);
    }
    a.n_ = n;
    return a;
  }
  // Gives the memory back now.
  void reset() {
    if (p_) r_->deallocate(p_, n_ * sizeof(T), alignof(T));
    p_ = nullptr;
    n_ = 0;
  }

  T* data() { return p_; }
  const T* data() const { return p_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }

 private:
  std::pmr::memory_resource* r_ = nullptr;
  T* p_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace engine
