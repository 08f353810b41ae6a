#include "media/jpeg.h"

// jpeglib.h needs the standard I/O types declared first.
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>

#include "media/image.h"
#include "media/png.h"

namespace media::jpeg {

bool isJpeg(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

namespace {

// libjpeg's error manager extended with the way back: the library leaves a failed decode
// through error_exit, which must not return, so it jumps. Plain data only, since the jump
// skips destructors.
struct ErrorMgr {
  jpeg_error_mgr base;
  std::jmp_buf back;
  bool ended = false;  // the file ended before its end marker (the library supplied one)
  bool ran_short = false;  // a scan's data ran out, or met a marker, early (the library made up the rest)
};

void errorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorMgr*>(cinfo->err)->back, 1); }
// Warnings and trace messages are not printed. When the file ends, or a marker comes,
// before the picture's data does, the library only warns and fills the rest in grey;
// that is noted here.
void quiet(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* mgr = reinterpret_cast<ErrorMgr*>(cinfo->err);
  if (cinfo->err->msg_code == JWRN_JPEG_EOF) mgr->ended = true;
  if (cinfo->err->msg_code == JWRN_HIT_MARKER) mgr->ran_short = true;
}

// Whether the picture's data fell short. A file may end without its end marker and still
// bring every line: only a scan that ran short lacks some, which the Huffman decoder
// warns of. The arithmetic decoder fills in silently, so there a missing end is taken
// as a cut, as nothing tells otherwise.
bool cutShort(const jpeg_decompress_struct& cinfo, const ErrorMgr& mgr) {
  return mgr.ran_short || (mgr.ended && cinfo.arith_code);
}

// One row of C, M, Y, K bytes turned into R, G, B, 255 in place. Files with an Adobe
// marker (those of the common editors) store the inks inverted, 255 for no ink; the
// others store the amount of ink. Each colour is what its ink and the black leave of
// full brightness.
void cmykRowToRgba(std::uint8_t* row, std::size_t width, bool inverted) {
  for (std::size_t x = 0; x < width; ++x) {
    std::uint8_t* p = row + x * 4;
    const unsigned k = inverted ? p[3] : 255u - p[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned left = inverted ? p[c] : 255u - p[c];
      p[c] = static_cast<std::uint8_t>((left * k + 127) / 255);
    }
    p[3] = 255;
  }
}

}  // namespace

Result<image::Rgba> decodeRgba(image::LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept {
  jpeg_decompress_struct cinfo;
  ErrorMgr jerr;
  cinfo.err = jpeg_std_error(&jerr.base);
  jerr.base.error_exit = errorExit;
  jerr.base.emit_message = quiet;
  // Set after setjmp and read after a longjmp back to it: volatile.
  volatile Err err = Err::InvalidData;
  std::uint8_t* volatile px = nullptr;
  if (setjmp(jerr.back) != 0) {
    jpeg_destroy_decompress(&cinfo);
    mem.free(px);
    return fail(err);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // The library's working memory follows from the size: the rule runs before any pixel.
  // Arithmetic coding can spend far less than a bit on a block of a plain picture, so only
  // Huffman-coded files are held to the format's ratio.
  const bool sized = cinfo.arith_code ? mem.checkCanvas(cinfo.image_width, cinfo.image_height, 0).has_value()
                                      : mem.checkCanvas(cinfo.image_width, cinfo.image_height).has_value();
  if (!sized) {
    err = Err::BadDimensions;
    std::longjmp(jerr.back, 1);
  }
  // The library cannot turn four-ink files into RGB: those are read as CMYK and converted
  // here, row by row, in place.
  const bool inks = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = inks ? JCS_CMYK : JCS_EXT_RGBA;
  cinfo.mem->max_memory_to_use = static_cast<long>(mem.budget() - mem.used());
  jpeg_start_decompress(&cinfo);  // a progressive file's scans are all read here
  if (cutShort(cinfo, jerr)) {
    err = Err::Truncated;
    std::longjmp(jerr.back, 1);
  }
  const std::size_t width = cinfo.output_width, height = cinfo.output_height;
  if (cinfo.output_components != 4) std::longjmp(jerr.back, 1);
  px = static_cast<std::uint8_t*>(mem.alloc(width * height * 4));
  if (px == nullptr) {
    err = Err::OutOfMemory;
    std::longjmp(jerr.back, 1);
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = px + std::size_t{cinfo.output_scanline} * width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
    if (cutShort(cinfo, jerr)) {
      err = Err::Truncated;
      std::longjmp(jerr.back, 1);
    }
    if (inks) cmykRowToRgba(row, width, cinfo.saw_Adobe_marker != 0);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return image::Rgba{width, height, px};
}

}  // namespace media::jpeg
