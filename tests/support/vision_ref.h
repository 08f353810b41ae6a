// An f64 reference of the Qwen-VL-style vision encoder written from the mathematics of its
// steps (patch embedding, bilinearly resampled learned positions in 2 × 2 merge-block
// order, two-dimensional rotate-half rotary encoding, LayerNorm blocks with attention
// inside each temporal group and a tanh-GELU feed-forward, mergers with an erf-GELU), in
// double precision with the platform's math library. Weights are read from a loaded
// encoder.
#pragma once

#include <cstddef>
#include <vector>

#include "media/vision/encoder.h"

namespace testsupport {

struct VisionRefOut {
  std::vector<double> embeds;                  // n / merge² rows of out_hidden
  std::vector<std::vector<double>> deepstack;  // one block per tap below depth
};

// Patches (n = grid_t·grid_h·grid_w rows of pe.inp values, merge-block order).
VisionRefOut refVisionForward(const media::vision::Encoder& enc, const std::vector<float>& pixels,
                              std::size_t grid_t, std::size_t grid_h, std::size_t grid_w);

}  // namespace testsupport
