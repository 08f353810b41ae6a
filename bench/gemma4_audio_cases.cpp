// The audio tower's front end in bench_gemma4_towers, against yardsticks of the same run:
//   - BM_AudioMel: the log-mel of a 30 s chunk (2999 frames, 2999 x 257 x 512 x 2
//     multiply-adds in the direct transform): multiply-adds per second against
//     engine::quant::dot's rate times the thread count, and the real-time factor;
//   - BM_AudioFrontEnd: log-mel, both subsampling passes and the input projection of the
//     same chunk: the real-time factor.
//   - BM_AudioChunk: a whole 30 s chunk (750 tokens) through a tower of realistic depth
//     (n_embd 1024, 8 heads, 12 blocks, ffn 4096, head_mid 1536, out_dim 2560) in row and
//     packed mode: the multiply-adds of the linear products per second, packed against
//     the int8 GEMM rate at the feed-forward shape (BM_GemmRateAudio), row mode against
//     engine::quant::dot's rate times the thread count; ms per chunk and how many times
//     faster than real time.
// The front-end tower has no conformer blocks (the front end reads none of them); it is
// generated once into $TMPDIR/orv_towers_bench/audio_front.gguf, the deep one (ORV_BENCH_AUDIO_DEEP,
// else generated) into audio_deep.gguf. Threads: ORV_THREADS (and OMP_NUM_THREADS for the
// int8 kernels' teams), else the CPUs the process may run on.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_file.h"
#include "gemm_rate.h"
#include "engine/gemma4/audio_tower.h"
#include "engine/quant.h"
#include "par.h"
#include "support/env_set.h"
#include "support/gemma4_towers_gen.h"

namespace {

namespace gt = engine::gemma4_towers;

constexpr std::size_t kSamples = 480000;  // 30 s at 16 kHz

// The tower of the file named by env_var, else of the recipe written once as `name`.
std::unique_ptr<gt::AudioTower> loadAudio(const char* env_var, const char* name,
                                          const testsupport::AudioTowerRecipe& recipe) {
  const std::string path = orvbench::benchFile(env_var, "orv_towers_bench", name, [&](const std::string& p) {
    return testsupport::generateAudioTower(recipe).write(p).has_value();
  });
  auto f = gguf::ModelFile::open(path);
  if (!f) std::exit(1);
  auto got = gt::AudioTower::load(**f);
  if (!got) {
    std::fprintf(stderr, "audio load: %s\n", std::string(errName(got.error())).c_str());
    std::exit(1);
  }
  return std::move(*got);
}

gt::AudioTower& tower() {
  static std::unique_ptr<gt::AudioTower> t = [] {
    auto r = testsupport::AudioTowerRecipe::tiny();
    r.layers = 0;
    return loadAudio("ORV_BENCH_AUDIO_TOWER", "audio_front.gguf", r);
  }();
  return *t;
}

std::vector<float> chunk() {
  std::vector<float> s(kSamples);
  for (std::size_t i = 0; i < kSamples; ++i) {
    const double t = double(i) / 16000.0;
    s[i] = float(0.3 * std::sin(2.0 * 3.141592653589793 * (100.0 * t + 115.0 * t * t)));
  }
  return s;
}

// engine::quant::dot's multiply-adds per second on one thread (512-value rows, the
// transform's length), measured once.
double dotMacs() {
  static const double rate = [] {
    const std::size_t rows = 1024, n = 512;
    std::vector<float> w(rows * n), x(n), y(rows);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = float(i % 97) * 0.01f - 0.4f;
    for (std::size_t i = 0; i < n; ++i) x[i] = float(i % 13) * 0.1f - 0.6f;
    std::size_t reps = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double secs = 0;
    do {
      for (std::size_t r = 0; r < rows; ++r) y[r] = engine::quant::dot(w.data() + r * n, x.data(), n);
      benchmark::DoNotOptimize(y.data());
      ++reps;
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } while (secs < 0.3);
    return double(rows * n) * double(reps) / secs;
  }();
  return rate;
}

void BM_AudioMel(benchmark::State& state) {
  const gt::AudioTower& t = tower();
  const auto s = chunk();
  const double macs = 2999.0 * 257.0 * 512.0 * 2.0;
  const double dot = dotMacs();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto mel = t.melChunk(s);
    if (!mel) std::exit(1);
    benchmark::DoNotOptimize(mel->data());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / double(state.iterations());
  const double threads = double(par::num_threads());
  state.counters["GMAC/s"] = macs / secs / 1e9;
  state.counters["of_dot_x_threads"] = macs / secs / (dot * threads);
  state.counters["rtf"] = secs / 30.0;
  state.counters["threads"] = threads;
}

void BM_AudioFrontEnd(benchmark::State& state) {
  const gt::AudioTower& t = tower();
  const auto s = chunk();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto x = t.frontEnd(s);
    if (!x) std::exit(1);
    benchmark::DoNotOptimize(x->data());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / double(state.iterations());
  state.counters["rtf"] = secs / 30.0;
  state.counters["threads"] = double(par::num_threads());
}

// ---- whole chunks ----

double g_audio_gemm_gops = 0.0;

gt::AudioTower& deepTower() {
  static std::unique_ptr<gt::AudioTower> t = [] {
    auto r = testsupport::AudioTowerRecipe::bench();
    r.wtype = gguf::GgmlType::Q8_0;  // a smaller file
    return loadAudio("ORV_BENCH_AUDIO_DEEP", "audio_deep.gguf", r);
  }();
  return *t;
}

// The int8 GEMM rate at the feed-forward shape of a full chunk (750 rows, 1024 -> 4096).
void BM_GemmRateAudio(benchmark::State& state) { g_audio_gemm_gops = orvbench::gemmRate(state, 750, 4096, 1024); }

// state.range(0): 1 packed, 0 row mode.
void BM_AudioChunk(benchmark::State& state) {
  gt::AudioTower& t = deepTower();
  const bool packed = state.range(0) == 1;
  if (packed && !t.packs_ok) {
    state.SkipWithError("the tower has no int8 packs (tier below 2 or packs switched off)");
    return;
  }
  testsupport::EnvSet mode("ORV_G4_MEDIA_PACKS", packed ? "1" : "0");
  const auto s = chunk();
  auto run = [&] {
    std::vector<float> out;
    if (!t.encodeChunk(s, out)) std::exit(1);
    benchmark::DoNotOptimize(out.data());
  };
  if (packed) run();  // warm
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) run();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / double(state.iterations());
  const double d = double(t.n_embd), f = double(t.ffn), rows = 750.0;
  const double macs = rows * (double(t.blocks.size()) * (7.0 * d * d + 4.0 * d * f) +
                              d * double(t.head_mid) + double(t.head_mid) * double(t.out_dim));
  const double threads = double(par::num_threads());
  state.counters["GMAC/s"] = macs / secs / 1e9;
  if (packed && g_audio_gemm_gops > 0) state.counters["of_gemm"] = 2.0 * macs / secs / 1e9 / g_audio_gemm_gops;
  if (!packed) state.counters["of_dot_x_threads"] = macs / secs / (dotMacs() * threads);
  state.counters["ms_per_chunk"] = secs * 1e3;
  state.counters["x_realtime"] = 30.0 / secs;
  state.counters["threads"] = threads;
  state.SetLabel(packed ? "30 s, 12 blocks, packed" : "30 s, 12 blocks, row mode");
}

}  // namespace

BENCHMARK(BM_GemmRateAudio)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AudioChunk)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AudioChunk)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AudioMel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AudioFrontEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
