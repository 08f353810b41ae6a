// ctest-labels: tsan
// The batching rendezvous on an instrumented step: which rows share a tick, in which
// order, who leads, the registry's limit, scratch and batch failures, the thread's mark in
// the running-generation count, and a stress loop that must end.
#include "engine/rendezvous.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "par.h"

namespace {

namespace rv = engine::rendezvous;

struct FakeModel {
  bool eligible = true;
};

struct Req {
  int member = -1;
  int* steps = nullptr;  // the member's own step counter
};

struct Scratch {};

thread_local int t_me = -1;  // the member the thread runs

// What the instrumented step saw; shared by all tests (each resets it).
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<int>> ticks;  // members of each batched tick, in row order
  std::vector<int> leaders;             // the member whose thread ran each batched tick
  std::vector<int> solos;               // members stepped alone
  int scratch_made = 0;
  int fail_scratch = 0;   // the next n scratch creations fail
  int fail_batches = 0;   // the next n batches fail
  int failing_member = -1;  // its lone steps fail
  bool hold_first_tick = false;  // the first batched tick waits for release()
  bool released = false;
  bool first_tick_started = false;

  void reset() {
    std::lock_guard l(mu);
    ticks.clear();
    leaders.clear();
    solos.clear();
    scratch_made = fail_scratch = fail_batches = 0;
    failing_member = -1;
    hold_first_tick = released = first_tick_started = false;
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};
Recorder rec;

struct Fam {
  using Model = FakeModel;
  using Req = ::Req;
  using Scratch = ::Scratch;
  static constexpr std::size_t kModels = 8;

