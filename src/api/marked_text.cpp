/*
 * Builds prompt text side by side with an ascending list of the byte ranges the server wrote. Text
 * grows only at its end, so new ranges arrive in order and addRange needs to look only at the last
 * one. Cutting shifts ranges to the new start, and copy moves text and ranges into the arena.
 */
#include "api/marked_text.h"

#include <algorithm>
#include <cstring>

#include "api/arena_text.h"

namespace api::marked_text {

namespace {

// Adds [at, at + len) to the ascending list, joining it to a range it touches.
void addRange(std::vector<Range>& own, std::size_t at, std::size_t len) {
  if (len == 0) return;
  // Touching ranges merge: {0,3} followed by 3 bytes at 3 becomes {0,6}.
  if (!own.empty() && own.back().at + own.back().len == at) {
    own.back().len += len;
    return;
  }
  own.push_back({at, len});
}

}  // namespace

void Builder::markup(std::string_view s) {
  // Runs before the append, while text.size() is still the offset where s will start.
  addRange(own, text.size(), s.size());
  text.append(s);
}

void Builder::plain(std::string_view s) { text.append(s); }

void Builder::append(std::string_view s, std::span<const Range> s_own) {
  const std::size_t base = text.size();
  text.append(s);
  for (const Range& r : s_own) addRange(own, base + r.at, r.len);
}

Builder Builder::slice(std::size_t pos, std::size_t n) const {
  Builder out;
  pos = std::min(pos, text.size());
  const std::size_t end = n > text.size() - pos ? text.size() : pos + n;
  out.text.assign(text, pos, end - pos);
  for (const Range& r : own) {
    // Cutting at [4,10), a range {2,5} covers 4 to 7 and becomes {0,3}.
    const std::size_t a = std::max(r.at, pos), b = std::min(r.at + r.len, end);
    if (a < b) addRange(out.own, a - pos, b - a);
  }
  return out;
}

Builder Builder::trim6() const {
  std::string_view t = arena_text::trim6(text);
  if (t.empty()) return {};
  return slice(static_cast<std::size_t>(t.data() - text.data()), t.size());
}

View copy(jsonutil::Arena& arena, const Builder& b) {
  View v;
  v.text = arena_text::copy(arena, b.text);
  if (!b.own.empty()) {
    auto* p = static_cast<Range*>(arena.allocate(b.own.size() * sizeof(Range), alignof(Range)));
    std::copy(b.own.begin(), b.own.end(), p);
    v.own = std::span<const Range>(p, b.own.size());
  }
  return v;
}

}  // namespace api::marked_text
