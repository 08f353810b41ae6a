#include "par.h"

#include <linux/futex.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "env.h"
#include "err.h"

namespace par {
namespace {

constexpr std::size_t kStackBytes = 16u << 20;
constexpr std::size_t kGuardBytes = 4096;
constexpr std::size_t kAltStackBytes = 256u << 10;
constexpr std::size_t kMaxHandles = 1024;
constexpr std::size_t kSlots = 64;

// Broadcast job word: bits 20-63 item count, bits 0-19 items per chunk.
constexpr unsigned kPerBits = 20;
constexpr std::uint64_t kPerMask = (std::uint64_t{1} << kPerBits) - 1;
// Shared-pool claim word: bits 24-63 slot generation, 12-23 chunks, 0-11 next chunk.
constexpr std::uint64_t CLAIM_FIELD_MASK = 0xFFF;
constexpr unsigned kChunksShift = 12;
constexpr unsigned kGenShift = 24;

constexpr int kBroadcastLooks = 4000;
constexpr int kSharedScans = 4000;
constexpr int kWaitPauses = 64000;
// Team loops are split by the members' measured speeds for teams of up to kSpeedSlots
// members and loops of at least kSpeedMinItems items per member; others in equal chunks.
constexpr std::size_t kSpeedSlots = 64;
constexpr std::size_t kSpeedMinItems = 16;
constexpr std::uint64_t kSpeedMinNs = 20000;
constexpr std::size_t kSpeedLoops = 256;  // loops whose speeds are kept

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits for a once-only start-up done by another thread to reach state 2: a short
// spin, then yields, so that many waiters cannot starve the thread doing the work.
void waitStarted(const std::atomic<std::uint8_t>& state) {
  for (int i = 0; state.load() != 2; ++i) {
    if (i < 1000) {
      cpuRelax();
    } else {
      sched_yield();
    }
  }
}

// ---- test seams ------------------------------------------------------------
std::atomic<std::size_t> g_test_cpus{0};
std::atomic<testing::BenchFn> g_bench_hook{nullptr};
std::atomic<testing::ChunkHook> g_chunk_hook{nullptr};

inline void reportChunk(testing::Where where, long worker, const void* ctx, std::size_t s, std::size_t e) {
  if (auto h = g_chunk_hook.load(std::memory_order_acquire)) h(where, worker, ctx, s, e);
}

// ---- worker count ------------------------------------------------------------
std::atomic<std::size_t> nt_cache{0};
std::atomic<std::uint8_t> nt_once{0};

// ---- thread-local state ------------------------------------------------------
thread_local bool has_guard = false;
thread_local bool in_pool = false;
thread_local std::size_t slot_home = kSlots;
thread_local long worker_index = -1;  // reported to the chunk hook only

// ---- broadcast pool ----------------------------------------------------------
std::atomic<std::uint8_t> pool_state{0};
std::size_t n_workers = 0;
alignas(128) std::atomic<std::uint64_t> gen{0};
// Chunks 1 .. chunks - 1 of the current job not yet finished, by whichever thread ran them.
alignas(128) std::atomic<std::size_t> outstanding{0};
// Broadcast workers asleep on park_cond; the submitter wakes them only when there are any.
alignas(128) std::atomic<std::size_t> parked{0};
alignas(128) Body job_call = nullptr;
void* job_ctx = nullptr;
std::uint64_t job_packed = 0;
std::mutex submit_mutex;
// Chunk k (1 .. n_workers) of a broadcast job belongs to worker k - 1, but whoever claims
// it first runs it: taken[k - 1] holds the generation of the latest job whose chunk k was
// claimed or had nothing to run. A claim raises it to the job's generation by
// compare-and-swap, so every chunk runs exactly once; a worker that looks late finds its
// chunk gone and reads nothing of a job that may already have ended.
struct alignas(128) ChunkClaim {
  std::atomic<std::uint64_t> gen{0};
};
std::array<ChunkClaim, MAX_THREADS> taken;
// Plain pthread objects: workers sleep on them until the process ends, so they must
// never be destroyed by static destructors.
pthread_mutex_t park_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t park_cond = PTHREAD_COND_INITIALIZER;
std::array<pthread_t, kMaxHandles> spin_threads;

// ---- shared pool -------------------------------------------------------------
struct alignas(128) Slot {
  std::atomic<std::uint64_t> claim{0};
  std::atomic<std::size_t> done{0};
  Body call = nullptr;
  void* ctx = nullptr;
  std::size_t n = 0;
  std::size_t per = 0;
  std::atomic<std::uint32_t> busy{0};
};

std::atomic<std::uint8_t> shared_state{0};
std::array<pthread_t, kMaxHandles> shared_threads;
Slot slots[kSlots];
std::atomic<std::size_t> slot_seed{0};
alignas(128) std::atomic<std::size_t> sp_pending{0};
alignas(128) std::atomic<std::size_t> sp_parked{0};
pthread_mutex_t sp_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t sp_cond = PTHREAD_COND_INITIALIZER;

alignas(128) std::atomic<std::size_t> active{0};

// ---- threads -----------------------------------------------------------------
struct StartRecord {
  void (*fn)(std::size_t);
  std::size_t index;
};

void* threadEntry(void* arg) {
  StartRecord rec = *static_cast<StartRecord*>(arg);
  delete static_cast<StartRecord*>(arg);
  restorePriority();
  rec.fn(rec.index);
  return nullptr;
}

// Starts a thread with a 16 MiB stack and a 4 KiB guard page running fn(index).
bool startThread(pthread_t* out, void (*fn)(std::size_t), std::size_t index) {
  auto* rec = new (std::nothrow) StartRecord{fn, index};
  if (rec == nullptr) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete rec;
    return false;
  }
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_attr_setguardsize(&attr, kGuardBytes);
  int rc = pthread_create(out, &attr, threadEntry, rec);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete rec;
    return false;
  }
  return true;
}

