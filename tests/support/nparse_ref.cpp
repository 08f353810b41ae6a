/*
 * Slow, plain-loop reference results for a document-parsing model, to compare an engine's output
 * with. Data runs from refCanvas, which scales, pads and normalises a page, through refForward,
 * which yields patch features and a summary, to refNeck, which turns both into memory rows, and
 * refDecoderLogits, which reads that memory as floats. The caller links these stages, and they
 * share no state. Arrays are row-major, and the spans and weight tables must agree with the shapes
 * passed beside them.
 */
#include "support/nparse_ref.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace testsupport {

namespace np = engine::nemotron_parse;

// ---- page --------------------------------------------------------------------------------

RefTaps refTaps(std::size_t in_sz, std::size_t out_sz) {
  // Builds a triangle filter around each output sample's centre in source coordinates. For 4
  // samples to 2, scale is 2 and output 0 has centre 1.0, lo 0 and hi 3; raw weights 0.75, 0.75,
  // 0.25 sum to 1.75 and become about 0.429, 0.429, 0.143.
  RefTaps r;
  const double scale = double(in_sz) / double(out_sz);
  // When enlarging, the radius stays at one source sample, so the filter interpolates between
  // neighbours; when shrinking it widens with the scale, so every source sample still counts.
  const double fscale = scale < 1.0 ? 1.0 : scale;
  for (std::size_t i = 0; i < out_sz; ++i) {
    const double center = (double(i) + 0.5) * scale;
    // The cast truncates toward zero, and the clamps below then cut the window at the image edges.
    // The weights are normalised over what is left, so edge pixels don't darken.
    long long lo = static_cast<long long>(center - fscale + 0.5);
    long long hi = static_cast<long long>(center + fscale + 0.5);
    lo = std::max(lo, 0LL);
    hi = std::min(hi, static_cast<long long>(in_sz));
    std::vector<double> raw;
    double total = 0;
    for (long long s = lo; s < hi; ++s) {
      const double t = std::fabs((double(s) - center + 0.5) * (1.0 / fscale));
      const double wgt = t < 1.0 ? 1.0 - t : 0.0;
      raw.push_back(wgt);
      total += wgt;
    }
    std::vector<float> taps;
    // Each weight is rounded to float before the division and again after it, while the total sums
    // the unrounded doubles. Merging these steps could change the last bit of a tap.
    for (double wgt : raw) taps.push_back(total != 0.0 ? float(double(float(wgt)) * (1.0 / total)) : float(wgt));
    r.lo.push_back(lo);
    r.taps.push_back(std::move(taps));
  }
  return r;
}

std::vector<std::uint8_t> refResize(std::span<const std::uint8_t> packed, std::size_t sw, std::size_t sh,
                                    std::size_t tw, std::size_t th) {
  const RefTaps tx = refTaps(sw, tw), ty = refTaps(sh, th);
  std::vector<std::uint8_t> out(tw * th * 3);
  // Filters one source row at output column x. The result stays an unrounded float, so the
  // vertical sum below is the only place where values become bytes. It is recomputed for each
  // vertical tap, which is slow but needs no buffer.
  auto horizontal = [&](std::size_t row, std::size_t x, std::size_t c) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < tx.taps[x].size(); ++k)
      acc += float(packed[(row * sw + std::size_t(tx.lo[x]) + k) * 3 + c]) * tx.taps[x][k];
    return acc;
  };
  for (std::size_t y = 0; y < th; ++y)
    for (std::size_t x = 0; x < tw; ++x)
      for (std::size_t c = 0; c < 3; ++c) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < ty.taps[y].size(); ++k)
          acc += ty.taps[y][k] * horizontal(std::size_t(ty.lo[y]) + k, x, c);
        // Clamping comes before the rounding so that the narrowing to a byte can't wrap. lround
        // takes halves away from zero: 127.5 gives 128.
        const float v = acc < 0.0f ? 0.0f : (acc > 255.0f ? 255.0f : acc);
        out[(y * tw + x) * 3 + c] = std::uint8_t(std::lround(v));
      }
  return out;
}

// Shrinks a page to fit 1664 x 2048 and centres it; a smaller page keeps its size. 3000 x 4000 has
// aspect 0.75, so it becomes 1536 x 2048 at offset (64, 0). 3328 x 1664 becomes 1664 x 832 at
// offset (0, 608). Both sides must be non-zero.
RefPlacement refPlacement(std::size_t w, std::size_t h) {
  const float aspect = float(w) / float(h);
  std::size_t nw = w, nh = h;
  if (h > 2048) {
    nh = 2048;
    nw = std::size_t(std::trunc(aspect * 2048.0f));
  }
  // This tests the width left by the height limit above, so a page too large both ways is cut
  // twice, the second time from the original aspect.
  if (nw > 1664) {
    nw = 1664;
    nh = std::size_t(std::trunc(1664.0f / aspect));
  }
  return {nw, nh, (1664 - nw) / 2, (2048 - nh) / 2};
}

