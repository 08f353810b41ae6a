/*
 * Checks that a JSON value is framed as one server-sent event, "data: " plus minified JSON plus a
 * blank line, and that running out of arena memory comes back as an error value.
 */
#include "api/sse.h"

#include <gtest/gtest.h>

#include <memory_resource>

#include "api/response_mapper.h"

namespace js = api::jsonutil;

TEST(Sse, FrameChunk) {
  std::pmr::monotonic_buffer_resource arena;
  js::Value delta = js::obj(arena);
  ASSERT_TRUE(js::put(delta, "content", js::str("line\n\"q\" </script>")).has_value());
  auto chunk = api::response_mapper::chatChunk(arena, "i", "m", 1, delta, std::nullopt);
  ASSERT_TRUE(chunk.has_value());
  auto frame = api::sse::frameChunk(arena, *chunk);
  ASSERT_TRUE(frame.has_value());
  // The piece's newline is escaped, so the only raw line feeds are the two that end the event.
  EXPECT_EQ(*frame,
            "data: {\"id\":\"i\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\",\"choices\":"
            "[{\"index\":0,\"delta\":{\"content\":\"line\\n\\\"q\\\" </script>\"},\"finish_reason\":null}]}\n\n");
  EXPECT_EQ(*api::sse::frameChunk(arena, js::obj(arena)), "data: {}\n\n");
}

TEST(Sse, FrameChunkOutOfMemory) {
  std::pmr::monotonic_buffer_resource big;
  // The value lives in an arena that can grow, so the later failure can come from the framing
  // alone.
  js::Value v = js::obj(big);
  ASSERT_TRUE(js::put(v, "content", js::str(std::string_view("a long enough piece of text"))).has_value());
  alignas(16) char buf[16];
  // With the null resource as upstream, anything beyond the 16 bytes cannot be allocated, and the
  // text piece alone is longer than that.
  std::pmr::monotonic_buffer_resource small(buf, sizeof buf, std::pmr::null_memory_resource());
  auto frame = api::sse::frameChunk(small, v);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error(), Err::OutOfMemory);
}