// Starts count pool workers; handles are kept when there are at most 1024 of them.
void startWorkers(std::size_t count, void (*fn)(std::size_t), std::array<pthread_t, kMaxHandles>& handles,
                  const char* panic_msg) {
  for (std::size_t w = 0; w < count; ++w) {
    pthread_t t;
    if (!startThread(&t, fn, w)) panic(panic_msg);
    if (count <= kMaxHandles) {
      handles[w] = t;
    } else {
      pthread_detach(t);
    }
  }
}

// Every worker's signal stack, held here as well as by the kernel so leak checkers see
// them as reachable (workers live until the process ends).
constexpr std::size_t kAltStackSlots = 2 * 4096;
std::atomic<void*> alt_stacks[kAltStackSlots];
std::atomic<std::size_t> alt_stack_count{0};

// Pool workers get their own signal stack; a failure to install it is ignored.
void installAltStack() {
  void* mem = std::malloc(kAltStackBytes);
  if (mem == nullptr) return;
  const std::size_t slot = alt_stack_count.fetch_add(1);
  if (slot < kAltStackSlots) alt_stacks[slot].store(mem);
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackBytes;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    if (slot < kAltStackSlots) alt_stacks[slot].store(nullptr);
    std::free(mem);
  }
}

// Claims chunk k of job g; false when it was claimed already or has nothing to run.
bool claimChunk(std::size_t k, std::uint64_t g) {
  std::atomic<std::uint64_t>& c = taken[k - 1].gen;
  std::uint64_t v = c.load();
  while (v < g) {
    if (c.compare_exchange_weak(v, g)) return true;
  }
  return false;
}

// Runs chunk k of the current job; the caller holds a claim on one of its chunks that is
// not yet counted as finished, so the job's fields stay put.
void runChunk(std::size_t k) {
  std::uint64_t packed = job_packed;
  std::size_t n = static_cast<std::size_t>(packed >> kPerBits);
  std::size_t per = static_cast<std::size_t>(packed & kPerMask);
  std::size_t s = per * k;
  std::size_t e = std::min(s + per, n);
  reportChunk(testing::Where::broadcast, worker_index, job_ctx, s, e);
  job_call(job_ctx, s, e);
}

// Claims and runs every chunk of job g still unclaimed (from a thread that holds an
// unfinished chunk of it or is its submitter); returns how many it ran.
std::size_t takeLeftovers(std::uint64_t g) {
  std::uint64_t packed = job_packed;
  std::size_t n = static_cast<std::size_t>(packed >> kPerBits);
  std::size_t per = static_cast<std::size_t>(packed & kPerMask);
  std::size_t chunks = (n + per - 1) / per;
  std::size_t ran = 0;
  for (std::size_t k = 1; k < chunks; ++k) {
    if (!claimChunk(k, g)) continue;
    runChunk(k);
    ++ran;
  }
  return ran;
}

void workerLoop(std::size_t w) {
  installAltStack();
  in_pool = true;
  worker_index = static_cast<long>(w);
  std::uint64_t last = 0;
  int looks = 0;
  for (;;) {
    std::uint64_t g = gen.load();
    if (g != last) {
      last = g;
      looks = 0;
      if (claimChunk(w + 1, g)) {
        runChunk(w + 1);
        // Chunks of workers that have not shown up yet run here instead of waiting.
        outstanding.fetch_sub(1 + takeLeftovers(g));
      }
      continue;
    }
    if (++looks < kBroadcastLooks) {
      cpuRelax();
      continue;
    }
    pthread_mutex_lock(&park_mutex);
    parked.fetch_add(1);
    while (gen.load() == last) pthread_cond_wait(&park_cond, &park_mutex);
    parked.fetch_sub(1);
    pthread_mutex_unlock(&park_mutex);
    looks = 0;
  }
}

