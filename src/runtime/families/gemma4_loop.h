// The plain Gemma4 sampling loop, shared by the generation loop and the tail of a
// speculative request: from `gen` tokens up to the budget, sample from logits, stop at an
// end token, emit (a refusal stops), record, then let `step` run the model on the token
// (it refills logits; the budget's last token steps too).
#pragma once

#include <cstdint>
#include <span>

#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "err.h"
#include "runtime/families/decode_loop.h"

namespace runtime {

// A run of prompt ids goes through the batched prefill (with int8 packs) from this many on.
inline constexpr std::size_t kBatchPrefillMin = 8;

template <class Step>
Status gemma4PlainLoop(engine::sampler::CpuSampler& smp, std::span<float> logits,
                       const engine::runner::TokenSink& sink, std::size_t budget, std::size_t& gen,
                       engine::runner::GenOutput& out, Step&& step) {
  const std::size_t gen0 = gen, base = out.ids.size();
  auto st = sampleInto(
      smp, logits, sink, out, [&] { return gen0 + (out.ids.size() - base) < budget; },
      [&](std::uint32_t id) -> Status {
        step(id);
        return {};
      });
  gen = gen0 + (out.ids.size() - base);
  return st;
}

}  // namespace runtime
