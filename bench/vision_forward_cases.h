// The vision encoder's forward cases of bench_vision (see vision_bench.cpp).
#pragma once

#include <vector>

#include "media/video.h"

namespace orvbench {

// frames[0] as a picture and, unless image_only, all frames as a video; false on failure.
bool visionForwardCases(const std::vector<media::video::Frame>& frames, bool image_only);

}  // namespace orvbench
