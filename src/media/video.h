// Frames of a video: decoded pictures, one 0x00RRGGBB word per pixel, rows top to
// bottom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace media::video {

struct Frame {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint32_t> pixels;
};

}  // namespace media::video
