// The writers of SGI, QOI, PCX, Sun raster, XBM, GIF (through giflib) and TIFF.
#include <gif_lib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/image_formats.h"
#include "support/image_formats_util.h"

namespace testsupport {

using namespace imgfmt;

// The header takes 512 bytes and its numbers go high byte first. Each channel is stored as a plane
// of its own, one after the other, with the lines of each plane running from the bottom of the
// picture up.
Bytes encodeSgi(std::uint32_t width, std::uint32_t height, const Bytes& rgba, int channels, int bpc, bool rle) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  Bytes o(512, 0);
  o[0] = 0x01, o[1] = 0xDA, o[2] = rle ? 1 : 0, o[3] = static_cast<std::uint8_t>(bpc);
  auto put16 = [&](std::size_t at, std::uint32_t v) { o[at] = std::uint8_t(v >> 8), o[at + 1] = std::uint8_t(v); };
  // A single channel is declared as a two-dimensional image; with more, the third dimension
  // carries the channel count.
  put16(4, channels == 1 ? 2 : 3);
  put16(6, width);
  put16(8, height);
  put16(10, channels);
  o[15] = 0, o[19] = bpc == 1 ? 0xFF : 0, o[18] = bpc == 1 ? 0 : 0xFF;  // pixmax
  // Channel k of stored line i (bottom line first).
  auto line = [&](int k, std::uint32_t i) {
    // Samples are held in 32 bits so that one run coder serves both sample sizes. Multiplying by
    // 257 repeats the byte: 0x12 becomes 0x1212 and 255 becomes 65535, the top of the 16-bit
    // range.
    std::vector<std::uint32_t> s(width);
    const std::uint32_t y = height - 1 - i;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = px(rgba, width, x, y);
      // With two channels the second is alpha, which sits at byte 3 of the pixel and not at byte
      // 1. From three channels on, k is the byte position itself.
      const std::uint8_t v = channels <= 2 ? (k == 0 ? p[0] : p[3]) : p[k];
      s[x] = bpc == 1 ? v : v * 257u;
    }
    return s;
  };
  // The run-length counts go through here as well as the samples, because a file with 2-byte
  // samples also has 2-byte counts.
  auto unit = [&](Bytes& out, std::uint32_t v) {
    if (bpc == 1) out.push_back(static_cast<std::uint8_t>(v));
    else be16(out, v);
  };
  // Stored lines are those whose picture line was given: the last `rows` lines from the
  // bottom are missing when the body is cut, so only the first lines of each channel exist.
  const std::uint32_t stored = rows == height ? height : 0;
  if (!rle) {
    for (int k = 0; k < channels; ++k)
      for (std::uint32_t i = 0; i < stored; ++i)
        for (std::uint32_t v : line(k, i)) unit(o, v);
    return o;
  }
  // n counts the coded lines of all channels. The tables hold n start offsets and then n lengths,
  // four bytes each: 2 lines of 3 channels give n = 6 and 48 bytes of tables, so the data begins
  // at 512 + 48 = 560.
  const std::size_t n = std::size_t{height} * channels;
  Bytes tables(n * 8, 0), data;
  for (int k = 0; k < channels; ++k) {
    for (std::uint32_t i = 0; i < stored; ++i) {
      const std::size_t start = 512 + n * 8 + data.size();
      const auto s = line(k, i);
      for (std::size_t x = 0; x < s.size();) {
        std::size_t run = 1;
        while (x + run < s.size() && run < 127 && s[x + run] == s[x]) ++run;
        if (run >= 2) {
          unit(data, static_cast<std::uint32_t>(run));
          unit(data, s[x]);
          x += run;
          continue;
        }
        std::size_t lit = 1;
        while (x + lit < s.size() && lit < 127 && !(x + lit + 1 < s.size() && s[x + lit] == s[x + lit + 1])) ++lit;
        unit(data, static_cast<std::uint32_t>(0x80 | lit));
        for (std::size_t j = 0; j < lit; ++j) unit(data, s[x + j]);
        x += lit;
      }
      // A zero count closes the line, and the length taken below includes it.
      unit(data, 0);
      const std::size_t row = static_cast<std::size_t>(k) * height + i;
      const std::size_t len = 512 + n * 8 + data.size() - start;
      for (int b = 0; b < 4; ++b) {
        tables[row * 4 + b] = static_cast<std::uint8_t>(start >> (24 - 8 * b));
        tables[n * 4 + row * 4 + b] = static_cast<std::uint8_t>(len >> (24 - 8 * b));
      }
    }
  }
  if (stored == 0) return o;  // a cut file: not even the tables
  o.insert(o.end(), tables.begin(), tables.end());
  o.insert(o.end(), data.begin(), data.end());
  return o;
}

