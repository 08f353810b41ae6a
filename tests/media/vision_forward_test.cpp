// ctest-labels: asan
// The vision encoder's forward pass on a tiny generated projector: image and video rows
// against the f64 reference, temporal groups kept apart, the position lookup, size
// refusals, allocation failures and thread-count independence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory_resource>
#include <string>
#include <vector>

#include "media/video/preprocess.h"
#include "media/vision/encoder.h"
#include "media/vision/preprocess.h"
#include "support/budget_resource.h"
#include "support/child_dump.h"
#include "support/tmpdir.h"
#include "support/vision_gen.h"
#include "support/vision_ref.h"

namespace {

using media::vision::Encoder;
using media::vision::PreResult;
using media::vision::VisResult;

std::pmr::memory_resource& heap() { return *std::pmr::new_delete_resource(); }

// Writes a generated projector into a temporary directory and loads it back. A failed load is
// recorded as a non-fatal failure and gives nullptr, so a test should assert the pointer before
// using it. The directory object is local, so tests work with the encoder after that object is
// gone.
std::unique_ptr<Encoder> tinyEncoder(testsupport::QwenVisionRecipe r = testsupport::QwenVisionRecipe::tiny()) {
  testsupport::TmpDir dir;
  const std::string path = dir.file("t-mmproj.gguf");
  EXPECT_TRUE(testsupport::generateQwenVision(r).write(path));
  auto enc = media::vision::load_mmproj(heap(), path);
  EXPECT_TRUE(enc) << errName(enc.error());
  return enc ? std::move(*enc) : nullptr;
}

// A 64 × 64 picture with some structure; `salt` changes every pixel.
media::video::Frame picture(std::uint32_t salt) {
  media::video::Frame f{64, 64, std::pmr::vector<std::uint32_t>(64 * 64)};
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      // Blue ignores the salt; red moves by 37 and green by 11 per unit, modulo 256. The top left
      // pixel at salt 1 is therefore r 37, g 11, b 0, packed as 0x250B00.
      const std::uint32_t r = (x * 4 + salt * 37) & 0xFF, g = (y * 4 + salt * 11) & 0xFF, b = ((x ^ y) * 5) & 0xFF;
      f.rgb[y * 64 + x] = (r << 16) | (g << 8) | b;
    }
  return f;
}

PreResult image() {
  const media::video::Frame f = picture(0);
  auto pre = media::vision::Preprocessor::preprocess(heap(), f.width, f.height, f.rgb);
  EXPECT_TRUE(pre);
  return pre ? std::move(*pre) : PreResult{};
}

// Four frames, two pairs; the second pair's pixels depend on `salt`.
PreResult video(std::uint32_t salt) {
  std::vector<media::video::Frame> frames;
  frames.push_back(picture(1));
  frames.push_back(picture(2));
  frames.push_back(picture(3 + salt));
  frames.push_back(picture(4 + salt));
  auto pre = media::video::preprocess_video(heap(), frames);
  EXPECT_TRUE(pre);
  return pre ? std::move(*pre) : PreResult{};
}

// max |got - want| / max |want|.
double relDiff(const std::vector<float>& got, const std::vector<double>& want) {
  EXPECT_EQ(got.size(), want.size());
  double num = 0, den = 0;
  // A size mismatch above doesn't stop the function, so the loop is held to the shorter vector.
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    num = std::max(num, std::fabs(static_cast<double>(got[i]) - want[i]));
    den = std::max(den, std::fabs(want[i]));
  }
  return den > 0 ? num / den : num;
}

TEST(VisionForward, ImageAndVideoMatchTheReference) {
  auto enc = tinyEncoder();
  ASSERT_TRUE(enc);
  for (const PreResult& pre : {image(), video(0)}) {
    SCOPED_TRACE(pre.grid_t);
    ASSERT_EQ(pre.grid_h, 16u);
    // A 64-pixel side gives 16 patches, so each temporal group holds 16 * 16 = 256 of them. Four
    // patches become one output row: a grid_t of 2 means 512 patches and 128 rows.
    ASSERT_EQ(pre.n, 256u * pre.grid_t);
    auto r = enc->forward(heap(), pre);
    ASSERT_TRUE(r) << errName(r.error());
    EXPECT_EQ(r->n_embeds, 64u * pre.grid_t);
    ASSERT_EQ(r->image_embeds.size(), r->n_embeds * 256);
    // The tap at 5 lies past the last block and never fires.
    ASSERT_EQ(r->deepstack_features.size(), 1u);
    // The reference reads the same loaded encoder and the same pixel values, so this comparison
    // covers the forward pass alone, not loading or preprocessing.
    const auto ref = testsupport::refVisionForward(*enc, pre.pixel_values, pre.grid_t, pre.grid_h, pre.grid_w);
    EXPECT_LT(relDiff(r->image_embeds, ref.embeds), 1e-4);
    ASSERT_EQ(ref.deepstack.size(), 1u);
    EXPECT_LT(relDiff(r->deepstack_features[0], ref.deepstack[0]), 1e-4);
  }
}

