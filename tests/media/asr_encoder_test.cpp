// The speech recognition audio encoder: loading in the three naming schemes, the token
// count and windows, the scalar operations, and the forward pass against a double
// precision reference.
// ctest-labels: asan
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory_resource>
#include <random>
#include <string>
#include <vector>

#include "media/asr/encoder.h"
#include "support/audio_gen.h"
#include "support/audio_ref.h"
#include "support/child_dump.h"
#include "support/tmpdir.h"

namespace {

using media::asr::AutEncoder;
using testsupport::AudioRecipe;
using testsupport::AudioScheme;
using testsupport::GenModel;

// Counts what is still held, so that every failure and every deinit can be checked to
// give everything back.
class CountingResource : public std::pmr::memory_resource {
 public:
  // Bytes currently out, counted by requested size. It is back at zero only when each block has
  // been returned with the size it was asked for.
  std::size_t live = 0;

 private:
  void* do_allocate(std::size_t n, std::size_t a) override {
    // Allocate first: if this throws, the count has not been touched.
    void* p = std::pmr::new_delete_resource()->allocate(n, a);
    live += n;
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t a) override {
    live -= n;
    std::pmr::new_delete_resource()->deallocate(p, n, a);
  }
  // Two counters are never interchangeable, so a pmr container moved between them has to copy its
  // elements instead of taking over the buffer, and each count stays true.
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

// A loaded encoder given back on scope exit.
struct Loaded {
  CountingResource* mem = nullptr;
  AutEncoder* enc = nullptr;
  // The encoder goes back to the resource it was loaded from. Declare the CountingResource before
  // the Loaded, so that it is still alive here; a copied Loaded would pass the same encoder to
  // deinit twice.
  ~Loaded() { AutEncoder::deinit(enc, *mem); }
};

// Goes through a real file because load takes a path. The directory object ends with this call, so
// the tests use the encoder after it is gone. A failed write comes back as the error, before mem
// is used.
Result<AutEncoder*> loadModel(const GenModel& m, CountingResource& mem) {
  testsupport::TmpDir dir;
  const std::string path = dir.file("a-mmproj.gguf");
  if (auto s = m.write(path); !s) return fail(s.error());
  return AutEncoder::load(mem, path);
}

// Laid out one row per mel bin: the value of bin b at frame t is v[b * frames + t].
std::vector<float> randomMel(std::size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(128 * frames);
  for (float& x : v) x = u(rng);
  return v;
}

// The frame count is taken as given and not checked against v, which lets a test build a
// spectrogram that contradicts itself. The height stays at the default of Mel.
media::asr::Mel melOf(const std::vector<float>& v, std::size_t frames) {
  media::asr::Mel m;
  m.data.assign(v.begin(), v.end());
  m.frames = frames;
  return m;
}

TEST(AsrEncoderLoad, SchemesAndSizes) {
  struct Case {
    const char* what;
    AudioScheme scheme;
    bool extra_probe;   // also carry "a.conv2d.1.weight"
    std::uint32_t ds;
    std::uint32_t pad16;  // extra ne0 of the output map
  };
  // The output map is 16 * ds wide, so 480 gives 7680. With the extra 5 the width is 8 * 16 + 5 =
  // 133, and ds must still come out as 8.
  const Case cases[] = {
      {"audio names win over a2d", AudioScheme::Audio, true, 8, 0},
      {"a2d", AudioScheme::A2d, false, 8, 0},
      {"neither probe: a1d", AudioScheme::A1d, false, 8, 0},
      {"output map 7680 wide", AudioScheme::A2d, false, 480, 0},
      {"output map width not a multiple of 16", AudioScheme::A1d, false, 8, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioRecipe r = AudioRecipe::tiny();
    r.scheme = c.scheme;
    r.ds = c.ds;
    r.layers = 1;
    GenModel m = testsupport::generateAudio(r);
    if (c.ds > 8) {
      // Wide convolutions as zero F16 tensors: only their shapes matter here.
      const auto nm = testsupport::audioNames(c.scheme);
      // Overwrites a tensor that the generator has already made, since the lookup result is
      // dereferenced. F16 takes two bytes per element, hence 2 * n.
      auto zeros = [&](const std::string& name, std::vector<std::uint64_t> dims) {
        std::uint64_t n = 1;
        for (auto d : dims) n *= d;
        *m.tensor(name) = {name, gguf::GgmlType::F16, dims, std::vector<std::uint8_t>(2 * n, 0)};
      };
      for (int k = 0; k < 3; ++k) {
        // Dimensions run fastest first: kernel width, kernel height, input channels, output
        // channels. The first convolution reads the spectrogram as a single channel.
        zeros(nm.conv[k] + ".weight", {3, 3, k == 0 ? 1u : c.ds, c.ds});
        zeros(nm.conv[k] + ".bias", {c.ds});
      }
      // Three halvings turn 128 mel bins into 16 rows, each with ds channels.
      zeros(nm.conv_out, {16u * c.ds, 64});
    }
    // A single zero float is no usable kernel: if this name made the loader choose the a2d scheme,
    // the load would not succeed.
    if (c.extra_probe) m.tensors.push_back({"a.conv2d.1.weight", gguf::GgmlType::F32, {1}, {0, 0, 0, 0}});
    if (c.pad16) {
      const auto nm = testsupport::audioNames(c.scheme);
      auto* t = m.tensor(nm.conv_out);
      const std::size_t rows = t->dims[1], w = t->dims[0];
      std::vector<std::uint8_t> bytes;
      // Widens each row on its own, because padding only the end would shift every row after the
      // first. For 128 floats a row becomes 512 bytes of weights and 20 bytes of zeros.
      for (std::size_t i = 0; i < rows; ++i) {
        bytes.insert(bytes.end(), t->bytes.begin() + i * w * 4, t->bytes.begin() + (i + 1) * w * 4);
        bytes.insert(bytes.end(), 4 * c.pad16, 0);
      }
      t->bytes = bytes;
      t->dims[0] += c.pad16;
    }
    CountingResource mem;
    {
      auto e = loadModel(m, mem);
      ASSERT_TRUE(e.has_value()) << errName(e.error());
      Loaded l{&mem, *e};
      EXPECT_EQ(l.enc->ds, c.ds);
      EXPECT_EQ(l.enc->dm, 64u);
      EXPECT_EQ(l.enc->heads, 1u);
      EXPECT_EQ(l.enc->ffn, 128u);
      EXPECT_EQ(l.enc->out, 256u);
      EXPECT_EQ(l.enc->layers, 1u);
      // Equals 1 / sqrt(64), 64 being the width of the one head.
      EXPECT_FLOAT_EQ(l.enc->scale, 0.125f);
      // Only the first 16 * ds columns are kept, so a 133-wide map is still stored as 64 * 128
      // values.
      EXPECT_EQ(l.enc->co_w.size(), 64u * c.ds * 16);
      // The stored table is read as it is.
      const auto* pt = m.tensor("a.position_embd.weight");
      // Compares the first 13 rows, the number of tokens a full chunk of 100 frames yields.
      EXPECT_EQ(std::memcmp(l.enc->pos.data(), pt->bytes.data(), 13 * 64 * 4), 0);
    }
    // Checked outside the inner scope, once Loaded has given the encoder back.
    EXPECT_EQ(mem.live, 0u);
  }
}

TEST(AsrEncoderLoad, LayersAndComputedTable) {
  AudioRecipe r = AudioRecipe::tiny();
  r.dm = 128;
  r.layers = 7;
  r.pos_rows = 0;
  GenModel m = testsupport::generateAudio(r);
  // Layers are counted up to the first block without ln1. Blocks 0 to 4 count; block 6 is complete
  // but lies behind the gap.
  m.eraseTensor("a.blk.5.ln1.weight");
  CountingResource mem;
  {
    auto e = loadModel(m, mem);
    ASSERT_TRUE(e.has_value()) << errName(e.error());
    Loaded l{&mem, *e};
    EXPECT_EQ(l.enc->layers, 5u);
    EXPECT_EQ(l.enc->heads, 2u);
    ASSERT_EQ(l.enc->pos.size(), 800u * 128);
    // Row 0 is sin(0) in the first half of the columns and cos(0) in the second, both exact, so no
    // tolerance is needed.
    for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(l.enc->pos[i], i < 64 ? 0.0f : 1.0f) << i;
    // Row 799, column 0: sin(799); last column: cos(799 / 10000).
    EXPECT_NEAR(l.enc->pos[799 * 128], std::sin(799.0), 1e-6);
    // The 64 rates run from 1 down to 1/10000 with both ends included, so the exponent is divided
    // by 63. Dividing by 64 would give cos(0.0923) here.
    EXPECT_NEAR(l.enc->pos[799 * 128 + 127], std::cos(0.0799), 1e-6);
  }
  EXPECT_EQ(mem.live, 0u);
}

TEST(AsrEncoderLoad, Refusals) {
  struct Case {
    const char* what;
    Err want;
    // Runs before the model is generated, so the tensors still agree with each other.
    void (*edit)(AudioRecipe&);
    // Runs on the finished model, to put a single tensor at odds with the rest.
    void (*breakit)(GenModel&);
  };
  // 96 is refused because it is not a multiple of the head width 64, and 12 position rows are one
  // short of the 13 tokens in a full chunk.
  const Case cases[] = {
      {"missing ffn_down.bias in a counted layer", Err::MissingTensor, [](AudioRecipe&) {},
       [](GenModel& m) { m.eraseTensor("a.blk.1.ffn_down.bias"); }},
      {"width 96", Err::BadDimensions, [](AudioRecipe& r) { r.dm = 96; }, [](GenModel&) {}},
      {"12-row position table", Err::MissingTensor, [](AudioRecipe& r) { r.pos_rows = 12; }, [](GenModel&) {}},
      {"output map narrower than 16", Err::BadDimensions, [](AudioRecipe&) {},
       [](GenModel& m) {
         auto* t = m.tensor("a.conv_out.weight");
         // A row of 8 floats is 32 bytes, so the new shape still matches the byte count and only
         // the width is wrong.
         t->dims = {8, t->bytes.size() / 32};
       }},
      {"second convolution short", Err::MissingTensor, [](AudioRecipe&) {},
       [](GenModel& m) {
         auto* t = m.tensor("a.conv2d.2.weight");
         t->dims[3] -= 1;
         // One output channel less: 8 input channels of 9 weights at 4 bytes, 288 bytes in all.
         t->bytes.resize(t->bytes.size() - 8 * 9 * 4);
       }},
      {"no final LayerNorm", Err::MissingTensor, [](AudioRecipe&) {},
       [](GenModel& m) { m.eraseTensor("a.post_ln.weight"); }},
      {"no layer-0 ffn_up", Err::MissingTensor, [](AudioRecipe&) {},
       [](GenModel& m) { m.eraseTensor("a.blk.0.ffn_up.weight"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioRecipe r = AudioRecipe::tiny();
    c.edit(r);
    GenModel m = testsupport::generateAudio(r);
    c.breakit(m);
    CountingResource mem;
    auto e = loadModel(m, mem);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), c.want) << errName(e.error());
    // Whatever was allocated before the failure must have been released by load itself, as there
    // is no encoder to deinit.
    EXPECT_EQ(mem.live, 0u);
  }
  CountingResource mem;
  EXPECT_FALSE(AutEncoder::load(mem, "/nonexistent/a-mmproj.gguf").has_value());
  EXPECT_EQ(mem.live, 0u);
}

TEST(AsrEncoderOps, CountsWindowsAndScalars) {
  const std::pair<std::size_t, std::size_t> counts[] = {{0, 0},    {1, 1},    {8, 1},     {9, 2},    {100, 13},
                                                        {101, 14}, {150, 20}, {800, 104}, {801, 105}};
  // Each full chunk of 100 frames gives 13 tokens and the rest gives one per 8 frames, rounded up:
  // 150 is 13 + 7 = 20, and 801 is 8 * 13 + 1 = 105.
  for (auto [frames, n] : counts) EXPECT_EQ(media::asr::featOutLen(frames), n) << frames;
  // A window spans 104 tokens, eight full chunks. An exact multiple such as 208 must not add an
  // empty window at the end, and no tokens leave only the opening bound.
  EXPECT_EQ(media::asr::buildCu(250), (std::vector<std::size_t>{0, 104, 208, 250}));
  EXPECT_EQ(media::asr::buildCu(208), (std::vector<std::size_t>{0, 104, 208}));
  EXPECT_EQ(media::asr::buildCu(0), (std::vector<std::size_t>{0}));
  for (double z = -6.0; z <= 6.0; z += 0.01) EXPECT_NEAR(media::asr::erf(z), std::erf(z), 1.5e-7) << z;
  EXPECT_EQ(media::asr::gelu(0.0f), 0.0f);
  EXPECT_NEAR(media::asr::gelu(8.0f), 8.0f, 1e-6);
  EXPECT_NEAR(media::asr::gelu(-8.0f), 0.0f, 1e-6);
  // With equal inputs every deviation from the mean is zero, so the weights scale nothing and
  // exactly the bias remains. It also shows that a variance of zero does not end in 0 / 0.
  const float x[5] = {2.5f, 2.5f, 2.5f, 2.5f, 2.5f}, w[5] = {3, -1, 2, 5, 7}, b[5] = {0.5f, -1, 0, 2, 0.25f};
  float y[5];
  media::asr::ln(x, 5, w, b, y);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(y[i], b[i]);
}

// The convolution against the direct loop it stands for.
TEST(AsrEncoderOps, ConvolutionMatchesDirectSums) {
  const std::size_t cin = 3, h = 7, w = 6, cout = 70;  // 70 channels: split over the pool
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> in(cin * h * w), wt(cout * cin * 9), bias(cout);
  for (std::vector<float>* v : {&in, &wt, &bias})
    for (float& x : *v) x = u(rng);
  CountingResource mem;
  auto out = media::asr::conv2d(mem, in, cin, h, w, wt, bias, cout);
  ASSERT_TRUE(out.has_value());
  // Stride 2 with padding 1 halves and rounds up: 7 rows give 4, 6 columns give 3.
  const std::size_t ho = 4, wo = 3;
  ASSERT_EQ(out->size(), cout * ho * wo);
  for (std::size_t o = 0; o < cout; ++o)
    for (std::size_t a = 0; a < ho; ++a)
      for (std::size_t b = 0; b < wo; ++b) {
        // The comparison is exact, so the order of the float additions counts: bias first, then
        // input channel, kernel row and kernel column.
        float s = bias[o];
        for (std::size_t i = 0; i < cin; ++i)
          for (std::size_t r = 0; r < 3; ++r)
            for (std::size_t c = 0; c < 3; ++c) {
              // Signed on purpose, as the padding reaches -1: a = 0, r = 0 gives y = -1, and a =
              // 3, r = 2 gives y = 7, which is past the last row. Both are skipped.
              const long y = 2 * long(a) - 1 + long(r), x = 2 * long(b) - 1 + long(c);
              if (y >= 0 && x >= 0 && y < long(h) && x < long(w))
                s += wt[((o * cin + i) * 3 + r) * 3 + c] * in[(i * h + y) * w + x];
            }
        ASSERT_EQ((*out)[(o * ho + a) * wo + b], s) << o << " " << a << " " << b;
      }
}

TEST(AsrEncoderForward, MatchesReference) {
  struct Case {
    const char* what;
    AudioScheme scheme;
    std::uint32_t pos_rows;
    std::size_t frames;
  };
  // 250 frames are chunks of 100, 100 and 50, or 33 tokens; 150 frames give 20. Both fit in one
  // window of 104 tokens, so crossing a window is left to the next test.
  const Case cases[] = {{"three windows, stored table", AudioScheme::A2d, 800, 250},
                        {"two chunks, computed table", AudioScheme::A1d, 0, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioRecipe r = AudioRecipe::tiny();
    r.scheme = c.scheme;
    r.pos_rows = c.pos_rows;
    const GenModel m = testsupport::generateAudio(r);
    CountingResource mem;
    auto e = loadModel(m, mem);
    ASSERT_TRUE(e.has_value()) << errName(e.error());
    Loaded l{&mem, *e};
    const std::size_t frames = c.frames;
    const auto mel = randomMel(frames, 11);
    // Kept apart from mem, where the encoder itself still holds memory, so that the output can be
    // checked to drop to zero.
    CountingResource out_mem;
    {
      auto got = l.enc->encode(out_mem, melOf(mel, frames));
      ASSERT_TRUE(got.has_value());
      const auto ref = testsupport::audioRef(m, r, mel, frames);
      ASSERT_EQ(got->n, ref.n);
      ASSERT_EQ(got->out, r.out);
      ASSERT_EQ(got->data.size(), ref.data.size());
      double scale = 0;
      for (double v : ref.data) scale = std::max(scale, std::fabs(v));
      double worst = 0;
      // The error is relative, but the divisor is at least a tenth of the peak. With a peak of 2,
      // a reference of 0.001 missed by 1e-5 counts as 5e-5 and not as 1e-2.
      for (std::size_t i = 0; i < ref.data.size(); ++i)
        worst = std::max(worst, std::fabs(got->data[i] - ref.data[i]) / std::max(std::fabs(ref.data[i]), 0.1 * scale));
      EXPECT_LT(worst, 1e-4);
    }
    EXPECT_EQ(out_mem.live, 0u);
  }
}

TEST(AsrEncoderForward, ChunksWindowsAndEmptyInput) {
  AudioRecipe r = AudioRecipe::tiny();
  GenModel m = testsupport::generateAudio(r);
  CountingResource mem;
  auto e = loadModel(m, mem);
  ASSERT_TRUE(e.has_value());
  Loaded full{&mem, *e};
  // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
  // one.
  auto enc = [&](const AutEncoder& a, const std::vector<float>& mel, std::size_t frames) {
    auto got = a.encode(*std::pmr::new_delete_resource(), melOf(mel, frames));
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
  };
  // Nothing in, nothing out.
  auto none = enc(*full.enc, {}, 0);
  EXPECT_EQ(none.n, 0u);
  EXPECT_TRUE(none.data.empty());
  // A spectrogram shorter than its frame count, or of another height, is refused.
  {
    auto short_mel = melOf(randomMel(150, 2), 151);
    auto got = full.enc->encode(*std::pmr::new_delete_resource(), short_mel);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), Err::InvalidData);
    auto tall = melOf(randomMel(150, 2), 150);
    tall.n_mels = 80;
    EXPECT_FALSE(full.enc->encode(*std::pmr::new_delete_resource(), tall).has_value());
  }
  // 801 frames: the second window holds token 104 alone, so the other tokens do not reach it.
  const std::size_t F = 801, O = r.out;
  auto mel = randomMel(F, 3);
  const auto a = enc(*full.enc, mel, F);
  ASSERT_EQ(a.n, 105u);
  // Changes frames 0 to 799 in each bin and leaves frame 800, the only source of token 104.
  for (std::size_t b = 0; b < 128; ++b)
    for (std::size_t t = 0; t < 800; ++t) mel[b * F + t] *= -0.5f;
  const auto b = enc(*full.enc, mel, F);
  EXPECT_EQ(std::memcmp(a.data.data() + 104 * O, b.data.data() + 104 * O, O * 4), 0);
  // The counterpart: the change does reach token 0, so the equality of token 104 means something.
  EXPECT_NE(std::memcmp(a.data.data(), b.data.data(), O * 4), 0);

  // Without layers tokens do not mix: token 13 of 150 frames is token 0 of their last 50
  // (position row 0 again, not row 13).
  m.eraseTensor("a.blk.0.ln1.weight");
  // Without ln1 in block 0 the layer count stops at zero, which still loads.
  auto e0 = loadModel(m, mem);
  ASSERT_TRUE(e0.has_value());
  Loaded flat{&mem, *e0};
  ASSERT_EQ(flat.enc->layers, 0u);
  const auto mel150 = randomMel(150, 8);
  // Frames 100 to 149 of each bin, copied row by row because the frames of one bin lie together.
  std::vector<float> tail(128 * 50);
  for (std::size_t bin = 0; bin < 128; ++bin)
    std::memcpy(tail.data() + bin * 50, mel150.data() + bin * 150 + 100, 50 * 4);
  const auto whole = enc(*flat.enc, mel150, 150), part = enc(*flat.enc, tail, 50);
  ASSERT_EQ(whole.n, 20u);
  ASSERT_EQ(part.n, 7u);
  // Tokens 13 to 19 against 0 to 6, bit for bit. A convolution that looked back across the chunk
  // edge at frame 99 would break this too.
  EXPECT_EQ(std::memcmp(whole.data.data() + 13 * O, part.data.data(), 7 * O * 4), 0);
}

// Writes the output of a fixed input to the file named by ORV_ASR_ENC_DUMP (run by
// SameBitsForAnyThreadCount with a chosen ORV_THREADS).
TEST(AsrEncoderForward, DumpOutput) {
  const char* path = std::getenv("ORV_ASR_ENC_DUMP");
  if (!path) GTEST_SKIP() << "child-process helper";
  AudioRecipe r = AudioRecipe::tiny();
  r.dm = 128;
  r.ds = 64;  // enough output channels for the convolutions to split
  CountingResource mem;
  auto e = loadModel(testsupport::generateAudio(r), mem);
  ASSERT_TRUE(e.has_value());
  Loaded l{&mem, *e};
  const auto mel = randomMel(120, 4);
  std::ofstream out(path, std::ios::binary);
  // The second run on the same encoder shows whether one call leaves anything behind that alters
  // the next.
  for (int run = 0; run < 2; ++run) {
    auto got = l.enc->encode(mem, melOf(mel, 120));
    ASSERT_TRUE(got.has_value());
    out.write(reinterpret_cast<const char*>(got->data.data()), static_cast<std::streamsize>(got->data.size() * 4));
  }
}

TEST(AsrEncoderForward, SameBitsForAnyThreadCount) {
  const auto dumps = testsupport::childDumps("AsrEncoderForward.DumpOutput", "ORV_ASR_ENC_DUMP", {"1", "8"});
  // 120 frames give 13 + 3 = 16 tokens of 256 floats, written twice: 32768 bytes.
  ASSERT_EQ(dumps[0].size(), 2u * 16 * 256 * 4);
  EXPECT_EQ(dumps[0].substr(0, dumps[0].size() / 2), dumps[0].substr(dumps[0].size() / 2));
  EXPECT_TRUE(dumps[0] == dumps[1]);
}

}  // namespace
