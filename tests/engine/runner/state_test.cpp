// ctest-labels: asan;tsan
// Sequence states, snapshots, the idle-state pool, the prefix cache and the
// memory floor of a hybrid model.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <thread>

#include "engine/runner/runner.h"
#include "env.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace {

using engine::runner::CaptureArrays;
using engine::runner::HybridModel;
using engine::runner::HybridSnapshot;
using engine::runner::HybridState;
using engine::runner::KvKind;
using engine::runner::PrefixCache;
using engine::runner::PrefixPlan;
using testsupport::ModelRecipe;
using testsupport::TmpDir;

// Sets or clears an environment variable for one scope; caches read it again.
struct EnvVar {
  std::string name;
  EnvVar(const char* n, const char* v) : name(n) {
    if (v) setenv(n, v, 1); else unsetenv(n);
    env::resetForTests();
  }
  ~EnvVar() {
    unsetenv(name.c_str());
    env::resetForTests();
  }
};

// A snapshot standing for n positions of a given kind, with `floats` recurrent
// values to give it a size.
HybridSnapshot* fakeSnap(std::size_t n, KvKind kind = KvKind::fp16, std::size_t floats = 0) {
  auto* s = new HybridSnapshot();
  s->n = n;
  s->kv.kind = kind;
  if (floats) {
    const std::vector<std::size_t> ring{floats}, state{0};
    s->lay(engine::runner::snapshotBlock(floats), ring, state);
  }
  return s;
}

// Arrays of equal sizes and values, layer by layer.
bool sameValues(const std::vector<std::span<float>>& a, const std::vector<std::span<float>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t l = 0; l < a.size(); ++l)
    if (!std::ranges::equal(a[l], b[l])) return false;
  return true;
}

std::vector<std::uint32_t> toks(std::size_t n, std::uint32_t base = 1000) {
  std::vector<std::uint32_t> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = base + static_cast<std::uint32_t>(i);
  return t;
}

// toks(n) with the positions from `from` on changed.
std::vector<std::uint32_t> branch(std::size_t n, std::size_t from) {
  auto t = toks(n);
  for (std::size_t i = from; i < n; ++i) t[i] = 5000 + static_cast<std::uint32_t>(i);
  return t;
}

struct PlanRow {
  const char* what;
  // Entries stored first: tokens and snapshot length.
  std::vector<std::pair<std::vector<std::uint32_t>, std::size_t>> stored;
  std::vector<std::uint32_t> prompt;
  std::optional<std::size_t> want_reuse;  // n of the reused snapshot
  std::optional<std::size_t> want_snap_at;
  std::optional<std::size_t> want_reused_entry = std::nullopt;  // index whose lru moved
  KvKind kind = KvKind::fp16;
};

