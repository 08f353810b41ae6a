// Finds tool calls in generated answer text. Four notations are recognised, tried in
// this order, the first that yields a call winning:
//   Gemma4     <|tool_call>call:name{key:value,...}<tool_call|>  (strings between quote markers)
//   XML        <function=name><parameter=key>value</parameter></function>
//   JSON block <tool_call>{"name":...,"arguments":{...}}</tool_call>
//   bare JSON  the whole answer is one {"name":...,"arguments":{...}} object
// Malformed notation never fails: it stays in the content or is skipped. The only error
// is an exhausted arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "api/jsonutil.h"
#include "api/tool_call.h"
#include "err.h"

namespace api::tool_call_parser {

using Arena = api::jsonutil::Arena;
using api::tool_call::NativeToolCall;
using api::tool_call::ParsedOutput;

inline constexpr std::string_view G_OPEN = "<|tool_call>";
inline constexpr std::string_view G_CLOSE = "<tool_call|>";
inline constexpr std::string_view G_QUOTE = "<|\"|>";
inline constexpr std::string_view G_RESP_OPEN = "<|tool_response>";
inline constexpr std::string_view Q_FUNC_OPEN = "<function=";
inline constexpr std::string_view Q_FUNC_CLOSE = "</function>";
inline constexpr std::string_view Q_PARAM_OPEN = "<parameter=";
inline constexpr std::string_view Q_PARAM_CLOSE = "</parameter>";
inline constexpr std::string_view Q_CALL_OPEN = "<tool_call>";
inline constexpr std::string_view Q_CALL_CLOSE = "</tool_call>";
inline constexpr std::string_view OPEN = Q_CALL_OPEN;
inline constexpr std::string_view CLOSE = Q_CALL_CLOSE;

// The names of the request's tools; std::nullopt when the request gave no list at all.
using KnownNames = std::optional<std::span<const std::string_view>>;

// Parses `text` (which must outlive the result: names, keys and content may point into
// it). A bare JSON answer is taken as a call only when its name is in `known_names`, or
// when no list was given.
Result<ParsedOutput> parseWithKnown(Arena& arena, std::string_view text, KnownNames known_names);

// One call from a JSON object text ({"name":..., "arguments"|"parameters":...}); objects
// written with unquoted words are repaired first. std::nullopt when it is no call.
Result<std::optional<NativeToolCall>> fromJson(Arena& arena, std::string_view json);

// A fresh call id: "call_" + wall-clock nanoseconds in hex + process-wide counter in hex.
Result<std::string_view> newId(Arena& arena);
// The id text for a given time and counter value (the formatting step of newId).
Result<std::string_view> idFrom(Arena& arena, std::uint64_t epoch_nanos, std::uint64_t counter);

// Reads one value of the Gemma4 call notation at `pos`, advancing it past what was read.
// std::nullopt when there is no value there.
Result<std::optional<api::jsonutil::Value>> dslValue(Arena& arena, std::string_view text, std::size_t& pos);
// Reads one object key of the Gemma4 call notation at `pos`.
std::optional<std::string_view> dslKey(std::string_view text, std::size_t& pos);

// One <tool_call>{...}</tool_call> block.
struct BlockMatch {
  std::size_t open = 0;        // index of "<tool_call>"
  std::size_t json_start = 0;  // the opening brace
  std::size_t json_end = 0;    // just past the closing brace
  std::size_t end = 0;         // just past "</tool_call>"
  bool matched = false;
};
BlockMatch findBlock(std::string_view text, std::size_t start);

// The value of one XML-notation parameter: JSON when it reads as JSON, else the raw text.
Result<api::jsonutil::Value> qwenParamValue(Arena& arena, std::string_view raw);

// Wraps unquoted words outside strings in double quotes (true, false and null excepted).
Result<std::string_view> repairBareWords(Arena& arena, std::string_view json);

}  // namespace api::tool_call_parser
