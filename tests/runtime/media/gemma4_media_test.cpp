// ctest-labels: asan;release
// The Gemma4 media projector of a loaded model (each form, its log line and pack bytes,
// reuse, failures that cache nothing, release with the model), which models take audio
// themselves, and the encoding of pictures, frame lists and audio into soft tokens: the
// counts, the refusals, the packed and f32 paths and their bits on 1 and 8 threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "api/base64.h"
#include "kernels.h"
#include "runtime/embed_fixture.h"
#include "runtime/gemma4_media_fixture.h"
#include "support/budget_resource.h"
#include "support/child_dump.h"
#include "support/env_set.h"
#include "support/image_enc.h"
#include "support/pattern.h"
#include "support/stderr_capture.h"
#include "support/wav_writer.h"

namespace {

using g4mfix::kId;
using g4mfix::Rig;
using runtime::ErrMsg;
using runtime::G4Media;
using runtime::Media;
using testsupport::EnvSet;
using testsupport::GenModel;
namespace opens = runtime::testing;

bool packedTier() { return kernels::nativeTier() >= 2; }

// ---- media made at test time ----

// A picture with a smooth colour ramp, as PNG (small sizes) or JPEG.
testsupport::Bytes picture(int w, int h, bool jpeg = false) {
  testsupport::Bytes px(static_cast<std::size_t>(w) * h * (jpeg ? 3 : 4));
  std::size_t k = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      px[k++] = static_cast<std::uint8_t>(x * 255 / std::max(1, w - 1));
      px[k++] = static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1));
      px[k++] = static_cast<std::uint8_t>((x + y) & 0xFF);
      if (!jpeg) px[k++] = 255;
    }
  }
  return jpeg ? testsupport::encodeJpeg(w, h, px) : testsupport::encodePng(w, h, px);
}

// n samples of a 16 kHz 16-bit mono WAV file: a 440 Hz tone.
testsupport::WavBytes tone(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(8000.0 * std::sin(0.1727875959 * double(i)));
  return testsupport::wavFile({}, testsupport::pcm16(s));
}

Media image(const testsupport::Bytes& b) {
  Media m;
  m.kind = Media::Kind::image;
  m.bytes = b;
  return m;
}
Media audio(const std::vector<std::uint8_t>& b) {
  Media m;
  m.kind = Media::Kind::audio;
  m.bytes = b;
  return m;
}
// The frames stay the caller's: the media item refers to them.
Media frames(const std::vector<testsupport::Bytes>& fs) {
  Media m;
  m.kind = Media::Kind::video_frames;
  for (const auto& f : fs) m.frames.emplace_back(f);
  return m;
}

