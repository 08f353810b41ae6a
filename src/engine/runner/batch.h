// The batched decode step's parts beyond HybridModel::forwardHybridBatch itself: its
// grow-only buffers and the phase timing it shares with the batching thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "err.h"
#include "par.h"

namespace engine::runner {

struct HybridModel;

// Phase totals of the batching thread and of the batched decode step, in nanoseconds,
// for the whole life of the process.
struct TickProf {
  enum Phase : std::size_t { sample = 0, rms_proj, attn, ssm_proj, ssm_mid, ffn, lm_head, misc, count };
  static constexpr std::array<const char*, count> kNames = {"sample", "rms+proj", "attn",    "ssm_proj",
                                                            "ssm_mid", "ffn",      "lm_head", "misc"};
  std::array<std::atomic<std::uint64_t>, count> ns{};
  std::atomic<std::uint64_t> ticks{0};

  // Adds monoNanos() - t0 (0 if the clock went backwards) to phase p; returns the time
  // read, the start of the next phase.
  std::uint64_t add(std::size_t p, std::uint64_t t0);
};
extern TickProf tick_prof;

// ORV_TICK_PROF is set, to any value (the empty string included). Read once.
bool tickProfOn();
using par::monoNanos;

// Buffers of the batched decode step for a group of sequences of one model, kept from
// tick to tick: they only grow, so a steady group allocates nothing. Each buffer holds
// its rows one after another (row b belongs to sequence b).
class BatchScratch {
 public:
  enum Buf : std::size_t {
    xn, mix, xf, xos,           // dim
    qg, k, v, qb, gateb, att,   // attention
    qkv, al, be, z, convs, outs, normed,  // delta-net
    act,                        // feed-forward hidden rows (ffn)
    kFloatBufs
  };
  enum CodeBuf : std::size_t { codes, kCodeBufs };
  // Rows of a prompt chunk riding the step (row t is position from + t).
  enum RideBuf : std::size_t {
    r_xn, r_mix, r_xf,                 // dim
    r_qg, r_k, r_v, r_query, r_att,    // attention
    r_qkv, r_al, r_be, r_z, r_normed,  // delta-net
    r_gate, r_up,                      // feed-forward (ffn)
    kRideBufs
  };

  // Room for b_n sequences of model m. OutOfMemory when a buffer cannot grow; the
  // buffers that did grow stay, and no step may run on this scratch for b_n.
  Status reserve(const HybridModel& m, std::size_t b_n);

  float* f(Buf b) const { return f_[b].p.get(); }
  std::int8_t* codes8() const { return c8_.p.get(); }
  float* codeScales() const { return cs_.p.get(); }
  std::int32_t* codeSums() const { return csum_.p.get(); }
  // Room for b_n sequences and a riding chunk of r_n positions (OutOfMemory as for
  // reserve); the chunk's codes follow the entries' in codes8.
  Status reserveRide(const HybridModel& m, std::size_t b_n, std::size_t r_n);
  float* r(RideBuf b) const { return rf_[b].p.get(); }
  // Room for b_n entries per layer (the convolution counts of every layer).
  std::size_t* seens() const { return seen_.p.get(); }
  // Room for b_n + 1 entries: the first entry of every run of entries sharing a state.
  std::size_t* runStarts() const { return runs_.p.get(); }
  // Room for b_n logits destinations.
  float** headOuts() const { return heads_.p.get(); }
  // One claim counter per loop of a step whose items members take as they come free
  // (kClaimsPerLayer per layer and one more).
  static constexpr std::size_t kClaimsPerLayer = 6;
  std::atomic<std::size_t>* claims() const { return claims_.p.get(); }

  // The loops of a routine that one member of a team runs (the riding chunk's delta-net
  // scan), shared by every member of the team: the member running it publishes each
  // loop and takes its items, and the others take them too as they come free, until
  // the routine ends. A team passes at least one of its steps between two routines.
  class SharedLoops {
   public:
    // Starts the step's routines (before its team starts).
    void reset() { finished_.store(0, std::memory_order_relaxed); }
    // body(ctx, i, i + 1) for every i < n over the members helping; returns when all
    // are done. The routine's member only.
    void run(int n, void (*body)(void*, int, int), void* ctx);
    // The routine numbered `routine` (1, 2, ... within a step) has ended. Its member only.
    void end(std::size_t routine) { finished_.store(routine, std::memory_order_release); }
    // Takes items of the published loops until routine `routine` ends. The other members.
    void help(std::size_t routine);

   private:
    struct Job {
      std::atomic<int> n{0}, done{0};
      std::atomic<void (*)(void*, int, int)> body{nullptr};
      std::atomic<void*> ctx{nullptr};
    };
    // Items of the loop of epoch e while the ticket holds e; false once none is left.
    bool take(std::uint64_t e);
    std::atomic<std::uint64_t> ticket_{0};  // epoch << 32 | next item of the current loop
    std::array<Job, 2> jobs_;               // the loops of odd and even epochs
    std::atomic<std::size_t> finished_{0};
    std::uint64_t epoch_ = 0;  // the routine's member only
  };
  SharedLoops& sharedLoops() { return shared_; }

 private:
  template <class V>
  struct Grow {
    std::unique_ptr<V[]> p;
    std::size_t cap = 0;
    bool ensure(std::size_t n);
  };
  std::array<Grow<float>, kFloatBufs> f_;
  Grow<std::int8_t> c8_;
  Grow<float> cs_;
  Grow<std::int32_t> csum_;
  Grow<std::size_t> seen_;
  Grow<std::size_t> runs_;
  Grow<float*> heads_;
  Grow<std::atomic<std::size_t>> claims_;
  std::array<Grow<float>, kRideBufs> rf_;
  SharedLoops shared_;
};

namespace testing {
// Makes BatchScratch::reserve fail with OutOfMemory whenever it would have to grow
// (false: normal growth).
void failScratchGrowth(bool on);
}  // namespace testing

}  // namespace engine::runner
