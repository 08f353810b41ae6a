// The batched decode step's parts beyond HybridModel::forwardHybridBatch itself: its
// grow-only buffers and the phase timing it shares with the batching thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "err.h"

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
// The monotonic clock in nanoseconds; 0 when it cannot be read.
std::uint64_t monoNanos();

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

  // Room for b_n sequences of model m. OutOfMemory when a buffer cannot grow; the
  // buffers that did grow stay, and no step may run on this scratch for b_n.
  Status reserve(const HybridModel& m, std::size_t b_n);

  float* f(Buf b) const { return f_[b].p.get(); }
  std::int8_t* codes8() const { return c8_.p.get(); }
  float* codeScales() const { return cs_.p.get(); }
  std::int32_t* codeSums() const { return csum_.p.get(); }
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
};

namespace testing {
// Makes BatchScratch::reserve fail with OutOfMemory whenever it would have to grow
// (false: normal growth).
void failScratchGrowth(bool on);
}  // namespace testing

}  // namespace engine::runner
