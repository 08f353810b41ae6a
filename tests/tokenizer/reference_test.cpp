// Encodings of real vocabularies compared with ids recorded from an independent
// JavaScript encoder (tests/tokenizer/make_reference.mjs writes data/*.tokref), and
// decode(encode(t)) = t over a random corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gguf.h"
#include "support/shared_models.h"
#include "utf8.h"
#include "tokenizer/meta_fixture.h"
#include "tokenizer/mod.h"
#include "tokenizer/unicode_data.h"

namespace {

using tokenizer::mod::Tokenizer;
using Ids = std::vector<std::uint32_t>;

const std::string kDataDir = std::string(ORV_SOURCE_DIR) + "/tests/tokenizer/data/";
const std::string kRefModel = testsupport::referenceModel("qwen35-tiny-q8_0.gguf");

struct RefCase {
  std::string name;
  std::string text;
  Ids ids;
};

struct RefVocab {
  std::string model, pre;
  std::uint32_t count = 0;
  std::map<std::uint32_t, std::pair<std::int32_t, std::string>> tokens;  // id -> (type, string)
  std::vector<std::string> merges;
  std::vector<std::string> specials;  // longest first
  std::vector<RefCase> cases;
};

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

RefVocab load(const std::string& name) {
  std::ifstream f(kDataDir + name + ".tokref");
  EXPECT_TRUE(f.good()) << "missing " << name;
  RefVocab v;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string tag;
    ss >> tag;
    if (tag == "model") {
      ss >> v.model;
    } else if (tag == "pre") {
      ss >> v.pre;
    } else if (tag == "count") {
      ss >> v.count;
    } else if (tag == "t") {
      std::uint32_t id;
      std::int32_t type;
      std::string h;
      ss >> id >> type >> h;
      v.tokens[id] = {type, unhex(h)};
    } else if (tag == "m") {
      std::string h;
      ss >> h;
      v.merges.push_back(unhex(h));
    } else if (tag == "s") {
      std::string h;
      ss >> h;
      v.specials.push_back(unhex(h));
    } else if (tag == "c") {
      std::string n, h;
      ss >> n >> h;
      v.cases.push_back({n, unhex(h), {}});
    } else if (tag == "i") {
      std::uint32_t id;
      while (ss >> id) v.cases.back().ids.push_back(id);
    }
  }
  std::sort(v.specials.begin(), v.specials.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
  return v;
}

// The recorded metadata as GGUF values; ids left out of the file get unique placeholders.
void fill(tokfix::Meta& m, const RefVocab& v, std::string_view pre) {
  std::vector<std::string> tokens(v.count);
  std::vector<std::int32_t> types(v.count, 1);
  for (std::uint32_t id = 0; id < v.count; ++id) tokens[id] = "[[gap-" + std::to_string(id) + "]]";
  for (const auto& [id, tt] : v.tokens) {
    types[id] = tt.first;
    tokens[id] = tt.second;
  }
  m.str("tokenizer.ggml.model", v.model);
  if (!pre.empty()) m.str("tokenizer.ggml.pre", pre);
  m.strs("tokenizer.ggml.tokens", tokens).i32s("tokenizer.ggml.token_type", types).strs("tokenizer.ggml.merges", v.merges);
}

Tokenizer build(const gguf::Gguf& g) {
  auto t = Tokenizer::from_gguf(g);
  if (!t) throw std::runtime_error(std::string("from_gguf: ").append(errName(t.error())));
  return std::move(*t);
}

Tokenizer build(const RefVocab& v, std::string_view pre) {
  tokfix::Meta m;
  fill(m, v, pre);
  return build(m.gguf());
}

// The metadata of a model file with the pre-tokenizer value replaced.
gguf::Gguf with_pre(const gguf::Gguf& g, std::string_view pre) {
  gguf::Gguf out;
  for (const auto& [k, val] : g.metadata_map.items()) {
    if (k != "tokenizer.ggml.pre") out.metadata_map.insert(k, val);
  }
  gguf::MetadataValue mv;
  mv.v = gguf::MetadataValue::Str(pre);
  out.metadata_map.insert("tokenizer.ggml.pre", mv);
  return out;
}

// Special tokens are looked up by their text, the text between them is encoded: what a
// prompt renderer does, and what the JavaScript encoder does with its added tokens.
Ids encode_case(const Tokenizer& t, std::string_view text, const std::vector<std::string>& specials) {
  Ids out;
  std::size_t last = 0;
  auto plain = [&](std::string_view s) {
    auto r = t.encode(s);
    EXPECT_TRUE(r.has_value());
    if (r) out.insert(out.end(), r->begin(), r->end());
  };
  for (std::size_t p = 0; p < text.size();) {
    auto it = std::find_if(specials.begin(), specials.end(), [&](const std::string& s) { return text.substr(p).starts_with(s); });
    if (it == specials.end()) {
      ++p;
      continue;
    }
    if (p > last) plain(text.substr(last, p - last));
    auto id = t.vocab.id(*it);
    EXPECT_TRUE(id.has_value()) << *it;
    if (id) out.push_back(*id);
    p += it->size();
    last = p;
  }
  if (last < text.size()) plain(text.substr(last));
  return out;
}

std::string show(const Ids& ids) {
  std::string s;
  for (auto id : ids) s += std::to_string(id) + " ";
  return s;
}

// Cases where this tokenizer and the JavaScript encoder differ by design, with the reason.
using Expected = std::map<std::string, std::string>;

void compare(const Tokenizer& t, const RefVocab& v, const Expected& differ) {
  for (const RefCase& c : v.cases) {
    Ids got = encode_case(t, c.text, v.specials);
    auto d = differ.find(c.name);
    if (d == differ.end()) {
      EXPECT_EQ(got, c.ids) << c.name << "\n got: " << show(got) << "\nwant: " << show(c.ids);
    } else {
      EXPECT_NE(got, c.ids) << c.name << " was expected to differ: " << d->second;
    }
  }
}

// The qwen3 vocabulary with the qwen2 expression. NFC: the JavaScript encoder
// normalises text first, this tokenizer takes text as it is.
const Expected kQwen2Differs = {
    {"decomposed", "the JavaScript encoder applies NFC normalisation; text is encoded unnormalised here"},
    {"unicode_space", "U+0085 is whitespace here (White_Space property), other for the JavaScript \\s class"},
};
// The qwen35 pattern against ids recorded with the qwen2 expression: the same cases. Its
// pieces differ on "devanagari" (marks stay inside words) and "long_s" (U+017F counts as s
// in contractions), but this vocabulary's merges give the same ids there.
const Expected kQwen35Differs = {
    {"decomposed", "NFC normalisation (as above)"},
    {"unicode_space", "U+0085 (as above)"},
};
// Gemma: the JavaScript encoder splits all added tokens out of the text before merging;
// this tokenizer recognises none (the renderers look special tokens up by their text).
const Expected kGemmaDiffers = {
    {"html", "HTML tags are added tokens of this vocabulary, split out by the JavaScript encoder only"},
};

TEST(ReferenceVocab, Qwen3MatchesRecordedIds) {
  RefVocab v = load("qwen3");
  ASSERT_EQ(v.model, "gpt2");
  ASSERT_EQ(v.pre, "qwen2");
  Tokenizer t = build(v, v.pre);
  compare(t, v, kQwen2Differs);
}

TEST(ReferenceVocab, Gemma3MatchesRecordedIds) {
  RefVocab v = load("gemma3");
  ASSERT_EQ(v.model, "gemma4");
  Tokenizer t = build(v, "");
  compare(t, v, kGemmaDiffers);
}

TEST(ReferenceVocab, RecordedIdsDecodeToTheText) {
  for (const char* name : {"qwen3", "gemma3"}) {
    RefVocab v = load(name);
    Tokenizer t = build(v, v.pre);
    for (const RefCase& c : v.cases) {
      if (c.name == "decomposed" && v.model == "gpt2") continue;  // NFC-normalised by the recorder
      EXPECT_EQ(t.decode(c.ids), c.text) << name << " " << c.name;
    }
  }
}

// The reference model file holds the same 151k-token vocabulary (with padding tokens)
// and the pre-tokenizer value "qwen35".
TEST(ReferenceVocab, ReferenceModelFile) {
  if (kRefModel.empty()) GTEST_SKIP() << "reference model not present";
  auto mf = gguf::ModelFile::open(kRefModel);
  ASSERT_TRUE(mf.has_value()) << errName(mf.error());
  const gguf::Gguf& g = (*mf)->gguf();
  RefVocab v = load("qwen3");
  auto tokens = g.metadata("tokenizer.ggml.tokens")->as_str_array();
  ASSERT_TRUE(tokens.has_value());
  ASSERT_GE(tokens->size(), v.count);
  for (const auto& [id, tt] : v.tokens) ASSERT_EQ((*tokens)[id], tt.second) << id;

  Tokenizer own = build(g);
  EXPECT_EQ(own.splitter.pattern, tokenizer::splitter::Pattern::qwen35);
  compare(own, v, kQwen35Differs);
  Tokenizer qwen2 = build(with_pre(g, "qwen2"));
  compare(qwen2, v, kQwen2Differs);
}

// Long pieces are merged through a heap of candidate pairs, short ones by scanning for
// the lowest-ranked pair: both give the same ids, on the recorded vocabulary and on the
// reference model's when it is present. (A long word used to cost time quadratic in its
// length: a 100 kB word some ten seconds, a body-sized one hours.)
TEST(ReferenceVocab, LongPiecesMergeAsShortOnesDo) {
  std::vector<Tokenizer> toks;
  RefVocab v = load("qwen3");
  toks.push_back(build(v, v.pre));
  if (!kRefModel.empty()) {
    auto mf = gguf::ModelFile::open(kRefModel);
    ASSERT_TRUE(mf.has_value());
    toks.push_back(build((*mf)->gguf()));
  }
  std::mt19937_64 rng(5);
  std::vector<std::string> pieces;
  for (std::size_t n : {2, 3, 127, 128, 129, 1000, 4000}) pieces.push_back(std::string(n, 'a'));
  for (const char* alphabet : {"ab", "abc", "th", "ing", "0123456789", "aeiouy", "qwertyuiopasdfghjklzxcvbnm"}) {
    const std::string al = alphabet;
    for (std::size_t n : {130, 600, 3000}) {
      std::string p;
      for (std::size_t i = 0; i < n; ++i) p += al[rng() % al.size()];
      pieces.push_back(p);
    }
  }
  pieces.push_back("\xc3\xa9t\xc3\xa9" + std::string(200, 'e') + "\xe2\x82\xac");
  for (const Tokenizer& t : toks) {
    for (const std::string& p : pieces) {
      Ids scan, heap;
      t.model.merge_by_scan(p, scan);
      t.model.merge_by_heap(p, heap);
      EXPECT_EQ(heap, scan) << p.substr(0, 40) << "... (" << p.size() << " bytes)";
    }
  }
}

// Whole vocabularies written by make_reference.mjs (tens of MB, kept outside the tree).
TEST(ReferenceVocab, WholeVocabularyFiles) {
  const char* dir = std::getenv("ORV_TOKREF_GGUF_DIR");
  if (!dir) GTEST_SKIP() << "ORV_TOKREF_GGUF_DIR not set";
  for (auto [name, differ] : {std::pair{"qwen3", &kQwen2Differs}, std::pair{"gemma3", &kGemmaDiffers}}) {
    auto mf = gguf::ModelFile::open(std::string(dir) + "/" + name + ".gguf");
    ASSERT_TRUE(mf.has_value()) << name << ": " << errName(mf.error());
    Tokenizer t = build((*mf)->gguf());
    compare(t, load(name), *differ);
  }
}

// ---------------------------------------------------------------------------
// Round trip over a random corpus.
// ---------------------------------------------------------------------------

std::string random_text(std::mt19937& rng, bool allow_space_mark) {
  static const std::vector<std::uint32_t> palette = {
      'a', 'b', 'e', 'l', 's', 't', 'r', 'v', 'd', 'm', 'A', 'S', 'T', 'Z', '0', '1', '5', '9', ' ', ' ', ' ',
      '\t', '\n', '\n', '\r', '\'', '.', ',', '/', '!', '-', '_', '(', ')', '{', '"', '#', '<', '|', '>', 0x01,
      0x7F, 0xA0, 0xE9, 0xDF, 0xC0, 0x17F, 0x301, 0x94D, 0x928, 0x939, 0x3B1, 0x416, 0x5D0, 0x627, 0x4E00,
      0x6F22, 0x5B57, 0x3042, 0x30AB, 0xAC00, 0x3000, 0x2028, 0x85, 0xFEFF, 0x200D, 0x2581, 0x1F600, 0x1F44D,
      0x1F3FD, 0x1F1EF, 0x10FFFF, 0xFFFD};
  std::uniform_int_distribution<int> len_d(0, 60);
  std::uniform_int_distribution<std::size_t> pick(0, palette.size() - 1);
  std::string s;
  int n = len_d(rng);
  for (int i = 0; i < n; ++i) {
    std::uint32_t cp = palette[pick(rng)];
    if (cp == 0x2581 && !allow_space_mark) cp = ' ';
    utf8::append(s, cp);
  }
  return s;
}

void round_trip(const Tokenizer& t, bool allow_space_mark, const char* what) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 400; ++i) {
    std::string text = random_text(rng, allow_space_mark);
    auto ids = t.encode(text);
    ASSERT_TRUE(ids.has_value()) << what;
    ASSERT_EQ(t.decode(*ids), text) << what << " case " << i;
    ASSERT_EQ(t.decode_bytes(*ids), text) << what << " case " << i;
  }
}

TEST(ReferenceVocab, DecodeOfEncodeIsIdentity) {
  RefVocab q = load("qwen3");
  for (const char* pre : {"gpt2", "qwen2", "qwen35", "spark2_5", "llama3", "tekken", "nemotron-parse"}) {
    round_trip(build(q, pre), true, pre);
  }
  // U+2581 stands for a space in Gemma vocabularies, so it cannot come back as itself.
  round_trip(build(load("gemma3"), ""), false, "gemma4");
  if (!kRefModel.empty()) {
    auto mf = gguf::ModelFile::open(kRefModel);
    ASSERT_TRUE(mf.has_value());
    round_trip(build((*mf)->gguf()), true, "reference model");
  }
}

}  // namespace
