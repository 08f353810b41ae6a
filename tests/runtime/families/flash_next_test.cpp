// The flash-next request driver through its engine seam: real engine state, a scripted
// step that keeps the state's shape (one position per token) and writes logits that
// prefer a given list of ids. Cap and budget, prefix reuse and slot choice, eviction,
// the thinking mask, the memory floor, stops and refusals, step failures, the session
// file as the fallback of the cache, and the cache sizing for admission.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory_resource>
#include <string>
#include <vector>

#include "api/jsonutil.h"
#include "engine/flash_next/engine.h"
#include "engine/flash_next/model.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "runtime/families/flash_next.h"
#include "runtime/runtime.h"
#include "support/byte_vocab.h"
#include "support/fnx_gen.h"
#include "support/tmpdir.h"

namespace {

namespace fnx = engine::flash_next;
using engine::runner::GenOutput;
using engine::sampler::Sampling;
using runtime::FnxEnginePtr;
using Ids = std::vector<std::uint32_t>;

constexpr std::uint32_t kEnd = 248044, kE45 = 248045, kE46 = 248046, kOpen = 248068, kClose = 248069;
constexpr std::uint32_t kA = 'a', kSp = ' ';

struct Rig {
  testsupport::ByteVocab vocab{{}};
  fnx::Model model;
  std::unique_ptr<runtime::RealEngine> eng;
  std::unique_ptr<runtime::LoadedModel> lm = std::make_unique<runtime::LoadedModel>();
  // The script: logits 100, 99, ... for these ids, 0 elsewhere; a token whose step fails.
  Ids prefer = {kA};
  std::optional<std::uint32_t> fail_on;
  std::vector<std::size_t> positions;  // position of every step, in order
  std::vector<bool> with_logits;

  explicit Rig(runtime::RealEngineConfig cfg = {}) {
    model.compat = "gguf=test;bytes=1;fp=00";
    eng = std::make_unique<runtime::RealEngine>(cfg);
    lm->fnx = &model;
    lm->eos = kEnd;
    lm->end_of_turn = {kEnd};
    lm->vocab = fnx::kVocab;
    lm->tok = vocab.fresh();
    eng->fnx_steps.prefill = nullptr;  // the prompt through the scripted step
    eng->fnx_steps.step = [this](fnx::Engine& e, std::uint32_t tok, float* logits) -> Status {
      positions.push_back(e.toks.size());
      with_logits.push_back(logits != nullptr);
      e.toks.push_back(tok);
      if (fail_on == tok) return fail(Err::MissingTensor);
      e.ple_hist.resize(e.ple_hist.size() + fnx::kStreamsW);
      for (std::size_t l = 0; l < fnx::kBlocks; ++l) {
        if (auto& g = e.gdn[l]) {
          g->seen = std::min<std::size_t>(g->seen + 1, 4);
        } else {
          e.kv_k[l].resize(e.kv_k[l].size() + fnx::kKvW);
          e.kv_v[l].resize(e.kv_v[l].size() + fnx::kKvW);
        }
      }
      if (logits) {
        std::fill(logits, logits + fnx::kVocab, 0.0f);
        for (std::size_t i = 0; i < prefer.size(); ++i) logits[prefer[i]] = 100.0f - static_cast<float>(i);
      }
      return {};
    };
  }

