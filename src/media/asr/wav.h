// WAV input: a RIFF/WAVE file to one channel of f32 samples at the caller's rate, and
// the linear resampler it uses. Pure functions; the result comes from the allocator
// passed in and belongs to the caller. Nothing stays allocated after a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

#include "err.h"

namespace media::asr {

using Samples = std::pmr::vector<float>;

// The file's samples converted to floats (integers times 2^-(bits - 1), 8-bit ones less
// 128 first), channels averaged, resampled linearly to target_sr when the file's rate is
// more than 1 Hz away from it (a file rate of 0 gives the samples as they are:
// resampling from 0 Hz is a copy).
// Errors, in the order checked: NotWave (shorter than 12 bytes, "RIFF"/"WAVE" missing),
// TruncatedFmt (a "fmt " chunk with fewer than 16 body bytes present), MissingFmt,
// MissingData, ZeroChannels, ZeroBits (fewer than 8 bits per sample), UnsupportedFormat
// (a whole frame exists and the format tag / bits pair is not 8/16/24/32-bit PCM or
// 32-bit float), OutOfMemory.
Result<Samples> parse_wav_mono(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> bytes,
                               std::size_t target_sr) noexcept;

// parse_wav_mono at 16000 Hz.
Result<Samples> parse_wav_16k_mono(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> bytes) noexcept;

// Linear interpolation in f64 from `from` Hz to `to` Hz: floor(n * to / from + 0.5)
// samples (at least 1); output i sits at input position i * from / to. No samples, or a
// `from` that is not positive, give a copy. OutOfMemory for 2^62 or more samples or a
// failed allocation.
Result<Samples> resample_linear(std::pmr::memory_resource& gpa, std::span<const float> samples, float from,
                                float to) noexcept;

}  // namespace media::asr
