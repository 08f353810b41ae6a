#include "support/image_formats.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>


namespace testsupport {

namespace {

void le16(Bytes& o, std::uint32_t v) { o.insert(o.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
void le32(Bytes& o, std::uint32_t v) {
  o.insert(o.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}
void be16(Bytes& o, std::uint32_t v) { o.insert(o.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); }
void be32(Bytes& o, std::uint32_t v) {
  o.insert(o.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}
void text(Bytes& o, const std::string& s) { o.insert(o.end(), s.begin(), s.end()); }

// The whole lines the given pixels fill.
std::uint32_t rowsGiven(std::uint32_t w, std::uint32_t h, const Bytes& rgba) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(h, rgba.size() / 4 / std::max<std::uint32_t>(w, 1)));
}
const std::uint8_t* px(const Bytes& rgba, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  return &rgba[(std::size_t{y} * w + x) * 4];
}

// Distinct colours (R G B A words) in order of first appearance, and each pixel's index.
struct Indexed {
  std::vector<std::uint32_t> colours;
  std::vector<std::uint8_t> idx;
};
Indexed indexColours(const Bytes& rgba, std::size_t max_colours) {
  Indexed r;
  std::map<std::uint32_t, std::uint8_t> seen;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const std::uint32_t c = (std::uint32_t{rgba[i]} << 24) | (rgba[i + 1] << 16) | (rgba[i + 2] << 8) | rgba[i + 3];
    auto it = seen.find(c);
    if (it == seen.end()) {
      if (r.colours.size() == max_colours) throw std::runtime_error("too many colours for a colour map");
      it = seen.emplace(c, static_cast<std::uint8_t>(r.colours.size())).first;
      r.colours.push_back(c);
    }
    r.idx.push_back(it->second);
  }
  return r;
}

// PackBits-style runs of one byte line (ByteRun1 in IFF).
void byteRun(Bytes& o, const std::uint8_t* s, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    std::size_t run = 1;
    while (i + run < n && run < 128 && s[i + run] == s[i]) ++run;
    if (run >= 2) {
      o.push_back(static_cast<std::uint8_t>(257 - run));
      o.push_back(s[i]);
      i += run;
      continue;
    }
    std::size_t lit = 1;
    while (i + lit < n && lit < 128 && !(i + lit + 1 < n && s[i + lit] == s[i + lit + 1])) ++lit;
    o.push_back(static_cast<std::uint8_t>(lit - 1));
    o.insert(o.end(), s + i, s + i + lit);
    i += lit;
  }
}

std::uint32_t scaled(std::uint8_t v, std::uint32_t maxval) { return (v * maxval + 127) / 255; }

}  // namespace

Bytes encodeFarbfeld(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  Bytes o;
  text(o, "farbfeld");
  be32(o, width);
  be32(o, height);
  const std::size_t n = std::size_t{rowsGiven(width, height, rgba)} * width * 4;
  for (std::size_t i = 0; i < n; ++i) be16(o, rgba[i] * 257u);
  return o;
}

Bytes encodeIff(std::uint32_t width, std::uint32_t height, const Bytes& rgba, int planes, bool chunky, bool compressed,
                bool mask_plane) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  Bytes given(rgba.begin(), rgba.begin() + std::size_t{rows} * width * 4);
  const bool truecolour = !chunky && planes == 24;
  Indexed ix;
  if (!truecolour) ix = indexColours(given, chunky ? 256 : std::size_t{1} << planes);
  Bytes chunks;
  auto chunk = [&](const char* id, const Bytes& data) {
    text(chunks, id);
    be32(chunks, static_cast<std::uint32_t>(data.size()));
    chunks.insert(chunks.end(), data.begin(), data.end());
    if (data.size() & 1) chunks.push_back(0);
  };
  Bytes bmhd;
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
          v = p[0] | (p[1] << 8) | (p[2] << 16);
        } else {
          v = ix.idx[std::size_t{y} * width + x];
        }
        for (int p = 0; p < stored; ++p) {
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
  if ((comp == 1 || comp == 2) && rows == height) pixels.insert(pixels.end(), {0, 1});
  Bytes extra;  // bit fields or the colour map
  if (comp == 3) le32(extra, 0xF800), le32(extra, 0x07E0), le32(extra, 0x001F);
  for (std::uint32_t c : ix.colours) extra.insert(extra.end(), {std::uint8_t(c >> 8), std::uint8_t(c >> 16), std::uint8_t(c >> 24), 0});
  const std::uint32_t data_at = 14 + 40 + static_cast<std::uint32_t>(extra.size());
  Bytes o;
  text(o, "BM");
  le32(o, data_at + static_cast<std::uint32_t>(pixels.size()));
  le32(o, 0);
  le32(o, data_at);
  le32(o, 40);
  le32(o, width);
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
  for (std::size_t i = 0; i < seq.size();) {
    std::size_t run = 1;
    while (i + run < seq.size() && run < 128 && seq[i + run] == seq[i]) ++run;
    if (run >= 2) {
      o.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
      o.insert(o.end(), seq[i].begin(), seq[i].end());
      i += run;
      continue;
    }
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
    if (kind != 1 && kind != 4) text(o, std::to_string(maxval) + "\n");
  }
  const bool bitmap = kind == 1 || kind == 4 || tupltype == "BLACKANDWHITE";
  for (std::uint32_t y = 0; y < rows; ++y) {
    Bytes packed((width + 7) / 8, 0);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = px(rgba, width, x, y);
      if (kind == 1 || kind == 4) {
        const bool black = p[0] < 128;
        if (kind == 1) text(o, black ? "1 " : "0 ");
        else if (black) packed[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        continue;
      }
      std::uint32_t v[4] = {p[0], p[1], p[2], p[3]};
      if (depth <= 2) v[1] = p[3];
      for (int k = 0; k < depth; ++k) {
        const std::uint32_t s = bitmap ? (v[k] >= 128 ? 1 : 0) : scaled(static_cast<std::uint8_t>(v[k]), maxval);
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

Bytes encodeSgi(std::uint32_t width, std::uint32_t height, const Bytes& rgba, int channels, int bpc, bool rle) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  Bytes o(512, 0);
  o[0] = 0x01, o[1] = 0xDA, o[2] = rle ? 1 : 0, o[3] = static_cast<std::uint8_t>(bpc);
  auto put16 = [&](std::size_t at, std::uint32_t v) { o[at] = std::uint8_t(v >> 8), o[at + 1] = std::uint8_t(v); };
  put16(4, channels == 1 ? 2 : 3);
  put16(6, width);
  put16(8, height);
  put16(10, channels);
  o[15] = 0, o[19] = bpc == 1 ? 0xFF : 0, o[18] = bpc == 1 ? 0 : 0xFF;  // pixmax
  // Channel k of stored line i (bottom line first).
  auto line = [&](int k, std::uint32_t i) {
    std::vector<std::uint32_t> s(width);
    const std::uint32_t y = height - 1 - i;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = px(rgba, width, x, y);
      const std::uint8_t v = channels <= 2 ? (k == 0 ? p[0] : p[3]) : p[k];
      s[x] = bpc == 1 ? v : v * 257u;
    }
    return s;
  };
  auto unit = [&](Bytes& out, std::uint32_t v) {
    if (bpc == 1) out.push_back(static_cast<std::uint8_t>(v));
    else be16(out, v);
  };
  // Stored lines are those whose picture line was given: the last `rows` lines from the
  // bottom are missing when the body is cut, so only the first lines of each channel exist.
  const std::uint32_t stored = rows == height ? height : 0;
  if (!rle) {
    for (int k = 0; k < channels; ++k)
      for (std::uint32_t i = 0; i < stored; ++i)
        for (std::uint32_t v : line(k, i)) unit(o, v);
    return o;
  }
  const std::size_t n = std::size_t{height} * channels;
  Bytes tables(n * 8, 0), data;
  for (int k = 0; k < channels; ++k) {
    for (std::uint32_t i = 0; i < stored; ++i) {
      const std::size_t start = 512 + n * 8 + data.size();
      const auto s = line(k, i);
      for (std::size_t x = 0; x < s.size();) {
        std::size_t run = 1;
        while (x + run < s.size() && run < 127 && s[x + run] == s[x]) ++run;
        if (run >= 2) {
          unit(data, static_cast<std::uint32_t>(run));
          unit(data, s[x]);
          x += run;
          continue;
        }
        std::size_t lit = 1;
        while (x + lit < s.size() && lit < 127 && !(x + lit + 1 < s.size() && s[x + lit] == s[x + lit + 1])) ++lit;
        unit(data, static_cast<std::uint32_t>(0x80 | lit));
        for (std::size_t j = 0; j < lit; ++j) unit(data, s[x + j]);
        x += lit;
      }
      unit(data, 0);
      const std::size_t row = std::size_t{k} * height + i;
      const std::size_t len = 512 + n * 8 + data.size() - start;
      for (int b = 0; b < 4; ++b) {
        tables[row * 4 + b] = static_cast<std::uint8_t>(start >> (24 - 8 * b));
        tables[n * 4 + row * 4 + b] = static_cast<std::uint8_t>(len >> (24 - 8 * b));
      }
    }
  }
  if (stored == 0) return o;  // a cut file: not even the tables
  o.insert(o.end(), tables.begin(), tables.end());
  o.insert(o.end(), data.begin(), data.end());
  return o;
}

Bytes encodeQoi(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  Bytes o;
  text(o, "qoif");
  be32(o, width);
  be32(o, height);
  o.insert(o.end(), {4, 0});
  std::uint8_t prev[4] = {0, 0, 0, 255};
  std::size_t run = 0;
  const std::size_t n = std::size_t{rows} * width;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &rgba[i * 4];
    if (std::equal(p, p + 4, prev)) {
      if (++run == 62) o.push_back(0xC0 | 61), run = 0;
      continue;
    }
    if (run > 0) o.push_back(static_cast<std::uint8_t>(0xC0 | (run - 1))), run = 0;
    o.insert(o.end(), {0xFF, p[0], p[1], p[2], p[3]});
    std::copy(p, p + 4, prev);
  }
  if (run > 0) o.push_back(static_cast<std::uint8_t>(0xC0 | (run - 1)));
  if (rows == height) o.insert(o.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  return o;
}

Bytes encodePcx(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  const std::uint32_t line_bytes = (width + 1) / 2 * 2;
  Bytes o(128, 0);
  o[0] = 0x0A, o[1] = 5, o[2] = 1, o[3] = 8;
  o[8] = std::uint8_t(width - 1), o[9] = std::uint8_t((width - 1) >> 8);
  o[10] = std::uint8_t(height - 1), o[11] = std::uint8_t((height - 1) >> 8);
  o[65] = 3;
  o[66] = std::uint8_t(line_bytes), o[67] = std::uint8_t(line_bytes >> 8);
  o[68] = 1;
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::size_t k = 0; k < 3; ++k) {
      Bytes plane(line_bytes, 0);
      for (std::uint32_t x = 0; x < width; ++x) plane[x] = px(rgba, width, x, y)[k];
      for (std::size_t x = 0; x < plane.size();) {
        std::size_t run = 1;
        while (x + run < plane.size() && run < 63 && plane[x + run] == plane[x]) ++run;
        if (run > 1 || plane[x] >= 0xC0) o.push_back(static_cast<std::uint8_t>(0xC0 | run));
        o.push_back(plane[x]);
        x += run;
      }
    }
  }
  return o;
}

