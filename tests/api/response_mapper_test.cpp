/*
 * Pins the exact JSON text the response mapper produces for usage blocks, chat and text
 * completions, streamed chunks and ids. A test builds a value in its own arena, turns it into text
 * through one helper and compares it with a literal, so key order, omitted keys and number format
 * all count as part of the contract. A second helper fills a completion result with fixed token
 * counts of 12 and 5, which is why a total of 17 recurs in the expected usage.
 */
#include "api/response_mapper.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "api/tool_call_parser.h"

namespace js = api::jsonutil;
namespace rm = api::response_mapper;
using api::tool_call::NativeToolCall;
using rm::CompletionResult;

namespace {

// The checks are non-fatal because GoogleTest's ASSERT macros cannot be used in a function that
// returns a value. On failure the returned marker is not JSON, so the caller's comparison fails
// too, and an absent value is not dereferenced. The text is copied into a std::string and no
// longer depends on the arena.
std::string json(js::Arena& arena, const Result<js::Value>& v) {
  EXPECT_TRUE(v.has_value());
  if (!v) return "<error>";
  auto s = js::stringify(arena, *v);
  EXPECT_TRUE(s.has_value());
  return s ? std::string(*s) : "<error>";
}

// A test that needs another finish reason or backend overwrites the field afterwards. Passing 0
// for ms keeps total_time_ms out of the expected usage, while 42 makes it appear.
CompletionResult result(std::string_view text, std::string_view reasoning, std::uint64_t ms) {
  CompletionResult r;
  r.text = text;
  r.finish_reason = "stop";
  r.prompt_tokens = 12;
  r.completion_tokens = 5;
  r.backend = "cpu";
  r.reasoning = reasoning;
  r.total_time_ms = ms;
  return r;
}

}  // namespace

TEST(ResponseMapper, Usage) {
  std::pmr::monotonic_buffer_resource arena;
  EXPECT_EQ(json(arena, rm::usage(arena, 12, 5, 0)), R"({"prompt_tokens":12,"completion_tokens":5,"total_tokens":17})");
  // The time key is written for a non-zero value even when both token counts are 0; with a time of
  // 0, as above, the key is left out.
  EXPECT_EQ(json(arena, rm::usage(arena, 0, 0, 250)),
            R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"total_time_ms":250})");
  // Counts beyond the signed range are still written as integers.
  EXPECT_EQ(json(arena, rm::usage(arena, 18446744073709551615ull, 0, 0)),
            R"({"prompt_tokens":18446744073709551615,"completion_tokens":0,"total_tokens":18446744073709551615})");
}

TEST(ResponseMapper, ChatCompletion) {
  std::pmr::monotonic_buffer_resource arena;
  // The backslashes sit in raw literals on the expected side, so they are the JSON escapes of the
  // output: the real newline in the input has to come out as a backslash and an n.
  EXPECT_EQ(json(arena, rm::chatCompletion(arena, "chatcmpl-x", "m1", 1700000000, result("Hi \"you\"\n", "", 0))),
            R"({"id":"chatcmpl-x","object":"chat.completion","created":1700000000,"model":"m1","choices":[)"
            R"({"index":0,"message":{"role":"assistant","content":"Hi \"you\"\n"},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17},)"
            R"("system_fingerprint":"Orvandel-Native-cpu"})");
  // Reasoning comes after content; the time appears in usage; empty inputs are empty strings.
  CompletionResult r = result("", "thought é", 42);
  r.finish_reason = "length";
  // With no backend name the fingerprint is the bare prefix, trailing hyphen included.
  r.backend = "";
  EXPECT_EQ(json(arena, rm::chatCompletion(arena, "", "", -1, r)),
            R"({"id":"","object":"chat.completion","created":-1,"model":"","choices":[)"
            R"({"index":0,"message":{"role":"assistant","content":"","reasoning_content":"thought é"},)"
            R"("finish_reason":"length"}],)"
            R"("usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17,"total_time_ms":42},)"
            R"("system_fingerprint":"Orvandel-Native-"})");
}

TEST(ResponseMapper, ChatCompletionWithToolCalls) {
  std::pmr::monotonic_buffer_resource arena;
  js::Value args = js::obj(arena);
  // Insertion order matters here: city, days and ratio must come out in this order inside the
  // arguments string.
  ASSERT_TRUE(js::put(args, "city", js::str("Paris")).has_value());
  ASSERT_TRUE(js::put(args, "days", js::int_(3)).has_value());
  ASSERT_TRUE(js::put(args, "ratio", js::Value::float_(0.1)).has_value());
  const std::vector<NativeToolCall> calls = {
      {"call_1", "get_weather", args},
      {"call_2", "noop", js::obj(arena)},
  };
  // Arguments travel as a JSON string that itself holds JSON, hence the escaped quotes, and an
  // object without members becomes the text {}. This piece also closes the message object, so the
  // tail can start with a comma.
  const std::string callsJson =
      R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather",)"
      R"("arguments":"{\"city\":\"Paris\",\"days\":3,\"ratio\":0.1}"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"noop","arguments":"{}"}}]})";
  const std::string tail =
      R"(,"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17},)"
      R"("system_fingerprint":"Orvandel-Native-cpu"})";
  const std::string head =
      R"({"id":"c","object":"chat.completion","created":5,"model":"m","choices":[{"index":0,"message":)";

  // A newline-only content is null; the engine's own finish reason is overridden.
  EXPECT_EQ(json(arena, rm::chatCompletionWithToolCalls(arena, "c", "m", 5, result("x", "", 0), calls, "\n")),
            head + R"({"role":"assistant","content":null,)" + callsJson + tail);
  // Absent content gives the same null as newline-only content. The result's own text "x" is not
  // used as a fallback.
  EXPECT_EQ(json(arena, rm::chatCompletionWithToolCalls(arena, "c", "m", 5, result("x", "", 0), calls, std::nullopt)),
            head + R"({"role":"assistant","content":null,)" + callsJson + tail);
  // Content with spaces around a word keeps them; reasoning sits between content and calls.
  EXPECT_EQ(json(arena, rm::chatCompletionWithToolCalls(arena, "c", "m", 5, result("x", "why", 0), calls, " ok ")),
            head + R"({"role":"assistant","content":" ok ","reasoning_content":"why",)" + callsJson + tail);
}

