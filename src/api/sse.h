// Server-sent event framing of streamed answers.
#pragma once

#include <string_view>

#include "api/jsonutil.h"
#include "err.h"

namespace api::sse {

// One event: "data: " + the minified JSON of `value` + "\n\n", in the arena.
Result<std::string_view> frameChunk(api::jsonutil::Arena& arena, const api::jsonutil::Value& value);

}  // namespace api::sse
