// Model registry and admission under concurrency, driven through a fake model family.
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/fixture.h"

namespace {

using runtime::ErrMsg;
using runtime::LoadedModel;
using runtime::RealEngine;
using runtime::RealEngineConfig;
using Clock = std::chrono::steady_clock;

// Waits until the predicate holds (up to 10 s).
template <class F>
void waitFor(F f) {
  // The deadline uses a steady clock, so a change of the system time cannot move it. The predicate
  // is asked once more at the end, so one that turns true just at the deadline still counts. A
  // failed assertion returns from waitFor alone; the calling test goes on.
  auto end = Clock::now() + std::chrono::seconds(10);
  while (!f() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(f());
}

// A failed listing is recorded as a test failure and then read as an empty list. Callers compare
// whole vectors, so the order of the ids counts as well as their presence.
std::vector<std::string> loaded(RealEngine& eng) {
  auto ids = eng.loadedModelIds();
  EXPECT_TRUE(ids.has_value());
  return ids.value_or(std::vector<std::string>{});
}

TEST(Registry, ConcurrentFirstRequestsShareOneLoad) {
  rtfix::Rig rig;
  // The slow load leaves the second thread time to ask for "b" while the first is still loading
  // it.
  rig.fake.sleep_ms = 200;
  // Each thread writes its own slot and the main thread reads them only after the joins, so the
  // array needs no lock.
  LoadedModel* got[2] = {nullptr, nullptr};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&, i] {
      ErrMsg e;
      auto m = rig.eng->getOrLoad("b", e);
      ASSERT_TRUE(m.has_value()) << e.msg;
      got[i] = *m;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(rig.fake.loads.load(), 1);
  ASSERT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0]->refs.load(), 3u);  // the registry's and both requests'
  EXPECT_EQ(got[0]->id, "b");
  got[0]->release();
  got[1]->release();
  // The two releases take the count from 3 to 1. The registry's own reference keeps the model
  // alive until the unload drops it.
  EXPECT_EQ(rig.fake.alive.load(), 1);
  EXPECT_TRUE(rig.eng->unloadModel("b"));
  EXPECT_EQ(rig.fake.alive.load(), 0);
}

TEST(Registry, WaiterGivesUpAfterQueueTimeoutWhileTheLoadCompletes) {
  RealEngineConfig cfg;
  // The waiter's patience is 1 ms against a load of 500 ms. The limit binds the request that
  // waits, not the one that loads: the first thread still gets its model.
  cfg.queue_timeout_ms = 1;
  rtfix::Rig rig(cfg);
  rig.fake.sleep_ms = 500;
  std::thread first([&] {
    ErrMsg e;
    auto m = rig.eng->getOrLoad("c", e);
    ASSERT_TRUE(m.has_value()) << e.msg;
    (*m)->release();
  });
  // Without this wait the main thread could ask first and become the loader instead of the waiter.
  waitFor([&] { return rig.eng->loadingCount() == 1; });
  ErrMsg e;
  auto m = rig.eng->getOrLoad("c", e);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), Err::Overloaded);
  EXPECT_EQ(e.msg, "model 'c' still loading (queue timeout)");
  EXPECT_EQ(rig.eng->loadingCount(), 1u);  // gave up while the load still runs
  // The join makes sure the load has ended before the registry is listed.
  first.join();
  EXPECT_EQ(loaded(*rig.eng), std::vector<std::string>{"c"});
  EXPECT_EQ(rig.eng->loadingCount(), 0u);
}

TEST(Registry, FailedLoadGivesWaitersTheIdAndTheLoaderItsText) {
  rtfix::Rig rig;
  rig.fake.sleep_ms = 200;
  rig.fake.fail = true;
  ErrMsg e1;
  // Starts as a success holding null, so the later check for an error proves that the thread
  // stored one.
  Result<LoadedModel*> r1 = nullptr;
  std::thread first([&] { r1 = rig.eng->getOrLoad("a", e1); });
  waitFor([&] { return rig.eng->loadingCount() == 1; });
  ErrMsg e2;
  auto r2 = rig.eng->getOrLoad("a", e2);
  // The thread writes r1 and e1 without a lock, so they may be read only after the join.
  first.join();
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error(), Err::Failed);
  EXPECT_EQ(e1.msg, "load a: MissingTensor");
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error(), Err::Failed);
  EXPECT_EQ(e2.msg, "a");
  // The id is absent again: the next request tries the file again.
  rig.fake.fail = false;
  rig.fake.sleep_ms = 0;
  ErrMsg e3;
  EXPECT_TRUE(rig.eng->loadModel("a", e3).has_value()) << e3.msg;
  // Two loads: the failed one and the retry. Had the waiter started a load of its own, there would
  // be three.
  EXPECT_EQ(rig.fake.loads.load(), 2);
}

