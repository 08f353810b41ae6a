/*
 * Checks the JSON reader, writer and builders of j against exact texts, error codes and byte
 * counts. The fixture holds an arena in which parsed and built values live. parse copies strings
 * into it, while parseInPlace decodes them inside the caller's buffer, so several tests run both
 * on the same text and demand the same outcome. The memory tests use a counting arena instead, to
 * hold allocation to fixed limits.
 */
#include "api/jsonutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <string>

namespace j = api::jsonutil;

namespace {

// GoogleTest builds a new fixture for each TEST_F, so every test starts with an empty arena, and
// values stay valid until it ends.
class JsonTest : public ::testing::Test {
 protected:
  std::pmr::monotonic_buffer_resource arena;

  // The text read by parse and, in a copy, by parseInPlace: both must agree.
  std::string roundTrip(std::string_view text) {
    auto v = j::parse(arena, text);
    // parseInPlace writes into its buffer, so it gets a copy, which must live until w has been
    // written out below.
    std::string copy(text);
    auto w = j::parseInPlace(arena, copy.data(), copy.size());
    if (!v) {
      EXPECT_FALSE(w.has_value()) << text;
      // EXPECT does not stop the function; this text matches no expected output, so the caller's
      // comparison fails as well.
      if (w) return "in place differs";
      EXPECT_EQ(v.error(), w.error()) << text;
      return std::string("error:") + std::string(errName(v.error()));
    }
    if (!w) return "in place failed";
    auto s = j::stringify(arena, *v);
    auto t = j::stringify(arena, *w);
    EXPECT_TRUE(s.has_value() && t.has_value());
    EXPECT_EQ(*s, *t) << text;
    return std::string(*s);
  }

  std::string write(const j::Value& v) {
    auto s = j::stringify(arena, v);
    EXPECT_TRUE(s.has_value());
    return std::string(*s);
  }
};

// 1e23 shows what shortest digits mean: the nearest double is slightly below it, yet one digit and
// zeros identify it. NaN and the infinities become null because JSON has no number for them, and
// negative zero keeps its sign.
TEST_F(JsonTest, FloatsAreWrittenInPlainDecimalWithShortestDigits) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1.5, "1.5"},
      {1.0, "1"},
      {-2.25, "-2.25"},
      {1e-7, "0.0000001"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e23, "100000000000000000000000"},
      {0.5, "0.5"},
      {12.0, "12"},
      {-0.0, "-0"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write(j::Value::float_(c.value)), c.text) << c.text;
  }
  // Shortest digits padded with zeros, not the exact binary value.
  EXPECT_EQ(write(j::Value::float_(1.5e308)), "15" + std::string(307, '0'));
  // The smallest subnormal has its 5 at the 324th decimal place, hence 323 zeros before it.
  EXPECT_EQ(write(j::Value::float_(5e-324)), "0." + std::string(323, '0') + "5");
  // Any finite double written and read back is the same double.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    // A xorshift step from a fixed seed, so the run is repeatable. The state must not be zero,
    // which would stay zero.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    double d;
    // Random bits rather than random values reach the whole exponent range, subnormals included.
    // About one pattern in 2048 is an infinity or NaN and is skipped.
    std::memcpy(&d, &x, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string s = write(j::Value::float_(d));
    // strtod serves as an independent reader, so an error shared by the writer and the parser of j
    // cannot hide.
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
  }
  // The extremes are plain decimal too, read back to the same double, and the parser
  // accepts them (the largest comes back as number text: it has no fraction).
  for (double d : {1.7976931348623157e308, -1.7976931348623157e308, 5e-324, 2.2250738585072014e-308}) {
    std::string s = write(j::Value::float_(d));
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
    auto back = j::parse(arena, s);
    ASSERT_TRUE(back.has_value()) << s;
    // Texts are compared, not doubles, because the value read back may be of another kind than the
    // one written.
    EXPECT_EQ(write(*back), s);
  }
}

