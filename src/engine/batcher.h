// The CPU batching thread: concurrent requests on hybrid models hand over their decode
// phase after prefill, and one process-wide thread advances all of them together.
// Every tick it samples the next token of every active sequence, delivers it, and runs
// one forward step per model for all of that model's sequences at once, so the weights
// are read once per tick instead of once per sequence.
//
// Lock order: the queue mutex is never held together with a slot's completion mutex.
// Token sinks run on the batching thread, one slot after another: a sink that blocks
// delays every active sequence.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "err.h"

namespace engine::batcher {

// One request's decode phase, on the requester's stack. Every field but `done` is
// written by the batching thread while the requester waits; `done` is set under
// done_mu, which hands the other fields back.
struct Slot {
  runner::HybridModel* m = nullptr;
  float* logits = nullptr;  // vocab values: on submission those of the last prompt position
  float* x = nullptr;       // dim values: the embedding of the next input token
  std::size_t pos = 0;      // position of the next input token (the prompt length on submission)
  runner::HybridState* st = nullptr;
  sampler::CpuSampler* smp = nullptr;
  const runner::TokenSink* sink = nullptr;  // optional
  std::size_t max_tokens = 1;               // at least 1
  std::uint32_t* out_ids = nullptr;         // max_tokens entries
  std::size_t gen = 0;                      // accepted tokens so far
  std::string_view finish = "length";       // "stop", "length" or "error" when done
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
};

// Queues the slot for the batching thread (started on first use) and blocks until the
// thread has completed it; gen, out_ids and finish are final then. OutOfMemory when the
// slot cannot be queued (nothing was done with it).
Status submitAndWait(Slot& slot);

// Starts the batching thread once (16 MiB stack, 4 KiB guard, detached); the process
// stops with "spawn cpu-batcher" when it cannot start.
void ensureLoop();

namespace testing {
// Observers and a fault switch of the batching thread, for tests. Each may be null.
struct Hooks {
  // A slot was admitted; n_active counts it.
  void (*admitted)(const Slot& slot, std::size_t n_active) = nullptr;
  // A group of n sequences of model m is about to be stepped forward.
  void (*group)(const runner::HybridModel* m, std::size_t n) = nullptr;
  // True: the slot's next sample fails as a sampler error would.
  bool (*fail_sample)(const Slot& slot) = nullptr;
};
void setHooks(const Hooks& h);
// Slots waiting in the queue (not yet admitted).
std::size_t queued();
}  // namespace testing

}  // namespace engine::batcher
