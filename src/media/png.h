// The decoded picture that every vision path shares, its size rule, and PNG decoding
// through Debian's libpng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

#include "err.h"

namespace media::image {
class LimitAllocator;
struct Rgba;
}  // namespace media::image

namespace media::png {

// width x height words in row-major order (entry y * width + x), each 0x00RRGGBB with
// any transparency already flattened onto white.
struct Image {
  std::size_t width = 0;
  std::size_t height = 0;
  std::pmr::vector<std::uint32_t> rgb;
};

// The most pixels a picture may have.
inline constexpr std::uint64_t kMaxPixels = 50000000;

// BadDimensions for a width or height of 0, or more than kMaxPixels pixels (an
// overflowing product included).
Status checkDims(std::uint64_t width, std::uint64_t height) noexcept;

// True for the eight-byte PNG signature.
bool isPng(std::span<const std::uint8_t> bytes) noexcept;

// A PNG as 8-bit RGBA, every allocation of the library and the pixels taken from `mem`.
// The size rule runs on the header, before any pixel is decoded. Errors: BadDimensions,
// OutOfMemory (the budget refused), InvalidData (anything libpng refuses).
Result<image::Rgba> decodeRgba(image::LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace media::png