// 1e-400 would become 0 as a double, so its text is kept. "-0" is written with its sign, which an
// integer could not hold. An escaped slash comes back plain, and 0x7F stays raw because JSON
// requires escapes only below 0x20.
TEST_F(JsonTest, RoundTripTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // key order kept, whitespace dropped
      {R"({ "b" : 1, "a" : [true, false, null], "c": {} })", R"({"b":1,"a":[true,false,null],"c":{}})"},
      {"[]", "[]"},
      {"{}", "{}"},
      // 2^70 and other numbers beyond 64 bits keep their text
      {"1180591620717411303424", "1180591620717411303424"},
      {"[-9223372036854775809,9223372036854775807]", "[-9223372036854775809,9223372036854775807]"},
      {"1e-400", "1e-400"},
      {"1.5e-5", "0.000015"},
      // floats are re-written in plain decimal
      {"1e20", "100000000000000000000"},
      {"1.0", "1"},
      {"2.50", "2.5"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      // raw UTF-8 kept, escapes normalised, control characters escaped
      {"\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\"", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {R"("\u00e9\ud83d\ude00")", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {R"("a\nb\tc\r\b\f\u0001\u001f\u0000")", R"("a\nb\tc\r\b\f\u0001\u001f\u0000")"},
      {R"("q\"b\\s\/")", R"("q\"b\\s/")"},
      {"\"\x7f\"", "\"\x7f\""},
      {" \t\r\n 42 \n", "42"},
  };
  for (const Case& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
}

// The rows sit on the edges of the signed 64-bit range: its minimum is an integer, one above its
// maximum is number text. The spelling decides as well: "3.0" is a float although it is whole.
TEST_F(JsonTest, NumberKinds) {
  struct Case {
    const char* in;
    j::Kind kind;
  } cases[] = {
      {"0", j::Kind::integer},
      {"-9223372036854775808", j::Kind::integer},
      {"9223372036854775808", j::Kind::number_string},
      {"1180591620717411303424", j::Kind::number_string},
      {"3.0", j::Kind::float_},
      {"1e2", j::Kind::float_},
      {"-0", j::Kind::float_},
      {"1e-400", j::Kind::number_string},
  };
  for (const Case& c : cases) {
    auto v = j::parse(arena, c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(v->kind(), c.kind) << c.in;
  }
}

TEST_F(JsonTest, ParseErrors) {
  struct Case {
    // A std::string with an explicit length, so that the rows with an embedded NUL reach the
    // parser whole; a C string would end at the NUL, and "{}" alone would be valid.
    std::string in;
    // The code tells input that stops early from input that is wrong: "1." could still go on with
    // a digit, whereas in "[1.]" the bracket stands where a digit must be.
    Err err;
  } cases[] = {
      {"", Err::UnexpectedEndOfInput},
      {"   ", Err::UnexpectedEndOfInput},
      {"{\"a\":1", Err::UnexpectedEndOfInput},
      {"[1,2", Err::UnexpectedEndOfInput},
      {"\"abc", Err::UnexpectedEndOfInput},
      {"{} x", Err::SyntaxError},
      {"1 2", Err::SyntaxError},
      {"[1]]", Err::SyntaxError},
      {std::string("{}\0garbage", 10), Err::SyntaxError},
      {std::string("[1,\0 2]", 7), Err::SyntaxError},
      {"01", Err::SyntaxError},
      {"1.", Err::UnexpectedEndOfInput},
      {"[1.]", Err::SyntaxError},
      // Numbers beyond the f64 range are refused by the reader.
      {"1e400", Err::SyntaxError},
      {std::string(400, '9'), Err::SyntaxError},
      {"+1", Err::SyntaxError},
      {"[1,]", Err::SyntaxError},
      {"{\"a\":1,}", Err::SyntaxError},
      {"NaN", Err::SyntaxError},
      {"'a'", Err::SyntaxError},
      {"// c\n1", Err::SyntaxError},
      {"\"a\nb\"", Err::SyntaxError},
      {"{\"a\":1,\"a\":2}", Err::DuplicateField},
      {"\"\xc3\"", Err::InvalidUtf8},
      {"\"\xc0\xaf\"", Err::InvalidUtf8},        // overlong
      {"\"\xed\xa0\x80\"", Err::InvalidUtf8},    // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", Err::InvalidUtf8},  // above U+10FFFF
      {R"("\udc00")", Err::InvalidUtf8},         // lone low surrogate escape
      {"{\"\xff\":1}", Err::InvalidUtf8},
      {"\xef\xbb\xbf{}", Err::SyntaxError},  // no byte-order mark
  };
  for (const Case& c : cases) {
    auto v = j::parse(arena, c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error(), c.err) << c.in << " gave " << errName(v.error());
    // A new copy for each row, as parsing in place may change the buffer even when it fails.
    std::string copy = c.in;
    auto w = j::parseInPlace(arena, copy.data(), copy.size());
    ASSERT_FALSE(w.has_value()) << c.in;
    EXPECT_EQ(w.error(), c.err) << c.in << " in place gave " << errName(w.error());
  }
  // The high surrogate without its partner is refused by the reader itself.
  EXPECT_FALSE(j::parse(arena, R"("\ud800x")").has_value());
}

TEST_F(JsonTest, DuplicateKeysAreFoundInLargeObjects) {
  std::string big = "{";
  // Each member leaves a trailing comma, so the two texts differ only in the last key.
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string ok = big + "\"last\":0}";
  std::string dup = big + "\"k57\":0}";
  // The control: without the repeated key the same object parses, so the failure below is due to
  // "k57" alone.
  ASSERT_TRUE(j::parse(arena, ok).has_value());
  auto v = j::parse(arena, dup);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), Err::DuplicateField);
}

TEST_F(JsonTest, NestingIsBoundedWithoutCrashing) {
  // Exactly kMaxDepth levels are still accepted; one more is refused.
  std::string ok(j::kMaxDepth, '[');
  ok += std::string(j::kMaxDepth, ']');
  EXPECT_TRUE(j::parse(arena, ok).has_value());
  std::string deep(j::kMaxDepth + 1, '[');
  deep += std::string(j::kMaxDepth + 1, ']');
  auto v = j::parse(arena, deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), Err::NestingTooDeep);
  // A hostile body of a million open brackets fails the same way, quickly.
  std::string hostile(1 << 20, '[');
  // The brackets are never closed, so the depth error shows that parsing stopped at the limit
  // instead of running on to the end of the input.
  v = j::parse(arena, hostile);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), Err::NestingTooDeep);
}

