// Chat messages flattened to plain text for the ChatML-family prompt formats.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"
#include "api/marked_text.h"
#include "err.h"

namespace runtime {

// The prompt format of a loaded model, fixed when the model is loaded.
enum class ChatTemplate : std::uint8_t { chatml = 0, gemma4 = 1, gemma4_e = 2, qwen38 = 3, spark = 4, nemotron = 5 };

// One normalised message; both texts live in the request arena. The role is as sent
// ("system", "user", "assistant", "developer", "function", ...), never "tool".
struct Msg {
  std::string_view role;
  std::string_view content;
  // Ranges of `content` the server wrote itself (tool-call and tool-result wrappers, the
  // tools block); the rest is the client's text, which is never cut at marker strings.
  std::span<const api::marked_text::Range> own = {};
};

// One message per object element of the body's "messages", in order; none when the
// body has no "messages" array (a text completion). Fails only with OutOfMemory.
Result<std::optional<std::vector<Msg>>> messagesFrom(api::jsonutil::Arena& arena, const api::jsonutil::Value& raw);

// The messages as objects with the two string members "role" and "content", in that
// order, for the renderers that read request messages. Fails only with OutOfMemory.
Result<std::vector<api::jsonutil::Value>> msgObjects(api::jsonutil::Arena& arena, std::span<const Msg> msgs);

}  // namespace runtime
