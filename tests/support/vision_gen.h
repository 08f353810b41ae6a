// Synthetic Qwen-VL-style projector files ("{id}-mmproj.gguf" beside a model): random
// weights from a fixed seed under the clip.vision keys and the tensor names the vision
// encoder loader reads. Linear weights are F16 (unless `wtype` says otherwise), norms,
// biases and the position table F32, so every file mixes the two types.
//
//   auto r = testsupport::QwenVisionRecipe::tiny();
//   r.taps = {false, true, false};              // one deepstack tap at block 1
//   testsupport::generateQwenVision(r).write(dir.file("m-mmproj.gguf"));
#pragma once

#include <cstdint>
#include <vector>

#include "gguf.h"
#include "support/model_gen.h"

namespace testsupport {

struct QwenVisionRecipe {
  std::uint32_t hidden = 32, heads = 2, depth = 3, ffn = 64, patch = 16, merge = 2, image_size = 64;
  std::uint32_t out_hidden = 256;  // the language model's width (the tiny hybrid's)
  std::vector<bool> taps{false, true, false};  // written as clip.vision.is_deepstack_layers
  gguf::GgmlType wtype = gguf::GgmlType::F16;  // linear weights
  std::uint64_t seed = 9090;

  // Taps at blocks 1 and 5 (the second past the last of the three blocks).
  static QwenVisionRecipe tiny();
  // Realistic size: hidden 1024, 16 heads, depth 24, ffn 4096, image size 768, out_hidden
  // 2048, taps at blocks 5, 11 and 17 (about 1.4 GB of f32 once loaded).
  static QwenVisionRecipe bench();
};

GenModel generateQwenVision(const QwenVisionRecipe& recipe);

}  // namespace testsupport
