// ctest-labels: tsan
#include "api/tool_call_parser.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace js = api::jsonutil;
namespace tcp = api::tool_call_parser;
using api::tool_call::NativeToolCall;
using api::tool_call::ParsedOutput;

namespace {

// In test texts a backtick stands for the Gemma4 quote marker.
std::string q(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '`') {
      out.append(tcp::G_QUOTE);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Expected side of one call. The id is left out because it is generated and differs between runs.
struct WantCall {
  std::string name;
  std::string args;  // minified JSON of the arguments
};

struct Case {
  const char* label;
  std::string text;  // backticks are quote markers
  std::vector<WantCall> calls;
  // Compared as it stands, without backtick replacement, so a row that expects quote markers here
  // must call q() itself.
  std::string content;
  // No list and an empty list are different inputs: without a list a bare JSON call named f is
  // accepted, with an empty list it is refused.
  std::optional<std::vector<std::string_view>> known = std::nullopt;
};

// Runs one table row through the parser and compares names, arguments and remaining content in
// order. The fatal assertions leave this function only, so the caller's loop still goes on to the
// next row, and the trace label tells which row failed.
void check(const Case& c) {
  SCOPED_TRACE(c.label);
  std::pmr::monotonic_buffer_resource arena;
  std::string text = q(c.text);
  tcp::KnownNames known;
  // The span only views the row's vector, which outlives the parse because the row is held by the
  // caller.
  if (c.known) known = std::span<const std::string_view>(*c.known);
  auto r = tcp::parseWithKnown(arena, text, known);
  ASSERT_TRUE(r.has_value());
  std::vector<WantCall> got;
  for (const NativeToolCall& call : r->tool_calls) {
    // Arguments are compared as text, so key order and number format count: 1e3 has to read 1000
    // and a repeated key has to keep its first place.
    auto args = call.argumentsJson(arena);
    ASSERT_TRUE(args.has_value());
    got.push_back({std::string(call.name), std::string(*args)});
    EXPECT_TRUE(call.id.starts_with("call_")) << call.id;
  }
  // Must stop here on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(got.size(), c.calls.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, c.calls[i].name) << "call " << i;
    EXPECT_EQ(got[i].args, c.calls[i].args) << "call " << i;
  }
  EXPECT_EQ(r->content, c.content);
}

}  // namespace

