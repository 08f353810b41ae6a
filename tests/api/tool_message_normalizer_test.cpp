/*
 * Pins the exact text argsAsJson and jsonString return: absent arguments become an empty object,
 * parseable text is written back without its spaces, and text the parser refuses, such as
 * duplicate keys, survives as one quoted string.
 */
#include "api/tool_message_normalizer.h"

#include <gtest/gtest.h>

#include <memory_resource>

namespace {

namespace j = api::jsonutil;

TEST(ToolMessageNormalizer, ArgumentsAndNames) {
  std::pmr::monotonic_buffer_resource arena;
  namespace n = api::tool_message_normalizer;
  EXPECT_EQ(*n::argsAsJson(arena, std::nullopt), "{}");
  EXPECT_EQ(*n::argsAsJson(arena, j::str("[1, {\"b\" : 2}]")), "[1,{\"b\":2}]");
  EXPECT_EQ(*n::argsAsJson(arena, j::str("{\"a\":1,\"a\":2}")), "\"{\\\"a\\\":1,\\\"a\\\":2}\"");  // refused by the parser
  EXPECT_EQ(*n::jsonString(arena, j::str("say \"hi\"\n")), "\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(*n::jsonString(arena, j::boolean(true)), "\"true\"");
}

}  // namespace
