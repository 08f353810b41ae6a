// Decoding time of a 1920 x 1080 picture in each format, as a ratio to the PNG path's time
// on the same picture in the same run (the yardstick). Full-colour formats decode a
// photo-like picture; the colour-mapped ones (GIF, IFF) a 256-colour version of it, whose
// own PNG is their yardstick. Each time is the best of several decodes through
// media::image::decode, in CPU time of the decoding thread (the decoders are
// single-threaded; other load on a shared machine then hardly moves the figures).
//   build/bench/bench_image [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <vector>

#include "media/image.h"
#include "support/image_enc.h"
#include "support/image_formats.h"
#include "thread_clock.h"

namespace {

using testsupport::Bytes;

constexpr std::uint32_t kW = 1920, kH = 1080;

// Smooth gradients with texture, so that the run-length formats neither collapse nor
// explode.
Bytes photo() {
  Bytes px(std::size_t{kW} * kH * 4);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>((seed >> 28) & 3);
      std::uint8_t* p = &px[(std::size_t{y} * kW + x) * 4];
      p[0] = static_cast<std::uint8_t>((x * 255 / kW + noise) & 0xFF);
      p[1] = static_cast<std::uint8_t>((y * 255 / kH + ((x / 64) % 2) * 40) & 0xFF);
      p[2] = static_cast<std::uint8_t>(((x + y) / 16 * 7) & 0xFF);
      p[3] = 255;
    }
  }
  return px;
}

// 3-3-2 bits a pixel: at most 256 colours.
Bytes quantised(const Bytes& px) {
  Bytes q = px;
  for (std::size_t i = 0; i < q.size(); i += 4) q[i] &= 0xE0, q[i + 1] &= 0xE0, q[i + 2] &= 0xC0;
  return q;
}

double bestMs(const Bytes& file, int rounds) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = threadMs();
    auto img = media::image::decode(*std::pmr::new_delete_resource(), file);
    const double t1 = threadMs();
    if (!img || img->width != kW || img->height != kH) {
      std::fprintf(stderr, "decode failed\n");
      std::exit(1);
    }
    best = std::min(best, t1 - t0);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const Bytes px = photo(), pal = quantised(px);
  const Bytes png = testsupport::encodePng(kW, kH, px), png_pal = testsupport::encodePng(kW, kH, pal);
  const double yard = bestMs(png, rounds), yard_pal = bestMs(png_pal, rounds);
  std::printf("yardstick: PNG path %.2f ms (photo), %.2f ms (256 colours)\n", yard, yard_pal);
  std::printf("%-22s %10s %10s %12s\n", "format", "bytes", "ms", "ratio to PNG");
  using testsupport::BmpKind;
  struct Row {
    const char* name;
    Bytes file;
    bool colour_mapped;
  };
  Bytes rgb;
  for (std::size_t i = 0; i < px.size(); i += 4) rgb.insert(rgb.end(), {px[i], px[i + 1], px[i + 2]});
  const Row rows[] = {
      {"png", png, false},
      {"jpeg q95", testsupport::encodeJpeg(kW, kH, rgb), false},
      {"webp lossless", testsupport::encodeWebp(kW, kH, px), false},
      {"bmp 24-bit", testsupport::encodeBmp(kW, kH, px, BmpKind::rgb24), false},
      {"bmp 32-bit", testsupport::encodeBmp(kW, kH, px, BmpKind::rgba32), false},
      {"bmp rle8", testsupport::encodeBmp(kW, kH, pal, BmpKind::rle8), true},
      {"tga 32-bit", testsupport::encodeTga(kW, kH, px, 2), false},
      {"tga rle", testsupport::encodeTga(kW, kH, px, 10), false},
      {"ppm", testsupport::encodePnm(kW, kH, px, 6), false},
      {"ppm 16-bit", testsupport::encodePnm(kW, kH, px, 6, 65535), false},
      {"pam rgba", testsupport::encodePnm(kW, kH, px, 7, 255, "RGB_ALPHA"), false},
      {"farbfeld", testsupport::encodeFarbfeld(kW, kH, px), false},
      {"qoi", testsupport::encodeQoi(kW, kH, px), false},
      {"pcx 24-bit rle", testsupport::encodePcx(kW, kH, px), false},
      {"sun raster 24-bit", testsupport::encodeSunRaster(kW, kH, px), false},
      {"sgi rle rgb", testsupport::encodeSgi(kW, kH, px, 3, 1, true), false},
      {"sgi rgb", testsupport::encodeSgi(kW, kH, px, 3, 1, false), false},
      {"xbm", testsupport::encodeXbm(kW, kH, px), false},
      {"tiff rgb", testsupport::encodeTiff(kW, kH, px, false), false},
      {"ilbm 24-bit byterun1", testsupport::encodeIff(kW, kH, px, 24, false, true), false},
      {"ilbm 8 planes", testsupport::encodeIff(kW, kH, pal, 8, false, true), true},
      {"iff pbm", testsupport::encodeIff(kW, kH, pal, 8, true, true), true},
      {"gif", testsupport::encodeGif(kW, kH, {pal}), true},
  };
  for (const Row& r : rows) {
    const double ms = bestMs(r.file, rounds);
    std::printf("%-22s %10zu %10.2f %12.3f\n", r.name, r.file.size(), ms, ms / (r.colour_mapped ? yard_pal : yard));
  }
  return 0;
}
