/*
 * Runs a vision encoder forward with plain loops over flat row-major matrices. refVisionForward
 * projects the patches into x, adds resampled positions, then lets each block add its attention
 * and feed-forward results to x in place. The mergers read x without changing it, at the tapped
 * blocks and once after the last. Token order must stay fixed throughout, because positions,
 * rotary angles, attention groups and merging are all derived from a token's index.
 */
#include "support/vision_ref.h"

#include <algorithm>
#include <cmath>

namespace testsupport {

namespace {

using Mat = std::vector<double>;

// y (n × l.out) = x (n × l.inp) · Wᵀ + b.
Mat vrLinear(const media::vision::Linear& l, const Mat& x, std::size_t n) {
  Mat y(n * l.out);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t o = 0; o < l.out; ++o) {
      double s = l.b[o];
      for (std::size_t k = 0; k < l.inp; ++k) s += x[i * l.inp + k] * static_cast<double>(l.w[o * l.inp + k]);
      y[i * l.out + o] = s;
    }
  return y;
}

// Each row gets its own mean and population variance (divided by w, not w - 1). The 1e-6 under the
// root keeps a constant row finite: it comes out as b.
Mat vrNorm(const Mat& x, std::size_t rows, std::size_t w, std::span<const float> g, std::span<const float> b) {
  Mat y(rows * w);
  for (std::size_t r = 0; r < rows; ++r) {
    double mean = 0, var = 0;
    for (std::size_t i = 0; i < w; ++i) mean += x[r * w + i];
    mean /= static_cast<double>(w);
    for (std::size_t i = 0; i < w; ++i) var += (x[r * w + i] - mean) * (x[r * w + i] - mean);
    var /= static_cast<double>(w);
    for (std::size_t i = 0; i < w; ++i) y[r * w + i] = (x[r * w + i] - mean) / std::sqrt(var + 1e-6) * g[i] + b[i];
  }
  return y;
}

// Merge-block order already puts the merge² tokens of a block next to each other, so joining them
// is only a change of row width. The division rounds down, so n should be a multiple of merge².
Mat vrMerger(const media::vision::Merger& m, const Mat& x, std::size_t n, std::size_t hidden, std::size_t merge) {
  const std::size_t mm = merge * merge, groups = n / mm, mdim = mm * hidden;
  Mat g(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(groups * mdim));
  // The length of the norm weights picks the variant: merge 2 and hidden 8 give mdim 32, so 32
  // weights normalise the joined row and 8 normalise each token before joining.
  g = m.nw.size() == mdim ? vrNorm(g, groups, mdim, m.nw, m.nb) : vrNorm(g, groups * mm, hidden, m.nw, m.nb);
  Mat h = vrLinear(m.fc1, g, groups);
  for (double& v : h) v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
  return vrLinear(m.fc2, h, groups);
}

}  // namespace

