// Prompts in blocks of positions: the layers of the token step for several rows at once.
// Every product of a block reads its weight once for all rows (blockProduct); the
// convolution, the scan and the attention take the rows in position order, each as the
// step takes its one position; norms, gates and residual sums are per row.
#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "engine/nemotron/block.h"
#include "engine/nemotron/engine.h"
#include "engine/nemotron/layers.h"
#include "engine/nemotron/matvec.h"
#include "engine/quant.h"
#include "i8mm.h"
#include "kernels.h"
#include "par.h"

namespace engine::nemotron {

namespace {
// Room for the attention scores of several rows of a block (4 MiB).
constexpr std::size_t kNmtBlockScoreFloats = std::size_t{1} << 20;

// x[i] = x[i] + o[i] for i < n; sixteen at a time, so the compiler can keep them in vectors.
void nmtBlockAdd(float* x, const float* o, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (std::size_t k = 0; k < 16; ++k) x[i + k] = x[i + k] + o[i + k];
  for (; i < n; ++i) x[i] = x[i] + o[i];
}

// h[i] = relu2(h[i]) for i < n, likewise.
void nmtBlockRelu2(float* h, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (std::size_t k = 0; k < 16; ++k) h[i + k] = relu2(h[i + k]);
  for (; i < n; ++i) h[i] = relu2(h[i]);
}
}  // namespace

struct Engine::Block {
  std::size_t cap = 0;  // rows
  // Every float buffer below is a stretch of one allocation, left unset (each element is
  // written before it is read) and placed for huge pages: a prompt's first touch of its
  // tens of MiB then takes a few page faults instead of thousands.
  std::vector<float, kernels::UnsetLineAllocator<float>> arena;
  std::span<float> x, xn, out, zx, cv, y, h, d, q, att, xg, hg, lg, wts;
  std::span<float> sc;  // attention scores of several rows at once (up to kNmtBlockScoreFloats)
  std::span<float> dts;  // the dt and dA of every row, per head
  std::vector<std::size_t> idx, gr, gk;  // chosen experts; the rows (and slots) of one expert
  BlockAct qa, qg;

  Status reserve(const Model& m, std::size_t n) {
    const Dims& dm = m.d;
    const std::size_t aw = dm.attn_heads * dm.attn_head_dim, hw = dm.maxFfn();
    const std::size_t nj = dm.n_experts > 0 ? dm.top_k + 1 : 1, wide = std::max<std::size_t>(dm.dim, hw);
    const bool experts = dm.n_experts > 0;
    const std::pair<std::span<float>*, std::size_t> parts[] = {
        {&x, n * dm.dim},
        {&xn, n * dm.dim},
        {&out, n * dm.dim},
        {&zx, n * dm.d_in_proj},
        {&cv, n * dm.conv_dim},
        {&y, n * dm.d_inner},
        {&h, n * nj * hw},
        {&q, n * aw},
        {&att, n * aw},
        {&dts, n * 2 * dm.ssm_heads},
        {&d, experts ? n * nj * dm.dim : 0},
        {&xg, experts ? n * wide : 0},
        {&hg, experts ? n * wide : 0},
        {&lg, experts ? n * dm.n_experts : 0},
        {&wts, experts ? n * dm.top_k : 0},
        {&sc, dm.attn_heads > 0 ? kNmtBlockScoreFloats : 0}};
    // Each stretch starts on a cache line.
    auto lineUp = [](std::size_t v) { return (v + 15) / 16 * 16; };
    std::size_t total = 0;
    for (const auto& [v, w] : parts) total += lineUp(w);
    cap = n;
    try {
      arena.resize(total);
      std::size_t at = 0;
      for (const auto& [v, w] : parts) {
        *v = std::span<float>(arena.data() + at, w);
        at += lineUp(w);
      }
      if (experts) {
        idx.assign(n * dm.top_k, 0);
        gr.assign(n, 0);
        gk.assign(n, 0);
        if (auto st = qg.reserve(n, wide); !st) return st;
      }
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);
    }
    return qa.reserve(n, std::max({dm.dim, dm.d_inner, aw, hw}));
  }
};

