// Cross-request decode batching: the meeting point of the request threads of one model.
//
// There is no batching thread. Every request that decodes on a model holds a Ticket; a
// step queues a slot on the model's batcher and the thread whose slot is at the head of
// the queue (when no tick runs) becomes the leader: it waits briefly for the others
// (until min(active, 8) slots are queued, at most 6 ms on the monotonic clock), takes up
// to 8 slots in queue order and runs them as one batched step on its own thread, then
// marks them done and wakes everybody. The next head becomes the next leader.
//
// A model family plugs in through a traits type F:
//   using Model;      // the shared, read-only model
//   using Req;        // one row of a step (what the family's batched step takes)
//   using Scratch;    // buffers of the batched step, made once per batching period
//   static constexpr std::size_t kModels;   // registry size: models batching at once
//   static bool eligible(const Model&);     // false: the request gets a ticket without batcher
//   static bool solo(const Model&, Req&);   // one lone step; false when it failed
//   static std::unique_ptr<Scratch> makeScratch(const Model&);  // null: could not
//   static bool runBatch(const Model&, Scratch&, std::span<Req>);  // 2..8 rows; false:
//                                            // failed with every row unchanged
//
//   auto t = rendezvous::Ticket<F>::enter(model);   // after the prefill
//   bool ok = t.step(req);                          // per generated token
//   t.exit();                                       // on every way out (also the destructor)
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "par.h"

namespace engine::rendezvous {

// Rows of one tick.
inline constexpr std::size_t kTickRows = 8;

struct Stats {
  std::uint64_t batched_ticks = 0;  // ticks with at least 2 rows
  std::uint64_t batched_reqs = 0;   // rows in such ticks
  std::uint64_t solo_steps = 0;     // steps run alone
};

template <class F>
struct Slot {
  typename F::Req req;
  Slot* next = nullptr;
  bool done = false;
  bool failed = false;
};

template <class F>
struct ModelBatcher {
  std::mutex mu;
  // Waits of followers, of the collecting leader and of leaving members. The standard
  // condition variable times its waits on the steady (monotonic) clock when given a
  // steady deadline, so a step of the wall clock cannot stretch a leader's wait.
  std::condition_variable cond;
  std::size_t active = 0;
  Slot<F>* head = nullptr;
  Slot<F>* tail = nullptr;
  std::size_t n_wait = 0;
  std::unique_ptr<typename F::Scratch> scratch;
  Stats st;
  bool tick_running = false;
};

template <class F>
struct Entry {
  const typename F::Model* model = nullptr;  // kept after the entry becomes free
  std::size_t refs = 0;                      // tickets holding the entry; 0 = free
  ModelBatcher<F> b;
};

// The process-wide registry of a family.
template <class F>
struct Registry {
  static inline std::mutex reg_mu;
  static inline std::array<Entry<F>, F::kModels> registry{};
  // The leader's longest wait for more slots (tests lengthen it to make queues certain).
  static inline std::atomic<std::int64_t> leader_wait_ns{6'000'000};
};

// Suspends the thread's mark in the running-generation count for one wait.
class SuspendedMark {
 public:
  SuspendedMark() : had_(par::suspendGuard()) {}
  ~SuspendedMark() { par::resumeGuard(had_); }
  SuspendedMark(const SuspendedMark&) = delete;
  SuspendedMark& operator=(const SuspendedMark&) = delete;

 private:
  bool had_;
};

template <class F>
class Ticket {
 public:
  using Model = typename F::Model;
  using Req = typename F::Req;
  using Reg = Registry<F>;

  static Ticket enter(const Model& m) {
    if (!F::eligible(m)) return Ticket(m, nullptr);
    std::lock_guard rl(Reg::reg_mu);
    Entry<F>* match = nullptr;
    Entry<F>* free = nullptr;
    for (Entry<F>& e : Reg::registry) {
      if (e.refs > 0 && e.model == &m) {
        match = &e;
        break;
      }
      if (e.refs == 0 && !free) free = &e;
    }
    if (!match) {
      if (!free) return Ticket(m, nullptr);
      if (free->model != &m) free->b.st = Stats{};
      free->model = &m;
      match = free;
    }
    ++match->refs;
    {
      std::lock_guard bl(match->b.mu);
      ++match->b.active;
    }
    return Ticket(m, match);
  }

  Ticket(Ticket&& o) noexcept : m_(o.m_), e_(std::exchange(o.e_, nullptr)) {}
  Ticket& operator=(Ticket&&) = delete;
  ~Ticket() { exit(); }

