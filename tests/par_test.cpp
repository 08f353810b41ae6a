// ctest-labels: tsan;release
#include "par.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "env.h"

extern char** environ;

namespace {

using par::testing::Where;

// ---------------------------------------------------------------------------
// Chunk recording through the pools' test hook.
// ---------------------------------------------------------------------------
struct Chunk {
  Where where;
  long worker;
  const void* ctx;
  std::size_t s, e;
  std::thread::id tid;
};

std::mutex g_chunks_mu;
std::vector<Chunk> g_chunks;

void recordChunk(Where where, long worker, const void* ctx, std::size_t s, std::size_t e) {
  std::lock_guard<std::mutex> lock(g_chunks_mu);
  g_chunks.push_back({where, worker, ctx, s, e, std::this_thread::get_id()});
}

// Records every chunk handed out while it lives.
struct Recording {
  Recording() {
    std::lock_guard<std::mutex> lock(g_chunks_mu);
    g_chunks.clear();
    par::testing::setChunkHook(recordChunk);
  }
  ~Recording() { par::testing::setChunkHook(nullptr); }
  // The chunks of one loop (by its body's address), sorted by start.
  std::vector<Chunk> of(const void* ctx) {
    std::lock_guard<std::mutex> lock(g_chunks_mu);
    std::vector<Chunk> out;
    for (const Chunk& c : g_chunks)
      if (c.ctx == ctx) out.push_back(c);
    std::sort(out.begin(), out.end(), [](const Chunk& a, const Chunk& b) {
      return std::tie(a.s, a.worker) < std::tie(b.s, b.worker);
    });
    return out;
  }
};

// Body ranges seen by a loop, from any thread.
struct Ranges {
  std::mutex mu;
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  void add(std::size_t s, std::size_t e) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(s, e);
  }
  // True when the ranges cover [0, n) exactly once.
  bool coverExactly(std::size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    std::sort(seen.begin(), seen.end());
    std::size_t at = 0;
    for (auto [s, e] : seen) {
      if (s != at || e <= s) return false;
      at = e;
    }
    return at == n;
  }
};

struct Expect {
  Where where;
  long worker;
  std::size_t s, e;
};

void expectChunks(const std::vector<Chunk>& got, const std::vector<Expect>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    EXPECT_EQ(got[i].where, want[i].where);
    EXPECT_EQ(got[i].worker, want[i].worker);
    EXPECT_EQ(got[i].s, want[i].s);
    EXPECT_EQ(got[i].e, want[i].e);
  }
}

// ---------------------------------------------------------------------------
// The worker count is computed once per process and the pools never stop, so the
// pool tests run in a child process of this binary with their own environment.
// A child case is registered as the test ParChild.<name> only inside that child.
// ---------------------------------------------------------------------------
using ChildFn = void (*)();

struct ChildResult {
  int status = -1;
  std::string output;
};