// Claims and runs one chunk of the slot when one is left.
bool claimOne(Slot& sl) {
  std::uint64_t c = sl.claim.load();
  for (;;) {
    std::uint64_t chunks = (c >> kChunksShift) & CLAIM_FIELD_MASK;
    std::uint64_t next = c & CLAIM_FIELD_MASK;
    if (next >= chunks) return false;
    if (sl.claim.compare_exchange_weak(c, c + 1)) {
      sp_pending.fetch_sub(1);
      Body call = sl.call;
      void* ctx = sl.ctx;
      std::size_t n = sl.n, per = sl.per;
      std::size_t s = static_cast<std::size_t>(next) * per;
      std::size_t e = std::min(s + per, n);
      bool prev = in_pool;
      in_pool = true;
      reportChunk(testing::Where::shared, worker_index, ctx, s, e);
      call(ctx, s, e);
      in_pool = prev;
      sl.done.fetch_add(1);
      return true;
    }
  }
}

// Scans the 64 slots from start and runs one chunk of the first slot that has one;
// returns that slot's index, or kSlots when every slot was empty.
std::size_t helpOnce(std::size_t start) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    std::size_t k = (start + i) % kSlots;
    if (claimOne(slots[k])) return k;
  }
  return kSlots;
}

void sharedWorkerLoop(std::size_t w) {
  installAltStack();
  in_pool = true;
  worker_index = static_cast<long>(w);
  std::size_t start = w % kSlots;
  int scans = 0;
  for (;;) {
    std::size_t k = helpOnce(start);
    if (k != kSlots) {
      start = k;
      scans = 0;
      continue;
    }
    if (++scans < kSharedScans) {
      cpuRelax();
      continue;
    }
    pthread_mutex_lock(&sp_mutex);
    sp_parked.fetch_add(1);
    while (sp_pending.load() == 0) pthread_cond_wait(&sp_cond, &sp_mutex);
    sp_parked.fetch_sub(1);
    pthread_mutex_unlock(&sp_mutex);
    scans = 0;
  }
}

void ensureShared() {
  if (shared_state.load() == 2) return;
  std::uint8_t expected = 0;
  if (!shared_state.compare_exchange_strong(expected, 1)) {
    waitStarted(shared_state);
    return;
  }
  startWorkers(num_threads(), sharedWorkerLoop, shared_threads, "spawn shared worker");
  shared_state.store(2);
}

// One job on the broadcast pool; n must fit the job word for the current worker count.
// Returns once every chunk has finished, without waiting for workers that have not
// looked yet: their chunks run on whoever claims them first (the caller included).
// done (when given) runs after the last chunk, before the next job may start.
void broadcastJob(std::size_t n, std::size_t nt, void* ctx, Body body, void (*done)(void* ctx) = nullptr) {
  std::lock_guard<std::mutex> lock(submit_mutex);
  std::size_t per = (n + nt - 1) / nt;
  std::size_t chunks = (n + per - 1) / per;
  const std::uint64_t g = gen.load() + 1;  // only the submitter moves gen
  // Chunks past the end have nothing to run: mark them claimed before publishing.
  for (std::size_t k = chunks; k < nt; ++k) taken[k - 1].gen.store(g);
  job_ctx = ctx;
  job_call = body;
  job_packed = (static_cast<std::uint64_t>(n) << kPerBits) | per;
  outstanding.store(chunks - 1);
  gen.store(g);
  if (parked.load() != 0) {
    pthread_mutex_lock(&park_mutex);
    pthread_cond_broadcast(&park_cond);
    pthread_mutex_unlock(&park_mutex);
  }

  // Chunk 0 runs here while the submit lock is held: a loop nested in it must run
  // inline, as on the workers, instead of locking the submit mutex a second time.
  std::size_t e0 = std::min(per, n);
  bool prev = in_pool;
  in_pool = true;
  reportChunk(testing::Where::broadcast, -1, ctx, 0, e0);
  body(ctx, 0, e0);
  std::size_t ran = takeLeftovers(g);
  in_pool = prev;
  if (ran != 0) outstanding.fetch_sub(ran);

  for (int i = 0; outstanding.load() != 0; ++i) {
    if (i < kWaitPauses) {
      cpuRelax();
    } else {
      sched_yield();
    }
  }
  if (done != nullptr) done(ctx);
}

// A loop too long for the job word runs as consecutive jobs over parts of the range.
struct Offset {
  void* ctx;
  Body body;
  std::size_t base;
};
void offsetBody(void* c, std::size_t s, std::size_t e) {
  auto* o = static_cast<Offset*>(c);
  o->body(o->ctx, o->base + s, o->base + e);
}

// ---- worker count ------------------------------------------------------------

// CPUs in the affinity mask; 0 when the mask cannot be read.
std::size_t logicalCpus() {
  if (std::size_t t = g_test_cpus.load()) return t;
  for (std::size_t ncpu = 1024; ncpu <= (std::size_t{1} << 20); ncpu *= 8) {
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (set == nullptr) return 0;
    std::size_t bytes = CPU_ALLOC_SIZE(ncpu);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      std::size_t count = static_cast<std::size_t>(CPU_COUNT_S(bytes, set));
      CPU_FREE(set);
      return count;
    }
    int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return 0;
  }
  return 0;
}

