/*
 * Turns a list of chat messages into prompt token ids by one of two routes. The chatml route
 * pushes turn marker ids directly and encodes the text between them piece by piece. The spark and
 * nemotron routes first build the whole prompt as a string, then cut it at a table of marker
 * strings so that each marker becomes one id. renderChatTemplate picks the route and turns an
 * allocation failure into an error value. On both routes the prompt ends with an open assistant
 * turn, and the think flag decides whether its reasoning block is left open or already closed.
 */
#include "runtime/chat_template.h"

#include <new>
#include <optional>
#include <string>

#include "api/arena_text.h"
#include "tokenizer/byte_level.h"

namespace runtime {

namespace {

using Ids = std::vector<std::uint32_t>;
using tokenizer::mod::Tokenizer;

// S and E of the spark format ("｜" is U+FF5C, "▁" is U+2581).
constexpr std::string_view kSparkBos = "<\xEF\xBD\x9Cstart\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";
// The literal is split because a hex escape takes as many hex digits as follow it: without the
// break, the "e" of "end" would be read as part of \x9C.
constexpr std::string_view kSparkEos = "<\xEF\xBD\x9C" "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";

// Encodes one text piece on its own and appends its ids.
Status enc(const Tokenizer& tok, std::string_view text, Ids& out) {
  // Two adjacent markers leave an empty run between them, which succeeds here and adds no ids.
  if (text.empty()) return {};
  return tok.encode_into(text, out);
}

Result<Ids> renderChatml(const Tokenizer& tok, std::span<const Msg> msgs, bool think) {
  std::uint32_t im_start = 0, im_end = 0;
  std::optional<std::uint32_t> think_open, think_close;
  // A missing turn marker falls back to id 0 and does not fail the render. The think tags stay
  // optional, because the code below must know whether both exist.
  if (tok.vocab.size() > 0) {
    im_start = tok.vocab.id("<|im_start|>").value_or(0);
    im_end = tok.vocab.id("<|im_end|>").value_or(0);
    think_open = tok.vocab.id("<think>");
    think_close = tok.vocab.id("</think>");
  }
  Ids out;
  for (const Msg& m : msgs) {
    out.push_back(im_start);
    // Tool results travel as a user turn wrapped in response tags. Unlike the turn markers, these
    // tags are encoded as text.
    if (m.role == "tool" || m.role == "function") {
      if (auto st = enc(tok, "user\n<tool_response>\n", out); !st) return fail(st.error());
      if (auto st = enc(tok, m.content, out); !st) return fail(st.error());
      if (auto st = enc(tok, "\n</tool_response>", out); !st) return fail(st.error());
    } else {
      // A role other than system or assistant is rendered as user.
      std::string_view head = m.role == "system" ? "system\n" : m.role == "assistant" ? "assistant\n" : "user\n";
      if (auto st = enc(tok, head, out); !st) return fail(st.error());
      if (auto st = enc(tok, m.content, out); !st) return fail(st.error());
    }
    out.push_back(im_end);
    if (auto st = enc(tok, "\n", out); !st) return fail(st.error());
  }
  out.push_back(im_start);
  if (auto st = enc(tok, "assistant\n", out); !st) return fail(st.error());
  // With thinking off, an empty reasoning block is written in advance, so that generation starts
  // at the answer. It needs both tag ids; if either is missing the block is left out.
  if (!think && think_open && think_close) {
    out.push_back(*think_open);
    if (auto st = enc(tok, "\n\n", out); !st) return fail(st.error());
    out.push_back(*think_close);
    if (auto st = enc(tok, "\n\n", out); !st) return fail(st.error());
  }
  return out;
}

// Cuts the text at the table's strings: each becomes its token id, the runs between
// them go through the tokenizer.
Result<Ids> splice(const Tokenizer& tok, std::string_view text, const std::vector<std::string_view>& table,
                   bool byte_level_fallback) {
  struct Entry {
    std::string_view text;
    std::uint32_t id;
  };
  std::vector<Entry> active;
  for (std::string_view s : table) {
    std::optional<std::uint32_t> id = tok.vocab.id(s);
    // Some spark markers hold non-ASCII characters, which a byte-level vocabulary stores in its
    // own spelling, so a failed lookup is repeated in that form.
    if (!id && byte_level_fallback) id = tok.vocab.id(tokenizer::byte_level::encode_alloc(s));
    // A marker the vocabulary lacks is left out of the search, and its text then goes through the
    // tokenizer like any other.
    if (id) active.push_back({s, *id});
  }
  Ids out;
  std::size_t r = 0;
  for (std::size_t p = 0; p < text.size();) {
    // Both tables hold only strings that begin with '<', so other bytes can be skipped at once. An
    // entry beginning with another character would never match.
    if (text[p] == '<') {
      const Entry* hit = nullptr;
      // The first match in table order wins. No entry in either table is a prefix of another, so
      // their order does not matter; a new entry must keep that true or stand before its shorter
      // prefix.
      for (const Entry& e : active) {
        if (text.substr(p).starts_with(e.text)) {
          hit = &e;
          break;
        }
      }
      if (hit) {
        // r marks the start of the text not yet encoded. For "a<think>b" the hit is at p = 1: "a"
        // is encoded, the id is pushed, and p and r both move to 8, which leaves "b" for the final
        // call.
        if (auto st = enc(tok, text.substr(r, p - r), out); !st) return fail(st.error());
        out.push_back(hit->id);
        p += hit->text.size();
        r = p;
        continue;
      }
    }
    ++p;
  }
  if (auto st = enc(tok, text.substr(r), out); !st) return fail(st.error());
  return out;
}

}  // namespace

const std::vector<std::string_view> sparkSplice = {
    kSparkBos,       kSparkEos,     "<|System|>", "<|User|>",     "<|Bot|>",       "<|Tool|>",
    "<think>",       "</think>",    "<tool_call>", "</tool_call>", "<arg_key>",     "</arg_key>",
    "<arg_value>",   "</arg_value>", "<tool_response>", "</tool_response>",
};

const std::vector<std::string_view> nemoSplice = {
    "<|im_start|>", "<|im_end|>",     "<think>",         "</think>",
    "<tool_call>",  "</tool_call>",   "<tool_response>", "</tool_response>",
};

std::string renderSparkText(std::span<const Msg> msgs, bool think) {
  std::string t;
  t.append(kSparkBos).append("<|System|>\nyou are a helpful assistant.");
  std::size_t i = 0;
  // A leading system message joins the built-in system block after a blank line, and i = 1 keeps
  // the loop from writing it a second time. Later system messages get blocks of their own.
  if (!msgs.empty() && msgs[0].role == "system") {
    if (!msgs[0].content.empty()) t.append("\n\n").append(msgs[0].content);
    i = 1;
  }
  t.append(kSparkEos);
  for (; i < msgs.size(); ++i) {
    const Msg& m = msgs[i];
    if (m.role == "system") {
      t.append(kSparkBos).append("<|System|>\n").append(m.content).append(kSparkEos);
    } else if (m.role == "assistant") {
      // Past assistant turns start with the closing tag, the same form the prompt takes at its end
      // when thinking is off.
      t.append(kSparkBos).append("<|Bot|></think>").append(m.content).append(kSparkEos);
    } else {
      t.append(kSparkBos).append("<|User|>").append(m.content).append(kSparkEos);
    }
  }
  t.append(kSparkBos).append("<|Bot|>").append(think ? "<think>" : "</think>");
  return t;
}

std::string renderNemotronText(std::span<const Msg> msgs, bool think) {
  std::string t;
  std::size_t start = 0;
  std::string_view system;
  if (!msgs.empty() && msgs[0].role == "system") {
    system = msgs[0].content;
    start = 1;
  }
  t.append("<|im_start|>system\n").append(system).append("<|im_end|>\n");
  // Assistant turns before the last user message lose their reasoning, later ones keep it. With
  // user, assistant, user, assistant, tool the index is 2, so message 1 is stripped and message 3
  // is not.
  std::optional<std::size_t> last_user;
  for (std::size_t i = start; i < msgs.size(); ++i)
    if (msgs[i].role == "user") last_user = i;
  for (std::size_t i = start; i < msgs.size(); ++i) {
    const Msg& m = msgs[i];
    if (m.role != "assistant") {
      t.append("<|im_start|>").append(m.role).append("\n").append(m.content).append("<|im_end|>\n");
      continue;
    }
    std::string c(m.content);
    // Each assistant turn must carry a reasoning block, so one without an opening tag gets an
    // empty pair.
    if (c.find("<think>") == std::string::npos) c.insert(0, "<think></think>");
    if (last_user && i < *last_user && c.find("<think>") != std::string::npos &&
        c.find("</think>") != std::string::npos) {
      // The last closing tag counts. An older turn "why</think>yes" has just become
      // "<think></think>why</think>yes" and is now cut down to "<think></think>yes".
      std::size_t close = c.rfind("</think>");
      c = "<think></think>" + c.substr(close + std::string_view("</think>").size());
    }
    t.append("<|im_start|>assistant\n").append(api::arena_text::trim6(c)).append("<|im_end|>\n");
  }
  t.append(think ? "<|im_start|>assistant\n<think>\n" : "<|im_start|>assistant\n<think></think>");
  return t;
}

Result<std::vector<std::uint32_t>> renderChatTemplate(ChatTemplate tmpl, api::jsonutil::Arena& arena,
                                                      const Tokenizer& tok, std::span<const Msg> msgs, bool think) {
  // Building the strings and id vectors can throw; callers get running out of memory as an
  // ordinary error result.
  try {
    switch (tmpl) {
      case ChatTemplate::gemma4:
      case ChatTemplate::gemma4_e:
      case ChatTemplate::qwen38:
        // Rendered from the raw request by their native renderers.
        return fail(Err::Unsupported);
      case ChatTemplate::spark:
        return splice(tok, renderSparkText(msgs, think), sparkSplice, /*byte_level_fallback=*/true);
      case ChatTemplate::nemotron:
        return splice(tok, renderNemotronText(msgs, think), nemoSplice, /*byte_level_fallback=*/false);
      case ChatTemplate::chatml:
      default:
        return renderChatml(tok, msgs, think);
    }
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
