// Speed of the speech codec at the released model's widths, as multiply-adds per second
// against the thread count times the single-thread engine::quant::dotOff rate measured
// first in the same run (per CPU second):
// - BM_DecStack: the decoder stack alone (200 columns = 50 frames), random weights in
//   memory (no model file is needed), and the peak resident memory beside it.
// - BM_Decode/50 and /512: whole frame decoding of a generated production-size codec
//   file (ORV_BENCH_TTS_CODEC, else written once under $TMPDIR/orv_tts_bench), stage by
//   stage (embedding with the first convolution, pre-transformer, upsampling blocks,
//   decoder stack): each stage's rate as that fraction and its share of the time, the
//   whole decode's time, and the peak resident memory after the run. Eight pool
//   threads unless ORV_THREADS says otherwise.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_file.h"
#include "bench_util.h"
#include "dot_off_rate.h"
#include "media/tts/codec.h"
#include "media/tts/recycle.h"
#include "par.h"
#include "support/tts_gen.h"
#include "tts_bench_files.h"

namespace {

namespace tts = media::tts;
using orvbench::BM_dotOff;

// Sets both the input length of BM_DecStack and the length the multiply-adds are counted for; the
// two must agree or the rate is wrong.
constexpr std::size_t kTtsBenchCols = 200;

struct TtsBenchCodec {
  std::map<std::string, std::vector<float>> store;
  tts::Codec codec;
  double macs = 0.0;  // multiply-adds of the stack's convolutions for kTtsBenchCols columns

  TtsBenchCodec() {
    std::uint64_t s = 12345;
    const auto fill = [&](const std::string& name, std::size_t n, float scale) {
      std::vector<float> v(n);
      for (float& x : v) {
        // A linear congruential step that wraps modulo 2^64; with the fixed seed the weights are
        // the same on every run. The top 24 bits, less 2^23 and divided by 2^23, fall in [-1, 1):
        // top bits of 12582912 give 4194304 / 8388608 = 0.5, or 0.05 at scale 0.1.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        x = scale * (static_cast<float>(static_cast<std::int64_t>(s >> 40) - (1 << 23)) / float(1 << 23));
      }
      store[name] = std::move(v);
      // The span is taken from the vector already in the map, whose buffer stays put while further
      // names are added.
      codec.w.insert_or_assign(std::pmr::string(name, &codec.arena), std::span<const float>(store[name]));
    };
    // A format with a single %d simply ignores r, so one helper serves block names and residual
    // unit names.
    const auto nm = [](const char* f, int b, int r = 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, f, b, r);
      return std::string(buf);
    };
    const tts::Dims& d = codec.dims;
    // The strides multiply to 480, so 200 columns leave the stack as 96000 samples.
    const std::size_t strides[4] = {8, 5, 4, 3};
    double cols = kTtsBenchCols;
    fill("tok_dec.dec.0.conv.weight", d.dec_first * d.codec_latent * 7, 1.0f / 85);
    fill("tok_dec.dec.0.conv.bias", d.dec_first, 0.1f);
    macs += double(d.dec_first) * double(d.codec_latent) * 7 * cols;
    std::size_t c = d.dec_first;
    // Each block halves the channels and lengthens the signal by its stride. c and cols carry the
    // current width and length from block to block, and the multiply-adds are added up along the
    // way.
    for (int b = 1; b <= 4; ++b) {
      const std::size_t st = strides[b - 1], co = c / 2;
      fill(nm("tok_dec.dec.%d.snake.alpha", b), c, 0.3f);
      fill(nm("tok_dec.dec.%d.snake.beta", b), c, 0.3f);
      fill(nm("tok_dec.dec.%d.conv_t.weight", b), c * co * 2 * st, 1.0f / float(c));
      fill(nm("tok_dec.dec.%d.conv_t.bias", b), co, 0.1f);
      // Counted before cols grows, because each input column of a transposed convolution is spread
      // over 2 * st outputs. In the first block that is 16 per channel pair for 200 columns, after
      // which cols becomes 1600.
      macs += double(c) * double(co) * double(2 * st) * cols;
      cols *= double(st);
      for (int r = 0; r < 3; ++r) {
        fill(nm("tok_dec.dec.%d.res.%d.act1.alpha", b, r), co, 0.3f);
        fill(nm("tok_dec.dec.%d.res.%d.act1.beta", b, r), co, 0.3f);
        fill(nm("tok_dec.dec.%d.res.%d.conv1.weight", b, r), co * co * 7, 0.5f / float(co));
        fill(nm("tok_dec.dec.%d.res.%d.conv1.bias", b, r), co, 0.1f);
        fill(nm("tok_dec.dec.%d.res.%d.act2.alpha", b, r), co, 0.3f);
        fill(nm("tok_dec.dec.%d.res.%d.act2.beta", b, r), co, 0.3f);
        fill(nm("tok_dec.dec.%d.res.%d.conv2.weight", b, r), co * co, 0.5f / float(co));
        fill(nm("tok_dec.dec.%d.res.%d.conv2.bias", b, r), co, 0.1f);
        // The 8 is the kernel of 7 in conv1 plus the kernel of 1 in conv2, both at the new length.
        macs += double(co) * double(co) * 8 * cols;
      }
      c = co;
    }
    fill("tok_dec.dec.5.snake.alpha", c, 0.3f);
    fill("tok_dec.dec.5.snake.beta", c, 0.3f);
    fill("tok_dec.dec.6.conv.weight", c * 7, 0.05f);
    fill("tok_dec.dec.6.conv.bias", 1, 0.0f);
    macs += double(c) * 7 * cols;
  }
};

