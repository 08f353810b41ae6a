// ctest-labels: asan
// Request pictures whose header declares far more than their bytes or their request may
// take: a few bytes declaring a 50-megapixel canvas are refused before it is allocated,
// one pixel budget covers all the pictures and frames of a request, frame lists are
// preprocessed a pair at a time with the same result as all at once, and pictures are
// decoded only under an admission slot (embeddings, image edits). The peak resident
// growth of each refused request stays small.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/base64.h"
#include "media/image.h"
#include "media/video/preprocess.h"
#include "runtime/embed_fixture.h"
#include "runtime/media/vision.h"
#include "runtime/runtime.h"
#include "support/image_enc.h"
#include "support/proc_status.h"

namespace {

using embfix::Rig;
using runtime::ErrMsg;
using runtime::Media;
using testsupport::Bytes;

void le16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void le32(Bytes& b, std::uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}

// A GIF whose logical screen is w x h around a single pixel.
Bytes gifScreen(std::uint32_t w, std::uint32_t h) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  le16(b, w);
  le16(b, h);
  b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // a two-colour global table
  b.insert(b.end(), {',', 0, 0, 0, 0, 1, 0, 1, 0, 0});      // a 1 x 1 image at 0, 0
  // LZW with 2-bit symbols: clear (4), index 0, end (5) as 3-bit codes.
  b.insert(b.end(), {2, 2, 0x44, 0x01, 0, ';'});
  return b;
}

// A run-length 8-bit BMP of w x h whose data ends at once (the rest left to the palette).
Bytes bmpRle8(std::uint32_t w, std::uint32_t h) {
  Bytes b = {'B', 'M'};
  le32(b, 14 + 40 + 8 + 2);
  le32(b, 0);
  le32(b, 14 + 40 + 8);
  le32(b, 40);
  le32(b, w);
  le32(b, h);
  le16(b, 1);
  le16(b, 8);
  le32(b, 1);  // RLE8
  le32(b, 2);
  le32(b, 0);
  le32(b, 0);
  le32(b, 2);
  le32(b, 0);
  le32(b, 0);
  le32(b, 0x00FFFFFF);
  b.insert(b.end(), {0, 1});  // end of bitmap
  return b;
}

// A w x h RGBA picture of a few colours.
Bytes stripes(int w, int h) {
  Bytes px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size() / 4; ++i) {
    px[i * 4 + 0] = static_cast<std::uint8_t>((i / 7) * 40);
    px[i * 4 + 1] = static_cast<std::uint8_t>(i % 3 * 90);
    px[i * 4 + 2] = 200;
    px[i * 4 + 3] = 255;
  }
  return px;
}

// Pictures of a few hundred bytes or less whose headers declare 10000 x 5000.
struct Hostile {
  const char* name;
  Bytes bytes;
};
std::vector<Hostile> hostile() {
  Bytes jpeg = testsupport::encodeJpeg(8, 8, Bytes(8 * 8 * 3, 100));
  testsupport::patchJpegSize(jpeg, 10000, 5000);
  Bytes png = testsupport::encodePng(2, 2, stripes(2, 2));
  testsupport::patchPngSize(png, 10000, 5000);
  return {{"GIF screen", gifScreen(10000, 5000)},
          {"JPEG", jpeg},
          {"RLE8 BMP", bmpRle8(10000, 5000)},
          {"PNG", png}};
}

// Peak resident growth of fn in MiB (0 where the kernel cannot reset the peak).
template <class Fn>
std::uint64_t peakMb(Fn&& fn) {
  const bool peak = testsupport::resetPeakRss();
  const std::uint64_t before = testsupport::procStatusKb("VmRSS");
  fn();
  const std::uint64_t hwm = testsupport::procStatusKb("VmHWM");
  return peak && hwm > before ? (hwm - before) >> 10 : 0;
}

std::string dataUrl(const Bytes& b) {
  std::pmr::monotonic_buffer_resource arena;
  auto s = api::base64::encode(arena, b);
  return "data:image/png;base64," + std::string(*s);
}

std::string framesChat(const std::vector<Bytes>& frames) {
  std::string s = R"({"messages":[{"role":"user","content":[{"type":"text","text":"what happens"},{"video":[)";
  for (std::size_t i = 0; i < frames.size(); ++i) s += (i ? ",\"" : "\"") + dataUrl(frames[i]) + "\"";
  return s + "]}]}]}";
}

