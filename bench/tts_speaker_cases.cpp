// Speaker encoder cases of bench_tts, at the released model's widths with random weights
// held in memory (no model file is needed):
//   - BM_VoiceEmbedding: RealEngine::voiceEmbedding of a 10-s recording (24 kHz, read
//     from a temporary voices directory), split into its speaker spectrogram and its
//     network; the network's multiply-adds per second as a fraction of the thread count
//     times the single-thread engine::quant::dotOff rate (BM_dotOff, measured first in
//     the same program, or here when that case has not run), and per CPU second of the
//     whole process (what the threads achieve on a shared machine).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "dot_off_rate.h"
#include "media/asr/wav.h"
#include "media/tts/mel.h"
#include "media/tts/speaker.h"
#include "media/tts/speaker_tensors.h"
#include "par.h"
#include "runtime/runtime.h"
#include "support/wav_writer.h"

namespace {

namespace tts = media::tts;

constexpr std::size_t kSpkBenchSamples = 240000;  // 10 s at 24 kHz

struct SpkBench {
  std::string dir;
  std::vector<float> samples;
  std::unique_ptr<runtime::RealEngine> eng;
  runtime::RealEngine::TtsStack stack;
  bool ok = false;

  SpkBench() {
    auto spk = std::make_unique<tts::Speaker>();
    std::uint64_t s = 777;
    tts::speakerTensors(spk->dims, [&](std::string_view name, std::size_t n, std::size_t row) {
      float* v = static_cast<float*>(spk->arena.allocate(n * sizeof(float), 64));
      const float scale = name.ends_with(".bias") ? 0.1f : 1.0f / std::sqrt(float(row));
      for (std::size_t i = 0; i < n; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        v[i] = scale * (static_cast<float>(static_cast<std::int64_t>(s >> 40) - (1 << 23)) / float(1 << 23));
      }
      spk->w.insert_or_assign(std::pmr::string(name, &spk->arena), std::span<const float>(v, n));
      return true;
    });
    stack.speaker = std::move(spk);
    std::vector<std::int16_t> pcm(kSpkBenchSamples);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      const double t = double(i) / 24000.0, f = 140.0 + 40.0 * std::sin(t);
      pcm[i] = static_cast<std::int16_t>(9000.0 * std::sin(2 * M_PI * f * t) + 2500.0 * std::sin(2 * M_PI * 3.3 * f * t));
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orv_spk_bench.XXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    dir = tmpl;
    const auto wav = testsupport::wavFile({.rate = 24000}, testsupport::pcm16(pcm));
    std::ofstream(dir + "/bench.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    auto dec = media::asr::parse_wav_mono(*std::pmr::new_delete_resource(), wav, 24000);
    if (!dec) return;
    samples.assign(dec->begin(), dec->end());
    runtime::RealEngineConfig cfg;
    cfg.tts_voices = dir;
    eng = std::make_unique<runtime::RealEngine>(cfg);
    ok = true;
  }
  ~SpkBench() {
    if (dir.empty()) return;
    ::unlink((dir + "/bench.wav").c_str());
    ::rmdir(dir.c_str());
  }
};

// Multiply-adds of the network's convolutions for t_n frames.
double spkBenchMacs(const tts::Dims& d, std::size_t t_n) {
  const double t = double(t_n), c = double(d.spk_channels), g = c / 8, agg = 3 * c, at = double(d.spk_attn);
  const double block = 2 * c * c * t + 7 * g * g * 3 * t + 2 * c * double(d.spk_se);
  return c * 128 * 5 * t + 3 * block + agg * agg * t + at * 3 * agg * t + agg * at * t + double(d.talker.dim) * 2 * agg;
}

// The single-thread dotOff rate when BM_dotOff has not measured it yet.
double spkBenchDotOffRate() {
  if (orvbench::dotoff_rate() > 0) return orvbench::dotoff_rate();
  std::vector<float> x(4096, 0.5f), w(4096, 0.25f);
  const double t0 = orvbench::threadCpuSeconds();
  std::size_t n = 0;
  while (orvbench::threadCpuSeconds() - t0 < 0.3) {
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(engine::quant::dotOff(x.data(), w.data(), 0, 4096));
    n += 1000;
  }
  orvbench::g_dotoff_rate = double(n) * 4096 / (orvbench::threadCpuSeconds() - t0);
  return orvbench::g_dotoff_rate;
}

double spkBenchProcessCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double spkBenchSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_VoiceEmbedding(benchmark::State& st) {
  static SpkBench b;
  if (!b.ok) {
    st.SkipWithError("cannot set up the recording");
    return;
  }
  std::pmr::memory_resource& heap = *std::pmr::new_delete_resource();
  const tts::Speaker& spk = *b.stack.speaker;
  double mel_s = 0, net_s = 0, whole_s = 0, net_cpu = 0;
  std::size_t t_n = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto mel = tts::tts_mel(heap, b.samples);
    mel_s += spkBenchSince(t0);
    if (!mel) {
      st.SkipWithError("spectrogram failed");
      return;
    }
    t_n = mel->t_n;
    const double c0 = spkBenchProcessCpu();
    t0 = std::chrono::steady_clock::now();
    auto emb = spk.embed(heap, mel->data, mel->t_n);
    net_s += spkBenchSince(t0);
    net_cpu += spkBenchProcessCpu() - c0;
    if (!emb) {
      st.SkipWithError("network failed");
      return;
    }
    std::pmr::monotonic_buffer_resource arena;
    runtime::ErrMsg e;
    t0 = std::chrono::steady_clock::now();
    auto whole = b.eng->voiceEmbedding(arena, b.stack, "bench", e);
    whole_s += spkBenchSince(t0);
    if (!whole) {
      st.SkipWithError(e.msg.c_str());
      return;
    }
    benchmark::DoNotOptimize(whole->data());
  }
  const double n = double(st.iterations()), threads = double(par::num_threads());
  const double macs = spkBenchMacs(spk.dims, t_n), rate = net_s > 0 ? macs * n / net_s : 0.0;
  const double yard = threads * spkBenchDotOffRate();
  st.counters["frames"] = double(t_n);
  st.counters["mel_ms"] = mel_s / n * 1e3;
  st.counters["net_ms"] = net_s / n * 1e3;
  st.counters["whole_ms"] = whole_s / n * 1e3;
  st.counters["net_GMAC"] = macs / 1e9;
  st.counters["net_GMAC/s"] = rate / 1e9;
  st.counters["threads"] = threads;
  st.counters["dotOff_GMAC/s"] = orvbench::dotoff_rate() / 1e9;
  st.counters["net_of_threads_x_dotOff"] = yard > 0 ? rate / yard : 0.0;
  // Per CPU second of the whole process (waiting workers included): what the threads
  // achieve when the machine is shared with other work.
  st.counters["net_GMAC_per_cpu_s"] = net_cpu > 0 ? macs * n / net_cpu / 1e9 : 0.0;
}

}  // namespace

BENCHMARK(BM_VoiceEmbedding)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
