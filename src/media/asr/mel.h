// The speech recognition front end: a 16 kHz, 128-mel, base-10 log power spectrogram
// (DFT size 400, hop 160), clamped to 8 decades below its maximum and mapped by
// (x + 4) / 4, over the Slaney filter bank of mel_filters.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <span>
#include <vector>

#include "err.h"

namespace media::asr {

// The recognition spectrogram, mel-major: the value of mel m at frame t is
// data[m * frames + t].
struct Mel {
  std::pmr::vector<float> data;
  std::size_t n_mels = 128;
  std::size_t frames = 0;
};

// 128 filters of 201 weights (row-major) over 0 .. 8000 Hz for a 400-point DFT at
// 16 kHz; a recognition stack builds it once and shares it read-only. OutOfMemory.
Result<std::pmr::vector<float>> mel_filters(std::pmr::memory_resource& gpa) noexcept;

// The frames of the spectrogram of n samples: floor(n / 160), none below 160.
std::size_t mel_frames(std::size_t n) noexcept;

// The spectrogram of mono 16 kHz samples: mel_frames(n) frames, none (empty data) below
// 160 samples. `filters` is the bank of mel_filters (n_mels rows of 201 weights, n_mels
// = 128). Tables and scratch come from gpa as well. OutOfMemory.
Result<Mel> log_mel_var(std::pmr::memory_resource& gpa, std::span<const float> samples, std::span<const float> filters,
                        std::size_t n_mels = 128) noexcept;

}  // namespace media::asr
