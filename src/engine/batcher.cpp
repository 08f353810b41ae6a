// The CPU batching thread (see batcher.h).
#include "engine/batcher.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <new>
#include <memory>
#include <optional>
#include <string>

#include "engine/runner/batch.h"
#include "par.h"

namespace engine::batcher {

namespace {

constexpr std::size_t kMaxActive = 32;
// Prompt positions of one chunk beside decoding sequences. A chunk that rides the tick
// reads no weights of its own and costs about a tenth of a lone step per position on
// the bench files; one fed on its own also costs a pass over the weights, about one
// lone step whatever its size up to here, so a longer chunk spends less per position.
// Blocks of this size still take the products that let a chunk ride. Its layers are
// spread over as many ticks as the gap needs.
constexpr std::size_t kMaxChunk = 12;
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
std::atomic<std::size_t> fixed_layers{0};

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

// One token of one slot: sample, stop test, store, deliver, record, limit, and the next
// input's embedding. A finish ends the slot.
std::optional<std::string_view> step(Slot& s) {
  Result<std::uint32_t> nx = s.smp->next(std::span<float>(s.logits, s.m->vocab));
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

// The thread's own variables: active slots in admission order and what one tick needs.
struct Loop {
  std::array<Slot*, kMaxActive> active{};
  std::size_t n_active = 0;
  std::size_t n_decoding = 0;  // active slots whose prompt is fed, after the last tick
  std::uint64_t rotation = 0;
  ChunkSizer sizer;
  std::array<std::size_t, kMaxActive> dec{};  // indices of the decoding slots
  std::array<std::optional<std::string_view>, kMaxActive> fins{};  // per decoding slot
  std::array<const runner::HybridModel*, kMaxActive> models_v{};
  std::array<std::uint8_t, kMaxActive> group_of{};
  std::size_t n_groups = 0;
  // Per group: the batched step's buffers (grow-only) and its argument lists.
  std::array<runner::BatchScratch, kMaxActive> scratch;
  std::array<float*, kMaxActive> xs{}, lgs{};
  std::array<std::size_t, kMaxActive> poss{};
  std::array<runner::HybridState*, kMaxActive> sts{};
  std::array<std::size_t, kMaxActive> members{};
  std::size_t tick_rows = 0;  // entries of the last tick's steps
  // The chunk under way: positions [s->pos, to) of slot s, layers [0, layer) run, its
  // rows in x between ticks. Null s: none.
  struct Part {
    Slot* s = nullptr;
    std::size_t to = 0;
    std::size_t layer = 0;
    runner::HybridModel::Rows x;
  } part;

  void admit();
  void sampleAndStep();
  Slot* feeder();
  // Prompt work fed after a tick: a share of a chunk's layers for its positions, and
  // whether the output head followed.
  struct Fed {
    double share = 0;
    std::size_t positions = 0;
    bool head = false;
    bool ride = false;  // in the tick's products
  };
  Fed feedAlone(Slot& f);
  // The chunk of f under way beside decoding sequences, started when there is none.
  void startPart(Slot& f);
  // The end of the layers of the chunk under way that this tick runs (ride: in the
  // tick's products), from part.layer on: as many as keep the gap, at least one.
  std::size_t sliceEnd(const Slot& f, bool ride) const;
  // The chunk's layers up to l1 were run; the chunk is fed after its last.
  Fed advance(Slot& f, std::size_t l1, bool ride);
  void fedSome(Slot& f, std::size_t c);
  void endIfFed(Slot& f);
  void groupByModel();
  std::size_t rotatedGroup(std::size_t k) const { return (rotation + k) % n_groups; }
  // The tick, with the chunk of f riding its model's group where it can.
  Fed forward(Slot* f);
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

// Every decoding slot's token, the slots spread over the pool when there are several:
// each slot's sampler, sink and buffers are its own, so they step side by side, and a
// sink's hand-over to its stream (which wakes that stream's writer) costs the tick the
// slowest slot's instead of the sum of all of them.
void Loop::sampleAndStep() {
  std::size_t n_dec = 0;
  for (std::size_t i = 0; i < n_active; ++i)
    if (!feeding(*active[i])) dec[n_dec++] = i;
  if (n_dec > 1) {
    auto guard = par::ActiveGuard::enter();
    par::run_coarse(n_dec, [&](std::size_t s, std::size_t e) {
      for (std::size_t k = s; k < e; ++k) fins[k] = step(*active[dec[k]]);
    });
  } else if (n_dec == 1) {
    fins[0] = step(*active[dec[0]]);
  }
  // Last admitted first: removing slot i leaves the indices of those still to end.
  for (std::size_t k = n_dec; k-- > 0;) {
    if (!fins[k]) continue;
    const std::size_t i = dec[k];
    Slot* s = active[i];
    removeAt(i);
    complete(*s, *fins[k]);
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

// One forward step for every group of decoding slots; each model's weights are read
// once per tick.
Loop::Fed Loop::forward(Slot* f) {
  groupByModel();
  tick_rows = 0;
  Fed fed;
  if (n_groups == 0) return fed;
  auto guard = par::ActiveGuard::enter();
  std::array<bool, kMaxActive> failed{};
  bool any_failed = false;
  for (std::size_t k = 0; k < n_groups; ++k) {
    const std::size_t g = rotatedGroup(k);
    std::size_t n = 0;
    for (std::size_t i = 0; i < n_active; ++i)
      if (group_of[i] == g) members[n++] = i;
    const runner::HybridModel& m = *models_v[members[0]];
    tick_rows += n;
    if (auto h = hook_group.load(std::memory_order_acquire)) h(&m, n);
    // The prompt chunk under way rides its model's group: its products share the
    // group's pass over the weights.
    std::optional<runner::HybridModel::StepRider> ride;
    if (f != nullptr && f->m == &m && !fed.ride) {
      startPart(*f);
      const std::size_t c = part.to - f->pos;
      if (m.canRide(c) && scratch[g].reserveRide(m, n, c)) {
        ride.emplace();
        ride->ids = f->prompt;
        ride->from = f->pos;
        ride->to = part.to;
        ride->st = f->st;
        ride->x = &part.x;
        ride->l0 = part.layer;
        ride->l1 = sliceEnd(*f, true);
        ride->logits = ride->l1 == m.layers && part.to == f->pre_end ? f->logits : nullptr;
      }
    }
    if (n == 1 && !ride) {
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
    m.forwardHybridBatch(scratch[g], std::span<float* const>(xs.data(), n),
                         std::span<const std::size_t>(poss.data(), n),
                         std::span<runner::HybridState* const>(sts.data(), n),
                         std::span<float* const>(lgs.data(), n), ride ? &*ride : nullptr);
    for (std::size_t j = 0; j < n; ++j) active[members[j]]->pos += 1;
    if (ride) fed = advance(*f, ride->l1, true);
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
  return fed;
}

// The slot whose prompt is fed next, or null; one whose receiver left ends here. The
// oldest feeding slot, unless a younger one needs no more than one chunk of the
// smallest size to finish: that one goes first, so a request whose prompt comes in two
// parts (its first part fed and captured, the last position handed over with the decode
// phase) starts decoding without waiting behind every prompt that arrived meanwhile.
Slot* Loop::feeder() {
  // A chunk under way goes on (its receiver was asked before it started).
  if (part.s != nullptr) return part.s;
  std::size_t pick = n_active;
  for (std::size_t i = 0; i < n_active; ++i) {
    const Slot& s = *active[i];
    if (!feeding(s)) continue;
    if (pick == n_active) pick = i;
    if (s.pre_end - s.pos <= ChunkSizer::kFloor) {
      pick = i;
      break;
    }
  }
  if (pick == n_active) return nullptr;
  Slot& s = *active[pick];
  if (s.sink != nullptr && !s.sink->stillWanted()) {
    removeAt(pick);
    complete(s, "stop");
    return nullptr;
  }
  return &s;
}

// c more prompt positions of f were fed.
void Loop::fedSome(Slot& f, std::size_t c) {
  if (auto h = hook_fed.load(std::memory_order_acquire)) h(f, f.pos, f.pos + c, n_decoding);
  f.pos += c;
}

// A slot that only feeds its prompt ends once it is fed.
void Loop::endIfFed(Slot& f) {
  if (feeding(f) || f.max_tokens != 0) return;
  for (std::size_t i = 0; i < n_active; ++i) {
    if (active[i] != &f) continue;
    removeAt(i);
    complete(f, "length");
    return;
  }
}

// Prompt work of f after the tick, through the block prefill (so any division of the
// prompt, and of a chunk's layers over ticks, gives the bits of its lone run): the rest
// of it when nothing decodes, else the layers of a chunk that keep the decoding
// sequences' gap (at least one).
Loop::Fed Loop::feedAlone(Slot& f) {
  const runner::HybridModel& m = *f.m;
  if (part.s != &f) {
    const std::size_t left = f.pre_end - f.pos;
    if (n_decoding == 0) {
      const bool head = f.logits != nullptr;
      {
        auto guard = par::ActiveGuard::enter();
        m.prefillHybridBatch(f.prompt, f.pos, f.pre_end, *f.st, head ? f.logits : nullptr);
      }
      fedSome(f, left);
      return {1.0, left, head};
    }
    startPart(f);
  }
  const std::size_t l0 = part.layer, l1 = sliceEnd(f, false);
  const bool head = l1 == m.layers && part.to == f.pre_end && f.logits != nullptr;
  {
    auto guard = par::ActiveGuard::enter();
    m.prefillHybridLayers(f.prompt, f.pos, part.to, *f.st, part.x, l0, l1, head ? f.logits : nullptr);
  }
  return advance(f, l1, false);
}

void Loop::startPart(Slot& f) {
  if (part.s == &f) return;
  const std::size_t fixed = fixed_chunk.load(std::memory_order_relaxed);
  part.s = &f;
  part.to = f.pos + std::min(f.pre_end - f.pos, fixed != 0 ? std::min<std::size_t>(fixed, 512) : kMaxChunk);
  part.layer = 0;
}

std::size_t Loop::sliceEnd(const Slot& f, bool ride) const {
  const std::size_t layers = f.m->layers, c = part.to - f.pos;
  if (n_decoding == 0) return layers;
  const bool wants_head = part.to == f.pre_end && f.logits != nullptr;
  const std::size_t fixed = fixed_layers.load(std::memory_order_relaxed);
  if (fixed != 0) return part.layer + std::clamp<std::size_t>(fixed, 1, layers - part.layer);
  return part.layer + sizer.layersFor(n_decoding, c, part.layer, layers, wants_head, ride);
}

Loop::Fed Loop::advance(Slot& f, std::size_t l1, bool ride) {
  const std::size_t layers = f.m->layers, c = part.to - f.pos;
  const double share = static_cast<double>(l1 - part.layer) / static_cast<double>(layers);
  const bool head = l1 == layers && part.to == f.pre_end && f.logits != nullptr;
  part.layer = l1;
  if (l1 == layers) {
    part.s = nullptr;
    runner::HybridModel::Rows().swap(part.x);
    fedSome(f, c);
  }
  return {share, c, head, ride};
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
    Slot* f = feeder();
    n_decoding = 0;
    Fed fed = n_active != 0 ? forward(f) : Fed{};
    if (f != nullptr && !fed.ride) fed = feedAlone(*f);
    if (tick_rows != 0)
      sizer.tickDone(tick_rows, fed.share, fed.positions, fed.head, fed.ride,
                     static_cast<double>(runner::monoNanos() - t0));
    if (f != nullptr) endIfFed(*f);
    // With nothing decoding, the other waiting prompts go whole as well, so requests
    // that arrive together start decoding together.
    while (n_decoding == 0 && f != nullptr && (f = feeder()) != nullptr) {
      feedAlone(*f);
      endIfFed(*f);
    }
  }
}

void* runLoop(void*) {
  // The first request to arrive starts this thread while it prepares at low priority.
  par::restorePriority();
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

Status submit(Slot& slot) {
  ensureLoop();
  auto& [in_mu, in_cv, incoming] = queue();
  std::lock_guard<std::mutex> lk(in_mu);
  try {
    incoming.push_back(&slot);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  in_cv.notify_one();
  return {};
}

void waitDone(Slot& slot) {
  std::unique_lock<std::mutex> lk(slot.done_mu);
  slot.done_cv.wait(lk, [&] { return slot.done; });
}

Status submitAndWait(Slot& slot) {
  if (auto q = submit(slot); !q) return q;
  waitDone(slot);
  return {};
}

namespace {
// A running average that a tick slowed by something else (a preempted thread, another
// process) moves only a little: each sample counts at most half again the average.
void average(double& avg, double sample) {
  avg = avg == 0 ? sample : 0.75 * avg + 0.25 * std::min(sample, 1.5 * avg);
}
// The lone step's estimate follows the median of its ticks: each tick moves it a small
// step towards itself. Lone ticks come most often while other requests arrive and set
// up, which slows some of them; an average would carry those into every gap bound.
void medianLone(double& est, double sample) {
  if (est == 0) {
    est = sample;
    return;
  }
  est = sample > est ? std::min(sample, est * 1.03) : std::max(sample, est * 0.97);
}
}  // namespace

void ChunkSizer::tickDone(std::size_t rows, double share, std::size_t positions, bool head, bool ride, double ns) {
  if (rows == 0) return;
  const bool fed = share > 0 && positions > 0;
  if (!fed && rows == 1) {
    medianLone(lone_ns, ns);
    return;
  }
  // Before a lone tick was seen, the first entry is guessed at four times the others
  // and a chunk's work at a pass (unless it rides) and a tenth of one per position.
  const double work = fed ? share * ((ride ? 0.0 : 1.0) + 0.1 * static_cast<double>(positions)) : 0.0;
  const double lone = lone_ns > 0 ? lone_ns : ns * 4.0 / (3.0 + static_cast<double>(rows) + 4.0 * work);
  if (!fed) {
    average(per_row_ns, std::max(ns - lone, 0.05 * lone) / static_cast<double>(rows - 1));
    if (rows <= kRowsKept) average(rows_ns[rows], std::max(ns, lone));
    return;
  }
  // What the decoding entries and the pass would have cost; the rest is the positions'
  // (or, after a chunk's last layer, the head's once the positions' is known).
  const double tick =
      lone_ns > 0 ? tickNs(rows) : lone + (per_row_ns > 0 ? per_row_ns : lone / 4.0) * static_cast<double>(rows - 1);
  // The entries cost no more than the whole tick: one quicker than their estimate shows
  // it high (as when ticks of that many entries are all fed, and none timed alone).
  if (lone_ns > 0 && rows >= 2 && rows <= kRowsKept && ns < tick) {
    average(rows_ns[rows], ns);
    return;
  }
  // When no tick of as many entries was timed, their cost is a guess whose error the
  // rest would carry: it teaches nothing once the positions' cost is known.
  const bool timed = lone_ns > 0 && (rows == 1 || rows_ns[std::min(rows, kRowsKept)] > 0);
  if (!timed && per_pos_ns > 0) return;
  const double rest = ns - tick - (ride ? 0.0 : share * lone);
  if (head && per_pos_ns > 0) {
    average(head_ns, std::max(rest - share * static_cast<double>(positions) * per_pos_ns, 0.0));
    return;
  }
  // A slice of a few positions is mostly the pass, which a lone step only roughly
  // stands for: what it leaves says little of the positions' cost.
  if (positions < kLearnFrom && per_pos_ns > 0) return;
  // Positions always cost something: a tick that left less than half the known cost
  // (its entries ran quicker than their average) moves the cost down at most as far as
  // a tick that left one and a half times it moves it up.
  const double sample = std::max(rest, 0.0) / (share * static_cast<double>(positions));
  average(per_pos_ns, per_pos_ns > 0 ? std::max(sample, 0.5 * per_pos_ns) : sample);
}

double ChunkSizer::tickNs(std::size_t rows) const {
  const double lone = lone_ns > 0 ? lone_ns : 4.0 * per_row_ns;
  if (lone <= 0 || rows <= 1) return lone;
  const double row = per_row_ns > 0 ? per_row_ns : lone / 4.0;
  const std::size_t r = std::min(rows, kRowsKept);
  if (rows_ns[r] > 0) return rows_ns[r] + row * static_cast<double>(rows - r);
  // The nearest counts below (the lone tick at worst) and above that were timed.
  std::size_t lo = r - 1;
  while (lo > 1 && rows_ns[lo] == 0) --lo;
  const double at_lo = lo == 1 ? lone : rows_ns[lo];
  std::size_t hi = r + 1;
  while (hi <= kRowsKept && rows_ns[hi] == 0) ++hi;
  if (hi > kRowsKept) return at_lo + row * static_cast<double>(rows - lo);
  const double f = static_cast<double>(rows - lo) / static_cast<double>(hi - lo);
  return at_lo + f * (rows_ns[hi] - at_lo);
}

std::size_t ChunkSizer::layersFor(std::size_t rows, std::size_t positions, std::size_t layer, std::size_t layers,
                                  bool wants_head, bool ride) const {
  const std::size_t rest = layers - layer;
  auto fit = [&](bool head) {
    const double sh = share(rows, positions, head, ride);
    return sh <= 0 ? 0.0 : std::min(sh * static_cast<double>(layers), 1e9);
  };
  const double k = fit(false);
  if (wants_head && static_cast<double>(layer) + k >= static_cast<double>(layers)) {
    // The rest fits; a slice that reaches the last layer ends with the output head.
    if (static_cast<double>(layer) + fit(true) >= static_cast<double>(layers)) return rest;
    // With the head it does not: the head's tick comes next, with the last layer alone.
    // Thinner slices would not make that tick cheaper, only put the chunk's end off by a
    // tick per slice (a one-position chunk would take a tick per layer).
    return std::max<std::size_t>(rest - 1, 1);
  }
  std::size_t n = std::clamp<std::size_t>(static_cast<std::size_t>(k), 1, rest);
  // The ticks the rest needs at this rate take equal slices: no tick of the chunk's
  // runs near the bound while another gets a sliver.
  if (n < rest) {
    const std::size_t ticks = (rest + n - 1) / n;
    n = (rest + ticks - 1) / ticks;
  }
  return n;
}

double ChunkSizer::share(std::size_t rows, std::size_t positions, bool head, bool ride) const {
  const double lone = lone_ns > 0 ? lone_ns : 4.0 * per_row_ns;
  if (lone <= 0) return kFirst;
  const double tick = tickNs(rows);
  const double pos = static_cast<double>(positions) * per_pos_ns;
  // A riding slice reads no weights of its own; before its positions' cost is known it
  // is taken at a tenth of a pass each.
  const double cost = ride ? (per_pos_ns > 0 ? pos : 0.1 * lone * static_cast<double>(positions)) : lone + pos;
  return (kGapLimit * lone - tick - (head ? head_ns : 0.0)) / cost;
}

namespace testing {
void setHooks(const Hooks& h) {
  hook_admitted.store(h.admitted, std::memory_order_release);
  hook_group.store(h.group, std::memory_order_release);
  hook_fail_sample.store(h.fail_sample, std::memory_order_release);
  hook_fed.store(h.fed, std::memory_order_release);
}
void setChunkPositions(std::size_t n) { fixed_chunk.store(n, std::memory_order_relaxed); }
void setChunkLayers(std::size_t n) { fixed_layers.store(n, std::memory_order_relaxed); }
std::size_t queued() {
  Queue& q = queue();
  std::lock_guard<std::mutex> lk(q.in_mu);
  return q.incoming.size();
}
}  // namespace testing

}  // namespace engine::batcher
