// Frame generation with the codec decoding finished chunks on a thread of its own: the
// samples of the frames are the whole decode's bits for every chunk size, and the errors
// are those of the talker first, then those of the codec.
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <string>
#include <vector>

#include "media/tts/codec.h"
#include "media/tts/synth.h"
#include "media/tts/talker.h"
#include "support/tmpdir.h"
#include "support/tts_gen.h"
#include "support/tts_talker_gen.h"

namespace {

namespace tts = media::tts;
namespace gen = testsupport::tts_gen;

std::pmr::memory_resource& heap() { return *std::pmr::new_delete_resource(); }

// Two pool threads, so that the talker and the decoding thread share the pools.
[[maybe_unused]] const bool kSynthThreads = [] {
  setenv("ORV_THREADS", "2", 0);
  return true;
}();

// A short prompt: header, eight text ids, trailer.
const std::vector<std::uint32_t> kIds = {151644, 97, 10, 72, 101, 108, 108, 111, 32, 116, 104, 151645, 10, 151644, 97, 10};

class TtsSynth : public ::testing::Test {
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
    codec.dims = gen::tinyCodecDims();
    store = gen::codecWeights(codec.dims, 3);
    for (const auto& [name, v] : store)
      codec.w.insert_or_assign(std::pmr::string(name, &codec.arena), std::span<const float>(v));
  }
  // gpa is a single-thread arena, as a request's is: nothing may allocate from it on
  // the decoding thread while the talker does on the calling one.
  Result<tts::Synthesis> synth(std::size_t max_frames, std::size_t chunk, const std::function<bool()>& going = {},
                               std::string* why = nullptr) {
    return tts::synthesize(*talker, codec, arena, kIds, 3, 8, std::nullopt, max_frames, going, why, chunk);
  }

  static testsupport::TmpDir* dir_;
  tts::TalkerPtr talker{nullptr, tts::TalkerDeleter{&heap()}};
  gen::Weights store;
  tts::Codec codec;
  std::pmr::monotonic_buffer_resource arena{&heap()};
};
testsupport::TmpDir* TtsSynth::dir_ = nullptr;

TEST_F(TtsSynth, SamplesAreTheWholeDecodesForEveryChunkSize) {
  constexpr std::size_t kFrames = 40;
  auto frames = talker->generateFrames(heap(), kIds, 3, 8, std::nullopt, nullptr, kFrames);
  ASSERT_TRUE(frames.has_value());
  ASSERT_GE(frames->size(), 30u) << "the end code won early: too few frames for the chunks";
  auto whole = codec.decode(heap(), *frames);
  ASSERT_TRUE(whole.has_value());
  // Chunks of 1 and 3 frames (shorter than the reaches back), 7 (not dividing the
  // length), one longer than every frame, and none (both: all decoded after the talker).
  for (const std::size_t chunk :
       {std::size_t(1), std::size_t(3), std::size_t(7), std::size_t(100), tts::kSynthChunkFrames, std::size_t(0)}) {
    std::string why;
    auto s = synth(kFrames, chunk, {}, &why);
    ASSERT_TRUE(s.has_value()) << chunk << " " << why;
    EXPECT_EQ(s->frames, frames->size());
    ASSERT_EQ(s->samples.size(), whole->size()) << chunk;
    EXPECT_EQ(std::memcmp(s->samples.data(), whole->data(), whole->size() * sizeof(float)), 0) << chunk;
  }
}

TEST_F(TtsSynth, TalkerErrorsFirstThenTheCodecs) {
  // The client gone during the frames: the talker's ClientLeft, chunks under way or not.
  for (const std::size_t chunk : {std::size_t(0), std::size_t(1), std::size_t(5)}) {
    int asked = 0;
    auto s = synth(30, chunk, [&] { return ++asked < 40; });
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Err::ClientLeft);
  }
  // A codec without one of its tensors: the frames are all made, then decode's text.
  const std::string name = "tok_dec.dec.6.conv.weight";
  codec.w.erase(codec.w.find(std::string_view(name)));
  for (const std::size_t chunk : {std::size_t(0), std::size_t(2), std::size_t(100)}) {
    std::string why;
    int asked = 0;
    auto s = synth(12, chunk, [&] { return ++asked > 0; }, &why);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Err::Failed);
    EXPECT_EQ(why, "missing " + name);
    EXPECT_GE(asked, 12 + 8);  // every prompt row and frame asked
  }
  // An id list the talker refuses comes before anything of the codec's.
  const std::vector<std::uint32_t> short_ids(4, 97);
  EXPECT_EQ(tts::synthesize(*talker, codec, heap(), short_ids, 1, 1, std::nullopt, 5, {}).error(), Err::InvalidData);
}

}  // namespace
