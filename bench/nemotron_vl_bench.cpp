// The Nemotron vision-language image encoder and its f32 GEMM against this machine's
// yardsticks, all measured in the same run:
//   - BM_MulAddPeak: the f32 multiply-and-add peak on every thread of the OpenMP team,
//     with the widest vectors the CPU offers (f32_peak.h): fused ("GFLOPS") and as
//     independent multiplies and adds ("mul_add_GFLOPS", no fused multiply-add, as the
//     GEMM computes: the yardstick below); GFLOP/s (two per multiply-add);
//   - BM_VitGemm/<case>: vit_gemm_f32 at the tower's six shapes (fused projection,
//     attention output, MLP up and down at 1040 rows; projector up and down at 256
//     rows) as a fraction of that peak; case 6 is the portable loop at the fused
//     projection's shape, for the speed-up;
//   - BM_Image (opt-in, ORV_NVL_BENCH_FULL=1): one 512 x 512 picture through a
//     full-size tower (zero weights, sparse on disk, about 3.4 GB of f32 after load):
//     ms per image, the forward's multiply-adds per second as a fraction of the GEMM's
//     measured rate, and the peak RSS beside the tower's f32 bytes.
// Threads: the OpenMP team and the pool take the CPUs the process may run on (taskset);
// OMP_NUM_THREADS and ORV_THREADS choose fewer.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/nemotron/vl.h"
#include "f32_peak.h"
#include "i8mm.h"
#include "support/nemotron_vl_gen.h"
#include "support/tmpdir.h"

namespace {

double g_peak_gflops = 0.0;
double g_gemm_gflops = 0.0;  // the tower-weighted GEMM rate of this run

// The f32 peak of the team's threads as separate products and sums (f32_peak.h).
void BM_MulAddPeak(benchmark::State& state) { orvbench::f32Peak(state, &g_peak_gflops); }

struct GemmShape {
  int n, in, out;
  const char* name;
};
constexpr GemmShape kShapes[] = {
    {1040, 1280, 3840, "qkv"},         {1040, 1280, 1280, "attn_out"},     {1040, 1280, 5120, "ffn_up"},
    {1040, 5120, 1280, "ffn_down"},    {256, 5120, 20480, "proj_up"},      {256, 20480, 5120, "proj_down"},
    {1040, 1280, 3840, "qkv portable"},
};

std::vector<float> benchValues(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(0.001f * float(i));
  return v;
}

void BM_VitGemm(benchmark::State& state) {
  const GemmShape& s = kShapes[state.range(0)];
  const bool portable = state.range(0) == 6;
  const auto x = benchValues(std::size_t(s.n) * s.in), w = benchValues(std::size_t(s.out) * s.in),
             b = benchValues(std::size_t(s.out));
  std::vector<float> y(std::size_t(s.n) * s.out);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    (portable ? vit_gemm_f32_ref : vit_gemm_f32)(x.data(), w.data(), b.data(), y.data(), s.n, s.in, s.out);
    benchmark::ClobberMemory();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double gflops = 2.0 * s.n * s.in * double(s.out) * double(state.iterations()) / secs / 1e9;
  state.SetLabel(s.name);
  state.counters["GFLOPS"] = gflops;
  if (g_peak_gflops > 0) state.counters["of_peak"] = gflops / g_peak_gflops;
  // On a busy machine the rate moves between cases: the peak again right after the case.
  const double near = orvbench::f32peak::burst<false>(1000000);
  state.counters["peak_after"] = near;
  state.counters["of_peak_after"] = gflops / near;
  // The tower's rate: its GEMM work (32 blocks of the first four, the projector once)
  // over the time these shapes take.
  static double work = 0, time = 0;
  if (!portable) {
    const double mult = state.range(0) < 4 ? 32.0 : 1.0;
    work += mult * 2.0 * s.n * s.in * double(s.out);
    time += mult * secs / double(state.iterations());
    g_gemm_gflops = work / time / 1e9;
  }
}

// The forward's multiply-adds (two flops each): patches, four GEMMs and attention per
// block, the projector.
double forwardFlops(const engine::nemotron_vl::Dims& d) {
  const double T = double(d.tokens()), W = double(d.width);
  double f = 2.0 * d.patches() * d.patchIn() * W;
  f += d.blocks * (2.0 * T * W * (3 * W + W + 2.0 * d.mlp) + 2.0 * 2.0 * T * T * W);
  f += 2.0 * d.outRows() * d.shuffled() * double(d.proj_hidden) + 2.0 * d.outRows() * d.proj_hidden * double(d.out);
  return f;
}

void BM_Image(benchmark::State& state) {
  const char* on = std::getenv("ORV_NVL_BENCH_FULL");
  if (!on || std::string(on) != "1") {
    state.SkipWithError("set ORV_NVL_BENCH_FULL=1 (a full-size tower, about 3.4 GB of memory)");
    return;
  }
  testsupport::TmpDir dir;
  const std::string path = dir.file("full-mmproj.gguf");
  if (!testsupport::writeNemotronVlSparse(path)) {
    state.SkipWithError("cannot write the tower file");
    return;
  }
  auto f = gguf::ModelFile::open(path);
  if (!f) {
    state.SkipWithError("cannot open the tower file");
    return;
  }
  auto t = engine::nemotron_vl::VisionTower::load(**f);
  if (!t) {
    state.SkipWithError("tower load failed");
    return;
  }
  f->reset();
  media::png::Image img;
  img.width = img.height = 512;
  img.rgb.assign(512 * 512, 0x336699u);
  std::vector<float> px(512 * 512 * 3);
  (void)engine::nemotron_vl::preprocess(img, px);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto e = (*t)->imageEmbeds(px);
    benchmark::DoNotOptimize(e);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                      double(state.iterations());
  const double gflops = forwardFlops({}) / secs / 1e9;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::size_t floats = 0;
  for (const auto& s : testsupport::nemotronVlTensors({})) floats += s.count;
  state.counters["ms_per_image"] = secs * 1e3;
  state.counters["TFLOP"] = forwardFlops({}) / 1e12;
  state.counters["GFLOPS"] = gflops;
  if (g_gemm_gflops > 0) state.counters["of_gemm"] = gflops / g_gemm_gflops;
  if (g_peak_gflops > 0) state.counters["of_peak"] = gflops / g_peak_gflops;
  // ru_maxrss is in KiB; both figures in MB (1e6 bytes). The peak also holds whatever
  // the load had in memory at once (the mapped file's pages).
  const double rss_mb = double(ru.ru_maxrss) * 1024 / 1e6, weights_mb = double(floats) * 4 / 1e6;
  state.counters["peak_rss_MB"] = rss_mb;
  state.counters["weights_MB"] = weights_mb;
  state.counters["over_weights_MB"] = rss_mb - weights_mb;
}

}  // namespace

BENCHMARK(BM_MulAddPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_VitGemm)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_VitGemm)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Image)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_MAIN();
