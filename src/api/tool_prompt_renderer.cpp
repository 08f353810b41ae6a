/*
 * Builds the tools part of a system prompt in a local Builder, then copies it into the arena.
 * systemBlockMarked does the work: it stops early when the choice is none, puts each tool through
 * canonicalize and stringify, and lets choiceDirective decide whether a closing order to call a
 * tool follows. Text goes in either as markup, for the server's own words, or as plain, for what
 * came from the request. systemBlock runs the same path and keeps just the text.
 */
#include "api/tool_prompt_renderer.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "api/arena_text.h"

namespace api::tool_prompt_renderer {

namespace {

using jsonutil::Kind;
using jsonutil::Member;

// Folds only A to Z, so bytes outside ASCII must match exactly and the result does not depend on
// the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The directive for a forced call, or none.
Result<std::optional<marked_text::Builder>> choiceDirective(Arena& arena, const std::optional<Value>& choice) {
  using Out = std::optional<marked_text::Builder>;
  if (!choice) return Out();
  if (auto s = jsonutil::asStr(*choice)) {
    std::string_view t = arena_text::trim6(*s);
    // Other strings, "auto" among them, give no directive; " Required " does, since it is trimmed
    // and compared without case.
    if (!equalsIgnoreCase(t, "required") && !equalsIgnoreCase(t, "any")) return Out();
    marked_text::Builder out;
    out.markup("You MUST call at least one of the tools above. Do not answer in prose.");
    return Out(std::move(out));
  }
  if (choice->kind() != Kind::object) return Out();
  std::optional<Value> fn = jsonutil::get(*choice, "function");
  if (!fn || fn->kind() != Kind::object) return Out();
  std::optional<Value> name = jsonutil::get(*fn, "name");
  if (!name) return Out();
  std::string_view text;
  if (auto s = jsonutil::asStr(*name)) {
    text = *s;
  } else {
    // A name that is not a string is quoted as its JSON text, so the number 42 gives `42`.
    auto j = jsonutil::stringify(arena, *name);
    if (!j) return fail(j.error());
    text = *j;
  }
  marked_text::Builder out;
  out.markup("You MUST call the `");
  // The name is the client's text, so it goes in as plain between two markup pieces and stays
  // outside the server's ranges.
  out.plain(text);
  out.markup("` tool. Do not answer in prose.");
  return Out(std::move(out));
}

}  // namespace

bool isNoneChoice(const std::optional<Value>& tool_choice) {
  if (!tool_choice) return false;
  auto s = jsonutil::asStr(*tool_choice);
  return s && equalsIgnoreCase(arena_text::trim6(*s), "none");
}

Result<Value> canonicalize(Arena& arena, const Value& value) {
  if (value.kind() == Kind::array) {
    Value out = jsonutil::arr(arena);
    for (const Value& item : value.items()) {
      auto c = canonicalize(arena, item);
      if (!c) return c;
      if (auto st = jsonutil::append(out, *c); !st) return fail(st.error());
    }
    return out;
  }
  if (value.kind() == Kind::object) {
    std::vector<const Member*> order;
    try {
      // With the full size reserved here, the push_back calls below cannot allocate, which is why
      // the try covers only this line.
      order.reserve(value.members().size());
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);
    }
    for (const Member& m : value.members()) order.push_back(&m);
    // Sorts pointers, leaving the source untouched; {"b":1,"a":{"d":2,"c":3}} comes out as
    // {"a":{"c":3,"d":2},"b":1}. The sort is stable, so members with equal keys are handed to put
    // in their original order.
    std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
    Value out = jsonutil::obj(arena);
    for (const Member* m : order) {
      auto c = canonicalize(arena, m->value);
      if (!c) return c;
      if (auto st = jsonutil::put(out, m->key, *c); !st) return fail(st.error());
    }
    return out;
  }
  return value;
}

Result<std::optional<marked_text::View>> systemBlockMarked(Arena& arena, std::span<const Value> tools,
                                                           std::optional<Value> tool_choice) {
  if (isNoneChoice(tool_choice)) return std::optional<marked_text::View>();
  // choiceDirective has no handler of its own, so its call must stay inside this try for a failed
  // allocation to become OutOfMemory.
  try {
    marked_text::Builder out;
    out.markup("# Tools\n\n");
    out.markup("You may call one or more functions to assist with the user query.\n\n");
    out.markup("You are provided with function signatures within <tools></tools> XML tags:\n");
    out.markup("<tools>\n");
    for (const Value& tool : tools) {
      auto c = canonicalize(arena, tool);
      if (!c) return fail(c.error());
      auto j = jsonutil::stringify(arena, *c);
      if (!j) return fail(j.error());
      // A tool description that happens to contain "<tool_call>" is thus not counted as a tag
      // written by the server.
      out.plain(*j);
      out.markup("\n");
    }
    out.markup("</tools>\n\n");
    out.markup("For each function call, return a json object with function name and arguments within ");
    out.markup("<tool_call></tool_call> XML tags:\n");
    out.markup("<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call>");
    auto directive = choiceDirective(arena, tool_choice);
    if (!directive) return fail(directive.error());
    if (*directive) {
      out.markup("\n\n");
      out.append(**directive);
    }
    // The Builder ends with this function, so the view returned has to point at the arena copy.
    return std::optional<marked_text::View>(marked_text::copy(arena, out));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::optional<std::string_view>> systemBlock(Arena& arena, std::span<const Value> tools,
                                                    std::optional<Value> tool_choice) {
  auto b = systemBlockMarked(arena, tools, tool_choice);
  if (!b) return fail(b.error());
  if (!*b) return std::optional<std::string_view>();
  return std::optional<std::string_view>((*b)->text);
}

}  // namespace api::tool_prompt_renderer
