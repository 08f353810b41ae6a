// The speech codec above its decoder stack: the pre-transformer (rotary positions,
// windowed causal attention, gated feed-forward) against an independent f64 model,
// loading codec files of every stored element type, and frame decoding to clamped
// samples (lengths, causality, out-of-range ids, missing tensors, freed intermediates,
// the same bits on one thread and on the pool), all at tiny widths.
// ctest-labels: asan
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gguf.h"
#include "media/tts/array2d.h"
#include "media/tts/chunk_decode.h"
#include "media/tts/codec.h"
#include "par.h"
#include "support/budget_resource.h"
#include "support/gguf_writer.h"
#include "support/tmpdir.h"
#include "support/tts_gen.h"
#include "support/tts_ref.h"
#include "tts_test_util.h"

namespace {

namespace tts = media::tts;
namespace ref = testsupport::tts_ref;
namespace gen = testsupport::tts_gen;
using ref::Mat;

using tts_test::expectClose;
using tts_test::heap;
using tts_test::onOneThread;
using tts_test::toMat;

// Largest |y - r| against the largest |r|.
double relErr(const std::vector<double>& y, const std::vector<double>& r) {
  double err = 0.0, big = 1e-3;
  for (std::size_t i = 0; i < r.size(); ++i) {
    err = std::max(err, std::fabs(y[i] - r[i]));
    big = std::max(big, std::fabs(r[i]));
  }
  return err / big;
}
bool sameColumns(tts::RowList a, tts::RowList b, std::size_t t_n) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(a[i].data(), b[i].data(), t_n * sizeof(float)) != 0) return false;
  return true;
}
bool sameColumn(tts::RowList a, tts::RowList b, std::size_t t) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i][t], &b[i][t], sizeof(float)) != 0) return false;
  return true;
}

tts::Array2d randomArray(std::size_t c, std::size_t t, std::uint64_t seed) {
  auto a = tts::alloc2dConst(heap(), c, t);
  EXPECT_TRUE(a.has_value());
  std::uint64_t s = seed * 977 + 5;
  for (std::size_t i = 0; i < c; ++i)
    for (float& v : (*a)[i]) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      v = static_cast<float>(static_cast<std::int64_t>(s >> 40) - (1 << 23)) / float(1 << 23);
    }
  return std::move(*a);
}

// A codec at tiny widths with every tensor of the table, held in memory.
class TtsCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    codec.dims = gen::tinyCodecDims();
    store = gen::codecWeights(codec.dims, 3);
    for (const auto& [name, v] : store) bind(name);
  }
  void bind(const std::string& name) {
    codec.w.insert_or_assign(std::pmr::string(name, &codec.arena), std::span<const float>(store[name]));
  }
  void set(const std::string& name, std::vector<float> v) {
    store[name] = std::move(v);
    bind(name);
  }
  static std::string blk(std::size_t l, const char* part) {
    return "tok_dec.pre_tfm.blk." + std::to_string(l) + "." + part;
  }
  ref::Lookup lookup() {
    return [this](const std::string& n) { return codec.wt(n).value_or(std::span<const float>{}); };
  }
  ref::CodecSizes sizes() const {
    const tts::Dims& d = codec.dims;
    return {d.codebook_dim, d.codec_embd, d.codec_latent, d.pre_layers, d.pre_heads, d.dec_first};
  }
  static std::vector<tts::Frame> frames(std::size_t n, std::uint64_t seed) {
    std::vector<tts::Frame> f(n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t q = 0; q < 16; ++q) f[i][q] = (seed * 7919 + i * 131 + q * 977) % 2048;
    return f;
  }
  static std::vector<double> widen(const std::pmr::vector<float>& v) { return {v.begin(), v.end()}; }

  gen::Weights store;
  tts::Codec codec;
};

// ---- pre-transformer -----------------------------------------------------------------

