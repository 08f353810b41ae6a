// ctest-labels: tsan
#include "tokenizer/mod.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "tokenizer/meta_fixture.h"

namespace {

using tokenizer::mod::Kind;
using tokenizer::mod::Tokenizer;
using tokenizer::splitter::Pattern;
using tokfix::Meta;
using Ids = std::vector<std::uint32_t>;

constexpr std::string_view kModel = "tokenizer.ggml.model";
constexpr std::string_view kPre = "tokenizer.ggml.pre";
constexpr std::string_view kTokens = "tokenizer.ggml.tokens";
constexpr std::string_view kTypes = "tokenizer.ggml.token_type";
constexpr std::string_view kMerges = "tokenizer.ggml.merges";

// A byte-level vocabulary: the 256 byte tokens (ids 0-255), then the extra tokens in order.
struct ByteLevelVocab {
  // Index equals byte value, so tests write 'a' for the id of that byte's token and replace single
  // entries by index. The first added token gets id 256.
  std::vector<std::string> tokens = tokfix::byte_tokens();
  std::vector<std::string> merges;
  std::vector<std::int32_t> types;

  // Returns the new token's id. The type list stays empty until a type other than 1 appears; the
  // resize then gives all earlier tokens type 1. Tokens added afterwards with type 1 do not extend
  // it, so the list may end up shorter than the token list.
  std::uint32_t add(std::string s, std::int32_t type = 1) {
    tokens.push_back(std::move(s));
    if (type != 1) {
      types.resize(tokens.size(), 1);
      types.back() = type;
    }
    return static_cast<std::uint32_t>(tokens.size() - 1);
  }
  // An empty pre leaves the key out entirely instead of storing an empty string. The merges key is
  // written even when the list is empty, because its absence is an error of its own.
  void fill(Meta& m, std::string_view pre) const {
    m.str(kModel, "gpt2");
    if (!pre.empty()) m.str(kPre, pre);
    m.strs(kTokens, tokens);
    if (!types.empty()) m.i32s(kTypes, types);
    m.strs(kMerges, merges);
  }
  // The Meta, and with it every string the metadata views point to, is destroyed on return, so the
  // callers rely on the tokenizer not referring back to it. A failure throws, since gtest's fatal
  // assertions work only in functions returning void.
  Tokenizer build(std::string_view pre = "") const {
    Meta m;
    fill(m, pre);
    auto t = Tokenizer::from_gguf(m.gguf());
    if (!t) throw std::runtime_error(std::string("from_gguf: ").append(errName(t.error())));
    return std::move(*t);
  }
};

// A refused text is reported here and turned into an empty list, so the calling test carries on.
// The message is evaluated only when the expectation fails, which is the only time r holds an
// error.
Ids encode(const Tokenizer& t, std::string_view text) {
  auto r = t.encode(text);
  EXPECT_TRUE(r.has_value()) << errName(r.error());
  return r ? *r : Ids{};
}

// ---------------------------------------------------------------------------
// Construction errors and their log lines.
// ---------------------------------------------------------------------------

TEST(TokenizerFromGguf, ErrorTable) {
  // Shared starting point of most cases: a vocabulary that builds as it stands. Cases that need a
  // change edit their own copy, so no case affects a later one.
  ByteLevelVocab base;
  base.add("ab");
  base.merges = {"a b"};
  auto missing_single = [] {
    ByteLevelVocab v;
    // Takes the token for byte 0x41 away while keeping the list length and all other ids. The
    // replacement text is unique, so the case cannot fail as a duplicate instead.
    v.tokens['A'] = "[[not A]]";
    return v;
  }();

  // One faulty metadata set with the error it must give. The log is compared in full, so an empty
  // string demands that nothing was written to stderr.
  struct Case {
    const char* name;
    std::function<void(Meta&)> fill;
    Err want;
    std::string log;
  };
  // The cases also pin the order of checks and the logging: a bad pre key is reported even when
  // the tokens are missing too. For gpt2 an absent key is logged while a key of the wrong type
  // fails silently; for gemma4 absent tokens or merges are silent as well.
  const std::vector<Case> cases = {
      {"model key missing", [&](Meta& m) { m.strs(kTokens, base.tokens).strs(kMerges, base.merges); },
       Err::MissingMetadata, "error: GGUF metadata key missing: tokenizer.ggml.model\n"},
      {"model key not a string", [&](Meta& m) { m.u32(kModel, 2); }, Err::MissingMetadata, ""},
      {"model llama", [&](Meta& m) { m.str(kModel, "llama").strs(kTokens, base.tokens); },
       Err::UnsupportedTokenizerModel,
       "error: Unsupported GGUF tokenizer model 'llama' (supported: gpt2, gemma4; llama SentencePiece not ported)\n"},
      {"pre spelled with capital Q", [&](Meta& m) { base.fill(m, "Qwen2"); }, Err::UnsupportedPreTokenizer,
       "error: Unsupported GGUF pre-tokenizer key 'Qwen2' for model 'gpt2'\n"},
      {"unsupported pre with tokens missing", [&](Meta& m) { m.str(kModel, "gpt2").str(kPre, "bogus"); },
       Err::UnsupportedPreTokenizer, "error: Unsupported GGUF pre-tokenizer key 'bogus' for model 'gpt2'\n"},
      {"tokens missing", [&](Meta& m) { m.str(kModel, "gpt2").strs(kMerges, base.merges); }, Err::MissingMetadata,
       "error: GGUF metadata key missing: tokenizer.ggml.tokens\n"},
      {"tokens of another type",
       [&](Meta& m) { m.str(kModel, "gpt2").i32s(kTokens, {1, 2}).strs(kMerges, base.merges); },
       Err::MissingMetadata, ""},
      {"merges missing", [&](Meta& m) { m.str(kModel, "gpt2").strs(kTokens, base.tokens); }, Err::MissingMetadata,
       "error: GGUF metadata key missing: tokenizer.ggml.merges\n"},
      {"merges of another type",
       [&](Meta& m) { m.str(kModel, "gpt2").strs(kTokens, base.tokens).str(kMerges, "a b"); },
       Err::MissingMetadata, ""},
      {"gemma4 tokens missing", [&](Meta& m) { m.str(kModel, "gemma4").strs(kMerges, {}); }, Err::MissingMetadata,
       ""},
      {"gemma4 merges missing", [&](Meta& m) { m.str(kModel, "gemma4").strs(kTokens, {"a"}); },
       Err::MissingMetadata, ""},
      {"duplicate token",
       [&](Meta& m) {
         // The base already holds "ab" as id 256, so this second one clashes as id 257.
         ByteLevelVocab v = base;
         v.add("ab");
         v.fill(m, "");
       },
       Err::DuplicateToken, ""},
      {"duplicate after canonicalisation (raw LF and its surface)",
       [&](Meta& m) {
         // Token 10 is already the surface form of LF. The raw character differs from it as a
         // string and collides only once it is converted to that surface.
         ByteLevelVocab v = base;
         v.add("\n");
         v.fill(m, "");
       },
       Err::DuplicateToken, ""},
      {"gemma4 duplicate token", [&](Meta& m) { m.str(kModel, "gemma4").strs(kTokens, {"a", "a"}).strs(kMerges, {}); },
       Err::DuplicateToken, ""},
      {"merged token not found",
       [&](Meta& m) {
         // Both halves exist as byte tokens but "xy" does not, which is an error. A line whose
         // halves are themselves unknown is merely skipped, as MergeLinesRanksAndSurfaces shows.
         ByteLevelVocab v = base;
         v.merges.push_back("x y");
         v.fill(m, "");
       },
       Err::MergedTokenNotFound, ""},
      {"duplicate merge pair",
       [&](Meta& m) {
         // Repeats the only merge of the base. Gemma4 differs here: it accepts a repeated pair and
         // keeps the first rank.
         ByteLevelVocab v = base;
         v.merges.push_back("a b");
         v.fill(m, "");
       },
       Err::DuplicateMergePair, ""},
      {"missing single-byte token for 0x41", [&](Meta& m) { missing_single.fill(m, ""); }, Err::MissingSingletonByte,
       ""},
  };
  for (const Case& c : cases) {
    Meta m;
    c.fill(m);
    // The capture surrounds construction only and is closed before the first assertion, so a
    // failing ASSERT cannot leave stderr redirected.
    testing::internal::CaptureStderr();
    auto t = Tokenizer::from_gguf(m.gguf());
    std::string log = testing::internal::GetCapturedStderr();
    // Has to be fatal: reading the error of a result that holds a value is undefined.
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_EQ(t.error(), c.want) << c.name << ": got " << errName(t.error());
    EXPECT_EQ(log, c.log) << c.name;
  }
}

TEST(TokenizerFromGguf, ModelWithoutByteLevelStringsIsRejectedByTheBpeBuilder) {
  // Built from the vocabulary directly, because from_gguf first rewrites raw strings to their
  // surfaces, as the LF token in TypesVocabularyAndOptionalBytes shows. The plain space in "a b"
  // is not a character of the byte-level alphabet, so the model builder has to refuse it.
  tokenizer::vocab::Arena arena;
  auto v = tokenizer::vocab::Vocabulary::from_tokens({"a b"}, {});
  ASSERT_TRUE(v.has_value());
  auto m = tokenizer::model::TiktokenModel::from_vocab_and_merge_specs(arena, *v, {}, false);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), Err::InvalidByteLevelToken);
}