TEST(ToolCallParser, Gemma4Notation) {
  // An underscore counts as a digit separator when it stands singly between digits: 1_000 gives
  // 1000, but 1__0 and _1 stay strings. 9223372036854775807 is still an integer; one more turns
  // into a double and prints as 9223372036854776000. A block that fails to parse stays in the
  // content word for word, whereas a parsed one is cut out and the text around it is joined, so
  // "A", " B " and "C" give "A B C". One parsed block is enough to leave JSON blocks untouched as
  // text.
  const Case cases[] = {
      {"weather with response marker", "Sure.<|tool_call>call:get_weather{city:`Paris`}<tool_call|><|tool_response>",
       {{"get_weather", R"({"city":"Paris"})"}}, "Sure."},
      {"nested values", "<|tool_call>call:f{a:1,b:[x, 2.5],c:{d:null}}<tool_call|>",
       {{"f", R"({"a":1,"b":["x",2.5],"c":{"d":null}})"}}, ""},
      {"leading zeros", "<|tool_call>call:f{n:007}<tool_call|>", {{"f", R"({"n":7})"}}, ""},
      {"exponent is a double", "<|tool_call>call:f{n:1e3}<tool_call|>", {{"f", R"({"n":1000})"}}, ""},
      {"inf is a word", "<|tool_call>call:f{n:inf}<tool_call|>", {{"f", R"({"n":"inf"})"}}, ""},
      {"signs, underscores, booleans",
       "<|tool_call>call:f{a:-5,b:+5,c:1_000,d:1__0,e:_1,f:true,g:false,h:-0.25}<tool_call|>",
       {{"f", R"({"a":-5,"b":5,"c":1000,"d":"1__0","e":"_1","f":true,"g":false,"h":-0.25})"}}, ""},
      {"integer limits", "<|tool_call>call:f{a:9223372036854775807,b:-9223372036854775808,c:9223372036854775808}<tool_call|>",
       {{"f", R"({"a":9223372036854775807,"b":-9223372036854775808,"c":9223372036854776000})"}}, ""},
      {"beyond double range keeps number text", "<|tool_call>call:f{a:1e400,b:1.5.2,c:1e}<tool_call|>",
       {{"f", R"({"a":1e400,"b":"1.5.2","c":"1e"})"}}, ""},
      {"quoted strings and keys hold separators",
       "<|tool_call>call:f{`a,b`:`x:y}z`,` `:`line\none \"q\"`,``:`` }<tool_call|>",
       {{"f", R"({"a,b":"x:y}z"," ":"line\none \"q\"","":""})"}}, ""},
      {"bare words trimmed, inner spaces kept", "<|tool_call>call:f{ key one : some words , k2:[ a b , c ] }<tool_call|>",
       {{"f", R"({"key one":"some words","k2":["a b","c"]})"}}, ""},
      {"repeated key keeps first place, takes last value", "<|tool_call>call:f{a:1,b:2,a:3}<tool_call|>",
       {{"f", R"({"a":3,"b":2})"}}, ""},
      {"empty containers", "<|tool_call>call:f{a:{},b:[ ]}<tool_call|>", {{"f", R"({"a":{},"b":[]})"}}, ""},
      {"name with inner space, text after value ignored",
       "<|tool_call>  call: my tool {a:1} trailing <tool_call|>", {{"my tool", R"({"a":1})"}}, ""},
      {"two calls, text between kept",
       "A<|tool_call>call:f{}<tool_call|> B <|tool_call>call:g{x:`1`}<tool_call|>C",
       {{"f", "{}"}, {"g", R"({"x":"1"})"}}, "A B C"},
      {"failed block stays, later one parses",
       "<|tool_call>call:{x:1}<tool_call|>ok<|tool_call>call:g{}<tool_call|>",
       {{"g", "{}"}}, "<|tool_call>call:{x:1}<tool_call|>ok"},
      {"response marker only removed at the end", "<|tool_response> x <|tool_call>call:f{}<tool_call|>",
       {{"f", "{}"}}, "<|tool_response> x"},
      {"no call: body not call:", "<|tool_call>f{a:1}<tool_call|>", {}, "<|tool_call>f{a:1}<tool_call|>"},
      {"no call: empty name", "<|tool_call>call: {a:1}<tool_call|>", {}, "<|tool_call>call: {a:1}<tool_call|>"},
      {"no call: no brace", "<|tool_call>call:f<tool_call|>", {}, "<|tool_call>call:f<tool_call|>"},
      {"no call: unclosed object", "<|tool_call>call:f{a:1<tool_call|>", {}, "<|tool_call>call:f{a:1<tool_call|>"},
      {"no call: unclosed quote", "<|tool_call>call:f{a:`x}<tool_call|>", {}, q("<|tool_call>call:f{a:`x}<tool_call|>")},
      {"no call: missing value", "<|tool_call>call:f{a:,b:1}<tool_call|>", {}, "<|tool_call>call:f{a:,b:1}<tool_call|>"},
      {"no call: no closing marker", "x <|tool_call>call:f{}", {}, "x <|tool_call>call:f{}"},
      {"failed Gemma4 falls through to JSON blocks",
       R"(<|tool_call>bad<tool_call|><tool_call>{"name":"f","arguments":{}}</tool_call>)", {{"f", "{}"}},
       "<|tool_call>bad<tool_call|>"},
      {"Gemma4 wins over a JSON block",
       R"(<|tool_call>call:g{}<tool_call|><tool_call>{"name":"f","arguments":{}}</tool_call>)", {{"g", "{}"}},
       R"(<tool_call>{"name":"f","arguments":{}}</tool_call>)"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ToolCallParser, XmlNotation) {
  // A parameter value loses one line feed on each side, then is read as JSON if it parses and kept
  // raw if not. So " true " becomes a boolean, "[1, 2" stays a string, and a value with two line
  // feeds on each side keeps one of them. Function names are taken untrimmed, unlike in the Gemma4
  // notation. A surrounding tool_call pair is cut out along with its function, which leaves the
  // two spaces in " and  done".
  const Case cases[] = {
      {"wrapped block, integer value",
       "<tool_call>\n<function=f>\n<parameter=count>\n42\n</parameter>\n</function>\n</tool_call>",
       {{"f", R"({"count":42})"}}, ""},
      {"word value", "<function=f><parameter=p>\nhello\n</parameter></function>", {{"f", R"({"p":"hello"})"}}, ""},
      {"unparseable JSON-like value stays raw", "<function=f><parameter=p>\n[1, 2\n</parameter></function>",
       {{"f", R"({"p":"[1, 2"})"}}, ""},
      {"values: one LF each side removed, rest raw",
       "<function=f><parameter=a>\n\n  spaced  \n\n</parameter><parameter=b>\"s\"</parameter>"
       "<parameter=c> true </parameter><parameter=d>{\"k\":[1,2.5]}</parameter><parameter=e>\n</parameter>"
       "<parameter=g>   </parameter><parameter=h>-x</parameter><parameter=i>nulls</parameter></function>",
       {{"f", R"({"a":"\n  spaced  \n","b":"s","c":true,"d":{"k":[1,2.5]},"e":"","g":"   ","h":"-x","i":"nulls"})"}},
       ""},
      {"empty parameter name skipped, repeated name takes last",
       "<function=f><parameter=>1</parameter><parameter=a>1</parameter><parameter=a>2</parameter></function>",
       {{"f", R"({"a":2})"}}, ""},
      {"unclosed parameter ends the parameters, call kept",
       "<function=f><parameter=a>1</parameter><parameter=b>2</function>", {{"f", R"({"a":1})"}}, ""},
      {"parameters after the function are not read",
       "<function=f><parameter=a>1</parameter></function>\n<parameter=b>2</parameter>", {{"f", R"({"a":1})"}},
       "<parameter=b>2</parameter>"},
      {"text around, two blocks",
       "Let me check.\n<function=f></function> and <tool_call> <function=g><parameter=x>1</parameter></function> "
       "</tool_call> done",
       {{"f", "{}"}, {"g", R"({"x":1})"}}, "Let me check.\n and  done"},
      {"no call without </function>", "see <function=f><parameter=a>1</parameter>", {},
       "see <function=f><parameter=a>1</parameter>"},
      {"bad names skipped, later block parsed",
       "<function=>x</function><function=a\nb></function><function=a<b></function><function=ok></function>",
       {{"ok", "{}"}}, "<function=>x</function><function=a\nb></function><function=a<b></function>"},
      {"name not trimmed", "<function= f ></function>", {{" f ", "{}"}}, ""},
      {"XML wins over a JSON block",
       R"(<function=g></function><tool_call>{"name":"f","arguments":{}}</tool_call>)", {{"g", "{}"}},
       R"(<tool_call>{"name":"f","arguments":{}}</tool_call>)"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ToolCallParser, JsonBlocks) {
  // Two outcomes without a call must be kept apart. A block whose body is not in braces stays in
  // the content, while one that matches but yields no usable name is removed. Arguments that are
  // neither an object nor text holding one become {}, and a null "arguments" key still blocks the
  // fallback to "parameters". A match ends at the first closing brace followed by the end tag,
  // even inside a string, so that row leaves the rest of the string behind as content.
  const Case cases[] = {
      {"arguments as JSON text", R"(<tool_call>{"name":"f","arguments":"{\"x\":1}"}</tool_call>)",
       {{"f", R"({"x":1})"}}, ""},
      {"arguments as a number", R"(<tool_call>{"name":"f","arguments":5}</tool_call>)", {{"f", "{}"}}, ""},
      {"arguments text not an object", R"(<tool_call>{"name":"f","arguments":" [1] "}</tool_call>)",
       {{"f", "{}"}}, ""},
      {"parameters used when arguments absent",
       R"(<tool_call> {"name":"f","parameters":{"a":"b"}} </tool_call>)", {{"f", R"({"a":"b"})"}}, ""},
      {"arguments null present: parameters not used",
       R"(<tool_call>{"name":"f","arguments":null,"parameters":{"a":1}}</tool_call>)", {{"f", "{}"}}, ""},
      {"no arguments at all", R"(<tool_call>{"name":"f"}</tool_call>)", {{"f", "{}"}}, ""},
      {"block without a name is removed", R"(Hi <tool_call>{"arguments":{}}</tool_call> there)", {},
       "Hi  there"},
      {"block with empty name is removed", R"(<tool_call>{"name":""}</tool_call>x)", {}, "x"},
      {"nested braces", R"(<tool_call>{"name":"f","arguments":{"a":{"b":[1,{"c":2}]}}}</tool_call>)",
       {{"f", R"({"a":{"b":[1,{"c":2}]}})"}}, ""},
      {"first fitting brace is taken even inside a string",
       R"(<tool_call>{"name":"f","arguments":{"s":"} </tool_call>"}}</tool_call>)", {},
       R"("}}</tool_call>)"},
      {"non-JSON block skipped, next one read",
       R"(<tool_call> not json </tool_call> then <tool_call>{"name":"g","arguments":{"k":true}}</tool_call>)",
       {{"g", R"({"k":true})"}}, "<tool_call> not json </tool_call> then"},
      {"several blocks with text",
       "a\n<tool_call>\n{\"name\":\"f\",\"arguments\":{}}\n</tool_call>\nb\n<tool_call>{\"name\":\"g\","
       "\"arguments\":{\"x\":0.1}}</tool_call>",
       {{"f", "{}"}, {"g", R"({"x":0.1})"}}, "a\n\nb"},
      {"unquoted words repaired", "<tool_call>{name: f, arguments: {x: 1, y: abc}}</tool_call>",
       {{"f", R"({"x":1,"y":"abc"})"}}, ""},
      {"block without closing tag is text", R"(<tool_call>{"name":"f","arguments":{}})", {},
       R"(<tool_call>{"name":"f","arguments":{}})"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ToolCallParser, BareJsonAndPlainText) {
  using Names = std::vector<std::string_view>;
  // The outer spaces are deliberate: an accepted call leaves empty content, a refused one comes
  // back as the trimmed text below.
  const std::string bare = R"(  {"name":"f","parameters":{}}  )";
  const std::string trimmed = R"({"name":"f","parameters":{}})";
  // Here the whole trimmed text must be one object; a leading "x " is enough to make it plain
  // text. The name is matched against the list exactly, so "F" does not admit f. Repair only
  // quotes words, so "{a b}" gains quotes but still lacks a colon, is not JSON and stays text.
  const Case cases[] = {
      {"empty text", "", {}, ""},
      {"plain text trimmed", " \t plain answer \n\v\f", {}, "plain answer"},
      {"bare call, no list", bare, {{"f", "{}"}}, ""},
      {"bare call, listed", bare, {{"f", "{}"}}, "", Names{"g", "f"}},
      {"bare call, not listed", bare, {}, trimmed, Names{"g"}},
      {"bare call, empty list", bare, {}, trimmed, Names{}},
      {"bare call, case differs", bare, {}, trimmed, Names{"F"}},
      {"unquoted bare object repaired", "{name: f, arguments: {x: 1}}", {{"f", R"({"x":1})"}}, ""},
      {"repair keeps exponents, signs, strings and literals",
       R"({name: f, arguments: {x: 1e5, y: -2.5, s: "a \" b: c", t: true, n: null, w: _a.b-c}})",
       {{"f", R"({"x":100000,"y":-2.5,"s":"a \" b: c","t":true,"n":null,"w":"_a.b-c"})"}}, ""},
      {"name must be a string", R"({"name":1,"arguments":{}})", {}, R"({"name":1,"arguments":{}})"},
      {"not an object after repair", "{a b}", {}, "{a b}"},
      {"text around an object is not bare", R"(x {"name":"f"})", {}, R"(x {"name":"f"})"},
      {"one brace is too short", "{", {}, "{"},
  };
  for (const Case& c : cases) check(c);
}

// Checks value kinds directly, because the JSON text hides some of them: 1e3 prints as 1000 just
// as an integer would. The position is both input and output, so it is set back to 0 before each
// new text.
TEST(ToolCallParser, DslValueKindsAndPositions) {
  std::pmr::monotonic_buffer_resource arena;
  std::string text = "{i:007,d:2.5,e:1e3,big:1e400,s:inf,q:`7`} rest";
  text = q(text);
  std::size_t pos = 0;
  auto v = tcp::dslValue(arena, text, pos);
  // Two levels have to be checked: the outer result reports failure, the inner optional says
  // whether a value was found.
  ASSERT_TRUE(v.has_value() && v->has_value());
  // After an object the position is just past its closing brace, and the space that follows is not
  // consumed.
  EXPECT_EQ(text.substr(pos), " rest");
  const js::Value& o = **v;
  EXPECT_EQ(js::get(o, "i")->kind(), js::Kind::integer);
  EXPECT_EQ(js::get(o, "d")->kind(), js::Kind::float_);
  EXPECT_EQ(js::get(o, "e")->kind(), js::Kind::float_);
  EXPECT_EQ(js::asF64(*js::get(o, "e")), 1000.0);
  // 1e400 does not fit a double, so the number keeps its source text instead of becoming infinity.
  EXPECT_EQ(js::get(o, "big")->kind(), js::Kind::number_string);
  EXPECT_EQ(js::get(o, "s")->kind(), js::Kind::string);
  EXPECT_EQ(js::getStr(o, "q"), "7");

  // A bare token leaves the position at its terminator; nothing but space is no value.
  std::string t2 = "  hello , x";
  pos = 0;
  auto w = tcp::dslValue(arena, t2, pos);
  ASSERT_TRUE(w.has_value() && w->has_value());
  EXPECT_EQ(js::asStr(**w), "hello");
  // Index 8 is the comma: two spaces, five letters and one more space come before it.
  EXPECT_EQ(pos, 8u);
  pos = 0;
  std::string t3 = " \n ";
  auto none = tcp::dslValue(arena, t3, pos);
  ASSERT_TRUE(none.has_value());
  // Finding no value is a normal outcome, so the outer result still succeeds.
  EXPECT_FALSE(none->has_value());

  // Keys: quoted (possibly empty), bare trimmed, empty bare key is none.
  struct KeyCase {
    std::string text;
    std::optional<std::string> key;
    // Expected index after the key, at the colon or the end of the text. It is compared only when
    // a key was found.
    std::size_t pos;
  };
  // The quote marker is five characters long, which explains the positions: in the first row 1
  // space, 5, 3 for a:b and 5 again make 14, and an empty quoted key ends at 10. In the bare key "
  // k ey " the inner space is kept, the outer ones are dropped, and the colon is at 7.
  const KeyCase keys[] = {
      {q(" `a:b`:1"), "a:b", 14},
      {q("``:1"), "", 10},
      {"  k ey :1", "k ey", 7},
      {" :1", std::nullopt, 1},
      {q("`open"), std::nullopt, 0},
      {"tail", "tail", 4},
  };
  for (const KeyCase& k : keys) {
    SCOPED_TRACE(k.text);
    std::size_t p = 0;
    std::optional<std::string_view> got = tcp::dslKey(k.text, p);
    EXPECT_EQ(got.has_value(), k.key.has_value());
    if (got && k.key) {
      EXPECT_EQ(*got, *k.key);
      EXPECT_EQ(p, k.pos);
    }
  }

  // Deep nesting is refused, not a stack overflow.
  std::string deep(100000, '[');
  pos = 0;
  auto d = tcp::dslValue(arena, deep, pos);
  ASSERT_TRUE(d.has_value());
  // Refusal shows up as an absent value, not as an error, so the outer result above still holds.
  EXPECT_FALSE(d->has_value());
}

TEST(ToolCallParser, FindBlockPositions) {
  const std::string text = "ab<tool_call>x</tool_call><tool_call> \n{\"a\":{}} \n</tool_call>z";
  tcp::BlockMatch m = tcp::findBlock(text, 0);
  ASSERT_TRUE(m.matched);
  // The first block is skipped because its body "x" is not in braces. The second opens at 2 + 11 +
  // 1 + 12 = 26: the leading "ab", the open tag, the x and the end tag.
  EXPECT_EQ(m.open, 26u);
  // The range is half-open and excludes the white space around the object. The inner closing brace
  // does not end it, since another brace follows instead of the end tag.
  EXPECT_EQ(text.substr(m.json_start, m.json_end - m.json_start), "{\"a\":{}}");
  EXPECT_EQ(text.substr(m.end), "z");
  // Searching on from the end of a match is how a caller steps through blocks; here only "z" is
  // left.
  EXPECT_FALSE(tcp::findBlock(text, m.end).matched);
  EXPECT_FALSE(tcp::findBlock("<tool_call>{\"a\":1}", 0).matched);
}

TEST(ToolCallParser, RepairBareWords) {
  std::pmr::monotonic_buffer_resource arena;
  // Words gain quotes and everything else is copied, spaces included. The literals true, false and
  // null stay bare only as whole words, so truex is quoted. A token that starts with a digit is no
  // word, so 12ab passes through and the result is still not JSON. Escapes inside strings are
  // followed: the quote in it\"s does not end the string, while the one after a doubled backslash
  // does.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{a: b}", R"({"a": "b"})"},
      {"{a: true, b: null, c: false}", R"({"a": true, "b": null, "c": false})"},
      {"{x: -1.5e3, y: _z.w-1, z: 12ab}", R"({"x": -1.5e3, "y": "_z.w-1", "z": 12ab})"},
      {R"({"s": "it\"s x y", k: "\\"})", R"({"s": "it\"s x y", "k": "\\"})"},
      {"[truex, nullable]", R"(["truex", "nullable"])"},
  };
  for (const auto& [in, want] : cases) {
    auto r = tcp::repairBareWords(arena, in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, want) << in;
  }
}