TEST_F(TtsCodec, RotaryLeavesColumnZeroAndMatchesReference) {
  auto x = randomArray(128, 90, 1);
  auto before = tts::clone2d(heap(), x);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(tts::applyRopeChan(x, 2, 64, 90).has_value());
  EXPECT_TRUE(sameColumn(x, *before, 0));
  Mat r = toMat(*before);
  ref::rope(r, 2);
  expectClose(x, r, 1e-5, "rope");
  EXPECT_EQ(tts::applyRopeChan(x, 2, 32, 90).error(), Err::BadDimensions);
  EXPECT_EQ(tts::applyRopeChan(std::span(x.rows()).first(127), 2, 64, 90).error(), Err::BadDimensions);
}

TEST_F(TtsCodec, PreBlockWindowAgainstReference) {
  // 72 columns or fewer: plain causal attention; 101: column 100 sees columns 29 .. 100.
  for (const std::size_t t_n : {std::size_t(72), std::size_t(101)}) {
    auto h = randomArray(16, t_n, 2);
    Mat r = toMat(h);
    ASSERT_TRUE(codec.preBlock(heap(), h, 3, t_n).has_value());
    Mat causal = r;
    ref::preBlock(lookup(), r, 3, 2, 72);
    ref::preBlock(lookup(), causal, 3, 2, 1u << 20);
    expectClose(h, r, 1e-4, "preBlock");
    if (t_n == 72) expectClose(h, causal, 1e-4, "plain causal");
    if (t_n == 101) {
      std::vector<double> last, last_causal;
      for (std::size_t c = 0; c < 16; ++c) {
        last.push_back(r[c][100]);
        last_causal.push_back(causal[c][100]);
      }
      EXPECT_GT(relErr(last, last_causal), 1e-3);  // the window matters here
    }
  }
  auto h = randomArray(16, 101, 4);
  auto base = tts::clone2d(heap(), h);
  ASSERT_TRUE(base && codec.preBlock(heap(), *base, 0, 101).has_value());
  for (const std::size_t col : {std::size_t(28), std::size_t(29)}) {
    auto changed = tts::clone2d(heap(), h);
    ASSERT_TRUE(changed.has_value());
    for (std::size_t c = 0; c < 16; ++c) (*changed)[c][col] += 0.5f;
    ASSERT_TRUE(codec.preBlock(heap(), *changed, 0, 101).has_value());
    EXPECT_EQ(sameColumn(*changed, *base, 100), col == 28) << "column " << col;
  }
}

TEST_F(TtsCodec, PreBlockColumnZeroAttendsToItself) {
  // With the feed-forward branch off and unit attention scales, column 0 gains the
  // output map of its own value vector.
  set(blk(1, "ffn_scale"), std::vector<float>(16, 0.0f));
  set(blk(1, "attn_scale"), std::vector<float>(16, 1.0f));
  auto h = randomArray(16, 5, 5);
  Mat x0 = toMat(h);
  ASSERT_TRUE(codec.preBlock(heap(), h, 1, 5).has_value());
  for (auto& row : x0) row.resize(1);
  Mat n = x0;
  ref::rmsNorm(n, store[blk(1, "attn_norm.weight")]);
  const Mat o = ref::linChan(ref::linChan(n, store[blk(1, "attn_v.weight")], {}, 128),
                             store[blk(1, "attn_output.weight")], {}, 16);
  std::vector<double> got, want;
  for (std::size_t c = 0; c < 16; ++c) {
    got.push_back(h[c][0]);
    want.push_back(x0[c][0] + o[c][0]);
  }
  EXPECT_LT(relErr(got, want), 1e-5);
}

