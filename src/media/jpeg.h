// JPEG decoding through Debian's libjpeg-turbo. The library keeps its own working
// memory, so the header is read first and the size rule applied before any pixel is
// decoded; the pixels themselves come from the caller's LimitAllocator.
#pragma once

#include <cstdint>
#include <span>

#include "err.h"
#include "media/image.h"

namespace media::jpeg {

// The SOI marker and the first byte of the next marker (FF D8 FF).
bool isJpeg(std::span<const std::uint8_t> bytes) noexcept;

// A JPEG as 8-bit RGBA (alpha 255); four-ink (CMYK or YCCK) files are converted to RGB,
// inverted inks read as such when the file carries an Adobe marker. Errors: BadDimensions, OutOfMemory (the budget
// refused the pixels), Truncated (the file, or the data before a marker, ends before
// the last row of pixels; a file that lacks only its end marker decodes), InvalidData
// (anything libjpeg refuses).
Result<image::Rgba> decodeRgba(image::LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace media::jpeg
