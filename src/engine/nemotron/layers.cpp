// The three layer kinds of a Nemotron-H step: Mamba-2, attention, and the
// feed-forward block (mixture of experts or a dense squared-ReLU MLP).
#include <algorithm>
#include <cmath>
#include <numeric>
#include <limits>
#include <new>
#include <vector>

#include "engine/javamath.h"
#include "engine/nemotron/engine.h"
#include "engine/nemotron/layers.h"
#include "engine/nemotron/matvec.h"
#include "engine/nemotron/scan.h"
#include "engine/runner/internal.h"
#include "engine/runner/runner.h"
#include "i8mm.h"
#include "i8mm_internal.h"
#include "kernels.h"
#include "par.h"

namespace engine::nemotron {

namespace {

// Values whose SiLU (gate) or exponential (attention weights) one call takes.
constexpr std::size_t kNmtGateChunk = 256;

// Keys whose scores one pass of the attention computes together.
constexpr std::size_t kNmtKeysAtOnce = 8;

// 1 / (1 + e^-v) in f64, rounded to f32.
float logistic(float v) { return static_cast<float>(1.0 / (1.0 + javamath::exp(-static_cast<double>(v)))); }

// One weight (an expert of a stack, or 0) applied to the layer's shared input.
struct Prod {
  const gguf::TensorEntry* t;
  std::size_t expert;
  float* out;
};

// Several products of one input (x and its q8 form): one pass over the thread pool when
// every one takes the fused path, else one product after another. Same values either way.
void productsOf(const Model& m, std::initializer_list<Prod> prods, const float* x, const QAct& qa) {
  FusedJob jobs[kMaxTopK + 3];
  std::size_t n = 0;
  for (const Prod& p : prods) {
    auto j = fusedJob(m, *p.t, p.expert, qa, p.out);
    if (!j || n == std::size(jobs)) {
      for (const Prod& q : prods) matvecTensor(m, *q.t, q.expert, x, &qa, q.out);
      return;
    }
    jobs[n++] = *j;
  }
  matvecFusedMany(m, std::span<const FusedJob>(jobs, n));
}

}  // namespace

// ---- per-position pieces ------------------------------------------------------------------

void convChannels(const float* w, const float* b, float* r0, float* r1, float* r2, const float* xbc, float* cv,
                  std::size_t c0, std::size_t c1) {
  for (std::size_t ch = c0; ch < c1; ++ch) {
    float acc = w[4 * ch] * r0[ch] + b[ch];
    acc = acc + w[4 * ch + 1] * r1[ch];
    acc = acc + w[4 * ch + 2] * r2[ch];
    acc = acc + w[4 * ch + 3] * xbc[ch];
    cv[ch] = acc;
    r0[ch] = r1[ch];
    r1[ch] = r2[ch];
    r2[ch] = xbc[ch];
  }
  orv_silu_f32(cv + c0, cv + c0, c1 - c0);  // the SiLU of each sum, several at once
}

// The AVX-512 form of the sums of convChannelsRows (native/avx512/nemotron_scan.cpp).
namespace avx512 {
void convRows(const float* w, const float* b, float* r0, float* r1, float* r2, const float* xbc,
              std::size_t in_stride, float* cv, std::size_t cv_stride, std::size_t rows, std::size_t c0,
              std::size_t c1);
// The weighted sum of the values rows of attendHeads (the same bits).
void attnValues(const float* w, const float* V, std::size_t kv_w, std::size_t hd, std::size_t T, float* out);
}  // namespace avx512

void convChannelsRows(const ConvRows& cr, std::size_t c0, std::size_t c1) {
  if (orvandel_native_tier() < 2) {
    for (std::size_t r = 0; r < cr.rows; ++r)
      convChannels(cr.w, cr.b, cr.r0, cr.r1, cr.r2, cr.xbc + r * cr.in_stride, cr.cv + r * cr.cv_stride, c0, c1);
    return;
  }
  // Slices of channels whose outputs for every row stay in cache until their SiLU.
  for (std::size_t s0 = c0; s0 < c1; s0 += kNmtGateChunk) {
    const std::size_t s1 = std::min(c1, s0 + kNmtGateChunk);
    avx512::convRows(cr.w, cr.b, cr.r0, cr.r1, cr.r2, cr.xbc, cr.in_stride, cr.cv, cr.cv_stride, cr.rows, s0, s1);
    for (std::size_t r = 0; r < cr.rows; ++r) {
      float* v = cr.cv + r * cr.cv_stride + s0;
      orv_silu_f32(v, v, s1 - s0);
    }
  }
}

void scanHeads(const Model& m, std::size_t l, const float* raw_dt, const float* cv, float* st, float* y,
               std::size_t h0, std::size_t h1) {
  const Dims& d = m.d;
  const Cache& c = *m.cache;
  const std::size_t di = d.d_inner, ds = d.d_state, hd = d.ssm_head_dim;
  const float* xs = cv;
  const float* B = cv + di;
  const float* C = B + d.n_group * ds;
  const float* dt_b = c.dt_b[l].data();
  const float* a_v = c.a_v[l].data();
  const float* d_skip = c.d_skip[l].data();
  const std::size_t heads_per_group = d.ssm_heads / d.n_group;
  for (std::size_t h = h0; h < h1; ++h) {
    const float dt = runner::softplus(raw_dt[h] + dt_b[h]);
    const float dA = static_cast<float>(javamath::exp(static_cast<double>(dt) * static_cast<double>(a_v[h])));
    const std::size_t g = h / heads_per_group;
    scanHead(st + h * hd * ds, xs + h * hd, B + g * ds, C + g * ds, dt, dA, d_skip[h], hd, ds, y + h * hd);
  }
}

void scanHeadBlock(const Model& m, std::size_t l, std::size_t h, const BlockScan& b) {
  const Dims& d = m.d;
  const Cache& c = *m.cache;
  const std::size_t di = d.d_inner, ds = d.d_state, hd = d.ssm_head_dim, g = h / (d.ssm_heads / d.n_group);
  const float dt_b = c.dt_b[l][h], a_v = c.a_v[l][h];
  for (std::size_t r = 0; r < b.rows; ++r) {
    b.dt[r] = runner::softplus(b.raw_dt[r * b.dt_stride + h] + dt_b);
    b.dA[r] = static_cast<float>(javamath::exp(static_cast<double>(b.dt[r]) * static_cast<double>(a_v)));
  }
  const float* B = b.cv + di + g * ds;
  scanHeadRows(b.st + h * hd * ds, b.cv + h * hd, B, B + d.n_group * ds, b.cv_stride, b.dt, b.dA,
               c.d_skip[l][h], hd, ds, b.rows, b.y + h * hd, b.y_stride);
}

namespace {

// Group g of y gated with SiLU(z), in place.
void nmtGateGroup(std::size_t gs, const float* z, float* y, std::size_t g) {
  float* yg = y + g * gs;
  float gate[kNmtGateChunk];
  for (std::size_t i0 = 0; i0 < gs; i0 += kNmtGateChunk) {
    const std::size_t n = std::min(kNmtGateChunk, gs - i0);
    orv_silu_f32(z + g * gs + i0, gate, n);
    for (std::size_t i = 0; i < n; ++i) yg[i0 + i] = gate[i] * yg[i0 + i];
  }
}

}  // namespace

void gateNormGroup(const Model& m, std::size_t l, const float* z, float* y, std::size_t g) {
  const std::size_t gs = m.d.d_inner / m.d.n_group;
  nmtGateGroup(gs, z, y, g);
  rmsNormInto(y + g * gs, y + g * gs, m.cache->ssm_norm[l].data() + g * gs, gs);
}

void gateNormRow(const Model& m, std::size_t l, const float* z, float* y) {
  const std::size_t ng = m.d.n_group, gs = m.d.d_inner / ng;
  if (ng > 8) {
    for (std::size_t g = 0; g < ng; ++g) gateNormGroup(m, l, z, y, g);
    return;
  }
  for (std::size_t g = 0; g < ng; ++g) nmtGateGroup(gs, z, y, g);
  // The groups' norms side by side, then their weights: (inv * y) * w, each product
  // rounded as rmsNormInto rounds it.
  orv_rms_rows_f32(y, y, gs, static_cast<int>(ng), nullptr, kEps);
  const float* nw = m.cache->ssm_norm[l].data();
  const std::size_t n = ng * gs;
  for (std::size_t i = 0; i < n; ++i) y[i] = y[i] * nw[i];
}

namespace {

// Keys per pass of the grouped scores: their transposed values (hd floats each) stay in
// the core's second-level cache while every head of the group passes over them.
constexpr std::size_t kNmtKeysPerPass = 256;

// The unscaled scores of keys [0, n) (n a multiple of 8) for heads [h, h + group) of
// one key/value head, each the sum rows_f64 gives for that head alone, the keys read
// once for the whole group. False (nothing written) when the scratch cannot be had.
bool nmtGroupScores(const AttnRow& a, std::size_t h, std::size_t n, std::uint8_t tier) {
  thread_local std::vector<float> tkeys;
  thread_local std::vector<double> xd;
  try {
    if (tkeys.size() < kNmtKeysPerPass * a.hd) tkeys.resize(kNmtKeysPerPass * a.hd);
    if (xd.size() < 4 * a.hd) xd.resize(4 * a.hd);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const auto multi = tier >= 2 ? orv_avx512_rows_f64_multi : orv_avx2_rows_f64_multi;
  const std::size_t kvh = h / a.group;
  for (std::size_t p0 = 0; p0 < n; p0 += kNmtKeysPerPass) {
    const std::size_t np = std::min(kNmtKeysPerPass, n - p0);
    multi(kOrvRowF32, reinterpret_cast<const std::uint8_t*>(a.K + p0 * a.kv_w + kvh * a.hd), a.kv_w * sizeof(float),
          a.hd, np, a.q + h * a.hd, a.hd, a.group, a.sc + h * a.T + p0, a.T, tkeys.data(), xd.data());
  }
  return true;
}

}  // namespace

void attendHeads(const AttnRow& a, std::size_t h0, std::size_t h1) {
  const std::size_t T = a.T, hd = a.hd;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const std::uint8_t tier = kernels::nativeTier();
  std::size_t grouped_end = h0;  // heads [h0, grouped_end) have their unscaled scores
  for (std::size_t h = h0; h < h1; ++h) {
    const std::size_t kvh = h / a.group;
    const float* qh = a.q + h * hd;
    float* sc = a.sc + h * T;
    float mx = -std::numeric_limits<float>::infinity();
    // Eight keys at a time, each its own in-order sum: eight independent chains of
    // additions instead of one, the same bits.
    std::size_t pk = 0;
    if (tier >= 1) {
      // The same sums with a vector lane per key (native/rows_f64.inc); the heads of a
      // whole key/value group in one pass over its keys where the range holds one.
      const std::size_t n = T / kNmtKeysAtOnce * kNmtKeysAtOnce;
      if (h >= grouped_end && a.group > 1 && h % a.group == 0 && h + a.group <= h1 && n > 0 &&
          nmtGroupScores(a, h, n, tier))
        grouped_end = h + a.group;
      if (h >= grouped_end) {
        const auto rows = tier >= 2 ? orv_avx512_rows_f64 : orv_avx2_rows_f64;
        rows(kOrvRowF32, reinterpret_cast<const std::uint8_t*>(a.K + kvh * hd), a.kv_w * sizeof(float), hd, qh, sc, n);
      }
      for (; pk < n; ++pk) {
        sc[pk] = sc[pk] * scale;
        if (sc[pk] > mx) mx = sc[pk];
      }
    }
    for (; pk + kNmtKeysAtOnce <= T; pk += kNmtKeysAtOnce) {
      const float* kp = a.K + pk * a.kv_w + kvh * hd;
      double dot[kNmtKeysAtOnce] = {};
      for (std::size_t i = 0; i < hd; ++i) {
        const double qv = static_cast<double>(qh[i]);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kNmtKeysAtOnce; ++j) dot[j] += qv * static_cast<double>(kp[j * a.kv_w + i]);
      }
      for (std::size_t j = 0; j < kNmtKeysAtOnce; ++j) {
        sc[pk + j] = static_cast<float>(dot[j]) * scale;
        if (sc[pk + j] > mx) mx = sc[pk + j];
      }
    }
    for (; pk < T; ++pk) {
      const float* kp = a.K + pk * a.kv_w + kvh * hd;
      double dot = 0.0;
      for (std::size_t i = 0; i < hd; ++i) dot += static_cast<double>(qh[i]) * static_cast<double>(kp[i]);
      sc[pk] = static_cast<float>(dot) * scale;
      if (sc[pk] > mx) mx = sc[pk];
    }
    double sum = 0.0;
    double ex[kNmtGateChunk];
    for (std::size_t p0 = 0; p0 < T; p0 += kNmtGateChunk) {
      const std::size_t n = std::min(kNmtGateChunk, T - p0);
      for (std::size_t k = 0; k < n; ++k) ex[k] = static_cast<double>(sc[p0 + k]) - static_cast<double>(mx);
      orv_exp_fdlibm(ex, ex, n);
      for (std::size_t k = 0; k < n; ++k) {
        sc[p0 + k] = static_cast<float>(ex[k]);
        sum += static_cast<double>(sc[p0 + k]);
      }
    }
    float* oh = a.att + h * hd;
    if (tier >= 2 && hd % 16 == 0) {
      // The same sums with the outputs in vector registers across the positions.
      for (std::size_t p = 0; p < T; ++p) sc[p] = static_cast<float>(static_cast<double>(sc[p]) / sum);
      avx512::attnValues(sc, a.V + kvh * hd, a.kv_w, hd, T, oh);
      continue;
    }
    std::fill(oh, oh + hd, 0.0f);
    // Four values rows per pass over the output, each output still taking them in
    // position order.
    std::size_t pv = 0;
    for (; pv + 4 <= T; pv += 4) {
      float wv[4];
      const float* vr[4];
      for (std::size_t j = 0; j < 4; ++j) {
        wv[j] = static_cast<float>(static_cast<double>(sc[pv + j]) / sum);
        vr[j] = a.V + (pv + j) * a.kv_w + kvh * hd;
      }
      for (std::size_t i = 0; i < hd; ++i)
        oh[i] = (((oh[i] + wv[0] * vr[0][i]) + wv[1] * vr[1][i]) + wv[2] * vr[2][i]) + wv[3] * vr[3][i];
    }
    for (; pv < T; ++pv) {
      const float wgt = static_cast<float>(static_cast<double>(sc[pv]) / sum);
      const float* vp = a.V + pv * a.kv_w + kvh * hd;
      for (std::size_t i = 0; i < hd; ++i) oh[i] = oh[i] + wgt * vp[i];
    }
  }
}

void chooseExperts(const Model& m, std::size_t l, const float* logit, std::size_t* idx, float* wts) {
  // 2. Sigmoid probabilities; the bias steers the choice, not the weights.
  const Dims& d = m.d;
  const std::size_t E = d.n_experts, K = d.top_k;
  float probs[kMaxExperts], sel[kMaxExperts];
  bool chosen[kMaxExperts] = {};
  const float* bias = m.cache->probs_b[l].data();
  for (std::size_t e = 0; e < E; ++e) {
    probs[e] = logistic(logit[e]);
    sel[e] = probs[e] + bias[e];
  }
  // 3. Top K by biased probability; the lowest index wins a tie.
  for (std::size_t k = 0; k < K; ++k) {
    std::size_t best = 0;
    float bv = -std::numeric_limits<float>::infinity();
    for (std::size_t e = 0; e < E; ++e) {
      if (!chosen[e] && sel[e] > bv) {
        bv = sel[e];
        best = e;
      }
    }
    chosen[best] = true;
    idx[k] = best;
    wts[k] = probs[best];
  }
  // 4.-5. Normalised (the sum held at least at 2^-14) and scaled weights.
  if (d.expert_norm) {
    float wsum = 0.0f;
    for (std::size_t k = 0; k < K; ++k) wsum = wsum + wts[k];
    if (wsum < 6.103515625e-05f) wsum = 6.103515625e-05f;
    for (std::size_t k = 0; k < K; ++k) wts[k] = wts[k] / wsum;
  }
  if (d.expert_scale != 1.0f)
    for (std::size_t k = 0; k < K; ++k) wts[k] = wts[k] * d.expert_scale;
}

// ---- Mamba-2 ----------------------------------------------------------------------------

Status Engine::mambaStep(std::size_t l) {
  const Model& m = *m_;
  const Dims& d = m.d;
  const Cache& c = *m.cache;
  const LayerTensors& t = m.lt[l];
  if (!t.ssm_in || !t.ssm_out) return fail(Err::MissingTensor);
  const std::size_t di = d.d_inner, cd = d.conv_dim, ds = d.d_state, nh = d.ssm_heads;

  // 1. Input projection: z (di), the convolution inputs xBC (cd), the raw time steps (nh).
  float* zx = zxbcdt();
  const float* z = zx;
  const float* xbc = zx + di;
  const float* raw_dt = zx + di + cd;

  // 2.-3. Causal depthwise convolution of channels [c0, c1) (convChannels).
  float* cv = conv();
  float* r0 = conv_state[l].data();
  float* r1 = r0 + cd;
  float* r2 = r1 + cd;
  const float* w = c.conv_w[l].data();
  const float* b = c.conv_b[l].data();
  auto convRange = [&](std::size_t c0, std::size_t c1) { convChannels(w, b, r0, r1, r2, xbc, cv, c0, c1); };

  // 4.-5. The selective scan of heads [h0, h1); heads of one group share B and C.
  float* yv = y();
  float* st = ssm_state[l].data();
  const std::size_t heads_per_group = nh / d.n_group;
  auto scanRange = [&](std::size_t h0, std::size_t h1) { scanHeads(m, l, raw_dt, cv, st, yv, h0, h1); };

  // 6.-7. Gate group g with SiLU(z), then RMS-norm its di / n_group values in place.
  const std::size_t gs = di / d.n_group;
  auto gateNorm = [&](std::size_t g) { gateNormGroup(m, l, z, yv, g); };

  // Group g's channels, heads and norm in one job (every value is computed as in the
  // staged form below).
  auto group = [&](std::size_t g) {
    convRange(g * gs, (g + 1) * gs);
    convRange(di + g * ds, di + (g + 1) * ds);
    convRange(di + (d.n_group + g) * ds, di + (d.n_group + g + 1) * ds);
    scanRange(g * heads_per_group, (g + 1) * heads_per_group);
    gateNorm(g);
  };

  const bool grouped = d.n_group >= par::num_threads();
  if (grouped && gs % 256 == 0) {
    // Enough groups to keep every worker busy and whole q8 blocks per group: the input
    // projection, the groups (each quantising its own output) and the output projection
    // run as one chain, each piece starting once the one before has finished.
    QAct& qin = q_[0];
    QAct& qy = q_[1];
    qin.set(xn(), d.dim);
    const auto jin = fusedJob(m, *t.ssm_in, 0, qin, zx);
    const auto jout = fusedJob(m, *t.ssm_out, 0, qy, out());
    if (jin && jout) {
      qy.in = qy.pad = di;
      auto groups = [&](std::size_t s, std::size_t e) {
        for (std::size_t g = s; g < e; ++g) {
          group(g);
          quantBlocks(qy, yv, g * gs, (g + 1) * gs);
        }
      };
      const FusedStage fin{&m, *jin, nullptr, nullptr}, fout{&m, *jout, nullptr, nullptr};
      const ChainWork ws[] = {fusedWork(fin, 1, 0), pieceOf(groups, d.n_group, 1, 1), fusedWork(fout, 1, 2)};
      runChain(ws);
      return {};
    }
  }

  matvecTensor(m, *t.ssm_in, 0, xn(), nullptr, zx);
  if (grouped) {
    par::run_coarse(d.n_group, [&](std::size_t s, std::size_t e) {
      for (std::size_t g = s; g < e; ++g) group(g);
    });
  } else {
    par::par_ranges(cd, convRange);
    par::run_coarse(nh, scanRange);
    par::run_coarse(d.n_group, [&](std::size_t s, std::size_t e) {
      for (std::size_t g = s; g < e; ++g) gateNorm(g);
    });
  }

  // 8. Output projection.
  matvecTensor(m, *t.ssm_out, 0, yv, nullptr, out());
  return {};
}

// ---- attention ----------------------------------------------------------------------------

Status Engine::attnStep(std::size_t l) {
  const Model& m = *m_;
  const Dims& d = m.d;
  const LayerTensors& t = m.lt[l];
  if (!t.attn_q || !t.attn_k || !t.attn_v || !t.attn_o) return fail(Err::MissingTensor);
  const std::size_t nh = d.attn_heads, hd = d.attn_head_dim, nkv = d.kv_heads[l], kv_w = nkv * hd;

  // The lists grow first (this position's keys and values are written in place), so a
  // failed allocation changes nothing.
  const std::size_t T = n_past_ + 1, old = kv_k[l].size();
  try {
    kv_k[l].resize(old + kv_w);
    kv_v[l].resize(old + kv_w);
    if (scores_.size() < nh * T) scores_.resize(nh * T);
  } catch (const std::bad_alloc&) {
    kv_k[l].resize(old);
    kv_v[l].resize(old);
    return fail(Err::OutOfMemory);
  }
  QAct& qa = q_[0];
  qa.set(xn(), d.dim);
  float* q = work();
  float* att = q + nh * hd;
  float* k = kv_k[l].data() + old;
  float* v = kv_v[l].data() + old;

  const AttnRow ar{q, kv_k[l].data(), kv_v[l].data(), T, kv_w, hd, nh / nkv, scores_.data(), att};
  auto heads = [&](std::size_t s, std::size_t e) { attendHeads(ar, s, e); };

  // Every product fused and the head outputs whole q8 blocks: the projections, the
  // heads (each chunk of heads quantising its outputs) and the output projection run as
  // one chain.
  const std::size_t aw = nh * hd, per = 256 / std::gcd<std::size_t>(256, hd);
  if (aw % 256 == 0) {
    QAct& qo = q_[1];
    const auto jq = fusedJob(m, *t.attn_q, 0, qa, q), jk = fusedJob(m, *t.attn_k, 0, qa, k),
               jv = fusedJob(m, *t.attn_v, 0, qa, v), jo = fusedJob(m, *t.attn_o, 0, qo, out());
    if (jq && jk && jv && jo) {
      qo.in = qo.pad = aw;
      auto headsQ = [&](std::size_t s, std::size_t e) {
        heads(s, e);
        quantBlocks(qo, att, s * hd, e * hd);
      };
      const FusedStage fq{&m, *jq, nullptr, nullptr}, fk{&m, *jk, nullptr, nullptr}, fv{&m, *jv, nullptr, nullptr},
          fo{&m, *jo, nullptr, nullptr};
      const ChainWork ws[] = {fusedWork(fq, 1, 0), fusedWork(fk, 1, 0), fusedWork(fv, 1, 0),
                              pieceOf(headsQ, nh, per, 3), fusedWork(fo, 1, 4)};
      runChain(ws);
      return {};
    }
  }
  productsOf(m, {{t.attn_q, 0, q}, {t.attn_k, 0, k}, {t.attn_v, 0, v}}, xn(), qa);
  par::run_coarse(nh, heads);
  matvecTensor(m, *t.attn_o, 0, att, nullptr, out());
  return {};
}

// ---- feed-forward -------------------------------------------------------------------------

bool Engine::moeChain(std::size_t l, std::size_t nj, const QAct& qa, const std::size_t* idx) {
  // When every product is fused and every hidden vector is whole q8 blocks, the up
  // projections (each chunk squared and quantised by the worker that computed it) and,
  // once every hidden value is in place, the down projections run as one chain.
  const Model& m = *m_;
  const Dims& d = m.d;
  const LayerTensors& t = m.lt[l];
  const std::size_t K = d.top_k, f = d.ffn_len[l], hw = d.maxFfn();
  if (f % 256 != 0 || (d.shexp_ffn > 0 && d.shexp_ffn % 256 != 0)) return false;
  MoeBuffers& mb = *moe_;
  struct Act {
    float* h;
    QAct* q;
  };
  Act acts[kMaxTopK + 1];
  FusedStage fs[2 * (kMaxTopK + 1)];
  ChainWork ws[2 * (kMaxTopK + 1)];
  auto act = [](void* c, std::size_t s, std::size_t e) {
    const Act& a = *static_cast<const Act*>(c);
    for (std::size_t i = s; i < e; ++i) a.h[i] = relu2(a.h[i]);
    quantBlocks(*a.q, a.h, s, e);
  };
  for (std::size_t j = 0; j < nj; ++j) {
    const bool ex = j < K;
    auto ju = fusedJob(m, ex ? *t.up_exps : *t.up_shexp, ex ? idx[j] : 0, qa, mb.h.data() + j * hw);
    auto jd = fusedJob(m, ex ? *t.down_exps : *t.down_shexp, ex ? idx[j] : 0, mb.q[j], mb.d.data() + j * d.dim);
    if (!ju || !jd) return false;
    acts[j] = Act{mb.h.data() + j * hw, &mb.q[j]};
    fs[j] = FusedStage{&m, *ju, act, &acts[j]};
    fs[nj + j] = FusedStage{&m, *jd, nullptr, nullptr};
  }
  for (std::size_t j = 0; j < nj; ++j) {
    mb.q[j].in = mb.q[j].pad = j < K ? f : d.shexp_ffn;
    ws[j] = fusedWork(fs[j], 256, 0);
    ws[nj + j] = fusedWork(fs[nj + j], 1, nj);
  }
  runChain(std::span<const ChainWork>(ws, 2 * nj));
  return true;
}

Status Engine::moeBlock(std::size_t l) {
  const Model& m = *m_;
  const Dims& d = m.d;
  const Cache& c = *m.cache;
  const LayerTensors& t = m.lt[l];
  const std::size_t K = d.top_k, dim = d.dim, f = d.ffn_len[l];
  if (K > 0 && (!t.up_exps || !t.down_exps)) return fail(Err::MissingTensor);
  if (d.shexp_ffn > 0 && (!t.up_shexp || !t.down_shexp)) return fail(Err::MissingTensor);

  // 1. Router logits: the cached f32 router in f64 dots, else the quantised product.
  float logit[kMaxExperts];
  const F32s& router = c.router[l];
  const float* xv = xn();
  if (!router.empty()) {
    par::par_ranges(router.size() / dim, [&](std::size_t s, std::size_t e) {
      for (std::size_t r = s; r < e; ++r) {
        const float* row = router.data() + r * dim;
        double acc = 0.0;
        for (std::size_t i = 0; i < dim; ++i) acc += static_cast<double>(row[i]) * static_cast<double>(xv[i]);
        logit[r] = static_cast<float>(acc);
      }
    });
  } else {
    matvecTensor(m, *t.gate_inp, 0, xv, nullptr, logit);
  }
  // 2.-5. The chosen experts and their weights.
  std::size_t idx[kMaxTopK];
  float wts[kMaxTopK];
  chooseExperts(m, l, logit, idx, wts);

  // 6.-8. The chosen experts and the shared expert, squared-ReLU MLPs on one q8 input:
  // every up projection in one pass, then every down projection in one pass, then the
  // outputs added in expert order (the shared expert last, with weight 1).
  float* o = out();
  std::fill(o, o + dim, 0.0f);
  QAct qa;
  qa.set(xv, dim);
  const bool shared = d.shexp_ffn > 0;
  const std::size_t nj = K + (shared ? 1 : 0), hw = d.maxFfn();
  MoeBuffers& mb = *moe_;
  auto up = [&](std::size_t j) { return j < K ? Prod{t.up_exps, idx[j], mb.h.data() + j * hw} : Prod{t.up_shexp, 0, mb.h.data() + j * hw}; };
  auto down = [&](std::size_t j) { return j < K ? Prod{t.down_exps, idx[j], mb.d.data() + j * dim} : Prod{t.down_shexp, 0, mb.d.data() + j * dim}; };
  auto width = [&](std::size_t j) { return j < K ? f : d.shexp_ffn; };
  if (!moeChain(l, nj, qa, idx)) {
    FusedJob jobs[kMaxTopK + 1];
    bool fused = true;
    for (std::size_t j = 0; j < nj && fused; ++j) {
      const Prod p = up(j);
      auto fj = fusedJob(m, *p.t, p.expert, qa, p.out);
      fused = fj.has_value();
      if (fused) jobs[j] = *fj;
    }
    if (fused) {
      matvecFusedMany(m, std::span<const FusedJob>(jobs, nj));
    } else {
      for (std::size_t j = 0; j < nj; ++j) matvecTensor(m, *up(j).t, up(j).expert, xv, &qa, up(j).out);
    }
    for (std::size_t j = 0; j < nj; ++j) {
      float* h = mb.h.data() + j * hw;
      for (std::size_t i = 0; i < width(j); ++i) h[i] = relu2(h[i]);
      mb.q[j].set(h, width(j));
    }
    fused = true;
    for (std::size_t j = 0; j < nj && fused; ++j) {
      const Prod p = down(j);
      auto fj = fusedJob(m, *p.t, p.expert, mb.q[j], p.out);
      fused = fj.has_value();
      if (fused) jobs[j] = *fj;
    }
    if (fused) {
      matvecFusedMany(m, std::span<const FusedJob>(jobs, nj));
    } else {
      for (std::size_t j = 0; j < nj; ++j)
        matvecTensor(m, *down(j).t, down(j).expert, mb.h.data() + j * hw, nullptr, down(j).out);
    }
  }
  for (std::size_t j = 0; j < nj; ++j) {
    const float* dv = mb.d.data() + j * dim;
    if (j < K) {
      for (std::size_t i = 0; i < dim; ++i) o[i] = o[i] + wts[j] * dv[i];
    } else {
      for (std::size_t i = 0; i < dim; ++i) o[i] = o[i] + dv[i];
    }
  }
  return {};
}

Status Engine::ffnStep(std::size_t l) {
  const Model& m = *m_;
  const LayerTensors& t = m.lt[l];
  if (!t.ffn_up || !t.ffn_down) return fail(Err::MissingTensor);
  float* h = work();
  const std::size_t f = m.d.ffn_len[l];
  if (f % 256 == 0) {
    // Both products fused: one chain, the up projection's chunks (whole q8 blocks)
    // squared and quantised by the worker that computed them, the down projection
    // starting once every hidden value is in place.
    QAct& qx = q_[0];
    QAct& qh = q_[1];
    qx.set(xn(), m.d.dim);
    const auto ju = fusedJob(m, *t.ffn_up, 0, qx, h);
    const auto jd = fusedJob(m, *t.ffn_down, 0, qh, out());
    if (ju && jd) {
      qh.in = qh.pad = f;
      auto act = [&](std::size_t s, std::size_t e) {
        for (std::size_t i = s; i < e; ++i) h[i] = relu2(h[i]);
        quantBlocks(qh, h, s, e);
      };
      const FusedStage fu{&m, *ju, &doneCall<decltype(act)>, &act}, fd{&m, *jd, nullptr, nullptr};
      const ChainWork ws[] = {fusedWork(fu, 256, 0), fusedWork(fd, 1, 1)};
      runChain(ws);
      return {};
    }
  }
  matvecTensor(m, *t.ffn_up, 0, xn(), nullptr, h);
  for (std::size_t i = 0; i < f; ++i) h[i] = relu2(h[i]);
  matvecTensor(m, *t.ffn_down, 0, h, nullptr, out());
  return {};
}

}  // namespace engine::nemotron
