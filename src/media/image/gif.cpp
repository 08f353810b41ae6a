#include "media/image/gif.h"

#include <gif_lib.h>

#include <cstring>

#include "media/image/pixels.h"

namespace media::image::gif {

namespace {

struct Source {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

int readBytes(GifFileType* f, GifByteType* out, int n) {
  auto* s = static_cast<Source*>(f->UserData);
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n < 0 ? 0 : n), s->bytes.size() - s->pos);
  std::memcpy(out, s->bytes.data() + s->pos, k);
  s->pos += k;
  return static_cast<int>(k);
}

// The open file, closed on every way out.
struct File {
  GifFileType* f = nullptr;
  ~File() {
    if (f != nullptr) {
      int err = 0;
      DGifCloseFile(f, &err);
    }
  }
};

}  // namespace

bool isGif(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= 6 &&
         (std::memcmp(bytes.data(), "GIF87a", 6) == 0 || std::memcmp(bytes.data(), "GIF89a", 6) == 0);
}

Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept {
  Source src{bytes};
  int err = 0;
  File file{DGifOpen(&src, readBytes, &err)};
  GifFileType* f = file.f;
  if (f == nullptr) return fail(err == D_GIF_ERR_NOT_ENOUGH_MEM ? Err::OutOfMemory : Err::InvalidData);
  // The logical screen is the picture: the size rule runs on it before anything else.
  auto cv = Canvas::make(mem, static_cast<std::uint64_t>(f->SWidth < 0 ? 0 : f->SWidth),
                         static_cast<std::uint64_t>(f->SHeight < 0 ? 0 : f->SHeight));
  if (!cv) return fail(cv.error());

  // Records up to the first image: extensions are read for the transparent index of a
  // graphics control block and otherwise skipped; later frames are never read.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(f, &type) == GIF_ERROR) return fail(Err::InvalidData);
    if (type == TERMINATE_RECORD_TYPE) return fail(Err::InvalidData);  // no image at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(f, &code, &ext) == GIF_ERROR) return fail(Err::InvalidData);
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        transparent = (ext[1] & 1) ? ext[4] : -1;
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(f, &ext) == GIF_ERROR) return fail(Err::InvalidData);
      }
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(f) == GIF_ERROR) return fail(Err::InvalidData);
  const GifImageDesc& im = f->Image;
  if (im.Left < 0 || im.Top < 0 || im.Width <= 0 || im.Height <= 0) return fail(Err::InvalidData);
  if (!mem.checkCanvas(static_cast<std::uint64_t>(im.Width), static_cast<std::uint64_t>(im.Height))) {
    return fail(Err::BadDimensions);
  }
  const ColorMapObject* map = im.ColorMap != nullptr ? im.ColorMap : f->SColorMap;
  if (map == nullptr || map->Colors == nullptr) return fail(Err::InvalidData);
  const int colours = map->ColorCount;

  auto line = Block::make(mem, static_cast<std::size_t>(im.Width));
  if (!line) return fail(line.error());
  const std::size_t sw = cv->width(), sh = cv->height();
  // Interlaced images arrive in four passes: every 8th line from 0, every 8th from 4,
  // every 4th from 2, every 2nd from 1.
  static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  const int passes = im.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const int start = im.Interlace ? kStart[pass] : 0, step = im.Interlace ? kStep[pass] : 1;
    for (int row = start; row < im.Height; row += step) {
      if (DGifGetLine(f, line->data(), im.Width) == GIF_ERROR) return fail(Err::InvalidData);
      const std::size_t y = static_cast<std::size_t>(im.Top) + static_cast<std::size_t>(row);
      if (y >= sh) continue;  // lines below the screen are read and dropped
      const std::uint8_t* s = line->data();
      for (std::size_t x = 0; x < static_cast<std::size_t>(im.Width); ++x) {
        const std::size_t sx = static_cast<std::size_t>(im.Left) + x;
        if (sx >= sw) break;
        const int idx = s[x];
        std::uint8_t* d = cv->at(sx, y);
        if (idx == transparent) {
          put(d, 0, 0, 0, 0);
        } else if (idx < colours) {
          const GifColorType& e = map->Colors[idx];
          put(d, e.Red, e.Green, e.Blue);
        } else {
          put(d, 0, 0, 0);  // past the colour map: black
        }
      }
    }
  }
  // What the image does not cover is transparent.
  const std::size_t left = std::min<std::size_t>(static_cast<std::size_t>(im.Left), sw);
  const std::size_t top = std::min<std::size_t>(static_cast<std::size_t>(im.Top), sh);
  const std::size_t right = std::min(sw, left + static_cast<std::size_t>(im.Width));
  const std::size_t bottom = std::min(sh, top + static_cast<std::size_t>(im.Height));
  for (std::size_t y = 0; y < sh; ++y) {
    std::uint8_t* d = cv->row(y);
    const bool inside = y >= top && y < bottom;
    for (std::size_t x = 0; x < sw; ++x) {
      if (!inside || x < left || x >= right) put(d + x * 4, 0, 0, 0, 0);
    }
  }
  return cv->release();
}

}  // namespace media::image::gif
