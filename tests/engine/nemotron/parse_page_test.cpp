// ctest-labels: asan
// The document page canvas: placement and values bit-for-bit against an independent
// rendering of the rules for the page sizes that matter (kept, shrunk to the height,
// to the width, by one pixel, margin only), the resample taps and byte rounding, the
// resample within one level of the imaging library's own bilinear resize (golden PNGs
// beside this file), and every refused allocation released.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory_resource>
#include <string>
#include <vector>

#include "engine/nemotron/parse_page.h"
#include "media/image.h"
#include "support/budget_resource.h"
#include "support/nparse_ref.h"

namespace {

namespace np = engine::nemotron_parse;

// A page: white with short dark strokes in text lines, the first line red. The same
// integer formulas make the golden pictures' sources (golden/gen_pil_resize.py).
std::uint32_t pagePixel(std::size_t x, std::size_t y) {
  const std::uint64_t cell = ((x / 6) * 2654435761ull + (y / 24) * 40503ull) % 7;
  if (y % 24 >= 6 && y % 24 < 16 && cell != 0 && (x * 31 + y * 17) % 11 < 4) {
    const std::uint32_t v = 20 + std::uint32_t(x % 7) * 5;
    return y < 24 ? 0xC81E1Eu : (v << 16 | v << 8 | v);
  }
  return 0xFFFFFFu;
}
// A photo: gradients along both axes and a ripple in blue.
std::uint32_t photoPixel(std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  const std::uint32_t r = std::uint32_t(x * 255 / (w - 1)), g = std::uint32_t(y * 255 / (h - 1));
  const std::uint32_t b = std::uint32_t(((x + y) * 3 + (x * x + y * 7) % 29) & 255);
  return r << 16 | g << 8 | b;
}

std::vector<std::uint32_t> picture(bool photo, std::size_t w, std::size_t h) {
  std::vector<std::uint32_t> px(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) px[y * w + x] = photo ? photoPixel(x, y, w, h) : pagePixel(x, y);
  return px;
}

std::vector<std::uint8_t> packed(const std::vector<std::uint32_t>& px) {
  std::vector<std::uint8_t> b(px.size() * 3);
  for (std::size_t i = 0; i < px.size(); ++i)
    for (std::size_t c = 0; c < 3; ++c) b[i * 3 + c] = std::uint8_t(px[i] >> (16 - 8 * c));
  return b;
}

float at(const std::vector<float>& canvas, std::size_t c, std::size_t y, std::size_t x) {
  return canvas[(c * np::kCanvasH + y) * np::kCanvasW + x];
}

TEST(NemotronParsePage, CanvasMatchesTheRules) {
  struct Case {
    std::size_t w, h, nw, nh, off_x, off_y;
  };
  const Case cases[] = {
      {1200, 1600, 1200, 1600, 232, 224},  // kept as it is
      {3328, 4096, 1664, 2048, 0, 0},      // halved, no margin
      {1000, 3000, 682, 2048, 491, 0},     // to the height, width truncated
      {1664, 2049, 1663, 2048, 0, 0},      // one row too many: one column less
      {1665, 2048, 1664, 2046, 0, 1},      // one column too many: a margin row above and below
      {5000, 100, 1664, 33, 0, 1007},      // to the width
      {100000, 1, 1664, 0, 0, 1024},       // no rows left: margin only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    const testsupport::RefPlacement p = testsupport::refPlacement(c.w, c.h);
    EXPECT_EQ(p.w, c.nw);
    EXPECT_EQ(p.h, c.nh);
    EXPECT_EQ(p.off_x, c.off_x);
    EXPECT_EQ(p.off_y, c.off_y);
    const np::PageSize ps = np::pageSize(c.w, c.h);
    EXPECT_EQ(ps.w, c.nw);
    EXPECT_EQ(ps.h, c.nh);

    const auto px = picture(false, c.w, c.h);
    std::vector<float> canvas(np::kCanvasValues, -7.0f);
    testsupport::BudgetResource mem;
    ASSERT_TRUE(np::preprocess(mem, px, c.w, c.h, canvas).has_value());
    EXPECT_EQ(mem.live(), 0u);
    const auto want = testsupport::refCanvas(px, c.w, c.h);
    EXPECT_EQ(std::memcmp(canvas.data(), want.data(), canvas.size() * sizeof(float)), 0);

    // The margin around the page and a white page pixel give the same value.
    for (std::size_t ch = 0; ch < 3; ++ch) {
      if (c.off_y > 0) {
        EXPECT_EQ(at(canvas, ch, c.off_y - 1, c.off_x), np::kMargin[ch]);
      }
      if (c.off_y + c.nh < np::kCanvasH) {
        EXPECT_EQ(at(canvas, ch, c.off_y + c.nh, 0), np::kMargin[ch]);
      }
      if (c.off_x + c.nw < np::kCanvasW && c.nh > 0) {
        EXPECT_EQ(at(canvas, ch, c.off_y, c.off_x + c.nw), np::kMargin[ch]);
      }
      EXPECT_EQ((255.0f / 255.0f + (-np::kMean[ch])) / np::kStd[ch], np::kMargin[ch]);
    }
  }
  // An unresampled page lands byte for byte: its first pixel at (232, 224).
  const auto px = picture(true, 1200, 1600);
  std::vector<float> canvas(np::kCanvasValues);
  ASSERT_TRUE(np::preprocess(*std::pmr::new_delete_resource(), px, 1200, 1600, canvas).has_value());
  for (std::size_t ch = 0; ch < 3; ++ch) {
    const float v = float((px[0] >> (16 - 8 * ch)) & 0xFF);
    EXPECT_EQ(at(canvas, ch, 224, 232), (v / 255.0f + (-np::kMean[ch])) / np::kStd[ch]);
    EXPECT_EQ(at(canvas, ch, 224, 231), np::kMargin[ch]);
    EXPECT_EQ(at(canvas, ch, 1823, 1431), (float((px.back() >> (16 - 8 * ch)) & 0xFF) / 255.0f +
                                           (-np::kMean[ch])) / np::kStd[ch]);
    EXPECT_EQ(at(canvas, ch, 1824, 1431), np::kMargin[ch]);
  }
}

TEST(NemotronParsePage, Coefficients) {
  testsupport::BudgetResource mem;
  {
    // Exactly 2:1: five taps reserved, interior outputs weigh four sources.
    auto c = np::computeCoeffs(mem, 16, 8);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->ksize, 5u);
    ASSERT_EQ(c->w.size(), 40u);
    for (std::size_t i = 1; i < 7; ++i) {
      EXPECT_EQ(c->xmin[i], std::int32_t(2 * i - 1));
      EXPECT_EQ(c->cnt[i], 4);
      const float want[5] = {0.125f, 0.375f, 0.375f, 0.125f, 0.0f};
      for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(c->w[i * 5 + k], want[k]) << i << " " << k;
    }
    // The edges lose their outer tap and are renormalised.
    EXPECT_EQ(c->xmin[0], 0);
    EXPECT_EQ(c->cnt[0], 3);
    EXPECT_FLOAT_EQ(c->w[0] + c->w[1] + c->w[2], 1.0f);
    // Against the independent taps, for shrinking, enlarging and odd ratios.
    for (auto [in, out] : {std::pair{16, 8}, {3000, 2048}, {7, 19}, {1665, 1664}, {5000, 33}, {1, 1}, {0, 3}}) {
      auto got = np::computeCoeffs(mem, std::size_t(in), std::size_t(out));
      ASSERT_TRUE(got.has_value());
      const auto want = testsupport::refTaps(std::size_t(in), std::size_t(out));
      for (std::size_t i = 0; i < std::size_t(out); ++i) {
        ASSERT_EQ(got->xmin[i], want.lo[i]) << in << " -> " << out << " at " << i;
        ASSERT_EQ(std::size_t(got->cnt[i]), want.taps[i].size()) << in << " -> " << out << " at " << i;
        for (std::size_t k = 0; k < want.taps[i].size(); ++k) ASSERT_EQ(got->w[i * got->ksize + k], want.taps[i][k]);
        for (std::size_t k = want.taps[i].size(); k < got->ksize; ++k) ASSERT_EQ(got->w[i * got->ksize + k], 0.0f);
      }
      got->deinit();
      EXPECT_TRUE(got->w.empty() && got->xmin.empty() && got->cnt.empty());
    }
  }
  EXPECT_EQ(mem.live(), 0u);
  // No outputs: empty arrays, no memory taken.
  testsupport::BudgetResource none(0);
  auto empty = np::computeCoeffs(none, 1000, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->xmin.empty() && empty->cnt.empty() && empty->w.empty());
  EXPECT_EQ(none.peak(), 0u);
  // Sizes beyond reach are refused as exhausted memory.
  testsupport::BudgetResource small(1 << 20);
  auto huge = np::computeCoeffs(small, std::size_t(1) << 40, 1);
  EXPECT_EQ(huge.error(), Err::OutOfMemory);
  auto wide = np::computeCoeffs(small, 2000000000, 1);
  EXPECT_EQ(wide.error(), Err::OutOfMemory);
  EXPECT_EQ(small.live(), 0u);
}

