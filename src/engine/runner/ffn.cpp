// Feed-forward block of a hybrid layer for one token: dense SwiGLU on the
// interleaved repacks, the direct block kernels, the int8 packs or quantised
// rows; the mixture of experts with its router, the batched expert path and the
// gated shared expert.
#include <algorithm>

#include "engine/dense.h"
#include "engine/javamath.h"
#include "engine/quant.h"
#include "engine/runner/runner.h"
#include "engine/runner/internal.h"
#include "engine/runner/step.h"
#include "i8mm.h"
#include "kernels.h"
#include "par.h"

namespace engine::runner {

using gguf::GgmlType;

namespace {

// The routes of quantFfnScaled: gate and up through the raw-block kernel (native
// packs on, tier 2) or fused dots when both are Q4_K, else dequantised rows; down
// through the raw-block kernel or fused dots when it is Q4_K or Q6_K, else
// dequantised rows.
void quantFfnRoutes(const HybridModel& m, T gate, T up, T down, std::size_t width, Route& rg, Route& ru, Route& rd) {
  const bool raw = m.native.on && rawBlockKernels();
  const bool fused_gu = gate.ty == GgmlType::Q4_K && up.ty == GgmlType::Q4_K;
  const Route::Kind gu = fused_gu ? (raw ? Route::Kind::raw_q4k : Route::Kind::fused_q4k) : Route::Kind::dequant;
  rg = fileRoute(gu, m, gate, width, m.dim);
  ru = fileRoute(gu, m, up, width, m.dim);
  Route::Kind dk = Route::Kind::dequant;
  if (down.ty == GgmlType::Q4_K) dk = raw ? Route::Kind::raw_q4k : Route::Kind::fused_q4k;
  if (down.ty == GgmlType::Q6_K) dk = raw ? Route::Kind::raw_q6k : Route::Kind::fused_q6k;
  rd = fileRoute(dk, m, down, m.dim, width);
}

template <class R>
Route ilRoute(Route::Kind kind, const R& il) {
  return objectRoute(kind, &il, il.n, il.k);
}

// One SwiGLU of width hidden rows on the routes f.r[0] (gate), f.r[1] (up), f.r[2]
// (down): h = silu(g) * u row by row, then y = down(h) added into x, as
// x[i] = f.scale * y[i] + x[i] when f.scaled, else x[i] + y[i]. setup() runs first,
// in the same serial part, and sets the routes and the scale.
template <class Setup>
void swigluStep(par::Team& tm, StepFrame& f, std::size_t dim, std::size_t width, const float* xf, float* x,
                Setup&& setup) {
  const Route &rg = f.r[0], &ru = f.r[1], &rd = f.r[2];
  tm.serial([&] {
    setup();
    f.in.set(xf, dim);
    f.in.prepare(rg);
    f.in.prepare(ru);
  });
  tm.loop(rg.items(), [&](std::size_t s, std::size_t e) {
    rg.run(f.in, f.g, s, e);
    ru.run(f.in, f.u, s, e);
    // silu(g) a vector at a time (the same values), then times u.
    const std::size_t r0 = rg.rowOf(s), r1 = rg.rowOf(e);
    orv_silu_f32(f.g + r0, f.h + r0, r1 - r0);
    for (std::size_t r = r0; r < r1; ++r) f.h[r] = f.h[r] * f.u[r];
  });
  tm.serial([&] {
    f.mid.set(f.h, width);
    f.mid.prepare(rd);
  });
  tm.loop(rd.items(), [&](std::size_t s, std::size_t e) {
    rd.run(f.mid, f.y, s, e);
    const float scale = f.scale;
    if (f.scaled) {
      for (std::size_t i = rd.rowOf(s); i < rd.rowOf(e); ++i) x[i] = scale * f.y[i] + x[i];
    } else {
      for (std::size_t i = rd.rowOf(s); i < rd.rowOf(e); ++i) x[i] = x[i] + f.y[i];
    }
  });
}

// Runs body on a team with a frame for model m from the calling thread's arena.
template <class F>
void onTeam(const HybridModel& m, F&& body) {
  StepArena& arena = stepArena();
  StepArena::Scope scope(arena);
  StepFrame f = StepFrame::make(m, arena);
  par::team([&](par::Team& tm) { body(tm, f); });
}

// The chosen experts of one token in two loops (gate Q4_K, up Q4_K, down Q4_K or Q6_K;
// f.sel, f.wsel, f.nsel set): gate and up rows of every expert, then every expert's
// down rows mixed into x in selection order.
void moeBatchedStep(const HybridModel& m, par::Team& tm, StepFrame& f, std::size_t l, const float* xf, float* x) {
  const std::uint8_t* data = m.file->mapping().data();
  const bool raw = m.native.on && rawBlockKernels();
  const T ge = m.gate_exps[l], ue = m.up_exps[l], de = m.down_exps[l];
  const std::size_t dim = m.dim, M = m.moe;
  const std::size_t rb_g = quant::rowBytes(ge.ty, dim), rb_u = quant::rowBytes(ue.ty, dim),
                    rb_d = quant::rowBytes(de.ty, M);
  const bool q4 = de.ty == GgmlType::Q4_K;
  tm.serial([&] {
    f.in.set(xf, dim);
    quant::quantQ8(xf, dim, f.in.qq, f.in.qs, f.in.qsum);
  });
  const Act& a = f.in;
  tm.loop(f.nsel * M, [&](std::size_t s, std::size_t e) {
    float* g = threadFloats(ThreadSlot::gate, M);
    float* u = threadFloats(ThreadSlot::up, M);
    std::size_t r = s;
    while (r < e) {
      const std::size_t i = r / M, r0 = r - i * M, r1 = std::min(e - i * M, M);
      const std::uint64_t gb = ge.base + f.sel[i] * M * rb_g, ub = ue.base + f.sel[i] * M * rb_u;
      if (raw) {
        kernels::moe_gemv_q4k_raw(data + gb, a.qq, a.qs, a.qsum, g, dim, r0, r1);
        kernels::moe_gemv_q4k_raw(data + ub, a.qq, a.qs, a.qsum, u, dim, r0, r1);
      } else {
        for (std::size_t rr = r0; rr < r1; ++rr) {
          g[rr] = quant::dotQ4kQ8(data, gb + rr * rb_g, dim, a.qq, a.qs, a.qsum);
          u[rr] = quant::dotQ4kQ8(data, ub + rr * rb_u, dim, a.qq, a.qs, a.qsum);
        }
      }
      for (std::size_t rr = r0; rr < r1; ++rr) f.h[i * M + rr] = silu(g[rr]) * u[rr];
      r = i * M + r1;
    }
  });
  tm.serial([&] {
    for (std::size_t i = 0; i < f.nsel; ++i) {
      Act& ai = f.exp_act[i];
      quant::quantQ8(f.h + i * M, M, ai.qq, ai.qs, ai.qsum);
    }
  });
  tm.loop(dim, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = 0; i < f.nsel; ++i) {
      const std::uint64_t db = de.base + f.sel[i] * dim * rb_d;
      const Act& ai = f.exp_act[i];
      float* yi = f.ey + i * dim;
      if (raw) {
        if (q4) {
          kernels::moe_gemv_q4k_raw(data + db, ai.qq, ai.qs, ai.qsum, yi, M, s, e);
        } else {
          kernels::moe_gemv_q6k_raw(data + db, ai.qq, ai.qs, yi, M, s, e);
        }
      } else {
        for (std::size_t r = s; r < e; ++r)
          yi[r] = q4 ? quant::dotQ4kQ8(data, db + r * rb_d, M, ai.qq, ai.qs, ai.qsum)
                     : quant::dotQ6kQ8(data, db + r * rb_d, M, ai.qq, ai.qs);
      }
    }
    for (std::size_t r = s; r < e; ++r) {
      float acc = x[r];
      for (std::size_t i = 0; i < f.nsel; ++i) acc = f.wsel[i] * f.ey[i * dim + r] + acc;
      x[r] = acc;
    }
  });
}

