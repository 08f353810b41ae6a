/*
 * Computes a hybrid attention and delta-net model in plain double arithmetic, as a slow reference
 * to hold the engine's float results against. run() takes one token at a time through the layers:
 * normalise, mix with attention() or deltaNet(), add, normalise, ffn(), add; then it projects to
 * logits. The mixers carry state from token to token (KV rows, the qkv ring, the matrices in S),
 * so the order of calls matters. runForward() drives the engine over the same ids, and relErr()
 * and worstRelative() measure the distance between the two.
 */
#include "support/hybrid_ref.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>

#include "engine/quant.h"

namespace testsupport {

namespace {
using Vec = std::vector<double>;

double sigm(double v) { return 1.0 / (1.0 + std::exp(-v)); }
double siluD(double v) { return v * sigm(v); }
}  // namespace

struct HybridRef::Impl {
  const gguf::ModelFile& f;
  const engine::runner::HybridModel& m;
  // Tensors decoded so far. Inserting into a std::map leaves references to other entries valid, so
  // callers can hold several results of t() at once. It is mutable because const methods such as
  // ffn() fill it.
  mutable std::map<std::string, Vec> cache;
  // Per layer: the last K qkv rows (oldest first), the state matrices, the KV rows.
  std::vector<std::vector<Vec>> ring;
  std::vector<Vec> S;
  std::vector<std::vector<Vec>> keys, vals;

  Impl(const gguf::ModelFile& file, const engine::runner::HybridModel& model) : f(file), m(model) { reset(); }

  void reset() {
    ring.assign(m.layers, {});
    S.assign(m.layers, Vec(m.ssm_vh * m.ssm_state * m.ssm_state, 0.0));
    keys.assign(m.layers, {});
    vals.assign(m.layers, {});
  }

  // Decodes a tensor on first use. A missing name aborts in tensorF64(), so optional tensors are
  // tested with has_tensor() first.
  const Vec& t(const std::string& name) const {
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    Vec out = tensorF64(f, name);
    return cache.emplace(name, std::move(out)).first->second;
  }
  static std::string blk(std::size_t l, const char* s) { return "blk." + std::to_string(l) + "." + s; }

  // rows x x.size() matrix starting at element off.
  static Vec mv(const Vec& w, std::size_t rows, const Vec& x, std::size_t off = 0) {
    return refMatvec(w, rows, x, off);
  }
  Vec rms(const double* x, std::size_t n, const Vec& w) const { return refRms(x, n, w, m.eps); }
  // Rotates pairs that lie half of rope_dim apart, not neighbours: with rope_dim 4 the pairs are
  // (0,2) and (1,3), turned by pos and pos / sqrt(theta). Elements from rope_dim on stay as they
  // are, and position 0 changes nothing.
  void rope(double* h, double pos) const {
    const std::size_t half = m.rope_dim / 2;
    for (std::size_t j = 0; j < half; ++j) {
      const double ang = pos * std::pow(static_cast<double>(m.theta), -2.0 * j / static_cast<double>(m.rope_dim));
      const double a = h[j], b = h[j + half];
      h[j] = a * std::cos(ang) - b * std::sin(ang);
      h[j + half] = a * std::sin(ang) + b * std::cos(ang);
    }
  }

