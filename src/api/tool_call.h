// Tool calls found in generated text, and the parser's result.
#pragma once

#include <string_view>
#include <vector>

#include "api/jsonutil.h"
#include "err.h"

namespace api::tool_call {

using Arena = api::jsonutil::Arena;

// One tool call. The texts and the argument values live in the request arena (or point
// into the generated text the call was read from).
struct NativeToolCall {
  std::string_view id;
  std::string_view name;
  api::jsonutil::Value arguments;  // an object, members in the order they were written

  // The arguments object as minified JSON text in the arena ("{}" when empty).
  Result<std::string_view> argumentsJson(Arena& arena) const;
};

struct ParsedOutput {
  std::vector<NativeToolCall> tool_calls;  // possibly empty
  std::string_view content;                // the text left once the calls are taken out
};

}  // namespace api::tool_call