Result<bool> Engine::prefill(std::span<const PromptPos> pos, float* logits, std::size_t block,
                             const std::function<bool()>& keep_going) {
  if (block < 2) {
    for (std::size_t i = 0; i < pos.size(); ++i) {
      if (keep_going && !keep_going()) return false;
      float* lg = i + 1 == pos.size() ? logits : nullptr;
      const Status st = pos[i].row ? stepEmbed(pos[i].id, pos[i].row, lg) : stepInner(pos[i].id, lg);
      if (!st) return fail(st.error());
    }
    return true;
  }
  const Model& m = *m_;
  const std::size_t dim = m.d.dim;
  Block b;
  if (auto st = b.reserve(m, std::min(block, pos.size())); !st) return fail(st.error());
  for (std::size_t s = 0; s < pos.size(); s += block) {
    if (keep_going && !keep_going()) return false;
    const std::size_t n = std::min(block, pos.size() - s);
    for (std::size_t i = s; i < s + n; ++i) {
      if (pos[i].row) continue;
      if (!m.embd) return fail(Err::MissingTensor);
      if (pos[i].id >= m.embd->rows()) return fail(Err::InvalidData);
    }
    try {
      toks_.reserve(toks_.size() + n);
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);
    }
    par::run_coarse(n, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        const PromptPos& p = pos[s + i];
        float* xr = b.x.data() + i * dim;
        if (p.row) {
          std::copy(p.row, p.row + dim, xr);
        } else {
          const std::uint64_t row = m.absOf(*m.embd) + p.id * quant::rowBytes(m.embd->ty, dim);
          quant::dequantRow(m.bytes(), m.embd->ty, row, dim, xr);
        }
      }
    });
    for (std::size_t i = 0; i < n; ++i) toks_.push_back(pos[s + i].id);
    if (auto st = runBlock(b, n, s + n == pos.size() ? logits : nullptr); !st) return fail(st.error());
  }
  return true;
}

Status Engine::runBlock(Block& b, std::size_t rows, float* logits) {
  const Model& m = *m_;
  const Dims& d = m.d;
  const Cache& c = *m.cache;
  const std::size_t dim = d.dim;
  float* xs = b.x.data();
  float* o = b.out.data();
  // The feed-forward layers after the last layer that keeps a state (Mamba-2 or
  // attention) change only the stream, of which only the block's last row is kept: they
  // run on that row alone (moved to row 0), with the values it would get among the others.
  std::size_t tail_from = 0;
  for (std::size_t l = 0; l < d.layers; ++l)
    if (d.kinds[l] != LayerKind::moe) tail_from = l + 1;
  std::size_t live = rows;  // the rows the layers run on
  for (std::size_t l = 0; l < d.layers; ++l) {
    if (l == tail_from && live > 1) {
      std::copy_n(xs + (live - 1) * dim, dim, xs);
      if (l > 0) std::copy_n(o + (live - 1) * dim, dim, o);
      live = 1;
    }
    // Each row: the previous layer's output added to the stream, the layer's norm, and
    // the q8 form of the normed row (the input of every layer's first products).
    // Rows go eight at a time, their sums of squares side by side.
    b.qa.shape(live, dim);
    par::run_coarse((live + 7) / 8, [&](std::size_t s, std::size_t e) {
      for (std::size_t r0 = 8 * s; r0 < std::min(live, 8 * e); r0 += 8) {
        const std::size_t r1 = std::min(live, r0 + 8);
        if (l > 0) nmtBlockAdd(xs + r0 * dim, o + r0 * dim, (r1 - r0) * dim);
        orv_rms_rows_f32(b.xn.data() + r0 * dim, xs + r0 * dim, dim, static_cast<int>(r1 - r0), c.attn_norm[l].data(),
                         kEps);
        for (std::size_t r = r0; r < r1; ++r) b.qa.quantRow(b.xn.data() + r * dim, r);
      }
    });
    Status st;
    switch (d.kinds[l]) {
      case LayerKind::mamba: st = mambaRows(b, l, live); break;
      case LayerKind::attention: st = attnRows(b, l, live); break;
      case LayerKind::moe: st = m.usesExperts(l) ? moeRows(b, l, live) : ffnRows(b, l, live); break;
    }
    if (!st) return st;
  }
  if (d.layers > 0) par::run(live * dim, [&](std::size_t s, std::size_t e) { nmtBlockAdd(xs + s, o + s, e - s); });
  n_past_ += rows;
  // The last row is where a step would have left the stream.
  std::copy(xs + (live - 1) * dim, xs + live * dim, x());
  if (logits) {
    if (!m.output) return fail(Err::MissingTensor);
    rmsNormInto(xn(), x(), c.out_norm.data(), dim);
    matvecTensor(m, *m.output, 0, xn(), nullptr, logits);
  }
  return {};
}

