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

namespace runtime {

template <class Step>
Status gemma4PlainLoop(engine::sampler::CpuSampler& smp, std::span<float> logits,
                       const engine::runner::TokenSink& sink, std::size_t budget, std::size_t& gen,
                       engine::runner::GenOutput& out, Step&& step) {
  while (gen < budget) {
    auto nx = smp.next(logits);
    if (!nx) return fail(nx.error());
    const std::uint32_t id = *nx;
    if (smp.isStop(id)) {
      out.finish = "stop";
      break;
    }
    out.ids.push_back(id);
    ++gen;
    if (sink.emit && !sink.emit(sink.ctx, id)) {
      out.finish = "stop";
      break;
    }
    if (auto st = smp.record(id); !st) return fail(st.error());
    step(id);
  }
  return {};
}

}  // namespace runtime
