// The router and the expert branch of an expert layer for the rows of a prefill chunk.
// Every row gets exactly the one-token arithmetic (Fwd::moeRouted); what changes is the
// order of the work: each chosen expert's Q4_0 rows are read once for every chunk row that
// chose it, instead of once per row.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include "engine/gemma4/fwd.h"
#include "engine/quant.h"
#include "par.h"

namespace engine::gemma4_dense {

namespace {


// body(i) for i < count, the workers claiming runs of `run` items from one counter.
template <class F>
void claimed(std::size_t count, std::size_t run, F&& body) {
  std::atomic<std::size_t> next{0};
  par::run_coarse(std::min(count, par::num_threads()), [&](std::size_t, std::size_t) {
    for (std::size_t i = next.fetch_add(run, std::memory_order_relaxed); i < count;
         i = next.fetch_add(run, std::memory_order_relaxed))
      for (std::size_t e = std::min(count, i + run); i < e; ++i) body(i);
  });
}

}  // namespace

Result<MoeRows> MoeRows::init(const Gemma4Model& m, std::size_t rows) {
  MoeRows s;
  if (m.n_expert == 0) return s;
  const std::size_t k = m.n_expert_used, E = m.expert_ffn, dim = r256(m.dim), R = r256(E);
  try {
    s.routed.resize(rows);
    s.xq.assign(rows * dim, 0);
    s.xs.assign(rows * dim / 256, 0.0f);
    s.xsum.assign(rows * dim / 32, 0);
    s.gu.assign(rows * k * 2 * E, 0.0f);
    s.aq.assign(rows * k * R, 0);
    s.as.assign(rows * k * R / 256, 0.0f);
    s.asum.assign(rows * k * R / 32, 0);
    s.dn.assign(rows * k * m.dim, 0.0f);
    s.users.assign(m.n_expert * (rows * k + 1), 0);
    auto w = ChunkRows::init(2 * dim + 2 * m.n_expert + R);
    if (!w) return fail(w.error());
    s.work = std::move(*w);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  return s;
}

bool Fwd::moeRowsApply(const Layer& L) const {
  return L.moe_gate_up_exps->ty == gguf::GgmlType::Q4_0 && L.moe_down_exps->ty == gguf::GgmlType::Q4_0 &&
         m->dim % 256 == 0 && !testing::expertsGeneralOnly();
}

void Fwd::moeRoutedRows(const Layer& L, MoeRows& s, const float* X, const float* MLP, std::size_t nrow,
                        float* OUT) const {
  const std::size_t dim = m->dim, E = m->expert_ffn, k = m->n_expert_used, ne = m->n_expert, R = r256(E);
  const std::size_t two_e = 2 * E, slots = nrow * k, stride = slots + 1;
  const auto map = m->file->mapping();
  const T gi = *L.moe_gate_inp, gu = *L.moe_gate_up_exps, dn = *L.moe_down_exps;
  const std::size_t gi_row = quant::rowBytes(gi.ty, dim);

  // Per row: the router (moeRouted's arithmetic) and the row's q8 expert input.
  s.work.rewind();
  std::atomic<std::size_t> next{0};
  par::run_coarse(std::min(nrow, par::num_threads()), [&](std::size_t, std::size_t) {
    float* ff = s.work.claim();
    float* wrow = ff + r256(dim);
    float* logits = wrow + r256(dim);
    float* p = logits + ne;
    for (std::size_t j = next.fetch_add(1, std::memory_order_relaxed); j < nrow;
         j = next.fetch_add(1, std::memory_order_relaxed)) {
      const float* x = X + j * dim;
      rmsInto(ff, x, dim, {}, m->eps);
      const float sc = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dim)));
      for (std::size_t i = 0; i < dim; ++i) ff[i] = (sc * ff[i]) * L.moe_gate_inp_scale[i];
      for (std::size_t e = 0; e < ne; ++e) {
        quant::dequantRow(map.data(), gi.ty, gi.base + e * gi_row, dim, wrow);
        logits[e] = quant::dot(wrow, ff, dim);
      }
      s.routed[j] = gemma4_moe::route(k, {logits, ne}, {p, ne});
      rmsInto(ff, x, dim, L.moe_pre_norm2, m->eps);
      quant::quantQ8(ff, dim, s.xq.data() + j * dim, s.xs.data() + j * dim / 256, s.xsum.data() + j * dim / 32);
    }
  });

  // The slots (row j, choice t) of every expert, in row order.
  for (std::size_t e = 0; e < ne; ++e) s.users[e * stride] = 0;
  for (std::size_t j = 0; j < nrow; ++j)
    for (std::size_t t = 0; t < k; ++t) {
      std::uint32_t* u = s.users.data() + s.routed[j].idx[t] * stride;
      u[1 + u[0]++] = static_cast<std::uint32_t>(j * k + t);
    }

  // Gate and up rows: each expert row once for every slot that chose the expert.
  const std::size_t gu_row = dim / 32 * 18;
  claimed(ne * two_e, 16, [&](std::size_t item) {
    const std::size_t e = item / two_e, row = item % two_e;
    const std::uint32_t* u = s.users.data() + e * stride;
    const std::uint64_t off = gu.base + e * L.moe_gate_up_stride + row * gu_row;
    for (std::uint32_t a = 0; a < u[0]; ++a) {
      const std::size_t slot = u[1 + a], j = slot / k;
      s.gu[slot * two_e + row] = quant::dotQ4_0Q8(map.data(), off, dim, s.xq.data() + j * dim,
                                                  s.xs.data() + j * dim / 256, s.xsum.data() + j * dim / 32);
    }
  });
  // Each slot's activation, quantised into its own region.
  s.work.rewind();
  next.store(0, std::memory_order_relaxed);
  par::run_coarse(std::min(slots, par::num_threads()), [&](std::size_t, std::size_t) {
    float* apad = s.work.claim();
    for (std::size_t slot = next.fetch_add(1, std::memory_order_relaxed); slot < slots;
         slot = next.fetch_add(1, std::memory_order_relaxed)) {
      const float* g = s.gu.data() + slot * two_e;
      std::copy(g, g + E, apad);
      std::fill(apad + E, apad + R, 0.0f);
      geluMul(apad, g + E, E);  // geluTanh(g[i]) * g[E + i], sixteen at a time natively
      quant::quantQ8(apad, R, s.aq.data() + slot * R, s.as.data() + slot * R / 256, s.asum.data() + slot * R / 32);
    }
  });
  // Down rows, each once for every slot of its expert.
  const std::size_t dn_row = E / 32 * 18;
  claimed(ne * dim, 32, [&](std::size_t item) {
    const std::size_t e = item / dim, row = item % dim;
    const std::uint32_t* u = s.users.data() + e * stride;
    const std::uint64_t off = dn.base + e * L.moe_down_stride + row * dn_row;
    for (std::uint32_t a = 0; a < u[0]; ++a) {
      const std::size_t slot = u[1 + a];
      s.dn[slot * dim + row] = quant::dotQ4_0Q8(map.data(), off, E, s.aq.data() + slot * R,
                                                s.as.data() + slot * R / 256, s.asum.data() + slot * R / 32);
    }
  });
  // Per row: the experts mixed in choice order, normalised and added to the dense branch.
  s.work.rewind();
  next.store(0, std::memory_order_relaxed);
  par::run_coarse(std::min(nrow, par::num_threads()), [&](std::size_t, std::size_t) {
    float* tmp = s.work.claim();
    for (std::size_t j = next.fetch_add(1, std::memory_order_relaxed); j < nrow;
         j = next.fetch_add(1, std::memory_order_relaxed)) {
      float* down = OUT + j * dim;
      std::fill(down, down + dim, 0.0f);
      const gemma4_moe::Routed& r = s.routed[j];
      for (std::size_t t = 0; t < k; ++t) {
        const float f = L.moe_down_scale[r.idx[t]] * r.w[t];
        const float* y = s.dn.data() + (j * k + t) * dim;
        for (std::size_t i = 0; i < dim; ++i) down[i] = f * y[i] + down[i];
      }
      rmsInto(tmp, down, dim, L.moe_post_norm2, m->eps);
      const float* mlp = MLP + j * dim;
      for (std::size_t i = 0; i < dim; ++i) down[i] = mlp[i] + tmp[i];
    }
  });
}

}  // namespace engine::gemma4_dense
