#include "api/jsonutil.h"

#include "utf8.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

namespace api::jsonutil {

struct ArrayData {
  Arena* arena;
  Value* data;
  std::size_t len;
  std::size_t cap;
};

struct ObjectData {
  Arena* arena;
  Member* data;
  std::size_t len;
  std::size_t cap;
};

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  v.u_.b = b;
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  v.kind_ = Kind::integer;
  v.u_.i = i;
  return v;
}

Value Value::float_(double f) {
  Value v;
  v.kind_ = Kind::float_;
  v.u_.f = f;
  return v;
}

Value Value::numberString(std::string_view text) {
  Value v = string(text);
  v.kind_ = Kind::number_string;
  return v;
}

Value Value::string(std::string_view bytes) {
  Value v;
  v.kind_ = Kind::string;
  v.u_.s.p = bytes.data();
  v.u_.s.n = bytes.size();
  return v;
}

std::span<const Value> Value::items() const {
  if (kind_ != Kind::array || u_.a->len == 0) return {};
  return {u_.a->data, u_.a->len};
}

std::span<const Member> Value::members() const {
  if (kind_ != Kind::object || u_.o->len == 0) return {};
  return {u_.o->data, u_.o->len};
}

Value obj(Arena& arena) {
  Value v;
  try {
    void* p = arena.allocate(sizeof(ObjectData), alignof(ObjectData));
    v.u_.o = new (p) ObjectData{&arena, nullptr, 0, 0};
  } catch (const std::bad_alloc&) {
    panic("OOM");
  }
  v.kind_ = Kind::object;
  return v;
}

Value arr(Arena& arena) {
  Value v;
  try {
    void* p = arena.allocate(sizeof(ArrayData), alignof(ArrayData));
    v.u_.a = new (p) ArrayData{&arena, nullptr, 0, 0};
  } catch (const std::bad_alloc&) {
    panic("OOM");
  }
  v.kind_ = Kind::array;
  return v;
}

Value str(std::string_view bytes) { return Value::string(bytes); }
Value int_(std::int64_t i) { return Value::integer(i); }
Value boolean(bool b) { return Value::boolean(b); }