ChildResult runChild(const std::string& name, const std::vector<std::string>& vars) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("ORV_THREADS=") || v.starts_with("ORV_AUTOTUNE") || v.starts_with("ORV_PAR_CHILD=") ||
        v.starts_with("GTEST_OUTPUT="))
      continue;
    envs.emplace_back(v);
  }
  envs.push_back("ORV_PAR_CHILD=" + name);
  for (const auto& v : vars) envs.push_back(v);
  std::string filter = "--gtest_filter=ParChild." + name;
  std::string self = "/proc/self/exe";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (auto& v : envs) envp.push_back(v.data());
  envp.push_back(nullptr);

  int fds[2];
  ChildResult r;
  if (pipe(fds) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  char buf[4096];
  ssize_t k;
  while ((k = read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(k));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

void expectChild(const std::string& name, const std::vector<std::string>& vars) {
  ChildResult r = runChild(name, vars);
  EXPECT_EQ(r.status, 0) << r.output;
  // A filter that matched nothing would pass silently.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// --- child: broadcast pool tables with 8 workers -------------------------------

void childBroadcastTables() {
  ASSERT_EQ(par::num_threads(), 8u);
  const auto me = std::this_thread::get_id();

  {  // 63 items stay on the caller.
    Recording rec;
    Ranges r;
    auto body = [&](std::size_t s, std::size_t e) {
      EXPECT_EQ(std::this_thread::get_id(), me);
      r.add(s, e);
    };
    par::run(63, body);
    expectChunks(rec.of(&body), {{Where::inline_run, -1, 0, 63}});
    EXPECT_TRUE(r.coverExactly(63));
  }
  // Chunk k of a broadcast loop runs once, on its worker k - 1 or, when that worker has
  // not looked yet, on a thread done with its own chunk; chunk 0 always on the caller.
  auto expectSplit = [&](const std::vector<Chunk>& got, std::size_t n, std::size_t per) {
    const std::size_t chunks = (n + per - 1) / per;
    ASSERT_EQ(got.size(), chunks);
    for (std::size_t k = 0; k < chunks; ++k) {
      SCOPED_TRACE("chunk " + std::to_string(k));
      EXPECT_EQ(got[k].where, Where::broadcast);
      EXPECT_EQ(got[k].s, per * k);
      EXPECT_EQ(got[k].e, std::min(per * k + per, n));
      if (k == 0) {
        EXPECT_EQ(got[k].tid, me);
      }
      EXPECT_EQ(got[k].worker == -1, got[k].tid == me);
      EXPECT_GE(got[k].worker, -1);
      EXPECT_LT(got[k].worker, 7);
    }
  };
  {  // 64 items: per = 8, the caller runs [0, 8), chunk k is [8k, 8k + 8).
    Recording rec;
    Ranges r;
    auto body = [&](std::size_t s, std::size_t e) { r.add(s, e); };
    par::run(64, body);
    expectSplit(rec.of(&body), 64, 8);
    EXPECT_TRUE(r.coverExactly(64));
  }
  {  // run_coarse(10): per = 2; workers 4-6 have nothing to run: no report, no call.
    Recording rec;
    Ranges r;
    auto body = [&](std::size_t s, std::size_t e) { r.add(s, e); };
    par::run_coarse(10, body);
    expectSplit(rec.of(&body), 10, 2);
    EXPECT_TRUE(r.coverExactly(10));
    // Workers that had nothing to run take part in the next loop normally.
    Recording rec2;
    Ranges r2;
    auto body2 = [&](std::size_t s, std::size_t e) { r2.add(s, e); };
    par::run(64, body2);
    expectSplit(rec2.of(&body2), 64, 8);
    EXPECT_TRUE(r2.coverExactly(64));
  }
  {  // Workers that are slow to look: every chunk still runs exactly once, whoever
     // takes it, and loops of every size follow one another without waiting for them.
    for (int round = 0; round < 200; ++round) {
      const std::size_t n = 2 + static_cast<std::size_t>(round * 37) % 200;
      std::vector<std::atomic<int>> hits(n);
      auto body = [&](std::size_t s, std::size_t e) {
        for (std::size_t i = s; i < e; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
      };
      if (round % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // workers park
      par::run_coarse(n, body);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n " << n << " item " << i;
    }
  }
  {  // run_coarse(1) and run(0) stay inline; run(0) calls nothing.
    Recording rec;
    int calls = 0;
    auto body = [&](std::size_t, std::size_t) { ++calls; };
    par::run_coarse(1, body);
    par::run(0, body);
    EXPECT_EQ(calls, 1);
    expectChunks(rec.of(&body), {{Where::inline_run, -1, 0, 1}});
  }
  {  // A loop inside a chunk runs inline on the thread of that chunk, the caller's too.
    Recording rec;
    Ranges inner_ranges;
    std::atomic<int> inner_loops{0};
    auto inner = [&](std::size_t s, std::size_t e) { inner_ranges.add(s, e); };
    auto outer = [&](std::size_t, std::size_t) {
      par::run(64, inner);
      inner_loops.fetch_add(1);
    };
    par::run(64, outer);
    EXPECT_EQ(inner_loops.load(), 8);
    auto outs = rec.of(&outer);
    auto ins = rec.of(&inner);
    ASSERT_EQ(ins.size(), 8u);
    for (const Chunk& c : ins) {
      EXPECT_EQ(c.where, Where::inline_run);
      EXPECT_EQ(c.s, 0u);
      EXPECT_EQ(c.e, 64u);
      bool same_thread = std::any_of(outs.begin(), outs.end(), [&](const Chunk& o) {
        return o.tid == c.tid && o.worker == c.worker;
      });
      EXPECT_TRUE(same_thread);
    }
  }
}

// --- child: two generations share the shared pool (16 workers) ---------------

void childTwoGenerations() {
  ASSERT_EQ(par::num_threads(), 16u);
  Recording rec;
  std::barrier sync(2);
  struct Loop {
    Ranges ranges;
    const void* body = nullptr;
    std::thread::id tid;
  } loops[2];
  auto gen = [&](int k) {
    auto guard = par::ActiveGuard::enter();
    sync.arrive_and_wait();  // both generations are running
    auto body = [&](std::size_t s, std::size_t e) { loops[k].ranges.add(s, e); };
    loops[k].body = &body;
    loops[k].tid = std::this_thread::get_id();
    par::run(100, body);
    sync.arrive_and_wait();
  };
  std::thread a(gen, 0), b(gen, 1);
  a.join();
  b.join();
  // nt = 16 / 2 = 8 per section: per = 13, 8 chunks.
  for (auto& l : loops) {
    auto got = rec.of(l.body);
    ASSERT_EQ(got.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(got[i].where, Where::shared);
      EXPECT_EQ(got[i].s, 13 * i);
      EXPECT_EQ(got[i].e, std::min<std::size_t>(13 * i + 13, 100));
    }
    EXPECT_EQ(got[0].worker, -1);
    EXPECT_EQ(got[0].tid, l.tid);
    EXPECT_TRUE(l.ranges.coverExactly(100));
  }
}

// --- child: 65 concurrent submitters (8 workers) -------------------------------

void childSubmitters65() {
  ASSERT_EQ(par::num_threads(), 8u);
  // One generation runs, so every thread without a guard counts two sections and
  // takes the shared pool with nt = 4: per = 16, chunks of 16.
  auto guard = par::ActiveGuard::enter();
  Recording rec;
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  std::vector<Ranges> ranges(64);
  std::vector<const void*> bodies(64);
  std::vector<std::thread> threads;
  for (int k = 0; k < 64; ++k) {
    threads.emplace_back([&, k] {
      auto body = [&](std::size_t s, std::size_t e) {
        ranges[k].add(s, e);
        if (s == 0) {  // chunk 0 runs on the submitter, which keeps its slot busy
          holding.fetch_add(1);
          while (!release.load()) release.wait(false);
        }
      };
      bodies[k] = &body;
      par::run(64, body);
    });
  }
  while (holding.load() < 64) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  Ranges last;
  std::thread::id last_tid;
  std::vector<Chunk> nested_where;
  auto inner = [&](std::size_t, std::size_t) {};
  auto body65 = [&](std::size_t s, std::size_t e) {
    last.add(s, e);
    par::run(64, inner);
  };
  std::thread t65([&] {
    last_tid = std::this_thread::get_id();
    par::run(64, body65);
  });
  t65.join();
  release.store(true);
  release.notify_all();
  for (auto& t : threads) t.join();

  auto got = rec.of(&body65);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].where, Where::shared);
  EXPECT_EQ(got[0].worker, -1);
  EXPECT_EQ(got[0].tid, last_tid);
  EXPECT_EQ(got[0].s, 0u);
  EXPECT_EQ(got[0].e, 64u);
  auto in = rec.of(&inner);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].where, Where::inline_run);
  EXPECT_EQ(in[0].tid, last_tid);
  for (int k = 0; k < 64; ++k) {
    SCOPED_TRACE(k);
    auto c = rec.of(bodies[k]);
    ASSERT_EQ(c.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(c[i].where, Where::shared);
      EXPECT_EQ(c[i].s, 16 * i);
      EXPECT_EQ(c[i].e, 16 * i + 16);
    }
    EXPECT_TRUE(ranges[k].coverExactly(64));
  }
}

// --- child: stress, every item exactly once on both pools ---------------------

void childStress() {
  ASSERT_EQ(par::num_threads(), 8u);
  {  // A broadcast loop longer than one job word holds (per >= 2^20) is still exact.
    auto guard = par::ActiveGuard::enter();
    Ranges r;
    const std::size_t n = 8 * ((std::size_t{1} << 20) - 1) * 2 + 12345;
    par::run(n, [&](std::size_t s, std::size_t e) { r.add(s, e); });
    EXPECT_TRUE(r.coverExactly(n));
  }
  // Two threads enter and leave generations while two others run without a guard,
  // so loops switch between the broadcast pool and the shared pool as they go.
  std::atomic<int> bad{0};
  auto worker = [&](unsigned seed, bool guarded) {
    std::mt19937 rng(seed);
    std::vector<std::atomic<std::uint32_t>> count(4096);
    for (int it = 0; it < 150; ++it) {
      std::optional<par::ActiveGuard> g;
      if (guarded && (it % 3) != 0) g.emplace(par::ActiveGuard::enter());
      std::size_t n = rng() % 4096;
      for (std::size_t i = 0; i < n; ++i) count[i].store(0, std::memory_order_relaxed);
      auto body = [&](std::size_t s, std::size_t e) {
        if (e > n) bad.fetch_add(1);
        for (std::size_t i = s; i < e; ++i) count[i].fetch_add(1, std::memory_order_relaxed);
        if (e - s > 100 && (s & 1)) {  // nested loops run inline
          par::run_coarse(4, [&](std::size_t, std::size_t) {});
        }
      };
      if (it % 2) {
        par::run(n, body);
      } else {
        par::run_coarse(n % 300, body);
        n %= 300;
      }
      for (std::size_t i = 0; i < n; ++i)
        if (count[i].load(std::memory_order_relaxed) != 1) bad.fetch_add(1);
    }
  };
  Recording rec;
  // First each pool on its own, whatever the scheduler does later (on two busy cores one
  // worker of the mix can finish before another has started): loops without a guard
  // beside a generation held here take the shared pool, a generation alone the broadcast
  // pool.
  {
    auto held = par::ActiveGuard::enter();
    std::thread beside(worker, 5, false);
    beside.join();
  }
  {
    std::thread alone(worker, 6, true);
    alone.join();
  }
  std::thread a(worker, 1, true), b(worker, 2, true), c(worker, 3, false), d(worker, 4, false);
  a.join();
  b.join();
  c.join();
  d.join();
  EXPECT_EQ(bad.load(), 0);
  // Both pools and the inline path took part.
  std::map<Where, int> kinds;
  {
    std::lock_guard<std::mutex> lock(g_chunks_mu);
    for (const Chunk& ch : g_chunks) kinds[ch.where]++;
  }
  EXPECT_GT(kinds[Where::broadcast], 0);
  EXPECT_GT(kinds[Where::shared], 0);
  EXPECT_GT(kinds[Where::inline_run], 0);
}

// --- child: teams ------------------------------------------------------------------

// A chain of dependent steps: each loop reads what the previous step wrote, each
// serial step sums what the loop before it wrote. Returns false on any wrong value.
bool teamChain(par::Team& tm, std::vector<std::uint64_t>& a, std::vector<std::uint64_t>& b, std::uint64_t& total,
               std::size_t n, int rounds, std::atomic<int>& serial_calls) {
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    tm.loop(n, [&](std::size_t s, std::size_t e) {
      for (std::size_t i = s; i < e; ++i) b[i] = a[(i + 1) % n] + total;  // every a[] and total from before
    });
    tm.serial([&] {
      serial_calls.fetch_add(1, std::memory_order_relaxed);
      std::uint64_t t = 0;
      for (std::size_t i = 0; i < n; ++i) t += b[i];
      total = t % 1000003;
    });
    tm.loop(n, [&](std::size_t s, std::size_t e) {
      for (std::size_t i = s; i < e; ++i) a[i] = b[i] * 3 + 1;
    }, 2);
  }
  return ok;
}

