#include "media/tts/conv.h"

#include <algorithm>
#include <limits>

#include "chunk_rows.h"
#include "engine/quant.h"
#include "kernels.h"
#include "tts_conv.h"

namespace media::tts {

namespace {

// Patch floats gathered per block of columns: the block stays in the second-level cache
// while every output channel's weights pass over it.
constexpr std::size_t kConvBlockFloats = 65536;
constexpr std::size_t kConvTileCols = 4;  // columns of the native register tile

bool convMulFits(std::size_t a, std::size_t b, std::size_t& out) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / sizeof(float) / a) return false;
  out = a * b;
  return true;
}

// x holds at least in_c rows of at least t values each; w at least n_w values; the bias
// is empty or holds at least out_c.
Status convCheckShapes(RowList x, std::size_t in_c, std::size_t t, std::span<const float> w, std::size_t out_c,
                       std::size_t per_out, std::span<const float> bias) {
  std::size_t n_w = 0;
  if (x.size() < in_c || !convMulFits(out_c, per_out, n_w) || w.size() < n_w) return fail(Err::BadDimensions);
  if (!bias.empty() && bias.size() < out_c) return fail(Err::BadDimensions);
  for (std::size_t c = 0; c < in_c; ++c)
    if (x[c].size() < t) return fail(Err::BadDimensions);
  return {};
}

// Columns per gathered block: whole register tiles, at most the loop's length, and at
// least eight tiles, so that wide weight matrices (which no cache holds) pass over a
// block of columns few times.
std::size_t convBlockCols(std::size_t patch_len, std::size_t t_out) {
  std::size_t nb = kConvBlockFloats / std::max<std::size_t>(patch_len, 1) / kConvTileCols * kConvTileCols;
  nb = std::max(nb, 8 * kConvTileCols);
  return std::min(nb, std::max<std::size_t>(t_out, 1));
}

// The in-range columns of convGather: K taps (0: k at run time).
template <std::size_t K>
void convGatherInside(const Conv1dCtx& cx, std::size_t in_c, long base, float* pt) {
  const std::size_t k = K ? K : cx.k, dil = cx.dilation;
  for (std::size_t c = 0; c < in_c; ++c) {
    const float* xs = cx.x[c].data() + base;
    float* pc = pt + c * k;
    for (std::size_t j = 0; j < k; ++j) pc[j] = xs[j * dil];
  }
}

// patch[tt P + c k + j] = x[c][(t0 + tt) stride - pad + j dilation] inside [0, T), else 0.
void convGather(const Conv1dCtx& cx, std::size_t t0, std::size_t nb, float* patch) {
  const std::size_t k = cx.k, in_c = k ? cx.patch_len / k : 0;
  const long t_n = static_cast<long>(cx.t_n), dil = static_cast<long>(cx.dilation);
  for (std::size_t tt = 0; tt < nb; ++tt) {
    float* pt = patch + tt * cx.patch_len;
    const long base = static_cast<long>((t0 + tt) * cx.stride) - static_cast<long>(cx.pad);
    if (base >= 0 && base + dil * static_cast<long>(k - 1) < t_n) {
      if (k == 7) convGatherInside<7>(cx, in_c, base, pt);
      else if (k == 1) convGatherInside<1>(cx, in_c, base, pt);
      else convGatherInside<0>(cx, in_c, base, pt);
      continue;
    }
    for (std::size_t c = 0; c < in_c; ++c) {
      const float* xr = cx.x[c].data();
      float* pc = pt + c * k;
      for (std::size_t j = 0; j < k; ++j) {
        const long idx = base + static_cast<long>(j) * dil;
        pc[j] = idx >= 0 && idx < t_n ? xr[idx] : 0.0f;
      }
    }
  }
}

