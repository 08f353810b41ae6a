// The flash-next family row and request driver: engine cache per loaded model, the
// session file, the special-token mask and the generation loop.
#include "runtime/families/flash_next.h"

#include "runtime/families/decode_loop.h"
#include "runtime/families/state_cache.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <string>

#include "engine/flash_next/block.h"
#include "engine/flash_next/engine.h"
#include "engine/flash_next/model.h"
#include "engine/runner/runner.h"
#include "engine/spark/model.h"
#include "engine/sampler.h"
#include "env.h"
#include "par.h"

namespace runtime {

namespace fnx = engine::flash_next;

namespace {

// Both the upper limit and the fallback of flashNextCap, so an unset max-context also ends up
// here.
constexpr std::size_t kCapMax = 2048;

// Owns the model for as long as the loaded entry keeps this object. bind lends a raw pointer to it
// through lm.fnx and remembers lm, so reclaimableBytes can ask for the cache's size; before bind
// it reports 0.
class FlashNextFamily : public FamilyModel {
 public:
  explicit FlashNextFamily(std::unique_ptr<fnx::Model> m) : m_(std::move(m)) {}
  std::size_t reclaimableBytes() const override { return lm_ ? lm_->fnxCacheBytes() : 0; }
  void bind(LoadedModel& lm) override {
    lm.fnx = m_.get();
    lm_ = &lm;
  }

