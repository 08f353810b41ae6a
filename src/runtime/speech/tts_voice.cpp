// Voice embeddings for speech synthesis: a named reference recording from the voices
// directory through the speaker spectrogram and the speaker encoder.
#include <algorithm>
#include <cstring>
#include <memory_resource>
#include <new>
#include <string>

#include "fsx.h"
#include "media/asr/wav.h"
#include "media/tts/mel.h"
#include "media/tts/speaker.h"
#include "runtime/runtime.h"

namespace runtime {

namespace {

constexpr std::size_t kVoiceEmbRate = 24000;
constexpr std::size_t kVoiceEmbMinSamples = 256;  // one spectrogram frame

// The engine's long-lived allocator, which the speaker's weights come from.
std::pmr::memory_resource& ttsVoiceLongLived() { return *std::pmr::new_delete_resource(); }

}  // namespace

RealEngine::TtsStack::TtsStack() = default;

Result<std::span<const float>> RealEngine::voiceEmbedding(Arena& arena, TtsStack& stack, std::string_view voice,
                                                          ErrMsg& e) noexcept {
  try {
    const std::string name(voice);
    // The voice is the client's choice: a name that is no voice is refused as such, and
    // the words never show where the recordings live.
    if (!isSafeName(voice)) return fail(invalidRequest(e, "invalid voice name '" + name + "'"));
    const std::string dir = cfg.tts_voices ? *cfg.tts_voices : cfg.models_dir + "/tts-voices";
    const std::string path = dir + "/" + name + ".wav";
    if (tts_voice_steps.on_read) tts_voice_steps.on_read(path);

    Result<media::asr::Samples> samples = fail(Err::OutOfMemory);
    {
      if (!isFile(path)) return fail(invalidRequest(e, "unknown voice '" + name + "' (no recording of that name)"));
      auto bytes = fsx::readWholeAlloc(path);  // freed once decoded
      if (!bytes) return fail(withText(e, Err::Failed, "voice '" + name + "': recording not readable"));
      samples = media::asr::parse_wav_mono(arena, *bytes, kVoiceEmbRate);
    }
    if (!samples) {
      if (samples.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      return fail(withText(e, Err::Failed, "voice '" + name + "' wav: " + std::string(errName(samples.error()))));
    }
    if (samples->size() < kVoiceEmbMinSamples)
      return fail(withText(e, Err::Failed, "voice '" + name + "' too short (needs >= 256 samples at 24 kHz)"));
    auto mel = media::tts::tts_mel(arena, *samples);
    if (!mel) return fail(mel.error());

    const media::tts::Speaker* spk = nullptr;
    {
      std::lock_guard<std::mutex> lock(tts_mu);
      if (!stack.speaker) {
        if (tts_voice_steps.on_speaker_load) tts_voice_steps.on_speaker_load();
        auto loaded = media::tts::Speaker::load(ttsVoiceLongLived(), stack.talker_path);
        if (!loaded) {
          if (loaded.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
          return fail(withText(e, Err::Failed, "speaker encoder: " + std::string(errName(loaded.error()))));
        }
        stack.speaker = std::move(*loaded);
      }
      spk = stack.speaker.get();  // kept until the engine goes; only read from here on
    }

    // The network's intermediates and its result come from the heap; only the values
    // handed back go to the request's arena.
    auto emb = spk->embed(*std::pmr::new_delete_resource(), mel->data, mel->t_n);
    if (!emb) {
      if (emb.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      return fail(withText(e, Err::Failed, "speaker encoder: " + std::string(errName(emb.error()))));
    }
    auto* out = static_cast<float*>(arena.allocate(std::max<std::size_t>(emb->size(), 1) * sizeof(float), alignof(float)));
    std::copy(emb->begin(), emb->end(), out);
    return std::span<const float>(out, emb->size());
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
