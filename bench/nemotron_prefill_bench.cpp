// Nemotron-H prompt prefill against this machine's int8 GEMM rate, both measured in the
// same run:
//   - BM_GemmRate: the native int8 GEMM at 512 x 2048 x 4096 (GOPS, two per multiply-add);
//   - BM_Prefill512/<block>: a 512-position prompt through a generated model of realistic
//     widths (about 1.2 billion parameters, Q4_K weights, Q6_K output head; written once
//     under $TMPDIR/orv_bench_nemotron, or the file named by ORV_NMT_BENCH_FILE), in
//     blocks of 256 positions (the default), of 64, and, for comparison, one position at
//     a time (block 1).
//     Counters: tok/s, the products' GOPS (every weight's multiply-adds for every position)
//     and gemm_share, those GOPS as a fraction of BM_GemmRate's.
// Threads: the pools take the CPUs the process may run on; run it as
// `taskset -c 2-5 bench_nemotron_prefill` for four threads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_file.h"
#include "engine/nemotron/engine.h"
#include "gemm_rate.h"
#include "par.h"
#include "support/model_gen.h"

namespace {

namespace nmt = engine::nemotron;

double g_gemm_gops = 0.0;

void BM_GemmRate(benchmark::State& state) { g_gemm_gops = orvbench::gemmRate(state, 512, 2048, 4096); }
BENCHMARK(BM_GemmRate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

const testsupport::NemotronLoaded& benchModel() {
  static testsupport::NemotronLoaded lm = [] {
    const std::string path = orvbench::benchFile("ORV_NMT_BENCH_FILE", "orv_bench_nemotron", "nemotron_h_bench.gguf",
                                                 [](const std::string& p) {
                                                   auto r = testsupport::NemotronRecipe::bench("nemotron_h");
                                                   return static_cast<bool>(testsupport::generateNemotron(r).write(p));
                                                 });
    auto got = testsupport::openNemotron(path);
    if (!got) {
      std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), errName(got.error()).data());
      std::exit(1);
    }
    return std::move(*got);
  }();
  return lm;
}

// Multiply-adds of the products one position runs (every layer's weights; the output
// head runs for the last position only and is left out).
double macsPerPosition(const nmt::Model& m) {
  const nmt::Dims& d = m.d;
  const double dim = double(d.dim), aw = double(d.attn_heads * d.attn_head_dim);
  double macs = 0;
  for (std::size_t l = 0; l < d.layers; ++l) {
    switch (d.kinds[l]) {
      case nmt::LayerKind::mamba: macs += dim * double(d.d_in_proj) + double(d.d_inner) * dim; break;
      case nmt::LayerKind::attention:
        macs += dim * (aw + 2.0 * double(d.kv_heads[l] * d.attn_head_dim)) + aw * dim;
        break;
      case nmt::LayerKind::moe:
        macs += m.usesExperts(l) ? 2.0 * dim * (double(d.top_k * d.ffn_len[l]) + double(d.shexp_ffn))
                                 : 2.0 * dim * double(d.ffn_len[l]);
        break;
    }
  }
  return macs;
}

void BM_Prefill512(benchmark::State& state) {
  const auto& lm = benchModel();
  const nmt::Model& m = *lm.model;
  const std::size_t n = 512, block = static_cast<std::size_t>(state.range(0));
  std::vector<nmt::Engine::PromptPos> pos;
  for (std::size_t i = 0; i < n; ++i)
    pos.push_back({static_cast<std::uint32_t>((i * 7919 + 100) % m.d.vocab), nullptr});
  std::vector<float> logits(m.d.vocab);
  par::ensure_pool();
  double secs = 0;
  for (auto _ : state) {
    auto e = nmt::Engine::init(m);
    if (!e) {
      state.SkipWithError("engine init failed");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto ran = (*e)->prefill(pos, logits.data(), block);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ran || !*ran) {
      state.SkipWithError("prefill failed");
      return;
    }
    benchmark::DoNotOptimize(logits.data());
  }
  const double runs = double(state.iterations());
  const double tok_s = secs > 0 ? runs * double(n) / secs : 0.0;
  const double gops = tok_s * 2.0 * macsPerPosition(m) / 1e9;
  state.counters["tok/s"] = tok_s;
  state.counters["GOPS"] = gops;
  state.counters["gemm_share"] = g_gemm_gops > 0 ? gops / g_gemm_gops : 0.0;
}
BENCHMARK(BM_Prefill512)
    ->Arg(256)
    ->Arg(64)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
