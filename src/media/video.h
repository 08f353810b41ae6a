// Frames of a video: decoded pictures laid out as the image decoder's pictures (width,
// height and one 0x00RRGGBB word per pixel, rows top to bottom), so either kind of
// picture feeds the vision encoder.
#pragma once

#include "media/png.h"

namespace media::video {

using Frame = media::png::Image;

}  // namespace media::video
