/*
 * Computes the audio encoder's output with plain double-precision loops, reading the weights
 * straight from a GenModel. audioRef takes the mel input chunk by chunk through three
 * convolutions, the output map and the positions, and joins the tokens into one sequence. That
 * sequence passes the pre-norm layers, the final norm and two projections. The recipe must be the
 * one the model was generated from, since names and sizes come from it and are not checked against
 * the tensors.
 */
#include "support/audio_ref.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testsupport {

namespace {

using Vec = std::vector<double>;

// Throws on a missing or non-F32 tensor, so the recipe's wtype has to stay F32. The const_cast
// only serves the lookup; nothing is modified here.
Vec refTensor(const GenModel& m, const std::string& name) {
  const GenTensor* t = const_cast<GenModel&>(m).tensor(name);
  if (t == nullptr || t->ty != gguf::GgmlType::F32) throw std::runtime_error("reference needs F32 " + name);
  Vec v(t->bytes.size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    float f;
    std::memcpy(&f, t->bytes.data() + 4 * i, 4);
    v[i] = f;
  }
  return v;
}

double refGelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// 3×3, stride 2, zero padding 1; in: cin planes of h × w. Returns cout planes.
Vec refConv(const Vec& in, std::size_t cin, std::size_t h, std::size_t w, const Vec& wt, const Vec& bias,
            std::size_t cout, std::size_t& ho, std::size_t& wo) {
  // Odd sizes round up: 100 columns become 50, 25, then 13.
  ho = (h + 1) / 2;
  wo = (w + 1) / 2;
  Vec out(cout * ho * wo);
  for (std::size_t o = 0; o < cout; ++o)
    for (std::size_t a = 0; a < ho; ++a)
      for (std::size_t b = 0; b < wo; ++b) {
        double s = bias[o];
        for (std::size_t i = 0; i < cin; ++i)
          for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
              // Signed, because the padding puts the kernel at -1 for a = 0, r = 0; positions
              // outside the plane count as zero and are skipped.
              const long y = 2 * static_cast<long>(a) - 1 + r, x = 2 * static_cast<long>(b) - 1 + c;
              if (y < 0 || x < 0 || y >= static_cast<long>(h) || x >= static_cast<long>(w)) continue;
              s += wt[((o * cin + i) * 3 + r) * 3 + c] * in[(i * h + y) * w + x];
            }
        // The activation is applied here, so callers must not add it again.
        out[(o * ho + a) * wo + b] = refGelu(s);
      }
  return out;
}

void refNorm(const double* x, std::size_t d, const Vec& w, const Vec& b, double* out) {
  double mean = 0, var = 0;
  for (std::size_t i = 0; i < d; ++i) mean += x[i];
  mean /= d;
  for (std::size_t i = 0; i < d; ++i) var += (x[i] - mean) * (x[i] - mean);
  var /= d;
  // The epsilon keeps a constant row finite: its result is then just the bias.
  const double r = 1.0 / std::sqrt(var + 1e-5);
  for (std::size_t i = 0; i < d; ++i) out[i] = (x[i] - mean) * r * w[i] + b[i];
}

// y (n × out) = x (n × in) · Wᵀ + b (b may be empty).
Vec refLin(const Vec& x, std::size_t n, std::size_t in, const Vec& w, const Vec& b, std::size_t out) {
  Vec y(n * out);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t o = 0; o < out; ++o) {
      double s = b.empty() ? 0.0 : b[o];
      for (std::size_t k = 0; k < in; ++k) s += x[i * in + k] * w[o * in + k];
      y[i * out + o] = s;
    }
  return y;
}

}  // namespace

