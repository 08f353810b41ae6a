// The document-parsing front end. Preprocessing of a 3328 x 4096 page (halved) and a
// 1000 x 3000 page (to the height) on the calling thread, as canvas bytes per second
// against the streaming read measured first in the same run. One trunk block on the
// full 13,320 tokens, built from the trunk's own steps and timed per step: the f32
// products as a fraction of vit_gemm_f32's bare rate at the same shapes (measured in the
// same run on a tenth of the rows), and the attention, also as a fraction of this run's
// f32 multiply-add peak (BM_F32Peak: fused, and as separate products and sums, the form
// its portable order takes). With ORV_NPARSE_BENCH_PEAK=1,
// the forward's peak working memory (allocated bytes and resident growth) against the
// 1.13 GB it is planned for; the forward is stopped after its second block's products.
// With ORV_NPARSE_BENCH_DECODER=1, the full-size decoder (random weights, about 0.95 GB):
// milliseconds per cached step at 3329 memory rows, and the bytes a step reads (the
// output projection, the cross keys and values, the layers' weights) per second as a
// fraction of the streaming read; then a whole decoding of max_new 1024 (stop id never
// chosen), its time and its peak working memory against the planned 273 MB of cross keys
// and values and 84 MB of cache. With ORV_NPARSE_BENCH_WHOLE=1, one whole request
// through the engine on the full-size file of zero weights (a page of margin, 1024
// generated ids, or ORV_NPARSE_BENCH_MAX_NEW): its time and peak resident growth against
// the planned figures.
//   taskset -c 2-7 env ORV_THREADS=8 OMP_NUM_THREADS=8 build-bench/bench/bench_nemotron_parse
// ORV_NPARSE_BENCH_TOKENS sets the block's token count (default 13320).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <vector>

#include "engine/nemotron/parse.h"
#include "f32_peak.h"
#include "engine/nemotron/parse_page.h"
#include "i8mm.h"
#include "par.h"
#include "runtime/media/vision.h"
#include "runtime/runtime.h"
#include "stream_read.h"
#include "support/budget_resource.h"
#include "support/image_enc.h"
#include "support/nparse_gen.h"
#include "support/proc_status.h"
#include "support/tmpdir.h"

namespace {

namespace np = engine::nemotron_parse;
using orvbench::BM_StreamRead;

using Clock = std::chrono::steady_clock;
double secsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<std::uint32_t> benchPage(std::size_t w, std::size_t h) {
  std::vector<std::uint32_t> px(w * h);
  std::uint32_t seed = 99;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const bool ink = (y % 40) > 10 && (y % 40) < 28 && (seed >> 29) < 3;
      const std::uint32_t v = ink ? 30 + ((seed >> 20) & 63) : 250 + ((seed >> 24) & 3);
      px[y * w + x] = v << 16 | v << 8 | (ink ? v + 20 : v);
    }
  return px;
}

void BM_Preprocess(benchmark::State& state) {
  const std::size_t w = std::size_t(state.range(0)), h = std::size_t(state.range(1));
  const auto px = benchPage(w, h);
  std::vector<float> canvas(np::kCanvasValues);
  std::pmr::memory_resource& heap = *std::pmr::new_delete_resource();
  const auto t0 = Clock::now();
  for (auto _ : state) {
    if (!np::preprocess(heap, px, w, h, canvas)) state.SkipWithError("preprocess failed");
    benchmark::ClobberMemory();
  }
  const double secs = secsSince(t0);
  const double gbs = double(canvas.size() * 4) * double(state.iterations()) / secs / 1e9;
  state.counters["canvas GB/s"] = gbs;
  state.counters["x stream"] = orvbench::stream_gbs() > 0 ? gbs / orvbench::stream_gbs() : 0.0;
}

std::size_t blockTokens() {
  const char* v = std::getenv("ORV_NPARSE_BENCH_TOKENS");
  const long n = v ? std::atol(v) : 13320;
  return n > 8 ? std::size_t(n) : 13320;
}

// The four product shapes of a block (in, out) and vit_gemm_f32's bare rate on each.
struct GemmShape {
  std::size_t in, out;
};
const GemmShape kBlockShapes[] = {{1280, 3840}, {1280, 1280}, {1280, 5120}, {5120, 1280}};
double g_bare_gflops[4] = {};

