// The document-parsing front end. Preprocessing of a 3328 x 4096 page (halved) and a
// 1000 x 3000 page (to the height) on the calling thread, as canvas bytes per second
// against the streaming read measured first in the same run. One trunk block on the
// full 13,320 tokens, built from the trunk's own steps and timed per step: the f32
// products as a fraction of vit_gemm_f32's bare rate at the same shapes (measured in the
// same run on a tenth of the rows), and the attention. With ORV_NPARSE_BENCH_PEAK=1,
// the forward's peak working memory (allocated bytes and resident growth) against the
// 1.13 GB it is planned for; the forward is stopped after its second block's products.
//   taskset -c 2-7 env ORV_THREADS=8 OMP_NUM_THREADS=8 build-bench/bench/bench_nemotron_parse
// ORV_NPARSE_BENCH_TOKENS sets the block's token count (default 13320).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <vector>

#include "engine/nemotron/parse.h"
#include "engine/nemotron/parse_page.h"
#include "i8mm.h"
#include "par.h"
#include "stream_read.h"
#include "support/budget_resource.h"
#include "support/nparse_gen.h"
#include "support/proc_status.h"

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
void BM_TrunkBlock(benchmark::State& state) {
  const np::TrunkShape shape;
  auto t = testsupport::randomTrunk(np::TrunkShape{1280, 768, 8, 4, 5120, 1024, 4096, 3840, 16}, 3, false, 1);
  t->shape = shape;
  const np::VBlock& b = t->blocks[0];
  const std::size_t N = blockTokens(), W = shape.width, M = shape.mlp;
  std::pmr::memory_resource& heap = *std::pmr::new_delete_resource();
  std::vector<float> x = testsupport::parseRandom(N * W, 1.0f, 4), h(N * W), att(N * W), qkv(N * 3 * W), u(N * M);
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
    if (!t->attention(heap, qkv.data(), att.data(), N)) state.SkipWithError("attention failed");
    attn += secsSince(t0);
    gemmStep(att.data(), b.o_w, b.o_b, h.data(), W, W);
    t0 = Clock::now();
    for (std::size_t i = 0; i < N * W; ++i) x[i] += h[i];
    np::VisionTrunk::layerNorm(x.data(), h.data(), N, b.ln2_w, b.ln2_b);
    rest += secsSince(t0);
    gemmStep(h.data(), b.up_w, b.up_b, u.data(), W, M);
    t0 = Clock::now();
    for (float& v : u) v = np::VisionTrunk::geluExact(v);
    rest += secsSince(t0);
    gemmStep(u.data(), b.dn_w, b.dn_b, att.data(), M, W);
    t0 = Clock::now();
    for (std::size_t i = 0; i < N * W; ++i) x[i] += att[i];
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
  state.counters["attn GFLOP/s"] = 4.0 * double(shape.heads) * double(N) * double(N) * hd / (attn / it) / 1e9;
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

}  // namespace

BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Preprocess)->Args({3328, 4096})->Args({1000, 3000})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VitGemmBare)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TrunkBlock)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ForwardPeak)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
