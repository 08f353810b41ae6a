// A memory resource for the intermediates of one speech pipeline call: blocks freed to it
// are kept and handed out again to requests of the same size and alignment, so that a
// layer sequence which makes and frees arrays of one shape again and again (the codec's
// residual units) reuses memory the threads have already touched instead of taking
// fresh pages from the system every time. Kept blocks go back to the upstream resource
// when more than `keep_max` bytes are kept and a request misses, and when the resource
// is destroyed. One thread at a time.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <vector>

namespace media::tts {

class RecycleResource final : public std::pmr::memory_resource {
 public:
  explicit RecycleResource(std::pmr::memory_resource& upstream, std::size_t keep_max = std::size_t(256) << 20)
      : up_(&upstream), keep_max_(keep_max) {}
  RecycleResource(const RecycleResource&) = delete;
  RecycleResource& operator=(const RecycleResource&) = delete;
  ~RecycleResource() override { releaseKept(); }

 private:
  struct Kept {
    void* p;
    std::size_t n, align;
  };
  void releaseKept() noexcept {
    for (const Kept& k : kept_) up_->deallocate(k.p, k.n, k.align);
    kept_.clear();
    kept_bytes_ = 0;
  }
  void* do_allocate(std::size_t n, std::size_t align) override {
    for (std::size_t i = kept_.size(); i-- > 0;)
      if (kept_[i].n == n && kept_[i].align == align) {
        void* p = kept_[i].p;
        kept_[i] = kept_.back();
        kept_.pop_back();
        kept_bytes_ -= n;
        return p;
      }
    if (kept_bytes_ > keep_max_) releaseKept();
    return up_->allocate(n, align);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    try {
      kept_.push_back({p, n, align});
      kept_bytes_ += n;
    } catch (...) {
      up_->deallocate(p, n, align);
    }
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }

  std::pmr::memory_resource* up_;
  std::size_t keep_max_;
  std::vector<Kept> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace media::tts
