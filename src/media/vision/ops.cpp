// The row operations of the vision encoder: linear layers, LayerNorm, the two GELUs, the
// bilinear position lookup, the rotary tables and the patch mergers.
#include <cmath>
#include <cstring>

#include "engine/javamath.h"
#include "i8mm.h"
#include "media/libmath.h"
#include "media/vision/encoder.h"
#include "par.h"

namespace media::vision {

namespace {

// Elementwise steps split over the pool from this many values on.
constexpr std::size_t kVisOpsMinPar = 4096;

// f(i) for every i in [0, n), split over the pool when n is large.
template <class F>
void visOpsEach(std::size_t n, F&& f) {
  // Short inputs stay on the calling thread. Above the threshold f runs on several threads at
  // once, so it must touch nothing that another index writes.
  if (n < kVisOpsMinPar) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  par::run(n, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) f(i);
  });
}

}  // namespace

void Linear::forward(const float* x, std::size_t n, float* y) const {
  // The casts do not check their values; Encoder::forward has bounded them beforehand. An empty
  // bias is handed over as a null pointer.
  vit_gemm_f32(x, w.data(), b.empty() ? nullptr : b.data(), y, static_cast<std::int32_t>(n),
               static_cast<std::int32_t>(inp), static_cast<std::int32_t>(out));
}

void layer_norm(const float* x, float* out, std::size_t rows, std::size_t w, const float* weight, const float* bias) {
  // Both statistics are finished before the first write to the row, and each output is written
  // after its own input is read. This is what allows out to be x.
  auto row = [&](std::size_t r) {
    const float* xr = x + r * w;
    float* o = out + r * w;
    double sum = 0.0;
    for (std::size_t i = 0; i < w; ++i) sum += static_cast<double>(xr[i]);
    const double mean = sum / static_cast<double>(w);
    double sq = 0.0;
    for (std::size_t i = 0; i < w; ++i) {
      const double d = static_cast<double>(xr[i]) - mean;
      sq += d * d;
    }
    // The variance divides by w, not w − 1. The epsilon keeps a constant row finite: sq is 0, inv
    // is 1000, each centred value is 0, and the output is just the bias.
    const float inv = static_cast<float>(1.0 / std::sqrt(sq / static_cast<double>(w) + 1e-6));
    for (std::size_t i = 0; i < w; ++i) {
      const float c = static_cast<float>(static_cast<double>(xr[i]) - mean);
      o[i] = (c * inv) * weight[i] + bias[i];
    }
  };
  // The threshold counts values but the split is by whole rows: 4 rows of 1152 make 4608 values
  // and go to the pool, 3 rows stay on this thread.
  if (rows * w < kVisOpsMinPar) {
    for (std::size_t r = 0; r < rows; ++r) row(r);
    return;
  }
  par::run(rows, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r) row(r);
  });
}

float gelu_tanh(float xf) {
  const double x = xf;
  // For x = 1, u is about 0.8336 and its tanh about 0.6824, so the result is 0.5·1.6824 ≈ 0.8412.
  // Large positive x comes back nearly unchanged and large negative x goes to zero.
  const double u = (x * x * x * 0.044715 + x) * 0.7978845608028654;
  return static_cast<float>((0.5 * x) * (media::libmath::tanh(u) + 1.0));
}

double erf(double z) {
  // The polynomial is evaluated for |z| and the sign put back at the end, as erf is odd. At z = 0
  // the result is about 1e-9 and not exactly 0, because the coefficients sum to 0.999999999.
  const double t = 1.0 / (1.0 + 0.3275911 * std::fabs(z));
  const double p =
      t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
  const double r = 1.0 - p * engine::javamath::exp(-(z * z));
  return z >= 0.0 ? r : -r;
}

float gelu_erf(float xf) {
  const double x = xf;
  // The factor x makes the result at 0 exactly 0, despite the small error of erf there. For x = 1
  // it is about 0.8413.
  return static_cast<float>((0.5 * x) * (erf(x / 1.4142135623730951) + 1.0));
}

// ---- positions ----------------------------------------------------------------------------------

Encoder::Lin Encoder::lin_interp(std::size_t index, std::size_t count, std::size_t gs) {
  // The first and last patch land exactly on the first and last table row. With gs 48, count 5 and
  // index 1, pos is 47·1/4 = 11.75, so lo = 11, hi = 12 and frac = 0.75. A single patch takes
  // position 0, which avoids dividing by zero. gs must be at least 1, or gs − 1 wraps.
  const double pos = count <= 1 ? 0.0
                                : static_cast<double>(gs - 1) * static_cast<double>(index) /
                                      static_cast<double>(count - 1);
  Lin l;
  const double lo = std::floor(pos);
  l.lo = static_cast<std::size_t>(lo);
  // At the last patch lo is already gs − 1; the clamp keeps hi inside the table, and frac is 0
  // there.
  l.hi = std::min(l.lo + 1, gs - 1);
  l.frac = static_cast<float>(pos - lo);
  return l;
}

