// The unified Gemma4 media projector ("gemma4uv" projector files) and the image sizing
// every Gemma4 media projector shares: images become one soft token per 48 x 48-pixel
// cell of a padded canvas, audio one soft token per 640 samples (40 ms at 16 kHz), each
// through a few norms and one or two projections, with no encoder stack.
//
//   auto t = Media12B::targetSize(img.width, img.height);
//   auto canvas = resizePadded(gpa, img, img.width, img.height, t.w, t.h);
//   auto p = Media12B::load(path);            // a projector, none (another kind) or an error
//   auto rows = (*p)->imageTokens(gpa, *canvas, t.w, t.h);   // n rows of dim
//
// A loaded projector keeps its file open and mapped: the f32 paths decode the two
// projections row by row from the mapping. After loading it is read-only and may serve
// several requests at once; every call allocates its buffers from the caller's allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "err.h"
#include "gguf.h"
#include "kernels.h"
#include "media/png.h"

namespace engine::gemma4_media {

inline constexpr std::size_t kCell = 48;                       // pixels per cell side
inline constexpr std::size_t kPatchLen = 3 * kCell * kCell;    // 6912, channel-major
inline constexpr std::size_t kFrame = 640;                     // audio samples per token

struct Size {
  std::size_t w = 0;
  std::size_t h = 0;
};

// In-place layer norm (eps 1e-5): mean and variance in f64 in index order, the inverse
// root rounded to f32, then (inv * (x - mean)) * w + b in f32.
void layerNorm(std::span<float> x, std::span<const float> w, std::span<const float> b);
// In-place RMS norm without weight (eps 1e-6).
void rmsNorm(std::span<float> x);

// The image resampled to nw x nh pixels (corner-aligned bilinear), three f32 channels per
// pixel, each k / 255. BadDimensions for an empty image or one whose pixel array does not
// hold width x height values, or nw or nh 0; OutOfMemory.
Result<std::pmr::vector<float>> resizeBilinear(std::pmr::memory_resource& gpa, const media::png::Image& img,
                                               std::size_t nw, std::size_t nh);

// The image (w x h pixels) scaled to fit tw x th keeping its aspect, centred on a black
// canvas of tw x th pixels (three f32 channels per pixel). Errors as resizeBilinear, and
// BadDimensions when w and h are not the image's size or the canvas is empty.
Result<std::pmr::vector<float>> resizePadded(std::pmr::memory_resource& gpa, const media::png::Image& img,
                                             std::size_t w, std::size_t h, std::size_t tw, std::size_t th);

struct Media12B {
  std::unique_ptr<gguf::ModelFile> file;  // open and mapped for the projector's life
  std::size_t dim = 0;                    // width of a soft token and of the patch embedding
  std::vector<float> patch_w;             // dim rows of 6912
  std::vector<float> patch_b;             // dim
  std::vector<float> ln1_w, ln1_b;        // 6912 each
  std::vector<float> ln2_w, ln2_b;        // dim each
  std::vector<float> ln3_w, ln3_b;        // dim each
  std::vector<float> pos;                 // 2 * pos_size rows of dim: columns, then rows
  std::size_t pos_size = 0;
  std::uint64_t vis_proj_base = 0;        // dim rows of dim values in the mapping
  std::uint64_t aud_proj_base = 0;        // dim rows of aud_in values in the mapping
  std::size_t aud_in = 0;
  std::optional<kernels::PackedWeight> patch_pack;
  std::optional<kernels::PackedWeight> vis_pack;
  std::optional<kernels::PackedWeight> aud_pack;
  gguf::GgmlType vis_proj = gguf::GgmlType::F32;
  gguf::GgmlType aud_proj = gguf::GgmlType::F32;

  // The canvas size for a w x h image: sides multiples of 48, area brought into the band
  // of 40 to 280 cells (f32 arithmetic; extreme aspect ratios may leave the band). An
  // empty image gets an empty canvas.
  static Size targetSize(std::size_t w, std::size_t h);

  // The projector of a "gemma4uv" file; null (the file closed again) for a file of
  // another kind. Errors: those of opening the file; MissingMetadata (no integer
  // projection width), MissingTensor, BadDimensions (a tensor whose size or row length
  // does not fit the width, a zero width or position table, audio rows other than 640
  // values), UnsupportedTensorType, OutOfMemory. A failed load keeps nothing.
  static Result<std::unique_ptr<Media12B>> load(std::string_view path);

  // Largest canvas side the position table covers.
  std::size_t maxCanvasSide() const { return pos_size * kCell; }

  // Soft tokens (n rows of dim) of a w x h canvas (three f32 channels per pixel, sides
  // multiples of 48), cells in raster order. BadDimensions for another canvas, one whose
  // cell grid reaches pos_size or whose buffer does not hold w x h pixels; OutOfMemory;
  // errors of gemmClamped.
  Result<std::pmr::vector<float>> imageTokens(std::pmr::memory_resource& gpa, std::span<const float> rgb,
                                              std::size_t w, std::size_t h) const;

  // The tail on one patch embedding x (dim values) of the cell at column px, row py:
  // norm, the two position rows, norm, weightless RMS norm. px and py below pos_size.
  void posNormTail(float* x, std::size_t px, std::size_t py) const;

  // Soft tokens (ceil(L / 640) rows of dim) of L mono 16 kHz samples. OutOfMemory; errors
  // of gemmClamped.
  Result<std::pmr::vector<float>> audioTokens(std::pmr::memory_resource& gpa, std::span<const float> samples) const;

  // Bytes the int8 packs hold (codes plus 4 per scale).
  std::size_t mediaPackedBytes() const;

  // Releases the tensors and packs and closes the file.
  void deinit();
};

}  // namespace engine::gemma4_media
