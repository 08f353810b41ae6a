/*
 * Turns generated answer text into tool calls plus the text left around them. parseWithKnown wraps
 * parseImpl, which runs one scanner per notation and goes on to the next when a scanner returns no
 * call. The scanners keep two cursors, the end of the last text taken out and the place where the
 * next search starts, and hand the gaps to Leftover. Helpers report "no call" or "no value" as an
 * empty optional inside a successful Result, so the error side is left for exhausted memory.
 * Internal helpers may throw std::bad_alloc, which the entry points turn into Err::OutOfMemory.
 * The only state shared between requests is the atomic id counter.
 */
#include "api/tool_call_parser.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace api::tool_call_parser {

namespace js = api::jsonutil;
using js::Value;

namespace {

// Call ids count up from 1 over the life of the process.
std::atomic<std::uint64_t> seq{0};

constexpr std::size_t npos = std::string_view::npos;

// Fixed ASCII set, independent of the locale. It is wider than JSON's own whitespace, which has no
// vertical tab or form feed.
bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only narrows the view, so the result still points into the caller's bytes; text made of
// whitespace alone ends up empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isWs(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWs(s.back())) s.remove_suffix(1);
  return s;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != npos; }

// Copies bytes into the arena; throws std::bad_alloc when it cannot grow.
std::string_view copyToArena(Arena& arena, std::string_view s) {
  // Empty input takes no arena space and gives a view with a null data pointer, so callers must go
  // by the size.
  if (s.empty()) return {};
  char* p = static_cast<char*>(arena.allocate(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

// The text left over around the calls, gathered as slices of the answer and joined once.
class Leftover {
 public:
  // Keeps views only: the bytes behind each slice must stay alive until finish has run.
  void add(std::string_view s) {
    if (!s.empty()) parts_.push_back(s);
  }
  // The joined text, trimmed; a single slice is returned in place.
  std::string_view finish(Arena& arena) const {
    if (parts_.empty()) return {};
    // The usual answer without calls ends here, with no copy made; the result then lives as long
    // as the answer text, not the arena.
    if (parts_.size() == 1) return trim(parts_[0]);
    // Slices are joined without a separator. The joined string is local, so its trimmed part must
    // be copied to the arena before returning.
    std::string joined;
    for (std::string_view p : parts_) joined.append(p);
    std::string_view t = trim(joined);
    return copyToArena(arena, t);
  }

 private:
  std::vector<std::string_view> parts_;
};

// jsonutil::parse, with every failure but an exhausted arena read as "not JSON".
Result<std::optional<Value>> tryParse(Arena& arena, std::string_view text) {
  Result<Value> v = js::parse(arena, text);
  if (v) return std::optional<Value>(*v);
  // Memory exhaustion must stay an error; read as "not JSON" it would silently turn a tool call
  // into ordinary text.
  if (v.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
  return std::optional<Value>();
}

// ---------------------------------------------------------------------------
// Gemma4 call notation
// ---------------------------------------------------------------------------

void dslWs(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && isWs(text[pos])) ++pos;
}

// A decimal integer with an optional sign; underscores may stand between digits.
std::optional<std::int64_t> decimalInt(std::string_view t) {
  // Accumulates the magnitude unsigned and applies the sign last. Leading zeros are accepted, so
  // 007 gives 7, while an empty text or a lone sign gives no value.
  std::size_t i = 0;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return std::nullopt;
  // The negative side reaches one further than the positive one, so the limit depends on the sign.
  const std::uint64_t limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
  std::uint64_t acc = 0;
  for (std::size_t j = i; j < t.size(); ++j) {
    char c = t[j];
    if (c == '_') {
      // An underscore needs a digit on both sides: 1_000 gives 1000, while _1, 1_ and 1__0 are
      // refused.
      if (j == i || !isDigit(t[j - 1]) || j + 1 == t.size() || !isDigit(t[j + 1])) return std::nullopt;
      continue;
    }
    if (!isDigit(c)) return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With acc at 922337203685477580 and the positive
    // limit, the digit 7 passes because (limit - 7) / 10 equals acc, but for 8 the quotient is one
    // smaller and the number is refused.
    if (acc > (limit - d) / 10) return std::nullopt;
    acc = acc * 10 + d;
  }
  // The magnitude of INT64_MIN has no positive int64 counterpart, so it is returned directly
  // rather than cast and negated.
  if (neg) return acc == 9223372036854775808ull ? INT64_MIN : -static_cast<std::int64_t>(acc);
  return static_cast<std::int64_t>(acc);
}

// The strict JSON number grammar, so that a number kept as text is still valid JSON.
bool jsonNumberSyntax(std::string_view t) {
  // Walks sign, integer part, fraction and exponent in turn; the text passes only if the walk ends
  // exactly at its end.
  std::size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i == n) return false;
  if (t[i] == '0') {
    // A leading zero stands alone: for 01 the index stops at 1, short of the length 2, and the
    // final comparison fails.
    ++i;
  } else if (isDigit(t[i])) {
    while (i < n && isDigit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    // A point must be followed by a digit, so 1. is refused; the exponent below has the same rule.
    if (i == n || !isDigit(t[i])) return false;
    while (i < n && isDigit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == n || !isDigit(t[i])) return false;
    while (i < n && isDigit(t[i])) ++i;
  }
  return i == n;
}

// A bare token: null, a boolean, an integer, a double, or else the text itself.
Value bareToken(std::string_view t) {
  // Whole-token comparisons, case sensitive: True stays a string.
  if (t == "null") return Value::null();
  if (t == "true") return js::boolean(true);
  if (t == "false") return js::boolean(false);
  // Integers are tried before doubles, so 5 stays an integer and 5.0 becomes a double. An integer
  // too large for 64 bits falls through to the double branch.
  if (std::optional<std::int64_t> i = decimalInt(t)) return js::int_(*i);
  // from_chars also accepts words such as inf and nan; this character filter keeps them strings.
  bool numeric = true;
  for (char c : t) {
    if (!isDigit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') numeric = false;
  }
  if (numeric) {
    std::string_view d = t;
    // from_chars takes no leading plus sign, so +1.5 is read as 1.5. A plus not followed by a
    // digit or point is left in place and makes the read fail.
    if (d.size() > 1 && d[0] == '+' && (isDigit(d[1]) || d[1] == '.')) d.remove_prefix(1);
    double v = 0;
    auto r = std::from_chars(d.data(), d.data() + d.size(), v);
    // The whole token must have been read. For 2024-01-15 from_chars stops after 2024, so the date
    // stays a string.
    if (r.ptr == d.data() + d.size()) {
      if (r.ec == std::errc() && std::isfinite(v)) return Value::float_(v);
      // Beyond the range of a double: kept as its number text when that is valid JSON.
      if (r.ec == std::errc::result_out_of_range && jsonNumberSyntax(t)) return Value::numberString(t);
    }
  }
  return js::str(t);
}

// Reads a quoted key, which may hold any delimiter and may be empty, or a bare key up to a comma,
// colon or closing brace, which may not. The colon itself is left for the caller to check. pos may
// be at most the text size, since substr throws beyond it.
std::optional<std::string_view> dslKeyImpl(std::string_view text, std::size_t& pos) {
  dslWs(text, pos);
  if (text.substr(pos).starts_with(G_QUOTE)) {
    std::size_t start = pos + G_QUOTE.size();
    std::size_t close = text.find(G_QUOTE, start);
    if (close == npos) return std::nullopt;
    pos = close + G_QUOTE.size();
    return text.substr(start, close - start);
  }
  std::size_t end = text.find_first_of(",:}", pos);
  if (end == npos) end = text.size();
  std::string_view key = trim(text.substr(pos, end - pos));
  // Set before the empty check, so pos stands at the delimiter even when the key is refused.
  pos = end;
  if (key.empty()) return std::nullopt;
  return key;
}

// Throws std::bad_alloc only through the arena; containers report OutOfMemory via put/append.
Result<std::optional<Value>> dslValueImpl(Arena& arena, std::string_view text, std::size_t& pos, int depth) {
  using Opt = std::optional<Value>;
  // Nesting deeper than the JSON reader accepts is not a value (and keeps the stack bounded).
  if (depth > static_cast<int>(js::kMaxDepth)) return Opt();
  dslWs(text, pos);
  if (pos >= text.size()) return Opt();
  char c = text[pos];
  // After the opening brace the loop reads key, colon and value, then needs a comma or the closing
  // brace. {a:1,b:[2,3]} becomes an object with the integer 1 and an array.
  if (c == '{') {
    ++pos;
    Value o = js::obj(arena);
    dslWs(text, pos);
    if (pos < text.size() && text[pos] == '}') {
      ++pos;
      return Opt(o);
    }
    for (;;) {
      std::optional<std::string_view> key = dslKeyImpl(text, pos);
      // Also ends the read on a trailing comma: in {a:1,} the second key is empty, so the whole
      // object is refused.
      if (!key) return Opt();
      dslWs(text, pos);
      if (pos >= text.size() || text[pos] != ':') return Opt();
      ++pos;
      Result<Opt> v = dslValueImpl(arena, text, pos, depth + 1);
      if (!v) return fail(v.error());
      // One unreadable member refuses the whole object, so a partly filled object never reaches
      // the caller. pos is then left where reading stopped, not moved back.
      if (!*v) return Opt();
      if (Status s = js::put(o, *key, **v); !s) return fail(s.error());
      dslWs(text, pos);
      if (pos >= text.size()) return Opt();
      if (text[pos] == ',') {
        ++pos;
        continue;
      }
      if (text[pos] == '}') {
        ++pos;
        return Opt(o);
      }
      return Opt();
    }
  }
  if (c == '[') {
    ++pos;
    Value a = js::arr(arena);
    dslWs(text, pos);
    if (pos < text.size() && text[pos] == ']') {
      ++pos;
      return Opt(a);
    }
    // Same scheme as for objects; in [1,] the value after the comma is an empty token, which
    // refuses the array.
    for (;;) {
      Result<Opt> v = dslValueImpl(arena, text, pos, depth + 1);
      if (!v) return fail(v.error());
      if (!*v) return Opt();
      if (Status s = js::append(a, **v); !s) return fail(s.error());
      dslWs(text, pos);
      if (pos >= text.size()) return Opt();
      if (text[pos] == ',') {
        ++pos;
        continue;
      }
      if (text[pos] == ']') {
        ++pos;
        return Opt(a);
      }
      return Opt();
    }
  }
  // Quoted text is taken literally up to the next quote marker, with no escape handling, so
  // commas, braces and line breaks may stand inside.
  if (text.substr(pos).starts_with(G_QUOTE)) {
    std::size_t start = pos + G_QUOTE.size();
    std::size_t close = text.find(G_QUOTE, start);
    if (close == npos) return Opt();
    pos = close + G_QUOTE.size();
    return Opt(js::str(text.substr(start, close - start)));
  }
  // A bare token runs to the next delimiter and may contain spaces: {city:New York} gives the
  // string New York. The colon is a delimiter too, so in {t:12:30} the token is 12 and the object
  // is refused at the second colon.
  std::size_t end = text.find_first_of(",}]:", pos);
  // Outside a container there need be no delimiter, and the token then runs to the end of the
  // text.
  if (end == npos) end = text.size();
  std::string_view tok = trim(text.substr(pos, end - pos));
  pos = end;
  if (tok.empty()) return Opt();
  return Opt(bareToken(tok));
}

// The text between "<|tool_call>" and "<tool_call|>": call:name{...}.
Result<std::optional<NativeToolCall>> gemmaCall(Arena& arena, std::string_view body) {
  using Opt = std::optional<NativeToolCall>;
  // For call:add{a:1} the name is add, and the value reader starts on the brace, which it needs to
  // see to build an object. The name stays a view into the answer.
  std::string_view t = trim(body);
  constexpr std::string_view kCall = "call:";
  if (!t.starts_with(kCall)) return Opt();
  std::string_view rest = t.substr(kCall.size());
  std::size_t brace = rest.find('{');
  if (brace == npos || brace == 0) return Opt();
  std::string_view name = trim(rest.substr(0, brace));
  if (name.empty()) return Opt();
  std::size_t pos = brace;
  Result<std::optional<Value>> args = dslValueImpl(arena, rest, pos, 0);
  if (!args) return fail(args.error());
  if (!*args || (*args)->kind() != js::Kind::object) return Opt();
  // The id is made last, so refused bodies do not use up counter values.
  Result<std::string_view> id = newId(arena);
  if (!id) return fail(id.error());
  return Opt(NativeToolCall{*id, name, **args});
}

Result<ParsedOutput> parseGemma(Arena& arena, std::string_view text) {
  ParsedOutput out;
  Leftover left;
  // consumed marks the end of the last accepted call and search the place to look next; they
  // differ only after a refused block.
  std::size_t consumed = 0, search = 0;
  for (;;) {
    std::size_t open = text.find(G_OPEN, search);
    if (open == npos) break;
    std::size_t bodyStart = open + G_OPEN.size();
    std::size_t close = text.find(G_CLOSE, bodyStart);
    // Without a closing marker here, no later opening marker has one either.
    if (close == npos) break;
    Result<std::optional<NativeToolCall>> call = gemmaCall(arena, text.substr(bodyStart, close - bodyStart));
    if (!call) return fail(call.error());
    if (!*call) {
      // Resumes just past the opening marker rather than the closing one, so another opening
      // marker inside the refused body gets its own try. consumed stays put, which keeps the
      // refused text in the content.
      search = bodyStart;
      continue;
    }
    left.add(text.substr(consumed, open - consumed));
    out.tool_calls.push_back(**call);
    consumed = search = close + G_CLOSE.size();
  }
  // The tail after the last call, or the whole text when there was none.
  left.add(text.substr(consumed));
  std::string_view content = left.finish(arena);
  // A Gemma4 model that waits for the tool's answer ends with the response marker.
  if (content.ends_with(G_RESP_OPEN)) {
    content.remove_suffix(G_RESP_OPEN.size());
    content = trim(content);
  }
  out.content = content;
  return out;
}

// ---------------------------------------------------------------------------
// XML notation
// ---------------------------------------------------------------------------

Result<ParsedOutput> parseQwenXml(Arena& arena, std::string_view text) {
  ParsedOutput out;
  Leftover left;
  std::size_t consumed = 0, search = 0;
  for (;;) {
    std::size_t func = text.find(Q_FUNC_OPEN, search);
    if (func == npos) break;
    std::size_t nameStart = func + Q_FUNC_OPEN.size();
    search = nameStart;  // where the search resumes when this block fails
    std::size_t gt = text.find('>', nameStart);
    if (gt == npos) break;  // no later block can have its '>' either
    std::string_view name = text.substr(nameStart, gt - nameStart);
    // A line break or another tag before the ">" means that it does not close this function tag.
    // The search goes on just past the tag's opening, leaving the text in the content.
    if (name.empty() || contains(name, "\n") || contains(name, "<")) continue;
    std::size_t fclose = text.find(Q_FUNC_CLOSE, gt + 1);
    if (fclose == npos) break;  // nor its "</function>"

    Value args = js::obj(arena);
    std::size_t p = gt + 1;
    for (;;) {
      std::size_t po = text.find(Q_PARAM_OPEN, p);
      // Parameters must lie before this block's closing tag; otherwise those of a later block
      // would be added to this call.
      if (po == npos || po >= fclose) break;
      std::size_t pnStart = po + Q_PARAM_OPEN.size();
      std::size_t pgt = text.find('>', pnStart);
      if (pgt == npos || pgt >= fclose) break;
      std::size_t pclose = text.find(Q_PARAM_CLOSE, pgt + 1);
      // A parameter left open ends the list but not the call, which keeps the parameters read so
      // far.
      if (pclose == npos || pclose > fclose) break;
      std::string_view raw = text.substr(pgt + 1, pclose - pgt - 1);
      // At most one line break is dropped at each end, the layout around the value; further blank
      // lines and indentation belong to the value.
      if (raw.starts_with('\n')) raw.remove_prefix(1);
      if (raw.ends_with('\n')) raw.remove_suffix(1);
      std::string_view pname = text.substr(pnStart, pgt - pnStart);
      // A parameter without a name is skipped and the scan continues behind it.
      if (!pname.empty()) {
        Result<Value> v = qwenParamValue(arena, raw);
        if (!v) return fail(v.error());
        if (Status s = js::put(args, pname, *v); !s) return fail(s.error());
      }
      p = pclose + Q_PARAM_CLOSE.size();
    }

    // The block takes in a "<tool_call>" wrapper around it, whitespace between allowed.
    std::size_t blockStart = func;
    std::size_t j = func;
    while (j > 0 && isWs(text[j - 1])) --j;
    // Each half of the wrapper is looked for separately, so an opening tag is absorbed even when
    // its closing tag is absent, and the other way round.
    if (text.substr(0, j).ends_with(Q_CALL_OPEN)) blockStart = j - Q_CALL_OPEN.size();
    std::size_t blockEnd = fclose + Q_FUNC_CLOSE.size();
    std::size_t k = blockEnd;
    while (k < text.size() && isWs(text[k])) ++k;
    if (text.substr(k).starts_with(Q_CALL_CLOSE)) blockEnd = k + Q_CALL_CLOSE.size();

    // The subtraction is unsigned: with consumed past blockStart the length would wrap and the
    // slice would run to the end of the text.
    if (consumed <= blockStart) {
      left.add(text.substr(consumed, blockStart - consumed));
      consumed = blockEnd;
    }
    Result<std::string_view> id = newId(arena);
    if (!id) return fail(id.error());
    out.tool_calls.push_back(NativeToolCall{*id, name, args});
    search = blockEnd;
  }
  left.add(text.substr(consumed));
  out.content = left.finish(arena);
  return out;
}

// ---------------------------------------------------------------------------
// JSON notations
// ---------------------------------------------------------------------------

Result<Value> toArgs(Arena& arena, std::optional<Value> src) {
  // Ensures that a call's arguments are an object. An object passes as it is, and a string is
  // parsed, so "{\"a\":1}" gives an object with a = 1. Anything else, including no value, an array
  // or a string holding no object, becomes an empty object and does not cost the call.
  if (src && src->kind() == js::Kind::object) return *src;
  if (src && src->kind() == js::Kind::string) {
    std::string_view t = trim(src->text());
    if (!t.empty()) {
      Result<std::optional<Value>> v = tryParse(arena, t);
      if (!v) return fail(v.error());
      if (*v && (*v)->kind() == js::Kind::object) return **v;
    }
  }
  return js::obj(arena);
}

// Strict parsing comes first; only text that fails it is rewritten, so valid JSON is never altered
// by the repair. {name:get,arguments:{}} fails, is quoted to {"name":"get","arguments":{}} and
// then gives a call.
Result<std::optional<NativeToolCall>> fromJsonImpl(Arena& arena, std::string_view json) {
  using Opt = std::optional<NativeToolCall>;
  Result<std::optional<Value>> v = tryParse(arena, json);
  if (!v) return fail(v.error());
  if (!*v) {
    Result<std::string_view> repaired = repairBareWords(arena, json);
    if (!repaired) return fail(repaired.error());
    // The repaired text lives in the arena, not in a local string, so views into it remain valid
    // after this function returns.
    v = tryParse(arena, *repaired);
    if (!v) return fail(v.error());
    if (!*v) return Opt();
  }
  const Value& o = **v;
  if (o.kind() != js::Kind::object) return Opt();
  std::optional<std::string_view> name = js::getStr(o, "name");
  if (!name || name->empty()) return Opt();
  std::optional<Value> src = js::get(o, "arguments");
  // The second spelling counts only when the first yields nothing; the two are not merged.
  if (!src) src = js::get(o, "parameters");
  Result<Value> args = toArgs(arena, src);
  if (!args) return fail(args.error());
  Result<std::string_view> id = newId(arena);
  if (!id) return fail(id.error());
  return Opt(NativeToolCall{*id, *name, *args});
}

// The whole answer as one JSON object.
Result<std::optional<NativeToolCall>> tryBare(Arena& arena, std::string_view text, KnownNames known) {
  using Opt = std::optional<NativeToolCall>;
  std::string_view t = trim(text);
  // The size test protects front and back on empty text, and the brace test spares ordinary prose
  // a parse.
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return Opt();
  Result<Opt> call = fromJsonImpl(arena, t);
  if (!call || !*call) return call;
  // No list accepts any name, whereas an empty list accepts none. The name check keeps a JSON
  // answer that merely has a "name" member from becoming a call.
  if (!known) return call;
  for (std::string_view n : *known) {
    if (n == (*call)->name) return call;
  }
  return Opt();
}

// The order of the attempts matters, since the notations share markers: an XML block may sit in
// the same wrapper as a JSON block.
Result<ParsedOutput> parseImpl(Arena& arena, std::string_view text, KnownNames known) {
  ParsedOutput out;
  if (text.empty()) return out;

  if (contains(text, G_OPEN)) {
    Result<ParsedOutput> g = parseGemma(arena, text);
    if (!g) return g;
    // A scanner's result counts only with at least one call; otherwise it is dropped, content
    // included, and the next notation starts again from the untouched text.
    if (!g->tool_calls.empty()) return g;
  }
  if (contains(text, Q_FUNC_OPEN)) {
    Result<ParsedOutput> q = parseQwenXml(arena, text);
    if (!q) return q;
    if (!q->tool_calls.empty()) return q;
  }

  Leftover left;
  std::size_t consumed = 0, search = 0;
  for (;;) {
    BlockMatch b = findBlock(text, search);
    if (!b.matched) break;
    left.add(text.substr(consumed, b.open - consumed));
    Result<std::optional<NativeToolCall>> call =
        fromJsonImpl(arena, text.substr(b.json_start, b.json_end - b.json_start));
    if (!call) return fail(call.error());
    // A matched block that gives no call is still cut out of the content, because consumed moves
    // past it either way.
    if (*call) out.tool_calls.push_back(**call);
    consumed = search = b.end;
  }
  left.add(text.substr(consumed));

  if (out.tool_calls.empty()) {
    Result<std::optional<NativeToolCall>> bare = tryBare(arena, text, known);
    if (!bare) return fail(bare.error());
    if (*bare) {
      out.tool_calls.push_back(**bare);
      // The whole answer was the call, so no content remains and the gathered leftover is not
      // used.
      out.content = {};
      return out;
    }
  }
  out.content = left.finish(arena);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public entry points
// ---------------------------------------------------------------------------

Result<ParsedOutput> parseWithKnown(Arena& arena, std::string_view text, KnownNames known_names) {
  // The vectors and strings used while parsing allocate outside the arena; their failure is caught
  // here too and reported as the same error.
  try {
    return parseImpl(arena, text, known_names);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::optional<NativeToolCall>> fromJson(Arena& arena, std::string_view json) {
  try {
    return fromJsonImpl(arena, json);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// The prefix takes 5 characters and each 64-bit number at most 16 hex digits, 37 in all, so the
// 48-byte buffer always suffices and the to_chars results need no check. Time 255 with counter 16
// gives call_ff10.
Result<std::string_view> idFrom(Arena& arena, std::uint64_t epoch_nanos, std::uint64_t counter) {
  char buf[48] = "call_";
  char* p = buf + 5;
  p = std::to_chars(p, buf + sizeof buf, epoch_nanos, 16).ptr;
  p = std::to_chars(p, buf + sizeof buf, counter, 16).ptr;
  try {
    return copyToArena(arena, std::string_view(buf, static_cast<std::size_t>(p - buf)));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::string_view> newId(Arena& arena) {
  std::uint64_t now = static_cast<std::uint64_t>(js::epochNanos());
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough: the increment is
  // atomic and no other data depends on it, so threads reading the same clock value still get
  // different counters.
  std::uint64_t n = seq.fetch_add(1, std::memory_order_relaxed) + 1;
  return idFrom(arena, now, n);
}

Result<std::optional<Value>> dslValue(Arena& arena, std::string_view text, std::size_t& pos) {
  try {
    // Starts at depth 0. Text after the value is not an error; the caller finds it from pos.
    return dslValueImpl(arena, text, pos, 0);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

std::optional<std::string_view> dslKey(std::string_view text, std::size_t& pos) { return dslKeyImpl(text, pos); }

// Returns the first complete block at or after start. For {"a":1} set directly between the markers
// at the start of the text, open is 0, json_start 11, json_end 18 and end 30.
BlockMatch findBlock(std::string_view text, std::size_t start) {
  BlockMatch m;
  for (;;) {
    std::size_t open = text.find(OPEN, start);
    // Offsets are meaningful only when matched is set; here they are still zero.
    if (open == npos) return m;
    std::size_t j = open + OPEN.size();
    while (j < text.size() && isWs(text[j])) ++j;
    if (j >= text.size() || text[j] != '{') {
      // A marker not followed by a brace, such as the wrapper of an XML block, is passed over.
      start = open + 1;
      continue;
    }
    // The first "}" followed, after optional whitespace, by "</tool_call>". When none
    // follows this brace, none follows any later one, so the search ends.
    for (std::size_t k = text.find('}', j); k != npos; k = text.find('}', k + 1)) {
      std::size_t e = k + 1;
      while (e < text.size() && isWs(text[e])) ++e;
      // Braces are not counted. In {"a":{"b":1}} the first closing brace is followed by another
      // brace, not the marker, so the loop moves on to the outer one.
      if (text.substr(e).starts_with(CLOSE)) {
        m.open = open;
        m.json_start = j;
        m.json_end = k + 1;
        m.end = e + CLOSE.size();
        m.matched = true;
        return m;
      }
    }
    return m;
  }
}

Result<Value> qwenParamValue(Arena& arena, std::string_view raw) {
  std::string_view t = trim(raw);
  if (!t.empty()) {
    char c = t.front();
    // The first character decides whether a parse is worth trying; plain words skip it. 12 becomes
    // a number, while 12 Main St is tried, is not JSON and stays text.
    bool jsonLike = c == '"' || c == '-' || c == '[' || c == '{' || isDigit(c) || t == "true" || t == "false" ||
                    t == "null";
    if (jsonLike) {
      Result<std::optional<Value>> v = tryParse(arena, t);
      if (!v) return fail(v.error());
      if (*v) return **v;
    }
  }
  // The fallback returns the untrimmed text, so whitespace around a string value survives.
  return js::str(raw);
}

// Copies the text in one pass: strings unchanged, word runs quoted where needed, other characters
// as they are. {name:get.time,n:1e5} becomes {"name":"get.time","n":1e5}. Two words in a row
// become two strings, which is still not JSON.
Result<std::string_view> repairBareWords(Arena& arena, std::string_view json) {
  try {
    std::string out;
    out.reserve(json.size() + 16);
    std::size_t i = 0, n = json.size();
    auto wordChar = [](char c) { return isAlpha(c) || isDigit(c) || c == '_' || c == '.' || c == '-'; };
    while (i < n) {
      char c = json[i];
      if (c == '"') {
        out.push_back(c);
        ++i;
        while (i < n && json[i] != '"') {
          // The backslash and the character after it are copied as a pair, so an escaped quote
          // does not end the string.
          if (json[i] == '\\' && i + 1 < n) {
            out.append(json.substr(i, 2));
            i += 2;
            continue;
          }
          out.push_back(json[i++]);
        }
        // An unterminated string is copied to the end of the input and gets no closing quote.
        if (i < n) out.push_back(json[i++]);
        continue;
      }
      if (wordChar(c)) {
        // A word is a whole run of word characters, so the exponent of 1e5 is no word.
        std::size_t s = i;
        while (i < n && wordChar(json[i])) ++i;
        std::string_view w = json.substr(s, i - s);
        // Only words starting with a letter or underscore are quoted, so 12 and -3 stay numbers.
        bool bare = (isAlpha(w[0]) || w[0] == '_') && w != "true" && w != "false" && w != "null";
        if (bare) out.push_back('"');
        out.append(w);
        if (bare) out.push_back('"');
        continue;
      }
      out.push_back(c);
      ++i;
    }
    return copyToArena(arena, out);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace api::tool_call_parser
