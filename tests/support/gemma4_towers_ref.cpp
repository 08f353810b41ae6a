/*
 * Computes a Gemma4 vision tower with plain double-precision loops and builds random towers to run
 * it on; relErr then compares single-precision output with the result. refImageTokens embeds the
 * patches, passes them through refVisionBlock for each block, pools 3 x 3 patches into one token
 * and projects it. The builders draw from one generator in a fixed order, so reordering their
 * calls changes the weights a seed gives. packVisionTower is a separate step that the reference
 * does not need, as it reads the unpacked weights.
 */
#include "support/gemma4_towers_ref.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace testsupport {

namespace gt = engine::gemma4_towers;

namespace {

double clampD(double v, double lo, double hi) {
  // NaN would pass through min and max unchanged, so it is mapped to the upper bound first.
  if (std::isnan(v)) return hi;
  return std::max(std::min(v, hi), lo);
}

// Pairs value i with value i + quarter, not with its neighbour, and turns the pair by pos *
// theta^(-2i / half). With half = 8, theta = 10000 and pos = 3, pair (0, 4) turns by 3 radians and
// pair (1, 5) by 0.3.
void rope(double* x, std::size_t half, std::size_t pos, double theta) {
  const std::size_t quarter = half / 2;
  for (std::size_t i = 0; i < quarter; ++i) {
    const double ang = static_cast<double>(pos) * std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(half));
    const double a = x[i], b = x[i + quarter];
    x[i] = a * std::cos(ang) - b * std::sin(ang);
    x[i + quarter] = a * std::sin(ang) + b * std::cos(ang);
  }
}

double gelu(double v) { return 0.5 * v * (1.0 + std::tanh(0.7978845834 * (v + 0.044715 * v * v * v))); }

}  // namespace

std::vector<float> randomValues(std::mt19937_64& g, std::size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(g);
  return v;
}

gt::CW randomLinear(std::mt19937_64& g, std::size_t out, std::size_t in) {
  gt::CW w;
  // Uniform values on [-a, a] have variance a * a / 3 = 1 / in, which keeps the output scale about
  // the same at any width; in = 48 gives a = 0.25.
  const float a = std::sqrt(3.0f / static_cast<float>(in));
  w.w = randomValues(g, out * in, -a, a);
  w.out = out;
  w.in = in;
  return w;
}

// Normalises in place; a null w means no learned scale. Having eps inside the root keeps an
// all-zero vector at zero. Without weights, {3, 4} has mean square 12.5 and becomes about {0.85,
// 1.13}.
void refRms(double* x, std::size_t n, const std::vector<float>* w, double eps) {
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) ss += x[i] * x[i];
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + eps);
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * inv * (w ? static_cast<double>((*w)[i]) : 1.0);
}

std::vector<double> refLinear(const gt::CW& w, const double* x) {
  // Clamps a copy, because callers feed the same vector to several linears whose bounds may
  // differ.
  std::vector<double> in(x, x + w.in), y(w.out);
  if (w.c.active)
    for (double& v : in) v = clampD(v, w.c.in_min, w.c.in_max);
  for (std::size_t o = 0; o < w.out; ++o) {
    double acc = 0.0;
    for (std::size_t i = 0; i < w.in; ++i) acc += static_cast<double>(w.w[o * w.in + i]) * in[i];
    y[o] = w.c.active ? clampD(acc, w.c.out_min, w.c.out_max) : acc;
  }
  return y;
}

