// ctest-labels: asan
// The engine's built-in picture steps: real decoding and preprocessing in front of a
// fake vision encoder, and the real projector loader with its encoder, on the tiny hybrid
// model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "api/base64.h"
#include "runtime/embed_fixture.h"
#include "support/image_enc.h"
#include "support/vision_gen.h"

namespace {

using embfix::Rig;
using runtime::ErrMsg;

// Fills the picture with a fixed pattern so that every run encodes the same bytes: the first pixel
// is 0, 31, 62 with alpha 255, since each fourth byte is forced opaque. The base64 text is copied
// into the returned string because the arena ends with this function.
std::string pngUrl(int w, int h) {
  testsupport::Bytes rgba(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i * 31 % 251);
  const testsupport::Bytes png = testsupport::encodePng(w, h, rgba);
  std::pmr::monotonic_buffer_resource arena;
  auto s = api::base64::encode(arena, png);
  return "data:image/png;base64," + std::string(*s);
}

// The URL is pasted in without JSON escaping, which holds for data URLs since base64 text has no
// quote or backslash.
std::string body(const std::string& url) {
  return R"({"messages":[{"role":"user","content":[{"type":"text","text":"what is this"},)"
         R"({"type":"image_url","image_url":{"url":")" +
         url + R"("}}]}],"max_tokens":3})";
}

// The grid the encoder was handed.
struct Seen {
  // Counted in patches, not pixels; n is the product of the three sides, 1 x 24 x 24 = 576 in the
  // first test.
  std::size_t grid_t = 0, grid_h = 0, grid_w = 0, n = 0;
};
// Records the grid and leaves the answer to FakeEncoder. It keeps only a reference, so the Seen
// must be alive whenever forward runs.
class SpyEncoder : public embfix::FakeEncoder {
 public:
  SpyEncoder(std::size_t dim, Seen& seen) : FakeEncoder(dim), seen_(seen) {}
  Result<media::vision::VisResult> forward(std::pmr::memory_resource& a,
                                           const media::vision::PreResult& pre) const override {
    // Allowed in a const method because the constness covers the reference, not the object it
    // refers to.
    seen_ = {pre.grid_t, pre.grid_h, pre.grid_w, pre.n};
    return FakeEncoder::forward(a, pre);
  }

 private:
  Seen& seen_;
};

// Mixes real and fake: decoding and preprocessing are the built-in ones, while the loader returns
// a spy that shows what they produced.
TEST(VisionSeams, RealPreprocessingFeedsTheRoute) {
  Rig rig;
  embfix::FakeVision fv;
  fv.install(*rig.eng);
  Seen seen;
  auto& vb = rig.eng->mediaSteps().vision;
  const runtime::MediaStepsPtr built = runtime::makeMediaSteps();
  vb.decode = built->vision.decode;
  vb.preprocess = built->vision.preprocess;
  vb.preprocess_video = built->vision.preprocess_video;
  // The explicit base-class pointer is what the Result holds; the path is ignored, so the
  // projector's contents play no part here.
  vb.load_mmproj = [&seen](const std::string&) -> Result<std::unique_ptr<media::vision::VisionEncoder>> {
    return std::unique_ptr<media::vision::VisionEncoder>(std::make_unique<SpyEncoder>(256, seen));
  };
  rig.addProjector();
  runtime::LoadedModel& lm = rig.lm();
  const std::uint32_t pad = rig.special("<|image_pad|>");

  ErrMsg e;
  // 24 patches of 16 pixels make a side of 384, so the 448 x 448 picture is scaled down before it
  // is cut up.
  auto r = rig.eng->run(rig.arena, rig.req(body(pngUrl(448, 448))), nullptr, e);
  ASSERT_TRUE(r) << e.msg;
  EXPECT_EQ(seen.grid_t, 1u);
  EXPECT_EQ(seen.grid_h, 24u);
  EXPECT_EQ(seen.grid_w, 24u);
  EXPECT_EQ(seen.n, 576u);
  // Merging 2 x 2 patches turns 576 into 144 rows. Building the same prompt directly with 144 pads
  // gives the token count the request must report.
  auto ids = runtime::RealEngine::buildMmIds(*lm.tok, "what is this", pad, 144, false);
  ASSERT_TRUE(ids);
  EXPECT_EQ(r->prompt_tokens, ids->size());
  rig.expectRest("448");

  // The sides stand at 10000 to 1, far beyond the limit of about 146, and the message must quote
  // the size the client sent.
  auto bad = rig.eng->run(rig.arena, rig.req(body(pngUrl(100000, 10))), nullptr, e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(e.msg,
            "image: BadDimensions (100000 x 10 pixels is too long and thin: the longer side may be at most about 146 "
            "times the shorter; crop the picture or pad it closer to square)");
  rig.expectRest("elongated");

  // The video seam words its refusals through the engine.
  std::vector<media::video::Frame> frames(2);
  // Each buffer matches its own stated size, but the two frames differ in one side, 64 against 32.
  // The step is called directly, so the bare error code is checked and not a worded message.
  frames[0] = media::video::Frame{64, 64, std::pmr::vector<std::uint32_t>(64 * 64)};
  frames[1] = media::video::Frame{32, 64, std::pmr::vector<std::uint32_t>(32 * 64)};
  auto v = vb.preprocess_video(rig.arena, frames);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), Err::BadDimensions);
}