Bytes encodeSunRaster(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  const std::size_t stride = (std::size_t{width} * 24 + 15) / 16 * 2;
  Bytes o;
  be32(o, 0x59A66A95);
  be32(o, width);
  be32(o, height);
  be32(o, 24);
  be32(o, static_cast<std::uint32_t>(stride * height));
  be32(o, 1);
  be32(o, 0);
  be32(o, 0);
  for (std::uint32_t y = 0; y < rows; ++y) {
    Bytes line(stride, 0);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = px(rgba, width, x, y);
      line[x * 3] = p[2], line[x * 3 + 1] = p[1], line[x * 3 + 2] = p[0];
    }
    o.insert(o.end(), line.begin(), line.end());
  }
  return o;
}

Bytes encodeXbm(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  Bytes o;
  text(o, "/* test */\n#define pic_width " + std::to_string(width) + "\n#define pic_height " + std::to_string(height) +
              "\nstatic unsigned char pic_bits[] = {\n");
  char hex[8];
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t b = 0; b < (width + 7) / 8; ++b) {
      unsigned v = 0;
      for (std::uint32_t k = 0; k < 8 && b * 8 + k < width; ++k) v |= (px(rgba, width, b * 8 + k, y)[0] < 128 ? 1u : 0u) << k;
      std::snprintf(hex, sizeof hex, "0x%02x, ", v);
      text(o, hex);
    }
    text(o, "\n");
  }
  if (rows == height) text(o, "};\n");
  return o;
}