  Vec attention(std::size_t l, const Vec& xn, std::size_t pos) {
    const std::size_t H = m.heads, hd = m.hd, KV = m.kv, qo = H * hd;
    const bool gated = m.attn_gated;
    // A gated layer's query matrix gives twice the rows, with query and gate alternating per head.
    // With hd = 4, head 1 has its query in rows 8 to 11 and its gate in rows 12 to 15.
    Vec qf = mv(t(blk(l, "attn_q.weight")), gated ? 2 * qo : qo, xn);
    Vec k = mv(t(blk(l, "attn_k.weight")), KV * hd, xn), v = mv(t(blk(l, "attn_v.weight")), KV * hd, xn);
    Vec q(qo), gate(qo, 0.0);
    for (std::size_t h = 0; h < H; ++h)
      for (std::size_t j = 0; j < hd; ++j) {
        q[h * hd + j] = gated ? qf[h * 2 * hd + j] : qf[h * hd + j];
        if (gated) gate[h * hd + j] = qf[h * 2 * hd + hd + j];
      }
    for (std::size_t h = 0; h < H; ++h) {
      Vec n = rms(q.data() + h * hd, hd, t(blk(l, "attn_q_norm.weight")));
      std::copy(n.begin(), n.end(), q.begin() + h * hd);
      // Rotation comes after the norm, whose per-element weights would otherwise act on rotated
      // values.
      rope(q.data() + h * hd, static_cast<double>(pos));
    }
    for (std::size_t h = 0; h < KV; ++h) {
      Vec n = rms(k.data() + h * hd, hd, t(blk(l, "attn_k_norm.weight")));
      std::copy(n.begin(), n.end(), k.begin() + h * hd);
      rope(k.data() + h * hd, static_cast<double>(pos));
    }
    // Stored already normalised and rotated, so old keys are never touched again. Pushing before
    // scoring lets the token attend to itself, and no causal mask is needed because later rows do
    // not exist yet.
    keys[l].push_back(k);
    vals[l].push_back(v);
    Vec att(qo, 0.0);
    for (std::size_t h = 0; h < H; ++h) {
      // Consecutive query heads share a KV head: with H = 8 and KV = 2, heads 0 to 3 use 0 and
      // heads 4 to 7 use 1. H must be a multiple of KV.
      const std::size_t g = h / (H / KV);
      Vec sc(keys[l].size());
      double mx = -1e300, sum = 0;
      for (std::size_t s = 0; s < sc.size(); ++s) {
        double d = 0;
        for (std::size_t j = 0; j < hd; ++j) d += q[h * hd + j] * keys[l][s][g * hd + j];
        sc[s] = d / std::sqrt(static_cast<double>(hd));
        mx = std::max(mx, sc[s]);
      }
      // Subtracting the maximum makes the largest term exp(0) = 1, so the exponentials cannot
      // overflow and the sum cannot be zero.
      for (double& s : sc) sum += (s = std::exp(s - mx));
      for (std::size_t s = 0; s < sc.size(); ++s)
        for (std::size_t j = 0; j < hd; ++j) att[h * hd + j] += sc[s] / sum * vals[l][s][g * hd + j];
    }
    if (gated)
      for (std::size_t i = 0; i < qo; ++i) att[i] *= sigm(gate[i]);
    return mv(t(blk(l, "attn_output.weight")), m.dim, att);
  }

