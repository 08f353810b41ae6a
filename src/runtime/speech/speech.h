// The seams of the speech roads: hooks that answer in place of the speech recognition
// and speech synthesis stacks, and the replaceable steps of speech recognition.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kv_cache.h"
#include "err.h"
#include "runtime/core/errors.h"
#include "runtime/core/forward.h"
#include "runtime/core/requests.h"

namespace runtime {

// Test seams of the speech operations: a transcribe set here answers instead of the
// speech recognition stack, a synthesize instead of the speech synthesis stack.
struct SpeechHooks {
  std::function<Result<std::string>(std::span<const std::uint8_t> wav, std::string_view prompt, ErrMsg& e)>
      transcribe;
  std::function<Result<std::vector<std::uint8_t>>(std::string_view text, std::optional<std::string_view> voice,
                                                  ErrMsg& e)>
      synthesize;
};

// The steps of speech recognition that tests replace: a hook run at the start of every
// speech stack build (under asr_mu; tests count builds or hold one up) and the dense
// decoding loop (engine::dense::generateMmDense by default).
struct AsrSteps {
  std::function<void()> on_build;
  std::function<Result<engine::runner::GenOutput>(
      const engine::dense::DenseModel& m, std::span<const std::uint32_t> ids, std::span<const float> embeds,
      std::uint32_t splice_token, std::span<const std::int32_t> positions, std::int32_t rope_start,
      const engine::sampler::Sampling& sp, const engine::runner::TokenSink* sink, engine::kv_cache::Kind kv_kind,
      std::size_t max_context)>
      generate;
  // When set, answers a CPU transcription in place of its audio work (after the stack
  // is built and the request admitted): tests that need many transcriptions cheaply.
  std::function<Result<std::string_view>(Arena& arena, std::span<const std::uint8_t> wav, std::string_view prompt,
                                         ErrMsg& e)>
      transcribe;
  // Called once by the chat sidecar just before it runs the transcribed request again.
  std::function<void(const GenRequest& req)> on_rerun;
};
AsrSteps defaultAsrSteps();

}  // namespace runtime
