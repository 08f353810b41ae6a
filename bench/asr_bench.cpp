// The speech front ends on 30 s of audio, single-threaded by design (they run on the
// request's thread):
//   - WAV decoding of a 44.1 kHz 16-bit stereo file to 16 kHz mono (channel mix and
//     linear resampling);
//   - the recognition log-mel spectrogram (400-point direct DFT, 128 mels) with the
//     stack's filter bank built once;
//   - the speaker log-mel spectrogram (1024-point direct DFT, 128 mels; window, tables
//     and bank built on every call, as the front end does).
// Each reports its real-time factor ("rtf": audio seconds per compute second) and the
// multiply-add rate of its DFT and mel sums against this machine's single-thread
// engine::quant::dot rate measured first in the same run ("x_dot").
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <memory_resource>
#include <random>
#include <vector>

#include "engine/quant.h"
#include "media/asr/mel.h"
#include "media/asr/wav.h"
#include "media/tts/mel.h"
#include "support/wav_writer.h"

namespace {

constexpr double kSeconds = 30.0;
double g_dot_rate = 0.0;  // multiply-adds per second of engine::quant::dot

std::vector<float> audio(double sr) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(static_cast<std::size_t>(kSeconds * sr));
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = 0.4f * std::sin(static_cast<float>(i) * 0.07f) * std::sin(static_cast<float>(i) * 1e-4f) + noise(rng);
  return x;
}

void BM_DotYardstick(benchmark::State& st) {
  constexpr std::size_t n = 4096;
  std::vector<float> a(n, 0.5f), b(n, 0.25f);
  for (auto _ : st) benchmark::DoNotOptimize(engine::quant::dot(a.data(), b.data(), n));
  st.counters["mac/s"] = benchmark::Counter(static_cast<double>(n) * st.iterations(), benchmark::Counter::kIsRate);
}

// This thread's CPU time in seconds (the machine may be shared: wall time would count
// the waits).
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// rtf and x_dot from the CPU time of the timed loop.
template <class F>
void timed(benchmark::State& st, double macs_per_call, F&& body) {
  const double t0 = cpuSeconds();
  for (auto _ : st) body();
  const double secs = cpuSeconds() - t0;
  const double calls = static_cast<double>(st.iterations());
  st.counters["rtf"] = kSeconds * calls / secs;
  if (macs_per_call > 0 && g_dot_rate > 0) st.counters["x_dot"] = macs_per_call * calls / secs / g_dot_rate;
}

void BM_WavDecode44kStereo(benchmark::State& st) {
  const std::vector<float> x = audio(44100);
  std::vector<std::int16_t> s(2 * x.size());
  for (std::size_t i = 0; i < x.size(); ++i) s[2 * i] = s[2 * i + 1] = static_cast<std::int16_t>(x[i] * 30000.0f);
  const testsupport::WavBytes wav = testsupport::wavFile({.channels = 2, .rate = 44100}, testsupport::pcm16(s));
  timed(st, 0, [&] {
    std::pmr::monotonic_buffer_resource arena;
    benchmark::DoNotOptimize(media::asr::parse_wav_16k_mono(arena, wav));
  });
}

void BM_RecognitionMel(benchmark::State& st) {
  const std::vector<float> x = audio(16000);
  auto bank = media::asr::mel_filters(*std::pmr::new_delete_resource());
  const double frames = static_cast<double>(x.size() / 160);
  timed(st, frames * (2.0 * 201 * 400 + 128.0 * 201), [&] {
    std::pmr::monotonic_buffer_resource arena;
    benchmark::DoNotOptimize(media::asr::log_mel_var(arena, x, *bank));
  });
}

void BM_SpeakerMel(benchmark::State& st) {
  const std::vector<float> x = audio(24000);
  const double frames = static_cast<double>(x.size() / 256);
  timed(st, frames * (2.0 * 513 * 1024 + 128.0 * 513), [&] {
    std::pmr::monotonic_buffer_resource arena;
    benchmark::DoNotOptimize(media::tts::tts_mel(arena, x));
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The yardstick first: its rate feeds the ratios of the others.
  benchmark::RegisterBenchmark("BM_DotYardstick", [](benchmark::State& st) {
    const double t0 = cpuSeconds();
    BM_DotYardstick(st);
    const double secs = cpuSeconds() - t0;
    g_dot_rate = 4096.0 * static_cast<double>(st.iterations()) / secs;
  });
  benchmark::RegisterBenchmark("BM_WavDecode44kStereo", BM_WavDecode44kStereo)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_RecognitionMel", BM_RecognitionMel)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SpeakerMel", BM_SpeakerMel)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
