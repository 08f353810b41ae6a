/*
 * Measures one flash-next model from load to generation and prints the result as a single JSON
 * line on stdout. The model is loaded through the registry, then an engine set up directly over
 * its weights runs the timed prefill and a greedy decode, all sharing one logits buffer. After
 * that engine is gone, the serving engine's own generate call gives the uncached and cached times
 * to the first token. Token rates are finally turned into weight bytes and operations per second
 * from the tensor sizes in the file.
 */
#include "flash_next_run.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <filesystem>
#include <vector>

#include "engine/flash_next/block.h"
#include "engine/flash_next/engine.h"
#include "engine/flash_next/model.h"
#include "engine/quant.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "kernels.h"
#include "par.h"
#include "registry_load.h"
#include "runtime/runtime.h"
#include "stream_core.h"

namespace orvbench {

namespace fnx = engine::flash_next;

// A file that does not open, lacks the architecture key or holds a non-string there gives false,
// not an error.
bool isFlashNext(const std::string& path) {
  auto f = gguf::ModelFile::open(path);
  if (!f) return false;
  const gguf::MetadataValue* v = (*f)->gguf().metadata("general.architecture");
  const auto a = v ? v->as_str() : std::nullopt;
  return a && *a == "roza4zuv";
}

namespace {

// Bytes one step reads: every tensor but the embedding table and the per-layer
// embedding table (a few rows per token), of an expert stack the picked experts' share.
std::uint64_t stepWeightBytes(const gguf::ModelFile& f, bool head) {
  // The head counts for decoding, where each step needs logits; without it the sum fits prompt
  // tokens, since a prefill fills just one row of logits.
  if (head) return pickedWeightBytes(f, {"token_embd.weight", "per_layer_token_embd.weight"}, fnx::kExperts, fnx::kExpertsUsed);
  return pickedWeightBytes(f, {"token_embd.weight", "per_layer_token_embd.weight", "output.weight"}, fnx::kExperts,
                           fnx::kExpertsUsed);
}

// Multiply-adds one token's products make (a weight value once each), the same share
// of the expert stacks.
double stepParams(const gguf::ModelFile& f) {
  double total = 0;
  for (const auto& [name, t] : f.gguf().tensors()) {
    if (name == "token_embd.weight" || name == "per_layer_token_embd.weight" || name == "output.weight") continue;
    double n = static_cast<double>(t.element_count());
    // More than two dimensions marks an expert stack. If 2 of 8 experts were used, a stack of 800
    // values would count as 200.
    if (t.dims.size() > 2) n = n / fnx::kExperts * fnx::kExpertsUsed;
    total += n;
  }
  return total;
}

}  // namespace

// Returns 1 when loading, the prompt or engine setup fails; a failure inside the timed steps
// aborts instead.
int runFlashNext(const RunOpts& o) {
  // The tool measures speed, not serving: the host's RAM check is passed through its seam.
  auto loaded = loadThroughRegistry(o.path, [](runtime::RealEngine& eng) {
    eng.hooks.total_ram_bytes = [] { return std::optional<std::uint64_t>(128ull << 30); };
  });
  if (!loaded) return 1;
  runtime::RealEngine& eng = *loaded->eng;
  runtime::LoadedModel& lm = *loaded->lm;
  const fnx::Model& model = *lm.fnx;
  const std::vector<std::uint32_t> ids = benchPrompt(o, lm, [&] { return syntheticIds(o.n, fnx::kVocab); });
  if (ids.empty()) return 1;
  const std::size_t n = ids.size();
  std::vector<float> logits(fnx::kVocab);
  std::vector<std::uint32_t> out;
  // Ids from kCtxPad up are masked in place so that argmax cannot pick them. The hash is taken
  // right after each fill, so it covers the unmasked values.
  auto pick = [&] {
    for (std::size_t t = fnx::kCtxPad; t < fnx::kVocab; ++t) logits[t] = -INFINITY;
    return static_cast<std::uint32_t>(engine::sampler::argmax(logits));
  };

  double prefill_s = 0, decode_s = 0, ttft_s = 0;
  std::uint64_t hash = kFnvSeed;
  {
    auto guard = par::ActiveGuard::enter();
    auto en = fnx::Engine::init(model);
    if (!en) return 1;
    // One token first so the file's pages are in memory before the clock runs.
    {
      // A separate engine takes the warm-up token, so st starts the timed prefill without it in
      // its state.
      auto warm = fnx::Engine::init(model);
      if (!warm || !warm->stepLogits(ids[0], logits)) {
        std::fprintf(stderr, "step failed\n");
        return 1;
      }
      warm->deinit();
    }
    fnx::Engine& st = *en;
    Timing t = timedGenerate(
        o.m_gen, out,
        [&] {
          if (auto ran = st.prefill(ids, logits.data(), fnx::promptBlock()); !ran || !*ran) std::abort();
          hash = fnv(hash, logits);
        },
        [&](std::size_t) {
          // Feeds back the last picked token, so out must already hold the one chosen after the
          // prefill.
          if (!st.stepLogits(out.back(), logits)) std::abort();
          hash = fnv(hash, logits);
        },
        pick);
    prefill_s = secs(t.t0, t.t_prefill);
    decode_s = secs(t.t_first, t.t_end);
    ttft_s = secs(t.t0, t.t_first);
    st.deinit();
  }

  // One token is enough here, as only the time to the first one is wanted.
  engine::sampler::Sampling sp;
  sp.max_tokens = 1;
  const auto [ttft_cold, ttft_cached] =
      ttftColdCached(ids, [&](const std::vector<std::uint32_t>& prompt, const engine::runner::TokenSink& sink) {
        runtime::ErrMsg le;
        return eng.flashNextGenerateIds(lm, prompt, sp, sink, le).has_value();
      });

  // The first token belongs to the prefill, so the decode span covers m_gen - 1 steps: 33 tokens
  // with 2 s of decoding give 16 per second. A single token leaves no span to divide by.
  const double decode_tps = o.m_gen > 1 ? static_cast<double>(o.m_gen - 1) / decode_s : 0.0;
  const std::uint64_t wbytes = stepWeightBytes(*lm.mf, true);
  const std::uint64_t pbytes = stepWeightBytes(*lm.mf, false);
  const double prefill_tps = static_cast<double>(n) / prefill_s;
  const double decode_gbs = decode_tps * static_cast<double>(wbytes) / 1e9;
  const double prefill_gbs = prefill_tps * static_cast<double>(pbytes) / 1e9;
  // Multiply-adds of one prompt token (a weight's values once each), as int8 operations.
  const double prefill_gops = prefill_tps * stepParams(*lm.mf) * 2.0 / 1e9;

  // The path goes straight into the string, so its length never counts against the fixed buffer
  // used for the numbers.
  std::string line = "{\"model\":" + jsonStr(o.path) + ",\"arch\":\"roza4zuv\"";
  char buf[768];
  std::snprintf(buf, sizeof buf,
                ",\"prompt_tokens\":%zu,\"gen_tokens\":%zu,\"threads\":%zu,\"kernel_tier\":%d,\"load_s\":%.3f,"
                "\"prefill_s\":%.4f,\"prefill_tps\":%.3f,\"prefill_weight_gbs\":%.3f,\"prefill_gops\":%.2f,"
                "\"ttft_ms\":%.2f,\"decode_s\":%.4f,\"decode_tps\":%.3f,\"weight_bytes\":%llu,"
                "\"decode_weight_gbs\":%.3f,\"ttft_uncached_ms\":%.2f,\"ttft_cached_ms\":%.2f,\"peak_rss_mb\":%.1f",
                n, o.m_gen, par::num_threads(), kernels::nativeTier(), loaded->load_s, prefill_s, prefill_tps,
                prefill_gbs, prefill_gops, ttft_s * 1e3, decode_s, decode_tps,
                static_cast<unsigned long long>(wbytes), decode_gbs, ttft_cold, ttft_cached, peakRssMb());
  line += buf;
  if (o.stream) {
    line += streamJson(decode_gbs);
    line += gemmJson(prefill_gops);
  }
  if (o.print_ids) {
    line += idsJson(out);
    // The hash runs over the prefill's logits and then each decode step's in order, so two runs
    // can be compared beyond their picked ids.
    std::snprintf(buf, sizeof buf, ",\"logits_fnv\":\"%016llx\"", static_cast<unsigned long long>(hash));
    line += buf;
  }
  line += "}";
  std::printf("%s\n", line.c_str());
  // Released after the last use of lm, since the byte and operation counts above still read its
  // file.
  lm.release();
  return 0;
}

}  // namespace orvbench