TEST_F(TtsCodec, PreTransformerReferenceCausalityAndZeroScales) {
  auto x = randomArray(32, 100, 6);
  testsupport::BudgetResource res;
  auto y = codec.preTransformer(res, x, 100);
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(res.live(), 32 * (sizeof(std::span<float>) + 100 * sizeof(float)));  // only the output
  expectClose(*y, ref::preTransformer(lookup(), toMat(x), 8, 2), 1e-4, "preTransformer");
  // The first 75 columns alone give the same first 75 output columns, bit for bit.
  auto y75 = codec.preTransformer(heap(), x, 75);
  ASSERT_TRUE(y75.has_value());
  EXPECT_TRUE(sameColumns(*y75, *y, 75));
  // Every layer scale 0: the output projection of the RMS-normed input projection.
  for (std::size_t l = 0; l < 8; ++l)
    for (const char* part : {"attn_scale", "ffn_scale"}) set(blk(l, part), std::vector<float>(16, 0.0f));
  auto z = codec.preTransformer(heap(), x, 100);
  ASSERT_TRUE(z.has_value());
  Mat h = ref::linChan(toMat(x), store["tok_dec.pre_tfm.input_proj.weight"], store["tok_dec.pre_tfm.input_proj.bias"], 16);
  ref::rmsNorm(h, store["tok_dec.pre_tfm.norm.weight"]);
  expectClose(*z, ref::linChan(h, store["tok_dec.pre_tfm.output_proj.weight"], store["tok_dec.pre_tfm.output_proj.bias"], 32),
              1e-5, "zero scales");
  // A short tensor is found before any work.
  store[blk(7, "ffn_down.weight")].pop_back();
  bind(blk(7, "ffn_down.weight"));
  testsupport::BudgetResource none;
  EXPECT_EQ(codec.preTransformer(none, x, 100).error(), Err::MissingTensor);
  EXPECT_EQ(none.peak(), 0u);
}

// ---- decoding ------------------------------------------------------------------------

TEST_F(TtsCodec, DecodeLengthsReferenceAndCausality) {
  const auto f7 = frames(7, 1);
  testsupport::BudgetResource out, work;
  std::string why;
  auto s7 = codec.decode(out, f7, &why, work);
  ASSERT_TRUE(s7.has_value()) << why;
  ASSERT_EQ(s7->size(), 1920u * 7);
  EXPECT_EQ(work.live(), 0u);
  EXPECT_EQ(out.live(), 1920u * 7 * sizeof(float));
  std::vector<std::vector<std::uint64_t>> rf;
  for (const auto& f : f7) rf.emplace_back(f.begin(), f.end());
  const auto r = ref::decode(lookup(), rf, sizes());
  EXPECT_LT(relErr(widen(*s7), r), 1e-4);
  for (float v : *s7) ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
  for (const std::size_t n : {std::size_t(1), std::size_t(2), std::size_t(6)}) {
    auto s = codec.decode(heap(), std::span(f7).first(n));
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->size(), 1920u * n);
    EXPECT_EQ(std::memcmp(s->data(), s7->data(), s->size() * sizeof(float)), 0) << n;
  }
  // One thread gives the same bits as the pool.
  const auto one = onOneThread([&] { return codec.decode(heap(), f7); });
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(std::memcmp(one->data(), s7->data(), s7->size() * sizeof(float)), 0);
}

