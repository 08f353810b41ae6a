#include "media/png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

#include "media/image.h"

namespace media::png {

Status checkDims(std::uint64_t width, std::uint64_t height) noexcept {
  if (width == 0 || height == 0) return fail(Err::BadDimensions);
  if (width > kMaxPixels / height) return fail(Err::BadDimensions);  // also catches an overflowing product
  return {};
}

bool isPng(std::span<const std::uint8_t> bytes) noexcept {
  static constexpr std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kSig, 8) == 0;
}

namespace {

// Everything the libpng callbacks reach. Plain data only: libpng leaves a failed decode
// by longjmp, which must not skip any destructor.
struct Reader {
  image::LimitAllocator* mem;
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
  Err err;  // the error to report when libpng gives up
};

png_voidp pngAlloc(png_structp png, png_alloc_size_t n) {
  auto* r = static_cast<Reader*>(png_get_mem_ptr(png));
  return r->mem->alloc(n);
}

void pngFree(png_structp png, png_voidp p) {
  auto* r = static_cast<Reader*>(png_get_mem_ptr(png));
  r->mem->free(p);
}

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (n > r->size - r->pos) png_error(png, "truncated");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

}  // namespace

Result<image::Rgba> decodeRgba(image::LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept {
  Reader r{&mem, bytes.data(), bytes.size(), 0, Err::InvalidData};
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning, &r, pngAlloc,
                                             pngFree);
  if (png == nullptr) return fail(Err::OutOfMemory);
  // Set after setjmp and read after a longjmp back to it: volatile.
  png_infop volatile info = nullptr;
  std::uint8_t* volatile px = nullptr;
  png_bytep* volatile rows = nullptr;

  if (setjmp(png_jmpbuf(png)) != 0) {
    mem.free(rows);
    mem.free(px);
    png_infop i = info;
    png_destroy_read_struct(&png, i != nullptr ? &i : nullptr, nullptr);
    return fail(mem.refused() ? Err::OutOfMemory : r.err);
  }
  info = png_create_info_struct(png);
  if (info == nullptr) png_error(png, "no memory");
  // The picture's size is this program's rule, not the library's default limit.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_read_fn(png, &r, pngRead);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!mem.checkCanvas(width, height)) {
    r.err = Err::BadDimensions;
    png_error(png, "dimensions");
  }
  // Any colour type, bit depth and transparency to 8-bit RGBA.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{width} * 4) png_error(png, "layout");
  px = static_cast<std::uint8_t*>(mem.alloc(std::size_t{width} * height * 4));
  rows = static_cast<png_bytep*>(mem.alloc(sizeof(png_bytep) * height));
  if (px == nullptr || rows == nullptr) png_error(png, "no memory");
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = px + std::size_t{y} * width * 4;
  png_read_image(png, rows);

  mem.free(rows);
  png_infop i = info;
  png_destroy_read_struct(&png, &i, nullptr);
  return image::Rgba{width, height, px};
}

}  // namespace media::png
