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
#include "kernels.h"
#include "par.h"

namespace engine::runner {

using gguf::GgmlType;

namespace {

// h[r] = silu(gate row r . xf) * (up row r . xf) for the width hidden rows: fused
// Q4_K dots on the shared q8 input when a is given, else dequantised rows.
void hiddenRows(const std::uint8_t* data, T gate, T up, std::size_t width, std::size_t dim, const float* xf,
                const Q8Buf* a, float* h) {
  const std::size_t rb_g = quant::rowBytes(gate.ty, dim), rb_u = quant::rowBytes(up.ty, dim);
  par::run(width, [&](std::size_t s, std::size_t e) {
    std::vector<float> row;
    if (!a) row = scratch<float>(dim);
    for (std::size_t r = s; r < e; ++r) {
      float gv, uv;
      if (a) {
        gv = quant::dotQ4kQ8(data, gate.base + r * rb_g, dim, a->q.data(), a->s.data(), a->sum.data());
        uv = quant::dotQ4kQ8(data, up.base + r * rb_u, dim, a->q.data(), a->s.data(), a->sum.data());
      } else {
        quant::dequantRow(data, gate.ty, gate.base + r * rb_g, dim, row.data());
        gv = quant::dot(row.data(), xf, dim);
        quant::dequantRow(data, up.ty, up.base + r * rb_u, dim, row.data());
        uv = quant::dot(row.data(), xf, dim);
      }
      h[r] = silu(gv) * uv;
    }
  });
}

// out_len rows of t (in_len columns) dotted with the dequantised rows.
void dequantRows(const std::uint8_t* data, T t, std::size_t out_len, std::size_t in_len, const float* v, float* y) {
  const std::size_t rb = quant::rowBytes(t.ty, in_len);
  par::run(out_len, [&](std::size_t s, std::size_t e) {
    std::vector<float> row = scratch<float>(in_len);
    for (std::size_t r = s; r < e; ++r) {
      quant::dequantRow(data, t.ty, t.base + r * rb, in_len, row.data());
      y[r] = quant::dot(row.data(), v, in_len);
    }
  });
}

// out_len rows of a Q4_K or Q6_K tensor against a q8 activation, one fused dot per row.
void fusedRows(const std::uint8_t* data, T t, std::size_t out_len, std::size_t in_len, const Q8Buf& a, float* y) {
  const std::size_t rb = quant::rowBytes(t.ty, in_len);
  const bool q4 = t.ty == GgmlType::Q4_K;
  par::run(out_len, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r)
      y[r] = q4 ? quant::dotQ4kQ8(data, t.base + r * rb, in_len, a.q.data(), a.s.data(), a.sum.data())
                : quant::dotQ6kQ8(data, t.base + r * rb, in_len, a.q.data(), a.s.data());
  });
}

