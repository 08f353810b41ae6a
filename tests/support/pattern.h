// Regular-expression checks for tests, on the C library's extended regular expressions
// (<regex.h>): a test that checks a few strings against a pattern need not compile
// <regex>, which costs more than the rest of such a test. A pattern that does not compile
// aborts the process with the library's message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testsupport::pattern {

// Whether the pattern matches the whole text.
bool matches(std::string_view text, const char* re);
// The text's first (leftmost, longest) match of the pattern, if any.
std::optional<std::string> find(std::string_view text, const char* re);
// The text with every match of the pattern, left to right without overlaps, replaced by
// `with` (taken as it is).
std::string replaceAll(std::string_view text, const char* re, std::string_view with);

}  // namespace testsupport::pattern
