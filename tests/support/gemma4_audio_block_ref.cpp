// The f64 reference of the audio tower's conformer blocks, output stage and whole chunk.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "support/gemma4_audio_ref.h"
#include "support/env_set.h"
#include "support/gemma4_towers_ref.h"
#include "support/tmpdir.h"

namespace testsupport::audio_ref {

namespace gt = engine::gemma4_towers;

namespace {

// For a very negative finite x the exponential becomes infinite and the quotient zero, not NaN.
double siluD(double x) { return x / (1.0 + std::exp(-x)); }

// X row += f * rms(down(silu(up(rms(X row, pre)))), post) for every row.
void ffnD(const gt::AudioTower& t, std::size_t n, std::vector<double>& X, const std::vector<float>& pre,
          const gt::CW& up, const gt::CW& down, const std::vector<float>& post) {
  const std::size_t d = t.n_embd;
  for (std::size_t r = 0; r < n; ++r) {
    double* x = X.data() + r * d;
    // Normalises a copy, because the residual is added to the row as it was.
    std::vector<double> z(x, x + d);
    refRms(z.data(), d, &pre, t.eps);
    auto u = refLinear(up, z.data());
    for (double& v : u) v = siluD(v);
    auto y = refLinear(down, u.data());
    refRms(y.data(), d, &post, t.eps);
    for (std::size_t i = 0; i < d; ++i) x[i] += 0.5 * y[i];
  }
}

}  // namespace

// Takes the tower through a real file, so the loader is exercised too. The variable is set before
// the load and e lives until the return. A failed write, open or load gives null.
std::unique_ptr<gt::AudioTower> loadGenerated(const AudioTowerRecipe& r, const char* packs) {
  EnvSet e("ORV_G4_MEDIA_PACKS", packs);
  TmpDir dir;
  const std::string p = dir.file("audio.gguf");
  if (!generateAudioTower(r).write(p)) return nullptr;
  auto f = gguf::ModelFile::open(p);
  if (!f) return nullptr;
  auto t = gt::AudioTower::load(**f);
  return t ? std::move(*t) : nullptr;
}

// Fills a tower in memory, with no file. All draws come from one generator in a fixed order, so
// adding or moving one changes every later value for the same seed. The front-end weights are not
// filled, so the result suits block and output but not chunk.
gt::AudioTower randomTower(const AudioShape& s) {
  std::mt19937_64 g(s.seed);
  gt::AudioTower t;
  t.n_embd = s.dim;
  t.n_head = s.heads;
  // The heads should divide dim: 10 channels and 4 heads give hd = 2, and block would leave the
  // last two attention channels at zero before the output projection.
  t.hd = s.dim / s.heads;
  t.ffn = s.ffn;
  t.n_blk = s.layers;
  t.head_mid = s.head_mid;
  t.out_dim = s.out_dim;
  const std::size_t d = s.dim, f = s.ffn;
  auto norm = [&](std::size_t n) { return randomValues(g, n, 0.8f, 1.2f); };
  for (std::size_t l = 0; l < s.layers; ++l) {
    gt::ABlock b;
    b.ffn_norm = norm(d);
    // randomLinear takes the output width first, then the input width.
    b.ffn_up = randomLinear(g, f, d);
    b.ffn_down = randomLinear(g, d, f);
    b.ffn_post = norm(d);
    b.attn_pre = norm(d);
    b.q = randomLinear(g, d, d);
    b.k = randomLinear(g, d, d);
    b.v = randomLinear(g, d, d);
    b.o = randomLinear(g, d, d);
    b.per_dim_scale = randomValues(g, t.hd, 0.5f, 1.5f);
    // One row of d values per distance. block reads distances 0 to 11, so at least 12 rows are
    // needed.
    b.rel = randomValues(g, gt::AudioTower::kRelRows * d, -0.5f, 0.5f);
    b.attn_post = norm(d);
    b.conv_pre_norm = norm(d);
    b.pw1 = randomLinear(g, 2 * d, d);
    b.dw = randomValues(g, gt::AudioTower::kTaps * d, -0.6f, 0.6f);
    b.conv_post_norm = norm(d);
    b.pw2 = randomLinear(g, d, d);
    b.ffn_norm_1 = norm(d);
    b.ffn_up_1 = randomLinear(g, f, d);
    b.ffn_down_1 = randomLinear(g, d, f);
    b.ffn_post_1 = norm(d);
    b.ln2 = norm(d);
    t.blocks.push_back(std::move(b));
  }
  t.out_proj = randomLinear(g, s.head_mid, d);
  t.out_bias = randomValues(g, s.head_mid, -0.1f, 0.1f);
  // Without this norm, output still normalises but applies no gains.
  if (s.soft_emb_norm) t.soft_emb_norm = norm(s.head_mid);
  t.mm = randomLinear(g, s.out_dim, s.head_mid);
  return t;
}

// Gathers pointers to the matrices inside t, so the block list must not change before packLinears
// returns. The front end's input projection is not among them.
bool packTower(gt::AudioTower& t) {
  std::vector<gt::CW*> all{&t.out_proj, &t.mm};
  for (auto& b : t.blocks)
    all.insert(all.end(), {&b.q, &b.k, &b.v, &b.o, &b.ffn_up, &b.ffn_down, &b.ffn_up_1, &b.ffn_down_1, &b.pw1, &b.pw2});
  t.packs_ok = packLinears(all);
  return t.packs_ok;
}

// Rewrites the n rows of X in place. Each stage reads the rows with the earlier residuals already
// added, so the order of the stages is part of the result.
void block(const gt::AudioTower& t, const gt::ABlock& b, std::size_t n, std::vector<double>& X) {
  const std::size_t d = t.n_embd, hd = t.hd;
  const double eps = t.eps;
  ffnD(t, n, X, b.ffn_norm, b.ffn_up, b.ffn_down, b.ffn_post);

  // Attention inputs from one normalised row; q and k scaled.
  const double q_scale = (1.0 / std::sqrt(static_cast<double>(hd))) / std::log(2.0);
  // Softplus(1) over softplus(0), about 1.313 / 0.693 = 1.895.
  const double k_scale = std::log1p(std::exp(1.0)) / std::log(2.0);
  std::vector<double> Q(n * d), K(n * d), V(n * d);
  // Queries, keys and values of all rows are taken before the attention loop, which adds to X as
  // it goes; later rows would otherwise see keys made from changed rows.
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<double> z(X.begin() + r * d, X.begin() + (r + 1) * d);
    refRms(z.data(), d, &b.attn_pre, eps);
    auto q = refLinear(b.q, z.data()), k = refLinear(b.k, z.data()), v = refLinear(b.v, z.data());
    for (std::size_t i = 0; i < d; ++i) {
      // One scale per position within a head, shared by all heads and multiplied in as stored.
      Q[r * d + i] = q[i] * q_scale * b.per_dim_scale[i % hd];
      K[r * d + i] = k[i] * k_scale;
      V[r * d + i] = v[i];
    }
  }
  // Local attention over the row and the 11 before it, relative keys by distance.
  for (std::size_t t0 = 0; t0 < n; ++t0) {
    // Row 3 sees rows 0 to 3, row 20 sees rows 9 to 20.
    const std::size_t lo = std::min<std::size_t>(t0, 11);
    std::vector<double> a(d, 0.0);
    for (std::size_t h = 0; h < t.n_head; ++h) {
      std::vector<double> s(lo + 1);
      double m = -1e300;
      for (std::size_t j = t0 - lo; j <= t0; ++j) {
        double acc = 0.0;
        for (std::size_t i = 0; i < hd; ++i) {
          const std::size_t c = h * hd + i;
          // Relative row 0 belongs to the row itself and row 11 to the oldest one. It is added to
          // the key after the key was scaled.
          acc += Q[t0 * d + c] * (K[j * d + c] + b.rel[(t0 - j) * d + c]);
        }
        // Bounds the score smoothly to ±50: 10 becomes about 9.87, 200 about 49.97.
        acc = 50.0 * std::tanh(acc / 50.0);
        s[j - (t0 - lo)] = acc;
        m = std::max(m, acc);
      }
      double sum = 0.0;
      for (double& e : s) sum += (e = std::exp(e - m));
      for (std::size_t j = t0 - lo; j <= t0; ++j)
        for (std::size_t i = 0; i < hd; ++i) a[h * hd + i] += s[j - (t0 - lo)] / sum * V[j * d + h * hd + i];
    }
    auto o = refLinear(b.o, a.data());
    refRms(o.data(), d, &b.attn_post, eps);
    for (std::size_t i = 0; i < d; ++i) X[t0 * d + i] += o[i];
  }

