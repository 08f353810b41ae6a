// Single-token forward of a hybrid model and the projection dispatch.
#include <algorithm>
#include <cmath>
#include <new>

#include "engine/dense.h"
#include "engine/javamath.h"
#include "engine/quant.h"
#include "engine/runner/runner.h"
#include "engine/runner/internal.h"
#include "engine/runner/step.h"
#include "par.h"

namespace engine::runner {

using gguf::GgmlType;

float rmsInv(const float* x, std::size_t n, float eps) {
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double v = static_cast<double>(x[i]);
    ss += v * v;
  }
  return static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + static_cast<double>(eps)));
}

void rotateHalfHeads(float* v, std::size_t n_heads, std::size_t hd, std::size_t half, const float* c,
                     const float* s) {
  for (std::size_t h = 0; h < n_heads; ++h) {
    float* x = v + h * hd;
    for (std::size_t j = 0; j < half; ++j) {
      const float a = x[j], b = x[j + half];
      x[j] = a * c[j] - b * s[j];
      x[j + half] = a * s[j] + b * c[j];
    }
  }
}

float silu(float g) {
  double d = static_cast<double>(g);
  return static_cast<float>(d / (1.0 + javamath::exp(-d)));
}

void siluMul(const float* g, const float* u, float* out, std::size_t n) {
  constexpr std::size_t kRun = 64;
  double e[kRun];
  for (std::size_t i0 = 0; i0 < n; i0 += kRun) {
    const std::size_t len = std::min(kRun, n - i0);
    javamath::expNegs(g + i0, len, e);
    for (std::size_t i = 0; i < len; ++i) {
      const double d = static_cast<double>(g[i0 + i]);
      out[i0 + i] = static_cast<float>(d / (1.0 + e[i])) * u[i0 + i];
    }
  }
}

void HybridModel::rmsInto(float* out, const float* x, const float* w, std::size_t n) const {
  const float inv = rmsInv(x, n, eps);
  for (std::size_t i = 0; i < n; ++i) out[i] = (inv * x[i]) * w[i];
}

void HybridModel::embedRow(std::uint32_t id, float* out) const {
  // Read, not touched through the mapping: over a few hundred tokens such lookups would
  // bring most of the table into the resident set.
  const std::size_t rb = quant::rowBytes(embd.ty, dim);
  quant::dequantRowRead(*file, embd.ty, embd.base + static_cast<std::uint64_t>(id) * rb, dim, out);
}

HybridModel::QAct HybridModel::qactInit(const float* x, std::size_t n) {
  QAct qa;
  qa.x = x;
  qa.n = n;
  try {
    qa.xq.resize(n);
    qa.xs.resize(n / 256);
    qa.xsum.resize(n / 32);
  } catch (const std::bad_alloc&) {
    panic("OOM");
  }
  return qa;
}

void HybridModel::QAct::fill() {
  if (ready) return;
  quant::quantQ8(x, n, xq.data(), xs.data(), xsum.data());
  ready = true;
}

void HybridModel::QAct::deinit() {
  xq = {};
  xs = {};
  xsum = {};
  ready = false;
}

void HybridModel::matvecQ8(T t, std::size_t out_len, std::size_t in_len, const float* x, float* out) const {
  productOnPools(quantRowsRoute(*this, t, out_len, in_len), x, out);
}

void HybridModel::matvecQ8Dispatch(T t, std::size_t out_len, std::size_t in_len, const float* x,
                                   float* out) const {
  productOnPools(lmRoute(*this, t, out_len, in_len), x, out);
}

namespace {

// Every layer on one token as steps of team tm: x (its input row) becomes the final
// hidden state before the output norm; deepstack row l, when given, is added after
// layer l.
void layerSteps(const HybridModel& m, par::Team& tm, StepFrame& f, float* x, std::size_t pos, std::int32_t pt,
                std::int32_t ph, std::int32_t pw, std::span<const std::span<const float>> deepstack,
                HybridState& st) {
  for (std::size_t l = 0; l < m.layers; ++l) {
    const StepIn xn{x, m.attn_norm[l].data(), f.xn}, xf{x, m.ffn_norm[l].data(), f.xf};
    if (m.attn_layer[l]) {
      attnStep(m, tm, f, l, xn, pos, pt, ph, pw, st, x, true);
    } else {
      ssmStep(m, tm, f, l, xn, st, x, true);
    }
    ffnStep(m, tm, f, l, xf, x);
    if (l < deepstack.size()) {
      tm.serial([&] {
        const std::span<const float> ds = deepstack[l];
        for (std::size_t i = 0; i < m.dim; ++i) x[i] += ds[i];
      });
    }
  }
}

}  // namespace

// The whole token is one team: each layer's steps follow one another with a barrier
// between dependent parts, and the residual additions happen in the output loops.
void HybridModel::forwardHybridMm(float* x, std::size_t pos, std::int32_t pt, std::int32_t ph, std::int32_t pw,
                                  std::span<const std::span<const float>> deepstack, HybridState& st,
                                  float* logits) const {
  StepArena& arena = stepArena();
  StepArena::Scope scope(arena);
  StepFrame f = StepFrame::make(*this, arena);
  par::team([&](par::Team& tm) {
    layerSteps(*this, tm, f, x, pos, pt, ph, pw, deepstack, st);
    tm.serial([&] {
      rmsInto(f.xn, x, out_norm.data(), dim);
      f.r[0] = lmRoute(*this, output_t, vocab, dim);
    });
    productStep(tm, f.in, f.r[0], f.xn, logits);
  });
}

void HybridModel::forwardEmbedHiddenMm(float* x, std::size_t pos, std::int32_t pt, std::int32_t ph, std::int32_t pw,
                                       std::span<const std::span<const float>> deepstack, HybridState& st,
                                       float* out) const {
  StepArena& arena = stepArena();
  StepArena::Scope scope(arena);
  StepFrame f = StepFrame::make(*this, arena);
  par::team([&](par::Team& tm) { layerSteps(*this, tm, f, x, pos, pt, ph, pw, deepstack, st); });
  rmsInto(out, x, out_norm.data(), dim);
}

}  // namespace engine::runner
