// Helpers shared by the runner's source files (not part of its interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#include "engine/quant.h"
#include "env.h"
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

// One activation quantised to the q8 format into fresh buffers.
struct Q8Buf {
  std::vector<std::int8_t> q;
  std::vector<float> s;
  std::vector<std::int32_t> sum;
  Q8Buf(const float* x, std::size_t n)
      : q(scratch<std::int8_t>(n)), s(scratch<float>(n / 256)), sum(scratch<std::int32_t>(n / 32)) {
    quant::quantQ8(x, n, q.data(), s.data(), sum.data());
  }
};

using env::asciiIeq;

// ORV_NATIVE switches the int8 packs off: exactly "0", or "false" in any ASCII case
// (unset or any other value leaves them on). Read on every call.
bool nativeSwitchedOff();

// 1 / sqrt(mean of squares + eps): sum of squares in f64, result rounded to f32.
float rmsInv(const float* x, std::size_t n, float eps);
// Rotate-half rotary embedding of n_heads heads (stride hd) over their first 2 * half
// values: pair (j, j + half) turned by the angle whose cosine and sine are c[j], s[j].
void rotateHalfHeads(float* v, std::size_t n_heads, std::size_t hd, std::size_t half, const float* c,
                     const float* s);
// g / (1 + exp(-g)) in f64 with the deterministic exponential, rounded to f32.
float silu(float g);

}  // namespace engine::runner
