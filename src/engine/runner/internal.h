// Helpers shared by the runner's source files (not part of its interface).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#include "engine/quant.h"
#include "env.h"
#include "err.h"
#include "kernels.h"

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
// The RMS norm of rows [b0, b1): out_of(b) = the norm of x_of(b) (n values, eps) with
// weights w. The rows' f64 sums of squares run side by side, eight rows at a time: each
// row's sum is rmsInv's chain of additions, the rows only share the loop.
template <class X, class O>
void rmsRows(X&& x_of, O&& out_of, std::size_t b0, std::size_t b1, const float* w, std::size_t n, float eps) {
  constexpr std::size_t kRows = 8;
  for (std::size_t a = b0; a < b1; a += kRows) {
    const std::size_t m = std::min(kRows, b1 - a);
    const float* x[kRows];
    for (std::size_t t = 0; t < kRows; ++t) x[t] = x_of(a + (t < m ? t : 0));
    double ss[kRows] = {};
    for (std::size_t i = 0; i < n; ++i) {
#pragma GCC unroll 8
      for (std::size_t t = 0; t < kRows; ++t) {
        const double v = static_cast<double>(x[t][i]);
        ss[t] += v * v;
      }
    }
    for (std::size_t t = 0; t < m; ++t) {
      const float inv = static_cast<float>(1.0 / std::sqrt(ss[t] / static_cast<double>(n) + static_cast<double>(eps)));
      float* o = out_of(a + t);
      for (std::size_t i = 0; i < n; ++i) o[i] = (inv * x[t][i]) * w[i];
    }
  }
}

// Rotate-half rotary embedding of n_heads heads (stride hd) over their first 2 * half
// values: pair (j, j + half) turned by the angle whose cosine and sine are c[j], s[j].
void rotateHalfHeads(float* v, std::size_t n_heads, std::size_t hd, std::size_t half, const float* c,
                     const float* s);
// g / (1 + exp(-g)) in f64 with the deterministic exponential, rounded to f32.
float silu(float g);
// out[i] = silu(g[i]) * u[i] for i < n (out may be g or u), the exponentials four at a time.
void siluMul(const float* g, const float* u, float* out, std::size_t n);

// Whether a prefill block of m rows run by the calling thread takes its products on
// the pools, as packRowsRange over rows quantised by kernels::gemm_quant_row.
bool blockRowsOnPools(std::size_t m);

// out_of(t) (p.n values, t < m) gets rows [r0, r1) of the pack times activation row t,
// already quantised to the packs' form (codes p.k apart, scales p.k / 256 apart). Every
// output has the single-row product's bits; the weight rows are read once for all the
// activation rows: the whole range in one stream for up to eight rows of stored codes,
// else blocks of rows that stay in the core's cache: a few dozen for derived codes (made
// once per block), about 256 KiB of stored ones (each kernel call lays out its eight
// activation rows once, so a block should be long enough to repay that).
template <class Out>
void packRowsRange(const kernels::PackedWeight& p, const std::int8_t* codes, const float* scales, std::size_t m,
                   Out&& out_of, std::size_t r0, std::size_t r1) {
  constexpr std::size_t kRows = 8;        // activation rows per kernel call
  constexpr std::size_t kBlockRows = 32;            // weight rows per cached block of derived codes
  constexpr std::size_t kStoredBlockBytes = 262144;  // and of stored codes
  const std::size_t step = p.derived()  ? kBlockRows
                           : m <= kRows ? r1 - r0
                                        : std::max(kBlockRows, kStoredBlockBytes / p.k / 8 * 8);
  for (std::size_t r = r0; r < r1; r += step) {
    const std::size_t re = std::min(r + step, r1);
    for (std::size_t t0 = 0; t0 < m; t0 += kRows) {
      const std::size_t mt = std::min(kRows, m - t0);
      float* outs[kRows];
      for (std::size_t t = 0; t < mt; ++t) outs[t] = out_of(t0 + t);
      p.gemv_rows_multi(codes + t0 * p.k, scales + t0 * (p.k / 256), mt, outs, r, re);
    }
  }
}

}  // namespace engine::runner
