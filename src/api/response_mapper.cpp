/*
 * Assembles the JSON answers for chat and text completions, whole or as stream chunks, as values
 * in the request arena. Each function builds from the inside out: the message or delta first, then
 * the choice, then the outer object, returning at the first error. The two whole chat answers meet
 * in envelope, and both tool call chunks end in chatChunk. Strings are mostly referred to rather
 * than copied, so the caller's id, model, result and call texts must outlive the returned value.
 */
#include "api/response_mapper.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <new>

namespace api::response_mapper {

namespace js = api::jsonutil;

namespace {

// Builds one object member by member; the first failed insertion sticks.
class ObjBuilder {
 public:
  explicit ObjBuilder(Arena& arena) : v_(js::obj(arena)) {}
  ObjBuilder& put(std::string_view key, Value value) {
    // Once an insertion has failed, later ones are skipped and the first error is kept, so a whole
    // chain of puts needs only the one check in done().
    if (st_) st_ = js::put(v_, key, value);
    return *this;
  }
  Result<Value> done() const {
    if (!st_) return fail(st_.error());
    return v_;
  }

 private:
  Value v_;
  Status st_;
};

Result<Value> oneElementArray(Arena& arena, Value element) {
  Value a = js::arr(arena);
  if (Status s = js::append(a, element); !s) return fail(s.error());
  return a;
}

// Copies prefix + text into the arena.
Result<std::string_view> concat(Arena& arena, std::string_view prefix, std::string_view text) {
  // The arena signals exhaustion by throwing; the catch turns that into an error result, so
  // callers handle it like a failed insertion.
  try {
    std::size_t n = prefix.size() + text.size();
    // An empty result still requests one byte, so the allocation size is never zero.
    char* p = static_cast<char*>(arena.allocate(n ? n : 1, 1));
    std::memcpy(p, prefix.data(), prefix.size());
    std::memcpy(p + prefix.size(), text.data(), text.size());
    return std::string_view(p, n);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// A count as a JSON integer; one beyond the signed range keeps its decimal text.
Result<Value> count(Arena& arena, std::uint64_t n) {
  // 9223372036854775807 still becomes an integer; 9223372036854775808 would turn negative in the
  // cast, so it takes the text path below.
  if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return js::int_(static_cast<std::int64_t>(n));
  }
  // The largest 64-bit count has 20 digits, so 24 bytes always suffice and the error code of
  // to_chars needs no check.
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  // The number string only refers to its bytes, and buf dies with this call, so the digits are
  // copied into the arena first.
  Result<std::string_view> t = concat(arena, {}, std::string_view(buf, static_cast<std::size_t>(end - buf)));
  if (!t) return fail(t.error());
  return Value::numberString(*t);
}

// True for an empty string as well, which makes empty content count as no content in
// chatCompletionWithToolCalls.
bool onlyWhitespace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// {"tool_calls":[entry]}
Result<Value> toolCallsDelta(Arena& arena, Value entry) {
  Result<Value> calls = oneElementArray(arena, entry);
  if (!calls) return calls;
  return ObjBuilder(arena).put("tool_calls", *calls).done();
}

}  // namespace

Result<Value> usage(Arena& arena, std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                    std::uint64_t total_time_ms) {
  Result<Value> p = count(arena, prompt_tokens);
  Result<Value> c = count(arena, completion_tokens);
  Result<Value> t = count(arena, prompt_tokens + completion_tokens);
  // Running out of memory is the only way count can fail, so one fixed error stands for all three
  // results.
  if (!p || !c || !t) return fail(Err::OutOfMemory);
  ObjBuilder u(arena);
  u.put("prompt_tokens", *p).put("completion_tokens", *c).put("total_tokens", *t);
  // A time of 0 leaves the member out instead of reporting zero.
  if (total_time_ms != 0) {
    Result<Value> ms = count(arena, total_time_ms);
    if (!ms) return ms;
    u.put("total_time_ms", *ms);
  }
  return u.done();
}

// Wraps a finished choice in the outer object of a whole chat answer. Only the token counts, time
// and backend are read from result here; text and finish reason must already be inside the choice.
Result<Value> envelope(Arena& arena, std::string_view id, std::string_view model, std::int64_t created_epoch_sec,
                       const Value& choice, const CompletionResult& result) {
  Result<Value> choices = oneElementArray(arena, choice);
  if (!choices) return choices;
  Result<Value> u = usage(arena, result.prompt_tokens, result.completion_tokens, result.total_time_ms);
  if (!u) return u;
  // Joined in the arena because the value built below keeps referring to these bytes after this
  // function returns.
  Result<std::string_view> fingerprint = concat(arena, "Orvandel-Native-", result.backend);
  if (!fingerprint) return fail(fingerprint.error());
  return ObjBuilder(arena)
      .put("id", js::str(id))
      .put("object", js::str("chat.completion"))
      .put("created", js::int_(created_epoch_sec))
      .put("model", js::str(model))
      .put("choices", *choices)
      .put("usage", *u)
      .put("system_fingerprint", js::str(*fingerprint))
      .done();
}

Result<Value> chatCompletion(Arena& arena, std::string_view id, std::string_view model,
                             std::int64_t created_epoch_sec, const CompletionResult& result) {
  ObjBuilder message(arena);
  message.put("role", js::str("assistant")).put("content", js::str(result.text));
  // The member is absent, not empty or null, when there is no reasoning.
  if (!result.reasoning.empty()) message.put("reasoning_content", js::str(result.reasoning));
  Result<Value> m = message.done();
  if (!m) return m;
  Result<Value> choice = ObjBuilder(arena)
                             .put("index", js::int_(0))
                             .put("message", *m)
                             .put("finish_reason", js::str(result.finish_reason))
                             .done();
  if (!choice) return choice;
  return envelope(arena, id, model, created_epoch_sec, *choice, result);
}

// Content comes from the parameter, and result.text is not used. The finish reason is always
// "tool_calls", whatever result.finish_reason holds, and an empty tool_calls span still yields an
// empty array.
Result<Value> chatCompletionWithToolCalls(Arena& arena, std::string_view id, std::string_view model,
                                          std::int64_t created_epoch_sec, const CompletionResult& result,
                                          std::span<const NativeToolCall> tool_calls,
                                          std::optional<std::string_view> content) {
  Value calls = js::arr(arena);
  for (const NativeToolCall& call : tool_calls) {
    Result<std::string_view> args = call.argumentsJson(arena);
    if (!args) return fail(args.error());
    // Arguments go in as a string holding JSON text, not as a nested object, so their quotes are
    // escaped when the answer is written.
    Result<Value> function = ObjBuilder(arena).put("name", js::str(call.name)).put("arguments", js::str(*args)).done();
    if (!function) return function;
    Result<Value> entry = ObjBuilder(arena)
                              .put("id", js::str(call.id))
                              .put("type", js::str("function"))
                              .put("function", *function)
                              .done();
    if (!entry) return entry;
    if (Status s = js::append(calls, *entry); !s) return fail(s.error());
  }
  // Missing content, "" and " \n" all become null, while " hi " is passed on whole with its
  // spaces.
  Value contentValue = (!content || onlyWhitespace(*content)) ? Value::null() : js::str(*content);
  ObjBuilder message(arena);
  message.put("role", js::str("assistant")).put("content", contentValue);
  if (!result.reasoning.empty()) message.put("reasoning_content", js::str(result.reasoning));
  message.put("tool_calls", calls);
  Result<Value> m = message.done();
  if (!m) return m;
  Result<Value> choice = ObjBuilder(arena)
                             .put("index", js::int_(0))
                             .put("message", *m)
                             .put("finish_reason", js::str("tool_calls"))
                             .done();
  if (!choice) return choice;
  return envelope(arena, id, model, created_epoch_sec, *choice, result);
}

// Shared outer object of the stream chunks; it carries neither usage nor fingerprint. The
// finish_reason member is always present and is null when no reason is given, as in both tool call
// chunks.
Result<Value> chatChunk(Arena& arena, std::string_view id, std::string_view model, std::int64_t created_epoch_sec,
                        const Value& delta, std::optional<std::string_view> finish_reason) {
  Result<Value> choice = ObjBuilder(arena)
                             .put("index", js::int_(0))
                             .put("delta", delta)
                             .put("finish_reason", finish_reason ? js::str(*finish_reason) : Value::null())
                             .done();
  if (!choice) return choice;
  Result<Value> choices = oneElementArray(arena, *choice);
  if (!choices) return choices;
  return ObjBuilder(arena)
      .put("id", js::str(id))
      .put("object", js::str("chat.completion.chunk"))
      .put("created", js::int_(created_epoch_sec))
      .put("model", js::str(model))
      .put("choices", *choices)
      .done();
}

// First of the two chunks for a call: it announces id, type and name with empty arguments. The
// text follows from chatChunkToolCallArgs, which must be given the same index.
Result<Value> chatChunkToolCallStart(Arena& arena, std::string_view id, std::string_view model,
                                     std::int64_t created_epoch_sec, std::uint64_t index, const NativeToolCall& call) {
  Result<Value> i = count(arena, index);
  if (!i) return i;
  Result<Value> function = ObjBuilder(arena).put("name", js::str(call.name)).put("arguments", js::str("")).done();
  if (!function) return function;
  Result<Value> entry = ObjBuilder(arena)
                            .put("index", *i)
                            .put("id", js::str(call.id))
                            .put("type", js::str("function"))
                            .put("function", *function)
                            .done();
  if (!entry) return entry;
  Result<Value> delta = toolCallsDelta(arena, *entry);
  if (!delta) return delta;
  return chatChunk(arena, id, model, created_epoch_sec, *delta, std::nullopt);
}

// Sends the complete arguments text in a single chunk. Id, type and name are not repeated, so the
// index alone ties it to its start chunk: a call started with index 1 gets its arguments under
// index 1.
Result<Value> chatChunkToolCallArgs(Arena& arena, std::string_view id, std::string_view model,
                                    std::int64_t created_epoch_sec, std::uint64_t index, const NativeToolCall& call) {
  Result<Value> i = count(arena, index);
  if (!i) return i;
  Result<std::string_view> args = call.argumentsJson(arena);
  if (!args) return fail(args.error());
  Result<Value> function = ObjBuilder(arena).put("arguments", js::str(*args)).done();
  if (!function) return function;
  Result<Value> entry = ObjBuilder(arena).put("index", *i).put("function", *function).done();
  if (!entry) return entry;
  Result<Value> delta = toolCallsDelta(arena, *entry);
  if (!delta) return delta;
  return chatChunk(arena, id, model, created_epoch_sec, *delta, std::nullopt);
}

// Does not go through envelope: the text sits directly in the choice instead of in a message, the
// object name differs, and there is no fingerprint. The logprobs member is always present and
// always null.
Result<Value> textCompletion(Arena& arena, std::string_view id, std::string_view model,
                             std::int64_t created_epoch_sec, const CompletionResult& result) {
  Result<Value> choice = ObjBuilder(arena)
                             .put("index", js::int_(0))
                             .put("text", js::str(result.text))
                             .put("finish_reason", js::str(result.finish_reason))
                             .put("logprobs", Value::null())
                             .done();
  if (!choice) return choice;
  Result<Value> choices = oneElementArray(arena, *choice);
  if (!choices) return choices;
  Result<Value> u = usage(arena, result.prompt_tokens, result.completion_tokens, result.total_time_ms);
  if (!u) return u;
  return ObjBuilder(arena)
      .put("id", js::str(id))
      .put("object", js::str("text_completion"))
      .put("created", js::int_(created_epoch_sec))
      .put("model", js::str(model))
      .put("choices", *choices)
      .put("usage", *u)
      .done();
}

// The joined id lives in the arena, so answers built in the same arena can refer to it without
// another copy.
Result<std::string_view> chatId(Arena& arena, std::string_view next_id) {
  return concat(arena, "chatcmpl-orvandel-native-", next_id);
}

Result<std::string_view> completionId(Arena& arena, std::string_view next_id) {
  // Differs from chatId only in its prefix, so the same next_id gives distinct ids for the two
  // kinds of answer.
  return concat(arena, "cmpl-orvandel-native-", next_id);
}

}  // namespace api::response_mapper
