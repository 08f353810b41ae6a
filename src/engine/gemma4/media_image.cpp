// Image sizing, padded bilinear resize and the row norms of the unified media projector.
#include <algorithm>
#include <cmath>
#include <new>

#include "engine/gemma4/fwd.h"
#include "engine/gemma4/media.h"
#include "par.h"

namespace engine::gemma4_media {

// Provides the numeric steps around the projections: two in-place norms, the choice of canvas
// size, and the resize that fills such a canvas. targetSize picks the canvas, and resizePadded
// scales the picture with resizeBilinear and centres it there, giving the interleaved floats that
// imageTokens reads. The functions share no state.
void layerNorm(std::span<float> x, std::span<const float> w, std::span<const float> b) {
  const std::size_t n = x.size();
  if (n == 0) return;
  double sum = 0;
  for (float v : x) sum += v;
  const double mean = sum / double(n);
  double var = 0;
  for (float v : x) {
    const double d = double(v) - mean;
    var += d * d;
  }
  var /= double(n);
  // The epsilon keeps the root above zero: if all values are equal, var is 0, inv is about 316,
  // the differences are 0 and the output is simply b.
  const float inv = float(1.0 / std::sqrt(var + double(1e-5f)));
  for (std::size_t i = 0; i < n; ++i) x[i] = (inv * float(double(x[i]) - mean)) * w[i] + b[i];
}

void rmsNorm(std::span<float> x) {
  if (x.empty()) return;
  // Source and destination are the same buffer, and the empty span stands for no weights.
  gemma4_dense::rmsInto(x.data(), x.data(), x.size(), {}, 1e-6f);
}

Size Media12B::targetSize(std::size_t w_in, std::size_t h_in) {
  if (w_in == 0 || h_in == 0) return {};  // no picture: an empty canvas, which resizePadded refuses
  const float w = float(w_in), h = float(h_in), c = float(kCell);
  // Each side goes to the nearest multiple of 48 but at least one cell: 1000 x 500 becomes 21 by
  // 10 cells, 1008 x 480, which lies inside the band and is returned as is.
  float tw = std::max(c, std::round(w / c) * c);
  float th = std::max(c, std::round(h / c) * c);
  if (tw * th > 645120.0f) {
    // Too large: both sides shrink by one factor and round down to stay under the limit. 4000 x
    // 3000 gives beta about 4.31 and 19 by 14 cells, 912 x 672. The lower bound of one cell
    // matters for thin images, whose short side would round down to 0.
    const float beta = std::sqrt(w * h / 645120.0f);
    tw = std::max(c, std::floor(w / beta / c) * c);
    th = std::max(c, std::floor(h / beta / c) * c);
  } else if (tw * th < 92160.0f) {
    // Too small: both sides grow and round up to reach the minimum. 100 x 100 gives beta about
    // 3.04, so 6.3 cells become 7 and the canvas is 336 x 336.
    const float beta = std::sqrt(92160.0f / (w * h));
    tw = std::ceil(w * beta / c) * c;
    th = std::ceil(h * beta / c) * c;
  }
  return {std::size_t(tw), std::size_t(th)};
}

namespace {

bool imageOk(const media::png::Image& img) {
  // Dividing rather than multiplying width by height avoids overflow; the remainder test then
  // makes the match exact.
  return img.width > 0 && img.height > 0 && img.rgb.size() / img.width == img.height &&
         img.rgb.size() % img.width == 0;
}

// n pixels of three channels, or OutOfMemory when the size overflows or the allocator
// refuses.
Result<std::pmr::vector<float>> pixels(std::pmr::memory_resource& gpa, std::size_t w, std::size_t h) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(w, h, &n) || __builtin_mul_overflow(n, std::size_t{3}, &n)) return fail(Err::OutOfMemory);
  try {
    // The zero fill is what makes the border in resizePadded black.
    return std::pmr::vector<float>(n, 0.0f, &gpa);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace

Result<std::pmr::vector<float>> resizeBilinear(std::pmr::memory_resource& gpa, const media::png::Image& img,
                                               std::size_t nw, std::size_t nh) {
  if (!imageOk(img) || nw == 0 || nh == 0) return fail(Err::BadDimensions);
  auto out = pixels(gpa, nw, nh);
  if (!out) return out;
  const std::size_t w = img.width, h = img.height;
  // Maps the first and last output pixels onto the first and last source pixels: 5 columns to 3
  // gives a step of 4 / 2 = 2, reading columns 0, 2 and 4. A single output column reads column 0
  // and avoids dividing by zero.
  const float sx = nw >= 2 ? float(w - 1) / float(nw - 1) : 0.0f;
  const float sy = nh >= 2 ? float(h - 1) / float(nh - 1) : 0.0f;
  const std::uint32_t* px = img.rgb.data();
  float* base = out->data();
  // Rows are independent: split over the pool, each value computed as on one thread.
  par::run(nh, [&](std::size_t rs, std::size_t re) {
    for (std::size_t i = rs; i < re; ++i) {
      float* o = base + i * nw * 3;
      const float fy = sy * float(i);
      // The clamps keep both rows inside the image; on the last source row y1 equals y0.
      const std::size_t y0 = std::min(std::size_t(std::floor(fy)), h - 1), y1 = std::min(y0 + 1, h - 1);
      const float dy = fy - float(y0);
      for (std::size_t j = 0; j < nw; ++j) {
        const float fx = sx * float(j);
        const std::size_t x0 = std::min(std::size_t(std::floor(fx)), w - 1), x1 = std::min(x0 + 1, w - 1);
        const float dx = fx - float(x0);
        const std::uint32_t p00 = px[y0 * w + x0], p01 = px[y0 * w + x1];
        const std::uint32_t p10 = px[y1 * w + x0], p11 = px[y1 * w + x1];
        for (int ch = 0; ch < 3; ++ch) {
          const int shift = 16 - 8 * ch;
          // Signed values are needed because the differences below can be negative.
          const int c00 = int((p00 >> shift) & 0xff), c01 = int((p01 >> shift) & 0xff);
          const int c10 = int((p10 >> shift) & 0xff), c11 = int((p11 >> shift) & 0xff);
          const float top = float(c00) + dx * float(c01 - c00);
          const float bottom = float(c10) + dx * float(c11 - c10);
          const float v = top + dy * (bottom - top);
          // Truncates to a whole level, so 127.9 becomes 127 before the division by 255.
          const int k = std::clamp(int(v), 0, 255);
          *o++ = float(k) / 255.0f;
        }
      }
    }
  });
  return out;
}

Result<std::pmr::vector<float>> resizePadded(std::pmr::memory_resource& gpa, const media::png::Image& img,
                                             std::size_t w, std::size_t h, std::size_t tw, std::size_t th) {
  if (!imageOk(img) || img.width != w || img.height != h || tw == 0 || th == 0) return fail(Err::BadDimensions);
  const float scale = std::min(float(tw) / float(w), float(th) / float(h));
  // Rounding up could pass the canvas edge by a pixel, and the row copy below would then overrun,
  // hence the limit. For 1000 x 500 on 1008 x 480 the scale is 0.96, giving 960 x 480.
  const std::size_t nw = std::min(std::size_t(std::ceil(float(w) * scale)), tw);
  const std::size_t nh = std::min(std::size_t(std::ceil(float(h) * scale)), th);
  auto canvas = pixels(gpa, tw, th);
  if (!canvas) return canvas;
  auto small = resizeBilinear(gpa, img, std::max<std::size_t>(nw, 1), std::max<std::size_t>(nh, 1));
  if (!small) return fail(small.error());
  // An odd leftover puts the extra pixel on the right or bottom. In the 960 x 480 case ox is 24
  // and oy is 0.
  const std::size_t ox = (tw - nw) / 2, oy = (th - nh) / 2;
  for (std::size_t y = 0; y < nh; ++y)
    std::copy_n(small->data() + y * nw * 3, nw * 3, canvas->data() + ((oy + y) * tw + ox) * 3);
  return canvas;
}

}  // namespace engine::gemma4_media
