#include "engine/sampler.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace engine::sampler;
namespace guided = engine::guided;

namespace {

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

CpuSampler make(const Sampling& p, std::int64_t eos = -1, std::vector<std::uint32_t> eot = {},
                std::vector<std::uint32_t> prompt = {}) {
  auto s = CpuSampler::init(p, eos, eot, prompt);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

Sampling seeded(std::int64_t seed, double temperature = 1.0) {
  Sampling p;
  p.temperature = temperature;
  p.seed = seed;
  return p;
}

// With 1000 equal logits every weight is exactly 1, so draw u picks id floor(1000 u): the
// chosen ids show the generator's draws directly.
TEST(Sampler, SeededDrawsFollowJavaUtilRandom) {
  struct Case {
    std::int64_t seed;
    std::vector<std::uint32_t> ids;  // u = 0.7275636800328681, 0.6832..., 0.3087... for 42
  };
  const Case cases[] = {{42, {727, 683, 308}}, {0, {730, 240}}};
  for (const auto& c : cases) {
    CpuSampler s = make(seeded(c.seed));
    for (std::uint32_t want : c.ids) {
      std::vector<float> logits(1000, 0.0f);
      auto id = s.next(logits);
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(*id, want) << "seed " << c.seed;
      ASSERT_TRUE(s.record(*id).has_value());
    }
  }
}

TEST(Sampler, UnseededDrawsShareTheThreadState) {
  std::thread([] {
    EXPECT_EQ(tls_xorshift, 0u);
    const double u = nextDouble();  // seeds itself from the clock
    EXPECT_NE(tls_xorshift, 0u);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
    // Two samplers on one thread draw from the same state.
    Sampling p;
    p.temperature = 1.0;
    CpuSampler a = make(p), b = make(p);
    const std::uint64_t at = 0x1234567890ABCDEFULL;
    std::vector<float> la(1000, 0.0f), lb(1000, 0.0f);
    tls_xorshift = at;
    const auto ia = a.next(la);
    const std::uint64_t after = tls_xorshift;
    tls_xorshift = at;
    const auto ib = b.next(lb);
    EXPECT_EQ(*ia, *ib);
    EXPECT_EQ(tls_xorshift, after);
    EXPECT_NE(after, at);
  }).join();
}

TEST(Sampler, GreedyTakesTheFirstMaximum) {
  for (std::int64_t seed : {1, 42, 99}) {
    for (double t : {0.0, 1e-6}) {
      CpuSampler s = make(seeded(seed, t));
      std::vector<float> logits = {1.0f, 3.0f, -2.0f, 3.0f, 3.0f, 0.5f};
      EXPECT_EQ(*s.next(logits), 1u);
    }
  }
}

TEST(Sampler, ArgmaxTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> v;
    std::size_t want;
  };
  const Case cases[] = {
      {{1, 2, 3}, 2},       {{3, 3, 1}, 0},      {{nan, 1, 2, 2}, 2}, {{1, nan, 0}, 0},
      {{NEG_INF, -5}, 1},   {{nan, nan}, 0},     {{}, 0},             {{-1, nan, 4, 4}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(argmax(c.v), c.want);
}

// Logits as seen after the penalty, bias and masking steps (greedy, so nothing else runs).
struct PenaltyCase {
  const char* name;
  Sampling p;
  std::vector<std::uint32_t> prompt;
  std::vector<std::uint32_t> recorded;
  std::vector<float> in;
  std::vector<float> out;
};

TEST(Sampler, PenaltyAndBiasTable) {
  std::vector<PenaltyCase> cases;
  {
    PenaltyCase c{"built-in: 5,5,9 once each, prompt untouched", {}, {3, 5}, {5, 5, 9}, {}, {}};
    c.in.assign(12, 1.0f);
    c.in[5] = 2.2f;
    c.in[9] = -1.0f;
    c.in[3] = 2.2f;
    c.out = c.in;
    c.out[5] = 2.0f;
    c.out[9] = -1.1f;
    cases.push_back(c);
  }
  {
    PenaltyCase c{"custom 1.2: prompt and generated, overlap once", {}, {1, 2, 50}, {2, 4}, {}, {}};
    c.p.repetition_penalty = 1.2;
    c.in = {0.5f, 1.2f, 2.4f, 1.0f, -1.0f, 1.0f};
    c.out = {0.5f, 1.0f, 2.0f, 1.0f, -1.2f, 1.0f};
    cases.push_back(c);
  }
  {
    PenaltyCase c{"frequency and presence on top of the built-in", {}, {}, {7, 7, 8}, {}, {}};
    c.p.frequency_penalty = 0.5;
    c.p.presence_penalty = 0.25;
    c.in = {0, 0, 0, 0, 0, 0, 0, 3.3f, 2.2f};
    c.out = {0, 0, 0, 0, 0, 0, 0, 3.0f - 1.0f - 0.25f, 2.0f - 0.5f - 0.25f};
    cases.push_back(c);
  }
  {
    PenaltyCase c{"logit bias, out-of-range id ignored", {}, {}, {}, {}, {}};
    c.p.logit_bias = {{1.5, 2}, {-3.0, 0}, {100.0, 4}, {7.0, 99}};
    c.in = {1, 1, 1, 1};
    c.out = {-2, 1, 2.5f, 1};
    cases.push_back(c);
  }
  {
    PenaltyCase c{"penalties and bias in order", {}, {}, {1}, {}, {}};
    c.p.repetition_penalty = 2.0;
    c.p.presence_penalty = 1.0;
    c.p.logit_bias = {{0.5, 1}};
    c.in = {0, 4, 0};
    c.out = {0, 4.0f / 2 - 1 + 0.5f, 0};
    cases.push_back(c);
  }
  for (auto& c : cases) {
    CpuSampler s = make(c.p, -1, {}, c.prompt);
    for (std::uint32_t t : c.recorded) ASSERT_TRUE(s.record(t).has_value());
    std::vector<float> logits = c.in;
    ASSERT_TRUE(s.next(logits).has_value());
    ASSERT_EQ(logits.size(), c.out.size());
    for (std::size_t i = 0; i < logits.size(); ++i) EXPECT_FLOAT_EQ(logits[i], c.out[i]) << c.name << " id " << i;
  }
}

TEST(Sampler, EndTokenMasking) {
  // eos 0, end of turn 1, stop token id 2; which of them are masked at each call.
  struct Case {
    std::size_t min_tokens;
    bool ignore_eos;
    std::vector<std::vector<bool>> masked;  // per call: ids 0, 1, 2
  };
  const std::vector<bool> all = {true, true, true}, none = {false, false, false},
                          ends = {true, true, false};
  const Case cases[] = {
      {3, false, {all, all, all, none, none}},
      {3, true, {all, all, all, ends, ends}},
      {0, true, {ends, ends}},
      {0, false, {none, none}},
  };
  for (const auto& c : cases) {
    Sampling p;
    p.min_tokens = c.min_tokens;
    p.ignore_eos = c.ignore_eos;
    p.stop_token_ids = {2, 1000};
    CpuSampler s = make(p, 0, {1, 2000});
    for (std::size_t call = 0; call < c.masked.size(); ++call) {
      std::vector<float> logits(6, 1.0f);
      logits[5] = 0.5f;
      ASSERT_TRUE(s.next(logits).has_value());
      for (std::size_t id = 0; id < 3; ++id)
        EXPECT_EQ(logits[id] == NEG_INF, c.masked[call][id])
            << "min " << c.min_tokens << " ignore " << c.ignore_eos << " call " << call << " id " << id;
      ASSERT_TRUE(s.record(5).has_value());
    }
  }
}

TEST(Sampler, IsStop) {
  Sampling p;
  p.stop_token_ids = {7};
  CpuSampler s = make(p, 2, {4, 5});
  for (std::uint32_t id : {2u, 4u, 5u, 7u}) EXPECT_TRUE(s.isStop(id)) << id;
  for (std::uint32_t id : {0u, 3u, 6u}) EXPECT_FALSE(s.isStop(id)) << id;
  CpuSampler none = make(Sampling{}, -1, {});
  EXPECT_FALSE(none.isStop(0));
  EXPECT_FALSE(none.isStop(0xFFFFFFFFu));
}

TEST(Sampler, CandidateCapKeepsTheLargestLogits) {
  constexpr std::size_t n = 151936;
  EXPECT_EQ(candidateCap(0, n), 1024u);
  EXPECT_EQ(candidateCap(-3, 10), 10u);
  EXPECT_EQ(candidateCap(40, n), 40u);
  EXPECT_EQ(candidateCap(400, 10), 10u);

  std::mt19937 gen(3);
  std::normal_distribution<float> d(0.0f, 3.0f);
  std::vector<float> logits(n);
  for (float& x : logits) x = d(gen);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return logits[a] > logits[b]; });

  for (std::int32_t top_k : {0, 1, 37}) {
    Sampling p = seeded(11);
    p.top_k = top_k;
    CpuSampler s = make(p);
    std::vector<float> work = logits;
    const std::uint32_t id = *s.next(work);
    const std::size_t cap = candidateCap(top_k, n);
    // The candidates are exactly the cap largest logits, ranked in descending order.
    std::set<std::size_t> got(s.sc_hi.begin(), s.sc_hi.begin() + cap);
    std::set<std::size_t> want(order.begin(), order.begin() + cap);
    EXPECT_EQ(got, want) << "top_k " << top_k;
    for (std::size_t r = 0; r < cap; ++r) EXPECT_EQ(s.sc_hi[s.sc_ord[r]], order[r]) << "rank " << r;
    EXPECT_TRUE(want.contains(id));
    if (top_k == 1) {
      EXPECT_EQ(id, order[0]);
    }
  }
}

TEST(Sampler, EqualLogitsKeepHeapOrder) {
  // Equal candidates rank in heap-slot order; with every logit equal no sift moves
  // anything, so rank r is id r and the first draws of seed 42 pick ids below the cut.
  Sampling p = seeded(42);
  p.top_k = 4;
  CpuSampler s = make(p);
  std::vector<float> logits(10, 1.0f);
  const std::uint32_t id = *s.next(logits);
  EXPECT_EQ(id, 2u);  // floor(4 * 0.7275...)
}

TEST(Sampler, CutTable) {
  // Weights relative to the best: 1, 0.6065, 0.4493, 0.3679 (probabilities .413, .250,
  // .185, .152), placed out of id order.
  const std::vector<float> logits = {-0.8f, 0.0f, -1.0f, -0.5f};
  struct Case {
    double min_p, top_p;
    std::set<std::uint32_t> kept;
  };
  const Case cases[] = {
      {0.5, 1.0, {1, 3}},       {0.0, 1.0, {0, 1, 2, 3}}, {0.4, 1.0, {0, 1, 3}},
      {0.9, 1.0, {1}},          {0.0, 0.3, {1}},          {0.0, 0.5, {1, 3}},
      {0.0, 0.7, {0, 1, 3}},    {0.3, 0.5, {1, 3}},       {2.0, 1.0, {1}},
  };
  for (const auto& c : cases) {
    Sampling p = seeded(20261212);
    p.min_p = c.min_p;
    p.top_p = c.top_p;
    CpuSampler s = make(p);
    std::set<std::uint32_t> seen;
    for (int draw = 0; draw < 400; ++draw) {
      std::vector<float> work = logits;
      seen.insert(*s.next(work));
    }
    EXPECT_EQ(seen, c.kept) << "min_p " << c.min_p << " top_p " << c.top_p;
  }
}

TEST(Sampler, RecordKeepsCountsOnlyWhenPenalising) {
  CpuSampler plain = make(Sampling{});
  for (std::uint32_t t : {1u, 1u, 2u}) ASSERT_TRUE(plain.record(t).has_value());
  EXPECT_TRUE(plain.out_counts.empty());
  EXPECT_EQ(plain.gen, 3u);
  Sampling p;
  p.frequency_penalty = 0.1;
  CpuSampler counting = make(p);
  for (std::uint32_t t : {1u, 1u, 2u}) ASSERT_TRUE(counting.record(t).has_value());
  EXPECT_EQ(counting.out_counts.at(1), 2);
  EXPECT_EQ(counting.out_counts.at(2), 1);
  // The ring keeps the last 64 tokens.
  for (std::uint32_t t = 0; t < 100; ++t) ASSERT_TRUE(plain.record(t).has_value());
  EXPECT_EQ(plain.r_len, 64u);
  EXPECT_EQ(plain.recent[plain.r_pos], 36u);  // oldest remaining
}

TEST(Sampler, PiecePrefixUtf16) {
  struct Case {
    std::string piece;
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"hello", 99, "hello"},
      {"", 2, ""},
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},
      {"\xe2\x82\xac!", 1, "\xe2\x82\xac"},
      {"a\xf0\x9f\x98\x80z", 3, "a\xf0\x9f\x98\x80"},  // full pair
      {"a\xf0\x9f\x98\x80z", 2, "a\xef\xbf\xbd"},      // cut inside the pair: U+FFFD
      {"a\xf0\x9f\x98\x80z", 0, ""},
  };
  for (const auto& c : cases) {
    auto got = CpuSampler::piecePrefixUtf16(c.piece, c.n);
    ASSERT_TRUE(got.has_value()) << c.piece;
    EXPECT_EQ(*got, c.want) << c.piece << " n " << c.n;
  }
  EXPECT_EQ(CpuSampler::piecePrefixUtf16("a\xff", 1).error(), Err::InvalidUtf8);
}

