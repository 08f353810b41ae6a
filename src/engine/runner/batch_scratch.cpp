// The batched decode step's buffers, the loops a member of its team shares with the
// others, and the phase timing it shares with the batching thread (see batch.h).
#include <algorithm>
#include <array>
#include <atomic>
#include <new>

#include "engine/runner/batch.h"
#include "engine/runner/runner.h"
#include "env.h"

namespace engine::runner {

// ---- phase timing ----------------------------------------------------------------------

TickProf tick_prof;

namespace {
// 0 not read yet, 1 on, 2 off.
std::atomic<std::uint8_t> tp_cache{0};
std::atomic<bool> fail_growth{false};
}  // namespace

bool tickProfOn() {
  std::uint8_t v = tp_cache.load(std::memory_order_acquire);
  if (v == 0) {
    v = env::get("ORV_TICK_PROF") ? 1 : 2;
    tp_cache.store(v, std::memory_order_release);
  }
  return v == 1;
}

std::uint64_t TickProf::add(std::size_t p, std::uint64_t t0) {
  const std::uint64_t t1 = monoNanos();
  ns[p].fetch_add(t1 >= t0 ? t1 - t0 : 0, std::memory_order_relaxed);
  return t1;
}

// ---- buffers ---------------------------------------------------------------------------

template <class V>
bool BatchScratch::Grow<V>::ensure(std::size_t n) {
  if (n <= cap) return true;
  if (fail_growth.load(std::memory_order_relaxed)) return false;
  std::unique_ptr<V[]> q(new (std::nothrow) V[n]);
  if (!q) return false;
  p = std::move(q);
  cap = n;
  return true;
}

Status BatchScratch::reserve(const HybridModel& m, std::size_t b_n) {
  const std::size_t rows = b_n;
  const std::size_t dim = m.dim, q_out = m.heads * m.hd, kv_out = m.kvDim();
  const std::size_t cd = m.convDim(), vh = m.ssm_vh, v_dim = m.ssm_vh * m.ssm_state;
  std::array<std::size_t, kFloatBufs> w{};
  w[xn] = w[mix] = w[xf] = w[xos] = dim;
  w[qg] = m.qWidth();
  w[k] = w[v] = kv_out;
  w[qb] = w[gateb] = w[att] = q_out;
  w[qkv] = w[convs] = cd;
  w[al] = w[be] = vh;
  w[z] = w[outs] = w[normed] = v_dim;
  w[act] = m.ffn;
  bool ok = true;
  for (std::size_t i = 0; i < kFloatBufs; ++i) ok = ok && f_[i].ensure(rows * w[i]);
  // Quantised rows: the feed-forward's inputs and hidden rows, the interleaved
  // products' inputs.
  const std::size_t cw = std::max({dim, m.ffn, q_out, v_dim});
  ok = ok && c8_.ensure(rows * cw) && cs_.ensure(rows * (cw / 256 + 1)) && csum_.ensure(rows * (cw / 32 + 1)) &&
       seen_.ensure(rows * std::max<std::size_t>(m.layers, 1)) && runs_.ensure(rows + 1) && heads_.ensure(rows) &&
       claims_.ensure(kClaimsPerLayer * m.layers + 1);
  if (!ok) return fail(Err::OutOfMemory);
  return {};
}

Status BatchScratch::reserveRide(const HybridModel& m, std::size_t b_n, std::size_t r_n) {
  if (auto r = reserve(m, b_n + r_n); !r) return r;
  const std::size_t dim = m.dim, q_out = m.heads * m.hd, kv_out = m.kvDim();
  const std::size_t vh = m.ssm_vh, v_dim = m.ssm_vh * m.ssm_state;
  std::array<std::size_t, kRideBufs> w{};
  w[r_xn] = w[r_mix] = w[r_xf] = dim;
  w[r_qg] = m.qWidth();
  w[r_k] = w[r_v] = kv_out;
  w[r_query] = w[r_att] = q_out;
  w[r_qkv] = m.convDim();
  w[r_al] = w[r_be] = vh;
  w[r_z] = w[r_normed] = v_dim;
  w[r_gate] = w[r_up] = m.ffn;
  bool ok = true;
  for (std::size_t i = 0; i < kRideBufs; ++i) ok = ok && rf_[i].ensure(r_n * w[i]);
  if (!ok) return fail(Err::OutOfMemory);
  return {};
}

bool BatchScratch::SharedLoops::take(std::uint64_t e) {
  Job& j = jobs_[e & 1];
  for (;;) {
    std::uint64_t t = ticket_.load(std::memory_order_acquire);
    if ((t >> 32) != e) return false;
    // A count read from a later loop of the same parity only fails the exchange below.
    if (static_cast<int>(t & 0xffffffffu) >= j.n.load(std::memory_order_relaxed)) return false;
    if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) continue;
    // The item is this loop's: the next loop of this parity is published only after all
    // of this one's items are done.
    const int i = static_cast<int>(t & 0xffffffffu);
    j.body.load(std::memory_order_relaxed)(j.ctx.load(std::memory_order_relaxed), i, i + 1);
    j.done.fetch_add(1, std::memory_order_acq_rel);
  }
}

void BatchScratch::SharedLoops::run(int n, void (*body)(void*, int, int), void* ctx) {
  const std::uint64_t e = ++epoch_;
  Job& j = jobs_[e & 1];
  j.n.store(n, std::memory_order_relaxed);
  j.body.store(body, std::memory_order_relaxed);
  j.ctx.store(ctx, std::memory_order_relaxed);
  j.done.store(0, std::memory_order_relaxed);
  ticket_.store(e << 32, std::memory_order_release);
  take(e);
  while (j.done.load(std::memory_order_acquire) < n) __builtin_ia32_pause();
}

void BatchScratch::SharedLoops::help(std::size_t routine) {
  while (finished_.load(std::memory_order_acquire) < routine) {
    if (!take(ticket_.load(std::memory_order_acquire) >> 32)) __builtin_ia32_pause();
  }
}

namespace testing {
void failScratchGrowth(bool on) { fail_growth.store(on, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace engine::runner
