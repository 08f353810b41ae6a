// ctest-labels: tsan;release
// The CPU batching thread on generated tiny models (packs off, so batched steps give
// the single-token bits; one model with int8 packs): the thread at the requests'
// priority though a request preparing at the lowest one starts it; 40 concurrent
// generations admitted 32 at a time in submission order with the same greedy ids as
// runs on their own threads; the endings of a slot (stop token first, one-token
// limit, a refusing sink, a sampler failure, a step buffer that cannot grow); two
// models whose groups take turns going first; prompts fed in chunks beside a decoding
// sequence with the ids of their own-thread runs and the logits of the block prefill, a
// prompt that one chunk finishes going ahead of older ones, and a receiver that leaves
// while its prompt is fed; the chunk sizes the tick times give; and the timing summary
// after 64 batched ticks (in a child process).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/batcher.h"
#include "engine/runner/batch.h"
#include "engine/runner/runner.h"
#include "env.h"
#include "kernels.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace {

namespace batcher = engine::batcher;
using engine::runner::GenerateOpts;
using engine::runner::HybridModel;
using engine::runner::HybridState;
using engine::runner::TokenSink;
using engine::sampler::CpuSampler;
using engine::sampler::Sampling;
using testsupport::TmpDir;

struct Fixture {
  TmpDir dir;
  testsupport::LoadedModel lm;
};

std::unique_ptr<Fixture> loadTiny(std::uint64_t seed, std::uint32_t dim = 256, bool packs = false) {
  if (!packs) setenv("ORV_NATIVE", "0", 1);
  env::resetForTests();
  auto r = dim <= 64 ? testsupport::ModelRecipe::narrow("qwen35") : testsupport::ModelRecipe::tiny("qwen35");
  r.pattern = "LALA";
  r.seed = seed;
  r.dim = dim;
  auto f = std::make_unique<Fixture>();
  auto lm = testsupport::writeAndLoad(testsupport::generateModel(r), f->dir.file("m.gguf"));
  unsetenv("ORV_NATIVE");
  env::resetForTests();
  if (!lm) return nullptr;
  f->lm = std::move(*lm);
  return f;
}

// Waits (polling) until pred holds; false after a minute.
template <class P>
bool waitFor(P pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A token sink that records, can refuse its n-th token and can hold the batching
// thread on its first token until a condition holds (to line slots up in the queue).
struct Recorder {
  std::vector<std::uint32_t> got;
  std::size_t refuse_at = 0;  // 1-based; 0: never
  std::function<bool()> hold_until;
  std::atomic<bool> holding{false}, released{false};
  std::atomic<bool> leave{false};  // refuses its next token (its receiver has left)
  static bool emit(void* c, std::uint32_t id) {
    auto* r = static_cast<Recorder*>(c);
    if (r->got.empty() && r->hold_until) {
      r->holding = true;
      EXPECT_TRUE(waitFor(r->hold_until));
      r->released = true;
    }
    r->got.push_back(id);
    if (r->leave.load()) return false;
    return r->refuse_at == 0 || r->got.size() < r->refuse_at;
  }
  TokenSink sink() { return TokenSink{this, &Recorder::emit}; }
};

// A slot filled by hand: a prefilled state, its logits and sampler. The last `tail`
// prompt positions are left for the batching thread to feed.
struct Direct {
  std::vector<std::uint32_t> ids;
  HybridState st;
  std::vector<float> logits, x;
  CpuSampler smp;
  std::vector<std::uint32_t> out;
  Recorder rec;
  TokenSink sink;
  batcher::Slot slot;
  Direct(HybridModel& m, std::size_t n, std::uint32_t salt, const Sampling& sp, std::size_t tail = 0) {
    ids = testsupport::promptIds(n, salt);
    st = std::move(*m.state(n + sp.max_tokens + 1, engine::runner::KvKind::fp16));
    logits.assign(m.vocab, 0.0f);
    x.assign(m.dim, 0.0f);
    m.prefillHybridBatch(ids, 0, n - tail, st, logits.data());
    slot.prompt = ids;
    slot.pre_end = n;
    smp = std::move(*CpuSampler::init(sp, m.eos, m.end_of_turn, ids));
    out.assign(sp.max_tokens, 0);
    sink = rec.sink();
    slot.m = &m;
    slot.logits = logits.data();
    slot.x = x.data();
    slot.pos = n - tail;
    slot.st = &st;
    slot.smp = &smp;
    slot.sink = &sink;
    slot.max_tokens = sp.max_tokens;
    slot.out_ids = out.data();
  }
};

// Resets the hooks when a test ends.
struct HookScope {
  explicit HookScope(const batcher::testing::Hooks& h) { batcher::testing::setHooks(h); }
  ~HookScope() { batcher::testing::setHooks({}); }
};

class Batcher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The two models that most cases run are narrow: the batching logic is the same at
    // any width, and the wide and packed ones keep the realistic arithmetic.
    a = loadTiny(31, 64).release();
    b = loadTiny(32, 64).release();
    wide = loadTiny(33, 1024).release();
    packed = loadTiny(34, 1024, true).release();
  }
  static void TearDownTestSuite() {
    delete a;
    delete b;
    delete wide;
    delete packed;
  }
  void SetUp() override { ASSERT_TRUE(a && b && wide && packed); }
  static HybridModel& A() { return *a->lm.model; }
  static HybridModel& B() { return *b->lm.model; }
  static HybridModel& Wide() { return *wide->lm.model; }
  // With int8 packs where the CPU has them: its prompt blocks and its steps differ in
  // their arithmetic.
  static HybridModel& Packed() { return *packed->lm.model; }
  static Fixture *a, *b, *wide, *packed;
};
Fixture *Batcher::a = nullptr, *Batcher::b = nullptr, *Batcher::wide = nullptr, *Batcher::packed = nullptr;

