// PCX: 1 to 8 bits per plane in up to 4 planes, run-length coded or plain, the 16-colour header palette or the 256-colour palette at the end, 24-bit as three planes.
#pragma once

#include <cstdint>
#include <span>

#include "err.h"
#include "media/image.h"

namespace media::image::pcx {

bool isPcx(std::span<const std::uint8_t> bytes) noexcept;

// The picture as 8-bit RGBA, pixels taken from `mem`. Errors: BadDimensions (size rule
// on the header), OutOfMemory (budget refused), InvalidData (malformed or truncated),
// Unsupported (a variant this decoder does not read).
Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace media::image::pcx
