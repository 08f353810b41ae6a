/*
 * Decides whether a model's decode steps may share batched ticks and builds the scratch those
 * ticks run in, with a test counter that can make the building fail.
 */
#include "engine/gemma4/batch.h"

#include <atomic>

#include "env.h"
#include "kernels.h"

namespace engine::gemma4_batch {

namespace {
std::atomic<int> g_fail_scratch{0};
}  // namespace

bool batchDecodeEnabled() {
  static env::Cached<bool> on{[] { return rendezvous::switchOn("ORV_G4_BATCH_DECODE"); }};
  return on.get();
}

bool eligible(const gemma4_dense::Gemma4Model& m) {
  return batchDecodeEnabled() && m.packs && gemma4_dense::w4Mode() == gemma4_dense::W4Mode::off &&
         kernels::nativeTier() >= 2;
}

std::unique_ptr<Family::Scratch> Family::makeScratch(const Model& m) {
  int left = g_fail_scratch.load(std::memory_order_relaxed);
  // A failed exchange reloads left, so callers racing here each use up a separate count and cannot
  // take the counter past zero.
  while (left > 0) {
    if (g_fail_scratch.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return nullptr;
  }
  auto s = gemma4_dense::StepBatchScratch::init(m, rendezvous::kTickRows);
  return s ? std::move(*s) : nullptr;
}

namespace testing {
void failScratch(int n) { g_fail_scratch.store(n, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace engine::gemma4_batch
