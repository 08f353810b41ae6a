/*
 * Decodes codec frames to audio samples with plain loops in double precision. decode sums 16
 * codebook vectors per frame, then applies a causal convolution, the blocks of preTransformer, two
 * upsampling stages and decStack. Signals are held as [channel][time], and weights are fetched by
 * tensor name through a Lookup. Each layer on this path looks only at the present and the past, so
 * later frames do not change earlier samples. The strides multiply to 2 * 2 * 8 * 5 * 4 * 3 = 1920
 * samples per frame.
 */
#include "support/tts_ref.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <limits>

namespace testsupport::tts_ref {

// Weights are laid out as [out][in][tap]. An empty bias counts as zero.
Mat conv1d(const Mat& x, std::span<const float> w, std::span<const float> bias, std::size_t in_c,
           std::size_t out_c, std::size_t k, std::size_t dil, bool causal) {
  const long t_n = static_cast<long>(x[0].size());
  const long pad = causal ? static_cast<long>((k - 1) * dil) : 0;
  const long span = static_cast<long>(dil * (k - 1) + 1);
  // Causal padding keeps the length: k = 7 and dil = 9 give pad 54 and span 55, so t_out = t_n.
  // Without padding, 10 steps and k = 3 give 8. An input shorter than the span still yields one
  // step.
  const long t_out = t_n + pad >= span ? t_n + pad - span + 1 : 1;
  Mat y(out_c, std::vector<double>(static_cast<std::size_t>(t_out)));
  for (std::size_t o = 0; o < out_c; ++o)
    for (long t = 0; t < t_out; ++t) {
      double s = bias.empty() ? 0.0 : bias[o];
      for (std::size_t c = 0; c < in_c; ++c)
        for (std::size_t j = 0; j < k; ++j) {
          // In causal mode the last tap reads step t itself and the others reach back by multiples
          // of dil. Steps outside the input count as zero.
          const long idx = t - pad + static_cast<long>(j * dil);
          if (idx >= 0 && idx < t_n) s += double(w[(o * in_c + c) * k + j]) * x[c][static_cast<std::size_t>(idx)];
        }
      y[o][static_cast<std::size_t>(t)] = s;
    }
  return y;
}

// Each input step adds a scaled copy of the kernel at j * s, and copies overlap where k > s.
// Weights are laid out as [in][out][tap], with the channel order reversed from conv1d. The input
// needs at least one step, as the length uses t_n - 1.
Mat convTranspose(const Mat& x, std::span<const float> w, std::span<const float> bias, std::size_t out_c,
                  std::size_t k, std::size_t s, bool causal) {
  const std::size_t in_c = x.size(), t_n = x[0].size();
  std::size_t len = k + s * (t_n - 1);
  // Drops the tail that reaches past the last full stride: k = 16, s = 8 and 3 steps give 32 - 8 =
  // 24, exactly 3 * 8.
  if (causal && k > s) len -= k - s;
  Mat y(out_c, std::vector<double>(len, 0.0));
  for (std::size_t o = 0; o < out_c; ++o) {
    if (!bias.empty())
      for (double& v : y[o]) v = bias[o];
    for (std::size_t c = 0; c < in_c; ++c)
      for (std::size_t j = 0; j < t_n; ++j) {
        const double v = x[c][j];
        if (v == 0.0) continue;
        // The test against len cuts off the kernel tail of the last steps after trimming.
        for (std::size_t i = 0; i < k && j * s + i < len; ++i) y[o][j * s + i] += v * w[(c * out_c + o) * k + i];
      }
  }
  return y;
}

// A matrix product over the channels, done for each time step on its own; weights are laid out as
// [out][in].
Mat linChan(const Mat& x, std::span<const float> w, std::span<const float> bias, std::size_t out_c) {
  const std::size_t in_c = x.size(), t_n = x[0].size();
  Mat y(out_c, std::vector<double>(t_n));
  for (std::size_t o = 0; o < out_c; ++o)
    for (std::size_t t = 0; t < t_n; ++t) {
      double s = bias.empty() ? 0.0 : bias[o];
      for (std::size_t c = 0; c < in_c; ++c) s += double(w[o * in_c + c]) * x[c][t];
      y[o][t] = s;
    }
  return y;
}

// Each channel has its own k taps and never mixes with another. Unlike the other layers here, this
// one requires a bias.
Mat depthwiseCausal(const Mat& x, std::span<const float> w, std::span<const float> bias, std::size_t k) {
  const std::size_t c_n = x.size(), t_n = x[0].size();
  Mat y(c_n, std::vector<double>(t_n));
  for (std::size_t c = 0; c < c_n; ++c)
    for (std::size_t t = 0; t < t_n; ++t) {
      double s = bias[c];
      for (std::size_t j = 0; j < k; ++j) {
        // Computed as signed, since early steps reach before the start: k = 7, t = 2, j = 0 gives
        // -4, which is skipped as zero.
        const long idx = static_cast<long>(t + j) - static_cast<long>(k - 1);
        if (idx >= 0) s += double(w[c * k + j]) * x[c][static_cast<std::size_t>(idx)];
      }
      y[c][t] = s;
    }
  return y;
}

// Mean and variance are taken over the channels of one time step, never over time, which keeps the
// layer causal. The variance divides by the channel count, and the 1e-6 keeps a constant column
// from dividing by zero.
void layerNorm(Mat& x, std::span<const float> w, std::span<const float> b) {
  const std::size_t c_n = x.size();
  for (std::size_t t = 0; t < x[0].size(); ++t) {
    double mean = 0.0, var = 0.0;
    for (std::size_t c = 0; c < c_n; ++c) mean += x[c][t];
    mean /= double(c_n);
    for (std::size_t c = 0; c < c_n; ++c) var += (x[c][t] - mean) * (x[c][t] - mean);
    var /= double(c_n);
    for (std::size_t c = 0; c < c_n; ++c) x[c][t] = (x[c][t] - mean) / std::sqrt(var + 1e-6) * w[c] + b[c];
  }
}

// Scales by the root mean square over channels without subtracting a mean; its epsilon is 1e-5,
// not the 1e-6 of layerNorm.
void rmsNorm(Mat& x, std::span<const float> w) {
  const std::size_t c_n = x.size();
  for (std::size_t t = 0; t < x[0].size(); ++t) {
    double ms = 0.0;
    for (std::size_t c = 0; c < c_n; ++c) ms += x[c][t] * x[c][t];
    ms /= double(c_n);
    for (std::size_t c = 0; c < c_n; ++c) x[c][t] = x[c][t] / std::sqrt(ms + 1e-5) * w[c];
  }
}

void gelu(Mat& x) {
  const double k = std::sqrt(2.0 / 3.14159265358979323846);
  for (auto& row : x)
    for (double& v : row) v = 0.5 * v * (1.0 + std::tanh(k * (v + 0.044715 * v * v * v)));
}

// Adds sin^2(a * v) / b to each value. alpha and beta are stored as logarithms, so stored zeros
// mean a = b = 1; the 1e-9 keeps the division finite when the exponential is tiny.
void snake(Mat& x, std::span<const float> alpha, std::span<const float> beta) {
  for (std::size_t c = 0; c < x.size(); ++c) {
    const double a = std::exp(double(alpha[c])), inv = 1.0 / (std::exp(double(beta[c])) + 1e-9);
    for (double& v : x[c]) {
      const double s = std::sin(a * v);
      v += s * s * inv;
    }
  }
}

// Turns latent channels into one channel of samples. Each of the four stages lengthens the signal
// by its stride and halves the channels, so first = 48 goes 24, 12, 6, 3; first should be a
// multiple of 16.
Mat decStack(const Lookup& wt, const Mat& h, std::size_t latent, std::size_t first) {
  const std::size_t strides[4] = {8, 5, 4, 3}, dils[3] = {1, 3, 9};
  const auto name = [](const char* fmt, int b, int r = 0) {
    char buf[64];
    // printf ignores surplus arguments, so formats with a single %d can share this helper.
    std::snprintf(buf, sizeof buf, fmt, b, r);
    return std::string(buf);
  };
  Mat x = conv1d(h, wt("tok_dec.dec.0.conv.weight"), wt("tok_dec.dec.0.conv.bias"), latent, first, 7, 1, true);
  std::size_t c = first;
  for (int b = 1; b <= 4; ++b) {
    const std::size_t s = strides[b - 1];
    snake(x, wt(name("tok_dec.dec.%d.snake.alpha", b)), wt(name("tok_dec.dec.%d.snake.beta", b)));
    // With a kernel of twice the stride, causal trimming leaves exactly s output steps per input
    // step.
    x = convTranspose(x, wt(name("tok_dec.dec.%d.conv_t.weight", b)), wt(name("tok_dec.dec.%d.conv_t.bias", b)), c / 2,
                      2 * s, s, true);
    c /= 2;
    for (int r = 0; r < 3; ++r) {
      // Works on a copy because snake changes its argument, while x must stay intact for the sum
      // below. The causal convolutions keep the length, so z and x line up.
      Mat u = x;
      snake(u, wt(name("tok_dec.dec.%d.res.%d.act1.alpha", b, r)), wt(name("tok_dec.dec.%d.res.%d.act1.beta", b, r)));
      Mat v = conv1d(u, wt(name("tok_dec.dec.%d.res.%d.conv1.weight", b, r)),
                     wt(name("tok_dec.dec.%d.res.%d.conv1.bias", b, r)), c, c, 7, dils[r], true);
      snake(v, wt(name("tok_dec.dec.%d.res.%d.act2.alpha", b, r)), wt(name("tok_dec.dec.%d.res.%d.act2.beta", b, r)));
      Mat z = conv1d(v, wt(name("tok_dec.dec.%d.res.%d.conv2.weight", b, r)),
                     wt(name("tok_dec.dec.%d.res.%d.conv2.bias", b, r)), c, c, 1, 1, true);
      for (std::size_t i = 0; i < c; ++i)
        for (std::size_t t = 0; t < x[i].size(); ++t) x[i][t] += z[i][t];
    }
  }
  snake(x, wt("tok_dec.dec.5.snake.alpha"), wt("tok_dec.dec.5.snake.beta"));
  return conv1d(x, wt("tok_dec.dec.6.conv.weight"), wt("tok_dec.dec.6.conv.bias"), c, 1, 7, 1, true);
}

// Heads are 64 channels wide, and channel i is paired with channel i + 32. The angle per step
// falls from 1 radian at i = 0 to 10000^-0.5 = 0.01 at i = 16.
void rope(Mat& x, std::size_t heads) {
  for (std::size_t e = 0; e < heads; ++e)
    for (std::size_t t = 0; t < x[0].size(); ++t)
      for (std::size_t i = 0; i < 32; ++i) {
        const double ang = double(t) * std::pow(10000.0, -double(2 * i) / 64.0);
        double& a = x[e * 64 + i][t];
        double& b = x[e * 64 + 32 + i][t];
        // Copies are needed because a and b refer into x, and the second result uses the old a.
        const double av = a, bv = b;
        a = av * std::cos(ang) - bv * std::sin(ang);
        b = av * std::sin(ang) + bv * std::cos(ang);
      }
}

namespace {

std::string refBlkName(std::size_t l, const char* part) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "tok_dec.pre_tfm.blk.%zu.%s", l, part);
  return buf;
}