// A loader that runs out of memory is reported to its caller and wakes its waiters.
TEST(Registry, OutOfMemoryInsideALoadIsReportedAndWakesWaiters) {
  rtfix::Rig rig;
  rig.fake.sleep_ms = 150;
  rig.fake.throw_oom = true;
  ErrMsg e1;
  Result<LoadedModel*> r1 = nullptr;
  std::thread first([&] { r1 = rig.eng->getOrLoad("d", e1); });
  waitFor([&] { return rig.eng->loadingCount() == 1; });
  ErrMsg e2;
  // The load is already running here, so the time measured is the waiter's: at most about 150 ms
  // if the failure wakes it.
  auto t0 = Clock::now();
  auto r2 = rig.eng->getOrLoad("d", e2);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));  // not the 10 s queue timeout
  first.join();
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error(), Err::Failed);
  EXPECT_EQ(e1.msg, "load d: OutOfMemory");
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error(), Err::Failed);
  // The failed load must leave neither an entry marked as loading nor a live fake model behind.
  EXPECT_EQ(rig.eng->loadingCount(), 0u);
  EXPECT_EQ(rig.fake.alive.load(), 0);
}

TEST(Registry, CountLimitEvictsLeastRecentlyUsedAndKeepsVictimAliveWhileHeld) {
  RealEngineConfig cfg;
  cfg.max_loaded_models = 1;
  rtfix::Rig rig(cfg);
  ErrMsg e;
  auto a = rig.eng->getOrLoad("a", e);
  ASSERT_TRUE(a.has_value()) << e.msg;
  // With room for one model, loading "b" takes "a" off the registry. The reference from getOrLoad
  // still holds "a", so one model is listed while two are alive.
  ASSERT_TRUE(rig.eng->loadModel("b", e).has_value()) << e.msg;
  EXPECT_EQ(loaded(*rig.eng), std::vector<std::string>{"b"});
  EXPECT_EQ(rig.fake.alive.load(), 2);  // "a" still runs its request
  EXPECT_EQ((*a)->id, "a");
  (*a)->release();
  // The request held the last reference to "a", so the release destroys it and leaves "b" alone.
  EXPECT_EQ(rig.fake.alive.load(), 1);
  // A new request for the evicted id loads it again.
  ASSERT_TRUE(rig.eng->loadModel("a", e).has_value());
  EXPECT_EQ(rig.fake.loads.load(), 3);
  EXPECT_EQ(loaded(*rig.eng), std::vector<std::string>{"a"});
}

