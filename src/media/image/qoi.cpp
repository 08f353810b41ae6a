/*
 * Decodes a QOI picture to RGBA in one pass over its op stream. Each op changes the current pixel,
 * which is then stored in a hashed table that later ops can index and written to the canvas.
 * Cursor reads the header; after that a raw pointer is checked against the end before each read.
 */
#include "media/image/qoi.h"

#include <cstring>

#include "media/image/pixels.h"

namespace media::image::qoi {

bool isQoi(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), "qoif", 4) == 0;
}

Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept {
  Cursor c(bytes, 4);
  std::uint32_t width, height;
  std::uint8_t channels, colourspace;
  if (!c.u32be(width) || !c.u32be(height) || !c.u8(channels) || !c.u8(colourspace)) return fail(Err::InvalidData);
  if (channels != 3 && channels != 4) return fail(Err::InvalidData);
  auto cv = Canvas::make(mem, width, height);
  if (!cv) return fail(cv.error());

  // The op stream: the previous pixel and a 64-entry table of recently seen pixels.
  std::uint8_t seen[64][4] = {};
  std::uint8_t px[4] = {0, 0, 0, 255};
  const std::size_t n = cv->width() * cv->height();
  std::uint8_t* d = cv->row(0);
  const std::uint8_t* p = bytes.data() + c.pos();
  const std::uint8_t* const end = bytes.data() + bytes.size();
  std::size_t run = 0;
  for (std::size_t i = 0; i < n; ++i, d += 4) {
    // Pixels inside a run need no table update, as the op that began it already stored them.
    if (run > 0) {
      --run;
    } else {
      if (p == end) return fail(Err::InvalidData);
      const std::uint8_t op = *p++;
      // Tested before the two-bit tags, because both values would otherwise count as runs. The RGB
      // form leaves the alpha as it was.
      if (op == 0xFE || op == 0xFF) {  // RGB or RGBA literal
        const std::size_t k = op == 0xFE ? 3 : 4;
        if (static_cast<std::size_t>(end - p) < k) return fail(Err::InvalidData);
        std::memcpy(px, p, k);
        p += k;
      } else {
        switch (op >> 6) {
          case 0:  // index into the table
            std::memcpy(px, seen[op], 4);
            break;
          case 1:  // small differences
            // Each two-bit field is a difference from -2 to 1, wrapping modulo 256: op 0x79 adds
            // 1, 0 and -1.
            px[0] = static_cast<std::uint8_t>(px[0] + ((op >> 4) & 3) - 2);
            px[1] = static_cast<std::uint8_t>(px[1] + ((op >> 2) & 3) - 2);
            px[2] = static_cast<std::uint8_t>(px[2] + (op & 3) - 2);
            break;
          case 2: {  // green difference and red/blue relative to it
            if (p == end) return fail(Err::InvalidData);
            const std::uint8_t b2 = *p++;
            const int dg = (op & 0x3F) - 32;
            // Op 0xA5 with b2 0x96 gives dg 5, so red changes by 6, green by 5 and blue by 3.
            px[0] = static_cast<std::uint8_t>(px[0] + dg - 8 + ((b2 >> 4) & 15));
            px[1] = static_cast<std::uint8_t>(px[1] + dg);
            px[2] = static_cast<std::uint8_t>(px[2] + dg - 8 + (b2 & 15));
            break;
          }
          default:  // the previous pixel 1 to 62 times
            // Counts the pixels after this one: 0xC0 gives one pixel, 0xFD gives 62.
            run = op & 0x3F;
        }
      }
      std::memcpy(seen[(px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64], px, 4);
    }
    std::memcpy(d, px, 4);
  }
  // The stream ends in seven 0 bytes and a 1.
  static constexpr std::uint8_t kEnd[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  if (end - p < 8 || std::memcmp(p, kEnd, 8) != 0) return fail(Err::InvalidData);
  return cv->release();
}

}  // namespace media::image::qoi