// Chunk after chunk, as the frames arrive, decoding gives the whole decode's bits: chunks
// of one frame, chunks that do not divide the length, a first chunk shorter than every
// reach back (the first convolution's, the pre-transformer's window, the upsampling
// blocks' and the decoder stack's), and chunks longer than the window.
TEST_F(TtsCodec, ChunkedDecodeGivesTheWholeDecodesBits) {
  static_assert(tts::kDecReach == 20 && tts::kChunkPreTail == 10);
  const auto all = frames(90, 4);
  auto whole = codec.decode(heap(), all);
  ASSERT_TRUE(whole.has_value());
  const std::vector<std::vector<std::size_t>> plans = {
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3},  // one frame at a time, past every reach
      {3, 7, 11, 2, 9, 5, 80},                        // uneven, past the attention window
      {2, 88},                                        // shorter than every reach, then the rest
      {90},                                           // all at once
      {75, 1, 14},                                    // the window full, then one frame
  };
  for (const auto& plan : plans) {
    testsupport::BudgetResource out, work;
    tts::ChunkDecoder dec(codec, out, work);
    std::size_t end = 0;
    std::string trace;
    for (const std::size_t n : plan) {
      end = std::min(end + n, all.size());
      trace += std::to_string(n) + " ";
      std::string why;
      ASSERT_TRUE(dec.decodeMore(std::span(all).first(end), &why).has_value()) << trace << why;
      ASSERT_EQ(dec.decoded(), end);
      ASSERT_EQ(dec.samples().size(), 1920 * end);
      // Every chunk's samples are final when it returns.
      ASSERT_EQ(std::memcmp(dec.samples().data(), whole->data(), 1920 * end * sizeof(float)), 0) << trace;
    }
    // Nothing new: nothing happens.
    ASSERT_TRUE(dec.decodeMore(std::span(all).first(end)).has_value());
    EXPECT_EQ(dec.samples().size(), 1920 * end);
    // What a chunk made is freed before it returns; only the layers' keys and values and
    // the last frames' pre-transformer output stay for the next chunk.
    const tts::Dims& d = codec.dims;
    const std::size_t kept_rows = d.pre_layers * 2 * d.pre_heads * 64 + d.codec_latent;
    const std::size_t kept_floats =
        d.pre_layers * 2 * d.pre_heads * 64 * std::min<std::size_t>(end, 71) + d.codec_latent * std::min<std::size_t>(end, 10);
    EXPECT_EQ(work.live(), kept_floats * sizeof(float) + kept_rows * sizeof(std::span<float>)) << trace;
  }
  // The same with the frames of a shorter utterance: its whole decode, chunk by chunk.
  for (const std::size_t t_n : {std::size_t(1), std::size_t(4), std::size_t(13)}) {
    auto w = codec.decode(heap(), std::span(all).first(t_n));
    ASSERT_TRUE(w.has_value());
    tts::ChunkDecoder dec(codec, heap());
    for (std::size_t e = 1; e <= t_n; e += 3)
      ASSERT_TRUE(dec.decodeMore(std::span(all).first(e)).has_value());
    ASSERT_TRUE(dec.decodeMore(std::span(all).first(t_n)).has_value());
    ASSERT_EQ(dec.samples().size(), w->size());
    EXPECT_EQ(std::memcmp(dec.samples().data(), w->data(), w->size() * sizeof(float)), 0) << t_n;
  }
}

TEST_F(TtsCodec, ChunkedDecodeFailures) {
  const auto f = frames(6, 5);
  // A missing tensor: found by the first chunk, before any work, with decode's text.
  const std::string name = "tok_dec.dec.6.conv.bias";
  const auto saved = store[name];
  set(name, {});
  {
    testsupport::BudgetResource out, work;
    tts::ChunkDecoder dec(codec, out, work);
    std::string why;
    EXPECT_EQ(dec.decodeMore(f, &why).error(), Err::Failed);
    EXPECT_EQ(why, "missing " + name);
    EXPECT_EQ(out.peak() + work.peak(), 0u);
  }
  set(name, saved);
  // The client gone: ClientLeft, and nothing decoded.
  {
    tts::ChunkDecoder dec(codec, heap());
    int asked = 0;
    ASSERT_TRUE(dec.decodeMore(std::span(f).first(2)).has_value());
    EXPECT_EQ(dec.decodeMore(f, nullptr, [&] { return ++asked < 3; }).error(), Err::ClientLeft);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(dec.samples().size(), 1920u * 2);
  }
  // A refused intermediate: OutOfMemory, every byte of the chunk back.
  for (const std::size_t budget : {std::size_t(4000), std::size_t(60000), std::size_t(400000)}) {
    testsupport::BudgetResource tight(budget);
    {
      tts::ChunkDecoder dec(codec, heap(), tight);
      EXPECT_EQ(dec.decodeMore(f).error(), Err::OutOfMemory) << budget;
    }
    EXPECT_EQ(tight.live(), 0u);
  }
}