 private:
  std::unique_ptr<fnx::Model> m_;
  const LoadedModel* lm_ = nullptr;
};

// ORV_PFX_DIR, where an empty value counts as unset (it would name the root).
std::optional<std::string> sessionDir() {
  auto d = env::get("ORV_PFX_DIR");
  if (!d || d->empty()) return std::nullopt;
  return d;
}

// An engine moved to the heap for a cache slot.
Result<FnxEnginePtr> boxed(Result<fnx::Engine> e) {
  if (!e) return fail(e.error());
  try {
    return FnxEnginePtr(new fnx::Engine(std::move(*e)));
  } catch (const std::bad_alloc&) {
    // When the heap allocation throws, the move has not happened yet, so the engine is still in e
    // and its buffers have to be released here.
    e->deinit();
    return fail(Err::OutOfMemory);
  }
}

}  // namespace

// The engine's buffers go through deinit, then the object itself is deleted; a cache slot or a
// request that drops its pointer needs no further cleanup.
void FnxEngineFree::operator()(fnx::Engine* e) const noexcept {
  if (!e) return;
  e->deinit();
  delete e;
}

// The engine calls the generation loop goes through, kept replaceable. prefill may be left empty,
// in which case the loop feeds the prompt through step one id at a time.
FnxSteps defaultFnxSteps() {
  FnxSteps s;
  s.init = [](const fnx::Model& m) { return boxed(fnx::Engine::init(m)); };
  s.clone = [](const fnx::Engine& src) { return boxed(src.clone()); };
  s.step = [](fnx::Engine& e, std::uint32_t tok, float* logits) { return e.stepInnerOpt(tok, logits); };
  s.prefill = [](fnx::Engine& e, std::span<const std::uint32_t> ids, float* logits,
                 const std::function<bool()>& keep_going) {
    return e.prefill(ids, logits, fnx::promptBlock(), keep_going);
  };
  return s;
}

// Counts four bytes per element over the filled slots. It locks fnx_mu, so the caller must not
// hold it. An engine that a running request has taken out of its slot is not counted.
std::size_t LoadedModel::fnxCacheBytes() const noexcept {
  std::lock_guard<std::mutex> lk(fnx_mu);
  std::size_t n = 0;
  for (const FnxEnginePtr& s : fnx_cache)
    if (s) n += 4 * s->elementCount();
  return n;
}

std::size_t familyCacheBytes(const LoadedModel& lm) noexcept {
  if (lm.fnx) return lm.fnxCacheBytes();
  if (lm.spk) return lm.spk->pfx.bytes();
  if (lm.nmt) return lm.nmtCacheBytes();
  return 0;
}

// Examples: 0 gives 2048, 1024 gives 1024, and 4096 is cut to 2048.
std::size_t flashNextCap(std::size_t max_context) {
  return max_context >= 1 && max_context < kCapMax ? max_context : kCapMax;
}

// Scans backwards, so the marker nearest the end decides: an open marker followed by plain text
// gives true, open then close gives false, and a prompt with no marker gives false.
bool FlashNextDecodeMask::thinkingFrom(std::span<const std::uint32_t> prompt) {
  for (auto it = prompt.rbegin(); it != prompt.rend(); ++it) {
    const std::uint32_t t = *it;
    if (t == 248045 || t == kAltEnd || t == kThinkOpen || t == kThinkClose) return t == kThinkOpen;
  }
  return false;
}

// Sets every id from kFirstSpecial up to minus infinity in place, apart from those the current
// phase allows: the closing think marker while thinking, and the two end ids once the answer has
// visible text.
void FlashNextDecodeMask::apply(std::span<float> logits) const {
  const std::size_t end = std::min<std::size_t>(logits.size(), fnx::kVocab);
  for (std::size_t id = kFirstSpecial; id < end; ++id) {
    if (thinking && id == kThinkClose) continue;
    if (!thinking && answer_tokens != 0 && (id == kEndOfText || id == kAltEnd)) continue;
    logits[id] = -std::numeric_limits<float>::infinity();
  }
}

Result<FamilyBuild> loadFlashNextModel(RealEngine&, std::string_view id, const gguf::ModelFile& mf, ErrMsg& e) {
  auto m = fnx::Model::fromFile(mf);
  if (!m) {
    if (m.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
    return fail(withText(e, m.error(), "load " + std::string(id) + ": " + std::string(errName(m.error()))));
  }
  FamilyBuild b;
  b.template_ = ChatTemplate::qwen38;
  b.vocab = fnx::kVocab;
  b.eos = FlashNextDecodeMask::kEndOfText;
  b.end_of_turn = {FlashNextDecodeMask::kEndOfText};
  b.stop_texts = {"<|im_end|>"};
  // The model gets its own heap allocation, so the address that bind hands out stays the same when
  // the FamilyBuild is moved.
  b.obj = std::make_unique<FlashNextFamily>(std::make_unique<fnx::Model>(std::move(*m)));
  return b;
}

Result<engine::runner::GenOutput> RealEngine::flashNextGenerateIds(LoadedModel& lm, std::span<const std::uint32_t> ids,
                                                                   const engine::sampler::Sampling& sp0,
                                                                   const engine::runner::TokenSink& sink,
                                                                   ErrMsg& e) noexcept {
  try {
    if (!lm.fnx) return fail(withText(e, Err::Failed, "flash-next forward failed"));
    const std::size_t n = ids.size();
    if (n == 0) return fail(withText(e, Err::Failed, "empty prompt"));
    const std::size_t cap = flashNextCap(opts.max_context);
    // Refusing n equal to the cap keeps the subtraction below from reaching zero: with a cap of
    // 2048, a prompt of 2047 ids leaves room for one token.
    if (n >= cap) {
      return fail(withText(e, Err::Failed,
                           "context_length_exceeded: prompt is " + std::to_string(n) +
                               " tokens, max-context for this model is " + std::to_string(cap) +
                               " (dense-QSA v1 cap)"));
    }
    // The sampling settings' limit (0 there already means the configured cap).
    const std::size_t budget = std::min(sp0.max_tokens, cap - n);
    auto guard = par::ActiveGuard::enter();

    // The longest cached state whose tokens are a strict prefix of the prompt, taken
    // out of its slot (the first slot wins ties).
    FnxEnginePtr eng = takeLongestPrefix(lm.fnx_mu, lm.fnx_cache, ids, [](const fnx::Engine& c) -> const auto& {
      return c.toks;
    });
    const std::optional<std::string> dir = sessionDir();
    if (!eng && dir) {
      // A failed restore is not an error: eng stays null and a fresh engine is made further down.
      if (auto restored = fnx::Engine::loadDisk(*lm.fnx, *dir, ids)) eng.reset(new fnx::Engine(std::move(*restored)));
    }
    // Memory floor: the cached states go; the engine this request holds stays.
    if (cfg.min_free_mb != 0) {
      std::optional<std::size_t> avail = hooks.available_mem_mb ? hooks.available_mem_mb() : std::nullopt;
      if (avail && *avail < cfg.min_free_mb) {
        dropAll(lm.fnx_mu, lm.fnx_cache);
      }
    }
    if (!eng) {
      auto fresh = fnx_steps.init(*lm.fnx);
      if (!fresh) return fail(Err::OutOfMemory);
      eng = std::move(*fresh);
    }
    std::vector<float> logits(fnx::kVocab, 0.0f);

    // The rest of the prompt, logits after its last position; a client that left stops
    // it before the next block.
    auto forwardFailed = [&]() { return fail(withText(e, Err::Failed, "flash-next forward failed")); };
    const auto keep_going = [&sink] { return sink.stillWanted(); };
    bool ran = true;
    if (fnx_steps.prefill) {
      // Only the ids past the engine's own tokens run: with 300 cached out of 420, the last 120.
      // The cache match is a strict prefix, so at least one id is left to produce logits.
      auto r = fnx_steps.prefill(*eng, ids.subspan(eng->toks.size()), logits.data(), keep_going);
      if (!r) return forwardFailed();
      ran = *r;
    } else {
      // Logits are requested for the last prompt id only; the earlier steps just advance the
      // state. Here the client is checked before each id.
      for (std::size_t i = eng->toks.size(); ran && i < n; ++i) {
        if (!keep_going()) {
          ran = false;
        } else if (!fnx_steps.step(*eng, ids[i], i + 1 == n ? logits.data() : nullptr)) {
          return forwardFailed();
        }
      }
    }
    // The client left midway: the result has no ids, and the half-run state is dropped with eng
    // instead of being cached.
    if (!ran) {
      engine::runner::GenOutput out;
      out.prompt_tokens = n;
      out.finish = "stop";
      return out;
    }

    // The state after the prompt, kept for later requests and saved for later runs.
    if (auto copy = fnx_steps.clone(*eng)) {
      // Must come before the store, which moves the copy away.
      if (dir) (*copy)->saveDiskAsync(*dir);
      storeOldestOut(lm.fnx_mu, lm.fnx_cache, lm.fnx_lru, lm.fnx_clock, std::move(*copy));
    }

    FlashNextDecodeMask mask;
    mask.thinking = FlashNextDecodeMask::thinkingFrom(ids);
    // The first id is sampled straight from the prompt's logits, before any step has run, so they
    // need masking here.
    mask.apply(logits);

    engine::sampler::Sampling sp = sp0;
    sp.max_tokens = budget;
    // The budget in sp.max_tokens already keeps the run within the cap, so more() has nothing to
    // add. The step writes into the same logits buffer the sampler reads.
    return sampleIds(lm, sp, ids, n, logits, sink, [] { return true; }, [&](std::uint32_t t) -> Status {
      // The answer may end only after a token with visible text; 248069 starts it over.
      if (!mask.thinking && mask.answer_tokens == 0 && t < FlashNextDecodeMask::kFirstSpecial && lm.tok) {
        const std::uint32_t one[1] = {t};
        // Used as a flag, not a count. After the thinking closes, a token of only newlines leaves
        // it 0 and the end ids stay masked; a token such as "Yes" sets it to 1.
        if (!trimAsciiWs(lm.tok->decode_bytes(one)).empty()) mask.answer_tokens = 1;
      }
      if (t == FlashNextDecodeMask::kThinkClose) mask.answer_tokens = 0;
      if (!fnx_steps.step(*eng, t, logits.data())) return fail(withText(e, Err::Failed, "flash-next forward failed"));
      if (t == FlashNextDecodeMask::kThinkClose) mask.thinking = false;
      // Each step overwrites the logits, so the mask is applied again, after both phase fields are
      // up to date for the next id.
      mask.apply(logits);
      return {};
    });
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
