#include "media/image/sgi.h"

#include "media/image/pixels.h"

namespace media::image::sgi {

namespace {

constexpr std::size_t kHeader = 512;

// One run-length coded line of `n` samples of `bpc` bytes: a count unit (low 7 bits the
// count, 0 ends the line early; top bit set: that many literal samples follow, else one sample
// repeated), all within bytes [at, end) of the file.
Status unpackLine(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t bpc, std::uint16_t* out,
                  std::size_t n) {
  if (at > bytes.size()) return fail(Err::InvalidData);
  Cursor c(bytes, at);
  auto unit = [&](std::uint32_t& v) {
    if (bpc == 2) return c.u16be(v);
    std::uint8_t b = 0;
    const bool ok = c.u8(b);
    v = b;
    return ok;
  };
  std::size_t i = 0;
  while (i < n) {  // a full line may end without the 0 count
    std::uint32_t k;
    if (!unit(k)) return fail(Err::InvalidData);
    const std::size_t count = k & 0x7F;
    if (count == 0) break;
    if (count > n - i) return fail(Err::InvalidData);
    if (k & 0x80) {
      for (std::size_t j = 0; j < count; ++j) {
        std::uint32_t v;
        if (!unit(v)) return fail(Err::InvalidData);
        out[i++] = static_cast<std::uint16_t>(v);
      }
    } else {
      std::uint32_t v;
      if (!unit(v)) return fail(Err::InvalidData);
      for (std::size_t j = 0; j < count; ++j) out[i++] = static_cast<std::uint16_t>(v);
    }
  }
  if (i != n) return fail(Err::InvalidData);
  return {};
}

}  // namespace

bool isSgi(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= 2 && bytes[0] == 0x01 && bytes[1] == 0xDA;
}

Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept {
  Cursor c(bytes, 2);
  std::uint8_t storage, bpc;
  std::uint32_t dim, xsize, ysize, zsize;
  if (!c.u8(storage) || !c.u8(bpc) || !c.u16be(dim) || !c.u16be(xsize) || !c.u16be(ysize) || !c.u16be(zsize)) {
    return fail(Err::InvalidData);
  }
  if (storage > 1 || (bpc != 1 && bpc != 2) || dim < 1 || dim > 3) return fail(Err::InvalidData);
  if (dim == 1) ysize = 1;
  if (dim < 3) zsize = 1;
  if (zsize < 1 || zsize > 4) return fail(Err::Unsupported);
  auto cv = Canvas::make(mem, xsize, ysize);
  if (!cv) return fail(cv.error());
  const std::size_t w = cv->width(), h = cv->height();
  auto line = Block::make(mem, w * sizeof(std::uint16_t));
  if (!line) return fail(line.error());
  auto* samples = reinterpret_cast<std::uint16_t*>(line->data());

  // Channels are stored one after another, each bottom line first; the picture is filled
  // one channel at a time, then grey is copied into green and blue.
  const std::size_t tables = std::size_t{h} * zsize;  // RLE offsets, then lengths
  for (std::size_t z = 0; z < zsize; ++z) {
    const std::size_t dst = zsize <= 2 ? (z == 0 ? 0 : 3) : z;
    for (std::size_t line_no = 0; line_no < h; ++line_no) {
      if (storage == 0) {
        Cursor v(bytes, kHeader + (z * h + line_no) * w * bpc);
        const std::uint8_t* p = v.take(w * bpc);
        if (p == nullptr) return fail(Err::InvalidData);
        for (std::size_t x = 0; x < w; ++x) {
          samples[x] = bpc == 1 ? p[x] : static_cast<std::uint16_t>((p[2 * x] << 8) | p[2 * x + 1]);
        }
      } else {
        Cursor t(bytes, kHeader + (z * h + line_no) * 4);
        std::uint32_t at;
        if (kHeader + tables * 8 > bytes.size() || !t.u32be(at)) return fail(Err::InvalidData);
        if (auto st = unpackLine(bytes, at, bpc, samples, w); !st) return fail(st.error());
      }
      std::uint8_t* d = cv->row(h - 1 - line_no);
      for (std::size_t x = 0; x < w; ++x) {
        d[x * 4 + dst] = bpc == 1 ? static_cast<std::uint8_t>(samples[x]) : from16(samples[x]);
      }
    }
  }
  for (std::size_t y = 0; y < h; ++y) {
    std::uint8_t* d = cv->row(y);
    for (std::size_t x = 0; x < w; ++x, d += 4) {
      if (zsize <= 2) d[1] = d[2] = d[0];
      if (zsize == 1 || zsize == 3) d[3] = 255;
    }
  }
  return cv->release();
}

}  // namespace media::image::sgi
