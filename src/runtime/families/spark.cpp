// The spark row of the family table and the spark generation loop: the prompt's cached
// prefix reused, the rest prefilled, the prompt stored for later requests, then sampling
// token by token, each step through the request's batching ticket.
#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "engine/spark/engine.h"
#include "engine/spark/spark_batch.h"
#include "par.h"
#include "runtime/families/decode_loop.h"
#include "runtime/runtime.h"

namespace runtime {

namespace {

namespace spk = engine::spark;

class SparkFamily : public FamilyModel {
 public:
  explicit SparkFamily(std::unique_ptr<spk::Model> m) : m_(std::move(m)) {}
  std::size_t reclaimableBytes() const override { return m_->pfx.bytes(); }
  void bind(LoadedModel& lm) override { lm.spk = m_.get(); }

 private:
  std::unique_ptr<spk::Model> m_;
};

constexpr std::string_view kForwardFailed = "spark forward failed";

}  // namespace

Result<FamilyBuild> loadSpark(RealEngine&, std::string_view id, const gguf::ModelFile& mf, ErrMsg& e) {
  auto m = spk::Model::fromFile(mf);
  if (!m) return loadFailed(e, id, m.error(), "spark2_5 gguf missing dim metadata");
  // Packs that do not fit in memory leave the model on its raw rows; a file that lacks a
  // weight the packs need cannot be served at all.
  if (auto st = (*m)->buildPacks(); !st) {
    if (st.error() != Err::OutOfMemory) return loadFailed(e, id, st.error());
    stderrPrintf("spark %.*s: int8 packs unavailable (out of memory); serving the slower raw-gemv path\n",
                 static_cast<int>(id.size()), id.data());
  }
  FamilyBuild b;
  b.template_ = ChatTemplate::spark;
  b.vocab = spk::kVocab;
  b.eos = 1;
  b.end_of_turn = {1};
  b.obj = std::make_unique<SparkFamily>(std::move(*m));
  return b;
}

Result<engine::runner::GenOutput> RealEngine::sparkGenerateIds(LoadedModel& lm, std::span<const std::uint32_t> ids,
                                                               const engine::sampler::Sampling& sp,
                                                               const engine::runner::TokenSink& sink,
                                                               ErrMsg& e) noexcept {
  try {
    if (!lm.spk) return fail(withText(e, Err::Failed, kForwardFailed));
    spk::Model& model = *lm.spk;
    if (ids.empty()) return fail(withText(e, Err::Failed, "empty prompt"));
    const std::size_t n = ids.size(), cap = opts.max_context != 0 ? opts.max_context : 8192;
    if (n >= cap) return fail(withText(e, Err::Failed, contextExceededText(n, cap)));

    auto active = par::ActiveGuard::enter();
    // Memory floor: the cached prefixes go before this request runs (it stores its own
    // prompt afterwards).
    if (cfg.min_free_mb != 0) {
      std::optional<std::size_t> avail = hooks.available_mem_mb ? hooks.available_mem_mb() : std::nullopt;
      if (avail && *avail < cfg.min_free_mb) model.pfx.clear();
    }
    const std::size_t max_ctx = n + std::min(sp.max_tokens, cap - n);
    auto made = spk::Engine::initCtx(model, max_ctx);
    if (!made) return fail(made.error());
    spk::Engine& eng = *made;  // its arrays are freed with `made`
    std::vector<float> logits(spk::kVocab, 0.0f);

    const std::size_t reused = opts.prefix_cache ? model.pfx.reuse(ids, eng) : 0;
    if (auto st = eng.prefill(ids.subspan(reused), logits.data()); !st) {
      return fail(withText(e, Err::Failed, kForwardFailed));
    }
    if (opts.prefix_cache) model.pfx.store(ids, eng);

    struct TicketLease {
      engine::spark_batch::Ticket t;
      ~TicketLease() { t.exit(); }
    } ticket{engine::spark_batch::Ticket::enter(model)};
    return sampleIds(
        lm, sp, ids, n, logits, sink, [&] { return eng.n_past < max_ctx; },
        [&](std::uint32_t id) -> Status {
          if (!ticket.t.step(eng, id, logits.data())) return fail(withText(e, Err::Failed, kForwardFailed));
          return {};
        });
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