Bytes encodeQoi(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  Bytes o;
  text(o, "qoif");
  be32(o, width);
  be32(o, height);
  o.insert(o.end(), {4, 0});
  // Decoders start with opaque black as the previous pixel, so a picture that opens in that colour
  // begins with a run and no literal.
  std::uint8_t prev[4] = {0, 0, 0, 255};
  std::size_t run = 0;
  const std::size_t n = std::size_t{rows} * width;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &rgba[i * 4];
    if (std::equal(p, p + 4, prev)) {
      // A run is stored as its length minus one in the low six bits. It is cut at 62 (byte 0xFD)
      // because 0xFE and 0xFF are the tags of literal pixels.
      if (++run == 62) o.push_back(0xC0 | 61), run = 0;
      continue;
    }
    // The pending run must go out before the literal that ends it, since it repeats the colour
    // that came before.
    if (run > 0) o.push_back(static_cast<std::uint8_t>(0xC0 | (run - 1))), run = 0;
    o.insert(o.end(), {0xFF, p[0], p[1], p[2], p[3]});
    std::copy(p, p + 4, prev);
  }
  if (run > 0) o.push_back(static_cast<std::uint8_t>(0xC0 | (run - 1)));
  // The end marker belongs to a complete picture, so a cut body goes without it.
  if (rows == height) o.insert(o.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  return o;
}

Bytes encodePcx(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  // The format wants an even number of bytes per plane line: width 5 gives 6, the last one a zero
  // pad.
  const std::uint32_t line_bytes = (width + 1) / 2 * 2;
  Bytes o(128, 0);
  o[0] = 0x0A, o[1] = 5, o[2] = 1, o[3] = 8;
  // The header holds the last column and row and not the size, low byte first: width 300 is stored
  // as 299, bytes 0x2B 0x01.
  o[8] = std::uint8_t(width - 1), o[9] = std::uint8_t((width - 1) >> 8);
  o[10] = std::uint8_t(height - 1), o[11] = std::uint8_t((height - 1) >> 8);
  o[65] = 3;
  o[66] = std::uint8_t(line_bytes), o[67] = std::uint8_t(line_bytes >> 8);
  o[68] = 1;
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::size_t k = 0; k < 3; ++k) {
      Bytes plane(line_bytes, 0);
      for (std::uint32_t x = 0; x < width; ++x) plane[x] = px(rgba, width, x, y)[k];
      for (std::size_t x = 0; x < plane.size();) {
        std::size_t run = 1;
        while (x + run < plane.size() && run < 63 && plane[x + run] == plane[x]) ++run;
        // A byte with both top bits set is read as a count, so a single sample of 0xC0 or more
        // needs a count of 1 before it: 0xC8 becomes C1 C8. The other six bits limit a run to 63.
        if (run > 1 || plane[x] >= 0xC0) o.push_back(static_cast<std::uint8_t>(0xC0 | run));
        o.push_back(plane[x]);
        x += run;
      }
    }
  }
  return o;
}

