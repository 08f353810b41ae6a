#include "media/image/iff.h"

#include <array>
#include <cstring>

#include "media/image/pixels.h"

namespace media::image::iff {

namespace {

constexpr std::uint32_t kHam = 0x800, kHalfBright = 0x80;

struct Bmhd {
  std::uint32_t width = 0, height = 0;
  std::uint8_t planes = 0, masking = 0, compression = 0;
};

// One ByteRun1 packet: a signed count n, then n + 1 literal bytes (n >= 0) or one byte
// repeated 1 - n times (n < 0; -128 does nothing).
bool nextPacket(Cursor& c, Packet& p) {
  std::uint8_t b;
  if (!c.u8(b)) return false;
  const auto k = static_cast<std::int8_t>(b);
  p.literal = k >= 0;
  if (k == -128) {
    p.count = 0;
    return true;
  }
  if (p.literal) {
    p.count = k + 1u;
    return true;
  }
  p.count = 1u - k;
  return c.u8(p.value);
}

// Eight bytes as a matrix of bits (byte r, bit c) turned over its diagonal, so that bit c
// of byte r becomes bit r of byte c.
std::uint64_t transpose8(std::uint64_t x) {
  std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  return x;
}

}  // namespace

bool isIff(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= 12 && std::memcmp(bytes.data(), "FORM", 4) == 0 &&
         (std::memcmp(bytes.data() + 8, "ILBM", 4) == 0 || std::memcmp(bytes.data() + 8, "PBM ", 4) == 0);
}

Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept {
  if (!isIff(bytes)) return fail(Err::InvalidData);
  const bool chunky = bytes[8] == 'P';
  // The chunks of the form: BMHD, CMAP and CAMG before BODY; others are skipped.
  Cursor c(bytes, 12);
  Bmhd hd;
  bool have_hd = false;
  std::array<std::array<std::uint8_t, 3>, 256> pal{};
  std::size_t colours = 0;
  std::uint32_t camg = 0;
  std::span<const std::uint8_t> body;
  for (;;) {
    const std::uint8_t* id = c.take(4);
    std::uint32_t len;
    if (id == nullptr || !c.u32be(len)) return fail(Err::InvalidData);
    const std::uint8_t* data = c.take(len);
    if (data == nullptr) {
      if (std::memcmp(id, "BODY", 4) != 0) return fail(Err::InvalidData);
      data = bytes.data() + c.pos();  // a cut body: decoding stops where the bytes do
      len = static_cast<std::uint32_t>(c.left());
    }
    if (std::memcmp(id, "BMHD", 4) == 0) {
      Cursor h({data, len});
      std::uint32_t skip;
      if (!h.u16be(hd.width) || !h.u16be(hd.height) || !h.u32be(skip) || !h.u8(hd.planes) || !h.u8(hd.masking) ||
          !h.u8(hd.compression)) {
        return fail(Err::InvalidData);
      }
      have_hd = true;
    } else if (std::memcmp(id, "CMAP", 4) == 0) {
      colours = std::min<std::size_t>(len / 3, 256);
      for (std::size_t i = 0; i < colours; ++i) pal[i] = {data[i * 3], data[i * 3 + 1], data[i * 3 + 2]};
    } else if (std::memcmp(id, "CAMG", 4) == 0) {
      Cursor h({data, len});
      if (!h.u32be(camg)) return fail(Err::InvalidData);
    } else if (std::memcmp(id, "BODY", 4) == 0) {
      body = {data, len};
      break;
    }
    if ((len & 1) != 0) c.skip(1);  // chunks are padded to even lengths
  }
  if (!have_hd) return fail(Err::InvalidData);
  if ((camg & kHam) != 0 || hd.compression > 1) return fail(Err::Unsupported);
  const bool truecolour = !chunky && hd.planes == 24;
  if (chunky ? hd.planes != 8 : (hd.planes == 0 || (hd.planes > 8 && !truecolour))) return fail(Err::Unsupported);
  if (!truecolour) {
    if (colours == 0) {  // no colour map: grey levels
      const std::uint32_t top = (1u << hd.planes) - 1;
      for (std::uint32_t i = 0; i <= top; ++i) {
        const auto g = scaleTo8(i, top);
        pal[i] = {g, g, g};
      }
    } else if ((camg & kHalfBright) != 0 && hd.planes == 6) {  // the upper 32 colours at half brightness
      for (std::size_t i = 0; i < 32; ++i) {
        pal[32 + i] = {std::uint8_t(pal[i][0] >> 1), std::uint8_t(pal[i][1] >> 1), std::uint8_t(pal[i][2] >> 1)};
      }
    }
  }

  auto cv = Canvas::make(mem, hd.width, hd.height);
  if (!cv) return fail(cv.error());
  const std::size_t w = cv->width();
  // A line: chunky bytes padded to even, or one word-aligned row per plane (then the
  // mask plane, skipped).
  const std::size_t plane_bytes = chunky ? (w + 1) / 2 * 2 : (w + 15) / 16 * 2;
  const std::size_t stored = chunky ? 1 : hd.planes + (hd.masking == 1 ? 1u : 0u);
  auto line = Block::make(mem, plane_bytes * stored);
  if (!line) return fail(line.error());
  Cursor bc(body);
  Unpacker runs(bc, hd.compression == 1, nextPacket);
  for (std::size_t y = 0; y < cv->height(); ++y) {
    if (!runs.read(line->data(), line->size())) return fail(Err::InvalidData);
    const std::uint8_t* s = line->data();
    std::uint8_t* d = cv->row(y);
    if (chunky) {
      for (std::size_t x = 0; x < w; ++x, d += 4) {
        const auto& e = pal[s[x]];
        put(d, e[0], e[1], e[2]);
      }
      continue;
    }
    // Planar: eight pixels at a time. The column's bytes of eight planes, turned over as
    // a bit matrix, give the eight pixels' values (pixel k in byte 7 - k); 24 planes are
    // three such groups, red, green and blue.
    const std::size_t groups = truecolour ? 3 : 1;
    for (std::size_t xb = 0; xb * 8 < w; ++xb) {
      std::uint64_t v[3] = {};
      for (std::size_t g = 0; g < groups; ++g) {
        std::uint64_t x = 0;
        for (std::size_t p = 0; p < 8 && g * 8 + p < hd.planes; ++p) {
          x |= std::uint64_t{s[(g * 8 + p) * plane_bytes + xb]} << (8 * p);
        }
        v[g] = transpose8(x);
      }
      const std::size_t n = std::min<std::size_t>(8, w - xb * 8);
      for (std::size_t k = 0; k < n; ++k, d += 4) {
        const int sh = 8 * (7 - static_cast<int>(k));
        const auto c0 = static_cast<std::uint8_t>(v[0] >> sh);
        if (truecolour) {
          put(d, c0, static_cast<std::uint8_t>(v[1] >> sh), static_cast<std::uint8_t>(v[2] >> sh));
        } else {
          const auto& e = pal[c0];
          put(d, e[0], e[1], e[2]);
        }
      }
    }
  }
  return cv->release();
}

}  // namespace media::image::iff
