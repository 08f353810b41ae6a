/*
 * Turns packed 0x00RRGGBB pixels into a flat float array of patches. Preprocessor::preprocess
 * checks the input, takes target sides from smart_resize, splits the colours into planes, calls
 * bicubic::resize only if a side changes, scales the values and hands the planes to patchify.
 * resize gets one filter table per axis from weights, which samples cubic. No state is kept
 * between calls, and std::bad_alloc is caught and returned as Err::OutOfMemory.
 */
#include "media/vision/preprocess.h"

#include <cmath>
#include <new>

namespace media::vision {

namespace bicubic {

// Is 1 at 0 and 0 at distances 1 and 2, so at scale 1 each output reproduces its own input. It
// vanishes from 2 on, which is where the support of 2 in weights comes from.
double cubic(double t) {
  const double x = std::fabs(t);
  if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
  if (x < 2.0) return -0.5 * (x * x * x - 5.0 * x * x + 8.0 * x - 4.0);
  return 0.0;
}

Result<std::pmr::vector<Wt>> weights(std::pmr::memory_resource& arena, std::size_t in_size, std::size_t out_size) {
  try {
    std::pmr::vector<Wt> out(&arena);
    out.reserve(out_size);
    const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
    // Shrinking stretches the kernel by the scale so that no input is skipped; enlarging leaves it
    // at its natural width.
    const double fs = std::max(scale, 1.0);
    const double support = 2.0 * fs;
    for (std::size_t o = 0; o < out_size; ++o) {
      // Pixel centres sit at half positions. For 4 inputs to 2 outputs, output 0 has centre 1 and
      // support 4, so its range -3 to 5 is clipped to inputs 0 to 3.
      const double center = (static_cast<double>(o) + 0.5) * scale;
      const double lo = std::max(0.0, std::floor(center - support));
      const double hi = std::min(static_cast<double>(in_size), std::ceil(center + support));
      Wt& wt = out.emplace_back();
      wt.min = static_cast<std::size_t>(lo);
      const std::size_t max = hi > lo ? static_cast<std::size_t>(hi) : wt.min;
      double sum = 0.0;
      for (std::size_t i = wt.min; i < max; ++i) {
        const double v = cubic((static_cast<double>(i) + 0.5 - center) / fs);
        wt.w.push_back(v);
        sum += v;
      }
      // Dividing by the sum keeps flat areas at their value, also where the border cut off part of
      // the kernel.
      if (sum != 0.0)
        for (double& v : wt.w) v /= sum;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<Planes> resize(std::pmr::memory_resource& mem, const Planes& in, std::size_t w, std::size_t h, std::size_t ow,
                      std::size_t oh) {
  try {
    std::pmr::monotonic_buffer_resource arena(&mem);
    auto wx = weights(arena, w, ow);
    if (!wx) return fail(wx.error());
    auto wy = weights(arena, h, oh);
    if (!wy) return fail(wy.error());
    Planes out{std::pmr::vector<float>(&mem), std::pmr::vector<float>(&mem), std::pmr::vector<float>(&mem)};
    std::pmr::vector<float> mid(&mem);
    // Holds h rows already narrowed to ow values; each channel overwrites it completely.
    mid.resize(h * ow);
    for (std::size_t c = 0; c < 3; ++c) {
      const float* src = in[c].data();
      for (std::size_t y = 0; y < h; ++y) {
        const float* row = src + y * w;
        for (std::size_t o = 0; o < ow; ++o) {
          const Wt& f = (*wx)[o];
          double s = 0.0;
          for (std::size_t k = 0; k < f.w.size(); ++k) s += static_cast<double>(row[f.min + k]) * f.w[k];
          mid[y * ow + o] = static_cast<float>(s);
        }
      }
      std::pmr::vector<float>& dst = out[c];
      dst.assign(oh * ow, 0.0f);
      std::pmr::vector<double> acc(ow, &mem);
      for (std::size_t o = 0; o < oh; ++o) {
        const Wt& f = (*wy)[o];
        std::fill(acc.begin(), acc.end(), 0.0);
        // Adds whole weighted rows into acc, so mid is read in memory order instead of column by
        // column.
        for (std::size_t k = 0; k < f.w.size(); ++k) {
          const float* r = mid.data() + (f.min + k) * ow;
          const double wk = f.w[k];
          for (std::size_t x = 0; x < ow; ++x) acc[x] += static_cast<double>(r[x]) * wk;
        }
        for (std::size_t x = 0; x < ow; ++x) dst[o * ow + x] = static_cast<float>(acc[x]);
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace bicubic

Size2 Preprocessor::smart_resize(std::size_t w, std::size_t h) {
  auto rounded = [](std::size_t v) {
    const float q = static_cast<float>(v) / 32.0f;
    const std::size_t r = static_cast<std::size_t>(std::floor(q + 0.5f));
    return std::max<std::size_t>(kFactor, kFactor * r);
  };
  std::size_t hh = rounded(h), ww = rounded(w);
  const double hd = static_cast<double>(h), wd = static_cast<double>(w);
  // Compared as doubles so huge sides cannot overflow. Flooring keeps the result under the limit:
  // 640×480 gives beta 1.431 and becomes 416×320.
  if (static_cast<double>(hh) * static_cast<double>(ww) > 150000.0) {
    const double beta = std::sqrt(hd * wd / 150000.0);
    hh = kFactor * static_cast<std::size_t>(std::floor(hd / beta / 32.0));
    ww = kFactor * static_cast<std::size_t>(std::floor(wd / beta / 32.0));
  } else if (hh * ww < 65536) {
    // Rounding up reaches the minimum: 100×50 gives beta 3.62 and becomes 384×192.
    const double beta = std::sqrt(65536.0 / (hd * wd));
    hh = kFactor * static_cast<std::size_t>(std::ceil(hd * beta / 32.0));
    ww = kFactor * static_cast<std::size_t>(std::ceil(wd * beta / 32.0));
  }
  return {ww, hh};
}

Result<std::vector<float>> Preprocessor::patchify(const Planes& planes, std::size_t w, std::size_t h) {
  try {
    // The output size matches what the loops write only when both sides are multiples of kFactor.
    const std::size_t gh = h / kPatch, gw = w / kPatch;
    std::vector<float> out(gh * gw * kFeat);
    float* dst = out.data();
    for (std::size_t bh = 0; bh < h / kFactor; ++bh) {
      for (std::size_t bw = 0; bw < w / kFactor; ++bw) {
        for (std::size_t i = 0; i < 2; ++i) {
          for (std::size_t j = 0; j < 2; ++j) {
            const std::size_t r0 = bh * kFactor + i * kPatch, c0 = bw * kFactor + j * kPatch;
            for (std::size_t c = 0; c < 3; ++c) {
              // t does not enter the source address, so both slices get the same pixels.
              for (std::size_t t = 0; t < 2; ++t) {
                for (std::size_t y = 0; y < kPatch; ++y) {
                  const float* src = planes[c].data() + (r0 + y) * w + c0;
                  std::copy(src, src + kPatch, dst);
                  dst += kPatch;
                }
              }
            }
          }
        }
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<PreResult> Preprocessor::preprocess(std::pmr::memory_resource& mem, std::size_t w, std::size_t h,
                                           std::span<const std::uint32_t> rgb) {
  // The zero tests come first because h is a divisor; the division then rules out overflow in w *
  // h.
  if (w == 0 || h == 0 || w > SIZE_MAX / h || rgb.size() < w * h) return fail(Err::BadDimensions);
  const Size2 t = smart_resize(w, h);
  if (t.w == 0 || t.h == 0) return fail(Err::BadDimensions);
  try {
    Planes planes{std::pmr::vector<float>(w * h, &mem), std::pmr::vector<float>(w * h, &mem),
                  std::pmr::vector<float>(w * h, &mem)};
    for (std::size_t i = 0; i < w * h; ++i) {
      const std::uint32_t px = rgb[i];
      planes[0][i] = static_cast<float>((px >> 16) & 0xFF);
      planes[1][i] = static_cast<float>((px >> 8) & 0xFF);
      planes[2][i] = static_cast<float>(px & 0xFF);
    }
    if (t.w != w || t.h != h) {
      auto r = bicubic::resize(mem, planes, w, h, t.w, t.h);
      if (!r) return fail(r.error());
      planes = std::move(*r);
    }
    // Runs after resampling, mapping 0 to -1 and 255 to 1.
    for (auto& p : planes)
      for (float& v : p) v = (v / 255.0f + -0.5f) * 2.0f;
    auto pv = patchify(planes, t.w, t.h);
    if (!pv) return fail(pv.error());
    PreResult out;
    out.grid_h = t.h / kPatch;
    out.grid_w = t.w / kPatch;
    out.n = out.grid_h * out.grid_w;
    out.feat = kFeat;
    out.grid_t = 1;
    out.pixel_values = std::move(*pv);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::vision
