// The arithmetic pieces of the Gemma4 layer step: norms, rotary embedding, GELU, the
// f32 product over a raw tensor and attention over the key/value cache.
#include <cmath>

#include "engine/gemma4/fwd.h"
#include "engine/quant.h"
#include "kernels.h"
#include "par.h"

namespace engine::gemma4_dense {

namespace {

float rmsInv(const float* x, std::size_t n, float eps) {
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  return static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + static_cast<double>(eps)));
}

}  // namespace

void rmsInto(float* out, const float* x, std::size_t n, std::span<const float> w, float eps) {
  const float inv = rmsInv(x, n, eps);
  if (w.empty()) {
    for (std::size_t i = 0; i < n; ++i) out[i] = inv * x[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = (inv * x[i]) * w[i];
  }
}

void rmsSelfWeighted(float* v, std::size_t n, std::span<const float> w, float eps) { rmsInto(v, v, n, w, eps); }

void rmsSelfUnweighted(float* v, std::size_t n, float eps) { rmsInto(v, v, n, {}, eps); }

void ropeHead(float* v, std::size_t hd, std::size_t pos, float theta, std::span<const float> factors) {
  const std::size_t half = hd / 2;
  const float p = static_cast<float>(pos);
  for (std::size_t i = 0; i < half; ++i) {
    float e = static_cast<float>(
        std::pow(static_cast<double>(theta), static_cast<double>(i) * -2.0 / static_cast<double>(hd)));
    if (!factors.empty()) e = e / factors[i];
    const float angle = e * p;
    const float s = std::sin(angle), c = std::cos(angle);
    const float a = v[i], b = v[i + half];
    v[i] = a * c - b * s;
    v[i + half] = a * s + b * c;
  }
}

float geluTanh(float x) {
  const float u = (x + x * (x * (x * 0.044715f))) * 0.7978846f;
  return (0.5f * x) * (1.0f + std::tanh(u));
}

void parMatvec(std::span<const std::uint8_t> data, T w, std::size_t out_len, std::size_t in_len, const float* x,
               float* y, ChunkRows& rows) {
  const std::size_t row_bytes = quant::rowBytes(w.ty, in_len);
  rows.rewind();
  par::run(out_len, [&](std::size_t rs, std::size_t re) {
    float* row = rows.claim();
    for (std::size_t r = rs; r < re; ++r) {
      quant::dequantRow(data.data(), w.ty, w.base + r * row_bytes, in_len, row);
      y[r] = quant::dot(row, x, in_len);
    }
  });
}

void Fwd::gemvSerial(const PackedWeight& pack, float* out) const {
  pack.gemv_rows(qa.q.data(), qa.s.data(), out, 0, pack.n);
}

void Fwd::attnOver(KvCache& cache, const Layer& L, std::size_t start, std::size_t n_pos) {
  const std::size_t hd = L.hd, kvd = L.kvh * hd, g = m->heads / L.kvh, src = L.kv_src;
  const bool kf16 = !cache.kh[src].empty(), vf16 = !cache.vh[src].empty();
  const bool fast = kernels::nativeTier() >= 2;
  cache.scores.rewind();
  par::run_coarse(m->heads, [&](std::size_t hs, std::size_t he) {
    float* sc = cache.scores.claim();
    for (std::size_t h = hs; h < he; ++h) {
      const float* qh = q.data() + h * hd;
      const std::size_t d = h / g;
      for (std::size_t p = 0; p < n_pos; ++p) {
        const std::size_t off = (start + p) * kvd + d * hd;
        if (!kf16) {
          sc[p] = quant::dot(qh, cache.k[src].data() + off, hd);
        } else if (fast) {
          sc[p] = kernels::attn_dot_f16({qh, hd}, {cache.kh[src].data() + off, hd});
        } else {
          const std::uint16_t* kk = cache.kh[src].data() + off;
          float s = 0.0f;
          for (std::size_t i = 0; i < hd; ++i) s += qh[i] * quant::f16ToF32(kk[i]);
          sc[p] = s;
        }
      }
      float mx = -3.4028235e38f;
      for (std::size_t p = 0; p < n_pos; ++p) mx = sc[p] > mx ? sc[p] : mx;
      float sum = 0.0f;
      for (std::size_t p = 0; p < n_pos; ++p) {
        sc[p] = std::exp(sc[p] - mx);
        sum += sc[p];
      }
      float* out = attn.data() + h * hd;
      for (std::size_t i = 0; i < hd; ++i) out[i] = 0.0f;
      for (std::size_t p = 0; p < n_pos; ++p) {
        const float wgt = sc[p] / sum;
        const std::size_t off = (start + p) * kvd + d * hd;
        if (!vf16) {
          const float* vv = cache.v[src].data() + off;
          for (std::size_t i = 0; i < hd; ++i) out[i] += wgt * vv[i];
        } else if (fast) {
          kernels::attn_axpy_f16({out, hd}, {cache.vh[src].data() + off, hd}, wgt);
        } else {
          const std::uint16_t* vv = cache.vh[src].data() + off;
          for (std::size_t i = 0; i < hd; ++i) out[i] += wgt * quant::f16ToF32(vv[i]);
        }
      }
    }
  });
}

}  // namespace engine::gemma4_dense
