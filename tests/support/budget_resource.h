// Memory resources in front of the global heap that count what is live and refuse
// (bad_alloc) chosen requests, so a test can drive allocation failures and see that
// everything handed out came back.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>

namespace testsupport {

// The counting core; refuse(n) decides each request before it reaches the heap.
class CountingResource : public std::pmr::memory_resource {
 public:
  std::size_t live() const { return live_; }
  std::size_t peak() const { return peak_; }

 protected:
  virtual bool refuse(std::size_t n) = 0;

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    if (refuse(n)) throw std::bad_alloc();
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

  std::size_t live_ = 0, peak_ = 0;
};

// Refuses any request that would lift the live bytes above a budget.
class BudgetResource final : public CountingResource {
 public:
  explicit BudgetResource(std::size_t budget = static_cast<std::size_t>(-1)) : budget_(budget) {}
  std::size_t refused() const { return refused_; }

 private:
  bool refuse(std::size_t n) override {
    if (n <= budget_ - live()) return false;
    ++refused_;
    return true;
  }

  std::size_t budget_;
  std::size_t refused_ = 0;
};

// Refuses its n-th request (counting from 0), so a test can fail each allocation of an
// operation in turn. n = -1 never refuses; allocations() tells how many a run made.
class FailAtResource final : public CountingResource {
 public:
  explicit FailAtResource(std::size_t n = static_cast<std::size_t>(-1)) : fail_at_(n) {}
  std::size_t allocations() const { return count_; }
  bool refused() const { return refused_; }

 private:
  bool refuse(std::size_t) override {
    if (count_++ != fail_at_) return false;
    refused_ = true;
    return true;
  }

  std::size_t fail_at_, count_ = 0;
  bool refused_ = false;
};

// Runs op(resource) once with nothing refused to count its allocations, then once per
// allocation with that one refused, calling check(k, result, resource) after each of
// those runs. Returns the count (0 when the first run fails).
template <class Op, class Check>
std::size_t eachRefusal(Op&& op, Check&& check) {
  std::size_t n = 0;
  {
    FailAtResource count;
    if (!op(count)) return 0;
    n = count.allocations();
  }
  for (std::size_t k = 0; k < n; ++k) {
    FailAtResource mem(k);
    auto r = op(mem);
    check(k, r, mem);
  }
  return n;
}

}  // namespace testsupport
