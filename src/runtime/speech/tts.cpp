// Speech synthesis on the engine: input text to a WAV file. The engine keeps one stack
// for its life (the talker with its file, the codec and the talker file's tokenizer),
// built by the first request before it is admitted. A request frames its text as the
// assistant's turn, generates codec frames with the talker (optionally in a cloned
// voice), decodes them to samples (chunks of finished frames while the talker goes on)
// and writes them as 24 kHz 16-bit mono WAV.
#include <functional>
#include <memory_resource>
#include <new>
#include <string>

#include "media/tts/codec.h"
#include "media/tts/speaker.h"
#include "media/tts/synth.h"
#include "media/tts/talker.h"
#include "media/tts/wav.h"
#include "par.h"
#include "runtime/runtime.h"
#include "tokenizer/mod.h"

namespace runtime {

namespace {

constexpr std::uint32_t kTtsImStart = 151644;  // message start
constexpr std::uint32_t kTtsImEnd = 151645;    // message end
constexpr std::string_view kTtsNotFound = "tts_unavailable: talker/codec gguf not found in models-dir";

// The engine's long-lived allocator for what the stack keeps.
std::pmr::memory_resource& ttsLongLived() { return *std::pmr::new_delete_resource(); }

// True for "default" in any mix of ASCII letter cases.
bool ttsIsDefaultVoice(std::string_view v) {
  constexpr std::string_view kDefault = "default";
  if (v.size() != kDefault.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = (v[i] >= 'A' && v[i] <= 'Z') ? static_cast<char>(v[i] - 'A' + 'a') : v[i];
    if (c != kDefault[i]) return false;
  }
  return true;
}

// A load failure: OutOfMemory as is, anything else Failed with "{what}: {name}".
Err ttsLoadFailed(ErrMsg& e, std::string_view what, Err code) {
  if (code == Err::OutOfMemory) return Err::OutOfMemory;
  return withText(e, Err::Failed, std::string(what) + ": " + std::string(errName(code)));
}

}  // namespace

RealEngine::TtsStack::~TtsStack() {
  speaker.reset();
  tok.reset();
  media::tts::Codec::deinit(codec, ttsLongLived());
  codec = nullptr;
  if (talker) media::tts::Talker::deinit(talker, ttsLongLived());
  talker = nullptr;
}

Result<RealEngine::TtsStack*> RealEngine::ttsStack(Arena& arena, ErrMsg& e) noexcept {
  try {
    std::lock_guard<std::mutex> lock(tts_mu);
    if (tts_stack) return tts_stack.get();
    if (tts_on_build) tts_on_build();
    if (!cfg.tts_talker || !cfg.tts_codec) return fail(withText(e, Err::Unavailable, kStubTtsText));
    auto talker_path = ggufPath(arena, cfg.models_dir, *cfg.tts_talker);
    if (!talker_path) return fail(talker_path.error());
    auto codec_path = ggufPath(arena, cfg.models_dir, *cfg.tts_codec);
    if (!codec_path) return fail(codec_path.error());
    if (!isFile(std::string(std::string_view(*talker_path))) || !isFile(std::string(std::string_view(*codec_path))))
      return fail(withText(e, Err::Unavailable, kTtsNotFound));

    // Each step's result is held by the record, whose destructor undoes what was done.
    auto st = std::make_unique<TtsStack>();
    st->talker_path = std::string(std::string_view(*talker_path));
    auto talker = media::tts::Talker::load(ttsLongLived(), st->talker_path);
    if (!talker) return fail(ttsLoadFailed(e, "tts talker load", talker.error()));
    st->talker = talker->release();
    auto codec = media::tts::Codec::load(ttsLongLived(), *codec_path);
    if (!codec) return fail(ttsLoadFailed(e, "tts codec load", codec.error()));
    st->codec = *codec;
    auto tok = tokenizer::mod::Tokenizer::from_gguf(st->talker->file->gguf());
    if (!tok) return fail(withText(e, Err::Failed, "tts tokenizer: " + std::string(errName(tok.error()))));
    st->tok = std::make_unique<tokenizer::mod::Tokenizer>(std::move(*tok));
    tts_stack = std::move(st);
    return tts_stack.get();
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::span<const std::uint8_t>> RealEngine::synthesizeTts(Arena& arena, std::string_view text,
                                                                std::optional<std::string_view> voice, ErrMsg& e,
                                                                ClientWatch watch) noexcept {
  try {
    auto stack = ttsStack(arena, e);
    if (!stack) return fail(stack.error());
    TtsStack& s = **stack;

    if (auto st = admit(0, e); !st) return fail(st.error());
    AdmitHold slot{*this};
    auto guard = par::ActiveGuard::enter();
    if (cfg.continue_after_disconnect) watch = {};
    const std::function<bool()> keep_going = [&watch] { return !watch.isGone(); };

    std::optional<std::span<const float>> speaker;
    if (voice && !voice->empty() && !ttsIsDefaultVoice(*voice)) {
      auto row = voiceEmbedding(arena, s, *voice, e);
      if (!row) return fail(row.error());
      speaker = *row;
    }

    // The assistant's turn around the text; each piece is encoded on its own.
    const tokenizer::mod::Tokenizer& tok = *s.tok;
    std::vector<std::uint32_t> ids;
    ids.push_back(kTtsImStart);
    if (auto st = encTok(tok, "assistant\n", ids, e); !st) return fail(st.error());
    const std::size_t header = ids.size();
    if (auto st = encTok(tok, text, ids, e); !st) return fail(st.error());
    const std::size_t text_ids = ids.size() - header;
    if (text_ids > kMaxTtsTextIds) {
      return fail(invalidRequest(e, "input is " + std::to_string(text_ids) + " tokens, more than the " +
                                        std::to_string(kMaxTtsTextIds) + " speech synthesis takes"));
    }
    ids.push_back(kTtsImEnd);
    if (auto st = encTok(tok, "\n", ids, e); !st) return fail(st.error());
    ids.push_back(kTtsImStart);
    if (auto st = encTok(tok, "assistant\n", ids, e); !st) return fail(st.error());

    // The frames, then the codec's decode of them (see kSynthChunkFrames).
    std::string why;
    auto speech = media::tts::synthesize(*s.talker, *s.codec, arena, ids, header, text_ids, speaker,
                                         media::tts::kMaxFrames, keep_going, &why);
    if (!speech) {
      if (speech.error() == Err::Failed) return fail(withText(e, Err::Failed, why));
      return fail(speech.error());
    }
    if (speech->frames == 0) return fail(withText(e, Err::Failed, "tts_failed: no audio frames generated"));
    const auto& samples = speech->samples;
    auto wav = media::tts::to_wav(arena, samples, media::tts::kWavRate);
    if (!wav) return fail(wav.error());
    return std::span<const std::uint8_t>(wav->data(), wav->size());
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
