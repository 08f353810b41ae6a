// The Gemma4 media towers against this machine's yardsticks, all measured in the same run:
//   - the streaming read (BM_StreamRead), the int8 GEMM rate at the shape of the batched
//     products below (BM_GemmRate) and engine::quant::dot's f32 rate (BM_DotRate);
//   - loading and packing a vision tower of realistic size (every weight converted to
//     f32, then packed to int8): f32 bytes produced per second against the streaming read;
//   - mvB over 2520 rows (a 280-token image's patches) for the tower's three linear
//     shapes: multiply-adds per second against the int8 GEMM rate;
//   - imageTokens on a 960 x 672 canvas (2520 patches, 280 tokens) through a tower of
//     realistic width (d 768, 12 heads, ffn 3072, out 2560) with two layers, in the f32
//     form, the packed form with per-row attention and with full-GEMM attention: the
//     linear and attention multiply-adds per second against the int8 GEMM rate (packed)
//     or engine::quant::dot's rate times the threads (f32), and ms per image.
//
//   - the unified media projector (dim 2560): a 280-token image and 30 s of audio (750
//     tokens) on the packed path (multiply-adds per second against the int8 GEMM rate at
//     the patch embedding's shape) and on the f32 path (projection bytes decoded per
//     second against the streaming read).
//
// The media projector is ORV_BENCH_MEDIA (a "gemma4uv" file), else the generator's bench
// preset written once to $TMPDIR/orv_towers_bench/media.gguf.
// The tower is ORV_BENCH_TOWER (a "gemma4v" projector file), else the generator's bench
// preset written once to $TMPDIR/orv_towers_bench/vision.gguf. Threads: the pool takes the
// CPUs the process may run on (taskset).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <memory_resource>
#include <vector>

#include "engine/gemma4/gemma4_pack.h"
#include "engine/gemma4/media.h"
#include "engine/gemma4/vision_tower.h"
#include "engine/quant.h"
#include "bench_file.h"
#include "gemm_rate.h"
#include "par.h"
#include "stream_read.h"
#include "support/env_set.h"
#include "support/gemma4_towers_gen.h"
#include "support/gemma4_towers_ref.h"