std::vector<float> refCanvas(std::span<const std::uint32_t> px, std::size_t w, std::size_t h) {
  static const float mean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
  static const float sd[3] = {0.26862954f, 0.26130258f, 0.27577711f};
  // White after normalisation, (1 - mean) / sd per channel: for red (1 - 0.48145466) / 0.26862954
  // is about 1.93034. Padding thus looks like blank paper.
  static const float white[3] = {1.9303361f, 2.0748837f, 2.1458969f};
  const RefPlacement p = refPlacement(w, h);
  std::vector<std::uint8_t> bytes(w * h * 3);
  // The shifts 16, 8 and 0 take red, green and blue in turn, and the cast drops the higher bits:
  // 0x00112233 gives 0x11, 0x22, 0x33.
  for (std::size_t i = 0; i < w * h; ++i)
    for (std::size_t c = 0; c < 3; ++c) bytes[i * 3 + c] = std::uint8_t(px[i] >> (16 - 8 * c));
  if (p.w != w || p.h != h) bytes = refResize(bytes, w, h, p.w, p.h);
  std::vector<float> canvas(3 * 2048 * 1664);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 2048; ++y)
      for (std::size_t x = 0; x < 1664; ++x) {
        float v = white[c];
        if (y >= p.off_y && y < p.off_y + p.h && x >= p.off_x && x < p.off_x + p.w) {
          const std::uint8_t b = bytes[((y - p.off_y) * p.w + (x - p.off_x)) * 3 + c];
          // The order of these float steps is part of the result: folding the division by 255 into
          // the sd would round differently.
          v = (float(b) / 255.0f + (-mean[c])) / sd[c];
        }
        canvas[(c * 2048 + y) * 1664 + x] = v;
      }
  return canvas;
}

// ---- trunk --------------------------------------------------------------------------------

std::vector<double> refLayerNorm(std::span<const double> x, std::span<const float> w, std::span<const float> b) {
  const std::size_t n = x.size();
  double mean = 0;
  for (double v : x) mean += v;
  mean /= double(n);
  double var = 0;
  for (double v : x) var += (v - mean) * (v - mean);
  var /= double(n);
  std::vector<double> y(n);
  // The epsilon sits inside the square root, so a row of equal values divides by 0.001 instead of
  // zero and comes out as b.
  for (std::size_t i = 0; i < n; ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-6) * w[i] + b[i];
  return y;
}

// Softmax attention, head by head: token i's query is scored against the key of each token, and
// the scores weight the values. The order of the float operations fixes the rounding, so
// reordering a sum here can change bits. heads must divide width.
std::vector<float> refAttentionLanes(std::span<const float> qkv, std::size_t n, std::size_t width,
                                     std::size_t heads) {
  const std::size_t hd = width / heads;
  const float scale = float(1.0 / std::sqrt(double(hd)));
  std::vector<float> out(n * width, 0.0f);
  std::vector<float> e(n);
  // A token's row holds the queries of all heads, then the keys, then the values. With width 8 and
  // 2 heads, head 1's values start at 2 * 8 + 4 = 20.
  auto at = [&](std::size_t tok, std::size_t part, std::size_t head, std::size_t k) {
    return qkv[tok * 3 * width + part * width + head * hd + k];
  };
  for (std::size_t j = 0; j < heads; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      float mx = -std::numeric_limits<float>::infinity();
      for (std::size_t t = 0; t < n; ++t) {
        float lanes[8] = {};
        // Lane m sums the products at k = m, m + 8, m + 16 and so on, and the lanes are then added
        // from 0 to 7. With hd 20, lane 3 takes k = 3, 11, 19 and lane 4 takes 4 and 12.
        for (std::size_t m = 0; m < 8; ++m)
          for (std::size_t k = m; k < hd; k += 8) lanes[m] = lanes[m] + at(i, 0, j, k) * at(t, 1, j, k);
        float s = lanes[0];
        for (std::size_t m = 1; m < 8; ++m) s = s + lanes[m];
        e[t] = s * scale;
        // A NaN score is kept out of the maximum but not out of the total, so it turns this head's
        // output for token i into NaN.
        if (!std::isnan(e[t])) mx = std::max(mx, e[t]);
      }
      double total = 0;
      for (std::size_t t = 0; t < n; ++t) {
        // Taking off the maximum makes the largest term 1, so the exponent can't overflow and the
        // total is at least 1. The subtraction is in float, the exponent in double, and the term
        // is rounded to float before it is added.
        e[t] = float(std::exp(double(e[t] - mx)));
        total += e[t];
      }
      const float inv = float(1.0 / total);
      for (std::size_t t = 0; t < n; ++t)
        for (std::size_t k = 0; k < hd; ++k) out[i * width + j * hd + k] += (inv * e[t]) * at(t, 2, j, k);
    }
  return out;
}

