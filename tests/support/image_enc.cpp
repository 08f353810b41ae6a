/*
 * Turns raw pixel arrays into PNG, JPEG and WebP files in memory, and rewrites header fields of
 * finished files. The full encoders pass the pixels to libpng, libjpeg and libwebp and copy the
 * result into a byte vector, while webpHeaderOnly writes its container by hand. Both JPEG encoders
 * share one compressor and differ in the setup callback they give it. The patch functions edit the
 * caller's vector in place, and a changed PNG chunk needs its checksum recomputed before a strict
 * reader accepts it. Nothing is kept between calls.
 */
#include "support/image_enc.h"

#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include <jpeglib.h>

namespace testsupport {

namespace {

// Big-endian, the byte order PNG uses for chunk lengths, sizes and checksums: 0x01020304 becomes
// the bytes 01 02 03 04.
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

Bytes encodePng(int width, int height, const Bytes& rgba, PngKind kind, bool interlaced) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png encode");
  int type = PNG_COLOR_TYPE_RGBA, ch = 4;
  switch (kind) {
    case PngKind::rgba: type = PNG_COLOR_TYPE_RGBA; ch = 4; break;
    case PngKind::rgb: type = PNG_COLOR_TYPE_RGB; ch = 3; break;
    case PngKind::gray: type = PNG_COLOR_TYPE_GRAY; ch = 1; break;
    case PngKind::gray_alpha: type = PNG_COLOR_TYPE_GRAY_ALPHA; ch = 2; break;
    case PngKind::palette: type = PNG_COLOR_TYPE_PALETTE; ch = 1; break;
  }
  png_set_IHDR(png, info, width, height, 8, type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The map takes a packed R, G, B, A value to its slot. The colour and alpha lists grow together,
  // so one slot number is valid in both PLTE and tRNS.
  std::map<std::uint32_t, int> index;
  std::vector<png_color> colours;
  std::vector<png_byte> alphas;
  Bytes stored(static_cast<std::size_t>(width) * height * ch);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    const std::uint8_t* p = &rgba[i * 4];
    std::uint8_t* s = &stored[i * ch];
    switch (kind) {
      case PngKind::rgba: std::memcpy(s, p, 4); break;
      case PngKind::rgb: std::memcpy(s, p, 3); break;
      case PngKind::gray: s[0] = p[0]; break;
      case PngKind::gray_alpha: s[0] = p[0]; s[1] = p[3]; break;
      case PngKind::palette: {
        // Alpha is part of the key, so one colour with two alphas takes two slots. The slot is
        // stored in one byte, which limits a palette picture to 256 distinct values.
        std::uint32_t key = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (p[2] << 8) | p[3];
        auto it = index.find(key);
        if (it == index.end()) {
          it = index.emplace(key, static_cast<int>(colours.size())).first;
          colours.push_back(png_color{p[0], p[1], p[2]});
          alphas.push_back(p[3]);
        }
        s[0] = static_cast<std::uint8_t>(it->second);
        break;
      }
    }
  }
  // Both chunks have to be set before png_write_info, which writes everything that precedes the
  // image data.
  if (kind == PngKind::palette) {
    png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
  }
  png_write_info(png, info);
  std::vector<png_bytep> rows(height);
  for (int y = 0; y < height; ++y) rows[y] = &stored[static_cast<std::size_t>(y) * width * ch];
  // Given the whole picture as row pointers, libpng makes the Adam7 passes itself, so interlaced
  // and plain files share this call.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

namespace {

// Rows of `components` samples a pixel in `space`, compressed with the library's defaults
// as `setup` adjusts them.
template <class Setup>
Bytes compressJpeg(int width, int height, const Bytes& pixels, int components, J_COLOR_SPACE space, Setup setup) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The standard error manager prints a message and ends the process on a fatal error, so a failed
  // compression does not return here.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With a null buffer the library allocates and grows its own. The pointer and size are final
  // only after jpeg_finish_compress, and the caller must free the buffer.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = components;
  c.in_color_space = space;
  // The defaults depend on the input colour space, so that is set first. They also reset the
  // parameters, so the callback has to run afterwards.
  jpeg_set_defaults(&c);
  setup(c);
  jpeg_start_compress(&c, TRUE);
  const int stride = width * components;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&pixels[static_cast<std::size_t>(c.next_scanline) * stride]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(buf, buf + size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

}  // namespace

Bytes encodeJpeg(int width, int height, const Bytes& pixels, bool gray, bool progressive, int quality) {
  return compressJpeg(width, height, pixels, gray ? 1 : 3, gray ? JCS_GRAYSCALE : JCS_RGB, [&](jpeg_compress_struct& c) {
    // TRUE keeps the quantiser values within the 8-bit range that baseline JPEG allows.
    jpeg_set_quality(&c, quality, TRUE);
    if (progressive) jpeg_simple_progression(&c);
  });
}

Bytes encodeCmykJpeg(int width, int height, const Bytes& cmyk, bool adobe, bool ycck, int quality) {
  return compressJpeg(width, height, cmyk, 4, JCS_CMYK, [&](jpeg_compress_struct& c) {
    // This call also sets the Adobe marker flag, so the caller's choice must be assigned after it.
    jpeg_set_colorspace(&c, ycck ? JCS_YCCK : JCS_CMYK);
    c.write_Adobe_marker = adobe ? TRUE : FALSE;
    jpeg_set_quality(&c, quality, TRUE);
  });
}

Bytes encodeWebp(int width, int height, const Bytes& rgba, bool lossless) {
  std::uint8_t* out = nullptr;
  // Both calls return the number of bytes written, with 0 meaning failure, and take a row stride
  // of four bytes per pixel.
  std::size_t n = lossless ? WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &out)
                           : WebPEncodeRGBA(rgba.data(), width, height, width * 4, 90.0f, &out);
  if (n == 0) throw std::runtime_error("webp encode");
  Bytes b(out, out + n);
  WebPFree(out);
  return b;
}

Bytes webpHeaderOnly(std::uint32_t width, std::uint32_t height, std::size_t tail) {
  Bytes b;
  auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // One signature byte and four header bytes precede the tail. A tail of 16 gives a payload of 21,
  // which is odd, so the RIFF size is 4 + 8 + 21 + 1 = 34.
  const std::uint32_t payload = 5 + static_cast<std::uint32_t>(tail);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  le32(4 + 8 + payload + (payload & 1));
  b.insert(b.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  le32(payload);
  b.push_back(0x2F);  // the lossless signature
  // 14 bits width - 1, 14 bits height - 1, 1 bit alpha, 3 bits version 0.
  const std::uint32_t bits = ((width - 1) & 0x3FFF) | (((height - 1) & 0x3FFF) << 14) | (1u << 28);
  le32(bits);
  for (std::size_t i = 0; i < tail; ++i) b.push_back(static_cast<std::uint8_t>(0xA5 ^ i));
  // The padding byte counts in the RIFF size but not in the chunk's own size.
  if (payload & 1) b.push_back(0);
  return b;
}

// Scans byte by byte after the two-byte start marker for a baseline (C0) or progressive (C2)
// frame. Two length bytes and one precision byte follow the marker, then height before width.
void patchJpegSize(Bytes& jpeg, std::uint16_t width, std::uint16_t height) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return;
    }
  }
  throw std::runtime_error("no start-of-frame marker");
}

// Walks the chunks after the 8-byte signature and stops at one whose announced length runs past
// the end. The checksum covers type and data but not the length: a 13-byte header chunk at 8 is
// summed over 17 bytes from 12, stored at 29, and the next chunk starts at 33.
void fixPngCrcs(Bytes& png) {
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint32_t len = get32(&png[at]);
    if (len > png.size() - at - 12) break;
    const std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, &png[at + 4], len + 4));
    put32(&png[at + 8 + len], crc);
    at += 12 + len;
  }
}

// The header chunk comes first, so its data starts at 8 + 8 = 16, width before height. The vector
// must hold at least 24 bytes.
void patchPngSize(Bytes& png, std::uint32_t width, std::uint32_t height) {
  put32(&png[16], width);
  put32(&png[20], height);
  fixPngCrcs(png);
}

}  // namespace testsupport
