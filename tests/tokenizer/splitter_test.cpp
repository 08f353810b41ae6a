#include "tokenizer/splitter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tokenizer::splitter::Pattern;
using tokenizer::splitter::Splitter;
using Pieces = std::vector<std::string>;

Pieces split(Pattern p, std::string_view text) {
  auto it = Splitter::init(p).split(text);
  EXPECT_TRUE(it.has_value()) << "split failed";
  Pieces out;
  if (!it) return out;
  while (auto piece = it->next()) {
    EXPECT_FALSE(piece->empty());
    out.emplace_back(*piece);
  }
  return out;
}

std::string show(const Pieces& ps) {
  std::string s = "[";
  for (const auto& p : ps) {
    s += '"';
    for (unsigned char c : p) {
      if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        s += buf;
      } else {
        s += static_cast<char>(c);
      }
    }
    s += "\" ";
  }
  return s + "]";
}

constexpr Pattern kAll[] = {Pattern::gpt2,   Pattern::qwen2,  Pattern::qwen35,        Pattern::spark,
                            Pattern::llama3, Pattern::tekken, Pattern::nemotron_parse};

const char* name(Pattern p) {
  switch (p) {
    case Pattern::gpt2: return "gpt2";
    case Pattern::qwen2: return "qwen2";
    case Pattern::qwen35: return "qwen35";
    case Pattern::spark: return "spark";
    case Pattern::llama3: return "llama3";
    case Pattern::tekken: return "tekken";
    case Pattern::nemotron_parse: return "nemotron_parse";
  }
  return "?";
}

struct Case {
  std::vector<Pattern> patterns;
  std::string text;
  Pieces want;
};

std::vector<Pattern> all_but(Pattern x) {
  std::vector<Pattern> v;
  for (Pattern p : kAll)
    if (p != x) v.push_back(p);
  return v;
}

TEST(Splitter, EdgeCaseTable) {
  using P = Pattern;
  const std::vector<Pattern> all(std::begin(kAll), std::end(kAll));
  const std::vector<Case> cases = {
      {all, "", {}},
      // Contractions: gpt2 is case-sensitive, the qwen family folds ASCII.
      {{P::gpt2, P::nemotron_parse}, "'S", {"'", "S"}},
      {{P::qwen2, P::qwen35, P::llama3}, "'S", {"'S"}},
      {{P::gpt2, P::qwen2, P::llama3, P::nemotron_parse}, "don't", {"don", "'t"}},
      {{P::qwen2, P::llama3}, "we'LL", {"we", "'LL"}},
      {{P::gpt2}, "we'LL", {"we", "'", "LL"}},
      {{P::qwen2}, "they're", {"they", "'re"}},
      // U+017F (small long s) counts as s only for qwen35.
      {{P::qwen35}, "'\u017Fx", {"'\u017F", "x"}},
      {{P::qwen2, P::llama3}, "'\u017Fx", {"'\u017Fx"}},
      // Digits.
      {{P::gpt2}, " 12345", {" 12345"}},
      {{P::qwen2, P::qwen35, P::tekken, P::spark, P::nemotron_parse}, " 12345", {" ", "1", "2", "3", "4", "5"}},
      {{P::llama3}, " 12345", {" ", "123", "45"}},
      {{P::llama3}, "1234567", {"123", "456", "7"}},
      // Two spaces between words.
      {all, "a  b", {"a", " ", " b"}},
      // A tab before a word.
      {{P::gpt2}, "\tword", {"\t", "word"}},
      {{P::qwen2, P::qwen35, P::llama3}, "\tword", {"\tword"}},
      // Two LF between words.
      {{P::qwen2, P::qwen35, P::llama3, P::tekken}, "a\n\nb", {"a", "\n\n", "b"}},
      {{P::gpt2, P::spark, P::nemotron_parse}, "a\n\nb", {"a", "\n", "\n", "b"}},
      // Two spaces, LF, a space, then a word.
      {all_but(P::nemotron_parse), "  \n word", {"  \n", " word"}},
      {{P::nemotron_parse}, "  \n word", {"  ", "\n", " word"}},
      // Whitespace at the end of the text is taken whole.
      {all, "a  ", {"a", "  "}},
      // Other runs take the CR and LF that follow; tekken also "/".
      {{P::qwen2, P::qwen35, P::llama3}, "!!\r\n\nx", {"!!\r\n\n", "x"}},
      {{P::tekken}, "!\n/x", {"!\n/", "x"}},
      {{P::qwen2}, "!\n/x", {"!\n", "/x"}},
      // Non-ASCII whitespace prefixes a letter run in qwen2, not in gpt2.
      {{P::qwen2}, "a\u3000b", {"a", "\u3000b"}},
      {{P::gpt2}, "a\u3000b", {"a", "\u3000", "b"}},
      // Marks: qwen35 keeps them inside words, qwen2 treats them as other.
      {{P::qwen35}, "\u0928\u092E\u0938\u094D\u0924\u0947", {"\u0928\u092E\u0938\u094D\u0924\u0947"}},
      {{P::qwen2}, "\u0928\u092E\u0938\u094D\u0924\u0947", {"\u0928\u092E\u0938", "\u094D\u0924", "\u0947"}},
      // Tekken case classes.
      {{P::tekken}, "HelloWorld", {"Hello", "World"}},
      {{P::tekken}, "HELLOworld", {"HELLOworld"}},
      {{P::tekken}, "\u00C0B ", {"\u00C0", "B", " "}},
      {{P::tekken}, "it's", {"it", "'s"}},
      // Spark.
      {{P::spark}, ".abc", {".abc"}},
      {{P::spark}, ".\u00E9", {".", "\u00E9"}},
      {{P::qwen2}, ".\u00E9", {".\u00E9"}},
      {{P::spark}, "\u3042\u6F22\u5B57\u30AB", {"\u3042\u6F22\u5B57\u30AB"}},
      {{P::spark}, "a \u6F22\u5B57", {"a", " ", "\u6F22\u5B57"}},
      {{P::spark}, "a, b", {"a", ",", " b"}},
      // nemotron_parse: spaces before LF, each LF, CR as ordinary whitespace.
      {{P::nemotron_parse}, "a  \nb", {"a", "  ", "\n", "b"}},
      {{P::nemotron_parse}, "\n\n", {"\n", "\n"}},
      {{P::nemotron_parse}, "a\r\nb", {"a", "\r", "\n", "b"}},
      // Unmatched stretches: spark leaves control characters to the iterator.
      {{P::spark}, "\x01\x02 ", {"\x01\x02", " "}},
      {{P::spark}, "\x01\x02" "a", {"\x01", "\x02" "a"}},
      {{P::gpt2}, "\x01\x02 ", {"\x01\x02", " "}},
      {{P::gpt2}, "\x01\x02" "a", {"\x01\x02", "a"}},
  };
  for (const Case& c : cases) {
    for (Pattern p : c.patterns) {
      Pieces got = split(p, c.text);
      EXPECT_EQ(got, c.want) << name(p) << " on " << show({c.text}) << ": got " << show(got) << " want "
                             << show(c.want);
    }
  }
}

