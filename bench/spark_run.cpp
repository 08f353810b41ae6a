/*
 * Measures one model from loading to the last token and prints the result as a single JSON line.
 * runSpark loads and packs the model, turns the prompt into ids, then hands timedGenerate a
 * prefill, a step and a pick callback that share one logits buffer. The helpers in the unnamed
 * namespace work out, from the model's sizes and packs, how many weight bytes a decode step reads
 * and how many int8 operations a prompt token costs; together with the measured times these give
 * the throughput figures. isSpark tells from the metadata whether a file belongs here.
 */
#include "spark_run.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/gemma4/gemma4_pack.h"
#include "engine/quant.h"
#include "engine/sampler.h"
#include "engine/spark/engine.h"
#include "kernels.h"
#include "par.h"
#include "support/spark_gen.h"
#include "tokenizer/mod.h"

namespace orvbench {

namespace {

namespace spk = engine::spark;

// A null tensor counts as 0 bytes, so callers need no test of their own; a tensor without
// dimensions is taken as rows of one element.
std::uint64_t rawBytes(const gguf::TensorEntry* t) {
  return t ? engine::quant::rowBytes(t->ty, t->dims.empty() ? 1 : t->dims[0]) * t->rows() : 0;
}

// Weight bytes one decode step reads, by the route each product takes: the interleaved
// copy, else the int8 pack, else the file's rows (the head gate always from the file).
std::uint64_t decodeBytes(const spk::Model& m) {
  // Two things are tested on il: the pointer is null when the model has no packs at all, and the
  // optional is empty when this product has no interleaved copy. force_int8_decode passes over the
  // copy even where it exists. The order has to follow the route decoding takes, or
  // decode_weight_gbs comes out wrong.
  auto route = [&](const std::optional<spk::IlPack>* il, const kernels::PackedWeight* pack,
                   const gguf::TensorEntry* raw) -> std::uint64_t {
    if (il && *il && !m.force_int8_decode) return (*il)->bytes();
    if (pack) return engine::gemma4_pack::pwBytes(*pack);
    return rawBytes(raw);
  };
  const spk::Packs* p = m.packs.get();
  std::uint64_t total = route(p ? &p->lm_il : nullptr, p ? &p->lm : nullptr, m.embd);
  for (std::size_t l = 0; l < m.d.layers; ++l) {
    const spk::LayerTensors& t = m.lt[l];
    const spk::LayerPacks* lp = p ? &p->layer[l] : nullptr;
    total += rawBytes(t.attn_gate);
    total += route(lp ? &lp->qkv_il : nullptr, lp ? &lp->qkv : nullptr, t.attn_qkv);
    total += route(lp ? &lp->o_il : nullptr, lp ? &lp->o : nullptr, t.attn_output);
    total += route(lp ? &lp->gate_il : nullptr, lp ? &lp->gate : nullptr, t.ffn_gate);
    total += route(lp ? &lp->up_il : nullptr, lp ? &lp->up : nullptr, t.ffn_up);
    total += route(lp ? &lp->down_il : nullptr, lp ? &lp->down : nullptr, t.ffn_down);
  }
  return total;
}

// Int8 operations of the prefill per prompt token (two per multiply-add of the packed
// products; the head gate and the output head of the last token left out).
double prefillOpsPerToken(const spk::Dims& d) {
  // With dim 1000, qkv_w 3000, q_w 1000 and ffn 4000 this is 3M + 1M + 12M = 16M multiply-adds, so
  // 32M operations per layer.
  const double per_layer = static_cast<double>(d.qkv_w * d.dim + d.dim * d.q_w + 3 * d.ffn * d.dim);
  return 2.0 * per_layer * static_cast<double>(d.layers);
}

bool anyIl(const spk::Model& m) { return m.packs && m.packs->layer.size() > 0 && m.packs->layer[0].qkv_il; }

}  // namespace

bool isSpark(const std::string& path) {
  auto f = gguf::ModelFile::open(path);
  if (!f) return false;
  const gguf::MetadataValue* a = (*f)->gguf().metadata("general.architecture");
  return a && a->as_str() == std::optional<std::string_view>("spark2_5");
}

int runSpark(const SparkOpts& o) {
  // Replaces a value the user has set, and comes before the model is opened and packed.
  if (!o.packs) setenv("ORV_SPARK_PACKS", "0", 1);
  const auto t_load0 = Clock::now();
  auto lm = testsupport::openSpark(o.path);
  if (!lm) {
    std::fprintf(stderr, "cannot load %s: %s\n", o.path.c_str(), std::string(errName(lm.error())).c_str());
    return 1;
  }
  spk::Model& model = *lm->model;
  const auto t_load1 = Clock::now();
  // Not fatal: the run goes on, and native_packs in the JSON tells whether the model has packs.
  if (auto st = model.buildPacks(); !st) std::fprintf(stderr, "packs unavailable: %s\n", std::string(errName(st.error())).c_str());
  const auto t_pack = Clock::now();

  const auto got_ids = promptIds(o, *lm->file, spk::kVocab);
  if (!got_ids) return 1;
  const std::vector<std::uint32_t>& ids = *got_ids;
  const std::size_t n = ids.size(), m_gen = o.m_gen;

  auto guard = par::ActiveGuard::enter();
  auto eng = spk::Engine::initCtx(model, n + m_gen);
  if (!eng) {
    std::fprintf(stderr, "cannot allocate the engine\n");
    return 1;
  }
  std::vector<float> logits(spk::kVocab);
  std::vector<std::uint32_t> out;
  bool ok = true;
  // Arg-max with the end of sequence masked, so every run generates m tokens.
  auto pick = [&] {
    // The mask overwrites the shared buffer, but the callbacks hash the logits right after filling
    // them, so the hash sees the unmasked values.
    logits[testsupport::SparkVocab::eos] = -INFINITY;
    return static_cast<std::uint32_t>(engine::sampler::argmax(logits));
  };
  std::uint64_t hash = kFnvSeed;
  const Timing tm = timedGenerate(
      m_gen, out,
      [&] {
        // After a failure ok stays false and later engine calls are short-circuited; the outcome
        // is checked once, after timing.
        ok = ok && eng->prefill(ids, logits.data()).has_value();
        if (o.print_ids) hash = fnv(hash, logits);
      },
      [&](std::size_t) {
        ok = ok && eng->stepLogits(out.back(), logits.data()).has_value();
        if (o.print_ids) hash = fnv(hash, logits);
      },
      pick);
  guard.exit();
  if (!ok) {
    std::fprintf(stderr, "forward failed\n");
    return 1;
  }

  const double prefill_s = secs(tm.t0, tm.t_prefill), decode_s = secs(tm.t_first, tm.t_end);
  // The prefill's logits already give the first token, so m_gen tokens take m_gen - 1 steps: 64
  // tokens with decode_s 3.15 give 63 / 3.15 = 20 per second.
  const double decode_tps = m_gen > 1 ? static_cast<double>(m_gen - 1) / decode_s : 0.0;
  const std::uint64_t wbytes = decodeBytes(model);
  const double weight_gbs = decode_tps * static_cast<double>(wbytes) / 1e9;
  const double prefill_gops = prefillOpsPerToken(model.d) * static_cast<double>(n) / prefill_s / 1e9;
  const int tier = kernels::nativeTier();

  std::string line = "{\"model\":" + jsonStr(o.path) + ",\"family\":\"spark\"";
  line += ",\"prompt_tokens\":" + std::to_string(n) + ",\"gen_tokens\":" + std::to_string(m_gen);
  line += ",\"threads\":" + std::to_string(par::num_threads());
  line += ",\"kernel_tier\":" + std::to_string(tier) + ",\"kernel_tier_name\":\"" + tierName(tier) + "\"";
  line += std::string(",\"native_packs\":") + (model.packs ? "true" : "false");
  line += std::string(",\"interleaved\":") + (anyIl(model) ? "true" : "false");
  line += ",\"packed_bytes\":" + std::to_string(model.packedBytes());
  char buf[512];
  std::snprintf(buf, sizeof buf,
                ",\"load_s\":%.3f,\"pack_s\":%.3f,\"prefill_s\":%.4f,\"prefill_tps\":%.2f,\"prefill_gops\":%.1f,"
                "\"ttft_ms\":%.2f,\"decode_s\":%.4f,\"decode_tps\":%.3f,\"weight_bytes\":%llu,"
                "\"decode_weight_gbs\":%.3f,\"peak_rss_mb\":%.1f",
                secs(t_load0, t_load1), secs(t_load1, t_pack), prefill_s, static_cast<double>(n) / prefill_s,
                prefill_gops, secs(tm.t0, tm.t_first) * 1e3, decode_s, decode_tps,
                static_cast<unsigned long long>(wbytes), weight_gbs, peakRssMb());
  line += buf;
  if (o.stream) line += streamJson(weight_gbs) + gemmJson(prefill_gops, 64);
  if (o.print_ids) {
    std::snprintf(buf, sizeof buf, ",\"logits_fnv\":\"%016llx\"", static_cast<unsigned long long>(hash));
    line += buf + idsJson(out);
  }
  line += "}";
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace orvbench
