// Speed of the speech codec's decoder stack at the released model's widths (1024
// channels in, 1536 after the input convolution, 200 columns = 50 frames): the
// convolutions' multiply-adds per second as a fraction of the thread count times the
// single-thread engine::quant::dotOff rate measured first in the same run (per CPU
// second), and the peak resident memory beside it. Weights are random (no model file is needed).
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "dot_off_rate.h"
#include "media/tts/codec.h"
#include "par.h"

namespace {

namespace tts = media::tts;
using orvbench::BM_dotOff;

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
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        x = scale * (static_cast<float>(static_cast<std::int64_t>(s >> 40) - (1 << 23)) / float(1 << 23));
      }
      store[name] = std::move(v);
      codec.w.insert_or_assign(std::pmr::string(name, &codec.arena), std::span<const float>(store[name]));
    };
    const auto nm = [](const char* f, int b, int r = 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, f, b, r);
      return std::string(buf);
    };
    const tts::Dims& d = codec.dims;
    const std::size_t strides[4] = {8, 5, 4, 3};
    double cols = kTtsBenchCols;
    fill("tok_dec.dec.0.conv.weight", d.dec_first * d.codec_latent * 7, 1.0f / 85);
    fill("tok_dec.dec.0.conv.bias", d.dec_first, 0.1f);
    macs += double(d.dec_first) * double(d.codec_latent) * 7 * cols;
    std::size_t c = d.dec_first;
    for (int b = 1; b <= 4; ++b) {
      const std::size_t st = strides[b - 1], co = c / 2;
      fill(nm("tok_dec.dec.%d.snake.alpha", b), c, 0.3f);
      fill(nm("tok_dec.dec.%d.snake.beta", b), c, 0.3f);
      fill(nm("tok_dec.dec.%d.conv_t.weight", b), c * co * 2 * st, 1.0f / float(c));
      fill(nm("tok_dec.dec.%d.conv_t.bias", b), co, 0.1f);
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
  static TtsBenchCodec bc;
  const tts::Dims& d = bc.codec.dims;
  auto h = tts::alloc2dConst(*std::pmr::new_delete_resource(), d.codec_latent, kTtsBenchCols);
  if (!h) {
    st.SkipWithError("out of memory");
    return;
  }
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
  st.counters["of_threads_x_dotOff"] = orvbench::dotoff_rate() > 0 ? rate / (threads * orvbench::dotoff_rate()) : 0.0;
  // Per CPU second of the whole process (waiting workers included): what the threads
  // achieve when the machine is shared with other work.
  st.counters["GMAC_per_cpu_s"] = cpu > 0 ? bc.macs * double(st.iterations()) / cpu / 1e9 : 0.0;
  st.counters["peak_rss_MB"] = orvbench::peakRssMb();
}

}  // namespace

BENCHMARK(BM_dotOff)->Arg(4096);
BENCHMARK(BM_DecStack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
