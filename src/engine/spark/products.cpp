// Spark weight products and the element-wise helpers of the step.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "engine/quant.h"
#include "engine/spark/engine.h"
#include "kernels.h"
#include "par.h"

namespace engine::spark {

using gguf::GgmlType;

void rmsNormInto(float* out, const float* x, const float* w, std::size_t n) {
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  const float inv = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + static_cast<double>(kEps)));
  for (std::size_t i = 0; i < n; ++i) out[i] = (inv * x[i]) * w[i];
}

void rmsNormRows(float* out, const float* x, std::size_t rows, const float* w, std::size_t n) {
  if (kernels::nativeTier() == 0) {
    for (std::size_t r = 0; r < rows; ++r) rmsNormInto(out + r * n, x + r * n, w, n);
    return;
  }
  for (std::size_t r = 0; r < rows; r += 8)
    kernels::rms_rows_f32(out + r * n, x + r * n, n, std::min<std::size_t>(8, rows - r), {w, n}, kEps);
}

void rmsNormRowsPar(const float* in, const float* w, float* out, std::size_t rows, std::size_t dim) {
  par::run(rows, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r) rmsNormInto(out + r * dim, in + r * dim, w, dim);
  });
}

float geluTanh(float x) { return 0.5f * x * (1.0f + std::tanh(0.7978845834f * (x + 0.044715f * x * x * x))); }

void geluMulRow(float* gate, const float* up, std::size_t n) {
  if (kernels::nativeTier() > 0) return kernels::gelu_tanh_mul(gate, up, n);
  for (std::size_t i = 0; i < n; ++i) gate[i] = geluTanh(gate[i]) * up[i];
}

void geluMulPar(float* gate, const float* up, std::size_t n) {
  par::run(n, [&](std::size_t s, std::size_t e) { geluMulRow(gate + s, up + s, e - s); });
}

Status matvecDeq(const Model& m, const gguf::TensorEntry* t, const float* x, float* out) {
  if (!t) return fail(Err::MissingTensor);
  const std::size_t in = t->dims.empty() ? 0 : t->dims[0], rows = t->rows();
  const std::uint8_t* w = m.bytes() + m.absOf(*t);
  const bool fast = (t->ty == GgmlType::Q8_0 || t->ty == GgmlType::Q4_K || t->ty == GgmlType::Q6_K) && in != 0 &&
                    in % 256 == 0;
  if (fast) {
    Q8Act a;
    quant::quantQ8(x, in, a.q, a.s, a.sum);
    par::run(rows, [&](std::size_t s, std::size_t e) {
      switch (t->ty) {
        case GgmlType::Q8_0: kernels::q80_gemv_fast_raw(w, a.q, a.s, out, in, s, e); break;
        case GgmlType::Q4_K: kernels::q4k_gemv_fast_raw(w, a.q, a.s, a.sum, out, in, s, e); break;
        default: kernels::q6k_gemv_fast_raw(w, a.q, a.s, out, in, s, e); break;
      }
    });
    return {};
  }
  const std::size_t rb = quant::rowBytes(t->ty, in);
  par::run(rows, [&](std::size_t s, std::size_t e) {
    float row[kMaxIn];
    for (std::size_t r = s; r < e; ++r) {
      quant::dequantRow(w, t->ty, r * rb, in, row);
      double acc = 0.0;
      for (std::size_t i = 0; i < in; ++i) acc += static_cast<double>(row[i]) * static_cast<double>(x[i]);
      out[r] = static_cast<float>(acc);
    }
  });
  return {};
}

void gemvPackedQ(const PackedWeight& p, const std::int8_t* xq, const float* xs, float* out) {
  par::run(p.n, [&](std::size_t s, std::size_t e) { p.gemv_rows(xq, xs, out, s, e); });
}

