#include "engine/block_rows.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <new>
#include <type_traits>

#include "engine/quant.h"
#include "engine/raw_rows.h"
#include "env.h"
#include "i8mm.h"
#include "kernels.h"
#include "par.h"

namespace engine::block_rows {

using gguf::GgmlType;

namespace {

// Weight rows per chunk of the fused path: small enough that a chunk stays in the
// core's cache while every row of the block passes over it, a multiple of 4 (whole
// interleaved groups).
constexpr std::size_t kBrChunkRows = 64;
// The interleaved layout of a chunk, and the f32 rows of a naive chunk, are kept near
// this size (the rows of the block pass over it, so it should stay in the core's
// second-level cache).
constexpr std::size_t kBrChunkBytes = 128 << 10;
// Block rows per call of the sixteen-row kernel (between them the next chunk's rows are
// fetched a slice at a time).
constexpr std::size_t kBrQ16SliceRows = 8;

// A sixteen-row layout: its bytes per group of sixteen rows, its repack and its kernel
// (block rows r .. r + M - 1 of qa times groups [g0, g1)).
struct Sixteen {
  std::size_t (*groupBytes)(std::int32_t);
  void (*repack)(const std::uint8_t*, std::int32_t, std::uint8_t*);
  void (*multi)(const std::uint8_t*, const BlockAct&, std::size_t, float*, std::int32_t, std::int32_t, std::int32_t,
                std::int32_t, std::int32_t);
};

void brQ4k16(const std::uint8_t* packed, const BlockAct& qa, std::size_t r, float* out, std::int32_t M,
             std::int32_t outStride, std::int32_t K, std::int32_t g0, std::int32_t g1) {
  q4k16_gemv_multi(packed, qa.q(r), qa.s(r), qa.sum(r), out, M, outStride, K, g0, g1);
}

template <auto Multi>
void brRaw16(const std::uint8_t* packed, const BlockAct& qa, std::size_t r, float* out, std::int32_t M,
             std::int32_t outStride, std::int32_t K, std::int32_t g0, std::int32_t g1) {
  Multi(packed, qa.rec(r), out, M, outStride, K, g0, g1);
}

// On tier 2 Q4_K, Q4_0 and Q8_0 take the sixteen-row layout (below it Q4_K takes the
// four-row interleaved one); null when the product does not.
const Sixteen* brSixteen(const BlockProduct& p) {
  static constexpr Sixteen kQ4k{q4k16_group_bytes, q4k16_repack, brQ4k16};
  static constexpr Sixteen kQ40{q40x16_group_bytes, q40x16_repack, brRaw16<q40x16_gemv_multi>};
  static constexpr Sixteen kQ80{q80x16_group_bytes, q80x16_repack, brRaw16<q80x16_gemv_multi>};
  if (!p.fused || p.rows <= 1 || orvandel_native_tier() < 2) return nullptr;
  switch (p.t) {
    case GgmlType::Q4_K: return &kQ4k;
    case GgmlType::Q4_0: return &kQ40;
    case GgmlType::Q8_0: return &kQ80;
    default: return nullptr;
  }
}

bool brInterleaved(const BlockProduct& p) {
  return brSixteen(p) == nullptr && p.fused && p.rows > 1 &&
         (p.t == GgmlType::Q4_K || p.t == GgmlType::Q5_K || p.t == GgmlType::Q6_K);
}

template <class Il>
std::size_t brIlChunkRows(std::size_t in) {
  return 4 * std::clamp<std::size_t>(kBrChunkBytes / std::max<std::size_t>(Il::groupBytes(in), 1), 1,
                                     kBrChunkRows / 4);
}

// The interleaved layout of a chunk's groups [g0, g1), built on the worker that
// multiplies them. False (nothing written) when its buffer cannot be had.
template <class Il>
bool brIlChunk(const BlockProduct& p, std::size_t rb, std::size_t g0, std::size_t g1) {
  thread_local Il il;
  const std::size_t ng = g1 - g0;
  try {
    if (il.data.size() < ng * Il::groupBytes(p.in)) il.data.resize(ng * Il::groupBytes(p.in));
  } catch (const std::bad_alloc&) {
    return false;  // the caller takes the rows one kernel call at a time instead
  }
  il.k = p.in;
  il.n = 4 * ng;
  const std::uint8_t* src = p.data + p.base + 4 * g0 * rb;
  for (std::size_t g = 0; g < ng; ++g) il.repackGroup(src, g);
  const BlockAct& qa = *p.qa;
  if constexpr (std::is_same_v<Il, kernels::Q6il>) {
    il.gemvMulti(qa.q(p.qrow), qa.s(p.qrow), p.out + 4 * g0, p.rows, p.out_stride, 0, ng);
  } else {
    il.gemvMulti(qa.q(p.qrow), qa.s(p.qrow), qa.sum(p.qrow), p.out + 4 * g0, p.rows, p.out_stride, 0, ng);
  }
  return true;
}

// Groups [g0, g1) of sixteen weight rows in the sixteen-row layout, repacked on the
// worker that multiplies them with every row of the block. False (nothing written)
// when its buffer cannot be had.
bool brQ16Chunk(const BlockProduct& p, const Sixteen& sx, std::size_t rb, std::size_t g0, std::size_t g1) {
  thread_local std::vector<std::uint8_t> buf;
  const auto in = static_cast<std::int32_t>(p.in);
  const std::size_t gb = sx.groupBytes(in), ng = g1 - g0;
  try {
    if (buf.size() < ng * gb) buf.resize(ng * gb);
  } catch (const std::bad_alloc&) {
    return false;  // the caller takes the rows one kernel call at a time instead
  }
  const std::uint8_t* src = p.data + p.base;
  for (std::size_t g = 0; g < ng; ++g) sx.repack(src + 16 * (g0 + g) * rb, in, buf.data() + g * gb);
  const BlockAct& qa = *p.qa;
  // Chunks go out in rising order, so this worker's next one is likely a thread count of
  // chunks on: its file rows are fetched into cache a slice at a time while the rows of
  // the block pass over this one.
  const std::size_t next = std::min(p.out_n, 16 * (g0 + par::num_threads() * ng));
  const std::size_t next_end = std::min(p.out_n, next + 16 * ng);
  const std::uint8_t* pf = src + next * rb;
  const std::size_t slices = (p.rows + kBrQ16SliceRows - 1) / kBrQ16SliceRows;
  const std::size_t pf_step = ((next_end - next) * rb / slices + 63) / 64 * 64;
  for (std::size_t r0 = 0; r0 < p.rows; r0 += kBrQ16SliceRows) {
    for (std::size_t o = 0; o < pf_step && pf + o < src + next_end * rb; o += 64) __builtin_prefetch(pf + o, 0, 2);
    pf += pf_step;
    const std::size_t r = p.qrow + r0;
    sx.multi(buf.data(), qa, r, p.out + r0 * p.out_stride + 16 * g0,
             static_cast<std::int32_t>(std::min(kBrQ16SliceRows, p.rows - r0)), static_cast<std::int32_t>(p.out_stride),
             in, 0, static_cast<std::int32_t>(ng));
  }
  return true;
}

// Weight rows [r0, r1) of a naive product: read once for every row of the block.
void brNaiveChunk(const BlockProduct& p, std::size_t r0, std::size_t r1) {
  raw_rows::naiveRowsMulti(p.data, p.t, p.base, p.in, p.x, p.x_stride, p.rows, p.out, p.out_stride, r0, r1);
}

}  // namespace

Status BlockAct::reserve(std::size_t n_rows, std::size_t width) {
  const std::size_t p = (width + 255) / 256 * 256;
  try {
    if (xq.size() < n_rows * p) xq.resize(n_rows * p);
    if (xs.size() < n_rows * p / 256) xs.resize(n_rows * p / 256);
    if (xsum.size() < n_rows * p / 32) xsum.resize(n_rows * p / 32);
    if (xrec.size() < n_rows * p / 32 * kRaw16ActRecord) xrec.resize(n_rows * p / 32 * kRaw16ActRecord);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  return {};
}

void BlockAct::shape(std::size_t n_rows, std::size_t n) {
  in = n;
  pad = (n + 255) / 256 * 256;
  rows = n_rows;
}

void BlockAct::quantRow(const float* xr, std::size_t r) {
  // Blocks of 256 are quantised on their own, so the whole blocks are read in place
  // and only the last, partial one is copied and zero-padded.
  const std::size_t whole = in / 256 * 256;
  std::int8_t* q = xq.data() + r * pad;
  float* sc = xs.data() + r * (pad / 256);
  std::int32_t* su = xsum.data() + r * (pad / 32);
  if (whole > 0) quant::quantQ8(xr, whole, q, sc, su);
  if (whole < pad) {
    float tail[256] = {};
    std::copy(xr + whole, xr + in, tail);
    quant::quantQ8(tail, 256, q + whole, sc + whole / 256, su + whole / 32);
  }
  raw16_act_row(q, sc, su, static_cast<std::int32_t>(in), xrec.data() + r * (pad / 32) * kRaw16ActRecord);
}

void BlockAct::set(const float* x, std::size_t stride, std::size_t n_rows, std::size_t n) {
  shape(n_rows, n);
  par::run(n_rows, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r) quantRow(x + r * stride, r);
  });
}

