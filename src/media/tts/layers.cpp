/*
 * Applies convolution, normalisation and activation to rows of channels, x[c][t]. Work that stays
 * within a row is split by channel through par::run_coarse; the two norms, whose statistics span
 * the channels, are split by time step through par::run. Each range writes just its own rows or
 * columns. Where sizes are checked, that comes before the first write, so a refused call leaves
 * the caller's arrays unchanged.
 */
#include "media/tts/layers.h"

#include <cmath>

#include "media/libmath.h"
#include "par.h"

namespace media::tts {

Result<Array2d> depthwiseConv1dCausal(std::pmr::memory_resource& gpa, RowList x, std::span<const float> w,
                                      std::span<const float> bias, std::size_t c_n, std::size_t k) {
  // k == 0 must be tested before the division, which counts whole kernels without forming c_n * k,
  // a product that could overflow: 20 weights with k = 7 hold 2, so c_n = 3 is refused.
  if (x.empty() || k == 0 || x.size() < c_n || bias.size() < c_n || w.size() / k < c_n) return fail(Err::BadDimensions);
  const std::size_t t_n = x[0].size();
  for (std::size_t c = 0; c < c_n; ++c)
    if (x[c].size() < t_n) return fail(Err::BadDimensions);
  auto y = alloc2dUnset(gpa, c_n, t_n);  // every element written below
  if (!y) return y;
  const RowList yl = *y;
  par::run_coarse(c_n, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const float* xr = x[c].data();
      const float* wr = w.data() + c * k;
      float* yr = yl[c].data();
      for (std::size_t t = 0; t < t_n; ++t) {
        float s = bias[c];
        // With k = 3, t = 0 takes two zeros and then xr[0], while t = 5 reads xr[3] to xr[5].
        // Comparing before subtracting keeps the unsigned index from wrapping.
        for (std::size_t j = 0; j < k; ++j) {
          // Padded index t + j, source index t + j - (k - 1).
          const float v = t + j >= k - 1 ? xr[t + j - (k - 1)] : 0.0f;
          const float pr = wr[j] * v;
          s = s + pr;
        }
        yr[t] = s;
      }
    }
  });
  return y;
}

Status layerNormChan(RowList x, std::span<const float> w, std::span<const float> b, std::size_t c_n,
                     std::size_t t_n) {
  if (x.size() < c_n || w.size() < c_n || b.size() < c_n) return fail(Err::BadDimensions);
  for (std::size_t c = 0; c < c_n; ++c)
    if (x[c].size() < t_n) return fail(Err::BadDimensions);
  const double n = static_cast<double>(c_n);
  par::run(t_n, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      double sum = 0.0;
      for (std::size_t c = 0; c < c_n; ++c) sum += static_cast<double>(x[c][t]);
      const double mean = sum / n;
      double sq = 0.0;
      for (std::size_t c = 0; c < c_n; ++c) {
        const double d = static_cast<double>(x[c][t]) - mean;
        sq += d * d;
      }
      // Channels 1 and 3 give mean 2, variance 1 and inv close to 1. The 1e-6 caps inv at about
      // 1000 when the channels are all equal.
      const float inv = static_cast<float>(1.0 / std::sqrt(sq / n + 1e-6));
      // mean and inv are fixed by now, so overwriting the column cannot alter them.
      for (std::size_t c = 0; c < c_n; ++c) {
        const float d = static_cast<float>(static_cast<double>(x[c][t]) - mean);
        x[c][t] = ((inv * d) * w[c]) + b[c];
      }
    }
  });
  return {};
}

Status rmsNormChan(RowList x, std::span<const float> w, std::size_t t_n) {
  const std::size_t c_n = x.size();
  if (w.size() < c_n) return fail(Err::BadDimensions);
  for (std::size_t c = 0; c < c_n; ++c)
    if (x[c].size() < t_n) return fail(Err::BadDimensions);
  const double n = static_cast<double>(c_n);
  par::run(t_n, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      double ss = 0.0;
      for (std::size_t c = 0; c < c_n; ++c) {
        const double v = static_cast<double>(x[c][t]);
        ss += v * v;
      }
      // Values 3 and 4 have mean square 12.5, so inv is about 0.283; 1e-5 keeps it finite for an
      // all-zero column.
      const float inv = static_cast<float>(1.0 / std::sqrt(ss / n + 1e-5));
      for (std::size_t c = 0; c < c_n; ++c) x[c][t] = (inv * x[c][t]) * w[c];
    }
  });
  return {};
}

void geluChan(RowList x) {
  par::run_coarse(x.size(), [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r)
      for (float& v : x[r]) {
        const float u = v + v * (v * (0.044715f * v));
        v = (0.5f * v) * (libmath::tanhf(0.7978846f * u) + 1.0f);
      }
  });
}

Status snakeTo(RowList dst, RowList src, std::span<const float> alpha, std::span<const float> beta) {
  if (alpha.size() < src.size() || beta.size() < src.size() || dst.size() < src.size()) return fail(Err::BadDimensions);
  for (std::size_t c = 0; c < src.size(); ++c)
    if (dst[c].size() < src[c].size()) return fail(Err::BadDimensions);
  par::run_coarse(src.size(), [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const float a = libmath::expf(alpha[c]);
      // The 1e-9 keeps inv finite when expf(beta[c]) underflows to zero.
      const float inv = 1.0f / (libmath::expf(beta[c]) + 1e-9f);
      const float* in = src[c].data();
      float* out = dst[c].data();
      for (std::size_t t = 0; t < src[c].size(); ++t) {
        // Read before out[t] is written, which lets dst and src be the same rows.
        const float v = in[t];
        const float s = libmath::sinf(a * v);
        out[t] = v + s * (s * inv);
      }
    }
  });
  return {};
}

Status snake(RowList x, std::span<const float> alpha, std::span<const float> beta) {
  return snakeTo(x, x, alpha, beta);
}

}  // namespace media::tts
