// Pieces shared by the two routes of speech recognition (the CPU stack and the GPU
// add-on): the decoding settings, the transcript kept in the request arena, and the
// speech model's id from the asr-model setting.
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/sampler.h"
#include "err.h"
#include "runtime/runtime.h"

namespace runtime {

// Greedy decoding of at most min(max-tokens, 1024) tokens, at least 1, with every
// penalty and filter at its neutral value.
engine::sampler::Sampling transcriptionSampling(std::size_t max_tokens_cap);

// The cleaned transcript of a decoded text, copied into the arena. OutOfMemory.
Result<std::string_view> keptTranscript(Arena& arena, std::string_view content) noexcept;

// The model id the asr-model setting names: the setting without a ".gguf" ending, so
// that "speech" and "speech.gguf" name the same model.
std::string_view asrModelId(std::string_view setting) noexcept;

}  // namespace runtime
