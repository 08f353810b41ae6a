// Single-token forward of a hybrid model and the projection dispatch.
#include <cmath>
#include <new>

#include "engine/dense.h"
#include "engine/javamath.h"
#include "engine/quant.h"
#include "engine/runner/runner.h"
#include "engine/runner/internal.h"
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

float silu(float g) {
  double d = static_cast<double>(g);
  return static_cast<float>(d / (1.0 + javamath::exp(-d)));
}

void HybridModel::rmsInto(float* out, const float* x, const float* w, std::size_t n) const {
  const float inv = rmsInv(x, n, eps);
  for (std::size_t i = 0; i < n; ++i) out[i] = (inv * x[i]) * w[i];
}

void HybridModel::embedRow(std::uint32_t id, float* out) const {
  const std::size_t rb = quant::rowBytes(embd.ty, dim);
  quant::dequantRow(file->mapping().data(), embd.ty, embd.base + static_cast<std::size_t>(id) * rb, dim, out);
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
  const std::uint8_t* data = file->mapping().data();
  const std::size_t rb = quant::rowBytes(t.ty, in_len);
  if (t.ty == GgmlType::Q4_K || t.ty == GgmlType::Q6_K) {
    std::vector<std::int8_t> xq = scratch<std::int8_t>(in_len);
    std::vector<float> xs = scratch<float>(in_len / 256);
    std::vector<std::int32_t> xsum = scratch<std::int32_t>(in_len / 32);
    quant::quantQ8(x, in_len, xq.data(), xs.data(), xsum.data());
    const bool q4 = t.ty == GgmlType::Q4_K;
    par::run(out_len, [&](std::size_t s, std::size_t e) {
      for (std::size_t r = s; r < e; ++r) {
        const std::size_t off = t.base + r * rb;
        out[r] = q4 ? quant::dotQ4kQ8(data, off, in_len, xq.data(), xs.data(), xsum.data())
                    : quant::dotQ6kQ8(data, off, in_len, xq.data(), xs.data());
      }
    });
    return;
  }
  par::run(out_len, [&](std::size_t s, std::size_t e) {
    std::vector<float> row = scratch<float>(in_len);
    for (std::size_t r = s; r < e; ++r) {
      quant::dequantRow(data, t.ty, t.base + r * rb, in_len, row.data());
      out[r] = quant::dot(row.data(), x, in_len);
    }
  });
}

void HybridModel::matvecQ8Dispatch(T t, std::size_t out_len, std::size_t in_len, const float* x,
                                   float* out) const {
  if (native.on) {
    if (native.lm_il6 && native.lm_il6->n == out_len && native.lm_il6->k == in_len) {
      q6ilMatvec(*native.lm_il6, x, out);
      return;
    }
    if (w4Enabled(W4Class::lm) && directQuantMatvec(t, out_len, in_len, x, nullptr, out)) return;
    if (native.lm && native.lm->n == out_len && native.lm->k == in_len) {
      nativeProj(*native.lm, x, out);
      return;
    }
    if (directQuantMatvec(t, out_len, in_len, x, nullptr, out)) return;
  }
  matvecQ8(t, out_len, in_len, x, out);
}

HybridModel::TokenRows HybridModel::tokenRows() const {
  return TokenRows{scratch<float>(dim), scratch<float>(dim), scratch<float>(dim)};
}

void HybridModel::forwardLayersMm(float* x, std::size_t pos, std::int32_t pt, std::int32_t ph, std::int32_t pw,
                                  std::span<const std::span<const float>> deepstack, HybridState& st,
                                  TokenRows& r) const {
  float* xn = r.xn.data();
  float* y = r.y.data();
  float* xf = r.xf.data();
  for (std::size_t l = 0; l < layers; ++l) {
    rmsInto(xn, x, attn_norm[l].data(), dim);
    if (attn_layer[l]) {
      attnHybridMm(l, xn, pos, pt, ph, pw, st, y);
    } else {
      ssmHybrid(l, xn, st, y);
    }
    for (std::size_t i = 0; i < dim; ++i) x[i] += y[i];
    rmsInto(xf, x, ffn_norm[l].data(), dim);
    denseFfn(l, xf, x);
    if (l < deepstack.size()) {
      const std::span<const float> ds = deepstack[l];
      for (std::size_t i = 0; i < dim; ++i) x[i] += ds[i];
    }
  }
}

void HybridModel::forwardHybridMm(float* x, std::size_t pos, std::int32_t pt, std::int32_t ph, std::int32_t pw,
                                  std::span<const std::span<const float>> deepstack, HybridState& st,
                                  float* logits) const {
  TokenRows r = tokenRows();
  forwardLayersMm(x, pos, pt, ph, pw, deepstack, st, r);
  rmsInto(r.xn.data(), x, out_norm.data(), dim);
  matvecQ8Dispatch(output_t, vocab, dim, r.xn.data(), logits);
}

void HybridModel::forwardEmbedHiddenMm(float* x, std::size_t pos, std::int32_t pt, std::int32_t ph, std::int32_t pw,
                                       std::span<const std::span<const float>> deepstack, HybridState& st,
                                       TokenRows& r, float* out) const {
  forwardLayersMm(x, pos, pt, ph, pw, deepstack, st, r);
  rmsInto(out, x, out_norm.data(), dim);
}

}  // namespace engine::runner