TEST(TokenizerFromGguf, PreTokenizerTable) {
  // What each pre key must switch on: the split pattern, whether whole vocabulary words bypass the
  // merges, and whether a special-token table exists.
  struct Row {
    const char* pre;  // "" = key absent
    Pattern pattern;
    bool ignore_merges;
    bool specials;
  } rows[] = {
      {"", Pattern::qwen2, false, false},          {"gpt-2", Pattern::gpt2, false, false},
      {"gpt2", Pattern::gpt2, false, false},       {"qwen2", Pattern::qwen2, false, false},
      {"qwen35", Pattern::qwen35, false, false},   {"spark2_5", Pattern::spark, false, false},
      {"llama3", Pattern::llama3, true, false},    {"llama-v3", Pattern::llama3, true, false},
      {"llama-bpe", Pattern::llama3, true, false}, {"pixtral", Pattern::llama3, true, false},
      {"falcon3", Pattern::llama3, true, false},   {"tekken", Pattern::tekken, false, false},
      {"nemotron-parse", Pattern::nemotron_parse, false, true},
  };
  // The same vocabulary serves every row, so differences come from the key alone. It has no
  // special tokens, hence the last row expects a table even when there is nothing to put in it.
  ByteLevelVocab v;
  for (const auto& r : rows) {
    Tokenizer t = v.build(r.pre);
    EXPECT_EQ(t.kind, Kind::gpt2);
    EXPECT_EQ(t.splitter.pattern, r.pattern) << r.pre;
    EXPECT_EQ(t.model.ignore_merges, r.ignore_merges) << r.pre;
    EXPECT_EQ(t.specials.has_value(), r.specials) << r.pre;
    // The map of the whole vocabulary is filled only for the patterns that ignore merges and must
    // stay empty for the others.
    EXPECT_EQ(t.model.vocab_all.empty(), !r.ignore_merges) << r.pre;
  }
  // A pre value of another type counts as absent.
  Meta m;
  // Unlike the model key, where a wrong type is an error, this falls back to the default pattern.
  m.str(kModel, "gpt2").u32(kPre, 7).strs(kTokens, v.tokens).strs(kMerges, {});
  auto t = Tokenizer::from_gguf(m.gguf());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->splitter.pattern, Pattern::qwen2);
}

