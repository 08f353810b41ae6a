/*
 * Evaluates the Gemma4 text model in double, one layer at a time, with a growing key/value
 * history. run and runFed clear that history and feed positions in ascending order; token scales
 * an embedding row and passes it to span, which takes the rows through queries, attend and rest in
 * each layer and ends in head. keys and vals are indexed by position, so each position must enter
 * exactly once and in order. Decoded tensors stay cached in Impl between runs.
 */
#include "support/gemma4_ref.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "support/hybrid_ref.h"

namespace testsupport {

namespace {
using Vec = std::vector<double>;

// GELU in its tanh form: 0 stays 0, large positive x passes nearly unchanged and large negative x
// goes to 0.
double geluTanhD(double x) {
  const double k = std::sqrt(2.0 / 3.14159265358979323846);
  return 0.5 * x * (1.0 + std::tanh(k * (x + 0.044715 * x * x * x)));
}
}  // namespace

struct Gemma4Ref::Impl {
  // Held by reference and read whenever a tensor is first needed, so the file must outlive the
  // Gemma4Ref.
  const gguf::ModelFile& f;
  // Decoded tensors by name. Callers keep references from t() while further calls insert, which a
  // std::map allows: its elements do not move.
  std::map<std::string, Vec> cache;
  std::size_t dim = 0, layers = 0, heads = 0, hd_global = 512, hd_swa = 256, window = 0, ple = 0, kv_from = 0;
  double eps = 1e-6, theta_global = 1e6, theta_swa = 1e4, softcap = 0;
  std::vector<bool> sliding;
  std::vector<std::size_t> ffn;
  std::vector<std::vector<Vec>> keys, vals;  // per layer, per position

  explicit Impl(const gguf::ModelFile& file) : f(file) {
    dim = num("embedding_length", 0);
    layers = num("block_count", 0);
    heads = num("attention.head_count", 0);
    hd_global = num("attention.key_length", 512);
    hd_swa = num("attention.key_length_swa", 256);
    window = num("attention.sliding_window", 0);
    ple = num("embedding_length_per_layer_input", 0);
    eps = real("attention.layer_norm_rms_epsilon", 1e-6);
    theta_global = real("rope.freq_base", 1e6);
    theta_swa = real("rope.freq_base_swa", 1e4);
    softcap = real("final_logit_softcapping", 0);
    const gguf::MetadataValue* pat = meta("attention.sliding_window_pattern");
    for (std::size_t i = 0; i < layers; ++i) {
      // The every-sixth rule is the default for a layer that the pattern key does not cover;
      // generated files may have no such key.
      bool s = (i + 1) % 6 != 0;
      if (pat) {
        // The key may be a bool, int32 or uint32 array, so each reading is tried. Nonzero means
        // sliding.
        if (auto b = pat->as_bool_array(); b && i < b->size()) s = (*b)[i] != 0;
        if (auto a = pat->as_i32_array(); a && i < a->size()) s = (*a)[i] != 0;
        if (auto a = pat->as_u32_array(); a && i < a->size()) s = (*a)[i] != 0;
      }
      sliding.push_back(s);
      const gguf::MetadataValue* fv = meta("feed_forward_length");
      // This key has no default and must be present, either as an array with an entry for each
      // layer or as one width for all.
      if (auto arr = fv->as_i32_array()) ffn.push_back(static_cast<std::size_t>((*arr)[i]));
      else ffn.push_back(static_cast<std::size_t>(*fv->as_i64()));
    }
    // The first layer without attn_k starts the layers that share; if none lacks it, kv_from stays
    // at layers and each layer uses its own cache.
    kv_from = layers;
    for (std::size_t i = 0; i < layers; ++i)
      if (!f.gguf().tensor(blk(i, "attn_k.weight"))) {
        kv_from = i;
        break;
      }
    keys.assign(layers, {});
    vals.assign(layers, {});
  }

  const gguf::MetadataValue* meta(const std::string& key) const { return f.gguf().metadata("gemma4." + key); }
  std::size_t num(const std::string& key, std::size_t dflt) const {
    const auto* v = meta(key);
    return v ? static_cast<std::size_t>(*v->as_i64()) : dflt;
  }
  double real(const std::string& key, double dflt) const {
    const auto* v = meta(key);
    return v ? *v->as_f64() : dflt;
  }
  static std::string blk(std::size_t l, const char* s) { return "blk." + std::to_string(l) + "." + s; }
  bool has(const std::string& name) const { return f.gguf().tensor(name) != nullptr; }