  Vec deltaNet(std::size_t l, const Vec& xn) {
    const std::size_t d = m.ssm_state, kh = m.ssm_kh, vh = m.ssm_vh, K = m.ssm_conv;
    // Queries fill [0, kd), keys [kd, 2*kd) and values the rest. With kh = 2, vh = 4 and d = 8,
    // keys start at 16, values at 32, and cd is 64.
    const std::size_t kd = kh * d, cd = 2 * kd + vh * d;
    const Vec qkv = mv(t(blk(l, "attn_qkv.weight")), cd, xn);
    Vec alpha, beta;
    if (f.gguf().has_tensor(blk(l, "ssm_ba.weight"))) {
      // One matrix: per key head, vh/kh beta rows then vh/kh alpha rows.
      const Vec ba = mv(t(blk(l, "ssm_ba.weight")), 2 * vh, xn);
      // With kh = 2 and vh = 4, r is 2 and the eight rows run b0 b1 a0 a1 b2 b3 a2 a3; g = 1, j =
      // 0 reads beta from row 4 and alpha from row 6.
      const std::size_t r = vh / kh;
      for (std::size_t g = 0; g < kh; ++g)
        for (std::size_t j = 0; j < r; ++j) {
          beta.push_back(ba[2 * g * r + j]);
          alpha.push_back(ba[2 * g * r + r + j]);
        }
    } else {
      alpha = mv(t(blk(l, "ssm_alpha.weight")), vh, xn);
      beta = mv(t(blk(l, "ssm_beta.weight")), vh, xn);
    }
    const Vec z = mv(t(blk(l, "attn_gate.weight")), vh * d, xn);
    auto& rg = ring[l];
    // The ring holds rows from before the convolution, so they can be weighted anew for each later
    // token.
    rg.push_back(qkv);
    if (rg.size() > K) rg.erase(rg.begin());
    // Missing older inputs count as zero: tap K-1 meets the newest row.
    const Vec& cw = t(blk(l, "ssm_conv1d.weight"));
    Vec c(cd, 0.0);
    for (std::size_t ch = 0; ch < cd; ++ch) {
      double acc = 0;
      // Each channel has its own K taps and does not mix with others. With K = 4 and two rows in
      // the ring, the newest row meets tap 3, the one before it tap 2, and taps 0 and 1 add
      // nothing.
      for (std::size_t back = 0; back < rg.size(); ++back) acc += cw[ch * K + (K - 1 - back)] * rg[rg.size() - 1 - back][ch];
      c[ch] = siluD(acc);
    }
    for (std::size_t i = 0; i < kh; ++i) {
      // Scales queries and keys to about unit length; values keep their size. The eps under the
      // root prevents a division by zero for an all-zero head.
      for (std::size_t part : {std::size_t{0}, kd}) {
        double ss = 0;
        for (std::size_t j = 0; j < d; ++j) ss += c[part + i * d + j] * c[part + i * d + j];
        const double inv = 1.0 / std::sqrt(ss + m.eps);
        for (std::size_t j = 0; j < d; ++j) c[part + i * d + j] *= inv;
      }
    }
    const Vec &A = t(blk(l, "ssm_a")), &dt = t(blk(l, "ssm_dt.bias")), &nw = t(blk(l, "ssm_norm.weight"));
    Vec y(vh * d);
    for (std::size_t h = 0; h < vh; ++h) {
      // Maps a value head to its key head. With vh = 4 and kh = 2, heads 0 to 3 use 0, 0, 1, 1
      // when gdn_consec is set and 0, 1, 0, 1 otherwise.
      const std::size_t i = m.gdn_consec ? h / (vh / kh) : h % kh;
      const double* q = c.data() + i * d;
      const double* k = c.data() + kd + i * d;
      const double* v = c.data() + 2 * kd + h * d;
      const double a = alpha[h] + dt[h];
      // Softplus. Above 20 it differs from a by less than 3e-9, and the shortcut keeps exp() from
      // overflowing.
      const double sp = a > 20 ? a : std::log1p(std::exp(a));
      // sp is not negative, so a negative A[h] makes g a decay below 1.
      const double g = std::exp(A[h] * sp), b = sigm(beta[h]);
      double* St = S[l].data() + h * d * d;  // St[p*d + j]: key index p, value index j
      // The old state decays before the update, so the correction below is measured against the
      // decayed state.
      for (std::size_t e = 0; e < d * d; ++e) St[e] *= g;
      for (std::size_t j = 0; j < d; ++j) {
        // u is what the state now returns for key k, and the state moves by the fraction b towards
        // returning v. With a unit-length k and b = 1, reading k back gives v exactly. Columns are
        // independent, so updating column j does not disturb the u of the next one.
        double u = 0;
        for (std::size_t p = 0; p < d; ++p) u += k[p] * St[p * d + j];
        const double delta = (v[j] - u) * b;
        for (std::size_t p = 0; p < d; ++p) St[p * d + j] += k[p] * delta;
      }
      Vec o(d, 0.0);
      for (std::size_t j = 0; j < d; ++j) {
        // The read-out follows the update, so the token's own value is already included.
        for (std::size_t p = 0; p < d; ++p) o[j] += St[p * d + j] * q[p];
        o[j] /= std::sqrt(static_cast<double>(d));
      }
      double ss = 0;
      for (double ov : o) ss += ov * ov;
      const double r = 1.0 / std::sqrt(ss / static_cast<double>(d) + m.eps);
      // The norm weights nw have d entries shared by all value heads, while the gate z has its own
      // entry per head and element.
      for (std::size_t j = 0; j < d; ++j) y[h * d + j] = o[j] * r * nw[j] * siluD(z[h * d + j]);
    }
    return mv(t(blk(l, "ssm_out.weight")), m.dim, y);
  }

  // One SwiGLU with matrices at element offsets of stacked tensors.
  Vec swiglu(const Vec& G, const Vec& U, const Vec& D, std::size_t width, std::size_t go, std::size_t doff,
             const Vec& xf) const {
    // go is the start of the matrix in both G and U, doff the start in D, all counted in elements.
    Vec g = mv(G, width, xf, go), u = mv(U, width, xf, go), h(width);
    for (std::size_t r = 0; r < width; ++r) h[r] = siluD(g[r]) * u[r];
    return mv(D, m.dim, h, doff);
  }

