/*
 * Builds a list of test pictures, each paired with the R, G, B, A pixels it must decode to. One
 * synthetic picture is reduced to opaque, grey, few-colour and black-and-white variants, and the
 * writers encode these with the variant itself as the reference. On request, and if ffmpeg runs,
 * the picture also goes through ffmpeg twice: one run writes the files, the next reads them back
 * as raw pixels that become the reference. Each run exchanges data through files in its own
 * temporary directory, and results are matched to requests by position.
 */
#include "support/image_fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/image_formats.h"
#include "support/tmpdir.h"

namespace testsupport {


namespace {

// A failed open leaves the stream in an error state that the write does not clear, so the one test
// at the end covers both steps.
bool writeFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(f);
}
// A file that cannot be opened gives nothing, whereas an empty file gives an empty vector.
std::optional<Bytes> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// Starts a shell on each call and remembers no answer. A missing program makes the shell return a
// nonzero status, which reads as unavailable.
bool ffmpegAvailable() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

namespace {

// Single quotes make the shell take spaces and most special characters literally. The path must
// not itself contain a single quote, which would end the quoting.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

// All or nothing: a failed write, a nonzero exit status or one unreadable output drops the whole
// result. On success the files come back in the order of the requests.
std::optional<std::vector<Bytes>> ffmpegConvert(const std::vector<Bytes>& pngs, const std::vector<Conversion>& out) {
  TmpDir dir;
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y";
  for (std::size_t i = 0; i < pngs.size(); ++i) {
    const std::string in = dir.file("in" + std::to_string(i) + ".png");
    if (!writeFile(in, pngs[i])) return std::nullopt;
    // ffmpeg numbers its inputs in the order of the -i options, so input i is the PNG at position
    // i, and the -map options below rely on that.
    cmd += " -i " + quoted(in);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The arguments go in unquoted so that the shell splits them into separate options. The index
    // prefix keeps equal names apart: two requests for a.bmp at 0 and 1 write 0a.bmp and 1a.bmp.
    // The last two options ask for one picture under exactly this name instead of a numbered
    // sequence.
    cmd += " -map " + std::to_string(out[i].input) + " " + out[i].args + " -frames:v 1 -update 1 " +
           quoted(dir.file(std::to_string(i) + out[i].name));
  }
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::vector<Bytes> files;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto f = readFile(dir.file(std::to_string(i) + out[i].name));
    if (!f) return std::nullopt;
    files.push_back(std::move(*f));
  }
  return files;
}

// There must be at least as many names as files. As with the conversion, one failure drops
// everything.
std::optional<std::vector<Bytes>> ffmpegRgba(const std::vector<Bytes>& files, const std::vector<std::string>& names) {
  TmpDir dir;
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y";
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The extension at the end of the name survives the prefix, which matters because ffmpeg can
    // use it to choose the reader.
    const std::string in = dir.file(std::to_string(i) + names[i]);
    if (!writeFile(in, files[i])) return std::nullopt;
    cmd += " -i " + quoted(in);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Raw video has no header, so an output is just width x height x 4 bytes and the caller can
    // check the size by that product.
    cmd += " -map " + std::to_string(i) + " -frames:v 1 -f rawvideo -pix_fmt rgba " +
           quoted(dir.file(std::to_string(i) + ".rgba"));
  }
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto f = readFile(dir.file(std::to_string(i) + ".rgba"));
    if (!f) return std::nullopt;
    out.push_back(std::move(*f));
  }
  return out;
}


// Red rises from left to right and green from top to bottom, while blue and alpha change quickly
// from pixel to pixel. The result depends only on the arguments, so every call with the same ones
// gives the same picture.
Bytes fixturePixels(std::uint32_t w, std::uint32_t h, bool alpha) {
  Bytes px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      // The last column reaches 255 exactly: a width of 5 gives 0, 63, 127, 191, 255. The lower
      // bound of 1 avoids a division by zero when the picture is one pixel wide.
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1u));
      p[2] = static_cast<std::uint8_t>((x * 37 + y * 91) & 0xFF);
      // The sum wraps at 256, so x = 5 in the top row gives 265 & 0xFF = 9.
      p[3] = alpha ? static_cast<std::uint8_t>((x * 53 + y * 17) & 0xFF) : 255;
      if (x % 5 == 0 && y % 3 == 0) p[0] = p[1] = p[2] = 200;  // some runs and repeats
    }
  }
  return px;
}

