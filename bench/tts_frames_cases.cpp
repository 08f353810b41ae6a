// Frame generation cases of bench_tts on a generated production-size talker file
// (ORV_BENCH_TTS_TALKER, else written once under $TMPDIR/orv_tts_bench; random bf16
// weights, so the end code practically never wins and the frame count is the limit):
//   - BM_GenerateFrames/50 and /512: one call of Talker::generateFrames for a short
//     prompt, its bf16 weight bytes streamed per second as a fraction of the streaming
//     read measured first in the same run ("of_stream"; every frame reads the talker
//     once and the code predictor 17 times), then the frames decoded by the bench codec:
//     the real-time factor of the whole synthesis (seconds per second of audio, 80 ms a
//     frame) beside the one the streaming read bounds it by, and the peak resident
//     memory after the run;
//   - BM_Synthesize/50 and /512: the same synthesis through tts::synthesize (the codec
//     decoding finished chunks while the talker goes on), its whole time beside the
//     talker's alone and the decode's alone of BM_GenerateFrames in the same run;
//   - BM_ConcurrentFrames/4: four calls at once on four threads (50 frames each), their
//     frames per second as a ratio to one call alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <thread>
#include <vector>

#include "bench_file.h"
#include "bench_util.h"
#include "media/tts/codec.h"
#include "media/tts/synth.h"
#include "media/tts/talker.h"
#include "par.h"
#include "stream_read.h"
#include "support/tts_talker_gen.h"
#include "tts_bench_files.h"

