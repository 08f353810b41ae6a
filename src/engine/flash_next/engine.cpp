/*
 * Builds and releases the state of one sequence: init allocates the scratch and zeroed delta-net
 * arrays and leaves the per-position lists empty to grow with the tokens, while deinit frees them
 * all.
 */
#include "engine/flash_next/engine.h"

#include <new>

namespace engine::flash_next {

Result<Engine> Engine::init(const Model& m) {
  try {
    Engine e;
    e.m = &m;
    e.scratch.resize(kScratch);
    for (std::size_t l = 0; l < kBlocks; ++l) {
      if (isAttnLayer(l)) continue;
      GdnState& g = e.gdn[l].emplace();
      g.ring.assign(kGdnRing, 0.0f);
      g.state.assign(kGdnState, 0.0f);
    }
    return e;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);  // what was allocated goes with the partial engine
  }
}

void Engine::deinit() {
  for (auto& g : gdn) g.reset();
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  for (auto* lists : {&kv_k, &kv_v})
    for (auto& v : *lists) std::vector<float>().swap(v);
  std::vector<float>().swap(ple_hist);
  std::vector<std::uint32_t>().swap(toks);
  std::vector<float>().swap(scratch);
}

}  // namespace engine::flash_next
