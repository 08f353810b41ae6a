// Voice embeddings on the engine: the voice name rule before any file is touched, the
// voices directory (configured or under the models directory), unreadable, non-WAV and
// too-short recordings, speaker weights that cannot be loaded (none, a missing or short
// tensor, an unconvertible type) retried on every request with the talker file never
// left mapped, and two first requests at
// once loading the weights once and embedding in parallel.
// ctest-labels: tsan;asan
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory_resource>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "media/asr/wav.h"
#include "media/tts/mel.h"
#include "media/tts/speaker.h"
#include "runtime/runtime.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"
#include "support/tts_talker_gen.h"
#include "support/wav_writer.h"

namespace {

using runtime::ErrMsg;
using runtime::RealEngine;
using testsupport::TmpDir;

// A 24 kHz 16-bit recording of n samples of a few tones.
testsupport::WavBytes voiceWav(std::size_t n, double f0) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / 24000.0;
    v[i] = static_cast<std::int16_t>(8000.0 * std::sin(2 * M_PI * f0 * t) + 3000.0 * std::sin(2 * M_PI * 3.1 * f0 * t));
  }
  return testsupport::wavFile({.rate = 24000}, testsupport::pcm16(v));
}

void writeBytes(const std::string& path, std::span<const std::uint8_t> b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The speaker tensors alone at tiny widths with the size keys (what the speaker reads
// of a talker file).
testsupport::GenModel speakerOnly() {
  auto r = testsupport::TalkerRecipe::tiny();
  testsupport::GenModel m;
  m.set("general.architecture", testsupport::GgufValue::str("tts_talker"));
  m.set("orvandel.tts.talker.dim", testsupport::GgufValue::u32(static_cast<std::uint32_t>(r.talker.dim)));
  testsupport::addSpeakerTensors(r, m);
  return m;
}

struct VoiceEnv {
  TmpDir dir;
  std::string voices = dir.file("voices");
  std::string talker = dir.file("talker.gguf");
  std::unique_ptr<RealEngine> eng;
  RealEngine::TtsStack stack;
  std::atomic<int> reads{0}, loads{0};
  std::string last_path;

  explicit VoiceEnv(bool voices_dir = true, std::string models_dir = "") {
    ::mkdir(voices.c_str(), 0700);
    runtime::RealEngineConfig cfg;
    cfg.models_dir = models_dir.empty() ? dir.path() : models_dir;
    if (voices_dir) cfg.tts_voices = voices;
    eng = std::make_unique<RealEngine>(cfg);
    eng->tts_voice_steps.on_read = [this](std::string_view p) {
      ++reads;
      last_path = p;
    };
    eng->tts_voice_steps.on_speaker_load = [this] { ++loads; };
    stack.talker_path = talker;
  }
  void voice(const std::string& name, std::size_t n, double f0 = 180.0) {
    const auto w = voiceWav(n, f0);
    writeBytes(voices + "/" + name + ".wav", w);
  }
  // The embedding, or the words of the failure (with the code checked to be Failed).
  std::variant<std::vector<float>, std::string> ask(std::string_view name) {
    std::pmr::monotonic_buffer_resource arena;
    ErrMsg e;
    auto r = eng->voiceEmbedding(arena, stack, name, e);
    if (r) return std::vector<float>(r->begin(), r->end());
    EXPECT_EQ(r.error(), Err::Failed) << e.msg;
    return e.msg;
  }
};

// Whether the process still maps the file (the speaker weights are copies: the talker
// file is closed after every load, failed or not).
bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(path) != std::string::npos) return true;
  return false;
}

std::string errOf(const std::variant<std::vector<float>, std::string>& v) {
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "(embedding)";
}

// One generated talker file with the speaker tensors for the whole program.
const std::string& tinyTalker() {
  static TmpDir dir;
  static const std::string path = [] {
    auto r = testsupport::TalkerRecipe::tiny();
    r.text_rows = 300;
    r.speaker = true;
    const std::string p = dir.file("talker.gguf");
    EXPECT_TRUE(testsupport::writeTalkerFile(r, p).has_value());
    return p;
  }();
  return path;
}

