// A past tool call rendered into prompt ids by each prompt format, decoded back to text
// and read by the tool-call parser gives back its name and arguments: the notations the
// prompts teach are the ones the parser reads.
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "api/jsonutil.h"
#include "api/tool_call_parser.h"
#include "api/tool_prompt_renderer.h"
#include "runtime/prompts/chat_template.h"
#include "runtime/prompts/gemma4_template.h"
#include "runtime/prompts/messages.h"
#include "runtime/prompts/qwen38_template.h"
#include "support/byte_vocab.h"

namespace {

namespace j = api::jsonutil;

// Canonical JSON text (keys sorted at every depth) of a value.
std::string canonical(j::Arena& arena, const j::Value& v) {
  auto c = api::tool_prompt_renderer::canonicalize(arena, v);
  EXPECT_TRUE(c);
  auto s = j::stringify(arena, *c);
  EXPECT_TRUE(s);
  return std::string(*s);
}

struct Case {
  const char* label;
  const char* args;  // the call's arguments object as JSON
};

// Values every notation carries without loss: strings that do not read as JSON,
// integers, fractions, large doubles, booleans, null, arrays and nested objects.
const Case kCases[] = {
    {"strings and numbers", R"({"city":"Paris","days":3,"ratio":0.25,"far":1e20,"neg":-7})"},
    {"arrays, booleans, null and nesting", R"({"flags":[true,false,null],"where":{"Lat":1.5,"name":"Rue de la Paix"}})"},
    {"no arguments", R"({})"},
};

std::string body(const Case& c) {
  return std::string(R"({"messages":[{"role":"user","content":"Weather?"},{"role":"assistant","content":"",)"
                     R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"get_weather","arguments":)") +
         c.args + "}}]}]}";
}

void expectCall(j::Arena& arena, const tokenizer::mod::Tokenizer& tok, const std::vector<std::uint32_t>& ids,
                const Case& c) {
  const std::string text = tok.decode(ids);
  const std::string_view names[] = {"get_weather"};
  auto parsed = api::tool_call_parser::parseWithKnown(arena, text, std::span<const std::string_view>(names));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->tool_calls.size(), 1u) << text;
  EXPECT_EQ(parsed->tool_calls[0].name, "get_weather");
  auto want = j::parse(arena, c.args);
  ASSERT_TRUE(want);
  EXPECT_EQ(canonical(arena, parsed->tool_calls[0].arguments), canonical(arena, *want)) << text;
}

TEST(PromptRoundTrip, Gemma4CallNotation) {
  testsupport::ByteVocab v({"<bos>", "<|turn>", "<turn|>", "<|think|>", "<|channel>", "<channel|>", "<|tool>", "<tool|>",
                            "<|tool_call>", "<tool_call|>", "<|tool_response>", "<tool_response|>", "<|\"|>"});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::pmr::monotonic_buffer_resource arena;
    auto b = j::parse(arena, body(c));
    ASSERT_TRUE(b);
    auto ids = runtime::renderGemma4Native(arena, v.tok(), j::get(*b, "messages")->items(), {}, false, true);
    ASSERT_TRUE(ids);
    expectCall(arena, v.tok(), *ids, c);
  }
}

TEST(PromptRoundTrip, Qwen38XmlNotation) {
  testsupport::ByteVocab v({"<|im_start|>", "<|im_end|>", "<tool_call>", "</tool_call>", "<think>", "</think>"});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::pmr::monotonic_buffer_resource arena;
    auto b = j::parse(arena, body(c));
    ASSERT_TRUE(b);
    auto ids = runtime::renderQwen38Native(arena, v.tok(), j::get(*b, "messages")->items(), {}, false,
                                           runtime::Q38Effort::xhigh);
    ASSERT_TRUE(ids);
    expectCall(arena, v.tok(), *ids, c);
  }
}

TEST(PromptRoundTrip, JsonBlocksOfTheChatmlFamily) {
  testsupport::ByteVocab v({"<|im_start|>", "<|im_end|>", "<think>", "</think>", "<tool_call>", "</tool_call>"});
  for (runtime::ChatTemplate t : {runtime::ChatTemplate::chatml, runtime::ChatTemplate::nemotron,
                                  runtime::ChatTemplate::spark}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.label);
      std::pmr::monotonic_buffer_resource arena;
      auto b = j::parse(arena, body(c));
      ASSERT_TRUE(b);
      auto msgs = runtime::messagesFrom(arena, *b);
      ASSERT_TRUE(msgs && *msgs);
      auto ids = runtime::renderChatTemplate(t, arena, v.tok(), **msgs, false);
      ASSERT_TRUE(ids);
      expectCall(arena, v.tok(), *ids, c);
    }
  }
}

}  // namespace
