// TIFF through libtiff reading from memory: the first directory only, as RGBA with the top-left origin. libtiff keeps its own working memory, so the size rule and the budget are checked on the directory before any pixel is decoded; its warning and error handlers print nothing.
#pragma once

#include <cstdint>
#include <span>

#include "err.h"
#include "media/image.h"

namespace media::image::tiff {

bool isTiff(std::span<const std::uint8_t> bytes) noexcept;

// The picture as 8-bit RGBA, pixels taken from `mem`. Errors: BadDimensions (size rule
// on the header), OutOfMemory (budget refused), InvalidData (malformed or truncated),
// Unsupported (a variant this decoder does not read).
Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace media::image::tiff
