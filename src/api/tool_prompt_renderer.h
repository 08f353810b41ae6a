// The tools section of the system text for models prompted in the ChatML family: an
// instruction, every tool as canonical JSON inside <tools> tags, the expected call
// format inside <tool_call> tags and, when the client forces a call, a directive.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "api/jsonutil.h"
#include "api/marked_text.h"
#include "err.h"

namespace api::tool_prompt_renderer {

using jsonutil::Arena;
using jsonutil::Value;

// The block text in the arena, or none when "tool_choice" means none. `tools` holds
// the items of the request's "tools" array (at least one). Fails only with OutOfMemory.
Result<std::optional<std::string_view>> systemBlock(Arena& arena, std::span<const Value> tools,
                                                    std::optional<Value> tool_choice);
// The same block with the ranges the server wrote itself: everything except the tools'
// JSON and a forced tool's name.
Result<std::optional<marked_text::View>> systemBlockMarked(Arena& arena, std::span<const Value> tools,
                                                           std::optional<Value> tool_choice);

// True only for a string that, trimmed, equals "none" in any letter case.
bool isNoneChoice(const std::optional<Value>& tool_choice);

// Deep copy in the arena with the keys of every object in ascending byte order; arrays
// keep their order, scalars are copied as they are. Fails only with OutOfMemory.
Result<Value> canonicalize(Arena& arena, const Value& value);

}  // namespace api::tool_prompt_renderer
