// The Nemotron-H and document-parsing rows of the family table, and the Nemotron-H
// generation loop with its per-model cache of prompt states.
#include <algorithm>
#include <mutex>
#include <new>
#include <string>

#include "engine/nemotron/block.h"
#include "engine/nemotron/engine.h"
#include "engine/nemotron/model.h"
#include "engine/nemotron/parse.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "par.h"
#include "runtime/families/decode_loop.h"
#include "runtime/families/state_cache.h"
#include "runtime/runtime.h"

namespace runtime {

namespace {

namespace nmt = engine::nemotron;
namespace nparse = engine::nemotron_parse;

// The image marker: one prompt id that stands for 256 embedding rows of 5120 values.
constexpr std::uint32_t kImageMarker = 131072;
constexpr std::size_t kImageRows = 256;
constexpr std::size_t kImageRowWidth = 5120;

// Owns the model and lends it out: bind puts a raw pointer into the LoadedModel and keeps one back
// to it, through which the size of the cached prompt states is read. Until bind has run there is
// no LoadedModel to ask, so reclaimableBytes gives 0.
class NemotronFamily : public FamilyModel {
 public:
  explicit NemotronFamily(std::unique_ptr<nmt::Model> m) : m_(std::move(m)) {}
  // close is called while m_ still owns the model; the member's own destruction frees the object
  // afterwards. m_ is not tested, so the constructor must be given a non-null model.
  ~NemotronFamily() override { m_->close(); }
  std::size_t reclaimableBytes() const override { return lm_ ? lm_->nmtCacheBytes() : 0; }
  void bind(LoadedModel& lm) override {
    lm.nmt = m_.get();
    lm_ = &lm;
  }

 private:
  std::unique_ptr<nmt::Model> m_;
  const LoadedModel* lm_ = nullptr;
};

// Owns trunk and decoder together, so the two raw pointers that bind hands to the LoadedModel stay
// valid only as long as this object lives.
class ParseFamily : public FamilyModel {
 public:
  ParseFamily(std::unique_ptr<nparse::VisionTrunk> t, std::unique_ptr<nparse::Decoder> d)
      : trunk_(std::move(t)), dec_(std::move(d)) {}
  void bind(LoadedModel& lm) override {
    lm.nparse_trunk = trunk_.get();
    lm.nparse_dec = dec_.get();
  }