  // Decodes a tensor on first use only; the returned reference stays valid for the life of Impl.
  const Vec& t(const std::string& name) {
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    return cache.emplace(name, tensorF64(f, name)).first->second;
  }

  // Rows of w (x.size() columns) starting at row r0.
  static Vec mv(const Vec& w, std::size_t rows, const Vec& x, std::size_t r0 = 0) {
    // The matrix is row-major and its column count is taken from x, so x must have exactly the
    // matrix's input width; a wrong length would shift each row after the first.
    Vec y(rows, 0.0);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < x.size(); ++c) y[r] += w[(r0 + r) * x.size() + c] * x[c];
    return y;
  }
  // RMS norm of n values at x, times w when given.
  Vec rms(const double* x, std::size_t n, const Vec* w) const {
    double ss = 0;
    for (std::size_t i = 0; i < n; ++i) ss += x[i] * x[i];
    // eps sits inside the root, so an all-zero input gives zeros and not NaN.
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + eps);
    Vec y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * inv * (w ? (*w)[i] : 1.0);
    return y;
  }
  void normInPlace(double* x, std::size_t n, const Vec* w) const {
    // The result is built in a separate vector, since the sum of squares needs all of x before any
    // value is overwritten.
    Vec y = rms(x, n, w);
    std::copy(y.begin(), y.end(), x);
  }
  // Component i turns with component i + hd/2.
  static void rope(double* h, std::size_t hd, double pos, double theta, const Vec* factors) {
    const std::size_t half = hd / 2;
    for (std::size_t i = 0; i < half; ++i) {
      // Frequencies fall from 1 radian per position at i = 0: with hd = 64 and theta = 10000, i =
      // 16 gives 10000^-0.5 = 0.01.
      double freq = std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(hd));
      // A factor above 1 slows the rotation of its pair; the table needs hd / 2 entries.
      if (factors) freq /= (*factors)[i];
      // Both old values are saved first, because h[i] is overwritten before h[i + half] is
      // computed.
      const double a = h[i], b = h[i + half], ang = pos * freq;
      h[i] = a * std::cos(ang) - b * std::sin(ang);
      h[i + half] = a * std::sin(ang) + b * std::cos(ang);
    }
  }

  // The cache a layer reads: its own, or that of the last own layer of the same kind.
  std::size_t source(std::size_t l) const {
    if (l < kv_from) return l;
    // Searches backwards, so the nearest match wins. With kinds SSSGSG and kv_from 4, layer 4
    // reads layer 2 and layer 5 reads layer 3. A file with no earlier layer of the kind aborts.
    for (std::size_t j = kv_from; j-- > 0;)
      if (sliding[j] == sliding[l]) return j;
    std::abort();
  }

  const Vec* ropeFactors(std::size_t l) {
    // Sliding layers turn at plain frequencies. For global layers a tensor of the layer's own
    // takes precedence over the model-level one.
    if (sliding[l]) return nullptr;
    if (has(blk(l, "rope_freqs.weight"))) return &t(blk(l, "rope_freqs.weight"));
    if (has("rope_freqs.weight")) return &t("rope_freqs.weight");
    return nullptr;
  }

  // The queries of layer l for the residual x at pos; an own-KV layer also appends the
  // position's keys and values.
  Vec queries(std::size_t l, const Vec& x, std::size_t pos) {
    const bool slide = sliding[l];
    const std::size_t hd = slide ? hd_swa : hd_global;
    const double theta = slide ? theta_swa : theta_global;
    const Vec* factors = ropeFactors(l);
    Vec xn = rms(x.data(), dim, &t(blk(l, "attn_norm.weight")));
    Vec q = mv(t(blk(l, "attn_q.weight")), heads * hd, xn);
    for (std::size_t h = 0; h < heads; ++h) {
      // Each head is normalised on its own, before the rotation, which keeps its length.
      normInPlace(q.data() + h * hd, hd, &t(blk(l, "attn_q_norm.weight")));
      rope(q.data() + h * hd, hd, static_cast<double>(pos), theta, factors);
    }
    if (l < kv_from) {
      // The key/value width comes from the tensor itself, as the two kinds may differ in head
      // count: 32768 elements at dim 256 give 128, or 2 heads of 64.
      const std::size_t kvd = f.gguf().tensor(blk(l, "attn_k.weight"))->element_count() / dim;
      Vec k = mv(t(blk(l, "attn_k.weight")), kvd, xn);
      // Without attn_v the values are a copy of the projected keys, taken before the loop below
      // normalises and rotates k. Copying later would put the rotation into the values.
      Vec v = has(blk(l, "attn_v.weight")) ? mv(t(blk(l, "attn_v.weight")), kvd, xn) : k;
      for (std::size_t h = 0; h < kvd / hd; ++h) {
        normInPlace(k.data() + h * hd, hd, &t(blk(l, "attn_k_norm.weight")));
        rope(k.data() + h * hd, hd, static_cast<double>(pos), theta, factors);
        // Values get a norm without weights and no rotation.
        normInPlace(v.data() + h * hd, hd, nullptr);
      }
      // The index in this list is the position that attend looks up, so queries may run only once
      // per position, in order from 0.
      keys[l].push_back(k);
      vals[l].push_back(v);
    }
    return q;
  }

  // Attention of queries q (of position pos) over positions from pos's window start to
  // last, its output projection, norm and residual add into x.
  void attend(std::size_t l, Vec& x, const Vec& q, std::size_t pos, std::size_t last, std::size_t win) {
    const bool slide = sliding[l];
    const std::size_t hd = slide ? hd_swa : hd_global;
    const std::size_t src = source(l);
    // Query heads share key/value heads in equal groups: 4 heads over 2 give group 2, so heads 0
    // and 1 read g = 0 and heads 2 and 3 read g = 1.
    const std::size_t kvh = keys[src][0].size() / hd, group = heads / kvh;
    // The window counts the current position: pos 600 with win 512 starts at 89, and 89 to 600 are
    // 512 positions. Comparing pos + 1 with win first avoids unsigned wrap near the start.
    const std::size_t first = slide && pos + 1 > win ? pos + 1 - win : 0;
    Vec att(heads * hd, 0.0);
    for (std::size_t h = 0; h < heads; ++h) {
      const std::size_t g = h / group;
      Vec sc;
      double mx = -1e300, sum = 0;
      for (std::size_t p = first; p <= last; ++p) {
        double d = 0;
        // The score is the bare dot product, with no division by the root of hd.
        for (std::size_t j = 0; j < hd; ++j) d += q[h * hd + j] * keys[src][p][g * hd + j];
        sc.push_back(d);
        mx = std::max(mx, d);
      }
      // Subtracting the maximum makes the largest exponential 1, so none overflows and the sum is
      // never 0.
      for (double& s : sc) sum += (s = std::exp(s - mx));
      for (std::size_t p = first; p <= last; ++p)
        for (std::size_t j = 0; j < hd; ++j) att[h * hd + j] += sc[p - first] / sum * vals[src][p][g * hd + j];
    }
    Vec o = mv(t(blk(l, "attn_output.weight")), dim, att);
    Vec on = rms(o.data(), dim, &t(blk(l, "post_attention_norm.weight")));
    for (std::size_t i = 0; i < dim; ++i) x[i] += on[i];
  }

  // Gated feed-forward of width w over `in`: down(gelu(gate in) * (up in)), the gate and
  // up rows at row offsets g0 and u0 of gu (gate/up matrices given as one or two).
  static Vec gatedFfn(const Vec& gate, std::size_t g0, const Vec& up, std::size_t u0, const Vec& down,
                      std::size_t d0, std::size_t w, std::size_t out, const Vec& in) {
    Vec g = mv(gate, w, in, g0), u = mv(up, w, in, u0);
    for (std::size_t i = 0; i < w; ++i) g[i] = geluTanhD(g[i]) * u[i];
    return mv(down, out, g, d0);
  }

  void feedForward(std::size_t l, Vec& x) {
    Vec ff = rms(x.data(), dim, &t(blk(l, "ffn_norm.weight")));
    Vec d = gatedFfn(t(blk(l, "ffn_gate.weight")), 0, t(blk(l, "ffn_up.weight")), 0, t(blk(l, "ffn_down.weight")), 0,
                     ffn[l], dim, ff);
    // The mixture takes the residual x and not ff, since it applies its own norms to it; the dense
    // result d goes in as one of its two terms.
    if (has(blk(l, "ffn_gate_inp.weight"))) d = mixtureOfExperts(l, x, d);
    Vec dn = rms(d.data(), dim, &t(blk(l, "post_ffw_norm.weight")));
    for (std::size_t i = 0; i < dim; ++i) x[i] += dn[i];
  }

  // An expert layer's block: the normalised dense output plus the normalised mixture of
  // the router's top-k experts (softmax over all experts, renormalised over the chosen).
  Vec mixtureOfExperts(std::size_t l, const Vec& x, const Vec& dense) {
    const std::size_t n_exp = num("expert_count", 0), k = num("expert_used_count", 0);
    const std::size_t E = num("expert_feed_forward_length", 0);
    Vec mlp = rms(dense.data(), dim, &t(blk(l, "post_ffw_norm_1.weight")));
    // The router sees x under a norm without weights, then scaled by 1 / sqrt(dim) and a learned
    // factor per component.
    Vec r = rms(x.data(), dim, nullptr);
    const Vec& scale = t(blk(l, "ffn_gate_inp.scale"));
    for (std::size_t i = 0; i < dim; ++i) r[i] = r[i] / std::sqrt(static_cast<double>(dim)) * scale[i];
    Vec logit = mv(t(blk(l, "ffn_gate_inp.weight")), n_exp, r);
    const double mx = *std::max_element(logit.begin(), logit.end());
    double sum = 0;
    // logit now holds softmax numerators; dividing by sum gives probabilities.
    for (double& z : logit) sum += (z = std::exp(z - mx));
    std::vector<std::size_t> order(n_exp);
    for (std::size_t e = 0; e < n_exp; ++e) order[e] = e;
    // The sort is stable, so among equal experts the lower index is chosen.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return logit[a] > logit[b]; });
    double chosen = 0;
    for (std::size_t i = 0; i < k; ++i) chosen += logit[order[i]] / sum;
    Vec in = rms(x.data(), dim, &t(blk(l, "pre_ffw_norm_2.weight")));
    const Vec& gu = t(blk(l, "ffn_gate_up_exps.weight"));
    const Vec& dn = t(blk(l, "ffn_down_exps.weight"));
    const Vec& dscale = t(blk(l, "ffn_down_exps.scale"));
    Vec mix(dim, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t e = order[i];
      // Dividing by chosen makes the selected shares sum to 1 before the expert's own scale:
      // probabilities 0.5, 0.3, 0.2 with k = 2 become 0.625 and 0.375.
      const double w = logit[e] / sum / chosen * dscale[e];
      // Each expert owns 2 * E rows of gu, gate first: e = 3 with E = 128 reads the gate from row
      // 768 and the up projection from row 896. Its down matrix starts at row e * dim.
      Vec y = gatedFfn(gu, e * 2 * E, gu, e * 2 * E + E, dn, e * dim, E, dim, in);
      for (std::size_t c = 0; c < dim; ++c) mix[c] += w * y[c];
    }
    Vec moe = rms(mix.data(), dim, &t(blk(l, "post_ffw_norm_2.weight")));
    for (std::size_t i = 0; i < dim; ++i) mlp[i] += moe[i];
    return mlp;
  }

  // The per-layer inputs of a token: projection of the scaled embedding plus the token's
  // own per-layer embedding row.
  Vec perLayerInputs(const Vec& x, std::uint32_t tok) {
    const std::size_t total = ple * layers;
    // x must be the row as it enters layer 0, before any layer has changed it; span calls this
    // ahead of its layer loop.
    Vec pl = mv(t("per_layer_model_proj.weight"), total, x);
    for (double& v : pl) v /= std::sqrt(static_cast<double>(dim));
    // Each layer's slice is normalised separately, with the same ple weights for all layers.
    for (std::size_t l = 0; l < layers; ++l) normInPlace(pl.data() + l * ple, ple, &t("per_layer_proj_norm.weight"));
    const Vec& te = t("per_layer_token_embd.weight");
    for (std::size_t i = 0; i < total; ++i)
      pl[i] = (std::sqrt(static_cast<double>(ple)) * te[tok * total + i] + pl[i]) / std::sqrt(2.0);
    return pl;
  }

  Vec token(std::uint32_t tok, std::size_t pos, std::size_t win) {
    const Vec& emb = t("token_embd.weight");
    Vec x(emb.begin() + static_cast<std::ptrdiff_t>(tok * dim), emb.begin() + static_cast<std::ptrdiff_t>((tok + 1) * dim));
    // Tokens enter scaled by the root of dim, 16 at dim 256. Rows given directly to span get no
    // such factor.
    for (double& v : x) v *= std::sqrt(static_cast<double>(dim));
    return span({x}, pos, win, tok).front();
  }

  // Rows entering at positions p0 .. p0 + n - 1 in place of scaled embeddings (per-layer
  // inputs as for token id tok), layer by layer: every row's keys first, then each row
  // attends up to the span's last position. One row is a token's step.
  std::vector<Vec> span(std::vector<Vec> X, std::size_t p0, std::size_t win, std::uint32_t tok = 0) {
    const std::size_t n = X.size();
    std::vector<Vec> PL(n);
    if (ple > 0)
      for (std::size_t r = 0; r < n; ++r) PL[r] = perLayerInputs(X[r], tok);
    for (std::size_t l = 0; l < layers; ++l) {
      std::vector<Vec> Q(n);
      // Queries and keys of all rows are computed before any row attends, because attend reads up
      // to p0 + n - 1. With a single loop the first row would index keys that do not exist yet.
      for (std::size_t r = 0; r < n; ++r) Q[r] = queries(l, X[r], p0 + r);
      for (std::size_t r = 0; r < n; ++r) {
        // Only X[r] changes here, and the other rows' queries and keys are already fixed, so the
        // order of rows does not affect the result.
        attend(l, X[r], Q[r], p0 + r, p0 + n - 1, win);
        rest(l, X[r], PL[r]);
      }
    }
    std::vector<Vec> out;
    for (const Vec& x : X) out.push_back(head(x));
    return out;
  }

  // The layer after attention: feed-forward, per-layer input block, output scale.
  void rest(std::size_t l, Vec& x, const Vec& pl) {
    feedForward(l, x);
    if (ple > 0) {
      // The gate reads x after the feed-forward residual has been added, and pl is indexed by the
      // layer's own slice.
      Vec g = mv(t(blk(l, "inp_gate.weight")), ple, x);
      for (std::size_t i = 0; i < ple; ++i) g[i] = geluTanhD(g[i]) * pl[l * ple + i];
      Vec d = mv(t(blk(l, "proj.weight")), dim, g);
      Vec dn = rms(d.data(), dim, &t(blk(l, "post_norm.weight")));
      for (std::size_t i = 0; i < dim; ++i) x[i] += dn[i];
    }
    // The scale multiplies the whole residual, so it must come after the layer's last addition.
    if (has(blk(l, "layer_output_scale.weight"))) {
      const double s = t(blk(l, "layer_output_scale.weight"))[0];
      for (double& v : x) v *= s;
    }
  }

  Vec head(const Vec& x) {
    // The token embedding doubles as the output matrix, and its row count gives the number of
    // logits.
    const Vec& emb = t("token_embd.weight");
    Vec xn = rms(x.data(), dim, &t("output_norm.weight"));
    Vec logits = mv(emb, emb.size() / dim, xn);
    if (softcap != 0)
      for (double& z : logits) z = softcap * std::tanh(z / softcap);
    return logits;
  }
};

