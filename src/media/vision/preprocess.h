// Still pictures as vision-encoder pixels: resized so both sides are multiples of 32 and
// the pixel count lies in a fixed band, resampled bicubically, normalised to [-1, 1] and
// cut into 16×16 patches grouped by 2×2 merge blocks, each patch holding both temporal
// slices (the same picture twice for a still image).
//
//   auto pre = media::vision::Preprocessor::preprocess(mem, img.width, img.height, img.rgb);
//   // pre->grid_h × pre->grid_w patches of 1536 values
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

#include "err.h"
#include "media/vision.h"

namespace media::vision {

inline constexpr std::size_t kPatch = 16;
inline constexpr std::size_t kFactor = 32;                       // patch side × merge size
inline constexpr std::size_t kPatchPlane = kPatch * kPatch;      // one block of a patch vector
inline constexpr std::size_t kFeat = 3 * 2 * kPatchPlane;        // channels × temporal slices × block
// The most a large picture's longer side may exceed its shorter one, as a whole factor:
// scaled down to the encoder's 150000 pixels, a longer one leaves its short side under
// kFactor, which rounds to nothing.
inline constexpr std::size_t kMaxAspect = 150000 / (kFactor * kFactor);

// Three colour planes (red, green, blue) of h rows by w values.
using Planes = std::array<std::pmr::vector<float>, 3>;

namespace bicubic {

// The filter of one output position: weights for input indices min, min + 1, ...
struct Wt {
  std::size_t min = 0;
  std::pmr::vector<double> w;
};

// The kernel with a = -0.5.
double cubic(double t);

// One axis's filters from in_size inputs to out_size outputs.
Result<std::pmr::vector<Wt>> weights(std::pmr::memory_resource& arena, std::size_t in_size, std::size_t out_size);

// The planes (h rows of w values) resampled to oh rows of ow values: horizontal pass
// first, each sum accumulated in f64 and stored as f32, nothing clamped. OutOfMemory only.
Result<Planes> resize(std::pmr::memory_resource& mem, const Planes& in, std::size_t w, std::size_t h,
                      std::size_t ow, std::size_t oh);

}  // namespace bicubic

struct Size2 {
  std::size_t w = 0;
  std::size_t h = 0;
};

struct Preprocessor {
  // The resized sides: multiples of 32 with the pixel count brought into 65,536 ...
  // 150,000 where possible. A side may come out 0 for a very elongated picture.
  static Size2 smart_resize(std::size_t w, std::size_t h);

  // Normalised planes of w' × h' (multiples of 32) cut into patches in merge-block order.
  static Result<std::vector<float>> patchify(const Planes& planes, std::size_t w, std::size_t h);

  // One picture of w × h pixels 0x00RRGGBB as encoder pixels (grid_t 1). BadDimensions
  // for a zero side, too few pixels in rgb, or a picture so elongated that a resized side
  // would be 0; OutOfMemory. Working memory comes from `mem`.
  static Result<PreResult> preprocess(std::pmr::memory_resource& mem, std::size_t w, std::size_t h,
                                      std::span<const std::uint32_t> rgb);
};

}  // namespace media::vision
