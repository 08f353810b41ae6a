// Speech synthesis on the engine with a tiny generated talker and codec: the WAV a
// /v1/audio/speech request answers, identical answers for identical requests and for
// every spelling of the default voice, a cloned voice, the failure texts of the stack
// build and of a request (each build failure retried by the next request), the input
// cap checked before the talker's cache exists, and the stack's life (one build for
// concurrent first requests, no admission slot held while it builds, every slot given
// back).
// ctest-labels: asan
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/quant.h"
#include "media/tts/codec.h"
#include "media/tts/talker.h"
#include "media/tts/wav.h"
#include "runtime/runtime.h"
#include "server/http.h"
#include "support/budget_resource.h"
#include "support/build_gate.h"
#include "support/gguf_writer.h"
#include "support/recording_responder.h"
#include "support/tmpdir.h"
#include "support/tts_gen.h"
#include "support/tts_talker_gen.h"
#include "support/wav_writer.h"

namespace {

using runtime::RealEngine;
namespace gen = testsupport::tts_gen;
namespace tts = media::tts;

// Two pool workers: at these widths handing out the products costs more than they do,
// and the requests' own threads are what these tests are about.
[[maybe_unused]] const bool kTtsThreads = [] {
  // The final 0 keeps a value that is already in the environment, so a run can still choose
  // another number. Being a static initialiser, this takes effect before main starts the tests.
  setenv("ORV_THREADS", "2", 0);
  return true;
}();

// Row 2150 of the generated head scaled up, so that the end code wins after a few
// frames and the requests stay short.
constexpr float kEndGain = 3.0f;

const testsupport::GenModel& talkerModel() {
  // Generated once and shared by the tests of this program. A test that needs a damaged model
  // copies it first and changes the copy.
  static const testsupport::GenModel m = [] {
    auto r = testsupport::TalkerRecipe::tiny();
    r.embd_type = gguf::GgmlType::Q8_0;
    r.speaker = true;  // cloned voices
    testsupport::GenModel g = testsupport::generateTalker(r);
    testsupport::GenTensor* head = g.tensor("talker.codec_head.weight");
    const std::size_t td = r.talker.dim;
    for (std::size_t i = 0; i < td; ++i) {
      // The head is stored row by row with td values of two bytes each, so row kCodecEnd starts at
      // value kCodecEnd * td.
      std::uint8_t* p = head->bytes.data() + 2 * (tts::kCodecEnd * td + i);
      std::uint16_t b;
      std::memcpy(&b, p, 2);
      // A bf16 is the upper half of a 32-bit float, so the value is widened, scaled, and cut back
      // by dropping the low 16 bits. For example 0x3F80 is 1.0; times 3 it is 3.0, or 0x40400000,
      // stored as 0x4040.
      const float v = engine::quant::bf16ToF32(b) * kEndGain;
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      b = static_cast<std::uint16_t>(bits >> 16);
      std::memcpy(p, &b, 2);
    }
    return g;
  }();
  return m;
}

// The usual talker and codec files, written once and linked into each test's directory
// (a test that writes its own file first removes the link, never the shared file).
const testsupport::TmpDir& sharedFiles() {
  // Static, so the directory outlives the tests that link to its files.
  static const testsupport::TmpDir dir;
  [[maybe_unused]] static const bool written = [] {
    gen::CodecFile f;
    f.dims = gen::tinyCodecDims();
    f.weights = gen::codecWeights(f.dims, 7);
    // This helper returns a reference, so it cannot use ASSERT; without these files no test here
    // could run, and the program stops.
    if (!talkerModel().write(dir.file("talker.gguf")) || !gen::writeCodecFile(dir.file("codec.gguf"), f)) std::abort();
    return true;
  }();
  return dir;
}

void linkShared(const testsupport::TmpDir& dir, const char* name) {
  // A hard link cannot be made over an existing name, so an old entry goes first. Removing a name
  // that does not exist is not an error.
  std::filesystem::remove(dir.file(name));
  std::error_code ec;
  std::filesystem::create_hard_link(sharedFiles().file(name), dir.file(name), ec);
  // Linking can fail, for instance across file systems, and then a real copy does the same job
  // more slowly.
  if (ec) std::filesystem::copy_file(sharedFiles().file(name), dir.file(name));
}
void writeTalker(const testsupport::TmpDir& dir) { linkShared(dir, "talker.gguf"); }
void writeTalker(const testsupport::TmpDir& dir, const testsupport::GenModel& m) {
  // The name may be a hard link to the shared file, and writing through it would change the model
  // for the other tests. Removing the name first makes the write create a separate file.
  std::filesystem::remove(dir.file("talker.gguf"));
  ASSERT_TRUE(m.write(dir.file("talker.gguf")).has_value());
}
void writeCodec(const testsupport::TmpDir& dir) { linkShared(dir, "codec.gguf"); }

runtime::RealEngineConfig ttsConfig(const std::string& dir) {
  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir;
  cfg.tts_talker = "talker";
  cfg.tts_codec = "codec";
  cfg.max_inflight = 2;
  cfg.queue_timeout_ms = 2000;
  return cfg;
}

struct Said {
  Result<std::vector<std::uint8_t>> wav;
  std::string msg;
};

// Runs one request, in the given arena or else in one of its own. The bytes are copied out before
// that arena ends, so a Said can be kept and compared later. Tests that measure or limit memory
// pass their own arena.
Said say(RealEngine& eng, std::string_view text, std::optional<std::string_view> voice = std::nullopt,
         std::pmr::memory_resource* arena = nullptr) {
  std::pmr::monotonic_buffer_resource own;
  runtime::ErrMsg e;
  auto r = eng.synthesizeTts(arena ? *arena : own, text, voice, e);
  if (!r) return {fail(r.error()), e.msg};
  return {std::vector<std::uint8_t>(r->begin(), r->end()), e.msg};
}

// The top byte is widened to unsigned before the shift; as an int, a value of 128 or more would be
// shifted into the sign bit.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The file's layout; the number of frames it holds.
std::size_t expectWav(std::string_view body) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(body.data());
  EXPECT_GE(body.size(), 44u + 2 * 1920);
  // An EXPECT does not stop the function, so this return keeps the header reads below inside the
  // body.
  if (body.size() < 44) return 0;
  // A header of 44 bytes, then mono samples of two bytes each. One codec frame is 1920 samples, or
  // 80 ms at 24 kHz, so the smallest answer has 44 + 3840 = 3884 bytes.
  const std::size_t n = (body.size() - 44) / 2;
  EXPECT_EQ(body.size(), 44 + 2 * n);
  EXPECT_EQ(n % 1920, 0u);
  EXPECT_EQ(body.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: for one frame that is 36 + 3840 = 3876 in a
  // file of 3884.
  EXPECT_EQ(le32(b + 4), 36 + 2 * n);
  EXPECT_EQ(body.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le16(b + 20), 1);
  EXPECT_EQ(le16(b + 22), 1);
  EXPECT_EQ(le32(b + 24), 24000u);
  // Bytes per second: 24000 samples of two bytes on one channel.
  EXPECT_EQ(le32(b + 28), 48000u);
  EXPECT_EQ(le16(b + 32), 2);
  EXPECT_EQ(le16(b + 34), 16);
  EXPECT_EQ(body.substr(36, 4), "data");
  EXPECT_EQ(le32(b + 40), 2 * n);
  return n / 1920;
}

// Hands the request straight to the handler, with no socket between, and returns what the handler
// answered. Checking the status is left to the caller, since some tests expect an error status.
testsupport::RecordedAnswer post(server::http::Handler& h, std::string_view body) {
  std::pmr::monotonic_buffer_resource arena;
  server::http::Request req;
  req.method = "POST";
  req.target = "/v1/audio/speech";
  req.body = body;
  testsupport::RecordedAnswer rec;
  EXPECT_TRUE(h.handleInner(arena, req, rec.responder()).has_value());
  return rec;
}

// ---- requests through the route -----------------------------------------------------------

class TtsRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTalker(dir);
    writeCodec(dir);
    eng = std::make_unique<RealEngine>(ttsConfig(dir.path()));
    h.engine = runtime::Engine(eng.get());
  }
  // Members are destroyed in reverse order: the handler goes first, then the engine it points to,
  // and the directory with the model files last.
  testsupport::TmpDir dir;
  std::unique_ptr<RealEngine> eng;
  server::http::Handler h;
};