namespace {

// Grows a trivially copyable arena array to hold at least one more element.
template <class T>
bool grow(Arena& arena, T*& data, std::size_t len, std::size_t& cap) {
  if (len < cap) return true;
  std::size_t ncap = cap < 4 ? 4 : cap * 2;
  try {
    T* nd = static_cast<T*>(arena.allocate(ncap * sizeof(T), alignof(T)));
    if (len) std::memcpy(static_cast<void*>(nd), data, len * sizeof(T));
    if (data) arena.deallocate(data, cap * sizeof(T), alignof(T));
    data = nd;
    cap = ncap;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

Status put(Value& object, std::string_view key, Value value) {
  if (object.kind_ != Kind::object) return fail(Err::Unsupported);
  ObjectData& o = *object.u_.o;
  for (std::size_t i = 0; i < o.len; ++i) {
    if (o.data[i].key == key) {
      o.data[i].value = value;
      return {};
    }
  }
  if (!grow(*o.arena, o.data, o.len, o.cap)) return fail(Err::OutOfMemory);
  o.data[o.len++] = Member{key, value};
  return {};
}

Status append(Value& array, Value value) {
  if (array.kind_ != Kind::array) return fail(Err::Unsupported);
  ArrayData& a = *array.u_.a;
  if (!grow(*a.arena, a.data, a.len, a.cap)) return fail(Err::OutOfMemory);
  a.data[a.len++] = value;
  return {};
}

namespace detail {

// Both throw std::bad_alloc when the arena cannot grow; parse() turns that into OutOfMemory.
Value makeArray(Arena& arena, const Value* items, std::size_t n) {
  Value v;
  void* p = arena.allocate(sizeof(ArrayData), alignof(ArrayData));
  v.u_.a = new (p) ArrayData{&arena, nullptr, 0, 0};
  v.kind_ = Kind::array;
  if (n) {
    v.u_.a->data = static_cast<Value*>(arena.allocate(n * sizeof(Value), alignof(Value)));
    std::memcpy(static_cast<void*>(v.u_.a->data), items, n * sizeof(Value));
    v.u_.a->len = v.u_.a->cap = n;
  }
  return v;
}

Value makeObject(Arena& arena, const Member* members, std::size_t n) {
  Value v;
  void* p = arena.allocate(sizeof(ObjectData), alignof(ObjectData));
  v.u_.o = new (p) ObjectData{&arena, nullptr, 0, 0};
  v.kind_ = Kind::object;
  if (n) {
    v.u_.o->data = static_cast<Member*>(arena.allocate(n * sizeof(Member), alignof(Member)));
    std::memcpy(static_cast<void*>(v.u_.o->data), members, n * sizeof(Member));
    v.u_.o->len = v.u_.o->cap = n;
  }
  return v;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

std::optional<Value> get(const Value& value, std::string_view key) {
  for (const Member& m : value.members()) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> getStr(const Value& value, std::string_view key) {
  std::optional<Value> m = get(value, key);
  if (!m) return std::nullopt;
  return asStr(*m);
}

std::optional<std::string_view> asStr(const Value& value) {
  if (value.kind() != Kind::string) return std::nullopt;
  return value.text();
}

std::optional<std::int64_t> asI64(const Value& value) {
  if (value.kind() != Kind::integer) return std::nullopt;
  return value.intValue();
}

std::optional<double> asF64(const Value& value) {
  if (value.kind() == Kind::integer) return static_cast<double>(value.intValue());
  if (value.kind() == Kind::float_) return value.floatValue();
  return std::nullopt;
}

std::optional<bool> asBool(const Value& value) {
  if (value.kind() != Kind::boolean) return std::nullopt;
  return value.boolValue();
}

std::int64_t epochNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// ---------------------------------------------------------------------------
// Parser: RapidJSON's SAX reader (numbers delivered as their text) feeding a value stack.
// ---------------------------------------------------------------------------

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Applied to
// decoded strings, so it also rejects a lone low surrogate written as an escape.
bool validUtf8(const unsigned char* s, std::size_t n) {
  return utf8::valid(std::string_view(reinterpret_cast<const char*>(s), n));
}

class Builder {
 public:
  Builder(Arena& arena, bool keep_fraction_text) : keep_fraction_text_(keep_fraction_text), arena_(arena) {}

  Err error = Err::SyntaxError;  // meaningful after a handler returned false
  std::vector<Value> values;     // completed values of all open containers, in order

  bool Null() { return push(Value()); }
  bool Bool(bool b) { return push(Value::boolean(b)); }
  // Numbers arrive as text (kParseNumbersAsStringsFlag); these are never called.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }

  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    std::string_view t(s, n);
    // "-0" is read as a float so that its sign survives.
    bool integral = t.find_first_of(".eE") == std::string_view::npos && t != "-0";
    if (integral) {
      std::int64_t i = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), i);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return push(Value::integer(i));
    } else if (!keep_fraction_text_) {
      double d = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), d);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(d)) {
        return push(Value::float_(d));
      }
    }
    // Too large for 64 bits or out of the f64 range: keep the text.
    const char* c = copy(t);
    return push(Value::numberString({c, t.size()}));
  }

  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!validUtf8(reinterpret_cast<const unsigned char*>(s), n)) return failWith(Err::InvalidUtf8);
    return push(Value::string({copy({s, n}), n}));
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!validUtf8(reinterpret_cast<const unsigned char*>(s), n)) return failWith(Err::InvalidUtf8);
    keys_.emplace_back(copy({s, n}), n);
    return true;
  }

  bool StartObject() { return open(); }
  bool StartArray() { return open(); }

  bool EndObject(rapidjson::SizeType n) {
    --depth_;
    std::size_t base = values.size() - n;
    std::size_t kbase = keys_.size() - n;
    if (!unique(kbase, n)) return failWith(Err::DuplicateField);
    members_.clear();
    for (std::size_t i = 0; i < n; ++i) members_.push_back(Member{keys_[kbase + i], values[base + i]});
    Value o = detail::makeObject(arena_, members_.data(), n);
    values.resize(base);
    keys_.resize(kbase);
    return push(o);
  }

  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    std::size_t base = values.size() - n;
    Value a = detail::makeArray(arena_, values.data() + base, n);
    values.resize(base);
    return push(a);
  }

 private:
  bool push(Value v) {
    values.push_back(v);
    return true;
  }

  bool failWith(Err e) {
    error = e;
    return false;
  }

  bool open() {
    if (++depth_ > kMaxDepth) return failWith(Err::NestingTooDeep);
    return true;
  }

  const char* copy(std::string_view t) {
    if (t.empty()) return "";
    char* p = static_cast<char*>(arena_.allocate(t.size(), 1));
    std::memcpy(p, t.data(), t.size());
    return p;
  }

  bool unique(std::size_t kbase, std::size_t n) {
    if (n <= 8) {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
          if (keys_[kbase + i] == keys_[kbase + j]) return false;
      return true;
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen.insert(keys_[kbase + i]).second) return false;
    }
    return true;
  }

  const bool keep_fraction_text_;
  Arena& arena_;
  std::vector<std::string_view> keys_;
  std::vector<Member> members_;
  std::size_t depth_ = 0;
};

}  // namespace