void BM_VitGemmBare(benchmark::State& state) {
  const GemmShape s = kBlockShapes[state.range(0)];
  const std::size_t n = blockTokens() / 10;
  const auto X = testsupport::parseRandom(n * s.in, 1.0f, 1), W = testsupport::parseRandom(s.out * s.in, 0.03f, 2);
  const std::vector<float> bias(s.out, 0.0f);
  std::vector<float> Y(n * s.out);
  const auto t0 = Clock::now();
  for (auto _ : state) {
    vit_gemm_f32(X.data(), W.data(), bias.data(), Y.data(), int(n), int(s.in), int(s.out));
    benchmark::ClobberMemory();
  }
  const double gf = 2.0 * double(n * s.in * s.out) * double(state.iterations()) / secsSince(t0) / 1e9;
  g_bare_gflops[state.range(0)] = gf;
  state.counters["GFLOP/s"] = gf;
  state.counters["threads"] = omp_get_max_threads();
}

// One block as the forward runs it, each step timed.
// The f32 multiply-add peak of this run's threads, fused and as separate products and
// sums, for the trunk attention's share of each.
double g_fma_peak = 0, g_mul_add_peak = 0;
void BM_F32Peak(benchmark::State& state) { g_fma_peak = orvbench::f32Peak(state, &g_mul_add_peak); }

void BM_TrunkBlock(benchmark::State& state) {
  const np::TrunkShape shape;
  auto t = testsupport::randomTrunk(np::TrunkShape{1280, 768, 8, 4, 5120, 1024, 4096, 3840, 16}, 3, false, 1);
  t->shape = shape;
  const np::VBlock& b = t->blocks[0];
  const std::size_t N = blockTokens(), W = shape.width, M = shape.mlp;
  std::pmr::memory_resource& heap = *std::pmr::new_delete_resource();
  std::vector<float> x = testsupport::parseRandom(N * W, 1.0f, 4), h(N * W), att(N * W), qkv(N * 3 * W), u(N * M);
  // The attention's scratch is taken once per forward, as the forward does, and touched
  // before the timed block: a forward's first block pays its page faults, the other 31
  // find it mapped.
  auto scratch = t->attnScratch(heap, N);
  if (!scratch) {
    state.SkipWithError("attention scratch");
    return;
  }
  for (auto* b : {&scratch->q, &scratch->k, &scratch->v, &scratch->scores}) std::fill(b->begin(), b->end(), 0.0f);
  double gemm = 0, attn = 0, rest = 0;
  auto gemmStep = [&](const float* X, const std::vector<float>& Wt, const std::vector<float>& bias, float* Y,
                      std::size_t in, std::size_t out) {
    const auto t0 = Clock::now();
    vit_gemm_f32(X, Wt.data(), bias.data(), Y, int(N), int(in), int(out));
    gemm += secsSince(t0);
  };
  for (auto _ : state) {
    auto t0 = Clock::now();
    np::VisionTrunk::layerNorm(x.data(), h.data(), N, b.ln1_w, b.ln1_b);
    rest += secsSince(t0);
    gemmStep(h.data(), b.qkv_w, b.qkv_b, qkv.data(), W, 3 * W);
    t0 = Clock::now();
    t->attention(*scratch, qkv.data(), att.data());
    attn += secsSince(t0);
    gemmStep(att.data(), b.o_w, b.o_b, h.data(), W, W);
    t0 = Clock::now();
    np::VisionTrunk::addInto(x.data(), h.data(), N * W);
    np::VisionTrunk::layerNorm(x.data(), h.data(), N, b.ln2_w, b.ln2_b);
    rest += secsSince(t0);
    gemmStep(h.data(), b.up_w, b.up_b, u.data(), W, M);
    t0 = Clock::now();
    np::VisionTrunk::geluAll(u.data(), u.size());
    rest += secsSince(t0);
    gemmStep(u.data(), b.dn_w, b.dn_b, att.data(), M, W);
    t0 = Clock::now();
    np::VisionTrunk::addInto(x.data(), att.data(), N * W);
    rest += secsSince(t0);
  }
  const double it = double(state.iterations());
  double flops = 0, bare_secs = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const double f = 2.0 * double(N) * double(kBlockShapes[k].in * kBlockShapes[k].out);
    flops += f;
    if (g_bare_gflops[k] > 0) bare_secs += f / (g_bare_gflops[k] * 1e9);
  }
  state.counters["tokens"] = double(N);
  state.counters["gemm s"] = gemm / it;
  state.counters["attn s"] = attn / it;
  state.counters["rest s"] = rest / it;
  state.counters["gemm GFLOP/s"] = flops / (gemm / it) / 1e9;
  state.counters["x vit_gemm"] = bare_secs > 0 ? bare_secs / (gemm / it) : 0.0;
  const double hd = double(W / shape.heads);
  const double attn_gflops = 4.0 * double(shape.heads) * double(N) * double(N) * hd / (attn / it) / 1e9;
  state.counters["attn GFLOP/s"] = attn_gflops;
  if (g_fma_peak > 0) state.counters["attn x fma peak"] = attn_gflops / g_fma_peak;
  if (g_mul_add_peak > 0) state.counters["attn x mul_add peak"] = attn_gflops / g_mul_add_peak;
  state.counters["threads"] = double(par::num_threads());
}

