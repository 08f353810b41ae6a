// Readers that turn a request body into what a generation needs: the sampling
// settings, the thinking switch, the Qwen38 reasoning effort and the tool list. None
// of them fails on odd input: a key of the wrong type counts as absent. A logit bias
// is the exception the engine checks first, as dropping one would ignore the client.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/jsonutil.h"
#include "engine/sampler.h"
#include "err.h"

namespace runtime {

// Reasoning effort of the Qwen38 format.
enum class Q38Effort : std::uint8_t { xhigh = 0, medium = 1, low = 2 };

// The sampling settings of a request. `max_tokens` is the request's completion limit
// (0: not given), `max_tokens_cap` the configured "max-tokens". Fails only with
// OutOfMemory.
Result<engine::sampler::Sampling> samplingFrom(std::size_t max_tokens_cap, api::jsonutil::Arena& arena,
                                               const api::jsonutil::Value& raw, std::size_t max_tokens);

// Why the request's "logit_bias" cannot be honoured on model `model` of `vocab` token
// ids, none when every entry applies (null counts as absent). Refused: a value other
// than an object, the first key that is not one of the model's ids in decimal, the first
// bias that is not a finite number. samplingFrom drops such entries, so a request is
// checked here first. Throws std::bad_alloc.
std::optional<std::string> logitBiasMistake(const api::jsonutil::Value& raw, std::size_t vocab,
                                            std::string_view model);

// "thinking", else "enable_thinking", when it is a bool; otherwise the configured default.
bool thinkFrom(bool think_default, const api::jsonutil::Value& raw);

// "reasoning_effort": "low" and "medium" as named, anything else xhigh.
Q38Effort q38EffortFrom(const api::jsonutil::Value& raw);

// The items of "tools" (a view into the body), empty when it is not an array or when
// "tool_choice" is none.
std::span<const api::jsonutil::Value> toolItemsFrom(const api::jsonutil::Value& raw);

// A key's number as f64 (integers converted) and a key's integer as i64.
std::optional<double> jf(const api::jsonutil::Value& obj, std::string_view key);
std::optional<std::int64_t> ji(const api::jsonutil::Value& obj, std::string_view key);

}  // namespace runtime
