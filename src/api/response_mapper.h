// Builders of the answer objects of the chat and text completion routes: the whole chat
// answer (with or without tool calls), the streamed chunks, the text completion and the
// usage object they share. Each returns an ordered JSON value whose members serialise in
// the order they are built; the only error is an exhausted arena. Inputs are not checked:
// empty ids, models or finish reasons are written as empty strings. Strings are referred
// to, not copied, so the caller's bytes must outlive the value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "api/jsonutil.h"
#include "api/tool_call.h"
#include "err.h"

namespace api::response_mapper {

using Arena = api::jsonutil::Arena;
using api::jsonutil::Value;
using api::tool_call::NativeToolCall;

struct CompletionResult {
  std::string_view text;           // generated content
  std::string_view finish_reason;  // the engine's value, passed through
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::string_view backend;    // the backend that ran the request
  std::string_view reasoning;  // reasoning split off by the engine; may be empty
  std::uint64_t total_time_ms = 0;  // 0 = not measured
};

// {"prompt_tokens","completion_tokens","total_tokens"[,"total_time_ms" when not 0]}
Result<Value> usage(Arena& arena, std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                    std::uint64_t total_time_ms);

// The whole chat answer around one choice: id, object, created, model, choices, usage,
// system_fingerprint.
Result<Value> envelope(Arena& arena, std::string_view id, std::string_view model, std::int64_t created_epoch_sec,
                       const Value& choice, const CompletionResult& result);

Result<Value> chatCompletion(Arena& arena, std::string_view id, std::string_view model,
                             std::int64_t created_epoch_sec, const CompletionResult& result);

// The chat answer carrying tool calls; finish_reason is always "tool_calls". `content` is
// written as null when absent or whitespace only, else unchanged.
Result<Value> chatCompletionWithToolCalls(Arena& arena, std::string_view id, std::string_view model,
                                          std::int64_t created_epoch_sec, const CompletionResult& result,
                                          std::span<const NativeToolCall> tool_calls,
                                          std::optional<std::string_view> content);

// One streamed chunk wrapping `delta`; finish_reason null when absent.
Result<Value> chatChunk(Arena& arena, std::string_view id, std::string_view model, std::int64_t created_epoch_sec,
                        const Value& delta, std::optional<std::string_view> finish_reason);

// The chunk that opens tool call number `index` of a streamed answer (id, type, name and
// empty arguments) ...
Result<Value> chatChunkToolCallStart(Arena& arena, std::string_view id, std::string_view model,
                                     std::int64_t created_epoch_sec, std::uint64_t index, const NativeToolCall& call);
// ... and the chunk that carries its arguments as JSON text.
Result<Value> chatChunkToolCallArgs(Arena& arena, std::string_view id, std::string_view model,
                                    std::int64_t created_epoch_sec, std::uint64_t index, const NativeToolCall& call);

// The text completion answer: id, object, created, model, choices, usage.
Result<Value> textCompletion(Arena& arena, std::string_view id, std::string_view model,
                             std::int64_t created_epoch_sec, const CompletionResult& result);

// Response ids: the prefix followed by the handler's id text (for example "18c9f3a2b17-42").
Result<std::string_view> chatId(Arena& arena, std::string_view next_id);
Result<std::string_view> completionId(Arena& arena, std::string_view next_id);

}  // namespace api::response_mapper
