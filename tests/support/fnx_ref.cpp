/*
 * Runs an attention block and a gated delta-net block one token at a time in plain double loops.
 * The constructors load the weights once. Each step call then appends to the object's history, so
 * a sequence needs its own object and its tokens in order from the first. Sizes are literals, so
 * the file must hold the family's real shapes, with matrices laid out row after row.
 */
#include "support/fnx_ref.h"

#include <cmath>
#include <string>

#include "support/hybrid_ref.h"

namespace testsupport {

namespace {

using Vec = std::vector<double>;

std::string blk(std::size_t l, const char* s) { return "blk." + std::to_string(l) + "." + s; }

// The row count follows from the two sizes, so x must not be empty: 12288 · 2560 weights with 2560
// inputs give 12288 outputs.
Vec mv(const Vec& w, const Vec& x) {
  const std::size_t rows = w.size() / x.size();
  Vec y(rows, 0.0);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < x.size(); ++c) y[r] += w[r * x.size() + c] * x[c];
  return y;
}

double sigm(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// x[off .. off + n) scaled to unit root mean square (plus epsilon), times w.
void rmsInPlace(Vec& x, std::size_t off, std::size_t n, const Vec& w) {
  // The epsilon sits inside the root, so an all-zero span is multiplied by 1000 and stays zero
  // instead of dividing by zero.
  double ss = 0;
  for (std::size_t i = 0; i < n; ++i) ss += x[off + i] * x[off + i];
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + 1e-6);
  for (std::size_t i = 0; i < n; ++i) x[off + i] = x[off + i] * inv * w[i];
}

}  // namespace

FnxAttnRef::FnxAttnRef(const gguf::ModelFile& f, std::size_t l)
    : wq_(tensorF64(f, blk(l, "attn_q.weight"))),
      wk_(tensorF64(f, blk(l, "attn_k.weight"))),
      wv_(tensorF64(f, blk(l, "attn_v.weight"))),
      wo_(tensorF64(f, blk(l, "attn_output.weight"))),
      nq_(tensorF64(f, blk(l, "attn_q_norm.weight"))),
      nk_(tensorF64(f, blk(l, "attn_k_norm.weight"))) {}

std::vector<double> FnxAttnRef::step(const std::vector<double>& in) {
  // Read before this token's key is stored, so the first token has position 0 and its rotation
  // changes nothing.
  const std::size_t pos = keys_.size();
  Vec q = mv(wq_, in), k = mv(wk_, in), v = mv(wv_, in);
  // Rotation by pos · 10^7^(-j/32) of the pairs (j, j + 32), j < 32.
  auto rope = [pos](Vec& x, std::size_t off) {
    for (std::size_t j = 0; j < 32; ++j) {
      const double ang = static_cast<double>(pos) * std::pow(1e7, -static_cast<double>(j) / 32.0);
      // Both old values are needed for both results, so they are copied before either is
      // overwritten.
      const double a = x[off + j], b = x[off + j + 32];
      x[off + j] = a * std::cos(ang) - b * std::sin(ang);
      x[off + j + 32] = a * std::sin(ang) + b * std::cos(ang);
    }
  };
  // A query head owns 512 values: the first 256 are the query, the last 256 stay raw as logits of
  // the output gate.
  for (std::size_t h = 0; h < 24; ++h) {
    rmsInPlace(q, h * 512, 256, nq_);
    rope(q, h * 512);
  }
  for (std::size_t g = 0; g < 2; ++g) {
    rmsInPlace(k, g * 256, 256, nk_);
    rope(k, g * 256);
  }
  // Stored before scoring so that the token attends to itself, and after rotation so that old keys
  // are never rotated again.
  keys_.push_back(k);
  vals_.push_back(v);
  Vec heads(6144, 0.0);
  for (std::size_t h = 0; h < 24; ++h) {
    const std::size_t g = h / 12;  // 12 query heads share one key/value head
    Vec sc(pos + 1);
    double mx = -INFINITY;
    for (std::size_t u = 0; u <= pos; ++u) {
      double d = 0;
      for (std::size_t i = 0; i < 256; ++i) d += q[h * 512 + i] * keys_[u][g * 256 + i];
      // 16 is the root of the 256 values in a head.
      sc[u] = d / 16.0;
      mx = std::max(mx, sc[u]);
    }
    double sum = 0;
    // With the maximum subtracted the largest exponential is 1, so nothing overflows and the sum
    // is at least 1.
    for (double& s : sc) sum += (s = std::exp(s - mx));
    for (std::size_t u = 0; u <= pos; ++u)
      for (std::size_t i = 0; i < 256; ++i) heads[h * 256 + i] += sc[u] / sum * vals_[u][g * 256 + i];
    for (std::size_t i = 0; i < 256; ++i) heads[h * 256 + i] *= sigm(q[h * 512 + 256 + i]);
  }
  return mv(wo_, heads);
}

