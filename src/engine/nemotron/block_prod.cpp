// Block products: one pass over a weight for every row of a prompt block.
#include <algorithm>
#include <charconv>
#include <new>
#include <string>
#include <type_traits>

#include "engine/nemotron/block.h"
#include "engine/nemotron/matvec.h"
#include "engine/quant.h"
#include "engine/raw_rows.h"
#include "env.h"
#include "i8mm.h"
#include "kernels.h"
#include "par.h"

namespace engine::nemotron {

using gguf::GgmlType;

namespace {

// Weight rows per chunk: small enough that a chunk stays in the core's cache while
// every row of the block passes over it, a multiple of 4 (whole interleaved groups).
constexpr std::size_t kNmtChunkRows = 64;
// The interleaved layout of a chunk is kept near this size (the rows of the block pass
// over it eight at a time, so it should stay in the core's second-level cache).
constexpr std::size_t kNmtIlChunkBytes = 128 << 10;

template <class Il>
std::size_t nmtIlChunkRows(std::size_t in) {
  return 4 * std::clamp<std::size_t>(kNmtIlChunkBytes / std::max<std::size_t>(Il::groupBytes(in), 1), 1,
                                     kNmtChunkRows / 4);
}

// The interleaved layout of a chunk's rows, built on the worker that multiplies them.
template <class Il>
bool nmtIlChunk(const std::uint8_t* w, std::size_t rb, std::size_t in, std::size_t g0, std::size_t g1,
             const BlockAct& qa, std::size_t rows, float* out, std::size_t out_stride) {
  thread_local Il il;
  const std::size_t ng = g1 - g0;
  try {
    if (il.data.size() < ng * Il::groupBytes(in)) il.data.resize(ng * Il::groupBytes(in));
  } catch (const std::bad_alloc&) {
    return false;  // the caller takes the rows one kernel call at a time instead
  }
  il.k = in;
  il.n = 4 * ng;
  const std::uint8_t* src = w + 4 * g0 * rb;
  for (std::size_t g = 0; g < ng; ++g) il.repackGroup(src, g);
  if constexpr (std::is_same_v<Il, kernels::Q6il>) {
    il.gemvMulti(qa.q(0), qa.s(0), out + 4 * g0, rows, out_stride, 0, ng);
  } else {
    il.gemvMulti(qa.q(0), qa.s(0), qa.sum(0), out + 4 * g0, rows, out_stride, 0, ng);
  }
  return true;
}

// Q4_K chunks in the sixteen-row layout (tier 2): rows [16 g0, 16 g1) for every row of
// the block, repacked on the worker that multiplies them.
bool nmtQ16Chunk(const std::uint8_t* w, std::size_t rb, std::size_t in, std::size_t g0, std::size_t g1,
                 const BlockAct& qa, std::size_t rows, float* out, std::size_t out_stride) {
  thread_local std::vector<std::uint8_t> buf;
  const std::size_t gb = q4k16_group_bytes(static_cast<std::int32_t>(in)), ng = g1 - g0;
  try {
    if (buf.size() < ng * gb) buf.resize(ng * gb);
  } catch (const std::bad_alloc&) {
    return false;  // the caller takes the rows one kernel call at a time instead
  }
  for (std::size_t g = 0; g < ng; ++g) q4k16_repack(w + 16 * (g0 + g) * rb, static_cast<std::int32_t>(in), buf.data() + g * gb);
  q4k16_gemv_multi(buf.data(), qa.q(0), qa.s(0), qa.sum(0), out + 16 * g0, static_cast<std::int32_t>(rows),
                   static_cast<std::int32_t>(out_stride), static_cast<std::int32_t>(in), 0,
                   static_cast<std::int32_t>(ng));
  return true;
}

}  // namespace

Status BlockAct::reserve(std::size_t n_rows, std::size_t width) {
  const std::size_t p = (width + 255) / 256 * 256;
  try {
    if (xq.size() < n_rows * p) xq.resize(n_rows * p);
    if (xs.size() < n_rows * p / 256) xs.resize(n_rows * p / 256);
    if (xsum.size() < n_rows * p / 32) xsum.resize(n_rows * p / 32);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  return {};
}

void BlockAct::set(const float* x, std::size_t stride, std::size_t n_rows, std::size_t n) {
  in = n;
  pad = (n + 255) / 256 * 256;
  rows = n_rows;
  // Blocks of 256 are quantised on their own, so the whole blocks are read in place
  // and only the last, partial one is copied and zero-padded.
  const std::size_t whole = n / 256 * 256;
  par::run(n_rows, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r) {
      const float* xr = x + r * stride;
      std::int8_t* q = xq.data() + r * pad;
      float* sc = xs.data() + r * (pad / 256);
      std::int32_t* su = xsum.data() + r * (pad / 32);
      if (whole > 0) quant::quantQ8(xr, whole, q, sc, su);
      if (whole < pad) {
        float tail[256] = {};
        std::copy(xr + whole, xr + n, tail);
        quant::quantQ8(tail, 256, q + whole, sc + whole / 256, su + whole / 32);
      }
    }
  });
}