// mel holds 128 rows of `frames` values, one row per bin. dm must be a multiple of 64, the head
// width; zero frames give an empty result.
AudioRefOut audioRef(const GenModel& m, const AudioRecipe& r, const std::vector<float>& mel, std::size_t frames) {
  const AudioNames nm = audioNames(r.scheme);
  const std::size_t D = r.dm, S = r.ds, F = r.ffn, O = r.out;
  const Vec c1w = refTensor(m, nm.conv[0] + ".weight"), c1b = refTensor(m, nm.conv[0] + ".bias");
  const Vec c2w = refTensor(m, nm.conv[1] + ".weight"), c2b = refTensor(m, nm.conv[1] + ".bias");
  const Vec c3w = refTensor(m, nm.conv[2] + ".weight"), c3b = refTensor(m, nm.conv[2] + ".bias");
  const Vec cow = refTensor(m, nm.conv_out);
  Vec pos;
  if (r.pos_rows > 0) {
    // A stored table needs at least 13 rows, the tokens of a full chunk.
    pos = refTensor(m, "a.position_embd.weight");
  } else {
    pos.resize(13 * D);
    const std::size_t h = D / 2;
    for (std::size_t t = 0; t < 13; ++t)
      for (std::size_t i = 0; i < h; ++i) {
        // The angle runs from t at i = 0 down to t / 10000 at i = h - 1.
        const double ang = t * std::pow(10000.0, -static_cast<double>(i) / (h - 1));
        pos[t * D + i] = std::sin(ang);
        pos[t * D + h + i] = std::cos(ang);
      }
  }
  // Front end: 100-frame chunks, zero-filled.
  Vec x;
  std::size_t n = 0;
  // 250 frames give chunks of 100, 100 and 50, hence 13 + 13 + 7 = 33 tokens.
  for (std::size_t c0 = 0; c0 < frames; c0 += 100) {
    const std::size_t len = std::min<std::size_t>(100, frames - c0);
    Vec chunk(128 * 100, 0.0);
    for (std::size_t b = 0; b < 128; ++b)
      for (std::size_t t = 0; t < len; ++t) chunk[b * 100 + t] = mel[b * frames + c0 + t];
    std::size_t h1, w1, h2, w2, h3, w3;
    const Vec o1 = refConv(chunk, 1, 128, 100, c1w, c1b, S, h1, w1);
    const Vec o2 = refConv(o1, S, h1, w1, c2w, c2b, S, h2, w2);
    const Vec o3 = refConv(o2, S, h2, w2, c3w, c3b, S, h3, w3);
    // Columns that saw real frames: a column b of a stride-2 layer sees input column 2b - 1.
    std::size_t v = len;
    // The convolutions always run over 100 columns, so the tail tokens of a short chunk are
    // dropped: 50 frames count 25, 13, then 7 of the 13.
    for (int k = 0; k < 3; ++k) v = (v + 1) / 2;
    Vec tok(v * S * 16);
    for (std::size_t t = 0; t < v; ++t)
      for (std::size_t c = 0; c < S; ++c)
        for (std::size_t f = 0; f < 16; ++f) tok[t * S * 16 + c * 16 + f] = o3[(c * h3 + f) * w3 + t];
    Vec e = refLin(tok, v, S * 16, cow, {}, D);
    // t restarts at 0 in each chunk, so the same position rows serve them all.
    for (std::size_t t = 0; t < v; ++t)
      for (std::size_t d = 0; d < D; ++d) e[t * D + d] += pos[t * D + d];
    x.insert(x.end(), e.begin(), e.end());
    n += v;
  }
  for (std::uint32_t l = 0; l < r.layers; ++l) {
    const std::string pre = nm.blk + std::to_string(l) + ".";
    auto T = [&](const std::string& s) { return refTensor(m, pre + s); };
    Vec y(n * D);
    const Vec l1w = T(nm.ln1 + ".weight"), l1b = T(nm.ln1 + ".bias");
    for (std::size_t i = 0; i < n; ++i) refNorm(&x[i * D], D, l1w, l1b, &y[i * D]);
    const Vec q = refLin(y, n, D, T("attn_q.weight"), T("attn_q.bias"), D);
    const Vec k = refLin(y, n, D, T("attn_k.weight"), T("attn_k.bias"), D);
    const Vec v = refLin(y, n, D, T("attn_v.weight"), T("attn_v.bias"), D);
    Vec att(n * D, 0.0);
    // A window of 104 is eight full chunks of 13 tokens. Tokens attend both ways inside it and
    // never across its edge: 120 tokens split into 104 and 16.
    for (std::size_t s = 0; s < n; s += 104) {
      const std::size_t e = std::min(n, s + 104);
      for (std::size_t hh = 0; hh < D / 64; ++hh)
        for (std::size_t i = s; i < e; ++i) {
          Vec sc(e - s);
          double mx = -1e300;
          for (std::size_t j = s; j < e; ++j) {
            double d = 0;
            for (std::size_t c = 0; c < 64; ++c) d += q[i * D + hh * 64 + c] * k[j * D + hh * 64 + c];
            // 8 is the square root of the head width 64.
            sc[j - s] = d / 8.0;
            mx = std::max(mx, sc[j - s]);
          }
          double sum = 0;
          // With the maximum subtracted the largest term is exp(0) = 1, so the sum cannot reach
          // zero.
          for (double& z : sc) sum += (z = std::exp(z - mx));
          for (std::size_t j = s; j < e; ++j)
            for (std::size_t c = 0; c < 64; ++c) att[i * D + hh * 64 + c] += sc[j - s] / sum * v[j * D + hh * 64 + c];
        }
    }
    const Vec ao = refLin(att, n, D, T("attn_out.weight"), T("attn_out.bias"), D);
    for (std::size_t i = 0; i < n * D; ++i) x[i] += ao[i];
    const Vec l2w = T(nm.ln2 + ".weight"), l2b = T(nm.ln2 + ".bias");
    // x already includes the attention output here; y is free for reuse because q, k and v are
    // computed.
    for (std::size_t i = 0; i < n; ++i) refNorm(&x[i * D], D, l2w, l2b, &y[i * D]);
    Vec h = refLin(y, n, D, T("ffn_up.weight"), T("ffn_up.bias"), F);
    for (double& z : h) z = refGelu(z);
    const Vec f2 = refLin(h, n, F, T("ffn_down.weight"), T("ffn_down.bias"), D);
    for (std::size_t i = 0; i < n * D; ++i) x[i] += f2[i];
  }
  Vec y(n * D);
  const Vec lw = refTensor(m, nm.post_ln + ".weight"), lb = refTensor(m, nm.post_ln + ".bias");
  for (std::size_t i = 0; i < n; ++i) refNorm(&x[i * D], D, lw, lb, &y[i * D]);
  Vec h = refLin(y, n, D, refTensor(m, nm.proj1 + ".weight"), refTensor(m, nm.proj1 + ".bias"), D);
  for (double& z : h) z = refGelu(z);
  AudioRefOut res;
  res.n = n;
  res.data = refLin(h, n, D, refTensor(m, nm.proj2 + ".weight"), refTensor(m, nm.proj2 + ".bias"), O);
  return res;
}

}  // namespace testsupport
