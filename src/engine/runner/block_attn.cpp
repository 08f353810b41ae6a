/*
 * Turns a block's projected rows into attention outputs in two passes over one layer. The first
 * fills the query rows and stores rotated keys and values in the state; the second reads them
 * back, including those of earlier rows in the same block, so it cannot overlap the first. The
 * constructor fixes how item numbers map to rows and heads, and the second pass decodes them.
 */
#include "engine/runner/block_attn.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "engine/runner/step.h"

namespace engine::runner {

BlockAttn::BlockAttn(const HybridModel& m, HybridState& st, std::size_t l, std::size_t from, std::size_t t_n,
                     RowsOf qg, RowsOf k, RowsOf v, RowsOf query, RowsOf out, std::size_t threads)
    : m_(m), st_(st), l_(l), from_(from), t_n_(t_n), qg_(qg), k_(k), v_(v), query_(query), out_(out) {
  shared_ = attnRowsShareF16(m, st.kv);
  // The longest blocks that still give every thread an item: each row's values do not
  // depend on the rows it shares its key and value reads with.
  auto pairsOf = [&](std::size_t rows) { return ((t_n + rows - 1) / rows + 1) / 2; };
  // With 40 rows, 2 KV heads and 8 threads, 16 rows per block give 2 pairs and 4 items; the loop
  // stops at 6 rows, with 7 blocks, 4 pairs and 8 items.
  share_rows_ = kShareRows;
  while (share_rows_ > 1 && pairsOf(share_rows_) * m.kv < threads) --share_rows_;
  blocks_ = (t_n + share_rows_ - 1) / share_rows_;
  pairs_ = shared_ ? (blocks_ + 1) / 2 : (t_n + 1) / 2;
  per_pair_ = shared_ ? m.kv : m.heads;
}

void BlockAttn::prep(std::size_t s, std::size_t e) const {
  const HybridModel& m = m_;
  const std::size_t hd = m.hd, kv_out = m.kv * hd;
  for (std::size_t t = s; t < e; ++t) {
    const auto p = static_cast<std::int32_t>(from_ + t);
    float *q = query_(t), *k = k_(t);
    const float* g = qg_(t);
    // A gated projection holds query h at slot 2h and its gate at 2h + 1, hence the doubled step.
    for (std::size_t h = 0; h < m.heads; ++h) std::copy_n(g + (m.attn_gated ? 2 * h : h) * hd, hd, q + h * hd);
    m.headRms(q, m.heads, m.qn[l_].data());
    m.headRms(k, m.kv, m.kn[l_].data());
    m.ropePartial3d(q, m.heads, p, p, p);
    m.ropePartial3d(k, m.kv, p, p, p);
    st_.kv.write(l_, from_ + t, std::span<const float>(k, kv_out), std::span<const float>(v_(t), kv_out));
  }
}

void BlockAttn::gateHead(std::size_t t, std::size_t h) const {
  if (!m_.attn_gated) return;
  const std::size_t hd = m_.hd;
  gateOutputs(qg_(t) + (2 * h + 1) * hd, out_(t) + h * hd, 0, hd);
}

void BlockAttn::attend(std::size_t s, std::size_t e) const {
  const HybridModel& m = m_;
  for (std::size_t i = s; i < e; ++i) {
    const std::size_t pr = i / per_pair_, c = i % per_pair_;
    if (shared_) {
      std::size_t rows_of[2 * kShareRows], nrows = 0;
      for (std::size_t b : {pr, blocks_ - 1 - pr}) {
        // With an odd block count the middle block is its own mirror and must run once: of 7
        // blocks, pair 3 is block 3 alone.
        if (nrows != 0 && b == pr) break;
        for (std::size_t t = b * share_rows_; t < std::min(t_n_, (b + 1) * share_rows_); ++t) rows_of[nrows++] = t;
      }
      const float* qr[2 * kShareRows];
      float* outs[2 * kShareRows];
      std::size_t lens[2 * kShareRows];
      for (std::size_t r = 0; r < nrows; ++r) {
        qr[r] = query_(rows_of[r]);
        outs[r] = out_(rows_of[r]);
        // Later rows' keys are already stored, so this length alone keeps a row from attending
        // past its own position.
        lens[r] = from_ + rows_of[r] + 1;
      }
      attnGroupRowsF16(m, st_.kv, l_, c, std::span<const float* const>(qr, nrows),
                       std::span<const std::size_t>(lens, nrows), std::span<float* const>(outs, nrows));
      // With 8 query heads and 2 KV heads, c = 1 gates heads 4 to 7.
      for (std::size_t r = 0; r < nrows; ++r)
        for (std::size_t h = c * (m.heads / m.kv); h < (c + 1) * (m.heads / m.kv); ++h) gateHead(rows_of[r], h);
      continue;
    }
    const std::size_t rows_of[2] = {pr, t_n_ - 1 - pr};
    const std::size_t nrows = rows_of[0] == rows_of[1] ? 1 : 2;
    float* scores = threadFloats(ThreadSlot::scores, from_ + t_n_);
    float* krow = threadFloats(ThreadSlot::krow, m.hd);
    float* vrow = threadFloats(ThreadSlot::vrow, m.hd);
    for (std::size_t r = 0; r < nrows; ++r) {
      const std::size_t t = rows_of[r];
      m.attnHeadInto(query_(t), st_.kv, l_, c, from_ + t + 1, out_(t), scores, krow, vrow);
      gateHead(t, c);
    }
  }
}

}  // namespace engine::runner
