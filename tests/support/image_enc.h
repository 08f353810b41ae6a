// Small encoders for test pictures (libpng, libjpeg-turbo, libwebp), so tests can make
// exactly the images they need instead of shipping binary files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

enum class PngKind { rgba, rgb, gray, gray_alpha, palette };

// A PNG of width x height pixels given as R, G, B, A bytes; the kind chooses the stored
// colour type (the alpha or colour parts the kind cannot hold are dropped; a palette is
// built from the distinct colours). interlaced: Adam7.
Bytes encodePng(int width, int height, const Bytes& rgba, PngKind kind = PngKind::rgba, bool interlaced = false);
// A JPEG of R, G, B bytes (gray: one byte per pixel, a grey-scale file).
Bytes encodeJpeg(int width, int height, const Bytes& pixels, bool gray = false, bool progressive = false,
                 int quality = 95);
// A four-ink JPEG of C, M, Y, K bytes, stored as given: as CMYK or (ycck) YCCK, with
// or without the Adobe marker that tells a reader the inks are inverted.
Bytes encodeCmykJpeg(int width, int height, const Bytes& cmyk, bool adobe, bool ycck = false, int quality = 95);
// A lossless (or lossy) WebP of R, G, B, A bytes.
Bytes encodeWebp(int width, int height, const Bytes& rgba, bool lossless = true);
// Only a lossless WebP's container and header, announcing width x height, followed by
// `tail` bytes of garbage where the pixel data would be.
Bytes webpHeaderOnly(std::uint32_t width, std::uint32_t height, std::size_t tail = 16);
// Rewrites the frame size of a JPEG's first start-of-frame marker.
void patchJpegSize(Bytes& jpeg, std::uint16_t width, std::uint16_t height);
// Rewrites the size in a PNG's header chunk (and its checksum).
void patchPngSize(Bytes& png, std::uint32_t width, std::uint32_t height);
// Recomputes the checksum of every complete chunk of a PNG.
void fixPngCrcs(Bytes& png);

}  // namespace testsupport