namespace {

namespace tts = media::tts;

constexpr double kFrameSeconds = 0.08;

// bf16 bytes of one model's step (its layers' seven matrices).
double framesStepBytes(const tts::LmDims& d) {
  const double qw = double(d.heads * tts::kTalkerHeadDim), kvw = double(d.kv_heads * tts::kTalkerHeadDim);
  return 2.0 * double(d.layers) * double(d.dim) * (2 * qw + 2 * kvw + 3 * double(d.ffn));
}

// Weight bytes one frame streams: a talker step, the head, 17 predictor steps with
// their projections, and 15 predictor heads.
double framesBytesPerFrame(const tts::Dims& d) {
  const double td = double(d.talker.dim), cd = double(d.code_pred.dim);
  return framesStepBytes(d.talker) + 2.0 * double(tts::kCodecVocab) * td +
         17 * (framesStepBytes(d.code_pred) + 2.0 * cd * td) + 15 * 2.0 * double(tts::kCodebookSize) * cd;
}

// A short prompt: header, eight text ids, trailer.
const std::vector<std::uint32_t>& framesPrompt() {
  static const std::vector<std::uint32_t> ids = {151644, 97, 10, 72, 101, 108, 108, 111, 32, 116, 104,
                                                 151645, 10, 151644, 97, 10};
  return ids;
}

double framesSeconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The talker's and the decode's seconds of the latest BM_GenerateFrames, for BM_Synthesize.
double g_frames_only_s = 0, g_decode_only_s = 0;

void BM_GenerateFrames(benchmark::State& st) {
  const tts::Talker* talker = orvbench::ttsBenchTalker();
  if (!talker) {
    st.SkipWithError("cannot load the talker");
    return;
  }
  const auto limit = static_cast<std::size_t>(st.range(0));
  const tts::Codec* codec = orvbench::ttsBenchCodec();
  double gen = 0, dec = 0, frames = 0;
  for (auto _ : st) {
    std::pmr::monotonic_buffer_resource arena;
    const auto t0 = std::chrono::steady_clock::now();
    auto f = talker->generateFrames(arena, framesPrompt(), 3, 8, std::nullopt, nullptr, limit);
    gen += framesSeconds(t0);
    if (!f) {
      st.SkipWithError("generateFrames failed");
      return;
    }
    frames += double(f->size());
    if (codec && !codec->missing()) {
      const auto t1 = std::chrono::steady_clock::now();
      auto s = codec->decode(arena, *f);
      dec += framesSeconds(t1);
      if (!s) {
        st.SkipWithError("decode failed");
        return;
      }
    }
  }
  const double per_frame = framesBytesPerFrame(talker->dims), stream = orvbench::stream_gbs() * 1e9;
  const double gbs = gen > 0 ? per_frame * frames / gen : 0.0;
  st.counters["frames"] = frames / double(st.iterations());
  st.counters["ms_per_frame"] = frames > 0 ? gen / frames * 1e3 : 0.0;
  st.counters["GB_per_frame"] = per_frame / 1e9;
  st.counters["GB/s"] = gbs / 1e9;
  st.counters["stream_GB/s"] = stream / 1e9;
  st.counters["of_stream"] = stream > 0 ? gbs / stream : 0.0;
  st.counters["rtf"] = frames > 0 ? (gen + dec) / (frames * kFrameSeconds) : 0.0;
  st.counters["rtf_frames_only"] = frames > 0 ? gen / (frames * kFrameSeconds) : 0.0;
  st.counters["rtf_stream_bound"] = stream > 0 ? per_frame / stream / kFrameSeconds : 0.0;
  st.counters["decode_ms"] = dec / double(st.iterations()) * 1e3;
  g_frames_only_s = gen / double(st.iterations());
  g_decode_only_s = dec / double(st.iterations());
  st.counters["threads"] = double(par::num_threads());
  st.counters["peak_rss_MB"] = orvbench::peakRssMb();
}

// The same synthesis through tts::synthesize, the codec decoding chunks of finished
// frames while the talker goes on: its whole time beside the talker's alone and the
// decode's alone as BM_GenerateFrames measured them in this run.
void BM_Synthesize(benchmark::State& st) {
  const tts::Talker* talker = orvbench::ttsBenchTalker();
  const tts::Codec* codec = orvbench::ttsBenchCodec();
  if (!talker || !codec || codec->missing()) {
    st.SkipWithError("cannot load the talker or the codec");
    return;
  }
  const auto limit = static_cast<std::size_t>(st.range(0));
  double total = 0, frames = 0;
  for (auto _ : st) {
    std::pmr::monotonic_buffer_resource arena;
    const auto t0 = std::chrono::steady_clock::now();
    auto s = tts::synthesize(*talker, *codec, arena, framesPrompt(), 3, 8, std::nullopt, limit, {});
    total += framesSeconds(t0);
    if (!s) {
      st.SkipWithError("synthesize failed");
      return;
    }
    frames += double(s->frames);
    // FNV-1a of the samples' bytes, for comparing builds: the two halves as counters.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const float f : s->samples) {
      std::uint32_t b;
      std::memcpy(&b, &f, sizeof b);
      for (int i = 0; i < 4; ++i) h = (h ^ ((b >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
    }
    st.counters["samples_fnv_hi"] = double(h >> 32);
    st.counters["samples_fnv_lo"] = double(h & 0xFFFFFFFFu);
  }
  const double n = double(st.iterations());
  st.counters["frames"] = frames / n;
  st.counters["total_ms"] = total / n * 1e3;
  st.counters["rtf"] = frames > 0 ? total / (frames * kFrameSeconds) : 0.0;
  st.counters["frames_only_ms"] = g_frames_only_s * 1e3;
  st.counters["decode_only_ms"] = g_decode_only_s * 1e3;
  st.counters["stream_GB/s"] = orvbench::stream_gbs();
  st.counters["threads"] = double(par::num_threads());
  st.counters["peak_rss_MB"] = orvbench::peakRssMb();
}

void BM_ConcurrentFrames(benchmark::State& st) {
  const tts::Talker* talker = orvbench::ttsBenchTalker();
  if (!talker) {
    st.SkipWithError("cannot load the talker");
    return;
  }
  const auto n = static_cast<std::size_t>(st.range(0));
  constexpr std::size_t kLimit = 50;
  // frames per second of `calls` calls running together
  const auto rate = [&](std::size_t calls) {
    std::vector<double> got(calls, 0);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (std::size_t i = 0; i < calls; ++i)
      ts.emplace_back([&, i] {
        std::pmr::monotonic_buffer_resource arena;
        auto f = talker->generateFrames(arena, framesPrompt(), 3, 8, std::nullopt, nullptr, kLimit);
        got[i] = f ? double(f->size()) : 0.0;
      });
    for (auto& t : ts) t.join();
    const double secs = framesSeconds(t0);
    double total = 0;
    for (double g : got) total += g;
    return secs > 0 ? total / secs : 0.0;
  };
  double one = 0, many = 0;
  for (auto _ : st) {
    one += rate(1);
    many += rate(n);
  }
  st.counters["frames_per_s_1"] = one / double(st.iterations());
  st.counters["frames_per_s_n"] = many / double(st.iterations());
  st.counters["n_over_1"] = one > 0 ? many / one : 0.0;
  st.counters["threads"] = double(par::num_threads());
}

}  // namespace

const tts::Talker* orvbench::ttsBenchTalker() {
  static const tts::Talker* talker = [] {
    const std::string path = orvbench::benchFile("ORV_BENCH_TTS_TALKER", "orv_tts_bench", "talker.gguf",
                                                 [](const std::string& p) {
                                                   return testsupport::writeTalkerFile(
                                                              testsupport::TalkerRecipe::bench(), p)
                                                       .has_value();
                                                 });
    auto t = tts::Talker::load(*std::pmr::new_delete_resource(), path);
    return t ? t->release() : nullptr;
  }();
  return talker;
}

BENCHMARK(BM_GenerateFrames)->Arg(50)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Synthesize)->Arg(50)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ConcurrentFrames)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
