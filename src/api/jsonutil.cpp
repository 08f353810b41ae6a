#include "api/jsonutil.h"

#include "utf8.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <string>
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
  v.setKind(Kind::boolean);
  v.u_.b = b;
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  v.setKind(Kind::integer);
  v.u_.i = i;
  return v;
}

Value Value::float_(double f) {
  Value v;
  v.setKind(Kind::float_);
  v.u_.f = f;
  return v;
}

Value Value::numberString(std::string_view text) {
  Value v = string(text);
  v.setKind(Kind::number_string);
  return v;
}

Value Value::string(std::string_view bytes) {
  // 56 bits of length: more than any memory holds.
  if (bytes.size() >= (std::uint64_t{1} << 56)) panic("JSON string too long");
  Value v;
  v.u_.p = bytes.data();
  v.meta_ = (static_cast<std::uint64_t>(bytes.size()) << 8) | static_cast<std::uint64_t>(Kind::string);
  return v;
}

std::span<const Value> Value::items() const {
  if (kind() != Kind::array || u_.a->len == 0) return {};
  return {u_.a->data, u_.a->len};
}

std::span<const Member> Value::members() const {
  if (kind() != Kind::object || u_.o->len == 0) return {};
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
  v.setKind(Kind::object);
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
  v.setKind(Kind::array);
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
  if (object.kind() != Kind::object) return fail(Err::Unsupported);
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
  if (array.kind() != Kind::array) return fail(Err::Unsupported);
  ArrayData& a = *array.u_.a;
  if (!grow(*a.arena, a.data, a.len, a.cap)) return fail(Err::OutOfMemory);
  a.data[a.len++] = value;
  return {};
}

Status setItem(Value& array, std::size_t index, Value value) {
  if (array.kind() != Kind::array) return fail(Err::Unsupported);
  ArrayData& a = *array.u_.a;
  if (index >= a.len) return fail(Err::InvalidData);
  a.data[index] = value;
  return {};
}

namespace detail {

// Both throw std::bad_alloc when the arena cannot grow; parse() turns that into OutOfMemory.
Value makeArray(Arena& arena, const Value* items, std::size_t n) {
  Value v;
  void* p = arena.allocate(sizeof(ArrayData), alignof(ArrayData));
  v.u_.a = new (p) ArrayData{&arena, nullptr, 0, 0};
  v.setKind(Kind::array);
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
  v.setKind(Kind::object);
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
// Parser: RapidJSON's SAX reader (numbers delivered as their text) building values in
// place. A quick structural scan first counts the members of every array and object, so
// each container is allocated once at its exact size and filled directly: no value is
// held twice while a large body is read.
// ---------------------------------------------------------------------------

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Applied to
// decoded strings, so it also rejects a lone low surrogate written as an escape.
bool validUtf8(const unsigned char* s, std::size_t n) {
  return utf8::valid(std::string_view(reinterpret_cast<const char*>(s), n));
}

// The element counts of the arrays and objects of a JSON text, in the order they open.
// Exact for valid JSON; for anything else the parse that follows reports the error. A
// NUL byte ends the text, as it ends the reader's view of it; nesting deeper than the
// parse allows stops the scan (the parse refuses such text).
std::vector<std::uint32_t> countMembers(std::string_view text) {
  std::vector<std::uint32_t> counts;
  std::vector<std::size_t> open;  // index into counts of each open container
  std::vector<bool> nonempty;     // whether the open container has seen a value
  // A text that ends inside containers: count their last elements as if closed.
  struct Finish {
    std::vector<std::uint32_t>& counts;
    std::vector<std::size_t>& open;
    std::vector<bool>& nonempty;
    ~Finish() {
      for (std::size_t k = 0; k < open.size(); ++k)
        if (nonempty[k]) ++counts[open[k]];
    }
  } finish{counts, open, nonempty};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\0':
        return counts;
      case '"': {
        // Skip the string; a backslash escapes the next byte.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
          else if (text[i] == '\0') return counts;
        }
        if (!open.empty()) nonempty.back() = true;
        break;
      }
      case '[':
      case '{':
        if (!open.empty()) nonempty.back() = true;
        if (open.size() > kMaxDepth) return counts;
        open.push_back(counts.size());
        nonempty.push_back(false);
        counts.push_back(0);
        break;
      case ']':
      case '}':
        if (open.empty()) return counts;
        if (nonempty.back()) ++counts[open.back()];
        open.pop_back();
        nonempty.pop_back();
        break;
      case ',':
        if (!open.empty()) ++counts[open.back()];
        break;
      case ' ': case '\t': case '\n': case '\r': case ':':
        break;
      default:
        // A scalar (number, true, false, null) or a stray byte.
        if (!open.empty()) nonempty.back() = true;
        break;
    }
  }
  return counts;
}

}  // namespace

// Receives the reader's events and builds the values (a friend of Value).
class Builder {
 public:
  Builder(Arena& arena, std::vector<std::uint32_t> counts, bool in_place, bool keep_fraction_text)
      : arena_(arena), counts_(std::move(counts)), in_place_(in_place), keep_fraction_text_(keep_fraction_text) {}