void BlockAct::copyRow(const BlockAct& src, std::size_t r, std::size_t dst) {
  std::copy(src.q(r), src.q(r) + pad, xq.data() + dst * pad);
  std::copy(src.s(r), src.s(r) + pad / 256, xs.data() + dst * (pad / 256));
  std::copy(src.sum(r), src.sum(r) + pad / 32, xsum.data() + dst * (pad / 32));
}

void blockProduct(const Model& m, const gguf::TensorEntry& t, std::size_t expert, const float* x,
                  std::size_t x_stride, const BlockAct& qa, std::size_t rows, float* out, std::size_t out_stride) {
  const std::size_t in = t.dims[0];
  const std::size_t out_n = t.dims.size() > 1 ? t.dims[1] : 1;
  const std::size_t rb = quant::rowBytes(t.ty, in);
  const std::uint64_t base = m.absOf(t) + expert * out_n * rb;
  const bool fused = fusedOk(t.ty, in);
  // Q4_K takes the sixteen-row layout on tier 2, the four-row interleaved one below it.
  const bool q16 = fused && rows > 1 && t.ty == GgmlType::Q4_K && orvandel_native_tier() >= 2;
  const bool il = !q16 && fused && rows > 1 &&
                  (t.ty == GgmlType::Q4_K || t.ty == GgmlType::Q5_K || t.ty == GgmlType::Q6_K);
  const std::uint8_t* w = m.bytes() + base;
  std::size_t per = kNmtChunkRows;
  if (q16) {
    const std::size_t gb = q4k16_group_bytes(static_cast<std::int32_t>(in));
    per = 16 * std::clamp<std::size_t>(kNmtIlChunkBytes / std::max<std::size_t>(gb, 1), 1, kNmtChunkRows / 16);
  } else if (il) {
    per = t.ty == GgmlType::Q4_K   ? nmtIlChunkRows<kernels::Q4il>(in)
          : t.ty == GgmlType::Q5_K ? nmtIlChunkRows<kernels::Q5il>(in)
                                   : nmtIlChunkRows<kernels::Q6il>(in);
  }
  auto chunks = [&](std::size_t s, std::size_t e) {
    for (std::size_t c = s; c < e; ++c) {
      const std::size_t r0 = c * per, r1 = std::min(out_n, r0 + per);
      std::size_t raw0 = r0;
      if (q16 && nmtQ16Chunk(w, rb, in, r0 / 16, r1 / 16, qa, rows, out, out_stride)) raw0 = r1 / 16 * 16;
      if (il) {
        const std::size_t g0 = r0 / 4, g1 = r1 / 4;
        bool done = false;
        switch (t.ty) {
          case GgmlType::Q4_K: done = nmtIlChunk<kernels::Q4il>(w, rb, in, g0, g1, qa, rows, out, out_stride); break;
          case GgmlType::Q5_K: done = nmtIlChunk<kernels::Q5il>(w, rb, in, g0, g1, qa, rows, out, out_stride); break;
          default: done = nmtIlChunk<kernels::Q6il>(w, rb, in, g0, g1, qa, rows, out, out_stride); break;
        }
        if (done) raw0 = 4 * g1;  // the rows past the last whole group go one at a time
      }
      if (raw0 == r1) continue;
      if (fused) {
        for (std::size_t r = 0; r < rows; ++r)
          raw_rows::fusedRows(t.ty, w, qa.q(r), qa.s(r), qa.sum(r), out + r * out_stride, in, raw0, r1);
      } else {
        float row[kMaxIn];
        for (std::size_t r = 0; r < rows; ++r)
          raw_rows::naiveRows(m.bytes(), t.ty, base, in, x + r * x_stride, out + r * out_stride, raw0, r1, row);
      }
    }
  };
  const std::size_t n_chunks = (out_n + per - 1) / per;
  const ChainWork ws[] = {pieceOf(chunks, n_chunks, 1, 0)};
  runChain(ws);
}

std::size_t promptBlock() {
  const auto v = env::get("ORV_NMT_BLOCK");
  if (!v) return 256;
  std::size_t n = 0;
  const auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc{} || p != v->data() + v->size()) return 256;
  return std::min<std::size_t>(n, 4096);
}

}  // namespace engine::nemotron
