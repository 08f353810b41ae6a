/*
 * Compares the token ids that renderChatTemplate produces for a list of messages with ids spelled
 * out by hand through v.seq. A Vocab is built from the special strings a test wants to exist, so
 * that list decides whether a marker comes out as one id or in some other form. Most tests go
 * through the render shortcut and pin down one template's role names, system turn, reasoning marks
 * and closing assistant prompt. The final test calls the renderer directly because it needs the
 * error value.
 */
#include "runtime/chat_template.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "support/byte_vocab.h"

namespace {

using runtime::ChatTemplate;
using runtime::Msg;
using Ids = std::vector<std::uint32_t>;

// The bytes EF BD 9C are U+FF5C and E2 96 81 are U+2581, so neither marker is plain ASCII.
const std::string S = "<\xEF\xBD\x9Cstart\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";
// The literal is split before "end" because a hex escape takes in every hex digit that follows,
// and 'e' is one.
const std::string E = "<\xEF\xBD\x9C" "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";

// The byte-level test vocabulary with a render shortcut.
struct Vocab : testsupport::ByteVocab {
  using testsupport::ByteVocab::ByteVocab;
  // A failed render is recorded as a test failure and gives an empty list, so the caller's
  // comparison still runs. The arena lives only for this call; the ids are handed back in an
  // ordinary vector.
  Ids render(ChatTemplate t, const std::vector<Msg>& msgs, bool think) {
    std::pmr::monotonic_buffer_resource arena;
    auto r = runtime::renderChatTemplate(t, arena, tok(), msgs, think);
    EXPECT_TRUE(r.has_value()) << (r ? "" : errName(r.error()));
    return r.value_or(Ids{});
  }
};

const std::vector<std::string> kChatmlSpecials = {"<|im_start|>", "<|im_end|>", "<think>", "</think>"};

TEST(ChatmlTemplate, GenerationPromptOnly) {
  Vocab v(kChatmlSpecials);
  // Even an empty conversation gets the assistant prompt. With thinking off, an already closed
  // think block follows it, so generation starts after the reasoning.
  EXPECT_EQ(v.render(ChatTemplate::chatml, {}, /*think=*/false),
            v.seq({"<|im_start|>", "assistant\n", "<think>", "\n\n", "</think>", "\n\n"}));
  EXPECT_EQ(v.render(ChatTemplate::chatml, {}, /*think=*/true), v.seq({"<|im_start|>", "assistant\n"}));
}

TEST(ChatmlTemplate, RolesAndContent) {
  Vocab v(kChatmlSpecials);
  std::vector<Msg> msgs = {{"system", "Be brief."}, {"developer", "dev"}, {"user", "Hi <|im_end|>"},
                           {"assistant", "Hello"},   {"function", "42"},  {"tool", "7"},
                           {"moderator", "x"}};
  // Developer and the unknown role moderator both become user turns, while function and tool
  // results are user turns wrapped in tool_response text. The marker inside the user's message is
  // passed to seq in two halves, so that it is expected as bytes and not as the special id.
  Ids want = v.seq({"<|im_start|>", "system\n", "Be brief.", "<|im_end|>", "\n",
                    "<|im_start|>", "user\n", "dev", "<|im_end|>", "\n",
                    // special texts inside content stay plain text
                    "<|im_start|>", "user\n", "Hi ", "<|im_", "end|>", "<|im_end|>", "\n",
                    "<|im_start|>", "assistant\n", "Hello", "<|im_end|>", "\n",
                    "<|im_start|>", "user\n<tool_response>\n", "42", "\n</tool_response>", "<|im_end|>", "\n",
                    "<|im_start|>", "user\n<tool_response>\n", "7", "\n</tool_response>", "<|im_end|>", "\n",
                    "<|im_start|>", "user\n", "x", "<|im_end|>", "\n",
                    "<|im_start|>", "assistant\n"});
  EXPECT_EQ(v.render(ChatTemplate::chatml, msgs, /*think=*/true), want);
}

TEST(ChatmlTemplate, MissingSpecialTokens) {
  Vocab v({"<think>"});  // no im tokens, no closing think token
  // A missing turn marker becomes id 0 here, while ordinary text uses each byte's value as its id.
  // The result is 0, "user\nq", 0, newline, 0, "assistant\n".
  Ids want = {0};
  for (unsigned char c : std::string("user\nq")) want.push_back(c);
  want.push_back(0);
  want.push_back('\n');
  want.push_back(0);
  for (unsigned char c : std::string("assistant\n")) want.push_back(c);
  // Thinking is off, yet no think block is expected: "<think>" alone is not enough without its
  // closing token.
  EXPECT_EQ(v.render(ChatTemplate::chatml, {{"user", "q"}}, /*think=*/false), want);
}

const std::vector<std::string> kSparkSpecials = {S,         E,         "<|System|>", "<|User|>", "<|Bot|>",
                                                 "<|Tool|>", "<think>", "</think>",   "<tool_call>", "</tool_call>",
                                                 "<tool_response>", "</tool_response>"};

TEST(SparkTemplate, SystemTurnsAndPastAnswers) {
  Vocab v(kSparkSpecials);
  const std::string def = "\nyou are a helpful assistant.";
  // Without a system message the default text still opens the prompt as a system turn.
  EXPECT_EQ(v.render(ChatTemplate::spark, {{"user", "hi"}}, /*think=*/true),
            v.seq({S, "<|System|>", def, E, S, "<|User|>", "hi", E, S, "<|Bot|>", "<think>"}));
  // The first system message joins the default text; a later one is its own turn.
  std::vector<Msg> msgs = {{"system", "X"}, {"user", "q"}, {"assistant", "a"}, {"system", "Y"}, {"tool", "<"}};
  // "X" is appended to the default text after a blank line, whereas "Y" gets a turn that starts
  // with one newline. The past answer is preceded by "</think>", the tool message becomes a user
  // turn, and its lone "<" stays text although markers begin with that character.
  EXPECT_EQ(v.render(ChatTemplate::spark, msgs, /*think=*/false),
            v.seq({S, "<|System|>", def, "\n\nX", E, S, "<|User|>", "q", E, S, "<|Bot|>", "</think>", "a", E,
                   S, "<|System|>", "\nY", E, S, "<|User|>", "<", E, S, "<|Bot|>", "</think>"}));
  // An empty first system message leaves the default text alone.
  EXPECT_EQ(v.render(ChatTemplate::spark, {{"system", ""}}, /*think=*/true),
            v.seq({S, "<|System|>", def, E, S, "<|Bot|>", "<think>"}));
}

TEST(SparkTemplate, SpliceMatchesTableStringsInsideContent) {
  Vocab v(kSparkSpecials);
  // Unlike chatml, this template turns markers found in content into their ids. The doubled "<"
  // checks that a failed match at the first one does not hide the marker starting at the second.
  std::vector<Msg> msgs = {{"user", "a<<think>b<arg_key><tool_call>"}};
  // "<arg_key>" is not in this vocabulary: it stays text.
  EXPECT_EQ(v.render(ChatTemplate::spark, msgs, /*think=*/true),
            v.seq({S, "<|System|>", "\nyou are a helpful assistant.", E, S, "<|User|>", "a<", "<think>",
                   "b<arg_key>", "<tool_call>", E, S, "<|Bot|>", "<think>"}));
}

const std::vector<std::string> kNemoSpecials = {"<|im_start|>", "<|im_end|>", "<think>", "</think>",
                                                "<tool_call>", "</tool_call>", "<tool_response>", "</tool_response>"};

TEST(NemotronTemplate, SystemTurnAndReasoningOfEarlierAnswers) {
  Vocab v(kNemoSpecials);
  // With no system message an empty system turn is still written, and the open think mark is
  // followed by a newline.
  EXPECT_EQ(v.render(ChatTemplate::nemotron, {{"user", "hi"}}, /*think=*/true),
            v.seq({"<|im_start|>", "system\n", "<|im_end|>", "\n", "<|im_start|>", "user\nhi", "<|im_end|>", "\n",
                   "<|im_start|>", "assistant\n", "<think>", "\n"}));
  // The reasoning r1 lies before the last user message, q2, and is dropped; r2 comes after it and
  // is kept. The later developer message does not count as a user message for this purpose, or r2
  // would go too.
  std::vector<Msg> msgs = {{"system", "S1"},
                           {"system", "S2"},
                           {"user", "q1"},
                           {"assistant", "<think>r1</think> a1 \n"},
                           {"assistant", "plain"},
                           {"user", "q2"},
                           {"assistant", "<think>r2</think>a2"},
                           {"developer", "d"}};
  // Of " a1 \n" only the trailing whitespace is cut. An answer without reasoning gets an empty
  // think pair, and the developer role keeps its own name.
  EXPECT_EQ(v.render(ChatTemplate::nemotron, msgs, /*think=*/false),
            v.seq({"<|im_start|>", "system\nS1", "<|im_end|>", "\n",
                   "<|im_start|>", "system\nS2", "<|im_end|>", "\n",
                   "<|im_start|>", "user\nq1", "<|im_end|>", "\n",
                   "<|im_start|>", "assistant\n", "<think>", "</think>", " a1", "<|im_end|>", "\n",
                   "<|im_start|>", "assistant\n", "<think>", "</think>", "plain", "<|im_end|>", "\n",
                   "<|im_start|>", "user\nq2", "<|im_end|>", "\n",
                   "<|im_start|>", "assistant\n", "<think>", "r2", "</think>", "a2", "<|im_end|>", "\n",
                   "<|im_start|>", "developer\nd", "<|im_end|>", "\n",
                   "<|im_start|>", "assistant\n", "<think>", "</think>"}));
}

TEST(NemotronTemplate, WithoutSpecialTokensEverythingIsText) {
  Vocab v(std::vector<std::string>{});
  // Here a missing marker is spelled out byte by byte, in contrast to chatml, which puts id 0 in
  // its place.
  std::string text = "<|im_start|>system\n<|im_end|>\n<|im_start|>assistant\n<think></think>";
  EXPECT_EQ(v.render(ChatTemplate::nemotron, {}, /*think=*/false), v.seq({text}));
}

TEST(ChatTemplate, ErrorsAndNativeFormats) {
  Vocab v(kChatmlSpecials);
  std::pmr::monotonic_buffer_resource arena;
  // The byte FF can't occur in UTF-8, so the renderers must report an error and not substitute
  // something for it.
  std::vector<Msg> bad = {{"user", "\xFF"}};
  for (ChatTemplate t : {ChatTemplate::chatml, ChatTemplate::spark, ChatTemplate::nemotron}) {
    auto r = runtime::renderChatTemplate(t, arena, v.tok(), bad, true);
    // The assertion ends the test when a render succeeds, so error() is read only where there is
    // an error.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Err::InvalidUtf8);
  }
  // These templates are refused even for an empty message list, so the error does not depend on
  // the content.
  for (ChatTemplate t : {ChatTemplate::gemma4, ChatTemplate::gemma4_e, ChatTemplate::qwen38}) {
    auto r = runtime::renderChatTemplate(t, arena, v.tok(), {}, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Err::Unsupported);
  }
}

}  // namespace
