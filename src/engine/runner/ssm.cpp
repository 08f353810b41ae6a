// Gated delta-net layer of a hybrid model for one token: projections, the
// convolution ring with SiLU, q/k L2 norms, the gated delta rule on each value
// head's state matrix, the gated RMS norm and the output projection.
#include <cmath>
#include <cstring>

#include "engine/dense.h"
#include "engine/javamath.h"
#include "engine/runner/runner.h"
#include "engine/runner/internal.h"
#include "engine/runner/step.h"
#include "i8mm.h"
#include "i8mm_internal.h"

namespace engine::runner {

namespace {
// The scan kernel keeps d-wide rows on its stack side; wider states stay in process.
constexpr std::size_t kScanMaxState = 1024;
}  // namespace

// Above 20 the exact value differs from a by about 2e-9, far less than a float can show there, so
// returning a loses nothing and keeps exp from overflowing for large inputs.
float softplus(float a) {
  if (a > 20.0f) return a;
  return static_cast<float>(javamath::log1p(javamath::exp(static_cast<double>(a))));
}

// Rows run from oldest to newest: the copy moves them one place towards row 0 and the new token's
// values go last. Count stops at K, so with K = 4 it goes 1, 2, 3, 4, 4. It changes the ring, so
// it may run once per token, and K must be at least 1.
std::int32_t HybridModel::ssmRingAdvance(std::size_t l, const float* qkv, float* ring, std::int32_t& count) const {
  (void)l;
  const std::size_t K = ssm_conv, cd = convDim();
  for (std::size_t r = 1; r < K; ++r) std::memcpy(ring + (r - 1) * cd, ring + r * cd, cd * sizeof(float));
  std::memcpy(ring + (K - 1) * cd, qkv, cd * sizeof(float));
  const std::int32_t k32 = static_cast<std::int32_t>(K);
  count = count + 1 < k32 ? count + 1 : k32;
  return count;
}

// Early in a sequence just the newest n rows hold tokens, so they pair with the last n taps: with
// K = 4 and n = 2, taps 2 and 3 meet rows 2 and 3. n must not exceed K. Channels don't depend on
// one another, so disjoint ranges [c0, c1) may run at once.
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

// conv is laid out as ssm_kh queries, then ssm_kh keys, then the values, d floats per head. The
// scaling is in place and must be done before ssmDeltaHeads reads the head. eps sits inside the
// root, so a head of zeros stays zero instead of dividing by zero.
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

// Row p of S belongs to key component p and column j to value component j. The order matters:
// decay the state, read what it holds for k, write the correction, then read with q, so the output
// already includes this token's write. S is updated in place, so a head may run once per token.
void HybridModel::ssmDeltaHeads(std::size_t l, const float* conv, const float* alpha, const float* beta,
                                float* states, float* y, std::size_t h0, std::size_t h1) const {
  const std::size_t d = ssm_state, k_dim = ssm_kh * d;
  const float inv_sqrt_d = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  float* u = threadFloats(ThreadSlot::u, d);
  for (std::size_t h = h0; h < h1; ++h) {
    // Several value heads can share a key head, so q and k are indexed by i while v, S and the
    // gates are indexed by h.
    const std::size_t i = ssmKeyHead(h);
    const float* q = conv + i * d;
    const float* k = conv + k_dim + i * d;
    const float* v = conv + 2 * k_dim + h * d;
    float* S = states + h * d * d;
    const float a = alpha[h] + ssm_dt[l][h];
    const float sp = softplus(a);
    const float g = static_cast<float>(javamath::exp(static_cast<double>(ssm_a[l][h] * sp)));
    // The sigmoid of beta sets how much of the correction is written: beta = 0 gives b = 0.5, half
    // the gap between v and u.
    const float b = static_cast<float>(1.0 / (1.0 + javamath::exp(-static_cast<double>(beta[h]))));
    for (std::size_t e = 0; e < d * d; ++e) S[e] = g * S[e];
    for (std::size_t j = 0; j < d; ++j) u[j] = 0.0f;
    // u is k times the decayed S, the value now stored under k. It has to be complete before the
    // next loop changes any row.
    for (std::size_t p = 0; p < d; ++p) {
      const float* row = S + p * d;
      for (std::size_t j = 0; j < d; ++j) u[j] = u[j] + k[p] * row[j];
    }
    // Adds b times the outer product of k and (v - u). As k has about unit length, b = 1 would
    // make a later read with k return v itself.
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

// Divides a head by its root mean square, then applies the norm weights and the SiLU of the gate
// z. For d = 4 and o = (2, 2, 2, 2), ms is about 4 and r about 0.5, giving ones before the
// weights. The d weights in nw are shared by the layer's heads.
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

// Runs the in-process steps in their required order on the calling thread. The ring, its count and
// the state matrices move on by one token, so a repeated call would count the token twice.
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

namespace {

// Channels [c0, c1) of the ring move up one row and take the token's values: the
// same memory as moving every row and appending the whole row.
void ringShiftChannels(float* ring, const float* qkv, std::size_t cd, std::size_t K, std::size_t c0, std::size_t c1) {
  // Rows are read in ascending order, so a value is copied down before its own place is
  // overwritten. Only channels c0 to c1 are touched, which lets team members shift disjoint ranges
  // of one ring without a lock.
  for (std::size_t c = c0; c < c1; ++c) {
    for (std::size_t r = 0; r + 1 < K; ++r) ring[r * cd + c] = ring[(r + 1) * cd + c];
    ring[(K - 1) * cd + c] = qkv[c];
  }
}

}  // namespace

// Runs one token through the layer with a team: shared setup, projections with convolution, key
// heads with their value heads, then the output projection. Results pass between the phases
// through the buffers in f, while the ring and the matrices in st are updated in place.
void ssmStep(const HybridModel& m, par::Team& tm, StepFrame& f, std::size_t l, StepIn x, HybridState& st,
             float* out, bool add) {
  const std::size_t d = m.ssm_state, vh = m.ssm_vh, kh = m.ssm_kh, cd = m.convDim(), v_dim = vh * d, K = m.ssm_conv;
  // vh has to be a multiple of kh, since keyHead visits exactly ratio value heads for a key head.
  const std::size_t dim = m.dim, ratio = vh / kh;
  // With native packs the middle runs the scan kernel's own pieces (their exponentials
  // are the platform library's); otherwise, or for states wider than the kernel
  // takes, the in-process steps.
  const bool kernel = m.native.on && d <= kScanMaxState;
  using NP = NativePack;
  const NativePack& np = m.native;
  float* ring = st.conv_ring[l].data();
  float* states = st.ssm_state[l].data();
  tm.serial([&] {
    x.prologue(m);
    f.r[0] = projRoute(m, W4Class::ssm, m.ssm_qkv_t[l], nullptr, NP::at(np.ssm_qkv_il5, l), nullptr,
                       NP::at(np.ssm_qkv, l), cd, dim, &m.ssm_qkv, l);
    f.r[1] = projRoute(m, W4Class::ssm, m.ssm_gate_t[l], NP::at(np.ssm_gate_il, l), nullptr, nullptr,
                       NP::at(np.ssm_gate, l), v_dim, dim, &m.ssm_gate, l);
    f.r[2] = f32Route(m.ssm_alpha[l].data(), vh, dim);
    f.r[3] = f32Route(m.ssm_beta[l].data(), vh, dim);
    f.r[4] = projRoute(m, W4Class::ssm, m.ssm_out_t[l], nullptr, NP::at(np.ssm_out_il5, l), nullptr,
                       NP::at(np.ssm_out, l), dim, v_dim, &m.ssm_out, l);
    f.in.set(x.in(), dim);
    for (int i = 0; i < 2; ++i) f.in.prepare(f.r[i]);
    // The count moves on here, once for the token, because the convolution is split among members
    // that would otherwise each advance it. It follows the rule of ssmRingAdvance, and the members
    // read the result from f.count.
    std::int32_t& count = st.conv_count[l];
    const std::int32_t k32 = static_cast<std::int32_t>(K);
    count = count + 1 < k32 ? count + 1 : k32;
    f.count = count;
  });
  // Routes and output buffers are matched by index, and index 0 must stay the qkv projection
  // because the loop below convolves whatever that route produced.
  const Route* in[] = {&f.r[0], &f.r[1], &f.r[2], &f.r[3]};
  float* outs[] = {f.qkv, f.z, f.alpha, f.beta};
  // Convolves channels [c0, c1) of the projected row.
  auto convolve = [&](std::size_t c0, std::size_t c1) {
    if (kernel) {
      orv_ssm_conv_channels(ring, m.ssm_conv_w[l].data(), m.convTaps(l), f.qkv, f.conv,
                            static_cast<int>(cd), static_cast<int>(K), f.count, static_cast<int>(c0),
                            static_cast<int>(c1));
    } else {
      ringShiftChannels(ring, f.qkv, cd, K, c0, c1);
      m.ssmConvChannels(l, ring, f.count, f.conv, c0, c1);
    }
  };
  // Key head i: its query and key norms, then every value head reading it.
  auto keyHead = [&](std::size_t i, float* u) {
    if (kernel) {
      orv_ssm_qk_norm(f.conv, static_cast<int>(kh), static_cast<int>(d), m.eps, static_cast<int>(i),
                      static_cast<int>(i + 1));
    } else {
      m.ssmQkNormHeads(f.conv, i, i + 1);
    }
    for (std::size_t j = 0; j < ratio; ++j) {
      // This must list the same value heads that ssmKeyHead maps to i. With kh = 2 and ratio = 2,
      // key head 0 serves heads 0 and 1 when consecutive, and heads 0 and 2 otherwise.
      const std::size_t h = m.gdn_consec ? i * ratio + j : i + j * kh;
      if (kernel) {
        orv_ssm_delta_head(static_cast<int>(h), f.conv, f.alpha, f.beta, m.ssm_a[l].data(), m.ssm_dt[l].data(),
                           states, f.pre, 1, static_cast<int>(kh), static_cast<int>(vh), static_cast<int>(d),
                           m.gdn_consec ? 1 : 0, u);
        orv_ssm_gated_norm(f.pre, f.z, f.normed, m.ssm_norm[l].data(), static_cast<int>(d), m.eps,
                           static_cast<int>(h), static_cast<int>(h + 1));
      } else {
        m.ssmDeltaHeads(l, f.conv, f.alpha, f.beta, states, f.pre, h, h + 1);
        m.ssmGatedHeads(l, f.pre, f.z, f.normed, h, h + 1);
      }
    }
  };
  // The projections; each member convolves the channels whose projections it made.
  tm.loop(totalItems(in), [&](std::size_t s, std::size_t e) {
    forRouteParts(in, s, e, [&](std::size_t i, std::size_t a0, std::size_t a1) {
      in[i]->run(f.in, outs[i], a0, a1);
      // The ring and the convolution work channel by channel, so a finished range of qkv rows can
      // be convolved at once, without waiting for the other projections.
      if (i == 0) convolve(in[0]->rowOf(a0), in[0]->rowOf(a1));
    });
  });
  // The split is by key head because q and k are normalised in place, once, before the value heads
  // that share them read them. The heads span channels convolved by different members, so f.conv
  // must be complete before this loop starts.
  tm.loop(
      kh,
      [&](std::size_t s, std::size_t e) {
        // The buffer is passed to the kernel's delta head. The in-process branch ignores it, and
        // ssmDeltaHeads asks for the same slot itself.
        float* u = threadFloats(ThreadSlot::u, 2 * d);
        for (std::size_t i = s; i < e; ++i) keyHead(i, u);
      },
      2);
  outputStep(tm, f, f.r[4], f.normed, out, add);
}

// Runs ssmStep for a single layer with a frame and a team of its own, where ssmStep itself takes
// both from its caller.
void HybridModel::ssmHybrid(std::size_t l, const float* x, HybridState& st, float* out) const {
  StepArena& arena = stepArena();
  StepArena::Scope scope(arena);
  StepFrame f = StepFrame::make(*this, arena);
  par::team([&](par::Team& tm) { ssmStep(*this, tm, f, l, StepIn{x}, st, out, false); });
}

}  // namespace engine::runner
