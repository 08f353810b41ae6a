// ctest-labels: asan
// Request images decoded within budgets: the guarded entry point's size limit and error
// texts, the size rule before any pixel is decoded, flattening onto white, the budget
// allocator, and PNG, JPEG and WebP files of every colour layout made by the encoders of
// the test tree.
#include "media/image.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

#include "media/jpeg.h"
#include "media/png.h"
#include "runtime/runtime.h"
#include "support/image_enc.h"

namespace {

using testsupport::Bytes;
using testsupport::PngKind;

std::span<const std::uint8_t> span(const Bytes& b) { return b; }

// The guarded entry point: the picture, or the words of its failure.
struct Decoded {
  std::optional<media::png::Image> img;
  Err code = Err::Failed;
  std::string text;
};
Decoded guarded(const Bytes& b) {
  runtime::ErrMsg e;
  auto r = runtime::RealEngine::decodeGuarded(span(b), e);
  Decoded d;
  if (r) {
    d.img = std::move(*r);
  } else {
    d.code = r.error();
    d.text = e.msg;
  }
  return d;
}

// A w x h RGBA picture whose pixel i is (i, 2i, 3i, 255) modulo 256.
Bytes gradient(int w, int h) {
  Bytes px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size() / 4; ++i) {
    px[i * 4 + 0] = static_cast<std::uint8_t>(i);
    px[i * 4 + 1] = static_cast<std::uint8_t>(2 * i);
    px[i * 4 + 2] = static_cast<std::uint8_t>(3 * i);
    px[i * 4 + 3] = 255;
  }
  return px;
}

TEST(ImageDecode, EncodedSizeLimit) {
  Bytes png = testsupport::encodePng(3, 2, gradient(3, 2));
  // Bytes after the end of a PNG are never read, so the file can be padded to any size.
  Bytes at_limit = png;
  at_limit.resize(10485760, 0);
  Decoded ok = guarded(at_limit);
  ASSERT_TRUE(ok.img) << ok.text;
  EXPECT_EQ(ok.img->width, 3u);

  Bytes over = png;
  over.resize(10485761, 0);
  Decoded d = guarded(over);
  EXPECT_FALSE(d.img);
  EXPECT_EQ(d.code, Err::Failed);
  EXPECT_EQ(d.text, "image_too_large: 10485761 bytes");
}

// Every failure of the decoder reaches the client as "image: <name>".
TEST(ImageDecode, FailureTexts) {
  Bytes broken_webp = testsupport::webpHeaderOnly(4, 4);
  broken_webp[20] = 0x00;  // no longer the lossless signature
  Bytes truncated_png = testsupport::encodePng(16, 16, gradient(16, 16));
  truncated_png.resize(truncated_png.size() / 2);
  Bytes zero_png = testsupport::encodePng(2, 2, gradient(2, 2));
  testsupport::patchPngSize(zero_png, 0, 2);
  Bytes big_jpeg = testsupport::encodeJpeg(8, 8, Bytes(8 * 8 * 3, 100));
  testsupport::patchJpegSize(big_jpeg, 10000, 5001);
  Bytes big_png = testsupport::encodePng(2, 2, gradient(2, 2));
  testsupport::patchPngSize(big_png, 10000, 5001);
  // JPEGs cut halfway: the library would fill the missing rows in grey and call it done.
  Bytes jpeg_rgb(64 * 64 * 3);
  for (std::size_t i = 0; i < jpeg_rgb.size(); ++i) jpeg_rgb[i] = static_cast<std::uint8_t>(i * 7 % 251);
  Bytes half_jpeg = testsupport::encodeJpeg(64, 64, jpeg_rgb);
  half_jpeg.resize(half_jpeg.size() / 2);
  Bytes half_progressive = testsupport::encodeJpeg(64, 64, jpeg_rgb, false, true);
  half_progressive.resize(half_progressive.size() / 2);
  Bytes half_closed = half_jpeg;  // cut, then closed with an end-of-image marker
  half_closed.insert(half_closed.end(), {0xFF, 0xD9});
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {"plain text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '\n'}, "image: Unsupported"},
      {"empty", Bytes{}, "image: Unsupported"},
      {"a GIF cut after its size", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "image: InvalidData"},
      {"RIFF/WEBP with a broken body", broken_webp, "image: InvalidData"},
      {"RIFF/WEBP and nothing else", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}, "image: InvalidData"},
      {"truncated PNG", truncated_png, "image: InvalidData"},
      {"PNG of width 0", zero_png, "image: InvalidData"},  // libpng refuses the header itself
      {"PNG of 10000 x 5001", big_png, "image: BadDimensions"},
      {"JPEG of 10000 x 5001", big_jpeg, "image: BadDimensions"},
      {"truncated JPEG", half_jpeg, "image: Truncated"},
      {"truncated progressive JPEG", half_progressive, "image: Truncated"},
      {"truncated JPEG closed with an end marker", half_closed, "image: Truncated"},
      {"WebP of 10000 x 5001", testsupport::webpHeaderOnly(10000, 5001), "image: BadDimensions"},
      // At exactly the pixel limit the header passes, and the missing pixel data fails.
      {"WebP header of 10000 x 5000", testsupport::webpHeaderOnly(10000, 5000), "image: InvalidData"},
  };
  for (const Case& c : cases) {
    Decoded d = guarded(c.bytes);
    EXPECT_FALSE(d.img) << c.name;
    EXPECT_EQ(d.code, Err::Failed) << c.name;
    EXPECT_EQ(d.text, c.text) << c.name;
  }
}

