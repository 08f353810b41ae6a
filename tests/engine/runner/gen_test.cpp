// ctest-labels: tsan
// The generation loop on tiny generated models: context clamps and limits, the
// token limit of zero, an end token first, a sink that refuses a token, capture
// and reuse of a prompt prefix with and without batched prefill, the prefix
// cache switched off, refused prompts, and reproducibility under a fixed seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "engine/runner/runner.h"
#include "env.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace {

using engine::runner::GenerateOpts;
using engine::runner::GenOutput;
using engine::runner::HybridModel;
using engine::runner::KvKind;
using engine::runner::TokenSink;
using engine::sampler::Sampling;

struct Fixture {
  testsupport::TmpDir dir;
  testsupport::LoadedModel lm;
};

// Hybrid pattern (delta-net and attention layers), portable products.
std::unique_ptr<Fixture> loadTiny(std::uint64_t seed = 99) {
  setenv("ORV_NATIVE", "0", 1);
  env::resetForTests();
  auto r = testsupport::ModelRecipe::narrow("qwen35");
  r.pattern = "LALA";
  r.layers = 4;
  r.seed = seed;
  auto f = std::make_unique<Fixture>();
  auto lm = testsupport::writeAndLoad(testsupport::generateModel(r), f->dir.file("m.gguf"));
  unsetenv("ORV_NATIVE");
  env::resetForTests();
  if (!lm) return nullptr;
  f->lm = std::move(*lm);
  return f;
}

std::vector<std::uint32_t> prompt(std::size_t n, std::uint32_t salt = 0) { return testsupport::promptIds(n, salt); }
using testsupport::greedy;

struct Recorder {
  std::vector<std::uint32_t> got;
  std::size_t refuse_at = 0;  // 1-based call that returns false; 0: never
  static bool emit(void* c, std::uint32_t id) {
    auto* r = static_cast<Recorder*>(c);
    r->got.push_back(id);
    return r->refuse_at == 0 || r->got.size() < r->refuse_at;
  }
  TokenSink sink() { return TokenSink{this, &Recorder::emit}; }
};

class GenLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fx = loadTiny().release(); }
  static void TearDownTestSuite() {
    delete fx;
    fx = nullptr;
  }
  HybridModel& m() { return *fx->lm.model; }
  void SetUp() override {
    ASSERT_NE(fx, nullptr);
    std::lock_guard<std::mutex> lk(m().pfx_mu);
    m().pfx.deinit();
  }
  static Fixture* fx;
};
Fixture* GenLoop::fx = nullptr;

