/*
 * Decodes text and binary Netpbm pictures to 8-bit RGBA. The digit after 'P' selects the path: 7
 * reads named PAM header lines, the others positional numbers. Text walks the header and keeps a
 * byte offset; text rasters go on reading from it, while binary ones hand it to a Cursor once the
 * white-space byte ending the header is taken. The canvas is made after the header numbers are
 * accepted, and its Block gives the pixels back if the raster then fails.
 */
#include "media/image/pnm.h"

#include <cstring>
#include <string_view>

#include "media/image/pixels.h"

namespace media::image::pnm {

namespace {

bool space(std::uint8_t ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }
bool digit(std::uint8_t ch) { return ch >= '0' && ch <= '9'; }

// The text part of the header: white space and '#' comments between tokens.
class Text {
 public:
  Text(std::span<const std::uint8_t> b, std::size_t pos) : b_(b), pos_(pos) {}
  std::size_t pos() const { return pos_; }
  void skipSpace() {
    while (pos_ < b_.size()) {
      // A comment runs up to its newline, which the next pass skips as white space; without a
      // newline it runs to the end of the input.
      if (b_[pos_] == '#') {
        while (pos_ < b_.size() && b_[pos_] != '\n') ++pos_;
      } else if (space(b_[pos_])) {
        ++pos_;
      } else {
        break;
      }
    }
  }
  // A decimal number up to `max`, after white space and comments.
  bool number(std::uint32_t& v, std::uint32_t max) {
    skipSpace();
    if (pos_ >= b_.size() || !digit(b_[pos_])) return false;
    std::uint64_t n = 0;
    while (pos_ < b_.size() && digit(b_[pos_])) {
      // n is at most 0xFFFFFFFF before this step, so n * 10 + 9 cannot wrap in 64 bits and the
      // test below catches 4294967296.
      n = n * 10 + (b_[pos_++] - '0');
      if (n > max) return false;
    }
    v = static_cast<std::uint32_t>(n);
    return true;
  }
  // One digit of a P1 raster (the digits need not be separated).
  bool bit(std::uint32_t& v) {
    skipSpace();
    if (pos_ >= b_.size() || (b_[pos_] != '0' && b_[pos_] != '1')) return false;
    v = b_[pos_++] - '0';
    return true;
  }
  // The rest of the line as one word after leading blanks (PAM header lines).
  std::string_view word() {
    while (pos_ < b_.size() && (b_[pos_] == ' ' || b_[pos_] == '\t')) ++pos_;
    const std::size_t start = pos_;
    while (pos_ < b_.size() && !space(b_[pos_])) ++pos_;
    // A view into the encoded bytes, not a copy, so it is valid only as long as they are. The
    // white space after the word stays unread: a TUPLTYPE line with no value gives an empty word
    // and leaves the next line alone.
    return {reinterpret_cast<const char*>(b_.data()) + start, pos_ - start};
  }
  // The single white-space byte that ends a binary header.
  bool endHeader() {
    // Takes exactly one byte, because the first sample of the raster may itself have the value of
    // a space or newline.
    if (pos_ >= b_.size() || !space(b_[pos_])) return false;
    ++pos_;
    return true;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_;
};

// Lets 32-bit sizes through the parser, so that Canvas::make judges them and reports
// BadDimensions; larger numbers are InvalidData.
constexpr std::uint32_t kMaxDim = 0xFFFFFFFFu;

// PAM header lines "NAME value" up to ENDHDR.
struct PamHeader {
  std::uint32_t width = 0, height = 0, depth = 0, maxval = 0;
  std::string_view tupltype;
};

// Fields may come in any order, and a repeated one replaces the earlier value. The four flags
// record which were present; TUPLTYPE has none because it may be left out.
Status readPam(Text& t, PamHeader& h) {
  bool w = false, ht = false, d = false, m = false;
  for (;;) {
    t.skipSpace();
    const std::string_view key = t.word();
    // After skipSpace the word is empty only at the end of the input, so ENDHDR never came.
    if (key.empty()) return fail(Err::InvalidData);
    if (key == "ENDHDR") break;
    if (key == "WIDTH") {
      w = t.number(h.width, kMaxDim);
      if (!w) return fail(Err::InvalidData);
    } else if (key == "HEIGHT") {
      ht = t.number(h.height, kMaxDim);
      if (!ht) return fail(Err::InvalidData);
    } else if (key == "DEPTH") {
      d = t.number(h.depth, kMaxDim);
      if (!d) return fail(Err::InvalidData);
    } else if (key == "MAXVAL") {
      m = t.number(h.maxval, 65535);
      if (!m) return fail(Err::InvalidData);
    } else if (key == "TUPLTYPE") {
      h.tupltype = t.word();
    } else {
      return fail(Err::InvalidData);
    }
  }
  // The line with ENDHDR ends in one newline; the raster follows.
  if (!t.endHeader()) return fail(Err::InvalidData);
  if (!w || !ht || !d || !m || h.maxval == 0) return fail(Err::InvalidData);
  return {};
}

// Which of the known tuple types (and depths) is given; BLACKANDWHITE counts 1 as white.
bool knownTuple(const PamHeader& h) {
  const std::string_view t = h.tupltype;
  // Without a tuple type the depth alone decides the layout. Accepted depths stay within 1 to 4,
  // which the four-sample array in binaryRaster relies on.
  if (t.empty()) return h.depth >= 1 && h.depth <= 4;
  if (t == "BLACKANDWHITE" || t == "GRAYSCALE") return h.depth == 1;
  if (t == "BLACKANDWHITE_ALPHA" || t == "GRAYSCALE_ALPHA") return h.depth == 2;
  if (t == "RGB") return h.depth == 3;
  if (t == "RGB_ALPHA") return h.depth == 4;
  return false;
}

// depth samples per pixel, 1 or 2 bytes each (big-endian), to RGBA.
Status binaryRaster(Cursor& c, const Canvas& cv, std::uint32_t depth, std::uint32_t maxval) {
  const std::size_t w = cv.width();
  const std::size_t sample = maxval > 255 ? 2 : 1;
  const std::size_t stride = w * depth * sample;  // w <= 5e7, depth <= 4, sample <= 2
  std::uint8_t lut[256];
  // One-byte samples are scaled by lookup instead of a division each. With maxval 15, 7 becomes
  // (1785 + 7) / 15 = 119, and values above 15 become 255.
  for (std::uint32_t v = 0; v < 256; ++v) lut[v] = scaleTo8(v, maxval);
  for (std::size_t y = 0; y < cv.height(); ++y) {
    const std::uint8_t* s = c.take(stride);
    if (s == nullptr) return fail(Err::InvalidData);
    std::uint8_t* d = cv.row(y);
    for (std::size_t x = 0; x < w; ++x, d += 4) {
      std::uint8_t v[4];
      for (std::uint32_t k = 0; k < depth; ++k, s += sample) {
        // With maxval 511, the bytes 0x01 0x00 are 256 and scale to (65280 + 255) / 511 = 128.
        v[k] = sample == 1 ? lut[s[0]] : scaleTo8((std::uint32_t{s[0]} << 8) | s[1], maxval);
      }
      switch (depth) {
        case 1:
          put(d, v[0], v[0], v[0]);
          break;
        case 2:
          put(d, v[0], v[0], v[0], v[1]);
          break;
        case 3:
          put(d, v[0], v[1], v[2]);
          break;
        default:
          put(d, v[0], v[1], v[2], v[3]);
      }
    }
  }
  return {};
}

}  // namespace

bool isPnm(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7' && space(bytes[2]);
}

Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept {
  if (!isPnm(bytes)) return fail(Err::InvalidData);
  const int kind = bytes[1] - '0';
  Text t(bytes, 2);

  if (kind == 7) {
    PamHeader h;
    if (auto st = readPam(t, h); !st) return fail(st.error());
    if (!knownTuple(h)) return fail(Err::Unsupported);
    auto cv = Canvas::make(mem, h.width, h.height);
    if (!cv) return fail(cv.error());
    Cursor c(bytes, t.pos());
    if (auto st = binaryRaster(c, *cv, h.depth, h.maxval); !st) return fail(st.error());
    return cv->release();
  }

  std::uint32_t width, height, maxval = 1;
  if (!t.number(width, kMaxDim) || !t.number(height, kMaxDim)) return fail(Err::InvalidData);
  const bool bitmap = kind == 1 || kind == 4;
  // P1 and P4 headers carry no maxval, so nothing may be read for them here: the next digits
  // already belong to the raster.
  if (!bitmap && (!t.number(maxval, 65535) || maxval == 0)) return fail(Err::InvalidData);
  auto cv = Canvas::make(mem, width, height);
  if (!cv) return fail(cv.error());
  const std::size_t w = cv->width(), h = cv->height();
  const std::uint32_t channels = (kind == 3 || kind == 6) ? 3 : 1;

  if (kind <= 3) {  // text rasters
    for (std::size_t y = 0; y < h; ++y) {
      std::uint8_t* d = cv->row(y);
      for (std::size_t x = 0; x < w; ++x, d += 4) {
        std::uint32_t v[3];
        for (std::uint32_t k = 0; k < channels; ++k) {
          // The wide limit lets samples above maxval through, and scaleTo8 clamps them to 255
          // instead of the picture being refused.
          if (!(kind == 1 ? t.bit(v[k]) : t.number(v[k], 0xFFFFFFFFu))) return fail(Err::InvalidData);
        }
        if (kind == 1) {
          const std::uint8_t g = v[0] ? 0 : 255;  // 1 is black
          put(d, g, g, g);
        } else if (channels == 1) {
          const std::uint8_t g = scaleTo8(v[0], maxval);
          put(d, g, g, g);
        } else {
          put(d, scaleTo8(v[0], maxval), scaleTo8(v[1], maxval), scaleTo8(v[2], maxval));
        }
      }
    }
    return cv->release();
  }

  if (!t.endHeader()) return fail(Err::InvalidData);
  Cursor c(bytes, t.pos());
  if (kind == 4) {  // packed bits, rows padded to a byte, 1 is black
    // The leftmost pixel is the top bit. A width of 10 takes 2 bytes a row, and pixel 9 is bit 6
    // of the second.
    const std::size_t stride = (w + 7) / 8;
    for (std::size_t y = 0; y < h; ++y) {
      const std::uint8_t* s = c.take(stride);
      if (s == nullptr) return fail(Err::InvalidData);
      std::uint8_t* d = cv->row(y);
      for (std::size_t x = 0; x < w; ++x, d += 4) {
        const std::uint8_t g = ((s[x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
        put(d, g, g, g);
      }
    }
    return cv->release();
  }
  if (auto st = binaryRaster(c, *cv, channels, maxval); !st) return fail(st.error());
  return cv->release();
}

}  // namespace media::image::pnm
