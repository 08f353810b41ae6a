/*
 * Checks how a JSON request body becomes sampling settings and request options. Most tests are
 * tables: each row is parsed in a fresh Fixture, passed to the function under test and compared
 * with the expected value. The fixture's arena backs both the parsing and the conversion, so
 * results are read while it is alive. The common rule in the tables is leniency: a value of the
 * wrong type is ignored and the default stays, with no error returned.
 */
#include "runtime/core/options.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

namespace {

namespace j = api::jsonutil;
using engine::sampler::Sampling;
using runtime::Q38Effort;

// Serves as both the default and the ceiling for the token count.
constexpr std::size_t kCap = 6144;

struct Fixture {
  // A monotonic resource frees nothing until it is destroyed, so whatever is allocated here stays
  // valid as long as the fixture does.
  std::pmr::monotonic_buffer_resource arena;
  j::Value parse(std::string_view text) {
    auto v = j::parse(arena, text);
    EXPECT_TRUE(v.has_value()) << text;
    // A parse failure is recorded above and the test goes on with a default value, so one bad row
    // does not hide the others.
    return v.value_or(j::Value());
  }
  // Zero stands for a request that sets no token limit.
  Sampling sampling(std::string_view body, std::size_t max_tokens = 0) {
    auto s = runtime::samplingFrom(kCap, arena, parse(body), max_tokens);
    EXPECT_TRUE(s.has_value()) << body;
    return s.value_or(Sampling{});
  }
};

TEST(SamplingFrom, DefaultsForAnEmptyBodyAndANonObject) {
  // A body that is valid JSON but no object gives the same defaults as an empty object; it is not
  // refused.
  for (std::string_view body : {"{}", "[1,2]", "\"text\""}) {
    Fixture f;
    Sampling s = f.sampling(body);
    EXPECT_EQ(s.max_tokens, kCap);
    EXPECT_EQ(s.temperature, 0.0);
    EXPECT_EQ(s.top_p, 1.0);
    EXPECT_EQ(s.min_p, 0.0);
    EXPECT_EQ(s.repetition_penalty, 1.0);
    EXPECT_EQ(s.frequency_penalty, 0.0);
    EXPECT_EQ(s.presence_penalty, 0.0);
    EXPECT_FALSE(s.seed.has_value());
    EXPECT_EQ(s.top_k, 0);
    EXPECT_TRUE(s.stops.empty());
    EXPECT_TRUE(s.logit_bias.empty());
    EXPECT_FALSE(s.json_mode);
    EXPECT_EQ(s.json_mask, nullptr);
    EXPECT_EQ(s.min_tokens, 0u);
    EXPECT_TRUE(s.stop_token_ids.empty());
    EXPECT_FALSE(s.ignore_eos);
  }
}

TEST(SamplingFrom, TokenCap) {
  // Zero selects the cap, smaller requests are kept, and larger ones are cut: 6145 becomes 6144.
  const std::pair<std::size_t, std::size_t> rows[] = {{100000, kCap}, {0, kCap}, {1, 1}, {6144, 6144}, {6145, kCap}};
  for (auto [asked, want] : rows) {
    Fixture f;
    EXPECT_EQ(f.sampling("{}", asked).max_tokens, want) << asked;
  }
}

TEST(SamplingFrom, NumberKeys) {
  Fixture f;
  // The true and null values are of the wrong type as well, so those two penalties keep their
  // defaults of 1.0 and 0.0.
  Sampling s = f.sampling(R"({"temperature":"0.7","top_p":1,"min_p":0.05,"repetition_penalty":true,
      "frequency_penalty":-0.5,"presence_penalty":null,"seed":42})");
  EXPECT_EQ(s.temperature, 0.0);  // a string does not count
  EXPECT_EQ(s.top_p, 1.0);        // an integer does
  EXPECT_EQ(s.min_p, 0.05);
  EXPECT_EQ(s.repetition_penalty, 1.0);
  EXPECT_EQ(s.frequency_penalty, -0.5);  // no range check here
  EXPECT_EQ(s.presence_penalty, 0.0);
  EXPECT_EQ(s.seed, 42);
  Fixture g;
  Sampling t = g.sampling(R"({"temperature":2,"seed":1.0})");
  EXPECT_EQ(t.temperature, 2.0);
  EXPECT_FALSE(t.seed.has_value());  // only integers seed
}

TEST(SamplingFrom, TopKClamp) {
  // Integers are clamped to the signed 32-bit range, so 5000000000 becomes 2147483647, while -3
  // passes unchanged. Numbers written as 40.0 or 4e1 are not integers, even though their value is
  // whole, and give 0. The minimum is spelled as a subtraction because 2147483648 does not fit an
  // int.
  const std::pair<const char*, std::int32_t> rows[] = {
      {"40", 40},
      {"5000000000", 2147483647},
      {"-3", -3},
      {"-5000000000", -2147483647 - 1},
      {"40.0", 0},
      {"\"40\"", 0},
      {"100000000000000000000000", 2147483647},  // beyond 64 bits, still an integer
      {"-100000000000000000000000", -2147483647 - 1},
      {"4e1", 0},
  };
  for (auto [text, want] : rows) {
    Fixture f;
    EXPECT_EQ(f.sampling(std::string(R"({"top_k":)") + text + "}").top_k, want) << text;
  }
}

