// orvandel-bench: prefill and greedy decode speed of a hybrid, Nemotron-H or Gemma4 GGUF
// model, as one JSON line.
//
//   orvandel-bench MODEL.gguf [-n 512] [-m 128] [-t THREADS] [--native on|off]
//                  [--text "..."] [--kv fp16|q8|q4|f32|f16] [--ids] [--stream]
//                  [--no-yardsticks] [-c 1,2,4,...] [--long N]
//
// The prompt is N fixed token ids, or the tokens of --text. Prefill runs the
// prompt as one block; decode takes the arg-max of the logits (no penalties, end
// tokens ignored) for M tokens. --ids adds the generated ids, so two runs or two
// builds can be compared token for token (for hybrid, spark and flash-next models also
// a hash of every logits vector, to compare them bit for bit). -t sets ORV_THREADS and the OpenMP
// team size (the program restarts itself once so the OpenMP runtime sees it).
// --stream also measures this machine's streaming read with the same threads and
// gives the decode's weight bytes per second as a share of it; for hybrid models
// that, and the int8 GEMM rate with prefill's int8 operations per second as a share
// of it, come with every run (--no-yardsticks skips them). Nemotron-H files
// ("nemotron_h", "nemotron_h_moe") run their own loop (see nemotron_run.cpp), and so do
// Gemma4 files (gemma4_run.cpp: the prompt as the generation loop runs it, --kv f32|f16,
// --native off builds no int8 packs, --repeat adds the time to the first token of the
// same prompt served from the prefix cache; ORV_G4_W4, ORV_G4_Q4IL and
// ORV_G4_BATCH_PREFILL choose the products and the prefill as they do in the server; with
// --stream a Gemma4 run also measures the int8 GEMM rate and gives the prefill's rate as a
// share of it, and also of the rate on its 64-row chunk shape) and spark files
// (spark_run.cpp: the prompt in 64-row chunks, --native off builds no packs; --stream also
// gives the prefill as a share of the int8 GEMM rate, and of the rate on 64-row chunks).
// Gemma4 and spark files also take --concurrent 1,2,4,8,10 (that many requests at once
// through the server's generation loop, cross-request batching on and off) and, Gemma4
// only, --draft FILE (one request with a draft model from the same directory,
// speculation off and on); see serve_run.cpp. --long N (hybrid models) also times the
// prefill of an N-token prompt into a fresh state after the run and gives its tokens per
// second as a share of the run's own prefill rate.
// Gemma4 files also take --picture: a generated 1920 x 1080 picture through the engine's
// Gemma4 media run (gemma4_media_run.cpp), with the span step's weight bytes per second
// (with --stream as a share of the streaming read, packs and f32) and the run's decode rate
// against the same file's text-only decode.
// Flash-next files (flash_next_run.cpp) run the prompt in blocks of positions; with --stream they also give the int8 GEMM rate and the prompt's
// operations per second as a share of it.
// --ride C,N (hybrid models) times batched decode ticks of C sequences with and without a
// prompt chunk of N positions riding them (ride_run.cpp).
//
// -c (or --concurrent) takes a list of concurrency levels; for hybrid models, for each, that many greedy
// generations of the prompt run at once through the CPU batching thread, and the
// aggregate decode rate is measured while all of them are decoding (from the moment
// the last one has its first token to the moment the first one ends).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/batcher.h"
#include "engine/quant.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "kernels.h"
#include "par.h"
#include "gemma4_run.h"
#include "gemma4_media_run.h"
#include "nemotron_run.h"
#include "ride_run.h"
#include "serve_run.h"
#include "flash_next_run.h"
#include "spark_run.h"
#include "stream_core.h"
#include "support/model_gen.h"
#include "tokenizer/mod.h"
#include "gemm_core.h"

