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
Result<std::optional<std::string>> choiceDirective(Arena& arena, const std::optional<Value>& choice) {
  if (!choice) return std::optional<std::string>();
  if (auto s = jsonutil::asStr(*choice)) {
    std::string_view t = arena_text::trim6(*s);
    if (equalsIgnoreCase(t, "required") || equalsIgnoreCase(t, "any"))
      return std::optional<std::string>("You MUST call at least one of the tools above. Do not answer in prose.");
    return std::optional<std::string>();
  }
  if (choice->kind() != Kind::object) return std::optional<std::string>();
  std::optional<Value> fn = jsonutil::get(*choice, "function");
  if (!fn || fn->kind() != Kind::object) return std::optional<std::string>();
  std::optional<Value> name = jsonutil::get(*fn, "name");
  if (!name) return std::optional<std::string>();
  std::string_view text;
  if (auto s = jsonutil::asStr(*name)) {
    text = *s;
  } else {
    auto j = jsonutil::stringify(arena, *name);
    if (!j) return fail(j.error());
    text = *j;
  }
  std::string out = "You MUST call the `";
  out.append(text);
  out.append("` tool. Do not answer in prose.");
  return std::optional<std::string>(std::move(out));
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
      order.reserve(value.members().size());
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);
    }
    for (const Member& m : value.members()) order.push_back(&m);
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

Result<std::optional<std::string_view>> systemBlock(Arena& arena, std::span<const Value> tools,
                                                    std::optional<Value> tool_choice) {
  if (isNoneChoice(tool_choice)) return std::optional<std::string_view>();
  try {
    std::string out;
    out.append("# Tools\n\n");
    out.append("You may call one or more functions to assist with the user query.\n\n");
    out.append("You are provided with function signatures within <tools></tools> XML tags:\n");
    out.append("<tools>\n");
    for (const Value& tool : tools) {
      auto c = canonicalize(arena, tool);
      if (!c) return fail(c.error());
      auto j = jsonutil::stringify(arena, *c);
      if (!j) return fail(j.error());
      out.append(*j);
      out.push_back('\n');
    }
    out.append("</tools>\n\n");
    out.append("For each function call, return a json object with function name and arguments within ");
    out.append("<tool_call></tool_call> XML tags:\n");
    out.append("<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call>");
    auto directive = choiceDirective(arena, tool_choice);
    if (!directive) return fail(directive.error());
    if (*directive) {
      out.append("\n\n");
      out.append(**directive);
    }
    return std::optional<std::string_view>(arena_text::copy(arena, out));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace api::tool_prompt_renderer