// Admission records of the hooks.
std::mutex adm_mu;
std::vector<std::pair<const void*, std::size_t>> admissions;  // sink context, active count

void recordAdmission(const batcher::Slot& s, std::size_t n_active) {
  std::lock_guard<std::mutex> lk(adm_mu);
  admissions.emplace_back(s.sink ? s.sink->ctx : nullptr, n_active);
}

// The first request starts the batching thread while it prepares at the lowest
// priority; the thread runs every tick at the request's own priority all the same
// (this test comes first, so its request is the one that starts the thread). A lone
// decoding slot's sink runs on the batching thread, so its tokens say where that
// thread stands.
TEST_F(Batcher, BatchingThreadKeepsTheRequestsPriority) {
  struct NiceSink {
    std::vector<int> seen;
    static bool emit(void* c, std::uint32_t) {
      static_cast<NiceSink*>(c)->seen.push_back(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
      return true;
    }
  } rec;
  const TokenSink s{&rec, &NiceSink::emit};
  GenerateOpts on;
  on.use_batcher = true;
  on.prefix_cache = false;
  auto r = engine::runner::generateIds(A(), testsupport::promptIds(5, 7), testsupport::greedy(3), &s, on);
  ASSERT_TRUE(r);
  ASSERT_EQ(rec.seen.size(), 3u);
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  for (int n : rec.seen) EXPECT_EQ(n, own);
}

TEST_F(Batcher, FortyRequestsAdmittedInOrderEqualOwnThreadRuns) {
  constexpr std::size_t kN = 40;
  admissions.clear();
  HookScope hooks({&recordAdmission, nullptr, nullptr});
  GenerateOpts on;
  on.use_batcher = true;
  on.prefix_cache = false;
  // A first request holds the batching thread on its only token until all 40 wait in
  // the queue, each queued before the next one starts.
  Recorder gate;
  gate.hold_until = [] { return batcher::testing::queued() == kN; };
  std::thread gt([&] {
    const TokenSink s = gate.sink();
    auto r = engine::runner::generateIds(A(), testsupport::promptIds(3, 99), testsupport::greedy(1), &s, on);
    EXPECT_TRUE(r && r->finish == "length");
  });
  ASSERT_TRUE(waitFor([&] { return gate.holding.load(); }));
  std::vector<Recorder> recs(kN);
  std::vector<engine::runner::GenOutput> outs(kN);
  std::vector<std::thread> th;
  for (std::size_t i = 0; i < kN; ++i) {
    th.emplace_back([&, i] {
      const TokenSink s = recs[i].sink();
      auto r = engine::runner::generateIds(A(), testsupport::promptIds(4 + i % 5, static_cast<std::uint32_t>(i)),
                                           testsupport::greedy(2 + i % 5), &s, on);
      ASSERT_TRUE(r);
      outs[i] = std::move(*r);
    });
    ASSERT_TRUE(waitFor([&] { return batcher::testing::queued() == i + 1 || gate.released.load(); }));
  }
  for (auto& t : th) t.join();
  gt.join();

  // The gate, then the 40 in submission order; the first 32 in one admission.
  ASSERT_EQ(admissions.size(), kN + 1);
  EXPECT_EQ(admissions[0].first, &gate);
  for (std::size_t i = 0; i < kN; ++i) {
    EXPECT_EQ(admissions[i + 1].first, &recs[i]) << i;
    if (i < 32) {
      EXPECT_EQ(admissions[i + 1].second, i + 1);
    }
    EXPECT_LE(admissions[i + 1].second, 32u);
  }
#if defined(__SANITIZE_THREAD__)
  // The thread checks cover the batched run; the plain build compares it with own runs.
  return;
#endif
  GenerateOpts off = on;
  off.use_batcher = false;
  for (std::size_t i = 0; i < kN; ++i) {
    auto own = engine::runner::generateIds(A(), testsupport::promptIds(4 + i % 5, static_cast<std::uint32_t>(i)),
                                           testsupport::greedy(2 + i % 5), nullptr, off);
    ASSERT_TRUE(own);
    EXPECT_EQ(outs[i].ids, own->ids) << i;
    EXPECT_EQ(recs[i].got, own->ids) << i;
    EXPECT_EQ(outs[i].gen_tokens, 2 + i % 5);
    EXPECT_EQ(outs[i].finish, "length");
  }
}

std::atomic<const batcher::Slot*> failing{nullptr};
bool failThirdSample(const batcher::Slot& s) { return &s == failing.load() && s.gen == 2; }

// Each ending of a slot: finish, tokens kept, what the sink saw, and whether the slot
// was stepped forward after its last token (pos moves one per forward step).
TEST_F(Batcher, SlotEndings) {
  HookScope hooks({nullptr, nullptr, &failThirdSample});
  struct Case {
    const char* name;
    std::size_t max_tokens, refuse_at;
    bool stop_first, sampler_fails;
    std::size_t gen, emitted, forwards;
    const char* finish;
  };
  const Case cases[] = {
      {"stop token first", 5, 0, true, false, 0, 0, 0, "stop"},
      {"one-token limit", 1, 0, false, false, 1, 1, 0, "length"},
      {"sink refuses the second token", 8, 2, false, false, 2, 2, 1, "stop"},
      {"runs to its limit", 4, 0, false, false, 4, 4, 3, "length"},
      {"sampler fails on the third token", 8, 0, false, true, 2, 2, 2, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sampling sp = testsupport::greedy(c.max_tokens);
    if (c.stop_first) {
      sp.ignore_eos = false;
      sp.logit_bias.push_back({1e6, static_cast<std::uint32_t>(A().eos)});
    }
    auto d = std::make_unique<Direct>(A(), 6, 7, sp);
    d->rec.refuse_at = c.refuse_at;
    failing = c.sampler_fails ? &d->slot : nullptr;
    ASSERT_TRUE(batcher::submitAndWait(d->slot));
    failing = nullptr;
    EXPECT_TRUE(d->slot.done);
    EXPECT_EQ(d->slot.finish, c.finish);
    EXPECT_EQ(d->slot.gen, c.gen);
    EXPECT_EQ(d->rec.got.size(), c.emitted);
    EXPECT_EQ(d->slot.pos, 6 + c.forwards);
    EXPECT_EQ(std::vector<std::uint32_t>(d->out.begin(), d->out.begin() + d->slot.gen), d->rec.got);
  }
}

std::mutex grp_mu;
std::vector<std::pair<const HybridModel*, std::size_t>> groups;
void recordGroup(const HybridModel* m, std::size_t n) {
  std::lock_guard<std::mutex> lk(grp_mu);
  groups.emplace_back(m, n);
}

// Lines up slots in the queue behind a gate slot on m that holds the batching thread
// until `count` of them wait; returns once they are all queued.
template <class Make>
void lineUp(HybridModel& m, std::size_t count, Make&& make, std::vector<std::thread>& th) {
  Sampling one = testsupport::greedy(1);
  auto gate = std::make_unique<Direct>(m, 3, 1, one);
  gate->rec.hold_until = [count] { return batcher::testing::queued() == count; };
  std::thread gt([&] { EXPECT_TRUE(batcher::submitAndWait(gate->slot)); });
  ASSERT_TRUE(waitFor([&] { return gate->rec.holding.load(); }));
  for (std::size_t i = 0; i < count; ++i) {
    th.emplace_back([&, i] { make(i); });
    // The last one releases the gate, which may admit everything at once.
    ASSERT_TRUE(waitFor([&] { return batcher::testing::queued() == i + 1 || gate->rec.released.load(); }));
  }
  gt.join();
}

// Two sequences on each of two models: both groups step every tick, as groups, and
// the one that goes first alternates.
TEST_F(Batcher, TwoModelsTakeTurnsGoingFirst) {
  groups.clear();
  HookScope hooks({nullptr, &recordGroup, nullptr});
  std::vector<std::unique_ptr<Direct>> ds;
  HybridModel* ms[] = {&A(), &A(), &B(), &B()};
  for (std::size_t i = 0; i < 4; ++i) ds.push_back(std::make_unique<Direct>(*ms[i], 5 + i, 10 + i, testsupport::greedy(6)));
  std::vector<std::thread> th;
  lineUp(A(), 4, [&](std::size_t i) { EXPECT_TRUE(batcher::submitAndWait(ds[i]->slot)); }, th);
  for (auto& t : th) t.join();
  ASSERT_EQ(groups.size(), 10u);  // five forward ticks, two groups each
  for (std::size_t t = 0; t < 5; ++t) {
    EXPECT_EQ(groups[2 * t].second, 2u);
    EXPECT_EQ(groups[2 * t + 1].second, 2u);
    EXPECT_NE(groups[2 * t].first, groups[2 * t + 1].first);
    if (t > 0) {
      EXPECT_NE(groups[2 * t].first, groups[2 * t - 2].first) << t;
    }
  }
  for (const auto& d : ds) EXPECT_EQ(d->slot.finish, "length");
}

// A group whose step buffers cannot grow ends its sequences with finish "error" and
// the tokens they accepted; nothing is computed through a missing buffer.
TEST_F(Batcher, GroupWithoutBuffersEndsInError) {
  std::vector<std::unique_ptr<Direct>> ds;
  // A group of the widest model, wider than any group before, so the buffers must grow.
  constexpr std::size_t kN = 12;
  for (std::size_t i = 0; i < kN; ++i)
    ds.push_back(std::make_unique<Direct>(Wide(), 4, 50 + static_cast<std::uint32_t>(i), testsupport::greedy(5)));
  engine::runner::testing::failScratchGrowth(true);
  std::vector<std::thread> th;
  lineUp(Wide(), kN, [&](std::size_t i) { EXPECT_TRUE(batcher::submitAndWait(ds[i]->slot)); }, th);
  for (auto& t : th) t.join();
  engine::runner::testing::failScratchGrowth(false);
  for (const auto& d : ds) {
    EXPECT_EQ(d->slot.finish, "error");
    EXPECT_EQ(d->slot.gen, 1u);
    EXPECT_EQ(d->slot.pos, 4u);
  }
}

// Chunks fed beside decoding sequences: slot, first position, end, decoding count.
struct FedChunk {
  const batcher::Slot* slot;
  std::size_t from, to, n_decoding;
};
std::mutex fed_mu;
std::vector<FedChunk> fed_chunks;
void recordFed(const batcher::Slot& s, std::size_t from, std::size_t to, std::size_t n_decoding) {
  std::lock_guard<std::mutex> lk(fed_mu);
  fed_chunks.push_back({&s, from, to, n_decoding});
}

// Prompts that arrive while another sequence decodes are fed in chunks between its
// steps, and every request still gets exactly the ids of its run on its own thread:
// greedy and seeded sampling, chunks of fixed sizes and of measured ones.
TEST_F(Batcher, PromptsFedBesideDecodingEqualOwnThreadRuns) {
  struct Case {
    const char* name;
    std::size_t chunk;  // 0: the default size
    bool seeded;
    bool packed = false;
    std::size_t layers = 0;  // layers of a chunk per tick; 0: sized by the step times
  };
  const Case cases[] = {{"one position, greedy", 1, false},
                        {"three positions, seeded", 3, true},
                        {"measured, seeded", 0, true},
                        {"three positions, a layer a tick, greedy", 3, false, false, 1},
                        {"int8 packs, three positions, greedy", 3, false, true},
                        {"int8 packs, measured, seeded", 0, true, true},
                        {"int8 packs, default size, two layers a tick, seeded", 0, true, true, 2}};
  constexpr std::size_t kReq = 3;
  const std::size_t lens[kReq] = {6, 9, 13};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.packed && !Packed().native.on) continue;
    HybridModel& M = c.packed ? Packed() : A();
#if defined(__SANITIZE_THREAD__)
    // One case keeps the thread checks; the others add only sizes.
    if (&c != &cases[0]) continue;
#endif
    fed_chunks.clear();
    batcher::testing::setChunkPositions(c.chunk);
    batcher::testing::setChunkLayers(c.layers);
    HookScope hooks({nullptr, nullptr, nullptr, &recordFed});
    auto sampling = [&](std::size_t max_tokens) {
      Sampling sp = testsupport::greedy(max_tokens);
      if (c.seeded) {
        sp.temperature = 0.9;
        sp.seed = 1234;
      }
      return sp;
    };
    GenerateOpts on;
    on.use_batcher = true;
    on.prefix_cache = false;
    // A sequence already decoding (its prompt fed on this thread) and three requests
    // whose prompts the batching thread feeds.
    auto runner = std::make_unique<Direct>(M, 5, 77, sampling(64));
    std::vector<Recorder> recs(kReq);
    std::vector<engine::runner::GenOutput> outs(kReq);
    std::vector<std::thread> th;
    lineUp(M, kReq + 1, [&](std::size_t i) {
      if (i == 0) {
        EXPECT_TRUE(batcher::submitAndWait(runner->slot));
        return;
      }
      const TokenSink s = recs[i - 1].sink();
      auto r = engine::runner::generateIds(M, testsupport::promptIds(lens[i - 1], static_cast<std::uint32_t>(i)),
                                           sampling(6 + i), &s, on);
      ASSERT_TRUE(r);
      outs[i - 1] = std::move(*r);
    }, th);
    for (auto& t : th) t.join();
    batcher::testing::setChunkPositions(0);
    batcher::testing::setChunkLayers(0);

    // Each prompt fed in order, position after position; the decoding sequence never.
    std::map<const batcher::Slot*, std::vector<FedChunk>> by_slot;
    for (const FedChunk& f : fed_chunks) by_slot[f.slot].push_back(f);
    ASSERT_EQ(by_slot.size(), kReq);
    std::multiset<std::size_t> totals;
    std::size_t beside = 0, split = 0;
    for (const auto& [slot, fs] : by_slot) {
      EXPECT_NE(slot, &runner->slot);
      std::size_t next = 0;
      for (const FedChunk& f : fs) {
        EXPECT_EQ(f.from, next);
        EXPECT_GT(f.to, f.from);
        next = f.to;
        if (f.n_decoding == 0) continue;
        ++beside;
        if (c.chunk != 0) {
          EXPECT_LE(f.to - f.from, c.chunk);
        }
      }
      totals.insert(next);
      split += fs.size() > 1 ? 1 : 0;
    }
    EXPECT_EQ(totals, std::multiset<std::size_t>(std::begin(lens), std::end(lens)));
    EXPECT_GT(beside, 0u);
    if (c.chunk != 0) {
      EXPECT_EQ(split, kReq);
    }

    GenerateOpts off = on;
    off.use_batcher = false;
    for (std::size_t i = 0; i < kReq; ++i) {
      auto own = engine::runner::generateIds(M, testsupport::promptIds(lens[i], static_cast<std::uint32_t>(i + 1)),
                                             sampling(7 + i), nullptr, off);
      ASSERT_TRUE(own);
      EXPECT_EQ(outs[i].ids, own->ids) << i;
      EXPECT_EQ(recs[i].got, own->ids) << i;
      EXPECT_EQ(outs[i].finish, "length");
    }
    auto own = engine::runner::generateIds(M, testsupport::promptIds(5, 77), sampling(64), nullptr, off);
    ASSERT_TRUE(own);
    EXPECT_EQ(std::vector<std::uint32_t>(runner->out.begin(), runner->out.begin() + runner->slot.gen), own->ids);
  }
}