namespace {

using orvbench::Clock;

int usage() {
  std::fprintf(stderr,
               "usage: orvandel-bench MODEL.gguf [-n PROMPT_TOKENS] [-m GEN_TOKENS] [-t THREADS]\n"
               "       [--native on|off] [--text TEXT] [--kv fp16|q8|q4|f32|f16] [--ids] [--stream] [--repeat]\n"
               "       [--no-yardsticks] [-c|--concurrent N,N,...] [--draft FILE] [--picture] [--long N]\n"
               "       [--chunks N,N,...] [--ride C,N]\n");
  return 2;
}

// A comma-separated list of positive counts appended to out; false when v is null or
// not such a list.
bool countList(const char* v, std::vector<std::size_t>& out) {
  if (v == nullptr) return false;
  for (const char* p = v; *p;) {
    char* end = nullptr;
    const std::size_t c = std::strtoull(p, &end, 10);
    if (end == p || c == 0 || (*end != ',' && *end != '\0')) return false;
    out.push_back(c);
    p = *end == ',' ? end + 1 : end;
  }
  return true;
}

using orvbench::secs;
using orvbench::fnv;

// Bytes of the weights one decode step reads from the file: every tensor but the
// embedding (one row per token), plus the embedding when it doubles as the output.
std::uint64_t weightBytes(const gguf::ModelFile& f) {
  const gguf::Gguf& g = f.gguf();
  std::uint64_t total = 0;
  const bool tied = g.tensor("output.weight") == nullptr;
  for (const auto& [name, t] : g.tensors()) {
    if (name == "token_embd.weight" && !tied) continue;
    total += engine::quant::rowBytes(t.ty, t.dims.empty() ? 1 : t.dims[0]) * t.rows();
  }
  return total;
}

// Weights multiplied per prompt token in prefill: every tensor of the layers (routed
// experts by the share of experts a token uses); the embedding and the output matrix
// are not (only the last row reaches the output head).
double prefillWeightsPerToken(const gguf::ModelFile& f, const engine::runner::HybridModel& m) {
  double total = 0.0;
  for (const auto& [name, t] : f.gguf().tensors()) {
    if (name == "token_embd.weight" || name == "output.weight") continue;
    double w = static_cast<double>(t.element_count());
    if (name.ends_with("_exps.weight") && m.n_exp != 0)
      w *= static_cast<double>(std::min(m.top_k, m.n_exp)) / static_cast<double>(m.n_exp);
    total += w;
  }
  return total;
}

// Aggregate greedy decode tokens per second of `level` generations at once on the
// batching thread: tokens emitted while every one of them is decoding, over that time.
double concurrentDecodeTps(engine::runner::HybridModel& model, const std::vector<std::uint32_t>& ids,
                           std::size_t m_gen, std::size_t level, engine::kv_cache::Kind kind) {
  struct Seq {
    std::vector<Clock::time_point> at;
    static bool emit(void* c, std::uint32_t) {
      static_cast<Seq*>(c)->at.push_back(Clock::now());
      return true;
    }
  };
  std::vector<Seq> seqs(level);
  for (auto& q : seqs) q.at.reserve(m_gen);
  // Each prompt is fed on its own thread and only the decode phases go to the batching
  // thread, so they overlap however long the prompts are (prompts handed to it are fed
  // beside the decoding sequences, a few positions per step).
  std::vector<std::thread> th;
  for (std::size_t i = 0; i < level; ++i) {
    th.emplace_back([&, i] {
      auto st = model.state(ids.size() + m_gen + 1, kind);
      auto smp = engine::sampler::CpuSampler::init(testsupport::greedy(m_gen), model.eos, model.end_of_turn, ids);
      if (!st || !smp) {
        std::fprintf(stderr, "generation failed: no state or sampler\n");
        return;
      }
      std::vector<float> logits(model.vocab), x(model.dim);
      std::vector<std::uint32_t> out(m_gen);
      model.prefillHybridBatch(ids, 0, ids.size(), *st, logits.data());
      const engine::runner::TokenSink sink{&seqs[i], &Seq::emit};
      engine::batcher::Slot slot;
      slot.m = &model;
      slot.logits = logits.data();
      slot.x = x.data();
      slot.pos = ids.size();
      slot.st = &*st;
      slot.smp = &*smp;
      slot.sink = &sink;
      slot.max_tokens = m_gen;
      slot.out_ids = out.data();
      if (auto q = engine::batcher::submitAndWait(slot); !q)
        std::fprintf(stderr, "generation failed: %s\n", std::string(errName(q.error())).c_str());
      smp->deinit();
    });
  }
  for (auto& t : th) t.join();
  Clock::time_point a = Clock::time_point::min(), b = Clock::time_point::max();
  for (const auto& q : seqs) {
    if (q.at.empty()) return 0.0;
    a = std::max(a, q.at.front());
    b = std::min(b, q.at.back());
  }
  if (b <= a) return 0.0;
  std::size_t tokens = 0;
  for (const auto& q : seqs)
    for (const auto& t : q.at) tokens += t > a && t <= b;
  return static_cast<double>(tokens) / secs(a, b);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, text, kv, native = "on";
  std::size_t n = 512, m_gen = 128, threads = 0, long_n = 0;
  bool print_ids = false, have_text = false, stream = false, repeat = false, yardsticks = true, picture = false;
  std::vector<std::size_t> levels, chunks, ride;
  std::string draft;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto val = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "-c" || a == "--concurrent" || a == "--chunks") {
      if (!countList(val(), a == "--chunks" ? chunks : levels)) return usage();
    } else if (a == "--ride") {
      if (!countList(val(), ride) || ride.size() != 2) return usage();
    } else if (a == "--long") {
      const char* v = val();
      if (!v || (long_n = std::strtoull(v, nullptr, 10)) < 2) return usage();
    } else if (a == "-n" || a == "-m" || a == "-t" || a == "--native" || a == "--text" || a == "--kv") {
      const char* v = val();
      if (!v) return usage();
      if (a == "-n") n = std::strtoull(v, nullptr, 10);
      else if (a == "-m") m_gen = std::strtoull(v, nullptr, 10);
      else if (a == "-t") threads = std::strtoull(v, nullptr, 10);
      else if (a == "--native") native = v;
      else if (a == "--kv") kv = v;
      else {
        text = v;
        have_text = true;
      }
    } else if (a == "--ids") {
      print_ids = true;
    } else if (a == "--stream") {
      stream = true;
    } else if (a == "--repeat") {
      repeat = true;
    } else if (a == "--picture") {
      picture = true;
    } else if (a == "--no-yardsticks") {
      yardsticks = false;
    } else if (a == "--draft") {
      const char* v = val();
      if (!v) return usage();
      draft = v;
    } else if (!a.empty() && a[0] != '-' && path.empty()) {
      path = std::string(a);
    } else {
      return usage();
    }
  }
  if (path.empty() || (native != "on" && native != "off")) return usage();
  if (orvbench::isGemma4(path)) {
    if (!kv.empty() && kv != "f32" && kv != "f16" && kv != "fp16") return usage();
  } else {
    if (kv.empty()) kv = "fp16";
    if (kv != "fp16" && kv != "q8" && kv != "q4") return usage();
  }
  // The same OpenMP wait setting the server's start-up makes, so the figures match serving.
  setenv("KMP_BLOCKTIME", "0", 0);
  if (threads > 0) {
    const std::string t = std::to_string(threads);
    const char* cur = std::getenv("OMP_NUM_THREADS");
    if (!cur || t != cur) {
      setenv("OMP_NUM_THREADS", t.c_str(), 1);
      setenv("ORV_THREADS", t.c_str(), 1);
      execv("/proc/self/exe", argv);
      std::perror("re-exec");
      return 1;
    }
  }
  if (picture) {
    if (!orvbench::isGemma4(path)) return usage();
    return orvbench::runGemma4Media({path, text, n, m_gen, have_text, print_ids, stream});
  }
  if ((!levels.empty() || !draft.empty()) && (orvbench::isSpark(path) || orvbench::isGemma4(path))) {
    orvbench::ServeOpts o;
    static_cast<orvbench::RunOpts&>(o) = {path, text, n, m_gen, have_text, print_ids, stream};
    o.concurrent = levels;
    o.draft = draft;
    return orvbench::runServe(o);
  }
  if (orvbench::isSpark(path)) {
    orvbench::SparkOpts o;
    static_cast<orvbench::RunOpts&>(o) = {path, text, n, m_gen, have_text, print_ids, stream};
    o.packs = native == "on";
    return orvbench::runSpark(o);
  }
  if (orvbench::isGemma4(path)) {
    return orvbench::runGemma4({{path, text, n, m_gen, have_text, print_ids, stream}, kv, native == "on", repeat});
  }
  if (native == "off") setenv("ORV_NATIVE", "0", 1);
  if (orvbench::isNemotron(path)) {
    orvbench::NemotronOpts o{path, text, n, m_gen, have_text, print_ids, stream};
    return orvbench::runNemotron(o);
  }
  if (orvbench::isFlashNext(path)) return orvbench::runFlashNext({path, text, n, m_gen, have_text, print_ids, stream});

  const auto t_load0 = Clock::now();
  auto lm = testsupport::openAndLoad(path);
  if (!lm) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), std::string(errName(lm.error())).c_str());
    return 1;
  }
  const auto t_load1 = Clock::now();
  const engine::runner::HybridModel& model = *lm->model;

  std::vector<std::uint32_t> ids;
  if (have_text) {
    auto tok = tokenizer::mod::Tokenizer::from_gguf(lm->file->gguf());
    if (!tok) {
      std::fprintf(stderr, "cannot build the tokenizer: %s\n", std::string(errName(tok.error())).c_str());
      return 1;
    }
    auto enc = tok->encode(text);
    if (!enc) {
      std::fprintf(stderr, "cannot tokenize: %s\n", std::string(errName(enc.error())).c_str());
      return 1;
    }
    ids = std::move(*enc);
  } else {
    ids = orvbench::syntheticIds(n, model.vocab);
  }
  if (ids.empty()) {
    std::fprintf(stderr, "empty prompt\n");
    return 1;
  }
  n = ids.size();
  const auto kind = kv == "fp16" ? engine::kv_cache::Kind::fp16
                    : kv == "q8" ? engine::kv_cache::Kind::q8
                                 : engine::kv_cache::Kind::q4;

  if (!ride.empty()) return orvbench::runRide(model, ids, ride[0], ride[1], kind);
  if (!levels.empty()) {
    if (m_gen < 2) return usage();
    const int tier = kernels::nativeTier();
    std::string line = "{\"model\":" + orvbench::jsonStr(path) + ",\"prompt_tokens\":" + std::to_string(n) +
                       ",\"gen_tokens\":" + std::to_string(m_gen) + ",\"threads\":" + std::to_string(par::num_threads()) +
                       ",\"kernel_tier\":" + std::to_string(tier) + ",\"kv\":\"" + kv + "\",\"concurrency\":[";
    double one = 0, four = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const double tps = concurrentDecodeTps(*lm->model, ids, m_gen, levels[i], kind);
      if (levels[i] == 1) one = tps;
      if (levels[i] == 4) four = tps;
      char buf[96];
      std::snprintf(buf, sizeof buf, "%s{\"streams\":%zu,\"decode_tps\":%.2f}", i ? "," : "", levels[i], tps);
      line += buf;
    }
    line += "]";
    if (one > 0 && four > 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, ",\"ratio_4_to_1\":%.2f", four / one);
      line += buf;
    }
    std::printf("%s}\n", line.c_str());
    return 0;
  }

  auto guard = par::ActiveGuard::enter();
  auto st = model.state(n + m_gen + 1, kind);
  if (!st) {
    std::fprintf(stderr, "cannot allocate the state: %s\n", std::string(errName(st.error())).c_str());
    return 1;
  }
  std::vector<float> logits(model.vocab), x(model.dim);
  std::vector<std::uint32_t> out;
  // Arg-max with the end tokens masked, so every run generates m tokens.
  auto pick = [&] {
    if (model.eos >= 0 && static_cast<std::uint64_t>(model.eos) < model.vocab) logits[model.eos] = -INFINITY;
    for (std::uint32_t e : model.end_of_turn) logits[e] = -INFINITY;
    return static_cast<std::uint32_t>(engine::sampler::argmax(logits));
  };

  std::uint64_t hash = orvbench::kFnvSeed;
  const orvbench::Timing tm = orvbench::timedGenerate(
      m_gen, out,
      [&] {
        if (n >= 2) {
          model.prefillHybridBatch(ids, 0, n, *st, logits.data());
        } else {
          model.embedRow(ids[0], x.data());
          model.forwardHybrid(x.data(), 0, *st, logits.data());
        }
        if (print_ids) hash = fnv(hash, logits);
      },
      [&](std::size_t k) {
        model.embedRow(out.back(), x.data());
        model.forwardHybrid(x.data(), n + k - 1, *st, logits.data());
        if (print_ids) hash = fnv(hash, logits);
      },
      pick);
  double long_s = 0.0;
  if (long_n >= 2) {
    const auto long_ids = orvbench::syntheticIds(long_n, model.vocab);
    auto lst = model.state(long_n + 1, kind);
    if (!lst) {
      std::fprintf(stderr, "cannot allocate the state: %s\n", std::string(errName(lst.error())).c_str());
      return 1;
    }
    const auto t0 = Clock::now();
    model.prefillHybridBatch(long_ids, 0, long_n, *lst, logits.data());
    long_s = secs(t0, Clock::now());
  }
  // Blocks of a few positions, as the batching thread feeds a prompt beside decoding
  // sequences: the median time of kReps blocks of each size, one after another.
  std::vector<double> chunk_ms;
  for (const std::size_t c : chunks) {
    constexpr std::size_t kReps = 9;
    const auto cids = orvbench::syntheticIds(c * kReps, model.vocab);
    auto cst = model.state(c * kReps + 1, kind);
    if (!cst) {
      std::fprintf(stderr, "cannot allocate the state: %s\n", std::string(errName(cst.error())).c_str());
      return 1;
    }
    std::vector<double> ms;
    for (std::size_t r = 0; r < kReps; ++r) {
      const auto t0 = Clock::now();
      model.prefillHybridBatch(cids, r * c, (r + 1) * c, *cst, logits.data());
      ms.push_back(secs(t0, Clock::now()) * 1e3);
    }
    std::sort(ms.begin(), ms.end());
    chunk_ms.push_back(ms[kReps / 2]);
  }
  guard.exit();

  const double prefill_s = secs(tm.t0, tm.t_prefill), decode_s = secs(tm.t_first, tm.t_end);
  const double decode_tps = m_gen > 1 ? static_cast<double>(m_gen - 1) / decode_s : 0.0;
  const std::uint64_t wbytes = weightBytes(*lm->file);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);  // before the yardsticks' own buffers
  const double decode_gbs = decode_tps * static_cast<double>(wbytes) / 1e9;
  const double prefill_gops =
      2.0 * prefillWeightsPerToken(*lm->file, model) * static_cast<double>(n) / prefill_s / 1e9;
  const int tier = kernels::nativeTier();
  const char* tier_name = tier >= 2 ? "avx512" : tier == 1 ? "avx2" : "portable";

  std::string line = "{";
  line += "\"model\":" + orvbench::jsonStr(path);
  line += ",\"prompt_tokens\":" + std::to_string(n);
  line += ",\"gen_tokens\":" + std::to_string(m_gen);
  line += ",\"threads\":" + std::to_string(par::num_threads());
  line += ",\"kernel_tier\":" + std::to_string(tier) + ",\"kernel_tier_name\":\"" + tier_name + "\"";
  line += std::string(",\"native_packs\":") + (model.native.on ? "true" : "false");
  line += ",\"kv\":\"" + kv + "\"";
  char buf[768];
  std::snprintf(buf, sizeof buf,
                ",\"load_s\":%.3f,\"prefill_s\":%.4f,\"prefill_tps\":%.2f,\"ttft_ms\":%.2f,\"decode_s\":%.4f,"
                "\"decode_tps\":%.3f,\"weight_bytes\":%llu,\"decode_weight_gbs\":%.3f,\"prefill_gops\":%.1f,"
                "\"file_mb\":%.1f,\"peak_rss_mb\":%.1f",
                secs(t_load0, t_load1), prefill_s, static_cast<double>(n) / prefill_s, secs(tm.t0, tm.t_first) * 1e3,
                decode_s, decode_tps, static_cast<unsigned long long>(wbytes), decode_gbs, prefill_gops,
                static_cast<double>(lm->file->mapping().size()) / 1048576.0, static_cast<double>(ru.ru_maxrss) / 1024.0);
  line += buf;
  if (long_s > 0) {
    const double long_tps = static_cast<double>(long_n) / long_s;
    std::snprintf(buf, sizeof buf, ",\"long_prompt_tokens\":%zu,\"long_prefill_tps\":%.2f,\"long_prefill_ratio\":%.3f",
                  long_n, long_tps, long_tps / (static_cast<double>(n) / prefill_s));
    line += buf;
  }
  if (!chunks.empty()) {
    // Each block's time also as decode steps of this run.
    const double step_ms = m_gen > 1 ? decode_s * 1e3 / static_cast<double>(m_gen - 1) : 0.0;
    line += ",\"chunks\":[";
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      std::snprintf(buf, sizeof buf, "%s{\"positions\":%zu,\"ms\":%.2f,\"decode_steps\":%.2f}", i ? "," : "",
                    chunks[i], chunk_ms[i], step_ms > 0 ? chunk_ms[i] / step_ms : 0.0);
      line += buf;
    }
    line += "]";
  }
  if (stream || yardsticks) line += orvbench::streamJson(decode_gbs);
  if (yardsticks) {
    line += orvbench::gemmJson(prefill_gops);
  }
  if (print_ids) {
    line += ",\"ids\":[";
    for (std::size_t i = 0; i < out.size(); ++i) line += (i ? "," : "") + std::to_string(out[i]);
    line += "]";
    std::snprintf(buf, sizeof buf, ",\"logits_fnv\":\"%016llx\"", static_cast<unsigned long long>(hash));
    line += buf;
  }
  line += "}";
  std::printf("%s\n", line.c_str());
  return 0;
}
