// ctest-labels: tsan
#include "engine/guided.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace engine::guided;

namespace {

// A refused byte is recorded as a test failure and feeding goes on, so a bad prefix shows up by
// itself. Each byte is passed as one character, so the text must be ASCII: a multi-byte UTF-8
// character would arrive as several wrong ones.
St fed(std::string_view text) {
  St s;
  for (unsigned char ch : text) EXPECT_TRUE(advance(s, ch)) << "refused in " << text;
  return s;
}

struct AcceptCase {
  const char* text;
  bool accepted;   // every character is accepted from the initial state
  bool complete;   // when accepted: the text is one complete value
};

// Each row gets two checks: accepts judges the whole text from a fresh state, then consume and
// complete judge whether the value may end there. "0" is complete because a number may stop at
// that point, while "0." still owes a digit.
TEST(GuidedAutomaton, AcceptanceTable) {
  const AcceptCase cases[] = {
      {"", true, false},
      {"  \t\r\n", true, false},
      {"]", false, false},
      {"[]", true, true},
      {" [ ] ", true, true},
      {"{}", true, true},
      {"{\"a\":1", true, false},
      {"{\"a\":1}", true, true},
      {"{\"a\" : [1, 2.5, -0.0e3, true, false, null, \"x\"]}", true, true},
      {"tru", true, false},
      {"true", true, true},
      {"trux", false, false},
      {"nul", true, false},
      {"01", false, false},
      {"0", true, true},
      {"0.", true, false},
      {"0.5", true, true},
      {"-", true, false},
      {"-a", false, false},
      {"-0", true, true},
      {"1e", true, false},
      {"1e+", true, false},   // a sign alone is no exponent
      {"1e-", true, false},
      {"1e+]", false, false},
      {"[1e+]", false, false},
      {"[1e-,", false, false},
      {"1e+5", true, true},
      {"1E-07", true, true},
      {"1e5", true, true},
      {"1.e5", false, false},
      {"1.5e", true, false},
      {"[1e+5]", true, true},
      {"1,", false, false},    // no comma at depth 0: only the end tokens may follow
      {"1 2", false, false},
      {"\"ab\\n\\u00e9\\\"\"", true, true},
      {"\"\\u00g", false, false},
      {"\"\\x", false, false},
      {"\"a\nb\"", false, false},
      {"\"caf\xc3\xa9\"", true, true},
      {"[1,]", false, false},
      {"{\"a\":1,}", false, false},
      {"{\"a\" 1}", false, false},
      {"{1:2}", false, false},
      {"[}", false, false},
      {"{]", false, false},
      {"[[]]]", false, false},
      {"[\"a\",{\"b\":[null]}]", true, true},
      {"\"x\" ", true, true},
      {"{\"k\\\"\":\"v\"}", true, true},
      {"+1", false, false},
  };
  for (const auto& c : cases) {
    const St init;
    EXPECT_EQ(accepts(init, c.text), c.accepted) << "'" << c.text << "'";
    // consume skips refused characters, so after a refused text the final state would describe
    // some other text.
    if (!c.accepted) continue;
    St s;
    consume(s, c.text);
    EXPECT_EQ(complete(s), c.complete) << "'" << c.text << "'";
  }
}

TEST(GuidedAutomaton, StatesAlongTheWay) {
  St s = fed("{\"a\":1");
  EXPECT_EQ(s.mode, IN_NUMBER);
  EXPECT_EQ(s.num_state, NUM_INT);
  EXPECT_EQ(s.depth, 1);
  EXPECT_FALSE(complete(s));
  // One brace does two jobs: it ends the number and closes the object, so the mode goes from
  // IN_NUMBER straight to AFTER_VALUE.
  ASSERT_TRUE(advance(s, U'}'));
  EXPECT_EQ(s.mode, AFTER_VALUE);
  EXPECT_TRUE(complete(s));

  s = fed("tru");
  EXPECT_EQ(s.mode, IN_LITERAL);
  // lit_expected holds the rest of the literal still to come, here the last letter of "true".
  EXPECT_EQ(s.lit_expected, "e");

  // An exponent sign waits for its digit and does not end the number on a terminator.
  s = fed("[1e+");
  EXPECT_EQ(s.mode, IN_NUMBER);
  EXPECT_EQ(s.num_state, NUM_EXP_DIGIT);
  EXPECT_FALSE(advance(s, U']'));
  EXPECT_FALSE(advance(s, U','));
  // The digit is accepted only if both refusals above left the state waiting for it. It moves
  // num_state to NUM_EXP, from where the bracket may end the number.
  ASSERT_TRUE(advance(s, U'3'));
  EXPECT_EQ(s.num_state, NUM_EXP);
  ASSERT_TRUE(advance(s, U']'));
  EXPECT_TRUE(complete(s));
}

TEST(GuidedAutomaton, RefusalLeavesTheStateUnchanged) {
  // Characters that end a number, or that leave an array's start, are refused without
  // moving the state.
  for (const char* prefix : {"12", "[", "[0.5", "1e7"}) {
    St s = fed(prefix);
    const St before = s;
    EXPECT_FALSE(advance(s, U'x')) << prefix;
    EXPECT_EQ(s.mode, before.mode) << prefix;
    EXPECT_EQ(s.num_state, before.num_state) << prefix;
    EXPECT_EQ(s.depth, before.depth) << prefix;
  }
}

TEST(GuidedAutomaton, NestingLimit) {
  St s;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(advance(s, U'[')) << i;
  EXPECT_EQ(s.depth, 256);
  // The 256 open arrays are the deepest nesting allowed, and the limit holds for both kinds of
  // bracket. A refused opening must not count, since exactly 256 closings then have to complete
  // the value.
  EXPECT_FALSE(advance(s, U'['));
  EXPECT_FALSE(advance(s, U'{'));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(advance(s, U']')) << i;
  EXPECT_TRUE(complete(s));
}

TEST(GuidedAutomaton, Utf8Handling) {
  const St init;
  // None of these strings is closed, because accepts asks only whether each character may come
  // next. The overlong bytes spell U+002F in two bytes, the surrogate is U+D800, and the last
  // refused sequence is U+110000, one past the end of Unicode.
  EXPECT_FALSE(accepts(init, "\"\xc3"));          // truncated
  EXPECT_FALSE(accepts(init, "\"\xc0\xaf"));      // overlong
  EXPECT_FALSE(accepts(init, "\"\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(accepts(init, "\"\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_TRUE(accepts(init, "\"\xf0\x9f\x98\x80"));
  // consume ignores invalid text as a whole and single refusals inside valid text.
  St s;
  // The bracket alone would be fine, but the invalid byte spoils the whole text, so not even the
  // bracket is taken and the mode stays VALUE.
  consume(s, "[\xff");
  EXPECT_EQ(s.mode, VALUE);
  // This text is valid UTF-8, so only the x is dropped: the bracket opens an array and the 1
  // starts a number in it.
  consume(s, "[x1");
  EXPECT_EQ(s.mode, IN_NUMBER);
  EXPECT_EQ(s.depth, 1);
}

TEST(GuidedMask, StringTables) {
  // The id of a token is its index here, and the expectations below refer to tokens by that id.
  const std::vector<std::string> pieces = {"abc", "a\",", "a\nb", "", "\\", "\\u00", "\"", "\xff",
                                           "x\"]}"};
  auto m = JsonMask::init(std::span<const std::string>(pieces));
  ASSERT_TRUE(m.has_value());
  const auto& mask = **m;
  EXPECT_TRUE(mask.string_fast_allow[0]);   // three plain letters
  EXPECT_FALSE(mask.string_fast_allow[1]);  // closes the string
  EXPECT_FALSE(mask.string_fast_allow[2]);  // raw line feed
  EXPECT_FALSE(mask.string_fast_allow[3]);  // empty
  EXPECT_TRUE(mask.string_fast_allow[4]);   // ends inside an escape
  EXPECT_TRUE(mask.string_fast_allow[5]);
  EXPECT_FALSE(mask.string_fast_allow[7]);
  // These tokens contain a quote that closes the string, so whether they fit depends on what
  // encloses it. Ids 2, 3 and 7 are in neither table and are refused in a string.
  EXPECT_EQ(mask.string_check_ids, (std::vector<std::uint32_t>{1, 6, 8}));

  struct Row {
    const char* prefix;
    std::vector<bool> allowed;  // by id
  };
  // The enclosing value decides the tokens that close the string. Id 1 needs a place where a comma
  // may follow, and id 8 closes an array and then an object, so it fits only the last row.
  const Row rows[] = {
      {"[\"q", {true, true, false, false, true, true, true, false, false}},
      {"{\"k\":\"q", {true, true, false, false, true, true, true, false, false}},
      {"\"q", {true, false, false, false, true, true, true, false, false}},  // depth 0: no comma
      {"{\"k", {true, false, false, false, true, true, true, false, false}},  // key: colon next
      {"{\"k\":[\"q", {true, true, false, false, true, true, true, false, true}},
  };
  for (const auto& r : rows) {
    const St s = fed(r.prefix);
    ASSERT_EQ(s.mode, IN_STRING);
    // The logits start finite, so an infinite one afterwards means that the mask refused that id.
    std::vector<float> logits(pieces.size(), 1.0f);
    mask.mask(s, logits);
    for (std::size_t id = 0; id < pieces.size(); ++id)
      EXPECT_EQ(!std::isinf(logits[id]), r.allowed[id]) << r.prefix << " id " << id;
  }
}

// Outside strings the trie walk must allow exactly the tokens the automaton accepts; inside
// strings the tables must give the same answer. Checked against a one-by-one scan over
// states reached by random valid prefixes.
TEST(GuidedMask, MatchesOneByOneCheck) {
  // Some pieces stop or start in the middle of a value, such as "tr" and "ue", and some cross
  // several nesting levels, such as "],{". The cut-off UTF-8 sequence and the empty piece must
  // never be allowed.
  const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ",", ":", "\"", " ", "\n", "0", "1", "12", "-", ".", "e", "E", "+",
      "true", "tr", "ue", "fal", "se", "null", "n", "\"a\"", "\":", "\",", "\"}", "\"]", "a",
      "bc", " \"", "\\", "\\n", "\\u", "00", "e9", "1e", "e+", "5]", "],", "},", "[{", "{\"",
      "\t\r", "é", "\xe2\x82", "", "x\"", "0.", ".5", "-1", "1,", "]}", "],{", "}],[", "],[{\""};
  auto m = JsonMask::init(std::span<const std::string>(pieces));
  ASSERT_TRUE(m.has_value());
  // A fixed seed with plain modulo picks, instead of a library distribution, gives the same walks
  // with every standard library.
  std::mt19937 gen(7);
  int states = 0;
  for (int trial = 0; trial < 300; ++trial) {
    St s;
    for (int step = 0; step < 25; ++step) {
      std::vector<float> logits(pieces.size() + 2, 0.5f);  // two ids beyond the pieces
      (*m)->mask(s, logits);
      ++states;
      std::vector<std::size_t> ok;
      for (std::size_t id = 0; id < logits.size(); ++id) {
        // The size test must come first because it guards the index. The empty piece needs its own
        // test, since accepts is true for empty text, yet such a token must be masked.
        const bool expect =
            id < pieces.size() && !pieces[id].empty() && accepts(s, pieces[id]);
        ASSERT_EQ(!std::isinf(logits[id]), expect) << "id " << id << " mode " << int(s.mode);
        if (expect) ok.push_back(id);
      }
      // No token fits this state, so the walk stops early. The count after the loops makes sure
      // that enough of the 7500 possible states were still visited.
      if (ok.empty()) break;
      consume(s, pieces[ok[gen() % ok.size()]]);
    }
  }
  EXPECT_GT(states, 1000);
}