TEST(TokenizerFromGguf, MergeLinesRanksAndSurfaces) {
  ByteLevelVocab v;
  const std::uint32_t ab = v.add("ab");
  // C4 A0 is the surface of a space. The literal is split because "c" is a hex digit and would
  // otherwise be read as part of the escape.
  const std::uint32_t b_sp_c = v.add("b\xC4\xA0" "c");    // "b c" as a surface
  const std::uint32_t a_b_sp_c = v.add("ab\xC4\xA0" "c");
  v.merges = {
      "ab",     // no space: skipped, consumes no rank
      "qq zz",  // halves not in the vocabulary: skipped
      "a b",    // rank 0
      "a b c",  // left "a", right "b c" (the second space stays in the right part): rank 1
  };
  Tokenizer t = v.build();
  auto pair = t.model.get_pair('a', 'b');
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(tokenizer::model::rank_of(*pair), 0u);
  EXPECT_EQ(tokenizer::model::merged_id_of(*pair), ab);
  auto pair2 = t.model.get_pair('a', b_sp_c);
  ASSERT_TRUE(pair2.has_value());
  EXPECT_EQ(tokenizer::model::rank_of(*pair2), 1u);
  EXPECT_EQ(tokenizer::model::merged_id_of(*pair2), a_b_sp_c);
  // Skipped lines leave no entry behind; only the two ranked pairs are stored.
  EXPECT_EQ(t.model.merges.size(), 2u);
  // Raw bytes and the exact map (mergeable ids only).
  EXPECT_EQ(t.model.token_bytes(b_sp_c), "b c");
  EXPECT_EQ(*t.model.exact.find("ab"), ab);
  // "b c" is in the vocabulary and serves as the right half of a merge, but no merge produces it,
  // so it is not in the exact map.
  EXPECT_FALSE(t.model.exact.contains("b c"));
  // Lengths count raw bytes: "ab c" has 4, although its surface takes 5.
  EXPECT_EQ(t.model.max_exact_token_bytes, 4u);
}