gt::VisionTower randomVisionTower(const TowerShape& s) {
  std::mt19937_64 g(s.seed);
  gt::VisionTower t;
  t.n_embd = s.dim;
  t.n_head = s.heads;
  t.hd = s.dim / s.heads;
  t.ffn = s.ffn;
  t.n_blk = s.layers;
  t.patch = s.patch;
  t.merge = 3;
  t.out_dim = s.out_dim;
  t.pos_size = s.pos_size;
  const std::size_t pv = 3 * s.patch * s.patch;
  const float pe = std::sqrt(3.0f / static_cast<float>(pv));
  t.patch_embd = randomValues(g, s.dim * pv, -pe, pe);
  t.pos = randomValues(g, 2 * s.pos_size * s.dim, -0.5f, 0.5f);
  auto norm = [&](std::size_t n) { return randomValues(g, n, 0.8f, 1.2f); };
  for (std::size_t l = 0; l < s.layers; ++l) {
    gt::VBlock b;
    b.ln1 = norm(s.dim);
    b.q = randomLinear(g, s.dim, s.dim);
    b.k = randomLinear(g, s.dim, s.dim);
    b.v = randomLinear(g, s.dim, s.dim);
    b.o = randomLinear(g, s.dim, s.dim);
    b.q_norm = norm(t.hd);
    b.k_norm = norm(t.hd);
    // Applied after normalisation, these small weights limit what each block adds to the residual
    // to an RMS of about 0.2 to 0.4.
    b.attn_post = randomValues(g, s.dim, 0.2f, 0.4f);
    b.ln2 = norm(s.dim);
    b.gate = randomLinear(g, s.ffn, s.dim);
    b.up = randomLinear(g, s.ffn, s.dim);
    b.down = randomLinear(g, s.dim, s.ffn);
    b.ffn_post = randomValues(g, s.dim, 0.2f, 0.4f);
    t.blocks.push_back(std::move(b));
  }
  if (s.post_ln) t.post_ln = norm(s.dim);
  // Bias and scale are set together, since refImageTokens tests only the bias before reading both.
  if (s.standardise) {
    t.std_bias = randomValues(g, s.dim, -0.1f, 0.1f);
    t.std_scale = norm(s.dim);
  }
  t.mm = randomLinear(g, s.out_dim, s.dim);
  return t;
}

bool packLinears(const std::vector<gt::CW*>& ws) {
  bool ok = true;
  for (gt::CW* w : ws) {
    auto r = gt::packCW(*w);
    // One empty or false result makes the answer false, but the remaining linears are still
    // packed.
    ok = ok && r && *r;
  }
  return ok;
}

bool packVisionTower(gt::VisionTower& t) {
  std::vector<gt::CW*> all{&t.mm};
  for (auto& b : t.blocks) all.insert(all.end(), {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down});
  t.packs_ok = packLinears(all);
  return t.packs_ok;
}

void refVisionBlock(const gt::VisionTower& t, const gt::VBlock& b, std::size_t n, std::size_t nx,
                    std::vector<double>& X) {
  const std::size_t d = t.n_embd, hd = t.hd, half = hd / 2;
  const double eps = t.eps, theta = t.theta;
  // Queries, keys and values of all rows are computed before the second loop changes X, so each
  // row attends to the block's input and not to rows already updated.
  std::vector<double> Q(n * d), K(n * d), V(n * d);
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<double> h(X.begin() + r * d, X.begin() + (r + 1) * d);
    refRms(h.data(), d, &b.ln1, eps);
    auto q = refLinear(b.q, h.data()), k = refLinear(b.k, h.data()), v = refLinear(b.v, h.data());
    for (std::size_t hh = 0; hh < t.n_head; ++hh) {
      double* qh = q.data() + hh * hd;
      double* kh = k.data() + hh * hd;
      refRms(qh, hd, &b.q_norm, eps);
      refRms(kh, hd, &b.k_norm, eps);
      for (double* z : {qh, kh}) {
        // The first half of each head encodes the patch column and the second half its row: with
        // nx = 3, patch 7 is at column 1, row 2.
        rope(z, half, r % nx, theta);
        rope(z + half, half, r / nx, theta);
      }
      refRms(v.data() + hh * hd, hd, nullptr, eps);
    }
    std::copy(q.begin(), q.end(), Q.begin() + r * d);
    std::copy(k.begin(), k.end(), K.begin() + r * d);
    std::copy(v.begin(), v.end(), V.begin() + r * d);
  }
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<double> ao(d, 0.0), s(n);
    for (std::size_t hh = 0; hh < t.n_head; ++hh) {
      // Subtracting the largest score makes the largest exponential 1, so exp cannot overflow and
      // the sum cannot be zero.
      double m = -1e300;
      for (std::size_t j = 0; j < n; ++j) {
        double acc = 0.0;
        for (std::size_t c = 0; c < hd; ++c) acc += Q[r * d + hh * hd + c] * K[j * d + hh * hd + c];
        s[j] = acc;
        m = std::max(m, acc);
      }
      double sum = 0.0;
      for (double& e : s) sum += (e = std::exp(e - m));
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t c = 0; c < hd; ++c) ao[hh * hd + c] += s[j] / sum * V[j * d + hh * hd + c];
    }
    double* x = X.data() + r * d;
    auto o = refLinear(b.o, ao.data());
    refRms(o.data(), d, &b.attn_post, eps);
    for (std::size_t i = 0; i < d; ++i) x[i] += o[i];
    std::vector<double> h(x, x + d);
    refRms(h.data(), d, &b.ln2, eps);
    auto gg = refLinear(b.gate, h.data()), u = refLinear(b.up, h.data());
    for (std::size_t i = 0; i < gg.size(); ++i) gg[i] = gelu(gg[i]) * u[i];
    auto dn = refLinear(b.down, gg.data());
    refRms(dn.data(), d, &b.ffn_post, eps);
    for (std::size_t i = 0; i < d; ++i) x[i] += dn[i];
  }
}