namespace {

// Groups [s, e) of a decode form on the calling thread.
void ilGroups(const IlPack& p, const std::int8_t* xq, const float* xs, const std::int32_t* xsum, float* out,
              std::size_t s, std::size_t e) {
  if (const auto* f = std::get_if<FileRows>(&p.p)) {
    if (f->ty == GgmlType::Q4_K) kernels::q4k_gemv_fast_raw(f->w, xq, xs, xsum, out, f->k, 4 * s, 4 * e);
    else kernels::q6k_gemv_fast_raw(f->w, xq, xs, out, f->k, 4 * s, 4 * e);
  } else if (const auto* q4 = std::get_if<kernels::Q4il>(&p.p)) {
    q4->gemv(xq, xs, xsum, out, s, e);
  } else {
    std::get<kernels::Q6il>(p.p).gemv(xq, xs, out, s, e);
  }
}

// f(s, e) over [0, n) in runs of `run` items that the pool's workers claim as they come
// free (inline below 64 items, like par::run): a worker slowed by other load on its core
// takes fewer runs. Which thread computes an item never changes its bits.
template <class F>
void claimRuns(std::size_t n, std::size_t run, F&& f) {
  if (n < 64) return f(0, n);
  std::atomic<std::size_t> next{0};
  par::run_coarse(par::num_threads(), [&](std::size_t, std::size_t) {
    for (std::size_t i = next.fetch_add(run); i < n; i = next.fetch_add(run)) f(i, std::min(n, i + run));
  });
}

// Runs of groups of four rows of about 320 KiB of weights, at least one group: a longer
// stretch per claim streams faster (48 KiB runs decoded 20 % slower than 128 KiB ones,
// 320 KiB 7 % faster, 1 MiB slower again, where the last runs leave workers idle).
std::size_t groupRun(const IlPack& p) {
  return std::max<std::size_t>(1, (std::size_t{320} << 10) / std::max<std::size_t>(1, p.groupBytes()));
}

}  // namespace

void gemvIlQ(const IlPack& p, const std::int8_t* xq, const float* xs, const std::int32_t* xsum, float* out) {
  claimRuns(p.n() / 4, groupRun(p), [&](std::size_t s, std::size_t e) { ilGroups(p, xq, xs, xsum, out, s, e); });
}

void gemvIlQ2(const IlPack& a, float* out_a, const IlPack& b, float* out_b, const std::int8_t* xq, const float* xs,
              const std::int32_t* xsum) {
  // One pool loop over the groups of a followed by those of b: one wait instead of two.
  const std::size_t ga = a.n() / 4;
  claimRuns(ga + b.n() / 4, groupRun(a), [&](std::size_t s, std::size_t e) {
    if (s < ga) ilGroups(a, xq, xs, xsum, out_a, s, std::min(e, ga));
    if (e > ga) ilGroups(b, xq, xs, xsum, out_b, std::max(s, ga) - ga, e - ga);
  });
}

void gemvIlQ2Gelu(const IlPack& gate, float* out_gate, const IlPack& up, float* out_up, const std::int8_t* xq,
                  const float* xs, const std::int32_t* xsum) {
  if (gate.n() != up.n()) {
    gemvIlQ2(gate, out_gate, up, out_up, xq, xs, xsum);
    geluMulPar(out_gate, out_up, gate.n());
    return;
  }
  // A run takes the same groups of both copies, so its GELU values are ready at its end:
  // no pool loop of their own.
  claimRuns(gate.n() / 4, std::max<std::size_t>(1, groupRun(gate) / 2), [&](std::size_t s, std::size_t e) {
    ilGroups(gate, xq, xs, xsum, out_gate, s, e);
    ilGroups(up, xq, xs, xsum, out_up, s, e);
    geluMulRow(out_gate + 4 * s, out_up + 4 * s, 4 * (e - s));
  });
}

Status matvecIl(const Model& m, const IlPack* il, const PackedWeight* pack, const gguf::TensorEntry* raw,
                const float* x, float* out) {
  if (il && !m.force_int8_decode) {
    Q8Act a;
    quant::quantQ8(x, il->k(), a.q, a.s, a.sum);
    gemvIlQ(*il, a.q, a.s, a.sum, out);
    return {};
  }
  if (pack) {
    Q8Act a;
    kernels::quant_row_q8(x, pack->k, a.q, a.s);
    gemvPackedQ(*pack, a.q, a.s, out);
    return {};
  }
  return matvecDeq(m, raw, x, out);
}

}  // namespace engine::spark