TEST(TokenizerFromGguf, TypesVocabularyAndOptionalBytes) {
  ByteLevelVocab v;
  // Bytes C0 and FF cannot occur in valid UTF-8, and a vocabulary without them still builds. A
  // missing token for 0x41 is an error in ErrorTable.
  v.tokens[0xC0] = "[[no C0]]";
  v.tokens[0xFF] = "[[no FF]]";
  v.tokens['\n'] = "\n";  // not a byte-level string: stored under its canonical surface
  // Ids 0 and 1 take these types and the rest default to 1. Id 256 equals the vocabulary size
  // here, so lookups with it give nullopt instead of a default.
  v.types = {3, 4};        // shorter than the token list
  Tokenizer t = v.build();
  EXPECT_EQ(t.model.single_byte_token_id[0xC0], tokenizer::model::kNoToken);
  EXPECT_EQ(t.model.single_byte_token_id[0xFF], tokenizer::model::kNoToken);
  EXPECT_EQ(t.model.single_byte_token_id['\n'], 10u);
  EXPECT_EQ(t.vocab.get_token_type(0), 3);
  EXPECT_EQ(t.vocab.get_token_type(1), 4);
  EXPECT_EQ(t.vocab.get_token_type(2), 1);
  EXPECT_EQ(t.vocab.get_token_type(255), 1);
  EXPECT_EQ(t.vocab.get_token_type(256), std::nullopt);
  // Only the surface form is stored, so a lookup by the raw newline finds nothing.
  EXPECT_EQ(t.vocab.token(10), "\xC4\x8A");
  EXPECT_EQ(t.vocab.id("\xC4\x8A"), 10u);
  EXPECT_EQ(t.vocab.id("\n"), std::nullopt);
  EXPECT_EQ(t.vocab.token(256), std::nullopt);
}

// ---------------------------------------------------------------------------
// Byte-level encoding.
// ---------------------------------------------------------------------------

