// Products of a block of prompt positions on weights read in place from the mapped file.
//
// A block's rows go through each weight once: the weight's rows are taken in chunks of
// 64, and every chunk, while it is in cache, is multiplied with every row of the block.
// Each output is computed by the kernel the token step uses for that weight (or, for
// Q4_K, Q5_K and Q6_K, by the kernel of the four-row interleaved layout, made from the
// chunk on the fly, which adds the same terms in the same order; Q4_K on the AVX-512
// tier by the kernel of the sixteen-row layout, one lane per weight row, likewise), so
// a row of a block gets the bits of the same row stepped on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/nemotron/model.h"
#include "err.h"
#include "gguf.h"

namespace engine::nemotron {

// The q8 forms of a block's rows: row r's codes at q(r) (pad values, its real values
// zero-padded to a multiple of 256, as QAct::set makes them), scales and sums likewise.
struct BlockAct {
  std::size_t in = 0, pad = 0, rows = 0;
  std::vector<std::int8_t> xq;
  std::vector<float> xs;
  std::vector<std::int32_t> xsum;

  // Room for rows rows of up to width values (at most kMaxIn). OutOfMemory.
  Status reserve(std::size_t rows, std::size_t width);
  // Quantises rows rows of n values, row r at x + r * stride (n at most the reserved width).
  void set(const float* x, std::size_t stride, std::size_t rows, std::size_t n);
  // Copies row r of src into row dst of this (same width; for gathered expert rows).
  void copyRow(const BlockAct& src, std::size_t r, std::size_t dst);
  const std::int8_t* q(std::size_t r) const { return xq.data() + r * pad; }
  const float* s(std::size_t r) const { return xs.data() + r * (pad / 256); }
  const std::int32_t* sum(std::size_t r) const { return xsum.data() + r * (pad / 32); }
};

// out row r (at out + r * out_stride) = weight t (expert `expert` of a stack, else 0)
// times row r of the block, for r < rows: what matvecTensor gives for that row alone.
// qa holds the q8 forms of the rows of x (x row r at x + r * x_stride) and is read when
// the product takes the fused path; x is read otherwise.
void blockProduct(const Model& m, const gguf::TensorEntry& t, std::size_t expert, const float* x,
                  std::size_t x_stride, const BlockAct& qa, std::size_t rows, float* out, std::size_t out_stride);

// Positions per block of a prompt: ORV_NMT_BLOCK when set to a whole number (0 or 1:
// the prompt runs one position at a time; at most 4096), else 256 (the interleaved
// layout of a chunk is made once per block, so longer blocks spread that cost over more
// rows). Read on every call.
std::size_t promptBlock();

}  // namespace engine::nemotron