TEST_F(JsonTest, BuildersKeepInsertionOrderAndReplaceInPlace) {
  j::Value o = j::obj(arena);
  j::Value inner = j::obj(arena);
  ASSERT_TRUE(j::put(o, "z", j::int_(1)));
  ASSERT_TRUE(j::put(o, "inner", inner));  // filled after insertion: values share containers
  ASSERT_TRUE(j::put(o, "a", j::str("x")));
  // Changes inner after o received it; the expected text below shows the member inside o.
  ASSERT_TRUE(j::put(inner, "k", j::boolean(true)));
  // The replaced key keeps its first position, so "z" still leads the output.
  ASSERT_TRUE(j::put(o, "z", j::str("replaced")));
  j::Value list = j::arr(arena);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(j::append(list, j::int_(i)));
  ASSERT_TRUE(j::put(o, "n", j::Value::null()));
  ASSERT_TRUE(j::put(o, "list", list));
  EXPECT_EQ(write(o), R"({"z":"replaced","inner":{"k":true},"a":"x","n":null,"list":[0,1,2,3,4,5,6,7,8,9]})");
  EXPECT_EQ(write(j::obj(arena)), "{}");
  EXPECT_EQ(write(j::arr(arena)), "[]");
  EXPECT_EQ(write(j::str("line\nnext \xc3\xa9")), "\"line\\nnext \xc3\xa9\"");
  // The minimum has no positive counterpart in 64 bits, so a writer that negates first would
  // overflow.
  EXPECT_EQ(write(j::int_(INT64_MIN)), "-9223372036854775808");

  j::Value scalar = j::int_(1);
  // Adding to a value that is not a container is reported as an error.
  EXPECT_EQ(j::put(scalar, "k", j::int_(2)).error(), Err::Unsupported);
  EXPECT_EQ(j::append(scalar, j::int_(2)).error(), Err::Unsupported);
}