TEST(SamplingFrom, StopLists) {
  // A single string becomes a list of one. Array items that are not strings are kept as their JSON
  // text, so null turns into "null", and empty strings are kept too. Any other type gives an empty
  // list.
  const std::pair<const char*, std::vector<std::string>> rows[] = {
      {R"("END")", {"END"}},
      {R"("")", {""}},
      {R"(["a",1,null])", {"a", "1", "null"}},
      {R"(["x","",{"k":[true,2.5]}])", {"x", "", R"({"k":[true,2.5]})"}},
      {"[]", {}},
      {"5", {}},
      {"null", {}},
      {R"({"a":"b"})", {}},
  };
  for (const auto& [text, want] : rows) {
    Fixture f;
    EXPECT_EQ(f.sampling(std::string(R"({"stop":)") + text + "}").stops, want) << text;
  }
}

TEST(SamplingFrom, LogitBias) {
  struct Row {
    const char* text;
    std::vector<std::pair<std::uint32_t, double>> want;
  };
  // Biases are clamped to the range -100 to 100, so 250 becomes 100. A key must be a plain decimal
  // number that fits 32 bits: 4294967295 is kept, while one more, a sign, a trailing space or an
  // empty key drops the entry. Entries whose value is not a number are dropped as well.
  const Row rows[] = {
      {R"({"42":250,"-1":5,"x":1,"7":"3"})", {{42, 100.0}}},
      {R"({"1":-1000,"2":0.5,"3":-2})", {{1, -100.0}, {2, 0.5}, {3, -2.0}}},
      {R"({"4294967295":1,"4294967296":1,"+5":1,"5 ":1,"":1,"05":true})", {{4294967295u, 1.0}}},
      {R"({"9":null,"10":[1]})", {}},
      {R"([1,2])", {}},
      {R"("42")", {}},
  };
  for (const Row& r : rows) {
    Fixture f;
    Sampling s = f.sampling(std::string(R"({"logit_bias":)") + r.text + "}");
    std::vector<std::pair<std::uint32_t, double>> got;
    // Copied into pairs so that the whole list, order included, can be compared at once.
    for (const auto& b : s.logit_bias) got.emplace_back(b.id, b.bias);
    EXPECT_EQ(got, r.want) << r.text;
  }
}

TEST(SamplingFrom, ResponseFormat) {
  // Just the two type names "json_object" and "json" switch JSON mode on, and they must sit inside
  // an object; the bare string does nothing.
  const std::pair<const char*, bool> rows[] = {
      {R"({"type":"json_object"})", true},
      {R"({"type":"json"})", true},
      {R"({"type":"text"})", false},
      {R"({"type":"json_schema"})", false},
      {R"({"type":1})", false},
      {R"("json_object")", false},
  };
  for (auto [text, want] : rows) {
    Fixture f;
    EXPECT_EQ(f.sampling(std::string(R"({"response_format":)") + text + "}").json_mode, want) << text;
  }
}

TEST(RequestOptions, ThinkingSwitch) {
  struct Row {
    const char* body;
    bool when_default_on;
    bool when_default_off;
  };
  // When "thinking" is present it decides alone, even with an unusable value: "yes" next to an
  // enabled "enable_thinking" still gives the default. That is why each row is checked against
  // both defaults.
  const Row rows[] = {
      {"{}", true, false},
      {R"({"thinking":false})", false, false},
      {R"({"thinking":true})", true, true},
      {R"({"enable_thinking":true})", true, true},
      {R"({"enable_thinking":false})", false, false},
      {R"({"thinking":"yes","enable_thinking":true})", true, false},  // no fall-back
      {R"({"thinking":null,"enable_thinking":false})", true, false},
      {R"({"enable_thinking":1})", true, false},
      {"[true]", true, false},
  };
  for (const Row& r : rows) {
    Fixture f;
    j::Value v = f.parse(r.body);
    EXPECT_EQ(runtime::thinkFrom(true, v), r.when_default_on) << r.body;
    EXPECT_EQ(runtime::thinkFrom(false, v), r.when_default_off) << r.body;
  }
}

TEST(RequestOptions, ReasoningEffort) {
  // "low" and "medium" must match exactly, case included. Everything else here, "high" and a
  // missing key among them, gives xhigh.
  const std::pair<const char*, Q38Effort> rows[] = {
      {R"({"reasoning_effort":"low"})", Q38Effort::low},
      {R"({"reasoning_effort":"medium"})", Q38Effort::medium},
      {R"({"reasoning_effort":"high"})", Q38Effort::xhigh},
      {R"({"reasoning_effort":"LOW"})", Q38Effort::xhigh},
      {R"({"reasoning_effort":1})", Q38Effort::xhigh},
      {"{}", Q38Effort::xhigh},
  };
  for (auto [body, want] : rows) {
    Fixture f;
    EXPECT_EQ(runtime::q38EffortFrom(f.parse(body)), want) << body;
  }
}

TEST(RequestOptions, ToolItems) {
  // A tool_choice string is compared without regard to case or surrounding spaces, so " None "
  // removes the tools. The object form does not, even with type "none". Tools that are not an
  // array count as none.
  const std::pair<const char*, std::size_t> rows[] = {
      {R"({"tools":[{"a":1},{"b":2}]})", 2},
      {R"({"tools":[{"a":1}],"tool_choice":"auto"})", 1},
      {R"({"tools":[{"a":1}],"tool_choice":" None "})", 0},
      {R"({"tools":[{"a":1}],"tool_choice":{"type":"none"}})", 1},
      {R"({"tools":{"a":1}})", 0},
      {R"({"tools":[]})", 0},
      {"{}", 0},
  };
  for (auto [body, want] : rows) {
    Fixture f;
    EXPECT_EQ(runtime::toolItemsFrom(f.parse(body)).size(), want) << body;
  }
  // The table checks sizes alone; this part checks that the items keep their request order and can
  // still be read.
  Fixture f;
  auto items = runtime::toolItemsFrom(f.parse(R"({"tools":[{"n":"first"},{"n":"second"}]})"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(j::getStr(items[1], "n"), "second");
}

}  // namespace
