// The unified media projector: the canvas size rule and padded resize, loading with its
// refusals (each closing the file and keeping nothing), image and audio soft tokens on the
// f32 path against an f64 evaluation and on the int8 path within the int8 tolerance, and
// the packs switch read at load and at every call.
// ctest-labels: asan
#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <functional>
#include <memory_resource>
#include <random>
#include <string>
#include <vector>

#include "engine/gemma4/gemma4_pack.h"
#include "engine/gemma4/media.h"
#include "kernels.h"
#include "support/env_set.h"
#include "support/gemma4_media_ref.h"
#include "support/gemma4_towers_gen.h"
#include "support/tmpdir.h"

namespace {

namespace gm = engine::gemma4_media;
using gguf::GgmlType;
using gm::Media12B;
using testsupport::EnvSet;
using testsupport::MediaProjectorRecipe;

std::pmr::memory_resource& heap() { return *std::pmr::new_delete_resource(); }

// The count includes the entries . and .. and the descriptor opendir itself uses. That surplus is
// the same in each call, so compare two counts and don't read one as a number of open files.
std::size_t openFds() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// A generated projector written to a temporary file.
struct ProjFile {
  // dir stands before path because members are initialised in declaration order and path is made
  // from it. model is kept after writing so that the reference evaluation can read the same
  // tensors.
  testsupport::TmpDir dir;
  testsupport::GenModel model;
  std::string path;
  explicit ProjFile(testsupport::GenModel m) : model(std::move(m)), path(dir.file("mmproj.gguf")) {
    EXPECT_TRUE(model.write(path).has_value());
  }
  explicit ProjFile(const MediaProjectorRecipe& r) : ProjFile(testsupport::generateMediaProjector(r)) {}
};

// Success can still carry a null pointer, for a file of another kind, so both are checked. EXPECT
// doesn't stop the caller, hence the ASSERT on the returned pointer in each test.
std::unique_ptr<Media12B> loadOk(const std::string& path) {
  auto p = Media12B::load(path);
  EXPECT_TRUE(p.has_value()) << (p ? "" : std::string(errName(p.error())));
  if (!p) return nullptr;
  EXPECT_TRUE(*p != nullptr);
  return std::move(*p);
}

// Largest |a - ref| over the largest |ref| of each token row.
double rowRelErr(std::span<const float> a, const std::vector<double>& ref, std::size_t dim) {
  EXPECT_EQ(a.size(), ref.size());
  double worst = 0;
  for (std::size_t r = 0; r * dim < ref.size() && r * dim < a.size(); ++r) {
    double scale = 0, err = 0;
    for (std::size_t i = 0; i < dim; ++i) {
      scale = std::max(scale, std::abs(ref[r * dim + i]));
      err = std::max(err, std::abs(double(a[r * dim + i]) - ref[r * dim + i]));
    }
    worst = std::max(worst, err / std::max(scale, 1e-30));
  }
  return worst;
}

bool packedTier() { return kernels::nativeTier() >= 2; }

// ---- size rule ----

TEST(MediaSize, TargetTable) {
  struct Case {
    std::size_t w, h, tw, th;
  };
  // Sides go to the nearest multiple of 48, then shrink if that area exceeds 645120. 800 x 800
  // rounds to 816 x 816 = 665856, too large although the picture itself has 640000 pixels.
  // Dividing by sqrt(640000 / 645120) gives 803.2, and rounding down to whole cells gives 768.
  const Case cases[] = {{640, 480, 624, 480},   {4000, 3000, 912, 672}, {1024, 768, 912, 672},
                        {1920, 1080, 1056, 576}, {800, 800, 768, 768},   {1, 1, 336, 336},
                        {24, 24, 336, 336},      {48, 48, 336, 336},     {224, 224, 336, 336},
                        {300, 300, 336, 336},    {304, 304, 336, 336},   {100000, 10, 80304, 48}};
  for (const Case& c : cases) {
    const gm::Size s = Media12B::targetSize(c.w, c.h);
    EXPECT_EQ(s.w, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(s.h, c.th) << c.w << "x" << c.h;
  }
  // The tall extreme: an independent f32 evaluation of the area rule.
  const float beta = std::sqrt(10.0f * 100000.0f / 645120.0f);
  const auto th = std::size_t(std::floor(100000.0f / beta / 48.0f) * 48.0f);
  const gm::Size s = Media12B::targetSize(10, 100000);
  // 10 / 1.245 is about 8, which rounds down to no cell at all, so the width is held at one cell
  // of 48, even though the area then passes 645120.
  EXPECT_EQ(s.w, 48u);
  EXPECT_EQ(s.h, th);
  EXPECT_GT(s.h, 80000u);
  EXPECT_EQ(Media12B::targetSize(0, 10).w, 0u);
}

// ---- resize ----

media::png::Image image(std::size_t w, std::size_t h, std::vector<std::uint32_t> px) {
  media::png::Image img;
  img.width = w;
  img.height = h;
  img.rgb.assign(px.begin(), px.end());
  return img;
}

// Rounding to nearest undoes the division by 255 even when the float lies a hair below the whole
// code; truncating could lose one.
int code(float v) { return int(std::lround(v * 255.0f)); }

TEST(MediaResize, TwoByTwoToThreeCornersAndTruncatedMeans) {
  // Red channel 0, 100 / 201, 255; green and blue fixed.
  const auto img = image(2, 2, {0x000000, 0x640000, 0xC90000, 0xFF0000});
  auto out = gm::resizeBilinear(heap(), img, 3, 3);
  ASSERT_TRUE(out.has_value());
  // Corners map to corners, so the middle sample lies halfway. Top: (0 + 100) / 2 = 50. Left: (0 +
  // 201) / 2 = 100.5, cut to 100. Right: 177.5, cut to 177. Centre: 556 / 4 = 139. Bottom: 228.
  // Rounding would give 101 and 178 instead.
  const int want[9] = {0, 50, 100, 100, 139, 177, 201, 228, 255};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(code((*out)[i * 3]), want[i]) << i;
    EXPECT_EQ((*out)[i * 3], float(want[i]) / 255.0f) << i;
    EXPECT_EQ((*out)[i * 3 + 1], 0.0f);
  }
}

TEST(MediaResize, SingleColumnRepeatsAndBarsSplitOddRight) {
  // One pixel wide, 2 high, into a canvas of 5 x 4: scale = 2, resampled 2 x 4, the
  // column repeated; bars of 1 left and 2 right.
  const auto img = image(1, 2, {0x102030, 0x405060});
  auto c = gm::resizePadded(heap(), img, 1, 2, 5, 4);
  ASSERT_TRUE(c.has_value());
  for (std::size_t y = 0; y < 4; ++y)
    for (std::size_t x = 0; x < 5; ++x) {
      const float* p = c->data() + (y * 5 + x) * 3;
      if (x == 0 || x >= 3) {
        EXPECT_EQ(p[0] + p[1] + p[2], 0.0f) << x << "," << y;
        continue;
      }
      // At x = 1 this compares a pixel with itself; the work is done at x = 2. A single source
      // column leaves nothing to blend, so both columns must agree.
      EXPECT_EQ(code(p[0]), code((*c)[(y * 5 + 1) * 3])) << "column repeated";
    }
  // Horizontal picture: bars on top (1) and bottom (2).
  const auto wide = image(4, 2, std::vector<std::uint32_t>(8, 0xFFFFFF));
  auto d = gm::resizePadded(heap(), wide, 4, 2, 4, 5);
  ASSERT_TRUE(d.has_value());
  for (std::size_t y = 0; y < 5; ++y) EXPECT_EQ((*d)[y * 4 * 3], (y == 1 || y == 2) ? 1.0f : 0.0f) << y;
}

TEST(MediaResize, EveryValueIsAByteOver255) {
  std::mt19937 rng(5);
  std::vector<std::uint32_t> px(37 * 23);
  for (auto& p : px) p = rng() & 0xFFFFFF;
  const auto img = image(37, 23, px);
  const gm::Size t = Media12B::targetSize(37, 23);
  auto c = gm::resizePadded(heap(), img, 37, 23, t.w, t.h);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->size(), t.w * t.h * 3);
  for (float v : *c) {
    ASSERT_EQ(v, float(code(v)) / 255.0f);
    ASSERT_GE(code(v), 0);
    ASSERT_LE(code(v), 255);
  }
}

