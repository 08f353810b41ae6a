// The decode loop's handle on cross-request decode batching of a spark model. A request
// holds a ticket for its whole generation and steps its engine through it. Requests of
// one model do not meet in a batcher yet, so every ticket is one without batcher and
// each step runs alone on the request's own engine.
//
//   auto t = spark_batch::Ticket::enter(model);
//   t.step(eng, token, logits);   // one decode step of this request
//   t.exit();
#pragma once

#include <cstdint>

#include "engine/spark/engine.h"
#include "err.h"

namespace engine::spark_batch {

struct Ticket {
  const spark::Model* m = nullptr;

  static Ticket enter(const spark::Model& model) { return Ticket{&model}; }
  // One decode step of this request: the token at the engine's n_past, the next logits
  // (131072 values). MissingTensor, InvalidData.
  Status step(spark::Engine& eng, std::uint32_t token, float* logits) const { return eng.stepLogits(token, logits); }
  void exit() {}
};

}  // namespace engine::spark_batch
