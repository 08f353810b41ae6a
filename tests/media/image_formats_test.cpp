// ctest-labels: asan
// The formats beyond PNG, JPEG and WebP: files written by ffmpeg must decode to ffmpeg's
// own decode, files of the test writers to their PNG twin; alpha flattens onto white;
// animated GIFs give their first frame; headers that announce too many pixels stop
// before the pixels, cut bodies fail, a lowered budget refuses, and every file cut short
// gives an error.
#include <gtest/gtest.h>

#include <memory_resource>
#include <new>
#include <string>

#include "media/image.h"
#include "runtime/runtime.h"
#include "support/image_enc.h"
#include "support/image_fixtures.h"
#include "support/image_formats.h"

namespace {

using testsupport::BmpKind;
using testsupport::Bytes;

constexpr std::uint32_t kW = 37, kH = 23;

const std::vector<testsupport::Fixture>& fixtures() {
  static const auto all = testsupport::formatFixtures(kW, kH, true);
  return all;
}

std::vector<std::uint32_t> flattened(const Bytes& rgba) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out.push_back(media::image::flatten(rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]));
  }
  return out;
}

std::vector<std::uint32_t> words(const media::png::Image& img) { return {img.rgb.begin(), img.rgb.end()}; }

Result<media::png::Image> decode(const Bytes& b) { return media::image::decode(*std::pmr::new_delete_resource(), b); }

std::string guardedText(const Bytes& b) {
  runtime::ErrMsg e;
  auto r = runtime::RealEngine::decodeGuarded(b, e);
  return r ? std::string("decoded") : e.msg;
}

TEST(ImageFormats, FixturesMatchTheirReference) {
  ASSERT_TRUE(testsupport::ffmpegAvailable()) << "ffmpeg is needed for the reference decodes";
  std::size_t from_ffmpeg = 0;
  for (const auto& f : fixtures()) {
    auto got = decode(f.bytes);
    ASSERT_TRUE(got) << f.name << ": " << errName(got.error());
    ASSERT_EQ(got->width, f.width) << f.name;
    ASSERT_EQ(got->height, f.height) << f.name;
    std::vector<std::uint32_t> want;
    if (f.png_twin) {
      auto twin = decode(testsupport::encodePng(static_cast<int>(f.width), static_cast<int>(f.height), f.ref));
      ASSERT_TRUE(twin) << f.name;
      want.assign(twin->rgb.begin(), twin->rgb.end());
    } else {
      want = flattened(f.ref);
      ++from_ffmpeg;
    }
    std::size_t wrong = 0, first = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (got->rgb[i] != want[i] && wrong++ == 0) first = i;
    }
    EXPECT_EQ(wrong, 0u) << f.name << ": first at pixel " << first << " got " << std::hex << got->rgb[first]
                         << " want " << want[first];
  }
  EXPECT_GE(from_ffmpeg, 40u);
}

// The alpha cases of the flattening rule through each format that carries alpha.
TEST(ImageFormats, AlphaFlattensOntoWhite) {
  struct Px {
    std::uint8_t r, g, b, a;
    std::uint32_t want;
  };
  const Px px[] = {{12, 34, 56, 0, 0xFFFFFF}, {12, 34, 56, 255, 0x0C2238}, {0, 0, 0, 128, 0x7F7F7F},
                   {100, 100, 100, 200, 0x858585}};
  Bytes rgba;
  for (const Px& p : px) rgba.insert(rgba.end(), {p.r, p.g, p.b, p.a});
  const std::uint32_t n = static_cast<std::uint32_t>(std::size(px));
  const std::pair<const char*, Bytes> files[] = {
      {"tga", testsupport::encodeTga(n, 1, rgba, 2)},
      {"tga rle", testsupport::encodeTga(n, 1, rgba, 10)},
      {"pam", testsupport::encodePnm(n, 1, rgba, 7, 255, "RGB_ALPHA")},
      {"qoi", testsupport::encodeQoi(n, 1, rgba)},
      {"farbfeld", testsupport::encodeFarbfeld(n, 1, rgba)},
      {"sgi", testsupport::encodeSgi(n, 1, rgba, 4, 1, true)},
      {"bmp", testsupport::encodeBmp(n, 1, rgba, BmpKind::rgba32)},
      {"tiff", testsupport::encodeTiff(n, 1, rgba, true)},
  };
  for (const auto& [name, file] : files) {
    auto got = decode(file);
    ASSERT_TRUE(got) << name << ": " << errName(got.error());
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(got->rgb[i], px[i].want) << name << " pixel " << i;
  }
}