  Vec ffn(std::size_t l, const Vec& xf) const {
    const std::size_t dim = m.dim;
    if (m.n_exp == 0)
      return swiglu(t(blk(l, "ffn_gate.weight")), t(blk(l, "ffn_up.weight")), t(blk(l, "ffn_down.weight")), m.ffn, 0,
                    0, xf);
    const Vec logits = mv(t(blk(l, "ffn_gate_inp.weight")), m.n_exp, xf);
    // Softmax over all experts, shifted by the maximum against overflow.
    const double mx = *std::max_element(logits.begin(), logits.end());
    Vec p(m.n_exp);
    double s = 0;
    for (std::size_t j = 0; j < p.size(); ++j) s += (p[j] = std::exp(logits[j] - mx));
    for (double& v : p) v /= s;
    std::vector<std::size_t> order(m.n_exp);
    std::iota(order.begin(), order.end(), 0);
    // The stable sort gives ties to the lower expert index, so the choice is deterministic.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return p[a] > p[b]; });
    const std::size_t k = std::min<std::size_t>(m.top_k, m.n_exp);
    double wsum = 0;
    // The chosen weights are rescaled to sum to 1: probabilities 0.5, 0.3, 0.2 with k = 2 become
    // 0.625 and 0.375.
    for (std::size_t i = 0; i < k; ++i) wsum += p[order[i]];
    Vec out(dim, 0.0);
    const Vec &G = t(blk(l, "ffn_gate_exps.weight")), &U = t(blk(l, "ffn_up_exps.weight")),
              &D = t(blk(l, "ffn_down_exps.weight"));
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t e = order[i];
      // An expert's three matrices have moe * dim elements each, so one step fits all: with moe =
      // 8 and dim = 4, expert 2 starts at element 64.
      const Vec y = swiglu(G, U, D, m.moe, e * m.moe * dim, e * dim * m.moe, xf);
      for (std::size_t j = 0; j < dim; ++j) out[j] += p[e] / wsum * y[j];
    }
    // The shared expert is added on top with its own sigmoid weight, outside the rescaling above.
    if (m.moe_sh != 0) {
      const Vec& gi = t(blk(l, "ffn_gate_inp_shexp.weight"));
      double dg = 0;
      for (std::size_t j = 0; j < dim; ++j) dg += gi[j] * xf[j];
      const Vec y = swiglu(t(blk(l, "ffn_gate_shexp.weight")), t(blk(l, "ffn_up_shexp.weight")),
                           t(blk(l, "ffn_down_shexp.weight")), m.moe_sh, 0, 0, xf);
      for (std::size_t j = 0; j < dim; ++j) out[j] += sigm(dg) * y[j];
    }
    return out;
  }

  std::vector<Vec> run(const std::vector<std::uint32_t>& ids) {
    reset();
    const std::size_t dim = m.dim;
    const Vec& embd = t("token_embd.weight");
    // Without an output matrix, the embedding table serves as the projection.
    const Vec& out_w = f.gguf().has_tensor("output.weight") ? t("output.weight") : embd;
    std::vector<Vec> all;
    for (std::size_t pos = 0; pos < ids.size(); ++pos) {
      // Each id must be below the number of embedding rows; the slice is not bounds-checked.
      Vec x(embd.begin() + ids[pos] * dim, embd.begin() + (ids[pos] + 1) * dim);
      for (std::size_t l = 0; l < m.layers; ++l) {
        const Vec xn = rms(x.data(), dim, t(blk(l, "attn_norm.weight")));
        const Vec y = m.attn_layer[l] ? attention(l, xn, pos) : deltaNet(l, xn);
        for (std::size_t i = 0; i < dim; ++i) x[i] += y[i];
        // Whichever of the two names the file has, the norm is applied to the input of the
        // feed-forward part, after the mixer's output was added.
        const std::string fn = f.gguf().has_tensor(blk(l, "post_attention_norm.weight"))
                                   ? blk(l, "post_attention_norm.weight")
                                   : blk(l, "ffn_norm.weight");
        const Vec fo = ffn(l, rms(x.data(), dim, t(fn)));
        for (std::size_t i = 0; i < dim; ++i) x[i] += fo[i];
      }
      all.push_back(mv(out_w, m.vocab, rms(x.data(), dim, t("output_norm.weight"))));
    }
    return all;
  }
};