// ---- loading ----

TEST(MediaLoad, OtherKindIsNoneAndClosed) {
  ProjFile f(testsupport::generateVisionTower(testsupport::VisionTowerRecipe::tiny()));
  // Counted after the file is written, so a difference can come from load alone. A valid file of
  // another kind is no error: load succeeds with a null pointer and must have closed the file.
  const std::size_t fds = openFds();
  auto p = Media12B::load(f.path);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, nullptr);
  EXPECT_EQ(openFds(), fds);
}

TEST(MediaLoad, PacksByWidthAndSwitch) {
  if (!packedTier()) GTEST_SKIP() << "int8 packs need kernel tier 2";
  MediaProjectorRecipe r;
  ProjFile f256(r);
  auto p = loadOk(f256.path);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->patch_pack && p->vis_pack && p->aud_pack);
  // A lower bound of one byte per weight: 6912 = 48 x 48 x 3 values per patch, 256 vision inputs,
  // and 768 for audio, its 640 inputs rounded up to a multiple of 256.
  EXPECT_GT(p->mediaPackedBytes(), 256u * (6912 + 256 + 768));
  EXPECT_EQ(p->maxCanvasSide(), 8u * 48);
  {
    // EnvSet lasts to the end of this block, so the 128-wide load below runs without the override
    // and lacks packs because of its width alone.
    EnvSet off("ORV_G4_MEDIA_PACKS", "0");
    auto q = loadOk(f256.path);
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->patch_pack || q->vis_pack || q->aud_pack);
    EXPECT_EQ(q->mediaPackedBytes(), 0u);
  }
  r.dim = 128;
  ProjFile f128(r);
  auto s = loadOk(f128.path);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->patch_pack || s->vis_pack || s->aud_pack);
}

