// The speaker encoder's front end: a 24 kHz, 128-mel, natural-log magnitude spectrogram
// (DFT size 1024, hop 256) over a Slaney filter bank of 0 .. 12000 Hz.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <span>
#include <vector>

#include "err.h"

namespace media::tts {

// Frame-major: the value of mel m at frame t is data[t * 128 + m].
struct TtsMel {
  std::pmr::vector<float> data;
  std::size_t t_n = 0;
};

// The spectrogram of mono 24 kHz samples: floor(n / 256) frames. Fewer than 256 samples
// give no frame (t_n 0, empty data) and the signal is not read. Window, tables, filter
// bank and scratch come from gpa as well. OutOfMemory.
Result<TtsMel> tts_mel(std::pmr::memory_resource& gpa, std::span<const float> samples) noexcept;

}  // namespace media::tts