namespace {

// Y = X * W^T + b in f64, n rows.
std::vector<double> refLinear(std::span<const double> X, std::size_t n, const std::vector<float>& W,
                              const std::vector<float>* b, std::size_t in, std::size_t out) {
  std::vector<double> y(n * out);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t o = 0; o < out; ++o) {
      // A null b means a layer without bias. W holds one row of `in` weights for each output.
      double acc = b ? double((*b)[o]) : 0.0;
      for (std::size_t k = 0; k < in; ++k) acc += X[i * in + k] * double(W[o * in + k]);
      y[i * out + o] = acc;
    }
  return y;
}

std::vector<double> refNormRows(std::span<const double> x, std::size_t n, const std::vector<float>& w,
                                const std::vector<float>& b) {
  // The row width comes from the weight count, so x must hold n rows of exactly that width.
  const std::size_t d = w.size();
  std::vector<double> y(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = refLayerNorm(x.subspan(i * d, d), w, b);
    std::copy(r.begin(), r.end(), y.begin() + i * d);
  }
  return y;
}

}  // namespace

// Cuts the canvas into square patches, embeds them, puts the class tokens in front and runs the
// blocks. Each block normalises x, attends and adds the result to x, then does the same with its
// feed-forward layer.
RefTrunkOut refForward(const np::VisionTrunk& t, std::span<const float> canvas, std::size_t h_px, std::size_t w_px) {
  const np::TrunkShape& s = t.shape;
  // A patch holds 3 * side * side values, so 768 gives 256 and side 16. lround guards against a
  // root that lands just below the whole number.
  const std::size_t W = s.width, side = std::size_t(std::lround(std::sqrt(double(s.patch / 3))));
  const std::size_t tside = std::size_t(std::lround(std::sqrt(double(s.positions))));
  const std::size_t hp = h_px / side, wp = w_px / side, np_ = hp * wp, N = s.cls_tokens + np_;
  std::vector<double> patches(np_ * s.patch);
  // Each patch is flattened by channel, then row, then column, the order in which the embedder's
  // weights are indexed.
  for (std::size_t r = 0; r < hp; ++r)
    for (std::size_t c = 0; c < wp; ++c)
      for (std::size_t ch = 0; ch < 3; ++ch)
        for (std::size_t dy = 0; dy < side; ++dy)
          for (std::size_t dx = 0; dx < side; ++dx)
            patches[(r * wp + c) * s.patch + (ch * side + dy) * side + dx] =
                canvas[(ch * h_px + r * side + dy) * w_px + c * side + dx];
  const auto emb = refLinear(patches, np_, t.embedder, nullptr, s.patch, W);
  std::vector<double> x(N * W);
  for (std::size_t i = 0; i < s.cls_tokens * W; ++i) x[i] = t.cls[i];
  // The position table is a tside x tside grid, and a smaller page reads its top-left corner. hp
  // and wp must not exceed tside, or the index would run into the next grid row or past the table.
  // Class tokens get no position here.
  for (std::size_t r = 0; r < hp; ++r)
    for (std::size_t c = 0; c < wp; ++c)
      for (std::size_t k = 0; k < W; ++k)
        x[(s.cls_tokens + r * wp + c) * W + k] = emb[(r * wp + c) * W + k] + t.pos[(r * tside + c) * W + k];
  const std::size_t H = s.heads, hd = W / H;
  for (const np::VBlock& b : t.blocks) {
    const auto h = refNormRows(x, N, b.ln1_w, b.ln1_b);
    const auto qkv = refLinear(h, N, b.qkv_w, &b.qkv_b, W, 3 * W);
    std::vector<double> att(N * W, 0.0), p(N);
    for (std::size_t j = 0; j < H; ++j)
      for (std::size_t i = 0; i < N; ++i) {
        double mx = -std::numeric_limits<double>::infinity();
        for (std::size_t u = 0; u < N; ++u) {
          double d = 0;
          for (std::size_t k = 0; k < hd; ++k) d += qkv[i * 3 * W + j * hd + k] * qkv[u * 3 * W + W + j * hd + k];
          p[u] = d / std::sqrt(double(hd));
          mx = std::max(mx, p[u]);
        }
        double total = 0;
        // Exponentiates in place and sums in one pass; p still needs the division by total, done
        // below.
        for (double& v : p) total += (v = std::exp(v - mx));
        for (std::size_t u = 0; u < N; ++u)
          for (std::size_t k = 0; k < hd; ++k)
            att[i * W + j * hd + k] += p[u] / total * qkv[u * 3 * W + 2 * W + j * hd + k];
      }
    const auto o = refLinear(att, N, b.o_w, &b.o_b, W, W);
    // This must come before the second normalisation, since the feed-forward half works on the
    // attention's result.
    for (std::size_t i = 0; i < N * W; ++i) x[i] += o[i];
    const auto h2 = refNormRows(x, N, b.ln2_w, b.ln2_b);
    auto u = refLinear(h2, N, b.up_w, &b.up_b, W, s.mlp);
    // The exact GELU through erf, not its tanh approximation.
    for (double& v : u) v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
    const auto dn = refLinear(u, N, b.dn_w, &b.dn_b, s.mlp, W);
    for (std::size_t i = 0; i < N * W; ++i) x[i] += dn[i];
  }
  RefTrunkOut r;
  // The summary is the first sum_in values of the flattened tokens, starting with class token 0.
  // The features skip all class tokens and keep the patches in page order.
  r.summary.assign(x.begin(), x.begin() + std::ptrdiff_t(s.sum_in));
  r.features.assign(x.begin() + std::ptrdiff_t(s.cls_tokens * W), x.end());
  return r;
}

