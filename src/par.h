// Thread pools and parallel loops for the model code.
//
// A loop splits [0, n) into contiguous chunks and runs one chunk per worker, the
// calling thread included; a chunk whose worker is late runs on a thread that is done
// with its own, so a loop never waits for idle workers to look. Two process-wide pools start lazily and are never
// stopped: the broadcast pool (num_threads()-1 workers, one job at a time) serves
// loops while at most one generation runs; the shared pool (num_threads() workers,
// 64 job slots) serves loops when several generations run at once. A loop started
// inside a pool chunk runs inline on that thread. Every loop returns only after all
// its chunks have finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

namespace par {

// Largest worker count: the shared pool's claim word holds the chunk count and the
// next chunk in 12 bits each, and a loop never has more chunks than workers.
inline constexpr std::size_t MAX_THREADS = 0xFFF;

// The erased body shape: context address and a half-open item range [s, e).
using Body = void (*)(void* ctx, std::size_t s, std::size_t e);

// Worker count in [1, MAX_THREADS], computed once from ORV_THREADS, the affinity
// mask and the optional autotune.
std::size_t num_threads();

// Starts the broadcast pool once; later calls return at once.
void ensure_pool();

// Common core of every loop: runs body over [0, n), inline when n < min_par, when
// there is a single worker, or when called from inside a pool chunk.
void run_impl(std::size_t n, std::size_t min_par, void* ctx, Body body);

// One loop on the shared pool; nt is the worker count, sections the number of
// running generations. The loop gets at most min(nt / sections, MAX_THREADS) chunks.
void run_shared(std::size_t n, std::size_t nt, std::size_t sections, void* ctx, Body body);

// Typed front ends. F is callable as f(std::size_t s, std::size_t e).
namespace detail {
template <class F>
void* ctxOf(F& f) {
  return const_cast<void*>(static_cast<const void*>(std::addressof(f)));
}
template <class F>
void callRange(void* c, std::size_t s, std::size_t e) {
  (*static_cast<F*>(c))(s, e);
}
}  // namespace detail

template <class F>
void run(std::size_t n, F&& f) {
  run_impl(n, 64, detail::ctxOf(f), &detail::callRange<std::remove_reference_t<F>>);
}
template <class F>
void run_coarse(std::size_t n, F&& f) {
  run_impl(n, 2, detail::ctxOf(f), &detail::callRange<std::remove_reference_t<F>>);
}
// Same as run(); kept as its own name for callers that hand a range body.
template <class F>
void par_ranges(std::size_t n, F&& f) {
  run(n, std::forward<F>(f));
}
// out[i] = row(i) for every i, rows split over the workers.
template <class T, class F>
void par_rows_into(std::span<T> out, F&& row) {
  run(out.size(), [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) out[i] = row(i);
  });
}
// row(i) for every i in [0, n); the body writes its own results.
template <class F>
void par_iter_rows(std::size_t n, F&& row) {
  run(n, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) row(i);
  });
}

// A team of threads running one body together, for a chain of loops that depend on
// one another (the steps of one token through a model). Inside the body every
// member makes the same calls in the same order: Team::loop splits a range over the
// members, Team::serial runs a step on one member while the others wait. Every loop
// and serial step sees the complete results of the steps before it; between two
// steps a member may only use what it computed itself or what was complete before the
// previous step. On the broadcast pool the team is the caller and every worker,
// published as one job, and the steps cost one barrier each (a serial step after a
// loop shares the loop's barrier: the last member to finish the loop runs it); where
// a loop would take the shared pool, run inline or run inside a pool chunk, the body
// runs once on the caller and every step is an ordinary loop. Either way every item
// is computed by exactly one thread with the same arithmetic, so the results never
// depend on the team.
class Team {
 public:
  // This member's number (0 is the caller) and the team size; 0 and 1 when the
  // body runs on the caller alone.
  std::size_t index() const { return index_; }
  std::size_t size() const { return size_; }
  // f(s, e) over a partition of [0, n): contiguous chunks in member order, sized in
  // proportion to the members' speeds in earlier runs of the same loop (the same f's
  // type) so that they finish together; until then, and for loops of fewer than 16 items
  // per member, shares that differ by one item at most.
  // Below min_par items one member runs them all. Returns after this member's chunk; the
  // whole range is done before the next step (and when par::team returns).
  template <class F>
  void loop(std::size_t n, F&& f, std::size_t min_par = 64) {
    loopImpl(n, min_par, detail::ctxOf(f), &detail::callRange<std::remove_reference_t<F>>);
  }
  // f() once; the other members wait until it has finished.
  template <class F>
  void serial(F&& f) {
    serialImpl(detail::ctxOf(f), [](void* c) { (*static_cast<std::remove_reference_t<F>*>(c))(); });
  }

