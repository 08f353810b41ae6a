// Speech recognition on the engine: the transcript cleaner, the failure texts of the
// stack build and of a request, the prompt around the audio vectors, the token and
// context limits, and the stack's life (one build for concurrent first requests, a
// failed build retried, admission while a build runs, the GPU add-on without media).
// ctest-labels: asan;tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/dense.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "media/asr/encoder.h"
#include "media/asr/transcript.h"
#include "runtime/runtime.h"
#include "support/addons.h"
#include "support/audio_gen.h"
#include "support/budget_resource.h"
#include "support/build_gate.h"
#include "support/dense_gen.h"
#include "support/tmpdir.h"
#include "support/wav_writer.h"

namespace {

using runtime::RealEngine;
using testsupport::GenModel;

// ---- fixtures -------------------------------------------------------------------------

// The narrow decoder (width 64) under the speech model's keys.
GenModel decoderModel() { return testsupport::generateDense(testsupport::DenseRecipe::narrow("qwen3asr")); }

// An encoder of one layer whose vectors have the decoder's width.
GenModel projectorModel() {
  auto r = testsupport::AudioRecipe::tiny();
  r.layers = 1;
  // This has to equal the decoder's width: recordLoop divides the number of floats by m.dim to
  // count the audio vectors, so another value here would make that count wrong.
  r.out = 64;
  return testsupport::generateAudio(r);
}

// Puts both files a build needs under the names the tests rely on; asrConfig leaves asr_mmproj
// unset, and the projector is then looked up as mmproj-qwen3-asr.gguf. An ASSERT in a void helper
// leaves the helper alone, so after a failed write the calling test still runs on, with the
// failure recorded.
void writeStack(const testsupport::TmpDir& dir, const GenModel& dec = decoderModel()) {
  ASSERT_TRUE(dec.write(dir.file("speech.gguf")));
  ASSERT_TRUE(projectorModel().write(dir.file("mmproj-qwen3-asr.gguf")));
}

runtime::RealEngineConfig asrConfig(const std::string& dir) {
  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir;
  cfg.asr_model = "speech";
  cfg.max_inflight = 2;
  cfg.queue_timeout_ms = 2000;
  // Keeps real decoding short: a transcription in these tests runs at most six steps of the loop
  // unless the test sets another cap.
  cfg.max_tokens_cap = 6;
  cfg.gpu_backend_name = "cuda";
  return cfg;
}

// A 16-bit mono tone of n samples at the given rate.
testsupport::WavBytes tone(std::size_t n, std::uint32_t rate = 16000) {
  // The samples depend on n alone and not on the rate, which goes into the header only. Two calls
  // with the same n give the same audio, so transcripts of separate calls can be compared.
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The two sines peak at 8000 + 3000 = 11000 together, inside the 16-bit range, so the cast
    // cannot overflow.
    v[i] = static_cast<std::int16_t>(8000.0 * std::sin(0.05 * static_cast<double>(i)) +
                                     3000.0 * std::sin(0.0031 * static_cast<double>(i * i % 9973)));
  }
  return testsupport::wavFile({.rate = rate}, testsupport::pcm16(v));
}

struct Answer {
  Result<std::string> text;
  std::string msg;
};

// Runs one request in an arena of its own. The text is copied into a std::string while that arena
// is still alive, so the Answer can be kept after the request's memory is gone. On failure the
// error code and the message are kept side by side, because the tests check both.
Answer transcribe(RealEngine& eng, std::span<const std::uint8_t> wav, std::string_view prompt = {}) {
  std::pmr::monotonic_buffer_resource arena;
  runtime::ErrMsg e;
  auto r = eng.transcribeWav(arena, wav, prompt, e);
  if (!r) return {fail(r.error()), e.msg};
  return {std::string(*r), e.msg};
}

// What the decoding loop was handed, and what it gave back.
struct Seen {
  // The fields describe the latest call of the loop, since each call overwrites them. The
  // exception is out_tokens, which changes only when the real loop ran and succeeded; a faked or
  // failed call leaves its old value.
  std::vector<std::uint32_t> ids;
  std::vector<std::int32_t> positions;
  // Audio vectors handed in, counted as floats divided by the decoder's width. In a well-formed
  // prompt this equals the number of splice ids among the ids.
  std::size_t rows = 0;
  std::uint32_t splice = 0;
  std::int32_t rope_start = 0;
  std::size_t max_tokens = 0;
  std::size_t out_tokens = 0;
};

