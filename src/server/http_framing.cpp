// Strict HTTP/1.1 message framing of requests (RFC 9112): the check of a request head
// before the head parser sees it, and the decoder of chunked bodies. A lenient reading
// of either lets a proxy in front of the server and the server disagree about where a
// request ends, which is how requests are smuggled past the proxy.
#include "server/http.h"

#include <cstring>

namespace server::http {

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// tchar of RFC 9110: the characters of a token.
bool isTchar(unsigned char c) {
  if (isDigit(c) || isAlpha(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// A field value byte: visible ASCII, space, tab or obs-text (bytes from 0x80).
bool isFieldByte(unsigned char c) { return c == ' ' || c == '\t' || (c >= 0x21 && c != 0x7F); }

bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}


std::string_view trimOws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The next line of the head without its terminator: CRLF, or a bare LF (which a
// recipient may accept). False at the end, or for a line with a CR anywhere else.
bool nextLine(std::string_view& rest, std::string_view& line, bool& bare_cr) {
  const std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return false;
  line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  bare_cr = line.find('\r') != std::string_view::npos;
  return !bare_cr;
}

bool requestLineOk(std::string_view line, bool& http10) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  for (std::size_t i = 0; i < sp1; ++i)
    if (!isTchar(static_cast<unsigned char>(line[i]))) return false;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  for (std::size_t i = sp1 + 1; i < sp2; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  // HTTP-version = "HTTP/" DIGIT "." DIGIT, case-sensitive; this server speaks 1.x.
  const std::string_view version = line.substr(sp2 + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || !isDigit(static_cast<unsigned char>(version[7])))
    return false;
  http10 = version[7] == '0';
  return true;
}

}  // namespace

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

HeadCheck checkRequestHead(std::string_view head) {
  HeadCheck out;
  std::string_view rest = head, line;
  bool http10 = false, bare_cr = false;
  if (!nextLine(rest, line, bare_cr) || !requestLineOk(line, http10)) {
    out.verdict = HeadCheck::Verdict::bad_request_line;
    return out;
  }
  auto bad = [&out] {
    out.verdict = HeadCheck::Verdict::bad_field;
    return out;
  };
  bool has_length = false, has_coding = false, chunked_last = false, other_coding = false;
  for (;;) {
    if (!nextLine(rest, line, bare_cr)) {
      if (bare_cr) return bad();
      break;
    }
    if (line.empty()) break;  // the end of the head
    // A line that starts with white space continues the previous one (obs-fold).
    if (line.front() == ' ' || line.front() == '\t') return bad();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad();
    const std::string_view name = line.substr(0, colon);
    // No white space between the name and the colon, nor anything else outside a token.
    for (char c : name)
      if (!isTchar(static_cast<unsigned char>(c))) return bad();
    const std::string_view raw = line.substr(colon + 1);
    for (char c : raw)
      if (!isFieldByte(static_cast<unsigned char>(c))) return bad();
    const std::string_view value = trimOws(raw);
    if (equalsNoCase(name, "content-length")) {
      if (has_length || value.empty() || value.size() > 19) return bad();
      std::uint64_t n = 0;
      for (char c : value) {
        if (!isDigit(static_cast<unsigned char>(c))) return bad();
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      has_length = true;
      out.content_length = n;
    } else if (equalsNoCase(name, "transfer-encoding")) {
      // A list of codings, possibly over several lines; only the chunked coding, last,
      // is understood.
      has_coding = true;
      std::string_view list = value;
      while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view coding = trimOws(list.substr(0, comma));
        if (!coding.empty()) {
          if (chunked_last) other_coding = true;  // something after chunked
          const bool chunked = equalsNoCase(coding, "chunked");
          if (!chunked) other_coding = true;
          chunked_last = chunked;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }
  if (has_coding) {
    // Both framings at once, a coding in an HTTP/1.0 request, or a body whose last
    // coding is not chunked: the length cannot be known for certain.
    if (has_length || http10 || !chunked_last) return bad();
    if (other_coding) {
      out.verdict = HeadCheck::Verdict::unsupported_coding;
      return out;
    }
    out.framing = HeadCheck::Framing::chunked;
  } else if (has_length) {
    out.framing = HeadCheck::Framing::length;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Chunked bodies
// ---------------------------------------------------------------------------

ChunkDecoder::Result ChunkDecoder::feed(std::string_view in, BodyTake take, void* ctx) {
  Result r;
  const char* p = in.data();
  const char* const end = p + in.size();
  auto badAt = [&] {
    state_ = State::bad;
    r.consumed = static_cast<std::size_t>(p - in.data());
    r.status = Status::bad;
    return r;
  };
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (state_) {
      case State::size:
        if (isHex(c)) {
          if (digits_ == 16) return badAt();  // beyond 64 bits
          size_ = size_ * 16 + hexValue(c);
          ++digits_;
        } else if (digits_ == 0) {
          return badAt();
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::ext;
          line_ = 0;
          ext_named_ = false;
          continue;  // the extension state reads this byte
        } else if (c == '\r') {
          state_ = State::size_lf;
        } else {
          return badAt();
        }
        ++p;
        break;
      case State::ext:
        // chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ):
        // after the size only white space until the first ";"; within extensions no
        // control bytes, and a CR only as the start of the line's end.
        if (++line_ > kMaxLine) return badAt();
        if (c == '\r') {
          state_ = State::size_lf;
        } else if (c == ';') {
          ext_named_ = true;
        } else if (c != ' ' && c != '\t' && (!ext_named_ || c < 0x21 || c == 0x7F)) {
          return badAt();
        }
        ++p;
        break;
      case State::size_lf:
        if (c != '\n') return badAt();
        ++p;
        if (size_ == 0) {
          state_ = State::trailer;
          line_ = 0;
          trailer_ = 0;
        } else {
          state_ = State::data;
        }
        break;
      case State::data: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size_, static_cast<std::uint64_t>(end - p)));
        if (!take(ctx, p, n)) {
          p += n;
          state_ = State::stopped;
          r.consumed = static_cast<std::size_t>(p - in.data());
          r.status = Status::stopped;
          return r;
        }
        p += n;
        size_ -= n;
        if (size_ == 0) state_ = State::data_cr;
        break;
      }
      case State::data_cr:
        // The data of a chunk ends with exactly CRLF.
        if (c != '\r') return badAt();
        state_ = State::data_lf;
        ++p;
        break;
      case State::data_lf:
        if (c != '\n') return badAt();
        state_ = State::size;
        size_ = 0;
        digits_ = 0;
        ++p;
        break;
      case State::trailer:
        // Trailer field lines, then an empty line. Trailer fields are read for their
        // syntax only and otherwise dropped.
        if (++trailer_ > kMaxTrailer) return badAt();
        if (c == '\r') {
          state_ = State::trailer_lf;
        } else if (line_ == 0 && (c == ' ' || c == '\t')) {
          return badAt();  // no folded lines
        } else if (!isFieldByte(c)) {
          return badAt();
        } else {
          if (line_ == 0) colon_seen_ = false;
          if (!colon_seen_) {
            if (c == ':') {
              if (line_ == 0) return badAt();
              colon_seen_ = true;
            } else if (!isTchar(c)) {
              return badAt();
            }
          }
          ++line_;
        }
        ++p;
        break;
      case State::trailer_lf:
        if (c != '\n') return badAt();
        ++p;
        if (line_ == 0) {
          state_ = State::done;
          r.consumed = static_cast<std::size_t>(p - in.data());
          r.status = Status::done;
          return r;
        }
        if (!colon_seen_) return badAt();
        line_ = 0;
        state_ = State::trailer;
        break;
      case State::done:
        r.status = Status::done;
        r.consumed = static_cast<std::size_t>(p - in.data());
        return r;
      case State::bad:
        return badAt();
      case State::stopped:
        r.status = Status::stopped;
        r.consumed = static_cast<std::size_t>(p - in.data());
        return r;
    }
  }
  r.consumed = in.size();
  r.status = state_ == State::done ? Status::done : Status::more;
  return r;
}

}  // namespace server::http