// A rig whose pictures go through the real decoder and, when asked, real preprocessing.
struct RealRig {
  Rig rig;
  embfix::FakeVision fv;
  explicit RealRig(runtime::RealEngineConfig cfg = {}, bool real_pre = false) : rig(cfg) {
    fv.install(*rig.eng);
    rig.addProjector();
    const runtime::MediaStepsPtr real = runtime::makeMediaSteps();
    auto& vb = rig.eng->mediaSteps().vision;
    vb.decode = real->vision.decode;
    if (real_pre) {
      vb.preprocess = real->vision.preprocess;
      vb.preprocess_video = real->vision.preprocess_video;
    }
  }
  Result<runtime::GenResult> frames(const std::vector<Bytes>& list, ErrMsg& e) {
    const std::string body = framesChat(list);
    auto v = api::jsonutil::parse(rig.arena, body);
    EXPECT_TRUE(v);
    auto m = rig.eng->extractMedia(rig.arena, *v, e);
    EXPECT_TRUE(m && *m) << e.msg;
    return rig.eng->runVision(rig.arena, rig.req(body), **m, nullptr, e);
  }
};

// Each format's header is held against its bytes: a few hundred bytes cannot hold 50
// million pixels of it, so the canvas is refused before it is allocated, in words that
// say what is wrong, and the guarded decode grows the process by almost nothing.
TEST(RequestPictures, DeclaredSizeBeyondTheBytesIsRefusedBeforeTheCanvas) {
  for (const Hostile& h : hostile()) {
    SCOPED_TRACE(h.name);
    media::image::Limits limits;
    auto img = media::image::decode(*std::pmr::new_delete_resource(), h.bytes, limits);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error(), Err::BadDimensions);
    EXPECT_EQ(limits.refused, media::image::SizeRefusal::implausible);
    EXPECT_EQ(limits.width, 10000u);
    EXPECT_EQ(limits.height, 5000u);

    ErrMsg e;
    std::optional<Result<media::png::Image>> got;
    const std::uint64_t mb = peakMb([&] { got = runtime::RealEngine::decodeGuarded(h.bytes, e); });
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), Err::Failed);
    EXPECT_EQ(e.msg, "image: BadDimensions (a " + std::to_string(h.bytes.size()) +
                         "-byte picture declares 10000 x 5000 pixels, more than its format can encode in that "
                         "many bytes; send the picture as it was saved)");
    EXPECT_LT(mb, 32u);
  }
  // The same kinds of file at a size their bytes can hold still decode.
  for (const Bytes& ok : {gifScreen(300, 200), bmpRle8(300, 200)}) {
    auto img = media::image::decode(*std::pmr::new_delete_resource(), ok);
    ASSERT_TRUE(img) << errName(img.error());
    EXPECT_EQ(img->width * img->height, 60000u);
  }
}

// One budget for all the pictures of a request: three 2048 x 2048 pictures take the
// whole 4096 x 3072 budget, a fourth is refused in words naming the budget, and the
// same bytes decoded again are not charged twice. Outside a request nothing is counted.
TEST(RequestPictures, OneBudgetForAllPicturesOfARequest) {
  const Bytes big = testsupport::encodePng(2048, 2048, stripes(2048, 2048));
  const Bytes other = testsupport::encodePng(2048, 2048, Bytes(2048u * 2048u * 4, 255));
  ErrMsg e;
  {
    runtime::PictureBudget budget;
    ASSERT_EQ(budget.total(), 4096u * 3072u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(runtime::RealEngine::decodeGuarded(big, e)) << e.msg;
    EXPECT_EQ(budget.left(), 4096u * 3072u - 2048u * 2048u);  // charged once
    ASSERT_TRUE(runtime::RealEngine::decodeGuarded(other, e)) << e.msg;
    const Bytes third = testsupport::encodePng(2048, 2048, Bytes(2048u * 2048u * 4, 7));
    ASSERT_TRUE(runtime::RealEngine::decodeGuarded(third, e)) << e.msg;
    EXPECT_EQ(budget.left(), 0u);
    const Bytes small = testsupport::encodePng(16, 16, stripes(16, 16));
    auto over = runtime::RealEngine::decodeGuarded(small, e);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), Err::Failed);
    EXPECT_EQ(e.msg,
              "image: BadDimensions (16 x 16 pixels is more than the 0 pixels left of the 12582912 pixels a "
              "request's pictures may take; send smaller pictures or fewer frames)");
    EXPECT_TRUE(runtime::RealEngine::decodeGuarded(big, e)) << e.msg;  // decoded before: passes again
  }
  EXPECT_EQ(runtime::PictureBudget::current(), nullptr);
  EXPECT_TRUE(runtime::RealEngine::decodeGuarded(big, e)) << e.msg;
}

