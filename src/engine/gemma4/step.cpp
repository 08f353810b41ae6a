// The one-token Gemma4 forward pass: embedding, per-layer inputs and the layer stack.
//
// Product rule, per group of projections that share one input ({q, k, v}, {o},
// {gate, up}, {down}, the LM head): raw-block products straight from the file's blocks
// when raw-block mode is on (ORV_G4_W4 not off, or ORV_G4_Q4IL on) and every weight of
// the group is admitted, the input staged once; otherwise the int8 pack of each matrix
// that has one (the input quantised once for the group); otherwise the f32 product over
// the raw tensor. The two per-layer-input products never take the raw-block way.
#include <cmath>

#include "engine/gemma4/fwd.h"
#include "engine/quant.h"

namespace engine::gemma4_dense {

namespace {


}  // namespace

bool Fwd::rawGroup(std::size_t in_len, std::initializer_list<std::optional<T>> ws) const {
  if (!w4_) return false;
  for (const auto& w : ws)
    if (w && !w4Supported(w->ty, in_len)) return false;
  return true;
}

void Fwd::group(bool raw, const float* in, std::size_t in_len, std::initializer_list<Proj> ps) {
  if (raw) {
    w4Stage(in, in_len);
    for (const Proj& p : ps) w4Gemv(p.w, p.out_len, in_len, p.out);
    return;
  }
  bool quantised = false;
  for (const Proj& p : ps) {
    if (p.pack) {
      if (!quantised) qa.set({in, in_len});
      quantised = true;
      qa.gemv(*p.pack, p.out);
    } else {
      parMatvec(m->file->mapping(), p.w, p.out_len, in_len, in, p.out, rows);
    }
  }
}

void Fwd::embed(std::uint32_t token, float* out) const {
  const std::size_t dim = m->dim;
  const std::size_t row_bytes = quant::rowBytes(m->embd.ty, dim);
  // Read, not touched through the mapping (the table's pages were let go for its pack).
  quant::dequantRowRead(*m->file, m->embd.ty, m->embd.base + token * row_bytes, dim, out);
  const float esc = static_cast<float>(std::sqrt(static_cast<double>(dim)));
  for (std::size_t i = 0; i < dim; ++i) out[i] = out[i] * esc;
}

void Fwd::step(KvCache& cache, std::uint32_t token, std::span<float> logits) {
  embed(token, x.data());
  if (m->ple_dim > 0) computePle(token);
  runLayers(cache, logits);
}

void Fwd::computePle(std::uint32_t token) {
  const std::size_t total = m->ple_dim * m->n_layers;
  const PackedWeight* pack = m->packs ? opt(m->packs->ple_model_proj) : nullptr;
  group(false, x.data(), m->dim, {{pack, *m->ple_model_proj, total, ple.data()}});
  pleFinish(ple.data(), token);
}

void Fwd::pleFinish(float* pl, std::uint32_t token) {
  const std::size_t pd = m->ple_dim, total = pd * m->n_layers;
  const float proj_scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(m->dim)));
  for (std::size_t i = 0; i < total; ++i) pl[i] = pl[i] * proj_scale;
  for (std::size_t l = 0; l < m->n_layers; ++l) {
    float* slice = pl + l * pd;
    rmsInto(ple_tmp.data(), slice, pd, m->ple_proj_norm, m->eps);
    for (std::size_t i = 0; i < pd; ++i) slice[i] = ple_tmp[i];
  }
  const T te = *m->ple_tok_embd;
  quant::dequantRowRead(*m->file, te.ty, te.base + token * quant::rowBytes(te.ty, total), total, ple_tmp.data());
  const float emb_scale = static_cast<float>(std::sqrt(static_cast<double>(pd)));
  for (std::size_t i = 0; i < total; ++i) pl[i] = (emb_scale * ple_tmp[i] + pl[i]) * 0.70710677f;
}

void Fwd::runLayers(KvCache& cache, std::span<float> logits) {
  const std::size_t pos = cache.len;
  w4_ = w4Mode() != W4Mode::off || q40ilEnabled();
  for (std::size_t li = 0; li < m->n_layers; ++li) {
    const Layer& L = m->layer[li];
    const LayerPacks* lp = m->packs ? &m->packs->layer[li] : nullptr;
    attention(cache, L, lp, li, pos);
    layerRest(L, lp, li);
  }
  cache.len = pos + 1;
  if (!logits.empty()) head(logits);
}

void Fwd::layerRest(const Layer& L, const LayerPacks* lp, std::size_t li) {
  const std::size_t dim = m->dim;
  if (L.isMoe()) {
    moeFfn(L, li);
  } else {
    feedForward(L, lp);
  }
  rmsInto(xn.data(), down.data(), dim, L.ffn_post_norm, m->eps);
  addInto(x.data(), xn.data(), dim);
  if (m->ple_dim > 0) perLayerInput(L, lp, li);
  addScaleInto(x.data(), nullptr, L.out_scale, dim);
}

void Fwd::attention(KvCache& cache, const Layer& L, const LayerPacks* lp, std::size_t li, std::size_t pos) {
  attnProject(cache, L, lp, li, pos);
  const std::size_t start = windowStart(L, pos);
  attnOver(cache, L, start, pos + 1 - start);
  attnOut(L, lp);
}