TEST(ImageFormats, GifFirstFrameAndTransparency) {
  const std::uint32_t w = 6, h = 4;
  auto frame = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Bytes f;
    for (std::uint32_t i = 0; i < w * h; ++i) f.insert(f.end(), {r, g, b, 255});
    return f;
  };
  Bytes first = frame(10, 20, 30);
  first[4 * 5] = 200;  // one pixel of another colour (colour map index 1)
  const std::vector<Bytes> frames = {first, frame(200, 0, 0), frame(0, 200, 0)};
  auto got = decode(testsupport::encodeGif(w, h, frames));
  ASSERT_TRUE(got) << errName(got.error());
  EXPECT_EQ(words(*got), flattened(first));

  // Index 1 transparent: that pixel becomes white, the others keep their colour.
  const auto colours = testsupport::gifColours(frames);
  ASSERT_EQ(colours[1], 0xC8141EFFu);
  auto clear = decode(testsupport::encodeGif(w, h, frames, 1, true));
  ASSERT_TRUE(clear) << errName(clear.error());
  std::vector<std::uint32_t> want = flattened(first);
  want[5] = 0xFFFFFF;
  EXPECT_EQ(words(*clear), want);
}

// A memory resource that counts the most bytes live at once.
class Counting : public std::pmr::memory_resource {
 public:
  std::size_t peak = 0;