namespace {

namespace gt = engine::gemma4_towers;
using orvbench::BM_StreamRead;

constexpr std::size_t kRows = 2520;
double g_gemm_gops = 0.0;
double g_dot_gflops = 0.0;

std::string towerPath() {
  return orvbench::benchFile("ORV_BENCH_TOWER", "orv_towers_bench", "vision.gguf", [](const std::string& path) {
    return testsupport::generateVisionTower(testsupport::VisionTowerRecipe::bench()).write(path).has_value();
  });
}

std::unique_ptr<gt::VisionTower> loadTower() {
  auto f = gguf::ModelFile::open(towerPath());
  if (!f) {
    std::fprintf(stderr, "open %s: %s\n", towerPath().c_str(), std::string(errName(f.error())).c_str());
    std::exit(1);
  }
  auto t = gt::VisionTower::load(**f);
  if (!t || !t->tower) {
    std::fprintf(stderr, "load: %s\n", t ? "not a gemma4v tower" : std::string(errName(t.error())).c_str());
    std::exit(1);
  }
  return std::move(t->tower);
}

// f32 bytes a loaded tower holds.
double f32Bytes(const gt::VisionTower& t) {
  std::size_t n = t.patch_embd.size() + t.pos.size() + t.mm.w.size();
  for (const auto* o : {&t.post_ln, &t.std_bias, &t.std_scale})
    if (*o) n += (*o)->size();
  for (const auto& b : t.blocks) {
    n += b.ln1.size() + b.q_norm.size() + b.k_norm.size() + b.attn_post.size() + b.ln2.size() + b.ffn_post.size();
    for (const gt::CW* w : {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down}) n += w->w.size();
  }
  return 4.0 * double(n);
}

gt::VisionTower& tower() {
  static std::unique_ptr<gt::VisionTower> t = loadTower();
  return *t;
}

// The int8 GEMM rate at the feed-forward shape of the bench tower.
void BM_GemmRate(benchmark::State& state) { g_gemm_gops = orvbench::gemmRate(state, int(kRows), 3072, 768); }

// engine::quant::dot over the rows of a 3072 x 768 matrix on one thread, in GFLOPS.
void BM_DotRate(benchmark::State& state) {
  const std::size_t rows = 3072, n = 768;
  std::vector<float> w(rows * n), x(n), y(rows);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = float(i % 97) * 0.01f - 0.4f;
  for (std::size_t i = 0; i < n; ++i) x[i] = float(i % 13) * 0.1f - 0.6f;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (std::size_t r = 0; r < rows; ++r) y[r] = engine::quant::dot(w.data() + r * n, x.data(), n);
    benchmark::DoNotOptimize(y.data());
  }
  const double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g_dot_gflops = 2.0 * double(rows * n) * double(state.iterations()) / el / 1e9;
  state.counters["GFLOPS"] =
      benchmark::Counter(2.0 * double(rows * n) * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

// Open, load, convert and pack the whole tower, then release it.
void BM_LoadPack(benchmark::State& state) {
  double bytes = 0;
  std::size_t packed = 0;
  bool packs_ok = false;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto t = loadTower();
    benchmark::DoNotOptimize(t.get());
    bytes = f32Bytes(*t);
    packed = t->packedBytes();
    packs_ok = t->packs_ok;
    t->deinit();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double gbs = bytes * double(state.iterations()) / secs / 1e9;
  state.counters["f32_MB"] = bytes / 1e6;
  state.counters["packed_MB"] = double(packed) / 1e6;
  state.counters["GB/s"] = gbs;
  if (orvbench::stream_gbs() > 0) state.counters["of_stream"] = gbs / orvbench::stream_gbs();
  state.counters["threads"] = double(par::num_threads());
  state.SetLabel(packs_ok ? "f32 + int8 packs" : "f32 only (packs off)");
}

// mvB over 2520 rows; state.range(0): 0 attn_q (d -> d), 1 ffn_up (d -> ffn), 2 ffn_down (ffn -> d).
void BM_MvB2520(benchmark::State& state) {
  gt::VisionTower& t = tower();
  if (!t.packs_ok) {
    state.SkipWithError("the tower has no int8 packs (tier below 2 or packs switched off)");
    return;
  }
  const gt::CW& w = state.range(0) == 0 ? t.blocks[0].q : state.range(0) == 1 ? t.blocks[0].up : t.blocks[0].down;
  auto sc = engine::gemma4_pack::Scratch::init(kRows, std::max(t.ffn, t.n_embd), std::max({t.ffn, t.n_embd, t.out_dim}));
  if (!sc) {
    state.SkipWithError("no memory for the scratch");
    return;
  }
  std::vector<float> X(kRows * w.in), Y(kRows * w.out);
  for (std::size_t i = 0; i < X.size(); ++i) X[i] = float(i % 101) * 0.02f - 1.0f;
  if (!gt::mvB(w, kRows, &*sc, X.data(), Y.data())) std::exit(1);  // warm
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!gt::mvB(w, kRows, &*sc, X.data(), Y.data())) std::exit(1);
    benchmark::DoNotOptimize(Y.data());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double gops = 2.0 * double(kRows) * double(w.out) * double(w.in) * double(state.iterations()) / secs / 1e9;
  state.counters["GOPS"] = gops;
  if (g_gemm_gops > 0) state.counters["of_gemm"] = gops / g_gemm_gops;
  state.counters["threads"] = double(par::num_threads());
  state.SetLabel(state.range(0) == 0 ? "attn_q 768x768" : state.range(0) == 1 ? "ffn_up 768->3072" : "ffn_down 3072->768");
}

// imageTokens on 960 x 672; state.range(0): 0 f32 form, 1 packed with per-row attention,
// 2 packed with full-GEMM attention.
void BM_ImageTokens(benchmark::State& state) {
  static gt::VisionTower f32 = [] {
    testsupport::TowerShape s;
    s.dim = 768, s.heads = 12, s.ffn = 3072, s.layers = 2, s.patch = 16, s.out_dim = 2560, s.pos_size = 64;
    return testsupport::randomVisionTower(s);
  }();
  static gt::VisionTower packed = [] {
    gt::VisionTower t = f32;
    testsupport::packVisionTower(t);
    return t;
  }();
  const int mode = int(state.range(0));
  if (mode > 0 && !packed.packs_ok) {
    state.SkipWithError("no int8 packs below kernel tier 2");
    return;
  }
  const gt::VisionTower& t = mode == 0 ? f32 : packed;
  testsupport::EnvSet attn("ORV_G4_ATTN_GEMM", mode == 1 ? "0" : "1");
  const std::size_t w = 960, h = 672, n = (w / 16) * (h / 16), d = t.n_embd, f = t.ffn;
  std::vector<float> rgb(w * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = float(i % 251) / 250.0f;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = t.imageTokens(rgb, w, h);
    if (!r) std::exit(1);
    benchmark::DoNotOptimize(r->data());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double it = double(state.iterations());
  const double lin = 2.0 * double(n) * double(4 * d * d + 3 * d * f) * double(t.blocks.size()) +
                     2.0 * double(n) * double(d) * double(3 * 16 * 16) + 2.0 * 280.0 * double(d * t.out_dim);
  const double att = 4.0 * double(n) * double(n) * double(d) * double(t.blocks.size());
  const double gops = (lin + att) * it / secs / 1e9;
  const double threads = double(par::num_threads());
  state.counters["ms_per_image"] = secs * 1e3 / it;
  state.counters["GOPS"] = gops;
  if (mode > 0 && g_gemm_gops > 0) state.counters["of_gemm"] = gops / g_gemm_gops;
  if (mode == 0 && g_dot_gflops > 0) state.counters["of_dot_x_threads"] = gops / (g_dot_gflops * threads);
  state.counters["threads"] = threads;
  state.SetLabel(mode == 0 ? "f32, 2 layers" : mode == 1 ? "packed per-row attention, 2 layers"
                                                         : "packed full-GEMM attention, 2 layers");
}

// ---- unified media projector ----

namespace gm = engine::gemma4_media;
double g_media_gemm_gops = 0.0;
constexpr std::size_t kImgW = 20, kImgH = 14;  // 280 cells
constexpr std::size_t kAudioTokens = 750;      // 30 s at 16 kHz

gm::Media12B& media() {
  static std::unique_ptr<gm::Media12B> m = [] {
    const std::string path =
        orvbench::benchFile("ORV_BENCH_MEDIA", "orv_towers_bench", "media.gguf", [](const std::string& p) {
          return testsupport::generateMediaProjector(testsupport::MediaProjectorRecipe::bench()).write(p).has_value();
        });
    auto r = gm::Media12B::load(path);
    if (!r || !*r) {
      std::fprintf(stderr, "media projector %s: %s\n", path.c_str(),
                   r ? "not a gemma4uv file" : std::string(errName(r.error())).c_str());
      std::exit(1);
    }
    return std::move(*r);
  }();
  return *m;
}

// The int8 GEMM rate at the patch embedding's shape (280 rows, 6912 -> 2560).
void BM_GemmRateMedia(benchmark::State& state) {
  g_media_gemm_gops = orvbench::gemmRate(state, int(kImgW * kImgH), 2560, 6912);
}

// state.range(0): 0 image, 1 audio; state.range(1): 1 packed, 0 f32.
void BM_MediaTokens(benchmark::State& state) {
  gm::Media12B& m = media();
  const bool audio = state.range(0) == 1, packed = state.range(1) == 1;
  if (packed && !m.patch_pack) {
    state.SkipWithError("the projector has no int8 packs (tier below 2 or packs switched off)");
    return;
  }
  ::setenv("ORV_G4_MEDIA_PACKS", packed ? "1" : "0", 1);
  const std::size_t w = kImgW * 48, h = kImgH * 48, n = audio ? kAudioTokens : kImgW * kImgH;
  std::vector<float> in(audio ? kAudioTokens * 640 : w * h * 3);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(i % 251) / 255.0f - (audio ? 0.5f : 0.0f);
  auto run = [&] {
    auto r = audio ? m.audioTokens(*std::pmr::new_delete_resource(), in)
                   : m.imageTokens(*std::pmr::new_delete_resource(), in, w, h);
    if (!r) std::exit(1);
    benchmark::DoNotOptimize(r->data());
  };
  if (packed) run();  // warm
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) run();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double it = double(state.iterations()), D = double(m.dim);
  if (packed) {
    const double macs = audio ? D * 640.0 : D * 6912.0 + D * D;
    const double gops = 2.0 * double(n) * macs * it / secs / 1e9;
    state.counters["GOPS"] = gops;
    if (g_media_gemm_gops > 0) state.counters["of_gemm"] = gops / g_media_gemm_gops;
  } else {
    const auto ty = audio ? m.aud_proj : m.vis_proj;
    const double bytes = double(n) * D * double(engine::quant::rowBytes(ty, audio ? 640 : m.dim));
    const double gbs = bytes * it / secs / 1e9;
    state.counters["proj_GB/s"] = gbs;
    if (orvbench::stream_gbs() > 0) state.counters["of_stream"] = gbs / orvbench::stream_gbs();
  }
  state.counters["ms"] = secs / it * 1e3;
  state.counters["threads"] = double(par::num_threads());
  state.SetLabel(std::string(audio ? "audio 750 tokens" : "image 280 tokens") + (packed ? " int8" : " f32"));
  ::unsetenv("ORV_G4_MEDIA_PACKS");
}

}  // namespace

BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GemmRate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DotRate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_LoadPack)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ImageTokens)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GemmRateMedia)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MediaTokens)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_MvB2520)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

int main(int argc, char** argv) {
  // The server's OpenMP wait setting: kernel teams sleep at once between calls.
  ::setenv("KMP_BLOCKTIME", "0", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
