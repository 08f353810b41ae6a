// Prompt token ids for the ChatML family of prompt formats: ChatML itself (rendered
// straight into ids, one piece at a time), spark and Nemotron (rendered as text, then
// cut at a fixed table of special strings so each the renderer wrote becomes its
// single token).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"
#include "api/marked_text.h"
#include "err.h"
#include "runtime/prompts/messages.h"
#include "tokenizer/mod.h"

namespace runtime {

// Token ids of the messages in the model's format, ending with the generation prompt.
// Errors come from the tokenizer's encode unchanged (InvalidUtf8, OutOfMemory). The
// Gemma4 and Qwen38 formats are handed to their native renderers (the messages as
// role/content objects, no tools; Qwen38 with the effort xhigh).
Result<std::vector<std::uint32_t>> renderChatTemplate(ChatTemplate tmpl, api::jsonutil::Arena& arena,
                                                      const tokenizer::mod::Tokenizer& tok, std::span<const Msg> msgs,
                                                      bool think);

// The splice tables, in matching priority order.
extern const std::vector<std::string_view> sparkSplice;
extern const std::vector<std::string_view> nemoSplice;

// The spark and Nemotron prompt texts before splicing; only the ranges the renderer (or
// the message normalisation) wrote may become special tokens.
api::marked_text::Builder renderSparkText(std::span<const Msg> msgs, bool think);
api::marked_text::Builder renderNemotronText(std::span<const Msg> msgs, bool think);

}  // namespace runtime