namespace {

// Grey from the red channel, alpha kept.
Bytes greyOf(const Bytes& px, bool keep_alpha) {
  Bytes g = px;
  for (std::size_t i = 0; i < g.size(); i += 4) {
    g[i + 1] = g[i + 2] = g[i];
    if (!keep_alpha) g[i + 3] = 255;
  }
  return g;
}
// k colours only (alpha dropped): a picture for colour maps.
Bytes paletteOf(const Bytes& px, std::uint32_t k) {
  Bytes p = px;
  for (std::size_t i = 0; i < p.size(); i += 4) {
    // Each channel is cut to 0..15 and weighted 1, 3 and 7, so the sum is at most 165 before the
    // remainder is taken. Grey 200 gives 12 + 36 + 84 = 132, which for k = 16 is colour 4, stored
    // as 68, 132, 187.
    const std::uint32_t c = (px[i] / 16 + px[i + 1] / 16 * 3 + px[i + 2] / 16 * 7) % k;
    // For k up to 256 red grows with each step of c, so different values of c give different
    // colours, and the picture never has more than k of them.
    p[i] = static_cast<std::uint8_t>(c * 255 / std::max(k - 1, 1u));
    p[i + 1] = static_cast<std::uint8_t>((c * 97) & 0xFF);
    p[i + 2] = static_cast<std::uint8_t>(255 - c * 255 / std::max(k - 1, 1u));
    p[i + 3] = 255;
  }
  return p;
}
// Black where red < 128, else white.
Bytes bitsOf(const Bytes& px) {
  Bytes b = px;
  for (std::size_t i = 0; i < b.size(); i += 4) {
    const std::uint8_t v = px[i] < 128 ? 0 : 255;
    b[i] = b[i + 1] = b[i + 2] = v;
    b[i + 3] = 255;
  }
  return b;
}
// The reference for formats that store no alpha, where a decoder has to return 255.
Bytes opaque(const Bytes& px) {
  Bytes o = px;
  for (std::size_t i = 3; i < o.size(); i += 4) o[i] = 255;
  return o;
}

}  // namespace