TEST(MediaLoad, RefusalsKeepNothingAndClose) {
  using RecipeEdit = std::function<void(MediaProjectorRecipe&)>;
  using FileEdit = std::function<void(const MediaProjectorRecipe&, testsupport::GenModel&)>;
  struct Case {
    const char* what;
    RecipeEdit recipe;
    FileEdit file;
    Err want;
  };
  const Case cases[] = {
      {"dim 0", {}, [](auto&, auto& m) { m.set("clip.vision.projection_dim", testsupport::GgufValue::u32(0)); },
       Err::BadDimensions},
      {"no dim", {}, [](auto&, auto& m) { m.erase("clip.vision.projection_dim"); }, Err::MissingMetadata},
      {"aud_in 320", [](auto& r) { r.aud_in = 320; }, {}, Err::BadDimensions},
      {"audio rows of 320", [](auto& r) { r.aud_row = 320; }, {}, Err::BadDimensions},
      {"audio type unread", {},
       [](auto& r, auto& m) {
         auto* t = m.tensor("mm.a.input_projection.weight");
         t->ty = GgmlType::Q4_1;
         // Q4_1 packs 32 values into 20 bytes. The data is resized to match the new type, so the
         // file itself is well formed and the refusal comes from the type.
         t->bytes.assign(std::size_t(r.dim) * 640 / 32 * 20, 0);
       },
       Err::UnsupportedTensorType},
      {"vision rows", {},
       [](auto& r, auto& m) { m.tensor("mm.input_projection.weight")->dims = {r.dim / 2, r.dim * 2}; },
       Err::BadDimensions},
      {"patch norm", {}, [](auto&, auto& m) {
         auto* t = m.tensor("v.patch_norm.1.bias");
         t->dims = {6912 / 2};
         t->bytes.resize(6912 / 2 * 4);
       },
       Err::BadDimensions},
      {"no bias", {}, [](auto&, auto& m) { m.eraseTensor("v.patch_embd.bias"); }, Err::MissingTensor},
      {"no audio", {}, [](auto&, auto& m) { m.eraseTensor("mm.a.input_projection.weight"); }, Err::MissingTensor},
      {"no position rows", {},
       [](auto& r, auto& m) {
         auto* t = m.tensor("v.position_embd.weight");
         t->dims = {r.dim};
         t->bytes.resize(std::size_t(r.dim) * 4);
       },
       Err::BadDimensions},
  };
  for (const Case& c : cases) {
    MediaProjectorRecipe r;
    if (c.recipe) c.recipe(r);
    auto m = testsupport::generateMediaProjector(r);
    if (c.file) c.file(r, m);
    ProjFile f(std::move(m));
    const std::size_t fds = openFds();
    auto p = Media12B::load(f.path);
    ASSERT_FALSE(p.has_value()) << c.what;
    EXPECT_EQ(p.error(), c.want) << c.what;
    EXPECT_EQ(openFds(), fds) << c.what;
  }
}

