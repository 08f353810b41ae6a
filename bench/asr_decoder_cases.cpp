// The speech recogniser's text decoder in bench_asr, against yardsticks of the same run:
//   - BM_StreamRead: this machine's streaming read (registered first);
//   - BM_GemmRateDecoder: the int8 GEMM rate at the decoder's feed-forward shape;
//   - BM_DenseDecode/packs:0|1: engine::dense::generateMmDense on the generator's bench
//     decoder (width 1024, 28 layers, 16/8 heads of 128, ffn 3072, vocabulary 151936, Q4_K
//     gate and up, Q6_K down, tied) with a 64-position prompt (32 of them spliced rows) and
//     64 greedy tokens, without and with int8 packs. The prompt runs one position at a
//     time, so prefill and decode both read every weight once per position: both are
//     given as weight bytes per second ("*_GBps") and as a fraction of the streaming read
//     ("*_x_stream"); the prefill's multiply-adds also against the GEMM rate
//     ("prefill_x_gemm").
// The decoder is ORV_BENCH_ASR_DECODER, else generated once into
// $TMPDIR/orv_asr_bench/decoder.gguf. Threads: ORV_THREADS (and OMP_NUM_THREADS for the
// int8 kernels' teams); run the program once per thread count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_file.h"
#include "dense_bytes.h"
#include "engine/dense.h"
#include "engine/quant.h"
#include "gemm_rate.h"
#include "par.h"
#include "stream_read.h"
#include "support/dense_gen.h"
#include "support/env_set.h"

namespace {

using engine::dense::DenseModel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPrompt = 64, kTokens = 64;
double g_gemm_gops = 0.0;

struct DecoderFile {
  std::unique_ptr<gguf::ModelFile> file;
  std::unique_ptr<DenseModel> packed, plain;
};

DecoderFile& decoder() {
  static DecoderFile d = [] {
    const std::string path = orvbench::benchFile("ORV_BENCH_ASR_DECODER", "orv_asr_bench", "decoder.gguf",
                                                 [](const std::string& p) {
                                                   auto r = testsupport::DenseRecipe::bench("qwen3asr");
                                                   return testsupport::generateDense(r).write(p).has_value();
                                                 });
    DecoderFile f;
    auto mf = gguf::ModelFile::open(path);
    if (!mf) std::exit(1);
    f.file = std::move(*mf);
    for (const char* native : {static_cast<const char*>(nullptr), "0"}) {
      testsupport::EnvSet e("ORV_NATIVE", native);
      auto m = DenseModel::load(*f.file);
      if (!m) {
        std::fprintf(stderr, "cannot load the decoder: %s\n", std::string(errName(m.error())).c_str());
        std::exit(1);
      }
      (native ? f.plain : f.packed) = std::move(*m);
    }
    return f;
  }();
  return d;
}

double macsPerPosition(const DenseModel& m) {
  const double qd = double(m.heads * m.hd), kd = double(m.kvDim()), D = double(m.dim), F = double(m.ffn);
  return double(m.layers) * (2 * qd * D + 2 * kd * D + 3 * F * D) + double(m.vocab) * D;
}

struct FirstToken {
  Clock::time_point at{};
  bool seen = false;
};

void BM_DenseDecode(benchmark::State& st) {
  DecoderFile& f = decoder();
  const DenseModel* m = st.range(0) ? f.packed.get() : f.plain.get();
  if (st.range(0) && !m->native) {
    st.SkipWithError("no int8 packs on this machine");
    return;
  }
  const std::uint32_t pad = 151935;  // a filler id stands for the audio rows
  std::vector<std::uint32_t> ids(kPrompt);
  std::vector<std::int32_t> pos(kPrompt);
  for (std::size_t i = 0; i < kPrompt; ++i) {
    ids[i] = i % 2 ? pad : static_cast<std::uint32_t>(97 + i);
    pos[i] = static_cast<std::int32_t>(i);
  }
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> rows(kPrompt / 2 * m->dim);
  for (float& x : rows) x = u(rng);
  auto sp = engine::sampler::Sampling{};
  sp.max_tokens = kTokens;
  sp.ignore_eos = true;
  double prefill_s = 0, decode_s = 0;
  for (auto _ : st) {
    FirstToken ft;
    const engine::runner::TokenSink sink{&ft, [](void* c, std::uint32_t) {
                                           auto* t = static_cast<FirstToken*>(c);
                                           if (!t->seen) t->at = Clock::now(), t->seen = true;
                                           return true;
                                         }};
    const auto t0 = Clock::now();
    auto out = engine::dense::generateMmDense(*m, ids, rows, pad, pos, kPrompt, sp, &sink,
                                              engine::kv_cache::Kind::fp16, 0);
    const auto t1 = Clock::now();
    if (!out || out->ids.size() != kTokens) {
      st.SkipWithError("generation failed");
      return;
    }
    prefill_s += std::chrono::duration<double>(ft.at - t0).count();
    decode_s += std::chrono::duration<double>(t1 - ft.at).count();
  }
  const double it = double(st.iterations()), bytes = orvbench::denseBytesPerPosition(*m), stream = orvbench::stream_gbs();
  const double pre_gbps = bytes * double(kPrompt) * it / prefill_s / 1e9;
  const double dec_gbps = bytes * double(kTokens) * it / decode_s / 1e9;
  st.counters["prefill_GBps"] = pre_gbps;
  st.counters["decode_GBps"] = dec_gbps;
  st.counters["prefill_ms_pos"] = prefill_s * 1e3 / (double(kPrompt) * it);
  st.counters["decode_ms_tok"] = decode_s * 1e3 / (double(kTokens) * it);
  if (stream > 0) {
    st.counters["prefill_x_stream"] = pre_gbps / stream;
    st.counters["decode_x_stream"] = dec_gbps / stream;
  }
  if (g_gemm_gops > 0)
    st.counters["prefill_x_gemm"] = 2.0 * macsPerPosition(*m) * double(kPrompt) * it / prefill_s / 1e9 / g_gemm_gops;
  st.counters["threads"] = double(par::num_threads());
}

void BM_GemmRateDecoder(benchmark::State& st) { g_gemm_gops = orvbench::gemmRate(st, int(kPrompt), 3072, 1024); }

}  // namespace

BENCHMARK(orvbench::BM_StreamRead)->Name("BM_StreamRead")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GemmRateDecoder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_DenseDecode)->ArgName("packs")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
