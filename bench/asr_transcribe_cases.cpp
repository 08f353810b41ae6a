// Whole transcriptions (RealEngine::transcribeWav) in bench_asr, on the speech stack of
// the bench decoder (width 1024, 28 layers, vocabulary 151936; ORV_BENCH_ASR_DECODER,
// else $TMPDIR/orv_asr_bench/decoder.gguf) and the bench audio encoder (width 896, 18
// layers, out 1024; ORV_BENCH_ASR_MMPROJ, else $TMPDIR/orv_asr_bench/asr_mmproj.gguf),
// linked into $TMPDIR/orv_asr_bench/stack as the engine's models directory:
//   - BM_AsrTranscribe/seconds:5|30: one WAV of that length, decoded as a transcript of 4
//     tokens per second of audio (the end-of-sequence id is ignored so that the random
//     weights decode that many): real-time factor ("x_realtime"), the shares of the mel
//     front end, the encoder, the prefill and the decode in the whole call, and the
//     decode's weight bytes per second against the streaming read of the same run
//     ("decode_x_stream"; BM_StreamRead runs first);
//   - BM_AsrConcurrent4: four 5-s transcriptions at once sharing the stack, their
//     throughput as a ratio to one at a time ("x_one");
//   - BM_AsrText: the 5-s transcript's hash at this run's thread count, and the same
//     transcription in a child process at one thread ("same_text_1thread" 1 when the
//     texts agree);
//   - BM_AsrSidecar: a chat of a question and the 5-s clip on the tiny hybrid model
//     (written beside the stack) through the speech sidecar, less the same chat with the
//     transcript typed in, as a ratio to transcribeWav alone on the clip in the same run
//     ("sidecar_x_transcribe", near 1 when the sidecar adds only the substitution and
//     its one re-run).
// Threads: ORV_THREADS and OMP_NUM_THREADS, else the CPUs the process may run on.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "api/base64.h"
#include "api/jsonutil.h"
#include "bench_file.h"
#include "dense_bytes.h"
#include "engine/dense.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "media/asr/mel.h"
#include "media/asr/wav.h"
#include "par.h"
#include "runtime/runtime.h"
#include "stream_read.h"
#include "support/audio_gen.h"
#include "support/dense_gen.h"
#include "support/model_gen.h"
#include "support/wav_writer.h"

namespace {

using AsrClock = std::chrono::steady_clock;

constexpr double kAsrTokensPerSecond = 4.0;

// Times of one call of the decoding loop, on the calling thread.
struct AsrLoopTimes {
  AsrClock::time_point start{}, first{}, end{};
  bool seen = false;
  std::size_t tokens = 0;
  std::size_t want_tokens = 0;
  engine::runner::TokenSink inner{};
};
thread_local AsrLoopTimes t_asr_loop;

std::string asrStackDir() {
  const std::string dec = orvbench::benchFile("ORV_BENCH_ASR_DECODER", "orv_asr_bench", "decoder.gguf",
                                              [](const std::string& p) {
                                                return testsupport::generateDense(
                                                           testsupport::DenseRecipe::bench("qwen3asr"))
                                                    .write(p)
                                                    .has_value();
                                              });
  const std::string proj = orvbench::benchFile("ORV_BENCH_ASR_MMPROJ", "orv_asr_bench", "asr_mmproj.gguf",
                                               [](const std::string& p) {
                                                 return testsupport::generateAudio(testsupport::AudioRecipe::bench())
                                                     .write(p)
                                                     .has_value();
                                               });
  namespace fs = std::filesystem;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp ? tmp : "/tmp") / "orv_asr_bench" / "stack";
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (auto [link, target] : {std::pair{dir / "speech.gguf", fs::absolute(dec)}, {dir / "mmproj.gguf", fs::absolute(proj)}}) {
    fs::remove(link, ec);
    fs::create_symlink(target, link, ec);
    if (ec) {
      std::fprintf(stderr, "cannot link %s: %s\n", link.c_str(), ec.message().c_str());
      std::exit(1);
    }
  }
  return dir.string();
}