TEST(Registry, EvictionTiesAndRecency) {
  RealEngineConfig cfg;
  cfg.max_loaded_models = 2;
  rtfix::Rig rig(cfg);
  std::atomic<std::int64_t> now{1000};
  // Recency is stamped from this clock, so it is replaced before the first load. While it stands
  // at 1000, a, b and c all get the same stamp.
  rig.eng->hooks.mono_ns = [&] { return now.load(); };
  ErrMsg e;
  // Equal last_used: the first met in scan order goes.
  ASSERT_TRUE(rig.eng->loadModel("a", e).has_value());
  ASSERT_TRUE(rig.eng->loadModel("b", e).has_value());
  ASSERT_TRUE(rig.eng->loadModel("c", e).has_value());
  EXPECT_EQ(loaded(*rig.eng), (std::vector<std::string>{"b", "c"}));
  // A hit refreshes recency: touching b makes c the victim.
  now = 2000;
  // Now b is stamped 2000 and c still 1000, so the load of d at 3000 evicts c, although c was
  // loaded after b.
  ASSERT_TRUE(rig.eng->loadModel("b", e).has_value());
  now = 3000;
  ASSERT_TRUE(rig.eng->loadModel("d", e).has_value());
  EXPECT_EQ(loaded(*rig.eng), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(rig.fake.alive.load(), 2);
}

TEST(Registry, ByteRuleTiesEvictTheFirstInScanOrder) {
  constexpr std::size_t MiB = 1 << 20;
  RealEngineConfig cfg;
  // The limit is 3.5 MiB. Three models of 1 MiB plus their small files fit; d would bring the sum
  // to 5 MiB. Dropping a leaves 4, still too much, and dropping b leaves 3, which fits, so c
  // survives.
  cfg.max_loaded_bytes = 7 * MiB / 2;
  rtfix::Rig rig(cfg);
  {
    // The sizes are set under the fake's mutex and before any load, since they decide what each
    // model is charged.
    std::lock_guard<std::mutex> lock(rig.fake.mu);
    rig.fake.extra = {{"a", MiB}, {"b", MiB}, {"c", MiB}, {"d", 2 * MiB}};
  }
  rig.eng->hooks.mono_ns = [] { return std::int64_t{42}; };
  ErrMsg e;
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(rig.eng->loadModel(id, e).has_value());
  EXPECT_EQ(loaded(*rig.eng), (std::vector<std::string>{"a", "b", "c"}));
  // d needs two of them gone: the first two met, all being equally old.
  ASSERT_TRUE(rig.eng->loadModel("d", e).has_value());
  EXPECT_EQ(loaded(*rig.eng), (std::vector<std::string>{"c", "d"}));
}

TEST(Registry, ByteLimitEvictsUntilTheNewModelFitsAndStillLoadsAnOversizedOne) {
  constexpr std::size_t MiB = 1 << 20;
  RealEngineConfig cfg;
  cfg.max_loaded_bytes = 5 * MiB / 2;  // two models of about 1 MiB fit, three do not
  rtfix::Rig rig(cfg);
  {
    std::lock_guard<std::mutex> lock(rig.fake.mu);
    rig.fake.extra = {{"a", MiB}, {"b", MiB}, {"c", MiB}, {"d", 10 * MiB}};
  }
  std::int64_t clock = 0;
  std::mutex clock_mu;
  // Each reading is one higher than the last, so no two stamps tie and the victim is always the
  // oldest model. The mutex keeps the increment whole if several threads read the clock.
  rig.eng->hooks.mono_ns = [&] {
    std::lock_guard<std::mutex> lock(clock_mu);
    return ++clock;
  };
  ErrMsg e;
  ASSERT_TRUE(rig.eng->loadModel("a", e).has_value());
  ASSERT_TRUE(rig.eng->loadModel("b", e).has_value());
  EXPECT_EQ(loaded(*rig.eng), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(rig.eng->loadModel("c", e).has_value());
  EXPECT_EQ(loaded(*rig.eng), (std::vector<std::string>{"b", "c"}));
  auto stats = rig.eng->adminStats();
  ASSERT_TRUE(stats.has_value());
  // A model is charged the fake's extra bytes plus its file size. The size of a.gguf stands for b
  // and c too, so this check relies on the generated files being equally long.
  std::size_t file = std::filesystem::file_size(rig.dir.file("a.gguf"));
  for (const auto& m : stats->models) EXPECT_EQ(m.bytes, MiB + file) << m.id;
  // Larger than the whole limit: everything else goes, the model loads all the same.
  ASSERT_TRUE(rig.eng->loadModel("d", e).has_value());
  EXPECT_EQ(loaded(*rig.eng), std::vector<std::string>{"d"});
  // loadModel leaves no reference with its caller: nothing is released here, yet the evicted
  // models are already gone.
  EXPECT_EQ(rig.fake.alive.load(), 1);
}

TEST(Registry, UnloadOfAModelInUseFreesItOnLastRelease) {
  rtfix::Rig rig;
  ErrMsg e;
  auto m = rig.eng->getOrLoad("b", e);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(rig.eng->unloadModel("b"));
  EXPECT_TRUE(loaded(*rig.eng).empty());
  EXPECT_EQ(rig.fake.alive.load(), 1);
  // The id left the registry with the first unload, so a second one finds nothing, even though the
  // request still holds the model.
  EXPECT_FALSE(rig.eng->unloadModel("b"));
  (*m)->release();
  EXPECT_EQ(rig.fake.alive.load(), 0);
  // An empty id means the default model, for loading and for unloading.
  ASSERT_TRUE(rig.eng->loadModel("", e).has_value());
  EXPECT_EQ(loaded(*rig.eng), std::vector<std::string>{"a"});
  EXPECT_TRUE(rig.eng->unloadModel(""));
  EXPECT_TRUE(loaded(*rig.eng).empty());
}

TEST(Registry, IdsOutsideTheSafeNameRuleOrWithoutAFileAreNotFound) {
  rtfix::Rig rig;
  std::string longest(128, 'x');
  // Replaces ten characters with ten, so the id stays at the longest accepted length, 128, while
  // covering single dots, underscore, hyphen, digit and a capital.
  longest.replace(0, 10, "a.b_c-D9.e");
  rtfix::writeModel(rig.dir.file(longest + ".gguf"));
  rig.eng->families = {rtfix::fakeFamily(rig.fake)};
  // One id per broken rule: one character too long, a leading dot, two dots in a row, a slash, a
  // space, a path upwards, a backslash and bytes outside ASCII.
  const std::string bad[] = {std::string(129, 'x'), ".a", "a..b", "a/b", "a b", "../a", "a\\b", "\xC3\xA9"};
  for (const std::string& id : bad) {
    ErrMsg e;
    auto r = rig.eng->getOrLoad(id, e);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error(), Err::ModelNotFound) << id;
    EXPECT_EQ(e.msg, id);
  }
  ErrMsg e;
  EXPECT_TRUE(rig.eng->loadModel(longest, e).has_value()) << e.msg;
  // Missing file, and a directory in place of the file.
  std::filesystem::create_directory(rig.dir.file("dir.gguf"));
  for (std::string id : {"nothere", "dir"}) {
    ErrMsg e2;
    auto r = rig.eng->getOrLoad(id, e2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Err::ModelNotFound);
    EXPECT_EQ(e2.msg, id);
  }
  // Only the longest valid id got as far as a load; the refused ones were turned away before the
  // model family was asked.
  EXPECT_EQ(rig.fake.loads.load(), 1);
}

TEST(Registry, ManyThreadsLoadUseAndEvictWithoutLeaks) {
  RealEngineConfig cfg;
  cfg.max_loaded_models = 2;
  rtfix::Rig rig(cfg);
  rig.fake.sleep_ms = 1;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      const char* ids[] = {"a", "b", "c", "d"};
      for (int i = 0; i < 60; ++i) {
        ErrMsg e;
        // The offset by thread number spreads the eight threads over four ids, two threads to
        // each, with room for two models. Loads, hits and evictions therefore keep overlapping.
        const char* id = ids[(t + i) % 4];
        // True for i = 5, 22, 39 and 56, so each thread unloads four times and requests 56 times.
        // The result is ignored because another thread may have removed the id already.
        if (i % 17 == 5) {
          rig.eng->unloadModel(id);
          continue;
        }
        auto m = rig.eng->getOrLoad(id, e);
        if (!m) {
          ++failures;
          continue;
        }
        EXPECT_EQ((*m)->id, id);
        (*m)->release();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto ids = loaded(*rig.eng);
  EXPECT_LE(ids.size(), 2u);
  // Every request has released its model, so whatever is alive must be listed. A higher count
  // would mean an evicted model was never freed.
  EXPECT_EQ(rig.fake.alive.load(), static_cast<int>(ids.size()));
  // Destroying the engine drops the registry's references, the last ones left.
  rig.eng.reset();
  EXPECT_EQ(rig.fake.alive.load(), 0);
}

TEST(ModelLists, AdminStatsReportAgeBytesAndReclaimableCaches) {
  RealEngineConfig cfg;
  cfg.min_free_mb = 512;
  rtfix::Rig rig(cfg);
  rig.fake.reclaim = 1000;
  std::atomic<std::int64_t> wall{1'700'000'000};
  // The load time is taken from this clock, so it is set before the loads. Moving it on by 90 then
  // shows that loaded_since_s is an age in seconds, not a point in time.
  rig.eng->hooks.wall_s = [&] { return wall.load(); };
  ErrMsg e;
  ASSERT_TRUE(rig.eng->loadModel("a", e).has_value());
  ASSERT_TRUE(rig.eng->loadModel("b", e).has_value());
  wall += 90;
  auto st = rig.eng->adminStats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->min_free_mb, 512u);
  // The sum over both models, 1000 bytes each.
  EXPECT_EQ(st->reclaimable_bytes, 2000u);
  ASSERT_EQ(st->models.size(), 2u);
  EXPECT_EQ(st->models[0].id, "a");
  EXPECT_EQ(st->models[0].loaded_since_s, 90);
  EXPECT_EQ(st->models[1].id, "b");
}

// ---- admission ----------------------------------------------------------------------------

struct Gate {
  std::unique_ptr<RealEngine> eng;
  // Builds an engine for the admission calls alone, with no model loaded. A min_free_mb of 0 turns
  // the memory check off.
  explicit Gate(std::size_t max_inflight, std::uint64_t timeout_ms, std::size_t min_free_mb = 0) {
    RealEngineConfig cfg;
    cfg.max_inflight = max_inflight;
    cfg.queue_timeout_ms = timeout_ms;
    cfg.min_free_mb = min_free_mb;
    eng = std::make_unique<RealEngine>(cfg);
  }
};

TEST(Admission, ThirdRequestWaitsForAFreeSlot) {
  Gate g(2, 10000);
  ErrMsg e;
  ASSERT_TRUE(g.eng->admit(0, e).has_value());
  ASSERT_TRUE(g.eng->admit(0, e).has_value());
  std::atomic<bool> admitted{false};
  std::thread third([&] {
    ErrMsg e3;
    EXPECT_TRUE(g.eng->admit(0, e3).has_value()) << e3.msg;
    admitted = true;
  });
  // Gives the third request time to reach the full gate. Its own timeout is 10 s, so it is still
  // waiting afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(admitted.load());
  g.eng->admitRelease();
  third.join();
  EXPECT_TRUE(admitted.load());
  // One of the first two slots and the third request's. Slots are counted, not tied to a thread,
  // so the main thread may give back the one taken by the other.
  EXPECT_EQ(g.eng->gateCount(), 2u);
  g.eng->admitRelease();
  g.eng->admitRelease();
  EXPECT_EQ(g.eng->gateCount(), 0u);
}

TEST(Admission, QueueTimeoutFailsWithOverloaded) {
  struct Case {
    std::size_t max_inflight;
    std::size_t held;
  };
  // The second case shows that a limit of 0 admits nobody, rather than lifting the limit.
  for (Case c : {Case{2, 2}, Case{0, 0}}) {
    Gate g(c.max_inflight, 100);
    ErrMsg e;
    for (std::size_t i = 0; i < c.held; ++i) ASSERT_TRUE(g.eng->admit(0, e).has_value());
    auto t0 = Clock::now();
    auto r = g.eng->admit(0, e);
    auto waited = Clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Err::Overloaded);
    EXPECT_EQ(e.msg, "max in-flight requests exceeded (queue timeout)");
    EXPECT_GE(waited, std::chrono::milliseconds(100)) << "max_inflight " << c.max_inflight;
    // A request that timed out must not be counted; only the slots held before it remain.
    EXPECT_EQ(g.eng->gateCount(), c.held);
  }
}

TEST(Admission, MemoryFloorThroughInjectedMeminfo) {
  Gate g(4, 1000, 4096);
  std::atomic<int> reads{0};
  g.eng->hooks.available_mem_mb = [&]() -> std::optional<std::size_t> {
    ++reads;
    return 3000;
  };
  ErrMsg e;
  auto r = g.eng->shedIfLowMem(0, e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Err::Overloaded);
  EXPECT_EQ(e.msg, "server low on memory (3000 MB free + 0 MB reclaimable cache < 4096 MB floor)");
  // The same request with 1200 MiB of reclaimable cache passes: 4200 >= 4096.
  ASSERT_TRUE(g.eng->admit(1200, e).has_value());
  EXPECT_EQ(g.eng->gateCount(), 1u);
  g.eng->admitRelease();
  // 3000 + 1095 = 4095 falls one short of the floor. With 1096 the sum equals 4096 and passes, so
  // only a sum below the floor is refused.
  auto r2 = g.eng->admit(1095, e);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(e.msg, "server low on memory (3000 MB free + 1095 MB reclaimable cache < 4096 MB floor)");
  EXPECT_EQ(g.eng->gateCount(), 0u);  // a refused request holds no slot
  EXPECT_TRUE(g.eng->admit(1096, e).has_value());

  // Unreadable meminfo never refuses; floor 0 never reads.
  g.eng->hooks.available_mem_mb = []() -> std::optional<std::size_t> { return std::nullopt; };
  EXPECT_TRUE(g.eng->shedIfLowMem(0, e).has_value());
  Gate off(4, 1000, 0);
  // The counter is shared with the first gate's hook, so it is cleared before it counts for the
  // second. That hook would report 1 MB, yet the request passes because it is not asked.
  reads = 0;
  off.eng->hooks.available_mem_mb = [&]() -> std::optional<std::size_t> {
    ++reads;
    return 1;
  };
  EXPECT_TRUE(off.eng->admit(0, e).has_value());
  EXPECT_EQ(reads.load(), 0);
}

TEST(Admission, ConcurrentRequestsNeverExceedTheLimit) {
  Gate g(3, 10000);
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        ErrMsg e;
        ASSERT_TRUE(g.eng->admit(0, e).has_value());
        int now = ++inside;
        int p = peak.load();
        // Raises the peak to now unless another thread has already set it as high. A failed
        // exchange reloads p with the current peak, so the loop ends once the peak is at least
        // now.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::yield();
        // Must come before the release. The other way round, a newly admitted thread could count
        // itself while this one is still counted, and the peak could read 4 with only three slots
        // held.
        --inside;
        g.eng->admitRelease();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(g.eng->gateCount(), 0u);
}

}  // namespace