// The forward's peak: the whole trunk at the real shape with two blocks of weights, a
// memory resource that refuses the second block's attention buffers (the peak is
// reached inside the first block's attention and not exceeded later).
void BM_ForwardPeak(benchmark::State& state) {
  const char* on = std::getenv("ORV_NPARSE_BENCH_PEAK");
  if (!on || std::string(on) != "1") {
    state.SkipWithError("set ORV_NPARSE_BENCH_PEAK=1");
    return;
  }
  const np::TrunkShape two;
  auto t = testsupport::randomTrunk(np::TrunkShape{1280, 768, 8, 16384, 5120, 1024, 4096, 3840, 16}, 5, false, 2);
  t->shape = two;
  std::vector<float> canvas(np::kCanvasValues, 1.0f), summary(3840);
  for (auto _ : state) {
    // x, patches, zero, h, att, qkv, u, then Q, K, V and scores per attention: the
    // twelfth allocation is the second block's first.
    testsupport::FailAtResource mem(7 + 4);
    const std::uint64_t rss0 = testsupport::procStatusKb("VmRSS");
    testsupport::resetPeakRss();
    const auto t0 = Clock::now();
    auto f = t->forward(mem, canvas, summary, 2048, 1664);
    state.counters["s"] = secsSince(t0);
    const double grow = double(testsupport::procStatusKb("VmHWM") - rss0) * 1024 / 1e9;
    state.counters["refused"] = mem.refused() && !f ? 1 : 0;
    state.counters["peak alloc GB"] = double(mem.peak()) / 1e9;
    state.counters["peak RSS growth GB"] = grow;
    state.counters["x 1.13 GB"] = grow / 1.13;
  }
}

bool benchSwitch(const char* name) {
  const char* on = std::getenv(name);
  return on && std::string(on) == "1";
}

// ---- decoder ---------------------------------------------------------------------------------

constexpr std::size_t kBenchKv = 3329;

const np::Decoder& benchDecoder() {
  static const std::unique_ptr<np::Decoder> d = testsupport::randomDecoder(np::DecoderShape{}, 11);
  return *d;
}
const std::vector<float>& benchMemory() {
  static const std::vector<float> m = testsupport::parseRandom(kBenchKv * 1024, 1.0f, 12);
  return m;
}

// The bytes one step reads: the output projection, the cross keys and values of every
// layer, and each layer's self-attention, cross query and output, and feed-forward weights.
double stepBytes() {
  const np::DecoderShape s;
  const double D = double(s.dim), F = double(s.ffn);
  const double per_layer = (6 * D * D + 2 * D * F) * 4;
  return double(s.vocab) * D * 4 + double(np::kDecoderBlocks) * (2 * double(kBenchKv) * D * 4 + per_layer);
}

void BM_DecoderStep(benchmark::State& state) {
  if (!benchSwitch("ORV_NPARSE_BENCH_DECODER")) {
    state.SkipWithError("set ORV_NPARSE_BENCH_DECODER=1");
    return;
  }
  const np::Decoder& d = benchDecoder();
  std::pmr::memory_resource& heap = *std::pmr::new_delete_resource();
  const std::size_t cap = 6 + 256;
  auto t0 = Clock::now();
  auto st = np::DecodeState::init(d, heap, benchMemory(), kBenchKv, cap);
  if (!st) {
    state.SkipWithError("decode state");
    return;
  }
  state.counters["setup s"] = secsSince(t0);
  std::vector<std::uint32_t> ids(np::kStartIds.begin(), np::kStartIds.end());
  if (!st->forward(ids, 0)) state.SkipWithError("forward");
  double secs = 0, head = 0;
  for (auto _ : state) {
    t0 = Clock::now();
    std::span<float> logits = st->logits();
    np::Decoder::repetitionPenalty(logits, ids, np::kRepPenalty, st->seen());
    ids.push_back(std::uint32_t(np::Decoder::argmaxFirst(logits)));
    head += secsSince(t0);
    if (ids.size() >= cap || !st->forward(ids, ids.size() - 1)) {
      state.SkipWithError("step");
      break;
    }
    secs += secsSince(t0);
  }
  const double per = secs / double(state.iterations());
  state.counters["ms/step"] = per * 1e3;
  state.counters["ms output"] = head / double(state.iterations()) * 1e3;
  state.counters["GB/step"] = stepBytes() / 1e9;
  state.counters["GB/s"] = stepBytes() / per / 1e9;
  state.counters["x stream"] = orvbench::stream_gbs() > 0 ? stepBytes() / per / 1e9 / orvbench::stream_gbs() : 0.0;
  state.counters["threads"] = double(par::num_threads());
}

