// The decode loop's ticket to the model's cross-request batcher. A request enters after
// its prefill, steps once per generated token through the ticket and leaves on every way
// out. Until steps of concurrent requests are merged into batched ticks, every ticket
// has no batcher: each step runs alone as the one-token forward step.
//
//   auto ticket = gemma4_batch::Ticket::enter(model);
//   ticket.step(fwd, cache, token, logits);   // per generated token
//   ticket.exit();                            // also done by the destructor
#pragma once

#include <cstdint>
#include <span>

#include "engine/gemma4/fwd.h"

namespace engine::gemma4_batch {

class ModelBatcher;

class Ticket {
 public:
  static Ticket enter(const gemma4_dense::Gemma4Model& m) { return Ticket(m); }

  Ticket(Ticket&& o) noexcept : m_(o.m_), b_(o.b_) { o.b_ = nullptr; }
  Ticket& operator=(Ticket&&) = delete;
  ~Ticket() { exit(); }

  // One forward step of the request (the effect of Fwd::step): the next logits land in
  // logits and the cache grows by one position.
  void step(gemma4_dense::Fwd& fwd, gemma4_dense::KvCache& cache, std::uint32_t token, std::span<float> logits) {
    fwd.step(cache, token, logits);
  }
  // Leaves the batcher (nothing to do without one). Safe to call twice.
  void exit() { b_ = nullptr; }

  const gemma4_dense::Gemma4Model& model() const { return *m_; }
  bool batched() const { return b_ != nullptr; }

 private:
  explicit Ticket(const gemma4_dense::Gemma4Model& m) : m_(&m) {}

  const gemma4_dense::Gemma4Model* m_;
  ModelBatcher* b_ = nullptr;
};

}  // namespace engine::gemma4_batch