void BlockAct::copyRow(const BlockAct& src, std::size_t r, std::size_t dst) {
  std::copy(src.q(r), src.q(r) + pad, xq.data() + dst * pad);
  std::copy(src.s(r), src.s(r) + pad / 256, xs.data() + dst * (pad / 256));
  std::copy(src.sum(r), src.sum(r) + pad / 32, xsum.data() + dst * (pad / 32));
  std::copy(src.rec(r), src.rec(r) + pad / 32 * kRaw16ActRecord, xrec.data() + dst * (pad / 32) * kRaw16ActRecord);
}

std::size_t BlockProduct::chunkRows() const {
  if (const Sixteen* sx = brSixteen(*this)) {
    const std::size_t gb = sx->groupBytes(static_cast<std::int32_t>(in));
    return 16 * std::clamp<std::size_t>(kBrChunkBytes / std::max<std::size_t>(gb, 1), 1, kBrChunkRows / 16);
  }
  if (brInterleaved(*this)) {
    switch (t) {
      case GgmlType::Q4_K: return brIlChunkRows<kernels::Q4il>(in);
      case GgmlType::Q5_K: return brIlChunkRows<kernels::Q5il>(in);
      default: return brIlChunkRows<kernels::Q6il>(in);
    }
  }
  if (fused) return kBrChunkRows;
  // Whole groups of eight (the naive path's vector width).
  return std::clamp<std::size_t>(kBrChunkBytes / (4 * std::max<std::size_t>(in, 1)) / 8 * 8, 8, kBrChunkRows);
}