// A JPEG that lacks only its end marker brings every line: it decodes to the same pixels
// as with the marker, baseline, progressive or grey. One cut inside its last scan, however
// near the end, lacks lines and stays Truncated, with or without a marker after the cut.
TEST(ImageDecode, JpegWithoutItsEndMarker) {
  Bytes rgb(64 * 64 * 3), grey(64 * 64);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7 % 251);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i * 13 % 241);
  // The file less its end marker and `cut` more bytes before it, then `tail`.
  auto shortened = [](Bytes b, std::size_t cut, std::initializer_list<std::uint8_t> tail = {}) {
    EXPECT_GE(b.size(), cut + 2);
    EXPECT_EQ(b[b.size() - 2], 0xFF);
    EXPECT_EQ(b[b.size() - 1], 0xD9);
    b.resize(b.size() - 2 - cut);
    b.insert(b.end(), tail);
    return b;
  };
  const std::pair<const char*, Bytes> files[] = {
      {"baseline", testsupport::encodeJpeg(64, 64, rgb)},
      {"progressive", testsupport::encodeJpeg(64, 64, rgb, false, true)},
      {"grey", testsupport::encodeJpeg(64, 64, grey, true)},
  };
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    Decoded whole = guarded(file);
    ASSERT_TRUE(whole.img) << whole.text;
    Decoded open_end = guarded(shortened(file, 0));
    ASSERT_TRUE(open_end.img) << open_end.text;
    EXPECT_EQ(open_end.img->width, 64u);
    EXPECT_EQ(open_end.img->height, 64u);
    EXPECT_EQ(open_end.img->rgb, whole.img->rgb);
    for (std::size_t cut : {1, 8}) {
      EXPECT_EQ(guarded(shortened(file, cut)).text, "image: Truncated") << cut << " bytes cut";
      EXPECT_EQ(guarded(shortened(file, cut, {0xFF, 0xD9})).text, "image: Truncated") << cut << " bytes cut, closed";
    }
  }
}