Gemma4Ref::Gemma4Ref(const gguf::ModelFile& f) : p_(new Impl(f)) {}
Gemma4Ref::~Gemma4Ref() { delete p_; }

std::vector<std::vector<double>> Gemma4Ref::run(const std::vector<std::uint32_t>& ids) {
  // An empty history makes positions start at 0 again, so repeated runs are independent.
  p_->keys.assign(p_->layers, {});
  p_->vals.assign(p_->layers, {});
  const std::size_t win = window_override.value_or(p_->window);
  std::vector<std::vector<double>> out;
  for (std::size_t i = 0; i < ids.size(); ++i) out.push_back(p_->token(ids[i], i, win));
  return out;
}

std::vector<std::vector<double>> Gemma4Ref::runFed(const std::vector<Fed>& feed) {
  p_->keys.assign(p_->layers, {});
  p_->vals.assign(p_->layers, {});
  const std::size_t win = window_override.value_or(p_->window);
  std::vector<std::vector<double>> out;
  std::size_t pos = 0;
  for (const Fed& f : feed) {
    if (f.kind == Fed::Kind::token) {
      out.push_back(p_->token(f.id, pos++, win));
      continue;
    }
    std::vector<std::vector<double>> got;
    // In a span each row also attends to the rows after it. Otherwise rows enter one at a time and
    // see only earlier positions.
    if (f.kind == Fed::Kind::span) {
      got = p_->span(f.rows, pos, win);
    } else {
      for (std::size_t r = 0; r < f.rows.size(); ++r) got.push_back(p_->span({f.rows[r]}, pos + r, win).front());
    }
    // Moves past all rows at once, since the branches above left pos at the first of them.
    pos += f.rows.size();
    for (auto& g : got) out.push_back(std::move(g));
  }
  return out;
}

// The list is empty for layers that share a cache, and the next run replaces its contents.
const std::vector<std::vector<double>>& Gemma4Ref::keysOf(std::size_t layer) const { return p_->keys[layer]; }

}  // namespace testsupport
