/*
 * Decides whether a spark model's decode steps may be batched, and allocates the working rows for
 * batched ticks.
 */
#include "engine/spark/spark_batch.h"

#include "env.h"

namespace engine::spark_batch {

bool batchDecodeEnabled() {
  static env::Cached<bool> on{[] { return rendezvous::switchOn("ORV_SPARK_BATCH_DECODE"); }};
  return on.get();
}

bool eligible(const spark::Model& m) { return batchDecodeEnabled() && m.packs != nullptr; }

std::unique_ptr<Family::Scratch> Family::makeScratch(const Model& m) {
  auto s = spark::StepBatchScratch::init(m, kScratchRows);
  // A failed init gives null; its error is dropped.
  return s ? std::move(*s) : nullptr;
}

}  // namespace engine::spark_batch
