#include "media/image/sunras.h"

#include <array>

#include "media/image/pixels.h"

namespace media::image::sunras {

namespace {

constexpr std::uint32_t kOld = 0, kStandard = 1, kByteRun = 2, kRgbOrder = 3;

// One packet of a byte-run body: 0x80 n v is v repeated n + 1 times (0x80 0 is a single
// 0x80), any other byte itself.
bool nextPacket(Cursor& c, Packet& p) {
  std::uint8_t b;
  if (!c.u8(b)) return false;
  p.literal = false, p.count = 1, p.value = b;
  if (b != 0x80) return true;
  std::uint8_t k;
  if (!c.u8(k)) return false;
  if (k == 0) return true;
  p.count = k + 1u;
  return c.u8(p.value);
}

}  // namespace

bool isSunRaster(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= 4 && bytes[0] == 0x59 && bytes[1] == 0xA6 && bytes[2] == 0x6A && bytes[3] == 0x95;
}

Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept {
  Cursor c(bytes, 4);
  std::uint32_t width, height, depth, length, type, map_type, map_len;
  if (!c.u32be(width) || !c.u32be(height) || !c.u32be(depth) || !c.u32be(length) || !c.u32be(type) ||
      !c.u32be(map_type) || !c.u32be(map_len)) {
    return fail(Err::InvalidData);
  }
  if (type != kOld && type != kStandard && type != kByteRun && type != kRgbOrder) return fail(Err::Unsupported);
  if (depth != 1 && depth != 8 && depth != 24 && depth != 32) return fail(Err::Unsupported);
  if (map_type > 1 || (map_type == 1 && map_len % 3 != 0)) return fail(Err::Unsupported);

  // Colour map: all reds, then all greens, then all blues. Without one, 1-bit pictures
  // are black on white (1 is black) and 8-bit ones grey.
  std::array<std::array<std::uint8_t, 3>, 256> pal{};
  const std::uint8_t* m = c.take(map_len);
  if (m == nullptr) return fail(Err::InvalidData);
  if (map_type == 1 && map_len > 0) {
    const std::size_t n = map_len / 3;
    for (std::size_t i = 0; i < n && i < 256; ++i) pal[i] = {m[i], m[n + i], m[2 * n + i]};
  } else if (depth == 1) {
    pal[0] = {255, 255, 255};
  } else {
    for (std::size_t i = 0; i < 256; ++i) pal[i] = {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)};
  }

  // Lines stored plainly hold at least one bit a pixel; run-length ones the format's ratio.
  if (type != kByteRun && !mem.checkCanvas(width, height, 8)) return fail(Err::BadDimensions);
  auto cv = Canvas::make(mem, width, height);
  if (!cv) return fail(cv.error());
  const std::size_t w = cv->width();
  const std::size_t stride = (w * depth + 15) / 16 * 2;  // lines padded to 16 bits
  auto line = Block::make(mem, stride);
  if (!line) return fail(line.error());
  Unpacker runs(c, type == kByteRun, nextPacket);
  const bool rgb_order = type == kRgbOrder;
  for (std::size_t y = 0; y < cv->height(); ++y) {
    if (!runs.read(line->data(), stride)) return fail(Err::InvalidData);
    const std::uint8_t* s = line->data();
    std::uint8_t* d = cv->row(y);
    for (std::size_t x = 0; x < w; ++x, d += 4) {
      switch (depth) {
        case 1: {
          const auto& e = pal[(s[x / 8] >> (7 - x % 8)) & 1];
          put(d, e[0], e[1], e[2]);
          break;
        }
        case 8: {
          const auto& e = pal[s[x]];
          put(d, e[0], e[1], e[2]);
          break;
        }
        case 24: {
          const std::uint8_t* q = s + x * 3;
          rgb_order ? put(d, q[0], q[1], q[2]) : put(d, q[2], q[1], q[0]);
          break;
        }
        default: {  // a pad byte first, then the colour
          const std::uint8_t* q = s + x * 4;
          rgb_order ? put(d, q[1], q[2], q[3]) : put(d, q[3], q[2], q[1]);
        }
      }
    }
  }
  return cv->release();
}

}  // namespace media::image::sunras
