/*
 * Exercises PieceAssembler, which takes token ids one by one, turns them into text, splits
 * reasoning from answer, cuts at stop strings and streams whole characters to a sink. A table of
 * cases feeds ids to emit until it returns false, calls finish, and then compares the collected
 * texts, the delivered pieces, the count and the flags. The sink and the think settings are put in
 * place before the first emit. Separate tests cover the flush at the end, a sink without a
 * reasoning callback, the UTF-8 helpers and a real byte-level tokenizer.
 */
#include "runtime/core/assembler.h"

#include "support/byte_vocab.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory_resource>
#include <string>
#include <vector>

namespace {

using runtime::PieceAssembler;
using runtime::PieceDecoder;
using runtime::StreamSink;

// Must stay clear of the ids used for ordinary pieces: the table numbers those from 100, and the
// smaller tests use 0 and 1.
constexpr std::uint32_t kThinkClose = 13;
constexpr const char* kClose = "<close>";  // stands for the think-close id in the tables

// Token i of the case decodes to the i-th byte string.
struct FakeVocab {
  std::vector<std::string> pieces;
  // Static with a context pointer, because PieceDecoder is given a plain function and the object
  // to call it with. An id past the end decodes to an empty string.
  static std::string bytes(const void* ctx, std::uint32_t id) {
    auto* v = static_cast<const FakeVocab*>(ctx);
    return id < v->pieces.size() ? v->pieces[id] : std::string();
  }
};

// Both callbacks append to one list, so the order between reasoning and answer pieces is checked
// as well.
struct Recorder {
  std::vector<std::string> got;  // "t:" answer, "r:" reasoning
  std::size_t refuse_from = 0;   // 1-based: this and later pieces are refused; 0 never
  bool take(std::string tag, std::string_view p) {
    // The piece is stored before the verdict, so a refused one shows up in the list too. With
    // refuse_from = 2 the first call returns true and the second false.
    got.push_back(tag + std::string(p));
    return refuse_from == 0 || got.size() < refuse_from;
  }
  static bool onToken(void* c, std::string_view p) { return static_cast<Recorder*>(c)->take("t:", p); }
  static bool onReasoning(void* c, std::string_view p) { return static_cast<Recorder*>(c)->take("r:", p); }
};

struct Case {
  const char* name;
  std::vector<std::string_view> stops;
  std::vector<std::string> tokens;  // emitted in order; kClose is the think-close id
  bool think = false;               // think_close set and reasoning at the start
  std::size_t refuse_from = 0;
  bool cancel = true;
  // Expected:
  std::string sb;
  std::string rsb;
  std::vector<std::string> delivered;
  // The think-close token and tokens whose text is held back or dropped count as well. The token
  // that completes a stop string counts only if it leaves some text before the cut: "Hello World"
  // cut at "World" gives 1, "Hi there" cut at "Hi" gives 0.
  std::size_t gen_count;
  bool stopped;
  // False after a stop string and also after a refused piece with cancel set; stopped tells the
  // two apart.
  bool last_emit;
  // Zero fits the stop cases only because their stop string is completed by the last token. A case
  // that ends earlier has to give the number.
  std::size_t emitted;  // how many tokens are fed before the loop would stop (all if 0)
};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Stops are tried in list order, not by position: "World" cuts "Hello World" at 6 although "lo"
// occurs at 3. Text already delivered is not taken back, so "E" remains when "ND" completes "END".
// In the UTF-16 case the emoji takes two units but four bytes, so the cut at unit 3 must become
// byte 5. After reasoning, leading blanks are dropped until the first visible text; the later "
// y" keeps its spaces.
std::vector<Case> cases() {
  return {
      {"first listed stop wins", {"World", "lo"}, {"Hello World"}, false, 0, true,
       "Hello ", "", {"t:Hello "}, 1, true, false, 0},
      {"match begun in an earlier piece cuts nothing", {"END"}, {"A", "E", "ND"}, false, 0, true,
       "AE", "", {"t:A", "t:E"}, 2, true, false, 0},
      {"two newlines", {"\n\n"}, {"Hello", "\n\nWorld"}, false, 0, true,
       "Hello", "", {"t:Hello"}, 1, true, false, 0},
      {"stop spanning pieces", {"lo W"}, {"Hel", "lo World"}, false, 0, true,
       "Hel", "", {"t:Hel"}, 1, true, false, 0},
      {"empty stop strings are ignored", {"", ""}, {"a", "", "b"}, false, 0, true,
       "ab", "", {"t:a", "t:", "t:b"}, 3, false, true, 0},
      {"stop at the very start", {"Hi"}, {"Hi there"}, false, 0, true,
       "", "", {}, 0, true, false, 0},
      {"cut counts UTF-16 units", {"X"}, {"\xF0\x9F\x98\x80" "aXb"}, false, 0, true,
       "\xF0\x9F\x98\x80" "a", "", {"t:\xF0\x9F\x98\x80" "a"}, 1, true, false, 0},
      {"reasoning then answer", {}, {"a", "b", kClose, "  c"}, true, 0, true,
       "c", "ab", {"r:a", "r:b", "t:c"}, 4, false, true, 0},
      {"blank piece after reasoning is dropped", {}, {"r", kClose, "   ", "x", "  y"}, true, 0, true,
       "x  y", "r", {"r:r", "t:x", "t:  y"}, 5, false, true, 0},
      {"stops are not looked for in reasoning", {"b"}, {"abc", kClose, "ok"}, true, 0, true,
       "ok", "abc", {"r:abc", "t:ok"}, 3, false, true, 0},
      {"refused piece stops the loop", {}, {"a", "b", "c"}, false, 2, true,
       "ab", "", {"t:a", "t:b"}, 2, false, false, 2},
      {"refused piece with continue after disconnect", {}, {"a", "b", "c"}, false, 2, false,
       "abc", "", {"t:a", "t:b"}, 3, false, true, 0},
      // A character split over tokens reaches the text and the stream whole.
      {"two-byte character split", {}, {"caf\xC3", "\xA9!"}, false, 0, true,
       "caf\xC3\xA9!", "", {"t:caf", "t:\xC3\xA9!"}, 2, false, true, 0},
      {"four-byte character in three tokens", {}, {"\xF0", "\x9F\x98", "\x80"}, false, 0, true,
       "\xF0\x9F\x98\x80", "", {"t:\xF0\x9F\x98\x80"}, 3, false, true, 0},
      {"split character in reasoning", {}, {"\xE2\x82", "\xAC", kClose, "x"}, true, 0, true,
       "x", "\xE2\x82\xAC", {"r:\xE2\x82\xAC", "t:x"}, 4, false, true, 0},
      {"broken sequence becomes U+FFFD", {}, {"a\xC3", "b", "\xFF"}, false, 0, true,
       "a" + R + "b" + R, "", {"t:a", "t:" + R + "b", "t:" + R}, 3, false, true, 0},
      {"stop string over a split character", {"\xC3\xA9!"}, {"a", "\xC3", "\xA9!z"}, false, 0, true,
       "a", "", {"t:a"}, 2, true, false, 0},
  };
}

class PieceAssemblerTable : public ::testing::TestWithParam<Case> {};

TEST_P(PieceAssemblerTable, Emits) {
  const Case& c = GetParam();
  FakeVocab vocab;
  std::vector<std::uint32_t> ids;
  for (const std::string& t : c.tokens) {
    if (t == kClose) {
      ids.push_back(kThinkClose);
      continue;
    }
    vocab.pieces.resize(std::max<std::size_t>(vocab.pieces.size(), 100));
    // The id follows the token's position, and a think-close takes up a position too: "a", "b",
    // close, "  c" become 100, 101, 13, 103. Ids therefore only grow, and the resize below never
    // cuts off an earlier piece.
    std::uint32_t id = 100 + static_cast<std::uint32_t>(ids.size());
    vocab.pieces.resize(id + 1);
    vocab.pieces[id] = t;
    ids.push_back(id);
  }
  std::pmr::monotonic_buffer_resource arena;
  // The decoder keeps a pointer to vocab, and the assembler works in the arena, so both are
  // declared first and outlive it.
  PieceAssembler pa(arena, PieceDecoder{&vocab, &FakeVocab::bytes}, c.stops);
  Recorder rec;
  rec.refuse_from = c.refuse_from;
  pa.downstream = StreamSink{&rec, &Recorder::onToken, &Recorder::onReasoning};
  pa.cancel_on_disconnect = c.cancel;
  if (c.think) {
    pa.think_close = kThinkClose;
    pa.reasoning = true;
  }
  bool last = true;
  std::size_t fed = 0;
  for (std::uint32_t id : ids) {
    last = runtime::PieceAssembler::emit(&pa, id);
    ++fed;
    if (!last) break;
  }
  // Called after a stop as well, where it must add nothing to the text or the stream.
  pa.finish();
  EXPECT_EQ(fed, c.emitted ? c.emitted : ids.size()) << "the loop stops at the first false";
  EXPECT_EQ(std::string_view(pa.sb), c.sb);
  EXPECT_EQ(std::string_view(pa.rsb), c.rsb);
  EXPECT_EQ(rec.got, c.delivered);
  EXPECT_EQ(pa.gen_count, c.gen_count);
  EXPECT_EQ(pa.stopped, c.stopped);
  EXPECT_EQ(last, c.last_emit);
  EXPECT_FALSE(pa.oom);
}

INSTANTIATE_TEST_SUITE_P(Cases, PieceAssemblerTable, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string n;
  // gtest accepts only letters, digits and underscores in these names, so "U+FFFD" becomes
  // "U_FFFD". Case names must still differ after this. The cast is needed because isalnum is
  // undefined for negative values.
  for (const char* p = info.param.name; *p; ++p) n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  return n;
});