// The engine with its stack built, and the decoding loop timed and held to the
// transcript length the calling thread asks for.
runtime::RealEngine& asrEngine() {
  static std::unique_ptr<runtime::RealEngine> eng = [] {
    runtime::RealEngineConfig cfg;
    cfg.models_dir = asrStackDir();
    cfg.asr_model = "speech";
    cfg.asr_mmproj = "mmproj";
    cfg.max_inflight = 8;
    cfg.queue_timeout_ms = 600000;
    cfg.max_tokens_cap = 1024;
    auto e = std::make_unique<runtime::RealEngine>(cfg);
    e->asr_steps.generate = [](const engine::dense::DenseModel& m, std::span<const std::uint32_t> ids,
                               std::span<const float> embeds, std::uint32_t splice,
                               std::span<const std::int32_t> positions, std::int32_t rope_start,
                               const engine::sampler::Sampling& sp0, const engine::runner::TokenSink* sink,
                               engine::kv_cache::Kind kind, std::size_t max_context) {
      AsrLoopTimes& t = t_asr_loop;
      engine::sampler::Sampling sp = sp0;
      if (t.want_tokens) sp.max_tokens = t.want_tokens;
      sp.ignore_eos = true;
      t.start = AsrClock::now();
      t.seen = false;
      t.tokens = 0;
      t.inner = sink ? *sink : engine::runner::TokenSink{};
      const engine::runner::TokenSink timed{&t, [](void* c, std::uint32_t id) {
                                              auto* tt = static_cast<AsrLoopTimes*>(c);
                                              if (!tt->seen) tt->first = AsrClock::now(), tt->seen = true;
                                              ++tt->tokens;
                                              return tt->inner.emit ? tt->inner.emit(tt->inner.ctx, id) : true;
                                            }};
      auto out = engine::dense::generateMmDense(m, ids, embeds, splice, positions, rope_start, sp, &timed, kind,
                                                max_context);
      t.end = AsrClock::now();
      return out;
    };
    std::pmr::monotonic_buffer_resource arena;
    runtime::ErrMsg err;
    if (auto st = e->asrStack(arena, err); !st) {
      std::fprintf(stderr, "speech stack: %s\n", err.msg.c_str());
      std::exit(1);
    }
    return e;
  }();
  return *eng;
}

testsupport::WavBytes asrWav(double seconds) {
  const std::size_t n = static_cast<std::size_t>(seconds * 16000.0);
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000.0;
    v[i] = static_cast<std::int16_t>(9000.0 * std::sin(2.0 * 3.141592653589793 * (180.0 * t + 40.0 * t * t)) +
                                     1500.0 * std::sin(0.37 * double(i)));
  }
  return testsupport::wavFile({.rate = 16000}, testsupport::pcm16(v));
}

// One transcription of the WAV as a transcript of `tokens` tokens.
std::string asrTranscribe(const testsupport::WavBytes& wav, std::size_t tokens) {
  t_asr_loop.want_tokens = tokens;
  std::pmr::monotonic_buffer_resource arena;
  runtime::ErrMsg err;
  auto text = asrEngine().transcribeWav(arena, wav, "", err);
  if (!text) {
    std::fprintf(stderr, "transcription: %s %s\n", std::string(errName(text.error())).c_str(), err.msg.c_str());
    std::exit(1);
  }
  return std::string(*text);
}

void BM_AsrTranscribe(benchmark::State& st) {
  const double seconds = double(st.range(0));
  const auto wav = asrWav(seconds);
  const std::size_t tokens = static_cast<std::size_t>(seconds * kAsrTokensPerSecond);
  const auto& eng = asrEngine();
  double total = 0, mel = 0, enc = 0, prefill = 0, decode = 0, decoded = 0;
  for (auto _ : st) {
    // The front end alone (WAV and spectrogram), for its share of the whole call.
    const auto m0 = AsrClock::now();
    {
      std::pmr::monotonic_buffer_resource arena;
      auto s = media::asr::parse_wav_16k_mono(arena, wav);
      benchmark::DoNotOptimize(media::asr::log_mel_var(arena, *s, eng.asr_stack->melf));
    }
    const auto m1 = AsrClock::now();
    const auto t0 = AsrClock::now();
    benchmark::DoNotOptimize(asrTranscribe(wav, tokens));
    const auto t1 = AsrClock::now();
    const AsrLoopTimes& t = t_asr_loop;
    const double front = std::chrono::duration<double>(m1 - m0).count();
    mel += front;
    enc += std::max(0.0, std::chrono::duration<double>(t.start - t0).count() - front);
    prefill += std::chrono::duration<double>(t.first - t.start).count();
    decode += std::chrono::duration<double>(t.end - t.first).count();
    decoded += double(t.tokens > 0 ? t.tokens - 1 : 0);
    total += std::chrono::duration<double>(t1 - t0).count();
  }
  const double it = double(st.iterations());
  st.counters["x_realtime"] = seconds * it / total;
  st.counters["mel_share"] = mel / total;
  st.counters["encoder_share"] = enc / total;
  st.counters["prefill_share"] = prefill / total;
  st.counters["decode_share"] = decode / total;
  st.counters["tokens"] = decoded / it + 1;
  // The first token comes out of the prefill; every later one reads the weights once.
  const double gbps = decode > 0 ? orvbench::denseBytesPerPosition(*eng.asr_stack->dense_m) * decoded / decode / 1e9 : 0;
  st.counters["decode_GBps"] = gbps;
  if (orvbench::stream_gbs() > 0) st.counters["decode_x_stream"] = gbps / orvbench::stream_gbs();
  st.counters["threads"] = double(par::num_threads());
}