  struct Shared;  // the barrier of a team on the broadcast pool
  // Made by par::team only.
  Team(Shared* sh, std::size_t index, std::size_t size) : sh_(sh), index_(index), size_(size) {}

 private:
  void loopImpl(std::size_t n, std::size_t min_par, void* ctx, Body body);
  void serialImpl(void* ctx, void (*fn)(void* ctx));
  // Waits for every member; the last one to arrive runs fn (when given) first.
  void arrive(void* ctx, void (*fn)(void* ctx));

  Shared* sh_ = nullptr;  // null: the body runs on the caller alone
  std::size_t index_ = 0, size_ = 1;
  bool open_ = false;  // a loop's chunks may still be running on other members
};

// The monotonic clock in nanoseconds; 0 when it cannot be read.
std::uint64_t monoNanos();

// Runs body(Team&) as a team (see Team). allow_pool false keeps the body on the
// caller alone (its loops are ordinary loops), for bodies that start loops of their
// own outside the team's steps.
void teamImpl(void* ctx, void (*body)(void* ctx, Team& t), bool allow_pool);
template <class F>
void team(F&& body, bool allow_pool = true) {
  teamImpl(detail::ctxOf(body), [](void* c, Team& t) { (*static_cast<std::remove_reference_t<F>*>(c))(t); },
           allow_pool);
}

// True in builds under the thread checker. That build compiles no OpenMP region (each
// runs on its calling thread, and no OpenMP runtime is linked: the checker reported the
// uninstrumented runtime's internals as races between request threads), so code that
// would take an OpenMP team for work of its own takes the pools instead there, and the
// checker sees every hand-over of that work between threads.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadChecked = true;
#else
inline constexpr bool kThreadChecked = false;
#endif

// f(s, e) over contiguous chunks of [0, n), one chunk per thread of an OpenMP team: for
// the steps between calls of kernels whose teams are kept waiting (KernelTeamsWarm),
// which then run them instead of waking the pools. Inside a team already, or under the
// thread checker, the chunks go over the pools (par::run). Every item is computed the
// same way either way.
void kernelTeamRunImpl(std::size_t n, void* ctx, Body body);
template <class F>
void kernelTeamRun(std::size_t n, F&& f) {
  kernelTeamRunImpl(n, detail::ctxOf(f), &detail::callRange<std::remove_reference_t<F>>);
}

// While alive, the OpenMP kernel teams this thread starts keep their threads waiting
// busy for up to ms milliseconds between regions, instead of sleeping at once as
// start-up sets them (KMP_BLOCKTIME=0, so kernel teams never spin against the pools).
// For a chain of kernel calls with short steps between them, such as a prefill block,
// where every region would otherwise first wait for its threads to wake. Restores the
// previous setting on the way out; does nothing when the wait is already as long, or
// without the LLVM OpenMP runtime.
class KernelTeamsWarm {
 public:
  // How long the kernel teams of a prefill block wait busy between calls (ms): longer
  // than the steps on the pools between two kernel calls.
  static constexpr int kPrefillMs = 10;

