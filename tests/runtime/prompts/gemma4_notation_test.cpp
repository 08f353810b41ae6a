// The Gemma4 notation of tools, call arguments and tool results, as text: key order,
// values, the schema-to-declaration rules and their odd corners.
#include "runtime/prompts/gemma4_notation.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

namespace {

namespace j = api::jsonutil;

// In expected texts a backtick stands for the quote marker.
std::string Q(std::string_view s) {
  // Each backtick is swapped for the marker, so an expected text passed through here cannot ask
  // for a literal backtick in the output.
  std::string out;
  for (char c : s) {
    if (c == '`') {
      out.append(runtime::kG4Quote);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Parses with one arena per test. A monotonic resource gives its memory back only when it is
// destroyed or released, so parsed values may be used until the fixture goes out of scope.
struct Fixture {
  std::pmr::monotonic_buffer_resource arena;
  j::Value parse(std::string_view text) {
    auto v = j::parse(arena, text);
    // EXPECT is needed here because ASSERT returns without a value and works only in void
    // functions. After a failed parse the fallback is a default Value, so the remaining rows still
    // run.
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(j::Value());
  }
  std::string argument(std::string_view json, bool escape_keys = false) {
    std::string out;
    runtime::g4Argument(out, parse(json), escape_keys);
    return out;
  }
  // The parse and the declaration writer share the fixture's arena, so anything either of them
  // allocates there lasts as long as the test.
  std::string declaration(std::string_view fn_json) { return runtime::g4Declaration(arena, parse(fn_json)); }
};

TEST(G4Notation, ValuesAndKeyOrder) {
  Fixture f;
  struct Row {
    const char* json;
    const char* want;  // backticks are quote markers
    // Set only by the row that wants keys inside markers too. That row shows the flag reaching
    // nested objects: k, Y and z are all wrapped.
    bool escape_keys = false;
  };
  // The key order compares letters folded to lower case. "A_" compares as "a_", and '_' (0x5F)
  // lies after '0' (0x30) but before 'b' (0x62), which gives a, a0, A_, ab; folding to upper case
  // would put ab before A_. Numbers are written without an exponent or a needless fraction: 2.0
  // becomes 2, -0.0 loses its sign and 1.5e-7 is spelled out.
  const Row rows[] = {
      {R"({"b":[1,2.5,true],"A":null,"c":"x"})", "{A:null,b:[1,2.5,true],c:`x`}"},
      // Letters folded for the order, ties keep insertion order.
      {R"({"b":1,"A":2,"a":3,"B":4})", "{A:2,a:3,b:1,B:4}"},
      {R"({"ab":1,"a":2,"A_":3,"a0":4})", "{a:2,a0:4,A_:3,ab:1}"},
      {R"({"k":{"z":1,"Y":[]}})", "{`k`:{`Y`:[],`z`:1}}", true},
      {R"({})", "{}"},
      {R"([])", "[]"},
      {R"("say \"hi\"\n")", "`say \"hi\"\n`"},  // nothing escaped inside the markers
      {R"(-17)", "-17"},
      {R"(2.0)", "2"},
      {R"(0.1)", "0.1"},
      {R"(-0.0)", "0"},
      {R"(1e20)", "100000000000000000000"},
      {R"(1e15)", "1000000000000000"},
      {R"(1.5e-7)", "0.00000015"},
      {R"(123456789012345678901234567890)", "123456789012345678901234567890"},  // kept as its text
      {R"(false)", "false"},
  };
  for (const Row& r : rows) EXPECT_EQ(f.argument(r.json, r.escape_keys), Q(r.want)) << r.json;
}

TEST(G4Notation, TruthinessAndUpperCase) {
  Fixture f;
  // Zero in any of these spellings is false, and so are null and the empty string, array and
  // object. Containers count by having entries, not by what the entries are, so [0] and {"a":0}
  // are true.
  const std::pair<const char*, bool> rows[] = {
      {"null", false}, {"false", false}, {"true", true},   {"0", false},  {"-0.0", false}, {"0.0", false},
      {"3", true},     {"0.5", true},    {"\"\"", false},  {"\"x\"", true}, {"[]", false},  {"[0]", true},
      {"{}", false},   {"{\"a\":0}", true}, {"123456789012345678901234567890", true},
  };
  for (auto [json, want] : rows) EXPECT_EQ(runtime::g4Truthy(f.parse(json)), want) << json;
  // An absent value counts as false, just like an explicit null.
  EXPECT_FALSE(runtime::g4Truthy(std::nullopt));
  // Only ASCII letters change: the digit, the underscore and the two UTF-8 bytes of é pass through
  // untouched.
  EXPECT_EQ(runtime::g4Upper(f.parse(R"("object_1é")")), "OBJECT_1é");
  // Anything but a string gives empty text. The same effect shows in Declarations, where the 1 in
  // a type list is written as an empty quoted entry.
  EXPECT_EQ(runtime::g4Upper(f.parse("3")), "");
  EXPECT_EQ(runtime::g4Upper(std::nullopt), "");
}

TEST(G4Notation, Declarations) {
  Fixture f;
  struct Row {
    const char* label;
    // The function object itself, without the outer "type":"function" wrapper that a request's
    // tools carry.
    const char* fn;
    const char* want;
  };
  // The whole text is compared, so braces and commas count, also in the rows whose expected text
  // leaves a brace open. A description is written even when the function has none, while a
  // property without one omits it. Keys inside a property come out sorted, with type last,
  // whatever their order in the JSON.
  const Row rows[] = {
      {"worked example",
       R"({"name":"get_weather","description":"Get weather","parameters":{"type":"object",
           "properties":{"city":{"type":"string","description":"City"}},"required":["city"]}})",
       "declaration:get_weather{description:`Get weather`,parameters:{properties:{city:{description:`City`,"
       "type:`STRING`}},required:[`city`],type:`OBJECT`}}"},
      {"no parameters type keeps the parameters brace open",
       R"({"name":"f","parameters":{"properties":{"k":{}},"required":["k",3]}})",
       "declaration:f{description:``,parameters:{properties:{k:{type:``}},required:[`k`,`3`],}"},
      {"empty parameters write nothing", R"({"name":"f","parameters":{}})", "declaration:f{description:``}"},
      {"falsy parameters write nothing", R"({"name":"f","description":"d","parameters":null})",
       "declaration:f{description:`d`}"},
      {"no name", R"({"description":"d"})", "declaration:{description:`d`}"},
      {"enum and nullable",
       R"({"name":"f","parameters":{"type":"object","properties":{"unit":{"type":"string","enum":["hot","cold"],
           "nullable":true}}}})",
       "declaration:f{description:``,parameters:{properties:{unit:{enum:[`hot`,`cold`],nullable:true,"
       "type:`STRING`}},type:`OBJECT`}}"},
      {"enum only for strings",
       R"({"name":"f","parameters":{"type":"object","properties":{"n":{"type":"integer","enum":[1,2]}}}})",
       "declaration:f{description:``,parameters:{properties:{n:{type:`INTEGER`}},type:`OBJECT`}}"},
      {"array items",
       R"({"name":"f","parameters":{"type":"object","properties":{"tags":{"type":"array","description":"T",
           "items":{"type":"string","maxItems":3,"skip":null,"Enum":["a"]}}}}})",
       "declaration:f{description:``,parameters:{properties:{tags:{description:`T`,items:{Enum:[`a`],"
       "maxItems:3,type:`STRING`},type:`ARRAY`}},type:`OBJECT`}}"},
      {"array items with a type list, nested properties and required",
       R"({"name":"f","parameters":{"type":"object","properties":{"rows":{"type":"array",
           "items":{"type":["object","null",1],"properties":{"x":{"type":"number"}},"required":["x"]}}}}})",
       "declaration:f{description:``,parameters:{properties:{rows:{items:{properties:{x:{type:`NUMBER`}},"
       "required:[`x`],type:[`OBJECT`,`NULL`,``]},type:`ARRAY`}},type:`OBJECT`}}"},
      {"object property with empty properties",
       R"({"name":"f","parameters":{"type":"object","properties":{"o":{"type":"object","properties":{}}}}})",
       "declaration:f{description:``,parameters:{properties:{o:{properties:{},type:`OBJECT`}},type:`OBJECT`}}"},
      {"object property without properties lists its own other keys",
       R"({"name":"f","parameters":{"type":"object","properties":{"o":{"type":"object","description":"D",
           "required":["a"],"nullable":false,"a":{"type":"string"}}}}})",
       "declaration:f{description:``,parameters:{properties:{o:{description:`D`,properties:{a:{type:`STRING`}},"
       "required:[`a`],type:`OBJECT`}},type:`OBJECT`}}"},
      {"property without a type", R"({"name":"f","parameters":{"type":"object","properties":{"k":{}}}})",
       "declaration:f{description:``,parameters:{properties:{k:{type:``}},type:`OBJECT`}}"},
      {"response object", R"({"name":"f","response":{"description":"R","type":"object"}})",
       "declaration:f{description:``,response:{description:`R`,type:`OBJECT`}}"},
      {"response of another type leaves its brace open", R"({"name":"f","response":{"type":"string"}})",
       "declaration:f{description:``,response:{}"},
      {"response null", R"({"name":"f","response":null})", "declaration:f{description:``,response:{}"},
  };
  for (const Row& r : rows) EXPECT_EQ(f.declaration(r.fn), Q(r.want)) << r.label;
}

