#include "media/image.h"

#include <webp/decode.h>

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "media/image/bmp.h"
#include "media/image/farbfeld.h"
#include "media/image/gif.h"
#include "media/image/iff.h"
#include "media/image/pcx.h"
#include "media/image/pnm.h"
#include "media/image/qoi.h"
#include "media/image/sgi.h"
#include "media/image/sunras.h"
#include "media/image/tga.h"
#include "media/image/tiff.h"
#include "media/image/xbm.h"
#include "media/jpeg.h"

namespace media::image {

// ---- the budget allocator ------------------------------------------------------------

namespace {

std::size_t& lengthOf(void* p) { return *reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16); }

}  // namespace

void* LimitAllocator::alloc(std::size_t len) noexcept {
  if (len > budget_ - used_) {
    refused_ = true;
    return nullptr;
  }
  void* base = nullptr;
  try {
    base = child_.allocate(len + kHeader, kHeader);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  void* p = static_cast<char*>(base) + kHeader;
  lengthOf(p) = len;
  used_ += len;
  return p;
}

bool LimitAllocator::resize(void* p, std::size_t new_len) noexcept {
  std::size_t& len = lengthOf(p);
  if (new_len > len) {
    if (new_len - len > budget_ - used_) refused_ = true;
    return false;  // the child cannot grow a block in place
  }
  used_ -= len - new_len;
  len = new_len;
  return true;
}

void* LimitAllocator::remap(void* p, std::size_t new_len) noexcept {
  if (p == nullptr) return alloc(new_len);
  if (resize(p, new_len)) return p;
  const std::size_t old_len = lengthOf(p);
  if (new_len - old_len > budget_ - used_) {
    refused_ = true;
    return nullptr;
  }
  void* q = alloc(new_len);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, old_len);
  free(p);
  return q;
}

Status LimitAllocator::checkCanvas(std::uint64_t width, std::uint64_t height, std::uint64_t px_per_byte) noexcept {
  SizeRefusal why = SizeRefusal::none;
  if (!png::checkDims(width, height)) {
    why = SizeRefusal::rule;
  } else if (px_per_byte != 0 && width * height / px_per_byte > in_bytes_) {  // the rule bounds the product
    why = SizeRefusal::implausible;
  } else if (width * height > max_pixels_) {
    why = SizeRefusal::allowance;
  }
  if (why == SizeRefusal::none) return {};
  if (size_refused_ == SizeRefusal::none) {
    size_refused_ = why;
    refused_w_ = width;
    refused_h_ = height;
  }
  return fail(Err::BadDimensions);
}

void LimitAllocator::free(void* p) noexcept {
  if (p == nullptr) return;
  const std::size_t len = lengthOf(p);
  used_ -= len;
  child_.deallocate(static_cast<char*>(p) - kHeader, len + kHeader, kHeader);
}

// ---- pixels ------------------------------------------------------------------------------

std::uint32_t flatten(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) noexcept {
  const std::uint32_t bg = 255u * (255u - a);
  auto ch = [&](std::uint32_t c) { return (c * a + bg) / 255u; };
  return (ch(r) << 16) | (ch(g) << 8) | ch(b);
}

namespace {

// width x height RGBA pixels as flattened words taken from `gpa`.
Result<png::Image> wordsFromRgba(std::pmr::memory_resource& gpa, std::size_t width, std::size_t height,
                                 const std::uint8_t* px) noexcept {
  try {
    png::Image img{width, height, std::pmr::vector<std::uint32_t>(&gpa)};
    img.rgb.resize(width * height);
    for (std::size_t i = 0; i < width * height; ++i, px += 4) img.rgb[i] = flatten(px[0], px[1], px[2], px[3]);
    return img;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace

// ---- formats -----------------------------------------------------------------------------

bool isWebp(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
         std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
}

Result<png::Image> decodeWebp(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> bytes) noexcept {
  Limits limits;
  return decodeWebp(gpa, bytes, limits);
}

Result<png::Image> decodeWebp(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> bytes,
                              Limits& limits) noexcept {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h) || w < 0 || h < 0) return fail(Err::InvalidData);
  // The header alone decides an oversized picture: no pixel is decoded for it. Lossless
  // WebP repeats whole rows by back-references, so the encoded size bounds nothing here.
  LimitAllocator check(gpa, 0);
  check.setInput(bytes.size(), 0, limits.max_pixels);
  if (auto st = check.checkCanvas(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)); !st) {
    limits.refused = check.sizeRefusal();
    limits.width = check.refusedWidth();
    limits.height = check.refusedHeight();
    return fail(st.error());
  }
  std::uint8_t* px = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
  if (px == nullptr) return fail(Err::InvalidData);
  auto img = wordsFromRgba(gpa, static_cast<std::size_t>(w), static_cast<std::size_t>(h), px);
  WebPFree(px);
  return img;
}

