// The convolution layers of the speech code on channel-by-time arrays (array2d.h):
// dense 1-D convolution and its causal form, transposed convolution and its causal form,
// and the per-position channel map. Weights and biases are flat f32 sequences:
//
//   conv1d, conv1dCausal                   w[(o in_c + c) k + j]   (out_c x in_c x k)
//   convTranspose1d, convTranspose1dCausal w[(c out_c + o) k + j]  (in_c x out_c x k)
//   linChan                                w[o in_c + c]           (out_c x in_c)
//
// with an optional bias of out_c values (an empty span: none). Every result comes from
// the resource given and belongs to the caller. The three operations split their outer
// loop over the thread pool (par::run; inline below 64 indices); every output value is
// computed by one body in a fixed order, so the results never depend on the split. The
// bodies' scratch rows are reserved before the loop (par::ChunkRows) from the same
// resource and returned before the call does. Errors: OutOfMemory; BadDimensions when x
// has fewer rows than in_c (or rows shorter than row 0) or a weight or bias is shorter
// than its shape, found before anything is read or allocated.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <span>

#include "media/tts/array2d.h"
#include "par.h"

namespace media::tts {

// Context records of the parallel bodies: they read x, w and bias and write only
// through the grid over the output rows.
struct Conv1dCtx {
  RowList x;
  std::span<const float> w;
  std::span<const float> bias;
  par::PtrGrid grid;
  std::size_t t_n = 0;  // input length
  std::size_t k = 0, stride = 1, pad = 0, dilation = 1;
  std::size_t patch_len = 0;  // in_c k
  std::size_t out_c = 0;
};
struct ConvTranspose1dCtx {
  RowList x;
  std::span<const float> w;
  std::span<const float> bias;
  par::PtrGrid grid;
  std::size_t out_c = 0;
  std::size_t out_t = 0;  // output length computed (the full length, or the trimmed one)
  std::size_t k = 0, stride = 1;
};
struct LinChanCtx {
  RowList x;
  std::span<const float> w;
  std::span<const float> bias;
  par::PtrGrid grid;
  std::size_t in_c = 0, out_c = 0;
};

// y[o][t] = bias[o] + engine::quant::dotOff(patch_t, w, o in_c k, in_c k), where
// patch_t[c k + j] = x[c][t stride - pad + j dilation] inside [0, T), else 0. The pad
// zeros go on the left only: T_out = (T + pad - span) / stride + 1 with
// span = dilation (k - 1) + 1, or 1 column when T + pad < span.
Result<Array2d> conv1d(std::pmr::memory_resource& gpa, RowList x, std::span<const float> w,
                       std::span<const float> bias, std::size_t in_c, std::size_t out_c, std::size_t k,
                       std::size_t stride, std::size_t pad, std::size_t dilation);
// conv1d of x padded on the left with (k - 1) dilation zeros: as many columns as x, and
// column t depends on input columns 0 .. t only. The padding is not materialised.
Result<Array2d> conv1dCausal(std::pmr::memory_resource& gpa, RowList x, std::span<const float> w,
                             std::span<const float> bias, std::size_t in_c, std::size_t out_c, std::size_t k,
                             std::size_t dilation);
// Full length L = k + stride (T - 1) (T >= 1; in_c = the row count of x): every row starts
// at bias[o] (0 without one); then for every input row c and position j in order, an
// input that compares equal to 0 is skipped (NaN is not), else for each tap i
// y[o][j stride + i] += x[c][j] w[(c out_c + o) k + i], the product rounded first.
Result<Array2d> convTranspose1d(std::pmr::memory_resource& gpa, RowList x, std::span<const float> w,
                                std::span<const float> bias, std::size_t out_c, std::size_t k, std::size_t stride);
// convTranspose1d without its last k - stride samples when k > stride (T stride
// columns); the dropped samples are never computed.
Result<Array2d> convTranspose1dCausal(std::pmr::memory_resource& gpa, RowList x, std::span<const float> w,
                                      std::span<const float> bias, std::size_t out_c, std::size_t k,
                                      std::size_t stride);
// y[o][t] = bias[o] + engine::quant::dotOff(column_t, w, o in_c, in_c) for t < t_n,
// column_t[c] = x[c][t].
Result<Array2d> linChan(std::pmr::memory_resource& gpa, RowList x, std::span<const float> w,
                        std::span<const float> bias, std::size_t in_c, std::size_t out_c, std::size_t t_n);

}  // namespace media::tts
