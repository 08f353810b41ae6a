// The f64 model of the speaker encoder: direct loops, every value widened to double,
// activations as plain row vectors (no sharing of rows, no threads).
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "support/tts_ref.h"

namespace testsupport::tts_ref {

namespace {

// A name that the lookup lacks comes back as an empty span, which is handed on unchecked, so wt
// must know each layer used here.
std::span<const float> spkRefW(const Lookup& wt, const std::string& base) { return wt(base + ".weight"); }
std::span<const float> spkRefB(const Lookup& wt, const std::string& base) { return wt(base + ".bias"); }

std::string spkRefBlk(std::size_t b, const std::string& part) { return "spk_enc.blk." + std::to_string(b) + "." + part; }

// Runs the layer stored under base: its .weight and .bias go into a reflect-padded convolution. A
// k of 1 makes it a per-column matrix product.
Mat spkRefLayer(const Lookup& wt, const std::string& base, const Mat& x, std::size_t in_c, std::size_t out_c,
                std::size_t k, std::size_t dil, bool relu) {
  return convSameReflect(x, spkRefW(wt, base), spkRefB(wt, base), in_c, out_c, k, dil, relu);
}

}  // namespace

// Pads each row by h on both sides, then runs the unpadded conv1d, so an even (k - 1) dil keeps
// the length: k = 3, dil = 2 gives h = 2, T + 4 columns in and T out. Only the first in_c rows of
// x are read, and x needs at least one non-empty row.
Mat convSameReflect(const Mat& x, std::span<const float> w, std::span<const float> bias, std::size_t in_c,
                    std::size_t out_c, std::size_t k, std::size_t dil, bool relu) {
  const std::size_t p = (k - 1) * dil, h = p / 2, t_n = x[0].size();
  Mat in(x.begin(), x.begin() + static_cast<long>(in_c));
  if (p >= 2)
    for (auto& row : in) {
      std::vector<double> r(t_n + 2 * h);
      for (std::size_t t = 0; t < t_n; ++t) r[h + t] = row[t];
      for (std::size_t i = 1; i <= h; ++i) {
        // The clamp keeps the mirrored index inside rows no longer than h. For the row a b c with
        // h = 2 the result is c b a b c b a; a one-column row repeats its single value.
        const std::size_t m = std::min(i, t_n - 1);
        r[h - i] = row[m];
        r[h + t_n - 1 + i] = row[t_n - 1 - m];
      }
      row = std::move(r);
    }
  Mat y = conv1d(in, w, bias, in_c, out_c, k, dil, false);
  if (relu)
    for (auto& row : y)
      for (double& v : row) v = std::max(v, 0.0);
  return y;
}

// Splits h into eight equal groups, so channels must be a multiple of 8. Group g uses the weights
// numbered g - 1, from res2net.0 for group 1 to res2net.6 for group 7.
Mat speakerRes2net(const Lookup& wt, const Mat& h, std::size_t b, std::size_t dil, std::size_t channels) {
  const std::size_t g_n = channels / 8;
  Mat out(h.begin(), h.begin() + static_cast<long>(g_n));
  Mat prev;
  for (std::size_t g = 1; g < 8; ++g) {
    Mat in(h.begin() + static_cast<long>(g * g_n), h.begin() + static_cast<long>((g + 1) * g_n));
    // Group 0 is copied without a convolution and never fills prev, so the running sum can only
    // start at group 2.
    if (g >= 2)
      for (std::size_t r = 0; r < g_n; ++r)
        for (std::size_t t = 0; t < in[r].size(); ++t) in[r][t] += prev[r][t];
    prev = spkRefLayer(wt, spkRefBlk(b, "res2net." + std::to_string(g - 1)), in, g_n, g_n, 3, dil, true);
    out.insert(out.end(), prev.begin(), prev.end());
  }
  return out;
}

// x must have s.channels rows, because it is both the input of tdnn1 and the term added back at
// the end.
Mat speakerBlock(const Lookup& wt, const Mat& x, std::size_t b, std::size_t dil, const SpeakerSizes& s) {
  const std::size_t c_n = s.channels, t_n = x[0].size();
  const Mat h = spkRefLayer(wt, spkRefBlk(b, "tdnn1"), x, c_n, c_n, 1, 1, true);
  const Mat r = speakerRes2net(wt, h, b, dil, c_n);
  Mat z = spkRefLayer(wt, spkRefBlk(b, "tdnn2"), r, c_n, c_n, 1, 1, true);
  std::vector<double> m(c_n), s1(s.se), s2(c_n);
  // Squeeze step: each channel shrinks to its mean over time, so the gates computed from m are the
  // same for all columns.
  for (std::size_t c = 0; c < c_n; ++c) {
    for (double v : z[c]) m[c] += v;
    m[c] /= double(t_n);
  }
  const auto w1 = spkRefW(wt, spkRefBlk(b, "se.conv1")), b1 = spkRefB(wt, spkRefBlk(b, "se.conv1"));
  const auto w2 = spkRefW(wt, spkRefBlk(b, "se.conv2")), b2 = spkRefB(wt, spkRefBlk(b, "se.conv2"));
  for (std::size_t o = 0; o < s.se; ++o) {
    double a = b1[o];
    // Weights are row-major by output: row o holds the c_n inputs of bottleneck unit o.
    for (std::size_t i = 0; i < c_n; ++i) a += double(w1[o * c_n + i]) * m[i];
    s1[o] = std::max(a, 0.0);
  }
  for (std::size_t o = 0; o < c_n; ++o) {
    double a = b2[o];
    for (std::size_t i = 0; i < s.se; ++i) a += double(w2[o * s.se + i]) * s1[i];
    s2[o] = 1.0 / (1.0 + std::exp(-a));
  }
  // The sigmoid gate scales only the convolved branch; x is added afterwards at full strength.
  for (std::size_t c = 0; c < c_n; ++c)
    for (std::size_t t = 0; t < t_n; ++t) z[c][t] = s2[c] * z[c][t] + x[c][t];
  return z;
}

// The blocks run in a chain with dilations 2, 3 and 4. Their outputs, but not that of conv0, are
// stacked by row, so 32 channels give 96 rows for the last layer.
Mat speakerAggregate(const Lookup& wt, const Mat& mel, const SpeakerSizes& s) {
  const Mat x = spkRefLayer(wt, "spk_enc.conv0", mel, 128, s.channels, 5, 1, true);
  const Mat b1 = speakerBlock(wt, x, 1, 2, s);
  const Mat b2 = speakerBlock(wt, b1, 2, 3, s);
  const Mat b3 = speakerBlock(wt, b2, 3, 4, s);
  Mat cat = b1;
  cat.insert(cat.end(), b2.begin(), b2.end());
  cat.insert(cat.end(), b3.begin(), b3.end());
  return spkRefLayer(wt, "spk_enc.mfa", cat, 3 * s.channels, 3 * s.channels, 1, 1, true);
}

// Each channel gets its own softmax over time, computed from the values together with their
// unweighted mean and deviation. With 32 channels x has 96 rows, the context 288 and the result
// 192 values.
std::vector<double> speakerAsp(const Lookup& wt, const Mat& x, const SpeakerSizes& s) {
  const std::size_t agg = 3 * s.channels, t_n = x[0].size();
  Mat ctx = x;
  // Growing the copy keeps x in the first agg rows; the loop below fills the next agg with means
  // and the last agg with deviations, repeated over all columns.
  ctx.resize(3 * agg, std::vector<double>(t_n));
  for (std::size_t c = 0; c < agg; ++c) {
    double mean = 0.0, var = 0.0;
    for (double v : x[c]) mean += v;
    mean /= double(t_n);
    for (double v : x[c]) var += (v - mean) * (v - mean);
    var /= double(t_n);
    std::fill(ctx[agg + c].begin(), ctx[agg + c].end(), mean);
    std::fill(ctx[2 * agg + c].begin(), ctx[2 * agg + c].end(), std::sqrt(std::max(var, 1e-12)));
  }
  Mat a = spkRefLayer(wt, "spk_enc.asp.tdnn", ctx, 3 * agg, s.attn, 1, 1, true);
  // tanh follows the layer's ReLU, so the values reaching the next layer are never negative.
  for (auto& row : a)
    for (double& v : row) v = std::tanh(v);
  const Mat e = spkRefLayer(wt, "spk_enc.asp.conv", a, s.attn, agg, 1, 1, false);
  std::vector<double> pooled(2 * agg);
  for (std::size_t c = 0; c < agg; ++c) {
    // Subtracting the row maximum makes the largest exponential exactly 1, which prevents overflow
    // and keeps sum at 1 or more. The shift cancels in w[t] / sum.
    const double mx = *std::max_element(e[c].begin(), e[c].end());
    std::vector<double> w(t_n);
    double sum = 0.0;
    for (std::size_t t = 0; t < t_n; ++t) sum += w[t] = std::exp(e[c][t] - mx);
    double mu = 0.0, var = 0.0;
    for (std::size_t t = 0; t < t_n; ++t) mu += w[t] / sum * x[c][t];
    // Needs the finished mu, hence a second pass over the columns. The floor under the root below
    // keeps the deviation at 1e-6 or more, even for a constant row.
    for (std::size_t t = 0; t < t_n; ++t) var += w[t] / sum * (x[c][t] - mu) * (x[c][t] - mu);
    pooled[c] = mu;
    pooled[agg + c] = std::sqrt(std::max(var, 1e-12));
  }
  return pooled;
}

std::vector<double> speakerEmbed(const Lookup& wt, const Mat& mel, const SpeakerSizes& s) {
  const std::vector<double> pooled = speakerAsp(wt, speakerAggregate(wt, mel, s), s);
  // Turns the pooled vector into rows of one column, so the width-1 convolution acts as a plain
  // fully connected layer.
  const Mat cols = [&] {
    Mat m;
    for (double v : pooled) m.push_back({v});
    return m;
  }();
  const Mat y = spkRefLayer(wt, "spk_enc.fc", cols, pooled.size(), s.out, 1, 1, false);
  std::vector<double> out;
  for (const auto& row : y) out.push_back(row[0]);
  return out;
}

}  // namespace testsupport::tts_ref
