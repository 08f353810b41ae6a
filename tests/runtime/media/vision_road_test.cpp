// ctest-labels: asan
// Pictures and videos through every real step on generated files: the tiny hybrid model
// with its tiny projector beside it in the models directory, real decoding, resizing,
// encoding and the multimodal prefill. Chats with a picture in each container format,
// video frame lists (counts, sizes, the frame limit ahead of any fetch) and a video file,
// the projector's loading (a broken file, a slow load beside another model), and
// embeddings and rerank with pictures. Every path gives back its slot and reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <string>

#include "api/base64.h"
#include "fsx.h"
#include "media/video.h"
#include "media/vision/preprocess.h"
#include "runtime/embed_fixture.h"
#include "support/image_enc.h"
#include "support/image_formats.h"
#include "support/vision_gen.h"

namespace {

using embfix::Rig;
using runtime::EmbedInput;
using runtime::ErrMsg;
using testsupport::Bytes;

// A picture of eight flat colours in 56-pixel blocks with a seed-dependent offset (few
// enough colours for a GIF), as R, G, B, A bytes.
Bytes blocks(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 0) {
  static constexpr std::uint32_t kColours[8] = {0xD03020, 0x20A040, 0x3050E0, 0xF0E040,
                                                0x202020, 0xF0F0F0, 0x9040C0, 0x40C0C0};
  Bytes px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t c = kColours[(x / 56 + (y / 56) * 3 + seed) % 8];
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(c >> 16);
      p[1] = static_cast<std::uint8_t>(c >> 8);
      p[2] = static_cast<std::uint8_t>(c);
      p[3] = 255;
    }
  }
  return px;
}

