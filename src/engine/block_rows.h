// Products of a block of prompt positions on weights read in place from a mapped file,
// shared by the families that run prompts in blocks.
//
// A block's rows go through each weight once: the weight's rows are taken in chunks, and
// every chunk, while it is in cache, is multiplied with every row of the block. Each
// output is computed with the arithmetic the token step uses for that weight, so a row
// of a block gets the bits of the same row stepped on its own:
//   fused  the q8 form of the row and the type's raw-block kernel (for Q4_K, Q5_K and
//          Q6_K from the second row on the kernel of the four-row interleaved layout,
//          made from the chunk on the fly, which adds the same terms in the same order;
//          Q4_K, Q4_0 and Q8_0 on the AVX-512 tier by the kernel of a sixteen-row
//          layout, one lane per weight row, likewise);
//   naive  the chunk's rows dequantised once into f32, then for every block row the
//          f64 in-order dot of each weight row (raw_rows::naiveRows, whose bits do not
//          depend on how a row is stored).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "err.h"
#include "gguf.h"
#include "i8mm.h"
#include "kernels.h"

namespace engine::block_rows {

// The q8 forms of a block's rows: row r's codes at q(r) (pad values, its real values
// zero-padded to a multiple of 256), scales, sums and block records likewise.
struct BlockAct {
  std::size_t in = 0, pad = 0, rows = 0;
  // Left unset when grown: set() writes every value a product reads.
  template <class T>
  using Unset = std::vector<T, kernels::UnsetLineAllocator<T>>;
  Unset<std::int8_t> xq;
  Unset<float> xs;
  Unset<std::int32_t> xsum;
  Unset<std::uint8_t> xrec;  // the rows as block records (raw16_act_row)

  // Room for rows rows of up to width values. OutOfMemory.
  Status reserve(std::size_t rows, std::size_t width);
  // Quantises rows rows of n values, row r at x + r * stride (n at most the reserved
  // width); the same codes a lone row gets from quant::quantQ8 on its padded copy.
  void set(const float* x, std::size_t stride, std::size_t rows, std::size_t n);
  // set() in pieces, for callers that quantise each row where they finish it: shape()
  // takes the row count and width, then quantRow(xr, r) fills row r from xr's n values.
  void shape(std::size_t rows, std::size_t n);
  void quantRow(const float* xr, std::size_t r);
  // Copies row r of src into row dst of this (same width; for gathered expert rows).
  void copyRow(const BlockAct& src, std::size_t r, std::size_t dst);
  const std::int8_t* q(std::size_t r) const { return xq.data() + r * pad; }
  const float* s(std::size_t r) const { return xs.data() + r * (pad / 256); }
  const std::int32_t* sum(std::size_t r) const { return xsum.data() + r * (pad / 32); }
  const std::uint8_t* rec(std::size_t r) const { return xrec.data() + r * (pad / 32) * kRaw16ActRecord; }
};

// One weight (out_n rows of `in` values of type t from byte `base` of data) times the
// rows of a block: out row r (at out + r * out_stride) for r < rows. qa holds the q8
// forms of the rows and is read on the fused path; x (row r at x + r * x_stride) on
// the naive one (widths up to 24576).
struct BlockProduct {
  const std::uint8_t* data = nullptr;
  gguf::GgmlType t{};
  std::uint64_t base = 0;
  std::size_t in = 0, out_n = 0;
  bool fused = false;
  const float* x = nullptr;
  std::size_t x_stride = 0;
  const BlockAct* qa = nullptr;
  std::size_t qrow = 0;  // the block's row 0 is row qrow of qa
  std::size_t rows = 0;
  float* out = nullptr;
  std::size_t out_stride = 0;

  // Weight rows per chunk and the number of chunks.
  std::size_t chunkRows() const;
  std::size_t chunks() const;
  // Chunks [s, e) on this thread.
  void runChunks(std::size_t s, std::size_t e) const;
};

// Several block products in one parallel region: their chunks go to whichever worker
// asks next; every output is that of its product run alone.
void runAll(std::span<const BlockProduct> ps);

// The block size in the environment variable var when it holds a whole number (capped
// at 4096; 0 and 1 mean one position at a time), else def.
std::size_t envBlock(const char* var, std::size_t def);

}  // namespace engine::block_rows