// ---------------------------------------------------------------------------------------
// JSON mode

// A small vocabulary that can spell any JSON value; id 0 is the end token. No token can
// start a \u escape with d or D, so escapes never name lone surrogates (which the syntax
// allows but a strict parser refuses).
const std::vector<std::string>& jsonVocab() {
  static const std::vector<std::string> v = {
      "<|end|>", "{", "}", "[", "]", ",", ":", "\"", " ", "\n", "0", "1", "7", "42", "-", ".",
      "e", "E", "+", "true", "false", "null", "t", "r", "u", "a", "l", "s", "n", "f",
      "\"key\"", "\":", "\",", "\"}", "\"]", "ab", " \"", "\\", "\\n", "\\u", "\\\"", "00",
      "e9", "1e", "e+", "5]", "],", "},", "[{", "{\"", "\t", "\xc3\xa9", "x\"", "0.", ".5", "-1",
      "1,", "]}", "\"x\": ", "[]", "{}", "\xe2\x82", "b", "c", "9", "2.", "}]", "e-", "E+3"};
  return v;
}

bool parses(std::string text) {
  for (;;) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (!d.HasParseError()) return true;
    if (d.GetParseError() != rapidjson::kParseErrorNumberTooBig) return false;
    // A number beyond the double range is still valid JSON syntax: put a 0 in its place
    // and parse the rest.
    const std::size_t at = d.GetErrorOffset();
    std::size_t end = at;
    while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
    text.replace(at, end - at, "0");
  }
}