// ORV_THREADS: an unsigned decimal integer; 0 means 1. Values above MAX_THREADS
// (however many digits) are clamped. Anything else does not parse.
std::optional<std::size_t> parseThreads(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = std::min<std::size_t>(v * 10 + static_cast<std::size_t>(ch - '0'), MAX_THREADS + 1);
  }
  return std::clamp<std::size_t>(v, 1, MAX_THREADS);
}

bool autotuneOn() {
  auto v = env::get("ORV_AUTOTUNE");
  return v && (*v == "1" || *v == "true" || *v == "on");
}

std::uint64_t runBench(std::size_t n, std::span<const std::int8_t> w, std::span<const std::int8_t> x,
                       std::span<std::int64_t> out) {
  if (auto h = g_bench_hook.load()) return h(n);
  return benchPool(n, w, x, out);
}

constexpr std::size_t kTuneRows = 4096;
constexpr std::size_t kTuneCols = 1024;

std::size_t autotune(std::size_t L, std::size_t def) {
  std::vector<std::size_t> cands;
  for (std::size_t c : {L / 4, L / 2, 3 * L / 4, def, L}) {
    if (std::find(cands.begin(), cands.end(), c) == cands.end()) cands.push_back(c);
  }
  std::size_t chosen = def;
  bool log = env::isSet("ORV_AUTOTUNE_LOG");
  try {
    std::vector<std::int8_t> w(kTuneRows * kTuneCols);
    std::vector<std::int8_t> x(kTuneCols);
    std::vector<std::int64_t> out(kTuneRows);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::int8_t>((3 * i + 7) % 128);
    for (std::size_t i = 0; i < x.size(); ++i) {
      long long v = (3 - 5 * static_cast<long long>(i)) % 128;
      x[i] = static_cast<std::int8_t>(v < 0 ? v + 128 : v);
    }
    runBench(cands.back(), w, x, out);  // warm-up
    std::uint64_t best = 0;
    for (std::size_t c : cands) {
      std::uint64_t t = 0;
      for (int r = 0; r < 2; ++r) {
        std::uint64_t v = runBench(c, w, x, out);
        if (v != 0 && (t == 0 || v < t)) t = v;
      }
      if (log) {
        stderrPrintf("[autotune] %3zu workers: %llu us/region (%llu us total)\n", c,
                     static_cast<unsigned long long>(t / (kBenchRegions * 1000ull)),
                     static_cast<unsigned long long>(t / 1000));
      }
      if (t != 0 && (best == 0 || t < best)) {
        best = t;
        chosen = c;
      }
    }
  } catch (const std::bad_alloc&) {
    chosen = def;
  }
  stderrPrintf("[autotune] num_threads=%zu (logical=%zu, default was %zu)\n", chosen, L, def);
  return chosen;
}

std::size_t computeThreads() {
  if (auto v = env::get("ORV_THREADS")) {
    if (auto n = parseThreads(*v)) return *n;
  }
  std::size_t L = logicalCpus();
  std::size_t def = L >= 2 ? L - 1 : 1;
  // The thread checker sees a race only between threads that run: there the pools keep
  // two threads even on one or two CPUs, as the OpenMP regions run on their calling
  // thread in that build and the pools are what runs our loops in parallel.
  if (kThreadChecked) def = std::max<std::size_t>(def, 2);
  std::size_t n = (autotuneOn() && L >= 16) ? autotune(L, def) : def;
  return std::clamp<std::size_t>(n, 1, MAX_THREADS);
}

// ---- benchmark -----------------------------------------------------------------
struct TuneCtx {
  alignas(64) std::atomic<std::uint64_t> gen{0};
  alignas(64) std::atomic<std::size_t> outstanding{0};
  alignas(64) std::span<const std::int8_t> w;
  std::span<const std::int8_t> x;
  std::span<std::int64_t> out;
  std::size_t rows = kTuneRows;
  std::size_t cols = kTuneCols;
  std::size_t chunk = 0;
  alignas(64) std::atomic<bool> stop{false};
};

void tuneRows(const TuneCtx& t, std::size_t s, std::size_t e) {
  for (std::size_t r = s; r < e; ++r) {
    const std::int8_t* row = t.w.data() + r * t.cols;
    std::int64_t acc = 0;
    for (std::size_t c = 0; c < t.cols; ++c) acc += static_cast<std::int64_t>(t.x[c]) * row[c];
    t.out[r] = acc;
  }
}

struct TuneThreadArg {
  TuneCtx* ctx;
  std::size_t index;
};

void* tuneThread(void* p) {
  auto* a = static_cast<TuneThreadArg*>(p);
  TuneCtx& t = *a->ctx;
  std::size_t s = std::min((a->index + 1) * t.chunk, t.rows);
  std::size_t e = std::min((a->index + 2) * t.chunk, t.rows);
  std::uint64_t g;
  while ((g = t.gen.load()) == 0) cpuRelax();
  while (!t.stop.load()) {
    tuneRows(t, s, e);
    t.outstanding.fetch_sub(1);
    while (t.gen.load() == g) cpuRelax();
    g = t.gen.load();
  }
  return nullptr;
}

bool monotonicNs(std::uint64_t* out) {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *out = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
  return true;
}

}  // namespace

