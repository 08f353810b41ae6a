// Folds the structured parts of a chat conversation into plain messages: an assistant
// turn that called tools becomes text with <tool_call> blocks, a tool result becomes a
// user turn wrapped in <tool_response> tags. Everything built lives in the arena.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "api/jsonutil.h"
#include "api/marked_text.h"
#include "err.h"

namespace api::tool_message_normalizer {

using jsonutil::Arena;
using jsonutil::Value;

// The request's "messages" rewritten into a new array (non-objects dropped, tool calls
// and tool results rewritten, everything else kept as is); none when the body is not
// an object or has no "messages" array. Fails only with OutOfMemory.
Result<std::optional<Value>> normalize(Arena& arena, const Value& body);

// One rewritten message with the byte ranges of its "content" that the rewrite wrote
// itself (the <tool_call> and <tool_response> wrappers); a message kept as sent has none.
struct Marked {
  Value message;
  std::span<const marked_text::Range> own;
};
// As normalize, one element per kept message, with its ranges.
Result<std::optional<std::vector<Marked>>> normalizeMarked(Arena& arena, const Value& body);

// {"role":"assistant","content": the content and one <tool_call> block per call}.
Result<Value> rewriteAssistant(Arena& arena, const Value& message);
// {"role":"user","content":"<tool_response>\n" + result text + "\n</tool_response>"}.
Result<Value> rewriteToolResult(Arena& arena, const Value& message);
// The contents of the two rewrites with the ranges they wrote themselves.
Result<marked_text::View> assistantText(Arena& arena, const Value& message);
Result<marked_text::View> toolResultText(Arena& arena, const Value& message);
// The arguments of a call as JSON text ("{}" when missing, null or blank).
Result<std::string_view> argsAsJson(Arena& arena, const std::optional<Value>& arguments);
// The call's name as a JSON string literal (non-strings as their compact JSON first).
Result<std::string_view> jsonString(Arena& arena, const std::optional<Value>& name);
// The text of a tool result's content (text parts run together without separator).
Result<std::string_view> stringifyContent(Arena& arena, const std::optional<Value>& content);

}  // namespace api::tool_message_normalizer