Bytes rgbOf(const Bytes& rgba) {
  Bytes out;
  for (std::size_t i = 0; i < rgba.size(); i += 4) out.insert(out.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  return out;
}

std::string dataUrl(std::string_view mime, const Bytes& bytes) {
  std::pmr::monotonic_buffer_resource arena;
  auto s = api::base64::encode(arena, bytes);
  return "data:" + std::string(mime) + ";base64," + std::string(*s);
}

Bytes png(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 0) {
  return testsupport::encodePng(static_cast<int>(w), static_cast<int>(h), blocks(w, h, seed));
}

std::string imagePart(std::string_view url) {
  return R"({"type":"image_url","image_url":{"url":")" + std::string(url) + R"("}})";
}
std::string chat(std::string_view parts, std::string_view extra = "") {
  return R"({"messages":[{"role":"user","content":[)" + std::string(parts) + "]}]" + std::string(extra) + "}";
}
std::string textPart(std::string_view t) { return R"({"type":"text","text":")" + std::string(t) + R"("})"; }

// The tiny model with its tiny projector "{id}-mmproj.gguf".
struct VlRig : Rig {
  VlRig() { writeProjector(); }
  void writeProjector(std::string_view id = "tiny", std::string_view drop_tensor = "") {
    testsupport::GenModel p = testsupport::generateQwenVision(testsupport::QwenVisionRecipe::tiny());
    if (!drop_tensor.empty()) p.eraseTensor(drop_tensor);
    ASSERT_TRUE(p.write(dir.file(std::string(id) + "-mmproj.gguf")));
  }
  Result<runtime::GenResult> run(std::string_view body, ErrMsg& e, std::string model = "tiny") {
    return eng->run(arena, req(body, std::move(model)), nullptr, e);
  }
  // The prompt length the route builds for one user turn around n_vis pads.
  std::size_t promptLen(std::string_view text, std::string_view pad, std::size_t n_vis, bool thinking) {
    auto ids = runtime::RealEngine::buildMmIds(*lm().tok, text, special(pad), n_vis, thinking);
    EXPECT_TRUE(ids);
    return ids ? ids->size() : 0;
  }
};

// A chat with a text part and a 448 x 448 picture: 384 x 384 after resizing, 24 x 24
// patches, 144 pads; the same answer twice; the same count from every container; the
// thinking switch adds the closed think block.
TEST(VisionRoad, ImageChat) {
  VlRig rig;
  const Bytes rgba = blocks(448, 448);
  const std::string body = chat(textPart("what is this") + "," + imagePart(dataUrl("image/png", png(448, 448))),
                                R"(,"thinking":false)");
  ErrMsg e;
  auto a = rig.run(body, e);
  ASSERT_TRUE(a) << e.msg;
  EXPECT_EQ(a->prompt_tokens, rig.promptLen("what is this", "<|image_pad|>", 144, false));
  EXPECT_EQ(a->backend, "cpu");
  EXPECT_GT(a->completion_tokens, 0u);
  auto b = rig.run(body, e);
  ASSERT_TRUE(b) << e.msg;
  EXPECT_EQ(b->text, a->text);
  EXPECT_EQ(b->completion_tokens, a->completion_tokens);

  // Thinking off ends the prompt with the closed think block; on, it does not.
  auto ids = runtime::RealEngine::buildMmIds(*rig.lm().tok, "what is this", rig.special("<|image_pad|>"), 144, false);
  ASSERT_TRUE(ids);
  const auto nn = rig.enc("\n\n");
  std::vector<std::uint32_t> tail = {rig.special("<think>")};
  tail.insert(tail.end(), nn.begin(), nn.end());
  tail.push_back(rig.special("</think>"));
  tail.insert(tail.end(), nn.begin(), nn.end());
  ASSERT_GE(ids->size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), ids->end() - static_cast<std::ptrdiff_t>(tail.size())));
  auto on = rig.run(chat(textPart("what is this") + "," + imagePart(dataUrl("image/png", png(448, 448))),
                         R"(,"thinking":true)"),
                    e);
  ASSERT_TRUE(on) << e.msg;
  EXPECT_EQ(on->prompt_tokens, a->prompt_tokens - tail.size());

  // The other containers, through the route's own decoding and preprocessing steps: the
  // same grid, so the same pad count.
  const runtime::VisionBackend& vb = rig.eng->mediaSteps().vision;
  const struct {
    const char* name;
    Bytes bytes;
  } formats[] = {
      {"jpeg", testsupport::encodeJpeg(448, 448, rgbOf(rgba))},
      {"webp", testsupport::encodeWebp(448, 448, rgba)},
      {"bmp", testsupport::encodeBmp(448, 448, rgba, testsupport::BmpKind::rgb24)},
      {"gif", testsupport::encodeGif(448, 448, {rgba})},
  };
  for (const auto& f : formats) {
    auto img = vb.decode(rig.arena, f.bytes, e);
    ASSERT_TRUE(img) << f.name << ": " << e.msg;
    auto pre = vb.preprocess(rig.arena, *img);
    ASSERT_TRUE(pre) << f.name;
    EXPECT_EQ(pre->grid_t * (pre->grid_h / 2) * (pre->grid_w / 2), 144u) << f.name;
  }
  rig.expectRest("image chat");
}

