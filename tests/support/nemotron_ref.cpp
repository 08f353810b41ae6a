/*
 * Computes a model's logits one token at a time in double precision, with plain loops over tensors
 * read from the file. step and stepRow pass an input row through layers, which normalises it, runs
 * the block of the layer's kind and adds the result back, and then through head. Convolution
 * inputs, state-space states, keys and values stay in Impl between calls, so tokens must be fed in
 * order and a new sequence needs a new object. The engine's model supplies just the dimensions and
 * layer kinds.
 */
#include "support/nemotron_ref.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>

#include "support/hybrid_ref.h"

namespace testsupport {

namespace {
using Vec = std::vector<double>;
using engine::nemotron::LayerKind;

double sigm(double v) { return 1.0 / (1.0 + std::exp(-v)); }
double siluD(double v) { return v * sigm(v); }
// Above 20 the exact result exceeds v by about 2e-9 at most, and returning v keeps exp from
// overflowing for large inputs.
double softplusD(double v) { return v > 20.0 ? v : std::log1p(std::exp(v)); }
double relu2D(double v) { return v > 0 ? v * v : 0.0; }
}  // namespace

struct NemotronRef::Impl {
  // Held by reference, so the file must outlive this object; the dimensions below are copied.
  const gguf::ModelFile& f;
  const engine::nemotron::Dims d;
  // Map references stay valid while other tensors are added, which mamba relies on when it holds
  // several at once.
  std::map<std::string, Vec> cache;
  // Per layer: the last three raw convolution inputs (oldest first), the state, K and V.
  std::vector<std::vector<Vec>> ring;
  // Flat per layer: state n of value p in head h sits at (h * ssm_head_dim + p) * d_state + n.
  std::vector<Vec> S;
  std::vector<std::vector<Vec>> keys, vals;

  Impl(const gguf::ModelFile& file, const engine::nemotron::Model& m) : f(file), d(m.d) {
    // Zeros stand for the three inputs before the first token. Each layer gets a slot whatever its
    // kind, so that the layer number can index directly.
    ring.assign(d.layers, std::vector<Vec>(3, Vec(d.conv_dim, 0.0)));
    S.assign(d.layers, Vec(d.ssm_heads * d.ssm_head_dim * d.d_state, 0.0));
    keys.assign(d.layers, {});
    vals.assign(d.layers, {});
  }

  bool has(const std::string& name) const { return f.gguf().tensor(name) != nullptr; }

  // The whole tensor, row after row, in f64.
  const Vec& t(const std::string& name) {
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    Vec out = tensorF64(f, name);
    return cache.emplace(name, std::move(out)).first->second;
  }
  static std::string blk(std::size_t l, const char* s) { return "blk." + std::to_string(l) + "." + s; }

