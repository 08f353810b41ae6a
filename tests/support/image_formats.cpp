/*
 * Writes Farbfeld, IFF, BMP, TGA and Netpbm files byte by byte from R, G, B, A pixels. Each writer
 * takes from rowsGiven the number of rows to store, but puts the full height in the header, so a
 * lower count makes a file with fewer lines than it announces. Paletted variants first turn the
 * pixels into indices and a colour list with indexColours. The writers then rearrange samples into
 * the format's own order and append them, and those formats that record sizes or offsets get them
 * from buffers built beforehand.
 */
#include "support/image_formats.h"

#include <algorithm>
#include <string>

#include "support/image_formats_util.h"

namespace testsupport {

using namespace imgfmt;

Bytes encodeFarbfeld(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  Bytes o;
  text(o, "farbfeld");
  be32(o, width);
  be32(o, height);
  const std::size_t n = std::size_t{rowsGiven(width, height, rgba)} * width * 4;
  // Multiplying by 257 repeats the byte in both halves, so 0 and 255 reach 0 and 65535 exactly and
  // 200 becomes 0xC8C8.
  for (std::size_t i = 0; i < n; ++i) be16(o, rgba[i] * 257u);
  return o;
}

Bytes encodeIff(std::uint32_t width, std::uint32_t height, const Bytes& rgba, int planes, bool chunky, bool compressed,
                bool mask_plane) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  // Cut to the rows that will be stored, so the colour list is built from those pixels alone.
  Bytes given(rgba.begin(), rgba.begin() + std::size_t{rows} * width * 4);
  const bool truecolour = !chunky && planes == 24;
  Indexed ix;
  if (!truecolour) ix = indexColours(given, chunky ? 256 : std::size_t{1} << planes);
  Bytes chunks;
  // Appends one chunk, so the order of the calls is the order in the file. An odd length gets a
  // zero byte that the length field leaves out, which keeps the next chunk on an even offset.
  auto chunk = [&](const char* id, const Bytes& data) {
    text(chunks, id);
    be32(chunks, static_cast<std::uint32_t>(data.size()));
    chunks.insert(chunks.end(), data.begin(), data.end());
    if (data.size() & 1) chunks.push_back(0);
  };
  Bytes bmhd;
  // The header fields in order: size, origin, plane count, masking, compression, a filler byte,
  // transparent colour, pixel aspect and page size. Sizes have 16 bits here.
  be16(bmhd, width);
  be16(bmhd, height);
  be32(bmhd, 0);
  bmhd.insert(bmhd.end(), {std::uint8_t(chunky ? 8 : planes), std::uint8_t(mask_plane ? 1 : 0),
                           std::uint8_t(compressed ? 1 : 0), 0});
  be16(bmhd, 0);
  bmhd.insert(bmhd.end(), {10, 11});
  be16(bmhd, width);
  be16(bmhd, height);
  chunk("BMHD", bmhd);
  if (!truecolour) {
    Bytes cmap;
    for (std::uint32_t c : ix.colours) cmap.insert(cmap.end(), {std::uint8_t(c >> 24), std::uint8_t(c >> 16), std::uint8_t(c >> 8)});
    chunk("CMAP", cmap);
  }
  Bytes body;
  // Chunky lines are padded to an even number of bytes and each plane's line to 16-bit words: a
  // width of 17 takes 18 bytes chunky, or 4 bytes per plane.
  const std::size_t plane_bytes = chunky ? (width + 1) / 2 * 2 : (width + 15) / 16 * 2;
  for (std::uint32_t y = 0; y < rows; ++y) {
    Bytes line;
    if (chunky) {
      line.assign(plane_bytes, 0);
      for (std::uint32_t x = 0; x < width; ++x) line[x] = ix.idx[std::size_t{y} * width + x];
    } else {
      const int stored = planes + (mask_plane ? 1 : 0);
      line.assign(plane_bytes * stored, 0);
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint32_t v;
        if (truecolour) {
          const std::uint8_t* p = px(given, width, x, y);
          // Red lands in planes 0 to 7, green in 8 to 15 and blue in 16 to 23, lowest bit first.
          v = p[0] | (p[1] << 8) | (p[2] << 16);
        } else {
          v = ix.idx[std::size_t{y} * width + x];
        }
        for (int p = 0; p < stored; ++p) {
          // Bit p of the value goes to plane p, the leftmost pixel in the top bit. Index 5 at x =
          // 9 sets 0x40 in byte 1 of planes 0 and 2. The mask plane follows the colour planes and
          // is set for every pixel.
          const bool on = p < planes ? ((v >> p) & 1) != 0 : true;
          if (on) line[p * plane_bytes + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
      }
    }
    if (compressed) byteRun(body, line.data(), line.size());
    else body.insert(body.end(), line.begin(), line.end());
  }
  chunk("BODY", body);
  Bytes o;
  text(o, "FORM");
  // The size counts the four-letter type and the chunks, but not the eight bytes of FORM and the
  // size itself.
  be32(o, static_cast<std::uint32_t>(chunks.size() + 4));
  text(o, chunky ? "PBM " : "ILBM");
  o.insert(o.end(), chunks.begin(), chunks.end());
  return o;
}

Bytes encodeBmp(std::uint32_t width, std::uint32_t height, const Bytes& rgba, BmpKind kind, bool top_down) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  Bytes given(rgba.begin(), rgba.begin() + std::size_t{rows} * width * 4);
  const bool paletted = kind == BmpKind::pal8 || kind == BmpKind::rle8 || kind == BmpKind::rle4 || kind == BmpKind::pal1;
  const int bpp = kind == BmpKind::rgb24 ? 24 : kind == BmpKind::rgba32 ? 32 : kind == BmpKind::rgb565 ? 16
                  : kind == BmpKind::rle4 ? 4 : kind == BmpKind::pal1 ? 1 : 8;
  Indexed ix;
  if (paletted) ix = indexColours(given, std::size_t{1} << bpp);
  const std::uint32_t comp = kind == BmpKind::rle8 ? 1 : kind == BmpKind::rle4 ? 2 : kind == BmpKind::rgb565 ? 3 : 0;
  Bytes pixels;
  // Lines are padded to four bytes: 5 pixels of 24 bits need 15 bytes and take 16.
  const std::size_t stride = (std::size_t{width} * bpp + 31) / 32 * 4;
  // Lines in file order: bottom-up unless top_down; missing lines are simply not stored.
  for (std::uint32_t i = 0; i < rows; ++i) {
    const std::uint32_t y = top_down ? i : rows - 1 - i;
    if (comp == 1 || comp == 2) {  // encoded runs of at most 255 pixels, then end of line
      for (std::uint32_t x = 0; x < width;) {
        std::uint32_t run = 1;
        const std::uint8_t v = ix.idx[std::size_t{y} * width + x];
        while (x + run < width && run < 255 && ix.idx[std::size_t{y} * width + x + run] == v) ++run;
        pixels.push_back(static_cast<std::uint8_t>(run));
        // In the 4-bit form a run alternates between the two halves of the byte, so one colour
        // needs its index in both: index 3 is written as 0x33.
        pixels.push_back(comp == 2 ? static_cast<std::uint8_t>((v << 4) | v) : v);
        x += run;
      }
      pixels.insert(pixels.end(), {0, 0});
      continue;
    }
    Bytes line(stride, 0);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = px(given, width, x, y);
      switch (kind) {
        case BmpKind::rgb24: line[x * 3] = p[2], line[x * 3 + 1] = p[1], line[x * 3 + 2] = p[0]; break;
        case BmpKind::rgba32: line[x * 4] = p[2], line[x * 4 + 1] = p[1], line[x * 4 + 2] = p[0], line[x * 4 + 3] = p[3]; break;
        case BmpKind::rgb565: {
          // Keeps the top 5, 6 and 5 bits. Grey 200 gives 25, 50 and 25, which pack to 0xCE59 and
          // are stored low byte first. The masks written below must match this layout.
          const std::uint32_t v = ((p[0] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[2] >> 3);
          line[x * 2] = std::uint8_t(v), line[x * 2 + 1] = std::uint8_t(v >> 8);
          break;
        }
        case BmpKind::pal1:
          line[x / 8] |= static_cast<std::uint8_t>(ix.idx[std::size_t{y} * width + x] << (7 - x % 8));
          break;
        default: line[x] = ix.idx[std::size_t{y} * width + x];
      }
    }
    pixels.insert(pixels.end(), line.begin(), line.end());
  }
  // The end-of-bitmap code is written only when all lines are present, so a shortened picture just
  // stops after its last line.
  if ((comp == 1 || comp == 2) && rows == height) pixels.insert(pixels.end(), {0, 1});
  Bytes extra;  // bit fields or the colour map
  if (comp == 3) le32(extra, 0xF800), le32(extra, 0x07E0), le32(extra, 0x001F);
  // Colours are packed with red in the top byte, while the map wants blue, green, red and a zero.
  for (std::uint32_t c : ix.colours) extra.insert(extra.end(), {std::uint8_t(c >> 8), std::uint8_t(c >> 16), std::uint8_t(c >> 24), 0});
  // The file header of 14 bytes, the info header of 40 and the masks or map come before the
  // pixels: two colours put them at 54 + 8 = 62.
  const std::uint32_t data_at = 14 + 40 + static_cast<std::uint32_t>(extra.size());
  Bytes o;
  text(o, "BM");
  le32(o, data_at + static_cast<std::uint32_t>(pixels.size()));
  le32(o, 0);
  le32(o, data_at);
  le32(o, 40);
  le32(o, width);
  // A negative height marks lines stored from the top down.
  le32(o, top_down ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(height)) : height);
  le16(o, 1);
  le16(o, bpp);
  le32(o, comp);
  le32(o, static_cast<std::uint32_t>(pixels.size()));
  le32(o, 2835);
  le32(o, 2835);
  le32(o, static_cast<std::uint32_t>(ix.colours.size()));
  le32(o, 0);
  o.insert(o.end(), extra.begin(), extra.end());
  o.insert(o.end(), pixels.begin(), pixels.end());
  return o;
}