// One mask serves every sequence of a model at once.
TEST(GuidedMask, SharedByConcurrentSequences) {
  std::vector<std::string> pieces;
  for (const char* p : {"{", "}", "[", "]", ",", ":", "\"", " ", "1", "true", "ab", "\",", "x\"]"})
    pieces.emplace_back(p);
  auto m = JsonMask::init(std::span<const std::string>(pieces));
  ASSERT_TRUE(m.has_value());
  const JsonMask& mask = **m;
  const char* prefixes[] = {"", "[\"a", "{\"k\":", "[1"};
  // The expected masks are computed before any thread starts, so the threads only read them.
  std::vector<std::vector<float>> want;
  for (const char* p : prefixes) {
    std::vector<float> logits(pieces.size(), 0.0f);
    mask.mask(fed(p), logits);
    want.push_back(logits);
  }
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Threads share the mask, prefixes and expected results for reading. Each has its own state
    // and logits and writes only its own counter, so the test adds no data race.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Adding t shifts the order, so in the same round the four threads work on four different
        // prefixes.
        const std::size_t k = static_cast<std::size_t>(round + t) % 4;
        St s;
        consume(s, prefixes[k]);
        std::vector<float> logits(pieces.size(), 0.0f);
        mask.mask(s, logits);
        if (logits != want[k]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