  // rows of w starting at row r0, each x.size() wide, times x.
  static Vec mv(const Vec& w, std::size_t rows, const Vec& x, std::size_t r0 = 0) {
    Vec y(rows, 0.0);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < x.size(); ++c) y[r] += w[(r0 + r) * x.size() + c] * x[c];
    return y;
  }
  static Vec rms(const double* x, std::size_t n, const double* w) {
    double ss = 0;
    for (std::size_t i = 0; i < n; ++i) ss += x[i] * x[i];
    // The epsilon sits inside the root, so an all-zero row yields zeros instead of dividing by
    // zero. It has the value that the generator writes as layer_norm_rms_epsilon.
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + 1e-5);
    Vec y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * inv * w[i];
    return y;
  }

  // One token through a Mamba-2 block. The projected row holds the gate, the convolved part (x, B,
  // C) and one time step per head. With 4096 inner values, 8 groups, 128 states and 64 heads they
  // start at 0 (gate), 4096 (x), 8192 (B), 9216 (C) and 10240 (time steps).
  Vec mamba(std::size_t l, const Vec& xn) {
    const std::size_t di = d.d_inner, cd = d.conv_dim, ds = d.d_state, nh = d.ssm_heads, hd = d.ssm_head_dim;
    const Vec zx = mv(t(blk(l, "ssm_in.weight")), d.d_in_proj, xn);
    const Vec& w = t(blk(l, "ssm_conv1d.weight"));
    const Vec& b = t(blk(l, "ssm_conv1d.bias"));
    Vec conv(cd);
    auto& r = ring[l];
    for (std::size_t c = 0; c < cd; ++c) {
      const double cur = zx[di + c];
      // Taps run from oldest to newest, so the fourth weight meets the current input.
      conv[c] = siluD(b[c] + w[4 * c] * r[0][c] + w[4 * c + 1] * r[1][c] + w[4 * c + 2] * r[2][c] + w[4 * c + 3] * cur);
    }
    // Shifted only after all channels have read the old entries. The ring keeps raw projected
    // values, from before the convolution and SiLU.
    r.erase(r.begin());
    r.emplace_back(zx.begin() + static_cast<std::ptrdiff_t>(di), zx.begin() + static_cast<std::ptrdiff_t>(di + cd));
    const Vec& dtb = t(blk(l, "ssm_dt.bias"));
    const Vec& A = t(blk(l, "ssm_a"));
    const Vec& D = t(blk(l, "ssm_d"));
    Vec y(di, 0.0);
    for (std::size_t h = 0; h < nh; ++h) {
      const double dt = softplusD(zx[di + cd + h] + dtb[h]);
      const double dA = std::exp(dt * A[h]);
      // Heads of a group share B and C: with 64 heads in 8 groups, head 17 uses group 2.
      const std::size_t g = h / (nh / d.n_group);
      const double* B = conv.data() + di + g * ds;
      const double* C = conv.data() + di + d.n_group * ds + g * ds;
      for (std::size_t p = 0; p < hd; ++p) {
        const double x = conv[h * hd + p];
        double acc = 0;
        for (std::size_t n = 0; n < ds; ++n) {
          double& s = S[l][(h * hd + p) * ds + n];
          // The state is updated before it is read, so the current token already counts in its own
          // output.
          s = dA * s + dt * x * B[n];
          acc += s * C[n];
        }
        y[h * hd + p] = acc + x * D[h];
      }
    }
    // The gate is applied before the group norm; swapping the two would change the result.
    for (std::size_t i = 0; i < di; ++i) y[i] *= siluD(zx[i]);
    const Vec& nw = t(blk(l, "ssm_norm.weight"));
    const std::size_t gs = di / d.n_group;
    Vec yn(di);
    for (std::size_t g = 0; g < d.n_group; ++g) {
      Vec part = rms(y.data() + g * gs, gs, nw.data() + g * gs);
      std::copy(part.begin(), part.end(), yn.begin() + static_cast<std::ptrdiff_t>(g * gs));
    }
    return mv(t(blk(l, "ssm_out.weight")), d.dim, yn);
  }

  Vec attention(std::size_t l, const Vec& xn) {
    const std::size_t nh = d.attn_heads, hd = d.attn_head_dim, nkv = d.kv_heads[l];
    const Vec q = mv(t(blk(l, "attn_q.weight")), nh * hd, xn);
    // The current key and value are stored before scoring, so a token attends to itself and to all
    // earlier ones. Later ones are not in the lists yet, hence no mask.
    keys[l].push_back(mv(t(blk(l, "attn_k.weight")), nkv * hd, xn));
    vals[l].push_back(mv(t(blk(l, "attn_v.weight")), nkv * hd, xn));
    const std::size_t T = keys[l].size();
    Vec att(nh * hd, 0.0);
    for (std::size_t h = 0; h < nh; ++h) {
      // Query heads share KV heads in equal runs: with 16 and 2, heads 0 to 7 use the first and 8
      // to 15 the second. nkv must be nonzero and divide nh.
      const std::size_t kvh = h / (nh / nkv);
      Vec sc(T);
      double mx = -std::numeric_limits<double>::infinity();
      for (std::size_t p = 0; p < T; ++p) {
        double s = 0;
        for (std::size_t i = 0; i < hd; ++i) s += q[h * hd + i] * keys[l][p][kvh * hd + i];
        sc[p] = s / std::sqrt(static_cast<double>(hd));
        // Subtracting the largest score makes the top exponent 0, so exp cannot overflow and the
        // sum is at least 1.
        mx = std::max(mx, sc[p]);
      }
      double sum = 0;
      for (double& s : sc) sum += (s = std::exp(s - mx));
      for (std::size_t p = 0; p < T; ++p)
        for (std::size_t i = 0; i < hd; ++i) att[h * hd + i] += sc[p] / sum * vals[l][p][kvh * hd + i];
    }
    return mv(t(blk(l, "attn_output.weight")), d.dim, att);
  }

  // A squared-ReLU MLP: rows r0.. of up (width f) and down (width dim) of a stack.
  Vec mlp(const Vec& up, const Vec& down, std::size_t f, std::size_t expert, const Vec& xn) {
    // Experts are stacked by rows, so expert 2 of width 256 starts at row 512 of up and at row 2 *
    // dim of down.
    Vec h = mv(up, f, xn, expert * f);
    for (double& v : h) v = relu2D(v);
    return mv(down, d.dim, h, expert * d.dim);
  }

  Vec ffn(std::size_t l, const Vec& xn) {
    const std::size_t f = d.ffn_len[l];
    if (d.n_experts == 0 || !has(blk(l, "ffn_gate_inp.weight")))
      return mlp(t(blk(l, "ffn_up.weight")), t(blk(l, "ffn_down.weight")), f, 0, xn);
    const std::size_t E = d.n_experts, K = d.top_k;
    const Vec logit = mv(t(blk(l, "ffn_gate_inp.weight")), E, xn);
    const Vec& bias = t(blk(l, "exp_probs_b.bias"));
    Vec probs(E), sel(E);
    for (std::size_t e = 0; e < E; ++e) {
      probs[e] = sigm(logit[e]);
      // The bias affects only which experts are chosen; the mixing weights below use the plain
      // sigmoid values.
      sel[e] = probs[e] + bias[e];
    }
    std::vector<std::size_t> order(E);
    for (std::size_t e = 0; e < E; ++e) order[e] = e;
    // Stable, so that on equal scores the lower expert number wins.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sel[a] > sel[b]; });
    Vec w(K);
    double wsum = 0;
    for (std::size_t k = 0; k < K; ++k) wsum += (w[k] = probs[order[k]]);
    for (std::size_t k = 0; k < K; ++k) {
      // Probabilities 0.6 and 0.2 become 0.75 and 0.25, then 1.875 and 0.625 with a scale of 2.5;
      // without the norm they would be 1.5 and 0.5. The floor limits the division when the sum is
      // tiny.
      if (d.expert_norm) w[k] /= std::max(wsum, 6.103515625e-05);
      w[k] *= d.expert_scale;
    }
    Vec out(d.dim, 0.0);
    for (std::size_t k = 0; k < K; ++k) {
      const Vec o = mlp(t(blk(l, "ffn_up_exps.weight")), t(blk(l, "ffn_down_exps.weight")), f, order[k], xn);
      for (std::size_t i = 0; i < d.dim; ++i) out[i] += w[k] * o[i];
    }
    // The shared expert runs for every token and is added as it is, without router weight or
    // expert_scale.
    if (d.shexp_ffn > 0) {
      const Vec o = mlp(t(blk(l, "ffn_up_shexp.weight")), t(blk(l, "ffn_down_shexp.weight")), d.shexp_ffn, 0, xn);
      for (std::size_t i = 0; i < d.dim; ++i) out[i] += o[i];
    }
    return out;
  }

  Vec layers(Vec x) {
    for (std::size_t l = 0; l < d.layers; ++l) {
      const Vec xn = rms(x.data(), d.dim, t(blk(l, "attn_norm.weight")).data());
      const Vec o = d.kinds[l] == LayerKind::mamba ? mamba(l, xn)
                    : d.kinds[l] == LayerKind::attention ? attention(l, xn)
                                                         : ffn(l, xn);
      for (std::size_t i = 0; i < d.dim; ++i) x[i] += o[i];
    }
    return x;
  }

  Vec head(const Vec& x) { return mv(t("output.weight"), d.vocab, rms(x.data(), d.dim, t("output_norm.weight").data())); }
};

