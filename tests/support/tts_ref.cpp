#include "support/tts_ref.h"

#include <cmath>
#include <cstdio>

namespace testsupport::tts_ref {

Mat conv1d(const Mat& x, std::span<const float> w, std::span<const float> bias, std::size_t in_c,
           std::size_t out_c, std::size_t k, std::size_t dil, bool causal) {
  const long t_n = static_cast<long>(x[0].size());
  const long pad = causal ? static_cast<long>((k - 1) * dil) : 0;
  const long span = static_cast<long>(dil * (k - 1) + 1);
  const long t_out = t_n + pad >= span ? t_n + pad - span + 1 : 1;
  Mat y(out_c, std::vector<double>(static_cast<std::size_t>(t_out)));
  for (std::size_t o = 0; o < out_c; ++o)
    for (long t = 0; t < t_out; ++t) {
      double s = bias.empty() ? 0.0 : bias[o];
      for (std::size_t c = 0; c < in_c; ++c)
        for (std::size_t j = 0; j < k; ++j) {
          const long idx = t - pad + static_cast<long>(j * dil);
          if (idx >= 0 && idx < t_n) s += double(w[(o * in_c + c) * k + j]) * x[c][static_cast<std::size_t>(idx)];
        }
      y[o][static_cast<std::size_t>(t)] = s;
    }
  return y;
}

Mat convTranspose(const Mat& x, std::span<const float> w, std::span<const float> bias, std::size_t out_c,
                  std::size_t k, std::size_t s, bool causal) {
  const std::size_t in_c = x.size(), t_n = x[0].size();
  std::size_t len = k + s * (t_n - 1);
  if (causal && k > s) len -= k - s;
  Mat y(out_c, std::vector<double>(len, 0.0));
  for (std::size_t o = 0; o < out_c; ++o) {
    if (!bias.empty())
      for (double& v : y[o]) v = bias[o];
    for (std::size_t c = 0; c < in_c; ++c)
      for (std::size_t j = 0; j < t_n; ++j) {
        const double v = x[c][j];
        if (v == 0.0) continue;
        for (std::size_t i = 0; i < k && j * s + i < len; ++i) y[o][j * s + i] += v * w[(c * out_c + o) * k + i];
      }
  }
  return y;
}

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

Mat depthwiseCausal(const Mat& x, std::span<const float> w, std::span<const float> bias, std::size_t k) {
  const std::size_t c_n = x.size(), t_n = x[0].size();
  Mat y(c_n, std::vector<double>(t_n));
  for (std::size_t c = 0; c < c_n; ++c)
    for (std::size_t t = 0; t < t_n; ++t) {
      double s = bias[c];
      for (std::size_t j = 0; j < k; ++j) {
        const long idx = static_cast<long>(t + j) - static_cast<long>(k - 1);
        if (idx >= 0) s += double(w[c * k + j]) * x[c][static_cast<std::size_t>(idx)];
      }
      y[c][t] = s;
    }
  return y;
}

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

void snake(Mat& x, std::span<const float> alpha, std::span<const float> beta) {
  for (std::size_t c = 0; c < x.size(); ++c) {
    const double a = std::exp(double(alpha[c])), inv = 1.0 / (std::exp(double(beta[c])) + 1e-9);
    for (double& v : x[c]) {
      const double s = std::sin(a * v);
      v += s * s * inv;
    }
  }
}

Mat decStack(const Lookup& wt, const Mat& h, std::size_t latent, std::size_t first) {
  const std::size_t strides[4] = {8, 5, 4, 3}, dils[3] = {1, 3, 9};
  const auto name = [](const char* fmt, int b, int r = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, b, r);
    return std::string(buf);
  };
  Mat x = conv1d(h, wt("tok_dec.dec.0.conv.weight"), wt("tok_dec.dec.0.conv.bias"), latent, first, 7, 1, true);
  std::size_t c = first;
  for (int b = 1; b <= 4; ++b) {
    const std::size_t s = strides[b - 1];
    snake(x, wt(name("tok_dec.dec.%d.snake.alpha", b)), wt(name("tok_dec.dec.%d.snake.beta", b)));
    x = convTranspose(x, wt(name("tok_dec.dec.%d.conv_t.weight", b)), wt(name("tok_dec.dec.%d.conv_t.bias", b)), c / 2,
                      2 * s, s, true);
    c /= 2;
    for (int r = 0; r < 3; ++r) {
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

}  // namespace testsupport::tts_ref