// An id is "call_", the time in hex and the counter in hex, written back to back: time 0 with
// counter 0xff gives call_0ff.
TEST(ToolCallParser, CallIds) {
  std::pmr::monotonic_buffer_resource arena;
  // Same nanosecond, different counter: different ids; neither part is padded.
  EXPECT_EQ(*tcp::idFrom(arena, 0x18c9f3a2b1700000ull, 1), "call_18c9f3a2b17000001");
  EXPECT_EQ(*tcp::idFrom(arena, 0x18c9f3a2b1700000ull, 0x2a), "call_18c9f3a2b17000002a");
  EXPECT_EQ(*tcp::idFrom(arena, 0, 0xff), "call_0ff");

  // Ids made at once on several threads never repeat.
  constexpr int kThreads = 8, kEach = 500;
  // Sized before any thread starts, so each thread writes to its own element and the outer vector
  // never reallocates; no lock is needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads run.
    threads.emplace_back([&ids, t] {
      // A monotonic buffer is not thread-safe, so each thread has its own. The ids are copied into
      // strings before it is destroyed.
      std::pmr::monotonic_buffer_resource local;
      for (int i = 0; i < kEach; ++i) ids[t].emplace_back(*tcp::newId(local));
    });
  }
  // All threads must be joined before their lists are read below.
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& v : ids) {
    for (auto& id : v) {
      EXPECT_TRUE(id.starts_with("call_"));
      // The search starts at 5 to skip "call_", whose letters are not all hex digits.
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
      all.insert(id);
    }
  }
  // A set drops duplicates, so a single repeated id would bring the size below 8 * 500 = 4000.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ToolCallParser, ExhaustedArenaIsTheOnlyError) {
  // A fixed buffer with no upstream: the JSON reader runs out of room inside the block.
  alignas(16) char buf[64];
  // The null upstream refuses any request the 64 bytes cannot serve, which has to surface as an
  // error value and not as an exception.
  std::pmr::monotonic_buffer_resource arena(buf, sizeof buf, std::pmr::null_memory_resource());
  std::string text = R"(<tool_call>{"name":"get_weather","arguments":{"city":"Paris","days":3}}</tool_call>)";
  auto r = tcp::parseWithKnown(arena, text, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Err::OutOfMemory);
}