void BM_DecStack(benchmark::State& st) {
  // Static, so the weights are generated once even if the library calls this function several
  // times.
  static TtsBenchCodec bc;
  const tts::Dims& d = bc.codec.dims;
  auto h = tts::alloc2dConst(*std::pmr::new_delete_resource(), d.codec_latent, kTtsBenchCols);
  if (!h) {
    st.SkipWithError("out of memory");
    return;
  }
  // A fixed pattern between -1 and 1: c = 1 and t = 2 give 65 / 50 - 1 = 0.3.
  for (std::size_t c = 0; c < d.codec_latent; ++c)
    for (std::size_t t = 0; t < kTtsBenchCols; ++t) (*h)[c][t] = float((c * 31 + t * 17) % 101) / 50.0f - 1.0f;
  double secs = 0.0, cpu = 0.0;
  for (auto _ : st) {
    timespec c0{}, c1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    const auto t0 = std::chrono::steady_clock::now();
    auto y = bc.codec.decStack(*std::pmr::new_delete_resource(), *h);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    // The nanosecond difference may be negative and is made up for by the seconds: from 1.9 s to
    // 2.1 s it is 1 - 0.8 = 0.2.
    cpu += double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) * 1e-9;
    if (!y) {
      st.SkipWithError("decStack failed");
      return;
    }
    benchmark::DoNotOptimize((*y)[0].data());
  }
  const double threads = double(par::num_threads());
  const double rate = secs > 0 ? bc.macs * double(st.iterations()) / secs : 0.0;
  st.counters["GMAC/s"] = rate / 1e9;
  st.counters["threads"] = threads;
  st.counters["dotOff_GMAC/s"] = orvbench::dotoff_rate() / 1e9;
  // 1.0 would mean that every thread keeps up the single-thread dotOff rate. With 8 threads, a
  // dotOff rate of 10 GMAC/s and 40 GMAC/s measured, the result is 0.5.
  st.counters["of_threads_x_dotOff"] = orvbench::dotoff_rate() > 0 ? rate / (threads * orvbench::dotoff_rate()) : 0.0;
  // Per CPU second of the whole process (waiting workers included): what the threads
  // achieve when the machine is shared with other work.
  st.counters["GMAC_per_cpu_s"] = cpu > 0 ? bc.macs * double(st.iterations()) / cpu / 1e9 : 0.0;
  st.counters["peak_rss_MB"] = orvbench::peakRssMb();
}