std::size_t BlockProduct::chunks() const {
  const std::size_t per = chunkRows();
  return (out_n + per - 1) / per;
}

void BlockProduct::runChunks(std::size_t s, std::size_t e) const {
  const std::size_t per = chunkRows(), rb = quant::rowBytes(t, in);
  const bool il = brInterleaved(*this);
  const Sixteen* q16 = brSixteen(*this);
  const std::uint8_t* w = data + base;
  for (std::size_t c = s; c < e; ++c) {
    const std::size_t r0 = c * per, r1 = std::min(out_n, r0 + per);
    if (!fused) {
      brNaiveChunk(*this, r0, r1);
      continue;
    }
    std::size_t raw0 = r0;
    if (q16 && brQ16Chunk(*this, *q16, rb, r0 / 16, r1 / 16)) raw0 = r1 / 16 * 16;
    if (il) {
      const std::size_t g0 = r0 / 4, g1 = r1 / 4;
      bool done = false;
      switch (t) {
        case GgmlType::Q4_K: done = brIlChunk<kernels::Q4il>(*this, rb, g0, g1); break;
        case GgmlType::Q5_K: done = brIlChunk<kernels::Q5il>(*this, rb, g0, g1); break;
        default: done = brIlChunk<kernels::Q6il>(*this, rb, g0, g1); break;
      }
      if (done) raw0 = 4 * g1;  // the rows past the last whole group go one at a time
    }
    if (raw0 == r1) continue;
    for (std::size_t r = 0; r < rows; ++r)
      raw_rows::fusedRows(t, w, qa->q(qrow + r), qa->s(qrow + r), qa->sum(qrow + r), out + r * out_stride, in, raw0, r1);
  }
}

void runAll(std::span<const BlockProduct> ps) {
  // Chunks numbered product after product; first[k] is product k's first chunk.
  constexpr std::size_t kMax = 64;
  std::size_t first[kMax + 1] = {};
  const std::size_t n = std::min(ps.size(), kMax);
  for (std::size_t k = 0; k < n; ++k) first[k + 1] = first[k] + ps[k].chunks();
  const std::size_t total = first[n];
  if (total == 0) return;
  std::atomic<std::size_t> next{0};
  par::run_coarse(par::num_threads(), [&](std::size_t, std::size_t) {
    std::size_t k = 0;
    for (std::size_t c = next.fetch_add(1, std::memory_order_relaxed); c < total;
         c = next.fetch_add(1, std::memory_order_relaxed)) {
      while (c >= first[k + 1]) ++k;  // chunks are taken in rising order
      ps[k].runChunks(c - first[k], c - first[k] + 1);
    }
  });
  if (ps.size() > kMax) runAll(ps.subspan(kMax));
}

std::size_t envBlock(const char* var, std::size_t def) {
  const auto v = env::get(var);
  if (!v) return def;
  std::size_t n = 0;
  const auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc{} || p != v->data() + v->size()) return def;
  return std::min<std::size_t>(n, 4096);
}

}  // namespace engine::block_rows
