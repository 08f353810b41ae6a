/*
 * Turns farbfeld data into 8-bit RGBA, reading big-endian sizes after the 8-byte magic and then
 * narrowing one row at a time into the canvas. decodeRgba steps over the magic without testing it,
 * so isFarbfeld has to come first.
 */
#include "media/image/farbfeld.h"

#include <cstring>

#include "media/image/pixels.h"

namespace media::image::farbfeld {

bool isFarbfeld(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), "farbfeld", 8) == 0;
}

Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept {
  Cursor c(bytes, 8);
  std::uint32_t width, height;
  if (!c.u32be(width) || !c.u32be(height)) return fail(Err::InvalidData);
  auto cv = Canvas::make(mem, width, height);
  if (!cv) return fail(cv.error());
  const std::size_t w = cv->width();
  for (std::size_t y = 0; y < cv->height(); ++y) {
    // Four 16-bit channels make 8 bytes a pixel.
    const std::uint8_t* s = c.take(w * 8);
    if (s == nullptr) return fail(Err::InvalidData);
    std::uint8_t* d = cv->row(y);
    for (std::size_t i = 0; i < w * 4; ++i, s += 2) d[i] = from16((std::uint32_t{s[0]} << 8) | s[1]);
  }
  return cv->release();
}

}  // namespace media::image::farbfeld