// An element replaced in its slot is seen through every copy of the array, parsed or
// built, and through the document that holds it.
TEST_F(JsonTest, ArrayElementsAreReplacedInTheirSlot) {
  auto doc = j::parse(arena, R"({"m":[{"a":1},"s",[2]]})");
  ASSERT_TRUE(doc);
  // list is a copy of the value in doc but shares its elements, so the writes below show up in
  // doc.
  j::Value list = *j::get(*doc, "m");
  ASSERT_TRUE(j::setItem(list, 1, j::str("t")));
  ASSERT_TRUE(j::setItem(list, 0, j::int_(7)));
  EXPECT_EQ(write(*doc), R"({"m":[7,"t",[2]]})");
  // Index 3 is one past the last element: setItem replaces and does not append. The final check of
  // list shows that the failed call changed nothing.
  EXPECT_EQ(j::setItem(list, 3, j::int_(0)).error(), Err::InvalidData);
  j::Value built = j::arr(arena);
  EXPECT_EQ(j::setItem(built, 0, j::int_(0)).error(), Err::InvalidData);
  ASSERT_TRUE(j::append(built, j::int_(1)));
  j::Value copy = built;
  ASSERT_TRUE(j::setItem(copy, 0, j::boolean(false)));
  EXPECT_EQ(write(built), "[false]");
  j::Value scalar = j::str("x");
  EXPECT_EQ(j::setItem(scalar, 0, j::int_(0)).error(), Err::Unsupported);
  EXPECT_EQ(write(list), R"([7,"t",[2]])");
}

TEST_F(JsonTest, TypedReadersTreatOtherKindsAsAbsent) {
  auto v = j::parse(arena, R"({"n":5,"f":3.0,"s":"txt","b":false,"big":1180591620717411303424,"o":{}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(j::getStr(*v, "n").has_value());
  ASSERT_TRUE(j::get(*v, "n").has_value());
  EXPECT_EQ(j::asI64(*j::get(*v, "n")), 5);
  // A float is not narrowed to an integer even when it is whole, while asF64 below does accept an
  // integer.
  EXPECT_FALSE(j::asI64(*j::get(*v, "f")).has_value());
  EXPECT_EQ(j::asF64(*j::get(*v, "f")), 3.0);
  EXPECT_EQ(j::asF64(*j::get(*v, "n")), 5.0);
  // 2^70 is held as number text, so neither numeric reader returns it, although a double could
  // represent it.
  EXPECT_FALSE(j::asF64(*j::get(*v, "big")).has_value());
  EXPECT_FALSE(j::asI64(*j::get(*v, "big")).has_value());
  EXPECT_EQ(j::getStr(*v, "s"), "txt");
  // Comparing the optional itself tells a stored false from an absent value, since an empty
  // optional does not equal false.
  EXPECT_EQ(j::asBool(*j::get(*v, "b")), false);
  EXPECT_FALSE(j::asBool(*j::get(*v, "n")).has_value());
  EXPECT_FALSE(j::get(*v, "missing").has_value());
  // Looking up a key in a value that is not an object gives absent, so callers need no check of
  // the kind first.
  EXPECT_FALSE(j::get(j::int_(1), "n").has_value());
  EXPECT_FALSE(j::getStr(j::str("s"), "n").has_value());
  EXPECT_FALSE(j::asStr(j::int_(1)).has_value());
}

TEST_F(JsonTest, ParsedStringsOutliveTheInput) {
  std::string text = R"({"key":"value"})";
  auto v = j::parse(arena, text);
  ASSERT_TRUE(v.has_value());
  // Same length, so the characters are overwritten in the same buffer and a view into it would now
  // read as x's.
  text.assign(text.size(), 'x');
  EXPECT_EQ(j::getStr(*v, "key"), "value");
  EXPECT_EQ(write(*v), R"({"key":"value"})");
}

// Parsed in place, strings refer to the text itself (decoded there); nothing of the text
// is copied.
TEST_F(JsonTest, InPlaceStringsLiveInTheText) {
  // The six characters of the escape decode to two bytes, so the result fits where the text stood.
  std::string text = R"({"key":"v\u00e9lue","n":[1,"x"]})";
  auto v = j::parseInPlace(arena, text.data(), text.size());
  ASSERT_TRUE(v.has_value());
  auto s = j::getStr(*v, "key");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "v\xc3\xa9lue");
  // Together with the next check, this proves that the view points into the buffer and not into
  // the arena.
  EXPECT_GE(s->data(), text.data());
  EXPECT_LT(s->data(), text.data() + text.size());
  EXPECT_EQ(write(*v), "{\"key\":\"v\xc3\xa9lue\",\"n\":[1,\"x\"]}");
}