TEST_F(TtsRoute, WavAnswersRepeatAndDefaultVoiceSpellings) {
  // This body names a model and the repeats below do not; the audio has to be the same either way.
  const auto first = post(h, R"({"model":"tts","input":"Hello there.","voice":"default"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.content_type, "audio/wav");
  const std::size_t frames = expectWav(first.body);
  EXPECT_GE(frames, 1u);
  EXPECT_LT(frames, 512u) << "the end code never won: the requests are needlessly long";
  for (std::string_view body : {R"({"input":"Hello there.","voice":"DeFault"})", R"({"input":"Hello there.","voice":""})",
                                R"({"input":"Hello there."})", R"({"input":"Hello there.","voice":"default"})"}) {
    const auto again = post(h, body);
    EXPECT_EQ(again.status, 200) << body;
    EXPECT_TRUE(again.body == first.body) << body;
  }
  // A different text must give different audio; otherwise the equal answers above could come from
  // a fixed reply.
  const auto other = post(h, R"({"input":"Something else entirely"})");
  EXPECT_EQ(other.status, 200);
  expectWav(other.body);
  EXPECT_FALSE(other.body == first.body);
  EXPECT_EQ(eng->gateCount(), 0u);
}

// The answer's samples are the talker's frames decoded all at once, to the byte.
TEST_F(TtsRoute, WavIsTheWholeDecodeOfTheFrames) {
  const Said said = say(*eng, "Hello there.");
  ASSERT_TRUE(said.wav.has_value()) << said.msg;
  runtime::ErrMsg e;
  // The request above has built the stack, so this returns the same talker and codec that made the
  // answer.
  auto stack = eng->ttsStack(*std::pmr::new_delete_resource(), e);
  ASSERT_TRUE(stack.has_value());
  const auto& tok = *(*stack)->tok;
  // Rebuilds the engine's prompt by hand: a turn start, "assistant\n", the text, a turn end, "\n",
  // then another turn start and "assistant\n". encTok appends to ids, so the order of the calls is
  // the order of the prompt.
  std::vector<std::uint32_t> ids = {151644};
  ASSERT_TRUE(RealEngine::encTok(tok, "assistant\n", ids, e));
  // The talker is told where the text lies by two counts: the ids before it and the ids in it.
  // Both are taken while the list grows, before the closing ids are added.
  const std::size_t header = ids.size();
  ASSERT_TRUE(RealEngine::encTok(tok, "Hello there.", ids, e));
  const std::size_t text = ids.size() - header;
  ids.push_back(151645);
  ASSERT_TRUE(RealEngine::encTok(tok, "\n", ids, e));
  ids.push_back(151644);
  ASSERT_TRUE(RealEngine::encTok(tok, "assistant\n", ids, e));
  std::pmr::monotonic_buffer_resource arena;
  auto frames = (*stack)->talker->generateFrames(arena, ids, header, text, std::nullopt);
  ASSERT_TRUE(frames.has_value());
  auto samples = (*stack)->codec->decode(arena, *frames);
  ASSERT_TRUE(samples.has_value());
  auto wav = tts::to_wav(arena, *samples, tts::kWavRate);
  ASSERT_TRUE(wav.has_value());
  // The form with four iterators compares the lengths too, so an answer cut short would not pass.
  EXPECT_TRUE(std::equal(wav->begin(), wav->end(), said.wav->begin(), said.wav->end()));
}

TEST_F(TtsRoute, ClonedVoiceChangesTheAudio) {
  std::filesystem::create_directories(dir.file("tts-voices"));
  // One second at 24 kHz. The two sines peak at 9000 + 2000 = 11000 together, so the cast to 16
  // bits cannot overflow.
  std::vector<std::int16_t> pcm(24000);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(9000.0 * std::sin(0.04 * double(i)) + 2000.0 * std::sin(0.31 * double(i)));
  const auto wav = testsupport::wavFile({.rate = 24000}, testsupport::pcm16(pcm));
  // The stream is a temporary that closes at the end of this statement, so the whole file is on
  // disk before the request names the voice. The voice "alice" is found as tts-voices/alice.wav
  // under the models directory.
  std::ofstream(dir.file("tts-voices/alice.wav"), std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  const auto plain = post(h, R"({"input":"Hello there."})");
  ASSERT_EQ(plain.status, 200);
  const auto cloned = post(h, R"({"input":"Hello there.","voice":"alice"})");
  ASSERT_EQ(cloned.status, 200) << cloned.body;
  expectWav(cloned.body);
  EXPECT_FALSE(cloned.body == plain.body);
  // The cloned voice must repeat to the byte as well, so the difference from the plain voice comes
  // from the recording and not from chance.
  EXPECT_TRUE(post(h, R"({"input":"Hello there.","voice":"alice"})").body == cloned.body);
}

// ---- failure texts ---------------------------------------------------------------------

TEST(TtsTexts, StackBuildFailures) {
  struct Case {
    const char* name;
    // Runs after the working files have been linked into the row's directory, so it only spoils
    // the one thing its failure needs.
    std::function<void(const testsupport::TmpDir&, runtime::RealEngineConfig&)> setup;
    Err err;
    std::string msg;
  };
  const std::string kNotFound = "tts_unavailable: talker/codec gguf not found in models-dir";
  // A missing name or file answers Unavailable, while a file that is there but does not load
  // answers Failed with the part that refused it.
  const Case cases[] = {
      {"no tts-talker",
       [](const testsupport::TmpDir&, runtime::RealEngineConfig& c) { c.tts_talker.reset(); },
       Err::Unavailable, std::string(runtime::kStubTtsText)},
      {"no tts-codec",
       [](const testsupport::TmpDir&, runtime::RealEngineConfig& c) { c.tts_codec.reset(); },
       Err::Unavailable, std::string(runtime::kStubTtsText)},
      {"talker file missing",
       [](const testsupport::TmpDir& d, runtime::RealEngineConfig&) { std::filesystem::remove(d.file("talker.gguf")); },
       Err::Unavailable, kNotFound},
      {"codec named as a directory",
       [](const testsupport::TmpDir& d, runtime::RealEngineConfig& c) {
         // The name exists but is not a regular file, and this must read as not found rather than
         // as a load failure.
         std::filesystem::create_directories(d.file("codecdir.gguf"));
         c.tts_codec = "codecdir";
       },
       Err::Unavailable, kNotFound},
      {"talker without a tensor",
       [](const testsupport::TmpDir& d, runtime::RealEngineConfig&) {
         testsupport::GenModel m = talkerModel();
         m.eraseTensor("code_pred.blk.1.ffn_down.weight");
         writeTalker(d, m);
       },
       Err::Failed, "tts talker load: MissingTensor"},
      {"codec tensor of an unconvertible type",
       [](const testsupport::TmpDir& d, runtime::RealEngineConfig&) {
         testsupport::GgufWriter w;
         // The tensor has a name the codec looks for, so it is the type that is refused and not a
         // missing tensor.
         w.add_tensor_zeros("tok_dec.vq_first.0.codebook", gguf::GgmlType::Q4_1, {32, 2});
         std::filesystem::remove(d.file("codec.gguf"));
         ASSERT_TRUE(w.write_file(d.file("codec.gguf")).has_value());
       },
       Err::Failed, "tts codec load: UnsupportedTensorType"},
      {"talker file without a vocabulary",
       [](const testsupport::TmpDir& d, runtime::RealEngineConfig&) {
         // The tokenizer is read from the talker's file, so dropping the vocabulary there leaves
         // the tensors whole and fails the tokenizer step.
         testsupport::GenModel m = talkerModel();
         m.erase("tokenizer.ggml.tokens");
         writeTalker(d, m);
       },
       Err::Failed, "tts tokenizer: MissingMetadata"},
  };
  for (const Case& c : cases) {
    testsupport::TmpDir dir;
    writeTalker(dir);
    writeCodec(dir);
    auto cfg = ttsConfig(dir.path());
    c.setup(dir, cfg);
    RealEngine eng(cfg);
    int builds = 0;
    eng.tts_on_build = [&] { ++builds; };
    // The second attempt goes to the same engine and must give the same code and text, not some
    // leftover of the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Said s = say(eng, "hi");
      ASSERT_FALSE(s.wav.has_value()) << c.name;
      EXPECT_EQ(s.wav.error(), c.err) << c.name;
      EXPECT_EQ(s.msg, c.msg) << c.name;
    }
    // Two is expected in the rows without a configured name as well, so the hook has to run before
    // the settings are looked at.
    EXPECT_EQ(builds, 2) << c.name << ": every request tries the build again";
    EXPECT_EQ(eng.tts_stack, nullptr) << c.name;
    EXPECT_EQ(eng.gateCount(), 0u) << c.name;
  }
}

TEST(TtsTexts, MissingFileAddedLaterAndNameSpellings) {
  testsupport::TmpDir dir;
  writeTalker(dir);
  auto cfg = ttsConfig(dir.path());
  cfg.tts_talker = "talker.gguf";
  RealEngine eng(cfg);
  Said a = say(eng, "hi");
  ASSERT_FALSE(a.wav.has_value());
  EXPECT_EQ(a.msg, "tts_unavailable: talker/codec gguf not found in models-dir");
  writeCodec(dir);
  // The same engine as before: the failure for the missing codec must not stick once the file is
  // in place.
  Said b = say(eng, "hi");
  ASSERT_TRUE(b.wav.has_value()) << b.msg;
  // The bare name reads the same file.
  RealEngine bare(ttsConfig(dir.path()));
  Said c = say(bare, "hi");
  ASSERT_TRUE(c.wav.has_value()) << c.msg;
  EXPECT_EQ(*b.wav, *c.wav);
}

TEST(TtsTexts, RequestFailures) {
  testsupport::TmpDir dir;
  writeTalker(dir);
  // A codec file with no decoder tensor: the stack builds, every request fails.
  {
    // The dimensions are valid but the weights are empty. Such a file loads, and the missing
    // tensor is noticed only when a request comes to decode, which is why the stack stays in place
    // below.
    gen::CodecFile none{gen::tinyCodecDims(), {}};
    std::filesystem::remove(dir.file("codec.gguf"));
    ASSERT_TRUE(gen::writeCodecFile(dir.file("codec.gguf"), none).has_value());
    RealEngine eng(ttsConfig(dir.path()));
    for (int i = 0; i < 2; ++i) {
      Said s = say(eng, "hi");
      ASSERT_FALSE(s.wav.has_value());
      EXPECT_EQ(s.wav.error(), Err::Failed);
      EXPECT_EQ(s.msg, "missing tok_dec.vq_first.0.codebook");
    }
    EXPECT_NE(eng.tts_stack, nullptr);
    EXPECT_EQ(eng.gateCount(), 0u);
  }
  writeCodec(dir);
  RealEngine eng(ttsConfig(dir.path()));
  // The byte 0xC3 opens a two-byte UTF-8 character, and nothing follows it.
  Said bad = say(eng, "caf\xC3");
  ASSERT_FALSE(bad.wav.has_value());
  EXPECT_EQ(bad.wav.error(), Err::Failed);
  EXPECT_EQ(bad.msg, "prompt is not valid UTF-8");

  // The input cap: 4096 text ids reach the talker (whose cache the budget refuses), 4097
  // are refused with little more than the ids themselves allocated.
  const std::size_t cache_bytes = 4096 * 2 * 128 * sizeof(float);  // a fraction of one layer's cache
  {
    // The budget is 4096 * 2 * 128 * 4 = 4194304 bytes. Running out of memory is the wanted result
    // here: it shows that 4096 ids passed the cap and the talker went on to ask for its cache,
    // without the cost of a full synthesis.
    testsupport::BudgetResource arena(cache_bytes);
    // With this vocabulary each 'a' becomes one id, so the length of the string is the token
    // count.
    Said at = say(eng, std::string(4096, 'a'), std::nullopt, &arena);
    ASSERT_FALSE(at.wav.has_value());
    EXPECT_EQ(at.wav.error(), Err::OutOfMemory) << at.msg;
  }
  {
    testsupport::BudgetResource arena;
    Said over = say(eng, std::string(4097, 'a'), std::nullopt, &arena);
    ASSERT_FALSE(over.wav.has_value());
    EXPECT_EQ(over.wav.error(), Err::Failed);
    EXPECT_EQ(over.msg, "invalid_request: input is 4097 tokens, more than the 4096 speech synthesis takes");
    // An eighth of the budget is 524288 bytes, while 4097 ids of four bytes take 16388. There is
    // room for growing the list but none for a cache.
    EXPECT_LT(arena.peak(), cache_bytes / 8);
    EXPECT_EQ(arena.live(), 0u);
  }
  server::http::Handler h;
  h.engine = runtime::Engine(&eng);
  const auto r = post(h, R"({"input":")" + std::string(5000, 'b') + R"("})");
  // Through the route the same refusal becomes a client error, with the text passed on in the
  // body.
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("input is 5000 tokens, more than the 4096 speech synthesis takes"), std::string::npos) << r.body;

  // A head that favours the end code from the first frame: no frames, no audio. Row
  // 2150 reads the first element of the talker's output; its sign on the first frame of
  // this prompt decides the scale that makes the end code win.
  runtime::ErrMsg e;
  auto stack = eng.ttsStack(*std::pmr::new_delete_resource(), e);
  ASSERT_TRUE(stack.has_value());
  tts::Talker& t = *(*stack)->talker;
  const std::size_t td = t.dims.talker.dim;
  std::vector<std::uint16_t> head(tts::kCodecVocab * td, 0);
  head[tts::kCodecEnd * td] = 0x3F80;  // 1.0 as bf16
  // Keeps the view of the real head so that it can be put back. The talker then reads the local
  // vector in its place, so the later change to head takes effect without another assignment, and
  // the vector must not be resized meanwhile.
  const auto keep = t.codec_head;
  t.codec_head = head;
  std::vector<std::uint32_t> ids = {151644};
  ASSERT_TRUE(RealEngine::encTok(*(*stack)->tok, "assistant\n", ids, e));
  const std::size_t header = ids.size();
  ASSERT_TRUE(RealEngine::encTok(*(*stack)->tok, "hi", ids, e));
  ids.push_back(151645);
  ASSERT_TRUE(RealEngine::encTok(*(*stack)->tok, "\n", ids, e));
  ids.push_back(151644);
  ASSERT_TRUE(RealEngine::encTok(*(*stack)->tok, "assistant\n", ids, e));
  float first = 0;
  tts::FrameTrace probe;
  // With 1.0 as the one value that is not zero in the head, the end code's logit is the first
  // element of the talker's output itself.
  probe.on_logits = [&](std::span<const float> l, std::span<const float>, std::span<const std::uint32_t>) {
    first = l[tts::kCodecEnd];
  };
  std::pmr::monotonic_buffer_resource probe_arena;
  // The 2 is the number of ids in "hi", one for each letter. The prompt matches the one the
  // request below builds, so the probed sign holds for that request too.
  ASSERT_TRUE(t.generateFrames(probe_arena, ids, header, 2, std::nullopt, &probe, 1).has_value());
  // A zero would stay zero at any scale, and then the end code could not be made to win.
  ASSERT_NE(first, 0.0f);
  // The other rows are zero, so their logits are 0, and the sign is chosen to make the end code's
  // positive. For example an output of -0.5 times -4096 gives 2048, which beats them in the first
  // frame.
  head[tts::kCodecEnd * td] = first > 0 ? 0x4580 : 0xC580;  // +-4096
  Said none = say(eng, "hi");
  // Put back before the assertions, because a failing ASSERT returns at once and would leave the
  // talker pointing at a vector that is gone.
  t.codec_head = keep;
  ASSERT_FALSE(none.wav.has_value());
  EXPECT_EQ(none.wav.error(), Err::Failed);
  EXPECT_EQ(none.msg, "tts_failed: no audio frames generated");
  EXPECT_EQ(eng.gateCount(), 0u);
}