TEST_F(TtsCodec, DecodeIdsBeyondTheCodebookAndClamp) {
  std::vector<tts::Frame> zero(3), big(3);
  for (auto& f : big)
    for (std::size_t q = 0; q < 16; ++q) f[q] = q % 2 ? 2048 : ~std::uint64_t(0) - q;
  auto a = codec.decode(heap(), zero), b = codec.decode(heap(), big);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::memcmp(a->data(), b->data(), a->size() * sizeof(float)), 0);
  set("tok_dec.dec.6.conv.weight", std::vector<float>(store["tok_dec.dec.6.conv.weight"].size(), 0.0f));
  for (const float bias : {3.5f, -7.0f}) {
    set("tok_dec.dec.6.conv.bias", {bias});
    auto s = codec.decode(heap(), zero);
    ASSERT_TRUE(s.has_value());
    for (float v : *s) ASSERT_EQ(v, bias > 0 ? 1.0f : -1.0f);
  }
}

TEST_F(TtsCodec, DecodeMissingTensorAndOutOfMemory) {
  const auto f = frames(2, 2);
  const std::string name = "tok_dec.dec.6.conv.bias";
  const auto saved = store[name];
  for (const bool absent : {true, false}) {
    if (absent)
      codec.w.erase(codec.w.find(std::string_view(name)));
    else
      set(name, {});
    testsupport::BudgetResource out, work;
    std::string why;
    auto s = codec.decode(out, f, &why, work);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Err::Failed);
    EXPECT_EQ(why, "missing " + name);
    EXPECT_EQ(out.peak() + work.peak(), 0u);
  }
  set(name, saved);
  // A refused intermediate anywhere: OutOfMemory and every byte back.
  for (const std::size_t budget : {std::size_t(4000), std::size_t(60000), std::size_t(400000)}) {
    testsupport::BudgetResource tight(budget);
    EXPECT_EQ(codec.decode(heap(), f, nullptr, tight).error(), Err::OutOfMemory) << budget;
    EXPECT_EQ(tight.live(), 0u);
  }
  testsupport::BudgetResource small_out(1000);
  EXPECT_EQ(codec.decode(small_out, f).error(), Err::OutOfMemory);
  EXPECT_EQ(small_out.live(), 0u);
}

// ---- loading -------------------------------------------------------------------------

bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}

TEST(TtsCodecLoad, StoredTypesAsF32AndOtherPrefixesIgnored) {
  testsupport::TmpDir dir;
  const tts::Dims d = gen::tinyCodecDims();
  gen::CodecFile f{d, gen::codecWeights(d, 7)};
  f.weights["spk_enc.blk.0.weight"] = std::vector<float>(64, 0.25f);
  std::map<std::string, std::size_t> rows;
  tts::codecTensors(d, [&](std::string_view n, std::size_t, std::size_t row) {
    rows[std::string(n)] = row;
    return true;
  });
  for (const gguf::GgmlType type : {gguf::GgmlType::F16, gguf::GgmlType::BF16, gguf::GgmlType::Q8_0}) {
    f.type = type;
    const std::string path = dir.file("codec.gguf");
    ASSERT_TRUE(gen::writeCodecFile(path, f).has_value());
    auto c = tts::Codec::load(heap(), path);
    ASSERT_TRUE(c.has_value()) << errName(c.error());
    EXPECT_FALSE(mapped(path));
    EXPECT_EQ((*c)->w.size(), tts::kCodecTensorCount);
    EXPECT_FALSE((*c)->wt("spk_enc.blk.0.weight").has_value());
    EXPECT_EQ((*c)->dims.pre_heads, d.pre_heads);
    EXPECT_EQ((*c)->dims.dec_first, d.dec_first);
    EXPECT_FALSE((*c)->missing().has_value());
    std::size_t converted = 0;
    for (const auto& [name, row] : rows) {
      const auto want = gen::storedValues(type, f.weights[name], row);
      const auto got = (*c)->wt(name);
      ASSERT_TRUE(got && got->size() == want.size()) << name;
      ASSERT_EQ(std::memcmp(got->data(), want.data(), want.size() * sizeof(float)), 0) << name;
      converted += want != f.weights[name];
    }
    // The stored type really rounded the tensors it can hold (Q8_0: rows of whole blocks).
    EXPECT_GE(converted, type == gguf::GgmlType::Q8_0 ? 30u : 240u) << converted;
    tts::Codec::deinit(*c, heap());
  }
}