  static bool eligible(const Model& m) { return m.eligible; }
  static bool solo(const Model&, Req& r) {
    ++*r.steps;
    std::lock_guard l(rec.mu);
    rec.solos.push_back(r.member);
    return r.member != rec.failing_member;
  }
  static std::unique_ptr<Scratch> makeScratch(const Model&) {
    std::lock_guard l(rec.mu);
    if (rec.fail_scratch > 0) {
      --rec.fail_scratch;
      return nullptr;
    }
    ++rec.scratch_made;
    return std::make_unique<Scratch>();
  }
  static bool runBatch(const Model&, Scratch&, std::span<Req> rows) {
    std::unique_lock l(rec.mu);
    if (rec.hold_first_tick && !rec.first_tick_started) {
      rec.first_tick_started = true;
      rec.cv.notify_all();
      rec.cv.wait(l, [] { return rec.released; });
    }
    rec.first_tick_started = true;
    if (rec.fail_batches > 0) {
      --rec.fail_batches;
      return false;
    }
    std::vector<int> t;
    for (Req& r : rows) {
      t.push_back(r.member);
      ++*r.steps;
    }
    rec.ticks.push_back(t);
    rec.leaders.push_back(t_me);
    return true;
  }
};

using Ticket = rv::Ticket<Fam>;
using Reg = rv::Registry<Fam>;

// Polls until pred holds (the protocol gives no event to wait on from outside).
template <class P>
void waitFor(P pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

class Rendezvous : public ::testing::Test {
 protected:
  void SetUp() override {
    rec.reset();
    // Long enough that a leader only starts when its queue is full or a member leaves.
    Reg::leader_wait_ns.store(3'600'000'000'000LL);
  }
  void TearDown() override { Reg::leader_wait_ns.store(6'000'000); }
};

// n members of one model, each stepping once on its own thread after the previous one
// queued; every thread leaves right after its step.
struct Members {
  FakeModel& m;
  std::vector<std::unique_ptr<Ticket>> tickets;
  std::vector<int> steps;
  std::vector<char> ok;
  Members(FakeModel& model, int n) : m(model), steps(n, 0), ok(n, 0) {
    for (int i = 0; i < n; ++i) tickets.push_back(std::make_unique<Ticket>(Ticket::enter(m)));
  }
  std::thread stepOnce(int i) {
    return std::thread([this, i] {
      t_me = i;
      ok[i] = tickets[i]->step(Req{i, &steps[i]});
      tickets[i]->exit();
    });
  }
};

TEST_F(Rendezvous, TwoMembersTickTogetherAndALoneOneStepsSolo) {
  static FakeModel m;  // its own address: an entry keeps the counters of the same model
  {
    Members two(m, 2);
    auto a = two.stepOnce(0);
    waitFor([&] { return Ticket::queued(m) == 1; });
    auto b = two.stepOnce(1);
    a.join();
    b.join();
    ASSERT_EQ(rec.ticks.size(), 1u);
    EXPECT_EQ(rec.ticks[0], (std::vector<int>{0, 1}));
    EXPECT_EQ(rec.leaders[0], 0);
    EXPECT_EQ(two.steps, (std::vector<int>{1, 1}));
    EXPECT_TRUE(rec.solos.empty());
  }
  auto st = Ticket::stats(m);
  EXPECT_EQ(st.batched_ticks, 1u);
  EXPECT_EQ(st.batched_reqs, 2u);
  EXPECT_EQ(st.solo_steps, 0u);

  // Alone on the model: steps run at once, no scratch is made; the counters of the same
  // model survive the entry's free period.
  rec.reset();
  auto t = Ticket::enter(m);
  ASSERT_TRUE(t.batched());
  int steps = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.step(Req{7, &steps}));
  EXPECT_EQ(steps, 3);
  EXPECT_FALSE(Ticket::hasScratch(m));
  t.exit();
  st = Ticket::stats(m);
  EXPECT_EQ(st.solo_steps, 3u);
  EXPECT_EQ(st.batched_ticks, 1u);
  EXPECT_EQ(rec.scratch_made, 0);
}

TEST_F(Rendezvous, TenMembersFirstTickTakesEightInQueueOrderNinthLeadsNext) {
  static FakeModel m;  // its own address: an entry keeps the counters of the same model
  rec.hold_first_tick = true;
  Members ten(m, 10);
  std::vector<std::thread> th;
  for (int i = 0; i < 8; ++i) {
    waitFor([&] { return Ticket::queued(m) == static_cast<std::size_t>(i); });
    th.push_back(ten.stepOnce(i));
  }
  // The first tick runs (held); the ninth and tenth queue meanwhile.
  waitFor([&] {
    std::lock_guard l(rec.mu);
    return rec.first_tick_started;
  });
  EXPECT_EQ(Ticket::queued(m), 0u);
  th.push_back(ten.stepOnce(8));
  waitFor([&] { return Ticket::queued(m) == 1; });
  th.push_back(ten.stepOnce(9));
  waitFor([&] { return Ticket::queued(m) == 2; });
  rec.release();
  for (auto& t : th) t.join();
  ASSERT_EQ(rec.ticks.size(), 2u);
  EXPECT_EQ(rec.ticks[0], (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(rec.leaders[0], 0);
  EXPECT_EQ(rec.ticks[1], (std::vector<int>{8, 9}));
  EXPECT_EQ(rec.leaders[1], 8);
  EXPECT_EQ(ten.steps, std::vector<int>(10, 1));
  EXPECT_EQ(rec.scratch_made, 1);  // one scratch for the whole batching period
  EXPECT_FALSE(Ticket::hasScratch(m));  // freed when the last member left
}

TEST_F(Rendezvous, LeavingMemberWakesCollectingLeader) {
  static FakeModel m;  // its own address: an entry keeps the counters of the same model
  Members three(m, 3);
  auto a = three.stepOnce(0);
  waitFor([&] { return Ticket::queued(m) == 1; });
  auto b = three.stepOnce(1);
  waitFor([&] { return Ticket::queued(m) == 2; });
  // The leader waits for a third slot (the wait is an hour long); the third member leaves.
  three.tickets[2]->exit();
  a.join();
  b.join();
  ASSERT_EQ(rec.ticks.size(), 1u);
  EXPECT_EQ(rec.ticks[0], (std::vector<int>{0, 1}));
}

TEST_F(Rendezvous, MemberThatNeverQueuesHoldsTheLeaderOnlyForItsWait) {
  // The default wait: a member that does not step (it decodes on its own) costs the
  // others a short wait per tick, after which the leader steps alone.
  Reg::leader_wait_ns.store(6'000'000);
  static FakeModel m;  // its own address: an entry keeps the counters of the same model
  Members two(m, 2);
  auto a = two.stepOnce(0);
  a.join();
  EXPECT_EQ(two.steps[0], 1);
  EXPECT_EQ(rec.solos, (std::vector<int>{0}));
  two.tickets[1]->exit();
  EXPECT_EQ(Ticket::stats(m).solo_steps, 1u);
}

TEST_F(Rendezvous, RegistryHoldsEightModelsTheNinthStepsUnbatched) {
  std::vector<FakeModel> models(9);
  std::vector<std::unique_ptr<Ticket>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<Ticket>(Ticket::enter(models[i])));
    EXPECT_TRUE(held.back()->batched());
  }
  // A second ticket of a model already batching shares its entry.
  auto again = Ticket::enter(models[3]);
  EXPECT_TRUE(again.batched());
  auto ninth = Ticket::enter(models[8]);
  EXPECT_FALSE(ninth.batched());
  int steps = 0;
  EXPECT_TRUE(ninth.step(Req{0, &steps}));
  EXPECT_EQ(steps, 1);
  // An ineligible model never batches.
  FakeModel off{false};
  EXPECT_FALSE(Ticket::enter(off).batched());
  // A freed entry is taken by the next model.
  again.exit();
  held[0]->exit();
  EXPECT_TRUE(Ticket::enter(models[8]).batched());
}

TEST_F(Rendezvous, ScratchFailureStillCompletesEverySlotAlone) {
  static FakeModel m;  // its own address: an entry keeps the counters of the same model
  rec.fail_scratch = 1;
  Members two(m, 2);
  auto a = two.stepOnce(0);
  waitFor([&] { return Ticket::queued(m) == 1; });
  auto b = two.stepOnce(1);
  a.join();
  b.join();
  EXPECT_TRUE(rec.ticks.empty());
  EXPECT_EQ(rec.solos, (std::vector<int>{0, 1}));  // in queue order, by the leader
  EXPECT_EQ(two.steps, (std::vector<int>{1, 1}));
  EXPECT_EQ(two.ok, (std::vector<char>{1, 1}));
}

TEST_F(Rendezvous, FailedBatchStepsEveryRowAloneAndMarksTheFailingOne) {
  static FakeModel m;  // its own address: an entry keeps the counters of the same model
  rec.fail_batches = 1;
  rec.failing_member = 1;
  Members three(m, 3);
  auto a = three.stepOnce(0);
  waitFor([&] { return Ticket::queued(m) == 1; });
  auto b = three.stepOnce(1);
  waitFor([&] { return Ticket::queued(m) == 2; });
  auto c = three.stepOnce(2);
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(rec.ticks.empty());
  EXPECT_EQ(rec.solos, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(three.ok, (std::vector<char>{1, 0, 1}));
}

TEST_F(Rendezvous, StressEndsAndTheRunningCountReturnsToItsStart) {
  Reg::leader_wait_ns.store(6'000'000);
  std::vector<FakeModel> models(2);
  const std::size_t start = par::activeCount();
  constexpr int kThreads = 7;
  std::vector<int> done(kThreads, 0), asked(kThreads, 0);
  std::vector<std::thread> th;
  for (int i = 0; i < kThreads; ++i) {
    th.emplace_back([&, i] {
      t_me = i;
      std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 1u);
      for (int round = 0; round < 6; ++round) {
        auto mark = par::ActiveGuard::enter();
        auto t = Ticket::enter(models[rng() % 2]);
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int s = 0; s < n; ++s) {
          EXPECT_TRUE(t.step(Req{i, &done[i]}));
          ++asked[i];
        }
        t.exit();
      }
    });
  }
  for (auto& t : th) t.join();
  EXPECT_EQ(done, asked);
  EXPECT_EQ(par::activeCount(), start);
  for (auto& m : models) EXPECT_FALSE(Ticket::hasScratch(m));
}

TEST(RendezvousSwitch, OffForZeroOrFalseInAnyCase) {
  struct Case {
    const char* v;
    bool on;
  };
  for (Case c : {Case{nullptr, true}, {"0", false}, {"false", false}, {"FaLsE", false}, {"1", true}, {"", true},
                 {"no", true}, {" 0", true}}) {
    if (c.v) setenv("ORV_RV_TEST_SWITCH", c.v, 1);
    else unsetenv("ORV_RV_TEST_SWITCH");
    EXPECT_EQ(rv::switchOn("ORV_RV_TEST_SWITCH"), c.on) << (c.v ? c.v : "(unset)");
  }
  unsetenv("ORV_RV_TEST_SWITCH");
}

}  // namespace