// One row per case of the loop's limits and endings.
TEST_F(GenLoop, LimitsAndEndings) {
  struct Case {
    const char* name;
    std::size_t prompt_len, max_context, max_tokens;
    bool eos_first;
    std::size_t refuse_at;
    std::optional<Err> err;
    std::size_t want_gen;
    const char* finish;
  };
  const Case cases[] = {
      {"clamped by the context", 40, 48, 500, false, 0, std::nullopt, 8, "length"},
      {"no context limit", 12, 0, 5, false, 0, std::nullopt, 5, "length"},
      {"prompt exactly at the limit", 48, 48, 4, false, 0, Err::ContextLengthExceeded, 0, ""},
      {"prompt one below the limit", 47, 48, 4, false, 0, std::nullopt, 1, "length"},
      {"max tokens zero", 20, 0, 0, false, 0, std::nullopt, 0, "length"},
      {"end token first", 20, 0, 6, true, 0, std::nullopt, 0, "stop"},
      {"sink refuses the third token", 20, 0, 10, false, 3, std::nullopt, 3, "stop"},
      {"empty prompt", 0, 0, 4, false, 0, Err::EmptyPrompt, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sampling sp = greedy(c.max_tokens);
    if (c.eos_first) {
      sp.ignore_eos = false;
      sp.logit_bias.push_back({1e6, static_cast<std::uint32_t>(m().eos)});
    }
    GenerateOpts o;
    o.max_context = c.max_context;
    Recorder rec;
    rec.refuse_at = c.refuse_at;
    const TokenSink sink = rec.sink();
    const auto ids = prompt(c.prompt_len);
    auto r = engine::runner::generateIds(m(), ids, sp, &sink, o);
    if (c.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.err);
      EXPECT_TRUE(rec.got.empty());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << errName(r.error());
    EXPECT_EQ(r->gen_tokens, c.want_gen);
    EXPECT_EQ(r->ids.size(), c.want_gen);
    EXPECT_EQ(r->finish, c.finish);
    EXPECT_EQ(r->prompt_tokens, c.prompt_len);
    EXPECT_EQ(rec.got, r->ids);  // every kept token was emitted, in order
  }
}

// The state taken for a clamped request is sized for the context, not for the
// requested token count.
TEST_F(GenLoop, ClampedRequestSizesTheStateForTheContext) {
  {
    std::lock_guard<std::mutex> lk(m().state_pool.mu);
    m().state_pool.drain();
  }
  GenerateOpts o;
  o.max_context = 64;
  auto r = engine::runner::generateIds(m(), prompt(50), greedy(500), nullptr, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->gen_tokens, 14u);
  std::lock_guard<std::mutex> lk(m().state_pool.mu);
  ASSERT_EQ(m().state_pool.free.size(), 1u);
  EXPECT_EQ(m().state_pool.free[0].kv.cap, 64u);
}

TEST_F(GenLoop, RefusesIdsOutsideTheVocabulary) {
  auto ids = prompt(5);
  ids[2] = static_cast<std::uint32_t>(m().vocab);
  auto r = engine::runner::generateIds(m(), ids, greedy(3), nullptr, GenerateOpts{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Err::InvalidData);
}

// A 30-token prompt on an empty cache captures 29 positions; the same prompt
// again reuses them. Batched or token-by-token prefill and the cache switched
// off all give the same tokens.
TEST_F(GenLoop, CapturesAndReusesA29TokenPrefix) {
  const auto ids = prompt(30);
  GenerateOpts off;
  off.prefix_cache = false;
  auto base = engine::runner::generateIds(m(), ids, greedy(12), nullptr, off);
  ASSERT_TRUE(base.has_value());
  {
    std::lock_guard<std::mutex> lk(m().pfx_mu);
    EXPECT_EQ(m().pfx.len, 0u) << "prefix cache off stores nothing";
  }

  for (bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batched prefill" : "token by token");
    {
      std::lock_guard<std::mutex> lk(m().pfx_mu);
      m().pfx.deinit();
    }
    GenerateOpts o;
    o.batch_prefill = batch;
    auto first = engine::runner::generateIds(m(), ids, greedy(12), nullptr, o);
    ASSERT_TRUE(first.has_value());
    std::uint64_t lru0;
    {
      std::lock_guard<std::mutex> lk(m().pfx_mu);
      ASSERT_EQ(m().pfx.len, 1u);
      EXPECT_EQ(m().pfx.entries[0].toks, ids);
      EXPECT_EQ(m().pfx.entries[0].snap->n, 29u);
      lru0 = m().pfx.entries[0].lru;
    }
    auto again = engine::runner::generateIds(m(), ids, greedy(12), nullptr, o);
    ASSERT_TRUE(again.has_value());
    {
      std::lock_guard<std::mutex> lk(m().pfx_mu);
      EXPECT_EQ(m().pfx.len, 1u) << "a reuse captures nothing new";
      EXPECT_GT(m().pfx.entries[0].lru, lru0) << "the entry was reused";
    }
    EXPECT_EQ(first->ids, base->ids);
    EXPECT_EQ(again->ids, base->ids);
  }
}

// A longer prompt that extends a cached one reuses its snapshot and gives the
// tokens of a cold run.
// A receiver that stops wanting tokens is asked before each prefill block and before
// each prompt position fed alone: the loop ends there with nothing generated, "stop".
TEST_F(GenLoop, AReceiverThatLeftStopsThePrefillBetweenBlocks) {
  struct Receiver {
    int asked = 0;
    int unwanted_from = 0;
    static bool emit(void*, std::uint32_t) { return true; }
    static bool wanted(void* c) {
      auto* r = static_cast<Receiver*>(c);
      return ++r->asked < r->unwanted_from;
    }
  };
  struct Case {
    const char* name;
    bool batch;
    int unwanted_from;
    int asks;  // how often the receiver is asked before the loop ends
  } cases[] = {
      {"before the first block", true, 1, 1},
      // 30 tokens on an empty cache: [0, 29) is captured, then [29, 30).
      {"between the two blocks", true, 2, 2},
      {"token by token, at position 4", false, 5, 5},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lk(m().pfx_mu);
      m().pfx.deinit();
    }
    Receiver rec{0, c.unwanted_from};
    TokenSink sink{&rec, &Receiver::emit, &Receiver::wanted};
    GenerateOpts o;
    o.batch_prefill = c.batch;
    auto r = engine::runner::generateIds(m(), prompt(30), greedy(8), &sink, o);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(rec.asked, c.asks) << c.name;
    EXPECT_TRUE(r->ids.empty()) << c.name;
    EXPECT_EQ(r->gen_tokens, 0u) << c.name;
    EXPECT_EQ(std::string(r->finish), "stop") << c.name;
    std::lock_guard<std::mutex> lk(m().pfx_mu);
    EXPECT_EQ(m().pfx.len, 0u) << c.name << ": an abandoned prefill publishes no prefix";
  }
}

TEST_F(GenLoop, ExtendedPromptReusesTheCachedPrefix) {
  auto ids = prompt(30);
  ASSERT_TRUE(engine::runner::generateIds(m(), ids, greedy(2), nullptr, GenerateOpts{}).has_value());
  const auto more = prompt(20, 5);
  ids.insert(ids.end(), more.begin(), more.end());
  auto warm = engine::runner::generateIds(m(), ids, greedy(10), nullptr, GenerateOpts{});
  GenerateOpts off;
  off.prefix_cache = false;
  auto cold = engine::runner::generateIds(m(), ids, greedy(10), nullptr, off);
  ASSERT_TRUE(warm && cold);
  EXPECT_EQ(warm->ids, cold->ids);
}

// Seeded sampling reproduces token for token, with or without a reused prefix.
TEST_F(GenLoop, ReproducibleUnderAFixedSeed) {
  Sampling sp;
  sp.max_tokens = 16;
  sp.temperature = 0.9;
  sp.top_p = 0.95;
  sp.seed = 42;
  const auto ids = prompt(33);
  GenerateOpts o;
  auto a = engine::runner::generateIds(m(), ids, sp, nullptr, o);
  auto b = engine::runner::generateIds(m(), ids, sp, nullptr, o);  // reuses the captured prefix
  o.batch_prefill = false;
  o.prefix_cache = false;
  auto c = engine::runner::generateIds(m(), ids, sp, nullptr, o);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->ids.size(), a->gen_tokens);
  EXPECT_EQ(a->ids, b->ids);
  EXPECT_EQ(a->ids, c->ids);
}

