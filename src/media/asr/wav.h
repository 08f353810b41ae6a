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

// The sample rates a file may declare. Anything outside is no recording: a rate of 1 Hz
// would turn a few kilobytes into hours of audio at the caller's rate.
inline constexpr std::uint32_t kWavMinRate = 8000;
inline constexpr std::uint32_t kWavMaxRate = 192000;
// max_samples for a caller that takes audio of any length.
inline constexpr std::size_t kWavAnyLength = static_cast<std::size_t>(-1);

// The file's samples converted to floats (integers times 2^-(bits - 1), 8-bit ones less
// 128 first), channels averaged, resampled linearly to target_sr when the file's rate is
// more than 1 Hz away from it. The result holds at most max_samples samples: its length
// is worked out from the data bytes present and the two rates before anything is
// allocated, and a longer one is refused.
// Errors, in the order checked: NotWave (shorter than 12 bytes, "RIFF"/"WAVE" missing),
// TruncatedFmt (a "fmt " chunk with fewer than 16 body bytes present), MissingFmt,
// MissingData, ZeroChannels, ZeroBits (fewer than 8 bits per sample), BadSampleRate (a
// rate outside kWavMinRate..kWavMaxRate), AudioTooLong (more than max_samples samples
// at target_sr), UnsupportedFormat (a whole frame exists and the format tag / bits pair
// is not 8/16/24/32-bit PCM or 32-bit float), OutOfMemory.
Result<Samples> parse_wav_mono(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> bytes,
                               std::size_t target_sr, std::size_t max_samples = kWavAnyLength) noexcept;

// The number of samples parse_wav_mono would give at target_sr, from the file's header
// alone: nothing is decoded or allocated, so a caller can weigh a clip's length before
// it pays for reading it. Errors: those of parse_wav_mono in its order up to
// BadSampleRate (UnsupportedFormat is found only while decoding).
Result<std::size_t> wav_length(std::span<const std::uint8_t> bytes, std::size_t target_sr) noexcept;

// parse_wav_mono at 16000 Hz.
Result<Samples> parse_wav_16k_mono(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> bytes,
                                   std::size_t max_samples = kWavAnyLength) noexcept;

// The sample rate the file declares, from the "fmt " chunk parse_wav_mono reads (the
// last one); 0 when it has none or is no RIFF/WAVE file. For the words of a refusal.
std::uint32_t wav_rate(std::span<const std::uint8_t> bytes) noexcept;

// Linear interpolation in f64 from `from` Hz to `to` Hz: floor(n * to / from + 0.5)
// samples (at least 1); output i sits at input position i * from / to. No samples, or a
// `from` that is not positive, give a copy. OutOfMemory for 2^62 or more samples or a
// failed allocation.
Result<Samples> resample_linear(std::pmr::memory_resource& gpa, std::span<const float> samples, float from,
                                float to) noexcept;

}  // namespace media::asr
