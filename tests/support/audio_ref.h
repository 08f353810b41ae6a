// A double-precision reference of the speech recognition audio encoder, written from
// the description of the model alone: direct convolutions, exact GELU, LayerNorm and
// window attention in f64 over the f32 tensors of a generated projector (every tensor
// must be F32).
#pragma once

#include <cstddef>
#include <vector>

#include "support/audio_gen.h"

namespace testsupport {

struct AudioRefOut {
  std::size_t n = 0;
  std::vector<double> data;  // n rows of `out`
};

// mel: 128 bins × frames, mel-major.
AudioRefOut audioRef(const GenModel& m, const AudioRecipe& r, const std::vector<float>& mel, std::size_t frames);

}  // namespace testsupport
