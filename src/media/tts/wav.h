// The WAV file of synthesised speech: one mono channel of signed 16-bit samples, a
// 44-byte header and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>

#include "err.h"

namespace media::tts {

inline constexpr std::uint32_t kWavRate = 24000;
inline constexpr std::size_t kWavHeaderBytes = 44;

// 44 + 2n bytes from gpa: "RIFF" (36 + 2n), "WAVEfmt ", PCM, one channel, the rate, twice
// the rate as byte rate, block align 2, 16 bits, "data" (2n), then each sample clamped to
// [-1, 1] and scaled by floor(s * 32767 + 0.5) in double precision (a NaN sample is 0).
// The bytes belong to the caller: gpa.deallocate(data, size, 1) gives them back (an
// arena simply keeps them). InvalidData when 2n does not fit the size fields;
// OutOfMemory.
Result<std::span<std::uint8_t>> to_wav(std::pmr::memory_resource& gpa, std::span<const float> samples,
                                       std::uint32_t rate = kWavRate);

}  // namespace media::tts
