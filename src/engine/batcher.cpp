// The CPU batching thread (see batcher.h).
#include "engine/batcher.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <new>
#include <optional>
#include <string>

#include "engine/runner/batch.h"
#include "par.h"

namespace engine::batcher {

namespace {

constexpr std::size_t kMaxActive = 32;
// group_of of a slot whose prompt is still being fed.
constexpr std::uint8_t kNoGroup = 0xFF;

// 0 not started, 1 being started, 2 running.
std::atomic<std::uint8_t> loop_state{0};

// The queue outlives every static destructor: the batching thread waits on in_cv for
// the life of the process, and destroying a condition variable with a waiter blocks
// the exit.
struct Queue {
  std::mutex in_mu;
  std::condition_variable in_cv;
  std::deque<Slot*> incoming;  // guarded by in_mu
};
Queue& queue() {
  static Queue* q = new Queue();
  return *q;
}

std::atomic<void (*)(const Slot&, std::size_t)> hook_admitted{nullptr};
std::atomic<void (*)(const runner::HybridModel*, std::size_t)> hook_group{nullptr};
std::atomic<bool (*)(const Slot&)> hook_fail_sample{nullptr};
std::atomic<void (*)(const Slot&, std::size_t, std::size_t, std::size_t)> hook_fed{nullptr};
std::atomic<std::size_t> fixed_chunk{0};

using runner::tick_prof;
using runner::TickProf;

// Whether the slot still has prompt positions to feed (it is not sampled or stepped).
bool feeding(const Slot& s) { return s.pos < s.pre_end; }

// Hands the slot back: after this the batching thread does not touch it again.
void complete(Slot& s, std::string_view fin) {
  s.finish = fin;
  std::lock_guard<std::mutex> lk(s.done_mu);
  s.done = true;
  s.done_cv.notify_one();
}

// One token of one slot: sample (or take the precomputed sample), stop test, store,
// deliver, record, limit, and the next input's embedding. A finish ends the slot.
std::optional<std::string_view> step(Slot& s, const Result<std::uint32_t>* pre) {
  Result<std::uint32_t> nx = pre ? *pre : s.smp->next(std::span<float>(s.logits, s.m->vocab));
  if (auto f = hook_fail_sample.load(std::memory_order_acquire); f && f(s)) nx = fail(Err::Failed);
  if (!nx) return "error";
  const std::uint32_t id = *nx;
  // A stop token is neither stored nor counted.
  if (s.smp->isStop(id)) return "stop";
  s.out_ids[s.gen] = id;
  s.gen += 1;
  // A token the sink refuses stays stored and counted.
  if (s.sink && s.sink->emit && !s.sink->emit(s.sink->ctx, id)) return "stop";
  if (!s.smp->record(id)) return "error";
  if (s.gen >= s.max_tokens) return "length";
  s.m->embedRow(id, s.x);
  return std::nullopt;
}

void printSummary(std::uint64_t ticks) {
  std::uint64_t total = 0;
  std::array<std::uint64_t, TickProf::count> v{};
  for (std::size_t p = 0; p < TickProf::count; ++p) {
    v[p] = tick_prof.ns[p].load(std::memory_order_relaxed);
    total += v[p];
  }
  char line[128];
  std::string out;
  std::snprintf(line, sizeof line, "[tickprof] %llu ticks, avg %llu us/tick:\n",
                static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(total / ticks / 1000));
  out += line;
  for (std::size_t p = 0; p < TickProf::count; ++p) {
    std::snprintf(line, sizeof line, "  %-9s %7llu us/tick (%llu%%)\n", TickProf::kNames[p],
                  static_cast<unsigned long long>(v[p] / ticks / 1000),
                  static_cast<unsigned long long>(v[p] * 100 / (total > 0 ? total : 1)));
    out += line;
  }
  stderrWrite(out);
}

// Sizing of the prompt chunks fed between ticks. A chunk's cost is taken as a fixed
// part (one pass over the weights, about a lone decode step) plus a part per position;
// its budget is what keeps the decoding sequences' gap between tokens (the tick plus
// the chunk) near kGapLimit lone steps, and at least kMinShare of one.
struct ChunkSizer {
  static constexpr double kGapLimit = 2.5;
  static constexpr double kMinShare = 0.25;
  static constexpr std::size_t kFirst = 8;  // positions of a chunk before any was timed
  double lone_ns = 0;     // a tick of one decoding sequence (running average)
  double tick_ns = 0;     // the last tick
  double per_pos_ns = 0;  // a chunk's cost per position beyond the fixed part (running average)

