// Writers of test pictures in the formats that have no encoder library here, and of the
// variants ffmpeg does not write.
//
// Every writer takes the size to declare and R, G, B, A bytes for the pixels to store;
// when fewer than width x height pixels are given, only the whole lines they fill are
// stored, so a header can announce a huge picture over a cut body.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/image_enc.h"

namespace testsupport {

// farbfeld: 16-bit samples written as v * 257.
Bytes encodeFarbfeld(std::uint32_t width, std::uint32_t height, const Bytes& rgba);

// IFF ILBM with `planes` bit-planes (1 to 8: a colour map of the distinct colours, which
// must fit; 24: RGB), or PBM (chunky 8-bit) when `chunky`; ByteRun1 when `compressed`;
// a mask plane of ones after the colour planes when `mask_plane`.
Bytes encodeIff(std::uint32_t width, std::uint32_t height, const Bytes& rgba, int planes, bool chunky,
                bool compressed, bool mask_plane = false);

// BMP of the given kind: 24-bit, 32-bit (alpha in the fourth byte), 16-bit 5-6-5 bit
// fields, 8-bit, RLE8 or RLE4 (colour map of the distinct colours), 1-bit; top-down
// lines when `top_down` (not for RLE).
enum class BmpKind { rgb24, rgba32, rgb565, pal8, rle8, rle4, pal1 };
Bytes encodeBmp(std::uint32_t width, std::uint32_t height, const Bytes& rgba, BmpKind kind, bool top_down = false);

// TGA of type 1, 2, 3, 9, 10 or 11 (true colour as 32-bit BGRA, grey as 8-bit of the red
// channel, colour maps of 24-bit entries), origin at the top when `top_down`.
Bytes encodeTga(std::uint32_t width, std::uint32_t height, const Bytes& rgba, int type, bool top_down = false);

// Netpbm: P1 to P6 (grey from the red channel; bitmaps black where red < 128) or P7 with a
// tuple type of "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA" or "BLACKANDWHITE";
// samples scaled to `maxval` (rounded), two bytes each above 255.
Bytes encodePnm(std::uint32_t width, std::uint32_t height, const Bytes& rgba, int kind, std::uint32_t maxval = 255,
                const std::string& tupltype = "");

// SGI with 1 to 4 channels (grey from red, grey + alpha, RGB, RGBA), 1 or 2 bytes per
// sample (v * 257), verbatim or run-length coded.
Bytes encodeSgi(std::uint32_t width, std::uint32_t height, const Bytes& rgba, int channels, int bpc, bool rle);

// QOI (RGBA literals and runs), PCX (24-bit, three run-length coded planes), Sun raster
// (24-bit, plain), XBM (black where red < 128).
Bytes encodeQoi(std::uint32_t width, std::uint32_t height, const Bytes& rgba);
Bytes encodePcx(std::uint32_t width, std::uint32_t height, const Bytes& rgba);
Bytes encodeSunRaster(std::uint32_t width, std::uint32_t height, const Bytes& rgba);
Bytes encodeXbm(std::uint32_t width, std::uint32_t height, const Bytes& rgba);

// A GIF through giflib: one frame per picture (each width x height, at most 256 colours
// together; index `transparent` of the shared colour map marked transparent in every
// frame's control block when >= 0), interlaced when asked. The screen and the frames
// declare `declared_w` x `declared_h` when given (the pixels stay those of the frames).
Bytes encodeGif(std::uint32_t width, std::uint32_t height, const std::vector<Bytes>& frames, int transparent = -1,
                bool interlaced = false, std::uint32_t declared_w = 0, std::uint32_t declared_h = 0);
// The colour map encodeGif builds for these frames (distinct colours in order of first
// appearance, R G B A): index i of the map is entry i.
std::vector<std::uint32_t> gifColours(const std::vector<Bytes>& frames);

// A little-endian, uncompressed, single-strip TIFF of 8-bit RGB (or RGBA with
// unassociated alpha).
Bytes encodeTiff(std::uint32_t width, std::uint32_t height, const Bytes& rgba, bool alpha);

}  // namespace testsupport
