// The Gemma4 prompt format, rendered from the request's messages and tools as sent,
// straight into token ids: every structural token (turn markers, thought channel, tool
// markers, quote marker, media placeholders, BOS) is appended by its id, and only the
// plain text between them goes through the tokenizer, one piece at a time. Tools, past
// calls and tool results are written in the notation of gemma4_notation.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"
#include "err.h"
#include "runtime/prompts/content_parts.h"
#include "runtime/prompts/gemma4_notation.h"
#include "runtime/prompts/messages.h"
#include "tokenizer/mod.h"

namespace runtime {

// The builder of one prompt.
struct G4Render {
  static constexpr std::string_view QUOTE = kG4Quote;

  api::jsonutil::Arena* arena = nullptr;
  const tokenizer::mod::Tokenizer* tok = nullptr;
  std::vector<std::uint32_t> ids;

  // Required: the vocabulary's id, else a fixed fallback.
  std::uint32_t turn_open = 105, turn_close = 106, think_tok = 98, chan_open = 100, chan_close = 101;
  // Optional: absent when the vocabulary lacks the text.
  std::optional<std::uint32_t> tool_open, tool_close, tcall_open, tcall_close, tresp_open, tresp_close, quote, img,
      aud, vid;

  static G4Render init(api::jsonutil::Arena& arena, const tokenizer::mod::Tokenizer& tok);

  void tokid(std::uint32_t id) { ids.push_back(id); }
  // Encodes a text piece on its own (an empty text adds nothing).
  Status text(std::string_view s);
  // Notation text: each quote marker becomes the quote token (the whole text is encoded
  // as it is when the model has none).
  Status dsl(std::string_view s);
  // One tool-result block: [<|tool_response>] response:NAME{...} [<tool_response|>].
  Status toolResponse(std::string_view name, const std::optional<api::jsonutil::Value>& response);
  // All six tool markers exist (the quote token is not needed).
  bool haveToolTokens() const;
  // The placeholder of a content part of this kind (a picture, a clip, a video), when
  // the model has it: the media route resolves exactly the parts that get one.
  std::optional<std::uint32_t> mediaTok(PartKind kind) const;
};

// What the renderer emitted last; decides the end of a model turn and the generation
// prompt.
enum class G4PrevType : std::uint8_t { none = 0, think = 1, tool = 2, tool_call = 3, tool_response = 4 };

// The text without thought-channel blocks (from "<|channel>" to the next "<channel|>"),
// trimmed of space, tab, carriage return and line feed.
std::string g4StripThinking(std::string_view text);

// The prompt ids for `gemma4` (`is_gemma4`) or `gemma4_e`. Errors: the tokenizer's
// (InvalidUtf8) and OutOfMemory; no partial list is returned.
Result<std::vector<std::uint32_t>> renderGemma4Native(api::jsonutil::Arena& arena, const tokenizer::mod::Tokenizer& tok,
                                                      std::span<const api::jsonutil::Value> messages,
                                                      std::span<const api::jsonutil::Value> tools, bool think,
                                                      bool is_gemma4);

// Normalised messages as role/content objects, no tools.
Result<std::vector<std::uint32_t>> renderGemma4(api::jsonutil::Arena& arena, const tokenizer::mod::Tokenizer& tok,
                                                std::span<const Msg> msgs, bool think, bool is_gemma4);

}  // namespace runtime