// The residual sum of the transformer blocks and upsampling stages, with one learned factor per
// channel.
void refAddScaled(Mat& h, std::span<const float> scale, const Mat& o) {
  for (std::size_t c = 0; c < h.size(); ++c)
    for (std::size_t t = 0; t < h[c].size(); ++t) h[c][t] += double(scale[c]) * o[c][t];
}

}  // namespace

// Updates h in place: attention first, then the gated feed-forward, each on a normalised copy and
// added back through its own scale.
void preBlock(const Lookup& wt, Mat& h, std::size_t l, std::size_t heads, std::size_t window) {
  const auto w = [&](const char* part) { return wt(refBlkName(l, part)); };
  const std::size_t t_n = h[0].size(), qw = heads * 64;
  Mat na = h;
  rmsNorm(na, w("attn_norm.weight"));
  Mat q = linChan(na, w("attn_q.weight"), {}, qw), k = linChan(na, w("attn_k.weight"), {}, qw),
      v = linChan(na, w("attn_v.weight"), {}, qw);
  // Only queries and keys are rotated, so position affects the attention scores but not the values
  // being summed.
  rope(q, heads);
  rope(k, heads);
  Mat a(qw, std::vector<double>(t_n, 0.0));
  for (std::size_t e = 0; e < heads; ++e)
    for (std::size_t t = 0; t < t_n; ++t) {
      // The window includes step t: with window = 4, t = 5 starts at 2 and covers steps 2 to 5,
      // while t = 2 starts at 0.
      const std::size_t start = t + 1 >= window ? t + 1 - window : 0;
      std::vector<double> s;
      double m = -std::numeric_limits<double>::infinity();
      for (std::size_t j = start; j <= t; ++j) {
        double d = 0.0;
        for (std::size_t c = 0; c < 64; ++c) d += q[e * 64 + c][t] * k[e * 64 + c][j];
        // 8 is sqrt(64), the square root of the head width.
        s.push_back(d / 8.0);
        m = std::max(m, s.back());
      }
      double total = 0.0;
      // The maximum is taken off first so that no exponential exceeds 1; the division by total
      // comes once per output value below.
      for (double& x : s) total += (x = std::exp(x - m));
      for (std::size_t c = 0; c < 64; ++c) {
        double acc = 0.0;
        for (std::size_t j = start; j <= t; ++j) acc += s[j - start] * v[e * 64 + c][j];
        a[e * 64 + c][t] = acc / total;
      }
    }
  refAddScaled(h, w("attn_scale"), linChan(a, w("attn_output.weight"), {}, h.size()));
  // Copied after the attention sum, so the feed-forward sees its result.
  Mat nf = h;
  rmsNorm(nf, w("ffn_norm.weight"));
  // The hidden width is derived from the tensor: 512 gate weights over 16 channels give 32.
  const std::size_t ff = w("ffn_gate.weight").size() / h.size();
  Mat g = linChan(nf, w("ffn_gate.weight"), {}, ff), u = linChan(nf, w("ffn_up.weight"), {}, ff);
  // The gate passes through SiLU, g * sigmoid(g), before it multiplies the up projection.
  for (std::size_t c = 0; c < ff; ++c)
    for (std::size_t t = 0; t < t_n; ++t) g[c][t] = g[c][t] / (1.0 + std::exp(-g[c][t])) * u[c][t];
  refAddScaled(h, w("ffn_scale"), linChan(g, w("ffn_down.weight"), {}, h.size()));
}

