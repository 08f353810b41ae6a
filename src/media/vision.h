// The records the engine exchanges with the vision encoder of Qwen-VL-style projector
// files: preprocessed pixels with their patch grid, and the encoder's image rows with
// the extra rows of its tapped layers. The encoder itself is reached through the
// VisionEncoder interface, so the engine's media route does not depend on how it is
// built.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <vector>

#include "err.h"

namespace media::vision {

// Pixels ready for the encoder: n patches of feat values, on a grid of grid_t temporal
// groups by grid_h by grid_w patches.
struct PreResult {
  std::vector<float> pixel_values;
  std::size_t n = 0;
  std::size_t feat = 0;
  std::size_t grid_t = 0;
  std::size_t grid_h = 0;
  std::size_t grid_w = 0;
};

// The encoder's output: n_embeds rows of the language model's width (row-major), and
// one block of as many rows per tapped layer ("deepstack"), possibly none.
struct VisResult {
  std::vector<float> image_embeds;
  std::size_t n_embeds = 0;
  std::vector<std::vector<float>> deepstack_features;
};

// One loaded vision encoder, shared read-only by every request of its model.
class VisionEncoder {
 public:
  virtual ~VisionEncoder() = default;
  // The image rows of preprocessed pixels (grid_t, grid_h, grid_w as in `pre`).
  virtual Result<VisResult> forward(std::pmr::memory_resource& arena, const PreResult& pre) const = 0;
};

}  // namespace media::vision