// ---- public ------------------------------------------------------------------

std::size_t num_threads() {
  std::size_t v = nt_cache.load();
  if (v != 0) return v;
  std::uint8_t expected = 0;
  if (!nt_once.compare_exchange_strong(expected, 1)) {
    waitStarted(nt_once);
    return nt_cache.load();
  }
  v = computeThreads();
  nt_cache.store(v);
  nt_once.store(2);
  return v;
}

void ensure_pool() {
  if (pool_state.load() == 2) return;
  std::uint8_t expected = 0;
  if (!pool_state.compare_exchange_strong(expected, 1)) {
    waitStarted(pool_state);
    return;
  }
  n_workers = num_threads() - 1;
  gen.store(0);
  outstanding.store(0);
  if (n_workers > 0) startWorkers(n_workers, workerLoop, spin_threads, "spawn par worker");
  pool_state.store(2);
}

void run_impl(std::size_t n, std::size_t min_par, void* ctx, Body body) {
  std::size_t nt = num_threads();
  if (nt < 2 || n < min_par || in_pool) {
    if (n == 0) return;
    reportChunk(testing::Where::inline_run, worker_index, ctx, 0, n);
    body(ctx, 0, n);
    return;
  }
  std::size_t sections = active.load() + (has_guard ? 0 : 1);
  if (sections > 1) {
    run_shared(n, nt, sections, ctx, body);
    return;
  }
  ensure_pool();
  // The job word holds per in 20 bits: one job covers at most nt * (2^20 - 1) items.
  std::size_t max_job = nt * static_cast<std::size_t>(kPerMask);
  if (n <= max_job) {
    broadcastJob(n, nt, ctx, body);
    return;
  }
  Offset off{ctx, body, 0};
  for (std::size_t base = 0; base < n; base += max_job) {
    off.base = base;
    broadcastJob(std::min(max_job, n - base), nt, &off, offsetBody);
  }
}

void run_shared(std::size_t n, std::size_t nt, std::size_t sections, void* ctx, Body body) {
  if (n == 0) return;
  nt = nt / std::max<std::size_t>(sections, 1);
  if (nt < 2) {
    reportChunk(testing::Where::inline_run, worker_index, ctx, 0, n);
    body(ctx, 0, n);
    return;
  }
  // The claim word counts chunks in 12 bits.
  nt = std::min(nt, MAX_THREADS);
  std::size_t per = (n + std::min(nt, n) - 1) / std::min(nt, n);
  std::size_t chunks = (n + per - 1) / per;
  ensureShared();

  if (slot_home == kSlots) slot_home = slot_seed.fetch_add(1) % kSlots;
  std::size_t mine = kSlots;
  for (std::size_t i = 0; i < kSlots; ++i) {
    std::size_t k = (slot_home + i) % kSlots;
    std::uint32_t expected = 0;
    if (slots[k].busy.compare_exchange_strong(expected, 1)) {
      mine = k;
      break;
    }
  }
  bool prev = in_pool;
  if (mine == kSlots) {
    // Every slot is taken: the loop runs alone on this thread.
    in_pool = true;
    reportChunk(testing::Where::shared, -1, ctx, 0, n);
    body(ctx, 0, n);
    in_pool = prev;
    return;
  }

  Slot& sl = slots[mine];
  sl.call = body;
  sl.ctx = ctx;
  sl.n = n;
  sl.per = per;
  sl.done.store(0);
  // Pending is raised before the chunks become claimable so it never drops below zero.
  sp_pending.fetch_add(chunks - 1);
  std::uint64_t prev_gen = sl.claim.load() >> kGenShift;
  sl.claim.store(((prev_gen + 1) << kGenShift) | (static_cast<std::uint64_t>(chunks) << kChunksShift) | 1);
  if (sp_parked.load() != 0) {
    pthread_mutex_lock(&sp_mutex);
    pthread_cond_broadcast(&sp_cond);
    pthread_mutex_unlock(&sp_mutex);
  }

  in_pool = true;
  std::size_t e0 = std::min(per, n);
  reportChunk(testing::Where::shared, -1, ctx, 0, e0);
  body(ctx, 0, e0);
  in_pool = prev;

  while (claimOne(sl)) {
  }
  std::size_t start = (mine + 1) % kSlots;
  int spins = 0;
  while (sl.done.load() < chunks - 1) {
    std::size_t k = helpOnce(start);
    if (k != kSlots) {
      start = k;
      spins = 0;
      continue;
    }
    if (spins < kWaitPauses - 1) {
      ++spins;
      cpuRelax();
    } else {
      sched_yield();
    }
  }
  sl.busy.store(0);
}

// ---- thread priority -----------------------------------------------------------