TEST(Splitter, PiecesCoverTheTextInOrder) {
  const std::string text =
      "Hello, World! It's 2024-06-01.\n\n  def f(x):\r\n\treturn x**2  # \u00E9t\u00E9 \u6F22\u5B57 "
      "\u3042\u3044 \U0001F600\U0001F44D\u200D \u0928\u092E\u0938\u094D\u0924\u0947 \x01\x7F end  ";
  for (Pattern p : kAll) {
    std::string joined;
    for (const auto& piece : split(p, text)) joined += piece;
    EXPECT_EQ(joined, text) << name(p);
  }
}

TEST(Splitter, InvalidUtf8FailsBeforeAnyPiece) {
  const std::string bad[] = {
      "ab\xC3",              // truncated two-byte sequence
      "\x80" "abc",          // stray continuation byte
      "a\xC0\x80",           // overlong NUL
      "\xED\xA0\x80",        // surrogate
      "\xF4\x90\x80\x80",    // above U+10FFFF
      "ok \xE4\xB8 then",    // truncated three-byte sequence in the middle
      "\xFF",
  };
  for (Pattern p : kAll) {
    for (const auto& t : bad) {
      auto it = Splitter::init(p).split(t);
      ASSERT_FALSE(it.has_value()) << name(p) << " " << show({t});
      EXPECT_EQ(it.error(), Err::InvalidUtf8);
    }
  }
}

// The pieces of the GPT-2, Qwen2 and Llama 3 expressions recorded from an independent
// regular-expression engine (tests/tokenizer/make_reference.mjs) over a fixed and a random
// corpus.
TEST(Splitter, MatchesRecordedExpressionPieces) {
  std::ifstream f(ORV_SOURCE_DIR "/tests/tokenizer/data/split.tokref");
  ASSERT_TRUE(f.good());
  auto unhex = [](const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
  };
  std::string line, text;
  Pattern pattern = Pattern::gpt2;
  int checked = 0;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string tag;
    ss >> tag;
    if (tag == "x") {
      std::string p, h;
      ss >> p >> h;
      pattern = p == "gpt2" ? Pattern::gpt2 : p == "qwen2" ? Pattern::qwen2 : Pattern::llama3;
      text = unhex(h);
    } else if (tag == "l") {
      std::vector<std::size_t> want, got;
      for (std::size_t n; ss >> n;) want.push_back(n);
      for (const auto& piece : split(pattern, text)) got.push_back(piece.size());
      EXPECT_EQ(got, want) << name(pattern) << " on " << show({text});
      ++checked;
    }
  }
  EXPECT_GT(checked, 600);
}

}  // namespace
