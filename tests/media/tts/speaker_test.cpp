// The speaker encoder's network at tiny widths (eight Res2Net groups of 4 rows):
// loading the "spk_enc." tensors of a generated talker file, every stage and the whole
// embedding against the independent f64 model, the one-frame and equal-frame edge cases
// of the pooling, the Res2Net groups' inputs, the reflection padding, and failed
// allocations at every point of an embedding with nothing left allocated.
// ctest-labels: asan
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/tts/conv.h"
#include "media/tts/speaker.h"
#include "support/budget_resource.h"
#include "support/tmpdir.h"
#include "support/tts_ref.h"
#include "support/tts_talker_gen.h"
#include "tts_test_util.h"

namespace {

namespace tts = media::tts;
namespace ref = testsupport::tts_ref;
using tts_test::heap;

// One tiny talker file with the speaker tensors, loaded once for the whole program.
const tts::Speaker& tinySpeaker() {
  static const std::unique_ptr<tts::Speaker> spk = [] {
    testsupport::TmpDir dir;
    auto r = testsupport::TalkerRecipe::tiny();
    r.text_rows = 300;
    r.speaker = true;
    const std::string path = dir.file("talker.gguf");
    EXPECT_TRUE(testsupport::writeTalkerFile(r, path).has_value());
    auto s = tts::Speaker::load(heap(), path);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }();
  return *spk;
}

ref::SpeakerSizes sizesOf(const tts::Speaker& s) {
  return {s.dims.spk_channels, s.dims.spk_se, s.dims.spk_attn, s.dims.talker.dim};
}

ref::Lookup lookupOf(const tts::Speaker& s) {
  return [&s](const std::string& name) { return s.wt(name); };
}

// A frame-major spectrogram of t_n frames of log-mel-like values.
std::vector<float> spectrogram(std::size_t t_n, std::uint32_t seed) {
  std::vector<float> v(t_n * tts::kSpeakerMels);
  for (std::size_t i = 0; i < v.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    v[i] = -4.0f + 6.0f * float(seed >> 8) / float(1u << 24);
  }
  return v;
}

ref::Mat melRows(const std::vector<float>& mels, std::size_t t_n) {
  ref::Mat m(tts::kSpeakerMels, std::vector<double>(t_n));
  for (std::size_t t = 0; t < t_n; ++t)
    for (std::size_t c = 0; c < tts::kSpeakerMels; ++c) m[c][t] = mels[t * tts::kSpeakerMels + c];
  return m;
}

void expectVecClose(std::span<const float> y, const std::vector<double>& r, double rel, const std::string& what) {
  ASSERT_EQ(y.size(), r.size()) << what;
  double err = 0, big = 1e-3;
  for (std::size_t i = 0; i < r.size(); ++i) {
    err = std::max(err, std::fabs(double(y[i]) - r[i]));
    big = std::max(big, std::fabs(r[i]));
  }
  EXPECT_LE(err, rel * big) << what;
}

TEST(SpeakerLoad, KeepsEveryTensorOfTheTableAtTheFileSizes) {
  const tts::Speaker& s = tinySpeaker();
  EXPECT_EQ(s.w.size(), tts::kSpeakerTensorCount);
  EXPECT_EQ(s.dims.spk_channels, 32u);
  EXPECT_EQ(s.dims.spk_se, 8u);
  EXPECT_EQ(s.dims.spk_attn, 8u);
  EXPECT_EQ(s.dims.talker.dim, 32u);
  EXPECT_FALSE(s.missing().has_value());
  EXPECT_EQ(s.wt("spk_enc.fc.weight").size(), 32u * 6 * 32);
  EXPECT_TRUE(s.wt("talker.output_norm.weight").empty());  // other prefixes are not kept
}

// Every stage and the whole network for several lengths, one frame included.
TEST(SpeakerNet, MatchesTheF64ModelAtEveryStage) {
  const tts::Speaker& s = tinySpeaker();
  const auto wt = lookupOf(s);
  const ref::SpeakerSizes sz = sizesOf(s);
  for (std::size_t t_n : {1u, 2u, 5u, 37u}) {
    SCOPED_TRACE(t_n);
    const auto mels = spectrogram(t_n, 7 + unsigned(t_n));
    const ref::Mat mel = melRows(mels, t_n);

    auto agg = s.aggregate(heap(), mels, t_n);
    ASSERT_TRUE(agg.has_value());
    const ref::Mat ragg = ref::speakerAggregate(wt, mel, sz);
    tts_test::expectClose(*agg, ragg, 1e-4, "aggregate");

    // One block on the same input as the model's.
    const ref::Mat x0 = ref::convSameReflect(mel, s.wt("spk_enc.conv0.weight"), s.wt("spk_enc.conv0.bias"), 128,
                                             sz.channels, 5, 1, true);
    auto x0f = tts::alloc2dConst(heap(), sz.channels, t_n);
    ASSERT_TRUE(x0f.has_value());
    for (std::size_t c = 0; c < sz.channels; ++c)
      for (std::size_t t = 0; t < t_n; ++t) (*x0f)[c][t] = float(x0[c][t]);
    auto blk = s.seRes2net(heap(), *x0f, 2, 3);
    ASSERT_TRUE(blk.has_value());
    tts_test::expectClose(*blk, ref::speakerBlock(wt, tts_test::toMat(*x0f), 2, 3, sz), 1e-4, "block 2");

    auto pooled = s.asp(heap(), *agg);
    ASSERT_TRUE(pooled.has_value());
    expectVecClose(*pooled, ref::speakerAsp(wt, tts_test::toMat(*agg), sz), 1e-4, "pooling");

    auto emb = s.embed(heap(), mels, t_n);
    ASSERT_TRUE(emb.has_value());
    EXPECT_EQ(emb->size(), s.dims.talker.dim);  // whatever the length
    expectVecClose(*emb, ref::speakerEmbed(wt, mel, sz), 1e-4, "embedding");
  }
}

// Rows that do not change over time: every layer keeps them constant, so the attention
// weights are 1/T, the pooled means the rows' values and the deviations the floor's
// square root exactly; one frame is the same case with T = 1.
TEST(SpeakerNet, EqualFramesPoolToTheirValueWithTheFloorDeviation) {
  const tts::Speaker& s = tinySpeaker();
  const std::size_t agg_n = 3 * s.dims.spk_channels;
  const auto frame = spectrogram(1, 99);
  for (std::size_t t_n : {1u, 9u}) {
    SCOPED_TRACE(t_n);
    std::vector<float> mels;
    for (std::size_t t = 0; t < t_n; ++t) mels.insert(mels.end(), frame.begin(), frame.end());
    auto agg = s.aggregate(heap(), mels, t_n);
    ASSERT_TRUE(agg.has_value());
    for (std::size_t c = 0; c < agg_n; ++c)
      for (std::size_t t = 1; t < t_n; ++t) ASSERT_EQ((*agg)[c][t], (*agg)[c][0]) << c;
    auto pooled = s.asp(heap(), *agg);
    ASSERT_TRUE(pooled.has_value());
    for (std::size_t c = 0; c < agg_n; ++c) {
      EXPECT_FLOAT_EQ((*pooled)[c], (*agg)[c][0]) << c;
      EXPECT_EQ((*pooled)[agg_n + c], 1e-6f) << c;
    }
    auto emb = s.embed(heap(), mels, t_n);
    ASSERT_TRUE(emb.has_value());
    EXPECT_EQ(emb->size(), s.dims.talker.dim);
  }
  // Pooling alone with non-uniform logits still floors a constant row's deviation.
  auto x = tts::alloc2dConst(heap(), agg_n, 6);
  ASSERT_TRUE(x.has_value());
  for (std::size_t c = 0; c < agg_n; ++c)
    for (float& v : (*x)[c]) v = 0.25f * float(c % 7);
  auto pooled = s.asp(heap(), *x);
  ASSERT_TRUE(pooled.has_value());
  for (std::size_t c = 0; c < agg_n; ++c) {
    EXPECT_FLOAT_EQ((*pooled)[c], 0.25f * float(c % 7));
    EXPECT_EQ((*pooled)[agg_n + c], 1e-6f);
  }
}

// h given directly: group 1 reads only its own slice, group g >= 2 its slice plus group
// g - 1's output; group 0's slice reaches no convolution.
TEST(SpeakerNet, Res2NetGroupsSeeTheirSliceAndThePreviousOutput) {
  const tts::Speaker& s = tinySpeaker();
  const std::size_t c_n = s.dims.spk_channels, g_n = c_n / 8, t_n = 11;
  auto h = tts::alloc2dConst(heap(), c_n, t_n);
  ASSERT_TRUE(h.has_value());
  for (std::size_t c = 0; c < c_n; ++c)
    for (std::size_t t = 0; t < t_n; ++t) (*h)[c][t] = float((c * 13 + t * 7) % 17) / 8.0f - 0.5f;
  auto base = s.res2net(heap(), *h, 1, 2);
  ASSERT_TRUE(base.has_value());

  // Against the model: group 0 is h's slice, the rest the outputs.
  ref::Mat got;
  for (std::size_t r = 0; r < g_n; ++r) got.emplace_back((*h)[r].begin(), (*h)[r].end());
  for (const auto& g : *base)
    for (std::size_t r = 0; r < g.size(); ++r) got.emplace_back(g[r].begin(), g[r].end());
  const ref::Mat want = ref::speakerRes2net(lookupOf(s), tts_test::toMat(*h), 1, 2, c_n);
  ASSERT_EQ(got.size(), want.size());
  double err = 0;
  for (std::size_t r = 0; r < want.size(); ++r)
    for (std::size_t t = 0; t < t_n; ++t) err = std::max(err, std::fabs(got[r][t] - want[r][t]));
  EXPECT_LE(err, 1e-5);

  // Group 7's output is res2net 6 of (h's slice 7 + group 6's output), bit for bit.
  auto in7 = tts::alloc2dConst(heap(), g_n, t_n);
  ASSERT_TRUE(in7.has_value());
  for (std::size_t r = 0; r < g_n; ++r)
    for (std::size_t t = 0; t < t_n; ++t) (*in7)[r][t] = (*h)[7 * g_n + r][t] + (*base)[5][r][t];
  auto y7 = tts::conv1dSameReflect(heap(), *in7, s.wt("spk_enc.blk.1.res2net.6.weight"),
                                   s.wt("spk_enc.blk.1.res2net.6.bias"), g_n, g_n, 3, 2, true);
  ASSERT_TRUE(y7.has_value());
  EXPECT_TRUE(tts_test::sameBits(*y7, (*base)[6]));

  // Changing slice k changes exactly the outputs of groups max(k, 1) .. 7.
  for (std::size_t k : {0u, 1u, 4u, 7u}) {
    SCOPED_TRACE(k);
    auto h2 = tts::clone2d(heap(), *h);
    ASSERT_TRUE(h2.has_value());
    for (std::size_t r = 0; r < g_n; ++r)
      for (float& v : (*h2)[k * g_n + r]) v += 0.75f;
    auto y = s.res2net(heap(), *h2, 1, 2);
    ASSERT_TRUE(y.has_value());
    for (std::size_t g = 1; g < 8; ++g)
      EXPECT_EQ(!tts_test::sameBits((*y)[g - 1], (*base)[g - 1]), k != 0 && g >= k) << "group " << g;
  }
}

TEST(SpeakerNet, ReflectPadTable) {
  struct Case {
    std::vector<float> row;
    std::size_t p;
    std::vector<float> want;
  };
  const Case cases[] = {
      {{5}, 4, {5, 5, 5, 5, 5}},                                  // one value: repeated
      {{1, 2, 3}, 8, {3, 3, 3, 2, 1, 2, 3, 2, 1, 1, 1}},          // the far end repeats
      {{1, 2, 3, 4, 5}, 2, {2, 1, 2, 3, 4, 5, 4}},                // reflection without the edge
      {{1, 2, 3, 4, 5}, 6, {4, 3, 2, 1, 2, 3, 4, 5, 4, 3, 2}},
      {{1, 2, 3}, 3, {2, 1, 2, 3, 2}},                            // odd p: floor(p / 2) a side
  };
  for (const Case& c : cases) {
    auto x = tts::alloc2dConst(heap(), 2, c.row.size());
    ASSERT_TRUE(x.has_value());
    for (std::size_t r = 0; r < 2; ++r) std::copy(c.row.begin(), c.row.end(), (*x)[r].begin());
    auto y = tts::reflectPad(heap(), *x, c.p);
    ASSERT_TRUE(y.has_value());
    for (std::size_t r = 0; r < 2; ++r)
      EXPECT_EQ(std::vector<float>((*y)[r].begin(), (*y)[r].end()), c.want) << "p " << c.p << " row " << r;
  }
}

// Each allocation of an embedding refused in turn: OutOfMemory, nothing left allocated,
// and no result reaches the caller's resource.
TEST(SpeakerNet, FailedAllocationsLeaveNothing) {
  const tts::Speaker& s = tinySpeaker();
  const auto mels = spectrogram(4, 3);
  testsupport::FailAtResource probe;
  {
    auto ok = s.embed(heap(), mels, 4, probe);
    ASSERT_TRUE(ok.has_value());
  }
  const std::size_t n = probe.allocations();
  ASSERT_GT(n, 20u);
  for (std::size_t i = 0; i < n; i += 1 + n / 60) {
    testsupport::FailAtResource work(i);
    testsupport::BudgetResource out;
    auto r = s.embed(out, mels, 4, work);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error(), Err::OutOfMemory) << i;
    EXPECT_EQ(work.live(), 0u) << i;
    EXPECT_EQ(out.live(), 0u) << i;
  }
  EXPECT_EQ(s.embed(heap(), mels, 0).error(), Err::BadDimensions);
  EXPECT_EQ(s.embed(heap(), std::span<const float>(mels).first(127), 1).error(), Err::BadDimensions);
}

}  // namespace