// ---- the stack's life ------------------------------------------------------------------

class TtsStack : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTalker(dir);
    writeCodec(dir);
  }
  testsupport::TmpDir dir;
  // Declared after dir because its initialiser asks dir for the path, and members are initialised
  // in the order of declaration.
  runtime::RealEngineConfig cfg = ttsConfig(dir.path());
};

TEST_F(TtsStack, ConcurrentFirstRequestsBuildOnce) {
  RealEngine eng(cfg);
  std::atomic<int> builds{0};
  eng.tts_on_build = [&] {
    builds.fetch_add(1);
    // Holds the build open long enough that the second request very likely meets it half done and
    // has to wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  Said a, b;
  std::thread t1([&] { a = say(eng, "hi"); });
  std::thread t2([&] { b = say(eng, "hi"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.wav.has_value()) << a.msg;
  ASSERT_TRUE(b.wav.has_value()) << b.msg;
  // Both requests must get the same bytes, including the one that waited for the other's build.
  EXPECT_EQ(*a.wav, *b.wav);
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(eng.gateCount(), 0u);
}

TEST_F(TtsStack, BuildHoldsNoAdmissionSlot) {
  cfg.max_inflight = 1;
  // Bounds the admission below: if the build held the slot, that call would fail after 100 ms
  // instead of hanging.
  cfg.queue_timeout_ms = 100;
  RealEngine eng(cfg);
  testsupport::BuildGate gate;
  eng.tts_on_build = [&] { gate.hold(); };
  Said a;
  std::thread t([&] { a = say(eng, "hi"); });
  gate.waitBuilding();
  // While the stack builds, the request holds no slot and another one gets the only one.
  EXPECT_EQ(eng.gateCount(), 0u);
  runtime::ErrMsg e;
  EXPECT_TRUE(eng.admit(0, e)) << e.msg;
  // Returned before the build is released, since the waiting request needs this one slot as soon
  // as its stack is ready.
  eng.admitRelease();
  gate.release();
  t.join();
  EXPECT_TRUE(a.wav.has_value()) << a.msg;
  EXPECT_EQ(eng.gateCount(), 0u);
}

// The engine front hands the route's call to the operation, in the request's arena.
TEST_F(TtsStack, EngineFront) {
  RealEngine eng(cfg);
  runtime::Engine front(&eng);
  // Declared at the top of the test so that it is still alive when the returned bytes are compared
  // at the end.
  std::pmr::monotonic_buffer_resource arena;
  runtime::ErrMsg e;
  auto got = front.synthesizeSpeech(arena, "hi", std::nullopt, e);
  ASSERT_TRUE(got.has_value()) << e.msg;
  Said direct = say(eng, "hi");
  ASSERT_TRUE(direct.wav.has_value());
  EXPECT_TRUE(std::equal(got->begin(), got->end(), direct.wav->begin(), direct.wav->end()));
}

}  // namespace
