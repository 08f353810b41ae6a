/*
 * Turns equally sized frames into one encoder input by preprocessing each as a still picture and
 * merging neighbours into shared patches. The first pair fixes the layout and sizes the output,
 * and each later pair fills the next run of patches. The first failure ends the call with its
 * error.
 */
#include "media/video/preprocess.h"

#include <algorithm>
#include <new>

#include "media/vision/preprocess.h"

namespace media::video {

using media::vision::PreResult;
using media::vision::Preprocessor;

Result<PreResult> preprocess_video(std::pmr::memory_resource& arena, std::span<const Frame> frames) {
  if (frames.empty()) return fail(Err::NoFrames);
  if (frames.size() < 2) return fail(Err::TooFewFrames);
  const std::size_t pairs = frames.size() / 2;
  const std::size_t w = frames[0].width, h = frames[0].height;
  // Five frames make two pairs, so frames 0 to 3 are checked and the dropped fifth may have any
  // size.
  for (std::size_t i = 0; i < 2 * pairs; ++i) {
    if (frames[i].width != w || frames[i].height != h) return fail(Err::BadDimensions);
  }
  try {
    PreResult out;
    for (std::size_t t = 0; t < pairs; ++t) {
      auto a = Preprocessor::preprocess(arena, w, h, frames[2 * t].rgb);
      if (!a) return fail(a.error());
      auto b = Preprocessor::preprocess(arena, w, h, frames[2 * t + 1].rgb);
      if (!b) return fail(b.error());
      if (t == 0) {
        out.feat = a->feat;
        out.grid_h = a->grid_h;
        out.grid_w = a->grid_w;
        out.grid_t = pairs;
        out.n = pairs * a->n;
        out.pixel_values.resize(out.n * out.feat);
      }
      // A patch is three channels of two slices, blk floats each: with feat 24, blk is 4 and
      // channel 1 takes floats 8 to 11 from both frames.
      const std::size_t blk = out.feat / 6;
      float* dst = out.pixel_values.data() + t * a->n * out.feat;
      for (std::size_t p = 0; p < a->n; ++p) {
        const float* pa = a->pixel_values.data() + p * out.feat;
        const float* pb = b->pixel_values.data() + p * out.feat;
        for (std::size_t c = 0; c < 3; ++c) {
          // Slice 0 of each frame's channel block.
          dst = std::copy(pa + 2 * c * blk, pa + (2 * c + 1) * blk, dst);
          dst = std::copy(pb + 2 * c * blk, pb + (2 * c + 1) * blk, dst);
        }
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::video