TEST(TokenizerEncode, EmptyTextGivesNoIds) {
  ByteLevelVocab v;
  // Gives the nemotron-parse build a non-empty special table, so the empty text also passes
  // through the code that looks for special tokens.
  v.add("<|x|>", 3);
  EXPECT_TRUE(encode(v.build(), "").empty());
  EXPECT_TRUE(encode(v.build("nemotron-parse"), "").empty());
  Meta m;
  m.str(kModel, "gemma4").strs(kTokens, {"a"}).strs(kMerges, {});
  auto g = Tokenizer::from_gguf(m.gguf());
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(encode(*g, "").empty());
}

TEST(TokenizerEncode, SpecialTokensOnlyWithTheSpecialTable) {
  ByteLevelVocab v;
  // This token is a prefix of the next one, so the two together show whether the longer match wins
  // and whether the shorter one is still found.
  const std::uint32_t short_id = v.add("<|x", 4);
  const std::uint32_t long_id = v.add("<|x|>", 3);
  const std::uint32_t spaced = v.add("<|a\xC4\xA0" "b|>", 3);  // "<|a b|>" by its surface
  v.add("<|normal|>", 1);
  Tokenizer plain = v.build("qwen2");
  Tokenizer sp = v.build("nemotron-parse");
  // Without the table the text of a special token is ordinary text.
  Ids ids = encode(plain, "<|x|>");
  // The merge list is empty, so no piece can become larger than one byte.
  EXPECT_EQ(ids.size(), 5u);  // pieces "<|", "x", "|>" of single bytes
  EXPECT_EQ(plain.decode(ids), "<|x|>");
  // Longest match, then the text right after it goes to plain encoding.
  EXPECT_EQ(encode(sp, "<|x|>hi"), (Ids{long_id, 'h', 'i'}));
  // At '<' the longer token fails on 'y', which leaves the shorter one; the 'y' is then encoded as
  // plain text.
  EXPECT_EQ(encode(sp, "a<|xy"), (Ids{'a', short_id, 'y'}));
  // Control and user-defined types only; keys are the canonical surfaces.
  EXPECT_EQ(encode(sp, "<|normal|>").size(), 10u);
  EXPECT_EQ(*sp.specials->map.find("<|a\xC4\xA0" "b|>"), spaced);
  EXPECT_FALSE(sp.specials->map.contains("<|a b|>"));
  // Measured on the surface, where the space takes two bytes: 8, not the 7 of the readable
  // spelling.
  EXPECT_EQ(sp.specials->max_len, std::string_view("<|a\xC4\xA0" "b|>").size());
  EXPECT_TRUE(sp.specials->first_byte['<']);
  EXPECT_FALSE(sp.specials->first_byte['a']);
  // Invalid UTF-8 between special tokens is still refused.
  auto bad = sp.encode("<|x|>\xFF");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), Err::InvalidUtf8);
}

TEST(TokenizerEncode, MergeRanksAndShortcuts) {
  ByteLevelVocab v;
  const std::uint32_t bc = v.add("bc");
  const std::uint32_t ab = v.add("ab");
  const std::uint32_t cd = v.add("cd");
  const std::uint32_t abcd = v.add("abcd");
  const std::uint32_t abc = v.add("abc");
  const std::uint32_t aa = v.add("aa");
  // Ranks run from 0 to 5. In "abc" the pair b+c (0) beats a+b (1), leaving a and bc, which no
  // line joins. "ab c" is listed so that "abc" counts as a mergeable token, and "ab cd" does the
  // same for "abcd".
  v.merges = {"b c", "a b", "c d", "ab cd", "ab c", "a a"};
  Tokenizer t = v.build();
  // 3 bytes always merge by rank, even though "abc" is a mergeable token.
  EXPECT_EQ(encode(t, "abc"), (Ids{'a', bc}));
  // 4 bytes equal to a mergeable token are taken whole...
  EXPECT_EQ(encode(t, "abcd"), (Ids{abcd}));
  // ... while merging them would have given a, bc, d.
  EXPECT_EQ(encode(t, "xabcd"), (Ids{'x', 'a', bc, 'd'}));
  // Equal ranks: the leftmost pair merges first.
  EXPECT_EQ(encode(t, "aaa"), (Ids{aa, 'a'}));
  EXPECT_EQ(encode(t, "ab"), (Ids{ab}));
  EXPECT_EQ(encode(t, "cd"), (Ids{cd}));
  (void)abc;
  // Invalid UTF-8 is refused by the byte-level kind.
  auto bad = t.encode("ab\xC3");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), Err::InvalidUtf8);
}

