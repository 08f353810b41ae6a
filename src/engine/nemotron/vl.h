// The image encoder of the Nemotron vision-language models: a ViT tower with class
// tokens, then a 2 x 2 pixel shuffle and an RMS-normed squared-ReLU projector that turn
// one picture into rows of the language model's width. It lives in the model's
// projector file ("{id}-mmproj.gguf"); every weight is dequantised once at load into an
// f32 array owned by the tower, and the matrix products run on vit_gemm_f32.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"
#include "gguf.h"
#include "media/png.h"

namespace engine::nemotron_vl {

using F32s = std::vector<float>;

// The fixed sizes of the tower. The defaults are the real model's and the only ones the
// server uses; tests shrink them.
struct Dims {
  std::size_t image = 512;        // square input side in pixels
  std::size_t patch = 16;         // patch side in pixels
  std::size_t width = 1280;       // token width
  std::size_t blocks = 32;
  std::size_t heads = 16;
  std::size_t mlp = 5120;         // block MLP width
  std::size_t cls = 16;           // class tokens ahead of the patches
  std::size_t proj_hidden = 20480;
  std::size_t out = 5120;         // width of an output row

  std::size_t grid() const { return image / patch; }
  std::size_t patches() const { return grid() * grid(); }
  std::size_t tokens() const { return cls + patches(); }
  std::size_t headDim() const { return width / heads; }
  std::size_t patchIn() const { return 3 * patch * patch; }
  std::size_t shuffled() const { return 4 * width; }          // width of a shuffled row
  std::size_t outRows() const { return patches() / 4; }       // rows of the result
  std::size_t pixels() const { return image * image * 3; }    // values of the input
};

// One encoder block.
struct VBlock {
  F32s ln1_w, ln1_b, ln2_w, ln2_b, qkv_w, qkv_b, o_w, o_b, up_w, up_b, dn_w, dn_b;
};

struct VisionTower {
  Dims dims;
  F32s patch_w, pos, cls;
  std::vector<VBlock> blocks;
  F32s mm_norm, mm_up, mm_down;

  // The tower of a projector file: MissingMetadata without "clip.projector_type",
  // UnsupportedProjector when it is not the string "nemotron_v2_vl", MissingTensor,
  // BadDimensions for a tensor whose value count is not the one `dims` gives,
  // UnsupportedTensorType, OutOfMemory. Nothing stays allocated on failure; the tower
  // keeps no reference to the file.
  static Result<std::unique_ptr<VisionTower>> load(const gguf::ModelFile& mf, const Dims& dims = {});
  // All values of the named tensor as f32: MissingTensor when absent, BadDimensions
  // unless it holds exactly `count` values.
  static Result<F32s> deqAlloc(const gguf::ModelFile& mf, std::string_view name, std::size_t count);
  // "v.blk.{d}.{suffix}", the index in decimal.
  static std::string tn(std::size_t block, std::string_view suffix);

  // The patch rows after the last block (patches x width), from dims.pixels() input
  // values (row-major, channel last). Throws std::bad_alloc when memory runs out.
  F32s forward(std::span<const float> pixels) const;
  // The projected rows (outRows x out, row-major) of one preprocessed picture. Every
  // working buffer is freed before return. OutOfMemory only.
  Result<F32s> imageEmbeds(std::span<const float> pixels) const;

  // The steps, in place where they can be (exposed for tests).
  void patchEmbed(std::span<const float> pixels, float* out) const;
  void attention(const float* qkv, float* out) const;
  F32s pixelShuffle(const float* patch_rows) const;
  static void layerNorm(const float* x, float* y, std::size_t rows, std::size_t n, const float* w, const float* b);
  static void geluTanh(float* v, std::size_t n);
  static void rmsNorm(float* x, std::size_t rows, std::size_t n, const float* w);

  // Frees every array.
  void deinit();
};

// Bilinear resize of 0x00RRGGBB pixels to nw x nh (step (w - 1) / nw, neighbours
// clamped to the picture, channels truncated to bytes).
std::vector<std::uint32_t> resizeBilinear(std::span<const std::uint32_t> px, std::size_t w, std::size_t h,
                                          std::size_t nw, std::size_t nh);
// The picture on a black side x side canvas, its corner at ((side - w) / 2, (side - h) / 2).
std::vector<std::uint32_t> compositeCentered(std::span<const std::uint32_t> px, std::size_t w, std::size_t h,
                                             std::size_t side);
// The tower's input of one picture: scaled to fit `side` (aspect kept), centred on
// black, normalised per channel; side x side x 3 values into `out`. OutOfMemory only.
Status preprocess(const media::png::Image& img, std::span<float> out, std::size_t side = 512);

}  // namespace engine::nemotron_vl