TEST(G4Notation, CallsAndResponses) {
  Fixture f;
  // Brings arguments into object form before g4Call writes them. It takes both an object and a
  // string of JSON text, and the text is parsed into the fixture's arena.
  auto args = [&](std::string_view json) { return runtime::g4ArgsObject(f.arena, f.parse(json)); };
  // A string holding an object is parsed; blank, invalid and array texts give no arguments.
  EXPECT_EQ(runtime::g4Call("get", args(R"(" {\"days\":3,\"City\":\"Paris\"} ")")), Q("call:get{City:`Paris`,days:3}"));
  EXPECT_EQ(runtime::g4Call("get", args(R"({"b":{"z":"q","a":[]}})")), Q("call:get{b:{a:[],z:`q`}}"));
  // Each of these leaves no usable object, yet the call is still written with an empty pair of
  // braces.
  for (const char* bad : {R"(" \t\n ")", R"("{city:")", R"("[1,2]")", R"([1,2])", "7", "null"}) {
    EXPECT_EQ(runtime::g4Call("NAME", args(bad)), "call:NAME{}") << bad;
  }
  EXPECT_EQ(runtime::g4Call("NAME", std::nullopt), "call:NAME{}");
  EXPECT_FALSE(runtime::g4ArgsObject(f.arena, std::nullopt));

  // An explicit null is a result and is written under value; an absent result in the next line
  // leaves the braces empty.
  EXPECT_EQ(runtime::g4Response("NAME", f.parse("null")), "response:NAME{value:null}");
  EXPECT_EQ(runtime::g4Response("NAME", std::nullopt), "response:NAME{}");
  EXPECT_EQ(runtime::g4Response("get", f.parse(R"("18C")")), Q("response:get{value:`18C`}"));
  // An object's own keys go directly between the braces, in folded order (Sky before t), where a
  // string or an array is wrapped under value.
  EXPECT_EQ(runtime::g4Response("get", f.parse(R"({"t":18,"Sky":{"b":"x"}})")), Q("response:get{Sky:{b:`x`},t:18}"));
  EXPECT_EQ(runtime::g4Response("get", f.parse("[1,\"a\"]")), Q("response:get{value:[1,`a`]}"));
}

}  // namespace