// The dense down product without packs: fused only for Q6_K.
void denseDown(const std::uint8_t* data, T down, std::size_t dim, std::size_t width, const float* h, float* y) {
  if (down.ty == GgmlType::Q6_K) {
    Q8Buf hb(h, width);
    fusedRows(data, down, dim, width, hb, y);
  } else {
    dequantRows(data, down, dim, width, h, y);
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
  for (std::size_t i = 0; i < n; ++i) idx[i] = i;
  k = std::min(k, n);
  for (std::size_t i = 0; i < k; ++i) {
    std::size_t best = i;
    for (std::size_t j = i + 1; j < n; ++j)
      if (p[idx[j]] > p[idx[best]]) best = j;
    std::swap(idx[best], idx[i]);
  }
  idx.resize(k);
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

void HybridModel::quantFfnScaled(T gate, T up, T down, std::size_t width, float scale, const float* xf,
                                 float* x) const {
  const std::uint8_t* data = file->mapping().data();
  const bool raw = native.on && rawBlockKernels();
  const bool fused_gu = gate.ty == GgmlType::Q4_K && up.ty == GgmlType::Q4_K;
  std::vector<float> h = scratch<float>(width);
  std::optional<Q8Buf> a;
  if (fused_gu) a.emplace(xf, dim);
  if (fused_gu && raw) {
    std::vector<float> g = scratch<float>(width), u = scratch<float>(width);
    moeGemv(gate.base, GgmlType::Q4_K, width, dim, a->q.data(), a->s.data(), a->sum.data(), g.data());
    moeGemv(up.base, GgmlType::Q4_K, width, dim, a->q.data(), a->s.data(), a->sum.data(), u.data());
    for (std::size_t r = 0; r < width; ++r) h[r] = silu(g[r]) * u[r];
  } else {
    hiddenRows(data, gate, up, width, dim, xf, a ? &*a : nullptr, h.data());
  }
  std::vector<float> y = scratch<float>(dim);
  if (down.ty == GgmlType::Q4_K || down.ty == GgmlType::Q6_K) {
    Q8Buf hb(h.data(), width);
    if (raw) {
      moeGemv(down.base, down.ty, dim, width, hb.q.data(), hb.s.data(), hb.sum.data(), y.data());
    } else {
      fusedRows(data, down, dim, width, hb, y.data());
    }
  } else {
    dequantRows(data, down, dim, width, h.data(), y.data());
  }
  for (std::size_t i = 0; i < dim; ++i) x[i] = scale * y[i] + x[i];
}

void HybridModel::q4ilFfnDecode(std::size_t l, const float* xf, float* x) const {
  using NP = NativePack;
  const kernels::Q4il& gi = *NP::at(native.gate_il, l);
  const kernels::Q4il& ui = *NP::at(native.up_il, l);
  Q8Buf a(xf, dim);
  std::vector<float> g = scratch<float>(ffn), u = scratch<float>(ffn), h = scratch<float>(ffn),
                     y = scratch<float>(dim);
  q4ilProj(gi, a.q.data(), a.s.data(), a.sum.data(), g.data());
  q4ilProj(ui, a.q.data(), a.s.data(), a.sum.data(), u.data());
  for (std::size_t r = 0; r < ffn; ++r) h[r] = silu(g[r]) * u[r];
  const kernels::Q4il* d4 = NP::at(native.down_il, l);
  const kernels::Q6il* d6 = NP::at(native.down_il6, l);
  if (d4 || d6) {
    Q8Buf hb(h.data(), ffn);
    if (d4) {
      q4ilProj(*d4, hb.q.data(), hb.s.data(), hb.sum.data(), y.data());
    } else {
      q6ilProj(*d6, hb.q.data(), hb.s.data(), y.data());
    }
  } else if (const kernels::PackedWeight* dp = NP::at(native.down, l)) {
    nativeProj(*dp, h.data(), y.data());
  } else {
    denseDown(file->mapping().data(), down_ffn[l], dim, ffn, h.data(), y.data());
  }
  for (std::size_t i = 0; i < dim; ++i) x[i] += y[i];
}

void HybridModel::nativeFfnDecode(std::size_t l, const float* xf, float* x) const {
  using NP = NativePack;
  std::vector<float> g = scratch<float>(ffn), u = scratch<float>(ffn), y = scratch<float>(dim);
  nativeProj(*NP::at(native.gate, l), xf, g.data());
  nativeProj(*NP::at(native.up, l), xf, u.data());
  for (std::size_t r = 0; r < ffn; ++r) g[r] = silu(g[r]) * u[r];
  nativeProj(*NP::at(native.down, l), g.data(), y.data());
  for (std::size_t i = 0; i < dim; ++i) x[i] += y[i];
}

void HybridModel::nativeSharedFfn(std::size_t l, const float* xf, float sg, float* x) const {
  using NP = NativePack;
  std::vector<float> g = scratch<float>(moe_sh), u = scratch<float>(moe_sh), y = scratch<float>(dim);
  nativeProj(*NP::at(native.gate_sh, l), xf, g.data());
  nativeProj(*NP::at(native.up_sh, l), xf, u.data());
  for (std::size_t r = 0; r < moe_sh; ++r) g[r] = silu(g[r]) * u[r];
  nativeProj(*NP::at(native.down_sh, l), g.data(), y.data());
  for (std::size_t i = 0; i < dim; ++i) x[i] = sg * y[i] + x[i];
}

void HybridModel::denseFfn(std::size_t l, const float* xf, float* x) const {
  if (n_exp != 0) {
    moeFfn(l, xf, x);
    return;
  }
  using NP = NativePack;
  if (native.on) {
    if (q4ilEnabled() && NP::at(native.gate_il, l) && NP::at(native.up_il, l)) {
      q4ilFfnDecode(l, xf, x);
      return;
    }
    if (w4Enabled(W4Class::ffn) && rawBlockKernels()) {
      quantFfnScaled(gate_ffn[l], up_ffn[l], down_ffn[l], ffn, 1.0f, xf, x);
      return;
    }
    // A layer whose widths the int8 packs cannot hold takes the quantised rows below.
    if (NP::at(native.gate, l) && NP::at(native.up, l) && NP::at(native.down, l)) {
      nativeFfnDecode(l, xf, x);
      return;
    }
  }
  const std::uint8_t* data = file->mapping().data();
  const T g = gate_ffn[l], u = up_ffn[l], d = down_ffn[l];
  std::optional<Q8Buf> a;
  if (g.ty == GgmlType::Q4_K && u.ty == GgmlType::Q4_K) a.emplace(xf, dim);
  std::vector<float> h = scratch<float>(ffn), y = scratch<float>(dim);
  hiddenRows(data, g, u, ffn, dim, xf, a ? &*a : nullptr, h.data());
  denseDown(data, d, dim, ffn, h.data(), y.data());
  for (std::size_t i = 0; i < dim; ++i) x[i] += y[i];
}

void HybridModel::moeFfnBatched(std::size_t l, std::span<const std::size_t> experts, std::span<const float> w,
                                const float* xf, float* x) const {
  const std::uint8_t* data = file->mapping().data();
  const bool raw = native.on && rawBlockKernels();
  const T ge = gate_exps[l], ue = up_exps[l], de = down_exps[l];
  const std::size_t k = experts.size(), M = moe;
  const std::size_t rb_g = quant::rowBytes(ge.ty, dim), rb_u = quant::rowBytes(ue.ty, dim),
                    rb_d = quant::rowBytes(de.ty, M);
  Q8Buf a(xf, dim);
  std::vector<float> act = scratch<float>(k * M);
  par::run(k * M, [&](std::size_t s, std::size_t e) {
    std::vector<float> g = scratch<float>(M), u = scratch<float>(M);
    std::size_t r = s;
    while (r < e) {
      const std::size_t i = r / M, r0 = r - i * M, r1 = std::min(e - i * M, M);
      const std::uint64_t gb = ge.base + experts[i] * M * rb_g, ub = ue.base + experts[i] * M * rb_u;
      if (raw) {
        kernels::moe_gemv_q4k_raw(data + gb, a.q.data(), a.s.data(), a.sum.data(), g.data(), dim, r0, r1);
        kernels::moe_gemv_q4k_raw(data + ub, a.q.data(), a.s.data(), a.sum.data(), u.data(), dim, r0, r1);
      } else {
        for (std::size_t rr = r0; rr < r1; ++rr) {
          g[rr] = quant::dotQ4kQ8(data, gb + rr * rb_g, dim, a.q.data(), a.s.data(), a.sum.data());
          u[rr] = quant::dotQ4kQ8(data, ub + rr * rb_u, dim, a.q.data(), a.s.data(), a.sum.data());
        }
      }
      for (std::size_t rr = r0; rr < r1; ++rr) act[i * M + rr] = silu(g[rr]) * u[rr];
      r = i * M + r1;
    }
  });
  std::vector<std::int8_t> aq = scratch<std::int8_t>(k * M);
  std::vector<float> as = scratch<float>(k * M / 256);
  std::vector<std::int32_t> asum = scratch<std::int32_t>(k * M / 32);
  for (std::size_t i = 0; i < k; ++i)
    quant::quantQ8(act.data() + i * M, M, aq.data() + i * M, as.data() + i * M / 256, asum.data() + i * M / 32);
  std::vector<float> y = scratch<float>(k * dim);
  const bool q4 = de.ty == GgmlType::Q4_K;
  par::run(dim, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint64_t db = de.base + experts[i] * dim * rb_d;
      const std::int8_t* q = aq.data() + i * M;
      const float* sc = as.data() + i * M / 256;
      const std::int32_t* su = asum.data() + i * M / 32;
      float* yi = y.data() + i * dim;
      if (raw) {
        if (q4) {
          kernels::moe_gemv_q4k_raw(data + db, q, sc, su, yi, M, s, e);
        } else {
          kernels::moe_gemv_q6k_raw(data + db, q, sc, yi, M, s, e);
        }
      } else {
        for (std::size_t r = s; r < e; ++r)
          yi[r] = q4 ? quant::dotQ4kQ8(data, db + r * rb_d, M, q, sc, su) : quant::dotQ6kQ8(data, db + r * rb_d, M, q, sc);
      }
    }
    for (std::size_t r = s; r < e; ++r) {
      float acc = x[r];
      for (std::size_t i = 0; i < k; ++i) acc = w[i] * y[i * dim + r] + acc;
      x[r] = acc;
    }
  });
}