TEST(PieceAssembler, UnfinishedCharacterIsFlushedWhenTheStreamEnds) {
  FakeVocab vocab{{"ok", "\xE2\x82"}};
  std::pmr::monotonic_buffer_resource arena;
  PieceAssembler pa(arena, PieceDecoder{&vocab, &FakeVocab::bytes}, {});
  Recorder rec;
  pa.downstream = StreamSink{&rec, &Recorder::onToken, nullptr};
  EXPECT_TRUE(PieceAssembler::emit(&pa, 0));
  // A token that yields no complete character still returns true, since the next one may finish
  // it.
  EXPECT_TRUE(PieceAssembler::emit(&pa, 1));
  EXPECT_EQ(std::string_view(pa.sb), "ok");
  EXPECT_EQ(pa.pendingBytes(), "\xE2\x82");
  pa.finish();
  // The two leftover bytes become a single U+FFFD, which is streamed like any other piece. The
  // count stays at 2 because both tokens were counted when they were emitted.
  EXPECT_EQ(std::string_view(pa.sb), "ok" + R);
  EXPECT_EQ(rec.got, (std::vector<std::string>{"t:ok", "t:" + R}));
  EXPECT_EQ(pa.gen_count, 2u);
  EXPECT_TRUE(pa.pendingBytes().empty());
}