TEST(TokenizerEncode, IgnoreMergesTakesWholeVocabularyWords) {
  ByteLevelVocab v;
  // Under qwen2 it is out of reach both by merging and by the shortcut for whole tokens, which
  // holds mergeable ids only. Ignoring merges looks in the full vocabulary instead.
  const std::uint32_t xyz = v.add("xyz");  // no merge produces it
  Tokenizer llama = v.build("llama-bpe");
  Tokenizer qwen = v.build("qwen2");
  EXPECT_EQ(encode(llama, "xyz"), (Ids{xyz}));
  EXPECT_EQ(encode(qwen, "xyz"), (Ids{'x', 'y', 'z'}));
}

// ---------------------------------------------------------------------------
// Gemma4.
// ---------------------------------------------------------------------------

struct GemmaVocab {
  // Nothing is predefined here: ids start at 0 in the order of the add calls, and the strings are
  // plain UTF-8 with U+2581 for a space, not byte-level surfaces.
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
  std::uint32_t add(std::string s) {
    tokens.push_back(std::move(s));
    return static_cast<std::uint32_t>(tokens.size() - 1);
  }
  Tokenizer build() const {
    Meta m;
    // This pre value is no known key, so a successful build proves that gemma4 ignores it.
    m.str(kModel, "gemma4").str(kPre, "not read").strs(kTokens, tokens).strs(kMerges, merges);
    auto t = Tokenizer::from_gguf(m.gguf());
    if (!t) throw std::runtime_error(std::string("from_gguf: ").append(errName(t.error())));
    return std::move(*t);
  }
};

