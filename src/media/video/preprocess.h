// The frames of a video as vision-encoder pixels: consecutive frames in pairs, the
// earlier frame in temporal slice 0 and the later one in slice 1.
#pragma once

#include <memory_resource>
#include <span>

#include "err.h"
#include "media/video.h"
#include "media/vision.h"

namespace media::video {

// grid_t = frames / 2 (an odd last frame is dropped); grid_h and grid_w those of the first
// frame. NoFrames, TooFewFrames (one frame), BadDimensions (a frame whose size differs
// from the first frame's, or a picture preprocessing refuses), OutOfMemory.
Result<media::vision::PreResult> preprocess_video(std::pmr::memory_resource& arena, std::span<const Frame> frames);

}  // namespace media::video