// The first min(k, n) entries of the selection-sorted index list into idx (n entries
// of room); an equal probability never replaces the current best.
std::size_t topKInto(const float* p, std::size_t n, std::size_t k, std::size_t* idx) {
  for (std::size_t i = 0; i < n; ++i) idx[i] = i;
  k = std::min(k, n);
  for (std::size_t i = 0; i < k; ++i) {
    std::size_t best = i;
    for (std::size_t j = i + 1; j < n; ++j)
      if (p[idx[j]] > p[idx[best]]) best = j;
    std::swap(idx[best], idx[i]);
  }
  return k;
}

void moeStep(const HybridModel& m, par::Team& tm, StepFrame& f, std::size_t l, StepIn in, float* x) {
  const std::size_t dim = m.dim, n_exp = m.n_exp;
  const T ge = m.gate_exps[l], ue = m.up_exps[l], de = m.down_exps[l];
  const float* xf = in.in();
  tm.serial([&] {
    in.prologue(m);
    f.r[0] = f32Route(m.gate_inp[l].data(), n_exp, dim);
    f.in.set(xf, dim);
  });
  tm.loop(n_exp, [&](std::size_t s, std::size_t e) { f.r[0].run(f.in, f.logits, s, e); });
  tm.serial([&] {
    routerSoftmax(f.logits, n_exp, f.probs);
    std::size_t* idx = f.order;
    f.nsel = topKInto(f.probs, n_exp, m.top_k, idx);
    float wsum = 0.0f;
    for (std::size_t i = 0; i < f.nsel; ++i) wsum = wsum + f.probs[idx[i]];
    for (std::size_t i = 0; i < f.nsel; ++i) {
      f.sel[i] = idx[i];
      f.wsel[i] = f.probs[idx[i]] / wsum;
    }
  });
  if (ge.ty == GgmlType::Q4_K && ue.ty == GgmlType::Q4_K && (de.ty == GgmlType::Q4_K || de.ty == GgmlType::Q6_K)) {
    moeBatchedStep(m, tm, f, l, xf, x);
  } else {
    const std::size_t rb_g = quant::rowBytes(ge.ty, dim), rb_u = quant::rowBytes(ue.ty, dim),
                      rb_d = quant::rowBytes(de.ty, m.moe);
    for (std::size_t i = 0; i < f.nsel; ++i) {
      swigluStep(tm, f, dim, m.moe, xf, x, [&] {
        const std::uint64_t e = f.sel[i];
        quantFfnRoutes(m, T{ge.base + e * m.moe * rb_g, ge.ty}, T{ue.base + e * m.moe * rb_u, ue.ty},
                       T{de.base + e * dim * rb_d, de.ty}, m.moe, f.r[0], f.r[1], f.r[2]);
        f.scale = f.wsel[i];
        f.scaled = true;
      });
    }
  }
  if (m.moe_sh != 0) {
    using NP = NativePack;
    const NativePack& np = m.native;
    const bool packs = np.on && NP::at(np.gate_sh, l) && NP::at(np.up_sh, l) && NP::at(np.down_sh, l);
    swigluStep(tm, f, dim, m.moe_sh, xf, x, [&] {
      const float dg = quant::dot(m.gate_inp_shexp[l].data(), xf, dim);
      f.scale = static_cast<float>(1.0 / (1.0 + javamath::exp(-static_cast<double>(dg))));
      f.scaled = true;
      if (packs) {
        f.r[0] = packRoute(*NP::at(np.gate_sh, l));
        f.r[1] = packRoute(*NP::at(np.up_sh, l));
        f.r[2] = packRoute(*NP::at(np.down_sh, l));
      } else {
        quantFfnRoutes(m, m.gate_shexp[l], m.up_shexp[l], m.down_shexp[l], m.moe_sh, f.r[0], f.r[1], f.r[2]);
      }
    });
  }
}

}  // namespace

