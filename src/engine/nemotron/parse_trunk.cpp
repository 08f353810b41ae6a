// The document trunk's forward: patches, embedding, positions, class tokens and the
// pre-norm blocks; with the row norm and the activation the decoder shares.
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/nemotron/parse.h"
#include "engine/pmr_buffer.h"
#include "i8mm.h"
#include "par.h"

namespace engine::nemotron_parse {

// Turns a planar picture into one feature row per patch plus a summary vector. forward keeps a
// single matrix x whose leading rows are class tokens and whose remaining rows are patches in
// row-major order. Patches are projected into x and given positions, then each block adds an
// attention result and a feed-forward result, both computed from a normalised copy of x. The
// summary is read from the leading class rows, and the patch rows are returned in their own
// buffer. The element-wise helpers and the row norm split their work through par::run, over pieces
// that do not depend on each other.
void VisionTrunk::layerNorm(const float* in, float* out, std::size_t rows, std::span<const float> w,
                            std::span<const float> b) {
  const std::size_t n = w.size();
  if (n == 0) return;
  par::run(rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      const float* x = in + r * n;
      float* y = out + r * n;
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) sum += double(x[i]);
      const double mean = sum / double(n);
      double var = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double d = double(x[i]) - mean;
        var += d * d;
      }
      var /= double(n);
      // The small term inside the root keeps a constant row finite: with variance 0 the factor is
      // 1000, the deviations are 0, and the output is just b.
      const float inv = float(1.0 / std::sqrt(var + 1e-6));
      for (std::size_t i = 0; i < n; ++i) y[i] = ((inv * float(double(x[i]) - mean)) * w[i]) + b[i];
    }
  });
}

// The polynomial approximation is evaluated on the absolute value, and negative inputs use the
// symmetry erf(-x) = -erf(x).
double VisionTrunk::erf(double x) {
  const double a = std::fabs(x);
  const double t = 1.0 / (1.0 + 0.3275911 * a);
  const double poly =
      t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
  const double y = 1.0 - poly * std::exp(-a * a);
  return x < 0.0 ? -y : y;
}

// Computes x / 2 * (1 + erf(x / sqrt 2)) in double and narrows once at the end. For x = 1, erf
// gives about 0.6827, so the result is about 0.8413.
float VisionTrunk::geluExact(float x) {
  const double half = double(x) * 0.5;
  const double z = double(x) / 1.4142135623730951;
  return float((erf(z) + 1.0) * half);
}

void VisionTrunk::geluAll(float* v, std::size_t n) {
  par::run(n, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) v[i] = geluExact(v[i]);
  });
}

void VisionTrunk::addInto(float* x, const float* y, std::size_t n) {
  par::run(n, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) x[i] = x[i] + y[i];
  });
}

namespace {

// The integer square root of n when n is a perfect square, else 0.
std::size_t trunkSquareSide(std::size_t n) {
  // The floating root may land one off after rounding, so the two loops settle it in integers. 256
  // gives 16, while 10 settles at 3 and returns 0 because 9 is not 10.
  std::size_t s = std::size_t(std::sqrt(double(n)));
  while (s * s > n) --s;
  while ((s + 1) * (s + 1) <= n) ++s;
  return s * s == n ? s : 0;
}

bool trunkFitsInt(std::size_t v) { return v <= std::size_t(std::numeric_limits<std::int32_t>::max()); }

// Y = X * W^T + bias through the shared f32 kernel.
void trunkGemm(const float* X, const std::vector<float>& W, const float* bias, float* Y, std::size_t n,
               std::size_t in, std::size_t out) {
  vit_gemm_f32(X, W.data(), bias, Y, std::int32_t(n), std::int32_t(in), std::int32_t(out));
}

}  // namespace