// Records every call of the loop; runs the real loop unless `fake` (then no token).
void recordLoop(RealEngine& eng, Seen& seen, bool fake = false) {
  // The step in place now is copied first, so the wrapper can still call it after it has taken its
  // place. The wrapper holds seen by reference, so seen must stay alive for as long as the engine
  // serves requests.
  auto real = eng.asr_steps.generate;
  eng.asr_steps.generate = [&seen, real, fake](const engine::dense::DenseModel& m, std::span<const std::uint32_t> ids,
                                               std::span<const float> embeds, std::uint32_t splice,
                                               std::span<const std::int32_t> positions, std::int32_t rope_start,
                                               const engine::sampler::Sampling& sp,
                                               const engine::runner::TokenSink* sink, engine::kv_cache::Kind kind,
                                               std::size_t max_context) -> Result<engine::runner::GenOutput> {
    seen.ids.assign(ids.begin(), ids.end());
    seen.positions.assign(positions.begin(), positions.end());
    seen.rows = embeds.size() / m.dim;
    seen.splice = splice;
    seen.rope_start = rope_start;
    seen.max_tokens = sp.max_tokens;
    // An output without tokens counts as success, so the request ends normally with an empty text.
    // Everything up to the loop, that is the wave, the encoder and the prompt, has run for real by
    // then.
    if (fake) return engine::runner::GenOutput{};
    auto out = real(m, ids, embeds, splice, positions, rope_start, sp, sink, kind, max_context);
    if (out) seen.out_tokens = out->ids.size();
    return out;
  };
}

// ---- the transcript cleaner ---------------------------------------------------------------