// The built-in steps all in place: projector loader, decoder and preprocessing.
void realSteps(runtime::RealEngine& eng) {
  // Unlike the first test this also takes the real loader, so a projector file has to be written
  // before the first picture request.
  const runtime::MediaStepsPtr built = runtime::makeMediaSteps();
  auto& vb = eng.mediaSteps().vision;
  vb.load_mmproj = built->vision.load_mmproj;
  vb.decode = built->vision.decode;
  vb.preprocess = built->vision.preprocess;
  vb.preprocess_video = built->vision.preprocess_video;
}

// ASSERT_TRUE leaves only this helper when the write fails; the calling test carries on and fails
// later at its request.
void writeProjector(Rig& rig, const testsupport::QwenVisionRecipe& r) {
  ASSERT_TRUE(testsupport::generateQwenVision(r).write(rig.dir.file("tiny-mmproj.gguf")));
}

// Takes the mutex that belongs to the map, so the count can be read whatever other threads do with
// it.
std::size_t towerCount(Rig& rig) {
  auto& ms = rig.eng->mediaSteps();
  std::lock_guard<std::mutex> lock(ms.towers_mu);
  return ms.towers.size();
}

TEST(VisionSeams, RealEncoderAnswersAChat) {
  Rig rig;
  realSteps(*rig.eng);
  writeProjector(rig, testsupport::QwenVisionRecipe::tiny());
  runtime::LoadedModel& lm = rig.lm();
  ErrMsg e;
  auto r = rig.eng->run(rig.arena, rig.req(body(pngUrl(64, 64))), nullptr, e);
  ASSERT_TRUE(r) << e.msg;
  // 64 x 64 is enlarged to 256 x 256: 16 x 16 patches, 64 rows.
  auto ids = runtime::RealEngine::buildMmIds(*lm.tok, "what is this", rig.special("<|image_pad|>"), 64, false);
  ASSERT_TRUE(ids);
  EXPECT_EQ(r->prompt_tokens, ids->size());
  EXPECT_EQ(towerCount(rig), 1u);
  rig.expectRest("real encoder");

  // A grid the encoder refuses is worded by both callers.
  rig.eng->mediaSteps().vision.preprocess = [](runtime::Arena&, const media::video::Frame&) {
    // The picture is ignored and a fixed grid returned: 1 x 3 x 4 is 12 patches and the buffer
    // holds 12 x 1536 floats, so the sizes agree. What remains to refuse is the height of 3, which
    // does not divide into 2 x 2 merges.
    media::vision::PreResult p;
    p.grid_t = 1, p.grid_h = 3, p.grid_w = 4, p.n = 12, p.feat = 1536;
    p.pixel_values.assign(12 * 1536, 0.0f);
    return Result<media::vision::PreResult>(std::move(p));
  };
  auto bad = rig.eng->run(rig.arena, rig.req(body(pngUrl(64, 64))), nullptr, e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Err::Failed);
  EXPECT_EQ(e.msg, "vision encoder: BadDimensions");
  rig.expectRest("refused grid");
  ErrMsg e2;
  std::vector<std::uint32_t> ids2;
  const testsupport::Bytes png = testsupport::encodePng(8, 8, testsupport::Bytes(8 * 8 * 4, 200));
  // The second caller takes the raw PNG bytes instead of a data URL. It gets its own ErrMsg, so
  // the text cannot be left over from the chat request.
  auto seg = rig.eng->embedEncodeImage(rig.arena, "tiny", *lm.tok, png, ids2, e2);
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error(), Err::Failed);
  EXPECT_EQ(e2.msg, "vision encoder: BadDimensions");
}

