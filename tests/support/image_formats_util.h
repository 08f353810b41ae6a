// Byte writers and colour indexing shared by the test picture writers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/image_enc.h"

namespace testsupport::imgfmt {

// These writers keep only the low bits that fit: 0x12345 through le16 leaves 45 23.
inline void le16(Bytes& o, std::uint32_t v) { o.insert(o.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
inline void le32(Bytes& o, std::uint32_t v) {
  o.insert(o.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}
inline void be16(Bytes& o, std::uint32_t v) { o.insert(o.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); }
inline void be32(Bytes& o, std::uint32_t v) {
  o.insert(o.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}
inline void text(Bytes& o, const std::string& s) { o.insert(o.end(), s.begin(), s.end()); }

// The whole lines the given pixels fill.
inline std::uint32_t rowsGiven(std::uint32_t w, std::uint32_t h, const Bytes& rgba) {
  // Part of a line doesn't count: 40 bytes are 10 pixels, which at width 4 fill 2 lines. Width 0
  // is divided as 1, and the minimum is taken in size_t so that the cast can't cut a large count.
  return static_cast<std::uint32_t>(std::min<std::size_t>(h, rgba.size() / 4 / std::max<std::uint32_t>(w, 1)));
}
inline const std::uint8_t* px(const Bytes& rgba, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  // The caller must stay within the lines rowsGiven reports; there is no bounds check.
  return &rgba[(std::size_t{y} * w + x) * 4];
}

// Distinct colours (R G B A words) in order of first appearance, and each pixel's index.
struct Indexed {
  std::vector<std::uint32_t> colours;
  std::vector<std::uint8_t> idx;
};
inline Indexed indexColours(const Bytes& rgba, std::size_t max_colours) {
  Indexed r;
  std::map<std::uint32_t, std::uint8_t> seen;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    // Alpha is part of the key, so equal RGB with different alpha makes two colours. Red is
    // widened first because shifting it by 24 as an int could reach the sign bit.
    const std::uint32_t c = (std::uint32_t{rgba[i]} << 24) | (rgba[i + 1] << 16) | (rgba[i + 2] << 8) | rgba[i + 3];
    auto it = seen.find(c);
    if (it == seen.end()) {
      // The limit is tested before adding, so exactly max_colours pass. It must not exceed 256, as
      // indices are 8 bits wide.
      if (r.colours.size() == max_colours) throw std::runtime_error("too many colours for a colour map");
      it = seen.emplace(c, static_cast<std::uint8_t>(r.colours.size())).first;
      r.colours.push_back(c);
    }
    r.idx.push_back(it->second);
  }
  return r;
}

// PackBits-style runs of one byte line (ByteRun1 in IFF).
inline void byteRun(Bytes& o, const std::uint8_t* s, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    std::size_t run = 1;
    while (i + run < n && run < 128 && s[i + run] == s[i]) ++run;
    if (run >= 2) {
      // A run of 3 is stored as 254, which is -2 as a signed byte; a literal stores its length
      // minus one. So 7 7 7 1 2 becomes 254 7, 1 1 2. Lengths end at 128, and the byte 128 itself
      // is never written.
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

// Adding 127 rounds to the nearest step: 128 at maxval 15 gives (1920 + 127) / 255 = 8, and 255
// gives maxval exactly.
inline std::uint32_t scaled(std::uint8_t v, std::uint32_t maxval) { return (v * maxval + 127) / 255; }

}  // namespace testsupport::imgfmt