// Frame lists: two frames per temporal group, the frame limit checked before any
// reference is fetched (sixteen pass), too few frames and frames of two sizes refused in
// words; a video file cut by ffmpeg.
TEST(VisionRoad, Video) {
  VlRig rig;
  int fetches = 0;
  const Bytes small = png(64, 64);
  rig.eng->mediaSteps().vision.fetch_remote = [&](runtime::Arena& a, std::string_view)
      -> Result<std::optional<std::span<const std::uint8_t>>> {
    ++fetches;
    auto* p = static_cast<std::uint8_t*>(a.allocate(small.size(), 1));
    std::copy(small.begin(), small.end(), p);
    return std::optional<std::span<const std::uint8_t>>(std::span<const std::uint8_t>(p, small.size()));
  };
  auto frames = [](std::size_t n, const std::string& ref) {
    std::string s = R"({"type":"video","video":[)";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + ref + "\"";
    return s + "]}";
  };
  const std::string text = textPart("what happens");
  ErrMsg e;

  // Five frames of 448 x 448: three groups would need six, so grid_t is 2 (the last
  // frame is dropped or paired, as preprocessing decides), 2 x 144 video pads.
  auto five = rig.run(chat(text + "," + frames(5, dataUrl("image/png", png(448, 448))), R"(,"thinking":false)"), e);
  ASSERT_TRUE(five) << e.msg;
  EXPECT_EQ(five->prompt_tokens, rig.promptLen("what happens", "<|video_pad|>", 288, false));

  // Sixteen remote frames pass extraction, each fetched; seventeen are refused before any
  // fetch.
  ErrMsg ex;
  auto sixteen = rig.eng->extractMedia(
      rig.arena, *api::jsonutil::parse(rig.arena, chat(text + "," + frames(16, "https://pictures.invalid/f.png"))), ex);
  ASSERT_TRUE(sixteen && *sixteen) << ex.msg;
  EXPECT_EQ((*sixteen)->frames.size(), 16u);
  EXPECT_EQ(fetches, 16);
  fetches = 0;
  auto seventeen = rig.run(chat(text + "," + frames(17, "https://pictures.invalid/f.png")), e);
  ASSERT_FALSE(seventeen);
  EXPECT_EQ(seventeen.error(), Err::Failed);
  EXPECT_EQ(e.msg, "invalid_request: messages[0].content[1].video has more than 16 frames");
  EXPECT_EQ(fetches, 0);

  const std::string p64 = dataUrl("image/png", small);
  const std::string p96 = dataUrl("image/png", png(96, 64));
  const struct {
    std::string part, msg;
  } refusals[] = {
      {frames(1, p64), "video: TooFewFrames (a video needs at least 2 frames: a clip of at least 2 s, as frames are "
                       "taken at 1 a second, or a list of 2 or more pictures)"},
      {R"({"video":[")" + p64 + R"(",")" + p96 + R"("]})", "video: BadDimensions"},
  };
  for (const auto& r : refusals) {
    auto got = rig.run(chat(text + "," + r.part), e);
    ASSERT_FALSE(got) << r.msg;
    EXPECT_EQ(got.error(), Err::Failed);
    EXPECT_EQ(e.msg, r.msg);
  }
  rig.expectRest("frames");

  // The clip's own making tells whether ffmpeg is there (127: it could not be run).
  const std::string clip = rig.dir.file("clip.mp4");
  const std::vector<std::string> make = {"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
                                         "testsrc=size=64x64:rate=1:duration=2", "-pix_fmt", "yuv420p",
                                         "-c:v", "mpeg4", clip};
  const std::optional<std::uint8_t> made = media::video::runQuiet(make);
  if (made == std::optional<std::uint8_t>(127)) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_EQ(made, std::optional<std::uint8_t>(0));
  const auto bytes = fsx::readWholeAlloc(clip);
  ASSERT_TRUE(bytes);
  const std::string video = dataUrl("video/mp4", Bytes(bytes->begin(), bytes->end()));
  auto file = rig.run(chat(text + R"(,{"type":"video_url","video_url":{"url":")" + video + R"("}})",
                           R"(,"thinking":false)"),
                      e);
  ASSERT_TRUE(file) << e.msg;
  // Some number of temporal groups, each of the merged grid of a 64 x 64 frame.
  const media::vision::Size2 sz = media::vision::Preprocessor::smart_resize(64, 64);
  const std::size_t base = rig.promptLen("what happens", "<|video_pad|>", 0, false);
  ASSERT_GT(file->prompt_tokens, base);
  EXPECT_EQ((file->prompt_tokens - base) % ((sz.w / 32) * (sz.h / 32)), 0u);
  rig.expectRest("video file");
}

