// The decode loop's handle on cross-request decode batching of a spark model. A request
// holds a ticket for its whole generation and steps its engine through it; concurrent
// requests on one model meet in its batcher and share batched ticks (engine::rendezvous).
// A request that is not batched steps alone on its own engine.
//
//   auto t = spark_batch::Ticket::enter(model);
//   t.step(eng, token, logits);   // one decode step of this request
//   t.exit();
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/rendezvous.h"
#include "engine/spark/engine.h"
#include "engine/spark/step_batch.h"
#include "err.h"

namespace engine::spark_batch {

// ORV_SPARK_BATCH_DECODE, read once: off only for exactly "0" or "false" in any letter
// case; unset or anything else means on.
bool batchDecodeEnabled();
// Batching on and the model has packs.
bool eligible(const spark::Model& m);

struct Family {
  using Model = spark::Model;
  using Req = spark::StepReq;
  using Scratch = spark::StepBatchScratch;
  static constexpr std::size_t kModels = 4;
  // Ten rows: the eight of a tick, with room for the zero row of an odd count.
  static constexpr std::size_t kScratchRows = 10;

  static bool eligible(const Model& m) { return spark_batch::eligible(m); }
  static bool solo(const Model&, Req& r) { return r.eng->stepLogits(r.token, r.logits).has_value(); }
  static std::unique_ptr<Scratch> makeScratch(const Model& m);
  static bool runBatch(const Model& m, Scratch& s, std::span<Req> rows) {
    return spark::stepBatch(m, s, rows).has_value();
  }
};

class Ticket {
 public:
  static Ticket enter(const spark::Model& model) { return Ticket(rendezvous::Ticket<Family>::enter(model)); }
  // One decode step of this request: the token at the engine's n_past, the next logits
  // (131072 values). Failed when the step (alone, or again alone after a failed batch)
  // failed.
  Status step(spark::Engine& eng, std::uint32_t token, float* logits) {
    if (!t_.step(spark::StepReq{&eng, logits, token})) return fail(Err::Failed);
    return {};
  }
  void exit() { t_.exit(); }
  bool batched() const { return t_.batched(); }

  static rendezvous::Stats stats(const spark::Model& m) { return rendezvous::Ticket<Family>::stats(m); }
  static bool hasScratch(const spark::Model& m) { return rendezvous::Ticket<Family>::hasScratch(m); }

 private:
  explicit Ticket(rendezvous::Ticket<Family> t) : t_(std::move(t)) {}
  rendezvous::Ticket<Family> t_;
};

}  // namespace engine::spark_batch