 private:
  std::unique_ptr<nparse::VisionTrunk> trunk_;
  std::unique_ptr<nparse::Decoder> dec_;
};

}  // namespace

void NmtEngineFree::operator()(engine::nemotron::Engine* e) const noexcept { delete e; }

// Counts 4 bytes per element over the filled slots: two states of 1,000,000 and 500,000 elements
// give 6,000,000. A state that a running request has taken out is not counted, because its slot is
// empty meanwhile.
std::size_t LoadedModel::nmtCacheBytes() const noexcept {
  std::lock_guard<std::mutex> lk(nmt_mu);
  std::size_t n = 0;
  for (const NmtEnginePtr& s : nmt_cache)
    if (s) n += 4 * s->elementCount();
  return n;
}

Result<FamilyBuild> loadNemotronH(RealEngine&, std::string_view id, const gguf::ModelFile& mf, ErrMsg& e) {
  auto m = nmt::Model::fromFile(mf);
  if (!m) return loadFailed(e, id, m.error(), "nemotron gguf missing dim metadata");
  if (auto st = (*m)->buildCache(); !st) {
    // Out of memory goes back bare, without building a message, since the string itself would need
    // an allocation.
    if (st.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
    return fail(withText(e, st.error(),
                         "load " + std::string(id) + ": small-tensor cache failed: " + std::string(errName(st.error()))));
  }
  FamilyBuild b;
  b.template_ = ChatTemplate::nemotron;
  b.vocab = (*m)->d.vocab;
  // Yields two results: the stop ids as the return value and the end id through the pointer to
  // b.eos.
  b.end_of_turn = nemotronStopIds(mf.gguf(), &b.eos);
  // The move comes last because it empties *m, which the vocabulary line above still reads.
  b.obj = std::make_unique<NemotronFamily>(std::move(*m));
  return b;
}

Result<FamilyBuild> loadNemotronParse(RealEngine&, std::string_view id, const gguf::ModelFile& mf, ErrMsg& e) {
  auto trunk = nparse::VisionTrunk::load(mf);
  if (!trunk) {
    if (trunk.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
    return fail(withText(e, trunk.error(),
                         "load " + std::string(id) + ": vision trunk: " + std::string(errName(trunk.error()))));
  }
  auto dec = nparse::Decoder::load(mf);
  if (!dec) {
    if (dec.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
    return fail(withText(e, dec.error(), "load " + std::string(id) + ": decoder: " + std::string(errName(dec.error()))));
  }
  FamilyBuild b;
  b.template_ = ChatTemplate::chatml;
  b.vocab = 72256;
  b.eos = 2;
  b.end_of_turn = {2};
  b.obj = std::make_unique<ParseFamily>(std::move(*trunk), std::move(*dec));
  return b;
}

Result<engine::runner::GenOutput> RealEngine::nemotronGenerateIdsImg(LoadedModel& lm,
                                                                     std::span<const std::uint32_t> ids,
                                                                     const engine::sampler::Sampling& sp0,
                                                                     const engine::runner::TokenSink& sink,
                                                                     std::optional<std::span<const float>> img,
                                                                     ErrMsg& e) noexcept {
  try {
    if (!lm.nmt) return fail(withText(e, Err::Failed, "nemotron forward failed"));
    const nmt::Model& model = *lm.nmt;
    if (ids.empty()) return fail(withText(e, Err::Failed, "empty prompt"));

    // Context: every image marker takes 256 positions.
    const std::size_t markers = img ? static_cast<std::size_t>(std::count(ids.begin(), ids.end(), kImageMarker)) : 0;
    // A marker already counts as one id, so it adds 255 more: 10 ids with one marker make 9 + 256
    // = 265 positions.
    const std::size_t plen = ids.size() + markers * (kImageRows - 1);
    const std::size_t n_ctx = opts.max_context != 0 ? opts.max_context : 8192;
    if (plen >= n_ctx) return fail(withText(e, Err::Failed, contextExceededText(plen, n_ctx)));
    // The check above guarantees plen < n_ctx, so the subtraction cannot wrap and leaves at least
    // 1. With n_ctx 8192, plen 8000 and 500 tokens asked for, n is 192.
    const std::size_t n = std::min(sp0.max_tokens, n_ctx - plen);
    // Image rows are 5120 values apart and replace the whole residual stream.
    if (img && (model.d.dim != kImageRowWidth || img->size() < kImageRows * kImageRowWidth)) {
      return fail(withText(e, Err::Failed, "nemotron vision forward failed"));
    }

    auto guard = par::ActiveGuard::enter();

    // A cached prompt state that is a strict prefix of this prompt, taken out of its slot.
    NmtEnginePtr eng;
    // Image requests skip the cache, since the ids hold only the marker and two different pictures
    // would look like the same prompt. Taking the engine out of its slot keeps other requests from
    // stepping it, and a strict prefix leaves at least one position to run, which the logits need.
    if (!img) eng = takeLongestPrefix(lm.nmt_mu, lm.nmt_cache, ids, [](const nmt::Engine& c) -> const auto& { return c.toks(); });
    // Memory floor: give the cached states back before running.
    if (cfg.min_free_mb != 0) {
      std::optional<std::size_t> avail = hooks.available_mem_mb ? hooks.available_mem_mb() : std::nullopt;
      if (avail && *avail < cfg.min_free_mb) {
        // An engine already taken for this request has left its slot, so it survives this.
        dropAll(lm.nmt_mu, lm.nmt_cache);
      }
    }
    if (!eng) {
      auto fresh = nmt::Engine::init(model);
      if (!fresh) return fail(fresh.error());
      eng.reset(fresh->release());
    }
    std::vector<float> logits(model.d.vocab, 0.0f);

    // The prompt in blocks of positions (image markers spliced in as their rows); logits
    // only after the last one. A client that left stops it before the next block.
    std::vector<nmt::Engine::PromptPos> pos;
    bool any_image = false;
    // Starts after the tokens the engine has already seen: a cached state of 100 tokens under a
    // 120-id prompt leaves 20 positions.
    for (std::size_t i = eng->toks().size(); i < ids.size(); ++i) {
      if (img && ids[i] == kImageMarker) {
        any_image = true;
        // The entries point into img without copying, so the caller's rows must stay alive through
        // prefill. Each marker gets the same 256 rows from the start of img.
        for (std::size_t r = 0; r < kImageRows; ++r) pos.push_back({kImageMarker, img->data() + r * kImageRowWidth});
      } else {
        pos.push_back({ids[i], nullptr});
      }
    }
    auto ran = eng->prefill(pos, logits.data(), nmt::promptBlock(), [&sink] { return sink.stillWanted(); });
    if (!ran) {
      return fail(withText(e, Err::Failed, any_image ? "nemotron vision forward failed" : "nemotron forward failed"));
    }
    // prefill has three outcomes: an error, false when the client left, true when the prompt is
    // done. Returning here on false keeps a half-read prompt out of the cache.
    if (!*ran) {
      engine::runner::GenOutput out;
      out.prompt_tokens = plen;
      out.finish = "stop";
      return out;
    }

    // A snapshot of the prompt state for later requests (skipped when it cannot be had).
    if (!img) {
      // Cloned before sampling, because the steps below advance eng beyond the prompt. A failed
      // clone costs only later reuse. The stored state serves longer prompts that begin with this
      // one; an identical prompt does not match, as the prefix must be strict.
      if (auto snap = eng->clone()) storeOldestOut(lm.nmt_mu, lm.nmt_cache, lm.nmt_lru, lm.nmt_clock, NmtEnginePtr((*snap).release()));
    }

    engine::sampler::Sampling sp = sp0;
    sp.max_tokens = n;
    // The predicate never ends the loop; the context limit travels in sp.max_tokens, already cut
    // to n. The step writes into the same logits buffer that the sampling reads.
    return sampleIds(
        lm, sp, ids, plen, logits, sink, [] { return true; },
        [&](std::uint32_t id) -> Status {
          if (!eng->stepLogits(id, logits.data())) return fail(withText(e, Err::Failed, "nemotron forward failed"));
          return {};
        });
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so an allocation failure leaving it would terminate the process.
    return fail(Err::OutOfMemory);
  }
}

// Without an image, id 131072 is treated like any other token and the prompt-state cache is in
// use.
Result<engine::runner::GenOutput> RealEngine::nemotronGenerateIds(LoadedModel& lm, std::span<const std::uint32_t> ids,
                                                                  const engine::sampler::Sampling& sp,
                                                                  const engine::runner::TokenSink& sink,
                                                                  ErrMsg& e) noexcept {
  return nemotronGenerateIdsImg(lm, ids, sp, sink, std::nullopt, e);
}

}  // namespace runtime