Bytes encodeTga(std::uint32_t width, std::uint32_t height, const Bytes& rgba, int type, bool top_down) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  Bytes given(rgba.begin(), rgba.begin() + std::size_t{rows} * width * 4);
  // The low three bits give the kind (1 mapped, 2 colour, 3 grey) and bit 3 asks for run-length
  // packets, so type 10 is kind 2 packed.
  const int base = type & 7;
  Indexed ix;
  if (base == 1) ix = indexColours(given, 256);
  const std::size_t bytes_pp = base == 2 ? 4 : 1;
  Bytes o = {0, std::uint8_t(base == 1 ? 1 : 0), std::uint8_t(type)};
  le16(o, 0);
  le16(o, base == 1 ? static_cast<std::uint32_t>(ix.colours.size()) : 0);
  o.push_back(base == 1 ? 24 : 0);
  le16(o, 0);
  le16(o, 0);
  le16(o, width);
  le16(o, height);
  o.push_back(static_cast<std::uint8_t>(bytes_pp * 8));
  // Bit 5 says the first line is the top one, and the low four bits give the number of alpha bits.
  o.push_back(static_cast<std::uint8_t>((top_down ? 0x20 : 0) | (base == 2 ? 8 : 0)));
  for (std::uint32_t c : ix.colours) o.insert(o.end(), {std::uint8_t(c >> 8), std::uint8_t(c >> 16), std::uint8_t(c >> 24)});
  // Pixels in file order.
  std::vector<Bytes> seq;
  for (std::uint32_t i = 0; i < rows; ++i) {
    const std::uint32_t y = top_down ? i : rows - 1 - i;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = px(given, width, x, y);
      if (base == 2) seq.push_back({p[2], p[1], p[0], p[3]});
      else if (base == 3) seq.push_back({p[0]});
      else seq.push_back({ix.idx[std::size_t{y} * width + x]});
    }
  }
  if ((type & 8) == 0) {
    for (const Bytes& p : seq) o.insert(o.end(), p.begin(), p.end());
    return o;
  }
  // Packets hold 1 to 128 pixels and store the count less one. The pixels form one sequence, so a
  // packet may continue across the end of a line. Five equal pixels become 0x84 and one pixel.
  for (std::size_t i = 0; i < seq.size();) {
    std::size_t run = 1;
    while (i + run < seq.size() && run < 128 && seq[i + run] == seq[i]) ++run;
    if (run >= 2) {
      o.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
      o.insert(o.end(), seq[i].begin(), seq[i].end());
      i += run;
      continue;
    }
    // The literal packet ends before a pixel that equals its successor, leaving that pair to a
    // run. A B C C becomes 01 A B, then 81 C.
    std::size_t lit = 1;
    while (i + lit < seq.size() && lit < 128 && !(i + lit + 1 < seq.size() && seq[i + lit] == seq[i + lit + 1])) ++lit;
    o.push_back(static_cast<std::uint8_t>(lit - 1));
    for (std::size_t k = 0; k < lit; ++k) o.insert(o.end(), seq[i + k].begin(), seq[i + k].end());
    i += lit;
  }
  return o;
}

