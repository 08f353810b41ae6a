// Synthetic Gemma4 projector files (the "-mmproj" file beside a Gemma4 model): random
// weights from a fixed seed under the metadata keys and tensor names such files carry.
// The vision tower kind ("gemma4v") is written here; each linear may carry clamp scalars.
//
//   auto r = testsupport::VisionTowerRecipe::tiny();
//   r.clamps.push_back({"v.blk.0.attn_q", {}, {}, {}, 2.0f});   // output_max only
//   testsupport::GenModel m = testsupport::generateVisionTower(r);
//   m.write(dir.file("mmproj.gguf"));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gguf.h"
#include "support/model_gen.h"

namespace testsupport {

// Clamp scalars of one linear (`base` without ".weight"); absent bounds are not written.
struct ClampScalars {
  std::string base;
  std::optional<float> in_min, in_max, out_min, out_max;
  gguf::GgmlType ty = gguf::GgmlType::F32;  // F32, F16, BF16 (or a block type, written as one block)
  std::uint32_t count = 1;                  // elements of each scalar tensor (the first is the bound)
};

struct VisionTowerRecipe {
  std::string projector_type = "gemma4v";
  std::uint32_t dim = 64, heads = 4, ffn = 128, layers = 2, patch = 4, out_dim = 96;
  std::uint32_t pos_size = 16;  // positions per axis of the position table
  gguf::GgmlType wtype = gguf::GgmlType::F32;  // linears and patch embedding: F32, F16, BF16 or Q8_0
  bool post_ln = true, std_bias = true, std_scale = true;
  std::vector<ClampScalars> clamps;
  std::uint64_t seed = 777;

  static VisionTowerRecipe tiny();
  // Realistic size: dim 768, 16 layers, ffn 3072, patch 16, out_dim 2560 (about 600 MB of
  // f32 once loaded).
  static VisionTowerRecipe bench();
};

GenModel generateVisionTower(const VisionTowerRecipe& recipe);

// The names of the clamped linears a vision tower of `layers` layers holds (mm first).
std::vector<std::string> visionLinearBases(std::uint32_t layers);

// A unified media projector file ("gemma4uv"): patch embedding of 48 x 48-pixel cells,
// three norms, a two-axis position table and square vision and 640-wide audio projections.
struct MediaProjectorRecipe {
  std::string projector_type = "gemma4uv";
  std::uint32_t dim = 256;
  std::uint32_t pos_size = 8;
  gguf::GgmlType vis_type = gguf::GgmlType::F16;  // projections: F32, F16 or Q8_0
  gguf::GgmlType aud_type = gguf::GgmlType::Q8_0;
  std::uint32_t aud_in = 640;   // values per output of the audio projection
  std::uint32_t aud_row = 0;    // its first dimension as written (0: aud_in)
  std::uint64_t seed = 4242;

  // Realistic size: dim 2560, a position table of 64 per axis.
  static MediaProjectorRecipe bench();
};

GenModel generateMediaProjector(const MediaProjectorRecipe& recipe);

}  // namespace testsupport

namespace testsupport {

// The audio tower kind ("gemma4a"): a conformer encoder of width 1024 (the only width its
// front end feeds); the block linears are F16 by default to keep files small.
struct AudioTowerRecipe {
  std::string projector_type = "gemma4a";
  std::uint32_t dim = 1024, heads = 8, ffn = 64, layers = 1, head_mid = 64, out_dim = 96;
  std::optional<std::uint32_t> num_mel_bins = 128;    // none: the key is not written
  std::optional<std::uint32_t> projection_dim = 96;   // none: the key is not written
  gguf::GgmlType wtype = gguf::GgmlType::F16;
  bool soft_emb_norm = true;
  std::vector<std::string> drop;  // tensors left out of the file
  std::vector<ClampScalars> clamps;
  std::uint64_t seed = 4242;

  static AudioTowerRecipe tiny();
  // Realistic size: 12 blocks, ffn 4096, head_mid 1536, out_dim 2560.
  static AudioTowerRecipe bench();
};

GenModel generateAudioTower(const AudioTowerRecipe& recipe);

// The names of the clamped linears an audio tower of `layers` blocks holds.
std::vector<std::string> audioLinearBases(std::uint32_t layers);

// One projector file holding both towers (the vision file's keys and tensors, then the
// audio ones).
GenModel generateMediaTowers(const VisionTowerRecipe& vision, const AudioTowerRecipe& audio);

}  // namespace testsupport
