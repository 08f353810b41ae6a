/*
 * Builds the prompt in two stages: marked text first, token ids second. renderQwen38Text fills a
 * Builder, using markup for the structure and plain for text taken from the request, and the
 * splice then looks for marker strings inside the markup ranges alone. The q38 helpers supply the
 * pieces, namely content, JSON and numbers. Both id renderers end in renderQwen38Native, which
 * catches the std::bad_alloc that the text stage lets through.
 */
#include "runtime/prompts/qwen38_template.h"

#include <charconv>
#include <cmath>
#include <new>

#include "api/arena_text.h"
#include "runtime/prompts/content_parts.h"
#include "runtime/prompts/gemma4_notation.h"
#include "runtime/prompts/splice.h"

namespace runtime {

namespace j = api::jsonutil;
using api::marked_text::Builder;
using j::Kind;
using j::Value;

// No entry is a prefix of another, so at most one can match at a given position and the order does
// not change the result.
const std::array<std::string_view, 12> q38Splice = {
    "<|im_start|>", "<|im_end|>", "<tool_call>",      "</tool_call>",   "<tool_response>", "</tool_response>",
    "<think>",      "</think>",   "<|vision_start|>", "<|vision_end|>", "<|image_pad|>",   "<|video_pad|>",
};

// This goes out as markup, so the tool_call markers in the example are cut into their tokens like
// those of real calls. The function and parameter tags are not in the splice table and stay
// ordinary text.
const std::string_view kQ38ToolsInstruction =
    "\n"
    "</tools>\n"
    "\n"
    "If you choose to call a function ONLY reply in the following format with NO suffix:\n"
    "\n"
    "<tool_call>\n"
    "<function=example_function_name>\n"
    "<parameter=example_parameter_1>\n"
    "value_1\n"
    "</parameter>\n"
    "<parameter=example_parameter_2>\n"
    "This is the value for the second parameter\n"
    "that can span\n"
    "multiple lines\n"
    "</parameter>\n"
    "</function>\n"
    "</tool_call>\n"
    "\n"
    "<IMPORTANT>\n"
    "Reminder:\n"
    "- Function calls MUST follow the specified format: an inner <function=...></function> block must be nested within <tool_call></tool_call> XML tags\n"
    "- Required parameters MUST be specified\n"
    "- You may provide optional reasoning for your function call in natural language BEFORE the function call, but NOT after\n"
    "- If there is no function call available, answer the question like normal with your current knowledge and do not tell the user about function calls\n"
    "</IMPORTANT>";

namespace {

constexpr std::string_view kXhigh =
    "Reasoning effort is set to xhigh. Please think carefully through the task, validate key assumptions, consider "
    "plausible alternatives, and prioritize correctness, consistency, and clarity in the final answer.";
constexpr std::string_view kLow =
    "Reasoning effort is set to low. Keep your thinking brief and focused, moving directly to the conclusion "
    "without unnecessary elaboration.";

// A message's role; a message that is not an object or has no string role gets `dflt`.
std::string_view roleOf(const Value& m, std::string_view dflt) { return j::getStr(m, "role").value_or(dflt); }

// Trims after the parts are joined, so white space at the inner edges of the parts survives.
Builder trimmedContent(const Value& m) { return q38Content(j::get(m, "content")).trim6(); }

// One past assistant turn: the think block, the content and the calls.
void assistantTurn(j::Arena& arena, Builder& t, const Value& m) {
  // The think block is written even without reasoning: an empty one comes out as the two tags with
  // a blank line between, the same text the generation prompt uses when thinking is off.
  t.markup("<|im_start|>assistant\n<think>\n");
  t.plain(api::arena_text::trim6(j::getStr(m, "reasoning_content").value_or("")));
  t.markup("\n</think>\n\n");
  // Kept in a variable because its emptiness also decides the separator before the first call.
  const Builder c = trimmedContent(m);
  t.append(c);
  bool first = true;
  if (auto calls = j::get(m, "tool_calls"); calls && calls->kind() == Kind::array) {
    for (const Value& call : calls->items()) {
      // Entries without a function object or a non-empty name are skipped before first is cleared,
      // so they leave no separator behind.
      if (call.kind() != Kind::object) continue;
      std::optional<Value> fn = j::get(call, "function");
      if (!fn || fn->kind() != Kind::object) continue;
      std::optional<std::string_view> name = j::getStr(*fn, "name");
      if (!name || name->empty()) continue;
      // Later calls follow one line feed. The first call follows a blank line if there is content,
      // and nothing if there is none, since the closing think tag already ended with a blank line.
      if (!first) {
        t.markup("\n<tool_call>\n<function=");
      } else if (c.text.empty()) {
        t.markup("<tool_call>\n<function=");
      } else {
        t.markup("\n\n<tool_call>\n<function=");
      }
      first = false;
      t.plain(*name);
      t.markup(">\n");
      // Without an arguments object the call is still written, with no parameters between its
      // function tags.
      if (std::optional<Value> args = g4ArgsObject(arena, j::get(*fn, "arguments"))) {
        for (const j::Member& a : args->members()) {
          t.markup("<parameter=");
          t.plain(a.key);
          t.markup(">\n");
          // Strings go in bare, without quotes or escapes; other values are written as JSON. The
          // string "5" and the number 5 therefore look the same.
          if (a.value.kind() == Kind::string) {
            t.plain(a.value.text());
          } else {
            std::string v;
            q38Json(v, a.value);
            t.plain(v);
          }
          t.markup("\n</parameter>\n");
        }
      }
      t.markup("</function>\n</tool_call>");
    }
  }
  t.markup("<|im_end|>\n");
}

}  // namespace

std::string_view q38Instruction(Q38Effort effort) {
  switch (effort) {
    case Q38Effort::xhigh: return kXhigh;
    case Q38Effort::low: return kLow;
    case Q38Effort::medium: break;
  }
  // Medium ends here, and the caller tests for the empty view to leave the line out.
  return {};
}

// Request text is added as plain and placeholders as markup, so a client string that spells a
// placeholder is never turned into a media token.
Builder q38Content(const std::optional<Value>& content) {
  Builder out;
  if (!content) return out;
  if (content->kind() == Kind::string) {
    out.plain(content->text());
    return out;
  }
  for (const Value& part : content->items()) {
    if (part.kind() != Kind::object) continue;
    const PartKind kind = partKind(part);
    if (kind == PartKind::image) {
      out.markup("<|vision_start|><|image_pad|><|vision_end|>");
    } else if (kind == PartKind::video) {
      // Whatever is neither image nor video gives its "text" member if it has one, without a check
      // of "type"; otherwise it adds nothing.
      out.markup("<|vision_start|><|video_pad|><|vision_end|>");
    } else if (auto text = j::getStr(part, "text")) {
      out.plain(*text);
    }
  }
  return out;
}

void q38JsonStr(std::string& out, std::string_view s) { j::appendString(out, s); }

void q38Number(std::string& out, const Value& v) {
  // A signed 64-bit integer takes at most 20 characters, so to_chars has room and its error code
  // is not examined.
  char buf[32];
  switch (v.kind()) {
    case Kind::integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.intValue());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::float_: {
      const double d = v.floatValue();
      // The bound keeps the cast within the range of int64, and whole doubles below it are exact.
      // 3.0 gives "3" and -0.0 gives "0", while 0.5 and 1e15 go to appendFloat.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
        out.append(buf, r.ptr);
      } else {
        j::appendFloat(out, d);
      }
      return;
    }
    case Kind::number_string: out.append(v.text()); return;
    default: return;
  }
}