std::string oneDecimalMb(std::size_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

std::size_t adminBytes(runtime::RealEngine& eng, const std::string& id) {
  auto st = eng.adminStats();
  EXPECT_TRUE(st.has_value());
  for (const auto& m : st->models)
    if (m.id == id) return m.bytes;
  return 0;
}

// ---- the projector -------------------------------------------------------------------------

// Each form: its tag and audio, one log line with the elapsed time and the pack bytes in
// their one-decimal form, the model's bytes (and the statistics' figure) grown by them;
// a second request prints nothing and gets the same record.
TEST(G4MediaProjector, FormsLogLineAndReuse) {
  struct Case {
    std::string name;
    std::function<const GenModel&()> make;
    const char* packs_env;
    bool unified;
    bool audio;
    bool packed;  // on a tier that packs
    std::size_t width = 256;
  };
  const std::vector<Case> cases = {
      {"unified, dim 256", []() -> const GenModel& { return g4mfix::unified(256, 8); }, nullptr, true, true, true},
      {"unified, dim 192 has no packs", []() -> const GenModel& { return g4mfix::unified(192, 8); }, nullptr, true, true, false, 192},
      {"unified, packs FALSE", []() -> const GenModel& { return g4mfix::unified(256, 8); }, "FALSE", true, true, false},
      {"towered, vision only", g4mfix::towered, nullptr, false, false, true},
      {"towered with audio", g4mfix::toweredWithAudio, nullptr, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvSet packs("ORV_G4_MEDIA_PACKS", c.packs_env);
    Rig rig(&c.make(), {kId}, &g4mfix::textModel(static_cast<std::uint32_t>(c.width)));  // a model of its width
    ASSERT_NE(rig.lm, nullptr);
    std::int64_t ticks = 0;
    rig.eng->hooks.mono_ns = [&ticks] { return 1000 + 7'250'000 * ticks++; };
    const std::size_t bytes0 = rig.lm->bytes;
    ErrMsg e;
    testsupport::StderrCapture cap;
    auto p = rig.eng->g4MediaProjector(rig.arena, *rig.lm, e);
    const std::string log = cap.finish();
    ASSERT_TRUE(p.has_value()) << e.msg;
    const G4Media& g = **p;
    EXPECT_EQ(g.unified(), c.unified);
    EXPECT_EQ(g.hearsAudio(), c.audio);
    EXPECT_EQ(g.width(), c.width);
    const std::size_t packed = g.packedBytes();
    EXPECT_EQ(packed > 0, c.packed && packedTier());
    const std::string mode = packed > 0 ? "batched GEMM encode" : "f32 fallback";
    EXPECT_EQ(log, "gemma4 media projector g4-tiny: loaded in 7 ms, int8 media packs " + oneDecimalMb(packed) +
                       " MB (" + mode + ")\n");
    if (packed == 0) {
      EXPECT_NE(log.find(" 0.0 MB (f32 fallback)"), std::string::npos);
    }
    EXPECT_EQ(rig.lm->bytes, bytes0 + packed);
    EXPECT_EQ(adminBytes(*rig.eng, kId), bytes0 + packed);

    testsupport::StderrCapture again;
    auto q = rig.eng->g4MediaProjector(rig.arena, *rig.lm, e);
    EXPECT_TRUE(rig.eng->supportsAudioInput(*rig.lm, e) == c.audio);
    EXPECT_EQ(again.finish(), "");
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(*q, *p);
    EXPECT_EQ(rig.lm->bytes, bytes0 + packed);
  }
}

// A failed load keeps nothing, says why, answers "no audio" with its words kept, and the
// next request tries again from the start.
TEST(G4MediaProjector, FailuresCacheNothing) {
  struct Case {
    std::string name;
    const GenModel* file;
    std::string words;
    bool cut = false;  // the file is cut to half its length
  };
  const GenModel whole = g4mfix::unified(256, 8);
  GenModel no_audio_proj = g4mfix::unified(256, 8);  // a copy
  no_audio_proj.eraseTensor("mm.a.input_projection.weight");
  GenModel untyped = g4mfix::towered();
  untyped.erase("clip.vision.projector_type");
  const std::vector<Case> cases = {
      {"no file", nullptr, "no media projector for 'g4-tiny'"},
      {"unified file missing a tensor", &no_audio_proj, "gemma media projector g4-tiny: UnsupportedProjector"},
      {"no projector type", &untyped, "gemma media projector g4-tiny: MissingMetadata"},
      {"file cut short", &whole, "gemma media projector g4-tiny: damaged file (TensorOutOfBounds)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.file);
    ASSERT_NE(rig.lm, nullptr);
    if (c.cut) {
      const std::string path = rig.dir.file(g4mfix::kId + "-mmproj.gguf");
      std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    }
    const std::size_t bytes0 = rig.lm->bytes;
    const std::size_t opened = opens::g4ProjectorOpens();
    ErrMsg e;
    auto p = rig.eng->g4MediaProjector(rig.arena, *rig.lm, e);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), Err::Unavailable);
    EXPECT_EQ(e.msg, c.words);
    EXPECT_TRUE(rig.lm->g4_media == nullptr);
    EXPECT_EQ(rig.lm->bytes, bytes0);
    EXPECT_EQ(opens::g4ProjectorOpens(), opened + 2);  // the unified attempt, then the towered one

    ErrMsg e2;
    EXPECT_FALSE(rig.eng->supportsAudioInput(*rig.lm, e2));
    EXPECT_EQ(e2.msg, c.words);

    // A good file in its place: the next request loads it.
    rig.writeProjector(g4mfix::unified(256, 8));
    ErrMsg e3;
    testsupport::StderrCapture cap;
    auto q = rig.eng->g4MediaProjector(rig.arena, *rig.lm, e3);
    cap.finish();
    ASSERT_TRUE(q.has_value()) << e3.msg;
    EXPECT_TRUE((*q)->unified());
  }
}

// The model's last release frees the projector: the unified form's mapping goes with it.
TEST(G4MediaProjector, LastReleaseFreesIt) {
  auto mapped = [] {
    std::ifstream in("/proc/self/maps");
    std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return maps.find("g4-tiny-mmproj.gguf") != std::string::npos;
  };
  for (auto make : {std::function<const GenModel&()>([]() -> const GenModel& { return g4mfix::unified(256, 8); }),
                    std::function<const GenModel&()>(g4mfix::towered)}) {
    Rig rig(make());
    ErrMsg e;
    testsupport::StderrCapture cap;
    auto p = rig.eng->g4MediaProjector(rig.arena, *rig.lm, e);
    cap.finish();
    ASSERT_TRUE(p.has_value()) << e.msg;
    EXPECT_EQ(mapped(), (*p)->unified());  // the towered form closed its file after loading
    EXPECT_TRUE(rig.eng->unloadModel(kId));
    EXPECT_EQ(mapped(), (*p)->unified());  // the rig's reference keeps the model
    rig.lm->release();
    rig.lm = nullptr;
    EXPECT_FALSE(mapped());
  }
}

// Which models take audio themselves: a Gemma4 model by its projector (above), a model the
// GPU add-on holds when the add-on's projector hears (the add-on's own tests), and no
// other family, so that their audio goes to the sidecar. An add-on model without the
// add-on's interface cannot hear. No projector file is looked at for any of them.
TEST(G4MediaAudioInput, ByFamily) {
  static int dummy;
  using Bind = std::function<void(runtime::LoadedModel&)>;
  struct Case {
    std::string name;
    Bind bind;
    bool hears;
  };
  const std::vector<Case> cases = {
      {"add-on model without the add-on",
       [](runtime::LoadedModel& lm) { lm.gpu_model = reinterpret_cast<backend::gpu_loader::Model>(&dummy); }, false},
      {"hybrid runner", [](runtime::LoadedModel& lm) { lm.model = reinterpret_cast<engine::runner::HybridModel*>(&dummy); },
       false},
      {"spark", [](runtime::LoadedModel& lm) { lm.spk = reinterpret_cast<engine::spark::Model*>(&dummy); }, false},
      {"flash-next", [](runtime::LoadedModel& lm) { lm.fnx = reinterpret_cast<engine::flash_next::Model*>(&dummy); },
       false},
      {"nemotron", [](runtime::LoadedModel& lm) { lm.nmt = reinterpret_cast<engine::nemotron::Model*>(&dummy); }, false},
      {"document parser",
       [](runtime::LoadedModel& lm) {
         lm.nparse_dec = reinterpret_cast<engine::nemotron_parse::Decoder*>(&dummy);
         lm.nparse_trunk = reinterpret_cast<engine::nemotron_parse::VisionTrunk*>(&dummy);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(nullptr);
    embfix::writeByteModel(rig.dir.file("m.gguf"), "fakekind");
    rig.eng->families.insert(rig.eng->families.begin(), embfix::binderFamily({"fakekind"}, c.bind));
    runtime::LoadedModel* lm = rig.load("m");
    ASSERT_NE(lm, nullptr);
    const std::size_t opened = opens::g4ProjectorOpens();
    ErrMsg e;
    EXPECT_EQ(rig.eng->supportsAudioInput(*lm, e), c.hears);
    EXPECT_EQ(e.msg, "");
    EXPECT_EQ(opens::g4ProjectorOpens(), opened);
    lm->release();
  }
}

// ---- encoding ------------------------------------------------------------------------------

struct Encoded {
  Result<runtime::G4MediaItems> r;
  std::string msg;
};

// The rig's projector, its log line kept off the test's output.
const G4Media* projector(Rig& rig) {
  ErrMsg e;
  testsupport::StderrCapture cap;
  auto p = rig.eng->g4MediaProjector(rig.arena, *rig.lm, e);
  cap.finish();
  EXPECT_TRUE(p.has_value()) << e.msg;
  return p ? *p : nullptr;
}

Encoded encode(Rig& rig, const Media& m, const G4Media* proj = nullptr) {
  if (proj == nullptr) proj = projector(rig);
  if (proj == nullptr) return {fail(Err::Unavailable), "no projector"};
  ErrMsg e;
  auto r = rig.eng->gemma4MediaEncode(rig.arena, *rig.lm, *proj, m, e);
  return {std::move(r), e.msg};
}

// Soft tokens per item through the unified projector, with the packs and without them.
class G4MediaEncode : public ::testing::TestWithParam<const char*> {};

TEST_P(G4MediaEncode, Table) {
  EnvSet packs("ORV_G4_MEDIA_PACKS", GetParam());
  Rig rig(g4mfix::unified());
  const auto small = picture(24, 24), square = picture(304, 304), vga = picture(640, 480);
  static const auto hd = picture(1920, 1080, true);
  const std::vector<testsupport::Bytes> three = {small, square, vga}, none;
  const auto s24000 = tone(24000), s641 = tone(641);
  const std::string text = "plain words, not a recording";
  const std::vector<std::uint8_t> text_bytes(text.begin(), text.end());
  struct Case {
    std::string name;
    Media media;
    std::vector<std::size_t> tokens;  // per item
    std::string refusal;              // else Failed with these words
  };
  const std::vector<Case> cases = {
      {"304 x 304", image(square), {49}, ""},
      {"1920 x 1080", image(hd), {264}, ""},
      {"three frames", frames(three), {49, 49, 130}, ""},
      {"zero frames", frames(none), {}, ""},
      {"24,000 samples", audio(s24000), {38}, ""},
      {"641 samples", audio(s641), {2}, ""},
      {"text bytes as audio", audio(text_bytes), {}, "invalid_request: input_audio: not a decodable WAV (NotWave (not a RIFF WAVE file: FLAC, OGG, MP3 and "
       "other formats are not read; send WAV with PCM or float samples))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded x = encode(rig, c.media);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(x.r.has_value());
      EXPECT_EQ(x.r.error(), Err::Failed);
      EXPECT_EQ(x.msg, c.refusal);
      continue;
    }
    ASSERT_TRUE(x.r.has_value()) << x.msg;
    const auto& items = x.r->items;
    ASSERT_EQ(x.r->count, c.tokens.size());
    ASSERT_EQ(items.size(), c.tokens.size());
    std::size_t total = 0, by_length = 0;
    for (std::size_t k = 0; k < items.size(); ++k) {
      EXPECT_EQ(items[k].size(), c.tokens[k] * 256) << "item " << k;
      total += c.tokens[k];
      by_length += items[k].size() / 256;
      for (float v : items[k]) ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_EQ(x.r->soft_tokens, total);
    EXPECT_EQ(x.r->soft_tokens, by_length);
  }
  ErrMsg e;
  EXPECT_EQ((*rig.eng->g4MediaProjector(rig.arena, *rig.lm, e))->packedBytes() > 0,
            packedTier() && std::string(GetParam()) != "0");
}

INSTANTIATE_TEST_SUITE_P(Packs, G4MediaEncode, ::testing::Values("1", "0"));

// The generator writes projector files that serve the tiny Gemma4 model: an ordinary
// 640 x 480 picture (a 624 x 480 canvas) and a 1920 x 1080 one fit the position table of
// each form, the soft tokens have the model's width, and the pair's audio tower hears.
TEST(G4MediaEncode, GeneratedProjectorsServeOrdinaryPictures) {
#if defined(__SANITIZE_ADDRESS__)
  // Six full-size canvases through the towers take a minute under the address checker;
  // the plain build runs this case (the program carries the "release" label for it).
  GTEST_SKIP() << "run by the plain build";
#endif
  const std::string tool = std::string(ORV_BINARY_DIR) + "/orvandel-mkmodel";
  const auto vga = picture(640, 480), hd = picture(1920, 1080, true);
  const auto wav = tone(24000);
  struct Case {
    std::string args;
    bool hears;
  };
  const Case cases[] = {
      {"--projector gemma4uv --positions 64", true},
      {"--projector gemma4v --patch 16 --positions 128 --out-dim 256", false},
      {"--projector gemma4v+gemma4a --patch 16 --positions 128 --out-dim 256", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Rig rig(nullptr);
    ASSERT_EQ(std::system((tool + " --preset tiny " + c.args + " -o " + rig.dir.file(kId + "-mmproj.gguf")).c_str()), 0);
    const G4Media* proj = projector(rig);
    ASSERT_NE(proj, nullptr);
    EXPECT_EQ(proj->width(), 256u);
    for (const auto* pic : {&vga, &hd}) {
      Encoded x = encode(rig, image(*pic), proj);
      ASSERT_TRUE(x.r.has_value()) << x.msg;
      EXPECT_EQ(x.r->count, 1u);
      EXPECT_GT(x.r->soft_tokens, 0u);
    }
    Encoded a = encode(rig, audio(wav), proj);
    EXPECT_EQ(a.r.has_value(), c.hears) << a.msg;
  }
  // The tiny preset's own tables reach 384 and 64 pixels: the ordinary picture is refused.
  for (const char* args : {"--projector gemma4uv", "--projector gemma4v --out-dim 256"}) {
    SCOPED_TRACE(args);
    Rig rig(nullptr);
    ASSERT_EQ(std::system((tool + " --preset tiny " + args + " -o " + rig.dir.file(kId + "-mmproj.gguf")).c_str()), 0);
    Encoded x = encode(rig, image(vga));
    ASSERT_FALSE(x.r.has_value());
    EXPECT_NE(x.msg.find("BadDimensions"), std::string::npos) << x.msg;
  }
}

// A picture whose canvas is wider than the position table covers is refused before the
// canvas exists: nothing is asked of the heap the canvas would come from.
TEST(G4MediaEncodeRefusals, CanvasBeyondPositionsAndDeafTowers) {
  const auto strip = picture(100000, 10);
  for (auto make : {std::function<const GenModel&()>([]() -> const GenModel& { return g4mfix::unified(); }),
                    std::function<const GenModel&()>(g4mfix::towered)}) {
    Rig rig(make());
    const G4Media* proj = projector(rig);
    ASSERT_NE(proj, nullptr);
    testsupport::BudgetResource budget(1 << 20);
    std::pmr::memory_resource* old = std::pmr::set_default_resource(&budget);
    Encoded x = encode(rig, image(strip), proj);
    std::pmr::set_default_resource(old);
    ASSERT_FALSE(x.r.has_value());
    EXPECT_EQ(x.r.error(), Err::Failed);
    // The words name the picture, the canvas it needs, the bound and what to change.
    EXPECT_TRUE(testsupport::pattern::matches(x.msg, R"(image: BadDimensions \(100000 x 10 pixels is too long and thin: it needs )"
                                        R"(a [0-9]+ x [0-9]+ canvas, and the model places at most [0-9]+ pixels a )"
                                        R"(side; crop the picture or pad it closer to square\))"))
        << x.msg;
    EXPECT_EQ(budget.refused(), 0u);
    EXPECT_EQ(budget.peak(), 0u);
  }
  // Audio for a towered projector without an audio tower; the WAV is read first.
  Rig rig(g4mfix::towered());
  const auto wav = tone(24000);
  Encoded x = encode(rig, audio(wav));
  ASSERT_FALSE(x.r.has_value());
  EXPECT_EQ(x.r.error(), Err::Failed);
  EXPECT_EQ(x.msg, "invalid_request: model 'g4-tiny' cannot take audio input (no gemma4a audio tower in its mmproj)");
  // The towered form's pictures: one soft token per 48 x 48 cell as well.
  const auto square = picture(304, 304);
  Encoded y = encode(rig, image(square));
  ASSERT_TRUE(y.r.has_value()) << y.msg;
  ASSERT_EQ(y.r->count, 1u);
  EXPECT_EQ(y.r->soft_tokens, 49u);
  EXPECT_EQ(y.r->items[0].size(), 49u * 256);
}

// Audio that declares a rate outside 8-192 kHz, or whose soft tokens alone would fill the
// context (25 a second in both forms), is refused from the WAV header: the request's
// arena never holds its samples. One sample less is encoded (and left to the run's
// context check).
TEST(G4MediaEncodeRefusals, AudioRateAndLengthBeforeDecoding) {
  const auto at_1hz = testsupport::wavFile({.rate = 1}, testsupport::pcm16(std::vector<std::int16_t>(5120, 1000)));
  const auto at_192001hz = testsupport::wavFile({.rate = 192001}, testsupport::pcm16(std::vector<std::int16_t>(64)));
  const auto two_s = tone(32000), just_under = tone(31999);
  for (auto make : {std::function<const GenModel&()>([]() -> const GenModel& { return g4mfix::unified(); }),
                    std::function<const GenModel&()>(g4mfix::toweredWithAudio)}) {
    Rig rig(&make(), {kId}, nullptr, [](runtime::RealEngineConfig& c) { c.max_context = 50; });
    const G4Media* proj = projector(rig);
    ASSERT_NE(proj, nullptr);
    struct Case {
      const char* name;
      const testsupport::WavBytes& wav;
      std::string msg;
    };
    const Case cases[] = {
        {"10 KB at 1 Hz", at_1hz, "invalid_request: input_audio: sample rate 1 Hz is outside 8000-192000 Hz"},
        {"192001 Hz", at_192001hz, "invalid_request: input_audio: sample rate 192001 Hz is outside 8000-192000 Hz"},
        {"2 s", two_s, "context_length_exceeded: audio of 2 s or more does not fit max-context 50"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      testsupport::BudgetResource arena(1 << 20);
      ErrMsg e;
      auto r = rig.eng->gemma4MediaEncode(arena, *rig.lm, *proj, audio(c.wav), e);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Err::Failed);
      EXPECT_EQ(e.msg, c.msg);
      EXPECT_EQ(arena.refused(), 0u);
      EXPECT_EQ(arena.peak(), 0u);
    }
    Encoded x = encode(rig, audio(just_under), proj);
    ASSERT_TRUE(x.r.has_value()) << x.msg;
    EXPECT_EQ(x.r->soft_tokens, 50u);
  }
}

// A frame list longer than the engine takes is refused while the request's media is
// extracted: the projector is never loaded.
TEST(G4MediaEncodeRefusals, SeventeenFramesNeverReachTheProjector) {
  Rig rig(g4mfix::unified(256, 8));
  const auto png = picture(2, 2);
  std::pmr::monotonic_buffer_resource tmp;
  const std::string url = "data:image/png;base64," + std::string(*api::base64::encode(tmp, png));
  std::string list;
  for (int k = 0; k < 17; ++k) list += std::string(k ? "," : "") + "\"" + url + "\"";
  const std::string body = R"({"messages":[{"role":"user","content":[{"video":[)" + list + "]}]}]}";
  auto v = api::jsonutil::parse(rig.arena, body);
  ASSERT_TRUE(v.has_value());
  runtime::GenRequest req;
  req.model = kId;
  req.raw = *v;
  const std::size_t opened = opens::g4ProjectorOpens();
  ErrMsg e;
  auto r = rig.eng->run(rig.arena, req, nullptr, e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Err::Failed);
  EXPECT_EQ(e.msg, "invalid_request: messages[0].content[0].video has more than 16 frames");
  EXPECT_TRUE(rig.lm->g4_media == nullptr);
  EXPECT_EQ(opens::g4ProjectorOpens(), opened);
}

// ---- packed and f32 paths, thread counts ----

constexpr std::size_t kImageLen = 49 * 256, kAudioLen = 38 * 256;

// Writes the image and audio tokens of the packed path, then of the f32 path, to
// ORV_G4M_DUMP (run by ThreadCountsGiveSameBits with a chosen ORV_THREADS).
TEST(G4MediaPaths, DumpTokens) {
  const char* path = std::getenv("ORV_G4M_DUMP");
  if (!path) GTEST_SKIP() << "child-process helper";
  Rig rig(g4mfix::unified(256, 8));
  const auto square = picture(304, 304);
  const auto wav = tone(24000);
  std::ofstream out(path, std::ios::binary);
  for (const char* packs : {"1", "0"}) {
    EnvSet env("ORV_G4_MEDIA_PACKS", packs);  // read at each call: the f32 path on a packed projector
    for (const Media& m : {image(square), audio(wav)}) {
      Encoded x = encode(rig, m);
      ASSERT_TRUE(x.r.has_value()) << x.msg;
      const auto& item = x.r->items.at(0);
      out.write(reinterpret_cast<const char*>(item.data()), static_cast<std::streamsize>(item.size() * 4));
    }
  }
}

// Worst row of |a - b| over the row's largest |b|.
double rowRelErr(const float* a, const float* b, std::size_t n, std::size_t width) {
  double worst = 0;
  for (std::size_t r = 0; r < n / width; ++r) {
    double diff = 0, scale = 1e-12;
    for (std::size_t c = 0; c < width; ++c) {
      diff = std::max(diff, std::fabs(double(a[r * width + c]) - b[r * width + c]));
      scale = std::max(scale, std::fabs(double(b[r * width + c])));
    }
    worst = std::max(worst, diff / scale);
  }
  return worst;
}

TEST(G4MediaPaths, ThreadCountsGiveSameBitsAndPathsAgree) {
  const auto dumps = testsupport::childDumps("G4MediaPaths.DumpTokens", "ORV_G4M_DUMP", {"1", "8"});
  ASSERT_EQ(dumps.size(), 2u);
  ASSERT_EQ(dumps[0].size(), 2 * (kImageLen + kAudioLen) * 4);
  EXPECT_TRUE(dumps[0] == dumps[1]);
  const float* v = reinterpret_cast<const float*>(dumps[0].data());
  const float* packed_img = v;
  const float* packed_aud = v + kImageLen;
  const float* f32_img = packed_aud + kAudioLen;
  const float* f32_aud = f32_img + kImageLen;
  if (!packedTier()) GTEST_SKIP() << "int8 path needs kernel tier 2";
  EXPECT_NE(std::memcmp(packed_img, f32_img, kImageLen * 4), 0);
  // int8 codes of the products: a few per cent of each token's largest value.
  EXPECT_LT(rowRelErr(packed_img, f32_img, kImageLen, 256), 0.05);
  EXPECT_LT(rowRelErr(packed_aud, f32_aud, kAudioLen, 256), 0.05);
}

}  // namespace
