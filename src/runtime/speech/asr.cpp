// Speech recognition on the engine: one WAV file to text. The CPU route keeps one stack
// for the life of the engine (the speech model's dense decoder and tokenizer, the audio
// encoder of its projector file, the mel filter bank), built by the first request before
// it is admitted. A request turns its WAV into a 16 kHz log-mel spectrogram, encodes it
// into audio vectors, and decodes greedily from a chat prompt that holds one audio pad
// per vector, the vectors spliced in at the pads.
#include <algorithm>
#include <memory_resource>
#include <new>
#include <string>

#include "engine/dense.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "media/asr/encoder.h"
#include "media/asr/mel.h"
#include "media/asr/transcript.h"
#include "media/asr/wav.h"
#include "par.h"
#include "runtime/core/assembler.h"
#include "runtime/runtime.h"
#include "runtime/speech/asr_route.h"

namespace runtime {

namespace {

// The greatest number of tokens one transcription generates, whatever max-tokens says.
constexpr std::size_t kAsrMaxTokens = 1024;
// Audio vectors the encoder gives for each whole second at 16 kHz: one chunk of 100
// spectrogram frames (media::asr::featOutLen).
constexpr std::size_t kAsrTokensPerSecond = 13;

// The special texts of the prompt with the ids a vocabulary without them gets.
struct AsrSpecial {
  std::string_view text;
  std::uint32_t fallback;
};
constexpr AsrSpecial kAsrImStart{"<|im_start|>", 151644};
constexpr AsrSpecial kAsrImEnd{"<|im_end|>", 151645};
constexpr AsrSpecial kAsrAudioStart{"<|audio_start|>", 151669};
constexpr AsrSpecial kAsrAudioEnd{"<|audio_end|>", 151670};
constexpr AsrSpecial kAsrAudioPad{"<|audio_pad|>", 151676};

// The vocabulary's own id wins. The fallback is returned as it stands, without a check that the
// vocabulary reaches that far.
std::uint32_t asrSpecialId(const tokenizer::mod::Tokenizer& tok, const AsrSpecial& s) {
  return tok.vocab.id(s.text).value_or(s.fallback);
}

// True when the text holds a byte other than space, tab, carriage return and line feed.
bool asrHasWords(std::string_view s) {
  // Empty text gives false as well, since there is no byte to find.
  return s.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

// The refusal of a prompt of n tokens, `audio` of them audio vectors, that does not fit
// the context: how long a clip fits.
std::string asrContextText(std::size_t n, std::size_t audio, std::size_t max_context) {
  std::string text = "context_length_exceeded: multimodal prompt is " + std::to_string(n) + " tokens";
  // A max_context of 0 means no limit is set, so there is no clip length to suggest.
  if (max_context == 0) return text;
  // `audio` is part of n, so the difference is what the prompt costs without the clip. With n
  // 1320, audio 1300 and max_context 1000, own is 20 and (1000 - 20) / 13 gives 75 s. When own
  // alone reaches max_context the answer is 0, which also keeps the unsigned subtraction from
  // wrapping.
  const std::size_t own = n - audio;
  const std::size_t fits = max_context > own ? (max_context - own) / kAsrTokensPerSecond : 0;
  return text + " (" + std::to_string(audio) + " of them audio; max-context " + std::to_string(max_context) +
         " fits about " + std::to_string(fits) + " s of audio; send a shorter clip)";
}

// The engine's long-lived allocator for what the stack keeps.
std::pmr::memory_resource& asrLongLived() { return *std::pmr::new_delete_resource(); }

}  // namespace

// Turns a refusal of the WAV reader into words that tell the client what to send instead. Only
// BadSampleRate leaves the switch, because its text needs the rate read back from the header in
// `wav`; codes without words of their own give their plain error name.
std::string wavRefusalWords(Err code, std::span<const std::uint8_t> wav) {
  switch (code) {
    case Err::NotWave:
      return "NotWave (not a RIFF WAVE file: FLAC, OGG, MP3 and other formats are not read; send WAV with PCM or "
             "float samples)";
    case Err::ZeroBits:
      return "ZeroBits (samples of fewer than 8 bits, as compressed WAV such as ADPCM stores them; send WAV with PCM "
             "or float samples)";
    case Err::BadSampleRate:
      break;
    default:
      return std::string(errName(code));
  }
  return "sample rate " + std::to_string(media::asr::wav_rate(wav)) + " Hz is outside " +
         std::to_string(media::asr::kWavMinRate) + "-" + std::to_string(media::asr::kWavMaxRate) + " Hz";
}

// Returns the greatest sample count at 16 kHz that may still go on; the caller refuses a longer
// clip. The seconds are rounded up to the first whole second whose vectors reach cap: for cap 1000
// and 13 per second that is 77 (1001 vectors), so the result is 77 * 16000 - 1 = 1231999 samples.
// A cap of 0 sets no limit. per_second must not be 0 when cap is set.
std::size_t clipSampleCap(std::size_t cap, std::size_t per_second) noexcept {
  constexpr std::size_t kRate = 16000;
  const std::size_t seconds = cap == 0 ? 0 : (cap + per_second - 1) / per_second;
  // The division tests the bound before the multiplication below, so the product can neither pass
  // kWavAnyLength nor overflow.
  if (seconds == 0 || seconds > media::asr::kWavAnyLength / kRate) return media::asr::kWavAnyLength;
  return seconds * kRate - 1;
}

// Rounds up just as clipSampleCap does, so the text names the first whole second that is refused:
// 77 s for a cap of 1000 at 13 per second. Change the two together.
std::string clipTooLongText(std::size_t cap, std::size_t per_second) {
  return "context_length_exceeded: audio of " + std::to_string((cap + per_second - 1) / per_second) +
         " s or more does not fit max-context " + std::to_string(cap);
}

// Fills in only `generate`. transcribeWav calls it without testing it, while on_build and
// transcribe are tested first, so whoever replaces the steps must still leave a callable
// `generate`.
AsrSteps defaultAsrSteps() {
  AsrSteps s;
  s.generate = [](const engine::dense::DenseModel& m, std::span<const std::uint32_t> ids,
                  std::span<const float> embeds, std::uint32_t splice_token, std::span<const std::int32_t> positions,
                  std::int32_t rope_start, const engine::sampler::Sampling& sp, const engine::runner::TokenSink* sink,
                  engine::kv_cache::Kind kv_kind, std::size_t max_context) {
    return engine::dense::generateMmDense(m, ids, embeds, splice_token, positions, rope_start, sp, sink, kv_kind,
                                          max_context);
  };
  return s;
}

// Also runs on a half-built stack when asrStack returns early. The encoder goes back to the
// allocator it was loaded from, and the model file goes last because the decoder and the tokenizer
// were built from it.
RealEngine::AsrStack::~AsrStack() {
  media::asr::AutEncoder::deinit(enc, asrLongLived());
  enc = nullptr;
  tok.reset();
  dense_m.reset();
  mf.reset();
}

// Joins dir and name and adds the extension only when it is absent: "models" with "a" or with
// "a.gguf" both give "models/a.gguf". The reserve covers the longest case, so the string takes its
// arena memory once. The path must not outlive the arena.
Result<std::pmr::string> RealEngine::ggufPath(Arena& arena, std::string_view dir, std::string_view name) noexcept {
  try {
    std::pmr::string path(&arena);
    constexpr std::string_view kExt = ".gguf";
    path.reserve(dir.size() + 1 + name.size() + kExt.size());
    path.append(dir);
    path.push_back('/');
    path.append(name);
    if (!name.ends_with(kExt)) path.append(kExt);
    return path;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Appends the ids of `text` to `ids`. The encoding goes to a local vector first, so a failed
// encoding adds nothing. Invalid UTF-8 becomes Failed with a text for the client; other codes pass
// through unchanged.
Status RealEngine::encTok(const tokenizer::mod::Tokenizer& tok, std::string_view text, std::vector<std::uint32_t>& ids,
                          ErrMsg& e) noexcept {
  try {
    std::vector<std::uint32_t> got;
    if (auto st = tok.encode_text(text, got); !st) {
      if (st.error() == Err::InvalidUtf8) return fail(withText(e, Err::Failed, "prompt is not valid UTF-8"));
      return st;
    }
    ids.insert(ids.end(), got.begin(), got.end());
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// asr_mu is held for the whole build, so concurrent first requests wait and then share the one
// result. A failed build stores nothing, and the next request tries again from the start. The
// engine keeps ownership of the returned stack.
Result<RealEngine::AsrStack*> RealEngine::asrStack(Arena& arena, ErrMsg& e) noexcept {
  try {
    std::lock_guard<std::mutex> lock(asr_mu);
    if (asr_stack) return asr_stack.get();
    // Called for each attempt to build, even one that then fails for lack of a configured model.
    if (asr_steps.on_build) asr_steps.on_build();
    if (!cfg.asr_model) return fail(withText(e, Err::Unavailable, kStubAsrText));
    auto model_path = ggufPath(arena, cfg.models_dir, *cfg.asr_model);
    if (!model_path) return fail(model_path.error());
    auto proj_path = ggufPath(arena, cfg.models_dir, cfg.asr_mmproj.value_or("mmproj-qwen3-asr"));
    if (!proj_path) return fail(proj_path.error());
    // Testing for the files first makes a missing one Unavailable with its path, where a file that
    // exists but does not load is Failed.
    if (!isFile(std::string(std::string_view(*model_path)))) {
      return fail(withText(e, Err::Unavailable, "ASR model not found: " + std::string(std::string_view(*model_path))));
    }
    if (!isFile(std::string(std::string_view(*proj_path)))) {
      return fail(withText(e, Err::Unavailable, "ASR mmproj not found: " + std::string(std::string_view(*proj_path))));
    }

    // Each step's result is held by the record, whose destructor undoes what was done.
    auto st = std::make_unique<AsrStack>();
    auto mf = gguf::ModelFile::open(*model_path);
    if (!mf) {
      // OutOfMemory keeps its own code here and in the steps below, instead of being folded into
      // Failed.
      if (mf.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      return fail(withText(e, Err::Failed,
                           "open " + std::string(std::string_view(*model_path)) + ": " + std::string(errName(mf.error()))));
    }
    // The file moves into the record before anything is loaded from it, so the decoder and the
    // tokenizer are built from the copy that stays with them.
    st->mf = std::move(*mf);
    auto dm = engine::dense::DenseModel::load(*st->mf);
    if (!dm) {
      if (dm.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      return fail(withText(e, Err::Failed, "asr decoder load: " + std::string(errName(dm.error()))));
    }
    st->dense_m = std::move(*dm);
    auto tok = tokenizer::mod::Tokenizer::from_gguf(st->mf->gguf());
    if (!tok) {
      if (tok.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      return fail(withText(e, Err::Failed, "asr tokenizer: " + std::string(errName(tok.error()))));
    }
    st->tok = std::make_unique<tokenizer::mod::Tokenizer>(std::move(*tok));
    auto enc = media::asr::AutEncoder::load(asrLongLived(), *proj_path);
    if (!enc) {
      if (enc.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      return fail(withText(e, Err::Failed, "asr mmproj load: " + std::string(errName(enc.error()))));
    }
    // From here the record's destructor frees the encoder, also when the mel filters fail next.
    st->enc = *enc;
    auto melf = media::asr::mel_filters(asrLongLived());
    if (!melf) return fail(melf.error());
    st->melf = std::move(*melf);
    // The stack is published only when every part is in place, so no request sees an incomplete
    // one.
    asr_stack = std::move(st);
    return asr_stack.get();
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Greedy settings with neutral penalties, each set here so that the result does not hang on the
// defaults of Sampling. The token limit is kept within 1 to 1024: a cap of 0 gives 1, 200 gives
// 200 and 5000 gives 1024.
engine::sampler::Sampling transcriptionSampling(std::size_t max_tokens_cap) {
  engine::sampler::Sampling sp;
  sp.max_tokens = std::max<std::size_t>(1, std::min(max_tokens_cap, kAsrMaxTokens));
  sp.temperature = 0.0;
  sp.top_p = 1.0;
  sp.min_p = 0.0;
  sp.repetition_penalty = 1.0;
  sp.frequency_penalty = 0.0;
  sp.presence_penalty = 0.0;
  sp.seed.reset();
  sp.min_tokens = 0;
  sp.top_k = 0;
  sp.ignore_eos = false;
  sp.json_mode = false;
  return sp;
}

// The returned view is valid as long as the arena. A transcript that is empty after cleaning is a
// success with an empty view and takes no arena memory.
Result<std::string_view> keptTranscript(Arena& arena, std::string_view content) noexcept {
  try {
    const std::string_view text = media::asr::clean_transcript(content);
    if (text.empty()) return std::string_view{};
    auto* keep = static_cast<char*>(arena.allocate(text.size(), 1));
    std::copy(text.begin(), text.end(), keep);
    return std::string_view(keep, text.size());
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Strips one extension at most, so "x.gguf" and "x" name the same model. The result points into
// `setting`, whose text must outlive it.
std::string_view asrModelId(std::string_view setting) noexcept {
  constexpr std::string_view kExt = ".gguf";
  if (setting.ends_with(kExt)) setting.remove_suffix(kExt.size());
  return setting;
}

// Tries the adapter first when it has media, then the CPU route. The CPU route goes from cheap to
// costly: header length, prompt size, decoding, spectrogram, encoder, generation. Each refusal
// thus comes before the work it saves.
Result<std::string_view> RealEngine::transcribeWav(Arena& arena, std::span<const std::uint8_t> wav,
                                                   std::string_view prompt, ErrMsg& e, ClientWatch watch) noexcept {
  try {
    if (cfg.continue_after_disconnect) watch = {};
    if (adapter && adapter->hasMedia()) {
      if (auto st = admit(0, e); !st) return fail(st.error());
      Result<std::string_view> gpu = [&] {
        // The hold ends with the lambda, so a request that falls through to the CPU route does not
        // keep this slot while it asks for another below.
        AdmitHold slot{*this};
        return adapterTranscribeWav(arena, wav, prompt, e, watch);
      }();
      // Only Unavailable leads on to the CPU route; a transcript or another error is the final
      // answer.
      if (gpu || gpu.error() != Err::Unavailable) return gpu;
    }

    auto stack = asrStack(arena, e);
    if (!stack) return fail(stack.error());
    // asr_mu is no longer held, so requests admitted together read the same stack. Keep
    // per-request state out of it.
    const AsrStack& s = **stack;

    if (auto st = admit(0, e); !st) return fail(st.error());
    AdmitHold slot{*this};
    // A replaced transcribe step takes over the whole CPU route, but only after the stack is built
    // and the request admitted.
    if (asr_steps.transcribe) return asr_steps.transcribe(arena, wav, prompt, e);
    auto guard = par::ActiveGuard::enter();

    // The clip's length from its header: audio whose vectors alone would fill the
    // context is refused before anything is decoded.
    auto length = media::asr::wav_length(wav, 16000);
    if (!length) return fail(withText(e, Err::Failed, "wav: " + wavRefusalWords(length.error(), wav)));
    if (*length > clipSampleCap(opts.max_context, kAsrTokensPerSecond)) {
      return fail(withText(e, Err::Failed, clipTooLongText(opts.max_context, kAsrTokensPerSecond)));
    }
    // The prompt holds one pad per vector the encoder will give, a count the length
    // fixes: a prompt that does not fit the context is refused before the clip is
    // decoded and encoded, not after.
    const std::size_t frames = media::asr::mel_frames(*length);
    if (frames == 0) return fail(invalidRequest(e, "audio too short to transcribe (needs >= 10ms at 16 kHz)"));
    const std::size_t n_vec = media::asr::featOutLen(frames);
    const tokenizer::mod::Tokenizer& tok = *s.tok;
    const std::uint32_t im_start = asrSpecialId(tok, kAsrImStart), im_end = asrSpecialId(tok, kAsrImEnd);
    const std::uint32_t audio_start = asrSpecialId(tok, kAsrAudioStart), audio_end = asrSpecialId(tok, kAsrAudioEnd);
    const std::uint32_t audio_pad = asrSpecialId(tok, kAsrAudioPad);
    std::vector<std::uint32_t> ids;
    // The 32 leaves room for the special ids and the short role texts; a longer user prompt just
    // makes the vector grow.
    ids.reserve(n_vec + 32);
    ids.push_back(im_start);
    if (auto st = encTok(tok, "user\n", ids, e); !st) return fail(st.error());
    ids.push_back(audio_start);
    // Generation replaces these pads with the encoder's vectors, so their number must equal the
    // vector count, which is checked once the encoder has run.
    ids.insert(ids.end(), n_vec, audio_pad);
    ids.push_back(audio_end);
    if (asrHasWords(prompt)) {
      if (auto st = encTok(tok, prompt, ids, e); !st) return fail(st.error());
    }
    ids.push_back(im_end);
    if (auto st = encTok(tok, "\n", ids, e); !st) return fail(st.error());
    ids.push_back(im_start);
    if (auto st = encTok(tok, "assistant\n", ids, e); !st) return fail(st.error());
    // A prompt of exactly max_context tokens is refused too, as it leaves no position for a
    // generated token.
    if (opts.max_context != 0 && ids.size() >= opts.max_context) {
      return fail(withText(e, Err::Failed, asrContextText(ids.size(), n_vec, opts.max_context)));
    }

    auto samples = media::asr::parse_wav_16k_mono(arena, wav);
    if (!samples) {
      if (samples.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      return fail(withText(e, Err::Failed, "wav: " + wavRefusalWords(samples.error(), wav)));
    }
    if (watch.isGone()) return fail(Err::ClientLeft);
    auto mel = media::asr::log_mel_var(arena, *samples, s.melf);
    if (!mel) return fail(mel.error());
    // The callback answers whether to go on, hence the negation.
    auto emb = s.enc->encode(arena, *mel, [&watch] { return !watch.isGone(); });
    if (!emb) return fail(emb.error());
    if (emb->n != n_vec) {
      return fail(withText(e, Err::Failed, "internal error: the audio encoder gave " + std::to_string(emb->n) +
                                               " vectors where " + std::to_string(n_vec) + " were counted"));
    }

    // Plain running positions, audio pads included. For 5 ids they are 0 to 4, and generation goes
    // on at 5, the size passed as rope_start.
    std::vector<std::int32_t> positions(ids.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i);

    const engine::sampler::Sampling sp = transcriptionSampling(cfg.max_tokens_cap);

    PieceAssembler pa(arena, PieceDecoder::of(tok), {});
    pa.reasoning = false;
    pa.follow(nullptr, watch, false);
    // The sink holds a bare pointer to `pa`, which must stay in place until generate returns.
    engine::runner::TokenSink sink{&pa, &PieceAssembler::emit, &PieceAssembler::wanted};
    auto out = asr_steps.generate(*s.dense_m, ids, emb->data, audio_pad, positions,
                                  static_cast<std::int32_t>(ids.size()), sp, &sink, opts.kv_kind, opts.max_context);
    pa.finish();
    if (!out) {
      switch (out.error()) {
        case Err::ContextLengthExceeded:
          return fail(withText(e, Err::Failed, asrContextText(ids.size(), emb->n, opts.max_context)));
        case Err::InvalidData:
          return fail(withText(e, Err::Failed, "audio splice token has no embedding"));
        default:
          return fail(out.error());
      }
    }
    out->ids = {};
    // The assembler records these conditions in flags, so a generation that returned a result may
    // still have been cut short. Both are tested before its text is taken as the transcript.
    if (pa.oom) return fail(Err::OutOfMemory);
    if (pa.client_left) return fail(Err::ClientLeft);
    // The assembler's buffer goes with it: the transcript is copied into the arena.
    return keptTranscript(arena, std::string_view(pa.sb));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