VisionRefOut refVisionForward(const media::vision::Encoder& enc, const std::vector<float>& pixels,
                              std::size_t grid_t, std::size_t grid_h, std::size_t grid_w) {
  const std::size_t H = enc.hidden, hd = enc.head_dim, M = enc.merge, gs = enc.grid_side;
  const std::size_t seg = grid_h * grid_w, n = grid_t * seg;
  Mat x(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(n * enc.pe.inp));
  x = vrLinear(enc.pe, x, n);

  // Grid coordinates of the token at position p of a group (merge-block order).
  auto coords = [&](std::size_t p, std::size_t& row, std::size_t& col) {
    // With grid_w 4 and M 2, p = 5 is block 1, inner 1, hence row 0, column 3. grid_w must be a
    // non-zero multiple of M.
    const std::size_t blocks_w = grid_w / M, blk = p / (M * M), in = p % (M * M);
    row = (blk / blocks_w) * M + in / M;
    col = (blk % blocks_w) * M + in % M;
  };
  // Bilinear position of an axis index on the table's side.
  auto axis = [&](std::size_t i, std::size_t count) {
    // The end points line up: with gs 5 and count 3, indices 0, 1, 2 map to 0, 2, 4. A count of 1
    // would divide by zero.
    return count == 1 ? 0.0 : static_cast<double>(gs - 1) * static_cast<double>(i) / static_cast<double>(count - 1);
  };
  for (std::size_t t = 0; t < grid_t; ++t)
    for (std::size_t p = 0; p < seg; ++p) {
      std::size_t r, c;
      coords(p, r, c);
      const double py = axis(r, grid_h), px = axis(c, grid_w);
      const std::size_t y0 = static_cast<std::size_t>(py), x0 = static_cast<std::size_t>(px);
      // The last index lands exactly on gs - 1, where the next cell is outside the table; the
      // clamped neighbour then has weight 0.
      const std::size_t y1 = std::min(y0 + 1, gs - 1), x1 = std::min(x0 + 1, gs - 1);
      const double fy = py - static_cast<double>(y0), fx = px - static_cast<double>(x0);
      for (std::size_t i = 0; i < H; ++i) {
        auto P = [&](std::size_t yy, std::size_t xx) { return static_cast<double>(enc.pos_embed[(yy * gs + xx) * H + i]); };
        // The table has no time axis, so every temporal group receives the same positions.
        x[(t * seg + p) * H + i] += (1 - fy) * (1 - fx) * P(y0, x0) + (1 - fy) * fx * P(y0, x1) +
                                    fy * (1 - fx) * P(y1, x0) + fy * fx * P(y1, x1);
      }
    }

  // Rotate-half rotary: the first quarter of a head turns with the row, the second with
  // the column, each pair (d, d + hd/2).
  auto rotary = [&](double* v, std::size_t p) {
    std::size_t r, c;
    coords(p % seg, r, c);
    const std::size_t q = hd / 4, half = hd / 2;
    for (std::size_t d = 0; d < half; ++d) {
      // An odd half leaves its last pair unturned: hd 6 gives q 1, half 3, and d = 2 is skipped.
      // For hd below 4 this also avoids d % 0.
      if (d >= 2 * q) continue;
      const double inv = std::pow(static_cast<double>(enc.rope_theta), -2.0 * static_cast<double>(d % q) / half);
      const double a = inv * static_cast<double>(d < q ? r : c);
      // Both values are read first because the first write would spoil the second.
      const double x1 = v[d], x2 = v[d + half];
      v[d] = x1 * std::cos(a) - x2 * std::sin(a);
      v[d + half] = x1 * std::sin(a) + x2 * std::cos(a);
    }
  };

  VisionRefOut out;
  for (std::size_t l = 0; l < enc.blocks.size(); ++l) {
    const media::vision::Block& b = enc.blocks[l];
    // A row of qkv is 3·H wide: queries, keys, values, each split into heads of hd.
    Mat qkv = vrLinear(b.qkv, vrNorm(x, n, H, b.n1w, b.n1b), n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t h = 0; h < enc.heads; ++h) {
        rotary(&qkv[i * 3 * H + h * hd], i);
        rotary(&qkv[i * 3 * H + H + h * hd], i);
      }
    Mat att(n * H, 0.0);
    std::vector<double> w(seg);
    for (std::size_t h = 0; h < enc.heads; ++h)
      for (std::size_t i = 0; i < n; ++i) {
        // First token of i's temporal group; keys and values are taken only from there.
        const std::size_t g0 = i - i % seg;
        double mx = -1e300;
        for (std::size_t j = 0; j < seg; ++j) {
          double s = 0;
          for (std::size_t d = 0; d < hd; ++d) s += qkv[i * 3 * H + h * hd + d] * qkv[(g0 + j) * 3 * H + H + h * hd + d];
          w[j] = s / std::sqrt(static_cast<double>(hd));
          mx = std::max(mx, w[j]);
        }
        double sum = 0;
        // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow and
        // the sum is at least 1.
        for (double& v : w) sum += (v = std::exp(v - mx));
        for (std::size_t j = 0; j < seg; ++j)
          for (std::size_t d = 0; d < hd; ++d)
            att[i * H + h * hd + d] += w[j] / sum * qkv[(g0 + j) * 3 * H + 2 * H + h * hd + d];
      }
    Mat o = vrLinear(b.proj, att, n);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    Mat f = vrLinear(b.fc1, vrNorm(x, n, H, b.n2w, b.n2b), n);
    for (double& v : f) v = 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
    Mat g = vrLinear(b.fc2, f, n);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += g[i];
    // Taps see x after both residual additions of block l; an idx past the last block yields no
    // entry.
    for (const media::vision::Deepstack& d : enc.deepstack)
      if (d.idx == l) out.deepstack.push_back(vrMerger(d.m, x, n, H, M));
  }
  out.embeds = vrMerger(enc.merger, x, n, H, M);
  return out;
}

}  // namespace testsupport
