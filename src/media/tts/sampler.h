// The draw of one code from a row of logits during speech synthesis: temperature 0.9,
// the 50 best candidates in a stable order, a softmax in double precision with the
// deterministic exponential, and one uniform draw from the caller's generator, so that
// the same logits and generator state give the same code on every machine.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <span>

#include "engine/javarandom.h"
#include "err.h"

namespace media::tts {

inline constexpr float kSampleTemperature = 0.9f;
inline constexpr std::size_t kSampleTopK = 50;
inline constexpr double kSampleTopP = 1.0;

// The chosen index of logits (at least one value). One nextDouble of rng per call.
// Scratch comes from gpa and is freed before returning. OutOfMemory.
Result<std::size_t> sample(std::pmr::memory_resource& gpa, std::span<const float> logits,
                           engine::javarandom::JavaRandom& rng);

}  // namespace media::tts
