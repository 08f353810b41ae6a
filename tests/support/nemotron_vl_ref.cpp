/*
 * Computes in double precision what the image tower should produce, and separately the normalised
 * pixels it takes as input. The encoder embeds patches, runs the residual attention and MLP
 * blocks, drops the class rows, joins each 2 x 2 group of cells and projects the result. Rows are
 * stored flat throughout, with the row index outermost, and the two helpers for linear maps and
 * layer norm serve the steps that share those forms. Plain loops are used in place of any engine
 * kernel, so an error in a kernel cannot cancel out in a comparison.
 */
#include "support/nemotron_vl_ref.h"

#include <algorithm>
#include <cmath>

namespace testsupport {

namespace {

using Vd = std::vector<double>;

// y[r][o] = sum_k x[r][k] w[o][k] + b[o].
Vd vlRefLinear(const Vd& x, std::size_t rows, std::size_t in, const std::vector<float>& w, const std::vector<float>* b,
               std::size_t out) {
  Vd y(rows * out);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t o = 0; o < out; ++o) {
      // The bias is optional because the projector matrices have none; the block layers pass
      // theirs.
      double acc = b ? (*b)[o] : 0.0;
      for (std::size_t k = 0; k < in; ++k) acc += x[r * in + k] * double(w[o * in + k]);
      y[r * out + o] = acc;
    }
  return y;
}

Vd vlRefLayerNorm(const Vd& x, std::size_t rows, std::size_t n, const std::vector<float>& w,
                  const std::vector<float>& b) {
  Vd y(x.size());
  for (std::size_t r = 0; r < rows; ++r) {
    double mean = 0, var = 0;
    for (std::size_t i = 0; i < n; ++i) mean += x[r * n + i];
    mean /= double(n);
    for (std::size_t i = 0; i < n; ++i) var += (x[r * n + i] - mean) * (x[r * n + i] - mean);
    // The variance divides by n, not n - 1, and 1e-6 is added inside the root, so a constant row
    // gives the bias instead of a division by zero.
    var /= double(n);
    for (std::size_t i = 0; i < n; ++i) y[r * n + i] = (x[r * n + i] - mean) / std::sqrt(var + 1e-6) * w[i] + b[i];
  }
  return y;
}

}  // namespace

std::vector<double> nemotronVlRef(const engine::nemotron_vl::VisionTower& t, const std::vector<float>& pixels) {
  const engine::nemotron_vl::Dims& d = t.dims;
  // With image 64, patch 16, 4 class tokens, width 64 and 4 heads: G = 4, NP = 16, T = 20 and HD =
  // 16.
  const std::size_t G = d.image / d.patch, NP = G * G, T = d.cls + NP, W = d.width, HD = W / d.heads;
  Vd x(T * W);
  for (std::size_t i = 0; i < d.cls * W; ++i) x[i] = t.cls[i];
  for (std::size_t p = 0; p < NP; ++p) {
    const std::size_t py = p / G, px = p % G;
    for (std::size_t j = 0; j < W; ++j) {
      double acc = 0;
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t dy = 0; dy < d.patch; ++dy)
          for (std::size_t dx = 0; dx < d.patch; ++dx) {
            // Patch weights are stored channel by channel, while pixels interleave their channels,
            // hence two indices. For patch 16, image 64, p = 5 (py = px = 1), c = 1, dy = 2, dx =
            // 3: k = (16 + 2) * 16 + 3 = 291 and at = ((16 + 2) * 64 + 16 + 3) * 3 + 1 = 3514.
            const std::size_t k = (c * d.patch + dy) * d.patch + dx;
            const std::size_t at = ((py * d.patch + dy) * d.image + px * d.patch + dx) * 3 + c;
            acc += double(t.patch_w[j * 3 * d.patch * d.patch + k]) * pixels[at];
          }
      // The position table is indexed by patch alone; class rows come first in x and get no
      // position.
      x[(d.cls + p) * W + j] = acc + t.pos[p * W + j];
    }
  }
  for (const engine::nemotron_vl::VBlock& b : t.blocks) {
    Vd h = vlRefLayerNorm(x, T, W, b.ln1_w, b.ln1_b);
    Vd qkv = vlRefLinear(h, T, W, b.qkv_w, &b.qkv_b, 3 * W);
    Vd att(T * W, 0.0);
    for (std::size_t hh = 0; hh < d.heads; ++hh)
      for (std::size_t i = 0; i < T; ++i) {
        Vd s(T);
        double mx = -INFINITY;
        for (std::size_t j = 0; j < T; ++j) {
          double dot = 0;
          // Each qkv row holds all queries, then all keys, then all values, W apiece. For W = 64
          // and HD = 16, head 2 reads its query at 32, key at 96 and value at 160.
          for (std::size_t c = 0; c < HD; ++c) dot += qkv[i * 3 * W + hh * HD + c] * qkv[j * 3 * W + W + hh * HD + c];
          s[j] = dot / std::sqrt(double(HD));
          mx = std::max(mx, s[j]);
        }
        double sum = 0;
        // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow, and the
        // factor cancels in the division by sum. The assignment inside the sum replaces each score
        // by its exponential for the loop below.
        for (double& v : s) sum += (v = std::exp(v - mx));
        for (std::size_t j = 0; j < T; ++j)
          for (std::size_t c = 0; c < HD; ++c) att[i * W + hh * HD + c] += s[j] / sum * qkv[j * 3 * W + 2 * W + hh * HD + c];
      }
    Vd o = vlRefLinear(att, T, W, b.o_w, &b.o_b, W);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    h = vlRefLayerNorm(x, T, W, b.ln2_w, b.ln2_b);
    Vd u = vlRefLinear(h, T, W, b.up_w, &b.up_b, d.mlp);
    for (double& v : u) v = 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
    Vd dn = vlRefLinear(u, T, d.mlp, b.dn_w, &b.dn_b, W);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += dn[i];
  }
  // Shuffle: output (r, c) joins grid cells (2r, 2c), (2r, 2c + 1), (2r + 1, 2c), (2r + 1, 2c + 1).
  const std::size_t H = G / 2, S = 4 * W;
  Vd y(H * H * S);
  for (std::size_t r = 0; r < H; ++r)
    for (std::size_t c = 0; c < H; ++c)
      for (std::size_t q = 0; q < 4; ++q) {
        // For G = 4, r = 1, c = 0 and q = 3 the cell is (2 + 1) * 4 + 0 + 1 = 13. Adding d.cls
        // when reading x skips the class rows, which take no further part.
        const std::size_t cell = (2 * r + q / 2) * G + 2 * c + q % 2;
        for (std::size_t k = 0; k < W; ++k) y[(r * H + c) * S + q * W + k] = x[(d.cls + cell) * W + k];
      }
  for (std::size_t r = 0; r < H * H; ++r) {
    double ss = 0;
    for (std::size_t k = 0; k < S; ++k) ss += y[r * S + k] * y[r * S + k];
    // This norm spans the whole joined row of 4 * W values; unlike the layer norm it subtracts no
    // mean and adds no bias.
    const double inv = 1 / std::sqrt(ss / double(S) + 1e-6);
    for (std::size_t k = 0; k < S; ++k) y[r * S + k] *= inv * t.mm_norm[k];
  }
  Vd hid = vlRefLinear(y, H * H, S, t.mm_up, nullptr, d.proj_hidden);
  for (double& v : hid) v = v > 0 ? v * v : 0;
  return vlRefLinear(hid, H * H, d.proj_hidden, t.mm_down, nullptr, d.out);
}