TEST(VoiceEmbedding, NameRuleComesBeforeAnyFile) {
  VoiceEnv env;
  const std::string l128(128, 'a'), l129(129, 'a');
  for (const std::string& ok : {std::string("alice"), std::string("a.b"), std::string("v-1_x"), l128}) {
    const int before = env.reads;
    const std::string msg = errOf(env.ask(ok));
    EXPECT_EQ(env.reads.load(), before + 1) << ok;
    EXPECT_EQ(msg, "invalid_request: unknown voice '" + ok + "' (no recording of that name)");
  }
  env.reads = 0;
  for (const std::string& bad : {std::string(""), std::string(".hidden"), std::string("a..b"), std::string("a/b"),
                                 std::string("a b"), std::string("caf\xc3\xa9"), l129}) {
    EXPECT_EQ(errOf(env.ask(bad)), "invalid_request: invalid voice name '" + bad + "'");
  }
  EXPECT_EQ(env.reads.load(), 0);
  EXPECT_EQ(env.loads.load(), 0);
}

TEST(VoiceEmbedding, RecordingsFromTheVoicesDirectory) {
  {  // no tts-voices: "{models_dir}/tts-voices"
    VoiceEnv env(false, "models");
    EXPECT_EQ(errOf(env.ask("alice")), "invalid_request: unknown voice 'alice' (no recording of that name)");
    EXPECT_EQ(env.last_path, "models/tts-voices/alice.wav");
  }
  VoiceEnv env;
  env.stack.talker_path = tinyTalker();
  env.voice("bob", 24000);
  auto got = env.ask("bob");
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(got)) << errOf(got);
  EXPECT_EQ(env.last_path, env.voices + "/bob.wav");
  const auto& emb = std::get<std::vector<float>>(got);
  ASSERT_EQ(emb.size(), 32u);
  // The same values as the decoder, the spectrogram and the network called directly.
  {
    std::pmr::memory_resource& heap = *std::pmr::new_delete_resource();
    auto s = media::asr::parse_wav_mono(heap, voiceWav(24000, 180.0), 24000);
    ASSERT_TRUE(s.has_value());
    auto mel = media::tts::tts_mel(heap, *s);
    ASSERT_TRUE(mel.has_value());
    ASSERT_NE(env.stack.speaker, nullptr);
    auto direct = env.stack.speaker->embed(heap, mel->data, mel->t_n);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(0, std::memcmp(direct->data(), emb.data(), emb.size() * sizeof(float)));
  }

  // A name without a recording is the client's to change; the answer never shows where
  // the recordings are kept.
  EXPECT_EQ(errOf(env.ask("nobody")), "invalid_request: unknown voice 'nobody' (no recording of that name)");
  ::mkdir((env.voices + "/dir.wav").c_str(), 0700);
  EXPECT_EQ(errOf(env.ask("dir")), "invalid_request: unknown voice 'dir' (no recording of that name)");
  for (const std::string& bad : {std::string("../x"), std::string(".."), std::string("."), std::string("a/../b")}) {
    EXPECT_EQ(errOf(env.ask(bad)), "invalid_request: invalid voice name '" + bad + "'");
  }
  if (::geteuid() != 0) {  // a recording the server cannot read is its own fault, still without the path
    env.voice("locked", 256);
    ::chmod((env.voices + "/locked.wav").c_str(), 0);
    const std::string msg = errOf(env.ask("locked"));
    EXPECT_EQ(msg, "voice 'locked': recording not readable");
    EXPECT_EQ(msg.find(env.dir.path()), std::string::npos);
  }
  const std::string text = "just some words, not a recording\n";
  writeBytes(env.voices + "/x.wav", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(errOf(env.ask("x")), "voice 'x' wav: NotWave");
  env.voice("short", 255);
  EXPECT_EQ(errOf(env.ask("short")), "voice 'short' too short (needs >= 256 samples at 24 kHz)");
  env.voice("one", 256);
  auto one = env.ask("one");
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(one)) << errOf(one);
  EXPECT_EQ(std::get<std::vector<float>>(one).size(), 32u);
  EXPECT_EQ(env.loads.load(), 1);  // loaded once, kept
}