 private:
  std::size_t live_ = 0;
  void* do_allocate(std::size_t n, std::size_t a) override {
    void* p = std::pmr::new_delete_resource()->allocate(n, a);
    live_ += n;
    peak = std::max(peak, live_);
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t a) override {
    live_ -= n;
    std::pmr::new_delete_resource()->deallocate(p, n, a);
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

// One writer per format, called with the size to announce and the pixels to store.
using Writer = Bytes (*)(std::uint32_t, std::uint32_t, const Bytes&);
struct Format {
  const char* name;
  Writer write;
};
const Format kFormats[] = {
    {"bmp", [](std::uint32_t w, std::uint32_t h, const Bytes& p) { return testsupport::encodeBmp(w, h, p, BmpKind::rgb24); }},
    {"bmp rle8", [](std::uint32_t w, std::uint32_t h, const Bytes& p) { return testsupport::encodeBmp(w, h, p, BmpKind::rle8); }},
    {"tga", [](std::uint32_t w, std::uint32_t h, const Bytes& p) { return testsupport::encodeTga(w, h, p, 2); }},
    {"tga rle", [](std::uint32_t w, std::uint32_t h, const Bytes& p) { return testsupport::encodeTga(w, h, p, 10); }},
    {"pbm text", [](std::uint32_t w, std::uint32_t h, const Bytes& p) { return testsupport::encodePnm(w, h, p, 1); }},
    {"pgm", [](std::uint32_t w, std::uint32_t h, const Bytes& p) { return testsupport::encodePnm(w, h, p, 5); }},
    {"ppm 16-bit", [](std::uint32_t w, std::uint32_t h, const Bytes& p) { return testsupport::encodePnm(w, h, p, 6, 65535); }},
    {"pam", [](std::uint32_t w, std::uint32_t h, const Bytes& p) { return testsupport::encodePnm(w, h, p, 7, 255, "RGB_ALPHA"); }},
    {"farbfeld", testsupport::encodeFarbfeld},
    {"qoi", testsupport::encodeQoi},
    {"pcx", testsupport::encodePcx},
    {"sun raster", testsupport::encodeSunRaster},
    {"sgi", [](std::uint32_t w, std::uint32_t h, const Bytes& p) { return testsupport::encodeSgi(w, h, p, 3, 1, false); }},
    {"sgi rle", [](std::uint32_t w, std::uint32_t h, const Bytes& p) { return testsupport::encodeSgi(w, h, p, 3, 1, true); }},
    {"xbm", testsupport::encodeXbm},
    {"ilbm", [](std::uint32_t w, std::uint32_t h, const Bytes& p) { return testsupport::encodeIff(w, h, p, 24, false, true); }},
    {"iff pbm", [](std::uint32_t w, std::uint32_t h, const Bytes& p) { return testsupport::encodeIff(w, h, p, 8, true, false); }},
    {"gif", [](std::uint32_t w, std::uint32_t h, const Bytes& p) { return testsupport::encodeGif(2, 2, {p}, -1, false, w, h); }},
    {"tiff", [](std::uint32_t w, std::uint32_t h, const Bytes& p) { return testsupport::encodeTiff(w, h, p, false); }},
};

TEST(ImageFormats, Bombs) {
  // Two lines' worth of a 10000-pixel-wide picture (one colour, so every colour map fits).
  Bytes lines(10000 * 2 * 4, 0);
  for (std::size_t i = 3; i < lines.size(); i += 4) lines[i] = 255;
  const Bytes four(2 * 2 * 4, 255);
  for (const Format& f : kFormats) {
    Counting counted;
    auto r = media::image::decode(counted, f.write(10000, 5001, f.name == std::string("gif") ? four : lines));
    ASSERT_FALSE(r) << f.name;
    EXPECT_EQ(r.error(), Err::BadDimensions) << f.name;
    EXPECT_LT(counted.peak, std::size_t{1} << 20) << f.name;

    // Exactly at the pixel limit the size rule passes; two lines of body cannot fill the
    // picture, so it is refused for its bytes before the canvas is allocated (a fax-coded
    // TIFF can repeat a row in one bit, so there the missing body fails).
    Counting at_limit;
    media::image::Limits limits;
    auto cut = media::image::decode(at_limit, f.write(10000, 5000, f.name == std::string("gif") ? four : lines),
                                    limits);
    ASSERT_FALSE(cut) << f.name;
    if (f.name == std::string("tiff")) {
      EXPECT_EQ(cut.error(), Err::InvalidData) << f.name;
    } else {
      EXPECT_EQ(cut.error(), Err::BadDimensions) << f.name;
      EXPECT_EQ(limits.refused, media::image::SizeRefusal::implausible) << f.name;
      EXPECT_LT(at_limit.peak, std::size_t{1} << 20) << f.name;
    }
  }

  // With the budget lowered, a picture whose pixels need more is refused.
  const std::size_t saved = media::image::setDecodeBudget(64 * 64 * 4);
  Bytes px = testsupport::fixturePixels(100, 100, false);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] &= 0xC0;  // few enough colours for every colour map
  for (const Format& f : kFormats) {
    EXPECT_EQ(guardedText(f.name == std::string("gif") ? testsupport::encodeGif(100, 100, {px}) : f.write(100, 100, px)),
              "image: OutOfMemory")
        << f.name;
  }
  media::image::setDecodeBudget(saved);
  EXPECT_EQ(guardedText(testsupport::encodeTga(100, 100, px, 2)), "decoded");
}

TEST(ImageFormats, CutFilesFail) {
  for (const auto& f : fixtures()) {
    for (std::size_t k = 0; k < 10; ++k) {
      const std::size_t len = f.bytes.size() * k / 10;
      Bytes cut(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(len));
      auto r = decode(cut);
      EXPECT_FALSE(r) << f.name << " cut to " << len << " of " << f.bytes.size();
    }
  }
}

// XBM bits come in bytes, or in 16-bit words in the old form; a name that merely
// contains "short" does not make words.
TEST(ImageFormats, XbmUnits) {
  struct Case {
    const char* text;
    std::vector<std::size_t> black;
  };
  const Case cases[] = {
      {"#define w_width 20\n#define w_height 1\nstatic short w_bits[] = {0x0001, 0x0008};", {0, 19}},
      {"#define short_width 20\n#define short_height 1\nstatic char short_bits[] = {0x01, 0x01, 0x08};", {0, 8, 19}},
  };
  for (const Case& c : cases) {
    const std::string t = c.text;
    auto got = decode(Bytes(t.begin(), t.end()));
    ASSERT_TRUE(got) << c.text;
    std::vector<std::uint32_t> want(20, 0xFFFFFF);
    for (std::size_t i : c.black) want[i] = 0;
    EXPECT_EQ(words(*got), want) << c.text;
  }
}

TEST(ImageFormats, DetectionAndUnknownBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    Err want;
  };
  auto str = [](std::string s) { return Bytes(s.begin(), s.end()); };
  const Case cases[] = {
      {"plain text", str("hello world!\n"), Err::Unsupported},
      {"P8 is no Netpbm kind", str("P8\n1 1\n255\n\x01"), Err::Unsupported},
      {"PAM of an unknown tuple type", str("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\nabc"),
       Err::Unsupported},
      {"PNM of width 0", str("P5 0 4 255\n"), Err::BadDimensions},
      {"a #define that is not XBM", str("#define answer 42\n"), Err::Unsupported},
      {"GIF header only", str("GIF89a"), Err::InvalidData},
      {"TIFF header only", Bytes{'I', 'I', 42, 0}, Err::InvalidData},
      {"XBM of 16-bit words, one line short", str("#define w_width 20\n#define w_height 2\nstatic short w_bits[] = {0x1, 0xffff, 0x3};"),
       Err::InvalidData},
      {"QOI of 3 x 0", testsupport::encodeQoi(3, 0, {}), Err::BadDimensions},
  };
  for (const Case& c : cases) {
    auto r = decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << errName(r.error());
  }
}

}  // namespace
