// Request images decoded within fixed budgets: WebP through libwebp, PNG, JPEG, GIF and
// TIFF through Debian's libpng, libjpeg-turbo, giflib and libtiff, and BMP, TGA, the
// Netpbm family (PBM, PGM, PPM, PAM), farbfeld, QOI, PCX, Sun raster, SGI, XBM and IFF
// (ILBM, PBM) by the decoders in media/image/. The picture comes out as media::png::Image
// words with transparency flattened onto white. The size rule (media::png::checkDims)
// runs on each format's header before any pixel is decoded, and every non-WebP path
// keeps its pixels (and, where the library allows, its working memory) under a 1 GiB
// budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>

#include "err.h"
#include "media/png.h"

namespace media::image {

inline constexpr std::size_t kDecodeBudget = std::size_t{1} << 30;

// The budget `decode` gives its LimitAllocator (kDecodeBudget). Tests lower it through
// setDecodeBudget, which returns the previous value.
std::size_t decodeBudget() noexcept;
std::size_t setDecodeBudget(std::size_t budget) noexcept;

// Why a picture's declared size was refused (see LimitAllocator::checkCanvas).
enum class SizeRefusal : std::uint8_t {
  none,
  rule,         // a zero side, or more than png::kMaxPixels pixels
  implausible,  // more pixels than the encoded bytes could describe in its format
  allowance,    // more pixels than the caller allows this picture
};

// The caller's side of a decode: the most pixels it allows the picture (at most
// png::kMaxPixels counts), and, when the declared size is refused, why and the size.
struct Limits {
  std::uint64_t max_pixels = png::kMaxPixels;
  SizeRefusal refused = SizeRefusal::none;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// An allocator in front of another that refuses to let more than `budget` bytes be live
// at once. Blocks carry their length, so free needs only the pointer (as C libraries
// call it). Reaching the budget exactly is allowed.
class LimitAllocator {
 public:
  LimitAllocator(std::pmr::memory_resource& child, std::size_t budget) : child_(child), budget_(budget) {}
  LimitAllocator(const LimitAllocator&) = delete;
  LimitAllocator& operator=(const LimitAllocator&) = delete;

  // A block of len bytes (16-byte aligned), or null when it would pass the budget or the
  // child has no memory.
  void* alloc(std::size_t len) noexcept;
  // Changes the length in place: a shrink always works; growth is refused (false) when it
  // would pass the budget, and otherwise also, since the child cannot grow blocks.
  bool resize(void* p, std::size_t new_len) noexcept;
  // The block at a new length, possibly moved (contents kept up to the shorter length);
  // null when refused, `p` then still valid.
  void* remap(void* p, std::size_t new_len) noexcept;
  // Gives the block back (null does nothing).
  void free(void* p) noexcept;

  std::size_t used() const { return used_; }
  std::size_t budget() const { return budget_; }
  // Whether some request was refused for the budget (the decoders report OutOfMemory).
  bool refused() const { return refused_; }

  // The picture's declared size against what may be allocated for it, before any pixel:
  // the size rule (png::checkDims), then the encoded size (more than px_per_byte pixels
  // per input byte cannot come from a well-formed file of the format; 0 skips this), then
  // the caller's allowance. BadDimensions, with the reason kept for the caller.
  Status checkCanvas(std::uint64_t width, std::uint64_t height, std::uint64_t px_per_byte) noexcept;
  // The same with the ratio the decode was given for the format (setInput).
  Status checkCanvas(std::uint64_t width, std::uint64_t height) noexcept {
    return checkCanvas(width, height, px_per_byte_);
  }
  // The encoded size and the format's most pixels per encoded byte, and the allowance.
  void setInput(std::size_t in_bytes, std::uint64_t px_per_byte, std::uint64_t max_pixels) noexcept {
    in_bytes_ = in_bytes;
    px_per_byte_ = px_per_byte;
    max_pixels_ = max_pixels;
  }
  // The first refusal of checkCanvas (reason none when there was none).
  SizeRefusal sizeRefusal() const { return size_refused_; }
  std::uint64_t refusedWidth() const { return refused_w_; }
  std::uint64_t refusedHeight() const { return refused_h_; }

 private:
  static constexpr std::size_t kHeader = 16;
  std::pmr::memory_resource& child_;
  std::size_t budget_;
  std::size_t used_ = 0;
  bool refused_ = false;
  std::size_t in_bytes_ = 0;
  std::uint64_t px_per_byte_ = 0;
  std::uint64_t max_pixels_ = png::kMaxPixels;
  SizeRefusal size_refused_ = SizeRefusal::none;
  std::uint64_t refused_w_ = 0, refused_h_ = 0;
};

// Pixels as a format library hands them over: 4 bytes per pixel (R, G, B, A), storage
// from a LimitAllocator.
struct Rgba {
  std::size_t width = 0;
  std::size_t height = 0;
  std::uint8_t* px = nullptr;
};

// One pixel onto white: each channel becomes (c * a + 255 * (255 - a)) / 255, rounded
// down, and the result is 0x00RRGGBB.
std::uint32_t flatten(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) noexcept;

// At least 12 bytes, "RIFF" at 0 and "WEBP" at 8.
bool isWebp(std::span<const std::uint8_t> bytes) noexcept;

// The WebP path: header (InvalidData), size rule, libwebp's RGBA decode (InvalidData),
// words from `gpa` (OutOfMemory), flattening.
Result<png::Image> decodeWebp(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> bytes) noexcept;
Result<png::Image> decodeWebp(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> bytes,
                              Limits& limits) noexcept;

// Any supported format to words taken from `gpa`. Errors: Unsupported (no format known,
// or a rare variant of one), InvalidData (malformed or truncated), BadDimensions,
// OutOfMemory (the budget or `gpa` refused).
//
// Formats are found from the content in this order: WebP, PNG, JPEG, GIF, TIFF, BMP,
// QOI, farbfeld, IFF, Sun raster, SGI (each by its magic bytes), PCX (its first header
// bytes), PNM/PAM ("P1" to "P7" and white space), XBM (a "#define NAME_width" text) and
// last TGA, which has no magic and is recognised by a consistent header.
//
// Before any pixel is allocated, the declared size is held against the encoded size:
// each format has a most pixels per encoded byte that a well-formed file can reach (its
// best compression of the simplest picture), so a few bytes declaring a huge canvas are
// refused (BadDimensions) instead of decoded.
Result<png::Image> decode(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> bytes) noexcept;
// The same within the caller's allowance; a refused declared size is described in `limits`.
Result<png::Image> decode(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> bytes,
                          Limits& limits) noexcept;

}  // namespace media::image