void routerSoftmax(const float* logits, std::size_t n, float* p) {
  if (n == 0) return;
  float mx = logits[0];
  for (std::size_t j = 1; j < n; ++j) mx = std::max(mx, logits[j]);
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double e = javamath::exp(static_cast<double>(logits[j] - mx));
    p[j] = static_cast<float>(e);
    s += e;
  }
  const float sf = static_cast<float>(s);
  for (std::size_t j = 0; j < n; ++j) p[j] = p[j] / sf;
}

std::vector<std::size_t> routerTopK(const float* p, std::size_t n, std::size_t k) {
  std::vector<std::size_t> idx = scratch<std::size_t>(n);
  idx.resize(topKInto(p, n, k, idx.data()));
  return idx;
}

void HybridModel::moeGemv(std::uint64_t base, GgmlType ty, std::size_t out_len, std::size_t in_len,
                          const std::int8_t* xq, const float* xs, const std::int32_t* xsum, float* out) const {
  const std::uint8_t* w = file->mapping().data() + base;
  if (ty == GgmlType::Q4_K) {
    par::run(out_len, [&](std::size_t s, std::size_t e) { kernels::q4k_gemv_fast_raw(w, xq, xs, xsum, out, in_len, s, e); });
  } else {
    par::run(out_len, [&](std::size_t s, std::size_t e) { kernels::q6k_gemv_fast_raw(w, xq, xs, out, in_len, s, e); });
  }
}

