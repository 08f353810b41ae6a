/*
 * Computes a token's logits from the tensors of a model file: step embeds the token, adds each
 * block's attention and feed-forward results to the running vector, then scores it against each
 * row of the embedding table. Tensors fetched through t are decoded once and cached, while
 * embedding rows are decoded again on each step. Keys and values of earlier positions pile up per
 * block, and pos, which both the rotation and the window read, advances once per step. One object
 * therefore holds one sequence, fed in order from position 0.
 */
#include "support/spark_ref.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "engine/quant.h"
#include "support/hybrid_ref.h"

namespace testsupport {

namespace {

using Vec = std::vector<double>;
// Values per attention head. The divisor 16 in attention is sqrt(256), so the two must change
// together.
constexpr std::size_t kHd = 256;

// A key that is absent or not an integer ends the process, so no size is ever left unset.
std::size_t meta(const gguf::Gguf& g, const char* key) {
  const gguf::MetadataValue* v = g.metadata(key);
  if (!v || !v->as_i64()) std::abort();
  return static_cast<std::size_t>(*v->as_i64());
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
double geluTanh(double v) { return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v))); }

}  // namespace

struct SparkRef::Impl {
  const gguf::ModelFile& f;
  // Members are initialised in declaration order, so L has to stand before keys and vals, which
  // are sized with it.
  std::size_t L, D, F, H, KV;
  std::map<std::string, Vec> cache;
  std::vector<std::vector<Vec>> keys, vals;  // [block][position]: KV heads of 256
  std::size_t pos = 0;

  explicit Impl(const gguf::ModelFile& file)
      : f(file),
        L(meta(file.gguf(), "spark2_5.block_count")),
        D(meta(file.gguf(), "spark2_5.embedding_length")),
        F(meta(file.gguf(), "spark2_5.feed_forward_length")),
        H(meta(file.gguf(), "spark2_5.attention.head_count")),
        KV(meta(file.gguf(), "spark2_5.attention.head_count_kv")),
        keys(L),
        vals(L) {}

  // The returned reference stays valid while later tensors are added, because std::map does not
  // move its elements.
  const Vec& t(const std::string& name) {
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    return cache.emplace(name, tensorF64(f, name)).first->second;
  }
  static std::string blk(std::size_t l, const char* s) { return "blk." + std::to_string(l) + "." + s + ".weight"; }