// Media prompts: embedding rows replace the placeholders in order; a row that is
// the token's own embedding gives the plain text result.
TEST_F(GenLoop, MediaPromptSplicesRowsInOrder) {
  auto ids = prompt(12);
  const std::uint32_t splice = 7;
  for (auto& id : ids)
    if (id == splice) id = 8;
  std::vector<float> rows(2 * m().dim);
  m().embedRow(ids[3], rows.data());
  m().embedRow(ids[9], rows.data() + m().dim);
  auto spliced = ids;
  spliced[3] = splice;
  spliced[9] = splice;
  std::vector<std::int32_t> pos(ids.size());
  for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<std::int32_t>(i);
  GenerateOpts off;
  off.prefix_cache = false;
  off.batch_prefill = false;
  auto want = engine::runner::generateIds(m(), ids, greedy(6), nullptr, off);
  auto got = engine::runner::generateMmIds(m(), spliced, rows, {}, splice, pos, pos, pos,
                                           static_cast<std::int32_t>(ids.size()), greedy(6), nullptr, off);
  ASSERT_TRUE(want && got);
  EXPECT_EQ(got->ids, want->ids);
  // One placeholder more than rows: refused.
  spliced[5] = splice;
  auto bad = engine::runner::generateMmIds(m(), spliced, rows, {}, splice, pos, pos, pos, 0, greedy(2), nullptr, off);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), Err::InvalidData);
}

// Several requests on one model at once: each keeps its own state, sampler and
// logits; the results equal those of the same requests run one after another,
// and the shared pool and prefix cache stay consistent.
TEST_F(GenLoop, ConcurrentRequestsMatchSequentialOnes) {
  const std::vector<std::vector<std::uint32_t>> prompts = {prompt(30), prompt(30), prompt(24, 3), prompt(40, 9)};
  std::vector<std::vector<std::uint32_t>> want;
  GenerateOpts off;
  off.prefix_cache = false;
  for (const auto& p : prompts) {
    auto r = engine::runner::generateIds(m(), p, greedy(6), nullptr, off);
    ASSERT_TRUE(r.has_value());
    want.push_back(r->ids);
  }
  std::vector<std::vector<std::uint32_t>> got(prompts.size());
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < prompts.size(); ++i)
    ts.emplace_back([&, i] {
      auto r = engine::runner::generateIds(m(), prompts[i], greedy(6), nullptr, GenerateOpts{});
      if (r) got[i] = r->ids;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(got, want);
  std::lock_guard<std::mutex> lk(m().pfx_mu);
  EXPECT_GE(m().pfx.len, 3u);  // every prompt of 17 tokens or more planned a capture
}

}  // namespace
