// The sampling half of the family decode loops that run a model position by position
// (spark, Nemotron-H, the GPU add-on): from the logits after the prompt, one id at a time
// is sampled, handed to the sink, recorded and stepped through the model for the next
// logits.
//
// Shared rules: a stop id (the sampler's test) ends the loop with "stop" and is neither
// kept nor emitted; a sink that refuses an id ends it with "stop", the refused id kept
// and counted; otherwise the loop ends with "length" after sp.max_tokens ids or when
// more() says no (a full context).
#pragma once

#include <cstdint>
#include <span>

#include "engine/runner/runner.h"
#include "engine/runner/sample_loop.h"
#include "engine/sampler.h"
#include "err.h"
#include "runtime/runtime.h"

namespace runtime {

// The loop itself, for callers that own the sampler and the output.
using engine::runner::sampleInto;

// A sampler released when its holder goes.
struct SamplerLease {
  engine::sampler::CpuSampler s;
  ~SamplerLease() { s.deinit(); }
};

// step(id) -> Status: runs the id at the next position and leaves the next logits in
// `logits`; its error ends the loop unchanged. more() -> bool is asked before each id.
template <class More, class Step>
Result<engine::runner::GenOutput> sampleIds(const LoadedModel& lm, const engine::sampler::Sampling& sp,
                                            std::span<const std::uint32_t> prompt, std::size_t prompt_tokens,
                                            std::span<float> logits, const engine::runner::TokenSink& sink,
                                            More&& more, Step&& step) {
  auto smp0 = engine::sampler::CpuSampler::init(sp, lm.eos, lm.end_of_turn, prompt);
  if (!smp0) return fail(smp0.error());
  SamplerLease smp{std::move(*smp0)};
  engine::runner::GenOutput out;
  out.prompt_tokens = prompt_tokens;
  out.finish = "length";
  if (auto st = sampleInto(smp.s, logits, sink, out, [&] { return out.ids.size() < sp.max_tokens && more(); },
                           step);
      !st)
    return fail(st.error());
  out.gen_tokens = out.ids.size();
  return out;
}

}  // namespace runtime