  void tickDone(std::size_t rows, double ns) {
    tick_ns = ns;
    if (rows == 1) lone_ns = lone_ns == 0 ? ns : 0.75 * lone_ns + 0.25 * ns;
  }
  // A lone step: measured, or guessed from a tick of `rows` sequences.
  double lone(std::size_t rows) const {
    if (lone_ns > 0) return lone_ns;
    return tick_ns / (1.0 + 0.25 * static_cast<double>(rows > 0 ? rows - 1 : 0));
  }
  void chunkDone(std::size_t rows, std::size_t c, double ns) {
    const double fixed = lone(rows);
    const double per = std::max(ns - fixed, 0.25 * ns) / static_cast<double>(c);
    per_pos_ns = per_pos_ns == 0 ? per : 0.5 * per_pos_ns + 0.5 * per;
  }
  // Positions of the next chunk while `rows` sequences decode (at least 1).
  std::size_t positions(std::size_t rows) const {
    if (per_pos_ns <= 0 || tick_ns <= 0) return kFirst;
    const double one = lone(rows);
    const double budget = std::max(kGapLimit * one - tick_ns, kMinShare * one) - one;
    if (budget <= per_pos_ns) return 1;
    return static_cast<std::size_t>(budget / per_pos_ns);
  }
};

// The thread's own variables: active slots in admission order and what one tick needs.
struct Loop {
  std::array<Slot*, kMaxActive> active{};
  std::size_t n_active = 0;
  std::size_t n_decoding = 0;  // active slots whose prompt is fed, after the last tick
  std::uint64_t rotation = 0;
  ChunkSizer sizer;
  std::array<std::size_t, kMaxActive> dec{};  // indices of the decoding slots
  std::array<Result<std::uint32_t>, kMaxActive> pre_nx{};
  std::array<const runner::HybridModel*, kMaxActive> models_v{};
  std::array<std::uint8_t, kMaxActive> group_of{};
  std::size_t n_groups = 0;
  // Per group: the batched step's buffers (grow-only) and its argument lists.
  std::array<runner::BatchScratch, kMaxActive> scratch;
  std::array<float*, kMaxActive> xs{}, lgs{};
  std::array<std::size_t, kMaxActive> poss{};
  std::array<runner::HybridState*, kMaxActive> sts{};
  std::array<std::size_t, kMaxActive> members{};

