#include "support/pattern.h"

#include <regex.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport::pattern {
namespace {

class Compiled {
 public:
  explicit Compiled(const char* re) {
    if (int rc = regcomp(&re_, re, REG_EXTENDED); rc != 0) {
      char msg[256];
      regerror(rc, &re_, msg, sizeof msg);
      std::fprintf(stderr, "pattern %s: %s\n", re, msg);
      std::abort();
    }
  }
  ~Compiled() { regfree(&re_); }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  // The first match in text[from, end), as offsets into text.
  bool next(const std::string& text, std::size_t from, std::size_t& begin, std::size_t& end) const {
    regmatch_t m[1];
    m[0].rm_so = static_cast<regoff_t>(from);
    m[0].rm_eo = static_cast<regoff_t>(text.size());
    const int flags = REG_STARTEND | (from > 0 ? REG_NOTBOL : 0);
    if (regexec(&re_, text.c_str(), 1, m, flags) != 0) return false;
    begin = static_cast<std::size_t>(m[0].rm_so);
    end = static_cast<std::size_t>(m[0].rm_eo);
    return true;
  }

 private:
  regex_t re_{};
};

}  // namespace

bool matches(std::string_view text, const char* re) {
  const Compiled c(re);
  const std::string s(text);
  std::size_t b = 0, e = 0;
  // The leftmost match is the longest one from its start: the whole text matches exactly
  // when that match starts at 0 and reaches the end.
  return c.next(s, 0, b, e) && b == 0 && e == s.size();
}

std::optional<std::string> find(std::string_view text, const char* re) {
  const Compiled c(re);
  const std::string s(text);
  std::size_t b = 0, e = 0;
  if (!c.next(s, 0, b, e)) return std::nullopt;
  return s.substr(b, e - b);
}

std::string replaceAll(std::string_view text, const char* re, std::string_view with) {
  const Compiled c(re);
  const std::string s(text);
  std::string out;
  std::size_t pos = 0, b = 0, e = 0;
  while (pos <= s.size() && c.next(s, pos, b, e)) {
    out.append(s, pos, b - pos);
    out.append(with);
    if (e == b) {  // an empty match: keep the next character and go on after it
      if (b < s.size()) out.push_back(s[b]);
      e = b + 1;
    }
    pos = e;
  }
  if (pos > s.size()) return out;
  out.append(s, pos, std::string::npos);
  return out;
}

}  // namespace testsupport::pattern