std::vector<double> refNeck(const np::VisionTrunk& t, std::span<const double> features,
                            std::span<const double> summary, std::size_t hp, std::size_t wp) {
  const np::TrunkShape& s = t.shape;
  // Four patches side by side become one group. With hp 2 and wp 8, gw is 2 and G is 4, so mem has
  // 5 rows. Columns left over when wp is no multiple of 4 are not read.
  const std::size_t W = s.width, C = s.neck, np_ = hp * wp, gw = wp / 4, G = hp * gw;
  const auto y1 = refNormRows(refLinear(features, np_, t.c1_w, &t.c1_b, W, C), np_, t.n1_w, t.n1_b);
  // The 1 x 4 convolution: output channel o of group (r, g) sums, over input channel ch
  // and offset k, weight [o][ch][k] times patch (r, 4g + k) channel ch.
  std::vector<double> mem((G + 1) * C);
  for (std::size_t r = 0; r < hp; ++r)
    for (std::size_t g = 0; g < gw; ++g) {
      std::vector<double> y2(C, 0.0);
      for (std::size_t o = 0; o < C; ++o)
        for (std::size_t ch = 0; ch < C; ++ch)
          for (std::size_t k = 0; k < 4; ++k)
            y2[o] += double(t.c2_w[(o * C + ch) * 4 + k]) * y1[(r * wp + 4 * g + k) * C + ch];
      const auto n2 = refLayerNorm(y2, t.n2_w, t.n2_b);
      std::copy(n2.begin(), n2.end(), mem.begin() + std::ptrdiff_t((r * gw + g) * C));
    }
  const auto sp = refLinear(summary, 1, t.sp_w, &t.sp_b, s.sum_in, C);
  const auto n3 = refLayerNorm(sp, t.n3_w, t.n3_b);
  // The summary, projected to the same width, takes the last row, after all groups.
  std::copy(n3.begin(), n3.end(), mem.begin() + std::ptrdiff_t(G * C));
  return mem;
}

// ---- decoder --------------------------------------------------------------------------------

