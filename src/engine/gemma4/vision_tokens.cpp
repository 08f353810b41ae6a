// Image to soft tokens: patch embedding with the two-dimensional position table, the
// encoder layers, the final norm, 3 x 3 pooling, standardisation and the projection to
// the text model's width.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "engine/gemma4/vision_tower.h"
#include "engine/gemma4/tower_work.h"
#include "engine/quant.h"
#include "par.h"

namespace engine::gemma4_towers {

namespace {

// x rows [s, e): the patch vector (channel, row, column; 2v - 1 unclamped) times
// patch_embd, plus the column and row entries of the position table.
void embedPatches(const VisionTower& t, const float* rgb, std::size_t w, std::size_t gw, float* x, std::size_t s,
                  std::size_t e, float* vec) {
  const std::size_t p = t.patch, d = t.n_embd, pv = 3 * p * p;
  for (std::size_t i = s; i < e; ++i) {
    const std::size_t px = i % gw, py = i / gw;
    // Interleaved pixels become one plane per channel. With p 16, w 160 and patch 23 (px 3, py 2),
    // red at r 1, k 2 comes from rgb[15990] and lands in vec[18]. The step per line is the full w,
    // so pixels right of the last whole patch are skipped.
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t r = 0; r < p; ++r)
        for (std::size_t k = 0; k < p; ++k)
          vec[c * p * p + r * p + k] = 2.0f * rgb[((py * p + r) * w + px * p + k) * 3 + c] - 1.0f;
    const float* col = t.pos.data() + px * d;
    // The table holds pos_size column entries, then pos_size row entries, hence the offset.
    const float* row = t.pos.data() + (t.pos_size + py) * d;
    float* xi = x + i * d;
    for (std::size_t j = 0; j < d; ++j) {
      xi[j] = quant::dot(t.patch_embd.data() + j * pv, vec, pv);
      xi[j] = xi[j] + (col[j] + row[j]);
    }
  }
}

}  // namespace