TEST(VisionForward, TemporalGroupsDoNotMeet) {
  auto enc = tinyEncoder();
  ASSERT_TRUE(enc);
  // Both videos share their first two frames (salts 1 and 2); the second pair uses salts 3 and 4
  // here and 53 and 54 below.
  auto a = enc->forward(heap(), video(0));
  auto b = enc->forward(heap(), video(50));
  ASSERT_TRUE(a && b);
  const std::size_t half = a->image_embeds.size() / 2;
  EXPECT_EQ(0, std::memcmp(a->image_embeds.data(), b->image_embeds.data(), half * sizeof(float)));
  // The second half has to differ, or an encoder that ignored its pixels would pass the check
  // above.
  EXPECT_NE(0, std::memcmp(a->image_embeds.data() + half, b->image_embeds.data() + half, half * sizeof(float)));
  const std::vector<float>& da = a->deepstack_features[0];
  const std::vector<float>& db = b->deepstack_features[0];
  EXPECT_EQ(0, std::memcmp(da.data(), db.data(), da.size() / 2 * sizeof(float)));
}

TEST(VisionForward, PositionLookup) {
  // An axis of one patch reads row 0 only.
  const Encoder::Lin one = Encoder::lin_interp(0, 1, 4);
  EXPECT_EQ(one.lo, 0u);
  EXPECT_EQ(one.hi, 1u);
  EXPECT_EQ(one.frac, 0.0f);
  // The expected values fit index * (side - 1) / (count - 1): here 1 * 3 / 2 = 1.5, halfway
  // between rows 1 and 2. For index 2 it is exactly 3, and hi stays at 3 because there is no row
  // 4.
  const Encoder::Lin mid = Encoder::lin_interp(1, 3, 4);  // pos 1.5
  EXPECT_EQ(mid.lo, 1u);
  EXPECT_EQ(mid.hi, 2u);
  EXPECT_EQ(mid.frac, 0.5f);
  const Encoder::Lin end = Encoder::lin_interp(2, 3, 4);  // the last index stays on the last row
  EXPECT_EQ(end.lo, 3u);
  EXPECT_EQ(end.hi, 3u);
  EXPECT_EQ(end.frac, 0.0f);

  auto enc = tinyEncoder();
  ASSERT_TRUE(enc);
  const std::size_t gs = enc->grid_side, H = enc->hidden;
  ASSERT_EQ(gs, 4u);
  std::vector<float> got(gs * gs * H);
  // With as many patches as table rows on both axes, each position falls on a whole row and no
  // blending is needed, so the table must come back bit for bit.
  enc->position_embeddings(gs, gs, got.data());
  EXPECT_EQ(0, std::memcmp(got.data(), enc->pos_embed.data(), got.size() * sizeof(float)));
  // One patch row: every patch of the row reads grid row 0.
  std::vector<float> row(gs * H);
  enc->position_embeddings(1, gs, row.data());
  EXPECT_EQ(0, std::memcmp(row.data(), enc->pos_embed.data(), row.size() * sizeof(float)));
}

