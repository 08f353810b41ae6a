// IFF pictures: ILBM (1 to 8 bit-planes through the colour map, or 24 planes of RGB; ByteRun1 or plain; a masking plane is skipped; extra half-bright palettes are extended, HAM is Unsupported) and PBM (chunky 8-bit).
#pragma once

#include <cstdint>
#include <span>

#include "err.h"
#include "media/image.h"

namespace media::image::iff {

bool isIff(std::span<const std::uint8_t> bytes) noexcept;

// The picture as 8-bit RGBA, pixels taken from `mem`. Errors: BadDimensions (size rule
// on the header), OutOfMemory (budget refused), InvalidData (malformed or truncated),
// Unsupported (a variant this decoder does not read).
Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace media::image::iff
