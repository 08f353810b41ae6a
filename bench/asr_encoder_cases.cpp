// The speech recognition audio encoder in bench_asr, on a projector of realistic size
// (width 896, 480 convolution channels, 18 layers, feed-forward 3584, out 1024; the
// file named by ORV_BENCH_ASR_MMPROJ, else generated once into
// $TMPDIR/orv_asr_bench/asr_mmproj.gguf) and 30 s of audio (3000 mel frames, 390 tokens):
//   - BM_AsrEncode30s: the whole encoder pass: ms, real-time factor ("x_realtime") and,
//     for comparison, the recognition front end's real-time factor on the same audio;
//   - BM_AsrEncoderLinear: the pass's linear maps in order (convolution output map,
//     18 × six layer maps, the two output projections) through media::asr::gemmB with
//     the encoder's weights, their FLOP rate against vit_gemm_f32's rate on the
//     yardstick's own inputs at the same shapes, timed in the same iterations (best of
//     each; "of_vit_gemm"), and the share of the whole pass they take;
//   - BM_AsrEncoderConv: the three convolutions (with GELU) of all 30 chunks: their FLOP
//     rate, the time their matrix products alone take at vit_gemm_f32's rate for those
//     shapes as a fraction of theirs ("of_vit_gemm"; the rest is patch gathering and GELU),
//     and their share of the whole pass.
// Threads: ORV_THREADS and OMP_NUM_THREADS, else the CPUs the process may run on;
// KMP_BLOCKTIME 0 unless set.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_file.h"
#include "media/asr/encoder.h"
#include "media/asr/mel.h"
#include "par.h"
#include "support/audio_gen.h"
#include "vit_gemm_rate.h"

namespace {

constexpr std::size_t kAsrEncFrames = 3000;  // 30 s at 100 frames per second

// Kernel teams run as in the server, where start-up sets KMP_BLOCKTIME=0 (they sleep at
// once between products instead of spinning against the pools) unless the user chose a
// value; set before the first team starts.
[[maybe_unused]] const bool kAsrBlocktimeSet = [] {
  setenv("KMP_BLOCKTIME", "0", 0);
  return true;
}();

const media::asr::AutEncoder& asrBenchEncoder() {
  static const media::asr::AutEncoder* enc = [] {
    const std::string path = orvbench::benchFile("ORV_BENCH_ASR_MMPROJ", "orv_asr_bench", "asr_mmproj.gguf",
                                                 [](const std::string& p) {
                                                   return testsupport::generateAudio(testsupport::AudioRecipe::bench())
                                                       .write(p)
                                                       .has_value();
                                                 });
    auto e = media::asr::AutEncoder::load(*std::pmr::new_delete_resource(), path);
    if (!e) {
      std::fprintf(stderr, "audio encoder load: %s\n", std::string(errName(e.error())).c_str());
      std::exit(1);
    }
    return *e;
  }();
  return *enc;
}

std::vector<float> asrBenchSamples() {
  std::vector<float> s(kAsrEncFrames * 160);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = double(i) / 16000.0;
    s[i] = float(0.3 * std::sin(2.0 * 3.141592653589793 * (180.0 * t + 40.0 * t * t)) + 0.05 * std::sin(0.37 * i));
  }
  return s;
}

const media::asr::Mel& asrBenchMel() {
  static const media::asr::Mel mel = [] {
    auto bank = media::asr::mel_filters(*std::pmr::new_delete_resource());
    auto m = media::asr::log_mel_var(*std::pmr::new_delete_resource(), asrBenchSamples(), *bank);
    if (!m) std::exit(1);
    return std::move(*m);
  }();
  return mel;
}

double g_asr_encode_secs = 0.0;

template <class F>
double asrSecsPerCall(benchmark::State& state, F&& body) {
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / double(state.iterations());
}

void BM_AsrEncode30s(benchmark::State& state) {
  const auto& enc = asrBenchEncoder();
  const auto& mel = asrBenchMel();
  const double secs = asrSecsPerCall(state, [&] {
    auto e = enc.encode(*std::pmr::new_delete_resource(), mel);
    if (!e) std::exit(1);
    benchmark::DoNotOptimize(e->data.data());
  });
  g_asr_encode_secs = secs;
  // The front end on the same audio, single-threaded as it runs.
  auto bank = media::asr::mel_filters(*std::pmr::new_delete_resource());
  const auto samples = asrBenchSamples();
  const auto f0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(media::asr::log_mel_var(*std::pmr::new_delete_resource(), samples, *bank));
  const double front = std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
  state.counters["x_realtime"] = 30.0 / secs;
  state.counters["front_end_x_realtime"] = 30.0 / front;
  state.counters["tokens"] = double(media::asr::featOutLen(mel.frames));
  state.counters["threads"] = double(par::num_threads());
}

// One linear map of the pass: rows × in → out.
struct AsrLinShape {
  int rows, in, out;
  const float* w;
  const float* b;
};