  // One step of the request, alone or inside a batched tick; returns when it is complete.
  // False when the request's step failed.
  bool step(Req req) {
    if (!e_) return F::solo(*m_, req);
    ModelBatcher<F>& b = e_->b;
    std::unique_lock lk(b.mu);
    if (b.active < 2) {
      ++b.st.solo_steps;
      lk.unlock();
      return F::solo(*m_, req);
    }
    Slot<F> slot{req};
    if (b.tail) b.tail->next = &slot;
    else b.head = &slot;
    b.tail = &slot;
    ++b.n_wait;
    b.cond.notify_all();
    while (!slot.done) {
      if (!b.tick_running && b.head == &slot) {
        lead(lk);
      } else {
        SuspendedMark mark;
        b.cond.wait(lk);
      }
    }
    return !slot.failed;
  }

  // Leaves the batcher; nothing without one. Safe to call twice.
  void exit() {
    if (!e_) return;
    Entry<F>* e = std::exchange(e_, nullptr);
    std::lock_guard rl(Reg::reg_mu);
    {
      std::lock_guard bl(e->b.mu);
      --e->b.active;
      e->b.cond.notify_all();
    }
    if (--e->refs == 0) e->b.scratch.reset();
  }

  bool batched() const { return e_ != nullptr; }
  const Model& model() const { return *m_; }

  // The counters of the model's registry entry (zero when it has none).
  static Stats stats(const Model& m) {
    std::lock_guard rl(Reg::reg_mu);
    for (Entry<F>& e : Reg::registry) {
      if (e.model == &m) {
        std::lock_guard bl(e.b.mu);
        return e.b.st;
      }
    }
    return {};
  }
  // Slots queued on the model's batcher and whether it holds a scratch (tests).
  static std::size_t queued(const Model& m) {
    return inspect(m, [](ModelBatcher<F>& b) { return b.n_wait; });
  }
  static bool hasScratch(const Model& m) {
    return inspect(m, [](ModelBatcher<F>& b) { return b.scratch != nullptr; });
  }

 private:
  Ticket(const Model& m, Entry<F>* e) : m_(&m), e_(e) {}

  template <class Fn>
  static auto inspect(const Model& m, Fn fn) {
    std::lock_guard rl(Reg::reg_mu);
    for (Entry<F>& e : Reg::registry) {
      if (e.model == &m && e.refs > 0) {
        std::lock_guard bl(e.b.mu);
        return fn(e.b);
      }
    }
    return decltype(fn(std::declval<ModelBatcher<F>&>())){};
  }

  // The leader's part, entered and left with b.mu held by lk.
  void lead(std::unique_lock<std::mutex>& lk) {
    ModelBatcher<F>& b = e_->b;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(Reg::leader_wait_ns.load(std::memory_order_relaxed));
    while (b.n_wait < std::min(b.active, kTickRows)) {
      std::cv_status r;
      {
        SuspendedMark mark;
        r = b.cond.wait_until(lk, deadline);
      }
      if (r == std::cv_status::timeout) break;
    }
    std::array<Slot<F>*, kTickRows> taken{};
    std::size_t k = 0;
    while (k < kTickRows && b.head) {
      taken[k++] = b.head;
      b.head = b.head->next;
    }
    if (!b.head) b.tail = nullptr;
    b.n_wait -= k;
    b.tick_running = true;
    if (k >= 2) {
      ++b.st.batched_ticks;
      b.st.batched_reqs += k;
    } else {
      ++b.st.solo_steps;
    }
    lk.unlock();
    runTick(b, std::span<Slot<F>*>(taken.data(), k));
    lk.lock();
    for (std::size_t i = 0; i < k; ++i) taken[i]->done = true;
    b.tick_running = false;
    b.cond.notify_all();
  }

  void soloOne(Slot<F>& s) {
    if (!F::solo(*m_, s.req)) s.failed = true;
  }

  // The tick body, run without any lock: the scratch belongs to the one running leader,
  // and the leader's own ticket keeps the entry (and so the scratch) alive.
  void runTick(ModelBatcher<F>& b, std::span<Slot<F>*> slots) {
    if (slots.size() == 1) {
      soloOne(*slots[0]);
      return;
    }
    if (!b.scratch) {
      auto made = F::makeScratch(*m_);
      std::lock_guard bl(b.mu);
      b.scratch = std::move(made);
    }
    if (!b.scratch) {
      for (Slot<F>* s : slots) soloOne(*s);
      return;
    }
    std::array<Req, kTickRows> rows{};
    for (std::size_t i = 0; i < slots.size(); ++i) rows[i] = slots[i]->req;
    if (!F::runBatch(*m_, *b.scratch, std::span<Req>(rows.data(), slots.size()))) {
      // Nothing of a failed batch has moved: every row steps again alone.
      for (Slot<F>* s : slots) soloOne(*s);
    }
  }

  const Model* m_;
  Entry<F>* e_ = nullptr;
};

// A batching switch: unset means on; "0", or "false" in any letter case, means off.
bool switchOn(const char* name);

}  // namespace engine::rendezvous