TEST(PieceAssembler, ReasoningWithoutReasoningCallbackIsKeptButNotStreamed) {
  FakeVocab vocab{{"think", "answer"}};
  std::pmr::monotonic_buffer_resource arena;
  PieceAssembler pa(arena, PieceDecoder{&vocab, &FakeVocab::bytes}, {});
  Recorder rec;
  // The null reasoning callback must neither be called nor make emit return false, and the
  // reasoning must not slip into the answer callback instead.
  pa.downstream = StreamSink{&rec, &Recorder::onToken, nullptr};
  pa.think_close = kThinkClose;
  pa.reasoning = true;
  EXPECT_TRUE(PieceAssembler::emit(&pa, 0));
  EXPECT_TRUE(PieceAssembler::emit(&pa, kThinkClose));
  EXPECT_TRUE(PieceAssembler::emit(&pa, 1));
  EXPECT_EQ(std::string_view(pa.rsb), "think");
  EXPECT_EQ(rec.got, (std::vector<std::string>{"t:answer"}));
}

TEST(PieceText, Helpers) {
  using namespace runtime::piece_text;
  // The result is how many bytes at the end could still grow into a character: C3 waits for one
  // more byte, and F0 9F 98 are three of four.
  EXPECT_EQ(incompleteTail("ab\xC3"), 1u);
  EXPECT_EQ(incompleteTail("\xF0\x9F\x98"), 3u);
  EXPECT_EQ(incompleteTail("\xC3\xA9"), 0u);
  EXPECT_EQ(incompleteTail("\xED\xA0"), 0u);  // would be a surrogate: broken, not pending
  // C0 can't start a valid character, and continuation bytes without a lead byte can't be
  // completed, so holding either back would wait for nothing.
  EXPECT_EQ(incompleteTail("\xC0"), 0u);
  EXPECT_EQ(incompleteTail("\x80\x80\x80"), 0u);
  EXPECT_FALSE(toUtf16("\xC3").has_value());
}

}  // namespace

namespace {

TEST(PieceAssembler, SplitCharacterThroughTheTokenizer) {
  // Tokens that end and begin inside characters, decoded by a real byte-level tokenizer.
  testsupport::ByteVocab v({"caf\xC3", "\xA9 na\xC3", "\xAF" "ve \xF0\x9F", "\x8D\x95"});
  std::pmr::monotonic_buffer_resource arena;
  // The stop string begins in the third token and ends in the fourth, with its emoji split between
  // them.
  PieceAssembler pa(arena, PieceDecoder::of(v.tok()), {"ve \xF0\x9F\x8D\x95"});
  Recorder rec;
  pa.downstream = StreamSink{&rec, &Recorder::onToken, nullptr};
  // Delivers "caf" and holds back C3, which the next token turns into a whole character.
  EXPECT_TRUE(PieceAssembler::emit(&pa, v.id("caf\xC3")));
  EXPECT_TRUE(PieceAssembler::emit(&pa, v.id("\xA9 na\xC3")));
  EXPECT_TRUE(PieceAssembler::emit(&pa, v.id("\xAF" "ve \xF0\x9F")));
  // Whole characters only, no U+FFFD; the first half of the emoji is held back.
  EXPECT_EQ(std::string_view(pa.sb), "caf\xC3\xA9 na\xC3\xAFve ");
  EXPECT_EQ(pa.pendingBytes(), "\xF0\x9F");
  // The held-back half, once completed, finishes the stop string begun earlier.
  EXPECT_FALSE(PieceAssembler::emit(&pa, v.id("\x8D\x95")));
  pa.finish();
  EXPECT_TRUE(pa.stopped);
  // "ve " belongs to the stop string but was streamed before the match was complete, so it stays;
  // only the emoji is left out.
  EXPECT_EQ(std::string_view(pa.sb), "caf\xC3\xA9 na\xC3\xAFve ");
  EXPECT_EQ(rec.got, (std::vector<std::string>{"t:caf", "t:\xC3\xA9 na", "t:\xC3\xAFve "}));
  // The fourth token added no text before the stop, so it is not counted.
  EXPECT_EQ(pa.gen_count, 3u);
}

}  // namespace