// The same chain computed by one thread.
std::uint64_t chainReference(std::size_t n, int rounds) {
  std::vector<std::uint64_t> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) a[i] = i;
  std::uint64_t total = 0;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < n; ++i) b[i] = a[(i + 1) % n] + total;
    std::uint64_t t = 0;
    for (std::size_t i = 0; i < n; ++i) t += b[i];
    total = t % 1000003;
    for (std::size_t i = 0; i < n; ++i) a[i] = b[i] * 3 + 1;
  }
  return total + a[n / 2];
}

void childTeams() {
  ASSERT_EQ(par::num_threads(), 8u);
  const std::size_t n = 1000;
  const int rounds = 40;
  const std::uint64_t want = chainReference(n, rounds);
  auto runChain = [&](std::set<std::size_t>* members, std::size_t* size) {
    std::vector<std::uint64_t> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = i;
    std::uint64_t total = 0;
    std::atomic<int> serial_calls{0};
    std::mutex mu;
    par::team([&](par::Team& tm) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (members) members->insert(tm.index());
        if (size) *size = tm.size();
      }
      teamChain(tm, a, b, total, n, rounds, serial_calls);
    });
    EXPECT_EQ(serial_calls.load(), rounds) << "a serial step runs once per team";
    return total + a[n / 2];
  };
  {  // The only generation: the caller and the seven workers, numbered 0 .. 7.
    auto guard = par::ActiveGuard::enter();
    Recording rec;
    std::set<std::size_t> members;
    std::size_t size = 0;
    EXPECT_EQ(runChain(&members, &size), want);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(members.size(), 8u);
    // One broadcast job of one item per member; every loop's chunks cover the range
    // once (their sizes follow the members' measured speeds).
    int items = 0;
    std::vector<int> covered(n, 0);
    {
      std::lock_guard<std::mutex> lock(g_chunks_mu);
      for (const Chunk& ch : g_chunks) {
        EXPECT_EQ(ch.where, Where::broadcast);
        if (ch.e - ch.s == 1) {
          ++items;
          continue;
        }
        for (std::size_t i = ch.s; i < ch.e; ++i) covered[i]++;
      }
    }
    EXPECT_EQ(items, 8);
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 2 * rounds), static_cast<long>(n));
  }
  {  // A second generation is running: the body runs once on the caller and its loops
     // take the shared pool.
    std::atomic<bool> stop{false}, other_in{false};
    std::thread other([&] {
      auto g = par::ActiveGuard::enter();
      other_in.store(true);
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!other_in.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto guard = par::ActiveGuard::enter();
    Recording rec;
    std::set<std::size_t> members;
    std::size_t size = 0;
    EXPECT_EQ(runChain(&members, &size), want);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(members, std::set<std::size_t>{0});
    std::map<Where, int> kinds;
    {
      std::lock_guard<std::mutex> lock(g_chunks_mu);
      for (const Chunk& ch : g_chunks) kinds[ch.where]++;
    }
    EXPECT_GT(kinds[Where::shared], 0);
    EXPECT_EQ(kinds[Where::broadcast], 0);
    stop.store(true);
    other.join();
  }
  {  // Inside a pool chunk a team is the calling thread alone.
    std::atomic<int> sizes_one{0};
    par::run(64, [&](std::size_t, std::size_t) {
      par::team([&](par::Team& tm) {
        if (tm.size() == 1 && tm.index() == 0) sizes_one.fetch_add(1);
        tm.loop(100, [](std::size_t, std::size_t) {});
      });
    });
    EXPECT_EQ(sizes_one.load(), 8);
  }
  {  // Concurrent generations, each alternating teams and plain loops, stay exact.
    std::atomic<int> bad{0};
    auto gen = [&](int k) {
      for (int it = 0; it < 4; ++it) {
        auto g = par::ActiveGuard::enter();
        if (runChain(nullptr, nullptr) != chainReference(n, rounds)) bad.fetch_add(1);
        Ranges r;
        par::run(500 + k, [&](std::size_t s, std::size_t e) { r.add(s, e); });
        if (!r.coverExactly(500 + k)) bad.fetch_add(1);
      }
    };
    std::thread x(gen, 0), y(gen, 1);
    x.join();
    y.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

// --- child: members that fall asleep at a step are woken ----------------------

// Rounds of a loop and a serial step where one member, in turn, arrives late by a
// varying delay: the others spin, or outlast their spin and sleep, and must all be woken
// and see the step's result. A lost wake-up hangs the team: the alarm ends the child.
void childTeamSleepers() {
  ASSERT_EQ(par::num_threads(), 8u);
  alarm(120);
  auto guard = par::ActiveGuard::enter();
  constexpr int kRounds = 3000;
  constexpr int kDelaysUs[] = {0, 5, 40, 150, 400};
  std::uint64_t count = 0;
  std::atomic<int> wrong{0};
  std::atomic<std::size_t> size{0};
  par::team([&](par::Team& tm) {
    size.store(tm.size());
    for (int r = 0; r < kRounds; ++r) {
      tm.loop(tm.size(), [&](std::size_t s, std::size_t e) {
        if (s <= std::size_t(r) % tm.size() && std::size_t(r) % tm.size() < e) {
          const auto until = std::chrono::steady_clock::now() +
                             std::chrono::microseconds(kDelaysUs[(r / tm.size()) % std::size(kDelaysUs)]);
          while (std::chrono::steady_clock::now() < until) {
          }
        }
      }, 1);
      tm.serial([&] { ++count; });
      if (count != std::uint64_t(r) + 1) wrong.fetch_add(1);
    }
  });
  EXPECT_EQ(size.load(), 8u);
  EXPECT_EQ(count, std::uint64_t(kRounds));
  EXPECT_EQ(wrong.load(), 0);
}

// --- child: a slower member gets smaller chunks ------------------------------

// Member 3 takes four times as long per item as the others. After some steps its chunk
// is well below an equal share, and every loop still covers its range once, in member
// order.
void childTeamSpeeds() {
  ASSERT_EQ(par::num_threads(), 8u);
  auto guard = par::ActiveGuard::enter();
  constexpr std::size_t kItems = 512;
  constexpr int kRounds = 150;
  std::vector<std::atomic<int>> seen(kItems);
  std::array<std::pair<std::size_t, std::size_t>, 8> last{};
  par::team([&](par::Team& tm) {
    for (int r = 0; r < kRounds; ++r) {
      tm.loop(kItems, [&](std::size_t s, std::size_t e) {
        const auto per_item = std::chrono::microseconds(tm.index() == 3 ? 8 : 2);
        const auto until = std::chrono::steady_clock::now() + per_item * (e - s);
        while (std::chrono::steady_clock::now() < until) {
        }
        for (std::size_t i = s; i < e; ++i) seen[i].fetch_add(1, std::memory_order_relaxed);
        if (r + 1 == kRounds) last[tm.index()] = {s, e};
      }, 1);
      tm.serial([] {});
    }
  });
  for (std::size_t i = 0; i < kItems; ++i) EXPECT_EQ(seen[i].load(), kRounds) << i;
  // The last round's chunks in member order, end to end.
  EXPECT_EQ(last[0].first, 0u);
  EXPECT_EQ(last[7].second, kItems);
  for (std::size_t m = 0; m + 1 < 8; ++m) EXPECT_EQ(last[m].second, last[m + 1].first) << m;
  // (The others then share the rest, more than an equal share each on average.)
  EXPECT_LT(last[3].second - last[3].first, kItems / 8 * 3 / 4);

  // A loop that ends the team's body (no step after it) learns its split too, from one
  // team to the next.
  std::array<std::pair<std::size_t, std::size_t>, 8> end{};
  for (int r = 0; r < kRounds; ++r)
    par::team([&](par::Team& tm) {
      tm.loop(kItems, [&](std::size_t s, std::size_t e) {
        const auto per_item = std::chrono::microseconds(tm.index() == 5 ? 8 : 2);
        const auto until = std::chrono::steady_clock::now() + per_item * (e - s);
        while (std::chrono::steady_clock::now() < until) {
        }
        if (r + 1 == kRounds) end[tm.index()] = {s, e};
      }, 1);
    });
  EXPECT_EQ(end[0].first, 0u);
  EXPECT_EQ(end[7].second, kItems);
  EXPECT_LT(end[5].second - end[5].first, kItems / 8 * 3 / 4);
}

// --- child: a single worker keeps every loop inline ---------------------------

void childSingleWorker() {
  ASSERT_EQ(par::num_threads(), 1u);
  Recording rec;
  auto body = [&](std::size_t, std::size_t) {};
  par::run(1000, body);
  expectChunks(rec.of(&body), {{Where::inline_run, -1, 0, 1000}});
}

// --- child: a pool whose threads cannot start stops the process -------------

// Limits the address space so that 16 MiB worker stacks cannot be mapped.
void limitAddressSpace() {
  FILE* f = std::fopen("/proc/self/status", "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  unsigned long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmSize: %lu kB", &kb) == 1) break;
  std::fclose(f);
  ASSERT_GT(kb, 0u);
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = (kb << 10) + (48u << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &lim), 0);
}

void childSpawnBroadcast() {
  limitAddressSpace();
  par::run(4096, [](std::size_t, std::size_t) {});
}

void childSpawnShared() {
  limitAddressSpace();
  par::run_shared(4096, 64, 2, nullptr, [](void*, std::size_t, std::size_t) {});
}

struct ChildCase {
  const char* name;
  ChildFn fn;
};
constexpr ChildCase kChildren[] = {
    {"BroadcastTables", childBroadcastTables}, {"TwoGenerations", childTwoGenerations},
    {"Submitters65", childSubmitters65},       {"Stress", childStress},
    {"SingleWorker", childSingleWorker},       {"SpawnBroadcast", childSpawnBroadcast},
    {"SpawnShared", childSpawnShared},         {"Teams", childTeams},
    {"TeamSleepers", childTeamSleepers},     {"TeamSpeeds", childTeamSpeeds},
};

class ChildTest : public ::testing::Test {
 public:
  explicit ChildTest(ChildFn fn) : fn_(fn) {}
  void TestBody() override { fn_(); }

 private:
  ChildFn fn_;
};

const bool kChildRegistered = [] {
  const char* want = std::getenv("ORV_PAR_CHILD");
  if (want == nullptr) return false;
  for (const ChildCase& c : kChildren) {
    if (std::strcmp(c.name, want) != 0) continue;
    ChildFn fn = c.fn;
    ::testing::RegisterTest("ParChild", c.name, nullptr, nullptr, __FILE__, __LINE__,
                            [fn]() -> ::testing::Test* { return new ChildTest(fn); });
  }
  return true;
}();

TEST(ParPools, BroadcastChunkTables) { expectChild("BroadcastTables", {"ORV_THREADS=8"}); }
TEST(ParPools, TwoGenerationsShareTheSharedPool) { expectChild("TwoGenerations", {"ORV_THREADS=16"}); }
TEST(ParPools, SixtyFifthSubmitterRunsAlone) { expectChild("Submitters65", {"ORV_THREADS=8"}); }
TEST(ParPools, EveryItemOnceUnderStress) { expectChild("Stress", {"ORV_THREADS=8"}); }
TEST(ParPools, TeamStepsInOrderOnEitherPool) { expectChild("Teams", {"ORV_THREADS=8"}); }
TEST(ParPools, TeamMembersAsleepAtAStepAreWoken) { expectChild("TeamSleepers", {"ORV_THREADS=8"}); }
TEST(ParPools, TeamChunksFollowMemberSpeeds) { expectChild("TeamSpeeds", {"ORV_THREADS=8"}); }
TEST(ParPools, ZeroThreadsMeansOneAndInline) { expectChild("SingleWorker", {"ORV_THREADS=0"}); }

TEST(ParPools, FailedWorkerStartStopsTheProcess) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit does not fit the sanitizer's shadow memory";
#else
  for (auto [name, msg] : {std::pair{"SpawnBroadcast", "panic: spawn par worker\n"},
                           std::pair{"SpawnShared", "panic: spawn shared worker\n"}}) {
    ChildResult r = runChild(name, {"ORV_THREADS=64"});
    EXPECT_EQ(r.status, 128 + SIGABRT) << name << ": " << r.output;
    EXPECT_NE(r.output.find(msg), std::string::npos) << r.output;
  }
#endif
}

