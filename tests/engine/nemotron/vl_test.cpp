// ctest-labels: asan
// The Nemotron vision-language image encoder: the picture preprocessing against a
// rendering of its arithmetic, the forward pass and projection on reduced sizes against
// an f64 reference, equal bits on 1 and 8 threads, and the projector loads refused
// (nothing left allocated: the AddressSanitizer pass checks for leaks). With
// ORV_NPARSE_FULL=1, also a full-size tower (sparse on disk, about 3.4 GB of f32 after
// load) through one picture.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory_resource>

#include "engine/nemotron/vl.h"
#include "support/child_dump.h"
#include "support/gguf_writer.h"
#include "support/nemotron_vl_gen.h"
#include "support/nemotron_vl_ref.h"
#include "support/tmpdir.h"

namespace {

namespace vl = engine::nemotron_vl;
using testsupport::TmpDir;

// Builds a repeatable pattern: the multiplier is odd, so the low 24 bits differ between all pixels
// of a picture below 2^24 pixels. Pixel 0 comes out as 0, a true black, so tests counting black
// pixels must allow for some inside the picture.
media::png::Image picture(std::size_t w, std::size_t h) {
  media::png::Image img;
  img.width = w;
  img.height = h;
  img.rgb.resize(w * h);
  for (std::size_t i = 0; i < w * h; ++i)
    img.rgb[i] = static_cast<std::uint32_t>((i * 2654435761u) & 0xFFFFFFu);
  return img;
}

// The buffer is always one 512 x 512 canvas of three interleaved floats per pixel, whatever the
// picture's size. A refused picture is only recorded as a failure, and the caller still gets the
// buffer.
std::vector<float> pixelsOf(const media::png::Image& img) {
  std::vector<float> out(512 * 512 * 3);
  EXPECT_TRUE(vl::preprocess(img, out).has_value());
  return out;
}

// The value every channel of a black canvas pixel takes.
bool isBlackPixel(const std::vector<float>& px, std::size_t at) {
  // Compared with == below, so the constants must go through the same f32 subtraction and division
  // as the preprocessing; a rounded decimal such as -2.118 for the first channel would not match.
  const float want[3] = {(0.0f - 0.485f) / 0.229f, (0.0f - 0.456f) / 0.224f, (0.0f - 0.406f) / 0.225f};
  return px[at * 3] == want[0] && px[at * 3 + 1] == want[1] && px[at * 3 + 2] == want[2];
}

// Checks each canvas twice: bit for bit against the reference rendering, then by geometry, using
// black pixels to tell the padding from the area the picture covers.
TEST(NemotronVlPreprocess, MatchesTheArithmetic) {
  struct Case {
    std::size_t w, h;
    std::size_t row0, rows;  // canvas rows the picture covers
    std::size_t col0, cols;
  };
  // The longer side is scaled to 512 and the other is centred. For 100 x 40, 40 * 5.12 = 204.8
  // covers 205 rows, and the 307 left over split into 153 above and 154 below.
  const Case cases[] = {
      {512, 512, 0, 512, 0, 512},  // untouched
      {1024, 512, 128, 256, 0, 512},
      {100, 40, 153, 205, 0, 512},  // enlarged: s = 5.12
      {1, 300, 0, 512, 255, 2},     // one column: the right neighbour is the column itself
      {300, 1, 255, 2, 0, 512},
      {7, 3, 146, 220, 0, 512},
  };
  for (const Case& c : cases) {
    const media::png::Image img = picture(c.w, c.h);
    const std::vector<float> got = pixelsOf(img);
    const std::vector<std::uint32_t> px(img.rgb.begin(), img.rgb.end());
    const std::vector<float> want = testsupport::nemotronVlPixelsRef(px, c.w, c.h);
    EXPECT_TRUE(got == want) << c.w << "x" << c.h;
    std::size_t black_in = 0, black_out = 0;
    for (std::size_t y = 0; y < 512; ++y)
      for (std::size_t x = 0; x < 512; ++x) {
        const bool inside = y >= c.row0 && y < c.row0 + c.rows && x >= c.col0 && x < c.col0 + c.cols;
        const bool black = isBlackPixel(got, y * 512 + x);
        // The two counts are held to different standards: padding must be black without exception,
        // while the picture may hold a few black pixels of its own, up to about 2 % of its area
        // (20 of the 1024 pixels for 1 x 300).
        black_in += inside && black;
        black_out += !inside && !black;
      }
    EXPECT_EQ(black_out, 0u) << c.w << "x" << c.h;
    EXPECT_LT(black_in, c.rows * c.cols / 50 + 1) << c.w << "x" << c.h;
  }
  // An untouched picture keeps its bytes: pixel (3, 5) normalised.
  const media::png::Image img = picture(512, 512);
  const std::vector<float> got = pixelsOf(img);
  // Column 3 of row 5 is pixel 2563. Its green byte sits in bits 8 to 15 and lands in channel 1,
  // float 7690 of the canvas.
  const std::uint32_t p = img.rgb[5 * 512 + 3];
  EXPECT_EQ(got[(5 * 512 + 3) * 3 + 1], (float((p >> 8) & 255u) / 255.0f - 0.456f) / 0.224f);
}

// ---- reduced tower ---------------------------------------------------------------------------

struct Tower {
  // Declared before the tower so that it is destroyed after it.
  TmpDir dir;
  std::unique_ptr<vl::VisionTower> t;
  // Writes the recipe's model to disk and loads it with the same reduced dims. The open file is
  // local to the constructor, so the tower is used after its file is closed. A constructor cannot
  // use ASSERT, hence the check of t in each test.
  explicit Tower(const testsupport::NemotronVlRecipe& r) {
    const std::string path = dir.file("vl.gguf");
    EXPECT_TRUE(testsupport::generateNemotronVl(r).write(path).has_value());
    auto f = gguf::ModelFile::open(path);
    EXPECT_TRUE(f);
    auto got = vl::VisionTower::load(**f, r.dims);
    EXPECT_TRUE(got) << errName(got.error());
    t = std::move(*got);
  }
};

std::vector<float> smallPixels(const vl::Dims& d) {
  std::vector<float> px(d.pixels());
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::sin(0.013f * static_cast<float>(i)) * 1.7f;
  return px;
}

// The reference is given the loaded tower, not the recipe, so for F16 files the rounding of the
// stored weights is not counted as error of the forward pass.
TEST(NemotronVlTower, MatchesTheF64Reference) {
  for (gguf::GgmlType wt : {gguf::GgmlType::F32, gguf::GgmlType::F16}) {
    auto r = testsupport::NemotronVlRecipe::reduced();
    r.wtype = wt;
    Tower tw(r);
    ASSERT_TRUE(tw.t);
    const std::vector<float> px = smallPixels(r.dims);
    auto got = tw.t->imageEmbeds(px);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), r.dims.outRows() * r.dims.out);
    const std::vector<double> want = testsupport::nemotronVlRef(*tw.t, px);
    // The error bound is relative to the largest reference value: with a scale of 0.5, no output
    // may be off by 1e-4 or more. The floor on scale keeps a nearly zero output from passing as
    // agreement.
    double scale = 0, err = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      scale = std::max(scale, std::fabs(want[i]));
      err = std::max(err, std::fabs(want[i] - double((*got)[i])));
    }
    EXPECT_GT(scale, 1e-3);
    EXPECT_LT(err, 2e-4 * scale) << "scale " << scale;
  }
}

