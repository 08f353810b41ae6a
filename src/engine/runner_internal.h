// Helpers shared by the runner's source files (not part of its interface).
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "err.h"

namespace engine::runner {

// A zeroed scratch vector; the process stops with "OOM" when the heap is exhausted.
template <class V>
std::vector<V> scratch(std::size_t n) {
  try {
    return std::vector<V>(n);
  } catch (const std::bad_alloc&) {
    panic("OOM");
  }
}

// 1 / sqrt(mean of squares + eps): sum of squares in f64, result rounded to f32.
float rmsInv(const float* x, std::size_t n, float eps);
// g / (1 + exp(-g)) in f64 with the deterministic exponential, rounded to f32.
float silu(float g);

}  // namespace engine::runner