// ---------------------------------------------------------------------------
// Worker count. These tests start no pool, so the count may be recomputed here.
// ---------------------------------------------------------------------------
class ThreadCount : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"ORV_THREADS", "ORV_AUTOTUNE", "ORV_AUTOTUNE_LOG"}) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : {"ORV_THREADS", "ORV_AUTOTUNE", "ORV_AUTOTUNE_LOG"}) unsetenv(v);
    par::testing::setLogicalCpus(0);
    par::testing::setBenchHook(nullptr);
    par::testing::resetThreadCount();
    env::resetForTests();
  }
  std::size_t count(std::size_t cpus) {
    par::testing::setLogicalCpus(cpus);
    par::testing::resetThreadCount();
    env::resetForTests();
    return par::num_threads();
  }
};

// Under the thread checker the pools keep two threads on one or two CPUs, so that their
// loops still run in parallel where the checker can see them.
TEST_F(ThreadCount, DefaultFromCpus) {
  const std::size_t fewest = par::kThreadChecked ? 2 : 1;
  for (auto [cpus, want] :
       std::vector<std::pair<std::size_t, std::size_t>>{{1, fewest}, {2, fewest}, {8, 7}, {16, 15}}) {
    EXPECT_EQ(count(cpus), want) << cpus << " CPUs";
  }
}

