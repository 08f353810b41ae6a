/*
 * Runs the decoder one position at a time in double precision. Each step() normalises and projects
 * the input, rotates queries and keys, appends key and value to per-layer lists and attends over
 * everything in those lists, then applies the feed-forward part and finally the logits. The lists
 * are the only state between steps, so positions must be fed in order and a new sequence needs a
 * new DenseRef.
 */
#include "support/dense_ref.h"

#include <cmath>
#include <map>
#include <string>

#include "support/hybrid_ref.h"

namespace testsupport {

namespace {
using DVec = std::vector<double>;
}  // namespace

struct DenseRef::Impl {
  // Held by reference and read lazily, so the file must outlive the DenseRef.
  const gguf::ModelFile& f;
  DenseRefSizes s;
  bool kv_f16;
  std::map<std::string, DVec> w;
  std::vector<std::vector<DVec>> keys, vals;  // per layer, per position

  // Converts a tensor on first use and keeps it. References into a std::map survive later
  // insertions, so callers may hold several at once.
  const DVec& t(const std::string& name) {
    auto it = w.find(name);
    if (it != w.end()) return it->second;
    return w.emplace(name, tensorF64(f, name)).first->second;
  }
  const DVec& lt(std::size_t l, const char* suffix) { return t("blk." + std::to_string(l) + "." + suffix); }

  static DVec matvec(const DVec& m, std::size_t rows, const DVec& x) { return refMatvec(m, rows, x); }
  DVec rms(const double* x, std::size_t n, const DVec& g) const { return refRms(x, n, g, s.eps); }
  // Norm and rotation of every head of v in place.
  void headsNormRope(DVec& v, std::size_t n_heads, const DVec& g, std::int32_t pt, std::int32_t ph, std::int32_t pw) {
    const std::size_t hd = s.hd, half = hd / 2;
    for (std::size_t h = 0; h < n_heads; ++h) {
      DVec n = rms(v.data() + h * hd, hd, g);
      for (std::size_t i = 0; i < half; ++i) {
        const std::int32_t axis[3] = {pt, ph, pw};
        // With i = 4 the axis is 4 % 3 = 1, the height; from i = 60 on it is the temporal
        // position. For text all three positions are equal and this is plain rotary embedding.
        const double p = i < 60 ? axis[i % 3] : pt;
        // For hd = 128, theta = 1e6 and i = 32 the factor is 1e6^-0.5 = 0.001 radians per
        // position.
        const double ang = p * std::pow(s.theta, -2.0 * static_cast<double>(i) / static_cast<double>(hd));
        // Pairs are element i and element i + half, not neighbours.
        const double a = n[i], b = n[i + half];
        n[i] = a * std::cos(ang) - b * std::sin(ang);
        n[i + half] = a * std::sin(ang) + b * std::cos(ang);
      }
      std::copy(n.begin(), n.end(), v.begin() + static_cast<std::ptrdiff_t>(h * hd));
    }
  }
  void store(DVec& v) const {
    if (!kv_f16) return;
    // Goes through float first, as a cache fed with f32 values would; 1.0001 becomes 1.0.
    for (double& x : v) x = static_cast<double>(static_cast<_Float16>(static_cast<float>(x)));
  }
};

DenseRef::DenseRef(const gguf::ModelFile& f, const DenseRefSizes& sizes, bool kv_f16)
    : p_(new Impl{f, sizes, kv_f16, {}, {}, {}}) {
  p_->keys.resize(sizes.layers);
  p_->vals.resize(sizes.layers);
}

DenseRef::~DenseRef() = default;

std::vector<double> DenseRef::embed(std::uint32_t id) const {
  const DVec& e = p_->t("token_embd.weight");
  return DVec(e.begin() + static_cast<std::ptrdiff_t>(id * p_->s.dim),
              e.begin() + static_cast<std::ptrdiff_t>((id + 1) * p_->s.dim));
}

std::vector<double> DenseRef::step(const std::vector<double>& x0, std::int32_t pt, std::int32_t ph, std::int32_t pw) {
  Impl& p = *p_;
  const DenseRefSizes& s = p.s;
  DVec x = x0;
  for (std::size_t l = 0; l < s.layers; ++l) {
    DVec xn = p.rms(x.data(), s.dim, p.lt(l, "attn_norm.weight"));
    DVec q = Impl::matvec(p.lt(l, "attn_q.weight"), s.heads * s.hd, xn);
    DVec k = Impl::matvec(p.lt(l, "attn_k.weight"), s.kv * s.hd, xn);
    DVec v = Impl::matvec(p.lt(l, "attn_v.weight"), s.kv * s.hd, xn);
    p.headsNormRope(q, s.heads, p.lt(l, "attn_q_norm.weight"), pt, ph, pw);
    p.headsNormRope(k, s.kv, p.lt(l, "attn_k_norm.weight"), pt, ph, pw);
    // Rounded before being appended, so the current position also attends to its own rounded key
    // and value.
    p.store(k);
    p.store(v);
    p.keys[l].push_back(k);
    p.vals[l].push_back(v);
    const std::size_t n = p.keys[l].size(), per_kv = s.heads / s.kv;
    DVec att(s.heads * s.hd, 0.0);
    for (std::size_t h = 0; h < s.heads; ++h) {
      // Query heads share key/value heads in runs: with 16 and 8, per_kv is 2 and head 5 reads
      // key/value head 2, offset 256. kv must divide heads.
      const std::size_t off = (h / per_kv) * s.hd;
      DVec sc(n);
      double mx = -INFINITY;
      for (std::size_t t = 0; t < n; ++t) {
        double d = 0;
        for (std::size_t i = 0; i < s.hd; ++i) d += q[h * s.hd + i] * p.keys[l][t][off + i];
        sc[t] = d / std::sqrt(static_cast<double>(s.hd));
        mx = std::max(mx, sc[t]);
      }
      double z = 0;
      // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and z is
      // at least 1. No mask is needed, since the lists hold no later position.
      for (double& e : sc) z += (e = std::exp(e - mx));
      for (std::size_t t = 0; t < n; ++t)
        for (std::size_t i = 0; i < s.hd; ++i) att[h * s.hd + i] += sc[t] / z * p.vals[l][t][off + i];
    }
    DVec o = Impl::matvec(p.lt(l, "attn_output.weight"), s.dim, att);
    for (std::size_t i = 0; i < s.dim; ++i) x[i] += o[i];
    DVec xf = p.rms(x.data(), s.dim, p.lt(l, "ffn_norm.weight"));
    DVec g = Impl::matvec(p.lt(l, "ffn_gate.weight"), s.ffn, xf);
    DVec u = Impl::matvec(p.lt(l, "ffn_up.weight"), s.ffn, xf);
    // SiLU of the gate times the up projection: a gate of 2 gives 2 / (1 + e^-2), about 1.76,
    // times u.
    for (std::size_t r = 0; r < s.ffn; ++r) g[r] = g[r] / (1.0 + std::exp(-g[r])) * u[r];
    DVec y = Impl::matvec(p.lt(l, "ffn_down.weight"), s.dim, g);
    for (std::size_t i = 0; i < s.dim; ++i) x[i] += y[i];
  }
  DVec xo = p.rms(x.data(), s.dim, p.t("output_norm.weight"));
  const bool untied = p.f.gguf().has_tensor("output.weight");
  return Impl::matvec(p.t(untied ? "output.weight" : "token_embd.weight"), s.vocab, xo);
}

}  // namespace testsupport