TEST(VoiceEmbedding, SpeakerWeightsThatCannotBeLoaded) {
  struct Case {
    const char* what;
    void (*edit)(testsupport::GenModel&);
    const char* msg;
  };
  const Case cases[] = {
      {"no spk_enc tensors",
       [](testsupport::GenModel& m) {
         std::erase_if(m.tensors, [](const auto& t) { return t.name.starts_with("spk_enc."); });
         m.tensors.push_back({"talker.output_norm.weight", gguf::GgmlType::F32, {4}, std::vector<std::uint8_t>(16)});
       },
       "speaker encoder: NoSpeakerTensors"},
      {"fc.bias missing", [](testsupport::GenModel& m) { m.eraseTensor("spk_enc.fc.bias"); },
       "speaker encoder: MissingTensor"},
      {"fc.bias short",
       [](testsupport::GenModel& m) {
         auto* t = m.tensor("spk_enc.fc.bias");
         t->dims = {31};
         t->bytes.resize(31 * 4);
       },
       "speaker encoder: MissingTensor"},
      {"Q4_1 tensor",
       [](testsupport::GenModel& m) {
         auto* t = m.tensor("spk_enc.fc.bias");
         t->ty = gguf::GgmlType::Q4_1;  // 20 bytes per 32 values
         t->bytes.assign(20, 0);
       },
       "speaker encoder: UnsupportedTensorType"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VoiceEnv env;
    auto m = speakerOnly();
    c.edit(m);
    ASSERT_TRUE(m.write(env.talker).has_value());
    env.voice("amy", 2000);
    EXPECT_EQ(errOf(env.ask("amy")), c.msg);
    EXPECT_EQ(errOf(env.ask("amy")), c.msg);
    EXPECT_EQ(env.loads.load(), 2);  // every request tries again
    EXPECT_EQ(env.stack.speaker, nullptr);
    EXPECT_FALSE(mapped(env.talker));
  }
  {  // the unedited speaker-only file loads
    VoiceEnv env;
    ASSERT_TRUE(speakerOnly().write(env.talker).has_value());
    env.voice("amy", 2000);
    EXPECT_TRUE(std::holds_alternative<std::vector<float>>(env.ask("amy")));
    EXPECT_FALSE(mapped(env.talker));
  }
}

// Two first requests for two voices at once: one load under the lock, then both
// networks outside it (ThreadSanitizer watches the shared weights and the stack).
TEST(VoiceEmbedding, ConcurrentFirstRequestsLoadOnce) {
  VoiceEnv env;
  env.stack.talker_path = tinyTalker();
  env.voice("ann", 6000, 150.0);
  env.voice("ben", 7000, 230.0);
  env.eng->tts_voice_steps.on_speaker_load = [&env] {
    ++env.loads;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the other request waits on the lock
  };
  env.eng->tts_voice_steps.on_read = nullptr;
  std::vector<float> a, b;
  std::string ea, eb;
  const auto run = [&env](const char* name, std::vector<float>& out, std::string& err) {
    std::pmr::monotonic_buffer_resource arena;
    ErrMsg e;
    auto r = env.eng->voiceEmbedding(arena, env.stack, name, e);
    if (r) out.assign(r->begin(), r->end());
    else err = e.msg.empty() ? "error" : e.msg;
  };
  std::thread t1(run, "ann", std::ref(a), std::ref(ea)), t2(run, "ben", std::ref(b), std::ref(eb));
  t1.join();
  t2.join();
  EXPECT_EQ(ea, "");
  EXPECT_EQ(eb, "");
  EXPECT_EQ(env.loads.load(), 1);
  ASSERT_EQ(a.size(), 32u);
  ASSERT_EQ(b.size(), 32u);
  EXPECT_NE(a, b);
  // Each equals the same request made alone afterwards.
  EXPECT_EQ(std::get<std::vector<float>>(env.ask("ann")), a);
  EXPECT_EQ(std::get<std::vector<float>>(env.ask("ben")), b);
  EXPECT_EQ(env.loads.load(), 1);
}

}  // namespace
