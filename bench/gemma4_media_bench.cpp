// The encoding phase of the Gemma4 media run against this machine's int8 GEMM rate,
// measured first in the same run:
//   - BM_GemmRate: the int8 GEMM of gemm_core.h at the patch embedding's shape of a
//     1920 x 1080 picture (264 rows, 6912 -> 2560);
//   - BM_Encode: RealEngine::gemma4MediaEncode through a unified projector of the bench
//     Gemma4 model's width (2560) on a 1920 x 1080 JPEG (decode, canvas, 264 soft tokens)
//     and on 10 s of 16 kHz WAV audio (250 soft tokens): with the int8 packs, their
//     multiply-adds per second as a share of the GEMM rate ("of_gemm", target 0.35 and
//     more); then on the f32 fallback, its time as a ratio to the packed time
//     ("f32_over_packed");
//   - BM_PictureCanvas: the picture's decoding and canvas alone, as a share of the packed
//     picture encoding.
//
// The projector is ORV_BENCH_MEDIA (a "gemma4uv" file), else the generator's bench preset
// written once to $TMPDIR/orv_g4media_bench/bench-mmproj.gguf. Threads: ORV_THREADS,
// 8 unless set.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "bench_file.h"
#include "gemm_rate.h"
#include "par.h"
#include "runtime/media/gemma4_media.h"
#include "runtime/media/vision.h"
#include "runtime/runtime.h"
#include "support/gemma4_towers_gen.h"
#include "support/image_enc.h"
#include "support/wav_writer.h"

namespace {

constexpr std::size_t kImageTokens = 22 * 12;   // 1920 x 1080 -> 1056 x 576
constexpr std::size_t kAudioSamples = 160000;   // 10 s
constexpr std::size_t kAudioTokens = 250;
double g_gemm_gops = 0.0;
double g_packed_ms[2] = {0.0, 0.0};

// An engine whose models directory holds the projector as "bench-mmproj.gguf", and a
// model record of that id (only the projector is used).
struct Setup {
  std::unique_ptr<runtime::RealEngine> eng;
  runtime::LoadedModel lm;
  const runtime::G4Media* proj = nullptr;
  std::vector<std::uint8_t> jpeg, wav;

  Setup() {
    const std::string path =
        orvbench::benchFile("ORV_BENCH_MEDIA", "orv_g4media_bench", "bench-mmproj.gguf", [](const std::string& p) {
          return testsupport::generateMediaProjector(testsupport::MediaProjectorRecipe::bench()).write(p).has_value();
        });
    const std::filesystem::path fp(path);
    runtime::RealEngineConfig cfg;
    cfg.models_dir = fp.parent_path().string();
    eng = std::make_unique<runtime::RealEngine>(cfg);
    const std::string stem = fp.filename().string();
    lm.id = stem.substr(0, stem.size() - std::string("-mmproj.gguf").size());
    std::pmr::monotonic_buffer_resource arena;
    runtime::ErrMsg e;
    auto p = eng->g4MediaProjector(arena, lm, e);
    if (!p) {
      std::fprintf(stderr, "projector: %s\n", e.msg.c_str());
      std::exit(1);
    }
    proj = *p;

    const int w = 1920, h = 1080;
    std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
    for (int y = 0, k = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        px[k++] = std::uint8_t(x * 255 / (w - 1));
        px[k++] = std::uint8_t(y * 255 / (h - 1));
        px[k++] = std::uint8_t((x ^ y) & 0xFF);
      }
    jpeg = testsupport::encodeJpeg(w, h, px);
    std::vector<std::int16_t> s(kAudioSamples);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::int16_t(6000.0 * std::sin(0.05 * double(i)) + double(i % 97));
    wav = testsupport::wavFile({}, testsupport::pcm16(s));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_GemmRate(benchmark::State& state) { g_gemm_gops = orvbench::gemmRate(state, int(kImageTokens), 2560, 6912); }

// state.range(0): 0 picture, 1 audio; state.range(1): 1 packed, 0 f32 fallback.
void BM_Encode(benchmark::State& state) {
  Setup& s = setup();
  const bool audio = state.range(0) == 1, packed = state.range(1) == 1;
  if (packed && s.proj->packedBytes() == 0) {
    state.SkipWithError("the projector has no int8 packs (tier below 2 or packs switched off)");
    return;
  }
  ::setenv("ORV_G4_MEDIA_PACKS", packed ? "1" : "0", 1);
  runtime::Media m;
  m.kind = audio ? runtime::Media::Kind::audio : runtime::Media::Kind::image;
  m.bytes = audio ? std::span<const std::uint8_t>(s.wav) : std::span<const std::uint8_t>(s.jpeg);
  auto run = [&] {
    std::pmr::monotonic_buffer_resource arena;
    runtime::ErrMsg e;
    auto r = s.eng->gemma4MediaEncode(arena, s.lm, *s.proj, m, e);
    if (!r || r->soft_tokens != (audio ? kAudioTokens : kImageTokens)) {
      std::fprintf(stderr, "encode: %s\n", e.msg.c_str());
      std::exit(1);
    }
    benchmark::DoNotOptimize(r->items.data());
  };
  run();  // warm
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) run();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double it = double(state.iterations()), D = double(s.proj->width());
  const double ms = secs / it * 1e3;
  const double macs = audio ? double(kAudioTokens) * D * 640.0 : double(kImageTokens) * (D * 6912.0 + D * D);
  const double gops = 2.0 * macs * it / secs / 1e9;
  state.counters["ms"] = ms;
  state.counters["GOPS"] = gops;
  if (packed) {
    g_packed_ms[audio ? 1 : 0] = ms;
    if (g_gemm_gops > 0) state.counters["of_gemm"] = gops / g_gemm_gops;
  } else if (g_packed_ms[audio ? 1 : 0] > 0) {
    state.counters["f32_over_packed"] = ms / g_packed_ms[audio ? 1 : 0];
  }
  state.counters["threads"] = double(par::num_threads());
  state.SetLabel(std::string(audio ? "10 s audio, 250 tokens" : "1920x1080 picture, 264 tokens") +
                 (packed ? ", int8 packs" : ", f32 fallback"));
  ::unsetenv("ORV_G4_MEDIA_PACKS");
}

// The picture's share of the packed encoding that is not the projector: decoding the JPEG
// and laying it onto its canvas ("of_encode": this time over the packed picture time).
void BM_PictureCanvas(benchmark::State& state) {
  Setup& s = setup();
  auto run = [&] {
    runtime::ErrMsg e;
    auto img = runtime::RealEngine::decodeGuarded(s.jpeg, e);
    if (!img) std::exit(1);
    const auto t = engine::gemma4_media::Media12B::targetSize(img->width, img->height);
    auto canvas =
        engine::gemma4_media::resizePadded(*std::pmr::new_delete_resource(), *img, img->width, img->height, t.w, t.h);
    if (!canvas) std::exit(1);
    benchmark::DoNotOptimize(canvas->data());
  };
  run();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) run();
  const double ms = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e3 /
                    double(state.iterations());
  state.counters["ms"] = ms;
  if (g_packed_ms[0] > 0) state.counters["of_encode"] = ms / g_packed_ms[0];
  state.SetLabel("1920x1080 JPEG decoded and padded onto 1056x576");
}

}  // namespace

BENCHMARK(BM_GemmRate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
// Each kind with its packs first, then on the f32 fallback.
BENCHMARK(BM_Encode)->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PictureCanvas)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
  ::setenv("ORV_THREADS", "8", 0);
  // The server's OpenMP wait setting: kernel teams sleep at once between calls.
  ::setenv("KMP_BLOCKTIME", "0", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
