/*
 * Allocates, copies and frees row arrays by hand through a memory resource. alloc2dUnset is the
 * base: alloc2dConst adds the zeros, and clone2d and padLeft build on that. The members describe
 * what is allocated at each step, so a failed build just returns and the destructor undoes it
 * through free2d.
 */
#include "media/tts/array2d.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace media::tts {

Array2d::Array2d(Array2d&& o) noexcept
    : mr_(std::exchange(o.mr_, nullptr)), list_(std::exchange(o.list_, nullptr)), n_(std::exchange(o.n_, 0)) {}

Array2d& Array2d::operator=(Array2d&& o) noexcept {
  // A self-move would otherwise free the rows and then keep null members.
  if (this != &o) {
    free2d(*this);
    mr_ = std::exchange(o.mr_, nullptr);
    list_ = std::exchange(o.list_, nullptr);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

Array2d::~Array2d() { free2d(*this); }

void free2d(Array2d& a) noexcept {
  // A null mr_ marks a default, moved-from or already freed array, so a second call does nothing.
  if (!a.mr_) return;
  for (std::size_t i = 0; i < a.n_; ++i)
    if (!a.list_[i].empty()) a.mr_->deallocate(a.list_[i].data(), a.list_[i].size() * sizeof(float), alignof(float));
  if (a.list_) a.mr_->deallocate(a.list_, a.n_ * sizeof(std::span<float>), alignof(std::span<float>));
  a.list_ = nullptr;
  a.n_ = 0;
  a.mr_ = nullptr;
}

Result<Array2d> alloc2dUnset(std::pmr::memory_resource& gpa, std::size_t c, std::size_t t) {
  // Dividing the limit keeps the byte products below from wrapping to a small size.
  if (c > std::numeric_limits<std::size_t>::max() / sizeof(std::span<float>) ||
      t > std::numeric_limits<std::size_t>::max() / sizeof(float))
    return fail(Err::OutOfMemory);
  Array2d a;
  // Set before the first allocation: if that throws, list_ is null and n_ is 0, so nothing is
  // given back.
  a.mr_ = &gpa;
  if (c == 0) return a;
  try {
    a.list_ = static_cast<std::span<float>*>(gpa.allocate(c * sizeof(std::span<float>), alignof(std::span<float>)));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  for (std::size_t i = 0; i < c; ++i) new (&a.list_[i]) std::span<float>();
  a.n_ = c;  // empty rows so far: free2d skips them
  if (t == 0) return a;
  for (std::size_t i = 0; i < c; ++i) {
    try {
      a.list_[i] = {static_cast<float*>(gpa.allocate(t * sizeof(float), alignof(float))), t};
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);  // a's destructor gives back the rows made and the list
    }
  }
  return a;
}

Result<Array2d> alloc2dConst(std::pmr::memory_resource& gpa, std::size_t c, std::size_t t) {
  auto a = alloc2dUnset(gpa, c, t);
  if (!a) return a;
  for (std::size_t i = 0; i < c; ++i) std::fill(a->list_[i].begin(), a->list_[i].end(), 0.0f);
  return a;
}

Result<Array2d> clone2d(std::pmr::memory_resource& gpa, RowList a) {
  // Rows start with no storage so that each can take its own source length below.
  auto y = alloc2dConst(gpa, a.size(), 0);
  if (!y) return y;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t t = a[i].size();
    if (t == 0) continue;
    try {
      auto* p = static_cast<float*>(gpa.allocate(t * sizeof(float), alignof(float)));
      std::copy(a[i].begin(), a[i].end(), p);
      y->grid()[i] = {p, t};
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);
    }
  }
  return y;
}

Result<Array2d> padLeft(std::pmr::memory_resource& gpa, RowList a, std::size_t p) {
  const std::size_t t = a.empty() ? 0 : a[0].size();
  if (p > std::numeric_limits<std::size_t>::max() / sizeof(float) - t) return fail(Err::OutOfMemory);
  auto y = alloc2dConst(gpa, a.size(), t + p);
  if (!y) return y;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Row 0 sets the length: with t = 3 and p = 2, a row of 1 value becomes 2 zeros, the value and
    // 2 zeros; a row of 5 loses its last 2.
    const std::size_t n = std::min(t, a[i].size());
    std::copy_n(a[i].begin(), n, (*y)[i].begin() + p);
  }
  return y;
}

}  // namespace media::tts
