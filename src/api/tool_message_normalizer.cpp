/*
 * Rewrites chat messages that carry tool calls or tool results into plain role and content
 * messages. normalizeMarked walks the request's messages: assistant messages with calls go through
 * assistantText, tool messages through toolResultText, and other objects pass unchanged. Both text
 * builders feed a marked_text::Builder, giving it their own tags through markup and the message's
 * text through plain. The view's "own" part stays with each message in Marked, while normalize
 * keeps only the messages and returns them as a JSON array.
 */
#include "api/tool_message_normalizer.h"

#include <new>
#include <string>

#include "api/arena_text.h"

namespace api::tool_message_normalizer {

namespace {

using jsonutil::Kind;

Result<std::string_view> compact(Arena& arena, const Value& v) { return jsonutil::stringify(arena, v); }

// The new object holds just these two members; anything else on the source message is left behind.
Result<Value> message(Arena& arena, std::string_view role, std::string_view content) {
  Value m = jsonutil::obj(arena);
  if (auto st = jsonutil::put(m, "role", jsonutil::str(role)); !st) return fail(st.error());
  if (auto st = jsonutil::put(m, "content", jsonutil::str(content)); !st) return fail(st.error());
  return m;
}

}  // namespace

// The result is a quoted JSON string in each case, ready to stand in the hand-built call text. No
// name gives "", and a number 5 is written as "5".
Result<std::string_view> jsonString(Arena& arena, const std::optional<Value>& name) {
  std::string_view text;
  if (!name) {
    text = {};
  } else if (auto s = jsonutil::asStr(*name)) {
    text = *s;
  } else {
    auto c = compact(arena, *name);
    if (!c) return c;
    text = *c;
  }
  return compact(arena, jsonutil::str(text));
}

// A string that holds JSON is parsed and written back minified, so the arguments appear as an
// object and not as an escaped string: "{\"a\": 1}" becomes {"a":1}. Absent, null or blank
// arguments become an empty object.
Result<std::string_view> argsAsJson(Arena& arena, const std::optional<Value>& arguments) {
  if (!arguments || arguments->isNull()) return std::string_view("{}");
  if (auto s = jsonutil::asStr(*arguments)) {
    std::string_view t = arena_text::trim6(*s);
    if (t.empty()) return std::string_view("{}");
    auto parsed = jsonutil::parse(arena, t);
    if (parsed) return compact(arena, *parsed);
    if (parsed.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
    return compact(arena, jsonutil::str(*s));  // not JSON: the text as sent, as a string
  }
  return compact(arena, *arguments);
}

// Strings are returned in place without a copy; a value that is neither string nor array becomes
// compact JSON.
Result<std::string_view> stringifyContent(Arena& arena, const std::optional<Value>& content) {
  if (!content || content->isNull()) return std::string_view();
  if (auto s = jsonutil::asStr(*content)) return *s;
  if (content->kind() != Kind::array) return compact(arena, *content);
  try {
    std::string out;
    for (const Value& part : content->items()) {
      // Parts of other types are skipped, and the texts kept are joined with no separator.
      if (part.kind() != Kind::object || jsonutil::getStr(part, "type") != std::optional<std::string_view>("text"))
        continue;
      std::optional<Value> text = jsonutil::get(part, "text");
      if (!text) continue;
      if (auto s = jsonutil::asStr(*text)) {
        out.append(*s);
      } else {
        auto c = compact(arena, *text);
        if (!c) return c;
        out.append(*c);
      }
    }
    return arena_text::copy(arena, out);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<marked_text::View> assistantText(Arena& arena, const Value& msg) {
  try {
    marked_text::Builder buf;
    // Blank content is left out, so the text then starts directly with the first call.
    if (auto c = jsonutil::getStr(msg, "content"); c && !arena_text::trim6(*c).empty()) {
      buf.plain(*c);
      buf.markup("\n");
    }
    if (auto calls = jsonutil::get(msg, "tool_calls")) {
      for (const Value& call : calls->items()) {
        // An entry that is not an object, or has no function object, is skipped without failing
        // the message.
        if (call.kind() != Kind::object) continue;
        std::optional<Value> fn = jsonutil::get(call, "function");
        if (!fn || fn->kind() != Kind::object) continue;
        auto name = jsonString(arena, jsonutil::get(*fn, "name"));
        if (!name) return fail(name.error());
        auto args = argsAsJson(arena, jsonutil::get(*fn, "arguments"));
        if (!args) return fail(args.error());
        // Name and arguments are already JSON text here, so they are inserted without further
        // quoting.
        buf.markup("<tool_call>\n{\"name\": ");
        buf.plain(*name);
        buf.markup(", \"arguments\": ");
        buf.plain(*args);
        buf.markup("}\n</tool_call>\n");
      }
    }
    // The trim removes the line break after the last block.
    return marked_text::copy(arena, buf.trim6());
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<marked_text::View> toolResultText(Arena& arena, const Value& msg) {
  // Outside the try block because it reports its own memory failure; absent content gives an empty
  // line between the tags.
  auto text = stringifyContent(arena, jsonutil::get(msg, "content"));
  if (!text) return fail(text.error());
  try {
    marked_text::Builder buf;
    buf.markup("<tool_response>\n");
    buf.plain(*text);
    buf.markup("\n</tool_response>");
    return marked_text::copy(arena, buf);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<Value> rewriteAssistant(Arena& arena, const Value& msg) {
  auto t = assistantText(arena, msg);
  if (!t) return fail(t.error());
  return message(arena, "assistant", t->text);
}

Result<Value> rewriteToolResult(Arena& arena, const Value& msg) {
  auto t = toolResultText(arena, msg);
  if (!t) return fail(t.error());
  return message(arena, "user", t->text);
}

// An empty optional means there is no messages array, which differs from an empty vector. Entries
// that are not objects are dropped, so positions may shift against the input.
Result<std::optional<std::vector<Marked>>> normalizeMarked(Arena& arena, const Value& body) {
  std::optional<Value> messages = jsonutil::get(body, "messages");
  if (!messages || messages->kind() != Kind::array) return std::optional<std::vector<Marked>>();
  try {
    std::vector<Marked> out;
    out.reserve(messages->items().size());
    for (const Value& m : messages->items()) {
      if (m.kind() != Kind::object) continue;
      std::string_view role = jsonutil::getStr(m, "role").value_or("");
      Marked item{m, {}};
      // Three states: unset keeps the message as it is, an error ends the whole run, and a view
      // replaces the message.
      std::optional<Result<marked_text::View>> rewritten;
      if (role == "assistant") {
        std::optional<Value> calls = jsonutil::get(m, "tool_calls");
        if (calls && calls->kind() == Kind::array && !calls->items().empty()) rewritten = assistantText(arena, m);
      } else if (role == "tool") {
        rewritten = toolResultText(arena, m);
      }
      if (rewritten) {
        if (!*rewritten) return fail(rewritten->error());
        // A tool result is given the user role; an assistant message keeps its own.
        auto msg = message(arena, role == "tool" ? "user" : "assistant", (*rewritten)->text);
        if (!msg) return fail(msg.error());
        item = {*msg, (*rewritten)->own};
      }
      out.push_back(item);
    }
    return std::optional<std::vector<Marked>>(std::move(out));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::optional<Value>> normalize(Arena& arena, const Value& body) {
  auto marked = normalizeMarked(arena, body);
  if (!marked) return fail(marked.error());
  // Passes the "no messages array" case on instead of returning an empty array.
  if (!*marked) return std::optional<Value>();
  Value out = jsonutil::arr(arena);
  for (const Marked& m : **marked) {
    if (auto st = jsonutil::append(out, m.message); !st) return fail(st.error());
  }
  return std::optional<Value>(out);
}

}  // namespace api::tool_message_normalizer
