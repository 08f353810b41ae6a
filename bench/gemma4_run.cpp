/*
 * Times a prompt and a greedy decode on one Gemma4 model file and reports them as a JSON line,
 * with the speeds also expressed as weight traffic. runGemma4 sets the environment switches first,
 * then opens the model, builds its packs and drives one forward object whose prefill and step
 * calls share a cache and a single logits buffer. The tokens chosen from that buffer feed the next
 * step. gemma4StepBytes and prefillWeightsPerToken look at the file's tensors to turn the measured
 * times into bytes and operations per second.
 */
#include "gemma4_run.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "engine/gemma4/fwd.h"
#include "engine/gemma4/gemma4_pack.h"
#include "engine/quant.h"
#include "engine/sampler.h"
#include "kernels.h"
#include "par.h"
#include "support/gemma4_gen.h"
#include "tokenizer/mod.h"

namespace orvbench {

namespace {

namespace g4 = engine::gemma4_dense;

std::uint64_t fileBytes(const gguf::ModelFile& f, std::string_view name) {
  // A tensor missing from the file counts as 0 bytes, so callers can add up optional tensors
  // without checking for them.
  const gguf::TensorEntry* e = f.gguf().tensor(name);
  if (!e || e->dims.empty()) return 0;
  return engine::quant::rowBytes(e->ty, e->dims[0]) * e->rows();
}

// The share of a layer's experts one token runs.
double expertShare(const g4::Gemma4Model& m) {
  // A model without experts gives 0 instead of dividing by zero; 8 used of 128 gives 0.0625.
  return m.n_expert ? static_cast<double>(m.n_expert_used) / static_cast<double>(m.n_expert) : 0.0;
}

// Bytes the expert tensors, the router and the other never-packed matrices of layer i
// give one token (the routed experts by their share).
double expertBytes(const g4::Gemma4Model& m, const std::string& p) {
  const gguf::ModelFile& f = *m.file;
  // The router stays outside the share and counts in full. With 8 of 128 experts used, 1600 MB of
  // expert tensors add 100 MB, plus the whole router.
  return (static_cast<double>(fileBytes(f, p + "ffn_gate_up_exps.weight")) +
          static_cast<double>(fileBytes(f, p + "ffn_down_exps.weight"))) *
             expertShare(m) +
         static_cast<double>(fileBytes(f, p + "ffn_gate_inp.weight"));
}

}  // namespace

std::uint64_t gemma4StepBytes(const g4::Gemma4Model& m, bool head) {
  const gguf::ModelFile& f = *m.file;
  const bool w4 = g4::w4Mode() != g4::W4Mode::off || g4::q40ilEnabled();
  double total = 0;
  // One group: raw when every weight is admitted (in_len 0: never raw), else per matrix
  // pack or file.
  auto group = [&](std::size_t in_len, std::initializer_list<std::pair<std::string, const kernels::PackedWeight*>> ws) {
    // The choice is made for the group as a whole: one present weight of an unsupported type sends
    // all of its matrices back to pack or file. Missing tensors have no say.
    bool raw = w4 && in_len > 0;
    for (const auto& [name, pack] : ws) {
      const gguf::TensorEntry* e = f.gguf().tensor(name);
      if (e && !g4::Fwd::w4Supported(e->ty, in_len)) raw = false;
    }
    for (const auto& [name, pack] : ws) {
      // Skipped even when a pack pointer was passed, so only matrices the file really has are
      // counted.
      if (!f.gguf().tensor(name)) continue;
      // A pack that derives its codes reads the file's rows (and its own scales).
      total += !raw && pack && !pack->derived() ? static_cast<double>(engine::gemma4_pack::pwBytes(*pack))
               : !raw && pack ? static_cast<double>(fileBytes(f, name) + engine::gemma4_pack::pwBytes(*pack))
                              : static_cast<double>(fileBytes(f, name));
    }
  };
  // Takes the optional by reference because the returned pointer aims into the model's own pack;
  // null makes group count the file's bytes.
  auto opt = [](const std::optional<kernels::PackedWeight>& p) { return p ? &*p : nullptr; };
  for (std::size_t i = 0; i < m.n_layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    const g4::Layer& L = m.layer[i];
    // Null when no packs were built, which turns every pack pointer below into null and leaves the
    // file's bytes.
    const g4::LayerPacks* lp = m.packs ? &m.packs->layer[i] : nullptr;
    // The three projections form one group because they are multiplied with the same input of
    // length dim.
    group(m.dim, {{p + "attn_q.weight", lp ? &lp->q : nullptr},
                  {p + "attn_k.weight", lp ? opt(lp->k) : nullptr},
                  {p + "attn_v.weight", lp ? opt(lp->v) : nullptr}});
    // The input here is the heads' outputs side by side, whose length follows the layer's own head
    // size and need not equal dim.
    group(m.heads * L.hd, {{p + "attn_output.weight", lp ? &lp->o : nullptr}});
    group(m.dim, {{p + "ffn_gate.weight", lp ? &lp->gate : nullptr}, {p + "ffn_up.weight", lp ? &lp->up : nullptr}});
    group(L.ffn, {{p + "ffn_down.weight", lp ? opt(lp->down) : nullptr}});
    if (m.ple_dim > 0) {
      group(0, {{p + "inp_gate.weight", lp ? opt(lp->ple_gate) : nullptr}});
      group(0, {{p + "proj.weight", lp ? opt(lp->ple_proj) : nullptr}});
    }
    // Comes on top of the dense feed-forward matrices already counted above, not in their place.
    if (L.isMoe()) total += expertBytes(m, p);
  }
  if (m.ple_dim > 0) {
    group(0, {{"per_layer_model_proj.weight", m.packs ? opt(m.packs->ple_model_proj) : nullptr}});
    const gguf::TensorEntry* e = f.gguf().tensor("per_layer_token_embd.weight");
    // A lookup touches a single row, hence rowBytes without the factor rows().
    if (e) total += static_cast<double>(engine::quant::rowBytes(e->ty, e->dims[0]));
  }
  if (head) group(m.dim, {{"token_embd.weight", m.packs ? &m.packs->lm : nullptr}});
  // The sum is kept in double because the expert share makes fractions; they are cut off only
  // here.
  return static_cast<std::uint64_t>(total);
}

namespace {

// Weights multiplied per prompt token in prefill (every layer matrix, the per-layer input
// products, routed experts by their share; the output head runs for the last row only).
double prefillWeightsPerToken(const g4::Gemma4Model& m) {
  double total = 0;
  for (const auto& [name, t] : m.file->gguf().tensors()) {
    // Tensors with fewer than two dimensions are left out as well, so only matrices enter the
    // operation count.
    if (name == "token_embd.weight" || name == "per_layer_token_embd.weight" || t.dims.size() < 2) continue;
    double n = static_cast<double>(t.element_count());
    if (name.ends_with("_exps.weight")) n *= expertShare(m);
    total += n;
  }
  return total;
}

}  // namespace

bool isGemma4(const std::string& path) {
  auto f = gguf::ModelFile::open(path);
  // A file that cannot be opened gives the same false as one of another architecture.
  if (!f) return false;
  const gguf::MetadataValue* a = (*f)->gguf().metadata("general.architecture");
  return a && a->as_str() == std::optional<std::string_view>("gemma4");
}

int runGemma4(const Gemma4Opts& o) {
  // Any value other than the two f16 spellings, an empty one included, selects f32.
  const std::string kv = o.kv == "f16" || o.kv == "fp16" ? "f16" : "f32";
  setenv("ORV_G4_KV", kv.c_str(), 1);
  // Only ever switches packs off; with o.packs true, a value already in the environment stays in
  // force.
  if (!o.packs) setenv("ORV_G4_PACKS", "0", 1);

  const auto t_load0 = Clock::now();
  auto lm = testsupport::openGemma4(o.path);
  if (!lm) {
    std::fprintf(stderr, "cannot load %s: %s\n", o.path.c_str(), std::string(errName(lm.error())).c_str());
    return 1;
  }
  g4::Gemma4Model& model = *lm->model;
  const auto t_load1 = Clock::now();
  if (!g4::packsSwitchedOff()) {
    // Not fatal: the run goes on without packs, and native_packs in the output reports what the
    // model really holds.
    if (auto st = model.buildPacks(); !st) std::fprintf(stderr, "int8 packs unavailable (out of memory)\n");
  }
  const auto t_pack = Clock::now();

  const auto got_ids = promptIds(o, *lm->file, model.vocab);
  if (!got_ids) return 1;
  const std::vector<std::uint32_t>& ids = *got_ids;
  const std::size_t n = ids.size(), m_gen = o.m_gen;

  auto guard = par::ActiveGuard::enter();
  auto fwd = g4::Fwd::init(model);
  auto cache = g4::KvCache::init(model, n + m_gen);
  if (!fwd || !cache) {
    std::fprintf(stderr, "cannot allocate the forward buffers\n");
    return 1;
  }
  std::vector<float> logits(model.vocab);
  std::vector<std::uint32_t> out;
  std::vector<std::uint32_t> ends{model.eos};
  // A vocabulary too small to contain this id leaves it out, as it would index past the logits.
  if (model.vocab > testsupport::Gemma4Vocab::turn_close) ends.push_back(testsupport::Gemma4Vocab::turn_close);
  auto pick = [&] {
    // Masking the end tokens keeps the decode from choosing one, so the output does not end early.
    // It overwrites logits in place, so anything that needs the raw values must read them before
    // pick runs.
    for (std::uint32_t e : ends)
      if (e < model.vocab) logits[e] = -INFINITY;
    return static_cast<std::uint32_t>(engine::sampler::argmax(logits));
  };

  // The prompt as the generation loop runs it: batched from 8 tokens with int8 packs.
  const bool batched = model.packs && n >= 8 && g4::batchPrefillEnabled();
  auto prefill = [&](g4::KvCache& c, std::span<const std::uint32_t> toks) {
    // The length is tested again because the repeat run passes only the remainder: with 100 prompt
    // tokens and 99 reused, one token is left and takes the step path although batched is true.
    if (batched && toks.size() >= 8) {
      if (!fwd->prefill(c, toks, logits)) {
        std::fprintf(stderr, "prefill: out of memory\n");
        std::exit(1);
      }
      return;
    }
    // Only the last token gets a real logits span; the empty span for the others asks for no
    // output.
    for (std::size_t i = 0; i < toks.size(); ++i)
      fwd->step(c, toks[i], i + 1 == toks.size() ? std::span<float>(logits) : std::span<float>());
  };
  // With --ids, a hash of every logits vector the run produced (prefill, then each step).
  std::uint64_t hash = kFnvSeed;
  const Timing tm = timedGenerate(
      m_gen, out,
      [&] {
        prefill(*cache, ids);
        // Hashed right after the pass that filled the buffer, before pick masks entries in it.
        if (o.print_ids) hash = fnv(hash, logits);
      },
      [&](std::size_t) {
        // Feeds the most recently chosen token, so out must already hold the previous pick.
        fwd->step(*cache, out.back(), logits);
        if (o.print_ids) hash = fnv(hash, logits);
      },
      pick);

  // The same prompt again after it was offered to the prefix cache: the time to the first
  // token when all but its last position are reused.
  double ttft_hit_ms = 0;
  std::size_t reused = 0;
  if (o.repeat) {
    model.pfx.store(ids, *cache);
    // Allocated before the clock starts, so the hit time covers the reuse, the remaining prompt
    // and the pick, but not the cache's allocation.
    auto again = g4::KvCache::init(model, n + 1);
    if (!again) return 1;
    const auto t0 = Clock::now();
    reused = model.pfx.reuse(*again, ids);
    // Needs reused below n: an empty remainder would run nothing and leave the old logits for
    // pick. With nothing reused the whole prompt runs again.
    prefill(*again, std::span(ids).subspan(reused));
    (void)pick();
    ttft_hit_ms = secs(t0, Clock::now()) * 1e3;
  }
  guard.exit();

  const double prefill_s = secs(tm.t0, tm.t_prefill), decode_s = secs(tm.t_first, tm.t_end);
  // The first token comes from the prefill's logits, so m_gen tokens take m_gen - 1 timed steps:
  // 65 tokens in 2 s give 32 per second. A single token has no decode interval and reports 0.
  const double decode_tps = m_gen > 1 ? static_cast<double>(m_gen - 1) / decode_s : 0.0;
  const std::uint64_t wbytes = gemma4StepBytes(model, true);
  // For example, 10 tokens per second at 4e9 bytes a step make 40 GB/s.
  const double weight_gbs = decode_tps * static_cast<double>(wbytes) / 1e9;
  // Each weight counts as two operations, a multiply and an add: 4e9 weights over 512 tokens in 8
  // s give 512.
  const double prefill_gops = 2.0 * prefillWeightsPerToken(model) * static_cast<double>(n) / prefill_s / 1e9;
  const int tier = kernels::nativeTier();

  std::string line = "{\"model\":" + jsonStr(o.path) + ",\"family\":\"gemma4\"";
  line += ",\"prompt_tokens\":" + std::to_string(n) + ",\"gen_tokens\":" + std::to_string(m_gen);
  line += ",\"threads\":" + std::to_string(par::num_threads());
  line += ",\"kernel_tier\":" + std::to_string(tier) + ",\"kernel_tier_name\":\"" + tierName(tier) + "\"";
  line += std::string(",\"native_packs\":") + (model.packs ? "true" : "false");
  line += ",\"packed_bytes\":" + std::to_string(model.packedBytes()) + ",\"kv\":\"" + kv + "\"";
  line += std::string(",\"batched_prefill\":") + (batched ? "true" : "false");
  const g4::W4Mode w4 = g4::w4Mode();
  line += std::string(",\"w4\":\"") + (w4 == g4::W4Mode::only ? "only" : w4 == g4::W4Mode::on ? "on" : "off") + "\"";
  line += std::string(",\"q4il\":") + (g4::q40ilEnabled() ? "true" : "false");
  if (model.n_expert) line += ",\"experts\":" + std::to_string(model.n_expert) + ",\"top_k\":" + std::to_string(model.n_expert_used);
  char buf[512];
  std::snprintf(buf, sizeof buf,
                ",\"load_s\":%.3f,\"pack_s\":%.3f,\"prefill_s\":%.4f,\"prefill_tps\":%.2f,\"ttft_ms\":%.2f,"
                "\"decode_s\":%.4f,\"decode_tps\":%.3f,\"weight_bytes\":%llu,\"decode_weight_gbs\":%.3f,"
                "\"prefill_gops\":%.1f,\"peak_rss_mb\":%.1f",
                secs(t_load0, t_load1), secs(t_load1, t_pack), prefill_s, static_cast<double>(n) / prefill_s,
                secs(tm.t0, tm.t_first) * 1e3, decode_s, decode_tps, static_cast<unsigned long long>(wbytes), weight_gbs,
                prefill_gops, peakRssMb());
  line += buf;
  if (o.repeat) {
    std::snprintf(buf, sizeof buf, ",\"ttft_hit_ms\":%.2f,\"reused\":%zu", ttft_hit_ms, reused);
    line += buf;
  }
  if (o.stream) {
    line += streamJson(weight_gbs);
    // The int8 GEMM rate with the same threads, also on the prefill's chunk shape (64 rows).
    line += gemmJson(prefill_gops, 64);
  }
  if (o.print_ids) {
    std::snprintf(buf, sizeof buf, ",\"logits_fnv\":\"%016llx\"", static_cast<unsigned long long>(hash));
    line += buf + idsJson(out);
  }
  line += "}";
  // Printed once at the end, while this function's error messages go to stderr, so they do not mix
  // into the JSON.
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace orvbench
