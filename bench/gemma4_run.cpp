#include "gemma4_run.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "engine/gemma4/fwd.h"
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
  const gguf::TensorEntry* e = f.gguf().tensor(name);
  if (!e || e->dims.empty()) return 0;
  return engine::quant::rowBytes(e->ty, e->dims[0]) * e->rows();
}

// Weight bytes one decode step reads: the int8 packs where they exist, the file's own
// blocks for every other matrix (the token embedding in full, as the output matrix;
// the per-layer embedding only by one row).
std::uint64_t bytesPerToken(const g4::Gemma4Model& m) {
  const gguf::ModelFile& f = *m.file;
  if (!m.packs) {
    std::uint64_t total = 0;
    for (const auto& [name, t] : f.gguf().tensors())
      if (name != "per_layer_token_embd.weight") total += fileBytes(f, name);
    return total;
  }
  std::uint64_t total = m.packedBytes();
  for (std::size_t i = 0; i < m.n_layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    if (!m.packs->layer[i].down) total += fileBytes(f, p + "ffn_down.weight");
    if (m.ple_dim > 0 && !m.packs->layer[i].ple_gate)
      total += fileBytes(f, p + "inp_gate.weight") + fileBytes(f, p + "proj.weight");
  }
  if (m.ple_dim > 0 && !m.packs->ple_model_proj) total += fileBytes(f, "per_layer_model_proj.weight");
  return total;
}

}  // namespace

bool isGemma4(const std::string& path) {
  auto f = gguf::ModelFile::open(path);
  if (!f) return false;
  const gguf::MetadataValue* a = (*f)->gguf().metadata("general.architecture");
  return a && a->as_str() == std::optional<std::string_view>("gemma4");
}

int runGemma4(const Gemma4Opts& o) {
  const std::string kv = o.kv == "f16" || o.kv == "fp16" ? "f16" : "f32";
  setenv("ORV_G4_KV", kv.c_str(), 1);
  if (!o.packs) setenv("ORV_G4_PACKS", "0", 1);

  const auto t_load0 = Clock::now();
  auto lm = testsupport::openGemma4(o.path);
  if (!lm) {
    std::fprintf(stderr, "cannot load %s: %s\n", o.path.c_str(), std::string(errName(lm.error())).c_str());
    return 1;
  }
  g4::Gemma4Model& model = *lm->model;
  if (model.hasMoe()) {
    std::fprintf(stderr, "%s: the Gemma4 mixture-of-experts feed-forward is not built into this program\n",
                 o.path.c_str());
    return 1;
  }
  const auto t_load1 = Clock::now();
  if (!g4::packsSwitchedOff()) {
    if (auto st = model.buildPacks(); !st) std::fprintf(stderr, "int8 packs unavailable (out of memory)\n");
  }
  const auto t_pack = Clock::now();

  std::vector<std::uint32_t> ids;
  if (o.have_text) {
    auto tok = tokenizer::mod::Tokenizer::from_gguf(lm->file->gguf());
    auto enc = tok ? tok->encode(o.text) : Result<std::vector<std::uint32_t>>(fail(tok.error()));
    if (!enc) {
      std::fprintf(stderr, "cannot tokenize: %s\n", std::string(errName(enc.error())).c_str());
      return 1;
    }
    ids = std::move(*enc);
  } else {
    ids = syntheticIds(o.n, model.vocab);
  }
  if (ids.empty()) {
    std::fprintf(stderr, "empty prompt\n");
    return 1;
  }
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
  if (model.vocab > testsupport::Gemma4Vocab::turn_close) ends.push_back(testsupport::Gemma4Vocab::turn_close);
  auto pick = [&] {
    for (std::uint32_t e : ends)
      if (e < model.vocab) logits[e] = -INFINITY;
    return static_cast<std::uint32_t>(engine::sampler::argmax(logits));
  };

  const Timing tm = timedGenerate(
      m_gen, out,
      [&] {
        for (std::size_t i = 0; i < n; ++i)
          fwd->step(*cache, ids[i], i + 1 == n ? std::span<float>(logits) : std::span<float>());
      },
      [&](std::size_t) { fwd->step(*cache, out.back(), logits); }, pick);
  guard.exit();

  const double prefill_s = secs(tm.t0, tm.t_prefill), decode_s = secs(tm.t_first, tm.t_end);
  const double decode_tps = m_gen > 1 ? static_cast<double>(m_gen - 1) / decode_s : 0.0;
  const std::uint64_t wbytes = bytesPerToken(model);
  const double weight_gbs = decode_tps * static_cast<double>(wbytes) / 1e9;
  const int tier = kernels::nativeTier();

  std::string line = "{\"model\":" + jsonStr(o.path) + ",\"family\":\"gemma4\"";
  line += ",\"prompt_tokens\":" + std::to_string(n) + ",\"gen_tokens\":" + std::to_string(m_gen);
  line += ",\"threads\":" + std::to_string(par::num_threads());
  line += ",\"kernel_tier\":" + std::to_string(tier) + ",\"kernel_tier_name\":\"" + tierName(tier) + "\"";
  line += std::string(",\"native_packs\":") + (model.packs ? "true" : "false");
  line += ",\"packed_bytes\":" + std::to_string(model.packedBytes()) + ",\"kv\":\"" + kv + "\"";
  char buf[512];
  std::snprintf(buf, sizeof buf,
                ",\"load_s\":%.3f,\"pack_s\":%.3f,\"prefill_s\":%.4f,\"prefill_tps\":%.2f,\"ttft_ms\":%.2f,"
                "\"decode_s\":%.4f,\"decode_tps\":%.3f,\"weight_bytes\":%llu,\"decode_weight_gbs\":%.3f,"
                "\"peak_rss_mb\":%.1f",
                secs(t_load0, t_load1), secs(t_load1, t_pack), prefill_s, static_cast<double>(n) / prefill_s,
                secs(tm.t0, tm.t_first) * 1e3, decode_s, decode_tps, static_cast<unsigned long long>(wbytes), weight_gbs,
                peakRssMb());
  line += buf;
  if (o.stream) line += streamJson(weight_gbs);
  if (o.print_ids) line += idsJson(out);
  line += "}";
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace orvbench
