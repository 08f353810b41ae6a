/*
 * Flattens request messages into role and text pairs, and wraps such pairs back into JSON objects.
 * messagesFrom takes the normalizer's list and reduces each content to one string; msgObjects
 * builds the objects that the native renderers read. Messages hold views, so text assembled here
 * has to be placed in the request arena.
 */
#include "runtime/prompts/messages.h"

#include <new>
#include <string>

#include "api/arena_text.h"
#include "api/tool_message_normalizer.h"

namespace runtime {

namespace j = api::jsonutil;

Result<std::optional<std::vector<Msg>>> messagesFrom(j::Arena& arena, const j::Value& raw) {
  auto norm = api::tool_message_normalizer::normalizeMarked(arena, raw);
  if (!norm) return fail(norm.error());
  if (!*norm) return std::optional<std::vector<Msg>>();
  try {
    std::vector<Msg> out;
    out.reserve((*norm)->size());
    for (const auto& [m, own] : **norm) {
      Msg msg;
      msg.own = own;
      msg.role = j::getStr(m, "role").value_or("user");
      std::optional<j::Value> content = j::get(m, "content");
      if (content && content->kind() == j::Kind::string) {
        msg.content = content->text();
      } else if (content && content->kind() == j::Kind::array) {
        std::string joined;
        bool first = true;
        for (const j::Value& part : content->items()) {
          // Skipped parts come before the separator is written, so a picture between two texts
          // leaves a single line feed.
          if (part.kind() != j::Kind::object || j::getStr(part, "type") != std::optional<std::string_view>("text"))
            continue;
          std::optional<std::string_view> text = j::getStr(part, "text");
          if (!text) continue;
          // The flag decides, not the length of joined: an empty first text still counts, so ""
          // and "a" give "\na".
          if (!first) joined.push_back('\n');
          joined.append(*text);
          first = false;
        }
        // joined ends with this block while msg.content is a view, hence the arena copy.
        msg.content = api::arena_text::copy(arena, joined);
      }
      out.push_back(msg);
    }
    return std::optional<std::vector<Msg>>(std::move(out));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<j::Value>> msgObjects(j::Arena& arena, std::span<const Msg> msgs) {
  try {
    std::vector<j::Value> out;
    out.reserve(msgs.size());
    for (const Msg& m : msgs) {
      j::Value o = j::obj(arena);
      if (auto st = j::put(o, "role", j::str(m.role)); !st) return fail(st.error());
      if (auto st = j::put(o, "content", j::str(m.content)); !st) return fail(st.error());
      out.push_back(o);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