TEST(MediaLoad, PackFailureReleasesEverything) {
  if (!packedTier()) GTEST_SKIP() << "int8 packs need kernel tier 2";
  ProjFile f(MediaProjectorRecipe{});
  // A failure at k = 2 comes when two packs already exist, so each round has more to release than
  // the one before.
  for (long k = 0; k < 3; ++k) {  // patch, vision, audio pack
    const std::size_t fds = openFds();
    engine::gemma4_pack::testing::failPackAt(k);
    auto p = Media12B::load(f.path);
    // Switched off before the asserts: an ASSERT that fails returns at once and would leave the
    // injected failure armed for later tests.
    engine::gemma4_pack::testing::failPackAt(-1);
    ASSERT_FALSE(p.has_value()) << k;
    EXPECT_EQ(p.error(), Err::OutOfMemory) << k;
    EXPECT_EQ(openFds(), fds) << k;
  }
}

// ---- image tokens ----

// A canvas of gw x gh cells with varied values; the cell at (1, 0) has only red set.
std::vector<float> canvas(std::size_t gw, std::size_t gh) {
  const std::size_t w = gw * 48, h = gh * 48;
  std::vector<float> c(w * h * 3);
  std::mt19937 rng(11);
  for (auto& v : c) v = float(rng() % 256) / 255.0f;
  for (std::size_t y = 0; y < 48; ++y)
    for (std::size_t x = 48; x < 96; ++x) {
      // A cell with red alone gives a wrong result if channels are swapped or mixed up in patch
      // order. Callers need gw of at least 2, since x runs to 95.
      c[(y * w + x) * 3 + 1] = 0;
      c[(y * w + x) * 3 + 2] = 0;
    }
  return c;
}

TEST(MediaImage, F32PathMatchesReferenceAndPackedWithinInt8) {
  MediaProjectorRecipe r;
  ProjFile f(r);
  auto p = loadOk(f.path);
  ASSERT_TRUE(p);
  // Three by two, so that exchanged rows and columns would show.
  const std::size_t gw = 3, gh = 2, w = gw * 48, h = gh * 48;
  const auto rgb = canvas(gw, gh);
  const auto ref = testsupport::mediaImageRef(f.model, rgb, w, h);
  ASSERT_EQ(ref.size(), gw * gh * r.dim);
  std::pmr::vector<float> f32(&heap());
  {
    EnvSet off("ORV_G4_MEDIA_PACKS", "0");  // after load: packs kept, f32 path taken
    auto t = p->imageTokens(heap(), rgb, w, h);
    ASSERT_TRUE(t.has_value());
    EXPECT_LT(rowRelErr(*t, ref, r.dim), 1e-4);
    f32 = std::move(*t);
  }
  if (!packedTier()) GTEST_SKIP() << "int8 path needs kernel tier 2";
  ASSERT_TRUE(p->patch_pack);
  auto q = p->imageTokens(heap(), rgb, w, h);
  ASSERT_TRUE(q.has_value());
  // Proves that the switch is read at each call: identical results would mean the f32 path ran
  // twice.
  EXPECT_NE(std::vector<float>(q->begin(), q->end()), std::vector<float>(f32.begin(), f32.end()));
  // int8 codes of both products: a few per cent of each token's largest value.
  EXPECT_LT(rowRelErr(*q, ref, r.dim), 0.05);
}