namespace {

constexpr int kLowestNice = 19;

// The priority a LowPriority guard last lowered a thread from (kNoBase: none yet).
constexpr int kNoBase = INT_MIN;
std::atomic<int> lowered_from{kNoBase};

// Whether a thread of this process may lower its nice value again after raising it: a
// thread of its own tries the round trip, so no caller's priority changes here.
bool niceRestorable() {
  static const bool ok = [] {
    bool r = false;
    pthread_t th;
    auto probe = [](void* arg) -> void* {
      const int tid = threadId();
      errno = 0;
      const int cur = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
      if (errno != 0 || setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kLowestNice) != 0) return nullptr;
      *static_cast<bool*>(arg) = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), cur) == 0;
      return nullptr;
    };
    if (pthread_create(&th, nullptr, probe, &r) != 0) return false;
    pthread_join(th, nullptr);
    return r;
  }();
  return ok;
}

}  // namespace

LowPriority::LowPriority() {
  if (!niceRestorable()) return;
  const auto tid = static_cast<id_t>(threadId());
  errno = 0;
  prev_ = getpriority(PRIO_PROCESS, tid);
  if (errno != 0 || prev_ >= kLowestNice) return;
  lowered_ = setpriority(PRIO_PROCESS, tid, kLowestNice) == 0;
  if (lowered_) lowered_from.store(prev_, std::memory_order_relaxed);
}

LowPriority::~LowPriority() {
  if (lowered_) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), prev_);
}

int threadId() { return static_cast<int>(syscall(SYS_gettid)); }

void restorePriority() { (void)restoreThreadPriority(threadId()); }

bool restoreThreadPriority(int tid) {
  const int base = lowered_from.load(std::memory_order_relaxed);
  if (base == kNoBase || tid <= 0) return false;
  const auto id = static_cast<id_t>(tid);
  errno = 0;
  const int cur = getpriority(PRIO_PROCESS, id);
  return errno == 0 && cur > base && setpriority(PRIO_PROCESS, id, base) == 0;
}

// ---- teams -------------------------------------------------------------------

struct Team::Shared {
  alignas(128) std::atomic<std::size_t> arrived{0};
  alignas(128) std::atomic<std::uint32_t> phase{0};
  std::atomic<std::uint32_t> sleepers{0};  // members asleep on phase, or about to be
  // The loop split by speed that ended last (null: none since the speeds were last
  // learnt), and each member's items and nanoseconds in it.
  Body timed = nullptr;
  std::array<std::uint64_t, kSpeedSlots> items{}, took{};
  void* ctx = nullptr;
  void (*body)(void* ctx, Team& t) = nullptr;
  std::size_t size = 0;
};

namespace {

// Sleeps while *word holds val, until a wake, a signal or kFutexNapNs; the caller checks
// again. The time limit bounds the stall should a wake ever be missed: a run once stalled
// with one member asleep at a step the others had already passed.
constexpr long kFutexNapNs = 2'000'000;

void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t val) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  const timespec nap{0, kFutexNapNs};
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, val, &nap, nullptr, 0);
}

void futexWakeAll(std::atomic<std::uint32_t>* word) {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
                  0);
}

void teamEntry(void* c, std::size_t s, std::size_t e) {
  (void)e;
  auto* sh = static_cast<Team::Shared*>(c);
  Team t(sh, s, sh->size);
  sh->body(sh->ctx, t);
}

}  // namespace

std::uint64_t monoNanos() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

namespace {
void learnSpeeds(Team::Shared& sh, std::size_t size);
}  // namespace

void teamImpl(void* ctx, void (*body)(void* ctx, Team& t), bool allow_pool) {
  const std::size_t nt = num_threads();
  const std::size_t sections = active.load() + (has_guard ? 0 : 1);
  if (!allow_pool || nt < 2 || in_pool || sections > 1) {
    Team t(nullptr, 0, 1);
    body(ctx, t);
    return;
  }
  ensure_pool();
  Team::Shared sh;
  sh.ctx = ctx;
  sh.body = body;
  sh.size = nt;
  // One item per member: the caller runs item 0, worker w item w + 1. The job's end is
  // every member's: the split of a loop that ended the body is learnt there, as a
  // step's barrier learns it for the loops before (and before another team may start).
  broadcastJob(nt, nt, &sh, teamEntry, [](void* c) {
    auto* shared = static_cast<Team::Shared*>(c);
    learnSpeeds(*shared, shared->size);
  });
}

