/*
 * Decodes TGA pictures, plain or run-length coded, to RGBA. The header is read and checked first,
 * then the id field and colour map are passed in file order to reach the pixels. Both storage
 * forms number pixels in stored order and share two helpers: one turns that number into a canvas
 * position, the other turns stored bytes into a colour.
 */
#include "media/image/tga.h"

#include <array>

#include "media/image/pixels.h"

namespace media::image::tga {

namespace {

struct Header {
  std::uint8_t id_len, map_type, type;
  std::uint32_t map_first, map_len;
  std::uint8_t map_bits;
  std::uint32_t width, height;
  std::uint8_t bits, desc;
};

// Reads 18 bytes, the offset at which decodeRgba resumes. The two origin words are read only to
// get past them.
bool readHeader(std::span<const std::uint8_t> bytes, Header& h) {
  Cursor c(bytes);
  std::uint32_t xo, yo;
  return c.u8(h.id_len) && c.u8(h.map_type) && c.u8(h.type) && c.u16le(h.map_first) && c.u16le(h.map_len) &&
         c.u8(h.map_bits) && c.u16le(xo) && c.u16le(yo) && c.u16le(h.width) && c.u16le(h.height) && c.u8(h.bits) &&
         c.u8(h.desc);
}

bool entryBits(std::uint8_t b) { return b == 15 || b == 16 || b == 24 || b == 32; }

// Whether the header describes a picture this decoder can read.
bool consistent(const Header& h) {
  if (h.map_type > 1) return false;
  // Bit 3 marks run-length coding, so types 9, 10 and 11 are checked as 1, 2 and 3.
  switch (h.type & ~8) {
    case 1:  // colour-mapped
      return h.map_type == 1 && h.map_len > 0 && entryBits(h.map_bits) && (h.bits == 8 || h.bits == 16);
    case 2:  // true colour
      return entryBits(h.bits) && (h.map_type == 0 || entryBits(h.map_bits));
    case 3:  // grey, with or without alpha
      return (h.bits == 8 || h.bits == 16) && (h.map_type == 0 || entryBits(h.map_bits));
    default:
      return false;
  }
}

// One stored pixel of `bits` bits (little-endian, B G R [A]) to RGBA.
std::array<std::uint8_t, 4> colour(const std::uint8_t* p, int bits, bool grey) {
  if (grey) return bits == 8 ? std::array<std::uint8_t, 4>{p[0], p[0], p[0], 255} : std::array<std::uint8_t, 4>{p[0], p[0], p[0], p[1]};
  switch (bits) {
    case 15:
    case 16: {
      // Five bits each of red, green and blue from bit 14 down; the top bit is ignored and alpha
      // is 255. A field of 16 widens to 132.
      const std::uint32_t v = p[0] | (std::uint32_t{p[1]} << 8);
      return {widen((v >> 10) & 31, 5), widen((v >> 5) & 31, 5), widen(v & 31, 5), 255};
    }
    case 24:
      return {p[2], p[1], p[0], 255};
    default:
      return {p[2], p[1], p[0], p[3]};
  }
}

}  // namespace

bool isTga(std::span<const std::uint8_t> bytes) noexcept {
  Header h;
  // There is no signature to test, only whether the header fields fit together, so other data can
  // pass by chance.
  return readHeader(bytes, h) && consistent(h);
}

Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept {
  Header h;
  if (!readHeader(bytes, h)) return fail(Err::InvalidData);
  if (!consistent(h)) return fail(Err::Unsupported);
  auto cv = Canvas::make(mem, h.width, h.height);
  if (!cv) return fail(cv.error());
  Cursor c(bytes, 18);
  if (!c.skip(h.id_len)) return fail(Err::InvalidData);

  const bool mapped = (h.type & ~8) == 1, grey = (h.type & ~8) == 3;
  const std::size_t map_bytes = (h.map_bits + 7u) / 8;
  std::array<std::array<std::uint8_t, 4>, 256> map{};  // entries the file lacks stay transparent black
  if (h.map_type == 1) {
    // Grey and true-colour files may carry a map too; it has to be consumed for the cursor to
    // reach the pixels.
    const std::uint8_t* m = c.take(std::size_t{h.map_len} * map_bytes);
    if (m == nullptr) return fail(Err::InvalidData);
    for (std::size_t i = 0; i < h.map_len; ++i) {
      const std::size_t idx = h.map_first + i;
      // Entries past 255 are dropped, since an 8-bit pixel cannot select them.
      if (idx < map.size()) map[idx] = colour(m + i * map_bytes, h.map_bits, false);
    }
  }
  // With 16-bit indices refused here, store can index the 256-entry map with a single byte and
  // stay in range.
  if (mapped && h.bits != 8) return fail(Err::Unsupported);

  const std::size_t px_bytes = (h.bits + 7u) / 8;
  const std::size_t w = cv->width(), ht = cv->height();
  const bool right_to_left = (h.desc & 0x10) != 0, top_down = (h.desc & 0x20) != 0;
  auto dest = [&](std::size_t i) {
    const std::size_t x = i % w, y = i / w;
    // With w = 4, ht = 5 and both flags clear, pixel 6 is x 2, y 1 and lands in column 2 of row 3.
    return cv->at(right_to_left ? w - 1 - x : x, top_down ? y : ht - 1 - y);
  };
  auto store = [&](std::uint8_t* d, const std::uint8_t* p) {
    const auto rgba = mapped ? map[p[0]] : colour(p, h.bits, grey);
    put(d, rgba[0], rgba[1], rgba[2], rgba[3]);
  };
  const std::size_t n = w * ht;
  if ((h.type & 8) == 0) {
    const std::uint8_t* p = c.take(n * px_bytes);  // n * 4 <= 2e8
    if (p == nullptr) return fail(Err::InvalidData);
    for (std::size_t i = 0; i < n; ++i) store(dest(i), p + i * px_bytes);
    return cv->release();
  }
  // Run-length packets: a count byte (top bit: one pixel repeated, else literal pixels);
  // packets may run across lines.
  for (std::size_t i = 0; i < n;) {
    std::uint8_t k;
    if (!c.u8(k)) return fail(Err::InvalidData);
    // A last packet longer than the picture is cut to the pixels left, so dest stays inside the
    // canvas.
    const std::size_t count = std::min<std::size_t>((k & 0x7F) + 1u, n - i);
    if (k & 0x80) {
      const std::uint8_t* p = c.take(px_bytes);
      if (p == nullptr) return fail(Err::InvalidData);
      for (std::size_t j = 0; j < count; ++j) store(dest(i + j), p);
    } else {
      // Sized by the whole packet, not the cut count, so its bytes must be present even where they
      // are not drawn. A count byte of 2 at 24 bits takes 9 bytes.
      const std::uint8_t* p = c.take(((k & 0x7F) + 1u) * px_bytes);
      if (p == nullptr) return fail(Err::InvalidData);
      for (std::size_t j = 0; j < count; ++j) store(dest(i + j), p + j * px_bytes);
    }
    i += count;
  }
  return cv->release();
}

}  // namespace media::image::tga