TEST(VisionForward, SizesAreCheckedFirst) {
  auto enc = tinyEncoder();
  ASSERT_TRUE(enc);
  struct Case {
    const char* what;
    std::size_t feat, grid_t, grid_h, grid_w, n, values;
  };
  const std::size_t F = media::vision::kFeat;
  // Each case breaks one condition and keeps the other numbers consistent. The odd width, for
  // instance, has n = 4 * 3 = 12 and 12 * F values, so only the parity can cause the refusal.
  const Case cases[] = {
      {"feat differs from the patch embedding", 1176, 1, 4, 4, 16, 16 * 1176},
      {"odd grid width", F, 1, 4, 3, 12, 12 * F},
      {"odd grid height", F, 1, 3, 4, 12, 12 * F},
      {"n is not the grid", F, 1, 4, 4, 12, 16 * F},
      {"too few pixel values", F, 1, 4, 4, 16, 16 * F - 1},
  };
  for (const Case& c : cases) {
    PreResult pre;
    pre.feat = c.feat;
    pre.grid_t = c.grid_t;
    pre.grid_h = c.grid_h;
    pre.grid_w = c.grid_w;
    pre.n = c.n;
    pre.pixel_values.assign(c.values, 0.5f);
    testsupport::BudgetResource mem;
    auto r = enc->forward(mem, pre);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), Err::BadDimensions) << c.what;
    EXPECT_EQ(mem.peak(), 0u) << c.what;  // refused before any work
  }
  // A block whose feed-forward output is not the width the next layer takes.
  auto bad = tinyEncoder();
  // Changed after loading, so forward itself has to notice the mismatch.
  bad->blocks[2].fc2.inp = 63;
  auto r = bad->forward(heap(), image());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Err::BadDimensions);
}

TEST(VisionForward, AllocationFailuresFreeEverything) {
  auto enc = tinyEncoder();
  ASSERT_TRUE(enc);
  const PreResult pre = video(0);
  testsupport::BudgetResource probe;
  auto full = enc->forward(probe, pre);
  ASSERT_TRUE(full);
  // The result is still held here, so its vectors must not draw on the resource passed to forward;
  // that resource serves working memory only.
  EXPECT_EQ(probe.live(), 0u);
  const std::size_t peak = probe.peak();
  // All budgets must lie below the measured peak so that some allocation is refused: 0 fails at
  // the first one, peak - 1 only at the high point. The unsigned subtraction needs a peak above
  // 4096, or it would wrap to a huge budget.
  for (std::size_t budget : {std::size_t{0}, peak / 8, peak / 2, peak - 4096, peak - 1}) {
    testsupport::BudgetResource mem(budget);
    auto r = enc->forward(mem, pre);
    ASSERT_FALSE(r) << budget;
    EXPECT_EQ(r.error(), Err::OutOfMemory) << budget;
    EXPECT_EQ(mem.live(), 0u) << budget;
  }
}

// Writes the rows of an image and a video to the file named by ORV_VIS_FWD_DUMP (child
// processes of the next test); skipped without it.
TEST(VisionForward, DumpForThreadCheck) {
  const char* path = std::getenv("ORV_VIS_FWD_DUMP");
  if (!path) GTEST_SKIP() << "child-process helper";
  auto enc = tinyEncoder();
  ASSERT_TRUE(enc);
  std::ofstream out(path, std::ios::binary);
  for (const PreResult& pre : {image(), video(0)}) {
    auto r = enc->forward(heap(), pre);
    ASSERT_TRUE(r);
    // Raw floats without a header, image first and then video, each with its embeddings before its
    // deepstack rows. The parent compares whole files, so this order must be the same in every
    // run.
    out.write(reinterpret_cast<const char*>(r->image_embeds.data()),
              static_cast<std::streamsize>(r->image_embeds.size() * sizeof(float)));
    for (const auto& d : r->deepstack_features)
      out.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size() * sizeof(float)));
  }
}

TEST(VisionForward, SameBitsAcrossRunsAndThreadCounts) {
  auto enc = tinyEncoder();
  ASSERT_TRUE(enc);
  // Two runs on one encoder show that a forward pass leaves nothing behind that alters the next.
  auto a = enc->forward(heap(), video(0));
  auto b = enc->forward(heap(), video(0));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->image_embeds, b->image_embeds);
  EXPECT_EQ(a->deepstack_features, b->deepstack_features);
  // The test name and the variable must match the helper above. Each child generates its own
  // encoder, so equal dumps also depend on the generator being repeatable.
  const auto dumps = testsupport::childDumps("VisionForward.DumpForThreadCheck", "ORV_VIS_FWD_DUMP", {"1", "8"});
  ASSERT_EQ(dumps.size(), 2u);
  // Two empty dumps would compare equal, so a child that wrote nothing must fail here.
  ASSERT_FALSE(dumps[0].empty());
  EXPECT_EQ(dumps[0], dumps[1]);
}

}  // namespace