TEST_F(ThreadCount, OrvThreadsGrammar) {
  struct Case {
    const char* value;
    std::size_t want;
  };
  // 8 CPUs: the default is 7. The upper clamp keeps every chunk count inside the
  // 12-bit fields of the shared pool's claim word.
  const Case cases[] = {
      {"0", 1},    {"1", 1},       {"3", 3},       {"64", 64},  {"12abc", 7}, {"abc", 7},
      {"", 7},     {"-2", 7},      {" 4", 7},      {"4.0", 7},  {"4095", 4095},
      {"4096", 4095}, {"1000000", 4095}, {"99999999999999999999999999", 4095},
  };
  for (const Case& c : cases) {
    setenv("ORV_THREADS", c.value, 1);
    EXPECT_EQ(count(8), c.want) << "ORV_THREADS=\"" << c.value << "\"";
  }
}

// A fake benchmark: the time of a run depends on the team size and the call.
std::vector<std::size_t> g_bench_calls;
std::map<std::size_t, std::vector<std::uint64_t>> g_bench_times;
std::uint64_t fakeBench(std::size_t n) {
  std::size_t nth = static_cast<std::size_t>(std::count(g_bench_calls.begin(), g_bench_calls.end(), n));
  g_bench_calls.push_back(n);
  auto it = g_bench_times.find(n);
  if (it == g_bench_times.end() || nth >= it->second.size()) return 0;
  return it->second[nth];
}

