// ctest-labels: asan
// The engine's built-in picture steps: real decoding and preprocessing in front of a
// fake vision encoder, on the tiny hybrid model.
#include <gtest/gtest.h>

#include <string>

#include "api/base64.h"
#include "runtime/embed_fixture.h"
#include "support/image_enc.h"

namespace {

using embfix::Rig;
using runtime::ErrMsg;

std::string pngUrl(int w, int h) {
  testsupport::Bytes rgba(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i * 31 % 251);
  const testsupport::Bytes png = testsupport::encodePng(w, h, rgba);
  std::pmr::monotonic_buffer_resource arena;
  auto s = api::base64::encode(arena, png);
  return "data:image/png;base64," + std::string(*s);
}

std::string body(const std::string& url) {
  return R"({"messages":[{"role":"user","content":[{"type":"text","text":"what is this"},)"
         R"({"type":"image_url","image_url":{"url":")" +
         url + R"("}}]}],"max_tokens":3})";
}

// The grid the encoder was handed.
struct Seen {
  std::size_t grid_t = 0, grid_h = 0, grid_w = 0, n = 0;
};
class SpyEncoder : public embfix::FakeEncoder {
 public:
  SpyEncoder(std::size_t dim, Seen& seen) : FakeEncoder(dim), seen_(seen) {}
  Result<media::vision::VisResult> forward(std::pmr::memory_resource& a,
                                           const media::vision::PreResult& pre) const override {
    seen_ = {pre.grid_t, pre.grid_h, pre.grid_w, pre.n};
    return FakeEncoder::forward(a, pre);
  }

 private:
  Seen& seen_;
};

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
  vb.load_mmproj = [&seen](const std::string&) -> Result<std::unique_ptr<media::vision::VisionEncoder>> {
    return std::unique_ptr<media::vision::VisionEncoder>(std::make_unique<SpyEncoder>(256, seen));
  };
  rig.addProjector();
  runtime::LoadedModel& lm = rig.lm();
  const std::uint32_t pad = rig.special("<|image_pad|>");

  ErrMsg e;
  auto r = rig.eng->run(rig.arena, rig.req(body(pngUrl(448, 448))), nullptr, e);
  ASSERT_TRUE(r) << e.msg;
  EXPECT_EQ(seen.grid_t, 1u);
  EXPECT_EQ(seen.grid_h, 24u);
  EXPECT_EQ(seen.grid_w, 24u);
  EXPECT_EQ(seen.n, 576u);
  auto ids = runtime::RealEngine::buildMmIds(*lm.tok, "what is this", pad, 144, false);
  ASSERT_TRUE(ids);
  EXPECT_EQ(r->prompt_tokens, ids->size());
  rig.expectRest("448");

  auto bad = rig.eng->run(rig.arena, rig.req(body(pngUrl(100000, 10))), nullptr, e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(e.msg, "image: BadDimensions");
  rig.expectRest("elongated");

  // The video seam words its refusals through the engine.
  std::vector<media::video::Frame> frames(2);
  frames[0] = media::video::Frame{64, 64, std::pmr::vector<std::uint32_t>(64 * 64)};
  frames[1] = media::video::Frame{32, 64, std::pmr::vector<std::uint32_t>(32 * 64)};
  auto v = vb.preprocess_video(rig.arena, frames);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), Err::BadDimensions);
}

}  // namespace
