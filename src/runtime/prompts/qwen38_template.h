// The Qwen38 prompt format, rendered from the request's messages and tools as sent: a
// system turn with the reasoning-effort line, the tools and their calling instructions,
// past calls in the XML call format, consecutive tool results grouped into one user
// turn, media placeholders, and the generation prompt. The text is cut at twelve marker
// strings; only the markers the renderer writes become special tokens, the client's
// text (content, reasoning, tool results, names, argument values, tool JSON) is always
// tokenized as plain text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"
#include "api/marked_text.h"
#include "err.h"
#include "runtime/core/options.h"
#include "runtime/prompts/messages.h"
#include "tokenizer/mod.h"

namespace runtime {

// The splice table, in matching order.
extern const std::array<std::string_view, 12> q38Splice;

inline constexpr std::string_view kQ38ToolsPreamble = "# Tools\n\nYou have access to the following functions:\n\n<tools>";
extern const std::string_view kQ38ToolsInstruction;

// The effort line written when thinking is on (empty for medium).
std::string_view q38Instruction(Q38Effort effort);

// The text of a message's "content": a string as it is; an array of parts joined
// without separator (text parts' "text", image and video parts as their placeholder
// markers, which are the only ranges the renderer owns); anything else empty.
api::marked_text::Builder q38Content(const std::optional<api::jsonutil::Value>& content);

// JSON with one space after each separator.
void q38Json(std::string& out, const api::jsonutil::Value& v);
// A JSON string literal ("\u001b" in lower-case hex; "/" and 0x7F as they are).
void q38JsonStr(std::string& out, std::string_view s);
// A number: an integer in decimal; a double that is whole and below 1e15 in magnitude
// as the integer it equals, any other as its shortest plain decimal (never with an
// exponent); a number kept as text as that text. Shared with the Gemma4 notation.
void q38Number(std::string& out, const api::jsonutil::Value& v);

// The prompt text before the splice. Throws std::bad_alloc when memory runs out.
api::marked_text::Builder renderQwen38Text(api::jsonutil::Arena& arena, std::span<const api::jsonutil::Value> messages,
                                           std::span<const api::jsonutil::Value> tools, bool think, Q38Effort effort);

// The prompt ids. Errors: the tokenizer's (InvalidUtf8) and OutOfMemory.
Result<std::vector<std::uint32_t>> renderQwen38Native(api::jsonutil::Arena& arena, const tokenizer::mod::Tokenizer& tok,
                                                      std::span<const api::jsonutil::Value> messages,
                                                      std::span<const api::jsonutil::Value> tools, bool think,
                                                      Q38Effort effort);

// Normalised messages as role/content objects, no tools, effort xhigh.
Result<std::vector<std::uint32_t>> renderQwen38(api::jsonutil::Arena& arena, const tokenizer::mod::Tokenizer& tok,
                                                std::span<const Msg> msgs, bool think);

}  // namespace runtime
