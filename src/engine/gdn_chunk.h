// The middle of a gated delta-net layer for a whole block of prompt rows: causal
// depthwise convolution over the block, per-head query/key normalisation, the
// gated delta rule in chunks of 64 rows, and the gated RMS norm of the head
// outputs. Leaves the layer's conv ring, conv count and state matrices as the
// single-token step would after the last row (up to rounding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace engine::gdn_chunk {

struct Dims {
  std::size_t kh = 1;      // key heads
  std::size_t vh = 1;      // value heads
  std::size_t hd = 0;      // head width d (also the state size)
  std::size_t conv_k = 0;  // convolution width K
  float eps = 1e-6f;
  bool gdn_consec = false;  // value head h uses key head h / (vh / kh); else h mod kh

  std::size_t kDim() const { return kh * hd; }
  std::size_t vDim() const { return vh * hd; }
  std::size_t convDim() const { return 2 * kDim() + vDim(); }
};

using RowsIn = std::span<const std::vector<float>>;
using RowsOut = std::span<std::vector<float>>;

// Rows of one block (t_n = qkv.size()): qkv (conv_dim), alpha and beta (vh),
// z (v_dim); conv_w (conv_dim x K, channel-major); ssm_a, ssm_dt (vh); ssm_norm
// (d); ring (K x conv_dim, newest last), ssm_state (vh x d x d) and conv_count
// are the layer's state and are updated; normed receives t_n rows of v_dim.
void ssmChunkedBatch(RowsIn qkv, RowsIn alpha, RowsIn beta, RowsIn z, const float* conv_w, const float* ssm_a,
                     const float* ssm_dt, const float* ssm_norm, float* ring, float* ssm_state,
                     std::int32_t& conv_count, RowsOut normed, const Dims& d);

// Step 1: SiLU of the causal convolution of every row into cv (t_n rows of
// conv_dim), queries and keys L2-normalised per key head; then the ring keeps
// the last K inputs and conv_count = min(conv_count + t_n, K).
void convBatch(RowsIn qkv, const float* conv_w, float* ring, std::int32_t& conv_count, RowsOut cv, const Dims& d);

// Step 3 for value head h: the chunked delta rule over all rows of cv, writing
// the head's columns of out (t_n rows of v_dim) and updating its state matrix.
void headChunked(std::size_t h, RowsIn cv, RowsIn alpha, RowsIn beta, const float* ssm_a, const float* ssm_dt,
                 float* ssm_state, RowsOut out, const Dims& d, float inv_sqrt_dk);

// x above 20 passes through; else f32(log1p(exp(x))) in f64.
float softplusF(float x);
// f32(1 / (1 + exp(-x))) in f64.
float sigmoidF(float x);

}  // namespace engine::gdn_chunk
