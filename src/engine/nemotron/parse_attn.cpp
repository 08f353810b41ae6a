// The document trunk's self-attention: every token against every token per head, no
// mask, the softmax normaliser in f64 (the arithmetic of one head: orv_vit_attn_head).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/nemotron/parse.h"
#include "engine/pmr_buffer.h"
#include "i8mm.h"
#include "par.h"

namespace engine::nemotron_parse {

Status VisionTrunk::attention(std::pmr::memory_resource& gpa, const float* qkv, float* out, std::size_t n) const {
  const std::size_t W = shape.width, H = shape.heads, hd = W / H, nb = (n + 15) / 16;
  // Q and V head-major (head j, token i at (j * n + i) * hd); K per head in blocks of 16
  // tokens, transposed within the block, the last block padded with zeros.
  auto Q = pmrBuffer<float>(gpa, n * W);
  if (!Q) return fail(Q.error());
  auto K = pmrBuffer<float>(gpa, nb * 16 * W);
  if (!K) return fail(K.error());
  auto V = pmrBuffer<float>(gpa, n * W);
  if (!V) return fail(V.error());
  // One scratch of score rows per chunk of queries that runs at once.
  const std::size_t groups = (n + kVitAttnScratchRows - 1) / kVitAttnScratchRows;
  const std::size_t chunks = std::max<std::size_t>(1, std::min(par::num_threads(), groups));
  const std::size_t per = kVitAttnScratchRows * nb * 16;
  auto scores = pmrBuffer<float>(gpa, chunks * per);
  if (!scores) return fail(scores.error());
  float* q = Q->data();
  float* k = K->data();
  float* v = V->data();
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
  const float scale = float(1.0 / std::sqrt(double(hd)));
  float* sc = scores->data();
  // Head by head, the queries in groups spread over the pool: every worker reads the
  // same head's keys and values, which then stay in the shared cache.
  for (std::size_t j = 0; j < H; ++j)
    par::run_coarse(chunks, [&](std::size_t cs, std::size_t ce) {
      for (std::size_t c = cs; c < ce; ++c) {
        const std::size_t i0 = c * groups / chunks * kVitAttnScratchRows,
                          i1 = std::min(n, (c + 1) * groups / chunks * kVitAttnScratchRows);
        if (i0 < i1)
          orv_vit_attn_head(q + (j * n + i0) * hd, int(i1 - i0), k + j * nb * hd * 16, v + j * n * hd, int(n), int(hd),
                            scale, sc + cs * per, out + i0 * W + j * hd, W);
      }
    });
  return {};
}

}  // namespace engine::nemotron_parse