namespace {
Result<Value> parseWith(Arena& arena, std::string_view text, bool keep_fraction_text) {
  if (text.size() > std::numeric_limits<rapidjson::SizeType>::max()) return fail(Err::SyntaxError);
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag;
  try {
    Builder b(arena, keep_fraction_text);
    // The plain memory stream: bounded by the length, and no byte-order mark skipped.
    rapidjson::MemoryStream in(text.data(), text.size());
    rapidjson::Reader reader;
    rapidjson::ParseResult r = reader.Parse<kFlags>(in, b);
    if (r.IsError()) {
      switch (r.Code()) {
        case rapidjson::kParseErrorTermination:
          return fail(b.error);
        case rapidjson::kParseErrorStringInvalidEncoding:
          return fail(Err::InvalidUtf8);
        case rapidjson::kParseErrorDocumentEmpty:
          return fail(Err::UnexpectedEndOfInput);
        default:
          break;
      }
      // The reader stops at the end of the text (or at a NUL byte, which it takes for
      // the end); an error there means the text ended early.
      if (r.Offset() >= text.size()) return fail(Err::UnexpectedEndOfInput);
      return fail(Err::SyntaxError);
    }
    // A NUL byte also ends the reader's view of the text: whatever follows is garbage.
    if (in.Tell() != text.size()) return fail(Err::SyntaxError);
    if (b.values.size() != 1) return fail(Err::SyntaxError);
    return b.values[0];
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}
}  // namespace

Result<Value> parse(Arena& arena, std::string_view text) { return parseWith(arena, text, false); }

Result<Value> parseKeepingNumberText(Arena& arena, std::string_view text) { return parseWith(arena, text, true); }

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes written as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(e, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void appendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // The shortest round-trip digits come from the scientific form ("1.5e+308",
  // "1e-07"); they are then laid out in plain decimal, padded with zeros.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  char digits[24];
  std::size_t n = 0;
  for (char c : mant) {
    if (c != '.') digits[n++] = c;
  }
  long point = static_cast<long>(exp10) + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(point) - n, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, n - static_cast<std::size_t>(point));
  }
}

namespace {

void write(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null: out.append("null"); break;
    case Kind::boolean: out.append(v.boolValue() ? "true" : "false"); break;
    case Kind::integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.intValue());
      out.append(buf, r.ptr);
      break;
    }
    case Kind::float_: appendFloat(out, v.floatValue()); break;
    case Kind::number_string: out.append(v.text()); break;
    case Kind::string: appendString(out, v.text()); break;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e);
      }
      out.push_back(']');
      break;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, m.key);
        out.push_back(':');
        write(out, m.value);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

Result<std::string_view> stringify(Arena& arena, const Value& value) {
  try {
    std::string out;
    write(out, value);
    char* p = static_cast<char*>(arena.allocate(out.size() ? out.size() : 1, 1));
    std::memcpy(p, out.data(), out.size());
    return std::string_view(p, out.size());
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::string_view> valueToString(Arena& arena, const Value& value) { return stringify(arena, value); }

}  // namespace api::jsonutil
