// The decode loop's ticket to the model's cross-request batcher. A request enters after
// its prefill, steps once per generated token through the ticket and leaves on every way
// out. Concurrent requests on one model meet in its batcher and share batched ticks
// (engine::rendezvous); a request that is not batched steps alone.
//
//   auto ticket = gemma4_batch::Ticket::enter(model);
//   ticket.step(fwd, cache, token, logits);   // per generated token
//   ticket.exit();                            // also done by the destructor
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/gemma4/fwd.h"
#include "engine/gemma4/step_batch.h"
#include "engine/rendezvous.h"

namespace engine::gemma4_batch {

// ORV_G4_BATCH_DECODE, read once: unset means on; "0", or "false" in any letter case, off.
bool batchDecodeEnabled();
// Batching on, int8 packs, raw-block mode off and the int8 tier (tested in this order).
bool eligible(const gemma4_dense::Gemma4Model& m);

struct Family {
  using Model = gemma4_dense::Gemma4Model;
  using Req = gemma4_dense::StepReq;
  using Scratch = gemma4_dense::StepBatchScratch;
  static constexpr std::size_t kModels = 8;

  static bool eligible(const Model& m) { return gemma4_batch::eligible(m); }
  static bool solo(const Model&, Req& r) {
    r.fwd->step(*r.cache, r.token, r.logits);
    return true;
  }
  static std::unique_ptr<Scratch> makeScratch(const Model& m);
  static bool runBatch(const Model& m, Scratch& s, std::span<Req> rows) {
    gemma4_dense::stepBatch(m, s, rows);
    return true;
  }
};

class Ticket {
 public:
  static Ticket enter(const gemma4_dense::Gemma4Model& m) { return Ticket(rendezvous::Ticket<Family>::enter(m)); }

  // One forward step of the request (the effect of Fwd::step): the next logits land in
  // logits and the cache grows by one position.
  void step(gemma4_dense::Fwd& fwd, gemma4_dense::KvCache& cache, std::uint32_t token, std::span<float> logits) {
    t_.step(gemma4_dense::StepReq{&fwd, &cache, logits, token});
  }
  // Leaves the batcher (nothing to do without one). Safe to call twice.
  void exit() { t_.exit(); }

  const gemma4_dense::Gemma4Model& model() const { return t_.model(); }
  bool batched() const { return t_.batched(); }

  static rendezvous::Stats stats(const gemma4_dense::Gemma4Model& m) { return rendezvous::Ticket<Family>::stats(m); }
  static bool hasScratch(const gemma4_dense::Gemma4Model& m) { return rendezvous::Ticket<Family>::hasScratch(m); }

 private:
  explicit Ticket(rendezvous::Ticket<Family> t) : t_(std::move(t)) {}
  rendezvous::Ticket<Family> t_;
};

namespace testing {
// The next n scratch creations fail.
void failScratch(int n);
}  // namespace testing

}  // namespace engine::gemma4_batch
