// The mixture-of-experts feed-forward of one token: a dense branch (the layer's own gated
// feed-forward) plus an expert branch (the router's k experts, each a gated feed-forward
// of width expert_ffn, mixed by the router weights and per-expert scales), both read the
// same residual stream and are normalised before they are added.
//
// Q4_0 experts with a 256-multiple width take a fast path: the gate/up rows of every
// chosen expert in one parallel pass and the down rows in a second, straight from the
// file's blocks against q8 activations. Any other type takes the general path, expert by
// expert through the dequantising product. Both mix the experts into `down` slot by slot.
#include "engine/gemma4/moe.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "engine/gemma4/fwd.h"
#include "engine/quant.h"
#include "par.h"

namespace engine::gemma4_moe {

Routed route(std::size_t k, std::span<const float> logits, std::span<float> p) {
  const std::size_t n = logits.size();
  float mx = -3.4028235e38f;
  for (float z : logits)
    if (z > mx) mx = z;  // NaN never compares greater
  float denom = 0.0f;
  for (std::size_t e = 0; e < n; ++e) {
    p[e] = std::exp(logits[e] - mx);
    denom += p[e];
  }
  for (std::size_t e = 0; e < n; ++e) p[e] = p[e] / denom;

  Routed r;
  std::array<bool, MAX_EXPERTS> taken{};
  for (std::size_t t = 0; t < k; ++t) {
    std::size_t best_e = 0;
    float best = -1.0f;
    for (std::size_t e = 0; e < n; ++e) {
      if (!taken[e] && p[e] > best) {
        best = p[e];
        best_e = e;
      }
    }
    taken[best_e] = true;
    r.idx[t] = static_cast<std::uint32_t>(best_e);
    r.w[t] = p[best_e];
  }
  float sum = 0.0f;
  for (std::size_t t = 0; t < k; ++t) sum += r.w[t];
  constexpr float kFloor = 0.00006103515625f;  // 2^-14
  const float d = sum > kFloor ? sum : kFloor;
  for (std::size_t t = 0; t < k; ++t) r.w[t] = r.w[t] / d;
  r.n = k;
  return r;
}

}  // namespace engine::gemma4_moe

namespace engine::gemma4_dense {

namespace {
std::atomic<bool> g_general_only{false};
}  // namespace

namespace testing {
void expertsGeneralPath(bool on) { g_general_only.store(on, std::memory_order_relaxed); }
bool expertsGeneralOnly() { return g_general_only.load(std::memory_order_relaxed); }
}  // namespace testing

void Fwd::moeFfn(const Layer& L, std::size_t li) {
  moeDense(L, li);
  moeRouted(L);
}

void Fwd::moeDense(const Layer& L, std::size_t li) {
  const std::size_t dim = m->dim, F = L.ffn;
  const LayerPacks* lp = m->packs ? &m->packs->layer[li] : nullptr;
  const bool raw = w4Mode() != W4Mode::off || q40ilEnabled();
  const auto map = m->file->mapping();

  // Dense branch.
  rmsInto(ff.data(), x.data(), dim, L.ffn_norm, m->eps);
  if (raw && w4Supported(L.gate_w.ty, dim) && w4Supported(L.up_w.ty, dim)) {
    w4Stage(ff.data(), dim);
    w4Gemv(L.gate_w, F, dim, act_gate.data());
    w4Gemv(L.up_w, F, dim, act_up.data());
  } else if (lp) {
    qa.set({ff.data(), dim});
    qa.gemv(lp->gate, act_gate.data());
    qa.gemv(lp->up, act_up.data());
  } else {
    parMatvec(map, L.gate_w, F, dim, ff.data(), act_gate.data(), rows);
    parMatvec(map, L.up_w, F, dim, ff.data(), act_up.data(), rows);
  }
  geluGate(act_gate.data(), act_up.data(), F);
  if (raw && w4Supported(L.down_w.ty, F)) {
    w4Stage(act_gate.data(), F);
    w4Gemv(L.down_w, dim, F, moe_mlp.data());
  } else if (lp && lp->down) {
    qa.set({act_gate.data(), F});
    qa.gemv(*lp->down, moe_mlp.data());
  } else if (L.down_w.ty == gguf::GgmlType::Q4_0) {
    std::fill(moe_apad.begin(), moe_apad.end(), 0.0f);
    std::copy(act_gate.begin(), act_gate.begin() + static_cast<std::ptrdiff_t>(F), moe_apad.begin());
    quant::quantQ8(moe_apad.data(), moe_apad.size(), moe_aq.data(), moe_as.data(), moe_asum.data());
    fusedQ40Matvec(map, L.down_w.base, dim, F, moe_aq.data(), moe_as.data(), moe_asum.data(), moe_mlp.data());
  } else {
    parMatvec(map, L.down_w, dim, F, act_gate.data(), moe_mlp.data(), rows);
  }
  rmsInto(moe_tmp.data(), moe_mlp.data(), dim, L.moe_post_norm1, m->eps);
  std::copy(moe_tmp.begin(), moe_tmp.end(), moe_mlp.begin());
}

void Fwd::moeRouted(const Layer& L) {
  const std::size_t dim = m->dim;
  const auto map = m->file->mapping();
  // Router: an unweighted norm scaled by 1/sqrt(dim) and the per-channel scale.
  rmsInto(ff.data(), x.data(), dim, {}, m->eps);
  const float s = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dim)));
  for (std::size_t i = 0; i < dim; ++i) ff[i] = (s * ff[i]) * L.moe_gate_inp_scale[i];
  parMatvec(map, *L.moe_gate_inp, m->n_expert, dim, ff.data(), moe_logits.data(), rows);
  const gemma4_moe::Routed r = gemma4_moe::route(m->n_expert_used, moe_logits, moe_scratch);

  moeExperts(L, r);
  rmsInto(moe_tmp.data(), down.data(), dim, L.moe_post_norm2, m->eps);
  for (std::size_t i = 0; i < dim; ++i) down[i] = moe_mlp[i] + moe_tmp[i];
}

