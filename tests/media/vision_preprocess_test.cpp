// Pictures and video frames turned into vision-encoder patches.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory_resource>
#include <random>
#include <vector>

#include "media/video/preprocess.h"
#include "media/vision/preprocess.h"

namespace {

using media::vision::Preprocessor;
namespace bicubic = media::vision::bicubic;

// The new/delete resource lives until the program ends, so the reference stays valid for buffers
// that outlive the call.
std::pmr::memory_resource& heap() { return *std::pmr::new_delete_resource(); }

// Pixels are stored row by row as 0xRRGGBB, and f gets the column first, then the row.
media::video::Frame picture(std::size_t w, std::size_t h,
                            const std::function<std::uint32_t(std::size_t, std::size_t)>& f) {
  media::video::Frame img;
  img.width = w;
  img.height = h;
  img.rgb.resize(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) img.rgb[y * w + x] = f(x, y);
  return img;
}

TEST(VisionPreprocess, SizeTable) {
  struct Case {
    std::size_t w, h, ow, oh;
  };
  // The expected sides are multiples of 32, which is two patches of 16. 448 x 448 and 1920 x 1080
  // both shrink to 147456 pixels, as 384 x 384 and as 512 x 288, so the aspect ratio survives. 224
  // x 224 grows to 65536 pixels. For 320 x 240 the area already fits and the height is merely
  // rounded from 240 to 256.
  for (const Case& k : {Case{448, 448, 384, 384}, Case{224, 224, 256, 256}, Case{256, 256, 256, 256},
                        Case{320, 240, 320, 256}, Case{1920, 1080, 512, 288}}) {
    const auto s = Preprocessor::smart_resize(k.w, k.h);
    EXPECT_EQ(s.w, k.ow) << k.w << "x" << k.h;
    EXPECT_EQ(s.h, k.oh) << k.w << "x" << k.h;
  }
  auto img = picture(448, 448, [](std::size_t x, std::size_t y) { return std::uint32_t((x * 7 + y) & 0xFFFFFF); });
  auto pre = Preprocessor::preprocess(heap(), img.width, img.height, img.rgb);
  ASSERT_TRUE(pre);
  // The picture is resized to 384 x 384, so there are 24 patches a side and 24 x 24 = 576 in
  // total. Each has 3 channels x 2 slices x 256 pixels = 1536 values.
  EXPECT_EQ(pre->n, 576u);
  EXPECT_EQ(pre->grid_h, 24u);
  EXPECT_EQ(pre->grid_w, 24u);
  EXPECT_EQ(pre->grid_t, 1u);
  EXPECT_EQ(pre->feat, 1536u);
  EXPECT_EQ(pre->pixel_values.size(), 576u * 1536u);

  // Refused: a side that would shrink to 0, and a zero side.
  struct Bad {
    std::size_t w, h;
  };
  for (const Bad& b : {Bad{100000, 10}, Bad{10, 100000}, Bad{0, 5}, Bad{5, 0}}) {
    // The buffer matches the stated size, and is empty when a side is 0, so the refusal comes from
    // the shape and not from a wrong pixel count.
    std::vector<std::uint32_t> px(b.w * b.h, 0x808080);
    auto r = Preprocessor::preprocess(heap(), b.w, b.h, px);
    ASSERT_FALSE(r) << b.w << "x" << b.h;
    EXPECT_EQ(r.error(), Err::BadDimensions);
  }
  // 4 x 4 needs 16 pixels and 10 are given. The count has to be checked before a pixel is read.
  std::vector<std::uint32_t> few(10);
  EXPECT_EQ(Preprocessor::preprocess(heap(), 4, 4, few).error(), Err::BadDimensions);
}

// The kernel evaluated per output pixel in f64 straight from its definition.
double kernelRef(double t) {
  const double x = std::abs(t);
  // Both branches reach 0 at a distance of 1, so the kernel is continuous there. Between 1 and 2
  // it is negative, for example -0.0625 at 1.5, and this is what lets a resized value leave the
  // input range.
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

double axisRef(const std::vector<double>& line, std::size_t in, std::size_t out, std::size_t o) {
  // Shrinking stretches the kernel by the scale so that it covers the skipped pixels: 37 to 16
  // gives a scale of 2.3125 and a reach of 4.625 source pixels on each side. Enlarging keeps a
  // stretch of 1 and interpolates with the plain kernel.
  const double scale = double(in) / double(out), fs = std::max(1.0, scale);
  // Pixel centres lie at half positions. With a scale of 2.3125, output 0 is centred on 1.15625 in
  // source coordinates.
  const double center = (o + 0.5) * scale;
  double num = 0, den = 0;
  // The loop visits the whole line and relies on the kernel being 0 outside its reach, so no
  // window has to be computed that could share a mistake with the tested code.
  for (std::size_t i = 0; i < in; ++i) {
    const double w = kernelRef((i + 0.5 - center) / fs);
    num += w * line[i];
    den += w;
  }
  // Near a border part of the kernel falls outside the line. Dividing by the sum of the weights
  // actually used keeps a constant line constant.
  return den != 0 ? num / den : num;
}

TEST(VisionPreprocess, BicubicMatchesAnIndependentReference) {
  struct Case {
    std::size_t w, h, ow, oh;
  };
  std::mt19937 rng(7);
  std::bernoulli_distribution bit(0.5);
  bool outside = false;
  // The cases shrink both axes, enlarge both, and shrink the width while enlarging the height, so
  // a mix-up of the two axes or scales shows.
  for (const Case& k : {Case{37, 29, 16, 12}, Case{13, 11, 40, 33}, Case{50, 20, 32, 64}}) {
    media::vision::Planes in{std::pmr::vector<float>(k.w * k.h), std::pmr::vector<float>(k.w * k.h),
                             std::pmr::vector<float>(k.w * k.h)};
    for (auto& p : in)
      for (float& v : p) v = bit(rng) ? 255.0f : 0.0f;  // hard edges ring past 0 ... 255
    auto out = bicubic::resize(heap(), in, k.w, k.h, k.ow, k.oh);
    ASSERT_TRUE(out);
    for (std::size_t c = 0; c < 3; ++c) {
      // Horizontal pass, then vertical, in f64.
      std::vector<std::vector<double>> mid(k.h, std::vector<double>(k.ow));
      for (std::size_t y = 0; y < k.h; ++y) {
        std::vector<double> line(in[c].begin() + y * k.w, in[c].begin() + (y + 1) * k.w);
        for (std::size_t o = 0; o < k.ow; ++o) mid[y][o] = axisRef(line, k.w, k.ow, o);
      }
      for (std::size_t x = 0; x < k.ow; ++x) {
        std::vector<double> col(k.h);
        for (std::size_t y = 0; y < k.h; ++y) col[y] = mid[y][x];
        for (std::size_t o = 0; o < k.oh; ++o) {
          const double want = axisRef(col, k.h, k.oh, o);
          const float got = (*out)[c][o * k.ow + x];
          // The tolerance is relative for large values and absolute near 0: 0.0255 at 255, and
          // 0.0001 for a result of magnitude 1 or less.
          ASSERT_NEAR(got, want, 1e-4 * std::max(1.0, std::abs(want))) << k.w << "->" << k.ow << " c" << c;
          outside = outside || got < 0.0f || got > 255.0f;
        }
      }
    }
  }
  EXPECT_TRUE(outside);  // kept, not clamped
  EXPECT_DOUBLE_EQ(bicubic::cubic(0.0), 1.0);
  // The function takes a signed distance, so the negative side has to mirror the positive one.
  EXPECT_DOUBLE_EQ(bicubic::cubic(-1.5), kernelRef(1.5));
  EXPECT_DOUBLE_EQ(bicubic::cubic(2.0), 0.0);
}

TEST(VisionPreprocess, NormalisationAndPatchLayout) {
  // 256 x 256 keeps its size: black is -1 and white +1 in every channel.
  for (auto [px, want] : {std::pair{0x000000u, -1.0f}, std::pair{0xFFFFFFu, 1.0f}}) {
    auto img = picture(256, 256, [px](std::size_t, std::size_t) { return px; });
    auto pre = Preprocessor::preprocess(heap(), 256, 256, img.rgb);
    ASSERT_TRUE(pre);
    for (float v : pre->pixel_values) ASSERT_EQ(v, want);
  }
  // Red holds the column, green the row, blue a constant per channel: patch k of the
  // merge-block order covers the rows and columns of its block, and its six blocks are
  // channel 0 twice, channel 1 twice, channel 2 twice.
  auto img = picture(256, 256, [](std::size_t x, std::size_t y) { return std::uint32_t(x << 16 | y << 8 | 0x33); });
  auto pre = Preprocessor::preprocess(heap(), 256, 256, img.rgb);
  ASSERT_TRUE(pre);
  ASSERT_EQ(pre->grid_w, 16u);
  // The comparisons below are exact, so this uses f32 steps whose rounding matters. The blue
  // constant 0x33 is 51, which gives (0.2 - 0.5) * 2, about -0.6.
  auto norm = [](std::size_t v) { return (float(v) / 255.0f + -0.5f) * 2.0f; };
  for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                        std::size_t{35}, std::size_t{255}}) {
    // Patches come in blocks of 2 x 2, eight blocks to a row. Patch 35 is in block 8, at block row
    // 1 and column 0, and is the lower right of its four. It therefore starts at pixel row 32 + 16
    // = 48 and column 16, where plain row order would put it at row 32 and column 48.
    const std::size_t blk = k / 4, bh = blk / 8, bw = blk % 8, i = (k % 4) / 2, j = k % 2;
    const std::size_t r0 = bh * 32 + i * 16, c0 = bw * 32 + j * 16;
    const float* v = pre->pixel_values.data() + k * 1536;
    for (std::size_t t = 0; t < 2; ++t) {
      // Steps of 5 and 3 both run from 0 to exactly 15, so the first and last row and column of
      // the patch are among the samples.
      for (std::size_t y = 0; y < 16; y += 5) {
        for (std::size_t x = 0; x < 16; x += 3) {
          EXPECT_EQ(v[(0 * 2 + t) * 256 + y * 16 + x], norm(c0 + x)) << k;
          EXPECT_EQ(v[(1 * 2 + t) * 256 + y * 16 + x], norm(r0 + y)) << k;
          EXPECT_EQ(v[(2 * 2 + t) * 256 + y * 16 + x], norm(0x33)) << k;
        }
      }
    }
  }
}

