/*
 * Frames a JSON value as one event in two arena steps: the value is serialised first, and its text
 * is then copied between prefix and blank line into a second block.
 */
#include "api/sse.h"

#include <cstring>
#include <new>

namespace api::sse {

Result<std::string_view> frameChunk(api::jsonutil::Arena& arena, const api::jsonutil::Value& value) {
  Result<std::string_view> json = api::jsonutil::stringify(arena, value);
  if (!json) return json;
  constexpr std::string_view kHead = "data: ";
  constexpr std::string_view kTail = "\n\n";
  try {
    std::size_t n = kHead.size() + json->size() + kTail.size();
    // Alignment 1 suffices for bytes, and no terminator is added.
    char* p = static_cast<char*>(arena.allocate(n, 1));
    std::memcpy(p, kHead.data(), kHead.size());
    std::memcpy(p + kHead.size(), json->data(), json->size());
    std::memcpy(p + kHead.size() + json->size(), kTail.data(), kTail.size());
    return std::string_view(p, n);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace api::sse
