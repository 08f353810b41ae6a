// Speech frame generation on tiny generated talkers: the code sampler against a
// double-precision evaluation, the prompt rows, the repetition penalty and the mask
// seen on the head's logits, the end code, the frame limit and the cache it fills,
// refused id lists, failed allocations leaving nothing behind, and the WAV writer.
// ctest-labels: asan
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "engine/javarandom.h"
#include "engine/quant.h"
#include "media/tts/sampler.h"
#include "media/tts/talker.h"
#include "media/tts/wav.h"
#include "par.h"
#include "support/budget_resource.h"
#include "support/tmpdir.h"
#include "support/tts_talker_gen.h"

namespace {

namespace tts = media::tts;
using engine::javarandom::JavaRandom;

std::pmr::memory_resource& heap() { return *std::pmr::new_delete_resource(); }

// One pool thread: the steps' products at these widths cost less than handing them out
// (their results do not depend on the thread count; the talker's own tests show that).
struct FramesOneThread : ::testing::Environment {
  void SetUp() override {
    setenv("ORV_THREADS", "1", 0);
    par::testing::resetThreadCount();
  }
};
const auto* const kFramesOneThread = ::testing::AddGlobalTestEnvironment(new FramesOneThread);

// ---- the sampler ------------------------------------------------------------------------

// The draw evaluated in double precision from its description: f32 temperature, stable
// descending order, k = min(n, 50), softmax, the top-p 1.0 walk, r = u * psum.
std::size_t refSample(const std::vector<float>& logits, double u) {
  const std::size_t n = logits.size();
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = logits[i] / 0.9f;
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return v[a] != v[b] ? v[a] > v[b] : a < b; });
  const std::size_t k = std::min<std::size_t>(n, 50);
  std::vector<double> p(k);
  double sum = 0;
  for (std::size_t j = 0; j < k; ++j) sum += p[j] = std::exp(double(v[idx[j]] - v[idx[0]]));
  for (double& x : p) x /= sum;
  std::size_t cut = k;
  double run = 0;
  for (std::size_t j = 0; j < k; ++j)
    if ((run += p[j]) >= 1.0) {
      cut = j + 1;
      break;
    }
  double psum = 0;
  for (std::size_t j = 0; j < cut; ++j) psum += p[j];
  const double r = u * psum;
  double acc = 0;
  for (std::size_t j = 0; j < cut; ++j)
    if ((acc += p[j]) >= r) return idx[j];
  return idx[cut - 1];
}

TEST(TtsSampler, GeneratorSeededZero) {
  auto rng = JavaRandom::init(0);
  EXPECT_EQ(rng.nextDouble(), 0.730967787376657);
}

TEST(TtsSampler, MatchesDoubleEvaluation) {
  std::uint64_t s = 99;
  const auto uni = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return float(std::int64_t(s >> 40) - (1 << 23)) / float(1 << 23);
  };
  struct Case {
    const char* name;
    std::vector<float> logits;
    std::size_t below;  // every draw is an index under this
  };
  std::vector<Case> cases;
  {
    std::vector<float> wide(3072);
    for (float& x : wide) x = 4.0f * uni();
    cases.push_back({"3072 spread logits", wide, 3072});
    std::vector<float> masked = wide;
    std::fill(masked.begin() + 2048, masked.end(), -std::numeric_limits<float>::infinity());
    masked[2150] = 1.5f;
    cases.push_back({"masked tail", masked, 3072});
    cases.push_back({"equal values: the 50 lowest indices", std::vector<float>(300, 0.25f), 50});
    cases.push_back({"seven values: k = 7", {0.1f, -2.0f, 0.7f, 0.7f, 3.0f, -0.5f, 1.0f}, 7});
    cases.push_back({"one value", {5.0f}, 1});
    std::vector<float> peaked(2048, -3.0f);
    peaked[17] = 40.0f;
    cases.push_back({"one dominant value", peaked, 18});
  }
  for (const Case& c : cases) {
    auto rng = JavaRandom::init(0);
    for (int draw = 0; draw < 60; ++draw) {
      JavaRandom peek = rng;
      const double u = peek.nextDouble();
      auto got = tts::sample(heap(), c.logits, rng);
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, refSample(c.logits, u)) << c.name << " draw " << draw;
      EXPECT_LT(*got, c.below) << c.name;
      EXPECT_EQ(rng.seed, peek.seed) << c.name << ": one nextDouble per draw";
    }
  }
  // Equal values keep ascending index order: a draw just above 0 takes index 0, one just
  // below 1 the 50th index.
  const std::vector<float> flat(80, 1.0f);
  EXPECT_EQ(refSample(flat, 1e-9), 0u);
  EXPECT_EQ(refSample(flat, 1.0 - 1e-9), 49u);
}

