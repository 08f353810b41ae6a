// SGI: 8 or 16 bits per sample, 1 to 4 channels (grey, grey and alpha, RGB, RGBA), verbatim or run-length coded, bottom row first.
#pragma once

#include <cstdint>
#include <span>

#include "err.h"
#include "media/image.h"

namespace media::image::sgi {

bool isSgi(std::span<const std::uint8_t> bytes) noexcept;

// The picture as 8-bit RGBA, pixels taken from `mem`. Errors: BadDimensions (size rule
// on the header), OutOfMemory (budget refused), InvalidData (malformed or truncated),
// Unsupported (a variant this decoder does not read).
Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace media::image::sgi
