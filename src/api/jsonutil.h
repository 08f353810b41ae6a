// The JSON vocabulary of every handler and answer builder: ordered values that live in
// the request arena, typed readers that never fail, a strict parser and a minified
// writer whose output is the same everywhere (members in insertion order, floats in
// plain decimal without exponent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "err.h"

namespace api::jsonutil {

using Arena = std::pmr::memory_resource;

enum class Kind : std::uint8_t {
  null,
  boolean,
  integer,        // signed 64-bit
  float_,         // 64-bit
  number_string,  // a number kept as its text: integers beyond 64 bits, out-of-range floats
  string,
  array,
  object,
};

struct Member;
struct ArrayData;
struct ObjectData;
class Value;

namespace detail {
// Containers filled in one go (the parser's finished arrays and objects).
Value makeArray(Arena& arena, const Value* items, std::size_t n);
Value makeObject(Arena& arena, const Member* members, std::size_t n);
}  // namespace detail

// A JSON value in 16 bytes: scalars are held inline; strings refer to bytes owned
// elsewhere (the caller's bytes for `str`, the parsed text or the arena for parsed
// strings); arrays and objects refer to a container in the arena, so copies of a Value
// share the same container. A large parsed body is made of many small values, so their
// size sets how much memory a request costs.
class Value {
 public:
  Value() : meta_(static_cast<std::uint64_t>(Kind::null)) { u_.i = 0; }

  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value float_(double f);
  static Value numberString(std::string_view text);
  static Value string(std::string_view bytes);

  Kind kind() const { return static_cast<Kind>(meta_ & 0xFF); }
  bool isNull() const { return kind() == Kind::null; }

  // Raw access; each is meaningful only for its own kind.
  bool boolValue() const { return u_.b; }
  std::int64_t intValue() const { return u_.i; }
  double floatValue() const { return u_.f; }
  std::string_view text() const { return {u_.p, static_cast<std::size_t>(meta_ >> 8)}; }  // string or number_string
  std::span<const Value> items() const;    // array elements (empty for other kinds)
  std::span<const Member> members() const;  // object members in order (empty for other kinds)

 private:
  friend Value obj(Arena& arena);
  friend Value arr(Arena& arena);
  friend Status put(Value& object, std::string_view key, Value value);
  friend Status append(Value& array, Value value);
  friend Status setItem(Value& array, std::size_t index, Value value);
  friend Value detail::makeArray(Arena& arena, const Value* items, std::size_t n);
  friend Value detail::makeObject(Arena& arena, const Member* members, std::size_t n);
  friend class Builder;

  void setKind(Kind k) { meta_ = (meta_ & ~std::uint64_t{0xFF}) | static_cast<std::uint64_t>(k); }

  union {
    bool b;
    std::int64_t i;
    double f;
    const char* p;  // string bytes
    ArrayData* a;
    ObjectData* o;
  } u_;
  std::uint64_t meta_;  // the kind in the low byte, a string's length above it
};
static_assert(sizeof(Value) == 16);

struct Member {
  std::string_view key;
  Value value;
};

// A new empty object / array whose storage grows in `arena`.
Value obj(Arena& arena);
Value arr(Arena& arena);
// A string value referring to `bytes` without copying; the bytes must outlive the value.
Value str(std::string_view bytes);
// `int` is a keyword, hence the trailing underscore.
Value int_(std::int64_t i);
Value boolean(bool b);

// Inserts `key` (referred to, not copied), or replaces its value keeping its position.
// Fails only with OutOfMemory; a value that is not an object is left alone (Unsupported).
Status put(Value& object, std::string_view key, Value value);
// Appends to an array. Fails only with OutOfMemory (Unsupported for a non-array).
Status append(Value& array, Value value);
// Replaces the element at `index` of an array in its slot; every copy of the array sees
// the change. Unsupported for a non-array, InvalidData for an index past the end.
Status setItem(Value& array, std::size_t index, Value value);

// Reads one complete JSON text. Strings and keys are copied into the arena. Integers
// that fit 64 bits are integers, other numbers with a fraction or exponent are floats,
// and numbers that fit neither (2^70, 1e400) keep their text as number strings. Errors:
// SyntaxError (malformed text, trailing non-whitespace), UnexpectedEndOfInput,
// InvalidUtf8 (also lone surrogate escapes), DuplicateField (a member name twice in one
// object), NestingTooDeep (more than kMaxDepth open arrays/objects), OutOfMemory.
inline constexpr std::size_t kMaxDepth = 512;
Result<Value> parse(Arena& arena, std::string_view text);
// parse over a writable text that is followed by a NUL byte (text[n] == 0): strings and
// keys are decoded in place and refer to the text, which must outlive the value, and is
// changed. No copy of the text is made, so a large body costs little beyond itself.
Result<Value> parseInPlace(Arena& arena, char* text, std::size_t n);
// parse, except that every number with a fraction or an exponent keeps its text (a number
// string), so that a document rewritten from the values carries the numbers exactly as
// they were sent ("1.50" stays "1.50"). Integers read as with parse.
Result<Value> parseKeepingNumberText(Arena& arena, std::string_view text);

// Minified serialisation into the arena, sized exactly before it is written; fails only
// with OutOfMemory. Floats are written
// in plain decimal with the shortest digits that read back to the same value (0.1, 1e20
// as 100000000000000000000); NaN and infinities, which JSON cannot carry, are written null.
Result<std::string_view> stringify(Arena& arena, const Value& value);
Result<std::string_view> valueToString(Arena& arena, const Value& value);

// The writer's two leaf printers, for text formats built on the same notation: a float
// (shortest round-trip digits in plain decimal, NaN and infinities as null) and a
// string literal (quotes, backslash, \b \f \n \r \t, other bytes below 0x20 as
// \u00xx in lower-case hex, every other byte as it is).
void appendFloat(std::string& out, double d);
void appendString(std::string& out, std::string_view s);

// Typed readers: absent on a missing member or a member of another kind; they never fail.
std::optional<Value> get(const Value& value, std::string_view key);
std::optional<std::string_view> getStr(const Value& value, std::string_view key);
std::optional<std::string_view> asStr(const Value& value);
std::optional<std::int64_t> asI64(const Value& value);  // floats are not converted
std::optional<double> asF64(const Value& value);        // integers are converted
std::optional<bool> asBool(const Value& value);

// Wall-clock time in nanoseconds since 1970.
std::int64_t epochNanos();

}  // namespace api::jsonutil
