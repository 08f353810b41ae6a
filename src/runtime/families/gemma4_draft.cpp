// Greedy Gemma4 decoding with a draft model. A smaller model of the same vocabulary
// proposes up to 6 tokens a round; the target checks them all in one batched pass and
// keeps the longest run its own sampler agrees with, plus its own token at the first
// disagreement. Every emitted token is the target sampler's choice from target logits, so
// the output is that of plain decoding; the draft only decides how many target positions
// one pass computes. The request watches its own speed and decodes plainly once
// speculation does not pay.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "engine/gemma4/fwd.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "env.h"
#include "par.h"
#include "runtime/families/gemma4_loop.h"
#include "runtime/runtime.h"

namespace runtime {

namespace g4 = engine::gemma4_dense;

namespace {

// Draft tokens per round.
constexpr std::size_t kMaxDraft = 6;
// The draft's catch-up goes through its batched prefill from this many tokens on.
constexpr std::size_t kDraftPrefillMin = 8;

}  // namespace

bool RealEngine::specDecodeEnabled() {
  const auto v = env::get("ORV_G4_SPEC");
  return !v || !(*v == "0" || env::asciiIeq(*v, "false"));
}

LoadedModel* RealEngine::specDraftFor(LoadedModel& lm, const engine::sampler::Sampling& sp) noexcept {
  if (!cfg.draft_model_id) return nullptr;
  if (!specDecodeEnabled()) return nullptr;
  if (!(sp.temperature <= 1e-6 || sp.top_k == 1)) return nullptr;
  if (!lm.g4 || !lm.g4->packs) return nullptr;
  if (!g4::batchPrefillEnabled()) return nullptr;
  if (g4::w4Mode() != g4::W4Mode::off) return nullptr;
  const std::string& id = *cfg.draft_model_id;
  if (id == lm.id) return nullptr;
  ErrMsg dropped;
  auto got = getOrLoad(id, dropped);
  if (!got) return nullptr;
  LoadedModel* d = *got;
  if (!d->g4 || d->g4->vocab != lm.g4->vocab) {
    d->release();
    return nullptr;
  }
  return d;
}

Result<engine::runner::GenOutput> RealEngine::gemma4SpecDecode(LoadedModel& lm, LoadedModel& dlm,
                                                               engine::sampler::CpuSampler& smp, g4::KvCache& cache,
                                                               g4::Fwd& fwd, std::span<const std::uint32_t> ids,
                                                               std::size_t budget, std::span<float> logits,
                                                               const engine::runner::TokenSink& sink,
                                                               ErrMsg& e) noexcept {
  (void)e;
  try {
    g4::Gemma4Model& tm = *lm.g4;
    g4::Gemma4Model& dm = *dlm.g4;
    const std::size_t n = ids.size(), vocab = tm.vocab;
    auto dcache = g4::KvCache::init(dm, n + budget + 14);
    if (!dcache) return fail(Err::OutOfMemory);
    auto dfwd = g4::Fwd::init(dm);
    if (!dfwd) return fail(Err::OutOfMemory);
    std::vector<float> dlogits(dm.vocab), vlog(kMaxDraft * vocab);
    std::vector<std::uint32_t> seq(ids.begin(), ids.end());
    std::array<std::uint32_t, kMaxDraft> dtoks{};

    engine::runner::GenOutput out;
    out.prompt_tokens = n;
    out.finish = "length";
    std::size_t gen = 0;
    std::uint64_t rounds = 0, drafted = 0, accepted_total = 0, spec_t0 = 0, bonus_ns = 0, bonus_n = 0;
    bool ended = false;  // a stop token or the sink ended the request

    while (gen < budget) {
      // 1. The draft catches up with everything emitted.
      const std::span<const std::uint32_t> rest = std::span<const std::uint32_t>(seq).subspan(dcache->len);
      if (!rest.empty()) {
        if (dm.packs && rest.size() >= kDraftPrefillMin && g4::batchPrefillEnabled()) {
          if (auto st = dfwd->prefill(*dcache, rest, dlogits); !st) return fail(Err::OutOfMemory);
        } else {
          for (std::size_t i = 0; i < rest.size(); ++i)
            dfwd->step(*dcache, rest[i], i + 1 == rest.size() ? std::span<float>(dlogits) : std::span<float>());
        }
      }
      if (rounds == 0) spec_t0 = par::monoNanos();
      const std::size_t S = std::min(budget - gen, kMaxDraft);
      // 4. Drafting; the last draft token is not fed to the draft.
      for (std::size_t i = 0; i < S; ++i) {
        dtoks[i] = static_cast<std::uint32_t>(engine::sampler::argmax(dlogits));
        if (i + 1 < S) dfwd->step(*dcache, dtoks[i], dlogits);
      }
      ++rounds;
      drafted += S;
      const std::size_t base = cache.len;
      const std::size_t seq_at_start = seq.size();
      // 6. Verification of every draft token in one target pass.
      if (S > 1) {
        if (auto st = fwd.prefillLogitsAll(cache, std::span<const std::uint32_t>(dtoks.data(), S), vlog.data()); !st)
          return fail(Err::OutOfMemory);
      } else {
        fwd.step(cache, dtoks[0], std::span<float>(vlog.data(), vocab));
      }
      // 7. Acceptance.
      std::size_t accepted = 0;
      bool mismatch = false;
      std::uint32_t nx = 0;
      for (std::size_t i = 0;; ++i) {
        std::span<float> cur = i == 0 ? logits : std::span<float>(vlog.data() + (i - 1) * vocab, vocab);
        auto got = smp.next(cur);
        if (!got) return fail(got.error());
        nx = *got;
        if (smp.isStop(nx)) {
          gen += i;
          out.finish = "stop";
          ended = true;
          break;
        }
        out.ids.push_back(nx);
        if (sink.emit && !sink.emit(sink.ctx, nx)) {
          gen += i + 1;
          out.finish = "stop";
          ended = true;
          break;
        }
        if (auto st = smp.record(nx); !st) return fail(st.error());
        seq.push_back(nx);
        if (nx != dtoks[i]) {
          accepted = i;
          gen += i + 1;
          mismatch = true;
          break;
        }
        if (gen + i + 1 == budget) {
          accepted = i + 1;
          gen = budget;
          break;
        }
        if (i + 1 == S) {
          accepted = S;
          gen += S;
          break;
        }
      }
      if (ended) break;
      // 8. Roll back the rows of rejected draft tokens.
      accepted_total += accepted;
      cache.len = base + accepted;
      dcache->len = std::min(dcache->len, seq_at_start + accepted);
      if (gen >= budget) break;
      // 10. The next target logits.
      if (!mismatch) {
        std::copy_n(vlog.data() + (S - 1) * vocab, vocab, logits.data());
      } else {
        const std::uint64_t t0 = par::monoNanos();
        fwd.step(cache, nx, logits);
        bonus_ns += par::monoNanos() - t0;
        ++bonus_n;
      }
      // 11. Give up when speculation does not pay.
      if (rounds >= 2 && accepted_total == 0) break;
      if (rounds >= 4 && bonus_n >= 2 && par::monoNanos() - spec_t0 > (bonus_ns / bonus_n) * gen) break;
    }

    // The plain loop for the rest, without the draft.
    if (!ended && out.finish == "length") {
      auto st = gemma4PlainLoop(smp, logits, sink, budget, gen, out,
                                [&](std::uint32_t id) { fwd.step(cache, id, logits); });
      if (!st) return fail(st.error());
    }

    tm.spec_rounds.fetch_add(rounds, std::memory_order_relaxed);
    tm.spec_drafted.fetch_add(drafted, std::memory_order_relaxed);
    tm.spec_accepted.fetch_add(accepted_total, std::memory_order_relaxed);
    const double mean = rounds == 0 ? 0.0 : static_cast<double>(accepted_total) / static_cast<double>(rounds);
    const std::uint64_t pct = drafted == 0 ? 0 : accepted_total * 100 / drafted;
    stderrPrintf(
                 "[G4-SPEC] %s+%s: %zu tokens in %llu rounds \xE2\x80\x94 drafted %llu, accepted %llu (mean %.2f/round, "
                 "%llu%% of draft)\n",
                 lm.id.c_str(), dlm.id.c_str(), gen, static_cast<unsigned long long>(rounds),
                 static_cast<unsigned long long>(drafted), static_cast<unsigned long long>(accepted_total), mean,
                 static_cast<unsigned long long>(pct));
    out.gen_tokens = gen;
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
