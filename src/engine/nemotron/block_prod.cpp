// Block products: one pass over a weight for every row of a prompt block.
#include "engine/nemotron/block.h"
#include "engine/nemotron/matvec.h"
#include "engine/quant.h"

namespace engine::nemotron {

// Describes one weight matrix and a block of input rows as a block_rows::BlockProduct and runs its
// chunks as the only piece of a chain, so the work is divided over the chunks of the product, not
// over the rows.
void blockProduct(const Model& m, const gguf::TensorEntry& t, std::size_t expert, const float* x,
                  std::size_t x_stride, const BlockAct& qa, std::size_t rows, float* out, std::size_t out_stride) {
  const std::size_t in = t.dims[0], out_n = t.dims.size() > 1 ? t.dims[1] : 1;
  // Experts lie back to back in a stack: with out_n 100, expert 2 starts 200 weight rows past the
  // tensor's start.
  const block_rows::BlockProduct p{.data = m.bytes(), .t = t.ty,
                                   .base = m.absOf(t) + expert * out_n * quant::rowBytes(t.ty, in), .in = in,
                                   .out_n = out_n, .fused = fusedOk(t.ty, in), .x = x, .x_stride = x_stride,
                                   .qa = &qa, .rows = rows, .out = out, .out_stride = out_stride};
  auto chunks = [&](std::size_t s, std::size_t e) { p.runChunks(s, e); };
  const ChainWork ws[] = {pieceOf(chunks, p.chunks(), 1, 0)};
  runChain(ws);
}

std::size_t promptBlock() { return block_rows::envBlock("ORV_NMT_BLOCK", 256); }

}  // namespace engine::nemotron