// ---- frame generation ----------------------------------------------------------------

// One tiny talker file for the whole program (its text embedding keeps the 151674 rows
// that the fixed ids reach, stored as Q8_0 to stay small).
class TtsFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TmpDir;
    auto r = testsupport::TalkerRecipe::tiny();
    r.embd_type = gguf::GgmlType::Q8_0;
    ASSERT_TRUE(testsupport::writeTalkerFile(r, dir_->file("talker.gguf")).has_value());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    auto t = tts::Talker::load(heap(), dir_->file("talker.gguf"));
    ASSERT_TRUE(t.has_value()) << errName(t.error());
    talker = std::move(*t);
    head = std::vector<std::uint16_t>(talker->codec_head.begin(), talker->codec_head.end());
  }
  // The codec head replaced by one that is zero except row 2150.
  void zeroHeadExceptEnd(std::size_t i, float v) {
    head.assign(head.size(), 0);
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    head[tts::kCodecEnd * talker->dims.talker.dim + i] = static_cast<std::uint16_t>(bits >> 16);
    talker->codec_head = head;
  }
  Result<std::pmr::vector<tts::Frame>> run(std::span<const std::uint32_t> ids, std::size_t header, std::size_t text,
                                           std::optional<std::span<const float>> spk, tts::FrameTrace* trace,
                                           std::size_t max_frames = tts::kMaxFrames) {
    return talker->generateFrames(heap(), ids, header, text, spk, trace, max_frames);
  }
  std::vector<float> speakerRow() const {
    std::vector<float> v(talker->dims.talker.dim);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * float(std::sin(0.7 * double(i)));
    return v;
  }

  static testsupport::TmpDir* dir_;
  tts::TalkerPtr talker{nullptr, tts::TalkerDeleter{&heap()}};
  std::vector<std::uint16_t> head;
};
testsupport::TmpDir* TtsFrames::dir_ = nullptr;

// Header 3, text, trailer 5, as the synthesis operation lays them out.
std::vector<std::uint32_t> promptIds(std::size_t text) {
  std::vector<std::uint32_t> ids = {151644, 97, 10};
  for (std::size_t i = 0; i < text; ++i) ids.push_back(static_cast<std::uint32_t>(100 + 3 * i));
  for (std::uint32_t t : {151645u, 10u, 151644u, 97u, 10u}) ids.push_back(t);
  return ids;
}

TEST_F(TtsFrames, SameInputSameFramesAndValidCodes) {
  const auto ids = promptIds(4);
  const auto spk = speakerRow();
  auto a = run(ids, 3, 4, std::nullopt, nullptr, 24);
  auto b = run(ids, 3, 4, std::nullopt, nullptr, 24);
  auto c = run(ids, 3, 4, std::span<const float>(spk), nullptr, 24);
  ASSERT_TRUE(a && b && c);
  ASSERT_FALSE(a->empty());
  EXPECT_TRUE(std::equal(a->begin(), a->end(), b->begin(), b->end()));
  EXPECT_FALSE(std::equal(a->begin(), a->end(), c->begin(), c->end())) << "the speaker row changes the frames";
  for (const auto* list : {&*a, &*c})
    for (const tts::Frame& f : *list)
      for (std::uint64_t code : f) EXPECT_LT(code, 2048u);
}