// An arena that counts what it hands out.
class CountingArena : public std::pmr::memory_resource {
 public:
  std::size_t bytes = 0;

 private:
  void* do_allocate(std::size_t n, std::size_t a) override {
    bytes += n;
    return upstream_.allocate(n, a);
  }
  // Frees nothing and subtracts nothing, so a container that grew by reallocation would show every
  // intermediate size in bytes.
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
  std::pmr::monotonic_buffer_resource upstream_;
};

// A parsed body costs 16 bytes a value, 32 a member and each container its exact size,
// allocated once; a body that is one long string costs nothing but its containers.
TEST(JsonMemory, ParsedValuesAreCompactAndExactlySized) {
  EXPECT_EQ(sizeof(j::Value), 16u);
  const std::size_t n = 100000;
  std::string zeros = "[0";
  for (std::size_t i = 1; i < n; ++i) zeros += ",0";
  zeros += "]";
  {
    CountingArena arena;
    auto v = j::parseInPlace(arena, zeros.data(), zeros.size());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->items().size(), n);
    // With 16-byte values this allows 1,600,064 bytes. Growing by doubling would exceed it,
    // because abandoned arrays stay counted; the 64 leaves room for bookkeeping.
    EXPECT_LE(arena.bytes, n * sizeof(j::Value) + 64);
  }
  std::string object = "{";
  // The first member goes without a comma. Keys differ, since a repeated one would fail with
  // DuplicateField.
  for (std::size_t i = 0; i < n; ++i) object += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  object += "}";
  {
    CountingArena arena;
    auto v = j::parseInPlace(arena, object.data(), object.size());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->members().size(), n);
    EXPECT_LE(arena.bytes, n * sizeof(j::Member) + 64);
  }
  std::string body = R"({"messages":[{"role":"user","content":")" + std::string(1 << 20, 'x') + R"("}]})";
  {
    CountingArena copying;
    // Runs before the in-place parse, which may alter body. It also shows that the counter notices
    // a 1 MiB string copy, which gives the small limit below its meaning.
    ASSERT_TRUE(j::parse(copying, body).has_value());
    EXPECT_GE(copying.bytes, std::size_t{1} << 20) << "parse copies strings";
    CountingArena arena;
    auto v = j::parseInPlace(arena, body.data(), body.size());
    ASSERT_TRUE(v.has_value());
    EXPECT_LE(arena.bytes, 1024u) << "no copy of the text";
  }
  // Writing sizes the text exactly before it is written.
  CountingArena out;
  auto v = j::parse(out, zeros);
  ASSERT_TRUE(v.has_value());
  // Parsing used the same arena, so its share is subtracted to leave the cost of writing.
  const std::size_t before = out.bytes;
  auto s = j::stringify(out, *v);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, zeros);
  // The text has 100000 zeros, 99999 commas and two brackets, 200001 bytes, and exactly that much
  // may be allocated: no spare capacity and no terminator.
  EXPECT_EQ(out.bytes - before, zeros.size());
}

TEST(JsonClock, EpochNanosIsWallClock) {
  std::int64_t a = j::epochNanos();
  std::int64_t secs = static_cast<std::int64_t>(std::time(nullptr));
  // Two seconds allow for truncation and for a second passing between the two readings; a clock
  // that counts from system start would be far outside.
  EXPECT_NEAR(static_cast<double>(a / 1000000000), static_cast<double>(secs), 2.0);
}

}  // namespace
