/*
 * Hands the arguments to the shared JSON writer and passes its error on.
 */
#include "api/tool_call.h"

namespace api::tool_call {

Result<std::string_view> NativeToolCall::argumentsJson(Arena& arena) const {
  return api::jsonutil::stringify(arena, arguments);
}

}  // namespace api::tool_call