void ffnStep(const HybridModel& m, par::Team& tm, StepFrame& f, std::size_t l, StepIn in, float* x) {
  if (m.n_exp != 0) {
    moeStep(m, tm, f, l, in, x);
    return;
  }
  using NP = NativePack;
  const NativePack& np = m.native;
  const std::size_t dim = m.dim, ffn = m.ffn;
  // The routes depend on the model and the switches only; they are chosen in the first
  // serial part of the SwiGLU, after the input norm.
  auto routes = [&] {
    in.prologue(m);
    const kernels::Q4il *gi = NP::at(np.gate_il, l), *ui = NP::at(np.up_il, l), *d4 = NP::at(np.down_il, l);
    const kernels::Q6il* d6 = NP::at(np.down_il6, l);
    const kernels::PackedWeight *gp = NP::at(np.gate, l), *up = NP::at(np.up, l), *dp = NP::at(np.down, l);
    const T g = m.gate_ffn[l], u = m.up_ffn[l], d = m.down_ffn[l];
    // Down without packs: fused dots only for Q6_K rows.
    const Route dense_down =
        fileRoute(d.ty == GgmlType::Q6_K ? Route::Kind::fused_q6k : Route::Kind::dequant, m, d, dim, ffn);
    f.scale = 1.0f;
    f.scaled = false;
    if (np.on && q4ilEnabled() && gi && ui) {
      f.r[0] = ilRoute(Route::Kind::il4, *gi);
      f.r[1] = ilRoute(Route::Kind::il4, *ui);
      f.r[2] = d4 ? ilRoute(Route::Kind::il4, *d4) : d6 ? ilRoute(Route::Kind::il6, *d6) : dp ? packRoute(*dp) : dense_down;
    } else if (np.on && w4Enabled(W4Class::ffn) && rawBlockKernels()) {
      quantFfnRoutes(m, g, u, d, ffn, f.r[0], f.r[1], f.r[2]);
      f.scaled = true;  // x = 1 * y + x, as the direct path adds
    } else if (np.on && gp && up && dp) {
      f.r[0] = packRoute(*gp);
      f.r[1] = packRoute(*up);
      f.r[2] = packRoute(*dp);
    } else {
      const Route::Kind gu =
          g.ty == GgmlType::Q4_K && u.ty == GgmlType::Q4_K ? Route::Kind::fused_q4k : Route::Kind::dequant;
      f.r[0] = fileRoute(gu, m, g, ffn, dim);
      f.r[1] = fileRoute(gu, m, u, ffn, dim);
      f.r[2] = dense_down;
    }
  };
  swigluStep(tm, f, dim, ffn, in.in(), x, routes);
}

void HybridModel::quantFfnScaled(T gate, T up, T down, std::size_t width, float scale, const float* xf,
                                 float* x) const {
  onTeam(*this, [&](par::Team& tm, StepFrame& f) {
    swigluStep(tm, f, dim, width, xf, x, [&] {
      quantFfnRoutes(*this, gate, up, down, width, f.r[0], f.r[1], f.r[2]);
      f.scale = scale;
      f.scaled = true;
    });
  });
}

void HybridModel::q4ilFfnDecode(std::size_t l, const float* xf, float* x) const { denseFfn(l, xf, x); }
void HybridModel::nativeFfnDecode(std::size_t l, const float* xf, float* x) const { denseFfn(l, xf, x); }

void HybridModel::nativeSharedFfn(std::size_t l, const float* xf, float sg, float* x) const {
  using NP = NativePack;
  onTeam(*this, [&](par::Team& tm, StepFrame& f) {
    swigluStep(tm, f, dim, moe_sh, xf, x, [&] {
      f.r[0] = packRoute(*NP::at(native.gate_sh, l));
      f.r[1] = packRoute(*NP::at(native.up_sh, l));
      f.r[2] = packRoute(*NP::at(native.down_sh, l));
      f.scale = sg;
      f.scaled = true;
    });
  });
}

void HybridModel::denseFfn(std::size_t l, const float* xf, float* x) const {
  onTeam(*this, [&](par::Team& tm, StepFrame& f) { ffnStep(*this, tm, f, l, StepIn{xf}, x); });
}

void HybridModel::moeFfnBatched(std::size_t l, std::span<const std::size_t> experts, std::span<const float> w,
                                const float* xf, float* x) const {
  onTeam(*this, [&](par::Team& tm, StepFrame& f) {
    tm.serial([&] {
      f.nsel = experts.size();
      for (std::size_t i = 0; i < f.nsel; ++i) {
        f.sel[i] = experts[i];
        f.wsel[i] = w[i];
      }
    });
    moeBatchedStep(*this, tm, f, l, xf, x);
  });
}

void HybridModel::moeFfn(std::size_t l, const float* xf, float* x) const {
  onTeam(*this, [&](par::Team& tm, StepFrame& f) { moeStep(*this, tm, f, l, StepIn{xf}, x); });
}

}  // namespace engine::runner