TEST(ImageDecode, SizeRule) {
  struct Case {
    std::uint64_t w, h;
    bool ok;
  };
  const Case cases[] = {{10000, 5000, true},   {10000, 5001, false}, {50000000, 1, true}, {1, 50000001, false},
                        {0, 5, false},         {5, 0, false},        {1ull << 32, 1ull << 32, false},
                        {UINT64_MAX, 2, false}, {1, 1, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(media::png::checkDims(c.w, c.h).has_value(), c.ok) << c.w << " x " << c.h;
  }
}

TEST(ImageDecode, Flattening) {
  struct Case {
    std::uint8_t r, g, b, a;
    std::uint32_t want;
  };
  const Case cases[] = {
      {12, 34, 56, 0, 0xFFFFFF},     // transparent: white whatever the colour
      {12, 34, 56, 255, 0x0C2238},   // opaque: the colour itself
      {0, 0, 0, 128, 0x7F7F7F},      // black at half alpha
      {100, 100, 100, 200, 0x858585},  // 100 at alpha 200 gives 133
      {255, 0, 0, 1, 0xFFFEFE},
  };
  for (const Case& c : cases) EXPECT_EQ(media::image::flatten(c.r, c.g, c.b, c.a), c.want);

  // The same pixels through each format that keeps alpha.
  Bytes px;
  for (const Case& c : cases) px.insert(px.end(), {c.r, c.g, c.b, c.a});
  const int n = static_cast<int>(std::size(cases));
  for (const auto& [name, file] : {std::pair{"png", testsupport::encodePng(n, 1, px)},
                                   std::pair{"png palette", testsupport::encodePng(n, 1, px, PngKind::palette)},
                                   std::pair{"webp", testsupport::encodeWebp(n, 1, px)}}) {
    Decoded d = guarded(file);
    ASSERT_TRUE(d.img) << name << ": " << d.text;
    ASSERT_EQ(d.img->rgb.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(d.img->rgb[i], cases[i].want) << name << " pixel " << i;
  }
}

// Grey-scale, grey with alpha, palette, RGB and interlaced PNGs give the same words as
// their RGBA equivalent; JPEG and lossy WebP come close to it.
TEST(ImageDecode, FormatsAndLayouts) {
  const int w = 7, h = 5;
  Bytes grey(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < grey.size() / 4; ++i) {
    std::uint8_t v = static_cast<std::uint8_t>(i * 7);
    grey[i * 4] = grey[i * 4 + 1] = grey[i * 4 + 2] = v;
    grey[i * 4 + 3] = static_cast<std::uint8_t>(255 - i);
  }
  Decoded want = guarded(testsupport::encodePng(w, h, grey));
  ASSERT_TRUE(want.img) << want.text;
  EXPECT_EQ(want.img->width, static_cast<std::size_t>(w));
  EXPECT_EQ(want.img->height, static_cast<std::size_t>(h));
  for (PngKind kind : {PngKind::gray_alpha, PngKind::palette}) {
    for (bool interlaced : {false, true}) {
      Decoded d = guarded(testsupport::encodePng(w, h, grey, kind, interlaced));
      ASSERT_TRUE(d.img) << d.text;
      EXPECT_EQ(d.img->rgb, want.img->rgb) << static_cast<int>(kind) << " interlaced " << interlaced;
    }
  }
  // Without alpha: grey, RGB and palette agree with the opaque RGBA picture.
  Bytes opaque = grey;
  for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  Decoded want_opaque = guarded(testsupport::encodePng(w, h, opaque));
  ASSERT_TRUE(want_opaque.img);
  for (PngKind kind : {PngKind::gray, PngKind::rgb, PngKind::palette}) {
    Decoded d = guarded(testsupport::encodePng(w, h, opaque, kind));
    ASSERT_TRUE(d.img) << d.text;
    EXPECT_EQ(d.img->rgb, want_opaque.img->rgb) << static_cast<int>(kind);
  }
  for (std::uint32_t word : want_opaque.img->rgb) EXPECT_EQ(word >> 24, 0u);

  // Lossy formats: the same size and colours within a small distance.
  Bytes rgb, mono;
  for (std::size_t i = 0; i < opaque.size(); i += 4) {
    rgb.insert(rgb.end(), {opaque[i], opaque[i + 1], opaque[i + 2]});
    mono.push_back(opaque[i]);
  }
  auto close = [&](const Decoded& d, int tol, const char* name) {
    ASSERT_TRUE(d.img) << name << ": " << d.text;
    ASSERT_EQ(d.img->width, static_cast<std::size_t>(w)) << name;
    ASSERT_EQ(d.img->height, static_cast<std::size_t>(h)) << name;
    int worst = 0;
    for (std::size_t i = 0; i < d.img->rgb.size(); ++i) {
      for (int sh : {16, 8, 0}) {
        int got = static_cast<int>((d.img->rgb[i] >> sh) & 0xFF);
        int exp = static_cast<int>((want_opaque.img->rgb[i] >> sh) & 0xFF);
        worst = std::max(worst, std::abs(got - exp));
      }
    }
    EXPECT_LE(worst, tol) << name;
  };
  close(guarded(testsupport::encodeJpeg(w, h, rgb)), 40, "jpeg");
  close(guarded(testsupport::encodeJpeg(w, h, rgb, false, true)), 40, "progressive jpeg");
  close(guarded(testsupport::encodeJpeg(w, h, mono, true)), 40, "grey jpeg");
  close(guarded(testsupport::encodeWebp(w, h, opaque, false)), 60, "lossy webp");
}

// Four-ink JPEGs (CMYK, and YCCK as editors save them) decode to the colours the inks
// stand for: inverted inks when the file carries an Adobe marker, plain ones without.
TEST(ImageDecode, CmykJpeg) {
  const int w = 24, h = 16;
  Bytes rgb, plain;  // the picture, and its inks (C, M, Y, K: amount of ink)
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int r = 40 + x * 8, g = 220 - y * 10, b = 90 + x * 3 + y * 4;
      rgb.insert(rgb.end(), {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)});
      const int bright = std::max({r, g, b});
      for (int v : {r, g, b}) plain.push_back(static_cast<std::uint8_t>(255 - (v * 255 + bright / 2) / bright));
      plain.push_back(static_cast<std::uint8_t>(255 - bright));
    }
  }
  Bytes inverted = plain;
  for (auto& v : inverted) v = static_cast<std::uint8_t>(255 - v);
  struct Case {
    const char* name;
    Bytes jpeg;
  };
  const Case cases[] = {
      {"Adobe CMYK", testsupport::encodeCmykJpeg(w, h, inverted, true, false, 100)},
      {"Adobe YCCK", testsupport::encodeCmykJpeg(w, h, inverted, true, true, 100)},
      {"CMYK without a marker", testsupport::encodeCmykJpeg(w, h, plain, false, false, 100)},
  };
  for (const Case& c : cases) {
    Decoded d = guarded(c.jpeg);
    ASSERT_TRUE(d.img) << c.name << ": " << d.text;
    ASSERT_EQ(d.img->width, static_cast<std::size_t>(w)) << c.name;
    ASSERT_EQ(d.img->height, static_cast<std::size_t>(h)) << c.name;
    int worst = 0;
    for (std::size_t i = 0; i < d.img->rgb.size(); ++i) {
      const std::uint32_t word = d.img->rgb[i];
      EXPECT_EQ(word >> 24, 0u) << c.name;
      for (int ch = 0; ch < 3; ++ch) {
        const int got = static_cast<int>((word >> (16 - 8 * ch)) & 0xFF);
        worst = std::max(worst, std::abs(got - static_cast<int>(rgb[i * 3 + ch])));
      }
    }
    EXPECT_LE(worst, 8) << c.name;
  }
}

