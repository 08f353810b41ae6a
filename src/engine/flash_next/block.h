// Prompts in blocks of positions: the layers of the token step for several rows at once.
//
// Every product of a block reads its weight once for all rows (engine/block_rows.h),
// each row with the arithmetic of the step (fused on the row's q8 form where the step
// takes the fused path, else the f64 in-order dot), so every row gets the bits of the
// step. The delta-net convolution and scan and the attention take the rows in position
// order as the step takes its one position; hyper-connection mixes, the per-layer
// embedding, norms and gates run per row; the experts run on the rows that picked them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/block_rows.h"
#include "engine/flash_next/engine.h"
#include "engine/flash_next/model.h"
#include "err.h"

namespace engine::flash_next {

using block_rows::BlockAct;
using block_rows::BlockProduct;

// The product of the named tensor (expert e's slice) on rows rows: x row r at
// x + r * x_stride (naive path), the q8 form row r at qa row qrow + r (fused path, when
// fusedOk allows), out row r at out + r * out_stride. MissingTensor; BadDimensions as
// for rowJob. Nothing runs.
Result<BlockProduct> blockJob(const Model& m, std::string_view name, std::size_t e, const float* x,
                              std::size_t x_stride, const BlockAct& qa, std::size_t qrow, std::size_t rows,
                              float* out, std::size_t out_stride);

// The buffers of a block of up to cap rows (row r of each at r times its width).
struct RowBlock {
  std::size_t cap = 0;
  std::vector<float> x;        // streams, 10240
  std::vector<float> in, sub;  // sub-block input and output, 2560
  std::vector<float> w4;       // stream weights, 4
  std::vector<float> xn, gate; // mix scratch, 10240
  std::vector<float> bott;     // mix bottleneck, 320
  std::vector<float> wide;     // projections: attention queries 12288, delta-net channels 10240
  std::vector<float> z;        // delta-net output gate, 6144
  std::vector<float> ab;       // delta-net alpha and beta, 2 · 48
  std::vector<float> heads;    // mixer head outputs, 6144
  std::vector<float> router;   // 512
  BlockAct qa;                 // q8 rows of the current product input
  // Experts: every (row, pick) pair, grouped by expert.
  std::vector<std::uint32_t> pair_row, pair_at;  // row and the pair's index in row-major order
  std::vector<float> eg, eu, ed;                 // gate, up (then activation) 640, down 2560 per pair
  std::vector<float> ex;                         // gathered inputs (naive gate and up), 2560 per pair
  BlockAct qe;                                   // gathered q8 inputs, then activations
  std::vector<float> mw;                         // pick weights, 10 per row
  std::vector<std::uint32_t> midx;               // picks, 10 per row

  // OutOfMemory.
  Status reserve(std::size_t rows);
};

// Mix for sub-block s of block l on every row: b.x to b.in and b.w4.
Status hcMixRows(const Model& m, std::size_t l, std::string_view s, RowBlock& b, std::size_t rows);
// The delta-net block l on every row, the rows in position order: b.in to b.sub.
Status gdnRows(const Model& m, std::size_t l, GdnState& st, RowBlock& b, std::size_t rows);
// The mixture of experts of block l on every row: b.in to b.sub.
Status moeRows(const Model& m, std::size_t l, RowBlock& b, std::size_t rows);
// The per-layer embedding before block 1 for the positions p0 .. p0 + rows - 1 (their
// tokens in toks, history slots in hist): b.x updated.
Status pleRows(const Model& m, std::size_t p0, std::span<const std::uint32_t> toks, RowBlock& b, std::size_t rows,
               std::span<float> hist);

// Positions per block of a prompt: ORV_FNX_BLOCK when set to a whole number (0 or 1:
// the prompt runs one position at a time; at most 4096), else 512 (about ten rows per
// expert, so each expert's weights serve several rows). Read on every call.
std::size_t promptBlock();

}  // namespace engine::flash_next
