// The page canvas of the document-parsing model: a decoded picture shrunk (never
// enlarged) to fit 1664 x 2048 with its aspect kept, resampled by the antialiased
// triangle filter of the common imaging library's bilinear resize, centred on a white
// margin and normalised per channel with the CLIP mean and deviation. The canvas is
// planar f32: channel c, row y, column x at (c * 2048 + y) * 1664 + x.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

#include "engine/pmr_buffer.h"
#include "err.h"

namespace engine::nemotron_parse {

inline constexpr std::size_t kCanvasW = 1664, kCanvasH = 2048;
inline constexpr std::size_t kCanvasValues = 3 * kCanvasW * kCanvasH;

inline constexpr float kMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
inline constexpr float kStd[3] = {0.26862954f, 0.26130258f, 0.27577711f};
// (1 - mean) / std: what a white byte gives.
inline constexpr float kMargin[3] = {1.9303361f, 2.0748837f, 2.1458969f};

// The resampling taps of one axis: output index i reads cnt[i] source samples from
// xmin[i] on with the weights w[i * ksize ..] (zero beyond cnt[i]).
struct Coeffs {
  std::pmr::vector<std::int32_t> xmin, cnt;
  std::pmr::vector<float> w;
  std::size_t ksize = 0;

  // Releases the three arrays.
  void deinit();
};

// 1 - |t| inside (-1, 1), else 0.
double triFilter(double t);

// The taps for in_sz samples to out_sz samples (f64 arithmetic, weights normalised by
// their f64 total and stored as f32). out_sz 0 gives empty arrays and takes no memory.
// OutOfMemory when the allocator refuses or a size overflows.
Result<Coeffs> computeCoeffs(std::pmr::memory_resource& gpa, std::size_t in_sz, std::size_t out_sz);

// The byte of a resampled sum: clamped to [0, 255], then rounded half away from zero.
std::uint8_t resampleByte(float acc);

// sw x sh packed RGB bytes resampled to tw x th: a horizontal pass into unrounded f32,
// then a vertical pass clamped to [0, 255] and rounded half away from zero. OutOfMemory,
// or BadDimensions when `packed` is shorter than sw * sh * 3.
Result<PmrArray<std::uint8_t>> resizePIL(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> packed,
                                                 std::size_t sw, std::size_t sh, std::size_t tw, std::size_t th);

// The page size on the canvas for a w x h picture (width, height).
struct PageSize {
  std::size_t w = 0, h = 0;
};
PageSize pageSize(std::size_t w, std::size_t h);

// Fills the whole canvas (kCanvasValues values) from w x h pixels 0x00RRGGBB in row-major
// order. All working memory comes from gpa and is released before return. OutOfMemory
// (canvas contents then undefined); BadDimensions for an empty picture, fewer pixels than
// w * h or a canvas of another size.
Status preprocess(std::pmr::memory_resource& gpa, std::span<const std::uint32_t> pixels, std::size_t w, std::size_t h,
                  std::span<float> canvas);

}  // namespace engine::nemotron_parse