std::vector<double> refImageTokens(const gt::VisionTower& t, const std::vector<float>& rgb, std::size_t w,
                                   std::size_t h) {
  const std::size_t p = t.patch, d = t.n_embd, gw = w / p, gh = h / p, n = gw * gh, pv = 3 * p * p;
  std::vector<double> X(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t px = i % gw, py = i / gw;
    for (std::size_t j = 0; j < d; ++j) {
      // The patch weights are ordered channel, row, column, while the image interleaves its
      // channels; pixel values from 0 to 1 are mapped to -1 to 1.
      double acc = 0.0;
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t r = 0; r < p; ++r)
          for (std::size_t k = 0; k < p; ++k)
            acc += static_cast<double>(t.patch_embd[j * pv + c * p * p + r * p + k]) *
                   (2.0 * rgb[((py * p + r) * w + px * p + k) * 3 + c] - 1.0);
      X[i * d + j] = acc + t.pos[px * d + j] + t.pos[(t.pos_size + py) * d + j];
    }
  }
  for (const auto& b : t.blocks) refVisionBlock(t, b, n, gw, X);
  if (t.post_ln)
    for (std::size_t i = 0; i < n; ++i) refRms(X.data() + i * d, d, &*t.post_ln, t.eps);
  // Patches beyond a multiple of 3 are left out of the pooling, though they took part in
  // attention: gw = 7 gives pw = 2.
  const std::size_t pw = gw / 3, ph = gh / 3;
  std::vector<double> out;
  for (std::size_t tk = 0; tk < pw * ph; ++tk) {
    const std::size_t px = tk % pw, py = tk / pw;
    std::vector<double> row(d, 0.0);
    for (std::size_t dy = 0; dy < 3; ++dy)
      for (std::size_t dx = 0; dx < 3; ++dx)
        for (std::size_t j = 0; j < d; ++j) row[j] += X[((3 * py + dy) * gw + 3 * px + dx) * d + j];
    for (std::size_t j = 0; j < d; ++j) {
      // Mean of the nine patches times sqrt(d), which is 8 for d = 64; this scale has to come
      // before the bias is subtracted.
      row[j] = row[j] / 9.0 * std::sqrt(static_cast<double>(d));
      if (t.std_bias) row[j] = (row[j] - (*t.std_bias)[j]) * (*t.std_scale)[j];
    }
    refRms(row.data(), d, nullptr, t.eps);
    auto y = refLinear(t.mm, row.data());
    out.insert(out.end(), y.begin(), y.end());
  }
  return out;
}

// Divides the largest absolute error by the largest wanted magnitude, not element by element: got
// {1, 2.2} against {1, 2} gives 0.1. If the wanted values are all zero it returns the absolute
// error. Only the common length is compared.
double relErr(const std::vector<float>& got, const std::vector<double>& want) {
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
    num = std::max(num, std::fabs(static_cast<double>(got[i]) - want[i]));
    den = std::max(den, std::fabs(want[i]));
  }
  return den > 0.0 ? num / den : num;
}

}  // namespace testsupport
