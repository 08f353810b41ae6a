// Choice scoring and last-token logits: one forward pass over a prompt, no generation.
// The logits of the last prompt position are read at a few token ids: the letters of
// lettered choices, or label ids the caller names. The prompt runs with the prefix reuse
// of its family (the hybrid runner's prefix snapshots and idle states, or the spark
// prompt cache), so repeated questions that share their head skip it. The run holds a
// place in the engine's gate of embedding, rerank and scoring work, so that only
// max-inflight of them compute at once.
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/runner/runner.h"
#include "engine/spark/engine.h"
#include "par.h"
#include "runtime/prompts/chat_template.h"
#include "runtime/runtime.h"

namespace runtime {

namespace {

constexpr std::size_t kDefaultScoreContext = 8192;

struct StateLease {
  engine::runner::HybridModel& m;
  engine::runner::HybridState st;
  ~StateLease() { m.releaseState(std::move(st)); }
};

struct SnapRef {
  engine::runner::HybridSnapshot* s = nullptr;
  ~SnapRef() {
    if (s) s->release();
  }
};

// The logits of the last of n ids on a hybrid model, reusing and refreshing its prefix
// snapshots when the prefix cache is on. OutOfMemory, ContextLengthExceeded.
Result<std::vector<float>> hybridLastLogits(engine::runner::HybridModel& m, std::span<const std::uint32_t> ids,
                                            const GenerateOpts& opts) {
  using engine::runner::HybridSnapshot;
  const std::size_t n = ids.size();
  std::vector<float> logits;
  std::vector<float> x;
  try {
    logits.assign(m.vocab, 0.0f);
    x.assign(m.dim, 0.0f);  // the input row of the one-id-at-a-time path, made up front
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  auto active = par::ActiveGuard::enter();
  auto acquired = m.acquireState(n + 1, opts.kv_kind);
  if (!acquired) return fail(acquired.error());
  StateLease lease{m, std::move(*acquired)};

  std::size_t s = 0;
  std::optional<std::size_t> snap_at;
  if (opts.prefix_cache) {
    engine::runner::PrefixPlan plan;
    {
      std::lock_guard<std::mutex> lk(m.pfx_mu);
      plan = m.pfx.plan(ids, opts.kv_kind);
    }
    SnapRef reuse{plan.reuse};
    if (plan.snap_at &&
        m.snapshotBytes(opts.kv_kind, *plan.snap_at) + 4 * (m.layers + n) <= engine::runner::pfxMaxBytes()) {
      snap_at = plan.snap_at;
    }
    if (reuse.s && reuse.s->n < n) {
      lease.st.restoreFrom(*reuse.s);
      s = reuse.s->n;
    }
  }

  SnapRef fresh;
  if (opts.batch_prefill && n - s > 1) {
    if (snap_at && s < *snap_at && *snap_at < n) {
      m.prefillHybridBatch(ids, s, *snap_at, lease.st, logits.data());
      auto c = HybridSnapshot::capture(lease.st, *snap_at);
      if (!c) return fail(Err::OutOfMemory);
      fresh.s = *c;
      m.prefillHybridBatch(ids, *snap_at, n, lease.st, logits.data());
    } else {
      m.prefillHybridBatch(ids, s, n, lease.st, logits.data());
    }
  } else {
    for (std::size_t pos = s; pos < n; ++pos) {
      m.embedRow(ids[pos], x.data());
      m.forwardHybrid(x.data(), pos, lease.st, logits.data());
      if (snap_at && pos + 1 == *snap_at) {
        auto c = HybridSnapshot::capture(lease.st, *snap_at);
        if (!c) return fail(Err::OutOfMemory);
        fresh.s = *c;
      }
    }
  }
  if (fresh.s && opts.prefix_cache) {
    std::lock_guard<std::mutex> lk(m.pfx_mu);
    if (auto st = m.pfx.store(ids, std::exchange(fresh.s, nullptr)); !st) return fail(Err::OutOfMemory);
  }
  return logits;
}

// The logits after the last of the ids on a spark model: a sequence of n + 1 positions,
// the prompt cache's longest stored head restored when the prefix cache is on, the rest
// prefilled, and the prompt offered to the cache.
Result<std::vector<float>> sparkLastLogits(engine::spark::Model& m, std::span<const std::uint32_t> ids,
                                           const GenerateOpts& opts, ErrMsg& e) {
  auto active = par::ActiveGuard::enter();
  auto made = engine::spark::Engine::initCtx(m, ids.size() + 1);
  if (!made) return fail(Err::OutOfMemory);
  engine::spark::Engine& eng = *made;  // freed with `made`
  std::vector<float> logits;
  try {
    logits.assign(engine::spark::kVocab, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  const std::size_t r = opts.prefix_cache ? m.pfx.reuse(ids, eng) : 0;
  if (!eng.prefill(ids.subspan(r), logits.data())) return fail(withText(e, Err::Failed, "spark forward failed"));
  if (opts.prefix_cache) m.pfx.store(ids, eng);
  return logits;
}

// Scoring runs on hybrid-runner and spark models only. Any other model is the request's
// choice to change, so it is refused as such, before its prompt is tokenized.
bool scorable(const LoadedModel& lm) { return lm.spk != nullptr || lm.model != nullptr; }
Err notScorable(const LoadedModel& lm, ErrMsg& e) {
  return invalidRequest(e, "scoring is not supported for model '" + lm.id +
                               "' in this release (supported families: qwen3.5, spark)");
}

}  // namespace

std::vector<float> RealEngine::restrictedSoftmax(std::span<const float> logits, std::span<const std::uint32_t> ids) {
  float m = std::numeric_limits<float>::lowest();
  for (std::uint32_t id : ids) {
    if (logits[id] > m) m = logits[id];  // a NaN never compares greater
  }
  std::vector<float> out(ids.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const double v = std::exp(static_cast<double>(logits[ids[i]] - m));
    out[i] = static_cast<float>(v);
    sum += v;
  }
  for (float& v : out) v = static_cast<float>(static_cast<double>(v) / sum);
  return out;
}

Result<std::vector<float>> RealEngine::prefillLastLogits(LoadedModel& lm, std::span<const std::uint32_t> ids,
                                                         ErrMsg& e) noexcept {
  try {
    const std::size_t n = ids.size();
    if (n == 0) return fail(withText(e, Err::Failed, "empty prompt"));
    const std::size_t limit = opts.max_context != 0 ? opts.max_context : kDefaultScoreContext;
    if (n >= limit) {
      return fail(withText(e, Err::Failed,
                           "context_length_exceeded: prompt is " + std::to_string(n) +
                               " tokens, which meets or exceeds max-context " + std::to_string(limit)));
    }
    if (auto st = embedAdmit(e); !st) return fail(st.error());
    EmbedHold place{*this};
    if (lm.spk != nullptr) return sparkLastLogits(*lm.spk, ids, opts, e);
    if (lm.model != nullptr) {
      auto logits = hybridLastLogits(*lm.model, ids, opts);
      if (!logits && logits.error() != Err::OutOfMemory) {
        return fail(withText(e, Err::Failed, "context_length_exceeded: prompt is " + std::to_string(n) + " tokens"));
      }
      return logits;
    }
    return fail(notScorable(lm, e));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<float>> RealEngine::scoreChoices(Arena& arena, std::string_view id, std::string_view query,
                                                    std::span<const std::string_view> choices,
                                                    std::string_view instruction, std::size_t& tokens,
                                                    ErrMsg& e) noexcept {
  if (choices.size() < 2 || choices.size() > 26) {
    return fail(invalidRequest(e, "'choices' must contain between 2 and 26 entries"));
  }
  auto got = getOrLoad(id, e);
  if (!got) return fail(got.error());
  ModelHold ref{*got};
  LoadedModel& lm = **got;
  try {
    if (!scorable(lm)) return fail(notScorable(lm, e));
    std::vector<std::uint32_t> labels;
    std::string text = "Question:\n";
    text.append(instruction).append("\n\nAllowed labels:\n");
    for (std::size_t i = 0; i < choices.size(); ++i) {
      const char letter = static_cast<char>('A' + i);
      auto enc = lm.tok->encode(std::string_view(&letter, 1));
      if (!enc) return fail(Err::OutOfMemory);
      if (enc->size() != 1) {
        return fail(invalidRequest(e, std::string("label '") + letter + "' does not map to a single token in model '" +
                                          lm.id + "': score with 'label_token_ids' instead"));
      }
      labels.push_back((*enc)[0]);
      text.push_back(letter);
      text.append(" = ").append(choices[i]).append("\n");
    }
    text.append("\nReturn only the label.\n\n").append(query);

    const Msg user{"user", text};
    auto ids = renderChatTemplate(lm.template_, arena, *lm.tok, std::span<const Msg>(&user, 1), false);
    if (!ids) {
      if (ids.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      return fail(invalidRequest(e, "'query' is not valid UTF-8"));
    }
    auto logits = prefillLastLogits(lm, *ids, e);
    if (!logits) return fail(logits.error());
    tokens = ids->size();
    return restrictedSoftmax(*logits, labels);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<float>> RealEngine::scoreLabelIds(Arena& arena, std::string_view id, std::string_view query,
                                                     std::span<const std::uint64_t> label_ids, bool apply_softmax,
                                                     std::size_t& tokens, ErrMsg& e) noexcept {
  if (label_ids.empty() || label_ids.size() > 1024) {
    return fail(invalidRequest(e, "'label_token_ids' must contain between 1 and 1024 entries"));
  }
  auto got = getOrLoad(id, e);
  if (!got) return fail(got.error());
  ModelHold ref{*got};
  LoadedModel& lm = **got;
  try {
    if (!scorable(lm)) return fail(notScorable(lm, e));
    std::vector<std::uint32_t> labels;
    labels.reserve(label_ids.size());
    for (std::uint64_t l : label_ids) {
      if (l >= lm.vocab) {
        return fail(invalidRequest(e, "label token id " + std::to_string(l) + " is out of range for model '" + lm.id +
                                          "' (vocab " + std::to_string(lm.vocab) + ")"));
      }
      labels.push_back(static_cast<std::uint32_t>(l));
    }
    // The logits come from the query's last position: a query of no tokens has none.
    if (query.empty()) return fail(invalidRequest(e, "'query' must not be empty when scoring 'label_token_ids'"));
    auto ids = lm.tok->encode(query);
    if (!ids) {
      if (ids.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      return fail(invalidRequest(e, "'query' is not valid UTF-8"));
    }
    auto logits = prefillLastLogits(lm, *ids, e);
    if (!logits) return fail(logits.error());
    tokens = ids->size();
    if (apply_softmax) return restrictedSoftmax(*logits, labels);
    std::vector<float> out;
    out.reserve(labels.size());
    for (std::uint32_t l : labels) out.push_back((*logits)[l]);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