namespace {

// The members' relative speeds in each loop of the teams (member 0 the caller, member
// w + 1 broadcast worker w), learnt from its past runs; a speed of 0 is taken as 1. The
// cores of a virtual machine can run at unequal speeds for seconds at a time, and with
// equal chunks every member would wait for the slowest at each step's end; a loop whose
// items cost unequal amounts learns its own split as well. A loop is known by its body
// (one per place in the code). Entries are added and written only by the last member to
// arrive at a step, before the others may go on, or by the caller once a team's job has
// ended, before the next job may start; teams run one at a time: every member of a loop
// reads the same values.
struct LoopSpeeds {
  std::atomic<Body> body{nullptr};
  std::array<std::atomic<float>, kSpeedSlots> speed{};
};
std::array<LoopSpeeds, kSpeedLoops> loop_speeds;

// The entry of body, or null when it has none (and `add` is false or the table is full).
LoopSpeeds* speedsOf(Body body, bool add) {
  std::size_t h = (reinterpret_cast<std::uintptr_t>(body) >> 4) % kSpeedLoops;
  for (std::size_t k = 0; k < kSpeedLoops; ++k, h = (h + 1) % kSpeedLoops) {
    const Body b = loop_speeds[h].body.load(std::memory_order_relaxed);
    if (b == body) return &loop_speeds[h];
    if (b == nullptr) {
      if (!add) return nullptr;
      loop_speeds[h].body.store(body, std::memory_order_relaxed);
      return &loop_speeds[h];
    }
  }
  return nullptr;
}

float speedOf(const LoopSpeeds* ls, std::size_t i) {
  const float w = ls != nullptr ? ls->speed[i].load(std::memory_order_relaxed) : 0.0f;
  return w > 0.0f ? w : 1.0f;
}

// Moves each member's speed in the loop just ended a tenth of the way towards its items
// per nanosecond there, relative to the members' mean (each ratio kept within 2x of it,
// so that one member preempted once moves little); runs shorter than kSpeedMinNs a
// member on average, and teams of more than kSpeedSlots members, teach nothing.
void learnSpeeds(Team::Shared& sh, std::size_t size) {
  const Body body = std::exchange(sh.timed, nullptr);
  if (body == nullptr || size > kSpeedSlots) return;
  double rate[kSpeedSlots], mean = 0.0;
  std::uint64_t took = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (sh.items[i] == 0) return;
    rate[i] = static_cast<double>(sh.items[i]) / static_cast<double>(std::max<std::uint64_t>(sh.took[i], 1));
    mean += rate[i];
    took += sh.took[i];
  }
  // A short run's times are mostly the clock's and the caches' noise.
  if (took < kSpeedMinNs * size) return;
  LoopSpeeds* ls = speedsOf(body, true);
  if (ls == nullptr) return;
  mean /= static_cast<double>(size);
  for (std::size_t i = 0; i < size; ++i) {
    const double r = std::clamp(rate[i] / mean, 0.5, 2.0);
    ls->speed[i].store(static_cast<float>(0.9 * speedOf(ls, i) + 0.1 * r), std::memory_order_relaxed);
  }
}

}  // namespace

// A member that arrives early spins as long as an idle broadcast worker looks for
// work, then sleeps until the phase moves on: on a machine with more runnable threads
// than cores the member still missing gets the CPU instead of spinners.
void Team::arrive(void* ctx, void (*fn)(void* ctx)) {
  const std::uint32_t ph = sh_->phase.load(std::memory_order_acquire);
  if (sh_->arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
    sh_->arrived.store(0, std::memory_order_relaxed);
    learnSpeeds(*sh_, size_);
    if (fn != nullptr) fn(ctx);
    // The new phase, then the count of sleepers, both in the single total order: a
    // member that counts itself in after this load reads the new phase before it sleeps.
    sh_->phase.store(ph + 1, std::memory_order_seq_cst);
    if (sh_->sleepers.load(std::memory_order_seq_cst) != 0) futexWakeAll(&sh_->phase);
    return;
  }
  for (int i = 0; i < kBroadcastLooks; ++i) {
    if (sh_->phase.load(std::memory_order_acquire) != ph) return;
    cpuRelax();
  }
  sh_->sleepers.fetch_add(1, std::memory_order_seq_cst);
  // The kernel sleeps only while the phase still holds ph, so a wake between this load
  // and the sleep is not lost either.
  while (sh_->phase.load(std::memory_order_seq_cst) == ph) futexWait(&sh_->phase, ph);
  sh_->sleepers.fetch_sub(1, std::memory_order_release);
}

void Team::loopImpl(std::size_t n, std::size_t min_par, void* ctx, Body body) {
  if (sh_ == nullptr) {
    run_impl(n, min_par, ctx, body);
    return;
  }
  // The previous loop ends here; this loop's own end waits for the next step.
  if (open_) arrive(nullptr, nullptr);
  const bool by_speed = n >= min_par && n >= kSpeedMinItems * size_ && size_ <= kSpeedSlots;
  std::size_t s = 0, e = 0;
  if (n < min_par) {
    if (index_ == 0) e = n;
  } else if (by_speed) {
    // Every member sums the same speeds in the same order, so member i's end is
    // member i + 1's start.
    const LoopSpeeds* ls = speedsOf(body, false);
    double total = 0.0, before = 0.0;
    for (std::size_t i = 0; i < size_; ++i) {
      total += speedOf(ls, i);
      if (i + 1 == index_) before = total;
    }
    const double after = before + speedOf(ls, index_);
    const double dn = static_cast<double>(n);
    s = index_ == 0 ? 0 : std::min(n, static_cast<std::size_t>(dn * before / total + 0.5));
    e = index_ + 1 == size_ ? n : std::min(n, static_cast<std::size_t>(dn * after / total + 0.5));
    e = std::max(e, s);
  } else {
    // Shares differ by one item at most: with 16 items over 7 members, none is left
    // without work (as ceil-sized chunks would leave one) to sleep through the step.
    s = n * index_ / size_;
    e = n * (index_ + 1) / size_;
  }
  const std::uint64_t t0 = by_speed ? monoNanos() : 0;
  if (s < e) {
    reportChunk(testing::Where::broadcast, index_ == 0 ? -1 : static_cast<long>(index_) - 1, ctx, s, e);
    body(ctx, s, e);
  }
  if (by_speed) {
    sh_->took[index_] = monoNanos() - t0;
    sh_->items[index_] = e - s;
    if (index_ == 0) sh_->timed = body;
  }
  open_ = true;
}