Status Engine::mambaRows(Block& b, std::size_t l, std::size_t rows) {
  const Model& m = *m_;
  const Dims& d = m.d;
  const Cache& c = *m.cache;
  const LayerTensors& t = m.lt[l];
  if (!t.ssm_in || !t.ssm_out) return fail(Err::MissingTensor);
  const std::size_t dim = d.dim, di = d.d_inner, cd = d.conv_dim, dip = d.d_in_proj;
  blockProduct(m, *t.ssm_in, 0, b.xn.data(), dim, b.qa, rows, b.zx.data(), dip);

  // Each channel of the convolution and each head of the scan takes the rows in order.
  float* r0 = conv_state[l].data();
  float* r1 = r0 + cd;
  float* r2 = r1 + cd;
  const float* w = c.conv_w[l].data();
  const float* bias = c.conv_b[l].data();
  const ConvRows cr{w, bias, r0, r1, r2, b.zx.data() + di, dip, b.cv.data(), cd, rows};
  par::run(cd, [&](std::size_t c0, std::size_t c1) { convChannelsRows(cr, c0, c1); });
  float* st = ssm_state[l].data();
  // A head's state stays in the core's first-level cache while every row passes over it.
  par::run_coarse(d.ssm_heads, [&](std::size_t h0, std::size_t h1) {
    for (std::size_t h = h0; h < h1; ++h) {
      float* dt = b.dts.data() + 2 * h * rows;
      scanHeadBlock(m, l, h, {b.zx.data() + di + cd, dip, b.cv.data(), cd, st, b.y.data(), di, rows, dt, dt + rows});
    }
  });
  // Each row's groups gated and normed, then the row's q8 form.
  b.qa.shape(rows, di);
  par::run_coarse(rows, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r) {
      gateNormRow(m, l, b.zx.data() + r * dip, b.y.data() + r * di);
      b.qa.quantRow(b.y.data() + r * di, r);
    }
  });
  blockProduct(m, *t.ssm_out, 0, b.y.data(), di, b.qa, rows, b.out.data(), dim);
  return {};
}

