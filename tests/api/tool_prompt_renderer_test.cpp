/*
 * Checks the tool section of a system prompt byte for byte, since the model reads this text
 * directly. A request body is parsed into the fixture's arena, its tools and tool_choice go
 * through systemBlock, and the result is compared with a fixed head, one JSON line per tool, a
 * fixed tail and a suffix set by the choice. The last two tests call isNoneChoice and canonicalize
 * on their own.
 */
#include "api/tool_prompt_renderer.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

namespace {

namespace j = api::jsonutil;
namespace tpr = api::tool_prompt_renderer;

struct Fixture {
  std::pmr::monotonic_buffer_resource arena;
  // A parse failure is recorded without ending the test, and a default value stands in so the
  // caller can go on.
  j::Value parse(std::string_view text) {
    auto v = j::parse(arena, text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(j::Value());
  }
  // The block for a request body's "tools" and "tool_choice".
  std::optional<std::string> block(std::string_view body) {
    j::Value b = parse(body);
    auto tools = j::get(b, "tools");
    EXPECT_TRUE(tools.has_value());
    auto r = tpr::systemBlock(arena, tools->items(), j::get(b, "tool_choice"));
    EXPECT_TRUE(r.has_value());
    // The outer level is failure, already reported above, and the inner one is a deliberate
    // absence of a block; callers see nullopt for both.
    if (!r || !*r) return std::nullopt;
    return std::string(**r);
  }
};

constexpr std::string_view kHead =
    "# Tools\n\n"
    "You may call one or more functions to assist with the user query.\n\n"
    "You are provided with function signatures within <tools></tools> XML tags:\n"
    "<tools>\n";
constexpr std::string_view kTail =
    "</tools>\n\n"
    "For each function call, return a json object with function name and arguments within "
    "<tool_call></tool_call> XML tags:\n"
    "<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call>";

// Keys are sorted inside each tool, yet the tools keep their request order: get_weather stays
// ahead of add.
TEST(ToolPromptBlock, GoldenTextWithTwoToolsInRequestOrder) {
  Fixture f;
  auto got = f.block(R"({"tools":[
    {"type":"function","function":{"parameters":{"type":"object","required":["city","unit"],
      "properties":{"unit":{"type":"string","enum":["c","f"]},"city":{"type":"string"}}},
      "name":"get_weather","description":"Weather now"}},
    {"function":{"name":"add","parameters":{"b":2.5,"a":1}},"type":"function"}]})");
  ASSERT_TRUE(got);
  std::string want(kHead);
  want +=
      R"({"function":{"description":"Weather now","name":"get_weather","parameters":{"properties":{"city":{"type":"string"},"unit":{"enum":["c","f"],"type":"string"}},"required":["city","unit"],"type":"object"}},"type":"function"})"
      "\n";
  want += R"({"function":{"name":"add","parameters":{"a":1,"b":2.5}},"type":"function"})"
          "\n";
  want += kTail;
  EXPECT_EQ(*got, want);
}

// String choices match whole words after trimming and ignoring case, so " ANY " forces a call
// while "anything" adds nothing. A named tool counts only as function.name inside an object; the
// number 7 there is rendered as text.
TEST(ToolPromptBlock, ToolChoiceTable) {
  const std::string tools = R"("tools":[{"name":"f"}])";
  const std::string at_least_one = "\n\nYou MUST call at least one of the tools above. Do not answer in prose.";
  struct Row {
    std::string choice;  // JSON text, empty for absent
    std::optional<std::string> suffix;  // none: no block at all
  };
  const Row rows[] = {
      {"", ""},
      {R"("auto")", ""},
      {R"("none")", std::nullopt},
      {R"("  NoNe\n")", std::nullopt},
      {R"("Required")", at_least_one},
      {R"(" ANY ")", at_least_one},
      {R"("anything")", ""},
      {R"({"type":"function","function":{"name":"get_weather"}})",
       "\n\nYou MUST call the `get_weather` tool. Do not answer in prose."},
      {R"({"function":{"name":7}})", "\n\nYou MUST call the `7` tool. Do not answer in prose."},
      {R"({"function":{}})", ""},
      {R"({"function":"get_weather"})", ""},
      {R"({"name":"get_weather"})", ""},
      {"null", ""},
      {"true", ""},
  };
  for (const Row& r : rows) {
    Fixture f;
    // An empty choice leaves the key out entirely, which is a different input from the explicit
    // null row.
    std::string body = "{" + tools + (r.choice.empty() ? "" : ",\"tool_choice\":" + r.choice) + "}";
    auto got = f.block(body);
    if (!r.suffix) {
      EXPECT_FALSE(got) << r.choice;
      continue;
    }
    ASSERT_TRUE(got) << r.choice;
    std::string want(kHead);
    want += "{\"name\":\"f\"}\n";
    want += kTail;
    want += *r.suffix;
    EXPECT_EQ(*got, want) << r.choice;
  }
}

// Only a string can mean none: an object whose type is "none" does not count.
TEST(ToolPromptBlock, IsNoneChoice) {
  Fixture f;
  EXPECT_FALSE(tpr::isNoneChoice(std::nullopt));
  EXPECT_TRUE(tpr::isNoneChoice(f.parse(R"("\tNONE ")")));
  EXPECT_FALSE(tpr::isNoneChoice(f.parse(R"("nonee")")));
  EXPECT_FALSE(tpr::isNoneChoice(f.parse(R"({"type":"none"})")));
}

TEST(ToolPromptBlock, CanonicalizeSortsKeysBytewiseAtEveryDepth) {
  Fixture f;
  j::Value v = f.parse(R"({"b":[{"z":1,"y":null}],"ab":true,"a":{"\u00e9":1,"Z":2,"_":3},"":0})");
  auto c = tpr::canonicalize(f.arena, v);
  ASSERT_TRUE(c);
  auto text = j::stringify(f.arena, *c);
  ASSERT_TRUE(text);
  // Byte order puts the empty key first, "a" before its extension "ab", and Z (0x5A) before _
  // (0x5F) before é (0xC3 0xA9), which is written as raw UTF-8 rather than as an escape.
  EXPECT_EQ(*text, "{\"\":0,\"a\":{\"Z\":2,\"_\":3,\"\xC3\xA9\":1},\"ab\":true,\"b\":[{\"y\":null,\"z\":1}]}");
  // The source keeps its order.
  EXPECT_EQ(*j::stringify(f.arena, v), R"({"b":[{"z":1,"y":null}],"ab":true,"a":{"é":1,"Z":2,"_":3},"":0})");
}

}  // namespace
