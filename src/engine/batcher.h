// The CPU batching thread: concurrent requests on hybrid models hand over their
// prompt's prefill and their decode phase, and one process-wide thread advances all of
// them together. Every tick it samples the next token of every decoding sequence,
// delivers it, and runs one forward step per model for all of that model's sequences
// at once, so the weights are read once per tick instead of once per sequence. The
// next chunk of the oldest waiting prompt (or of a younger one that one small chunk
// finishes) goes with the tick: riding its model's step, whose products then serve the
// chunk's rows from the same pass over the weights, where the model and the CPU allow
// it, else through the block prefill after the tick. Either way every request gets the
// bits of its lone run whatever the division of its prompt. A chunk's layers may be
// spread over several ticks, as many of them in each tick as keep the decoding
// sequences' gap between tokens near a bound, rather than growing it by the whole
// prefill. With nothing decoding the prompt goes whole (and every other waiting prompt
// with it).
//
// Lock order: the queue mutex is never held together with a slot's completion mutex.
// Token sinks run during the batching thread's tick, those of different slots side by
// side on the pool's threads (a slot's sink on one thread at a time, its tokens in
// order): a sink that blocks delays every active sequence.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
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
  // vocab values: those of position pos - 1 once the prompt is fed; may be null when
  // max_tokens is 0 (the prompt's output head is then skipped)
  float* logits = nullptr;
  float* x = nullptr;       // dim values: the embedding of the next input token
  std::size_t pos = 0;      // position of the next input token (st holds [0, pos))
  runner::HybridState* st = nullptr;
  // Prompt positions [pos, pre_end) of prompt still to feed, in chunks, before any
  // token is sampled (the logits are written by the last chunk). pre_end <= pos: the
  // logits are ready on submission. The receiver is asked before every chunk; one
  // that left ends the slot with "stop" and pos short of pre_end.
  std::span<const std::uint32_t> prompt;
  std::size_t pre_end = 0;
  sampler::CpuSampler* smp = nullptr;       // unused when max_tokens is 0
  const runner::TokenSink* sink = nullptr;  // optional
  std::size_t max_tokens = 1;               // 0: complete ("length") once the prompt is fed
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
// The same in two parts, for a requester with work of its own meanwhile (that leaves
// the slot and its state alone): submit queues the slot (OutOfMemory as above, and then
// there is nothing to wait for), waitDone blocks until it is complete.
Status submit(Slot& slot);
void waitDone(Slot& slot);

// Starts the batching thread once (16 MiB stack, 4 KiB guard, detached); the process
// stops with "spawn cpu-batcher" when it cannot start.
void ensureLoop();

// Sizing of the prompt work of a tick. A tick of r decoding entries is taken to cost what
// such ticks without prompt work cost of late (further entries share the pass over the
// weights, so each costs less the more there are); for a count not seen yet, a line
// between the nearest counts that were, or from the nearest one a share per further
// entry. A chunk's layers cost, for a share s of them and c prompt
// positions, s times a share per position, plus s times a pass over their weights
// (taken as a lone step, which reads them once) unless the chunk rides the tick's
// products; the output head after a chunk's last layer costs a share of its own. All
// but the pass are measured. Each tick gets the share of the chunk's layers that keeps
// the decoding sequences' gap between tokens near kGapLimit lone steps: a chunk of few
// positions fed on its own, whose cost is mostly the pass, runs fewer positions per
// tick than a long one.
struct ChunkSizer {
  static constexpr double kGapLimit = 2.4;
  static constexpr double kFirst = 0.25;  // share of a chunk's layers beside a tick before any tick was timed
  // A younger prompt with at most this many positions left goes ahead of older ones.
  static constexpr std::size_t kFloor = 2;
  // Slices of chunks of fewer positions leave the per-position cost as it is (once known).
  static constexpr std::size_t kLearnFrom = 4;
  // Counts of decoding entries whose ticks are kept apart; more take the last one's and a
  // share per further entry.
  static constexpr std::size_t kRowsKept = 32;
  double lone_ns = 0;     // a tick of one decoding entry (running average)
  double per_row_ns = 0;  // each further decoding entry (running average)
  std::array<double, kRowsKept + 1> rows_ns{};  // a tick of r >= 2 entries (running average)
  double per_pos_ns = 0;  // each position of a chunk's whole layers beyond the pass (running average)
  double head_ns = 0;     // the output head after a chunk's last layer (running average)

  // A tick of `rows` decoding entries took ns, with `share` of the layers of a chunk of
  // `positions` prompt positions beside it (head: and then the output head; ride: in
  // the tick's products).
  void tickDone(std::size_t rows, double share, std::size_t positions, bool head, bool ride, double ns);
  // The share of the layers of a chunk of `positions` positions (head: ending with the
  // output head; ride: in the tick's products) that keeps the gap of `rows` decoding
  // entries near the limit; zero or less when their tick alone reaches it.
  double share(std::size_t rows, std::size_t positions, bool head, bool ride = false) const;
  // What a tick of `rows` decoding entries without prompt work costs (zero before any
  // tick was timed).
  double tickNs(std::size_t rows) const;
  // How many of a chunk's layers, from `layer` on (of `layers`), go beside a tick of `rows`
  // decoding entries (at least one). wants_head: the chunk's last layer is followed by the
  // output head, which goes with the slice that reaches it.
  std::size_t layersFor(std::size_t rows, std::size_t positions, std::size_t layer, std::size_t layers,
                        bool wants_head, bool ride) const;
};

namespace testing {
// Observers and a fault switch of the batching thread, for tests. Each may be null.
struct Hooks {
  // A slot was admitted; n_active counts it.
  void (*admitted)(const Slot& slot, std::size_t n_active) = nullptr;
  // A group of n sequences of model m is about to be stepped forward.
  void (*group)(const runner::HybridModel* m, std::size_t n) = nullptr;
  // True: the slot's next sample fails as a sampler error would.
  bool (*fail_sample)(const Slot& slot) = nullptr;
  // Prompt positions [from, to) of the slot were fed while n_decoding other slots
  // were decoding.
  void (*fed)(const Slot& slot, std::size_t from, std::size_t to, std::size_t n_decoding) = nullptr;
};
void setHooks(const Hooks& h);
// Every chunk fed beside decoding sequences has at most n positions (0: the default
// size).
void setChunkPositions(std::size_t n);
// Each tick beside decoding sequences runs n layers of the chunk under way (0: as many
// as the measured step times allow, the default).
void setChunkLayers(std::size_t n);
// Slots waiting in the queue (not yet admitted).
std::size_t queued();
}  // namespace testing

}  // namespace engine::batcher