void Encoder::position_embeddings(std::size_t grid_h, std::size_t grid_w, float* out) const {
  const std::size_t gs = grid_side, H = hidden;
  const float* P = pos_embed.data();
  for (std::size_t y = 0; y < grid_h; ++y) {
    const Lin ly = lin_interp(y, grid_h, gs);
    for (std::size_t c = 0; c < grid_w; ++c) {
      const Lin lx = lin_interp(c, grid_w, gs);
      const float fy = ly.frac, fx = lx.frac;
      // The four weights add up to 1. For fy = 0.75 and fx = 0.5 they are 0.125, 0.125, 0.375 and
      // 0.375.
      const float w00 = (1.0f - fy) * (1.0f - fx), w01 = (1.0f - fy) * fx, w10 = fy * (1.0f - fx), w11 = fy * fx;
      const float* p00 = P + (ly.lo * gs + lx.lo) * H;
      const float* p01 = P + (ly.lo * gs + lx.hi) * H;
      const float* p10 = P + (ly.hi * gs + lx.lo) * H;
      const float* p11 = P + (ly.hi * gs + lx.hi) * H;
      float* o = out + (y * grid_w + c) * H;
      for (std::size_t i = 0; i < H; ++i) o[i] = ((w00 * p00[i] + w01 * p01[i]) + w10 * p10[i]) + w11 * p11[i];
    }
  }
}

// ---- rotary tables ------------------------------------------------------------------------------

Encoder::Rope Encoder::rope_tables(std::pmr::memory_resource& mem, std::size_t grid_t, std::size_t grid_h,
                                   std::size_t grid_w) const {
  const std::size_t hd = head_dim, q = hd / 4, seg = grid_h * grid_w, n = grid_t * seg;
  // Cosine 1 and sine 0 mean no rotation, so an entry that gets no angle leaves its pair
  // unchanged, such as the third pair when head_dim is 6.
  Rope r{std::pmr::vector<float>(n * hd, 1.0f, &mem), std::pmr::vector<float>(n * hd, 0.0f, &mem)};
  std::pmr::vector<float> inv(q, 0.0f, &mem);
  for (std::size_t j = 0; j < q; ++j) {
    // Frequencies fall geometrically with j. With head_dim 64 and theta 10000, j = 8 gives the
    // exponent 16/32 and so 1/100.
    inv[j] = static_cast<float>(
        1.0 / std::pow(static_cast<double>(rope_theta), static_cast<double>(2 * j) / static_cast<double>(hd / 2)));
  }
  const std::size_t mw = merge == 0 ? 0 : grid_w / merge, mm = merge * merge;
  for (std::size_t p = 0; p < seg; ++p) {
    // Patch p in merge-block order: block (bh, bw), inner (i, j).
    const std::size_t blk = p / mm, in = p % mm;
    // With grid_w 4 and merge 2, p = 6 is block 1, inner 2, hence row 1, column 2.
    const std::size_t row = (blk / mw) * merge + in / merge, col = (blk % mw) * merge + in % merge;
    float* c0 = r.cos.data() + p * hd;
    float* s0 = r.sin.data() + p * hd;
    for (std::size_t f = 0; f < q; ++f) {
      const float ar = inv[f] * static_cast<float>(row), ac = inv[f] * static_cast<float>(col);
      c0[f] = static_cast<float>(media::libmath::cos(ar));
      s0[f] = static_cast<float>(media::libmath::sin(ar));
      c0[q + f] = static_cast<float>(media::libmath::cos(ac));
      s0[q + f] = static_cast<float>(media::libmath::sin(ac));
    }
  }
  // The angles do not depend on time, so every later temporal group is a copy of the first.
  for (std::size_t t = 1; t < grid_t; ++t) {
    std::memcpy(r.cos.data() + t * seg * hd, r.cos.data(), seg * hd * sizeof(float));
    std::memcpy(r.sin.data() + t * seg * hd, r.sin.data(), seg * hd * sizeof(float));
  }
  return r;
}

// ---- mergers ------------------------------------------------------------------------------------

Result<std::vector<float>> Encoder::apply_merger(std::size_t hidden, std::size_t merge, std::pmr::memory_resource& mem,
                                                 const Merger& m, const float* x, std::size_t n) {
  try {
    const std::size_t mm = merge * merge, groups = n / mm, mdim = mm * hidden;
    // The grouped rows are the token rows laid end to end (tokens beyond groups·mm dropped).
    std::pmr::vector<float> g(groups * mdim, 0.0f, &mem);
    // Both norms write the same contiguous layout, so fc1 can read g as groups rows of mdim values
    // either way. For n = 16, merge 2 and hidden 1152 that is 4 rows of 4608, normalised whole or
    // as 16 rows of 1152. With merge 1 the two cases coincide.
    if (m.nw.size() == mdim) {
      layer_norm(x, g.data(), groups, mdim, m.nw.data(), m.nb.data());
    } else {
      layer_norm(x, g.data(), groups * mm, hidden, m.nw.data(), m.nb.data());
    }
    std::pmr::vector<float> h(groups * m.fc1.out, 0.0f, &mem);
    m.fc1.forward(g.data(), groups, h.data());
    visOpsEach(h.size(), [&](std::size_t i) { h[i] = gelu_erf(h[i]); });
    // The result outlives the call, so it uses the default allocator, while g and h go back to mem
    // on return.
    std::vector<float> out(groups * m.fc2.out);
    m.fc2.forward(h.data(), groups, out.data());
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::vision