TEST(SamplerJson, EndTokensOnlyOnceTheValueIsComplete) {
  auto mask = guided::JsonMask::init(std::span<const std::string>(jsonVocab()));
  ASSERT_TRUE(mask.has_value());
  // Tokens recorded before each check: (text, end tokens allowed afterwards). The end
  // token's text "<|end|>" would fit inside a string, yet it must not end one.
  struct Row {
    std::vector<std::pair<std::uint32_t, bool>> steps;
  };
  const Row rows[] = {
      {{{3, false}, {11, false}, {4, true}, {8, true}}},  // "[", "1", "]", " "
      {{{7, false}, {25, false}, {7, true}}},             // '"', "a", '"'
      {{{11, true}, {16, false}, {18, false}, {12, true}}},  // "1", "e", "+", "7"
  };
  for (const auto& row : rows) {
    Sampling p;
    p.json_mask = mask->get();
    CpuSampler s = make(p, 0, {61});  // id 61 (a broken byte pair) serves as end of turn
    std::vector<float> logits(jsonVocab().size(), 0.0f);
    ASSERT_TRUE(s.next(logits).has_value());
    EXPECT_EQ(logits[0], NEG_INF);
    std::string text;
    for (const auto& [id, ends_allowed] : row.steps) {
      ASSERT_TRUE(s.record(id).has_value());
      text += jsonVocab()[id];
      logits.assign(jsonVocab().size(), 0.0f);
      ASSERT_TRUE(s.next(logits).has_value());
      EXPECT_EQ(logits[0] != NEG_INF, ends_allowed) << text;
      EXPECT_EQ(logits[61] != NEG_INF, ends_allowed) << text;
    }
  }
}

