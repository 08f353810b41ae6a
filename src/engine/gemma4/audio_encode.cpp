// Audio clip to soft tokens: chunks of 30 s, each through the front end, the conformer
// blocks and the output stage (out_proj, bias, norm, mm) on its own.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/gemma4/audio_tower.h"
#include "engine/gemma4/tower_work.h"
#include "par.h"

namespace engine::gemma4_towers {

namespace {

// h (head_mid values) += out_bias, then the soft-embedding norm (or a plain one).
void audioHeadNorm(const AudioTower& t, float* h) {
  // Works in place on one row of head_mid values. The bias must go in before the norm, because the
  // norm's scale depends on the biased values.
  const std::size_t m = t.head_mid;
  for (std::size_t i = 0; i < m; ++i) h[i] = h[i] + t.out_bias[i];
  if (t.soft_emb_norm) TowerOps::rmsW({h, m}, *t.soft_emb_norm, t.eps);
  else TowerOps::rmsPlain({h, m}, t.eps);
}

// The output stage: t2 rows of X (n_embd) to t2 rows of Y (out_dim).
Status audioOutput(const AudioTower& t, std::size_t t2, const float* X, float* Y, AudioWork& w) {
  const std::size_t d = t.n_embd, m = t.head_mid;
  // The packed form runs out_proj over all t2 rows at once, so H holds every intermediate row. The
  // norm then rewrites H row by row, each worker on its own rows, before mm reads it.
  if (w.packed) {
    RowBuf H;
    if (!detail::takeRows(H, t2 * m)) return fail(Err::OutOfMemory);
    if (auto s = mvB(t.out_proj, t2, &w.sc, X, H.data()); !s) return s;
    par::run_coarse(t2, [&](std::size_t s, std::size_t e) {
      for (std::size_t r = s; r < e; ++r) audioHeadNorm(t, H.data() + r * m);
    });
    return mvB(t.mm, t2, &w.sc, H.data(), Y);
  }
  const std::size_t tile = std::min<std::size_t>(t2, 16);
  // Each worker's scratch holds a tile of head_mid rows (h) and then the stage area. Both mvRows
  // calls share stage, so it is sized for the wider of their inputs, d or m.
  const bool ok = detail::rowsWithScratch(t2, tile * (m + std::max(d, m)), [&](std::size_t s, std::size_t e, float* buf) {
    float* h = buf;
    float* stage = h + tile * m;
    for (std::size_t r0 = s; r0 < e; r0 += tile) {
      const std::size_t R = std::min(tile, e - r0);
      TowerOps::mvRows(t.out_proj, R, X + r0 * d, h, stage);
      for (std::size_t r = 0; r < R; ++r) audioHeadNorm(t, h + r * m);
      TowerOps::mvRows(t.mm, R, h, Y + r0 * t.out_dim, stage);
    }
  });
  if (!ok) return fail(Err::OutOfMemory);
  return {};
}

}  // namespace

Status AudioTower::encodeChunk(std::span<const float> samples, std::vector<float>& out) const {
  const ChunkCounts c = ChunkCounts::of(samples.size());
  // A clip too short for one frame succeeds and appends nothing.
  if (c.t2 == 0) return {};
  auto X = frontEnd(samples);
  if (!X) return fail(X.error());
  const std::size_t t2 = c.t2;
  // Packing must have succeeded for the whole tower at load and still be switched on now; one
  // choice then covers the blocks and the output stage.
  const bool packed = packs_ok && gemma4_pack::mediaPacksEnabled();
  auto w = makeWork(t2, packed);
  if (!w) return fail(w.error());
  const bool dump = dumpEnabled();
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (auto s = block(blocks[b], t2, X->data(), *w); !s) return s;
    if (dump) {
      char tag[32];
      const int len = std::snprintf(tag, sizeof tag, "a_blk%zu_out", b);
      dumpStats(len > 0 && static_cast<std::size_t>(len) < sizeof tag ? tag : "a_blk", *X);
    }
  }
  // Tokens are appended after those of earlier chunks. The write pointer is taken only after
  // growBuffer, which may move the storage, and a failed output stage cuts out back to base.
  const std::size_t base = out.size();
  if (!detail::growBuffer(out, base + t2 * out_dim)) return fail(Err::OutOfMemory);
  if (auto s = audioOutput(*this, t2, X->data(), out.data() + base, *w); !s) {
    out.resize(base);
    return s;
  }
  dumpStats("a_projected", {out.data() + base, t2 * out_dim});
  return {};
}

Result<std::vector<float>> AudioTower::audioTokens(std::span<const float> samples) const {
  std::vector<float> out;
  for (std::size_t off = 0; off < samples.size(); off += kChunk) {
    // The last chunk takes whatever is left, so subspan never runs past the end. Empty samples
    // skip the loop and give an empty result.
    const std::size_t n = std::min(kChunk, samples.size() - off);
    if (auto s = encodeChunk(samples.subspan(off, n), out); !s) return fail(s.error());
  }
  return out;
}

}  // namespace engine::gemma4_towers