TEST(MediaImage, GridBeyondPositionsAndBadCanvasRefused) {
  MediaProjectorRecipe r;
  r.dim = 128;
  // Two positions per axis allow 2 x 48 = 96 pixels a side. The 144-wide canvas below needs a
  // third column and must be refused even though its height fits.
  r.pos_size = 2;
  ProjFile f(r);
  auto p = loadOk(f.path);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->maxCanvasSide(), 96u);
  const auto ok = canvas(2, 2);
  EXPECT_TRUE(p->imageTokens(heap(), ok, 96, 96).has_value());
  const auto wide = std::vector<float>(144 * 48 * 3, 0.5f);
  auto t = p->imageTokens(heap(), wide, 144, 48);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), Err::BadDimensions);
  // 90 is not a multiple of 48. The next line passes 100 floats where 96 x 96 x 3 = 27648 are
  // needed.
  EXPECT_EQ(p->imageTokens(heap(), ok, 96, 90).error(), Err::BadDimensions);
  EXPECT_EQ(p->imageTokens(heap(), std::span(ok).first(100), 96, 96).error(), Err::BadDimensions);
}

// ---- audio tokens ----

std::vector<float> samples(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> s(n);
  for (auto& v : s) v = u(rng);
  return s;
}

TEST(MediaAudio, CountsPaddingAndSilence) {
  MediaProjectorRecipe r;
  r.dim = 128;
  ProjFile f(r);
  auto p = loadOk(f.path);
  ASSERT_TRUE(p);
  // One token covers 640 samples and a started frame counts in full: 24000 / 640 = 37.5 gives 38.
  // No samples give an empty result, not an error.
  for (auto [len, n] : {std::pair<std::size_t, std::size_t>{0, 0}, {640, 1}, {641, 2}, {24000, 38}}) {
    auto t = p->audioTokens(heap(), samples(len, 3));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->size(), n * r.dim) << len;
  }
  // The second token of 641 samples: one sample and 639 zeros.
  auto s = samples(641, 9);
  auto t = p->audioTokens(heap(), s);
  ASSERT_TRUE(t.has_value());
  std::vector<float> one(640, 0.0f);
  one[0] = s[640];
  auto u = p->audioTokens(heap(), one);
  ASSERT_TRUE(u.has_value());
  // Exact equality holds because a token depends on its own 640 samples and not on the
  // neighbouring frame.
  EXPECT_TRUE(std::equal(u->begin(), u->end(), t->begin() + r.dim));
  // A silent frame stays zero.
  auto z = p->audioTokens(heap(), std::vector<float>(1280, 0.0f));
  ASSERT_TRUE(z.has_value());
  // A NaN fails here too, as it equals nothing.
  for (float v : *z) ASSERT_EQ(v, 0.0f);
}

TEST(MediaAudio, F32PathMatchesReferenceAndPackedWithinInt8) {
  for (GgmlType ty : {GgmlType::F16, GgmlType::Q8_0}) {
    MediaProjectorRecipe r;
    r.aud_type = ty;
    ProjFile f(r);
    auto p = loadOk(f.path);
    ASSERT_TRUE(p);
    // 2020 samples make four frames, the last with 100 samples and 540 zeros, so padding is
    // compared with the reference as well.
    const auto s = samples(640 * 3 + 100, 21);
    const auto ref = testsupport::mediaAudioRef(f.model, s);
    {
      EnvSet off("ORV_G4_MEDIA_PACKS", "0");
      auto t = p->audioTokens(heap(), s);
      ASSERT_TRUE(t.has_value());
      EXPECT_LT(rowRelErr(*t, ref, r.dim), 1e-4) << gguf::GgmlType_name(ty);
    }
    if (!packedTier()) {
      GTEST_SKIP() << "int8 path needs kernel tier 2";
    }
    auto q = p->audioTokens(heap(), s);
    ASSERT_TRUE(q.has_value());
    // Tighter than the 0.05 for images, as audio passes through one int8 product where an image
    // passes through two.
    EXPECT_LT(rowRelErr(*q, ref, r.dim), 0.03) << gguf::GgmlType_name(ty);
  }
}

}  // namespace
