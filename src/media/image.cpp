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
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h) || w < 0 || h < 0) return fail(Err::InvalidData);
  // The header alone decides an oversized picture: no pixel is decoded for it.
  if (auto st = png::checkDims(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)); !st) {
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

// The detection order: magic bytes first, then the text headers, TGA last.
constexpr std::pair<Test, Decoder> kFormats[] = {
    {png::isPng, png::decodeRgba},           {jpeg::isJpeg, jpeg::decodeRgba},
    {gif::isGif, gif::decodeRgba},           {tiff::isTiff, tiff::decodeRgba},
    {bmp::isBmp, bmp::decodeRgba},           {qoi::isQoi, qoi::decodeRgba},
    {farbfeld::isFarbfeld, farbfeld::decodeRgba}, {iff::isIff, iff::decodeRgba},
    {sunras::isSunRaster, sunras::decodeRgba}, {sgi::isSgi, sgi::decodeRgba},
    {pcx::isPcx, pcx::decodeRgba},           {pnm::isPnm, pnm::decodeRgba},
    {xbm::isXbm, xbm::decodeRgba},           {tga::isTga, tga::decodeRgba},
};

}  // namespace

std::size_t decodeBudget() noexcept { return g_budget.load(std::memory_order_relaxed); }
std::size_t setDecodeBudget(std::size_t budget) noexcept { return g_budget.exchange(budget); }

Result<png::Image> decode(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> bytes) noexcept {
  if (isWebp(bytes)) return decodeWebp(gpa, bytes);
  LimitAllocator mem(gpa, decodeBudget());
  Result<Rgba> px = fail(Err::Unsupported);
  for (const auto& [test, decoder] : kFormats) {
    if (test(bytes)) {
      px = decoder(mem, bytes);
      break;
    }
  }
  if (!px) return fail(mem.refused() ? Err::OutOfMemory : px.error());
  auto img = wordsFromRgba(gpa, px->width, px->height, px->px);
  mem.free(px->px);
  return img;
}

}  // namespace media::image