Status Engine::attnRows(Block& b, std::size_t l, std::size_t rows) {
  const Model& m = *m_;
  const Dims& d = m.d;
  const LayerTensors& t = m.lt[l];
  if (!t.attn_q || !t.attn_k || !t.attn_v || !t.attn_o) return fail(Err::MissingTensor);
  const std::size_t nh = d.attn_heads, hd = d.attn_head_dim, nkv = d.kv_heads[l], kv_w = nkv * hd, aw = nh * hd;
  const std::size_t dim = d.dim, old = kv_k[l].size(), t_end = n_past_ + rows;
  try {
    kv_k[l].resize(old + rows * kv_w);
    kv_v[l].resize(old + rows * kv_w);
    if (scores_.size() < nh * t_end) scores_.resize(nh * t_end);
  } catch (const std::bad_alloc&) {
    kv_k[l].resize(old);
    kv_v[l].resize(old);
    return fail(Err::OutOfMemory);
  }
  blockProduct(m, *t.attn_q, 0, b.xn.data(), dim, b.qa, rows, b.q.data(), aw);
  blockProduct(m, *t.attn_k, 0, b.xn.data(), dim, b.qa, rows, kv_k[l].data() + old, kv_w);
  blockProduct(m, *t.attn_v, 0, b.xn.data(), dim, b.qa, rows, kv_v[l].data() + old, kv_w);
  // Row r sees the positions before it and itself, as its step would. Rows go in groups
  // whose scores fit the buffer (row i of a group has its own nh * t_end scores), the
  // heads of every row of a group in one parallel region, the heads of one key/value
  // head together (their scores in one pass over its keys). A row's work grows with its
  // position, so the workers take (row, key/value head) items one at a time, the last
  // rows first: the items left for the end are the short ones.
  const std::size_t per_row = nh * t_end, hg = nh / nkv;
  const std::size_t group = std::clamp<std::size_t>(b.sc.size() / per_row, 1, rows);
  float* sc_base = group > 1 ? b.sc.data() : scores_.data();
  for (std::size_t r0 = 0; r0 < rows; r0 += group) {
    const std::size_t r1 = std::min(rows, r0 + group), items = (r1 - r0) * nkv;
    std::atomic<std::size_t> next{0};
    par::run_coarse(std::min(par::num_threads(), items), [&](std::size_t, std::size_t) {
      for (std::size_t k = next.fetch_add(1, std::memory_order_relaxed); k < items;
           k = next.fetch_add(1, std::memory_order_relaxed)) {
        const std::size_t i = items - 1 - k, r = r0 + i / nkv, h = (i % nkv) * hg;
        const AttnRow ar{b.q.data() + r * aw, kv_k[l].data(), kv_v[l].data(), n_past_ + r + 1, kv_w, hd, hg,
                         sc_base + (i / nkv) * per_row, b.att.data() + r * aw};
        attendHeads(ar, h, h + hg);
      }
    });
  }
  b.qa.set(b.att.data(), aw, rows, aw);
  blockProduct(m, *t.attn_o, 0, b.att.data(), aw, b.qa, rows, b.out.data(), dim);
  return {};
}

Status Engine::ffnRows(Block& b, std::size_t l, std::size_t rows) {
  const Model& m = *m_;
  const LayerTensors& t = m.lt[l];
  if (!t.ffn_up || !t.ffn_down) return fail(Err::MissingTensor);
  const std::size_t dim = m.d.dim, f = m.d.ffn_len[l], hw = m.d.maxFfn();
  blockProduct(m, *t.ffn_up, 0, b.xn.data(), dim, b.qa, rows, b.h.data(), hw);
  b.qa.shape(rows, f);
  par::run_coarse(rows, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r) {
      float* hr = b.h.data() + r * hw;
      nmtBlockRelu2(hr, f);
      b.qa.quantRow(hr, r);
    }
  });
  blockProduct(m, *t.ffn_down, 0, b.h.data(), hw, b.qa, rows, b.out.data(), dim);
  return {};
}

