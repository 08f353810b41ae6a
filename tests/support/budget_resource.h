// A memory resource in front of the global heap that refuses (bad_alloc) any request
// that would lift the live bytes above a budget, and counts what is live, so a test can
// drive allocation failures and see that everything handed out came back.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>

namespace testsupport {

class BudgetResource final : public std::pmr::memory_resource {
 public:
  explicit BudgetResource(std::size_t budget = static_cast<std::size_t>(-1)) : budget_(budget) {}
  std::size_t live() const { return live_; }
  std::size_t peak() const { return peak_; }
  std::size_t refused() const { return refused_; }

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    if (n > budget_ - live_) {
      ++refused_;
      throw std::bad_alloc();
    }
    void* p = std::pmr::new_delete_resource()->allocate(n, align);
    live_ += n;
    if (live_ > peak_) peak_ = live_;
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    live_ -= n;
    std::pmr::new_delete_resource()->deallocate(p, n, align);
  }
  bool do_is_equal(const memory_resource& o) const noexcept override { return this == &o; }

  std::size_t budget_;
  std::size_t live_ = 0, peak_ = 0, refused_ = 0;
};

// A memory resource in front of the global heap that refuses (bad_alloc) its n-th
// request (counting from 0) and counts what is live, so a test can fail each allocation
// of an operation in turn. n = -1 never refuses; allocations() tells how many a run made.
class FailAtResource final : public std::pmr::memory_resource {
 public:
  explicit FailAtResource(std::size_t n = static_cast<std::size_t>(-1)) : fail_at_(n) {}
  std::size_t live() const { return live_; }
  std::size_t peak() const { return peak_; }
  std::size_t allocations() const { return count_; }
  bool refused() const { return refused_; }

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    if (count_++ == fail_at_) {
      refused_ = true;
      throw std::bad_alloc();
    }
    void* p = std::pmr::new_delete_resource()->allocate(n, align);
    live_ += n;
    if (live_ > peak_) peak_ = live_;
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    live_ -= n;
    std::pmr::new_delete_resource()->deallocate(p, n, align);
  }
  bool do_is_equal(const memory_resource& o) const noexcept override { return this == &o; }

  std::size_t fail_at_, count_ = 0, live_ = 0, peak_ = 0;
  bool refused_ = false;
};

}  // namespace testsupport