Bytes encodeSunRaster(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  // Lines are padded to 16 bits: width 3 has 72 bits of pixels, so (72 + 15) / 16 * 2 = 10 bytes,
  // one of them padding.
  const std::size_t stride = (std::size_t{width} * 24 + 15) / 16 * 2;
  Bytes o;
  be32(o, 0x59A66A95);
  be32(o, width);
  be32(o, height);
  be32(o, 24);
  // The length is that of the declared picture, even when fewer lines follow.
  be32(o, static_cast<std::uint32_t>(stride * height));
  be32(o, 1);
  be32(o, 0);
  be32(o, 0);
  for (std::uint32_t y = 0; y < rows; ++y) {
    Bytes line(stride, 0);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = px(rgba, width, x, y);
      // Plain 24-bit pixels are stored as blue, green, red.
      line[x * 3] = p[2], line[x * 3 + 1] = p[1], line[x * 3 + 2] = p[0];
    }
    o.insert(o.end(), line.begin(), line.end());
  }
  return o;
}

Bytes encodeXbm(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  Bytes o;
  text(o, "/* test */\n#define pic_width " + std::to_string(width) + "\n#define pic_height " + std::to_string(height) +
              "\nstatic unsigned char pic_bits[] = {\n");
  char hex[8];
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t b = 0; b < (width + 7) / 8; ++b) {
      unsigned v = 0;
      // The leftmost pixel goes to the lowest bit and black is 1. At width 10 the second byte
      // takes two pixels and its upper six bits stay 0.
      for (std::uint32_t k = 0; k < 8 && b * 8 + k < width; ++k) v |= (px(rgba, width, b * 8 + k, y)[0] < 128 ? 1u : 0u) << k;
      std::snprintf(hex, sizeof hex, "0x%02x, ", v);
      text(o, hex);
    }
    text(o, "\n");
  }
  if (rows == height) text(o, "};\n");
  return o;
}

std::vector<std::uint32_t> gifColours(const std::vector<Bytes>& frames) {
  // Joins the frames and indexes them just as encodeGif does, so both number the colours alike; a
  // change to one needs the same change in the other.
  Bytes all;
  for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
  return indexColours(all, 256).colours;
}

Bytes encodeGif(std::uint32_t width, std::uint32_t height, const std::vector<Bytes>& frames, int transparent,
                bool interlaced, std::uint32_t declared_w, std::uint32_t declared_h) {
  Bytes all;
  for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
  const Indexed ix = indexColours(all, 256);
  // The map size must be a power of two: 5 colours give 3 bits and 8 entries, the spare ones
  // black.
  int bits = 1;
  while ((1u << bits) < ix.colours.size()) ++bits;
  std::vector<GifColorType> cols(std::size_t{1} << bits, GifColorType{0, 0, 0});
  // Alpha is dropped here, but it still told colours apart during indexing, so two entries may
  // share the same RGB. That lets a transparent index keep an entry of its own.
  for (std::size_t i = 0; i < ix.colours.size(); ++i) {
    cols[i] = {GifByteType(ix.colours[i] >> 24), GifByteType(ix.colours[i] >> 16), GifByteType(ix.colours[i] >> 8)};
  }
  Bytes out;
  int err = 0;
  // giflib hands each piece of output to this callback, which finds the result buffer through
  // UserData and reports all bytes as taken.
  GifFileType* g = EGifOpen(&out, [](GifFileType* f, const GifByteType* d, int n) {
    auto* o = static_cast<Bytes*>(f->UserData);
    o->insert(o->end(), d, d + n);
    return n;
  }, &err);
  if (g == nullptr) throw std::runtime_error("gif encode");
  EGifSetGifVersion(g, true);
  ColorMapObject* map = GifMakeMapObject(1 << bits, cols.data());
  const int dw = static_cast<int>(declared_w ? declared_w : width), dh = static_cast<int>(declared_h ? declared_h : height);
  if (EGifPutScreenDesc(g, dw, dh, 8, 0, map) == GIF_ERROR) throw std::runtime_error("gif screen");
  for (std::size_t f = 0; f < frames.size(); ++f) {
    if (transparent >= 0) {
      // The flag byte 1 switches the transparent index on, and the delay of 10 hundredths of a
      // second is stored low byte first.
      const GifByteType gce[4] = {1, 10, 0, static_cast<GifByteType>(transparent)};
      EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    }
    if (EGifPutImageDesc(g, 0, 0, dw, dh, interlaced, nullptr) == GIF_ERROR) throw std::runtime_error("gif image");
    const std::uint32_t rows = rowsGiven(width, height, frames[f]);
    std::vector<std::uint32_t> order;
    if (interlaced) {
      for (std::uint32_t s : {0u, 4u, 2u, 1u})
        for (std::uint32_t y = s; y < rows; y += (s == 0 || s == 4) ? 8 : s == 2 ? 4 : 2) order.push_back(y);
    } else {
      for (std::uint32_t y = 0; y < rows; ++y) order.push_back(y);
    }
    // The indices of all frames lie in one array, so this offset holds only if each earlier frame
    // has exactly width x height pixels; only the last may be cut short.
    const std::size_t base = f * std::size_t{width} * height;
    for (std::uint32_t y : order) {
      // The line is copied because EGifPutLine takes a pointer to writable pixels.
      std::vector<GifPixelType> line(ix.idx.begin() + base + std::size_t{y} * width,
                                     ix.idx.begin() + base + std::size_t{y + 1} * width);
      if (EGifPutLine(g, line.data(), static_cast<int>(width)) == GIF_ERROR) throw std::runtime_error("gif line");
    }
  }
  EGifCloseFile(g, &err);
  // giflib made its own copy of the map for the screen, so this one is still ours to free.
  GifFreeMapObject(map);
  return out;
}