// Over many seeds, random logits sampled through the mask always give text that is valid
// JSON exactly when the guide calls it complete, and the end token comes only then.
TEST(SamplerJson, RandomDrawsAlwaysGiveValidJson) {
  const auto& vocab = jsonVocab();
  auto mask = guided::JsonMask::init(std::span<const std::string>(vocab));
  ASSERT_TRUE(mask.has_value());
  int finished = 0, with_object = 0, with_string = 0, with_exponent = 0;
  const int runs = 1000;
  for (int seed = 0; seed < runs; ++seed) {
    Sampling p = seeded(seed, seed % 3 == 0 ? 0.7 : 1.5);
    p.json_mask = mask->get();
    p.top_k = seed % 4 == 0 ? 8 : 0;
    p.logit_bias = {{2.0, 0}};
    CpuSampler s = make(p, 0);
    std::mt19937 gen(static_cast<unsigned>(seed));
    std::normal_distribution<float> d(0.0f, 2.0f);
    std::string text;
    for (int step = 0; step < 300; ++step) {
      std::vector<float> logits(vocab.size());
      for (float& x : logits) x = d(gen);
      const guided::St before = *s.json_st;
      const std::uint32_t id = *s.next(logits);
      ASSERT_NE(logits[id], NEG_INF) << "seed " << seed << " after '" << text << "'";
      if (id == 0) {
        ASSERT_TRUE(guided::complete(before)) << text;
        ++finished;
        if (text.find('{') != std::string::npos) ++with_object;
        if (text.find('"') != std::string::npos) ++with_string;
        if (text.find('"') == std::string::npos)
          for (std::size_t i = 1; i < text.size(); ++i)
            if ((text[i] == 'e' || text[i] == 'E') && text[i - 1] >= '0' && text[i - 1] <= '9') {
              ++with_exponent;
              break;
            }
        break;
      }
      ASSERT_TRUE(guided::accepts(before, vocab[id])) << text << " + " << vocab[id];
      ASSERT_TRUE(s.record(id).has_value());
      text += vocab[id];
      ASSERT_EQ(guided::complete(*s.json_st), parses(text)) << "seed " << seed << ": '" << text << "'";
    }
  }
  EXPECT_GT(finished, runs / 2);
  // The finished texts cover containers, strings and exponents, not just bare numbers.
  EXPECT_GT(with_object, runs / 20);
  EXPECT_GT(with_string, runs / 20);
  EXPECT_GT(with_exponent, runs / 50);
}

}  // namespace