std::vector<std::uint32_t> gifColours(const std::vector<Bytes>& frames) {
  Bytes all;
  for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
  return indexColours(all, 256).colours;
}

Bytes encodeGif(std::uint32_t width, std::uint32_t height, const std::vector<Bytes>& frames, int transparent,
                bool interlaced, std::uint32_t declared_w, std::uint32_t declared_h) {
  Bytes all;
  for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
  const Indexed ix = indexColours(all, 256);
  int bits = 1;
  while ((1u << bits) < ix.colours.size()) ++bits;
  std::vector<GifColorType> cols(std::size_t{1} << bits, GifColorType{0, 0, 0});
  for (std::size_t i = 0; i < ix.colours.size(); ++i) {
    cols[i] = {GifByteType(ix.colours[i] >> 24), GifByteType(ix.colours[i] >> 16), GifByteType(ix.colours[i] >> 8)};
  }
  Bytes out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, [](GifFileType* f, const GifByteType* d, int n) {
    auto* o = static_cast<Bytes*>(f->UserData);
    o->insert(o->end(), d, d + n);
    return n;
  }, &err);
  if (g == nullptr) throw std::runtime_error("gif encode");
  EGifSetGifVersion(g, true);
  ColorMapObject* map = GifMakeMapObject(1 << bits, cols.data());
  const int dw = static_cast<int>(declared_w ? declared_w : width), dh = static_cast<int>(declared_h ? declared_h : height);
  if (EGifPutScreenDesc(g, dw, dh, 8, 0, map) == GIF_ERROR) throw std::runtime_error("gif screen");
  for (std::size_t f = 0; f < frames.size(); ++f) {
    if (transparent >= 0) {
      const GifByteType gce[4] = {1, 10, 0, static_cast<GifByteType>(transparent)};
      EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    }
    if (EGifPutImageDesc(g, 0, 0, dw, dh, interlaced, nullptr) == GIF_ERROR) throw std::runtime_error("gif image");
    const std::uint32_t rows = rowsGiven(width, height, frames[f]);
    std::vector<std::uint32_t> order;
    if (interlaced) {
      for (std::uint32_t s : {0u, 4u, 2u, 1u})
        for (std::uint32_t y = s; y < rows; y += (s == 0 || s == 4) ? 8 : s == 2 ? 4 : 2) order.push_back(y);
    } else {
      for (std::uint32_t y = 0; y < rows; ++y) order.push_back(y);
    }
    const std::size_t base = f * std::size_t{width} * height;
    for (std::uint32_t y : order) {
      std::vector<GifPixelType> line(ix.idx.begin() + base + std::size_t{y} * width,
                                     ix.idx.begin() + base + std::size_t{y + 1} * width);
      if (EGifPutLine(g, line.data(), static_cast<int>(width)) == GIF_ERROR) throw std::runtime_error("gif line");
    }
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

Bytes encodeTiff(std::uint32_t width, std::uint32_t height, const Bytes& rgba, bool alpha) {
  const std::uint32_t rows = rowsGiven(width, height, rgba);
  const std::uint32_t spp = alpha ? 4 : 3;
  const std::uint32_t entries = alpha ? 12 : 11;
  const std::uint32_t ifd = 8, bps_at = ifd + 2 + entries * 12 + 4, data_at = bps_at + 8;
  Bytes o = {'I', 'I', 42, 0};
  le32(o, ifd);
  le16(o, entries);
  auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
    le16(o, tag);
    le16(o, type);
    le32(o, count);
    if (type == 3 && count == 1) le16(o, value), le16(o, 0);
    else le32(o, value);
  };
  const std::uint32_t bytes = width * height * spp;
  entry(256, 4, 1, width);                   // image width
  entry(257, 4, 1, height);                  // image length
  entry(258, 3, spp, bps_at);                // bits per sample (offset to spp shorts of 8)
  entry(259, 3, 1, 1);                       // no compression
  entry(262, 3, 1, 2);                       // RGB
  entry(273, 4, 1, data_at);                 // strip offset
  entry(277, 3, 1, spp);                     // samples per pixel
  entry(278, 4, 1, height);                  // rows per strip
  entry(279, 4, 1, bytes);                   // strip byte count
  entry(284, 3, 1, 1);                       // contiguous samples
  entry(296, 3, 1, 1);                       // no resolution unit
  if (alpha) entry(338, 3, 1, 2);            // unassociated alpha
  le32(o, 0);
  for (int i = 0; i < 4; ++i) le16(o, 8);
  const std::size_t n = std::size_t{rows} * width;
  for (std::size_t i = 0; i < n; ++i) o.insert(o.end(), rgba.begin() + i * 4, rgba.begin() + i * 4 + spp);
  return o;
}

}  // namespace testsupport