// The dense convolution's loop over t_out columns (conv1d, conv1dCausal, linChan).
Result<Array2d> convRun(std::pmr::memory_resource& gpa, Conv1dCtx& cx, std::size_t t_out) {
  const std::size_t P = cx.patch_len, nb = convBlockCols(P, t_out);
  std::size_t patch_floats = 0;
  if (!convMulFits(nb, P, patch_floats)) return fail(Err::OutOfMemory);
  auto rows = par::ChunkRows::init(patch_floats, &gpa, false);  // written before read
  if (!rows) return fail(rows.error());
  auto y = alloc2dUnset(gpa, cx.out_c, t_out);  // every column is written below
  if (!y) return y;
  cx.grid = par::PtrGrid{y->grid()};
  const bool native = kernels::nativeTier() >= 2;
  const float* bias = cx.bias.empty() ? nullptr : cx.bias.data();
  rows->rewind();
  par::run(t_out, [&](std::size_t s, std::size_t e) {
    float* patch = rows->claim();
    for (std::size_t t0 = s; t0 < e; t0 += nb) {
      const std::size_t n = std::min(nb, e - t0);
      convGather(cx, t0, n, patch);
      if (native) {
        orv_native::avx512ConvDotTiles(cx.w.data(), cx.out_c, patch, n, P, bias, cx.grid.rows.data(), t0);
        continue;
      }
      // Columns in runs of 64 against each output's weights, several columns per pass
      // (dotOffRows gives each one dotOff's bits).
      for (std::size_t o = 0; o < cx.out_c; ++o) {
        const float b = bias ? bias[o] : 0.0f;
        for (std::size_t c0 = 0; c0 < n; c0 += 64) {
          const std::size_t m = std::min<std::size_t>(64, n - c0);
          float dots[64];
          engine::quant::dotOffRows(patch + c0 * P, P, m, cx.w.data() + o * P, P, dots, 1);
          for (std::size_t tt = 0; tt < m; ++tt) cx.grid.write(o, t0 + c0 + tt, b + dots[tt]);
        }
      }
    }
  });
  return y;
}

// The portable transposed loop over output rows [s, e) (see convTranspose1d).
void convTransposeRowsPortable(const ConvTranspose1dCtx& cx, std::size_t s, std::size_t e) {
  const std::size_t in_c = cx.x.size(), t_n = cx.x[0].size();
  for (std::size_t o = s; o < e; ++o) {
    std::span<float> yo = cx.grid.rows[o];
    std::fill(yo.begin(), yo.end(), cx.bias.empty() ? 0.0f : cx.bias[o]);
    for (std::size_t c = 0; c < in_c; ++c) {
      const float* wr = cx.w.data() + (c * cx.out_c + o) * cx.k;
      for (std::size_t j = 0; j < t_n; ++j) {
        const float v = cx.x[c][j];
        if (v == 0.0f) continue;
        for (std::size_t i = 0; i < cx.k; ++i) {
          const std::size_t p = j * cx.stride + i;
          if (p >= cx.out_t) break;
          const float pr = v * wr[i];
          yo[p] = yo[p] + pr;
        }
      }
    }
  }
}