TEST_F(ThreadCount, AutotuneNeedsSixteenCpusAndAnExactSwitch) {
  par::testing::setBenchHook(fakeBench);
  struct Case {
    const char* value;
    std::size_t cpus;
    std::size_t want;
    bool tunes;
  };
  g_bench_times = {{12, {1, 1, 1}}, {16, {1, 1, 1}}};
  const Case cases[] = {{"on", 12, 11, false}, {"ON", 16, 15, false}, {"yes", 16, 15, false},
                        {"1", 16, 12, true},   {"true", 16, 12, true}, {"on", 16, 12, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " with " + std::to_string(c.cpus) + " CPUs");
    setenv("ORV_AUTOTUNE", c.value, 1);
    g_bench_calls.clear();
    ::testing::internal::CaptureStderr();
    std::size_t n = count(c.cpus);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, c.want);
    EXPECT_EQ(!g_bench_calls.empty(), c.tunes);
    EXPECT_EQ(err.empty(), !c.tunes) << err;
  }
  // ORV_THREADS wins over the autotune.
  setenv("ORV_THREADS", "5", 1);
  g_bench_calls.clear();
  EXPECT_EQ(count(16), 5u);
  EXPECT_TRUE(g_bench_calls.empty());
}

TEST_F(ThreadCount, AutotuneCandidatesChoiceAndLines) {
  par::testing::setBenchHook(fakeBench);
  setenv("ORV_AUTOTUNE", "on", 1);
  // The warm-up with 16 takes the first entry of 16's list.
  g_bench_times = {{4, {900000, 950000}},
                   {8, {0, 300000}},              // a failed run does not count
                   {12, {300000, 310000}},        // ties with 8: the earlier stays
                   {15, {0, 0}},                  // no time at all
                   {16, {999999, 450000, 400000}}};
  g_bench_calls.clear();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(count(16), 8u);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_bench_calls, (std::vector<std::size_t>{16, 4, 4, 8, 8, 12, 12, 15, 15, 16, 16}));
  EXPECT_EQ(err, "[autotune] num_threads=8 (logical=16, default was 15)\n");

  setenv("ORV_AUTOTUNE_LOG", "", 1);
  g_bench_calls.clear();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(count(16), 8u);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[autotune]   4 workers: 6 us/region (900 us total)\n"
            "[autotune]   8 workers: 2 us/region (300 us total)\n"
            "[autotune]  12 workers: 2 us/region (300 us total)\n"
            "[autotune]  15 workers: 0 us/region (0 us total)\n"
            "[autotune]  16 workers: 2 us/region (400 us total)\n"
            "[autotune] num_threads=8 (logical=16, default was 15)\n");

  // 20 CPUs: 5, 10, 15, 19, 20; nothing measured keeps the default.
  g_bench_times.clear();
  g_bench_calls.clear();
  unsetenv("ORV_AUTOTUNE_LOG");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(count(20), 19u);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_bench_calls, (std::vector<std::size_t>{20, 5, 5, 10, 10, 15, 15, 19, 19, 20, 20}));
  EXPECT_EQ(err, "[autotune] num_threads=19 (logical=20, default was 19)\n");
}