TEST(PrefixCache, PlanTable) {
  const std::vector<PlanRow> rows = {
      {"empty cache, 16 tokens: no snapshot", {}, toks(16), std::nullopt, std::nullopt},
      {"empty cache, 17 tokens: snapshot at 16", {}, toks(17), std::nullopt, 16},
      {"snapshot of 16 matching: reused, no new snapshot", {{toks(17), 16}}, branch(30, 16), 16, std::nullopt, 0},
      {"snapshot of 16, entry shares 17: reuse 16, snapshot at 17", {{toks(17), 16}}, toks(30), 16, 17, 0},
      {"snapshot of 15 is not reused", {{toks(16), 15}}, toks(30), std::nullopt, 16},
      {"snapshot n equal to the prompt length is not reused", {{toks(21), 20}}, toks(20), std::nullopt, 19},
      {"A of 100 (snapshot 99), B shares 60: no reuse, snapshot at 60", {{toks(100), 99}}, branch(120, 60),
       std::nullopt, 60},
      {"two equal matches: the earlier one", {{toks(40), 20}, {toks(40), 20}}, toks(50), 20, 40, 0},
      {"the longest candidate wins", {{toks(40), 20}, {toks(40), 30}}, toks(50), 30, 40, 1},
      {"other kind is not reused", {{toks(40), 20}}, toks(50), std::nullopt, 40, std::nullopt, KvKind::q8},
      {"snapshot longer than the shared prefix is not reused", {{toks(40), 39}}, branch(50, 30), std::nullopt, 30},
  };
  for (const PlanRow& r : rows) {
    SCOPED_TRACE(r.what);
    PrefixCache pc;
    for (const auto& [t, n] : r.stored) ASSERT_TRUE(pc.store(t, fakeSnap(n)).has_value());
    std::vector<std::uint64_t> lru_before;
    for (std::size_t i = 0; i < pc.len; ++i) lru_before.push_back(pc.entries[i].lru);
    PrefixPlan p = pc.plan(r.prompt, r.kind);
    if (r.want_reuse) {
      ASSERT_NE(p.reuse, nullptr);
      EXPECT_EQ(p.reuse->n, *r.want_reuse);
      EXPECT_EQ(p.reuse->rc.load(), 2u);  // the entry's and the caller's
      p.reuse->release();
    } else {
      EXPECT_EQ(p.reuse, nullptr);
    }
    EXPECT_EQ(p.snap_at, r.want_snap_at);
    for (std::size_t i = 0; i < pc.len; ++i) {
      if (r.want_reused_entry && i == *r.want_reused_entry) {
        EXPECT_GT(pc.entries[i].lru, lru_before[i]);
      } else {
        EXPECT_EQ(pc.entries[i].lru, lru_before[i]) << i;
      }
    }
    pc.deinit();
  }
}

TEST(PrefixCache, StoreEvictsOldestAndKeepsReused) {
  PrefixCache pc;
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(pc.store(toks(40, 100 * i), fakeSnap(20 + i)).has_value());
  // Reuse the oldest (n = 20): its lru is refreshed, so the next oldest goes.
  PrefixPlan p = pc.plan(toks(50, 0), KvKind::fp16);
  ASSERT_NE(p.reuse, nullptr);
  EXPECT_EQ(p.reuse->n, 20u);
  p.reuse->release();
  ASSERT_TRUE(pc.store(toks(40, 900), fakeSnap(30)).has_value());
  ASSERT_EQ(pc.len, 4u);
  std::vector<std::size_t> ns;
  for (std::size_t i = 0; i < pc.len; ++i) ns.push_back(pc.entries[i].snap->n);
  std::sort(ns.begin(), ns.end());
  EXPECT_EQ(ns, (std::vector<std::size_t>{20, 22, 23, 30}));
  pc.deinit();
  EXPECT_EQ(pc.len, 0u);
}

TEST(PrefixCache, Budget) {
  {
    EnvVar e("ORV_PFX_MAX_MB", "0");
    PrefixCache pc;
    HybridSnapshot* s = fakeSnap(20);
    s->retain();
    ASSERT_TRUE(pc.store(toks(30), s).has_value());
    EXPECT_EQ(pc.len, 0u);
    EXPECT_EQ(s->rc.load(), 1u);  // the cache released its reference
    s->release();
  }
  {
    // 1 MiB holds two snapshots of 400 kB; the third store evicts the oldest.
    EnvVar e("ORV_PFX_MAX_MB", "1");
    PrefixCache pc;
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(pc.store(toks(30, 100 * i), fakeSnap(20 + i, KvKind::fp16, 100000)).has_value());
    EXPECT_EQ(pc.len, 2u);
    EXPECT_LE(pc.totalBytes(), engine::runner::pfxMaxBytes());
    for (std::size_t i = 0; i < pc.len; ++i) EXPECT_NE(pc.entries[i].snap->n, 20u);
    // One snapshot alone above the budget is not cached at all.
    ASSERT_TRUE(pc.store(toks(30), fakeSnap(40, KvKind::fp16, 300000)).has_value());
    EXPECT_EQ(pc.len, 2u);
    pc.deinit();
  }
  {
    EnvVar e("ORV_PFX_MAX_MB", "junk");
    EXPECT_EQ(engine::runner::pfxMaxBytes(), 2048ull * 1048576);
  }
}

class HybridStateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TmpDir();
    auto recipe = ModelRecipe::tiny("qwen35");  // layers L A L A
    auto lm = testsupport::writeAndLoad(testsupport::generateModel(recipe), dir_->file("m.gguf"));
    ASSERT_TRUE(lm.has_value());
    lm_ = new testsupport::LoadedModel(std::move(*lm));
  }
  static void TearDownTestSuite() {
    delete lm_;
    delete dir_;
  }
  HybridModel& model() { return *lm_->model; }
  static TmpDir* dir_;
  static testsupport::LoadedModel* lm_;
};
TmpDir* HybridStateTest::dir_ = nullptr;
testsupport::LoadedModel* HybridStateTest::lm_ = nullptr;

TEST_F(HybridStateTest, ShapesBytesCaptureRestore) {
  HybridModel& m = model();
  for (KvKind kind : {KvKind::fp16, KvKind::q8, KvKind::q4}) {
    auto st = m.state(64, kind);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->kv.layerLive(1));
    EXPECT_FALSE(st->kv.layerLive(0));
    EXPECT_TRUE(st->conv_ring[1].empty());
    EXPECT_EQ(st->conv_ring[0].size(), m.ssm_conv * m.convDim());
    EXPECT_EQ(st->ssm_state[2].size(), m.ssm_vh * m.ssm_state * m.ssm_state);
    // Fill with recognisable values, capture 10 positions, restore elsewhere.
    std::vector<float> k(m.kvDim()), v(m.kvDim());
    for (std::size_t p = 0; p < 10; ++p) {
      for (std::size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<float>(p) + 0.01f * static_cast<float>(i);
        v[i] = -k[i];
      }
      st->kv.write(1, p, k, v);
      st->kv.write(3, p, v, k);
    }
    st->conv_ring[0][5] = 1.5f;
    st->ssm_state[2][7] = 2.5f;
    st->conv_count[0] = 3;
    auto snap = HybridSnapshot::capture(*st, 10);
    ASSERT_TRUE(snap.has_value());
    HybridSnapshot* s = *snap;
    EXPECT_EQ(s->kv.cap, 10u);
    EXPECT_EQ(s->kvKind(), kind);
    EXPECT_EQ(s->bytes(), m.snapshotBytes(kind, 10) + 4 * m.layers);
    auto st2 = m.state(32, kind);
    ASSERT_TRUE(st2.has_value());
    st2->restoreFrom(*s);
    EXPECT_TRUE(sameValues(st2->conv_ring, st->conv_ring));
    EXPECT_TRUE(sameValues(st2->ssm_state, st->ssm_state));
    EXPECT_EQ(st2->conv_count, st->conv_count);
    std::vector<float> a(m.hd), b(m.hd);
    for (std::size_t p = 0; p < 10; ++p) {
      st->kv.readK(3, p, m.hd, a);
      st2->kv.readK(3, p, m.hd, b);
      EXPECT_EQ(a, b);
    }
    st2->reset();
    EXPECT_EQ(st2->conv_count[0], 0);
    EXPECT_EQ(st2->ssm_state[2][7], 0.0f);
    s->release();
    EXPECT_EQ(st->bytes(), st->kv.bytes() + 4 * (2 * m.ssm_conv * m.convDim() +
                                                 2 * m.ssm_vh * m.ssm_state * m.ssm_state + m.layers));
  }
}

