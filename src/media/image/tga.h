// TGA: colour-mapped, true-colour and grey pictures, plain or run-length coded (types 1, 2, 3, 9, 10, 11), either origin. TGA has no magic bytes: the content test checks that the header is consistent, so it runs last.
#pragma once

#include <cstdint>
#include <span>

#include "err.h"
#include "media/image.h"

namespace media::image::tga {

bool isTga(std::span<const std::uint8_t> bytes) noexcept;

// The picture as 8-bit RGBA, pixels taken from `mem`. Errors: BadDimensions (size rule
// on the header), OutOfMemory (budget refused), InvalidData (malformed or truncated),
// Unsupported (a variant this decoder does not read).
Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace media::image::tga