  struct Out {
    Result<GenOutput> r;
    std::string err;
    std::size_t first_pos = 0;  // where this request's first step stood
    Ids emitted;
  };
  Out gen(const Ids& ids, std::size_t max_tokens, std::size_t refuse_at = 0) {
    Sampling sp;
    sp.max_tokens = max_tokens;
    struct Client {
      Ids got;
      std::size_t refuse_at;
      static bool emit(void* c, std::uint32_t id) {
        auto* s = static_cast<Client*>(c);
        s->got.push_back(id);
        return s->refuse_at == 0 || s->got.size() < s->refuse_at;
      }
    } client{{}, refuse_at};
    const std::size_t before = positions.size();
    runtime::ErrMsg e;
    auto r = eng->flashNextGenerateIds(*lm, ids, sp, engine::runner::TokenSink{&client, &Client::emit}, e);
    Out o{std::move(r), e.msg, positions.size() > before ? positions[before] : 0, client.got};
    return o;
  }
  std::vector<Ids> slots() const {
    std::vector<Ids> v;
    for (const auto& s : lm->fnx_cache) v.push_back(s ? s->toks : Ids{});
    return v;
  }
};

Ids seq(std::uint32_t start, std::size_t n) {
  Ids v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(start + static_cast<std::uint32_t>(i));
  return v;
}
Ids cat(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FlashNextDriver, CapAndBudget) {
  struct Case {
    std::size_t max_context, prompt, max_tokens;
    std::string err;       // empty: generates
    std::size_t tokens;    // generated when it does
  };
  const std::string over = "context_length_exceeded: prompt is 2048 tokens, max-context for this model is 2048 (dense-QSA v1 cap)";
  const Case cases[] = {
      {4096, 2048, 100, over, 0},
      {4096, 2047, 100, "", 1},  // 2047 + 100 lowered to the one position left
      {0, 2048, 1, over, 0},
      {0, 2040, 3, "", 3},
      {2047, 2047, 1,
       "context_length_exceeded: prompt is 2047 tokens, max-context for this model is 2047 (dense-QSA v1 cap)", 0},
      {100, 98, 100, "", 2},
      {100, 0, 5, "empty prompt", 0},
  };
  for (const Case& c : cases) {
    runtime::RealEngineConfig cfg;
    cfg.max_context = c.max_context;
    Rig rig(cfg);
    auto out = rig.gen(seq(1000, c.prompt), c.max_tokens);
    if (!c.err.empty()) {
      ASSERT_FALSE(out.r) << c.prompt;
      EXPECT_EQ(out.r.error(), Err::Failed);
      EXPECT_EQ(out.err, c.err);
      EXPECT_TRUE(rig.positions.empty());
      EXPECT_EQ(rig.slots(), std::vector<Ids>(4));
      continue;
    }
    ASSERT_TRUE(out.r) << out.err;
    EXPECT_EQ(out.r->ids, Ids(c.tokens, kA)) << c.max_context << " " << c.prompt;
    EXPECT_EQ(out.r->finish, "length");
    EXPECT_EQ(out.r->prompt_tokens, c.prompt);
    EXPECT_EQ(out.r->gen_tokens, c.tokens);
  }
}

TEST(FlashNextDriver, PrefixReuseAndSlots) {
  Rig rig;
  const Ids P = seq(300, 5);
  auto first = rig.gen(P, 1);
  ASSERT_TRUE(first.r) << first.err;
  // The cached state is the one after the prompt, not after the answer; only the last
  // prompt step asks for logits.
  EXPECT_EQ(rig.slots(), (std::vector<Ids>{P, {}, {}, {}}));
  EXPECT_EQ(rig.with_logits, (std::vector<bool>{false, false, false, false, true, true}));

  // The same prompt: a cached state must be a strict prefix, so a fresh engine runs.
  auto same = rig.gen(P, 1);
  EXPECT_EQ(same.first_pos, 0u);
  EXPECT_EQ(rig.slots(), (std::vector<Ids>{P, P, {}, {}}));
  // One more token: the state is taken (slot 0, the first on a tie) and one step runs
  // before sampling.
  const std::size_t before = rig.positions.size();
  auto more = rig.gen(cat(P, {77}), 1);
  ASSERT_TRUE(more.r);
  EXPECT_EQ(more.first_pos, 5u);
  EXPECT_EQ(rig.positions.size() - before, 2u);  // the prompt's last token and the sampled one
  EXPECT_EQ(rig.slots(), (std::vector<Ids>{cat(P, {77}), P, {}, {}}));

  // Prefixes of 10 and 12 matching tokens (the 10 stored last, so neither took the
  // other): the 12 is taken, its slot is empty until the request stores its own copy
  // into the first empty slot.
  Rig r2;
  const Ids Q = seq(500, 15);
  ASSERT_TRUE(r2.gen(seq(900, 3), 0).r);
  ASSERT_TRUE(r2.gen(Ids(Q.begin(), Q.begin() + 12), 0).r);
  ASSERT_TRUE(r2.gen(Ids(Q.begin(), Q.begin() + 10), 0).r);
  EXPECT_EQ(r2.slots(), (std::vector<Ids>{seq(900, 3), Ids(Q.begin(), Q.begin() + 12),
                                          Ids(Q.begin(), Q.begin() + 10), {}}));
  auto q = r2.gen(Q, 1);
  ASSERT_TRUE(q.r);
  EXPECT_EQ(q.first_pos, 12u);
  EXPECT_EQ(r2.slots(), (std::vector<Ids>{seq(900, 3), Q, Ids(Q.begin(), Q.begin() + 10), {}}));
}

TEST(FlashNextDriver, FifthPromptEvictsTheOldestStamp) {
  Rig rig;
  for (std::uint32_t s = 0; s < 4; ++s) ASSERT_TRUE(rig.gen(seq(100 * (s + 1), 3), 0).r);
  EXPECT_EQ(rig.slots(), (std::vector<Ids>{seq(100, 3), seq(200, 3), seq(300, 3), seq(400, 3)}));
  ASSERT_TRUE(rig.gen(seq(500, 3), 0).r);
  EXPECT_EQ(rig.slots(), (std::vector<Ids>{seq(500, 3), seq(200, 3), seq(300, 3), seq(400, 3)}));
  // Taking a slot's state and storing the copy gives that copy the newest stamp: the
  // next eviction hits slot 2.
  ASSERT_TRUE(rig.gen(cat(seq(200, 3), {1}), 0).r);
  EXPECT_EQ(rig.slots(), (std::vector<Ids>{seq(500, 3), cat(seq(200, 3), {1}), seq(300, 3), seq(400, 3)}));
  ASSERT_TRUE(rig.gen(seq(600, 3), 0).r);
  EXPECT_EQ(rig.slots(), (std::vector<Ids>{seq(500, 3), cat(seq(200, 3), {1}), seq(600, 3), seq(400, 3)}));
}

TEST(FlashNextDriver, ThinkingMask) {
  struct Case {
    Ids prompt_tail;
    Ids prefer;
    Ids want;
    std::string finish;
    std::size_t budget = 4;
  };
  const Ids endFirst = {kEnd, kE46, kClose, kA};
  const Case cases[] = {
      // Thinking: only 248069 of the specials; then an answer token opens the end.
      {{kOpen}, endFirst, {kClose, kA}, "stop"},
      {{kClose, kOpen}, endFirst, {kClose, kA}, "stop"},
      {{kOpen, kEnd}, endFirst, {kClose, kA}, "stop"},  // 248044 is not one of the four
      // Not thinking: every special masked until a non-blank answer token.
      {{kOpen, kClose}, endFirst, {kA}, "stop"},
      {{kOpen, kE45}, endFirst, {kA}, "stop"},
      {{kOpen, kE46}, endFirst, {kA}, "stop"},
      {{}, endFirst, {kA}, "stop"},
      // After 248069, blank tokens do not yet allow the end.
      // (The end id has the highest logit throughout.)
      {{kOpen}, {kEnd, kClose, kSp, kA}, {kClose, kSp, kA}, "length", 3},
      // 248046 is allowed after an answer token and is not a stop id: it is emitted.
      {{}, {kE46, kA}, {kA, kE46, kE46, kE46}, "length"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.prefer = c.prefer;
    auto out = rig.gen(cat(seq(40, 3), c.prompt_tail), c.budget);
    ASSERT_TRUE(out.r) << out.err;
    EXPECT_EQ(out.r->ids, c.want) << testing::PrintToString(c.prompt_tail);
    EXPECT_EQ(out.r->finish, c.finish);
    EXPECT_EQ(runtime::FlashNextDecodeMask::thinkingFrom(cat(seq(40, 3), c.prompt_tail)),
              c.want.front() == kClose);
  }
}

TEST(FlashNextDriver, StopsSinkAndFailures) {
  Rig rig;
  // A stop token is not kept; a token the sink refuses is.
  rig.prefer = {kEnd, kA};
  auto stop = rig.gen(seq(10, 3), 5);  // 'a', then the end id (allowed after 'a')
  ASSERT_TRUE(stop.r);
  EXPECT_EQ(stop.r->ids, Ids{kA});
  EXPECT_EQ(stop.emitted, Ids{kA});
  EXPECT_EQ(stop.r->finish, "stop");
  rig.prefer = {kA};
  auto refused = rig.gen(seq(20, 3), 5, 2);
  ASSERT_TRUE(refused.r);
  EXPECT_EQ(refused.r->ids, (Ids{kA, kA}));
  EXPECT_EQ(refused.r->gen_tokens, 2u);
  EXPECT_EQ(refused.r->finish, "stop");
  // A budget of 0 still caches the prompt state.
  auto zero = rig.gen(seq(30, 3), 0);
  ASSERT_TRUE(zero.r);
  EXPECT_TRUE(zero.r->ids.empty());
  EXPECT_EQ(zero.r->finish, "length");
  EXPECT_EQ(rig.slots()[2], seq(30, 3));

  // A failing step in the prompt or in the answer: the words, nothing cached.
  Rig bad;
  bad.fail_on = 12;
  auto p = bad.gen(seq(10, 4), 3);
  ASSERT_FALSE(p.r);
  EXPECT_EQ(p.r.error(), Err::Failed);
  EXPECT_EQ(p.err, "flash-next forward failed");
  EXPECT_EQ(bad.slots(), std::vector<Ids>(4));
  bad.fail_on = kA;
  auto g = bad.gen(seq(20, 4), 3);
  ASSERT_FALSE(g.r);
  EXPECT_EQ(g.err, "flash-next forward failed");
  EXPECT_EQ(bad.slots()[0], seq(20, 4));  // the prompt state was stored before sampling
}

TEST(FlashNextDriver, MemoryFloorKeepsTheHeldEngine) {
  runtime::RealEngineConfig cfg;
  cfg.min_free_mb = 1000;
  Rig rig(cfg);
  std::size_t avail = 5000;
  rig.eng->hooks.available_mem_mb = [&avail] { return std::optional<std::size_t>(avail); };
  for (std::uint32_t s : {20u, 40u, 60u}) ASSERT_TRUE(rig.gen(seq(s, 5), 0).r);
  EXPECT_EQ(rig.slots(), (std::vector<Ids>{seq(20, 5), seq(40, 5), seq(60, 5), {}}));
  avail = 10;
  auto r = rig.gen(cat(seq(40, 5), {9}), 1);
  ASSERT_TRUE(r.r) << r.err;
  EXPECT_EQ(r.first_pos, 5u);  // the taken state served the request
  EXPECT_EQ(rig.slots(), (std::vector<Ids>{cat(seq(40, 5), {9}), {}, {}, {}}));
  // Unknown memory never flushes.
  rig.eng->hooks.available_mem_mb = [] { return std::optional<std::size_t>(); };
  ASSERT_TRUE(rig.gen(seq(80, 5), 0).r);
  EXPECT_EQ(rig.slots()[1], seq(80, 5));
}

TEST(FlashNextDriver, SessionFileWhenNoSlotMatches) {
  testsupport::TmpDir dir;
  const std::string d = dir.file("pfx");
  ::setenv("ORV_PFX_DIR", d.c_str(), 1);
  Rig rig;
  const Ids P = seq(700, 6);
  ASSERT_TRUE(rig.gen(P, 0).r);
  fnx::testing::waitSessionWriters();
  EXPECT_TRUE(std::filesystem::exists(d + "/roza4zuv.fnxsess"));
  // A matching slot wins over the file.
  auto slot = rig.gen(cat(P, {1}), 0);
  EXPECT_EQ(slot.first_pos, 6u);
  fnx::testing::waitSessionWriters();
  // With the slots emptied, the file (now after P + 1) serves the next prompt.
  for (auto& s : rig.lm->fnx_cache) s.reset();
  auto file = rig.gen(cat(P, {1, 2}), 0);
  ASSERT_TRUE(file.r);
  EXPECT_EQ(file.first_pos, 7u);
  fnx::testing::waitSessionWriters();
  // Set but empty counts as unset: nothing is read (and nothing lands in "/").
  for (auto& s : rig.lm->fnx_cache) s.reset();
  ::setenv("ORV_PFX_DIR", "", 1);
  auto none = rig.gen(cat(P, {1, 2, 3}), 0);
  EXPECT_EQ(none.first_pos, 0u);
  ::unsetenv("ORV_PFX_DIR");
  fnx::testing::waitSessionWriters();
  EXPECT_FALSE(std::filesystem::exists("/roza4zuv.fnxsess"));
}

// ---- request execution -----------------------------------------------------------------

// A flash-next file with the family's vocabulary and no weights (the scripted step reads
// none), loaded through the registry past the host check's RAM seam.
struct RunRig {
  testsupport::TmpDir dir;
  std::unique_ptr<runtime::RealEngine> eng;
  std::vector<std::uint32_t> prefer;
  std::vector<std::size_t> positions;
  RunRig() {
    testsupport::FnxFile f(3);
    f.tokenizer();
    EXPECT_TRUE(f.write(dir.file("fnx.gguf")));
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    cfg.default_model = "fnx";
    cfg.max_inflight = 2;
    cfg.queue_timeout_ms = 5000;
    cfg.max_tokens_cap = 64;
    eng = std::make_unique<runtime::RealEngine>(cfg);
    eng->hooks.total_ram_bytes = [] { return std::optional<std::uint64_t>(128ull << 30); };
    eng->fnx_steps.prefill = nullptr;  // the prompt through the scripted step
    eng->fnx_steps.step = [this](fnx::Engine& e, std::uint32_t tok, float* logits) -> Status {
      positions.push_back(e.toks.size());
      e.toks.push_back(tok);
      if (logits) {
        std::fill(logits, logits + fnx::kVocab, 0.0f);
        for (std::size_t i = 0; i < prefer.size(); ++i) logits[prefer[i]] = 100.0f - static_cast<float>(i);
      }
      return {};
    };
  }
  // max_tokens as the handler passes it (0: none given).
  Result<runtime::GenResult> ask(const std::string& body, std::string* err = nullptr, std::size_t max_tokens = 0) {
    std::pmr::monotonic_buffer_resource arena;
    auto raw = api::jsonutil::parse(arena, body);
    EXPECT_TRUE(raw);
    runtime::GenRequest req;
    req.model = "fnx";
    req.raw = *raw;
    req.max_tokens = max_tokens;
    runtime::ErrMsg e;
    auto r = eng->run(arena, req, nullptr, e);
    if (err) *err = e.msg;
    return r;
  }
};

TEST(FlashNextRun, ChatThroughRequestExecution) {
  RunRig rig;
  runtime::ErrMsg e;
  auto lm = rig.eng->getOrLoad("fnx", e);
  ASSERT_TRUE(lm) << e.msg;
  runtime::LoadedModel& m = **lm;
  const Ids a = *m.tok->encode("a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(m.tok->decode(Ids{kOpen}), "<think>");
  EXPECT_EQ(m.tok->decode(Ids{kE46}), "<|im_end|>");

  // Thinking on: the prompt ends inside <think>. Of the specials only 248069 may come
  // (shown to nobody: it ends the reasoning); then every special is masked until "a";
  // then the end id, the strongest logit throughout, stops the answer.
  rig.prefer = {kEnd, kClose, kE46, a[0]};
  std::string err;
  auto r = rig.ask(R"({"messages":[{"role":"user","content":"hello"}],"thinking":true})", &err, 5);
  ASSERT_TRUE(r) << err;
  EXPECT_EQ(r->reasoning, "");
  EXPECT_EQ(r->text, "a");
  EXPECT_EQ(r->finish_reason, "stop");
  EXPECT_EQ(r->completion_tokens, 2u);
  EXPECT_GT(m.fnxCacheBytes(), 0u);
  EXPECT_EQ(runtime::reclaimableMb(m), m.fnxCacheBytes() >> 20);

  // A text completion whose prompt extends an earlier one: the earlier prompt's cached
  // state is a strict prefix, so the steps start past it.
  rig.prefer = {a[0]};
  ASSERT_TRUE(rig.ask(R"({"prompt":"hello world"})", &err, 1)) << err;
  const std::size_t before = rig.positions.size();
  auto r3 = rig.ask(R"({"prompt":"hello world again"})", &err, 2);
  ASSERT_TRUE(r3) << err;
  EXPECT_EQ(r3->text, "aa");
  EXPECT_EQ(r3->finish_reason, "length");
  ASSERT_GT(rig.positions.size(), before);
  EXPECT_EQ(rig.positions[before], m.tok->encode("hello world")->size());

  // A prompt at the cap is refused in the family's words.
  std::string longtext(3000, 'x');
  auto big = rig.ask(R"({"messages":[{"role":"user","content":")" + longtext + R"("}]})", &err, 2);
  ASSERT_FALSE(big);
  EXPECT_EQ(err.rfind("context_length_exceeded: prompt is ", 0), 0u) << err;
  EXPECT_NE(err.find("max-context for this model is 2048 (dense-QSA v1 cap)"), std::string::npos) << err;
  m.release();
}

// ---- cache sizing ---------------------------------------------------------------------

class Fixed : public runtime::FamilyModel {
 public:
  explicit Fixed(std::size_t b) : b_(b) {}
  std::size_t reclaimableBytes() const override { return b_; }

 private:
  std::size_t b_;
};

TEST(FamilyCacheSizing, FiguresInWholeMiB) {
  Rig rig;
  EXPECT_EQ(rig.lm->fnxCacheBytes(), 0u);
  EXPECT_EQ(runtime::familyCacheBytes(*rig.lm), 0u);
  ASSERT_TRUE(rig.gen(seq(1, 3), 0).r);
  ASSERT_TRUE(rig.gen(seq(9, 2), 0).r);
  // Element counts (lists by length) times 4: history, scratch, tokens, 36 rings and
  // states, 12 key and 12 value lists of 512 per position.
  auto bytes = [](std::size_t n) {
    return 4 * (10240 * n + 30720 + n + 36 * (40960 + 786432) + 24 * 512 * n);
  };
  EXPECT_EQ(rig.lm->fnxCacheBytes(), bytes(3) + bytes(2));
  EXPECT_EQ(runtime::familyCacheBytes(*rig.lm), bytes(3) + bytes(2));
  EXPECT_EQ(runtime::reclaimableMb(*rig.lm), (bytes(3) + bytes(2)) >> 20);

  // Other families: nothing for a model without a family cache; a family object's
  // figure in whole MiB, 1,048,575 bytes counting 0.
  runtime::LoadedModel plain;
  EXPECT_EQ(runtime::familyCacheBytes(plain), 0u);
  EXPECT_EQ(runtime::reclaimableMb(plain), 0u);
  for (auto [b, mb] : {std::pair<std::size_t, std::size_t>{1048575, 0}, {1048576, 1}, {3 * 1048576 - 1, 2}}) {
    runtime::LoadedModel lm;
    lm.family = std::make_unique<Fixed>(b);
    EXPECT_EQ(runtime::reclaimableMb(lm), mb) << b;
    EXPECT_EQ(runtime::familyCacheBytes(lm), 0u);  // not a family with a sequence-state cache
  }
}

}  // namespace