Bytes encodeTiff(std::uint32_t width, std::uint32_t height, const Bytes& rgba, bool alpha) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  const std::uint32_t spp = alpha ? 4 : 3;
  const std::uint32_t entries = alpha ? 12 : 11;
  // Offsets are fixed before writing: header, directory, four 16-bit sample depths, pixels. For
  // RGB with 11 entries the depths start at 8 + 2 + 132 + 4 = 146 and the pixels at 154. Adding an
  // entry means raising the count above, and tags must stay in ascending order.
  const std::uint32_t ifd = 8, bps_at = ifd + 2 + entries * 12 + 4, data_at = bps_at + 8;
  Bytes o = {'I', 'I', 42, 0};
  le32(o, ifd);
  le16(o, entries);
  auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
    le16(o, tag);
    le16(o, type);
    le32(o, count);
    // A single 16-bit value sits in the first two bytes of the four-byte field, with the rest
    // zero; larger data is replaced by its offset.
    if (type == 3 && count == 1) le16(o, value), le16(o, 0);
    else le32(o, value);
  };
  const std::uint32_t bytes = width * height * spp;
  entry(256, 4, 1, width);                   // image width
  entry(257, 4, 1, height);                  // image length
  entry(258, 3, spp, bps_at);                // bits per sample (offset to spp shorts of 8)
  entry(259, 3, 1, 1);                       // no compression
  entry(262, 3, 1, 2);                       // RGB
  entry(273, 4, 1, data_at);                 // strip offset
  entry(277, 3, 1, spp);                     // samples per pixel
  entry(278, 4, 1, height);                  // rows per strip
  entry(279, 4, 1, bytes);                   // strip byte count
  entry(284, 3, 1, 1);                       // contiguous samples
  entry(296, 3, 1, 1);                       // no resolution unit
  if (alpha) entry(338, 3, 1, 2);            // unassociated alpha
  le32(o, 0);
  // Four depths are written even for RGB, which reads three, so that the pixel offset stays 8
  // bytes further on in both cases.
  for (int i = 0; i < 4; ++i) le16(o, 8);
  const std::size_t n = std::size_t{rows} * width;
  for (std::size_t i = 0; i < n; ++i) o.insert(o.end(), rgba.begin() + i * 4, rgba.begin() + i * 4 + spp);
  return o;
}

}  // namespace testsupport