  explicit KernelTeamsWarm(int ms);
  ~KernelTeamsWarm();
  KernelTeamsWarm(const KernelTeamsWarm&) = delete;
  KernelTeamsWarm& operator=(const KernelTeamsWarm&) = delete;

 private:
  int prev_ = -1;  // the setting to restore; -1: nothing was changed
};

// While alive, the calling thread runs at the lowest time-sharing priority, so that
// its work (a request preparing its state while other requests decode) does not take a
// core from a team in the middle of a step, and every member waits on the step's next
// barrier for it. Restored on the way out. Only where the process may raise its
// priority back (it cannot always lower a thread's nice value again); elsewhere it does
// nothing.
class LowPriority {
 public:
  LowPriority();
  ~LowPriority();
  LowPriority(const LowPriority&) = delete;
  LowPriority& operator=(const LowPriority&) = delete;

 private:
  int prev_ = 0;
  bool lowered_ = false;
};

// Brings the calling thread back to the priority that LowPriority guards lower threads
// from, when it runs below it: a new thread takes its creator's priority, so one started
// from inside a guard would otherwise serve every later request at the lowest priority.
// For threads that live on and compute for all requests (the pools' workers, the
// batching thread). Does nothing while no guard has lowered a thread.
void restorePriority();

// The kernel's id of the calling thread, by which restoreThreadPriority names it.
int threadId();
// Brings thread `tid` of this process back to the priority LowPriority guards lower threads
// from, when it runs below it: for a thread that waits for the scheduler while work for it
// piles up. False when nothing was changed.
bool restoreThreadPriority(int tid);

// Brackets one running generation. Nested guards on one thread count once.
class ActiveGuard {
 public:
  static ActiveGuard enter();
  void exit();
  ActiveGuard(ActiveGuard&& o) noexcept : outermost(std::exchange(o.outermost, false)) {}
  ActiveGuard& operator=(ActiveGuard&&) = delete;
  ~ActiveGuard() { exit(); }

  bool outermost = false;

 private:
  ActiveGuard() = default;
};

// Give up and take back this thread's place in the running-generation count
// around a blocking wait.
bool suspendGuard();
void resumeGuard(bool had);

// Number of threads holding an outermost guard.
std::size_t activeCount();

// Scatter helper for bodies that write several output rows.
struct PtrGrid {
  std::span<std::span<float>> rows;
  void write(std::size_t t, std::size_t i, float v) const { rows[t][i] = v; }
  void add(std::size_t t, std::size_t i, float v) const { rows[t][i] += v; }
};

// Elapsed nanoseconds of the pool benchmark used by the autotune (0 = failed): `regions`
// parallel regions (150 in the autotune) of the 4096 x 1024 int8 product w * x into out,
// on n threads.
inline constexpr int kBenchRegions = 150;
std::uint64_t benchPool(std::size_t n, std::span<const std::int8_t> w, std::span<const std::int8_t> x,
                        std::span<std::int64_t> out, int regions = kBenchRegions);

namespace testing {
// Seam for tests: pretend the affinity mask holds this many CPUs (0 = real mask).
void setLogicalCpus(std::size_t n);
// Forget the computed worker count so the next num_threads() computes it again.
// Only valid before any pool has started.
void resetThreadCount();
// Replaces par::benchPool inside the autotune (nullptr = the real benchmark).
using BenchFn = std::uint64_t (*)(std::size_t n);
void setBenchHook(BenchFn fn);

// Where a chunk ran: inline on the calling thread, on the broadcast pool or on the
// shared pool. worker is the pool worker's index, or -1 for the submitting thread.
enum class Where { inline_run, broadcast, shared };
// Called for every chunk a loop hands out, before its body runs (never for a chunk
// with nothing to run). On the broadcast pool a chunk normally runs on its own worker,
// but one that has not looked yet leaves it to whichever thread claims it first.
using ChunkHook = void (*)(Where where, long worker, const void* ctx, std::size_t s, std::size_t e);
void setChunkHook(ChunkHook fn);
}  // namespace testing

}  // namespace par