TEST(TokenizerGemma4, EncodeAndDecode) {
  GemmaVocab v;
  const std::uint32_t a = v.add("a"), b = v.add("b"), c = v.add("c");
  const std::uint32_t bc = v.add("bc"), abc = v.add("abc");
  const std::uint32_t aa = v.add("aa"), aaaa = v.add("aaaa");
  const std::uint32_t lf = v.add("\n"), lf2 = v.add("\n\n");
  const std::uint32_t sp_hi = v.add("\xE2\x96\x81hi");
  v.add("h");
  v.add("i");
  const std::uint32_t sp = v.add("\xE2\x96\x81");
  const std::uint32_t x41 = v.add("<0x41>"), xE4 = v.add("<0xE4>"), xB8 = v.add("<0xB8>"), x0A = v.add("<0x0A>");
  // Ranks are line positions 0 to 7. The sixth line joins a piece, U+2581 followed by h, that is
  // not in the token list; unlike gpt2, the build accepts this, and " hi" still ends as one id.
  v.merges = {"b c", "a bc", "a a", "aa aa", "\xE2\x96\x81 h", "\xE2\x96\x81h i", "\xE2\x96\x81 h", "nospace"};
  Tokenizer t = v.build();
  EXPECT_EQ(t.kind, Kind::gemma4);
  ASSERT_TRUE(t.g4.has_value());
  EXPECT_EQ(t.g4->byte_ids['A'], x41);
  EXPECT_EQ(t.g4->byte_ids['\n'], x0A);
  // All ones marks a byte that has no "<0x..>" token.
  EXPECT_EQ(t.g4->byte_ids['B'], 0xFFFFFFFFu);
  // A repeated pair keeps its first rank; lines are ranked by position, skipped or not.
  EXPECT_EQ(t.g4->rankOf("\xE2\x96\x81", "h"), 4u);
  EXPECT_EQ(t.g4->rankOf("a", "bc"), 1u);
  EXPECT_EQ(t.g4->rankOf("x", "y"), std::nullopt);

  // b+c (rank 0) goes first, then a+bc (rank 1) completes the word.
  EXPECT_EQ(encode(t, "abc"), (Ids{abc}));
  // Stale queue entries are skipped: a+a, a+a, then aa+aa.
  EXPECT_EQ(encode(t, "aaaa"), (Ids{aaaa}));
  // The leftmost a+a merges; no line joins aa with a, so the last letter stays alone.
  EXPECT_EQ(encode(t, "aaa"), (Ids{aa, a}));
  // A space becomes U+2581 and merges with the word after it.
  EXPECT_EQ(encode(t, " hi"), (Ids{sp_hi}));
  EXPECT_EQ(encode(t, "  "), (Ids{sp, sp}));
  // A newline run that is a vocabulary entry is one id; other runs merge by ranks.
  EXPECT_EQ(encode(t, "a\n\nb"), (Ids{a, lf2, b}));
  // Three newlines are not an entry and no merge line joins newlines, so they stay single; the run
  // is not cut greedily into two plus one.
  EXPECT_EQ(encode(t, "\n\n\n"), (Ids{lf, lf, lf}));
  // A character without a token falls back to byte tokens; bytes without one vanish.
  EXPECT_EQ(encode(t, "A\xE4\xB8\xAD" "c"), (Ids{x41, xE4, xB8, c}));
  // Invalid UTF-8 is not refused.
  EXPECT_EQ(encode(t, "\xE4\xB8"), (Ids{xE4, xB8}));
  (void)bc;

  Meta m2;
  // Lower-case hex still decodes to a byte, here a newline. "ZZ" is not hex, so that token stays
  // literal text. Both U+2581 marks inside the third token turn into spaces.
  m2.str(kModel, "gemma4").strs(kTokens, {"<0x0a>", "<0xZZ>", "\xE2\x96\x81hi\xE2\x96\x81there", "x"}).strs(kMerges, {});
  auto g = Tokenizer::from_gguf(m2.gguf());
  ASSERT_TRUE(g.has_value());
  const Ids ids = {0, 1, 2, 3, 4};  // 4 = vocabulary size: skipped
  EXPECT_EQ(g->decode_bytes(ids), "\n<0xZZ> hi therex");
  EXPECT_EQ(t.decode(Ids{x41, xE4, xB8}), "A\xEF\xBF\xBD");
}

// A token longer than 512 bytes decodes whole (no cut-off at a fixed buffer size), while
// merge keys longer than 512 bytes are never looked up.
TEST(TokenizerGemma4, LongTokens) {
  // The token is 300 × 5 = 1500 bytes long and its decoded text 300 × 3 = 900, so both exceed 512.
  std::string mark_ab, spaced_ab;
  for (int i = 0; i < 300; ++i) {
    mark_ab += "\xE2\x96\x81" "ab";
    spaced_ab += " ab";
  }
  const std::string left(300, 'x'), right(300, 'y');
  GemmaVocab v;
  const std::uint32_t long_id = v.add(mark_ab);
  v.add(left);
  v.add(right);
  v.add(left + right);
  v.merges = {left + " " + right};
  Tokenizer t = v.build();
  EXPECT_EQ(t.decode(Ids{long_id}), spaced_ab);
  EXPECT_EQ(t.g4->rankOf(left, right), std::nullopt);
  // The line itself is stored; it is the lookup of its key, 300 + 1 + 300 = 601 bytes, that finds
  // nothing.
  EXPECT_EQ(t.g4->ranks.size(), 1u);
}

TEST(TokenizerGemma4, SpaceAtTheStartOfAMergeLineBelongsToTheLeftPiece) {
  GemmaVocab v;
  v.add(" ");
  v.add("x");
  const std::uint32_t sx = v.add(" x");
  // Two spaces, then x. Splitting at the first would leave an empty left piece, so the second one
  // separates " " from "x".
  v.merges = {"  x"};
  Tokenizer t = v.build();
  EXPECT_EQ(t.g4->rankOf(" ", "x"), 0u);
  (void)sx;
}