  void admit();
  void sampleAndStep();
  void feed();
  void groupByModel();
  std::size_t rotatedGroup(std::size_t k) const { return (rotation + k) % n_groups; }
  void forward();
  void removeAt(std::size_t i) {
    for (std::size_t j = i; j + 1 < n_active; ++j) active[j] = active[j + 1];
    --n_active;
  }
  [[noreturn]] void run();
};

void Loop::admit() {
  auto& [in_mu, in_cv, incoming] = queue();
  std::unique_lock<std::mutex> lk(in_mu);
  while (n_active == 0 && incoming.empty()) in_cv.wait(lk);
  while (n_active < kMaxActive && !incoming.empty()) {
    active[n_active++] = incoming.front();
    incoming.pop_front();
    if (auto h = hook_admitted.load(std::memory_order_acquire)) h(*active[n_active - 1], n_active);
  }
}

void Loop::sampleAndStep() {
  std::size_t n_dec = 0;
  for (std::size_t i = 0; i < n_active; ++i)
    if (!feeding(*active[i])) dec[n_dec++] = i;
  const bool pre = n_dec > 1;
  if (pre) {
    auto guard = par::ActiveGuard::enter();
    par::run_coarse(n_dec, [&](std::size_t s, std::size_t e) {
      for (std::size_t k = s; k < e; ++k) {
        Slot& sl = *active[dec[k]];
        pre_nx[dec[k]] = sl.smp->next(std::span<float>(sl.logits, sl.m->vocab));
      }
    });
  }
  // Last admitted first: removing slot i leaves the indices of those still to step.
  for (std::size_t k = n_dec; k-- > 0;) {
    const std::size_t i = dec[k];
    Slot* s = active[i];
    if (auto fin = step(*s, pre ? &pre_nx[i] : nullptr)) {
      removeAt(i);
      complete(*s, *fin);
    }
  }
}

void Loop::groupByModel() {
  n_groups = 0;
  n_decoding = 0;
  std::array<const runner::HybridModel*, kMaxActive> distinct{};
  for (std::size_t i = 0; i < n_active; ++i) {
    if (feeding(*active[i])) {
      group_of[i] = kNoGroup;
      continue;
    }
    ++n_decoding;
    models_v[i] = active[i]->m;
    std::size_t g = 0;
    while (g < n_groups && distinct[g] != models_v[i]) ++g;
    if (g == n_groups) distinct[n_groups++] = models_v[i];
    group_of[i] = static_cast<std::uint8_t>(g);
  }
}

void Loop::forward() {
  groupByModel();
  if (n_groups == 0) return;
  auto guard = par::ActiveGuard::enter();
  std::array<bool, kMaxActive> failed{};
  bool any_failed = false;
  for (std::size_t k = 0; k < n_groups; ++k) {
    const std::size_t g = rotatedGroup(k);
    std::size_t n = 0;
    for (std::size_t i = 0; i < n_active; ++i)
      if (group_of[i] == g) members[n++] = i;
    const runner::HybridModel& m = *models_v[members[0]];
    if (auto h = hook_group.load(std::memory_order_acquire)) h(&m, n);
    if (n == 1) {
      Slot& s = *active[members[0]];
      m.forwardHybrid(s.x, s.pos, *s.st, s.logits);
      s.pos += 1;
      continue;
    }
    // Buffers that cannot grow end the group's sequences instead of stepping them.
    if (!scratch[g].reserve(m, n)) {
      for (std::size_t j = 0; j < n; ++j) failed[members[j]] = true;
      any_failed = true;
      continue;
    }
    for (std::size_t j = 0; j < n; ++j) {
      Slot& s = *active[members[j]];
      xs[j] = s.x;
      poss[j] = s.pos;
      sts[j] = s.st;
      lgs[j] = s.logits;
    }
    m.forwardHybridBatch(scratch[g], std::span<float* const>(xs.data(), n), std::span<const std::size_t>(poss.data(), n),
                         std::span<runner::HybridState* const>(sts.data(), n), std::span<float* const>(lgs.data(), n));
    for (std::size_t j = 0; j < n; ++j) active[members[j]]->pos += 1;
  }
  if (any_failed) {
    for (std::size_t i = n_active; i-- > 0;) {
      if (!failed[i]) continue;
      Slot* s = active[i];
      removeAt(i);
      complete(*s, "error");
    }
  }
  rotation += 1;
}

// The oldest slot still feeding its prompt gets its next chunk: the rest of the prompt
// when no sequence decodes, else as many positions as the sizer allows.
void Loop::feed() {
  std::size_t i = 0;
  while (i < n_active && !feeding(*active[i])) ++i;
  if (i == n_active) return;
  Slot& s = *active[i];
  if (s.sink != nullptr && !s.sink->stillWanted()) {
    removeAt(i);
    complete(s, "stop");
    return;
  }
  const std::size_t left = s.pre_end - s.pos;
  const std::size_t fixed = fixed_chunk.load(std::memory_order_relaxed);
  const std::size_t c = n_decoding == 0 ? left : std::min(left, fixed != 0 ? fixed : sizer.positions(n_decoding));
  const std::uint64_t t0 = runner::monoNanos();
  {
    auto guard = par::ActiveGuard::enter();
    s.m->prefillHybridBatch(s.prompt, s.pos, s.pos + c, *s.st, c == left ? s.logits : nullptr);
  }
  if (auto h = hook_fed.load(std::memory_order_acquire)) h(s, s.pos, s.pos + c, n_decoding);
  s.pos += c;
  if (n_decoding != 0) sizer.chunkDone(n_decoding, c, static_cast<double>(runner::monoNanos() - t0));
  if (!feeding(s) && s.max_tokens == 0) {
    removeAt(i);
    complete(s, "length");
  }
}

void Loop::run() {
  for (;;) {
    admit();
    const bool prof = runner::tickProfOn();
    const std::uint64_t t0 = runner::monoNanos();
    sampleAndStep();
    if (prof) {
      tick_prof.add(TickProf::sample, t0);
      const std::uint64_t ticks = tick_prof.ticks.load(std::memory_order_relaxed);
      if (ticks != 0 && ticks % 64 == 0) printSummary(ticks);
    }
    n_decoding = 0;
    if (n_active != 0) forward();
    if (n_decoding != 0) sizer.tickDone(n_decoding, static_cast<double>(runner::monoNanos() - t0));
    feed();
  }
}

void* runLoop(void*) {
  // The loop's buffers live as long as the thread, which is never stopped.
  static Loop* loop = new (std::nothrow) Loop();
  if (!loop) panic("OOM");
  loop->run();
}

}  // namespace

void ensureLoop() {
  if (loop_state.load(std::memory_order_acquire) == 2) return;
  std::uint8_t expect = 0;
  if (loop_state.compare_exchange_strong(expect, 1, std::memory_order_acq_rel)) {
    pthread_attr_t attr;
    pthread_t th;
    if (pthread_attr_init(&attr) != 0) panic("spawn cpu-batcher");
    const bool ok = pthread_attr_setstacksize(&attr, std::size_t{16} << 20) == 0 &&
                    pthread_attr_setguardsize(&attr, 4096) == 0 &&
                    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                    pthread_create(&th, &attr, &runLoop, nullptr) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) panic("spawn cpu-batcher");
    loop_state.store(2, std::memory_order_release);
    return;
  }
  while (loop_state.load(std::memory_order_acquire) != 2) __builtin_ia32_pause();
}

Status submitAndWait(Slot& slot) {
  ensureLoop();
  {
    auto& [in_mu, in_cv, incoming] = queue();
    std::lock_guard<std::mutex> lk(in_mu);
    try {
      incoming.push_back(&slot);
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);
    }
    in_cv.notify_one();
  }
  std::unique_lock<std::mutex> lk(slot.done_mu);
  slot.done_cv.wait(lk, [&] { return slot.done; });
  return {};
}

namespace testing {
void setHooks(const Hooks& h) {
  hook_admitted.store(h.admitted, std::memory_order_release);
  hook_group.store(h.group, std::memory_order_release);
  hook_fail_sample.store(h.fail_sample, std::memory_order_release);
  hook_fed.store(h.fed, std::memory_order_release);
}
void setChunkPositions(std::size_t n) { fixed_chunk.store(n, std::memory_order_relaxed); }
std::size_t queued() {
  Queue& q = queue();
  std::lock_guard<std::mutex> lk(q.in_mu);
  return q.incoming.size();
}
}  // namespace testing

}  // namespace engine::batcher