// A prompt fed in chunks beside a decoding sequence leaves the logits its block
// prefill gives, bit for bit, also where the model's int8 packs make the block
// arithmetic differ from a step's, and where the chunks ride the step's products.
TEST_F(Batcher, ChunksBesideDecodingGiveTheBlockPrefillBits) {
  for (const auto& [packs, chunk] : {std::pair{false, 40}, std::pair{true, 40}, std::pair{true, 12}}) {
    SCOPED_TRACE(std::string(packs ? "int8 packs" : "f32 weights") + ", chunks of " + std::to_string(chunk));
    HybridModel& M = packs ? Packed() : A();
    if (packs && !M.native.on) continue;
    if (chunk == 12) {
      // Chunks ride the tick's products where those take rows as a GEMM (AVX-512);
      // elsewhere they are fed beside it.
      EXPECT_EQ(M.canRide(12), kernels::gemv_rows_as_gemm());
    }
    fed_chunks.clear();
    batcher::testing::setChunkPositions(static_cast<std::size_t>(chunk));
    HookScope hooks({nullptr, nullptr, nullptr, &recordFed});
    auto runner = std::make_unique<Direct>(M, 5, 77, testsupport::greedy(400));
    runner->rec.hold_until = [] { return true; };  // marks its first token
    constexpr std::size_t kLen = 130;
    auto feeder = std::make_unique<Direct>(M, kLen, 5, testsupport::greedy(0), kLen - 1);
    std::thread t([&] { EXPECT_TRUE(batcher::submitAndWait(runner->slot)); });
    ASSERT_TRUE(waitFor([&] { return runner->rec.holding.load(); }));
    EXPECT_TRUE(batcher::submitAndWait(feeder->slot));
    // The decoding slot has done its part: it leaves rather than decode its 400 tokens.
    runner->rec.leave = true;
    t.join();
    batcher::testing::setChunkPositions(0);
    std::size_t beside = 0;
    for (const FedChunk& f : fed_chunks) beside += f.slot == &feeder->slot && f.n_decoding > 0 ? 1 : 0;
    EXPECT_GT(beside, 1u);
    auto st = M.state(kLen + 1, engine::runner::KvKind::fp16);
    ASSERT_TRUE(st);
    std::vector<float> want(M.vocab);
    M.prefillHybridBatch(feeder->ids, 0, kLen, *st, want.data());
    EXPECT_EQ(std::memcmp(feeder->logits.data(), want.data(), want.size() * sizeof(float)), 0);
  }
}