void HybridModel::moeFfn(std::size_t l, const float* xf, float* x) const {
  std::vector<float> logits = scratch<float>(n_exp), p = scratch<float>(n_exp);
  dense::DenseModel::matvecF32(gate_inp[l].data(), n_exp, dim, xf, logits.data());
  routerSoftmax(logits.data(), n_exp, p.data());
  const std::vector<std::size_t> sel = routerTopK(p.data(), n_exp, top_k);
  float wsum = 0.0f;
  for (std::size_t e : sel) wsum = wsum + p[e];
  std::vector<float> w = scratch<float>(sel.size());
  for (std::size_t i = 0; i < sel.size(); ++i) w[i] = p[sel[i]] / wsum;

  const T ge = gate_exps[l], ue = up_exps[l], de = down_exps[l];
  if (ge.ty == GgmlType::Q4_K && ue.ty == GgmlType::Q4_K && (de.ty == GgmlType::Q4_K || de.ty == GgmlType::Q6_K)) {
    moeFfnBatched(l, sel, w, xf, x);
  } else {
    const std::size_t rb_g = quant::rowBytes(ge.ty, dim), rb_u = quant::rowBytes(ue.ty, dim),
                      rb_d = quant::rowBytes(de.ty, moe);
    for (std::size_t i = 0; i < sel.size(); ++i) {
      const std::uint64_t e = sel[i];
      quantFfnScaled(T{ge.base + e * moe * rb_g, ge.ty}, T{ue.base + e * moe * rb_u, ue.ty},
                     T{de.base + e * dim * rb_d, de.ty}, moe, w[i], xf, x);
    }
  }

  if (moe_sh != 0) {
    const float dg = quant::dot(gate_inp_shexp[l].data(), xf, dim);
    const float sg = static_cast<float>(1.0 / (1.0 + javamath::exp(-static_cast<double>(dg))));
    using NP = NativePack;
    if (native.on && NP::at(native.gate_sh, l) && NP::at(native.up_sh, l) && NP::at(native.down_sh, l)) {
      nativeSharedFfn(l, xf, sg, x);
    } else {
      quantFfnScaled(gate_shexp[l], up_shexp[l], down_shexp[l], moe_sh, sg, xf, x);
    }
  }
}

}  // namespace engine::runner