// ---------------------------------------------------------------------------
// Decoding.
// ---------------------------------------------------------------------------

TEST(TokenizerDecode, ByteLevelAndLossyRepair) {
  ByteLevelVocab v;
  // Three two-byte surface characters stand for three raw bytes, so this one id decodes to a
  // single CJK character.
  const std::uint32_t zh = v.add("\xC3\xA4\xC2\xB8\xC5\x83");  // the bytes E4 B8 AD (U+4E2D)
  Tokenizer t = v.build();
  EXPECT_EQ(t.decode(Ids{'a', zh, 'b'}), "a\xE4\xB8\xAD" "b");
  // Ending inside a UTF-8 sequence: raw bytes from decode_bytes, one U+FFFD from decode.
  EXPECT_EQ(t.decode_bytes(Ids{'a', 0xE4, 0xB8}), "a\xE4\xB8");
  EXPECT_EQ(t.decode(Ids{'a', 0xE4, 0xB8}), "a\xEF\xBF\xBD");
  // An id equal to the vocabulary size decodes to nothing.
  EXPECT_EQ(t.decode(Ids{static_cast<std::uint32_t>(t.vocab.size()), 'z'}), "z");

  // A lead byte consumes the continuations that belong to it, and the broken sequence becomes one
  // U+FFFD: F0 9F 98 before "A" gives one. F8 is not accepted as a lead byte, so it and the four
  // bytes after it are replaced one by one, giving five.
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\x80", "\xEF\xBF\xBD"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},                       // truncated: one replacement
      {"\xE4\xB8" "A", "\xEF\xBF\xBD" "A"},
      {"\xF0\x9F\x98" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\x80x", "\xEF\xBF\xBD" "x"},                  // overlong: continuation skipped
      {"\xED\xA0\x80\xE4\xB8\xAD", "\xEF\xBF\xBD\xE4\xB8\xAD"},  // surrogate, then a valid one
      {"\xF8\x88\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenizer::mod::utf8_lossy(c.in), c.out);
}

// ---------------------------------------------------------------------------
// One tokenizer shared by many threads without locks.
// ---------------------------------------------------------------------------

TEST(TokenizerConcurrency, ManyThreadsEncodeAndDecodeTheSameTokenizer) {
  ByteLevelVocab v;
  v.add("<|x|>", 3);
  v.add("ab");
  v.add("abc");
  v.add("\xC4\xA0" "ab");
  v.merges = {"a b", "ab c", "\xC4\xA0 ab"};
  const Tokenizer t = v.build("nemotron-parse");
  GemmaVocab gv;
  gv.add("a");
  gv.add("b");
  gv.add("ab");
  gv.add("<0x20>");
  gv.merges = {"a b"};
  const Tokenizer g = gv.build();
  const std::string text = "abc ab<|x|> \xE4\xB8\xAD\xE6\x96\x87 ab\n\n abc";
  // Computed on this thread before any other starts, so the workers compare against results
  // obtained without concurrency.
  const Ids want = encode(t, text);
  const Ids want_g = encode(g, text);
  std::vector<std::thread> threads;
  // Workers only count mismatches, 8 × 200 rounds in total; the expectation runs on the main
  // thread after the joins.
  std::atomic<int> bad{0};
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto ids = t.encode(text);
        auto gids = g.encode(text);
        // Each result is checked before it is dereferenced. Only the byte-level ids are decoded
        // back to the text: the Gemma vocabulary lacks tokens for much of it, such as "c", and
        // bytes without a token vanish.
        if (!ids || *ids != want || t.decode(*ids) != text || !gids || *gids != want_g) ++bad;
      }
    });
  }
  // Must come before the end of the test, since the workers hold references to its locals.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