  Err error = Err::SyntaxError;  // meaningful after a handler returned false
  Value root;
  bool complete = false;  // one whole value was built
  bool broken() const { return broken_; }

  bool Null() { return add(Value()); }
  bool Bool(bool b) { return add(Value::boolean(b)); }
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
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return add(Value::integer(i));
    } else if (!keep_fraction_text_) {
      double d = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), d);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(d)) {
        return add(Value::float_(d));
      }
    }
    // Too large for 64 bits or out of the f64 range: keep the text.
    const char* c = copy(t);
    return add(Value::numberString({c, t.size()}));
  }

  bool String(const char* s, rapidjson::SizeType n, bool copied) {
    if (!validUtf8(reinterpret_cast<const unsigned char*>(s), n)) return failWith(Err::InvalidUtf8);
    if (broken_) return true;
    return add(Value::string({keep(s, n, copied), n}));
  }

  bool Key(const char* s, rapidjson::SizeType n, bool copied) {
    if (!validUtf8(reinterpret_cast<const unsigned char*>(s), n)) return failWith(Err::InvalidUtf8);
    if (!broken_ && !frames_.empty()) frames_.back().key = std::string_view(keep(s, n, copied), n);
    return true;
  }

  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType n) { return close(n); }
  bool EndArray(rapidjson::SizeType n) { return close(n); }

 private:
  struct Frame {
    Value self;            // the container being filled
    std::uint32_t want;    // its element count from the scan
    std::uint32_t filled;  // elements so far
    std::string_view key;  // an object's pending member name
  };

  // The counts of the scan and the reader's view differ: only possible for text that is
  // not valid JSON. Building stops, the reading goes on, so the reader's own error for
  // the text is the one reported.
  bool mismatch() {
    broken_ = true;
    frames_.clear();
    return true;
  }

  bool open(bool object) {
    if (++depth_ > kMaxDepth) return failWith(Err::NestingTooDeep);
    if (broken_) return true;
    if (next_ >= counts_.size()) return mismatch();
    const std::uint32_t want = counts_[next_++];
    Value v;
    if (object) {
      void* p = arena_.allocate(sizeof(ObjectData), alignof(ObjectData));
      auto* o = new (p) ObjectData{&arena_, nullptr, 0, 0};
      if (want) {
        o->data = static_cast<Member*>(arena_.allocate(want * sizeof(Member), alignof(Member)));
        o->cap = want;
      }
      v.u_.o = o;
      v.setKind(Kind::object);
    } else {
      void* p = arena_.allocate(sizeof(ArrayData), alignof(ArrayData));
      auto* a = new (p) ArrayData{&arena_, nullptr, 0, 0};
      if (want) {
        a->data = static_cast<Value*>(arena_.allocate(want * sizeof(Value), alignof(Value)));
        a->cap = want;
      }
      v.u_.a = a;
      v.setKind(Kind::array);
    }
    frames_.push_back(Frame{v, want, 0, {}});
    return true;
  }

  bool close(rapidjson::SizeType n) {
    --depth_;
    if (broken_) return true;
    Frame f = frames_.back();
    frames_.pop_back();
    if (n != f.want || f.filled != f.want) return mismatch();
    if (f.self.kind() == Kind::object) {
      f.self.u_.o->len = f.filled;
      if (!unique(*f.self.u_.o)) return failWith(Err::DuplicateField);
    } else {
      f.self.u_.a->len = f.filled;
    }
    return add(f.self);
  }

  bool add(Value v) {
    if (broken_) return true;
    if (frames_.empty()) {
      if (complete) return mismatch();
      root = v;
      complete = true;
      return true;
    }
    Frame& f = frames_.back();
    if (f.filled >= f.want) return mismatch();
    if (f.self.kind() == Kind::object) {
      f.self.u_.o->data[f.filled] = Member{f.key, v};
    } else {
      f.self.u_.a->data[f.filled] = v;
    }
    ++f.filled;
    return true;
  }

  bool failWith(Err e) {
    error = e;
    return false;
  }

  // The bytes of a string or key: in place when the reader decoded them into the text
  // (which outlives the values), else copied into the arena.
  const char* keep(const char* s, std::size_t n, bool copied) {
    if (in_place_ && !copied) return n ? s : "";
    return copy({s, n});
  }

  const char* copy(std::string_view t) {
    if (t.empty()) return "";
    char* p = static_cast<char*>(arena_.allocate(t.size(), 1));
    std::memcpy(p, t.data(), t.size());
    return p;
  }

  // No member name twice: names compared in sorted order (four bytes per member of
  // scratch, whatever the object's size).
  bool unique(const ObjectData& o) {
    const std::size_t n = o.len;
    if (n <= 8) {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
          if (o.data[i].key == o.data[j].key) return false;
      return true;
    }
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<std::uint32_t>(i);
    std::sort(order_.begin(), order_.end(),
              [&o](std::uint32_t a, std::uint32_t b) { return o.data[a].key < o.data[b].key; });
    for (std::size_t i = 1; i < n; ++i)
      if (o.data[order_[i - 1]].key == o.data[order_[i]].key) return false;
    return true;
  }

  Arena& arena_;
  std::vector<std::uint32_t> counts_;
  std::size_t next_ = 0;
  std::size_t depth_ = 0;
  bool in_place_;
  const bool keep_fraction_text_;
  bool broken_ = false;
  std::vector<Frame> frames_;
  std::vector<std::uint32_t> order_;
};