Result<std::vector<float>> VisionTower::imageTokens(std::span<const float> rgb, std::size_t w, std::size_t h) const {
  const std::size_t d = n_embd, p = patch, mg = merge;
  std::size_t want = 0;
  // The products are checked for overflow so that a wrapped size cannot pass as small enough.
  if (__builtin_mul_overflow(w, h, &want) || __builtin_mul_overflow(want, std::size_t{3}, &want) ||
      rgb.size() < want)
    return fail(Err::BadDimensions);
  // Only whole patches count: w 100 with p 16 gives 6, and the last 4 columns are ignored.
  const std::size_t gw = w / p, gh = h / p, n = gw * gh;
  // The grid must fit the position table, which embedPatches indexes without a check of its own.
  if (gw > pos_size || gh > pos_size) return fail(Err::BadDimensions);
  const bool dump = dumpEnabled();

  // 1-2: residual stream, patch embedding and position.
  std::vector<float> x;
  if (!detail::takeBuffer(x, n * d)) return fail(Err::OutOfMemory);
  std::atomic<bool> failed{false};
  par::run_coarse(n, [&](std::size_t s, std::size_t e) {
    std::vector<float> vec;
    if (!detail::takeBuffer(vec, 3 * p * p)) {
      // The range body has no return value to carry an error, so it raises a flag that is read
      // once run_coarse is back.
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    embedPatches(*this, rgb.data(), w, gw, x.data(), s, e, vec.data());
  });
  if (failed.load()) return fail(Err::OutOfMemory);

  // 3-4: diagnostics of the input and the embedded patches.
  if (dump) {
    std::vector<float> scaled;
    // Dumping takes one buffer more, which shifts the count of the failure hook.
    if (!detail::takeBuffer(scaled, rgb.size())) return fail(Err::OutOfMemory);
    for (std::size_t i = 0; i < rgb.size(); ++i) scaled[i] = 2.0f * rgb[i] - 1.0f;
    dumpStats("inp_raw_scaled", scaled);
  }
  dumpStats("pos_embd", x);

  // 5-6: work buffers and the path of the whole call.
  const bool packed = packs_ok && gemma4_pack::mediaPacksEnabled();
  std::vector<float> q, k, v, ao, stage;
  if (!detail::takeBuffer(q, n * d) || !detail::takeBuffer(k, n * d) || !detail::takeBuffer(v, n * d) ||
      !detail::takeBuffer(stage, std::max(ffn, d)) || (packed && !detail::takeBuffer(ao, n * d)))
    return fail(Err::OutOfMemory);
  gemma4_pack::Scratch sc;
  if (packed) {
    std::vector<float> probe;  // the scratch counts as one buffer for the test hook
    if (!detail::takeBuffer(probe, 0)) return fail(Err::OutOfMemory);
    // One scratch, sized for the widest input and output, serves the layers and the final
    // projection.
    auto s = gemma4_pack::Scratch::init(n, std::max(ffn, d), std::max({ffn, d, out_dim}));
    if (!s) return fail(s.error());
    sc = std::move(*s);
  }

  // 7: the layers.
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const Status s = packed ? blockPacked(blocks[b], n, gw, x.data(), q.data(), k.data(), v.data(), ao.data(), &sc)
                            : blockF32(blocks[b], n, gw, x.data(), q.data(), k.data(), v.data());
    if (!s) return fail(s.error());
    if (dump) {
      char tag[32];
      const int len = std::snprintf(tag, sizeof tag, "blk%zu_out", b);
      dumpStats(len > 0 && static_cast<std::size_t>(len) < sizeof tag ? tag : "blk", x);
    }
  }

  // 8: final norm.
  if (post_ln) rmsRows(x.data(), n, d, *post_ln, eps);
  dumpStats("post_ln", x);

  // 9-11: pooling, standardisation and projection.
  const std::size_t pw = gw / mg, ph = gh / mg, m = pw * ph;
  std::vector<float> out, pooled;
  // The packed path projects every token in one GEMM and so keeps all pooled rows; the f32 path
  // projects each token at once and reuses a single row. m counts whole windows: gw 10 with mg 3
  // gives pw 3, leaving column 9 out.
  if (!detail::takeBuffer(out, m * out_dim) || !detail::takeBuffer(pooled, packed ? m * d : d))
    return fail(Err::OutOfMemory);
  // Summing and then scaling by this gives the window's mean times sqrt(d): for mg 3 and d 1024
  // that is 32 / 9, about 3.556.
  const float scale = (1.0f / static_cast<float>(mg * mg)) * static_cast<float>(std::sqrt(static_cast<double>(d)));
  for (std::size_t t = 0; t < m; ++t) {
    const std::size_t px = t % pw, py = t / pw;
    float* row = packed ? pooled.data() + t * d : pooled.data();
    std::fill(row, row + d, 0.0f);
    for (std::size_t dy = 0; dy < mg; ++dy)
      for (std::size_t dx = 0; dx < mg; ++dx) {
        const float* src = x.data() + ((mg * py + dy) * gw + mg * px + dx) * d;
        for (std::size_t j = 0; j < d; ++j) row[j] = row[j] + src[j];
      }
    for (std::size_t j = 0; j < d; ++j) row[j] = row[j] * scale;
    if (std_bias && std_scale)
      for (std::size_t j = 0; j < d; ++j) row[j] = (row[j] - (*std_bias)[j]) * (*std_scale)[j];
    // Printed after the standardisation and before the norm, so the values are not yet those that
    // get projected.
    if (t == 0) dumpStats("pooled_tok0", {row, d});
    rmsPlain({row, d}, eps);
    if (!packed) mv(mm, row, out.data() + t * out_dim, stage.data());
  }
  // A grid smaller than one pooling window has m = 0 and nothing to project, so the GEMM is
  // skipped.
  if (packed && m > 0)
    if (auto s = mvB(mm, m, &sc, pooled.data(), out.data()); !s) return fail(s.error());
  dumpStats("projected", out);
  return out;
}

}  // namespace engine::gemma4_towers