// The writers' fixtures come first and are always made. Names include the variant, so a failing
// test can tell which encoding was involved.
std::vector<Fixture> formatFixtures(std::uint32_t w, std::uint32_t h, bool with_ffmpeg) {
  const Bytes rgba = fixturePixels(w, h, true), rgb = opaque(rgba);
  const Bytes grey = greyOf(rgb, false), grey_a = greyOf(rgba, true), bits = bitsOf(rgb);
  std::vector<Fixture> out;
  // Stores a copy of the reference and sets png_twin, because here the expected pixels are the
  // ones the writer was given.
  auto own = [&](const std::string& name, Bytes bytes, const Bytes& ref) {
    out.push_back({name, std::move(bytes), w, h, ref, true});
  };
  own("farbfeld", encodeFarbfeld(w, h, rgba), rgba);
  own("farbfeld opaque", encodeFarbfeld(w, h, rgb), rgb);
  for (int planes : {1, 2, 4, 5, 8}) {
    // The colour count must fit the planes: 1, 2, 4 and 5 planes use all 2, 4, 16 and 32 values,
    // while 8 planes ask for only 64.
    const Bytes pal = paletteOf(rgb, 1u << std::min(planes, 6));
    for (bool packed : {false, true}) {
      own("ilbm " + std::to_string(planes) + (packed ? " byterun1" : " plain"), encodeIff(w, h, pal, planes, false, packed), pal);
    }
  }
  // The mask plane is written with every bit set, so the opaque picture remains the right
  // reference.
  own("ilbm 4 planes + mask", encodeIff(w, h, paletteOf(rgb, 16), 4, false, true, true), paletteOf(rgb, 16));
  own("ilbm 24-bit", encodeIff(w, h, rgb, 24, false, true), rgb);
  own("ilbm 24-bit plain", encodeIff(w, h, rgb, 24, false, false), rgb);
  own("iff pbm", encodeIff(w, h, paletteOf(rgb, 200), 8, true, true), paletteOf(rgb, 200));
  own("iff pbm plain", encodeIff(w, h, paletteOf(rgb, 200), 8, true, false), paletteOf(rgb, 200));
  own("bmp rle8", encodeBmp(w, h, paletteOf(rgb, 100), BmpKind::rle8), paletteOf(rgb, 100));
  // Twelve colours fit the 16 values that a 4-bit index can hold.
  own("bmp rle4", encodeBmp(w, h, paletteOf(rgb, 12), BmpKind::rle4), paletteOf(rgb, 12));
  own("bmp 24-bit top-down", encodeBmp(w, h, rgb, BmpKind::rgb24, true), rgb);
  own("bmp 32-bit top-down", encodeBmp(w, h, rgba, BmpKind::rgba32, true), rgba);
  own("bmp 8-bit top-down", encodeBmp(w, h, paletteOf(rgb, 100), BmpKind::pal8, true), paletteOf(rgb, 100));
  own("bmp 1-bit", encodeBmp(w, h, bits, BmpKind::pal1), bits);
  own("pgm 16-bit", encodePnm(w, h, grey, 5, 65535), grey);
  own("ppm 16-bit", encodePnm(w, h, rgb, 6, 65535), rgb);
  own("pam 16-bit rgba", encodePnm(w, h, rgba, 7, 65535, "RGB_ALPHA"), rgba);
  own("pam grey alpha", encodePnm(w, h, grey_a, 7, 255, "GRAYSCALE_ALPHA"), grey_a);
  own("pam black and white", encodePnm(w, h, bits, 7, 1, "BLACKANDWHITE"), bits);
  own("pbm text", encodePnm(w, h, bits, 1), bits);
  own("pbm", encodePnm(w, h, bits, 4), bits);
  own("pgm text", encodePnm(w, h, grey, 2), grey);
  own("ppm text", encodePnm(w, h, rgb, 3), rgb);
  own("ppm maxval 65535 text", encodePnm(w, h, rgb, 3, 65535), rgb);
  for (int type : {9, 10, 11, 1, 2, 3}) {
    // Types 9, 10 and 11 are the run-length forms of 1, 2 and 3, so the remainder by 8 picks the
    // same source for both. The conditional yields a temporary, which the reference keeps alive
    // through the loop body.
    const Bytes& src = type % 8 == 1 ? paletteOf(rgb, 150) : type % 8 == 3 ? grey : rgba;
    for (bool top : {false, true}) {
      own("tga type " + std::to_string(type) + (top ? " top-down" : " bottom-up"), encodeTga(w, h, src, type, top), src);
    }
  }
  for (int ch : {1, 2, 3, 4}) {
    const Bytes& src = ch == 1 ? grey : ch == 2 ? grey_a : ch == 3 ? rgb : rgba;
    for (int bpc : {1, 2}) {
      own("sgi rle " + std::to_string(ch) + "ch " + std::to_string(bpc * 8) + "-bit", encodeSgi(w, h, src, ch, bpc, true), src);
    }
  }
  own("sgi verbatim 16-bit rgba", encodeSgi(w, h, rgba, 4, 2, false), rgba);
  own("qoi", encodeQoi(w, h, rgba), rgba);
  own("pcx 24-bit", encodePcx(w, h, rgb), rgb);
  own("sun raster 24-bit", encodeSunRaster(w, h, rgb), rgb);
  own("xbm", encodeXbm(w, h, bits), bits);
  own("gif interlaced", encodeGif(w, h, {paletteOf(rgb, 64)}, -1, true), paletteOf(rgb, 64));
  own("tiff rgb", encodeTiff(w, h, rgb, false), rgb);
  own("tiff rgba", encodeTiff(w, h, rgba, true), rgba);

  // Without ffmpeg the list is shorter, not an error. Beyond this point ffmpeg is known to run, so
  // later failures throw.
  if (!with_ffmpeg || !ffmpegAvailable()) return out;
  const Bytes png = encodePng(static_cast<int>(w), static_cast<int>(h), rgba);
  const Bytes png_rgb = encodePng(static_cast<int>(w), static_cast<int>(h), rgb);
  // One ffmpeg conversion: the fixture's name, the output file whose extension picks the format,
  // the options, and whether the source is the picture with alpha.
  struct Conv {
    const char* name;
    const char* file;
    const char* args;
    bool alpha;
  };
  // 8-bit samples only: ffmpeg widens 8-bit samples to 16 bits on a scale of 256 rather
  // than 257 (200 becomes 0xC7FE), so its 16-bit files do not come back exactly under the
  // exact scaling; the writers above make the 16-bit fixtures.
  static const Conv kConv[] = {
      {"bmp bgr24", "a.bmp", "-pix_fmt bgr24", false},
      {"bmp bgra", "a.bmp", "-pix_fmt bgra", true},
      {"bmp rgb565", "a.bmp", "-pix_fmt rgb565le", false},
      {"bmp rgb555", "a.bmp", "-pix_fmt rgb555le", false},
      {"bmp pal8", "a.bmp", "-pix_fmt pal8", false},
      {"bmp rgb8", "a.bmp", "-pix_fmt rgb8", false},
      {"bmp gray", "a.bmp", "-pix_fmt gray", false},
      {"bmp monob", "a.bmp", "-pix_fmt monob", false},
      {"tga rle bgr24", "a.tga", "-pix_fmt bgr24", false},
      {"tga rle bgra", "a.tga", "-pix_fmt bgra", true},
      {"tga bgra", "a.tga", "-pix_fmt bgra -rle 0", true},
      {"tga rgb555", "a.tga", "-pix_fmt rgb555le -rle 0", false},
      {"tga gray", "a.tga", "-pix_fmt gray -rle 0", false},
      {"tga rle pal8", "a.tga", "-pix_fmt pal8", false},
      {"pam rgb24", "a.pam", "-pix_fmt rgb24", false},
      {"pam rgba", "a.pam", "-pix_fmt rgba", true},
      {"pam gray", "a.pam", "-pix_fmt gray", false},
      {"pam ya8", "a.pam", "-pix_fmt ya8", true},
      {"pam monob", "a.pam", "-pix_fmt monob", false},
      {"pbm", "a.pbm", "-pix_fmt monow", false},
      {"pgm", "a.pgm", "-pix_fmt gray", false},
      {"ppm", "a.ppm", "-pix_fmt rgb24", false},
      {"pcx rgb24", "a.pcx", "-pix_fmt rgb24", false},
      {"pcx pal8", "a.pcx", "-pix_fmt pal8", false},
      {"pcx gray", "a.pcx", "-pix_fmt gray", false},
      {"pcx rgb4_byte", "a.pcx", "-pix_fmt rgb4_byte", false},
      {"pcx monob", "a.pcx", "-pix_fmt monob", false},
      {"sgi rle rgb24", "a.sgi", "-pix_fmt rgb24", false},
      {"sgi rgb24", "a.sgi", "-pix_fmt rgb24 -rle 0", false},
      {"sgi rle rgba", "a.sgi", "-pix_fmt rgba", true},
      {"sgi gray", "a.sgi", "-pix_fmt gray", false},
      {"sun rle bgr24", "a.sun", "-pix_fmt bgr24", false},
      {"sun bgr24", "a.sun", "-pix_fmt bgr24 -rle 0", false},
      {"sun rle pal8", "a.sun", "-pix_fmt pal8", false},
      {"sun gray", "a.sun", "-pix_fmt gray -rle 0", false},
      {"sun monow", "a.sun", "-pix_fmt monow", false},
      {"xbm", "a.xbm", "-pix_fmt monow", false},
      {"qoi rgba", "a.qoi", "-pix_fmt rgba", true},
      {"qoi rgb24", "a.qoi", "-pix_fmt rgb24", false},
      {"gif pal8", "a.gif", "-pix_fmt pal8", false},
      {"gif rgb8", "a.gif", "-pix_fmt rgb8", false},
      {"gif gray", "a.gif", "-pix_fmt gray", false},
      {"tiff packbits rgb24", "a.tif", "-pix_fmt rgb24", false},
      {"tiff rgba", "a.tif", "-pix_fmt rgba -compression_algo raw", true},
      {"tiff lzw rgb24", "a.tif", "-pix_fmt rgb24 -compression_algo lzw", false},
      {"tiff deflate gray", "a.tif", "-pix_fmt gray -compression_algo deflate", false},
      {"tiff pal8", "a.tif", "-pix_fmt pal8", false},
      {"tiff monob", "a.tif", "-pix_fmt monob", false},
  };
  std::vector<Conversion> conv;
  std::vector<std::string> names;
  for (const Conv& c : kConv) {
    // The number indexes the two PNGs passed below: 0 has alpha, 1 is opaque. Both lists keep the
    // table's order, which lets the last loop use one index for all of them.
    conv.push_back({c.alpha ? 0u : 1u, c.file, c.args});
    names.push_back(c.file);
  }
  auto files = ffmpegConvert({png, png_rgb}, conv);
  if (!files) throw std::runtime_error("ffmpeg could not write the fixtures");
  // The source pixels cannot serve as reference, since conversions such as rgb565 or pal8 change
  // them. Reading the written files back gives what each one really holds.
  auto refs = ffmpegRgba(*files, names);
  if (!refs) throw std::runtime_error("ffmpeg could not read the fixtures");
  for (std::size_t i = 0; i < conv.size(); ++i) {
    // Catches a file that decoded to other dimensions before its pixels are used: 17 x 13 must
    // give 884 bytes.
    if ((*refs)[i].size() != std::size_t{w} * h * 4) throw std::runtime_error(std::string("ffmpeg size of ") + kConv[i].name);
    out.push_back({std::string("ffmpeg ") + kConv[i].name, std::move((*files)[i]), w, h, std::move((*refs)[i]), false});
  }
  return out;
}

}  // namespace testsupport