std::vector<float> nemotronVlPixelsRef(const std::vector<std::uint32_t>& px, std::size_t w, std::size_t h,
                                       std::size_t side) {
  // The smaller ratio makes both sides fit. A 1024 x 512 picture on side 512 gets s = 0.5, nw =
  // 512, nh = 256 and oy = 128. The min with side guards against ceil going one over after float
  // rounding.
  const float s = std::min(float(side) / float(w), float(side) / float(h));
  const std::size_t nw = std::min<std::size_t>(std::size_t(std::ceil(float(w) * s)), side);
  const std::size_t nh = std::min<std::size_t>(std::size_t(std::ceil(float(h) * s)), side);
  const std::size_t ox = (side - nw) / 2, oy = (side - nh) / 2;
  const float mean[3] = {0.485f, 0.456f, 0.406f}, sd[3] = {0.229f, 0.224f, 0.225f};
  auto byteAt = [&](std::size_t x, std::size_t y, int c) {
    // Pixels are packed with red in bits 16 to 23, then green, then blue. The clamp lets the
    // resize ask for x0 + 1 or y0 + 1 at the last column or row.
    return float((px[std::min(y, h - 1) * w + std::min(x, w - 1)] >> (16 - 8 * c)) & 255u);
  };
  std::vector<float> out(side * side * 3);
  for (std::size_t cy = 0; cy < side; ++cy)
    for (std::size_t cx = 0; cx < side; ++cx)
      for (int c = 0; c < 3; ++c) {
        float v = 0;
        if (cx >= ox && cx < ox + nw && cy >= oy && cy < oy + nh) {
          const std::size_t x = cx - ox, y = cy - oy;
          // A picture that already fits must be copied: the step (w - 1) / nw is below 1 even at
          // equal size, so at width 512 column 511 would read near 510.
          if (nw == w && nh == h) {
            v = byteAt(x, y, c);
          } else {
            // From width 1024 to 512 the step is 1023 / 512, so x = 1 lands at about 1.998 and
            // blends pixels 1 and 2 with weight 0.998 on the second.
            const float fx = float(x) * float(w - 1) / float(nw), fy = float(y) * float(h - 1) / float(nh);
            const float ix = std::trunc(fx), iy = std::trunc(fy);
            const std::size_t x0 = std::size_t(ix), y0 = std::size_t(iy);
            const float a = byteAt(x0, y0, c), b = byteAt(x0 + 1, y0, c), cc = byteAt(x0, y0 + 1, c),
                        dd = byteAt(x0 + 1, y0 + 1, c);
            const float top = a + (b - a) * (fx - ix), bot = cc + (dd - cc) * (fx - ix);
            // The blend is cut to a whole byte level before normalising, not rounded.
            v = std::trunc(top + (bot - top) * (fy - iy));
          }
        }
        // Padding goes through the same formula, so black becomes about -2.118 in red, not 0.
        out[(cy * side + cx) * 3 + std::size_t(c)] = (v / 255.0f - mean[c]) / sd[c];
      }
  return out;
}

}  // namespace testsupport
