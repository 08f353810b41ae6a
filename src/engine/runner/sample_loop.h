// The sampling half of a decode loop that runs a model position by position: from the
// logits after the prompt, one id at a time is sampled, handed to the sink, recorded and
// stepped through the model for the next logits. Shared by the hybrid runner's decode on
// the calling thread and the family loops of the engine runtime.
#pragma once

#include <cstdint>
#include <new>
#include <span>

#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "err.h"

namespace engine::runner {

// While more() says yes, sample an id from `logits`; a stop id ends it with "stop" (not
// kept); the id is kept and emitted (a refusal ends it with "stop"), recorded, then
// step(id) -> Status runs it for the next logits (its error ends the loop unchanged).
// No room for the id fails OutOfMemory.
template <class More, class Step>
Status sampleInto(sampler::CpuSampler& smp, std::span<float> logits, const TokenSink& sink, GenOutput& out,
                  More&& more, Step&& step) {
  while (more()) {
    auto nx = smp.next(logits);
    if (!nx) return fail(nx.error());
    const std::uint32_t id = *nx;
    if (smp.isStop(id)) {
      out.finish = "stop";
      break;
    }
    try {
      out.ids.push_back(id);
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);
    }
    if (sink.emit != nullptr && !sink.emit(sink.ctx, id)) {
      out.finish = "stop";
      break;
    }
    if (auto st = smp.record(id); !st) return fail(st.error());
    if (auto st = step(id); !st) return fail(st.error());
  }
  return {};
}

}  // namespace engine::runner
