// Random int8 operands of one M x K times K x N GEMM through the native kernel (block
// sums on), shared by the benchmarks that measure this machine's int8 GEMM rate.
#pragma once

#include <random>
#include <vector>

#include "i8mm.h"
#include "support/kernels_ref.h"

namespace orvbench {

struct GemmOperands {
  int M, N, K;
  std::vector<std::int8_t> lhs, rhs;
  std::vector<float> ls, rs, out;
  std::vector<std::int32_t> ws;
  GemmOperands(int m, int n, int k) : M(m), N(n), K(k) {
    std::mt19937 rng(9);
    lhs = kref::randomCodes(rng, std::size_t(M) * K);
    ls = kref::randomScales(rng, std::size_t(M) * (K / 256));
    rhs = kref::randomCodes(rng, std::size_t(N) * K);
    rs = kref::randomScales(rng, std::size_t(N) * (K / 256));
    ws = kref::blockSums(rhs, N, K);
    out.resize(std::size_t(M) * N);
  }
  void run() { i8mm_gemm_pre(lhs.data(), ls.data(), rhs.data(), rs.data(), ws.data(), nullptr, out.data(), M, N, K); }
  double ops() const { return 2.0 * M * N * double(K); }
};

}  // namespace orvbench
