/*
 * Turns the messages of a chat into prompt token ids in the layout of the chosen model family.
 * renderChatTemplate picks the layout: ChatML is written straight into ids, while spark and
 * nemotron are first rendered as marked text, which splice then turns into ids using that family's
 * marker list. The gemma4 and qwen38 layouts are handed to renderers of their own. The layouts
 * rendered here end with an opened assistant turn, and `think` decides whether a closed, empty
 * reasoning block is put in front of the answer.
 */
#include "runtime/prompts/chat_template.h"

#include <new>
#include <optional>
#include <string>

#include "runtime/prompts/gemma4_template.h"
#include "runtime/prompts/qwen38_template.h"
#include "runtime/prompts/splice.h"

namespace runtime {

namespace {

using Ids = std::vector<std::uint32_t>;
using tokenizer::mod::Tokenizer;

// S and E of the spark format ("｜" is U+FF5C, "▁" is U+2581).
constexpr std::string_view kSparkBos = "<\xEF\xBD\x9Cstart\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";
// The literal is split after \x9C because a hex escape takes in every hex digit that follows, and
// the "e" of "end" is one. The "s" of "start" is not, so the string above needs no split.
constexpr std::string_view kSparkEos = "<\xEF\xBD\x9C" "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";

Result<Ids> renderChatml(const Tokenizer& tok, std::span<const Msg> msgs, bool think) {
  std::uint32_t im_start = 0, im_end = 0;
  std::optional<std::uint32_t> think_open, think_close;
  // With an empty vocabulary the turn markers stay 0 and the think ids stay unset, so no reasoning
  // block is written.
  if (tok.vocab.size() > 0) {
    im_start = tok.vocab.id("<|im_start|>").value_or(0);
    im_end = tok.vocab.id("<|im_end|>").value_or(0);
    think_open = tok.vocab.id("<think>");
    think_close = tok.vocab.id("</think>");
  }
  Ids out;
  for (const Msg& m : msgs) {
    out.push_back(im_start);
    // Tool results have no role of their own in this layout: they travel as a user turn wrapped in
    // response tags.
    if (m.role == "tool" || m.role == "function") {
      if (auto st = enc(tok, "user\n<tool_response>\n", out); !st) return fail(st.error());
      if (auto st = enc(tok, m.content, out); !st) return fail(st.error());
      if (auto st = enc(tok, "\n</tool_response>", out); !st) return fail(st.error());
    } else {
      // A role that is neither system nor assistant is written as a user turn.
      std::string_view head = m.role == "system" ? "system\n" : m.role == "assistant" ? "assistant\n" : "user\n";
      if (auto st = enc(tok, head, out); !st) return fail(st.error());
      if (auto st = enc(tok, m.content, out); !st) return fail(st.error());
    }
    out.push_back(im_end);
    if (auto st = enc(tok, "\n", out); !st) return fail(st.error());
  }
  out.push_back(im_start);
  if (auto st = enc(tok, "assistant\n", out); !st) return fail(st.error());
  // Both tags must exist in the vocabulary, so half a block is never written. With `think` on
  // nothing is added, and the model opens its reasoning itself.
  if (!think && think_open && think_close) {
    out.push_back(*think_open);
    if (auto st = enc(tok, "\n\n", out); !st) return fail(st.error());
    out.push_back(*think_close);
    if (auto st = enc(tok, "\n\n", out); !st) return fail(st.error());
  }
  return out;
}

}  // namespace

// The list also holds tags that renderSparkText never writes, such as the tool call ones; those
// can only come from message content.
const std::vector<std::string_view> sparkSplice = {
    kSparkBos,       kSparkEos,     "<|System|>", "<|User|>",     "<|Bot|>",       "<|Tool|>",
    "<think>",       "</think>",    "<tool_call>", "</tool_call>", "<arg_key>",     "</arg_key>",
    "<arg_value>",   "</arg_value>", "<tool_response>", "</tool_response>",
};

const std::vector<std::string_view> nemoSplice = {
    "<|im_start|>", "<|im_end|>",     "<think>",         "</think>",
    "<tool_call>",  "</tool_call>",   "<tool_response>", "</tool_response>",
};

api::marked_text::Builder renderSparkText(std::span<const Msg> msgs, bool think) {
  api::marked_text::Builder t;
  t.markup(kSparkBos);
  t.markup("<|System|>\nyou are a helpful assistant.");
  std::size_t i = 0;
  // Only a system message in first place joins the fixed opening sentence. It is skipped below
  // even when its content is empty; a later one gets a turn of its own.
  if (!msgs.empty() && msgs[0].role == "system") {
    if (!msgs[0].content.empty()) {
      t.markup("\n\n");
      t.append(msgs[0].content, msgs[0].own);
    }
    i = 1;
  }
  t.markup(kSparkEos);
  for (; i < msgs.size(); ++i) {
    const Msg& m = msgs[i];
    t.markup(kSparkBos);
    // Past turns of the assistant start with the closing tag, as finished reasoning. Tool and
    // other roles are written as the user.
    t.markup(m.role == "system" ? "<|System|>\n" : m.role == "assistant" ? "<|Bot|></think>" : "<|User|>");
    t.append(m.content, m.own);
    t.markup(kSparkEos);
  }
  t.markup(kSparkBos);
  t.markup(think ? "<|Bot|><think>" : "<|Bot|></think>");
  return t;
}

api::marked_text::Builder renderNemotronText(std::span<const Msg> msgs, bool think) {
  using api::marked_text::Builder;
  Builder t;
  std::size_t start = 0;
  // The system turn is written even without a system message, and is then empty.
  t.markup("<|im_start|>system\n");
  if (!msgs.empty() && msgs[0].role == "system") {
    t.append(msgs[0].content, msgs[0].own);
    start = 1;
  }
  t.markup("<|im_end|>\n");
  // It stays unset when there is no user message, and then no reasoning is dropped.
  std::optional<std::size_t> last_user;
  for (std::size_t i = start; i < msgs.size(); ++i)
    if (msgs[i].role == "user") last_user = i;
  constexpr std::string_view kOpen = "<think>", kClose = "</think>", kEmpty = "<think></think>";
  for (std::size_t i = start; i < msgs.size(); ++i) {
    const Msg& m = msgs[i];
    if (m.role != "assistant") {
      t.markup("<|im_start|>");
      t.plain(m.role);
      t.markup("\n");
      t.append(m.content, m.own);
      t.markup("<|im_end|>\n");
      continue;
    }
    Builder c;
    c.append(m.content, m.own);
    // Content without an opening tag gets an empty pair in front, so each assistant turn carries
    // one.
    if (c.text.find(kOpen) == std::string::npos) {
      Builder p;
      p.markup(kEmpty);
      p.append(c);
      c = std::move(p);
    }
    // Before the last user turn, "<think>a</think>b" becomes "<think></think>b"; the cut is after
    // the last closing tag. Assistant turns after that user message keep their reasoning.
    if (last_user && i < *last_user && c.text.find(kOpen) != std::string::npos &&
        c.text.find(kClose) != std::string::npos) {
      // The reasoning of earlier turns is dropped.
      Builder p;
      p.markup(kEmpty);
      p.append(c.slice(c.text.rfind(kClose) + kClose.size()));
      c = std::move(p);
    }
    t.markup("<|im_start|>assistant\n");
    t.append(c.trim6());
    t.markup("<|im_end|>\n");
  }
  t.markup(think ? "<|im_start|>assistant\n<think>\n" : "<|im_start|>assistant\n<think></think>");
  return t;
}

Result<std::vector<std::uint32_t>> renderChatTemplate(ChatTemplate tmpl, api::jsonutil::Arena& arena,
                                                      const Tokenizer& tok, std::span<const Msg> msgs, bool think) {
  try {
    Ids out;
    switch (tmpl) {
      case ChatTemplate::gemma4:
      case ChatTemplate::gemma4_e:
        return renderGemma4(arena, tok, msgs, think, tmpl == ChatTemplate::gemma4);
      case ChatTemplate::qwen38:
        return renderQwen38(arena, tok, msgs, think);
      case ChatTemplate::spark:
        if (auto st = splice(tok, renderSparkText(msgs, think), sparkSplice, /*byte_level_fallback=*/true, out); !st)
          return fail(st.error());
        return out;
      case ChatTemplate::nemotron:
        if (auto st = splice(tok, renderNemotronText(msgs, think), nemoSplice, /*byte_level_fallback=*/false, out);
            !st)
          return fail(st.error());
        return out;
      // A value without a case of its own falls back to ChatML.
      case ChatTemplate::chatml:
      default:
        return renderChatml(tok, msgs, think);
    }
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