TEST(NemotronParsePage, ResampleRounding) {
  EXPECT_EQ(np::triFilter(0.0), 1.0);
  EXPECT_EQ(np::triFilter(-0.25), 0.75);
  EXPECT_EQ(np::triFilter(1.0), 0.0);
  EXPECT_EQ(np::triFilter(-3.0), 0.0);
  struct Case {
    float acc;
    int byte;
  };
  for (const Case c : {Case{254.5f, 255}, Case{-0.3f, 0}, Case{0.5f, 1}, Case{0.49999997f, 0}, Case{1.5f, 2},
                       Case{254.49998f, 254}, Case{300.0f, 255}, Case{-1e30f, 0}, Case{127.0f, 127}})
    EXPECT_EQ(int(np::resampleByte(c.acc)), c.byte) << c.acc;
  // Two columns to one: 254 and 255 weigh half each, 254.5 is stored as 255.
  const std::uint8_t two[6] = {254, 0, 10, 255, 1, 11};
  auto one = np::resizePIL(*std::pmr::new_delete_resource(), two, 2, 1, 1, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(std::vector<int>(one->begin(), one->end()), (std::vector<int>{255, 1, 11}));
  // A side scaled to nothing gives no bytes; a short source is refused.
  auto flat = np::resizePIL(*std::pmr::new_delete_resource(), two, 2, 1, 5, 0);
  ASSERT_TRUE(flat.has_value());
  EXPECT_TRUE(flat->empty());
  EXPECT_EQ(np::resizePIL(*std::pmr::new_delete_resource(), two, 3, 1, 1, 1).error(), Err::BadDimensions);
}

// The imaging library's bilinear resize on pages and photos, shrunk and enlarged along
// each axis: within one level everywhere (its passes are fixed-point and round between
// them), bit-exact against the independent rendering.
TEST(NemotronParsePage, AgreesWithTheImagingLibrary) {
  struct Case {
    bool photo;
    std::size_t sw, sh, tw, th;
  };
  const Case cases[] = {{false, 300, 200, 150, 200}, {false, 300, 200, 300, 77}, {true, 160, 120, 257, 120},
                        {true, 160, 120, 160, 301},  {true, 300, 240, 113, 89},  {false, 200, 300, 333, 121}};
  for (const Case& c : cases) {
    const std::string name = std::string("pil_") + (c.photo ? "photo_" : "page_") + std::to_string(c.sw) + "x" +
                             std::to_string(c.sh) + "_" + std::to_string(c.tw) + "x" + std::to_string(c.th) + ".png";
    SCOPED_TRACE(name);
    std::ifstream in(std::string(ORV_SOURCE_DIR) + "/tests/engine/nemotron/golden/" + name, std::ios::binary);
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(file.empty());
    auto golden = media::image::decode(*std::pmr::new_delete_resource(), file);
    ASSERT_TRUE(golden.has_value());
    ASSERT_EQ(golden->width, c.tw);
    ASSERT_EQ(golden->height, c.th);
    const auto src = packed(picture(c.photo, c.sw, c.sh));
    auto got = np::resizePIL(*std::pmr::new_delete_resource(), src, c.sw, c.sh, c.tw, c.th);
    ASSERT_TRUE(got.has_value());
    const auto want = testsupport::refResize(src, c.sw, c.sh, c.tw, c.th);
    EXPECT_TRUE(std::equal(got->begin(), got->end(), want.begin(), want.end()));
    const auto pil = packed(std::vector<std::uint32_t>(golden->rgb.begin(), golden->rgb.end()));
    int worst = 0;
    std::size_t off = 0;
    for (std::size_t i = 0; i < pil.size(); ++i) {
      const int d = std::abs(int((*got)[i]) - int(pil[i]));
      worst = std::max(worst, d);
      off += d != 0;
    }
    EXPECT_LE(worst, 1);
    EXPECT_LT(off, pil.size() / 4);  // mostly the same bytes
  }
}

// Every allocation of the canvas, the resample and the taps refused in turn: exhausted
// memory, nothing left allocated.
TEST(NemotronParsePage, RefusedAllocationsLeakNothing) {
  const auto px = picture(true, 3000, 40);
  std::vector<float> canvas(np::kCanvasValues);
  const std::size_t n = testsupport::eachRefusal(
      [&](std::pmr::memory_resource& m) { return np::preprocess(m, px, 3000, 40, canvas); },
      [](std::size_t k, const Status& st, const testsupport::FailAtResource& mem) {
        ASSERT_FALSE(st.has_value()) << k;
        EXPECT_EQ(st.error(), Err::OutOfMemory);
        EXPECT_EQ(mem.live(), 0u) << k;
      });
  EXPECT_GE(n, 7u);  // resampled bytes, 2 x 3 taps, the intermediate rows
  // Inputs that do not describe a picture are refused before anything is taken.
  testsupport::BudgetResource none(0);
  EXPECT_EQ(np::preprocess(none, px, 3000, 41, canvas).error(), Err::BadDimensions);
  EXPECT_EQ(np::preprocess(none, px, 0, 40, canvas).error(), Err::BadDimensions);
  EXPECT_EQ(np::preprocess(none, px, 3000, 40, std::span<float>(canvas).first(100)).error(), Err::BadDimensions);
}

}  // namespace