// Impl keeps references to f and m, so both must outlive this object.
HybridRef::HybridRef(const gguf::ModelFile& f, const engine::runner::HybridModel& m) : p_(new Impl(f, m)) {}
HybridRef::~HybridRef() { delete p_; }
std::vector<std::vector<double>> HybridRef::run(const std::vector<std::uint32_t>& ids) { return p_->run(ids); }
// Advances the layer's ring and state, so repeated calls act as successive tokens until run()
// resets them.
std::vector<double> HybridRef::deltaNet(std::size_t l, const std::vector<double>& xn) { return p_->deltaNet(l, xn); }
std::vector<double> HybridRef::ffn(std::size_t l, const std::vector<double>& xf) const { return p_->ffn(l, xf); }

std::vector<std::vector<float>> runForward(const engine::runner::HybridModel& m, const std::vector<std::uint32_t>& ids) {
  auto st = m.state(ids.size() + 1, engine::runner::KvKind::fp16);
  if (!st) std::abort();
  std::vector<std::vector<float>> out;
  std::vector<float> x(m.dim);
  for (std::size_t t = 0; t < ids.size(); ++t) {
    std::vector<float> logits(m.vocab);
    m.embedRow(ids[t], x.data());
    const auto p = static_cast<std::int32_t>(t);
    // The same state passes through all the calls, so the tokens must go in order.
    m.forwardHybridMm(x.data(), t, p, p, p, {}, *st, logits.data());
    out.push_back(std::move(logits));
  }
  return out;
}

// Divides the largest error by the largest wanted magnitude, not element by element, so values
// near zero do not dominate: wanted {10, 0.1} against got {10, 0.2} gives 0.01. If all wanted
// values are zero, the absolute error is returned. got must be at least as long as want.
double relErr(std::span<const float> got, std::span<const double> want) {
  double mx = 0, err = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    mx = std::max(mx, std::fabs(want[i]));
    err = std::max(err, std::fabs(static_cast<double>(got[i]) - want[i]));
  }
  return mx > 0 ? err / mx : err;
}

// w is row-major and its row length is taken from x.size(), so an x of the wrong length would
// misplace every row after the first.
std::vector<double> refMatvec(const std::vector<double>& w, std::size_t rows, const std::vector<double>& x,
                              std::size_t off) {
  std::vector<double> y(rows, 0.0);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < x.size(); ++c) y[r] += w[off + r * x.size() + c] * x[c];
  return y;
}

std::vector<double> refRms(const double* x, std::size_t n, const std::vector<double>& g, double eps) {
  double ss = 0;
  for (std::size_t i = 0; i < n; ++i) ss += x[i] * x[i];
  // eps keeps the root above zero, so an all-zero input gives zeros and not NaN.
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + eps);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * inv * g[i];
  return y;
}

std::vector<double> tensorF64(const gguf::ModelFile& f, const std::string& name) {
  const auto* e = f.gguf().tensor(name);
  if (!e) std::abort();
  // dims[0] is the row length and all other dims are folded into rows. Stacked expert matrices
  // thus become one flat run, which the offsets in ffn() rely on: dims {4, 8, 3} give 24 rows of
  // 4.
  const std::size_t cols = e->dims[0], rows = e->element_count() / cols;
  std::vector<float> row(cols);
  std::vector<double> out;
  out.reserve(cols * rows);
  const std::size_t rb = engine::quant::rowBytes(e->ty, cols);
  for (std::size_t r = 0; r < rows; ++r) {
    engine::quant::dequantRow(f.mapping().data(), e->ty, f.tensor_base(*e) + r * rb, cols, row.data());
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// Scales the error of each position by that position's own largest wanted value and returns the
// worst, so a position with small logits is judged as strictly as the others. Positions beyond the
// shorter list are not compared.
double worstRelative(const std::vector<std::vector<float>>& got, const std::vector<std::vector<double>>& want) {
  double worst = 0;
  for (std::size_t t = 0; t < want.size() && t < got.size(); ++t) {
    double mx = 0, w = 0;
    for (std::size_t i = 0; i < want[t].size(); ++i) {
      mx = std::max(mx, std::fabs(want[t][i]));
      w = std::max(w, std::fabs(static_cast<double>(got[t][i]) - want[t][i]));
    }
    worst = std::max(worst, mx > 0 ? w / mx : w);
  }
  return worst;
}

}  // namespace testsupport