// Projectors of another patch size or merge size are refused at load, and nothing is
// kept: the next request tries again.
TEST(VisionSeams, OtherGeometriesAreRefused) {
  struct Case {
    const char* what;
    std::uint32_t patch, merge;
  };
  // Each case departs from patch 16 and merge 2 in one value only, so neither refusal can hide the
  // other.
  for (const Case& c : {Case{"patch 14", 14, 2}, Case{"merge 1", 16, 1}}) {
    Rig rig;
    realSteps(*rig.eng);
    auto r = testsupport::QwenVisionRecipe::tiny();
    r.patch = c.patch;
    r.merge = c.merge;
    writeProjector(rig, r);
    // The second round must fail with the same message; a tower kept from the first would show in
    // the count.
    for (int round = 0; round < 2; ++round) {
      ErrMsg e;
      auto got = rig.eng->run(rig.arena, rig.req(body(pngUrl(64, 64))), nullptr, e);
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), Err::Failed) << c.what;
      EXPECT_EQ(e.msg, "mmproj tiny: BadDimensions") << c.what;
      EXPECT_EQ(towerCount(rig), 0u) << c.what;
    }
    rig.expectRest(c.what);
  }
}

// Two first requests that both load the projector keep one encoder; the other is freed.
TEST(VisionSeams, ConcurrentFirstRequestsKeepOneEncoder) {
  Rig rig;
  realSteps(*rig.eng);
  writeProjector(rig, testsupport::QwenVisionRecipe::tiny());
  // Loads the model before the threads start, which leaves the projector as the thing they race
  // for.
  rig.lm();
  auto& vb = rig.eng->mediaSteps().vision;
  // Copied before the step is replaced, as the wrapper would otherwise call itself.
  auto real = vb.load_mmproj;
  std::atomic<int> started{0};
  // Each load waits (a bounded time) until the other has started, so both miss the map.
  vb.load_mmproj = [&](const std::string& path) {
    // Counts itself before waiting. The count never falls, so the second arrival passes at once
    // and releases the first.
    started.fetch_add(1);
    // Without the limit a lone load would spin for ever; with it the test goes on and fails at the
    // check that started is 2.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (started.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return real(path);
  };
  const std::string text = body(pngUrl(64, 64));
  const runtime::GenRequest reqs[2] = {rig.req(text), rig.req(text)};  // parsed before the threads start
  // Each thread writes only its own element, and the results are read after both joins, so no lock
  // is needed.
  bool ok[2] = {false, false};
  std::string msg[2];
  auto one = [&](int i) {
    // A monotonic buffer is not thread-safe, so the threads cannot share rig.arena.
    std::pmr::monotonic_buffer_resource arena;
    ErrMsg e;
    auto r = rig.eng->run(arena, reqs[i], nullptr, e);
    ok[i] = r.has_value();
    msg[i] = e.msg;
  };
  std::thread a(one, 0), b(one, 1);
  a.join();
  b.join();
  EXPECT_TRUE(ok[0]) << msg[0];
  EXPECT_TRUE(ok[1]) << msg[1];
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(towerCount(rig), 1u);
  rig.expectRest("concurrent");
}

}  // namespace