TEST(TtsCodecLoad, EmptyMapUnsupportedTypeMissingFileAndFailures) {
  testsupport::TmpDir dir;
  // Only other prefixes: an empty map, which decoding refuses by the first name.
  gen::CodecFile other{gen::tinyCodecDims(), {{"spk_enc.conv.weight", std::vector<float>(32, 1.0f)}}};
  ASSERT_TRUE(gen::writeCodecFile(dir.file("other.gguf"), other).has_value());
  auto c = tts::Codec::load(heap(), dir.file("other.gguf"));
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE((*c)->w.empty());
  std::string why;
  const std::vector<tts::Frame> one(1);
  EXPECT_EQ((*c)->decode(heap(), one, &why).error(), Err::Failed);
  EXPECT_EQ(why, "missing tok_dec.vq_first.0.codebook");
  tts::Codec::deinit(*c, heap());

  // A tensor the converter does not handle refuses the file; nothing stays allocated.
  testsupport::GgufWriter w;
  w.add_tensor_f32("tok_dec.pre_conv.bias", {4}, std::vector<float>(4, 1.0f));
  w.add_tensor_zeros("tok_dec.vq_first.0.codebook", gguf::GgmlType::Q4_1, {32, 2});
  ASSERT_TRUE(w.write_file(dir.file("q41.gguf")).has_value());
  testsupport::BudgetResource res;
  EXPECT_EQ(tts::Codec::load(res, dir.file("q41.gguf")).error(), Err::UnsupportedTensorType);
  EXPECT_EQ(res.live(), 0u);
  EXPECT_FALSE(mapped(dir.file("q41.gguf")));

  // A stated size of 0 or beyond 65536 is refused.
  for (const std::size_t bad : {std::size_t(0), std::size_t(1) << 20}) {
    gen::CodecFile sizes{gen::tinyCodecDims(), {}};
    sizes.dims.pre_heads = bad;
    ASSERT_TRUE(gen::writeCodecFile(dir.file("sizes.gguf"), sizes).has_value());
    EXPECT_EQ(tts::Codec::load(heap(), dir.file("sizes.gguf")).error(), Err::BadDimensions) << bad;
  }

  const std::string gone = dir.file("absent.gguf");
  EXPECT_EQ(tts::Codec::load(heap(), gone).error(), gguf::ModelFile::open(gone).error());

  // Any refused allocation while loading: OutOfMemory, every byte back.
  gen::CodecFile small{gen::tinyCodecDims(), gen::codecWeights(gen::tinyCodecDims(), 8)};
  ASSERT_TRUE(gen::writeCodecFile(dir.file("small.gguf"), small).has_value());
  for (const std::size_t budget : {std::size_t(16), std::size_t(5000), std::size_t(600000)}) {
    testsupport::BudgetResource tight(budget);
    EXPECT_EQ(tts::Codec::load(tight, dir.file("small.gguf")).error(), Err::OutOfMemory) << budget;
    EXPECT_EQ(tight.live(), 0u);
  }
}

}  // namespace