namespace {

template <unsigned kExtraFlags, class Stream>
Result<Value> parseWith(Arena& arena, std::string_view text, Stream& in, bool in_place, bool keep_fraction_text) {
  if (text.size() > std::numeric_limits<rapidjson::SizeType>::max()) return fail(Err::SyntaxError);
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag | kExtraFlags;
  try {
    Builder b(arena, countMembers(text), in_place, keep_fraction_text);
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
    if (!b.complete || b.broken()) return fail(Err::SyntaxError);
    return b.root;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace

Result<Value> parse(Arena& arena, std::string_view text) {
  // The plain memory stream: bounded by the length, and no byte-order mark skipped.
  rapidjson::MemoryStream in(text.data(), text.size());
  return parseWith<0>(arena, text, in, false, false);
}

Result<Value> parseInPlace(Arena& arena, char* text, std::size_t n) {
  // The in-place stream reads until the NUL byte that follows the text.
  rapidjson::InsituStringStream in(text);
  return parseWith<rapidjson::kParseInsituFlag>(arena, std::string_view(text, n), in, true, false);
}

Result<Value> parseKeepingNumberText(Arena& arena, std::string_view text) {
  rapidjson::MemoryStream in(text.data(), text.size());
  return parseWith<0>(arena, text, in, false, true);
}

// ---------------------------------------------------------------------------
// Writer: one pass measures, a second writes into a buffer of exactly that size.
// ---------------------------------------------------------------------------

namespace {

// Counts the bytes a value takes.
struct Measure {
  std::size_t n = 0;
  void put(char) { ++n; }
  void append(const char*, std::size_t k) { n += k; }
};

// Writes into a buffer known to be large enough.
struct Fill {
  char* p;
  void put(char c) { *p++ = c; }
  void append(const char* s, std::size_t k) {
    if (k) std::memcpy(p, s, k);
    p += k;
  }
};

template <class Out>
void writeString(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.put('"');
  std::size_t run = 0;  // start of the pending run of bytes written as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(e, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.put('"');
}

template <class Out>
void writeFloat(Out& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null", 4);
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
    out.put('-');
    mant.remove_prefix(1);
  }
  char digits[24];
  std::size_t n = 0;
  for (char c : mant) {
    if (c != '.') digits[n++] = c;
  }
  auto zeros = [&out](std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) out.put('0');
  };
  long point = static_cast<long>(exp10) + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.", 2);
    zeros(static_cast<std::size_t>(-point));
    out.append(digits, n);
  } else if (static_cast<std::size_t>(point) >= n) {
    out.append(digits, n);
    zeros(static_cast<std::size_t>(point) - n);
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.put('.');
    out.append(digits + point, n - static_cast<std::size_t>(point));
  }
}

template <class Out>
void write(Out& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null: out.append("null", 4); break;
    case Kind::boolean: v.boolValue() ? out.append("true", 4) : out.append("false", 5); break;
    case Kind::integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.intValue());
      out.append(buf, static_cast<std::size_t>(r.ptr - buf));
      break;
    }
    case Kind::float_: writeFloat(out, v.floatValue()); break;
    case Kind::number_string: out.append(v.text().data(), v.text().size()); break;
    case Kind::string: writeString(out, v.text()); break;
    case Kind::array: {
      out.put('[');
      bool first = true;
      for (const Value& e : v.items()) {
        if (!first) out.put(',');
        first = false;
        write(out, e);
      }
      out.put(']');
      break;
    }
    case Kind::object: {
      out.put('{');
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out.put(',');
        first = false;
        writeString(out, m.key);
        out.put(':');
        write(out, m.value);
      }
      out.put('}');
      break;
    }
  }
}

}  // namespace

Result<std::string_view> stringify(Arena& arena, const Value& value) {
  try {
    Measure m;
    write(m, value);
    char* p = static_cast<char*>(arena.allocate(m.n ? m.n : 1, 1));
    Fill f{p};
    write(f, value);
    return std::string_view(p, m.n);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::string_view> valueToString(Arena& arena, const Value& value) { return stringify(arena, value); }

namespace {
// Appends to a std::string.
struct StringOut {
  std::string& s;
  void put(char c) { s.push_back(c); }
  void append(const char* p, std::size_t k) { s.append(p, k); }
};
}  // namespace

void appendFloat(std::string& out, double d) {
  StringOut o{out};
  writeFloat(o, d);
}

void appendString(std::string& out, std::string_view s) {
  StringOut o{out};
  writeString(o, s);
}

}  // namespace api::jsonutil