NemotronRef::NemotronRef(const gguf::ModelFile& f, const engine::nemotron::Model& m)
    : p_(std::make_unique<Impl>(f, m)) {}
NemotronRef::~NemotronRef() = default;

// The token must be below the vocabulary size, as its embedding row is cut out without a check.
std::vector<double> NemotronRef::step(std::uint32_t token) {
  const Vec& e = p_->t("token_embd.weight");
  const std::size_t dim = p_->d.dim;
  return p_->head(p_->layers(Vec(e.begin() + static_cast<std::ptrdiff_t>(token * dim),
                                 e.begin() + static_cast<std::ptrdiff_t>((token + 1) * dim))));
}

// Takes a ready input row of at least dim values in place of a token id, and advances the stored
// state just as step does.
std::vector<double> NemotronRef::stepRow(std::span<const float> row) {
  return p_->head(p_->layers(Vec(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(p_->d.dim))));
}

// Returns the hidden row before the output norm and head. It also advances the state, so calling
// it and then step for the same token would count that token twice.
std::vector<double> NemotronRef::layers(std::vector<double> x) { return p_->layers(std::move(x)); }

// Continues from whatever was fed before and returns one logits row per id.
std::vector<std::vector<double>> NemotronRef::run(const std::vector<std::uint32_t>& ids) {
  std::vector<std::vector<double>> out;
  for (std::uint32_t id : ids) out.push_back(step(id));
  return out;
}

}  // namespace testsupport