// Eight pool threads unless the environment chooses, set before any pool starts.
const bool kTtsBenchThreads = [] {
  // The last argument 0 keeps a value that is already set. As a namespace-scope initializer this
  // runs before the main that BENCHMARK_MAIN supplies.
  setenv("ORV_THREADS", "8", 0);
  return true;
}();

double ttsBenchSeconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Multiply-adds of the four stages for t_n frames at sizes d.
struct TtsStageMacs {
  double embed = 0, pre = 0, up = 0, dec = 0;
};
// Follows the signal through the stages, with cols as the current length, so the statements must
// stay in this order. The decoder part repeats the sums of the TtsBenchCodec constructor; a change
// to strides or kernels has to be made in both.
TtsStageMacs ttsStageMacs(const tts::Dims& d, std::size_t t_n) {
  TtsStageMacs m;
  const double t = double(t_n), lat = double(d.codec_latent), p = double(d.pre_dim),
               qw = double(d.pre_heads * tts::kPreHeadDim), ff = double(d.pre_ffn);
  m.embed = t * 16 * double(d.codec_embd) * double(d.codebook_dim) + t * lat * double(d.codec_embd) * 3;
  double keys = 0;  // query-key pairs of the 72-column window
  // Frame i looks back on at most 72 frames, itself included. 50 frames give 50 * 51 / 2 = 1275
  // pairs; 512 frames give 2628 for the first 72 and 440 * 72 = 31680 for the rest, 34308 in all.
  for (std::size_t i = 0; i < t_n; ++i) keys += double(std::min<std::size_t>(i + 1, 72));
  m.pre = 2 * t * lat * p + double(d.pre_layers) * (t * (4 * qw * p + 3 * ff * p) + 2 * keys * qw);
  double cols = t;
  for (std::size_t u = 0; u < tts::kUpsampleBlocks; ++u) {
    // Uses the length before doubling, as each input column feeds two outputs; the remaining work
    // of the block runs at the doubled length.
    m.up += lat * lat * 2 * cols;  // transposed convolution, kernel 2
    cols *= 2;
    m.up += cols * (lat * 7 + 2 * lat * double(d.upsample_ffn));
  }
  const std::size_t strides[4] = {8, 5, 4, 3};
  double c = double(d.dec_first);
  m.dec = c * lat * 7 * cols;
  for (std::size_t s : strides) {
    const double co = c / 2;
    m.dec += c * co * double(2 * s) * cols;
    cols *= double(s);
    m.dec += 3 * co * co * 8 * cols;
    c = co;
  }
  m.dec += c * 7 * cols;
  return m;
}

}  // namespace

// Loads the codec on the first call and keeps it for the life of the process. A failure is kept
// too: later calls return the same null pointer without another attempt, so callers must check it.
const tts::Codec* orvbench::ttsBenchCodec() {
  static const tts::Codec* codec = [] {
    const std::string path = orvbench::benchFile("ORV_BENCH_TTS_CODEC", "orv_tts_bench", "codec.gguf", [](const std::string& p) {
      testsupport::tts_gen::CodecFile f;
      f.state_dims = false;
      f.weights = testsupport::tts_gen::codecWeights(f.dims, 1);
      return testsupport::tts_gen::writeCodecFile(p, f).has_value();
    });
    auto c = tts::Codec::load(*std::pmr::new_delete_resource(), path);
    return c ? *c : nullptr;
  }();
  return codec;
}