// A chat with sixteen such frames is refused at the first one, growing the process by
// almost nothing; frames of real pictures beyond the request's budget are refused at
// the frame that passes it, before its canvas exists.
TEST(RequestPictures, FrameListsShareTheBudget) {
  RealRig r;
  ErrMsg e;
  for (const Hostile& h : hostile()) {
    SCOPED_TRACE(h.name);
    std::optional<Result<runtime::GenResult>> got;
    const std::uint64_t mb = peakMb([&] { got = r.frames(std::vector<Bytes>(16, h.bytes), e); });
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), Err::Failed);
    EXPECT_TRUE(e.msg.starts_with("image: BadDimensions (a ")) << e.msg;
    EXPECT_LT(mb, 64u);
    r.rig.expectRest(h.name);
  }
  // 1024 x 1024 frames of a few kilobytes: twelve fit the 12-megapixel budget, the
  // thirteenth does not.
  std::vector<Bytes> distinct;
  for (int i = 0; i < 16; ++i) {
    Bytes px = stripes(1024, 1024);
    px[0] = static_cast<std::uint8_t>(i);
    distinct.push_back(testsupport::encodePng(1024, 1024, px));
  }
  auto over = r.frames(distinct, e);
  ASSERT_FALSE(over);
  EXPECT_EQ(e.msg,
            "image: BadDimensions (1024 x 1024 pixels is more than the 0 pixels left of the 12582912 pixels a "
            "request's pictures may take; send smaller pictures or fewer frames)");
  EXPECT_EQ(r.fv.videos, 6);  // six pairs preprocessed before the thirteenth frame
  distinct.resize(12);
  r.fv.grid_t = 1;
  auto fits = r.frames(distinct, e);
  EXPECT_TRUE(fits) << e.msg;
  r.rig.expectRest("frames");
}

