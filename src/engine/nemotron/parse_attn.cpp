// The document trunk's self-attention: every token against every token per head, no
// mask, the softmax normaliser in f64 (the arithmetic of one head: orv_vit_attn_head).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "engine/nemotron/parse.h"
#include "engine/pmr_buffer.h"
#include "i8mm.h"
#include "par.h"

namespace engine::nemotron_parse {

namespace {

// Query groups of the kernel and the chunks of them that run at once.
std::size_t attnGroups(std::size_t n) { return (n + kVitAttnScratchRows - 1) / kVitAttnScratchRows; }
std::size_t attnChunks(std::size_t n) { return std::max<std::size_t>(1, std::min(par::num_threads(), attnGroups(n))); }

// Queries a worker claims at once: whole query groups of either kernel (16 and 12).
constexpr std::size_t kAttnStretch = 96;

}  // namespace

Result<VisionTrunk::AttnScratch> VisionTrunk::attnScratch(std::pmr::memory_resource& gpa, std::size_t n) const {
  const std::size_t W = shape.width, nb = (n + 15) / 16;
  AttnScratch a;
  a.n = n;
  a.chunks = attnChunks(n);
  // Q and V head-major (head j, token i at (j * n + i) * hd); K per head in blocks of 16
  // tokens, transposed within the block, the last block padded with zeros; one scratch
  // of score rows per chunk of queries that runs at once.
  auto q = PmrArray<float>::make(gpa, n * W);
  if (!q) return fail(q.error());
  auto k = PmrArray<float>::make(gpa, nb * 16 * W);
  if (!k) return fail(k.error());
  auto v = PmrArray<float>::make(gpa, n * W);
  if (!v) return fail(v.error());
  auto sc = PmrArray<float>::make(gpa, a.chunks * kVitAttnScratchRows * nb * 16);
  if (!sc) return fail(sc.error());
  a.q = std::move(*q);
  a.k = std::move(*k);
  a.v = std::move(*v);
  a.scores = std::move(*sc);
  return a;
}

void VisionTrunk::attention(AttnScratch& a, const float* qkv, float* out) const {
  const std::size_t n = a.n, W = shape.width, H = shape.heads, hd = W / H, nb = (n + 15) / 16;
  const std::size_t chunks = a.chunks, per = kVitAttnScratchRows * nb * 16;
  float* q = a.q.data();
  float* k = a.k.data();
  float* v = a.v.data();
  par::run_coarse(n, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) {
      const float* row = qkv + i * 3 * W;
      for (std::size_t j = 0; j < H; ++j) {
        const std::size_t at = (j * n + i) * hd;
        std::memcpy(q + at, row + j * hd, hd * sizeof(float));
        std::memcpy(v + at, row + 2 * W + j * hd, hd * sizeof(float));
        float* blk = k + (j * nb + i / 16) * hd * 16 + i % 16;
        const float* kr = row + W + j * hd;
        for (std::size_t d = 0; d < hd; ++d) blk[d * 16] = kr[d];
      }
    }
  });
  // The padding keys of every head's last block.
  if (n % 16)
    for (std::size_t j = 0; j < H; ++j)
      for (std::size_t d = 0; d < hd; ++d)
        std::fill_n(k + ((j * nb + nb - 1) * hd + d) * 16 + n % 16, 16 - n % 16, 0.0f);
  const float scale = float(1.0 / std::sqrt(double(hd)));
  float* sc = a.scores.data();
  // Head by head, the queries in stretches that the workers claim in turn: every worker
  // reads the same head's keys and values, which then stay in the shared cache, and a
  // worker slowed by other load on its core holds up no one (there is no wait between
  // heads). A query's result does not depend on who computes it.
  const std::size_t stretches = (n + kAttnStretch - 1) / kAttnStretch, items = H * stretches;
  std::atomic<std::size_t> next{0};
  par::run_coarse(chunks, [&](std::size_t cs, std::size_t) {
    for (std::size_t it = next.fetch_add(1); it < items; it = next.fetch_add(1)) {
      const std::size_t j = it / stretches, i0 = it % stretches * kAttnStretch, i1 = std::min(n, i0 + kAttnStretch);
      orv_vit_attn_head(q + (j * n + i0) * hd, int(i1 - i0), k + j * nb * hd * 16, v + j * n * hd, int(n), int(hd),
                        scale, sc + cs * per, out + i0 * W + j * hd, W);
    }
  });
}

Status VisionTrunk::attention(std::pmr::memory_resource& gpa, const float* qkv, float* out, std::size_t n) const {
  auto a = attnScratch(gpa, n);
  if (!a) return fail(a.error());
  attention(*a, qkv, out);
  return {};
}

}  // namespace engine::nemotron_parse
