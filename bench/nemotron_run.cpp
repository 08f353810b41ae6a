/*
 * Times one greedy generation run directly on an nmt::Engine, then two single-token requests sent
 * through the runtime's generation loop on the same loaded model. The direct run sits in its own
 * scope, so its engine and pool guard are gone before those requests start. Its timings, the
 * per-layer times and the weight traffic derived from them go out as one JSON line; a failure in
 * loading, the prompt or the direct run returns 1 before that line is printed.
 */
#include "nemotron_run.h"

#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "engine/nemotron/block.h"
#include "engine/nemotron/engine.h"
#include "engine/quant.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "kernels.h"
#include "par.h"
#include "registry_load.h"
#include "runtime/runtime.h"
#include "stream_core.h"

namespace orvbench {

namespace nmt = engine::nemotron;

// Reads only the metadata. A file that cannot be opened, or has no such string, counts as not
// Nemotron, so the caller goes on to its other model kinds.
bool isNemotron(const std::string& path) {
  auto f = gguf::ModelFile::open(path);
  if (!f) return false;
  const gguf::MetadataValue* v = (*f)->gguf().metadata("general.architecture");
  const auto a = v ? v->as_str() : std::nullopt;
  return a && (*a == "nemotron_h" || *a == "nemotron_h_moe");
}

namespace {

// Bytes of the weights one decode step reads from the file: every tensor but the
// embedding (one row per token); of an expert stack only the chosen experts' share.
std::uint64_t stepWeightBytes(const gguf::ModelFile& f, const nmt::Dims& d) {
  return pickedWeightBytes(f, {"token_embd.weight"}, d.n_experts, d.top_k);
}

}  // namespace

int runNemotron(const NemotronOpts& o) {
  auto loaded = loadThroughRegistry(o.path);
  if (!loaded) return 1;
  runtime::RealEngine& eng = *loaded->eng;
  runtime::LoadedModel& lm = *loaded->lm;
  const nmt::Model& model = *lm.nmt;
  const std::vector<std::uint32_t> ids = benchPrompt(o, lm, [&] {
    std::vector<std::uint32_t> v;
    // Ids stay within 18..vocab-1, which needs a vocab above 18 (the modulus is zero at 18). With
    // a vocab over 8950 the first two are 1031 and 8950.
    for (std::size_t i = 0; i < o.n; ++i)
      v.push_back(static_cast<std::uint32_t>(18 + (i * 7919 + 1013) % (model.d.vocab - 18)));
    return v;
  });
  if (ids.empty()) return 1;
  const std::size_t n = ids.size();
  std::vector<float> logits(model.d.vocab);
  std::vector<std::uint32_t> out;
  // Overwrites the end tokens' logits in place, so decoding cannot stop early; anything that needs
  // the raw logits must read them before this call.
  auto pick = [&] {
    if (lm.eos >= 0 && static_cast<std::uint64_t>(lm.eos) < logits.size()) logits[lm.eos] = -INFINITY;
    for (std::uint32_t t : lm.end_of_turn) logits[t] = -INFINITY;
    return static_cast<std::uint32_t>(engine::sampler::argmax(logits));
  };

  nmt::Engine::LayerTimes lt;
  double prefill_s = 0, decode_s = 0, ttft_s = 0;
  std::uint64_t hash = kFnvSeed;
  {
    auto guard = par::ActiveGuard::enter();
    auto en = nmt::Engine::init(model);
    if (!en) return 1;
    nmt::Engine& st = **en;
    // The prompt in blocks as the server runs it (ORV_NMT_BLOCK; the same logits bits).
    std::vector<nmt::Engine::PromptPos> pos;
    for (std::size_t i = 0; i < n; ++i) pos.push_back({ids[i], nullptr});
    const auto t0 = Clock::now();
    if (auto ran = st.prefill(pos, logits.data(), nmt::promptBlock()); !ran || !*ran) return 1;
    const auto t_prefill = Clock::now();
    auto t_first = t_prefill;
    // Hashed before pick() alters the logits. The hashing falls inside the first-token and decode
    // times, so print_ids adds its cost to both.
    if (o.print_ids) hash = fnv(hash, logits);
    if (o.m_gen > 0) {
      out.push_back(pick());
      t_first = Clock::now();
    }
    // Attached only after the prefill, so the layer averages cover decode steps alone.
    st.layer_times = &lt;
    // The first token came from the prefill's logits, so 128 tokens take 127 steps, and the last
    // token is never fed back.
    for (std::size_t k = 1; k < o.m_gen; ++k) {
      if (!st.stepLogits(out.back(), logits.data())) return 1;
      if (o.print_ids) hash = fnv(hash, logits);
      out.push_back(pick());
    }
    st.layer_times = nullptr;
    const auto t_end = Clock::now();
    prefill_s = secs(t0, t_prefill);
    decode_s = secs(t_first, t_end);
    ttft_s = secs(t0, t_first);
  }

  // Time to the first token through the generation loop: the prompt alone (nothing
  // cached), then the prompt and two more ids (the first prompt's state reused).
  engine::sampler::Sampling sp;
  sp.max_tokens = 1;
  // The loop picks its own token, so a bias of -100 does here what pick() does with -INFINITY.
  if (lm.eos >= 0) sp.logit_bias.push_back({-100.0, static_cast<std::uint32_t>(lm.eos)});
  for (std::uint32_t t : lm.end_of_turn) sp.logit_bias.push_back({-100.0, t});
  const auto [ttft_cold, ttft_cached] =
      ttftColdCached(ids, [&](const std::vector<std::uint32_t>& prompt, const engine::runner::TokenSink& sink) {
        runtime::ErrMsg le;
        return eng.nemotronGenerateIds(lm, prompt, sp, sink, le).has_value();
      });

  // Counts steps, not tokens; below two tokens no step ran and the rate is reported as 0.
  const double decode_tps = o.m_gen > 1 ? static_cast<double>(o.m_gen - 1) / decode_s : 0.0;
  const std::uint64_t wbytes = stepWeightBytes(*lm.mf, model.d);
  rusage ru{};
  // Taken before streamJson, so the peak leaves out whatever that measurement allocates.
  getrusage(RUSAGE_SELF, &ru);
  const int tier = kernels::nativeTier();
  // Mean milliseconds per timed layer: 6,000,000 ns over 3 calls gives 2.0. A kind that never ran
  // gives 0 instead of dividing by zero.
  auto per = [&](std::size_t k) { return lt.count[k] ? static_cast<double>(lt.ns[k]) / static_cast<double>(lt.count[k]) / 1e6 : 0.0; };

  std::string line = "{\"model\":" + jsonStr(o.path) + ",\"arch\":" + jsonStr(model.d.arch);
  char buf[768];
  std::snprintf(buf, sizeof buf,
                ",\"prompt_tokens\":%zu,\"gen_tokens\":%zu,\"threads\":%zu,\"kernel_tier\":%d,\"load_s\":%.3f,"
                "\"prefill_s\":%.4f,\"prefill_tps\":%.2f,\"ttft_ms\":%.2f,\"decode_s\":%.4f,\"decode_tps\":%.3f,"
                "\"weight_bytes\":%llu,\"decode_weight_gbs\":%.3f,\"mamba_layer_ms\":%.4f,\"attn_layer_ms\":%.4f,"
                "\"ffn_layer_ms\":%.4f,\"ttft_uncached_ms\":%.2f,\"ttft_cached_ms\":%.2f,\"peak_rss_mb\":%.1f",
                n, o.m_gen, par::num_threads(), tier, loaded->load_s, prefill_s,
                static_cast<double>(n) / prefill_s, ttft_s * 1e3, decode_s, decode_tps,
                static_cast<unsigned long long>(wbytes), decode_tps * static_cast<double>(wbytes) / 1e9, per(0), per(1),
                per(2), ttft_cold, ttft_cached, static_cast<double>(ru.ru_maxrss) / 1024.0);
  line += buf;
  if (o.stream) line += streamJson(decode_tps * static_cast<double>(wbytes) / 1e9);
  if (o.print_ids) {
    line += ",\"ids\":[";
    for (std::size_t i = 0; i < out.size(); ++i) line += (i ? "," : "") + std::to_string(out[i]);
    line += "]";
    std::snprintf(buf, sizeof buf, ",\"logits_fnv\":\"%016llx\"", static_cast<unsigned long long>(hash));
    line += buf;
  }
  line += "}";
  std::printf("%s\n", line.c_str());
  // model refers into lm, so the release waits until the last figure has been read.
  lm.release();
  return 0;
}

}  // namespace orvbench
