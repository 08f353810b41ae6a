// Independent f64 models of the two log-mel front ends, written from the maths: a direct
// DFT with std::cos / std::sin, the Slaney filter bank with std::exp / std::log, and f64
// throughout. They share no code with src/media, so a test that compares against them
// checks the fixed-order f32 computation to within its rounding.
#pragma once

#include <cstddef>
#include <vector>

namespace testsupport {

// The Slaney bank of 128 mels (row-major over n_fft / 2 + 1 bins) from 0 Hz to top_hz.
std::vector<double> slaneyBankRef(std::size_t n_fft, double sr, double top_hz);

// The recognition spectrogram of 16 kHz samples: 128 mels x floor(n / 160) frames,
// mel-major, log10 of the power clamped to 8 decades under the maximum, then (x + 4) / 4.
std::vector<double> asrMelRef(const std::vector<float>& x);

// The speaker spectrogram of 24 kHz samples: floor(n / 256) frames x 128 mels,
// frame-major, ln of the magnitude sums (floor 1e-5).
std::vector<double> ttsMelRef(const std::vector<float>& x);

}  // namespace testsupport
