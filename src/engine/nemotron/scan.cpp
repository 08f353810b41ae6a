#include "engine/nemotron/scan.h"

#include <atomic>
#include <cmath>

namespace engine::nemotron {

// The AVX2 + FMA form (native/avx2/nemotron_scan.cpp).
namespace avx2 {
void scanHead(float* state, const float* xs, const float* B, const float* C, float dt, float dA, float d_skip,
              std::size_t hd, std::size_t ds, float* y);
}  // namespace avx2

namespace {

std::atomic<bool> force_portable{false};

bool useAvx2() {
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok && !force_portable.load(std::memory_order_relaxed);
}

}  // namespace

void testing::forcePortableScan(bool on) { force_portable.store(on, std::memory_order_relaxed); }

void scanHead(float* state, const float* xs, const float* B, const float* C, float dt, float dA, float d_skip,
              std::size_t hd, std::size_t ds, float* y) {
  if (useAvx2()) {
    avx2::scanHead(state, xs, B, C, dt, dA, d_skip, hd, ds, y);
    return;
  }
  for (std::size_t p = 0; p < hd; ++p) {
    const float x = xs[p];
    const float dtx = dt * x;
    float* s = state + p * ds;
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t n = 0; n < ds; n += 4) {
      for (std::size_t j = 0; j < 4; ++j) {
        const float a = dA * s[n + j];
        const float b = dtx * B[n + j];
        s[n + j] = a + b;
        lane[j] = std::fma(s[n + j], C[n + j], lane[j]);
      }
    }
    const float skip = x * d_skip;
    y[p] = (((lane[0] + lane[1]) + lane[2]) + lane[3]) + skip;
  }
}

}  // namespace engine::nemotron
