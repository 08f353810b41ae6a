// The one-token Gemma4 forward pass: embedding, per-layer inputs and the layer stack.
//
// Product rule, per group of projections that share one input: the int8 packs when the
// model has them (the input quantised once for the whole group), else the f32 product
// over the raw tensor. Raw-block products straight from the file's blocks are a third
// way; they join this rule together with their kernels.
#include <cmath>

#include "engine/gemma4/fwd.h"
#include "engine/quant.h"

namespace engine::gemma4_dense {

namespace {

const PackedWeight* opt(const std::optional<PackedWeight>& p) { return p ? &*p : nullptr; }

void addInto(float* x, const float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + y[i];
}

}  // namespace

void Fwd::product(const PackedWeight* pack, T w, std::size_t out_len, std::size_t in_len, const float* in,
                  float* y) {
  if (pack) {
    qa.gemv(*pack, y);
  } else {
    parMatvec(m->file->mapping(), w, out_len, in_len, in, y, rows);
  }
}

void Fwd::step(KvCache& cache, std::uint32_t token, std::span<float> logits) {
  const std::size_t dim = m->dim;
  const std::size_t row_bytes = quant::rowBytes(m->embd.ty, dim);
  quant::dequantRow(m->data(), m->embd.ty, m->embd.base + token * row_bytes, dim, x.data());
  const float esc = static_cast<float>(std::sqrt(static_cast<double>(dim)));
  for (std::size_t i = 0; i < dim; ++i) x[i] = x[i] * esc;
  if (m->ple_dim > 0) computePle(token);
  runLayers(cache, logits);
}

void Fwd::computePle(std::uint32_t token) {
  const std::size_t pd = m->ple_dim, total = pd * m->n_layers, dim = m->dim;
  const PackedWeight* pack = m->packs ? opt(m->packs->ple_model_proj) : nullptr;
  if (pack) qa.set({x.data(), dim});
  product(pack, *m->ple_model_proj, total, dim, x.data(), ple.data());
  const float proj_scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dim)));
  for (std::size_t i = 0; i < total; ++i) ple[i] = ple[i] * proj_scale;
  for (std::size_t l = 0; l < m->n_layers; ++l) {
    float* slice = ple.data() + l * pd;
    rmsInto(ple_tmp.data(), slice, pd, m->ple_proj_norm, m->eps);
    for (std::size_t i = 0; i < pd; ++i) slice[i] = ple_tmp[i];
  }
  const T te = *m->ple_tok_embd;
  quant::dequantRow(m->data(), te.ty, te.base + token * quant::rowBytes(te.ty, total), total, ple_tmp.data());
  const float emb_scale = static_cast<float>(std::sqrt(static_cast<double>(pd)));
  for (std::size_t i = 0; i < total; ++i) ple[i] = (emb_scale * ple_tmp[i] + ple[i]) * 0.70710677f;
}

void Fwd::runLayers(KvCache& cache, std::span<float> logits) {
  const std::size_t pos = cache.len, dim = m->dim;
  for (std::size_t li = 0; li < m->n_layers; ++li) {
    const Layer& L = m->layer[li];
    const LayerPacks* lp = m->packs ? &m->packs->layer[li] : nullptr;
    attention(cache, L, lp, li, pos);
    feedForward(L, lp);
    rmsInto(xn.data(), down.data(), dim, L.ffn_post_norm, m->eps);
    addInto(x.data(), xn.data(), dim);
    if (m->ple_dim > 0) perLayerInput(L, lp, li);
    for (std::size_t i = 0; i < dim; ++i) x[i] = x[i] * L.out_scale;
  }
  cache.len = pos + 1;
  if (!logits.empty()) head(logits);
}

