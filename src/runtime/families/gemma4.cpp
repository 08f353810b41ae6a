// The Gemma4 generation loop: context cap and token budget, a fresh key/value cache and
// forward buffers, a cached prompt prefix reused when one matches, the rest of the prompt
// through the batched prefill (from 8 tokens, with int8 packs) or token by token, the
// prompt offered to the prefix cache, then sampling token by token into the sink, each
// accepted token stepped through the model's batch ticket.
#include <new>
#include <string>
#include <vector>

#include "engine/gemma4/batch.h"
#include "engine/gemma4/fwd.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "par.h"
#include "runtime/families/gemma4_loop.h"
#include "runtime/runtime.h"

namespace runtime {

namespace g4 = engine::gemma4_dense;

Result<engine::runner::GenOutput> RealEngine::gemma4GenerateIds(LoadedModel& lm, std::span<const std::uint32_t> ids,
                                                                const engine::sampler::Sampling& sp0,
                                                                const engine::runner::TokenSink& sink,
                                                                ErrMsg& e) noexcept {
  try {
    const std::size_t n = ids.size();
    if (n == 0) return fail(withText(e, Err::Failed, "empty prompt"));
    const std::size_t cap = opts.max_context != 0 ? opts.max_context : 8192;
    if (n >= cap) {
      return fail(withText(e, Err::Failed,
                           "context_length_exceeded: prompt is " + std::to_string(n) +
                               " tokens, which meets or exceeds max-context " + std::to_string(cap)));
    }
    const std::size_t budget = n + sp0.max_tokens <= cap ? sp0.max_tokens : cap - n;
    g4::Gemma4Model& m = *lm.g4;
    // Every prompt id must name a row of the embedding: a tokenizer with more entries than
    // the embedding has rows would otherwise make the step read past the tensor.
    for (std::uint32_t id : ids)
      if (id >= m.vocab) return fail(Err::InvalidData);

    // Objects are released in the reverse order of their creation: sampler, ticket,
    // logits, forward buffers, cache, then the thread's generating mark.
    auto active = par::ActiveGuard::enter();
    if (cfg.min_free_mb != 0) {
      const std::optional<std::size_t> avail = hooks.available_mem_mb ? hooks.available_mem_mb() : std::nullopt;
      if (avail && *avail < cfg.min_free_mb) m.pfx.clear();
    }
    auto cache = g4::KvCache::init(m, n + budget);
    if (!cache) return fail(cache.error());
    auto fwd = g4::Fwd::init(m);
    if (!fwd) return fail(fwd.error());
    std::vector<float> logits(m.vocab, 0.0f);

    const std::size_t reused = opts.prefix_cache ? m.pfx.reuse(*cache, ids) : 0;
    const std::span<const std::uint32_t> rest = ids.subspan(reused);
    // A receiver that left before the prompt was read ends the request like a sink that
    // refused the first token: nothing generated, nothing stored.
    engine::runner::GenOutput out;
    out.prompt_tokens = n;
    out.finish = "stop";
    if (m.packs && rest.size() >= kBatchPrefillMin && g4::batchPrefillEnabled()) {
      if (!sink.stillWanted()) return out;
      if (auto st = fwd->prefill(*cache, rest, logits); !st) return fail(Err::OutOfMemory);
    } else {
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (!sink.stillWanted()) return out;
        fwd->step(*cache, rest[i], i + 1 == rest.size() ? std::span<float>(logits) : std::span<float>());
      }
    }
    if (opts.prefix_cache) m.pfx.store(ids, *cache);

    auto ticket = engine::gemma4_batch::Ticket::enter(m);
    engine::sampler::Sampling sp = sp0;
    sp.max_tokens = budget;
    auto smp0 = engine::sampler::CpuSampler::init(sp, lm.eos, lm.end_of_turn, ids);
    if (!smp0) return fail(smp0.error());
    SamplerLease smp{std::move(*smp0)};

    // Greedy requests with a usable draft model decode speculatively (the ticket stays held
    // and counted, though those steps never queue on the batcher).
    if (LoadedModel* draft = specDraftFor(lm, sp)) {
      ModelHold hold{draft};
      return gemma4SpecDecode(lm, *draft, smp.s, *cache, *fwd, ids, budget, logits, sink, e);
    }
    out.finish = "length";
    std::size_t gen = 0;
    auto st = gemma4PlainLoop(smp.s, logits, sink, budget, gen, out,
                              [&](std::uint32_t id) { ticket.step(*fwd, *cache, id, logits); });
    if (!st) return fail(st.error());
    out.gen_tokens = gen;
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