TEST_F(HybridStateTest, CaptureReusesFreedSnapshotArraysWithFreshValues) {
  // A freed snapshot's recurrent arrays serve the next capture; nothing of the old
  // values may survive into it.
  HybridModel& m = model();
  auto st = m.state(16, KvKind::fp16);
  ASSERT_TRUE(st.has_value());
  auto fill = [&](float base) {
    for (std::size_t l = 0; l < m.layers; ++l) {
      for (std::size_t i = 0; i < st->ssm_state[l].size(); ++i) st->ssm_state[l][i] = base + static_cast<float>(i);
      for (std::size_t i = 0; i < st->conv_ring[l].size(); ++i) st->conv_ring[l][i] = -base - static_cast<float>(i);
    }
  };
  fill(1.0f);
  auto first = HybridSnapshot::capture(*st, 4);
  ASSERT_TRUE(first.has_value());
  std::vector<const float*> old;
  for (const auto& v : (*first)->ssm_state)
    if (!v.empty()) old.push_back(v.data());
  (*first)->release();

  fill(1000.0f);
  auto second = HybridSnapshot::capture(*st, 4);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(sameValues((*second)->ssm_state, st->ssm_state));
  EXPECT_TRUE(sameValues((*second)->conv_ring, st->conv_ring));
  std::size_t reused = 0;
  for (const auto& v : (*second)->ssm_state)
    if (!v.empty() && std::find(old.begin(), old.end(), v.data()) != old.end()) ++reused;
  EXPECT_EQ(reused, old.size());

  // A state restored from the recycled snapshot holds the new values.
  auto st2 = m.state(16, KvKind::fp16);
  ASSERT_TRUE(st2.has_value());
  st2->restoreFrom(**second);
  EXPECT_TRUE(sameValues(st2->ssm_state, st->ssm_state));
  (*second)->release();
}

TEST_F(HybridStateTest, CaptureTakesArraysMadeAheadAndUnusedOnesAreRecycled) {
  // A block made before the state reaches the captured position (while it is still
  // being advanced) becomes the snapshot's, and it holds the state's values at capture.
  HybridModel& m = model();
  auto st = m.state(16, KvKind::fp16);
  ASSERT_TRUE(st.has_value());
  CaptureArrays ready = CaptureArrays::forState(*st);
  ASSERT_GE(ready.block.size(), st->neededFloats());
  const float* made = ready.block.data();
  for (std::size_t l = 0; l < m.layers; ++l) {
    for (std::size_t i = 0; i < st->ssm_state[l].size(); ++i) st->ssm_state[l][i] = 7.0f + static_cast<float>(i);
    for (std::size_t i = 0; i < st->conv_ring[l].size(); ++i) st->conv_ring[l][i] = -3.0f - static_cast<float>(i);
  }
  auto snap = HybridSnapshot::capture(*st, 4, &ready);
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE(sameValues((*snap)->ssm_state, st->ssm_state));
  EXPECT_TRUE(sameValues((*snap)->conv_ring, st->conv_ring));
  EXPECT_EQ((*snap)->block().data(), made);
  EXPECT_TRUE(ready.block.empty());
  (*snap)->release();

  // A block made for a capture that never came goes to the next capture.
  const float* spare = nullptr;
  {
    CaptureArrays unused = CaptureArrays::forState(*st);
    spare = unused.block.data();
  }
  auto next = HybridSnapshot::capture(*st, 4);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(sameValues((*next)->ssm_state, st->ssm_state));
  EXPECT_EQ((*next)->block().data(), spare);

  // The block of a freed snapshot is made ahead for the next capture as it is, not
  // copied into a new one.
  const float* freed = (*next)->block().data();
  (*next)->release();
  CaptureArrays again = CaptureArrays::forState(*st);
  EXPECT_EQ(again.block.data(), freed);
}

TEST_F(HybridStateTest, RecurrentArraysShareOneBlockOnCacheLines) {
  // Every layer's arrays lie in the one block, each on its own cache line, none
  // overlapping another; layers without them have none.
  HybridModel& m = model();
  auto st = m.state(16, KvKind::fp16);
  ASSERT_TRUE(st.has_value());
  const float* lo = st->block().data();
  const float* hi = lo + st->block().size();
  std::vector<std::pair<const float*, const float*>> spans;
  for (const auto* arrays : {&st->conv_ring, &st->ssm_state}) {
    ASSERT_EQ(arrays->size(), m.layers);
    for (std::size_t l = 0; l < m.layers; ++l) {
      const auto& a = (*arrays)[l];
      EXPECT_EQ(a.empty(), m.attn_layer[l] != 0) << l;
      if (a.empty()) continue;
      EXPECT_GE(a.data(), lo);
      EXPECT_LE(a.data() + a.size(), hi);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u);
      spans.emplace_back(a.data(), a.data() + a.size());
    }
  }
  std::ranges::sort(spans);
  for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
  EXPECT_EQ(st->block().size(), engine::runner::snapshotBlock(st->neededFloats()).size());
}