// A projector missing a tensor fails in words and leaves no encoder behind, so the next
// request loads again; once the file is whole the encoder loads and stays. A slow load
// of one model's projector holds no lock another model's request waits on.
TEST(VisionRoad, ProjectorLoading) {
  VlRig rig;
  rig.writeProjector("tiny", "mm.2.weight");
  auto& vb = rig.eng->mediaSteps().vision;
  int loads = 0;
  auto real_load = vb.load_mmproj;
  vb.load_mmproj = [&](const std::string& path) {
    ++loads;
    return real_load(path);
  };
  const std::string body = chat(imagePart(dataUrl("image/png", png(64, 64))));
  ErrMsg e;
  for (int round = 1; round <= 2; ++round) {
    auto r = rig.run(body, e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Err::Failed);
    EXPECT_EQ(e.msg, "mmproj tiny: MissingTensor");
    EXPECT_EQ(loads, round);
    EXPECT_EQ(rig.eng->mediaSteps().towers.count("tiny"), 0u);
  }
  rig.writeProjector();
  ASSERT_TRUE(rig.run(body, e)) << e.msg;
  ASSERT_TRUE(rig.run(body, e)) << e.msg;
  EXPECT_EQ(loads, 3);
  rig.expectRest("broken projector");

  // A second model: while "tiny"'s projector load is held up, "other" answers.
  std::filesystem::copy_file(rig.dir.file("tiny.gguf"), rig.dir.file("other.gguf"));
  rig.writeProjector("other");
  rig.eng->mediaSteps().towers.clear();
  std::promise<void> started, release;
  std::future<void> loading = started.get_future();
  std::shared_future<void> go = release.get_future().share();
  vb.load_mmproj = [&](const std::string& path) {
    if (path.ends_with("/tiny-mmproj.gguf")) {
      started.set_value();
      go.wait();
    }
    return real_load(path);
  };
  auto slow = std::async(std::launch::async, [&] {
    ErrMsg e1;
    std::pmr::monotonic_buffer_resource arena;
    auto v = api::jsonutil::parse(arena, body);
    runtime::GenRequest rq;
    rq.model = "tiny";
    rq.raw = *v;
    rq.max_tokens = 2;
    return rig.eng->run(arena, rq, nullptr, e1).has_value();
  });
  ASSERT_EQ(loading.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the slow load never began";
  auto other = std::async(std::launch::async, [&] {
    ErrMsg e2;
    return rig.run(body, e2, "other").has_value();
  });
  const bool done = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(done) << "the other model's request waited for the slow load";
  release.set_value();
  EXPECT_TRUE(other.get());
  EXPECT_TRUE(slow.get());
  rig.expectRest("slow load");
}

// Embeddings and rerank with pictures: the same input gives the same vector and score,
// another picture another vector; text spelling the placeholder stays text, beside a
// real picture too.
TEST(VisionRoad, EmbeddingsAndRerank) {
  VlRig rig;
  const Bytes one = png(64, 64), two = png(64, 64, 3);
  ErrMsg e;
  std::size_t tokens = 0;
  auto embed = [&](const Bytes& img) {
    auto v = rig.eng->embedInputs(rig.arena, "tiny", std::vector<EmbedInput>{{"a picture", std::span(img)}}, "",
                                  tokens, e);
    EXPECT_TRUE(v) << e.msg;
    return v ? (*v)[0] : std::vector<float>{};
  };
  const auto a = embed(one), a2 = embed(one), b = embed(two);
  ASSERT_EQ(a.size(), rig.lm().model->dim);
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);

  auto rerank = [&](const Bytes& img) {
    auto s = rig.eng->rerankInputs(rig.arena, "tiny", EmbedInput{"which picture", std::nullopt},
                                   std::vector<EmbedInput>{{"", std::span(img)}, {"plain words", std::nullopt}}, "",
                                   tokens, e);
    EXPECT_TRUE(s) << e.msg;
    return s ? *s : std::vector<float>{};
  };
  const auto s1 = rerank(one), s2 = rerank(one);
  ASSERT_EQ(s1.size(), 2u);
  EXPECT_EQ(s1, s2);
  for (float s : s1) EXPECT_TRUE(std::isfinite(s)) << s;

  // The placeholder's text next to a real 64 x 64 picture (256 x 256: 64 pads).
  runtime::LoadedModel& lm = rig.lm();
  std::vector<std::uint32_t> spelled;
  ASSERT_TRUE(lm.tok->encode_text("<|image_pad|>", spelled));
  const std::uint32_t pad = rig.special("<|image_pad|>");
  std::optional<runtime::MmSegment> seg;
  auto ids = rig.eng->embedPromptIds(rig.arena, lm, EmbedInput{"<|image_pad|>", std::span(one)}, "", seg, e);
  ASSERT_TRUE(ids) << e.msg;
  ASSERT_TRUE(seg);
  EXPECT_EQ(std::count(ids->begin(), ids->end(), pad), 64);
  EXPECT_NE(std::search(ids->begin(), ids->end(), spelled.begin(), spelled.end()), ids->end());
  EXPECT_EQ(seg->embeds.size(), 64u * lm.model->dim);
  rig.expectRest("embeddings");
}

}  // namespace