void Fwd::moeExperts(const Layer& L, const gemma4_moe::Routed& r) {
  const std::size_t dim = m->dim, E = m->expert_ffn, k = r.n;
  const auto map = m->file->mapping();
  const T gu = *L.moe_gate_up_exps, dn = *L.moe_down_exps;
  rmsInto(ff.data(), x.data(), dim, L.moe_pre_norm2, m->eps);
  std::fill(down.begin(), down.end(), 0.0f);

  const bool fast = gu.ty == gguf::GgmlType::Q4_0 && dn.ty == gguf::GgmlType::Q4_0 && dim % 256 == 0;
  if (fast && !g_general_only.load(std::memory_order_relaxed)) {
    quant::quantQ8(ff.data(), dim, moe_xq.data(), moe_xs.data(), moe_xsum.data());
    // Gate and up rows of every chosen expert in one pass.
    const std::size_t gu_row = dim / 32 * 18, two_e = 2 * E;
    par::par_rows_into(std::span<float>(moe_gu.data(), k * two_e), [&](std::size_t j) {
      const std::size_t t = j / two_e, row = j % two_e;
      const std::uint64_t off = gu.base + r.idx[t] * L.moe_gate_up_stride + row * gu_row;
      return quant::dotQ4_0Q8(map.data(), off, dim, moe_xq.data(), moe_xs.data(), moe_xsum.data());
    });
    // Each slot's activation, quantised once into its own region.
    const std::size_t R = r256(E);
    for (std::size_t t = 0; t < k; ++t) {
      const float* g = moe_gu.data() + t * two_e;
      std::copy(g, g + E, moe_apad.begin());
      std::fill(moe_apad.begin() + static_cast<std::ptrdiff_t>(E), moe_apad.begin() + static_cast<std::ptrdiff_t>(R),
                0.0f);
      geluMul(moe_apad.data(), g + E, E);  // geluTanh(g[j]) * g[E + j]
      quant::quantQ8(moe_apad.data(), R, moe_aq8.data() + t * R, moe_as8.data() + t * R / 256,
                     moe_asum8.data() + t * R / 32);
    }
    // Down rows of every slot in one pass.
    const std::size_t dn_row = E / 32 * 18;
    par::par_rows_into(std::span<float>(moe_dnout.data(), k * dim), [&](std::size_t j) {
      const std::size_t t = j / dim, row = j % dim;
      const std::uint64_t off = dn.base + r.idx[t] * L.moe_down_stride + row * dn_row;
      return quant::dotQ4_0Q8(map.data(), off, E, moe_aq8.data() + t * R, moe_as8.data() + t * R / 256,
                              moe_asum8.data() + t * R / 32);
    });
    for (std::size_t t = 0; t < k; ++t) {
      const float f = L.moe_down_scale[r.idx[t]] * r.w[t];
      const float* y = moe_dnout.data() + t * dim;
      for (std::size_t i = 0; i < dim; ++i) down[i] = f * y[i] + down[i];
    }
    return;
  }

  for (std::size_t t = 0; t < k; ++t) {
    const std::size_t e = r.idx[t];
    const T gu_e{gu.base + e * L.moe_gate_up_stride, gu.ty};
    const T dn_e{dn.base + e * L.moe_down_stride, dn.ty};
    parMatvec(map, gu_e, 2 * E, dim, ff.data(), act_gate.data(), rows);
    std::copy(act_gate.begin(), act_gate.begin() + static_cast<std::ptrdiff_t>(E), act_up.begin());
    geluMul(act_up.data(), act_gate.data() + E, E);  // geluTanh(act_gate[j]) * act_gate[E + j]
    parMatvec(map, dn_e, dim, E, act_up.data(), moe_tmp.data(), rows);
    const float f = r.w[t] * L.moe_down_scale[e];
    for (std::size_t i = 0; i < dim; ++i) down[i] = f * moe_tmp[i] + down[i];
  }
}

}  // namespace engine::gemma4_dense