  // Convolution module: gated unit, causal depthwise kernel, norm, silu, projection.
  std::vector<double> G(n * d);
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<double> z(X.begin() + r * d, X.begin() + (r + 1) * d);
    refRms(z.data(), d, &b.conv_pre_norm, eps);
    auto p = refLinear(b.pw1, z.data());
    // The first d outputs are the values, the second d their sigmoid gates.
    for (std::size_t c = 0; c < d; ++c) G[r * d + c] = p[c] / (1.0 + std::exp(-p[d + c]));
  }
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<double> s(d, 0.0);
    for (std::size_t k = 0; k < 5; ++k) {
      // Tap 4 meets the current row and tap 0 the one four back; rows before the start count as
      // zero. Row 1 uses only taps 3 and 4. The test also keeps the unsigned index from wrapping.
      if (r + k < 4) continue;
      for (std::size_t c = 0; c < d; ++c) s[c] += b.dw[c * 5 + k] * G[(r + k - 4) * d + c];
    }
    refRms(s.data(), d, &b.conv_post_norm, eps);
    for (double& v : s) v = siluD(v);
    auto y = refLinear(b.pw2, s.data());
    for (std::size_t i = 0; i < d; ++i) X[r * d + i] += y[i];
  }

  ffnD(t, n, X, b.ffn_norm_1, b.ffn_up_1, b.ffn_down_1, b.ffn_post_1);
  // This norm replaces the rows themselves instead of adding a residual.
  for (std::size_t r = 0; r < n; ++r) refRms(X.data() + r * d, d, &b.ln2, eps);
}