// Frames preprocessed a pair at a time give exactly the pixels of all frames at once,
// for an even and an odd count (the last odd frame dropped); frames of two sizes are
// refused as before.
TEST(RequestPictures, PairwiseFramesMatchAllAtOnce) {
  RealRig r({}, true);
  std::vector<Bytes> files;
  std::vector<media::video::Frame> decoded;
  for (int i = 0; i < 5; ++i) {
    Bytes px = stripes(96, 64);
    for (std::size_t k = 0; k < px.size(); k += 4) px[k] = static_cast<std::uint8_t>(px[k] + 37 * i);
    files.push_back(testsupport::encodePng(96, 64, px));
    ErrMsg e;
    auto img = runtime::RealEngine::decodeGuarded(files.back(), e);
    ASSERT_TRUE(img) << e.msg;
    decoded.push_back(std::move(*img));
  }
  for (std::size_t n : {2u, 4u, 5u}) {
    SCOPED_TRACE(n);
    std::vector<std::span<const std::uint8_t>> refs(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(n));
    ErrMsg e;
    auto pair = r.rig.eng->framesPreprocessed(r.rig.arena, refs, e);
    ASSERT_TRUE(pair) << e.msg;
    auto all = media::video::preprocess_video(*std::pmr::new_delete_resource(),
                                              std::span(decoded).first(n));
    ASSERT_TRUE(all);
    EXPECT_EQ(pair->grid_t, all->grid_t);
    EXPECT_EQ(pair->grid_h, all->grid_h);
    EXPECT_EQ(pair->grid_w, all->grid_w);
    EXPECT_EQ(pair->n, all->n);
    EXPECT_EQ(pair->feat, all->feat);
    ASSERT_EQ(pair->pixel_values.size(), all->pixel_values.size());
    EXPECT_EQ(std::memcmp(pair->pixel_values.data(), all->pixel_values.data(), all->pixel_values.size() * sizeof(float)),
              0);
  }
  const Bytes wide = testsupport::encodePng(128, 64, stripes(128, 64));
  const std::vector<std::span<const std::uint8_t>> mixed = {files[0], files[1], files[2], wide};
  ErrMsg e;
  auto bad = r.rig.eng->framesPreprocessed(r.rig.arena, mixed, e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(e.msg, "video: BadDimensions");
  const std::vector<std::span<const std::uint8_t>> one = {files[0]};
  ASSERT_FALSE(r.rig.eng->framesPreprocessed(r.rig.arena, one, e));
  EXPECT_EQ(e.msg,
            "video: TooFewFrames (a video needs at least 2 frames: a clip of at least 2 s, as frames are taken at 1 "
            "a second, or a list of 2 or more pictures)");
}

// A picture too long and thin for the encoder is refused in words giving the bound; one
// just within it is encoded.
TEST(RequestPictures, LongThinPictureNamesTheAspectBound) {
  RealRig r({}, true);
  auto frame = [](std::size_t w, std::size_t h) {
    media::video::Frame f;
    f.width = w;
    f.height = h;
    f.rgb.assign(w * h, 0x406080u);
    return f;
  };
  struct Case {
    std::size_t w, h;
    std::string msg;  // empty: preprocessed
  };
  const Case cases[] = {
      {10000, 10, "image: BadDimensions (10000 x 10 pixels is too long and thin: the longer side may be at most "
                  "about 146 times the shorter; crop the picture or pad it closer to square)"},
      {10, 10000, "image: BadDimensions (10 x 10000 pixels is too long and thin: the longer side may be at most "
                  "about 146 times the shorter; crop the picture or pad it closer to square)"},
      {7400, 50, "image: BadDimensions (7400 x 50 pixels is too long and thin: the longer side may be at most "
                 "about 146 times the shorter; crop the picture or pad it closer to square)"},
      {7300, 50, ""},
      {4380, 30, ""},
  };
  for (const Case& c : cases) {
    ErrMsg e;
    auto pre = r.rig.eng->preprocessImageGuarded(r.rig.arena, frame(c.w, c.h), e);
    if (c.msg.empty()) {
      EXPECT_TRUE(pre) << c.w << "x" << c.h << ": " << e.msg;
    } else {
      ASSERT_FALSE(pre) << c.w << "x" << c.h;
      EXPECT_EQ(e.msg, c.msg);
    }
  }
}

// Embeddings and rerank with pictures decode only under an admission slot: with the only
// slot taken they wait and are refused without decoding anything; text alone still
// passes no gate.
TEST(RequestPictures, EmbeddingPicturesTakeAnAdmissionSlot) {
  runtime::RealEngineConfig cfg;
  cfg.max_inflight = 1;
  cfg.queue_timeout_ms = 20;
  Rig rig(cfg);
  embfix::FakeVision fv;
  fv.install(*rig.eng);
  rig.addProjector();
  const Bytes pic = testsupport::encodePng(4, 4, stripes(4, 4));
  const runtime::EmbedInput with{"a cat", std::span<const std::uint8_t>(pic)};
  const runtime::EmbedInput text{"a cat", std::nullopt};
  ErrMsg e;
  std::size_t tokens = 0;
  ASSERT_TRUE(rig.eng->admit(0, e));
  auto emb = rig.eng->embedInputs(rig.arena, "tiny", std::span(&with, 1), "", tokens, e);
  ASSERT_FALSE(emb);
  EXPECT_EQ(emb.error(), Err::Overloaded);
  auto rr = rig.eng->rerankInputs(rig.arena, "tiny", with, std::span(&text, 1), "", tokens, e);
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error(), Err::Overloaded);
  EXPECT_EQ(fv.decodes, 0);
  EXPECT_TRUE(rig.eng->embedInputs(rig.arena, "tiny", std::span(&text, 1), "", tokens, e)) << e.msg;
  rig.eng->admitRelease();

  auto ok = rig.eng->embedInputs(rig.arena, "tiny", std::span(&with, 1), "", tokens, e);
  ASSERT_TRUE(ok) << e.msg;
  EXPECT_EQ(fv.decodes, 1);
  rig.expectRest("embeddings");
}

// An image edit takes its admission slot before it decodes the picture: with the only
// slot taken, a hostile picture is refused as overloaded, never decoded.
TEST(RequestPictures, ImageEditsDecodeUnderAdmission) {
  runtime::RealEngineConfig cfg;
  cfg.max_inflight = 1;
  cfg.queue_timeout_ms = 20;
  cfg.image_adapter_path = "/nonexistent/image-addon.so";
  cfg.image_diffusion = "d.gguf";
  cfg.image_llm = "l.gguf";
  cfg.image_vae = "v.gguf";
  Rig rig(cfg);
  const Bytes gif = gifScreen(10000, 5000);
  ErrMsg e;
  ASSERT_TRUE(rig.eng->admit(0, e));
  auto held = rig.eng->editImage(gif, "p", 64, 64, 4, 1, e);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), Err::Overloaded);
  EXPECT_EQ(e.msg, "max in-flight requests exceeded (queue timeout)");
  rig.eng->admitRelease();

  auto refused = rig.eng->editImage(gif, "p", 64, 64, 4, 1, e);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(e.msg.starts_with("image: BadDimensions (a ")) << e.msg;
  EXPECT_EQ(rig.eng->gateCount(), 0u);
}

}  // namespace