// Recurses through arrays and objects and keeps members in the order they are stored:
// {"a":[1,2.0]} becomes {"a": [1, 2]}.
void q38Json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null: out.append("null"); return;
    case Kind::boolean: out.append(v.boolValue() ? "true" : "false"); return;
    case Kind::integer:
    case Kind::float_:
    case Kind::number_string: q38Number(out, v); return;
    case Kind::string: q38JsonStr(out, v.text()); return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.items()) {
        if (!first) out.append(", ");
        first = false;
        q38Json(out, e);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const j::Member& m : v.members()) {
        if (!first) out.append(", ");
        first = false;
        q38JsonStr(out, m.key);
        out.append(": ");
        q38Json(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

Builder renderQwen38Text(j::Arena& arena, std::span<const Value> messages, std::span<const Value> tools, bool think,
                         Q38Effort effort) {
  Builder t;
  // Leading system and developer messages form one system text.
  std::size_t start = 0;
  Builder system;
  for (; start < messages.size(); ++start) {
    // The empty default makes a message without a role end the leading block; the main loop below
    // then treats it as a user message.
    const std::string_view role = roleOf(messages[start], "");
    if (role != "system" && role != "developer") break;
    const Builder part = trimmedContent(messages[start]);
    // Blank messages are passed over before the separator, so they add no empty line to the system
    // text.
    if (part.text.empty()) continue;
    if (!system.text.empty()) system.markup("\n");
    system.append(part);
  }
  const std::string_view instruction = think ? q38Instruction(effort) : std::string_view();

  // With no instruction, tools or system text there is no system turn at all. Otherwise the order
  // is instruction, tools, system text, and each blank line is written only when something follows
  // it.
  if (!tools.empty() || !system.text.empty() || !instruction.empty()) {
    t.markup("<|im_start|>system\n");
    if (!instruction.empty()) {
      t.markup(instruction);
      if (!tools.empty() || !system.text.empty()) t.markup("\n\n");
    }
    if (!tools.empty()) {
      t.markup(kQ38ToolsPreamble);
      for (const Value& tool : tools) {
        t.markup("\n");
        std::string json;
        q38Json(json, tool);
        // Tool JSON comes from the request, so it is plain: a marker string inside a description
        // stays text.
        t.plain(json);
      }
      t.markup(kQ38ToolsInstruction);
      if (!system.text.empty()) t.markup("\n\n");
    }
    t.append(system);
    t.markup("<|im_end|>\n");
  }

  for (std::size_t i = start; i < messages.size(); ++i) {
    const Value& m = messages[i];
    const std::string_view role = roleOf(m, "user");
    if (role == "assistant") {
      assistantTurn(arena, t, m);
    } else if (role == "tool") {
      // Consecutive results share one user turn. A result that opens the conversation
      // opens the turn as well, so its closing marker is never left without an opener.
      if (i == 0 || roleOf(messages[i - 1], "user") != "tool") t.markup("<|im_start|>user");
      t.markup("\n<tool_response>\n");
      t.append(trimmedContent(m));
      t.markup("\n</tool_response>");
      // Looking at both neighbours finds the edges of a run. For tool, tool, user the first result
      // opens the turn, the second closes it, and the user message starts its own.
      if (i + 1 == messages.size() || roleOf(messages[i + 1], "user") != "tool") t.markup("<|im_end|>\n");
    } else {
      t.markup("<|im_start|>");
      // The role is client text too and may be any string, so it is not written as markup. System
      // messages after the leading block also come through here, as turns of their own.
      t.plain(role);
      t.markup("\n");
      t.append(trimmedContent(m));
      t.markup("<|im_end|>\n");
    }
  }
  // With thinking on, the block is left open for the model to continue; with it off, an empty
  // closed block makes the model start at the answer.
  t.markup(think ? "<|im_start|>assistant\n<think>\n" : "<|im_start|>assistant\n<think>\n\n</think>\n\n");
  return t;
}

Result<std::vector<std::uint32_t>> renderQwen38Native(j::Arena& arena, const tokenizer::mod::Tokenizer& tok,
                                                      std::span<const Value> messages, std::span<const Value> tools,
                                                      bool think, Q38Effort effort) {
  try {
    const Builder text = renderQwen38Text(arena, messages, tools, think, effort);
    std::vector<std::uint32_t> out;
    // Ids gather in a local vector, so a failure part way through returns the error and no partial
    // list.
    if (auto st = splice(tok, text, q38Splice, /*byte_level_fallback=*/false, out); !st) return fail(st.error());
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<std::uint32_t>> renderQwen38(j::Arena& arena, const tokenizer::mod::Tokenizer& tok,
                                                std::span<const Msg> msgs, bool think) {
  auto objs = msgObjects(arena, msgs);
  if (!objs) return fail(objs.error());
  return renderQwen38Native(arena, tok, *objs, {}, think, Q38Effort::xhigh);
}

}  // namespace runtime
