#include "media/image/tiff.h"

#include <tiffio.h>

#include <cstdarg>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "media/image/pixels.h"

namespace media::image::tiff {

namespace {

// libtiff reads through these procedures over the caller's bytes.
struct Source {
  std::span<const std::uint8_t> bytes;
  std::uint64_t pos = 0;
};

tmsize_t readProc(thandle_t h, void* out, tmsize_t n) {
  auto* s = static_cast<Source*>(h);
  if (n <= 0 || s->pos >= s->bytes.size()) return 0;
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), s->bytes.size() - s->pos);
  std::memcpy(out, s->bytes.data() + s->pos, k);
  s->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t writeProc(thandle_t, void*, tmsize_t) { return -1; }
toff_t seekProc(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  std::uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->bytes.size() : 0;
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  s->pos = base + off;  // past the end is allowed; reads there give nothing
  return s->pos;
}
int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return static_cast<Source*>(h)->bytes.size(); }
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

// Messages are dropped: nothing is logged. Returning 1 keeps libtiff from calling the
// process-wide handlers.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Handle {
  TIFF* t = nullptr;
  TIFFOpenOptions* opts = nullptr;
  ~Handle() {
    if (t != nullptr) TIFFClose(t);
    if (opts != nullptr) TIFFOpenOptionsFree(opts);
  }
};

}  // namespace

bool isTiff(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 4) return false;
  const std::uint8_t* b = bytes.data();
  const bool le = b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0;
  const bool be = b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43);
  return le || be;
}

Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept {
  // Messages that reach libtiff before a handle has its own handlers go nowhere too.
  static std::once_flag silenced;
  std::call_once(silenced, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  Source src{bytes};
  Handle h;
  h.opts = TIFFOpenOptionsAlloc();
  if (h.opts == nullptr) return fail(Err::OutOfMemory);
  TIFFOpenOptionsSetErrorHandlerExtR(h.opts, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(h.opts, quiet, nullptr);
  // No single working block of the library may be larger than the whole budget.
  TIFFOpenOptionsSetMaxSingleMemAlloc(h.opts, static_cast<tmsize_t>(mem.budget()));
  // "m": no memory map, everything through the procedures above.
  h.t = TIFFClientOpenExt("image", "rm", &src, readProc, writeProc, seekProc, closeProc, sizeProc, mapProc,
                          unmapProc, h.opts);
  if (h.t == nullptr) return fail(Err::InvalidData);

  std::uint32_t width = 0, height = 0;
  if (TIFFGetField(h.t, TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(h.t, TIFFTAG_IMAGELENGTH, &height) != 1) {
    return fail(Err::InvalidData);
  }
  // The directory's size decides before any pixel: the rule, then the picture from the
  // budget.
  auto cv = Canvas::make(mem, width, height);
  if (!cv) return fail(cv.error());
  char why[1024];
  if (!TIFFRGBAImageOK(h.t, why)) return fail(Err::Unsupported);
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, h.t, 1, why)) return fail(Err::InvalidData);
  // libtiff premultiplies unassociated alpha through this table; made the identity, the
  // colours stay as stored.
  if (img.alpha == EXTRASAMPLE_UNASSALPHA && img.UaToAa != nullptr) {
    for (std::uint32_t a = 0; a < 256; ++a) {
      for (std::uint32_t v = 0; v < 256; ++v) img.UaToAa[a * 256 + v] = static_cast<std::uint8_t>(v);
    }
  }
  const bool premultiplied = img.alpha == EXTRASAMPLE_ASSOCALPHA;
  img.req_orientation = ORIENTATION_TOPLEFT;
  auto* raster = reinterpret_cast<std::uint32_t*>(cv->row(0));
  const int ok = TIFFRGBAImageGet(&img, raster, width, height);
  TIFFRGBAImageEnd(&img);
  if (!ok) return fail(Err::InvalidData);
  // Packed words (red in the low byte) to bytes R, G, B, A. Premultiplied colours are
  // put onto white here (c + 255 - a), since flattening expects straight ones.
  const std::size_t n = cv->width() * cv->height();
  std::uint8_t* d = cv->row(0);
  for (std::size_t i = 0; i < n; ++i, d += 4) {
    const std::uint32_t v = raster[i];
    std::uint32_t r = TIFFGetR(v), g = TIFFGetG(v), b = TIFFGetB(v), a = TIFFGetA(v);
    if (premultiplied) {
      r = std::min(255u, r + 255 - a), g = std::min(255u, g + 255 - a), b = std::min(255u, b + 255 - a);
      a = 255;
    }
    put(d, static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b),
        static_cast<std::uint8_t>(a));
  }
  return cv->release();
}

}  // namespace media::image::tiff