TEST_F(HybridStateTest, QuantisedCacheNeedsWholeBlocks) {
  // A KV width that is not a multiple of 32 has no quantised form.
  HybridModel& m = model();
  const std::uint64_t hd = m.hd;
  m.hd = 20;  // kv width 40
  EXPECT_EQ(m.state(8, KvKind::q8).error(), Err::BadDimensions);
  EXPECT_EQ(m.state(8, KvKind::q4).error(), Err::BadDimensions);
  EXPECT_TRUE(m.state(8, KvKind::fp16).has_value());
  m.hd = hd;
}

std::vector<const void*> keyBases(const HybridState& st) {
  std::vector<const void*> v;
  for (const auto& l : st.kv.k_f) v.push_back(l.data());
  for (const auto& l : st.kv.k_q) v.push_back(l.data());
  return v;
}

TEST_F(HybridStateTest, PoolBestFit) {
  HybridModel& m = model();
  EnvVar e("ORV_POOL_MAX_MB", nullptr);
  std::vector<std::vector<const void*>> ids;
  for (std::size_t cap : {8192, 4096, 4096}) {
    auto st = m.state(cap, KvKind::q8);
    ASSERT_TRUE(st.has_value());
    ids.push_back(keyBases(*st));
    m.releaseState(std::move(*st));
  }
  EXPECT_GT(m.pooledStateBytes(), 0u);
  // 3000 positions: the first 4096 state.
  auto got = m.acquireState(3000, KvKind::q8);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(keyBases(*got), ids[1]);
  // A request for fp16 finds no idle fp16 state: a new one.
  auto other = m.acquireState(100, KvKind::fp16);
  ASSERT_TRUE(other.has_value());
  for (const auto& id : ids) EXPECT_NE(keyBases(*other), id);
  // 5000 positions: only the 8192 state fits.
  auto big = m.acquireState(5000, KvKind::q8);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(keyBases(*big), ids[0]);
  EXPECT_EQ(m.state_pool.free.size(), 1u);
  m.releaseState(std::move(*got));
  m.releaseState(std::move(*other));
  m.releaseState(std::move(*big));
  // At most 16 idle states.
  for (int i = 0; i < 20; ++i) m.releaseState(*m.state(4, KvKind::fp16));
  EXPECT_EQ(m.state_pool.free.size(), 16u);
  m.state_pool.drain();
  EXPECT_EQ(m.pooledStateBytes(), 0u);
}

TEST_F(HybridStateTest, PoolByteLimit) {
  HybridModel& m = model();
  EnvVar e("ORV_POOL_MAX_MB", "1");
  // fp16, 4096 positions, 2 attention layers of width 128: 4 MiB of rows alone.
  m.releaseState(*m.state(4096, KvKind::fp16));
  EXPECT_EQ(m.state_pool.free.size(), 0u);
  m.releaseState(*m.state(16, KvKind::fp16));
  EXPECT_EQ(m.state_pool.free.size(), 1u);
  EXPECT_EQ(m.state_pool.idle_bytes, m.pooledStateBytes());
  m.state_pool.drain();
}