void BM_AsrConcurrent4(benchmark::State& st) {
  const auto wav = asrWav(5.0);
  const std::size_t tokens = static_cast<std::size_t>(5.0 * kAsrTokensPerSecond);
  asrEngine();
  double one = 0, four = 0;
  for (auto _ : st) {
    const auto a = AsrClock::now();
    asrTranscribe(wav, tokens);
    const auto b = AsrClock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { asrTranscribe(wav, tokens); });
    for (auto& t : ts) t.join();
    const auto c = AsrClock::now();
    one += std::chrono::duration<double>(b - a).count();
    four += std::chrono::duration<double>(c - b).count();
  }
  st.counters["x_one"] = 4.0 * one / four;
  st.counters["threads"] = double(par::num_threads());
}

// A 16-bit hash of the text: small enough to travel exactly through the JSON counters.
std::uint32_t asrFnv(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return (h ^ (h >> 16)) & 0xFFFFu;
}

void BM_AsrText(benchmark::State& st) {
  const auto wav = asrWav(5.0);
  const std::size_t tokens = static_cast<std::size_t>(5.0 * kAsrTokensPerSecond);
  std::string text;
  for (auto _ : st) text = asrTranscribe(wav, tokens);
  const std::uint32_t h = asrFnv(text);
  st.counters["text_hash"] = double(h);
  if (std::getenv("ORV_BENCH_ASR_CHILD")) return;
  // The same transcription at one thread, in a child process of this program.
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return;
  const std::string cmd = "ORV_BENCH_ASR_CHILD=1 ORV_THREADS=1 OMP_NUM_THREADS=1 '" + self +
                          "' --benchmark_filter='^BM_AsrText/' --benchmark_format=json 2>/dev/null";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  const auto at = out.find("\"text_hash\": ");
  if (at == std::string::npos) return;
  const double child = std::strtod(out.c_str() + at + 13, nullptr);
  st.counters["same_text_1thread"] = child == double(h) ? 1.0 : 0.0;
}

// One chat request on the engine of the cases above; exits on failure.
runtime::GenResult asrChat(const std::string& body) {
  std::pmr::monotonic_buffer_resource arena;
  auto v = api::jsonutil::parse(arena, body);
  if (!v) std::exit(1);
  runtime::GenRequest req;
  req.model = "sidecar-chat";
  req.raw = *v;
  req.max_tokens = 4;
  runtime::ErrMsg err;
  auto r = asrEngine().run(arena, req, nullptr, err);
  if (!r) {
    std::fprintf(stderr, "chat: %s %s\n", std::string(errName(r.error())).c_str(), err.msg.c_str());
    std::exit(1);
  }
  return *r;
}

void BM_AsrSidecar(benchmark::State& st) {
  const auto wav = asrWav(5.0);
  const std::size_t tokens = static_cast<std::size_t>(5.0 * kAsrTokensPerSecond);
  const std::string chat_path = asrEngine().cfg.models_dir + "/sidecar-chat.gguf";
  if (!testsupport::generateModel(testsupport::ModelRecipe::tiny("qwen35")).write(chat_path)) std::exit(1);
  ::setenv("ORV_ASR_SIDECAR", "1", 1);
  const std::string transcript = asrTranscribe(wav, tokens);
  std::pmr::monotonic_buffer_resource arena;
  const std::string clip(*api::base64::encode(arena, wav));
  std::string heard;
  api::jsonutil::appendString(heard, "[Audio transcript]: \"" + transcript + "\"");
  auto chat = [](const std::string& part) {
    return R"({"messages":[{"role":"user","content":[{"type":"text","text":"what was said"},)" + part +
           R"(]}],"temperature":0,"max_tokens":4})";
  };
  const std::string spoken = chat(R"({"type":"input_audio","input_audio":{"data":")" + clip + R"(","format":"wav"}})");
  const std::string typed = chat(R"({"type":"text","text":)" + heard + "}");
  asrChat(typed);  // the chat model loaded before the clock runs
  double alone = 0, side = 0, plain = 0;
  for (auto _ : st) {
    const auto a = AsrClock::now();
    asrTranscribe(wav, tokens);
    const auto b = AsrClock::now();
    t_asr_loop.want_tokens = tokens;
    benchmark::DoNotOptimize(asrChat(spoken));
    const auto c = AsrClock::now();
    benchmark::DoNotOptimize(asrChat(typed));
    const auto d = AsrClock::now();
    alone += std::chrono::duration<double>(b - a).count();
    side += std::chrono::duration<double>(c - b).count();
    plain += std::chrono::duration<double>(d - c).count();
  }
  const double it = double(st.iterations());
  st.counters["sidecar_x_transcribe"] = (side - plain) / alone;
  st.counters["transcribe_ms"] = 1e3 * alone / it;
  st.counters["sidecar_chat_ms"] = 1e3 * side / it;
  st.counters["typed_chat_ms"] = 1e3 * plain / it;
  st.counters["threads"] = double(par::num_threads());
}

}  // namespace

BENCHMARK(BM_AsrTranscribe)->ArgName("seconds")->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_AsrConcurrent4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AsrText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AsrSidecar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