Result<VisionTrunk::Buf> VisionTrunk::forward(std::pmr::memory_resource& gpa, std::span<const float> canvas,
                                              std::span<float> summary, std::size_t h_px, std::size_t w_px,
                                              const std::function<bool()>& keep_going) const {
  const TrunkShape& s = shape;
  const std::size_t W = s.width, side = trunkSquareSide(s.patch / 3), tside = trunkSquareSide(s.positions);
  // The division by 3 drops a remainder, so the product is compared again: a patch of 769 values
  // gives side 16, but 3 * 16 * 16 is 768 and it is refused. The summary must be a whole number of
  // token rows, no more than there are class tokens.
  if (side == 0 || 3 * side * side != s.patch || tside == 0 || W == 0 || s.heads == 0 || W % s.heads != 0 ||
      s.sum_in % W != 0 || s.sum_in / W > s.cls_tokens || summary.size() != s.sum_in)
    return fail(Err::BadDimensions);
  // The patch grid may be smaller than the position table but never larger, which keeps the table
  // lookups below in range.
  if (h_px % side != 0 || w_px % side != 0 || h_px / side > tside || w_px / side > tside)
    return fail(Err::BadDimensions);
  const std::size_t hp = h_px / side, wp = w_px / side, np = hp * wp, ncls = s.cls_tokens, N = ncls + np;
  // These are the widest matrices of the block loop, and the kernel takes its sizes as 32-bit
  // integers.
  if (canvas.size() != 3 * h_px * w_px || !trunkFitsInt(N * s.mlp) || !trunkFitsInt(N * 3 * W))
    return fail(Err::BadDimensions);

  auto x = pmrBuffer<float>(gpa, N * W);
  if (!x) return fail(x.error());
  {
    // Patchify (channel, row, column within the patch), then embed into x's patch rows.
    auto patches = pmrBuffer<float>(gpa, np * s.patch);
    if (!patches) return fail(patches.error());
    auto zero = pmrBuffer<float>(gpa, W);
    if (!zero) return fail(zero.error());
    for (std::size_t r = 0; r < hp; ++r)
      for (std::size_t c = 0; c < wp; ++c) {
        float* dst = patches->data() + (r * wp + c) * s.patch;
        for (std::size_t ch = 0; ch < 3; ++ch)
          for (std::size_t dy = 0; dy < side; ++dy) {
            // With side 16, patch (1, 2) of channel 0 starts at canvas row 16, column 32. Each
            // copy takes one run of side pixels, since neighbouring patch rows lie w_px values
            // apart.
            const float* src = canvas.data() + (ch * h_px + side * r + dy) * w_px + side * c;
            std::memcpy(dst + (ch * side + dy) * side, src, side * sizeof(float));
          }
      }
    trunkGemm(patches->data(), embedder, zero->data(), x->data() + ncls * W, np, s.patch, W);
  }
  // Positions: the table resampled bilinearly onto the grid with corner alignment; the
  // weights come out as exactly 1, 0, 0, 0, so patch (r, c) takes entry (r, c).
  const float span_t = float(tside - 1);
  for (std::size_t r = 0; r < hp; ++r) {
    const float sy = tside > 1 ? float(r) * span_t / span_t : 0.0f;
    const float fy0 = std::floor(sy);
    // The upper neighbour is held at the last table row: with tside 128, y0 = 127 gives min(127,
    // 126) + 1 = 127. A table of side 1 is handled apart, because tside - 2 would wrap around and
    // the division above would be 0 / 0.
    const std::size_t y0 = std::size_t(fy0), y1 = tside > 1 ? std::min(y0, tside - 2) + 1 : 0;
    const float wy = sy - fy0;
    for (std::size_t c = 0; c < wp; ++c) {
      const float sx = tside > 1 ? float(c) * span_t / span_t : 0.0f;
      const float fx0 = std::floor(sx);
      const std::size_t x0 = std::size_t(fx0), x1 = tside > 1 ? std::min(x0, tside - 2) + 1 : 0;
      const float wx = sx - fx0;
      const float w00 = (1.0f - wy) * (1.0f - wx), w01 = (1.0f - wy) * wx, w10 = wy * (1.0f - wx), w11 = wy * wx;
      // The table is indexed with its own stride tside, not wp, so a smaller grid takes the
      // table's top left corner. With tside 128 and wp 104, patch (1, 2) reads entry 130 but is
      // patch number 106.
      const float* p00 = pos.data() + (y0 * tside + x0) * W;
      const float* p01 = pos.data() + (y0 * tside + x1) * W;
      const float* p10 = pos.data() + (y1 * tside + x0) * W;
      const float* p11 = pos.data() + (y1 * tside + x1) * W;
      float* e = x->data() + (ncls + r * wp + c) * W;
      for (std::size_t k = 0; k < W; ++k)
        e[k] = (((w00 * p00[k] + w01 * p01[k]) + w10 * p10[k]) + w11 * p11[k]) + e[k];
    }
  }
  // Class tokens are copied in after the position loop and receive no position from the table.
  std::memcpy(x->data(), cls.data(), ncls * W * sizeof(float));

  // The work buffers are allocated once and overwritten by each block.
  auto h = pmrBuffer<float>(gpa, N * W);
  if (!h) return fail(h.error());
  auto att = pmrBuffer<float>(gpa, N * W);
  if (!att) return fail(att.error());
  auto qkv = pmrBuffer<float>(gpa, N * 3 * W);
  if (!qkv) return fail(qkv.error());
  auto u = pmrBuffer<float>(gpa, N * s.mlp);
  if (!u) return fail(u.error());
  auto scratch = attnScratch(gpa, N);
  if (!scratch) return fail(scratch.error());
  for (const VBlock& b : blocks) {
    // Asked once before each block, so a stop takes effect only between blocks and leaves summary
    // unwritten. An empty function means the run is not interrupted.
    if (keep_going && !keep_going()) return fail(Err::ClientLeft);
    layerNorm(x->data(), h->data(), N, b.ln1_w, b.ln1_b);
    trunkGemm(h->data(), b.qkv_w, b.qkv_b.data(), qkv->data(), N, W, 3 * W);
    attention(*scratch, qkv->data(), att->data());
    // h can take the projected output because its normalised input has already been consumed into
    // qkv.
    trunkGemm(att->data(), b.o_w, b.o_b.data(), h->data(), N, W, W);
    addInto(x->data(), h->data(), N * W);
    layerNorm(x->data(), h->data(), N, b.ln2_w, b.ln2_b);
    trunkGemm(h->data(), b.up_w, b.up_b.data(), u->data(), N, W, s.mlp);
    geluAll(u->data(), u->size());
    // att is free to be reused here, since the attention result was already added to x through h.
    trunkGemm(u->data(), b.dn_w, b.dn_b.data(), att->data(), N, s.mlp, W);
    addInto(x->data(), att->data(), N * W);
  }
  // Release the large buffers before the features are copied out.
  for (auto* v : {&*h, &*att, &*qkv, &*u}) Buf(&gpa).swap(*v);
  *scratch = AttnScratch{};
  // The first sum_in / W class rows are taken end to end, so a sum_in of 3 * W would copy three
  // tokens. No norm follows the last block, so both outputs are the raw residual sums.
  std::memcpy(summary.data(), x->data(), s.sum_in * sizeof(float));
  auto features = pmrBuffer<float>(gpa, np * W);
  if (!features) return fail(features.error());
  std::memcpy(features->data(), x->data() + ncls * W, np * W * sizeof(float));
  return features;
}

}  // namespace engine::nemotron_parse