// A whole decoding of 1024 ids: its time and its peak working memory (the id list
// included) against the planned cross keys and values plus cache.
void BM_DecodeRequest(benchmark::State& state) {
  if (!benchSwitch("ORV_NPARSE_BENCH_DECODER")) {
    state.SkipWithError("set ORV_NPARSE_BENCH_DECODER=1");
    return;
  }
  const np::Decoder& d = benchDecoder();
  for (auto _ : state) {
    testsupport::BudgetResource mem;
    const auto t0 = Clock::now();
    // eos beyond the vocabulary: decoding always runs to the limit.
    auto ids = d.generateCached(mem, benchMemory(), kBenchKv, 1024, 72256, np::kRepPenalty);
    state.counters["s"] = secsSince(t0);
    if (!ids || ids->size() != 1030) state.SkipWithError("decoding");
    const double planned = 273e6 + 84e6;
    state.counters["peak MB"] = double(mem.peak()) / 1e6;
    state.counters["x planned"] = double(mem.peak()) / planned;
  }
}

// ---- whole request ---------------------------------------------------------------------------

void BM_WholeRequest(benchmark::State& state) {
  if (!benchSwitch("ORV_NPARSE_BENCH_WHOLE")) {
    state.SkipWithError("set ORV_NPARSE_BENCH_WHOLE=1 (about 5 GB, more than an hour)");
    return;
  }
  testsupport::TmpDir dir;
  if (!testsupport::writeSparse(dir.file("full.gguf"), "")) {
    state.SkipWithError("model file");
    return;
  }
  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir.path();
  cfg.max_inflight = 1;
  cfg.queue_timeout_ms = 1000;
  runtime::RealEngine eng(cfg);
  runtime::ErrMsg le;
  auto got = eng.getOrLoad("full", le);
  if (!got) {
    state.SkipWithError("load");
    return;
  }
  (*got)->release();
  std::vector<std::uint8_t> rgba(64 * 64 * 4, 255);
  const auto png = testsupport::encodePng(64, 64, rgba);
  runtime::Media media;
  media.kind = runtime::Media::Kind::image;
  media.bytes = png;
  for (auto _ : state) {
    std::pmr::monotonic_buffer_resource arena;
    runtime::GenRequest req;
    if (const char* mn = std::getenv("ORV_NPARSE_BENCH_MAX_NEW")) req.max_tokens = std::strtoul(mn, nullptr, 10);
    runtime::ErrMsg e;
    const std::uint64_t rss0 = testsupport::procStatusKb("VmRSS");
    testsupport::resetPeakRss();
    const auto t0 = Clock::now();
    auto r = eng.nemotronParseRun(arena, req, **got, media, nullptr, e);
    state.counters["s"] = secsSince(t0);
    if (!r) state.SkipWithError("run");
    const double grow = double(testsupport::procStatusKb("VmHWM") - rss0) * 1024 / 1e9;
    state.counters["peak RSS growth GB"] = grow;
    // The trunk's peak with the canvas beside it, the larger of the two phases.
    state.counters["x planned"] = grow / (1.13 + 0.041);
    state.counters["completion"] = r ? double(r->completion_tokens) : 0.0;
  }
}

}  // namespace

BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Preprocess)->Args({3328, 4096})->Args({1000, 3000})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VitGemmBare)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_F32Peak)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);
BENCHMARK(BM_TrunkBlock)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ForwardPeak)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DecoderStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(32);
BENCHMARK(BM_DecodeRequest)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_WholeRequest)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