Bytes encodePnm(std::uint32_t width, std::uint32_t height, const Bytes& rgba, int kind, std::uint32_t maxval,
                const std::string& tupltype) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  Bytes o;
  int depth = kind == 3 || kind == 6 ? 3 : 1;
  if (kind == 7) {
    depth = tupltype == "RGB_ALPHA" ? 4 : tupltype == "RGB" ? 3 : tupltype == "GRAYSCALE_ALPHA" ? 2 : 1;
    text(o, "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
                std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\n# a comment\nTUPLTYPE " + tupltype +
                "\nENDHDR\n");
  } else {
    text(o, "P" + std::to_string(kind) + "\n# made for a test\n" + std::to_string(width) + " " + std::to_string(height) +
                "\n");
    // The bitmap kinds 1 and 4 have no maximum value in their header.
    if (kind != 1 && kind != 4) text(o, std::to_string(maxval) + "\n");
  }
  const bool bitmap = kind == 1 || kind == 4 || tupltype == "BLACKANDWHITE";
  for (std::uint32_t y = 0; y < rows; ++y) {
    Bytes packed((width + 7) / 8, 0);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = px(rgba, width, x, y);
      if (kind == 1 || kind == 4) {
        // In these bitmaps a 1 means black. The BLACKANDWHITE tuple type further down is the
        // reverse, with 1 for white.
        const bool black = p[0] < 128;
        if (kind == 1) text(o, black ? "1 " : "0 ");
        else if (black) packed[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        continue;
      }
      std::uint32_t v[4] = {p[0], p[1], p[2], p[3]};
      // With two samples the second is alpha, not green. With one sample it goes unused.
      if (depth <= 2) v[1] = p[3];
      for (int k = 0; k < depth; ++k) {
        const std::uint32_t s = bitmap ? (v[k] >= 128 ? 1 : 0) : scaled(static_cast<std::uint8_t>(v[k]), maxval);
        // Kinds up to 3 are text. The others are binary, with two bytes per sample, high byte
        // first, once the maximum exceeds 255.
        if (kind <= 3) text(o, std::to_string(s) + " ");
        else if (maxval > 255) be16(o, s);
        else o.push_back(static_cast<std::uint8_t>(s));
      }
    }
    if (kind == 4) o.insert(o.end(), packed.begin(), packed.end());
    if (kind <= 3) o.push_back('\n');
  }
  return o;
}

}  // namespace testsupport
