/*
 * Pins the status and the JSON text of the error answers built by em, serialising each body with
 * j::stringify and comparing it with a literal. Answers and texts are allocated from a memory
 * resource that each test declares first, so that it outlives them. The last test starves that
 * resource on purpose.
 */
#include "api/error_mapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory_resource>
#include <string>

namespace em = api::error_mapper;
namespace j = api::jsonutil;

namespace {

// Copies the text out, so the result does not depend on the arena. A failed stringify is recorded
// and gives an empty string, which then fails the caller's comparison too.
std::string bodyOf(std::pmr::memory_resource& arena, const em::ApiError& e) {
  auto s = j::stringify(arena, e.body);
  EXPECT_TRUE(s.has_value());
  return s ? std::string(*s) : std::string();
}

// Every constructor: status, and the whole body byte for byte (key order message, type,
// param, code; compact).
TEST(ErrorMapper, ConstructorsBuildTheExactBodies) {
  // Declared before the table because its lambdas capture it by reference; nothing is released
  // until the test ends.
  std::pmr::monotonic_buffer_resource arena;
  struct Case {
    // A deferred call lets constructors with different parameters share one table, and each answer
    // is built in the loop, where its result can be checked.
    std::function<Result<em::ApiError>()> make;
    int status;
    const char* body;
  } cases[] = {
      {[&] { return em::err(arena, 507, "server_error", "insufficient_storage", "disk full"); }, 507,
       R"({"error":{"message":"disk full","type":"server_error","param":null,"code":"insufficient_storage"}})"},
      {[&] { return em::badRequest(arena, "request body is empty"); }, 400,
       R"({"error":{"message":"request body is empty","type":"invalid_request_error","param":null,"code":"bad_request"}})"},
      {[&] { return em::unauthorized(arena); }, 401,
       R"({"error":{"message":"Invalid or missing API key. Provide a valid Authorization: Bearer key.","type":"authentication_error","param":null,"code":"unauthorized"}})"},
      {[&] { return em::modelNotFound(arena, "q35-9b"); }, 404,
       R"({"error":{"message":"The model 'q35-9b' does not exist or is not a configured Orvandel Native Inference model.","type":"invalid_request_error","param":null,"code":"model_not_found"}})"},
      {[&] { return em::modelUnavailable(arena, "model_capacity_exceeded: x"); }, 503,
       R"({"error":{"message":"Native model unavailable: model_capacity_exceeded: x","type":"service_unavailable","param":null,"code":"native_model_unavailable"}})"},
      {[&] { return em::overloaded(arena); }, 429,
       R"({"error":{"message":"Orvandel Native Inference is at capacity (max in-flight requests exceeded). Retry shortly.","type":"rate_limit_exceeded","param":null,"code":"native_overloaded"}})"},
      {[&] { return em::lowMemory(arena, "server low on memory (1 MB free)"); }, 503,
       R"({"error":{"message":"Orvandel Native Inference is shedding load: server low on memory (1 MB free). Retry shortly, or lower min-free-mb if this box has less RAM headroom.","type":"service_unavailable","param":null,"code":"native_low_memory"}})"},
      {[&] { return em::backendUnavailable(arena, "backend unavailable: no gpu"); }, 503,
       R"({"error":{"message":"Native backend unavailable: backend unavailable: no gpu","type":"service_unavailable","param":null,"code":"native_backend_unavailable"}})"},
      // Quotes and control bytes in a message are escaped by the serialiser.
      {[&] { return em::generationFailed(arena, "bad \"x\"\n"); }, 500,
       R"({"error":{"message":"Native generation failed: bad \"x\"\n","type":"server_error","param":null,"code":"native_generation_failed"}})"},
  };
  for (const Case& c : cases) {
    auto e = c.make();
    // Stops before an empty result is dereferenced, which also ends the remaining rows.
    ASSERT_TRUE(e.has_value());
    // The expected body is printed because the status alone does not identify the row: 503 occurs
    // several times.
    EXPECT_EQ(e->status, c.status) << c.body;
    EXPECT_EQ(bodyOf(arena, *e), c.body);
  }
}

// The connection level's fixed out-of-memory body is the same text generationFailed builds.
TEST(ErrorMapper, OutOfMemoryAnswerMatchesGenerationFailed) {
  std::pmr::monotonic_buffer_resource arena;
  auto e = em::generationFailed(arena, "out of memory");
  ASSERT_TRUE(e.has_value());
  // The comparison is with a literal, so a change of wording in generationFailed has to be
  // repeated here.
  EXPECT_EQ(bodyOf(arena, *e),
            R"({"error":{"message":"Native generation failed: out of memory","type":"server_error","param":null,"code":"native_generation_failed"}})");
}

// An arena that runs dry turns into OutOfMemory, never a partial answer.
TEST(ErrorMapper, ExhaustedArenaIsOutOfMemory) {
  std::byte buf[64];
  // The null upstream throws std::bad_alloc once the 64 bytes are used up; the default upstream
  // would quietly take more from the heap.
  std::pmr::monotonic_buffer_resource arena(buf, sizeof buf, std::pmr::null_memory_resource());
  // The 200-character name itself comes from the normal heap; a message that contains it cannot
  // fit in the 64-byte buffer.
  auto e = em::modelNotFound(arena, std::string(200, 'm'));
  ASSERT_FALSE(e.has_value());
  // The allocation failure has to arrive as an error value, not as an exception leaving
  // modelNotFound.
  EXPECT_EQ(e.error(), Err::OutOfMemory);
}

}  // namespace