// Chunk sizing from tick times (ms here): the decoding entries' share, the chunk
// positions' share beyond the pass over the weights and the output head's are learnt
// apart, so work that costs more gets less room, a chunk of few positions fed on its
// own (mostly the pass) gets fewer positions per tick, a chunk riding the tick costs no
// pass, a slice that ends with the head leaves room for it, and the lone step follows
// the median of its ticks; ticks of each count of decoding entries are timed apart.
TEST(BatcherChunkSizer, KeepsTheGapNearTheLimit) {
  struct Tick {
    std::size_t rows;
    double share;
    std::size_t positions;
    bool head;
    double ms;
    bool ride = false;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
    std::size_t rows, positions;
    bool head;
    double want;
    bool ride = false;
  };
  using S = batcher::ChunkSizer;
  const double g = S::kGapLimit;
  // lone 10, each further row 2: 4 rows take 16.
  const std::vector<Tick> rows = {{1, 0, 0, false, 10}, {4, 0, 0, false, 16}};
  auto with = [&](std::initializer_list<Tick> more) {
    std::vector<Tick> v = rows;
    v.insert(v.end(), more);
    return v;
  };
  const Case cases[] = {
      {"nothing timed yet", {}, 3, 12, false, S::kFirst},
      // Half the layers of 12 positions took 10 beside 4 rows: 5 the pass, 5 the
      // positions (5 / 6 each of a whole chunk's layers).
      {"a long chunk", with({{4, 0.5, 12, false, 26}}), 4, 12, false, (g * 10 - 16) / (10 + 12 * 5.0 / 6)},
      {"dearer positions", with({{4, 0.5, 12, false, 29}}), 4, 12, false, (g * 10 - 16) / (10 + 12 * 8.0 / 6)},
      // A slice whose tick left nothing for its positions (its rows ran quick) takes
      // their cost down to half of it at most: 5 / 6 becomes 0.75 * 5 / 6 + 0.25 * 5 / 12.
      {"cheaper positions", with({{4, 0.5, 12, false, 26}, {4, 0.5, 12, false, 17}}), 4, 12, false,
       (g * 10 - 16) / (10 + 12 * (0.75 * 5.0 / 6 + 0.25 * 5.0 / 12))},
      {"a chunk of one position", with({{4, 0.5, 12, false, 26}}), 4, 1, false, (g * 10 - 16) / (10 + 5.0 / 6)},
      // A one-position slice that ran cheaper than the pass taken for it leaves the
      // positions' cost learnt from long chunks alone.
      {"a short slice teaches nothing", with({{4, 0.5, 12, false, 26}, {4, 1.0, 1, false, 22}}), 4, 12, false,
       (g * 10 - 16) / (10 + 12 * 5.0 / 6)},
      // The head took 3 after the last quarter of the layers.
      {"ending with the head", with({{4, 0.5, 12, false, 26}, {4, 0.25, 12, true, 24}}), 4, 12, true,
       (g * 10 - 16 - 3) / (10 + 12 * 5.0 / 6)},
      {"not ending with it", with({{4, 0.5, 12, false, 26}, {4, 0.25, 12, true, 24}}), 4, 12, false,
       (g * 10 - 16) / (10 + 12 * 5.0 / 6)},
      {"beside a lone sequence", {{1, 0, 0, false, 10}, {1, 0.5, 6, false, 22}}, 1, 6, false,
       (g * 10 - 10) / (10 + 6 * 7.0 / 3)},
      // 8 rows at 3 each already pass the limit.
      {"rows past the limit", {{1, 0, 0, false, 10}, {8, 0, 0, false, 31}}, 8, 12, false, (g * 10 - 31) / 10},
      // A lone tick of 14 after one of 10 moves the estimate 3 % towards it, one of 40
      // no further, and one of 9 back 3 %: its median, not its average.
      {"a slower lone tick", {{1, 0, 0, false, 10}, {1, 0, 0, false, 14}, {4, 0, 0, false, 17}}, 2, 1, false,
       (g * 10.3 - (10.3 + (17 - 10.3) / 3)) / 10.3},
      {"a slowed tick", {{1, 0, 0, false, 10}, {1, 0, 0, false, 40}, {4, 0, 0, false, 17}}, 2, 1, false,
       (g * 10.3 - (10.3 + (17 - 10.3) / 3)) / 10.3},
      {"a quicker lone tick", {{1, 0, 0, false, 10}, {1, 0, 0, false, 9}, {4, 0, 0, false, 17}}, 2, 1, false,
       (g * 9.7 - (9.7 + (17 - 9.7) / 3)) / 9.7},
      // A chunk riding the tick's products reads no weights of its own: half the layers
      // of 12 positions took 5 beyond 4 rows, all of it the positions'.
      {"riding", with({{4, 0.5, 12, false, 21, true}}), 4, 12, false, (g * 10 - 16) / (12 * 5.0 / 6), true},
      {"riding, one position", with({{4, 0.5, 12, false, 21, true}}), 4, 1, false, (g * 10 - 16) / (5.0 / 6), true},
      {"riding, positions not timed yet", rows, 4, 12, false, (g * 10 - 16) / (0.1 * 10 * 12), true},
      {"riding, then fed alone", with({{4, 0.5, 12, false, 21, true}}), 4, 12, false,
       (g * 10 - 16) / (10 + 12 * 5.0 / 6)},
      // Further entries cost less the more there are: 2 rows take 14, 8 take 20 (not 34
      // at the first further entry's 4 each), so half the layers of 12 positions riding
      // 8 rows took 10 of their own.
      {"eight rows timed alone", {{1, 0, 0, false, 10}, {2, 0, 0, false, 14}, {8, 0, 0, false, 20},
                                  {8, 0.5, 12, false, 30, true}},
       8, 12, false, (g * 10 - 20) / (12 * 10.0 / 6), true},
      {"a count between two timed ones", {{1, 0, 0, false, 10}, {2, 0, 0, false, 14}, {8, 0, 0, false, 20}}, 5, 1,
       false, (g * 10 - 17) / 10},
      // A tick of 8 rows with a slice beside them took 20, less than the 31 of 8 rows
      // alone: the rows' own cost comes down to 0.75 * 31 + 0.25 * 20.
      {"rows quicker beside a slice", {{1, 0, 0, false, 10}, {8, 0, 0, false, 31}, {8, 0.25, 12, false, 20, true}}, 8,
       1, false, (g * 10 - (0.75 * 31 + 0.25 * 20)) / 10},
      // No tick of 6 rows was timed alone: what its 6 rows cost is a guess (16 and 2 per
      // further row), so a slice beside them that took longer teaches nothing of the
      // positions' cost.
      {"a count not timed alone", with({{4, 0.5, 12, false, 26}, {6, 0.5, 12, false, 33}}), 4, 12, false,
       (g * 10 - 16) / (10 + 12 * 5.0 / 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S s;
    for (const Tick& t : c.ticks) s.tickDone(t.rows, t.share, t.positions, t.head, t.ride, t.ms * 1e6);
    EXPECT_NEAR(s.share(c.rows, c.positions, c.head, c.ride), c.want, 1e-9);
  }
}

// Layers of a chunk per tick (24 in all, 4 rows decoding: lone 10, 4 rows 16; riding
// positions cost 5 / 6 each for the whole layers). An output head dearer than the room
// left, as one slow first tick can teach, leaves the last layer alone with it: the rest
// goes in one tick, not one layer per tick. A head that fits ends the slice that reaches
// it; without a head the ticks a chunk needs take equal slices.
TEST(BatcherChunkSizer, SlicesLayersAroundTheHead) {
  using S = batcher::ChunkSizer;
  // Head costs 20 (beyond the 16 of the rows and 2.5 of a quarter of 12 positions), or 3.
  auto sizer = [](double head) {
    S s;
    s.tickDone(1, 0, 0, false, false, 10e6);
    s.tickDone(4, 0, 0, false, false, 16e6);
    s.tickDone(4, 0.5, 12, false, true, 21e6);
    s.tickDone(4, 0.25, 12, true, true, (16 + 2.5 + head) * 1e6);
    return s;
  };
  const S dear = sizer(20), cheap = sizer(3);
  ASSERT_LT(S::kGapLimit * 10 - 16 - 20, 0.0);
  struct Case {
    const char* name;
    const S& s;
    std::size_t positions, layer;
    bool wants_head;
    std::size_t want;
  };
  const Case cases[] = {
      {"one position, the head does not fit", dear, 1, 0, true, 23},
      {"then the last layer with the head", dear, 1, 23, true, 1},
      {"one position, the head fits", cheap, 1, 0, true, 24},
      {"no head, a slice fits", dear, 1, 0, false, 24},
      // 12 positions: (2.4 * 10 - 16) / 10 of the layers (19) fit; two equal slices.
      {"twelve positions, no head", cheap, 12, 0, false, 12},
      {"the second slice with the head", cheap, 12, 12, true, 12},
      {"the second slice, the head does not fit", dear, 12, 12, true, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.layersFor(4, c.positions, c.layer, 24, c.wants_head, true), c.want);
  }
}

// A prompt that one small chunk finishes (the last position of a request whose first
// part was fed and captured) goes ahead of an older prompt with many positions left,
// and both still get the ids of their own-thread runs.
TEST_F(Batcher, PromptFinishedByOneChunkGoesFirst) {
  fed_chunks.clear();
  batcher::testing::setChunkPositions(2);
  HookScope hooks({nullptr, nullptr, nullptr, &recordFed});
  auto runner = std::make_unique<Direct>(A(), 5, 79, testsupport::greedy(20));
  auto longer = std::make_unique<Direct>(A(), 14, 80, testsupport::greedy(4), 12);
  auto last = std::make_unique<Direct>(A(), 9, 81, testsupport::greedy(4), 1);
  Direct* ds[] = {runner.get(), longer.get(), last.get()};
  std::vector<std::thread> th;
  lineUp(A(), 3, [&](std::size_t i) { EXPECT_TRUE(batcher::submitAndWait(ds[i]->slot)); }, th);
  for (auto& t : th) t.join();
  batcher::testing::setChunkPositions(0);
  ASSERT_FALSE(fed_chunks.empty());
  EXPECT_EQ(fed_chunks.front().slot, &last->slot);
  EXPECT_EQ(fed_chunks.front().from, 8u);
  EXPECT_EQ(fed_chunks.front().to, 9u);
  EXPECT_GT(fed_chunks.front().n_decoding, 0u);
  std::size_t longer_fed = 0;
  for (const FedChunk& f : fed_chunks)
    if (f.slot == &longer->slot) longer_fed += f.to - f.from;
  EXPECT_EQ(longer_fed, 12u);

  GenerateOpts off;
  off.prefix_cache = false;
  for (const auto& [d, n, salt] : {std::tuple{last.get(), 9u, 81u}, std::tuple{longer.get(), 14u, 80u}}) {
    auto own = engine::runner::generateIds(A(), testsupport::promptIds(n, salt), testsupport::greedy(4), nullptr, off);
    ASSERT_TRUE(own);
    EXPECT_EQ(std::vector<std::uint32_t>(d->out.begin(), d->out.begin() + d->slot.gen), own->ids) << n;
  }
}

// A receiver that leaves while its prompt is being fed ends the request there: no
// token, finish "stop", and the positions after the chunk it saw are never fed.
TEST_F(Batcher, ReceiverLeavingDuringFeedStopsIt) {
  fed_chunks.clear();
  batcher::testing::setChunkPositions(2);
  HookScope hooks({nullptr, nullptr, nullptr, &recordFed});
  GenerateOpts on;
  on.use_batcher = true;
  on.prefix_cache = false;
  auto runner = std::make_unique<Direct>(A(), 5, 78, testsupport::greedy(30));
  struct Leaver {
    std::atomic<int> asked{0};
    static bool wanted(void* c) { return static_cast<Leaver*>(c)->asked.fetch_add(1) < 3; }
    static bool emit(void*, std::uint32_t) { return true; }
  } leaver;
  engine::runner::GenOutput out;
  std::vector<std::thread> th;
  lineUp(A(), 2, [&](std::size_t i) {
    if (i == 0) {
      EXPECT_TRUE(batcher::submitAndWait(runner->slot));
      return;
    }
    const TokenSink s{&leaver, &Leaver::emit, &Leaver::wanted};
    auto r = engine::runner::generateIds(A(), testsupport::promptIds(20, 5), testsupport::greedy(5), &s, on);
    ASSERT_TRUE(r);
    out = std::move(*r);
  }, th);
  for (auto& t : th) t.join();
  batcher::testing::setChunkPositions(0);
  EXPECT_EQ(out.finish, "stop");
  EXPECT_EQ(out.gen_tokens, 0u);
  EXPECT_TRUE(out.ids.empty());
  std::size_t fed = 0;
  for (const FedChunk& f : fed_chunks)
    if (f.slot != &runner->slot) fed += f.to - f.from;
  // Asked once on this thread before handing over, then before each chunk: two chunks.
  EXPECT_EQ(fed, 4u);
  EXPECT_EQ(runner->slot.finish, "length");
}

// Child side of SummaryAfter64BatchedTicks: two sequences of 70 tokens stepped together.
TEST_F(Batcher, SummaryChild) {
  if (!std::getenv("ORV_BATCHER_CHILD")) GTEST_SKIP() << "child-process helper";
  std::vector<std::unique_ptr<Direct>> ds;
  for (std::size_t i = 0; i < 2; ++i) ds.push_back(std::make_unique<Direct>(A(), 4, i, testsupport::greedy(70)));
  std::vector<std::thread> th;
  lineUp(A(), 2, [&](std::size_t i) { EXPECT_TRUE(batcher::submitAndWait(ds[i]->slot)); }, th);
  for (auto& t : th) t.join();
  EXPECT_EQ(engine::runner::tick_prof.ticks.load(), engine::runner::tickProfOn() ? 69u : 0u);
}

std::string runSummaryChild(const char* env_prefix) {
  TmpDir dir;
  const std::string cmd = std::string(env_prefix) + " ORV_BATCHER_CHILD=1 /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=Batcher.SummaryChild > " + dir.file("out") + " 2> " + dir.file("err");
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(dir.file("err"));
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST_F(Batcher, SummaryAfter64BatchedTicks) {
#if defined(__SANITIZE_THREAD__)
  // Two child processes of 70 batched tokens each; the thread checks above cover the
  // same loop, so the sanitizer pass stays short.
  GTEST_SKIP() << "child processes are not run under ThreadSanitizer";
#endif
  const std::string err = runSummaryChild("env ORV_TICK_PROF=");
  // Printed once: ticks reach 64 after the 64th batched step and move on at the next.
  const std::size_t at = err.find("[tickprof] 64 ticks, avg ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("[tickprof]", at + 1), std::string::npos) << err;
  std::istringstream lines(err.substr(at));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line.substr(line.size() - 9), " us/tick:") << line;
  const char* names[] = {"sample", "rms+proj", "attn", "ssm_proj", "ssm_mid", "ffn", "lm_head", "misc"};
  for (const char* name : names) {
    ASSERT_TRUE(std::getline(lines, line)) << name;
    std::string padded = std::string("  ") + name;
    padded.resize(11, ' ');
    EXPECT_EQ(line.substr(0, 12), padded + " ") << line;
    const std::string value = line.substr(12, 7);
    EXPECT_EQ(value.find_first_not_of(' '), value.find_first_of("0123456789")) << line;
    EXPECT_EQ(value.back() >= '0' && value.back() <= '9', true) << line;
    EXPECT_EQ(line.substr(19, 10), " us/tick (") << line;
    EXPECT_EQ(line.substr(line.size() - 2), "%)") << line;
  }
  EXPECT_NE(err.find("  misc            0 us/tick (0%)"), std::string::npos) << err;
  EXPECT_EQ(runSummaryChild("env -u ORV_TICK_PROF").find("[tickprof]"), std::string::npos);
}

}  // namespace
