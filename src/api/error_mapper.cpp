/*
 * Builds each error answer in two steps: a fixed or caller-supplied message, joined with fixed
 * wording where needed, then one shared builder that wraps it in the nested JSON object and pairs
 * it with the HTTP status. The values hold views, so joined text lives as long as the arena, while
 * text passed straight through must be kept alive by the caller until the body is written. Running
 * out of arena space while joining comes back as an error result, not an exception.
 */
#include "api/error_mapper.h"

#include <cstring>
#include <new>

namespace api::error_mapper {

namespace j = api::jsonutil;

// Sums the sizes first so that one allocation fits exactly: a 26-byte prefix and a 10-byte text
// take 36 bytes, with no NUL after them.
Result<std::string_view> join(Arena& arena, std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  if (n == 0) return std::string_view{};
  char* out;
  try {
    out = static_cast<char*>(arena.allocate(n, 1));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  std::size_t at = 0;
  for (std::string_view p : parts) {
    // An empty part may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!p.empty()) std::memcpy(out + at, p.data(), p.size());
    at += p.size();
  }
  return std::string_view(out, n);
}

Result<ApiError> err(Arena& arena, std::uint16_t status, std::string_view type, std::string_view code,
                     std::string_view message) {
  try {
    j::Value inner = j::obj(arena);
    j::Value outer = j::obj(arena);
    // Members keep the order of these calls, and the first failure skips the rest. Both targets
    // are objects, so a put can fail only for want of memory.
    if (!j::put(inner, "message", j::str(message)) || !j::put(inner, "type", j::str(type)) ||
        !j::put(inner, "param", j::Value::null()) || !j::put(inner, "code", j::str(code)) ||
        !j::put(outer, "error", inner)) {
      return fail(Err::OutOfMemory);
    }
    return ApiError{outer, status};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// The message is not copied, unlike the joined ones below.
Result<ApiError> badRequest(Arena& arena, std::string_view message) {
  return err(arena, 400, "invalid_request_error", "bad_request", message);
}

Result<ApiError> unauthorized(Arena& arena) {
  return err(arena, 401, "authentication_error", "unauthorized", kUnauthorizedMessage);
}

Result<ApiError> modelNotFound(Arena& arena, std::string_view name) {
  // The name goes in raw; the JSON writer escapes quotes and control bytes later.
  auto msg = join(arena, {"The model '", name,
                          "' does not exist or is not a configured Orvandel Native Inference model."});
  if (!msg) return fail(msg.error());
  return err(arena, 404, "invalid_request_error", "model_not_found", *msg);
}

Result<ApiError> modelUnavailable(Arena& arena, std::string_view text) {
  auto msg = join(arena, {"Native model unavailable: ", text});
  if (!msg) return fail(msg.error());
  return err(arena, 503, "service_unavailable", "native_model_unavailable", *msg);
}

Result<ApiError> overloaded(Arena& arena) {
  return err(arena, 429, "rate_limit_exceeded", "native_overloaded", kOverloadedMessage);
}

Result<ApiError> lowMemory(Arena& arena, std::string_view detail) {
  auto msg = join(arena, {"Orvandel Native Inference is shedding load: ", detail,
                          ". Retry shortly, or lower min-free-mb if this box has less RAM headroom."});
  if (!msg) return fail(msg.error());
  return err(arena, 503, "service_unavailable", "native_low_memory", *msg);
}

Result<ApiError> backendUnavailable(Arena& arena, std::string_view text) {
  auto msg = join(arena, {"Native backend unavailable: ", text});
  if (!msg) return fail(msg.error());
  return err(arena, 503, "service_unavailable", "native_backend_unavailable", *msg);
}

Result<ApiError> generationFailed(Arena& arena, std::string_view text) {
  auto msg = join(arena, {"Native generation failed: ", text});
  if (!msg) return fail(msg.error());
  return err(arena, 500, "server_error", "native_generation_failed", *msg);
}

Result<ApiError> contextLengthExceeded(Arena& arena, std::string_view text) {
  return err(arena, 400, "invalid_request_error", "context_length_exceeded", text);
}

}  // namespace api::error_mapper
