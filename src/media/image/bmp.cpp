#include "media/image/bmp.h"

#include <array>
#include <cstring>

#include "media/image/pixels.h"

namespace media::image::bmp {

namespace {

constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

bool knownHeader(std::uint32_t n) { return n == 12 || n == 40 || n == 52 || n == 56 || n == 64 || n == 108 || n == 124; }

// One channel of a bit-field pixel: the mask's bits moved down and widened to 8 bits.
struct Field {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  explicit Field(std::uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = __builtin_ctz(m);
    bits = 32 - __builtin_clz(m >> shift);  // the mask's span (holes count as bits)
  }
  std::uint8_t get(std::uint32_t px) const {
    if (mask == 0) return 0;
    return widen((px & mask) >> shift, bits);
  }
};

struct Palette {
  std::array<std::array<std::uint8_t, 3>, 256> rgb{};  // entries past the file's count stay black
};

// The run-length coded bodies: codes move a cursor over the canvas; pixels no code
// reaches keep palette entry 0.
Status decodeRle(Cursor& c, const Canvas& cv, const Palette& pal, bool four, bool top_down) {
  const std::size_t w = cv.width(), h = cv.height();
  std::size_t x = 0, line = 0;  // line counts in file order
  auto set = [&](std::uint8_t idx) {
    if (x < w && line < h) {
      const auto& e = pal.rgb[idx];
      put(cv.at(x, top_down ? line : h - 1 - line), e[0], e[1], e[2]);
    }
    ++x;
  };
  for (;;) {
    std::uint8_t n, v;
    if (!c.u8(n) || !c.u8(v)) return fail(Err::InvalidData);
    if (n > 0) {  // a run of n pixels
      for (std::uint32_t i = 0; i < n; ++i) set(four ? ((i & 1) ? (v & 15) : (v >> 4)) : v);
      continue;
    }
    if (v == 0) {  // end of line
      x = 0;
      ++line;
    } else if (v == 1) {  // end of picture
      return {};
    } else if (v == 2) {  // delta
      std::uint8_t dx, dy;
      if (!c.u8(dx) || !c.u8(dy)) return fail(Err::InvalidData);
      x += dx;
      line += dy;
    } else {  // v literal pixels, padded to 16 bits
      const std::size_t bytes = four ? (v + 1) / 2 : v;
      const std::uint8_t* p = c.take(bytes);
      if (p == nullptr || !c.skip(bytes & 1)) return fail(Err::InvalidData);
      for (std::uint32_t i = 0; i < v; ++i) set(four ? ((i & 1) ? (p[i / 2] & 15) : (p[i / 2] >> 4)) : p[i]);
    }
    if (line >= h) return {};  // nothing more can be drawn
  }
}

}  // namespace

bool isBmp(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 18 || bytes[0] != 'B' || bytes[1] != 'M') return false;
  Cursor c(bytes, 14);
  std::uint32_t n = 0;
  return c.u32le(n) && knownHeader(n);
}

Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept {
  Cursor c(bytes, 10);
  std::uint32_t data_at = 0, hdr = 0;
  if (!c.u32le(data_at) || !c.u32le(hdr) || !knownHeader(hdr)) return fail(Err::InvalidData);
  std::int64_t width = 0, height = 0;
  std::uint32_t bpp = 0, comp = kRgb, colours = 0;
  std::uint32_t planes;
  if (hdr == 12) {  // the OS/2 core header: 16-bit sizes, 3-byte palette entries
    std::uint32_t w, h;
    if (!c.u16le(w) || !c.u16le(h) || !c.u16le(planes) || !c.u16le(bpp)) return fail(Err::InvalidData);
    width = w;
    height = h;
  } else {
    std::uint32_t w, h, size_image, xppm, yppm;
    if (!c.u32le(w) || !c.u32le(h) || !c.u16le(planes) || !c.u16le(bpp) || !c.u32le(comp) || !c.u32le(size_image) ||
        !c.u32le(xppm) || !c.u32le(yppm) || !c.u32le(colours)) {
      return fail(Err::InvalidData);
    }
    width = static_cast<std::int32_t>(w);
    height = static_cast<std::int32_t>(h);
  }
  const bool top_down = height < 0;
  if (top_down) height = -height;
  if (width < 0) return fail(Err::BadDimensions);
  // Rows stored plainly hold at least one bit a pixel; run-length rows, which may skip,
  // are held to the format's ratio.
  const auto uw = static_cast<std::uint64_t>(width), uh = static_cast<std::uint64_t>(height);
  const bool rle = comp == kRle8 || comp == kRle4;
  if (!(rle ? mem.checkCanvas(uw, uh) : mem.checkCanvas(uw, uh, 8))) return fail(Err::BadDimensions);

  // Bit fields: inside the larger headers, or three (four) words after the 40-byte one.
  Field red, green, blue, alpha;
  const bool fields = comp == kBitFields || comp == kAlphaBitFields;
  if (hdr != 12 && comp != kRgb && comp != kRle8 && comp != kRle4 && !fields) return fail(Err::Unsupported);
  if (fields) {
    if (bpp != 16 && bpp != 32) return fail(Err::InvalidData);
    Cursor m(bytes, 14 + 40);
    std::uint32_t r, g, b, a = 0;
    const bool with_alpha = hdr >= 56 || comp == kAlphaBitFields;
    if (!m.u32le(r) || !m.u32le(g) || !m.u32le(b) || (with_alpha && !m.u32le(a))) return fail(Err::InvalidData);
    red = Field(r), green = Field(g), blue = Field(b), alpha = Field(a);
  } else if (bpp == 16) {  // 5-5-5
    red = Field(0x7C00), green = Field(0x03E0), blue = Field(0x001F);
  }
  if ((comp == kRle8 && bpp != 8) || (comp == kRle4 && bpp != 4)) return fail(Err::InvalidData);
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return fail(Err::Unsupported);

  Palette pal;
  if (bpp <= 8) {
    const std::size_t entry = hdr == 12 ? 3 : 4;
    std::size_t count = colours != 0 ? colours : (std::size_t{1} << bpp);
    if (count > 256) count = 256;
    Cursor p(bytes, 14 + hdr + (hdr == 40 && comp == kAlphaBitFields ? 16 : 0));
    const std::uint8_t* e = p.take(count * entry);
    if (e == nullptr) return fail(Err::InvalidData);
    for (std::size_t i = 0; i < count; ++i) pal.rgb[i] = {e[i * entry + 2], e[i * entry + 1], e[i * entry]};
  }

  auto cv = Canvas::make(mem, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  if (!cv) return fail(cv.error());
  const std::size_t w = cv->width(), h = cv->height();
  Cursor body(bytes);
  if (!body.seek(data_at)) return fail(Err::InvalidData);

  if (comp == kRle8 || comp == kRle4) {
    const auto& e = pal.rgb[0];
    cv->fill(e[0], e[1], e[2], 255);
    if (auto st = decodeRle(body, *cv, pal, comp == kRle4, top_down); !st) return fail(st.error());
    return cv->release();
  }

  const std::size_t stride = (w * bpp + 31) / 32 * 4;  // w <= 5e7, bpp <= 32: no overflow
  // 32-bit pixels without an alpha field carry alpha in the fourth byte unless that byte
  // is 0 everywhere (then the picture is opaque).
  bool any_alpha = false;
  for (std::size_t line = 0; line < h; ++line) {
    const std::uint8_t* s = body.take(stride);
    if (s == nullptr) return fail(Err::InvalidData);
    std::uint8_t* d = cv->row(top_down ? line : h - 1 - line);
    for (std::size_t x = 0; x < w; ++x, d += 4) {
      switch (bpp) {
        case 1:
        case 4:
        case 8: {
          const std::size_t bit = x * bpp;
          const std::uint8_t idx = static_cast<std::uint8_t>((s[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1));
          const auto& e = pal.rgb[idx];
          put(d, e[0], e[1], e[2]);
          break;
        }
        case 16: {
          const std::uint32_t v = s[x * 2] | (std::uint32_t{s[x * 2 + 1]} << 8);
          put(d, red.get(v), green.get(v), blue.get(v), alpha.mask ? alpha.get(v) : 255);
          break;
        }
        case 24:
          put(d, s[x * 3 + 2], s[x * 3 + 1], s[x * 3]);
          break;
        default: {
          const std::uint8_t* q = s + x * 4;
          if (fields) {
            const std::uint32_t v = q[0] | (std::uint32_t{q[1]} << 8) | (std::uint32_t{q[2]} << 16) |
                                    (std::uint32_t{q[3]} << 24);
            put(d, red.get(v), green.get(v), blue.get(v), alpha.mask ? alpha.get(v) : 255);
          } else {
            put(d, q[2], q[1], q[0], q[3]);
            any_alpha |= q[3] != 0;
          }
        }
      }
    }
  }
  if (bpp == 32 && !fields && !any_alpha) {
    for (std::size_t y = 0; y < h; ++y) {
      std::uint8_t* d = cv->row(y);
      for (std::size_t x = 0; x < w; ++x) d[x * 4 + 3] = 255;
    }
  }
  return cv->release();
}

}  // namespace media::image::bmp