// The class tokens are attended to but are not among the outputs: changing one changes
// every output row, and the output count stays that of the patches.
TEST(NemotronVlTower, ClassTokensTakePartButAreDropped) {
  auto r = testsupport::NemotronVlRecipe::reduced();
  Tower tw(r);
  ASSERT_TRUE(tw.t);
  const std::vector<float> px = smallPixels(r.dims);
  const std::vector<float> rows = tw.t->forward(px);
  EXPECT_EQ(rows.size(), r.dims.patches() * r.dims.width);
  auto a = tw.t->imageEmbeds(px);
  // Edits the loaded weights in place, so the first embeddings must be taken before this line and
  // the second after it.
  tw.t->cls[5] += 3.0f;
  auto b = tw.t->imageEmbeds(px);
  ASSERT_TRUE(a && b);
  for (std::size_t row = 0; row < r.dims.outRows(); ++row) {
    bool differs = false;
    for (std::size_t k = 0; k < r.dims.out; ++k) differs |= (*a)[row * r.dims.out + k] != (*b)[row * r.dims.out + k];
    EXPECT_TRUE(differs) << row;
  }
}

// Writes the embeddings of the reduced tower to the file named by ORV_NVL_DUMP (run by
// ThreadCountsGiveSameBits with a chosen ORV_THREADS).
TEST(NemotronVlTower, DumpEmbeds) {
  const char* path = std::getenv("ORV_NVL_DUMP");
  if (!path) GTEST_SKIP() << "child-process helper";
  auto r = testsupport::NemotronVlRecipe::reduced();
  // Must be set before the tower is built, since both the written file and the load take their
  // sizes from these dims.
  r.dims.heads = 8;  // more heads than one coarse range per thread
  Tower tw(r);
  ASSERT_TRUE(tw.t);
  auto got = tw.t->imageEmbeds(smallPixels(r.dims));
  ASSERT_TRUE(got);
  // Raw f32 bytes, so the parent's comparison sees every bit, which printed numbers could hide.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(got->data()), static_cast<std::streamsize>(got->size() * 4));
}