TEST(ImageDecode, BudgetAllocator) {
  std::pmr::monotonic_buffer_resource arena;
  media::image::LimitAllocator mem(arena, 100);
  void* a = mem.alloc(100);  // reaching the budget exactly is allowed
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(mem.used(), 100u);
  EXPECT_EQ(mem.alloc(1), nullptr);
  EXPECT_TRUE(mem.refused());
  EXPECT_TRUE(mem.resize(a, 40));  // a shrink frees budget
  EXPECT_EQ(mem.used(), 40u);
  EXPECT_FALSE(mem.resize(a, 41));  // growth in place is never possible
  std::memset(a, 7, 40);
  void* b = mem.remap(a, 60);  // moved, contents kept
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(mem.used(), 60u);
  EXPECT_EQ(static_cast<std::uint8_t*>(b)[39], 7);
  EXPECT_EQ(mem.remap(b, 101), nullptr);  // past the budget: refused, b still valid
  EXPECT_EQ(mem.used(), 60u);
  void* c = mem.alloc(40);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(mem.used(), 100u);
  mem.free(b);
  mem.free(c);
  mem.free(nullptr);
  EXPECT_EQ(mem.used(), 0u);

  // A PNG whose pixels do not fit the budget fails with OutOfMemory; everything the
  // library took is given back.
  Bytes png = testsupport::encodePng(64, 64, gradient(64, 64));
  media::image::LimitAllocator small(arena, 64 * 64 * 4);
  auto r = media::png::decodeRgba(small, span(png));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Err::OutOfMemory);
  EXPECT_EQ(small.used(), 0u);
  media::image::LimitAllocator roomy(arena, 1 << 20);
  auto ok = media::png::decodeRgba(roomy, span(png));
  ASSERT_TRUE(ok);
  EXPECT_EQ(roomy.used(), 64u * 64 * 4);  // only the pixels are still live
  roomy.free(ok->px);
  EXPECT_EQ(roomy.used(), 0u);
}

}  // namespace