TEST(BenchPool, ComputesEveryRowOnItsTeam) {
  std::vector<std::int8_t> w(4096 * 1024), x(1024);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::int8_t>((3 * i + 7) % 128);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::int8_t>(i % 7 == 0 ? -100 : int(i % 50));
  std::vector<std::int64_t> want(4096);
  for (std::size_t r = 0; r < 4096; ++r)
    for (std::size_t c = 0; c < 1024; ++c) want[r] += std::int64_t(x[c]) * w[r * 1024 + c];
  // Every region computes the whole product again, so a few show what the autotune's
  // 150 would (which take minutes under the thread checker).
  for (std::size_t team : {0, 5}) {  // 0 runs as 1; 5 splits the rows unevenly
    std::vector<std::int64_t> out(4096, -1);
    EXPECT_GT(par::benchPool(team, w, x, out, 3), 0u) << team;
    EXPECT_EQ(out, want) << team;
  }
  // Buffers smaller than the benchmark's matrix fail instead of running past them.
  std::vector<std::int64_t> small(100);
  EXPECT_EQ(par::benchPool(2, w, x, small), 0u);
}

// ---------------------------------------------------------------------------
// Generation count.
// ---------------------------------------------------------------------------
TEST(ActiveGuard, NestedGuardsCountOnceAndSuspendResume) {
  ASSERT_EQ(par::activeCount(), 0u);
  {
    auto outer = par::ActiveGuard::enter();
    auto inner = par::ActiveGuard::enter();
    EXPECT_TRUE(outer.outermost);
    EXPECT_FALSE(inner.outermost);
    EXPECT_EQ(par::activeCount(), 1u);
    std::thread([] {
      auto g = par::ActiveGuard::enter();
      EXPECT_EQ(par::activeCount(), 2u);
    }).join();
    EXPECT_EQ(par::activeCount(), 1u);

    bool had = par::suspendGuard();
    EXPECT_TRUE(had);
    EXPECT_EQ(par::activeCount(), 0u);
    EXPECT_FALSE(par::suspendGuard());  // nothing left to give up
    par::resumeGuard(had);
    EXPECT_EQ(par::activeCount(), 1u);

    auto moved = std::move(outer);
    EXPECT_FALSE(outer.outermost);
    moved.exit();
    moved.exit();  // a second exit (and the destructor) changes nothing
    EXPECT_EQ(par::activeCount(), 0u);
  }
  EXPECT_EQ(par::activeCount(), 0u);
}