namespace {

std::atomic<std::size_t> g_budget{kDecodeBudget};

using Decoder = Result<Rgba> (*)(LimitAllocator&, std::span<const std::uint8_t>) noexcept;
using Test = bool (*)(std::span<const std::uint8_t>) noexcept;

struct Format {
  Test test;
  Decoder decoder;
  // The most pixels one encoded byte of a well-formed file can give, with room to spare
  // (the whole file's size is counted, headers included); 0 where the format's coding
  // bounds nothing (a fax-coded TIFF repeats a blank row in one bit).
  std::uint64_t px_per_byte;
};

// The detection order: magic bytes first, then the text headers, TGA last. The ratios:
// PNG: deflate expands at most 1032:1, eight 1-bit pixels a byte. JPEG (Huffman): every
// 8x8 block takes at least one bit even in a progressive file (arithmetic coding is
// checked without a ratio in its decoder). GIF: a full 12-bit code table gives at most
// 4096 indices per 1.5 bytes. BMP: run-length packets with skips (its decoder holds
// uncompressed rows to 8 pixels a byte). QOI: one byte runs 62 pixels. farbfeld: 8 bytes
// a pixel. IFF, Sun raster and PCX: a two- or three-byte run of one-bit planes. SGI: every
// row may point at one shared run list (8 table bytes a row, 65535 wide). Netpbm and
// XBM: at most 8 pixels a byte. TGA: a run packet of 128 one-byte pixels.
constexpr Format kFormats[] = {
    {png::isPng, png::decodeRgba, 8256},
    {jpeg::isJpeg, jpeg::decodeRgba, 4096},
    {gif::isGif, gif::decodeRgba, 4096},
    {tiff::isTiff, tiff::decodeRgba, 0},
    {bmp::isBmp, bmp::decodeRgba, 4096},
    {qoi::isQoi, qoi::decodeRgba, 64},
    {farbfeld::isFarbfeld, farbfeld::decodeRgba, 1},
    {iff::isIff, iff::decodeRgba, 1024},
    {sunras::isSunRaster, sunras::decodeRgba, 1024},
    {sgi::isSgi, sgi::decodeRgba, 8192},
    {pcx::isPcx, pcx::decodeRgba, 512},
    {pnm::isPnm, pnm::decodeRgba, 16},
    {xbm::isXbm, xbm::decodeRgba, 8},
    {tga::isTga, tga::decodeRgba, 128},
};

}  // namespace

std::size_t decodeBudget() noexcept { return g_budget.load(std::memory_order_relaxed); }
std::size_t setDecodeBudget(std::size_t budget) noexcept { return g_budget.exchange(budget); }

Result<png::Image> decode(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> bytes) noexcept {
  Limits limits;
  return decode(gpa, bytes, limits);
}

Result<png::Image> decode(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> bytes,
                          Limits& limits) noexcept {
  if (isWebp(bytes)) return decodeWebp(gpa, bytes, limits);
  LimitAllocator mem(gpa, decodeBudget());
  Result<Rgba> px = fail(Err::Unsupported);
  for (const Format& f : kFormats) {
    if (f.test(bytes)) {
      mem.setInput(bytes.size(), f.px_per_byte, limits.max_pixels);
      px = f.decoder(mem, bytes);
      break;
    }
  }
  limits.refused = mem.sizeRefusal();
  limits.width = mem.refusedWidth();
  limits.height = mem.refusedHeight();
  if (!px) return fail(mem.refused() ? Err::OutOfMemory : px.error());
  auto img = wordsFromRgba(gpa, px->width, px->height, px->px);
  mem.free(px->px);
  return img;
}

}  // namespace media::image