namespace {

// Each iteration decodes the same frames twice, first stage by stage and then with one decode
// call. The time the library reports covers both; decode_ms covers only the second.
void BM_Decode(benchmark::State& st) {
  const tts::Codec* codec = orvbench::ttsBenchCodec();
  if (!codec || codec->missing()) {
    st.SkipWithError("cannot load the codec");
    return;
  }
  const auto t_n = static_cast<std::size_t>(st.range(0));
  std::vector<tts::Frame> frames(t_n);
  // Codes stay within 0 to 2047 and are the same on every run: f = 2 and q = 3 give 3200 % 2048 =
  // 1152.
  for (std::size_t f = 0; f < t_n; ++f)
    for (std::size_t q = 0; q < 16; ++q) frames[f][q] = (f * 131 + q * 977 + 7) % 2048;
  std::pmr::memory_resource& heap = *std::pmr::new_delete_resource();
  double sec[4] = {0, 0, 0, 0}, whole = 0;
  for (auto _ : st) {
    {  // stage by stage, as decode runs them
      // Declared before the stage results, so it is destroyed after them, and the block ends
      // before the whole decode starts.
      tts::RecycleResource work(heap);
      auto t0 = std::chrono::steady_clock::now();
      auto e = codec->embedFrames(work, frames);
      sec[0] += ttsBenchSeconds(t0);
      t0 = std::chrono::steady_clock::now();
      if (!e) {
        st.SkipWithError("embedding failed");
        return;
      }
      auto h = codec->preTransformer(work, *e, t_n);
      sec[1] += ttsBenchSeconds(t0);
      if (!h) {
        st.SkipWithError("pre-transformer failed");
        return;
      }
      // Releases the embedding before upsampling begins; it falls between two timers, so no stage
      // is charged for it.
      tts::free2d(*e);
      t0 = std::chrono::steady_clock::now();
      for (std::size_t u = 0; u < tts::kUpsampleBlocks && h; ++u) {
        auto g = codec->upsampleBlock(work, *h, u);
        // Storing the error in h also ends the loop through its condition, and the check after the
        // timer reports it.
        if (!g) h = fail(g.error());
        else *h = std::move(*g);
      }
      sec[2] += ttsBenchSeconds(t0);
      t0 = std::chrono::steady_clock::now();
      if (!h) {
        st.SkipWithError("upsampling failed");
        return;
      }
      auto s = codec->decStack(work, *h, work);
      sec[3] += ttsBenchSeconds(t0);
      if (!s) {
        st.SkipWithError("decoder stack failed");
        return;
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto out = codec->decode(heap, frames);
    whole += ttsBenchSeconds(t0);
    if (!out) {
      st.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
  const TtsStageMacs m = ttsStageMacs(codec->dims, t_n);
  const double macs[4] = {m.embed, m.pre, m.up, m.dec};
  const char* names[4] = {"embed", "pre", "up", "dec"};
  // The yardstick: all threads together at the single-thread dotOff rate. Should that rate be 0,
  // the fractions are reported as 0.
  const double yard = double(par::num_threads()) * orvbench::dotoff_rate(), n = double(st.iterations());
  const double total = sec[0] + sec[1] + sec[2] + sec[3];
  for (int i = 0; i < 4; ++i) {
    const double rate = sec[i] > 0 ? macs[i] * n / sec[i] : 0.0;
    st.counters[std::string(names[i]) + "_of_threads_x_dotOff"] = yard > 0 ? rate / yard : 0.0;
    // A share of the four stage times added up, not of the separately timed whole decode.
    st.counters[std::string(names[i]) + "_share"] = total > 0 ? sec[i] / total : 0.0;
  }
  st.counters["threads"] = double(par::num_threads());
  st.counters["decode_ms"] = whole / n * 1e3;
  st.counters["GMAC"] = (m.embed + m.pre + m.up + m.dec) / 1e9;
  st.counters["peak_rss_MB"] = orvbench::peakRssMb();
}

}  // namespace

// Registered first because the benchmarks below divide by the rate it measures.
BENCHMARK(BM_dotOff)->Arg(4096);
// Real time is used because the work is spread over pool threads, which the main thread's CPU time
// would miss.
BENCHMARK(BM_DecStack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Decode)->Arg(50)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_MAIN();