TEST(ResponseMapper, ChatChunks) {
  std::pmr::monotonic_buffer_resource arena;
  // Chunks share this opening but, unlike full completions, end right after the choices, with
  // neither usage nor fingerprint.
  const std::string head = R"({"id":"c","object":"chat.completion.chunk","created":7,"model":"m","choices":[)";

  js::Value opener = js::obj(arena);
  ASSERT_TRUE(js::put(opener, "role", js::str("assistant")).has_value());
  ASSERT_TRUE(js::put(opener, "content", js::str("")).has_value());
  // A missing finish reason is written as an explicit null, not left out.
  EXPECT_EQ(json(arena, rm::chatChunk(arena, "c", "m", 7, opener, std::nullopt)),
            head + R"({"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})");
  // The closing chunk is the reverse case: an empty delta, still present as {}, together with a
  // real finish reason.
  EXPECT_EQ(json(arena, rm::chatChunk(arena, "c", "m", 7, js::obj(arena), "stop")),
            head + R"({"index":0,"delta":{},"finish_reason":"stop"}]})");

  // The streamed tool-call pair, from a parsed call.
  std::string text = "<|tool_call>call:f{a:1,b:[x]}<tool_call|>";
  auto parsed = api::tool_call_parser::parseWithKnown(arena, text, std::nullopt);
  ASSERT_TRUE(parsed.has_value());
  // Fatal, because indexing an empty list on the next line would be undefined behaviour.
  ASSERT_EQ(parsed->tool_calls.size(), 1u);
  const NativeToolCall& call = parsed->tool_calls[0];
  // The parser generates the id, so the expected text has to take it from the call.
  const std::string id(call.id);
  // The argument 1 becomes the index inside tool_calls, while the choice index stays 0. This first
  // chunk carries id, type and name with empty arguments.
  EXPECT_EQ(json(arena, rm::chatChunkToolCallStart(arena, "c", "m", 7, 1, call)),
            head + R"({"index":0,"delta":{"tool_calls":[{"index":1,"id":")" + id +
                R"(","type":"function","function":{"name":"f","arguments":""}}]},"finish_reason":null}]})");
  // The second chunk repeats just the index, which ties it to the first, and delivers the whole
  // arguments text in one piece.
  EXPECT_EQ(json(arena, rm::chatChunkToolCallArgs(arena, "c", "m", 7, 1, call)),
            head + R"({"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"a\":1,\"b\":[\"x\"]}"}}]},)"
                   R"("finish_reason":null}]})");
  const NativeToolCall empty{"call_9", "g", js::obj(arena)};
  EXPECT_EQ(json(arena, rm::chatChunkToolCallArgs(arena, "c", "m", 7, 0, empty)),
            head + R"({"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]},)"
                   R"("finish_reason":null}]})");
}

TEST(ResponseMapper, TextCompletion) {
  std::pmr::monotonic_buffer_resource arena;
  // No reasoning, backend or fingerprint in a text completion.
  EXPECT_EQ(json(arena, rm::textCompletion(arena, "cmpl-x", "m", 9, result("a\tb", "hidden", 0))),
            R"({"id":"cmpl-x","object":"text_completion","created":9,"model":"m","choices":[)"
            R"({"index":0,"text":"a\tb","finish_reason":"stop","logprobs":null}],)"
            R"("usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})");
  EXPECT_EQ(json(arena, rm::textCompletion(arena, "cmpl-x", "m", 9, result("", "", 3))),
            R"({"id":"cmpl-x","object":"text_completion","created":9,"model":"m","choices":[)"
            R"({"index":0,"text":"","finish_reason":"stop","logprobs":null}],)"
            R"("usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17,"total_time_ms":3}})");
}

TEST(ResponseMapper, Ids) {
  std::pmr::monotonic_buffer_resource arena;
  EXPECT_EQ(*rm::chatId(arena, "18c9f3a2b17-42"), "chatcmpl-orvandel-native-18c9f3a2b17-42");
  EXPECT_EQ(*rm::completionId(arena, "18c9f3a2b17-43"), "cmpl-orvandel-native-18c9f3a2b17-43");
}
