/*
 * Decodes PCX pictures by reading header fields at fixed offsets, settling the palette, then
 * unpacking one scan line at a time into a reused buffer where the planes lie one after another. A
 * single Unpacker, fed by nextPacket, serves all lines. Rows become either direct RGB(A) or
 * palette indices gathered across the planes.
 */
#include "media/image/pcx.h"

#include <array>

#include "media/image/pixels.h"

namespace media::image::pcx {

namespace {

constexpr std::size_t kHeader = 128;

// One packet of the body: a byte of 0xC0 | n and then the value repeated n times, or a
// literal byte below 0xC0.
bool nextPacket(Cursor& c, Packet& p) {
  std::uint8_t b;
  if (!c.u8(b)) return false;
  p.literal = false;
  if (b < 0xC0) {
    p.count = 1, p.value = b;
    return true;
  }
  // A count of 0 still consumes its value byte. Data bytes of 0xC0 and up can only be stored as
  // runs: 0xC1 0xC8 is one 0xC8.
  p.count = b & 0x3F;
  return c.u8(p.value);
}

}  // namespace

bool isPcx(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < kHeader || bytes[0] != 0x0A || bytes[2] > 1) return false;
  const std::uint8_t version = bytes[1], bits = bytes[3];
  return (version == 0 || version == 2 || version == 3 || version == 4 || version == 5) &&
         (bits == 1 || bits == 2 || bits == 4 || bits == 8);
}

Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept {
  // Guarantees the full 128-byte header, so the direct reads of bytes[3], bytes[65] and the
  // 16-entry palette stay in bounds.
  if (!isPcx(bytes)) return fail(Err::InvalidData);
  Cursor hc(bytes, 4);
  std::uint32_t xmin, ymin, xmax, ymax, line_bytes;
  if (!hc.u16le(xmin) || !hc.u16le(ymin) || !hc.u16le(xmax) || !hc.u16le(ymax)) return fail(Err::InvalidData);
  const std::uint32_t bits = bytes[3], planes = bytes[65];
  Cursor lc(bytes, 66);
  if (!lc.u16le(line_bytes)) return fail(Err::InvalidData);
  if (xmax < xmin || ymax < ymin) return fail(Err::BadDimensions);
  // Both corners are inclusive: 0 to 319 is 320 wide.
  const std::uint64_t width = xmax - xmin + 1ull, height = ymax - ymin + 1ull;
  const bool truecolour = bits == 8 && (planes == 3 || planes == 4);
  if (!truecolour && (planes == 0 || bits * planes > 8)) return fail(Err::Unsupported);
  // Each plane's row must hold the whole width, which keeps the pixel loops inside the line
  // buffer: 10 one-bit pixels need 2 bytes, so a line_bytes of 1 fails.
  if (std::uint64_t{line_bytes} * 8 < width * bits) return fail(Err::InvalidData);

  // Palette: the header's 16 entries for up to 4 bits a pixel, else the 256 entries
  // after a 0x0C byte at the end.
  std::array<std::array<std::uint8_t, 3>, 256> pal{};
  const std::uint32_t index_bits = bits * planes;
  if (!truecolour) {
    if (index_bits <= 4) {
      for (std::size_t i = 0; i < 16; ++i) pal[i] = {bytes[16 + i * 3], bytes[17 + i * 3], bytes[18 + i * 3]};
    } else if (bytes.size() >= kHeader + 769 && bytes[bytes.size() - 769] == 0x0C) {
      const std::uint8_t* p = bytes.data() + bytes.size() - 768;
      for (std::size_t i = 0; i < 256; ++i) pal[i] = {p[i * 3], p[i * 3 + 1], p[i * 3 + 2]};
    } else {
      return fail(Err::InvalidData);  // the palette is missing (or the file was cut)
    }
  }

  auto cv = Canvas::make(mem, width, height);
  if (!cv) return fail(cv.error());
  const std::size_t w = cv->width();
  const std::size_t scan = std::size_t{line_bytes} * planes;  // at most 65535 * 255
  auto line = Block::make(mem, scan);
  if (!line) return fail(line.error());
  Cursor c(bytes, kHeader);
  Unpacker runs(c, bytes[2] == 1, nextPacket);
  for (std::size_t y = 0; y < cv->height(); ++y) {
    if (!runs.read(line->data(), scan)) return fail(Err::InvalidData);
    const std::uint8_t* s = line->data();
    std::uint8_t* d = cv->row(y);
    if (truecolour) {
      for (std::size_t x = 0; x < w; ++x, d += 4) {
        put(d, s[x], s[line_bytes + x], s[2 * line_bytes + x], planes == 4 ? s[3 * line_bytes + x] : 255);
      }
      continue;
    }
    const std::uint32_t mask = (1u << bits) - 1;
    for (std::size_t x = 0; x < w; ++x, d += 4) {
      std::uint32_t idx = 0;
      const std::size_t bit = x * bits;
      for (std::uint32_t p = 0; p < planes; ++p) {
        const std::uint8_t byte = s[p * line_bytes + bit / 8];
        // The leftmost pixel sits in the high bits, and plane p supplies the index bits from p *
        // bits up. With bits 1 and x 10, byte 1 is shifted right by 5; plane 2 then adds 4 if its
        // bit is set.
        idx |= ((byte >> (8 - bits - bit % 8)) & mask) << (p * bits);
      }
      const auto& e = pal[idx];
      put(d, e[0], e[1], e[2]);
    }
  }
  return cv->release();
}

}  // namespace media::image::pcx
