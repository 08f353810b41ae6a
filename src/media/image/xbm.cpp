/*
 * Recognises XBM pictures and turns them into RGBA by scanning the C source text directly. A
 * cursor over the caller's bytes moves forward through the #define lines, then past the opening
 * brace, then through the array values row by row. The content test uses the same cursor but stops
 * after the first defined name. Both dimensions must be known before the canvas is made, and the
 * canvas before any array value is read.
 */
#include "media/image/xbm.h"

#include <algorithm>
#include <string_view>

#include "media/image/pixels.h"

namespace media::image::xbm {

namespace {

bool blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }
bool nameChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// Forward cursor over bytes it does not own, so they must outlive it and the views name() returns.
// i_ never exceeds s_.size(); substr would throw beyond that, and the callers are noexcept.
class Text {
 public:
  explicit Text(std::span<const std::uint8_t> b) : s_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  // White space and C comments.
  void skipSpace() {
    while (!done()) {
      if (blank(s_[i_])) {
        ++i_;
      } else if (s_.substr(i_, 2) == "/*") {
        const std::size_t end = s_.find("*/", i_ + 2);
        // An unclosed comment swallows the rest of the text.
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        break;
      }
    }
  }
  // On a mismatch the cursor stays put, so the caller can try something else there.
  bool literal(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  std::string_view name() {
    const std::size_t start = i_;
    while (!done() && nameChar(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // A decimal, or hexadecimal with 0x, number up to `max`.
  bool number(std::uint32_t& v, std::uint32_t max) {
    skipSpace();
    std::uint32_t base = 10;
    if (s_.substr(i_, 2) == "0x" || s_.substr(i_, 2) == "0X") {
      base = 16;
      i_ += 2;
    }
    std::uint64_t n = 0;
    const std::size_t start = i_;
    for (; !done(); ++i_) {
      const char ch = s_[i_];
      std::uint32_t d;
      if (ch >= '0' && ch <= '9') d = ch - '0';
      else if (base == 16 && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
      else if (base == 16 && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
      else break;
      n = n * base + d;
      // Checking after each digit keeps n far below 64-bit overflow, however long the number is.
      if (n > max) return false;
    }
    v = static_cast<std::uint32_t>(n);
    // False when no digit was read, as for a bare "0x".
    return i_ > start;
  }
  // Moves past the next occurrence of ch; false when there is none.
  bool past(char ch) {
    const std::size_t at = s_.find(ch, i_);
    if (at == std::string_view::npos) return false;
    i_ = at + 1;
    return true;
  }
  // Whether the word `w` (not part of a longer name) occurs before the next `ch`.
  bool wordBefore(std::string_view w, char ch) const {
    // With no ch ahead, find gives npos and min turns it into the text's end.
    const std::size_t end = std::min(s_.find(ch, i_), s_.size());
    for (std::size_t at = s_.find(w, i_); at < end; at = s_.find(w, at + 1)) {
      const bool starts = at == 0 || !nameChar(s_[at - 1]);
      const bool ends = at + w.size() >= s_.size() || !nameChar(s_[at + w.size()]);
      if (starts && ends) return true;
    }
    return false;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

bool isXbm(std::span<const std::uint8_t> bytes) noexcept {
  Text t(bytes);
  t.skipSpace();
  if (!t.literal("#define")) return false;
  t.skipSpace();
  return endsWith(t.name(), "_width");
}

Result<Rgba> decodeRgba(LimitAllocator& mem, std::span<const std::uint8_t> bytes) noexcept {
  Text t(bytes);
  std::uint32_t width = 0, height = 0;
  bool have_w = false, have_h = false;
  // The #define lines; the array follows them.
  for (;;) {
    t.skipSpace();
    if (!t.literal("#define")) break;
    t.skipSpace();
    const std::string_view name = t.name();
    std::uint32_t v;
    // Other names, such as a hot spot, are skipped, but their value must still parse.
    if (!t.number(v, 0xFFFFFFFFu)) return fail(Err::InvalidData);
    if (endsWith(name, "_width")) width = v, have_w = true;
    else if (endsWith(name, "_height")) height = v, have_h = true;
  }
  if (!have_w || !have_h) return fail(Err::InvalidData);
  // Must run before past('{'), which moves the cursor beyond the element type.
  const bool shorts = t.wordBefore("short", '{');  // the old form: 16-bit units
  if (!t.past('{')) return fail(Err::InvalidData);
  auto cv = Canvas::make(mem, width, height);
  if (!cv) return fail(cv.error());

  const std::size_t w = cv->width();
  const std::size_t unit_bits = shorts ? 16 : 8;
  // Each row starts on a fresh unit: width 10 takes two 8-bit units, and the top six bits of the
  // second are dropped.
  const std::size_t units = (w + unit_bits - 1) / unit_bits;
  for (std::size_t y = 0; y < cv->height(); ++y) {
    std::uint8_t* d = cv->row(y);
    for (std::size_t u = 0; u < units; ++u) {
      std::uint32_t v;
      if (!t.number(v, shorts ? 0xFFFF : 0xFF)) return fail(Err::InvalidData);
      t.skipSpace();
      // The comma is optional, so the last value needs none.
      if (t.peek() == ',') t.literal(",");
      for (std::size_t b = 0; b < unit_bits && u * unit_bits + b < w; ++b, d += 4) {
        // For example, 0x05 makes pixels 0 and 2 of its unit black.
        const std::uint8_t g = ((v >> b) & 1) ? 0 : 255;  // bits from the low one; 1 is black
        put(d, g, g, g);
      }
    }
  }
  return cv->release();
}

}  // namespace media::image::xbm