FnxGdnRef::FnxGdnRef(const gguf::ModelFile& f, std::size_t l)
    : wqkv_(tensorF64(f, blk(l, "attn_qkv.weight"))),
      wa_(tensorF64(f, blk(l, "ssm_alpha.weight"))),
      wb_(tensorF64(f, blk(l, "ssm_beta.weight"))),
      wz_(tensorF64(f, blk(l, "attn_gate.weight"))),
      conv_(tensorF64(f, blk(l, "ssm_conv1d.weight"))),
      a_(tensorF64(f, blk(l, "ssm_a"))),
      dt_(tensorF64(f, blk(l, "ssm_dt.bias"))),
      norm_(tensorF64(f, blk(l, "ssm_norm.weight"))),
      wout_(tensorF64(f, blk(l, "ssm_out.weight"))),
      S_(48 * 128 * 128, 0.0) {}

std::vector<double> FnxGdnRef::step(const std::vector<double>& in) {
  // The 10240 projected values are 16 query heads, 16 key heads and 48 value heads of 128 each, at
  // offsets 0, 2048 and 4096.
  past_.push_back(mv(wqkv_, in));
  const Vec alpha = mv(wa_, in), beta = mv(wb_, in), z = mv(wz_, in);
  const std::size_t t = past_.size() - 1;
  // Causal convolution: tap k meets the projection 3 - k tokens back (none before 0).
  Vec c(10240);
  for (std::size_t ch = 0; ch < 10240; ++ch) {
    double acc = 0;
    for (std::size_t k = 0; k < 4; ++k)
      if (t + k >= 3) acc += conv_[4 * ch + k] * past_[t + k - 3][ch];
    c[ch] = acc * sigm(acc);
  }
  // Divides by the length, not the root mean square. Values are not normalised.
  auto l2 = [&c](std::size_t off) {
    double ss = 0;
    for (std::size_t i = 0; i < 128; ++i) ss += c[off + i] * c[off + i];
    for (std::size_t i = 0; i < 128; ++i) c[off + i] /= std::sqrt(ss + 1e-6);
  };
  for (std::size_t g = 0; g < 16; ++g) {
    l2(g * 128);
    l2(2048 + g * 128);
  }
  heads_.assign(6144, 0.0);
  for (std::size_t h = 0; h < 48; ++h) {
    // Value heads 0, 16 and 32 share query and key head 0, but each has its own 128 x 128 state.
    const std::size_t g = h % 16;
    const double* q = &c[g * 128];
    const double* k = &c[2048 + g * 128];
    const double* v = &c[4096 + h * 128];
    double* S = &S_[h * 16384];
    const double x = alpha[h] + dt_[h];
    // Above 20 softplus equals x to about 2e-9, and the shortcut keeps exp from overflowing.
    const double sp = x > 20 ? x : std::log1p(std::exp(x));
    // With x = 0 and a = -1 the decay is exp(-0.693) = 0.5.
    const double decay = std::exp(sp * a_[h]), b = sigm(beta[h]);
    for (std::size_t n = 0; n < 16384; ++n) S[n] *= decay;
    for (std::size_t j = 0; j < 128; ++j) {
      double mem = 0;
      // Reads what the decayed state holds for this key, then moves it towards v by the share b.
      // Columns are independent, so each can be read and updated in turn.
      for (std::size_t i = 0; i < 128; ++i) mem += k[i] * S[i * 128 + j];
      for (std::size_t i = 0; i < 128; ++i) S[i * 128 + j] += k[i] * (v[j] - mem) * b;
    }
    double* o = &heads_[h * 128];
    // The readout follows the update, so the current token already contributes to its own output.
    for (std::size_t j = 0; j < 128; ++j) {
      for (std::size_t i = 0; i < 128; ++i) o[j] += S[i * 128 + j] * q[i];
      o[j] /= std::sqrt(128.0);
    }
    double ss = 0;
    for (std::size_t j = 0; j < 128; ++j) ss += o[j] * o[j];
    const double r = 1.0 / std::sqrt(ss / 128.0 + 1e-6);
    for (std::size_t j = 0; j < 128; ++j) o[j] = o[j] * r * norm_[j] * sigm(z[h * 128 + j]);
  }
  return mv(wout_, heads_);
}

}  // namespace testsupport