TEST(MemAvailable, Parser) {
  using engine::runner::parseMemAvailableMb;
  EXPECT_EQ(parseMemAvailableMb("MemTotal: 9 kB\nMemAvailable:   2097152 kB\n"), 2048u);
  EXPECT_EQ(parseMemAvailableMb("MemAvailable:\t\t1023 kB"), 0u);
  EXPECT_EQ(parseMemAvailableMb("MemAvailable:  kB"), std::nullopt);
  EXPECT_EQ(parseMemAvailableMb("MemFree: 1000 kB\n"), std::nullopt);
  EXPECT_EQ(parseMemAvailableMb("MemAvailable: 99999999999999999999999 kB"), std::nullopt);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST_F(HybridStateTest, MemoryFloor) {
  HybridModel& m = model();
  TmpDir d;
  const std::string low = d.file("low"), high = d.file("high"), none = d.file("none"), tiny = d.file("tiny");
  writeFile(low, "MemTotal:  8000000 kB\nMemAvailable:    102400 kB\n");    // 100 MiB
  writeFile(high, "MemTotal:  8000000 kB\nMemAvailable:   4194304 kB\n");   // 4096 MiB
  writeFile(none, "MemTotal:  8000000 kB\nMemFree:   1024 kB\n");
  writeFile(tiny, "MemAvailable");
  namespace t = engine::runner::testing;
  t::setMeminfoPath(low);
  EXPECT_EQ(engine::runner::availableMemMb(), 100u);
  t::setMeminfoPath(tiny);
  EXPECT_EQ(engine::runner::availableMemMb(), std::nullopt);
  t::setMeminfoPath(d.file("missing"));
  EXPECT_EQ(engine::runner::availableMemMb(), std::nullopt);

  auto fill = [&] {
    m.releaseState(*m.state(8, KvKind::q8));
    std::lock_guard<std::mutex> lk(m.pfx_mu);
    ASSERT_TRUE(m.pfx.store(toks(30), fakeSnap(20)).has_value());
  };
  struct Row {
    std::string file;
    std::uint64_t floor;
    bool drops;
  };
  for (const Row& r : {Row{low, 200, true}, Row{low, 50, false}, Row{high, 200, false}, Row{none, 200, false},
                       Row{low, 0, false}}) {
    SCOPED_TRACE(r.file + " floor " + std::to_string(r.floor));
    t::setMeminfoPath(r.file);
    m.mem_floor_mb = r.floor;
    fill();
    // A fp16 request finds no idle state, so the floor is consulted.
    auto st = m.acquireState(8, KvKind::fp16);
    ASSERT_TRUE(st.has_value());  // the allocation is still attempted
    EXPECT_EQ(m.state_pool.free.empty(), r.drops);
    EXPECT_EQ(m.prefixCacheBytes() == 0 && m.pfx.len == 0, r.drops);
    m.state_pool.drain();
    std::lock_guard<std::mutex> lk(m.pfx_mu);
    m.pfx.deinit();
  }
  m.mem_floor_mb = 0;
  t::setMeminfoPath("");
}

// Many holders retain and release one snapshot while the cache evicts and
// replaces its entries; the last release frees it exactly once.
TEST_F(HybridStateTest, SnapshotReferenceCountsAcrossThreads) {
  HybridModel& m = model();
  auto st = m.state(64, KvKind::q8);
  ASSERT_TRUE(st.has_value());
  const auto prompt = toks(40);
  {
    auto s = HybridSnapshot::capture(*st, 30);
    ASSERT_TRUE(s.has_value());
    std::lock_guard<std::mutex> lk(m.pfx_mu);
    ASSERT_TRUE(m.pfx.store(prompt, *s).has_value());
  }
  std::atomic<int> reused{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      auto mine = m.state(64, KvKind::q8);
      for (int i = 0; i < 200; ++i) {
        m.lockPfx();
        PrefixPlan p = m.pfx.plan(prompt, KvKind::q8);
        m.unlockPfx();
        if (p.reuse) {
          ++reused;
          p.reuse->retain();
          mine->restoreFrom(*p.reuse);
          p.reuse->release();
          p.reuse->release();
        }
        if (i % 10 == t) {
          // Replace the cached snapshot: the old one loses the cache's reference.
          auto s = HybridSnapshot::capture(*mine, 30);
          m.lockPfx();
          if (m.pfx.len == 4) m.pfx.deinit();
          (void)m.pfx.store(prompt, *s);
          m.unlockPfx();
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_GT(reused.load(), 0);
  std::lock_guard<std::mutex> lk(m.pfx_mu);
  for (std::size_t i = 0; i < m.pfx.len; ++i) EXPECT_EQ(m.pfx.entries[i].snap->rc.load(), 1u);
  m.pfx.deinit();
}

}  // namespace
