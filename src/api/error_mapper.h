// The JSON error answer every handler sends for a failure it answers itself:
// {"error":{"message":...,"type":...,"param":null,"code":...}} with its HTTP status,
// built in the request arena, and the constructors of the whole server's vocabulary.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "api/jsonutil.h"
#include "err.h"

namespace api::error_mapper {

using Arena = std::pmr::memory_resource;

struct ApiError {
  jsonutil::Value body;  // the whole response body (an object)
  std::uint16_t status = 500;
};

// The parts joined into one text in the arena. Fails only with OutOfMemory.
Result<std::string_view> join(Arena& arena, std::initializer_list<std::string_view> parts);

// The error object with the three strings as given (referred to, not copied).
Result<ApiError> err(Arena& arena, std::uint16_t status, std::string_view type, std::string_view code,
                     std::string_view message);

// 400 invalid_request_error / bad_request with the caller's message.
Result<ApiError> badRequest(Arena& arena, std::string_view message);
// 401 authentication_error / unauthorized, fixed message.
Result<ApiError> unauthorized(Arena& arena);
// 404 invalid_request_error / model_not_found naming the model.
Result<ApiError> modelNotFound(Arena& arena, std::string_view name);
// 503 service_unavailable / native_model_unavailable.
Result<ApiError> modelUnavailable(Arena& arena, std::string_view text);
// 429 rate_limit_exceeded / native_overloaded, fixed message (no engine detail).
Result<ApiError> overloaded(Arena& arena);
// 503 service_unavailable / native_low_memory.
Result<ApiError> lowMemory(Arena& arena, std::string_view detail);
// 503 service_unavailable / native_backend_unavailable.
Result<ApiError> backendUnavailable(Arena& arena, std::string_view text);
// 500 server_error / native_generation_failed.
Result<ApiError> generationFailed(Arena& arena, std::string_view text);
// 400 invalid_request_error / context_length_exceeded with the engine's text: the
// prompt does not fit the context, which no retry of the same request can change.
Result<ApiError> contextLengthExceeded(Arena& arena, std::string_view text);

inline constexpr std::string_view kUnauthorizedMessage =
    "Invalid or missing API key. Provide a valid Authorization: Bearer key.";
inline constexpr std::string_view kOverloadedMessage =
    "Orvandel Native Inference is at capacity (max in-flight requests exceeded). Retry shortly.";

}  // namespace api::error_mapper
