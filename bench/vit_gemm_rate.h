// The f32 GEMM rate of vit_gemm_f32 (the vision towers' matrix product) as a yardstick:
// random inputs of one shape, timed in wall-clock time (the product runs on its own
// thread team). Returns GFLOP/s, two per multiply-add.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "i8mm.h"

namespace orvbench {

struct VitGemmInputs {
  int n, in, out;
  std::vector<float> x, w, b, y;
  VitGemmInputs(int n_, int in_, int out_)
      : n(n_), in(in_), out(out_), x(std::size_t(n_) * in_), w(std::size_t(out_) * in_), b(out_), y(std::size_t(n_) * out_) {
    std::uint32_t s = 7;
    auto next = [&s] {
      s = s * 1664525u + 1013904223u;
      return float(int(s >> 9) - (1 << 22)) / float(1 << 22);
    };
    for (float& v : x) v = next();
    for (float& v : w) v = next() * 0.05f;
    for (float& v : b) v = next();
  }
  void run() { vit_gemm_f32(x.data(), w.data(), b.data(), y.data(), n, in, out); }
  double flops() const { return 2.0 * n * in * double(out); }
};

// Best of `rounds` runs of one shape, in GFLOP/s.
inline double vitGemmGflops(int n, int in, int out, int rounds) {
  VitGemmInputs g(n, in, out);
  double best = 1e30;
  for (int r = 0; r < std::max(1, rounds); ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    g.run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return g.flops() / best / 1e9;
}

}  // namespace orvbench
