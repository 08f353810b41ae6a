// The region scan over the decoder's markup and its coordinate reader.
#include "engine/nemotron/parse_regions.h"

#include <charconv>
#include <new>
#include <stdexcept>
#include <system_error>

namespace engine::nemotron_parse {

namespace {

constexpr std::string_view kRegX = "<x_", kRegY = "<y_", kRegClass = "<class_";

bool regDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<float> parseCoord(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t int_start = i;
  while (i < s.size() && regDigit(s[i])) ++i;
  std::size_t digits = i - int_start;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    while (i < s.size() && regDigit(s[i])) ++i;
    digits += i - frac_start;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && regDigit(s[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The grammar is checked; from_chars reads it exactly (correctly rounded, no locale)
  // but takes no leading "+".
  const char* first = s.data() + (s.front() == '+' ? 1 : 0);
  float v = 0.0f;
  const auto r = std::from_chars(first, s.data() + s.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

// The outcome of reading "<x_X" + ">" + "<y_Y" + ">" from a given "<x_": both numbers
// and the position after Y's ">", a position to resume the scan at, or the scan's end.
struct RegCoords {
  enum Kind { ok, resume, end } kind;
  std::size_t pos = 0;
  float x = 0, y = 0;
};

RegCoords regCoordPair(std::string_view text, std::size_t x_at) {
  constexpr std::size_t npos = std::string_view::npos;
  float v[2] = {};
  std::size_t p = x_at + kRegX.size();
  for (int f = 0; f < 2; ++f) {
    const std::size_t g = text.find('>', p);
    if (g == npos) return {RegCoords::end};
    const std::optional<float> n = parseCoord(text.substr(p, g - p));
    if (!n) return {RegCoords::resume, p};
    v[f] = *n;
    if (f == 1) return {RegCoords::ok, g + 1, v[0], v[1]};
    if (!text.substr(g + 1).starts_with(kRegY)) return {RegCoords::resume, g + 1};
    p = g + 1 + kRegY.size();
  }
  return {RegCoords::end};
}

}  // namespace

Result<Regions> parseRegions(std::pmr::memory_resource& gpa, std::string_view text) {
  try {
    Regions out(&gpa);
    const std::size_t n = text.size(), npos = std::string_view::npos;
    std::size_t i = 0;
    while (n >= 3 && i <= n - 3) {
      const std::size_t x1 = text.find(kRegX, i);
      if (x1 == npos) break;
      const RegCoords c1 = regCoordPair(text, x1);
      if (c1.kind == RegCoords::end) break;
      if (c1.kind == RegCoords::resume) {
        i = c1.pos;
        continue;
      }
      // TEXT runs to the next "<x_", which opens X2 and Y2.
      const std::size_t x2 = text.find(kRegX, c1.pos);
      if (x2 == npos) break;
      const std::string_view body = text.substr(c1.pos, x2 - c1.pos);
      const RegCoords c2 = regCoordPair(text, x2);
      if (c2.kind == RegCoords::end) break;
      if (c2.kind == RegCoords::resume) {
        i = c2.pos;
        continue;
      }
      // Spaces and line feeds, then the class.
      std::size_t k = c2.pos;
      while (k < n && (text[k] == ' ' || text[k] == '\n')) ++k;
      if (!text.substr(k).starts_with(kRegClass)) {
        i = c2.pos;
        continue;
      }
      const std::size_t name = k + kRegClass.size();
      const std::size_t close = text.find('>', name);
      if (close == npos) break;
      std::string_view cls = text.substr(name, close - name);
      if (cls == "Inline-formula") cls = "Formula";
      out.push_back(Region{cls, body, {c1.x, c1.y, c2.x, c2.y}});
      i = close + 1;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace engine::nemotron_parse