void Team::serialImpl(void* ctx, void (*fn)(void* ctx)) {
  if (sh_ == nullptr) {
    fn(ctx);
    return;
  }
  arrive(ctx, fn);  // also ends an open loop: fn runs after its last chunk
  open_ = false;
}

void kernelTeamRunImpl(std::size_t n, void* ctx, Body body) {
  if (kThreadChecked || omp_in_parallel()) {
    run_impl(n, 64, ctx, body);
    return;
  }
  if (n == 0) return;
#pragma omp parallel
  {
    const auto nt = static_cast<std::size_t>(omp_get_num_threads());
    const auto id = static_cast<std::size_t>(omp_get_thread_num());
    const std::size_t per = (n + nt - 1) / nt;
    const std::size_t s = std::min(n, per * id), e = std::min(n, s + per);
    if (s < e) body(ctx, s, e);
  }
}

// The LLVM OpenMP runtime's wait setting; absent (null) under other runtimes.
extern "C" {
void kmp_set_blocktime(int msec) __attribute__((weak));
int kmp_get_blocktime(void) __attribute__((weak));
}

KernelTeamsWarm::KernelTeamsWarm(int ms) {
  if (kmp_set_blocktime == nullptr || kmp_get_blocktime == nullptr) return;
  const int cur = kmp_get_blocktime();
  if (cur >= ms) return;
  prev_ = cur;
  kmp_set_blocktime(ms);
}

KernelTeamsWarm::~KernelTeamsWarm() {
  if (prev_ >= 0) kmp_set_blocktime(prev_);
}

ActiveGuard ActiveGuard::enter() {
  ActiveGuard g;
  g.outermost = !has_guard;
  if (g.outermost) {
    has_guard = true;
    active.fetch_add(1);
  }
  return g;
}

void ActiveGuard::exit() {
  if (!outermost) return;
  outermost = false;
  active.fetch_sub(1);
  has_guard = false;
}

bool suspendGuard() {
  if (!has_guard) return false;
  has_guard = false;
  active.fetch_sub(1);
  return true;
}

void resumeGuard(bool had) {
  if (!had) return;
  has_guard = true;
  active.fetch_add(1);
}

std::size_t activeCount() { return active.load(); }

std::uint64_t benchPool(std::size_t n, std::span<const std::int8_t> w, std::span<const std::int8_t> x,
                        std::span<std::int64_t> out, int regions) {
  if (w.size() < kTuneRows * kTuneCols || x.size() < kTuneCols || out.size() < kTuneRows) return 0;
  n = std::max<std::size_t>(n, 1);
  std::size_t team = std::min<std::size_t>(n, 512);
  TuneCtx t;
  t.w = w;
  t.x = x;
  t.out = out;
  t.chunk = (kTuneRows + team - 1) / team;

  std::vector<pthread_t> threads;
  std::vector<TuneThreadArg> args;
  try {
    threads.reserve(team - 1);
    args.reserve(team - 1);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  auto finish = [&] {
    t.stop.store(true);
    t.gen.fetch_add(1);
    for (pthread_t th : threads) pthread_join(th, nullptr);
  };
  for (std::size_t i = 0; i + 1 < team; ++i) {
    args.push_back(TuneThreadArg{&t, i});
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
      finish();
      return 0;
    }
    pthread_attr_setstacksize(&attr, kStackBytes);
    pthread_attr_setguardsize(&attr, kGuardBytes);
    pthread_t th;
    int rc = pthread_create(&th, &attr, tuneThread, &args.back());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      finish();
      return 0;
    }
    threads.push_back(th);
  }

  std::uint64_t t0 = 0, t1 = 0;
  bool ok = monotonicNs(&t0);
  for (int r = 0; r < regions; ++r) {
    t.outstanding.store(team - 1);
    t.gen.fetch_add(1);
    tuneRows(t, 0, std::min(t.chunk, kTuneRows));
    while (t.outstanding.load() != 0) cpuRelax();
  }
  ok = monotonicNs(&t1) && ok;
  finish();
  if (!ok || t1 < t0) return 0;
  return t1 - t0;
}

namespace testing {
void setLogicalCpus(std::size_t n) { g_test_cpus.store(n); }
void resetThreadCount() {
  nt_cache.store(0);
  nt_once.store(0);
}
void setBenchHook(BenchFn fn) { g_bench_hook.store(fn); }
void setChunkHook(ChunkHook fn) { g_chunk_hook.store(fn, std::memory_order_release); }
}  // namespace testing

}  // namespace par
