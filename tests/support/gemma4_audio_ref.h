// f64 references of the Gemma4 audio tower's tables and front end, written straight from
// the formulas (std:: math in double, a plain DFT, sums in index order) to check the
// tower's f32 code against.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace testsupport::audio_ref {

std::vector<double> melBank();  // 128 x 257
std::vector<double> hann();     // 512
std::vector<double> trig();     // 512 cosines, then 512 sines
// 13 rows of n from W (n rows of n).
std::vector<double> rel(std::size_t n, std::span<const float> W);

// The weights the front end reads.
struct FrontWeights {
  std::span<const float> conv0, conv0_norm, conv1, conv1_norm, inp_proj;  // inp_proj 1024 x 1024
  double eps = 1e-6;
};

std::vector<double> mel(std::span<const float> samples);  // frames x 128
// Both convolutions and the input projection: t2 rows of 1024.
std::vector<double> subsample(const FrontWeights& w, std::span<const double> mel, std::size_t frames);

}  // namespace testsupport::audio_ref