std::vector<AsrLinShape> asrLinearShapes() {
  const auto& e = asrBenchEncoder();
  const int n = int(media::asr::featOutLen(kAsrEncFrames)), d = int(e.dm), f = int(e.ffn);
  std::vector<AsrLinShape> s;
  s.push_back({n, int(e.ds * 16), d, e.co_w.data(), nullptr});
  for (const auto& l : e.blk) {
    s.push_back({n, d, d, l.q_w.data(), l.q_b.data()});
    s.push_back({n, d, d, l.k_w.data(), l.k_b.data()});
    s.push_back({n, d, d, l.v_w.data(), l.v_b.data()});
    s.push_back({n, d, d, l.o_w.data(), l.o_b.data()});
    s.push_back({n, d, f, l.f1_w.data(), l.f1_b.data()});
    s.push_back({n, f, d, l.f2_w.data(), l.f2_b.data()});
  }
  s.push_back({n, d, d, e.p1_w.data(), e.p1_b.data()});
  s.push_back({n, d, int(e.out), e.p2_w.data(), e.p2_b.data()});
  return s;
}

// Wall time of one call of body().
template <class F>
double asrWallSecs(F&& body) {
  const auto t0 = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_AsrEncoderLinear(benchmark::State& state) {
  const auto shapes = asrLinearShapes();
  std::size_t big = 0;
  double flops = 0;
  for (const auto& s : shapes) {
    big = std::max(big, std::size_t(s.rows) * std::size_t(std::max(s.in, s.out)));
    flops += 2.0 * s.rows * double(s.in) * s.out;
  }
  std::vector<float> x(big), y(big);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(int(i % 23) - 11) * 0.03f;
  // The yardstick: vit_gemm_f32 on inputs of its own at the same shapes, as many calls of
  // each as the pass makes, timed in the same iterations.
  const auto& e = asrBenchEncoder();
  const int n = shapes[0].rows, d = int(e.dm), f = int(e.ffn), L = int(e.layers);
  struct Yard {
    orvbench::VitGemmInputs g;
    int count;
  };
  std::vector<Yard> yard;
  yard.push_back({orvbench::VitGemmInputs(n, int(e.ds * 16), d), 1});
  yard.push_back({orvbench::VitGemmInputs(n, d, d), 4 * L + 1});
  yard.push_back({orvbench::VitGemmInputs(n, d, f), L});
  yard.push_back({orvbench::VitGemmInputs(n, f, d), L});
  yard.push_back({orvbench::VitGemmInputs(n, d, int(e.out)), 1});
  double best = 1e30, best_yard = 1e30;
  for (auto _ : state) {
    best = std::min(best, asrWallSecs([&] {
      for (const auto& s : shapes)
        media::asr::gemmB(x.data(), std::size_t(s.rows), std::size_t(s.in), s.w, s.b, std::size_t(s.out), y.data());
      benchmark::DoNotOptimize(y.data());
    }));
    best_yard = std::min(best_yard, asrWallSecs([&] {
      for (auto& g : yard)
        for (int i = 0; i < g.count; ++i) g.g.run();
    }));
  }
  state.counters["GFLOP/s"] = flops / best / 1e9;
  state.counters["vit_gemm_GFLOP/s"] = flops / best_yard / 1e9;
  state.counters["of_vit_gemm"] = best_yard / best;
  if (g_asr_encode_secs > 0) state.counters["share_of_pass"] = best / g_asr_encode_secs;
  state.counters["threads"] = double(par::num_threads());
}

void BM_AsrEncoderConv(benchmark::State& state) {
  const auto& e = asrBenchEncoder();
  const std::size_t ds = e.ds;
  std::vector<float> chunk(128 * 100, 0.1f), o1(ds * 64 * 50), o2(ds * 32 * 25), o3(ds * 16 * 13), cols, prod;
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = float(int(i % 37) - 18) * 0.05f;
  const double secs = asrSecsPerCall(state, [&] {
    for (std::size_t c = 0; c < kAsrEncFrames / 100; ++c) {
      media::asr::detail::convInto(chunk.data(), 1, 128, 100, e.c1w.data(), e.c1b.data(), ds, o1.data(), true, cols,
                                   prod);
      media::asr::detail::convInto(o1.data(), ds, 64, 50, e.c2w.data(), e.c2b.data(), ds, o2.data(), true, cols,
                                   prod);
      media::asr::detail::convInto(o2.data(), ds, 32, 25, e.c3w.data(), e.c3b.data(), ds, o3.data(), true, cols,
                                   prod);
    }
    benchmark::DoNotOptimize(o3.data());
  });
  const double macs = double(kAsrEncFrames / 100) * double(ds) * 9.0 *
                      (64.0 * 50 + double(ds) * 32 * 25 + double(ds) * 16 * 13);
  // The products alone at vit_gemm_f32's rate for their shapes (patch rows × 9·cin → ds).
  const int c = int(ds);
  const double gemm_secs = double(kAsrEncFrames / 100) *
                           (2.0 * 3200 * 9 * c / (orvbench::vitGemmGflops(3200, 9, c, 3) * 1e9) +
                            2.0 * 800 * 9 * c * c / (orvbench::vitGemmGflops(800, 9 * c, c, 3) * 1e9) +
                            2.0 * 208 * 9 * c * c / (orvbench::vitGemmGflops(208, 9 * c, c, 3) * 1e9));
  state.counters["GFLOP/s"] = 2.0 * macs / secs / 1e9;
  state.counters["of_vit_gemm"] = gemm_secs / secs;
  if (g_asr_encode_secs > 0) state.counters["share_of_pass"] = secs / g_asr_encode_secs;
}

}  // namespace

BENCHMARK(BM_AsrEncode30s)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_AsrEncoderLinear)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_AsrEncoderConv)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