TEST(VisionPreprocess, VideoPairsFrames) {
  std::vector<media::video::Frame> frames;
  // Red and green tell the frame apart, blue holds the column.
  for (std::uint32_t f = 0; f < 5; ++f) {
    frames.push_back(picture(256, 256, [f](std::size_t x, std::size_t) {
      return (f * 40) << 16 | (f * 40 + 1) << 8 | std::uint32_t(x & 0xFF);
    }));
  }
  // Five frames make two pairs, and the unpaired fifth is dropped, hence a temporal grid of 2 and
  // 2 x 256 = 512 patches.
  auto pre = media::video::preprocess_video(heap(), frames);
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->grid_t, 2u);
  EXPECT_EQ(pre->grid_h, 16u);
  EXPECT_EQ(pre->grid_w, 16u);
  EXPECT_EQ(pre->n, 512u);
  EXPECT_EQ(pre->feat, 1536u);
  ASSERT_EQ(pre->pixel_values.size(), 512u * 1536u);
  auto norm = [](std::size_t v) { return (float(v) / 255.0f + -0.5f) * 2.0f; };
  for (std::size_t t = 0; t < 2; ++t) {
    for (std::size_t p : {std::size_t{0}, std::size_t{77}, std::size_t{255}}) {
      // The patches of the first pair come before those of the second, so the time step advances
      // by 256 patches.
      const float* v = pre->pixel_values.data() + (t * 256 + p) * 1536;
      for (std::size_t s = 0; s < 2; ++s) {
        const std::size_t f = 2 * t + s;  // slice 0: frame A, slice 1: frame B
        // Offset 17 is row 1, column 1 of the patch. Red and green are constant over a frame, so
        // another offset would do as well. Time step 1 and slice 1 select frame 3, whose red is
        // 120.
        EXPECT_EQ(v[(0 * 2 + s) * 256 + 17], norm(f * 40)) << t << " " << p;
        EXPECT_EQ(v[(1 * 2 + s) * 256 + 17], norm(f * 40 + 1)) << t << " " << p;
      }
      // Blue carries the column: identical in both slices and the image's layout.
      const std::size_t c0 = (p / 4 % 8) * 32 + (p % 2) * 16;
      EXPECT_EQ(v[4 * 256 + 3], norm(c0 + 3));
      EXPECT_EQ(v[5 * 256 + 3], norm(c0 + 3));
    }
  }
  EXPECT_EQ(media::video::preprocess_video(heap(), std::span(frames).first(1)).error(), Err::TooFewFrames);
  EXPECT_EQ(media::video::preprocess_video(heap(), {}).error(), Err::NoFrames);
  // The first pair now has frames of different widths, which cannot share one patch grid.
  frames[1] = picture(128, 256, [](std::size_t, std::size_t) { return 0u; });
  EXPECT_EQ(media::video::preprocess_video(heap(), frames).error(), Err::BadDimensions);
}

}  // namespace
