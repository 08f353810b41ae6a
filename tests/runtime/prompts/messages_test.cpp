/*
 * Checks how a chat request body becomes a flat list of role and content strings, with tool calls
 * and tool results folded into the text as tagged blocks. A table pairs JSON bodies with expected
 * lists; the test sends each body through a helper that parses it, converts it and copies the
 * outcome into owned strings, then compares. Rows share no state, because the helper builds a
 * fresh arena per call.
 */
#include "runtime/prompts/messages.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <utility>
#include <vector>


namespace {

namespace j = api::jsonutil;
using Msgs = std::vector<std::pair<std::string, std::string>>;

struct Row {
  const char* name;
  const char* body;
  std::optional<Msgs> want;  // none: no list (a text completion)
};

// The copies into std::string are made while the local arena still exists, so the returned list
// does not depend on memory that goes away with it.
std::optional<Msgs> run(std::string_view body) {
  std::pmr::monotonic_buffer_resource arena;
  auto v = j::parse(arena, body);
  EXPECT_TRUE(v.has_value()) << body;
  auto r = runtime::messagesFrom(arena, *v);
  EXPECT_TRUE(r.has_value());
  // The outer result reports failure, the inner optional the absence of a list. An empty messages
  // array passes this check and comes back as an empty list, not as nullopt.
  if (!*r) return std::nullopt;
  Msgs out;
  for (const runtime::Msg& m : **r) out.emplace_back(std::string(m.role), std::string(m.content));
  return out;
}

TEST(MessagesFrom, NormalisationTable) {
  // Argument text is parsed again when it is JSON, so its spacing goes: " { \"a\" : [1, 2] } "
  // becomes {"a":[1,2]}. Text that does not parse is written as a JSON string, and blank, null or
  // absent arguments become {}. Parts of a tool result are run together, "ab", "cd" and 7 giving
  // abcd7, while user text parts are joined by line feeds and the non-string 3 is dropped.
  const Row rows[] = {
      {"no messages", R"({"prompt":"hi"})", std::nullopt},
      {"messages not an array", R"({"messages":{"role":"user"}})", std::nullopt},
      {"body not an object", R"([{"role":"user","content":"x"}])", std::nullopt},
      {"empty messages", R"({"messages":[]})", Msgs{}},
      {"non-objects dropped", R"({"messages":[1,"user",{"role":"user","content":"hi"}]})", Msgs{{"user", "hi"}}},
      {"empty tool_calls keeps the assistant",
       R"({"messages":[{"role":"assistant","content":"  as is ","tool_calls":[]}]})",
       Msgs{{"assistant", "  as is "}}},
      {"tool call with blank content and spaced arguments",
       R"({"messages":[{"role":"assistant","content":" \n ","tool_calls":[
          {"id":"c1","type":"function","function":{"name":"f","arguments":" { \"a\" : [1, 2] } "}}]}]})",
       Msgs{{"assistant", "<tool_call>\n{\"name\": \"f\", \"arguments\": {\"a\":[1,2]}}\n</tool_call>"}}},
      {"content kept before calls; argument forms",
       R"({"messages":[{"role":"assistant","content":"Let me check.","tool_calls":[
          {"function":{"name":"a","arguments":"not json"}},
          {"function":{"name":"b","arguments":"  "}},
          {"function":{"name":"c","arguments":null}},
          {"function":{"name":"d"}},
          {"function":{"name":"e","arguments":{"k":"v","n":1}}},
          {"function":{"arguments":"{}"}},
          {"function":{"name":{"x":1},"arguments":5}},
          "skipped", {"function":"skipped"}]}]})",
       Msgs{{"assistant",
             "Let me check.\n"
             "<tool_call>\n{\"name\": \"a\", \"arguments\": \"not json\"}\n</tool_call>\n"
             "<tool_call>\n{\"name\": \"b\", \"arguments\": {}}\n</tool_call>\n"
             "<tool_call>\n{\"name\": \"c\", \"arguments\": {}}\n</tool_call>\n"
             "<tool_call>\n{\"name\": \"d\", \"arguments\": {}}\n</tool_call>\n"
             "<tool_call>\n{\"name\": \"e\", \"arguments\": {\"k\":\"v\",\"n\":1}}\n</tool_call>\n"
             "<tool_call>\n{\"name\": \"\", \"arguments\": {}}\n</tool_call>\n"
             "<tool_call>\n{\"name\": \"{\\\"x\\\":1}\", \"arguments\": 5}\n</tool_call>"}}},
      {"unparsable arguments keep their spaces",
       R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"name":"g","arguments":" {bad "}}]}]})",
       Msgs{{"assistant", "<tool_call>\n{\"name\": \"g\", \"arguments\": \" {bad \"}\n</tool_call>"}}},
      {"tool result with two text parts",
       R"({"messages":[{"role":"tool","tool_call_id":"c1","name":"f","content":[
          {"type":"text","text":"ab"},{"type":"image_url"},{"type":"text","text":"cd"},{"type":"text","text":7}]}]})",
       Msgs{{"user", "<tool_response>\nabcd7\n</tool_response>"}}},
      {"tool result forms",
       R"({"messages":[{"role":"tool","content":"42 C"},{"role":"tool"},{"role":"tool","content":{"t":1}}]})",
       Msgs{{"user", "<tool_response>\n42 C\n</tool_response>"},
            {"user", "<tool_response>\n\n</tool_response>"},
            {"user", "<tool_response>\n{\"t\":1}\n</tool_response>"}}},
      {"text parts joined with line feeds, media skipped",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"one"},
          {"type":"image_url","image_url":{"url":"data:x"}},{"type":"text","text":"two"},{"type":"text","text":3}]}]})",
       Msgs{{"user", "one\ntwo"}}},
      {"roles and odd content",
       R"({"messages":[{"role":"function","content":"r"},{"content":"no role"},{"role":5,"content":"n"},
          {"role":"developer","content":null},{"role":"system","content":{"a":1}}]})",
       Msgs{{"function", "r"}, {"user", "no role"}, {"user", "n"}, {"developer", ""}, {"system", ""}}},
  };
  // Comparing optionals checks presence first, so a missing list and an empty one count as
  // different. EXPECT lets the later rows run after a mismatch.
  for (const Row& r : rows) EXPECT_EQ(run(r.body), r.want) << r.name;
}

}  // namespace
