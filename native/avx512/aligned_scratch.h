// A thread's scratch for the AVX-512 product units that include this header: 64-byte
// aligned, grown on demand, freed when the thread ends (a plain buffer, so it
// instantiates no library templates of its own; internal linkage, as lane_sums.h).
#pragma once

#include <cstddef>
#include <cstdlib>

#include "err.h"

namespace {

struct AlignedScratch {
  void* p = nullptr;
  std::size_t bytes = 0;
  AlignedScratch() = default;
  AlignedScratch(const AlignedScratch&) = delete;
  AlignedScratch& operator=(const AlignedScratch&) = delete;
  ~AlignedScratch() { std::free(p); }
  // Room for n elements of T (panics only if memory is gone).
  template <class T>
  T* get(std::size_t n) {
    const std::size_t want = (n * sizeof(T) + 63) / 64 * 64;
    if (want > bytes) {
      std::free(p);
      p = std::aligned_alloc(64, want);
      if (p == nullptr) panic("OOM");
      bytes = want;
    }
    return static_cast<T*>(p);
  }
};

}  // namespace
