/*
 * Turns the parsed JSON body of a request into the settings generation runs with: sampling, the
 * thinking switch, the reasoning effort and the tool list. Reading is lenient, so a missing or
 * unreadable field mostly falls back to a default. The exception is logitBiasMistake, which words
 * a refusal for the same logit_bias entries that samplingFrom silently skips, and also checks ids
 * against the vocabulary. Both go through tokenIdKey and finiteNumber, so they agree on what a
 * readable entry is.
 */
#include "runtime/core/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "api/tool_prompt_renderer.h"

namespace runtime {

namespace j = api::jsonutil;
using engine::sampler::Sampling;

namespace {

// A number kept as text (beyond 64-bit integers or doubles) is an integer literal when
// it has no fraction and no exponent.
bool isIntegerText(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

std::optional<std::int32_t> topK(const j::Value& v) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  // Clamping comes before the narrowing cast, so 5000000000 becomes 2147483647 instead of wrapping
  // to an unrelated value.
  if (auto i = j::asI64(v)) return static_cast<std::int32_t>(std::clamp(*i, lo, hi));
  // An integer literal kept as text is too large for 64 bits, so its sign alone decides which
  // limit it takes.
  if (v.kind() == j::Kind::number_string && isIntegerText(v.text()))
    return static_cast<std::int32_t>(v.text().starts_with('-') ? lo : hi);
  return std::nullopt;
}

// A finite JSON number, integer or float; numbers kept as text are read as doubles.
std::optional<double> finiteNumber(const j::Value& v) {
  std::optional<double> d = j::asF64(v);
  if (!d && v.kind() == j::Kind::number_string) d = std::strtod(std::string(v.text()).c_str(), nullptr);
  // Text such as 1e999 overflows strtod to infinity and is refused here.
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// A token id key: decimal digits only, within the u32 range (larger ids are refused).
std::optional<std::uint32_t> tokenIdKey(std::string_view key) {
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  // from_chars stops at the first non-digit, so the end check refuses "12a"; "-1" and "+1" fail at
  // once, and 4294967296 reports out of range.
  if (key.empty() || ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return id;
}

}  // namespace

// None stands both for a missing key and for a value that does not read as a double, so callers
// apply one default to both.
std::optional<double> jf(const j::Value& obj, std::string_view key) {
  auto v = j::get(obj, key);
  return v ? j::asF64(*v) : std::nullopt;
}

std::optional<std::int64_t> ji(const j::Value& obj, std::string_view key) {
  auto v = j::get(obj, key);
  return v ? j::asI64(*v) : std::nullopt;
}

Result<Sampling> samplingFrom(std::size_t max_tokens_cap, j::Arena& arena, const j::Value& raw,
                              std::size_t max_tokens) {
  try {
    Sampling s;
    // A max_tokens of 0 means no request limit and takes the cap; with a cap of 4096, a request
    // for 5000 gets 4096 and one for 100 keeps 100.
    s.max_tokens = max_tokens != 0 ? std::min(max_tokens, max_tokens_cap) : max_tokens_cap;
    if (raw.kind() != j::Kind::object) return s;
    s.temperature = jf(raw, "temperature").value_or(0.0);
    s.top_p = jf(raw, "top_p").value_or(1.0);
    s.min_p = jf(raw, "min_p").value_or(0.0);
    s.repetition_penalty = jf(raw, "repetition_penalty").value_or(1.0);
    s.frequency_penalty = jf(raw, "frequency_penalty").value_or(0.0);
    s.presence_penalty = jf(raw, "presence_penalty").value_or(0.0);
    if (auto v = j::get(raw, "top_k")) s.top_k = topK(*v).value_or(0);
    s.seed = ji(raw, "seed");
    if (auto rf = j::get(raw, "response_format"); rf && rf->kind() == j::Kind::object) {
      auto type = j::getStr(*rf, "type");
      s.json_mode = type && (*type == "json_object" || *type == "json");
    }
    if (auto stop = j::get(raw, "stop")) {
      if (auto str = j::asStr(*stop)) {
        s.stops.emplace_back(*str);
      } else if (stop->kind() == j::Kind::array) {
        for (const j::Value& item : stop->items()) {
          if (auto is = j::asStr(item)) {
            s.stops.emplace_back(*is);
            continue;
          }
          // A stop item that is not a string is matched by its JSON text, so the number 42 stops
          // on "42".
          auto text = j::stringify(arena, item);
          if (!text) return fail(text.error());
          s.stops.emplace_back(*text);
        }
      }
    }
    if (auto lb = j::get(raw, "logit_bias"); lb && lb->kind() == j::Kind::object) {
      s.logit_bias.reserve(lb->members().size());
      for (const j::Member& m : lb->members()) {
        std::optional<std::uint32_t> id = tokenIdKey(m.key);
        std::optional<double> bias = finiteNumber(m.value);
        // Unreadable entries are dropped without an error, and no vocabulary is known here to
        // bound the id.
        if (!id || !bias) continue;
        // The finite check above matters to the clamp, which would let a NaN through; a bias of
        // 250 is stored as 100.
        s.logit_bias.push_back({std::clamp(*bias, -100.0, 100.0), *id});
      }
    }
    return s;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Returns the text for the first bad entry in member order, or none when the field is absent, null
// or fully usable.
std::optional<std::string> logitBiasMistake(const j::Value& raw, std::size_t vocab, std::string_view model) {
  auto lb = j::get(raw, "logit_bias");
  if (!lb || lb->kind() == j::Kind::null) return std::nullopt;
  if (lb->kind() != j::Kind::object) return "'logit_bias' must be an object mapping token ids to biases";
  for (const j::Member& m : lb->members()) {
    const std::optional<std::uint32_t> id = tokenIdKey(m.key);
    // A key beyond the model's ids would bias nothing, and one read loosely ("-1" wrapped,
    // "abc" as 0) another token: either way the client asked for something else.
    if (!id || *id >= vocab) {
      return "'logit_bias' key " + std::string(m.key) + " is not a token id of model '" + std::string(model) +
             "' (ids are decimal numbers below " + std::to_string(vocab) + ")";
    }
    if (!finiteNumber(m.value)) return "'logit_bias' value for key " + std::string(m.key) + " is not a finite number";
  }
  return std::nullopt;
}

bool thinkFrom(bool think_default, const j::Value& raw) {
  if (raw.kind() != j::Kind::object) return think_default;
  std::optional<j::Value> v = j::get(raw, "thinking");
  // The second key is consulted only when "thinking" is absent; a "thinking" value that is not a
  // boolean yields the default, whatever "enable_thinking" says.
  if (!v) v = j::get(raw, "enable_thinking");
  if (!v) return think_default;
  return j::asBool(*v).value_or(think_default);
}

Q38Effort q38EffortFrom(const j::Value& raw) {
  auto e = j::getStr(raw, "reasoning_effort");
  if (e == std::optional<std::string_view>("low")) return Q38Effort::low;
  if (e == std::optional<std::string_view>("medium")) return Q38Effort::medium;
  // An absent or unrecognised effort lands on the highest level, not the middle one.
  return Q38Effort::xhigh;
}

// The span owns nothing, so the parsed request must outlive its use.
std::span<const j::Value> toolItemsFrom(const j::Value& raw) {
  auto tools = j::get(raw, "tools");
  if (!tools || tools->kind() != j::Kind::array) return {};
  if (api::tool_prompt_renderer::isNoneChoice(j::get(raw, "tool_choice"))) return {};
  return tools->items();
}

}  // namespace runtime
