// Copies of text in a request arena, for builders that assemble text on the heap and
// hand out views that must live as long as the request.
#pragma once

#include <cstring>
#include <memory_resource>
#include <string_view>

namespace api::arena_text {

// Throws std::bad_alloc when the arena cannot grow.
inline std::string_view copy(std::pmr::memory_resource& arena, std::string_view text) {
  if (text.empty()) return {};
  char* p = static_cast<char*>(arena.allocate(text.size(), 1));
  std::memcpy(p, text.data(), text.size());
  return {p, text.size()};
}

// ASCII whitespace trimmed from both ends: space, tab, line feed, carriage return,
// vertical tab and form feed.
inline std::string_view trim6(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace api::arena_text