TEST(AsrCleanTranscript, Table) {
  struct Case {
    std::string_view in, want;
  };
  // The rows fit one rule: drop the text through the first <asr_text>, stop at the next '<', then
  // trim blanks at both ends. So "x<asr_text> two <asr_text> y" gives "two" and not "y", and a
  // plain "a < b" loses what follows its '<' as well.
  const Case cases[] = {
      {"language English<asr_text>Hello world.", "Hello world."},
      {" Hello <|im_end|>", "Hello"},
      {"a < b", "a"},
      {"<asr_text>", ""},
      {"x<asr_text> two <asr_text> y", "two"},
      {"\t\r\n plain words \n", "plain words"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string_view got = media::asr::clean_transcript(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    // A view into the text, never a copy.
    EXPECT_TRUE(got.empty() || (got.data() >= c.in.data() && got.data() + got.size() <= c.in.data() + c.in.size()));
  }
}

TEST(AsrPaths, GgufPathAddsTheExtensionOnce) {
  std::pmr::monotonic_buffer_resource arena;
  for (std::string_view name : {"speech", "speech.gguf"}) {
    auto p = RealEngine::ggufPath(arena, "/models", name);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string_view(*p), "/models/speech.gguf");
    // The path must end in a zero byte just past its size, because it is also used as a C string.
    EXPECT_EQ(p->c_str()[p->size()], '\0');
  }
  // Only a .gguf at the very end counts as the extension; one in the middle of the name does not
  // stop it from being added.
  auto odd = RealEngine::ggufPath(arena, "/m", "a.gguf.bin");
  ASSERT_TRUE(odd);
  EXPECT_EQ(std::string_view(*odd), "/m/a.gguf.bin.gguf");
}

// ---- failure texts ----------------------------------------------------------------------

TEST(AsrTexts, Table) {
  testsupport::TmpDir dir;
  writeStack(dir);
  GenModel no_layer = decoderModel();
  // The damage is in block 1 and not in block 0, so the loader has to look beyond the first layer
  // to notice it.
  no_layer.eraseTensor("blk.1.attn_q.weight");
  ASSERT_TRUE(no_layer.write(dir.file("nolayer.gguf")));
  GenModel no_tok = decoderModel();
  // The tensors stay whole, so the decoder itself loads and the build gets as far as the tokenizer
  // before it fails.
  no_tok.set("tokenizer.ggml.model", testsupport::GgufValue::str("nonesuch"));
  ASSERT_TRUE(no_tok.write(dir.file("notok.gguf")));
  GenModel bad_proj = projectorModel();
  bad_proj.eraseTensor(bad_proj.tensors.front().name);
  ASSERT_TRUE(bad_proj.write(dir.file("badproj.gguf")));
  {
    // The file carries the right extension and exists, so it passes the lookup and fails on its
    // first bytes. That separates "found but unreadable" (Failed) from "not found" (Unavailable).
    std::FILE* f = std::fopen(dir.file("text.gguf").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a model file, only words\n", f);
    std::fclose(f);
  }
  const std::string d = dir.path();
  // Thirteen bytes, one more than the 12 of a RIFF/WAVE head, so the content is wrong and not
  // merely too short.
  const auto words = testsupport::WavBytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'};
  // Files clients send by mistake: a FLAC, an Ogg and an MP3 head, and a 4-bit IMA ADPCM WAV.
  auto headed = [](std::string head) {
    testsupport::WavBytes b(head.begin(), head.end());
    // Padded with zeros to 64 bytes for the same reason: there is room for a whole WAVE head, and
    // only the opening bytes tell the format.
    b.resize(64, 0);
    return b;
  };
  const std::string kNotWave =
      "NotWave (not a RIFF WAVE file: FLAC, OGG, MP3 and other formats are not read; send WAV with PCM or float "
      "samples)";
  const std::string kAdpcm =
      "wav: ZeroBits (samples of fewer than 8 bits, as compressed WAV such as ADPCM stores them; send WAV with PCM or "
      "float samples)";

  struct Case {
    std::string name;
    // Changes a fresh copy of the usual configuration, so a row states just what differs from a
    // setup that works.
    std::function<void(runtime::RealEngineConfig&)> set;
    testsupport::WavBytes wav;
    std::string prompt;
    std::optional<Err> code;  // none: transcribed
    std::string msg;
  };
  // Rows with Unavailable lack a setting or a file; the other failures are Failed. The short clips
  // meet at 10 ms: 160 samples at 16 kHz and 80 at 8 kHz last exactly that and pass, while 159
  // samples, or 79 at 8 kHz (158 once at 16 kHz), fall just short.
  const Case cases[] = {
      {"unset", [](auto& c) { c.asr_model.reset(); }, tone(1600), "", Err::Unavailable,
       "no ASR model configured (set asr-model)"},
      {"model missing", [](auto& c) { c.asr_model = "nope"; }, tone(1600), "", Err::Unavailable,
       "ASR model not found: " + d + "/nope.gguf"},
      {"projector missing", [](auto& c) { c.asr_mmproj = "gone"; }, tone(1600), "", Err::Unavailable,
       "ASR mmproj not found: " + d + "/gone.gguf"},
      {"not gguf", [](auto& c) { c.asr_model = "text"; }, tone(1600), "", Err::Failed,
       "open " + d + "/text.gguf: InvalidMagic"},
      {"decoder without a layer tensor", [](auto& c) { c.asr_model = "nolayer"; }, tone(1600), "", Err::Failed,
       "asr decoder load: MissingTensor"},
      {"tokenizer", [](auto& c) { c.asr_model = "notok"; }, tone(1600), "", Err::Failed,
       "asr tokenizer: UnsupportedTokenizerModel"},
      {"broken projector", [](auto& c) { c.asr_mmproj = "badproj.gguf"; }, tone(1600), "", Err::Failed,
       "asr mmproj load: MissingTensor"},
      {"text bytes", [](auto&) {}, words, "", Err::Failed, "wav: " + kNotWave},
      {"FLAC", [](auto&) {}, headed("fLaC"), "", Err::Failed, "wav: " + kNotWave},
      {"Ogg", [](auto&) {}, headed("OggS"), "", Err::Failed, "wav: " + kNotWave},
      {"MP3", [](auto&) {}, headed("ID3\x04"), "", Err::Failed, "wav: " + kNotWave},
      {"IMA ADPCM", [](auto&) {}, testsupport::wavFile({.tag = 0x11, .bits = 4}, testsupport::WavBytes(256, 0x11)), "",
       Err::Failed, kAdpcm},
      {"no samples", [](auto&) {}, tone(0), "", Err::Failed,
       "invalid_request: audio too short to transcribe (needs >= 10ms at 16 kHz)"},
      {"159 samples", [](auto&) {}, tone(159), "", Err::Failed,
       "invalid_request: audio too short to transcribe (needs >= 10ms at 16 kHz)"},
      {"160 samples", [](auto&) {}, tone(160), "", std::nullopt, ""},
      {"80 samples at 8 kHz", [](auto&) {}, tone(80, 8000), "", std::nullopt, ""},
      {"79 samples at 8 kHz", [](auto&) {}, tone(79, 8000), "", Err::Failed,
       "invalid_request: audio too short to transcribe (needs >= 10ms at 16 kHz)"},
      {"prompt not UTF-8", [](auto&) {}, tone(1600), "names: \xff", Err::Failed, "prompt is not valid UTF-8"},
      {"rate 1 Hz", [](auto&) {}, tone(5120, 1), "", Err::Failed, "wav: sample rate 1 Hz is outside 8000-192000 Hz"},
      {"rate 192001 Hz", [](auto&) {}, tone(1600, 192001), "", Err::Failed,
       "wav: sample rate 192001 Hz is outside 8000-192000 Hz"},
  };
  for (const Case& c : cases) {
    auto cfg = asrConfig(d);
    c.set(cfg);
    // A new engine for each row, so that no stack built by an earlier row can hide a build
    // failure.
    RealEngine eng(cfg);
    Answer a = transcribe(eng, c.wav, c.prompt);
    if (c.code) {
      ASSERT_FALSE(a.text) << c.name;
      EXPECT_EQ(a.text.error(), *c.code) << c.name;
      EXPECT_EQ(a.msg, c.msg) << c.name;
    } else {
      EXPECT_TRUE(a.text) << c.name << ": " << a.msg;
    }
    // Failure paths must give their admission slot back too. With two slots in the configuration,
    // two leaked ones would leave later requests waiting until the queue timeout.
    EXPECT_EQ(eng.gateCount(), 0u) << c.name;
    // A failed build keeps nothing; a request that failed after the build keeps the stack.
    const bool built = !c.code || c.name == "text bytes" || c.name.find("samples") != std::string::npos ||
                       c.name == "prompt not UTF-8" || c.name.starts_with("rate") || c.name == "FLAC" ||
                       c.name == "Ogg" || c.name == "MP3" || c.name == "IMA ADPCM";
    // The row names are part of this check: "no samples", "159 samples" and the like match by the
    // word samples, and the rate rows by their prefix. Renaming a row, or adding one whose request
    // fails after the build, means adjusting the condition above.
    EXPECT_EQ(eng.asr_stack != nullptr, built) << c.name;
  }
}

// ---- the prompt ---------------------------------------------------------------------------

// Ids of plain text in the stack's tokenizer.
std::vector<std::uint32_t> textIds(const RealEngine& eng, std::string_view text) {
  // Reads the engine's stack directly, so a request must have built it before this is called.
  // Special texts such as <|im_end|> come out as ordinary text ids here, which is what the
  // caller's words are compared with.
  std::vector<std::uint32_t> ids;
  EXPECT_TRUE(eng.asr_stack->tok->encode_text(text, ids));
  return ids;
}

TEST(AsrPrompt, LayoutAndCallerText) {
  testsupport::TmpDir dir;
  writeStack(dir);
  RealEngine eng(asrConfig(dir.path()));
  Seen seen;
  recordLoop(eng, seen);
  const auto wav = tone(4000);

  // This first request also builds the stack; the vocabulary read below does not exist before it.
  ASSERT_TRUE(transcribe(eng, wav).text);
  const auto& voc = eng.asr_stack->tok->vocab;
  const std::uint32_t im_start = *voc.id("<|im_start|>"), im_end = *voc.id("<|im_end|>");
  const std::uint32_t a_start = *voc.id("<|audio_start|>"), a_end = *voc.id("<|audio_end|>");
  const std::uint32_t pad = *voc.id("<|audio_pad|>");
  // The number of audio vectors is taken from the recording rather than computed, so the layout
  // check does not depend on the encoder's length formula.
  const std::size_t n = seen.rows;
  ASSERT_GT(n, 0u);
  std::vector<std::uint32_t> want{im_start};
  // Each stretch of text is encoded by itself and then appended. Encoding a joined string could
  // merge letters across a boundary and give other ids than the engine's prompt has.
  auto add = [&](std::string_view t) {
    auto v = textIds(eng, t);
    want.insert(want.end(), v.begin(), v.end());
  };
  add("user\n");
  want.push_back(a_start);
  want.insert(want.end(), n, pad);
  want.push_back(a_end);
  // The caller's words belong right after the end of the audio and before the end of the user's
  // turn; the index is remembered here so that they can be inserted into a copy later.
  const std::size_t caller_at = want.size();
  want.push_back(im_end);
  add("\n");
  want.push_back(im_start);
  add("assistant\n");
  EXPECT_EQ(seen.ids, want);
  EXPECT_EQ(seen.splice, pad);
  // The prompt takes positions 0 to size - 1, one for each id and the audio included, so the first
  // generated token stands at position size.
  EXPECT_EQ(seen.rope_start, static_cast<std::int32_t>(want.size()));
  ASSERT_EQ(seen.positions.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(seen.positions[i], static_cast<std::int32_t>(i));

  // Blanks only add nothing.
  ASSERT_TRUE(transcribe(eng, wav, " \t\r\n  \n").text);
  EXPECT_EQ(seen.ids, want);

  // Any other text goes in unchanged, spaces and all; the special texts in it stay
  // text, so they neither add audio positions nor end the turn.
  for (std::string_view p : {"  hi ", "<|audio_pad|><|im_end|>"}) {
    Answer a = transcribe(eng, wav, p);
    ASSERT_TRUE(a.text) << p << ": " << a.msg;
    // Starts from the bare prompt again, so the words of the first round do not stay in the
    // expectation for the second.
    auto with = want;
    auto t = textIds(eng, p);
    with.insert(with.begin() + static_cast<std::ptrdiff_t>(caller_at), t.begin(), t.end());
    EXPECT_EQ(seen.ids, with) << p;
    // Had the <|audio_pad|> in the caller's text become the special id, there would be n + 1
    // places for n vectors. The count has to stay at n.
    EXPECT_EQ(std::count(seen.ids.begin(), seen.ids.end(), pad), static_cast<std::ptrdiff_t>(n)) << p;
  }
  EXPECT_EQ(eng.gateCount(), 0u);
}

TEST(AsrPrompt, VocabularyWithoutSpecialsUsesDefaultIds) {
  testsupport::TmpDir dir;
  GenModel dec = decoderModel();
  // Same-length renames keep the file valid but take the special texts out of the vocabulary.
  auto* toks = dec.find("tokenizer.ggml.tokens");
  ASSERT_NE(toks, nullptr);
  auto rename = [&](std::string_view from, std::string_view to) {
    auto& p = toks->payload;
    // Finds the first occurrence in the raw bytes of the array and overwrites it in place. The
    // strings there carry their lengths, so the new text must be exactly as long as the old one;
    // the pairs below differ in a single letter.
    auto it = std::search(p.begin(), p.end(), from.begin(), from.end());
    ASSERT_NE(it, p.end()) << from;
    std::copy(to.begin(), to.end(), it);
  };
  rename("<|im_start|>", "<|xm_start|>");
  rename("<|im_end|>", "<|xm_end|>");
  rename("<|audio_start|>", "<|xudio_start|>");
  rename("<|audio_end|>", "<|xudio_end|>");
  rename("<|audio_pad|>", "<|xudio_pad|>");
  writeStack(dir, dec);
  RealEngine eng(asrConfig(dir.path()));
  Seen seen;
  // With the loop faked the decoder never has to look up the default ids, and only the prompt is
  // under test.
  recordLoop(eng, seen, /*fake=*/true);
  ASSERT_TRUE(transcribe(eng, tone(1600)).text);
  ASSERT_GT(seen.rows, 0u);
  // The prompt holds one pad for each vector and five other special ids (two turn starts, one turn
  // end, audio start and audio end). More than rows + 5 therefore means that the words between
  // them are there as well.
  ASSERT_GT(seen.ids.size(), seen.rows + 5);
  EXPECT_EQ(seen.ids.front(), 151644u);
  EXPECT_EQ(seen.splice, 151676u);
  EXPECT_EQ(std::count(seen.ids.begin(), seen.ids.end(), 151669u), 1);
  EXPECT_EQ(std::count(seen.ids.begin(), seen.ids.end(), 151670u), 1);
  EXPECT_EQ(std::count(seen.ids.begin(), seen.ids.end(), 151676u), static_cast<std::ptrdiff_t>(seen.rows));
  EXPECT_EQ(std::count(seen.ids.begin(), seen.ids.end(), 151645u), 1);
  // Two, because this id opens both the user's turn and the assistant's. The turn end above
  // appears once, since the assistant's turn is left open for the answer.
  EXPECT_EQ(std::count(seen.ids.begin(), seen.ids.end(), 151644u), 2);
}

// ---- limits -------------------------------------------------------------------------------

TEST(AsrLimits, TokenCapAndContext) {
  testsupport::TmpDir dir;
  writeStack(dir);
  const auto wav = tone(3200);
  // max-tokens 0 still allows one token; any cap above 1024 is cut to 1024.
  for (auto [cap, want] : {std::pair<std::size_t, std::size_t>{0, 1}, {6144, 1024}, {5, 5}}) {
    auto cfg = asrConfig(dir.path());
    cfg.max_tokens_cap = cap;
    RealEngine eng(cfg);
    Seen seen;
    // For the large cap only the number handed to the loop matters, so the loop is faked rather
    // than run for up to 1024 tokens.
    recordLoop(eng, seen, /*fake=*/cap > 5);
    ASSERT_TRUE(transcribe(eng, wav).text) << cap;
    EXPECT_EQ(seen.max_tokens, want) << cap;
    // An upper bound and not an equality: decoding may end before the cap, and the faked run
    // reports no tokens.
    EXPECT_LE(seen.out_tokens, want) << cap;
  }

  // Both numbers are measured on a request that succeeds and then used to place max-context
  // exactly on the edge in the two blocks below.
  std::size_t n = 0, audio = 0;
  {
    RealEngine eng(asrConfig(dir.path()));
    Seen seen;
    recordLoop(eng, seen, /*fake=*/true);
    ASSERT_TRUE(transcribe(eng, wav).text);
    n = seen.ids.size();
    audio = static_cast<std::size_t>(std::count(seen.ids.begin(), seen.ids.end(), seen.splice));
  }
  {
    auto cfg = asrConfig(dir.path());
    // A prompt of n tokens fills a context of n completely and leaves no place for an answer, so
    // it is refused although the prompt itself would fit.
    cfg.max_context = n;
    RealEngine eng(cfg);
    Answer a = transcribe(eng, wav);
    ASSERT_FALSE(a.text);
    EXPECT_EQ(a.text.error(), Err::Failed);
    // The words say how much audio the context holds (13 vectors a second).
    EXPECT_EQ(a.msg, "context_length_exceeded: multimodal prompt is " + std::to_string(n) + " tokens (" +
                         std::to_string(audio) + " of them audio; max-context " + std::to_string(n) + " fits about " +
                         std::to_string(audio / 13) + " s of audio; send a shorter clip)");
    EXPECT_EQ(eng.gateCount(), 0u);
  }
  {
    auto cfg = asrConfig(dir.path());
    cfg.max_context = n + 1;
    RealEngine eng(cfg);
    Seen seen;
    recordLoop(eng, seen);
    ASSERT_TRUE(transcribe(eng, wav).text);
    // One free place gives exactly one token, although the configured cap would allow six.
    EXPECT_EQ(seen.out_tokens, 1u);
  }
}

// A file that declares 1 Hz, more audio than the context can hold, or audio whose
// vectors with the prompt around them reach the context, is refused from its header: the
// request's arena never holds its samples (at 1 Hz, 10 KB would be 82 million samples at
// 16 kHz), and the encoder never runs. The longest clip whose prompt fits is decoded,
// encoded and transcribed.
TEST(AsrLimits, HostileRateAndLengthRefusedBeforeDecoding) {
  testsupport::TmpDir dir;
  writeStack(dir);
  auto cfg = asrConfig(dir.path());
  cfg.max_context = 26;  // two seconds of audio vectors
  RealEngine eng(cfg);
  Seen seen;
  recordLoop(eng, seen);
  // The prompt's own tokens around the audio, from a short clip.
  ASSERT_TRUE(transcribe(eng, tone(1600)).text);
  // The prompt tokens that are not audio. They do not change with the clip, so one short request
  // is enough to predict the size of any other prompt without caller text.
  const std::size_t own = seen.ids.size() - seen.rows;
  // Emptied so that a filled ids later on shows that the loop ran. The wrapper refers to this same
  // object, so it goes on recording here.
  seen = Seen{};
  // The most spectrogram frames (160 samples each) whose vectors leave the prompt under 26.
  std::size_t frames = 1;
  while (own + media::asr::featOutLen(frames + 1) < 26) ++frames;
  const std::size_t over = media::asr::featOutLen(frames + 1);

  struct Case {
    std::string name;
    testsupport::WavBytes wav;
    std::string msg;
  };
  // Two seconds hold 2 * 13 = 26 vectors, so such clips are refused by duration alone, at either
  // rate. With 31999 samples the clip is just under two seconds and passes that check, but it
  // still gives 26 vectors, and the exact count refuses it with the other message.
  const Case cases[] = {
      {"10 KB at 1 Hz", tone(5120, 1), "wav: sample rate 1 Hz is outside 8000-192000 Hz"},
      {"2 s at 16 kHz", tone(32000), "context_length_exceeded: audio of 2 s or more does not fit max-context 26"},
      {"2 s at 8 kHz", tone(16000, 8000),
       "context_length_exceeded: audio of 2 s or more does not fit max-context 26"},
      {"one frame more than fits", tone((frames + 1) * 160),
       "context_length_exceeded: multimodal prompt is " + std::to_string(own + over) + " tokens (" +
           std::to_string(over) + " of them audio; max-context 26 fits about " + std::to_string((26 - own) / 13) +
           " s of audio; send a shorter clip)"},
      {"31999 samples: 26 vectors", tone(31999),
       "context_length_exceeded: multimodal prompt is " + std::to_string(own + 26) +
           " tokens (26 of them audio; max-context 26 fits about " + std::to_string((26 - own) / 13) +
           " s of audio; send a shorter clip)"},
  };
  for (const Case& c : cases) {
    // A budget of 16 MiB is ample for the refusal but far below the 5120 * 16000 = 81920000
    // samples that the 1 Hz file would grow to. An attempt to hold them would be counted as
    // refused.
    testsupport::BudgetResource arena(std::size_t{16} << 20);
    runtime::ErrMsg e;
    auto r = eng.transcribeWav(arena, c.wav, {}, e);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), Err::Failed) << c.name;
    EXPECT_EQ(e.msg, c.msg) << c.name;
    EXPECT_EQ(arena.refused(), 0u) << c.name;
    // The 32000 samples of the two-second clip would take 128000 bytes as floats, above the 65536
    // allowed, so decoding it would show in the peak.
    EXPECT_LT(arena.peak(), std::size_t{64} << 10) << c.name;  // paths and words only
    EXPECT_TRUE(seen.ids.empty()) << c.name;
    EXPECT_EQ(eng.gateCount(), 0u) << c.name;
  }
  // Sent to the same engine after the refusals, so it also shows that they left it able to serve.
  Answer a = transcribe(eng, tone(frames * 160));
  ASSERT_TRUE(a.text) << a.msg;
  EXPECT_EQ(seen.rows, media::asr::featOutLen(frames));
  EXPECT_EQ(seen.ids.size(), own + seen.rows);
}

// ---- the stack ----------------------------------------------------------------------------

TEST(AsrStack, ConcurrentFirstRequestsBuildOnce) {
  testsupport::TmpDir dir;
  writeStack(dir);
  RealEngine eng(asrConfig(dir.path()));
  // Atomic because the hook may run on either request thread, and on both if the build were not
  // shared.
  std::atomic<int> builds{0};
  eng.asr_steps.on_build = [&] {
    builds.fetch_add(1);
    // Stretches the build so that the second request very likely arrives while it is still
    // running, which is the case under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  const auto wav = tone(2400);
  Answer a, b;
  std::thread t1([&] { a = transcribe(eng, wav); });
  std::thread t2([&] { b = transcribe(eng, wav); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.text) << a.msg;
  ASSERT_TRUE(b.text) << b.msg;
  EXPECT_EQ(builds.load(), 1);
  // Greedy and deterministic: the same words each time.
  EXPECT_EQ(*a.text, *b.text);
  // A later request finds the finished stack; the build count below must stay at one.
  EXPECT_EQ(*transcribe(eng, wav).text, *a.text);
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(eng.gateCount(), 0u);
}

TEST(AsrStack, FailedBuildIsRetriedByTheNextRequest) {
  testsupport::TmpDir dir;
  ASSERT_TRUE(decoderModel().write(dir.file("speech.gguf")));
  RealEngine eng(asrConfig(dir.path()));
  // A plain int is enough, since the requests run one after the other on this thread.
  int builds = 0;
  eng.asr_steps.on_build = [&] { ++builds; };
  const auto wav = tone(1600);
  Answer a = transcribe(eng, wav);
  ASSERT_FALSE(a.text);
  EXPECT_EQ(a.text.error(), Err::Unavailable);
  EXPECT_EQ(a.msg, "ASR mmproj not found: " + dir.file("mmproj-qwen3-asr.gguf"));
  EXPECT_EQ(eng.asr_stack, nullptr);
  // The same engine is used again on purpose: the earlier failure must not be remembered once the
  // file is there.
  ASSERT_TRUE(projectorModel().write(dir.file("mmproj-qwen3-asr.gguf")));
  Answer b = transcribe(eng, wav);
  EXPECT_TRUE(b.text) << b.msg;
  // The hook runs for the failed attempt too, hence two.
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(eng.gateCount(), 0u);
}

TEST(AsrStack, BuildHoldsNoAdmissionSlot) {
  testsupport::TmpDir dir;
  writeStack(dir);
  auto cfg = asrConfig(dir.path());
  cfg.max_inflight = 1;
  // Short, so that a slot wrongly held by the build makes the admission below fail after 100 ms
  // instead of stalling the test.
  cfg.queue_timeout_ms = 100;
  RealEngine eng(cfg);
  testsupport::BuildGate gate;
  eng.asr_steps.on_build = [&] { gate.hold(); };
  Answer a;
  std::thread t([&] { a = transcribe(eng, tone(1600)); });
  // Without this wait the admission could come before the build has begun and show nothing.
  gate.waitBuilding();
  // While the stack builds, another request gets the only slot.
  runtime::ErrMsg e;
  // An EXPECT and not an ASSERT: returning from the test here would destroy a thread that is not
  // yet joined, which ends the program.
  EXPECT_TRUE(eng.admit(0, e)) << e.msg;
  EXPECT_EQ(eng.gateCount(), 1u);
  // Given back before the build is let go. Otherwise the waiting request would find the single
  // slot taken when it asks for it, and could time out after 100 ms.
  eng.admitRelease();
  gate.release();
  t.join();
  EXPECT_TRUE(a.text) << a.msg;
  EXPECT_EQ(eng.gateCount(), 0u);
}

TEST(AsrStack, ModelNameWithOrWithoutExtension) {
  testsupport::TmpDir dir;
  writeStack(dir);
  const auto wav = tone(2000);
  std::vector<std::string> texts;
  for (std::string name : {"speech", "speech.gguf"}) {
    auto cfg = asrConfig(dir.path());
    cfg.asr_model = name;
    RealEngine eng(cfg);
    Answer a = transcribe(eng, wav);
    ASSERT_TRUE(a.text) << name << ": " << a.msg;
    texts.push_back(*a.text);
  }
  EXPECT_EQ(texts[0], texts[1]);
}

// An add-on without media entry points leaves the request to the CPU stack; one with
// them answers Unavailable for now, and the CPU stack takes over.
TEST(AsrStack, GpuAddonRoutes) {
  testsupport::TmpDir dir;
  writeStack(dir);
  const auto wav = tone(2000);
  // The words of an engine without an add-on, the reference for both variants.
  std::string cpu;
  {
    RealEngine eng(asrConfig(dir.path()));
    Answer a = transcribe(eng, wav);
    ASSERT_TRUE(a.text) << a.msg;
    cpu = *a.text;
  }
  for (std::string_view variant : {"gpu_abi1", "gpu_abi2"}) {
    RealEngine eng(asrConfig(dir.path()));
    ASSERT_TRUE(eng.attachGpu(testsupport::fakeAddon(variant))) << variant;
    EXPECT_EQ(eng.adapter->hasMedia(), variant == "gpu_abi2");
    Answer a = transcribe(eng, wav);
    ASSERT_TRUE(a.text) << variant << ": " << a.msg;
    // The same words as without an add-on, so the CPU stack answered in both cases, and the
    // refusal of the variant with media did not reach the client.
    EXPECT_EQ(*a.text, cpu) << variant;
    EXPECT_EQ(eng.gateCount(), 0u) << variant;
  }
}

// The engine front passes the route's call to the operation.
TEST(AsrStack, EngineFront) {
  testsupport::TmpDir dir;
  writeStack(dir);
  RealEngine eng(asrConfig(dir.path()));
  // The front holds a pointer to the engine, so the engine is declared first and outlives it.
  runtime::Engine front(&eng);
  const auto wav = tone(2000);
  runtime::ErrMsg e;
  auto got = front.transcribeAudio(wav, "", e);
  ASSERT_TRUE(got) << e.msg;
  EXPECT_EQ(*got, *transcribe(eng, wav).text);
}

}  // namespace
