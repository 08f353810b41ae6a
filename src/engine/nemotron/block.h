// Products of a block of prompt positions on weights read in place from the mapped file.
//
// A block's rows go through each weight once (engine/block_rows.h), so a row of a block
// gets the bits of the same row stepped on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/block_rows.h"
#include "engine/nemotron/model.h"
#include "err.h"
#include "gguf.h"

namespace engine::nemotron {

using BlockAct = block_rows::BlockAct;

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