TEST_F(TtsFrames, PromptRows) {
  const auto spk = speakerRow();
  struct Case {
    std::size_t text;
    bool speaker;
    std::size_t rows;
  };
  for (const Case& c : {Case{0, false, 9}, Case{0, true, 10}, Case{5, false, 14}, Case{5, true, 15}}) {
    const auto ids = promptIds(c.text);
    tts::FrameTrace trace;
    auto f = run(ids, 3, c.text, c.speaker ? std::optional<std::span<const float>>(spk) : std::nullopt, &trace, 1);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(trace.prompt_rows, c.rows) << c.text << " text ids, speaker " << c.speaker;
    EXPECT_EQ(trace.cache_rows, c.rows + 1 + 2);
  }
  // The caller's header length places the text: a longer header moves a row over.
  const auto ids = promptIds(2);
  tts::FrameTrace trace;
  ASSERT_TRUE(run(ids, 4, 1, std::nullopt, &trace, 1).has_value());
  EXPECT_EQ(trace.prompt_rows, 4u + 1 + 6);
}

TEST_F(TtsFrames, PenaltyAndMaskOnAWorkingCopy) {
  // Every head row a multiple of one row: each frame's best 50 codes are the same ones,
  // so codes come again and are penalised more than once.
  const std::size_t td = talker->dims.talker.dim;
  for (std::size_t c = 0; c < 3072; ++c)
    for (std::size_t i = 0; i < td; ++i) {
      const float v = engine::quant::bf16ToF32(head[i]) * (1.0f + float(c % 2048) / 512.0f);
      std::uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      head[c * td + i] = static_cast<std::uint16_t>(bits >> 16);
    }
  talker->codec_head = head;
  const auto ids = promptIds(3);
  tts::FrameTrace trace;
  std::size_t calls = 0, repeats = 0;
  trace.on_logits = [&](std::span<const float> logits, std::span<const float> v, std::span<const std::uint32_t> hist) {
    ++calls;
    std::map<std::uint32_t, int> seen;
    for (std::uint32_t c : hist) ++seen[c];
    for (const auto& [c, k] : seen) repeats += k > 1;
    for (std::size_t c = 0; c < 2048; ++c) {
      float want = logits[c];
      const auto it = seen.find(static_cast<std::uint32_t>(c));
      for (int i = 0; it != seen.end() && i < it->second; ++i) want = want > 0 ? want / 1.05f : want * 1.05f;
      ASSERT_EQ(v[c], want) << "code " << c << " seen " << (it == seen.end() ? 0 : it->second) << " times";
      if (it != seen.end() && logits[c] != 0.0f) {
        ASSERT_NE(v[c], logits[c]) << "the head's logits were penalised";
      }
    }
    for (std::size_t c = 2048; c < 3072; ++c) {
      if (c == tts::kCodecEnd)
        ASSERT_EQ(v[c], logits[c]);
      else
        ASSERT_EQ(v[c], -std::numeric_limits<float>::infinity()) << c;
    }
  };
  auto f = run(ids, 3, 3, std::nullopt, &trace, 48);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(calls, f->size() + (f->size() < 48 ? 1 : 0));
  EXPECT_GT(repeats, 0u) << "no code came twice: the penalty was not exercised more than once";
}

TEST_F(TtsFrames, EndCodeFirstGivesNoFrames) {
  // Row 2150 of the head reads one element of the talker's output; its sign on the
  // first frame decides the scale that makes the end code win.
  const auto ids = promptIds(2);
  zeroHeadExceptEnd(0, 1.0f);
  float first = 0;
  tts::FrameTrace probe;
  probe.on_logits = [&](std::span<const float> l, std::span<const float>, std::span<const std::uint32_t> h) {
    if (h.empty()) first = l[tts::kCodecEnd];
  };
  ASSERT_TRUE(run(ids, 3, 2, std::nullopt, &probe, 1).has_value());
  ASSERT_NE(first, 0.0f);
  zeroHeadExceptEnd(0, first > 0 ? 4096.0f : -4096.0f);
  tts::FrameTrace trace;
  auto f = run(ids, 3, 2, std::nullopt, &trace);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->empty());
  EXPECT_EQ(trace.positions, trace.prompt_rows) << "no talker step after the prompt";
}