void Fwd::attention(KvCache& cache, const Layer& L, const LayerPacks* lp, std::size_t li, std::size_t pos) {
  const std::size_t dim = m->dim, hd = L.hd, qd = m->heads * hd, kvd = L.kvh * hd;
  const float theta = L.kind == LayerKind::global ? m->theta_global : m->theta_swa;
  rmsInto(xn.data(), x.data(), dim, L.attn_norm, m->eps);
  if (lp) qa.set({xn.data(), dim});
  product(lp ? &lp->q : nullptr, L.q_w, qd, dim, xn.data(), q.data());
  if (L.k_w) {
    product(lp ? opt(lp->k) : nullptr, *L.k_w, kvd, dim, xn.data(), kproj.data());
    if (L.v_w) {
      product(lp ? opt(lp->v) : nullptr, *L.v_w, kvd, dim, xn.data(), vbuf.data());
    } else {
      // Keys double as values: the raw key projection, before its norm and rotation.
      for (std::size_t i = 0; i < kvd; ++i) vbuf[i] = kproj[i];
    }
  }
  for (std::size_t h = 0; h < m->heads; ++h) {
    rmsSelfWeighted(q.data() + h * hd, hd, L.q_norm, m->eps);
    ropeHead(q.data() + h * hd, hd, pos, theta, L.rope_freqs);
  }
  if (L.k_w) {
    for (std::size_t h = 0; h < L.kvh; ++h) {
      rmsSelfWeighted(kproj.data() + h * hd, hd, L.k_norm, m->eps);
      ropeHead(kproj.data() + h * hd, hd, pos, theta, L.rope_freqs);
      rmsSelfUnweighted(vbuf.data() + h * hd, hd, m->eps);
    }
    cache.writeKv(li, pos, kvd, kproj.data(), vbuf.data());
  }
  std::size_t start = 0;
  if (L.kind == LayerKind::swa && pos >= m->swa_window) start = pos + 1 - m->swa_window;
  attnOver(cache, L, start, pos + 1 - start);
  if (lp) qa.set({attn.data(), qd});
  product(lp ? &lp->o : nullptr, L.o_w, dim, qd, attn.data(), down.data());
  rmsInto(xn.data(), down.data(), dim, L.attn_post_norm, m->eps);
  addInto(x.data(), xn.data(), dim);
}

void Fwd::feedForward(const Layer& L, const LayerPacks* lp) {
  const std::size_t dim = m->dim, F = L.ffn;
  rmsInto(ff.data(), x.data(), dim, L.ffn_norm, m->eps);
  if (lp) qa.set({ff.data(), dim});
  product(lp ? &lp->gate : nullptr, L.gate_w, F, dim, ff.data(), act_gate.data());
  product(lp ? &lp->up : nullptr, L.up_w, F, dim, ff.data(), act_up.data());
  for (std::size_t i = 0; i < F; ++i) act_gate[i] = geluTanh(act_gate[i]) * act_up[i];
  const PackedWeight* dp = lp ? opt(lp->down) : nullptr;
  if (dp) qa.set({act_gate.data(), F});
  product(dp, L.down_w, dim, F, act_gate.data(), down.data());
}

void Fwd::perLayerInput(const Layer& L, const LayerPacks* lp, std::size_t li) {
  const std::size_t dim = m->dim, pd = m->ple_dim;
  // Both products are small: with packs they stay on the calling thread.
  auto small = [&](const PackedWeight* pack, T w, std::size_t out_len, std::size_t in_len, float* in, float* y) {
    if (pack) {
      qa.set({in, in_len});
      gemvSerial(*pack, y);
    } else {
      parMatvec(m->file->mapping(), w, out_len, in_len, in, y, rows);
    }
  };
  small(lp ? opt(lp->ple_gate) : nullptr, *L.ple_gate, pd, dim, x.data(), ple_tmp.data());
  const float* in = ple.data() + li * pd;
  for (std::size_t i = 0; i < pd; ++i) ple_tmp[i] = geluTanh(ple_tmp[i]) * in[i];
  small(lp ? opt(lp->ple_proj) : nullptr, *L.ple_proj, dim, pd, ple_tmp.data(), down.data());
  rmsInto(xn.data(), down.data(), dim, L.ple_post_norm, m->eps);
  addInto(x.data(), xn.data(), dim);
}

void Fwd::head(std::span<float> logits) {
  const std::size_t dim = m->dim, vocab = m->vocab;
  rmsInto(xn.data(), x.data(), dim, m->out_norm, m->eps);
  const PackedWeight* lm = m->packs ? &m->packs->lm : nullptr;
  if (lm) qa.set({xn.data(), dim});
  product(lm, m->embd, vocab, dim, xn.data(), logits.data());
  const float cap = m->softcap;
  if (cap != 0.0f) {
    for (std::size_t i = 0; i < vocab; ++i) logits[i] = cap * std::tanh(logits[i] / cap);
  }
}

}  // namespace engine::gemma4_dense
