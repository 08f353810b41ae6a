// The cheap layers of the speech code on channel-by-time arrays (array2d.h), all on the
// calling thread: causal depthwise convolution, normalisation across channels, and the
// GELU and snake activations. The in-place ones allocate nothing. BadDimensions when a
// weight, bias or the array is shorter than the shape the call implies (checked before
// anything is read or written).
#pragma once

#include <cstddef>
#include <memory_resource>
#include <span>

#include "media/tts/array2d.h"

namespace media::tts {

// y[c][t] = bias[c], then + w[c k + j] x[c][t + j - (k - 1)] for j = 0 .. k - 1 in order,
// the samples left of the row being zeros (multiplied like any other value). c_n rows
// as long as x.
Result<Array2d> depthwiseConv1dCausal(std::pmr::memory_resource& gpa, RowList x, std::span<const float> w,
                                      std::span<const float> bias, std::size_t c_n, std::size_t k);
// Per time step t < t_n, over the c_n channels: mean and variance in f64,
// inv = f32(1 / sqrt(var + 1e-6)), x = ((inv d) w[c]) + b[c] with d = f32(x - mean).
Status layerNormChan(RowList x, std::span<const float> w, std::span<const float> b, std::size_t c_n,
                     std::size_t t_n);
// Per time step t < t_n, over all rows of x: ms = mean of the squares in f64,
// inv = f32(1 / sqrt(ms + 1e-5)), x = (inv x) w[c].
Status rmsNormChan(RowList x, std::span<const float> w, std::size_t t_n);
// GELU, tanh form, every element: u = x + x (x (0.044715 x)),
// x = (0.5 x) (tanhf(0.7978846 u) + 1).
void geluChan(RowList x);
// Snake, per row c: a = expf(alpha[c]), inv = 1 / (expf(beta[c]) + 1e-9), then every
// element x = x + s (s inv) with s = sinf(a x); f32 throughout.
Status snake(RowList x, std::span<const float> alpha, std::span<const float> beta);
// snake of src written to dst (as many rows, each at least as long): the copy and the
// activation in one pass. dst may be src.
Status snakeTo(RowList dst, RowList src, std::span<const float> alpha, std::span<const float> beta);

}  // namespace media::tts
