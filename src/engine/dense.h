// Dense (decoder-only) transformer support shared by several model families: the
// f32 matrix-vector product and whole-tensor dequantisation.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "err.h"
#include "gguf.h"

namespace engine::dense {

struct DenseModel {
  // out[r] = quant::dotOff(x, w, r * in_len, in_len) for r in [0, out_len); w is
  // an out_len x in_len row-major matrix. Rows are split over the thread pool
  // when out_len >= 64 and more than one worker exists (inline inside a pool
  // chunk). Allocates nothing.
  static void matvecF32(const float* w, std::size_t out_len, std::size_t in_len, const float* x, float* out);

  // The named tensor, whole, as f32 values in the file's row-major order.
  // MissingTensor when absent, UnsupportedTensorType for an element type the
  // quant module does not handle, OutOfMemory when the array cannot be had.
  static Result<std::vector<float>> dequantTensor(const gguf::ModelFile& file, std::string_view name);
};

}  // namespace engine::dense