std::vector<double> output(const gt::AudioTower& t, std::size_t n, const std::vector<double>& X) {
  std::vector<double> out;
  for (std::size_t r = 0; r < n; ++r) {
    auto h = refLinear(t.out_proj, X.data() + r * t.n_embd);
    for (std::size_t i = 0; i < h.size(); ++i) h[i] += t.out_bias[i];
    // The bias goes in before the norm, so it affects the scale of the whole row.
    refRms(h.data(), h.size(), t.soft_emb_norm ? &*t.soft_emb_norm : nullptr, t.eps);
    auto y = refLinear(t.mm, h.data());
    out.insert(out.end(), y.begin(), y.end());
  }
  return out;
}

std::vector<double> chunk(const gt::AudioTower& t, std::span<const float> samples) {
  // 160 samples or fewer give an empty result, and the front end is not run.
  if (samples.size() <= 160) return {};
  const auto m = mel(samples);
  const std::size_t frames = m.size() / 128;
  const FrontWeights w{t.conv0, t.conv0_norm, t.conv1, t.conv1_norm, t.inp_proj.w, t.eps};
  auto X = subsample(w, m, frames);
  // Subsampling changes the number of rows, so n comes from its result and not from the mel
  // frames.
  const std::size_t n = X.size() / t.n_embd;
  for (const auto& b : t.blocks) block(t, b, n, X);
  return output(t, n, X);
}

}  // namespace testsupport::audio_ref