// The LLVM OpenMP runtime's wait setting, when that runtime is linked (not in the
// thread-checker build, which links no OpenMP runtime).
extern "C" {
void kmp_set_blocktime(int msec) __attribute__((weak));
int kmp_get_blocktime(void) __attribute__((weak));
}

// A warm section raises the kernel teams' busy wait and gives the previous one back;
// a longer wait already in place is left alone.
TEST(KernelTeamsWarm, RaisesAndRestoresTheWait) {
  if (kmp_set_blocktime == nullptr || kmp_get_blocktime == nullptr) GTEST_SKIP() << "not the LLVM OpenMP runtime";
  const int before = kmp_get_blocktime();
  kmp_set_blocktime(0);
  {
    par::KernelTeamsWarm warm(10);
    EXPECT_EQ(kmp_get_blocktime(), 10);
  }
  EXPECT_EQ(kmp_get_blocktime(), 0);
  kmp_set_blocktime(50);
  {
    par::KernelTeamsWarm warm(10);
    EXPECT_EQ(kmp_get_blocktime(), 50);
  }
  EXPECT_EQ(kmp_get_blocktime(), 50);
  kmp_set_blocktime(before);
}

// Every item exactly once, in contiguous chunks, for item counts below, at and above the
// thread count; from inside a kernel team the chunks go over the pools instead of
// starting a team within the team.
TEST(KernelTeamRun, CoversEveryItemOnce) {
  for (std::size_t n : {0u, 1u, 3u, 8u, 1000u}) {
    std::vector<std::atomic<int>> hits(n);
    par::kernelTeamRun(n, [&](std::size_t s, std::size_t e) {
      EXPECT_LT(s, e);
      for (std::size_t i = s; i < e; ++i) hits[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << "n " << n << " item " << i;
  }
  // The run from inside a team needs an OpenMP team: the thread-checker build compiles
  // no OpenMP region, so there is none to run inside.
  if (par::kThreadChecked) return;
  std::vector<std::atomic<int>> hits(100);
  std::atomic<int> inner{0};
#pragma omp parallel num_threads(2)
  {
#pragma omp single
    par::kernelTeamRun(hits.size(), [&](std::size_t s, std::size_t e) {
      for (std::size_t i = s; i < e; ++i) hits[i].fetch_add(1);
      inner.fetch_add(1);
    });
  }
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_GE(inner.load(), 1);
}

// The calling thread runs at the lowest priority inside the guard and at its own again
// after it, while another thread keeps its priority throughout. A process that may not
// lower a nice value again (not privileged) is left as it was.
TEST(LowPriority, LowersAndRestoresOnlyTheCallingThread) {
  auto niceOf = [](pid_t tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); };
  const pid_t self = gettid();
  const int before = niceOf(self);
  ASSERT_LT(before, 19);
  std::atomic<pid_t> other{0};
  std::atomic<bool> done{false};
  std::thread th([&] {
    other.store(gettid());
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (other.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    par::LowPriority low;
    if (geteuid() == 0) {
      EXPECT_EQ(niceOf(self), 19);
    } else {
      const int during = niceOf(self);
      EXPECT_TRUE(during == 19 || during == before) << during;
    }
    EXPECT_EQ(niceOf(other.load()), before);
  }
  EXPECT_EQ(niceOf(self), before);
  done.store(true);
  th.join();
}

// A thread started from inside the guard takes the lowered priority with it; one that
// serves every request brings itself back to the priority the guard lowered from (here
// the guard's own thread is the test's main thread). Where the process may not raise a
// priority again, the guard lowers nothing and the thread starts as it was.
TEST(LowPriority, AThreadStartedInsideComesBackToTheGuardsBase) {
  auto niceOf = [](pid_t tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); };
  const int main_nice = niceOf(gettid());
  int inherited = -100, restored = -100;
  {
    par::LowPriority low;
    std::thread([&] {
      inherited = niceOf(gettid());
      par::restorePriority();
      restored = niceOf(gettid());
    }).join();
  }
  if (geteuid() == 0) {
    EXPECT_EQ(inherited, 19);
  }
  EXPECT_TRUE(inherited == 19 || inherited == main_nice) << inherited;
  EXPECT_EQ(restored, main_nice);
}

}  // namespace