  // The row count follows from the sizes: 1024 * 256 weights and 256 inputs give 1024 outputs.
  // Weights lie row by row, one row per output.
  static Vec mv(const Vec& w, const Vec& x) {
    Vec y(w.size() / x.size(), 0.0);
    for (std::size_t r = 0; r < y.size(); ++r)
      for (std::size_t c = 0; c < x.size(); ++c) y[r] += w[r * x.size() + c] * x[c];
    return y;
  }
  static Vec rms(const Vec& x, const Vec& w) {
    double ss = 0;
    for (double v : x) ss += v * v;
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + 1e-6);
    Vec y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * w[i];
    return y;
  }
  // Rotates the first `dims` values of a head at position p: pairs (i, i + dims / 2) by
  // the angle p * base^(-2i / dims).
  static void rope(double* h, std::size_t p, std::size_t dims, double base) {
    const std::size_t half = dims / 2;
    for (std::size_t i = 0; i < half; ++i) {
      // With dims 256 and base 10000, pair 0 turns by p radians and pair 64 by p * 10000^-0.5 = p
      // / 100.
      const double ang = static_cast<double>(p) * std::pow(base, -2.0 * static_cast<double>(i) / static_cast<double>(dims));
      // Both old values are needed for both results, so they are copied before h[i] is
      // overwritten.
      const double a = h[i], b = h[i + half];
      h[i] = a * std::cos(ang) - b * std::sin(ang);
      h[i + half] = a * std::sin(ang) + b * std::cos(ang);
    }
  }

  Vec embedRow(std::uint32_t id) const {
    const gguf::TensorEntry* e = f.gguf().tensor("token_embd.weight");
    std::vector<float> row(D);
    engine::quant::dequantRow(f.mapping().data(), e->ty, f.tensor_base(*e) + id * engine::quant::rowBytes(e->ty, D), D,
                              row.data());
    return Vec(row.begin(), row.end());
  }

  // qkv holds H query heads, then KV key heads, then KV value heads. Queries and keys are rotated
  // in place; the value heads stay as projected.
  Vec attention(std::size_t l, Vec& qkv) {
    const bool full = l % 4 == 3;
    const std::size_t q_w = H * kHd, kv_w = KV * kHd;
    for (std::size_t h = 0; h < H + KV; ++h) rope(qkv.data() + h * kHd, pos, full ? 64 : 256, full ? 5e6 : 1e4);
    // The current position is stored before scoring, since the loops below run up to and including
    // pos.
    keys[l].emplace_back(qkv.begin() + q_w, qkv.begin() + q_w + kv_w);
    vals[l].emplace_back(qkv.begin() + q_w + kv_w, qkv.end());
    // At pos 511 the window starts at 0, at pos 512 it starts at 1: 512 positions either way.
    const std::size_t start = full || pos < 512 ? 0 : pos - 511;
    Vec out(q_w, 0.0);
    for (std::size_t h = 0; h < H; ++h) {
      // Neighbouring query heads share a key/value head: with H = 8 and KV = 2, heads 0 to 3 use 0
      // and heads 4 to 7 use 1.
      const std::size_t g = h / (H / KV);
      Vec s;
      double mx = -INFINITY;
      for (std::size_t u = start; u <= pos; ++u) {
        double dot = 0;
        for (std::size_t i = 0; i < kHd; ++i) dot += qkv[h * kHd + i] * keys[l][u][g * kHd + i];
        s.push_back(dot / 16.0);
        mx = std::max(mx, s.back());
      }
      double sum = 0;
      // Subtracting the largest score keeps each exponential at 1 or below, so none overflows, and
      // the ratios are unchanged.
      for (double& v : s) sum += (v = std::exp(v - mx));
      for (std::size_t u = start; u <= pos; ++u)
        for (std::size_t i = 0; i < kHd; ++i) out[h * kHd + i] += s[u - start] / sum * vals[l][u][g * kHd + i];
    }
    return out;
  }

  Vec step(std::uint32_t token) {
    Vec x = embedRow(token);
    for (std::size_t l = 0; l < L; ++l) {
      const Vec xn = rms(x, t(blk(l, "attn_norm")));
      Vec qkv = mv(t(blk(l, "attn_qkv")), xn);
      Vec att = attention(l, qkv);
      const Vec g = mv(t(blk(l, "attn_gate")), xn);
      for (std::size_t h = 0; h < H; ++h)
        for (std::size_t i = 0; i < kHd; ++i) att[h * kHd + i] *= sigmoid(g[h]);
      const Vec o = mv(t(blk(l, "attn_output")), att);
      for (std::size_t i = 0; i < D; ++i) x[i] += o[i];
      const Vec xf = rms(x, t(blk(l, "ffn_norm")));
      Vec a = mv(t(blk(l, "ffn_gate")), xf);
      const Vec b = mv(t(blk(l, "ffn_up")), xf);
      for (std::size_t i = 0; i < F; ++i) a[i] = geluTanh(a[i]) * b[i];
      const Vec dn = mv(t(blk(l, "ffn_down")), a);
      for (std::size_t i = 0; i < D; ++i) x[i] += dn[i];
    }
    // Advanced only after the last block, because every block must rotate and store this token at
    // the same position.
    ++pos;
    const Vec xo = rms(x, t("output_norm.weight"));
    const gguf::TensorEntry* e = f.gguf().tensor("token_embd.weight");
    const std::size_t rows = e->rows(), rb = engine::quant::rowBytes(e->ty, D);
    Vec logits(rows);
    std::vector<float> row(D);
    for (std::size_t r = 0; r < rows; ++r) {
      engine::quant::dequantRow(f.mapping().data(), e->ty, f.tensor_base(*e) + r * rb, D, row.data());
      double acc = 0;
      for (std::size_t i = 0; i < D; ++i) acc += row[i] * xo[i];
      logits[r] = acc;
    }
    return logits;
  }
};

SparkRef::SparkRef(const gguf::ModelFile& f) : p_(std::make_unique<Impl>(f)) {}
SparkRef::~SparkRef() = default;

std::vector<double> SparkRef::step(std::uint32_t token) { return p_->step(token); }

std::vector<std::vector<double>> SparkRef::run(const std::vector<std::uint32_t>& ids) {
  std::vector<std::vector<double>> out;
  for (std::uint32_t id : ids) out.push_back(step(id));
  return out;
}

}  // namespace testsupport