TEST(NemotronVlTower, ThreadCountsGiveSameBits) {
  const auto dumps = testsupport::childDumps("NemotronVlTower.DumpEmbeds", "ORV_NVL_DUMP", {"1", "8"});
  // Keeps two empty or cut-off dumps from comparing equal and passing.
  ASSERT_GT(dumps[0].size(), 1000u);
  EXPECT_TRUE(dumps[0] == dumps[1]);
}

// ---- loading ---------------------------------------------------------------------------------

TEST(NemotronVlLoad, RefusedFiles) {
  using Edit = std::function<void(testsupport::GenModel&)>;
  struct Case {
    const char* name;
    Edit edit;
    Err want;
  };
  // Returns an edit that changes a tensor's last dimension by delta and its bytes to match, so the
  // file stays consistent and only the shape is wrong. A delta of -1 wraps to 2^64 - 1, and adding
  // it to 8 rows gives 7. The captures are copies because the edit outlives this call.
  auto resize = [](const char* name, std::int64_t delta) {
    return [=](testsupport::GenModel& m) {
      testsupport::GenTensor* t = m.tensor(name);
      ASSERT_NE(t, nullptr);
      const std::uint64_t rows = t->dims.back() + static_cast<std::uint64_t>(delta);
      // Must come before the new row count is stored: the division needs the old one to get the
      // bytes per row. Added rows are zeros.
      t->bytes.resize(t->bytes.size() / t->dims.back() * rows, 0);
      t->dims.back() = rows;
    };
  };
  // An absent type key and a key of the wrong kind give different errors, and the type name is
  // matched with its case. The tensor edits hit block 1, so checking block 0 alone would not be
  // enough.
  const Case cases[] = {
      {"no type key", [](testsupport::GenModel& m) { m.erase("clip.projector_type"); }, Err::MissingMetadata},
      {"integer type", [](testsupport::GenModel& m) { m.set("clip.projector_type", testsupport::GgufValue::u32(7)); },
       Err::UnsupportedProjector},
      {"other case",
       [](testsupport::GenModel& m) { m.set("clip.projector_type", testsupport::GgufValue::str("nemotron_v2_VL")); },
       Err::UnsupportedProjector},
      {"no ffn_up bias of block 1", [](testsupport::GenModel& m) { m.eraseTensor("v.blk.1.ffn_up.bias"); },
       Err::MissingTensor},
      {"short projector", resize("mm.model.mlp.3.weight", -1), Err::BadDimensions},
      {"long qkv", resize("v.blk.1.attn_qkv.weight", 1), Err::BadDimensions},
  };
  const auto r = testsupport::NemotronVlRecipe::reduced();
  for (const Case& c : cases) {
    // A fresh directory and model for each case, so that one edit never carries over into the
    // next.
    TmpDir dir;
    testsupport::GenModel m = testsupport::generateNemotronVl(r);
    c.edit(m);
    const std::string path = dir.file("vl.gguf");
    ASSERT_TRUE(m.write(path).has_value()) << c.name;
    auto f = gguf::ModelFile::open(path);
    ASSERT_TRUE(f) << c.name;
    auto got = vl::VisionTower::load(**f, r.dims);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
  // The untouched file loads, holds the file's values and is independent of the file.
  TmpDir dir;
  const std::string path = dir.file("vl.gguf");
  ASSERT_TRUE(testsupport::generateNemotronVl(r).write(path).has_value());
  std::unique_ptr<vl::VisionTower> t;
  std::vector<float> want;
  {
    auto f = gguf::ModelFile::open(path);
    ASSERT_TRUE(f);
    auto got = vl::VisionTower::load(**f, r.dims);
    ASSERT_TRUE(got);
    t = std::move(*got);
    const auto* e = (*f)->gguf().tensor("v.blk.1.ffn_down.weight");
    ASSERT_NE(e, nullptr);
    want.resize(e->element_count());
    // Copies the stored bytes straight from the mapping, which gives the expected floats only
    // while the tensor is stored as F32. The scope then closes the file before the tower's weights
    // are compared.
    std::memcpy(want.data(), (*f)->mapping().data() + (*f)->tensor_base(*e), want.size() * 4);
  }
  EXPECT_EQ(t->blocks[1].dn_w, want);
  EXPECT_EQ(vl::VisionTower::tn(31, "attn_qkv.bias"), "v.blk.31.attn_qkv.bias");
  t->deinit();
  EXPECT_TRUE(t->blocks.empty() && t->mm_up.empty());
}

// ---- full size (opt-in) ----------------------------------------------------------------------

TEST(NemotronVlFull, SparseTowerGivesFiniteRows) {
  const char* on = std::getenv("ORV_NPARSE_FULL");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "set ORV_NPARSE_FULL=1 (needs about 4 GB of memory)";
  TmpDir dir;
  const std::string path = dir.file("full-mmproj.gguf");
  ASSERT_TRUE(testsupport::writeNemotronVlSparse(path));
  std::size_t floats = 0;
  for (const auto& t : testsupport::nemotronVlTensors({})) floats += t.count;
  std::printf("full-size tower: %.2f GB of f32\n", static_cast<double>(floats) * 4 / 1e9);
  auto f = gguf::ModelFile::open(path);
  ASSERT_TRUE(f);
  const auto t0 = std::chrono::steady_clock::now();
  auto t = vl::VisionTower::load(**f);
  ASSERT_TRUE(t) << errName(t.error());
  // Releases the file before the picture is run; the tower must hold all its weights itself.
  f->reset();
  const std::vector<float> px = pixelsOf(picture(640, 480));
  // Taken after the preprocessing, so the first printed time covers load, release of the file and
  // preprocessing, and the second covers imageEmbeds alone.
  const auto t1 = std::chrono::steady_clock::now();
  auto got = (*t)->imageEmbeds(px);
  const auto t2 = std::chrono::steady_clock::now();
  std::printf("load %.1f s, one picture %.1f s\n", std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 256u * 5120);
  for (float v : *got) ASSERT_TRUE(std::isfinite(v));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in kilobytes, so 4000000 prints as 4.00 GB. It is the peak of the whole
  // process, including the load and any tests run earlier in it.
  std::printf("peak RSS: %.2f GB\n", static_cast<double>(ru.ru_maxrss) / 1e6);
}

}  // namespace