Mat preTransformer(const Lookup& wt, const Mat& x, std::size_t layers, std::size_t heads) {
  // The bias has one value per output channel, so its length gives the inner width. The last
  // projection returns to the channel count of x.
  const std::size_t p = wt("tok_dec.pre_tfm.input_proj.bias").size();
  Mat h = linChan(x, wt("tok_dec.pre_tfm.input_proj.weight"), wt("tok_dec.pre_tfm.input_proj.bias"), p);
  for (std::size_t l = 0; l < layers; ++l) preBlock(wt, h, l, heads);
  rmsNorm(h, wt("tok_dec.pre_tfm.norm.weight"));
  return linChan(h, wt("tok_dec.pre_tfm.output_proj.weight"), wt("tok_dec.pre_tfm.output_proj.bias"), x.size());
}

std::vector<double> decode(const Lookup& wt, const std::vector<std::vector<std::uint64_t>>& frames,
                           const CodecSizes& sz) {
  const std::size_t t_n = frames.size(), cb = sz.codebook_dim;
  Mat x(sz.codec_embd, std::vector<double>(t_n, 0.0));
  for (std::size_t f = 0; f < t_n; ++f)
    for (std::size_t q = 0; q < 16; ++q) {
      char name[64];
      if (q == 0)
        std::snprintf(name, sizeof name, "tok_dec.vq_first.0.codebook");
      else
        std::snprintf(name, sizeof name, "tok_dec.vq_rest.%zu.codebook", q - 1);
      const auto book = wt(name);
      // The first codebook has its own projection and the other 15 share one. Codebook q = 1 is
      // stored as vq_rest.0 and q = 15 as vq_rest.14.
      const auto proj = wt(q == 0 ? "tok_dec.vq_first.output_proj.weight" : "tok_dec.vq_rest.output_proj.weight");
      // Codes of 2048 and above fall back to row 0 instead of reading past the book.
      const std::size_t r = frames[f][q] < 2048 ? frames[f][q] : 0;
      for (std::size_t o = 0; o < sz.codec_embd; ++o) {
        double s = 0.0;
        for (std::size_t i = 0; i < cb; ++i) s += double(proj[o * cb + i]) * book[r * cb + i];
        x[o][f] += s;
      }
    }
  Mat h = conv1d(x, wt("tok_dec.pre_conv.weight"), wt("tok_dec.pre_conv.bias"), sz.codec_embd, sz.codec_latent, 3, 1,
                 true);
  h = preTransformer(wt, h, sz.pre_layers, sz.pre_heads);
  for (int u = 0; u < 2; ++u) {
    const auto w = [&](const char* part) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "tok_dec.upsample.%d.%s", u, part);
      return wt(buf);
    };
    // Kernel and stride are both 2, so copies do not overlap and each stage doubles the length. g
    // is also the residual that the scaled branch is added to.
    Mat g = convTranspose(h, w("conv.weight"), w("conv.bias"), sz.codec_latent, 2, 2, true);
    Mat d = depthwiseCausal(g, w("dwconv.weight"), w("dwconv.bias"), 7);
    layerNorm(d, w("norm.weight"), w("norm.bias"));
    const std::size_t ff = w("pwconv1.bias").size();
    Mat p = linChan(d, w("pwconv1.weight"), w("pwconv1.bias"), ff);
    gelu(p);
    refAddScaled(g, w("gamma"), linChan(p, w("pwconv2.weight"), w("pwconv2.bias"), sz.codec_latent));
    h = std::move(g);
  }
  const Mat s = decStack(wt, h, sz.codec_latent, sz.dec_first);
  // The output length is fixed by the frame count: surplus samples are dropped, missing ones stay
  // 0, and the rest are clamped to [-1, 1].
  std::vector<double> out(1920 * t_n, 0.0);
  for (std::size_t i = 0; i < out.size() && i < s[0].size(); ++i) out[i] = std::clamp(s[0][i], -1.0, 1.0);
  return out;
}

}  // namespace testsupport::tts_ref