void Fwd::attnProject(KvCache& cache, const Layer& L, const LayerPacks* lp, std::size_t li, std::size_t pos) {
  const std::size_t dim = m->dim, hd = L.hd, qd = m->heads * hd, kvd = L.kvh * hd;
  rmsInto(xn.data(), x.data(), dim, L.attn_norm, m->eps);
  const bool raw = rawGroup(dim, {L.q_w, L.k_w, L.v_w});
  if (!L.k_w) {
    group(raw, xn.data(), dim, {{lp ? &lp->q : nullptr, L.q_w, qd, q.data()}});
  } else if (!L.v_w) {
    group(raw, xn.data(), dim,
          {{lp ? &lp->q : nullptr, L.q_w, qd, q.data()}, {lp ? opt(lp->k) : nullptr, *L.k_w, kvd, kproj.data()}});
    // Keys double as values: the raw key projection, before its norm and rotation.
    for (std::size_t i = 0; i < kvd; ++i) vbuf[i] = kproj[i];
  } else {
    group(raw, xn.data(), dim,
          {{lp ? &lp->q : nullptr, L.q_w, qd, q.data()},
           {lp ? opt(lp->k) : nullptr, *L.k_w, kvd, kproj.data()},
           {lp ? opt(lp->v) : nullptr, *L.v_w, kvd, vbuf.data()}});
  }
  qkNormRope(li, q.data(), L.k_w ? kproj.data() : nullptr, vbuf.data(), pos);
  if (L.k_w) cache.writeKv(li, pos, kvd, kproj.data(), vbuf.data());
}

void Fwd::attnOut(const Layer& L, const LayerPacks* lp) {
  const std::size_t dim = m->dim, qd = m->heads * L.hd;
  group(rawGroup(qd, {L.o_w}), attn.data(), qd, {{lp ? &lp->o : nullptr, L.o_w, dim, down.data()}});
  rmsInto(xn.data(), down.data(), dim, L.attn_post_norm, m->eps);
  addInto(x.data(), xn.data(), dim);
}

std::size_t Fwd::windowStart(const Layer& L, std::size_t pos) const {
  // A sliding layer sees at most the window's positions, the current one included.
  if (L.kind == LayerKind::swa && pos >= m->swa_window) return pos + 1 - m->swa_window;
  return 0;
}

void Fwd::qkNormRope(std::size_t li, float* qrow, float* krow, float* vrow, std::size_t pos) {
  qkNormRopeWith(li, qrow, krow, vrow, pos, rope_cs.data());
}

void Fwd::qkNormRopeWith(std::size_t li, float* qrow, float* krow, float* vrow, std::size_t pos, float* cs) const {
  const Layer& L = m->layer[li];
  const std::size_t hd = L.hd, half = hd / 2;
  // Every head of the position turns by the same angles.
  float* c = cs;
  float* s = c + half;
  ropeAngles(rope_e.data() + li * rope_half, half, pos, c, s);
  // Each head is normalised on its own (the heads' sums side by side), then turned.
  rmsRowsInto(qrow, qrow, hd, 0, m->heads, L.q_norm, m->eps);
  for (std::size_t h = 0; h < m->heads; ++h) ropeApply(qrow + h * hd, hd, c, s);
  if (!krow) return;
  rmsRowsInto(krow, krow, hd, 0, L.kvh, L.k_norm, m->eps);
  for (std::size_t h = 0; h < L.kvh; ++h) ropeApply(krow + h * hd, hd, c, s);
  rmsRowsInto(vrow, vrow, hd, 0, L.kvh, {}, m->eps);
}

void Fwd::feedForward(const Layer& L, const LayerPacks* lp) {
  const std::size_t dim = m->dim, F = L.ffn;
  rmsInto(ff.data(), x.data(), dim, L.ffn_norm, m->eps);
  group(rawGroup(dim, {L.gate_w, L.up_w}), ff.data(), dim,
        {{lp ? &lp->gate : nullptr, L.gate_w, F, act_gate.data()}, {lp ? &lp->up : nullptr, L.up_w, F, act_up.data()}});
  geluGate(act_gate.data(), act_up.data(), F);
  group(rawGroup(F, {L.down_w}), act_gate.data(), F, {{lp ? opt(lp->down) : nullptr, L.down_w, dim, down.data()}});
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
  geluMul(ple_tmp.data(), in, pd);
  small(lp ? opt(lp->ple_proj) : nullptr, *L.ple_proj, dim, pd, ple_tmp.data(), down.data());
  rmsInto(xn.data(), down.data(), dim, L.ple_post_norm, m->eps);
  addInto(x.data(), xn.data(), dim);
}

void Fwd::head(std::span<float> logits) {
  const std::size_t dim = m->dim, vocab = m->vocab;
  rmsInto(xn.data(), x.data(), dim, m->out_norm, m->eps);
  group(rawGroup(dim, {m->embd}), xn.data(), dim, {{m->packs ? &m->packs->lm : nullptr, m->embd, vocab, logits.data()}});
  softcap(logits.data(), vocab);
}

}  // namespace engine::gemma4_dense
