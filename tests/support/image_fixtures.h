// Test pictures of every format the decoder reads, with the pixels each must decode to:
// ffmpeg converts one PNG into most formats and decodes them again as the reference; the
// writers of image_formats make the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/image_enc.h"

namespace testsupport {

// ffmpeg on this machine.
bool ffmpegAvailable();
// One ffmpeg run converting PNG inputs into files: each conversion writes the PNG at
// `input` to a file named `name` (its extension picks the format) with the output
// arguments `args` (pixel format, codec options). Nothing when ffmpeg fails.
struct Conversion {
  std::size_t input;
  std::string name;
  std::string args;
};
std::optional<std::vector<Bytes>> ffmpegConvert(const std::vector<Bytes>& pngs, const std::vector<Conversion>& out);
// One ffmpeg run decoding each file (named `names[i]` for its format) to R, G, B, A bytes.
std::optional<std::vector<Bytes>> ffmpegRgba(const std::vector<Bytes>& files, const std::vector<std::string>& names);

// Test pictures of every format and variant the decoder reads. `ref` holds the R, G, B, A
// bytes the file must decode to: ffmpeg's own decode for the files ffmpeg wrote, else the
// pixels the writer was given (`png_twin`: the test compares with a PNG of them).
struct Fixture {
  std::string name;
  Bytes bytes;
  std::uint32_t width = 0, height = 0;
  Bytes ref;
  bool png_twin = false;
};
// The picture the fixtures are made from: w x h, varied colours, opaque or with alpha.
Bytes fixturePixels(std::uint32_t w, std::uint32_t h, bool alpha);
// Our writers' fixtures, then (when ffmpeg runs here and `with_ffmpeg`) ffmpeg's, all
// of w x h pixels.
std::vector<Fixture> formatFixtures(std::uint32_t w, std::uint32_t h, bool with_ffmpeg);

}  // namespace testsupport