TEST(ToolCallParser, RandomMarkupNeverBreaks) {
  // Texts stitched from marker fragments: every index computation of the four notations
  // gets exercised at text ends and overlaps (run under the sanitizers as well).
  const std::string_view parts[] = {
      "<|tool_call>", "<tool_call|>", "call:", "f", "{", "}", "[", "]", ",", ":", "<|\"|>", "<|tool_response>",
      "<function=", "</function>", "<parameter=", "</parameter>", ">", "<tool_call>", "</tool_call>", "\"name\"",
      "\"arguments\"", "\"x\"", "1", "e", " ", "\n", "\\", "\"",
  };
  // Derived from the array, so an added fragment is drawn without further changes, though it also
  // shifts the whole random sequence.
  constexpr std::size_t kParts = sizeof parts / sizeof parts[0];
  // A fixed start value makes every run produce the same texts, so a failure can be repeated. It
  // must not be zero, because the shifts and xors below would then return zero forever.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const std::string_view listed[] = {"f"};
  int withCalls = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Between 0 and 23 fragments, so the empty text occurs as well.
    std::size_t n = next() % 24;
    for (std::size_t i = 0; i < n; ++i) text.append(parts[next() % kParts]);
    std::pmr::monotonic_buffer_resource arena;
    tcp::KnownNames known;
    // Odd rounds pass a list that holds just "f", even rounds pass none, so both ways of treating
    // names are run.
    if (round % 2) known = std::span<const std::string_view>(listed);
    auto r = tcp::parseWithKnown(arena, text, known);
    // However broken the markup is, the parse itself must succeed; the text is printed because it
    // is the only record of the input.
    ASSERT_TRUE(r.has_value()) << text;
    // Adds 1 for a round with at least one call, however many calls it has.
    withCalls += !r->tool_calls.empty();
    for (const NativeToolCall& call : r->tool_calls) {
      // Two guarantees for whoever consumes the calls: the name is never empty and the arguments
      // are an object, even if the source gave something else.
      EXPECT_FALSE(call.name.empty()) << text;
      EXPECT_EQ(call.arguments.kind(), js::Kind::object) << text;
    }
    // Needed because front and back are undefined on an empty view. The two checks then sample the
    // trimming at either end.
    if (!r->content.empty()) {
      EXPECT_NE(r->content.front(), ' ') << text;
      EXPECT_NE(r->content.back(), '\n') << text;
    }
  }
  // The fragments do form calls now and then, so the success paths are covered too.
  EXPECT_GT(withCalls, 20);
}
