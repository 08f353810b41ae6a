/*
 * Renders a conversation with optional tools into Gemma4 token ids. G4Render holds the looked-up
 * special tokens and the growing id list; control tokens are pushed by id, while the text between
 * them goes through the tokenizer. render writes the start token, an optional system turn with the
 * tool declarations, the messages in order, and last the opening for the model's answer, whose
 * form depends on what the last message ended with. Encoding errors travel back as a Status, and
 * std::bad_alloc is turned into an error in renderGemma4Native.
 */
#include "runtime/prompts/gemma4_template.h"

#include <new>
#include <string>

#include "runtime/prompts/splice.h"

// Returns a failed Status of the expression at once.
#define G4_TRY(expr)                         \
  do {                                       \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

namespace runtime {

namespace j = api::jsonutil;
using j::Kind;
using j::Value;
using Ids = std::vector<std::uint32_t>;

namespace {

// Space, tab, carriage return and line feed removed from both ends.
std::string_view trim4(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  const std::size_t a = s.find_first_not_of(ws);
  // Text made only of these characters ends here, so the second search below is sure to find a
  // character.
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// The loop's role of a message: its "role" string, else "user".
std::string_view roleOf(const Value& m) { return j::getStr(m, "role").value_or("user"); }

bool nonEmptyArray(const std::optional<Value>& v) { return v && v->kind() == Kind::array && !v->items().empty(); }

// A name that is present, a string and not empty; else "unknown".
std::string_view nameOr(const Value& v) {
  std::optional<std::string_view> n = j::getStr(v, "name");
  return n && !n->empty() ? *n : std::string_view("unknown");
}

// The system turn's text from the system message's "content".
Status systemContent(G4Render& g, const Value& sys) {
  std::optional<Value> c = j::get(sys, "content");
  if (!c) return {};
  if (c->kind() == Kind::string) return g.text(trim4(c->text()));
  if (c->kind() != Kind::array) return {};
  // Each part is trimmed and followed by one space, the last included: the texts "a " and " b"
  // join to "a b ". A part without text still adds its space.
  std::string joined;
  for (const Value& part : c->items()) {
    joined.append(trim4(j::getStr(part, "text").value_or("")));
    joined.push_back(' ');
  }
  return g.text(joined);
}

// The results following an assistant message with calls: the run of "tool" messages
// after position i, each named by the call it answers.
Status followingResults(G4Render& g, std::span<const Value> loop, std::size_t i, const Value& calls) {
  // The run ends at the first message with another role. Each result starts with its own "name",
  // but the function name of the call with the same id replaces it; with several matching calls
  // the last one wins. The caller must have checked haveToolTokens, since toolResponse uses the
  // response tokens unconditionally.
  for (std::size_t k = i + 1; k < loop.size() && roleOf(loop[k]) == "tool"; ++k) {
    const Value& tm = loop[k];
    std::string_view name = nameOr(tm);
    const std::optional<std::string_view> cid = j::getStr(tm, "tool_call_id");
    for (const Value& call : calls.items()) {
      if (call.kind() != Kind::object) continue;
      if (j::getStr(call, "id") != cid) continue;  // equal ids, or neither has one
      std::optional<Value> fn = j::get(call, "function");
      if (auto n = fn ? j::getStr(*fn, "name") : std::nullopt) name = *n;
    }
    std::optional<Value> content = j::get(tm, "content");
    if (content && content->kind() == Kind::array) {
      // The text parts are joined without a separator into a single response; the media parts are
      // left for the second pass below.
      std::string text;
      for (const Value& part : content->items()) {
        if (j::getStr(part, "type") == std::optional<std::string_view>("text"))
          text.append(j::getStr(part, "text").value_or(""));
      }
      G4_TRY(g.toolResponse(name, j::str(text)));
      // Placeholders follow the response block.
      for (const Value& part : content->items()) {
        if (auto id = g.mediaTok(partKind(part))) g.tokid(*id);
      }
    } else {
      G4_TRY(g.toolResponse(name, content.value_or(Value())));
    }
  }
  return {};
}

// The content of one message; `written` tells whether any text was written (trimmed).
Status messageContent(G4Render& g, const Value& m, bool model, bool& written) {
  std::optional<Value> c = j::get(m, "content");
  written = false;
  if (!c) return {};
  if (c->kind() == Kind::string) {
    const std::string t = model ? g4StripThinking(c->text()) : std::string(trim4(c->text()));
    written = !t.empty();
    return g.text(t);
  }
  if (c->kind() != Kind::array) return {};
  // pending holds the text since the last media token, so neighbouring text parts are encoded as
  // one piece; all keeps the whole text, only to work out written.
  std::string pending, all;
  for (const Value& part : c->items()) {
    const std::string_view type = j::getStr(part, "type").value_or("");
    if (type == "text") {
      const std::string_view raw = j::getStr(part, "text").value_or("");
      const std::string t = model ? g4StripThinking(raw) : std::string(trim4(raw));
      pending += t;
      all += t;
    } else if (auto id = g.mediaTok(partKind(part))) {
      // Flushed first to keep the order of the parts: text a, an image, text b gives the ids of a,
      // the image token, then the ids of b.
      G4_TRY(g.text(pending));
      pending.clear();
      g.tokid(*id);
    }
  }
  // Media tokens do not count, so a message holding just an image reports false.
  written = !trim4(all).empty();
  return g.text(pending);
}

Status render(G4Render& g, std::span<const Value> messages, std::span<const Value> tools_in, bool think,
              bool is_gemma4) {
  g.tokid(g.tok->vocab.id("<bos>").value_or(2));
  const bool tool_support = g.haveToolTokens();
  // Without the full set of tool tokens the declarations are dropped here, and past calls and
  // results are skipped below by the same flag. This is what allows the optional tool tokens to be
  // dereferenced further on.
  const std::span<const Value> tools = tool_support ? tools_in : std::span<const Value>();
  // Tracks what was written last and is reset for each message that is rendered; after the loop it
  // decides whether a new model turn has to be opened.
  G4PrevType prev = G4PrevType::none;

  // Only the first message can be the system message.
  const Value* sys = nullptr;
  std::span<const Value> loop = messages;
  if (!messages.empty()) {
    const std::string_view r = j::getStr(messages[0], "role").value_or("");
    if (r == "system" || r == "developer") {
      sys = &messages[0];
      loop = messages.subspan(1);
    }
  }

  // One system turn carries the thinking switch, the system text and the tools, so any one of them
  // is enough to open it, even without a system message.
  if (sys || think || !tools.empty()) {
    g.tokid(g.turn_open);
    G4_TRY(g.text("system\n"));
    if (think) {
      g.tokid(g.think_tok);
      G4_TRY(g.text("\n"));
      prev = G4PrevType::think;
    }
    if (sys) G4_TRY(systemContent(g, *sys));
    for (const Value& tool : tools) {
      std::optional<Value> fn = j::get(tool, "function");
      if (!fn || fn->kind() != Kind::object) continue;
      g.tokid(*g.tool_open);
      // The trimmed view points into the temporary string from g4Declaration, which lives until
      // dsl has returned; do not keep the view in a variable.
      G4_TRY(g.dsl(trim4(g4Declaration(*g.arena, *fn))));
      g.tokid(*g.tool_close);
      prev = G4PrevType::tool;
    }
    g.tokid(g.turn_close);
    G4_TRY(g.text("\n"));
  }

  // An index into loop, not messages. Only an explicit "user" role counts here, though a message
  // without a role is rendered as a user turn.
  std::optional<std::size_t> last_user;
  for (std::size_t i = 0; i < loop.size(); ++i) {
    if (j::getStr(loop[i], "role") == std::optional<std::string_view>("user")) last_user = i;
  }

  std::optional<std::string_view> prev_role;  // of the previous non-tool message
  for (std::size_t i = 0; i < loop.size(); ++i) {
    const Value& m = loop[i];
    const std::string_view r = roleOf(m);
    if (r == "tool") continue;  // written by the assistant message it follows
    prev = G4PrevType::none;
    const bool model = r == "assistant";
    const bool is_obj = m.kind() == Kind::object;

    // Two assistant messages in a row share one model turn.
    if (!(model && prev_role == std::optional<std::string_view>("assistant"))) {
      g.tokid(g.turn_open);
      G4_TRY(g.text(model ? std::string_view("model") : r));
      G4_TRY(g.text("\n"));
    }
    // Tool messages leave the loop before this point, so assistant, tool, assistant still counts
    // as two assistant messages in a row and stays in one model turn.
    prev_role = r;

    std::string_view reasoning = j::getStr(m, "reasoning").value_or("");
    if (reasoning.empty()) reasoning = j::getStr(m, "reasoning_content").value_or("");
    // Reasoning is kept only after the last user message. In user, assistant, user, assistant,
    // last_user is 2: the reasoning at index 1 is dropped and the one at index 3 is written.
    if (!reasoning.empty() && (!last_user || i > *last_user)) {
      g.tokid(g.chan_open);
      G4_TRY(g.text("thought\n"));
      G4_TRY(g.text(reasoning));
      G4_TRY(g.text("\n"));
      g.tokid(g.chan_close);
    }

    bool results = false;
    if (tool_support && is_obj) {
      const std::optional<Value> calls = j::get(m, "tool_calls");
      if (nonEmptyArray(calls)) {
        for (const Value& call : calls->items()) {
          if (call.kind() != Kind::object) continue;
          const std::optional<Value> fn = j::get(call, "function");
          if (!fn) continue;
          const std::string_view name = j::getStr(*fn, "name").value_or("");
          g.tokid(*g.tcall_open);
          G4_TRY(g.dsl(g4Call(name, g4ArgsObject(*g.arena, j::get(*fn, "arguments")))));
          g.tokid(*g.tcall_close);
        }
        prev = G4PrevType::tool_call;
      }
      // Results stored on the message itself take precedence; the tool messages after it are read
      // only when there are none.
      if (const std::optional<Value> resp = j::get(m, "tool_responses"); nonEmptyArray(resp)) {
        for (const Value& el : resp->items()) {
          G4_TRY(g.toolResponse(nameOr(el), j::get(el, "response")));
        }
        prev = G4PrevType::tool_response;
        results = true;
      } else if (nonEmptyArray(calls)) {
        // The id count shows whether a result was written, since each one adds at least its
        // opening and closing tokens.
        const std::size_t before = g.ids.size();
        G4_TRY(followingResults(g, loop, i, *calls));
        if (g.ids.size() != before) {
          prev = G4PrevType::tool_response;
          results = true;
        }
      }
    }

    bool content = false;
    if (is_obj) G4_TRY(messageContent(g, m, model, content));

    // The next message that is not a tool result.
    std::optional<std::string_view> next_role;
    for (std::size_t k = i + 1; k < loop.size(); ++k) {
      if (roleOf(loop[k]) != "tool") {
        next_role = roleOf(loop[k]);
        break;
      }
    }
    // Decides how the message ends. A call without results leaves the turn open at the start of a
    // response. Otherwise the turn is closed, with two exceptions: an assistant message followed
    // by another assistant one, which shares its turn, and results with no content and no later
    // message. So a conversation ending in assistant call, tool result keeps its turn open for the
    // model to go on.
    if (prev == G4PrevType::tool_call && !results) {
      // The model is to continue with the result.
      g.tokid(*g.tresp_open);
    } else if ((!model || next_role != std::optional<std::string_view>("assistant")) &&
               (!results || content || next_role)) {
      g.tokid(g.turn_close);
      G4_TRY(g.text("\n"));
    }
  }

  // After a call or a result no second model turn is opened. In the other cases, a conversation
  // without messages included, the model gets a fresh turn.
  if (prev != G4PrevType::tool_call && prev != G4PrevType::tool_response) {
    g.tokid(g.turn_open);
    G4_TRY(g.text("model\n"));
    // An already closed, empty thought channel stands for finished thinking, so the model goes on
    // with the answer itself.
    if (!think && is_gemma4) {
      g.tokid(g.chan_open);
      G4_TRY(g.text("thought\n"));
      g.tokid(g.chan_close);
    }
  } else if (prev == G4PrevType::tool_response && think) {
    // The channel is left unclosed on purpose: generation continues inside it, and the model
    // writes the closing token.
    g.tokid(g.chan_open);
    G4_TRY(g.text("thought\n"));
  }
  return {};
}

}  // namespace

// The turn, channel and thinking tokens have fallback ids because they are used without a check.
// The tool, quote and media tokens stay empty when the vocabulary lacks them, and their users must
// test for that. The arena and tokenizer are held by pointer and must outlive the result.
G4Render G4Render::init(j::Arena& arena, const tokenizer::mod::Tokenizer& tok) {
  G4Render g;
  g.arena = &arena;
  g.tok = &tok;
  const auto& v = tok.vocab;
  g.turn_open = v.id("<|turn>").value_or(105);
  g.turn_close = v.id("<turn|>").value_or(106);
  g.think_tok = v.id("<|think|>").value_or(98);
  g.chan_open = v.id("<|channel>").value_or(100);
  g.chan_close = v.id("<channel|>").value_or(101);
  g.tool_open = v.id("<|tool>");
  g.tool_close = v.id("<tool|>");
  g.tcall_open = v.id("<|tool_call>");
  g.tcall_close = v.id("<tool_call|>");
  g.tresp_open = v.id("<|tool_response>");
  g.tresp_close = v.id("<tool_response|>");
  g.quote = v.id(QUOTE);
  g.img = v.id("<|image|>");
  g.aud = v.id("<|audio|>");
  g.vid = v.id("<|video|>");
  return g;
}

Status G4Render::text(std::string_view s) { return enc(*tok, s, ids); }

// Cuts the notation at each quote marker and pushes the marker's token between the encoded pieces:
// a:, marker, x, marker gives the ids of a:, the quote id, the ids of x and the quote id. Without
// a quote token in the vocabulary, the markers are encoded as ordinary text.
Status G4Render::dsl(std::string_view s) {
  if (!quote) return text(s);
  for (;;) {
    const std::size_t at = s.find(QUOTE);
    if (at == std::string_view::npos) return text(s);
    G4_TRY(text(s.substr(0, at)));
    tokid(*quote);
    s.remove_prefix(at + QUOTE.size());
  }
}

// Needs haveToolTokens to be true: both response tokens are dereferenced without a test.
Status G4Render::toolResponse(std::string_view name, const std::optional<Value>& response) {
  tokid(*tresp_open);
  G4_TRY(dsl(g4Response(name, response)));
  tokid(*tresp_close);
  return {};
}

// All or nothing: a vocabulary with only some of the tool tokens counts as having no tool support.
bool G4Render::haveToolTokens() const {
  return tool_open && tool_close && tcall_open && tcall_close && tresp_open && tresp_close;
}

// Empty for a kind that is not media and also for a media kind whose token the vocabulary lacks;
// callers then write no placeholder.
std::optional<std::uint32_t> G4Render::mediaTok(PartKind kind) const {
  switch (kind) {
    case PartKind::image: return img;
    case PartKind::audio: return aud;
    case PartKind::video: return vid;
    default: return std::nullopt;
  }
}

std::string g4StripThinking(std::string_view text) {
  constexpr std::string_view kOpen = "<|channel>", kClose = "<channel|>";
  if (text.find(kOpen) == std::string_view::npos && text.find(kClose) == std::string_view::npos)
    return std::string(trim4(text));
  std::string kept;
  // Each round takes the text up to the next closing marker and keeps what precedes the first
  // opening marker in it. A OPEN x CLOSE B thus keeps A and B. An opening marker that is never
  // closed drops the rest of the text, while a closing marker on its own is removed and the text
  // before it stays.
  for (;;) {
    const std::size_t close = text.find(kClose);
    const std::string_view piece = text.substr(0, close);
    kept.append(piece.substr(0, piece.find(kOpen)));
    if (close == std::string_view::npos) break;
    text.remove_prefix(close + kClose.size());
  }
  return std::string(trim4(kept));
}

Result<Ids> renderGemma4Native(j::Arena& arena, const tokenizer::mod::Tokenizer& tok, std::span<const Value> messages,
                               std::span<const Value> tools, bool think, bool is_gemma4) {
  // The notation builders and the growing containers report lack of memory by throwing, so the
  // whole rendering stands inside the try; on either failure the ids gathered so far are
  // discarded.
  try {
    G4Render g = G4Render::init(arena, tok);
    if (auto st = render(g, messages, tools, think, is_gemma4); !st) return fail(st.error());
    return std::move(g.ids);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<Ids> renderGemma4(j::Arena& arena, const tokenizer::mod::Tokenizer& tok, std::span<const Msg> msgs, bool think,
                         bool is_gemma4) {
  // The plain messages become role/content objects in the arena first, so both entry points share
  // one renderer; no tools are passed on this path.
  auto objs = msgObjects(arena, msgs);
  if (!objs) return fail(objs.error());
  return renderGemma4Native(arena, tok, *objs, {}, think, is_gemma4);
}

}  // namespace runtime

#undef G4_TRY
