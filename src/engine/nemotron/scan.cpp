/*
 * Updates the recurrent state of one head and reads out its result, for one position or for a run
 * of rows, choosing between portable loops and vector kernels at run time. The state is changed in
 * place, so rows must go through in order: each starts from what the one before left. A run goes
 * to the AVX-512 kernel when its shape, the tier and scratch memory allow it; otherwise each row
 * goes through scanHead, which makes its own AVX2 choice.
 */
#include "engine/nemotron/scan.h"

#include <atomic>
#include <cmath>
#include <new>
#include <vector>

#include "i8mm.h"

namespace engine::nemotron {

// The AVX2 + FMA form (native/avx2/nemotron_scan.cpp).
namespace avx2 {
void scanHead(float* state, const float* xs, const float* B, const float* C, float dt, float dA, float d_skip,
              std::size_t hd, std::size_t ds, float* y);
}  // namespace avx2

// The AVX-512 form over several rows (native/avx512/nemotron_scan.cpp).
namespace avx512 {
void scanHeadRows(float* state, float* il, const float* xs, const float* B, const float* C, std::size_t in_stride,
                  const float* dt, const float* dA, float d_skip, std::size_t hd, std::size_t ds, std::size_t rows,
                  float* y, std::size_t y_stride);
}  // namespace avx512

namespace {

std::atomic<bool> force_portable{false};

bool useAvx2() {
  // The CPU is asked once, on the first call, while the switch is read each time, so a test can
  // flip it between calls.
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
      // With ds = 8, lane 1 sums entries 1 and 5. The inner loop has no bound check of its own, so
      // a ds of 6 would reach into the next channel's state.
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

void scanHeadRows(float* state, const float* xs, const float* B, const float* C, std::size_t in_stride,
                  const float* dt, const float* dA, float d_skip, std::size_t hd, std::size_t ds, std::size_t rows,
                  float* y, std::size_t y_stride) {
  // A single row gains nothing from the changed layout, and sizes that are not multiples of four
  // do not fill its vectors.
  if (rows > 1 && hd % 4 == 0 && ds % 4 == 0 && orvandel_native_tier() >= 2 &&
      !force_portable.load(std::memory_order_relaxed)) {
    // Scratch kept per thread: it grows to the largest hd * ds seen and is then reused, so later
    // calls allocate nothing.
    thread_local std::vector<float> il;
    bool room = true;
    try {
      if (il.size() < hd * ds) il.resize(hd * ds);
    } catch (const std::bad_alloc&) {
      room = false;  // row after row below, in place
    }
    if (room) {
      avx512::scanHeadRows(state, il.data(), xs, B, C, in_stride, dt, dA, d_skip, hd, ds, rows, y, y_stride);
      return;
    }
  }
  for (std::size_t r = 0; r < rows; ++r)
    scanHead(state, xs + r * in_stride, B + r * in_stride, C + r * in_stride, dt[r], dA[r], d_skip, hd, ds,
             y + r * y_stride);
}

}  // namespace engine::nemotron