namespace {

// Attention of nq rows over nkv keys, 16 heads; causal row i sees keys 0 .. base + i.
std::vector<double> refDecAttention(const std::vector<double>& q, const std::vector<double>& k,
                                    const std::vector<double>& v, std::size_t nq, std::size_t nkv, std::size_t D,
                                    bool causal, std::size_t base) {
  const std::size_t H = np::kDecoderHeads, hd = D / H;
  std::vector<double> out(nq * D, 0.0), p(nkv);
  for (std::size_t h = 0; h < H; ++h)
    for (std::size_t i = 0; i < nq; ++i) {
      // With base 3, row 0 sees keys 0 to 3, which makes a limit of 4. The cap at nkv keeps later
      // rows inside the keys.
      const std::size_t limit = causal ? std::min(base + i + 1, nkv) : nkv;
      // With no keys the row stays zero, which also avoids dividing by an empty total.
      if (limit == 0) continue;
      double mx = -std::numeric_limits<double>::infinity();
      for (std::size_t t = 0; t < limit; ++t) {
        double d = 0;
        for (std::size_t c = 0; c < hd; ++c) d += q[i * D + h * hd + c] * k[t * D + h * hd + c];
        // The score isn't divided by the square root of the head size here; the caller scales q
        // beforehand.
        p[t] = d;
        mx = std::max(mx, d);
      }
      double total = 0;
      for (std::size_t t = 0; t < limit; ++t) total += (p[t] = std::exp(p[t] - mx));
      for (std::size_t t = 0; t < limit; ++t)
        for (std::size_t c = 0; c < hd; ++c) out[i * D + h * hd + c] += p[t] / total * v[t * D + h * hd + c];
    }
  return out;
}

}  // namespace

std::vector<double> refMha(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                           std::size_t nq, std::size_t nkv, std::size_t dim, bool causal, std::size_t q_base) {
  // Widens the inputs to double and passes them on unchanged, so q must already carry its scale.
  return refDecAttention({q.begin(), q.end()}, {k.begin(), k.end()}, {v.begin(), v.end()}, nq, nkv, dim, causal,
                         q_base);
}

// Runs the whole id list through the decoder blocks and projects the last position. ids must not
// be empty, because the final step reads row L - 1, and each id must lie below the vocabulary
// size. No position is added; order enters only through the causal mask.
std::vector<double> refDecoderLogits(const np::Decoder& d, std::span<const float> memory, std::size_t n_kv,
                                     std::span<const std::uint32_t> ids) {
  const std::size_t D = d.shape.dim, F = d.shape.ffn, V = d.shape.vocab, L = ids.size();
  std::vector<double> mem(memory.begin(), memory.begin() + std::ptrdiff_t(n_kv * D));
  std::vector<double> x(L * D);
  for (std::size_t i = 0; i < L; ++i)
    for (std::size_t c = 0; c < D; ++c) x[i * D + c] = 32.0 * d.tok_embd[std::size_t(ids[i]) * D + c];
  x = refNormRows(x, L, d.embd_nw, d.embd_nb);
  auto add = [&](const std::vector<double>& y) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
  };
  for (const np::DBlock& b : d.blocks) {
    auto h = refNormRows(x, L, b.sa_nw, b.sa_nb);
    auto q = refLinear(h, L, b.sa_qw, &b.sa_qb, D, D);
    // This is the scale that refDecAttention leaves out: 0.125 is 1 / sqrt(64), the factor for 16
    // heads of 64.
    for (double& e : q) e *= 0.125;
    const auto k = refLinear(h, L, b.sa_kw, &b.sa_kb, D, D), v = refLinear(h, L, b.sa_vw, &b.sa_vb, D, D);
    add(refLinear(refDecAttention(q, k, v, L, L, D, true, 0), L, b.sa_ow, &b.sa_ob, D, D));
    h = refNormRows(x, L, b.ca_nw, b.ca_nb);
    q = refLinear(h, L, b.ca_qw, &b.ca_qb, D, D);
    for (double& e : q) e *= 0.125;
    // Keys and values come from the memory rows, which are not normalised here, and each block
    // projects them with its own weights. Every id sees all n_kv rows.
    const auto ck = refLinear(mem, n_kv, b.ca_kw, &b.ca_kb, D, D), cv = refLinear(mem, n_kv, b.ca_vw, &b.ca_vb, D, D);
    add(refLinear(refDecAttention(q, ck, cv, L, n_kv, D, false, 0), L, b.ca_ow, &b.ca_ob, D, D));
    h = refNormRows(x, L, b.fn_nw, b.fn_nb);
    auto u = refLinear(h, L, b.up_w, &b.up_b, D, F);
    for (double& e : u) e = 0.5 * e * (1.0 + std::erf(e / std::sqrt(2.0)));
    add(refLinear(u, L, b.dn_w, &b.dn_b, F, D));
  }
  // Only the last row is needed. The token embedding table serves again as the output matrix,
  // without bias, giving one logit per vocabulary entry.
  const auto hl = refLayerNorm(std::span<const double>(x).subspan((L - 1) * D, D), d.out_nw, d.out_nb);
  return refLinear(hl, 1, d.tok_embd, nullptr, D, V);
}

}  // namespace testsupport