Result<Array2d> convTransposeRun(std::pmr::memory_resource& gpa, RowList x, std::span<const float> w,
                                 std::span<const float> bias, std::size_t out_c, std::size_t k, std::size_t stride,
                                 bool causal) {
  if (x.empty() || x[0].empty() || k == 0 || stride == 0) return fail(Err::BadDimensions);
  const std::size_t in_c = x.size(), t_n = x[0].size();
  std::size_t per_out = 0;
  if (!convMulFits(in_c, k, per_out)) return fail(Err::BadDimensions);
  if (auto ok = convCheckShapes(x, in_c, t_n, w, out_c, per_out, bias); !ok) return fail(ok.error());
  if (t_n - 1 > (std::numeric_limits<std::size_t>::max() / sizeof(float) - k) / stride) return fail(Err::OutOfMemory);
  std::size_t out_t = k + stride * (t_n - 1);
  if (causal && k > stride) out_t -= k - stride;
  auto y = alloc2dUnset(gpa, out_c, out_t);  // each row set in full by its body
  if (!y) return y;
  ConvTranspose1dCtx cx{x, w, bias, par::PtrGrid{y->grid()}, out_c, out_t, k, stride};
  const int tier = kernels::nativeTier();
  const auto vector_rows = tier >= 2 ? orv_native::avx512ConvTransposeRows
                           : tier >= 1 ? orv_native::avx2ConvTransposeRows
                                       : nullptr;
  par::run(out_c, [&](std::size_t s, std::size_t e) {
    if (vector_rows && vector_rows(cx.x.data(), in_c, t_n, cx.w.data(), out_c, k, stride,
                                   cx.bias.empty() ? nullptr : cx.bias.data(), s, e, cx.grid.rows.data(), out_t))
      return;
    convTransposeRowsPortable(cx, s, e);
  });
  return y;
}

}  // namespace

Result<Array2d> conv1d(std::pmr::memory_resource& gpa, RowList x, std::span<const float> w,
                       std::span<const float> bias, std::size_t in_c, std::size_t out_c, std::size_t k,
                       std::size_t stride, std::size_t pad, std::size_t dilation) {
  if (x.empty() || k == 0 || stride == 0 || dilation == 0) return fail(Err::BadDimensions);
  const std::size_t t_n = x[0].size();
  std::size_t patch_len = 0;
  if (!convMulFits(in_c, k, patch_len)) return fail(Err::BadDimensions);
  if (auto ok = convCheckShapes(x, in_c, t_n, w, out_c, patch_len, bias); !ok) return fail(ok.error());
  const std::size_t span = dilation * (k - 1) + 1;
  const std::size_t t_out = t_n + pad >= span ? (t_n + pad - span) / stride + 1 : 1;
  Conv1dCtx cx{x, w, bias, {}, t_n, k, stride, pad, dilation, patch_len, out_c};
  return convRun(gpa, cx, t_out);
}


Result<Array2d> conv1dCausal(std::pmr::memory_resource& gpa, RowList x, std::span<const float> w,
                             std::span<const float> bias, std::size_t in_c, std::size_t out_c, std::size_t k,
                             std::size_t dilation) {
  if (k == 0 || dilation == 0 || (k - 1) > std::numeric_limits<std::size_t>::max() / 8 / dilation)
    return fail(Err::BadDimensions);
  return conv1d(gpa, x, w, bias, in_c, out_c, k, 1, (k - 1) * dilation, dilation);
}

Result<Array2d> convTranspose1d(std::pmr::memory_resource& gpa, RowList x, std::span<const float> w,
                                std::span<const float> bias, std::size_t out_c, std::size_t k, std::size_t stride) {
  return convTransposeRun(gpa, x, w, bias, out_c, k, stride, false);
}

Result<Array2d> convTranspose1dCausal(std::pmr::memory_resource& gpa, RowList x, std::span<const float> w,
                                      std::span<const float> bias, std::size_t out_c, std::size_t k,
                                      std::size_t stride) {
  return convTransposeRun(gpa, x, w, bias, out_c, k, stride, true);
}

Result<Array2d> linChan(std::pmr::memory_resource& gpa, RowList x, std::span<const float> w,
                        std::span<const float> bias, std::size_t in_c, std::size_t out_c, std::size_t t_n) {
  if (auto ok = convCheckShapes(x, in_c, t_n, w, out_c, in_c, bias); !ok) return fail(ok.error());
  LinChanCtx lc{x, w, bias, {}, in_c, out_c};
  // A channel map is the dense convolution with one tap.
  Conv1dCtx cx{lc.x, lc.w, lc.bias, {}, t_n, 1, 1, 0, 1, lc.in_c, lc.out_c};
  return convRun(gpa, cx, t_n);
}

}  // namespace media::tts
