// Gated delta-net layer of a hybrid model for one token: projections, the
// convolution ring with SiLU, q/k L2 norms, the gated delta rule on each value
// head's state matrix, the gated RMS norm and the output projection.
#include <cmath>
#include <cstring>

#include "engine/dense.h"
#include "engine/javamath.h"
#include "engine/runner/runner.h"
#include "engine/runner/internal.h"
#include "i8mm.h"

namespace engine::runner {

namespace {
// The scan kernel keeps d-wide rows on its stack side; wider states stay in process.
constexpr std::size_t kScanMaxState = 1024;
}  // namespace

float softplus(float a) {
  if (a > 20.0f) return a;
  return static_cast<float>(javamath::log1p(javamath::exp(static_cast<double>(a))));
}

std::int32_t HybridModel::ssmRingAdvance(std::size_t l, const float* qkv, float* ring, std::int32_t& count) const {
  (void)l;
  const std::size_t K = ssm_conv, cd = convDim();
  for (std::size_t r = 1; r < K; ++r) std::memcpy(ring + (r - 1) * cd, ring + r * cd, cd * sizeof(float));
  std::memcpy(ring + (K - 1) * cd, qkv, cd * sizeof(float));
  const std::int32_t k32 = static_cast<std::int32_t>(K);
  count = count + 1 < k32 ? count + 1 : k32;
  return count;
}

void HybridModel::ssmConvChannels(std::size_t l, const float* ring, std::int32_t n, float* conv, std::size_t c0,
                                  std::size_t c1) const {
  const std::size_t K = ssm_conv, cd = convDim(), nn = n < 0 ? 0 : static_cast<std::size_t>(n);
  const float* w = ssm_conv_w[l].data();
  for (std::size_t c = c0; c < c1; ++c) {
    if (nn == 0) {
      conv[c] = 0.0f;
      continue;
    }
    float acc = 0.0f;
    for (std::size_t j = 0; j < nn; ++j) acc = acc + w[c * K + (K - nn) + j] * ring[(K - nn + j) * cd + c];
    conv[c] = silu(acc);
  }
}

void HybridModel::ssmQkNormHeads(float* conv, std::size_t i0, std::size_t i1) const {
  const std::size_t d = ssm_state, k_dim = ssm_kh * d;
  for (std::size_t i = i0; i < i1; ++i) {
    float* q = conv + i * d;
    float* k = conv + k_dim + i * d;
    float qn = 0.0f, kn = 0.0f;
    for (std::size_t j = 0; j < d; ++j) qn = qn + q[j] * q[j];
    for (std::size_t j = 0; j < d; ++j) kn = kn + k[j] * k[j];
    const float q_inv = static_cast<float>(1.0 / std::sqrt(static_cast<double>(qn + eps)));
    const float k_inv = static_cast<float>(1.0 / std::sqrt(static_cast<double>(kn + eps)));
    for (std::size_t j = 0; j < d; ++j) q[j] = q[j] * q_inv;
    for (std::size_t j = 0; j < d; ++j) k[j] = k[j] * k_inv;
  }
}

void HybridModel::ssmDeltaHeads(std::size_t l, const float* conv, const float* alpha, const float* beta,
                                float* states, float* y, std::size_t h0, std::size_t h1) const {
  const std::size_t d = ssm_state, k_dim = ssm_kh * d;
  const float inv_sqrt_d = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  std::vector<float> u = scratch<float>(d);
  for (std::size_t h = h0; h < h1; ++h) {
    const std::size_t i = ssmKeyHead(h);
    const float* q = conv + i * d;
    const float* k = conv + k_dim + i * d;
    const float* v = conv + 2 * k_dim + h * d;
    float* S = states + h * d * d;
    const float a = alpha[h] + ssm_dt[l][h];
    const float sp = softplus(a);
    const float g = static_cast<float>(javamath::exp(static_cast<double>(ssm_a[l][h] * sp)));
    const float b = static_cast<float>(1.0 / (1.0 + javamath::exp(-static_cast<double>(beta[h]))));
    for (std::size_t e = 0; e < d * d; ++e) S[e] = g * S[e];
    for (std::size_t j = 0; j < d; ++j) u[j] = 0.0f;
    for (std::size_t p = 0; p < d; ++p) {
      const float* row = S + p * d;
      for (std::size_t j = 0; j < d; ++j) u[j] = u[j] + k[p] * row[j];
    }
    for (std::size_t p = 0; p < d; ++p) {
      float* row = S + p * d;
      for (std::size_t j = 0; j < d; ++j) row[j] = row[j] + (k[p] * (v[j] - u[j])) * b;
    }
    float* o = y + h * d;
    for (std::size_t j = 0; j < d; ++j) o[j] = 0.0f;
    for (std::size_t p = 0; p < d; ++p) {
      const float* row = S + p * d;
      for (std::size_t j = 0; j < d; ++j) o[j] = o[j] + row[j] * q[p];
    }
    for (std::size_t j = 0; j < d; ++j) o[j] = o[j] * inv_sqrt_d;
  }
}

void HybridModel::ssmGatedHeads(std::size_t l, const float* y, const float* z, float* out, std::size_t h0,
                                std::size_t h1) const {
  const std::size_t d = ssm_state;
  const float* nw = ssm_norm[l].data();
  for (std::size_t h = h0; h < h1; ++h) {
    const float* o = y + h * d;
    float ss = 0.0f;
    for (std::size_t j = 0; j < d; ++j) ss = ss + o[j] * o[j];
    const float ms = ss / static_cast<float>(d) + eps;
    const float r = static_cast<float>(1.0 / std::sqrt(static_cast<double>(ms)));
    for (std::size_t j = 0; j < d; ++j) out[h * d + j] = ((r * o[j]) * nw[j]) * silu(z[h * d + j]);
  }
}

void HybridModel::ssmMiddle(std::size_t l, const float* qkv, const float* alpha, const float* beta, const float* z,
                            HybridState& st, float* y) const {
  const std::size_t cd = convDim(), v_dim = ssm_vh * ssm_state;
  const std::int32_t n = ssmRingAdvance(l, qkv, st.conv_ring[l].data(), st.conv_count[l]);
  std::vector<float> conv = scratch<float>(cd), pre = scratch<float>(v_dim);
  ssmConvChannels(l, st.conv_ring[l].data(), n, conv.data(), 0, cd);
  ssmQkNormHeads(conv.data(), 0, ssm_kh);
  ssmDeltaHeads(l, conv.data(), alpha, beta, st.ssm_state[l].data(), pre.data(), 0, ssm_vh);
  ssmGatedHeads(l, pre.data(), z, y, 0, ssm_vh);
}

void HybridModel::ssmHybrid(std::size_t l, const float* x, HybridState& st, float* out) const {
  const std::size_t d = ssm_state, vh = ssm_vh, cd = convDim(), v_dim = vh * d;
  std::vector<float> qkv = scratch<float>(cd), alpha = scratch<float>(vh), beta = scratch<float>(vh),
                     z = scratch<float>(v_dim), y = scratch<float>(v_dim);
  using NP = NativePack;
  if (native.on) {
    QAct qa = qactInit(x, dim);
    projW4(W4Class::ssm, ssm_qkv_t[l], nullptr, NP::at(native.ssm_qkv_il5, l), nullptr, NP::at(native.ssm_qkv, l),
           cd, dim, x, qkv.data(), &qa, &ssm_qkv, l);
    dense::DenseModel::matvecF32(ssm_alpha[l].data(), vh, dim, x, alpha.data());
    dense::DenseModel::matvecF32(ssm_beta[l].data(), vh, dim, x, beta.data());
    projW4(W4Class::ssm, ssm_gate_t[l], NP::at(native.ssm_gate_il, l), nullptr, nullptr, NP::at(native.ssm_gate, l),
           v_dim, dim, x, z.data(), &qa, &ssm_gate, l);
    qa.deinit();
  } else {
    dense::DenseModel::matvecF32(ssm_qkv[l].data(), cd, dim, x, qkv.data());
    dense::DenseModel::matvecF32(ssm_alpha[l].data(), vh, dim, x, alpha.data());
    dense::DenseModel::matvecF32(ssm_beta[l].data(), vh, dim, x, beta.data());
    dense::DenseModel::matvecF32(ssm_gate[l].data(), v_dim, dim, x, z.data());
  }
  if (native.on && d <= kScanMaxState) {
    ssm_scan_f32(qkv.data(), alpha.data(), beta.data(), z.data(), ssm_conv_w[l].data(), ssm_a[l].data(),
                 ssm_dt[l].data(), ssm_norm[l].data(), st.conv_ring[l].data(), st.ssm_state[l].data(),
                 &st.conv_count[l], y.data(), 1, static_cast<std::int32_t>(ssm_kh), static_cast<std::int32_t>(vh),
                 static_cast<std::int32_t>(d), static_cast<std::int32_t>(ssm_conv), gdn_consec ? 1 : 0, eps);
  } else {
    ssmMiddle(l, qkv.data(), alpha.data(), beta.data(), z.data(), st, y.data());
  }
  if (native.on) {
    projW4(W4Class::ssm, ssm_out_t[l], nullptr, NP::at(native.ssm_out_il5, l), nullptr, NP::at(native.ssm_out, l),
           dim, v_dim, y.data(), out, nullptr, &ssm_out, l);
  } else {
    dense::DenseModel::matvecF32(ssm_out[l].data(), dim, v_dim, y.data(), out);
  }
}

}  // namespace engine::runner