TEST_F(TtsFrames, NeverEndingStopsAt512Frames) {
  // A zero head ties every code at 0: the 50 lowest codes are the candidates, never 2150.
  const auto ids = promptIds(1);
  zeroHeadExceptEnd(0, 0.0f);
  tts::FrameTrace trace;
  auto f = run(ids, 3, 1, std::nullopt, &trace);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->size(), 512u);
  EXPECT_EQ(trace.prompt_rows, 10u);
  EXPECT_EQ(trace.cache_rows, 10u + 514);
  EXPECT_EQ(trace.positions, 10u + 512);
  for (const tts::Frame& fr : *f) EXPECT_LT(fr[0], 50u);
}

TEST_F(TtsFrames, RefusedIdLists) {
  const auto ids = promptIds(0);  // 8 ids
  struct Case {
    const char* name;
    std::size_t n, header, text;
    std::size_t speaker;  // speaker row width, 0 for none
  };
  const std::size_t td = talker->dims.talker.dim;
  const Case cases[] = {
      {"seven ids", 7, 3, 0, 0},
      {"header beyond the ids", 8, 9, 0, 0},
      {"text beyond the ids", 8, 3, 6, 0},
      {"short speaker row", 8, 3, 0, td - 1},
  };
  std::vector<float> spk(td, 0.1f);
  for (const Case& c : cases) {
    auto f = run(std::span(ids).first(c.n), c.header, c.text,
                 c.speaker ? std::optional<std::span<const float>>(std::span(spk).first(c.speaker)) : std::nullopt,
                 nullptr, 1);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error(), Err::InvalidData) << c.name;
  }
  // A text id beyond the text embedding.
  auto bad = promptIds(1);
  bad[3] = 151674;
  auto f = run(bad, 3, 1, std::nullopt, nullptr, 1);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), Err::InvalidData);
}

TEST_F(TtsFrames, FailedAllocationLeavesNothing) {
  const auto ids = promptIds(2);
  std::size_t total = 0;
  {
    testsupport::BudgetResource count;
    ASSERT_TRUE(talker->generateFrames(count, ids, 3, 2, std::nullopt, nullptr, 3).has_value());
    total = count.peak();
  }
  for (std::size_t budget : {std::size_t{0}, std::size_t{4096}, total / 3, total / 2, total - 1}) {
    testsupport::BudgetResource mr(budget);
    auto f = talker->generateFrames(mr, ids, 3, 2, std::nullopt, nullptr, 3);
    ASSERT_FALSE(f.has_value()) << budget;
    EXPECT_EQ(f.error(), Err::OutOfMemory) << budget;
    EXPECT_EQ(mr.live(), 0u) << budget;
  }
}

// ---- the WAV writer -----------------------------------------------------------------------

std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::int16_t le16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | p[1] << 8); }

TEST(TtsWav, HeaderAndSamples) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{1.0f, 32767},  {-1.0f, -32767}, {0.5f, 16384},
                        {-0.5f, -16383}, {3.0f, 32767},   {-7.0f, -32767},
                        {0.0f, 0},      {std::numeric_limits<float>::quiet_NaN(), 0},
                        {std::numeric_limits<float>::infinity(), 32767}};
  std::vector<float> in;
  for (const Case& c : cases) in.push_back(c.in);
  std::pmr::monotonic_buffer_resource arena;
  auto wav = tts::to_wav(arena, in);
  ASSERT_TRUE(wav.has_value());
  const std::size_t n = in.size();
  ASSERT_EQ(wav->size(), 44 + 2 * n);
  const std::uint8_t* h = wav->data();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), "RIFF");
  EXPECT_EQ(le32(h + 4), 36 + 2 * n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 8), 8), "WAVEfmt ");
  EXPECT_EQ(le32(h + 16), 16u);
  EXPECT_EQ(le16(h + 20), 1);
  EXPECT_EQ(le16(h + 22), 1);
  EXPECT_EQ(le32(h + 24), 24000u);
  EXPECT_EQ(le32(h + 28), 48000u);
  EXPECT_EQ(le16(h + 32), 2);
  EXPECT_EQ(le16(h + 34), 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 36), 4), "data");
  EXPECT_EQ(le32(h + 40), 2 * n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(le16(h + 44 + 2 * i), cases[i].out) << "sample " << cases[i].in;
  auto empty = tts::to_wav(arena, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 44u);
  EXPECT_EQ(le32(empty->data() + 4), 36u);
}

}  // namespace
