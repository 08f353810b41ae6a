// BMP: 1/4/8-bit palettes (also RLE4/RLE8), 16/24/32-bit with or without bit fields, bottom-up or top-down. Content test: "BM" and a known header size.
#pragma once

#include <cstdint>
#include <span>

#include "err.h"
#include "media/image.h"

namespace media::image::bmp {

bool isBmp(std::span<const std::uint8_t> bytes) noexcept;

// The picture as 8-bit RGBA, pixels taken from `mem`. Errors: BadDimensions (size rule
// on the header), OutOfMemory (budget refused), InvalidData (malformed or truncated),
// Unsupported (a variant this decoder does not read).
Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace media::image::bmp
