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

Result<Regions> parseRegions(std::pmr::memory_resource& gpa, std::string_view text) {
  try {
    Regions out(&gpa);
    const std::size_t n = text.size(), npos = std::string_view::npos;
    // The number between p and the next ">": where that ">" is (npos: none), and the value.
    auto field = [&](std::size_t p, std::optional<float>& v) {
      const std::size_t g = text.find('>', p);
      if (g != npos) v = parseCoord(text.substr(p, g - p));
      return g;
    };
    std::size_t i = 0;
    while (n >= 3 && i <= n - 3) {
      // X1
      const std::size_t x1 = text.find(kRegX, i);
      if (x1 == npos) break;
      std::size_t p = x1 + kRegX.size();
      std::optional<float> vx1, vy1, vx2, vy2;
      std::size_t g = field(p, vx1);
      if (g == npos) break;
      if (!vx1) {
        i = p;
        continue;
      }
      // Y1
      if (!text.substr(g + 1).starts_with(kRegY)) {
        i = g + 1;
        continue;
      }
      p = g + 1 + kRegY.size();
      g = field(p, vy1);
      if (g == npos) break;
      if (!vy1) {
        i = p;
        continue;
      }
      // TEXT, then X2
      const std::size_t t0 = g + 1;
      const std::size_t x2 = text.find(kRegX, t0);
      if (x2 == npos) break;
      const std::string_view body = text.substr(t0, x2 - t0);
      p = x2 + kRegX.size();
      g = field(p, vx2);
      if (g == npos) break;
      if (!vx2) {
        i = p;
        continue;
      }
      // Y2
      if (!text.substr(g + 1).starts_with(kRegY)) {
        i = g + 1;
        continue;
      }
      p = g + 1 + kRegY.size();
      g = field(p, vy2);
      if (g == npos) break;
      if (!vy2) {
        i = p;
        continue;
      }
      // Spaces and line feeds, then the class.
      const std::size_t after = g + 1;
      std::size_t k = after;
      while (k < n && (text[k] == ' ' || text[k] == '\n')) ++k;
      if (!text.substr(k).starts_with(kRegClass)) {
        i = after;
        continue;
      }
      const std::size_t c0 = k + kRegClass.size();
      const std::size_t c1 = text.find('>', c0);
      if (c1 == npos) break;
      std::string_view cls = text.substr(c0, c1 - c0);
      if (cls == "Inline-formula") cls = "Formula";
      out.push_back(Region{cls, body, {*vx1, *vy1, *vx2, *vy2}});
      i = c1 + 1;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace engine::nemotron_parse