Status Engine::moeRows(Block& b, std::size_t l, std::size_t rows) {
  const Model& m = *m_;
  const Dims& d = m.d;
  const Cache& c = *m.cache;
  const LayerTensors& t = m.lt[l];
  const std::size_t E = d.n_experts, K = d.top_k, dim = d.dim, f = d.ffn_len[l], hw = d.maxFfn();
  if (K > 0 && (!t.up_exps || !t.down_exps)) return fail(Err::MissingTensor);
  const bool shared = d.shexp_ffn > 0;
  if (shared && (!t.up_shexp || !t.down_shexp)) return fail(Err::MissingTensor);
  const std::size_t nj = K + 1;  // the slots of a row's hidden and output rows (the shared one last)

  // Router logits and the choice of each row.
  const F32s& router = c.router[l];
  if (!router.empty()) {
    par::run(rows * E, [&](std::size_t s, std::size_t e) {
      for (std::size_t i = s; i < e; ++i) {
        const float* row = router.data() + (i % E) * dim;
        const float* xv = b.xn.data() + (i / E) * dim;
        double acc = 0.0;
        for (std::size_t k = 0; k < dim; ++k) acc += static_cast<double>(row[k]) * static_cast<double>(xv[k]);
        b.lg[i] = static_cast<float>(acc);
      }
    });
  } else {
    blockProduct(m, *t.gate_inp, 0, b.xn.data(), dim, b.qa, rows, b.lg.data(), E);
  }
  par::run_coarse(rows, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r)
      chooseExperts(m, l, b.lg.data() + r * E, b.idx.data() + r * K, b.wts.data() + r * K);
  });

  // Each expert on the rows that chose it (gathered, multiplied, scattered to their slots).
  auto gather = [&](std::size_t e) {
    std::size_t n = 0;
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t k = 0; k < K; ++k)
        if (b.idx[r * K + k] == e) {
          b.gr[n] = r;
          b.gk[n++] = k;
        }
    return n;
  };
  for (std::size_t e = 0; e < E; ++e) {
    const std::size_t n = gather(e);
    if (n == 0) continue;
    b.qg.in = b.qa.in;
    b.qg.pad = b.qa.pad;
    par::run_coarse(n, [&](std::size_t s, std::size_t e1) {
      for (std::size_t i = s; i < e1; ++i) {
        b.qg.copyRow(b.qa, b.gr[i], i);
        std::copy_n(b.xn.data() + b.gr[i] * dim, dim, b.xg.data() + i * dim);
      }
    });
    blockProduct(m, *t.up_exps, e, b.xg.data(), dim, b.qg, n, b.hg.data(), hw);
    b.qg.shape(n, f);
    par::run_coarse(n, [&](std::size_t s, std::size_t e1) {
      for (std::size_t i = s; i < e1; ++i) {
        float* hr = b.h.data() + (b.gr[i] * nj + b.gk[i]) * hw;
        for (std::size_t k = 0; k < f; ++k) hr[k] = relu2(b.hg[i * hw + k]);
        std::copy_n(hr, f, b.xg.data() + i * hw);
        b.qg.quantRow(b.xg.data() + i * hw, i);
      }
    });
    blockProduct(m, *t.down_exps, e, b.xg.data(), hw, b.qg, n, b.hg.data(), dim);
    par::run_coarse(n, [&](std::size_t s, std::size_t e1) {
      for (std::size_t i = s; i < e1; ++i)
        std::copy_n(b.hg.data() + i * dim, dim, b.d.data() + (b.gr[i] * nj + b.gk[i]) * dim);
    });
  }
  if (shared) {
    const std::size_t sf = d.shexp_ffn;
    float* hs = b.h.data() + K * hw;
    blockProduct(m, *t.up_shexp, 0, b.xn.data(), dim, b.qa, rows, hs, nj * hw);
    b.qa.shape(rows, sf);
    par::run_coarse(rows, [&](std::size_t s, std::size_t e) {
      for (std::size_t r = s; r < e; ++r) {
        nmtBlockRelu2(hs + r * nj * hw, sf);
        b.qa.quantRow(hs + r * nj * hw, r);
      }
    });
    blockProduct(m, *t.down_shexp, 0, hs, nj * hw, b.qa, rows, b.d.data() + K * dim, nj * dim);
  }
  // The outputs added in expert order, the shared expert last with weight 1.
  par::run_coarse(rows, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r) {
      float* o = b.out.data() + r * dim;
      std::fill(o, o + dim, 0.0f);
      for (std::size_t j = 0; j < K + (shared ? 1 : 0); ++j) {
        const float* dv = b.d.data() + (r * nj + j) * dim;
        if (j < K) {
          const float wj = b.wts[r * K + j];
          for (std::size_t i = 0; i < dim; ++i) o[i] = o[i] + wj * dv[i];
        } else {
          for (std::size_t i = 0; i < dim; ++i) o[i] = o[i] + dv[i];
        }
      }
    }
  });
  return {};
}

}  // namespace engine::nemotron
