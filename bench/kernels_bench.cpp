// Native int8 kernels: GEMV as a memory-bound stream (compared with this machine's
// streaming read bandwidth, measured first in the same run), GEMM throughput, and the
// fused SwiGLU block.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "i8mm.h"
#include "gemm_rate.h"
#include "stream_read.h"
#include "support/kernels_ref.h"

namespace {

using orvbench::BM_StreamRead;
using orvbench::g_stream_gbs;

// The copies in q are identical, so the single s and ws serve whichever copy a call reads.
struct Weights {
  std::vector<std::vector<int8_t>> q;  // several copies so the stream does not sit in cache
  std::vector<float> s;
  std::vector<int32_t> ws;
};

// Rounds the copy count up so the total reaches minTotalBytes: 4096 x 4096 is 16 MiB, giving 32
// copies for 512 MiB, and 11008 x 4096 gives 12. N and K must be nonzero because their product is
// the divisor, and K should be a multiple of 256, as each row gets K / 256 scales.
Weights makeWeights(int N, int K, std::size_t minTotalBytes) {
  std::mt19937 rng(7);
  Weights w;
  const std::size_t bytes = std::size_t(N) * K;
  const std::size_t copies = (minTotalBytes + bytes - 1) / bytes;
  w.q.push_back(kref::randomCodes(rng, bytes));
  for (std::size_t c = 1; c < copies; ++c) w.q.push_back(w.q[0]);
  w.s = kref::randomScales(rng, std::size_t(N) * (K / 256));
  w.ws = kref::blockSums(w.q[0], N, K);
  return w;
}

// One activation row times the weights: bytes of weights read per second.
void BM_Gemv(benchmark::State& state) {
  const int N = int(state.range(0)), K = int(state.range(1));
  const bool avx2 = state.range(2) != 0;
  // Static because the library may call this function several times while settling the iteration
  // count; the weights are rebuilt only when N or K changes. The kernel choice is not part of the
  // check, since both paths read the same weights.
  static Weights w;
  static int wN = 0, wK = 0;
  if (wN != N || wK != K) {
    w = makeWeights(N, K, std::size_t(512) << 20);
    wN = N;
    wK = K;
  }
  std::mt19937 rng(8);
  const auto act = kref::randomCodes(rng, K);
  const auto as = kref::randomScales(rng, K / 256);
  std::vector<float> out(N);
  std::size_t c = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Moves to the next copy on each call, so a copy is read again only after all the others have
    // passed through the cache.
    const int8_t* q = w.q[c++ % w.q.size()].data();
    if (avx2)
      avx2_gemm_rows(act.data(), as.data(), q, w.s.data(), out.data(), 0, 1, N, K);
    else
      i8mm_gemm_pre(act.data(), as.data(), q, w.s.data(), w.ws.data(), nullptr, out.data(), 1, N, K);
    benchmark::ClobberMemory();
  }
  // The library works out its rate counters after this function returns, so the ratio below needs
  // its own elapsed time.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double bytes = double(N) * K * double(state.iterations());
  state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
  // Left out when no stream rate has been recorded, for example when a filter skips BM_StreamRead.
  if (g_stream_gbs > 0 && secs > 0) state.counters["of_stream"] = bytes / secs / 1e9 / g_stream_gbs;
  state.counters["threads"] = omp_get_max_threads();
  state.SetLabel(avx2 ? "avx2 path" : "dispatch (tier 2)");
}

// Shared state for the GEMM/FFN inputs of a given size.
void BM_Gemm(benchmark::State& state) {
  // A zero second or third argument stands for 4096, so {16, 0, 0} runs as 16, 4096, 4096.
  orvbench::gemmRate(state, int(state.range(0)), state.range(1) ? int(state.range(1)) : 4096,
                     state.range(2) ? int(state.range(2)) : 4096);
  state.counters["threads"] = omp_get_max_threads();
}

void BM_FfnSwiglu(benchmark::State& state) {
  // Both widths are multiples of 256 (16 and 43 blocks), so the scale counts below divide exactly.
  const int M = int(state.range(0)), DIM = 4096, FFN = 11008;
  std::mt19937 rng(10);
  const auto gW = kref::randomCodes(rng, std::size_t(FFN) * DIM);
  const auto uW = kref::randomCodes(rng, std::size_t(FFN) * DIM);
  const auto dW = kref::randomCodes(rng, std::size_t(DIM) * FFN);
  const auto gS = kref::randomScales(rng, std::size_t(FFN) * (DIM / 256));
  const auto uS = kref::randomScales(rng, std::size_t(FFN) * (DIM / 256));
  const auto dS = kref::randomScales(rng, std::size_t(DIM) * (FFN / 256));
  const auto gs = kref::blockSums(gW, FFN, DIM), us = kref::blockSums(uW, FFN, DIM), ds = kref::blockSums(dW, DIM, FFN);
  const auto x = kref::randomFloats(rng, std::size_t(M) * DIM, -2.0f, 2.0f);
  std::vector<float> out(std::size_t(M) * DIM);
  for (auto _ : state) {
    ffn_swiglu_i8mm_f32_ws(x.data(), gW.data(), gS.data(), uW.data(), uS.data(), dW.data(), dS.data(), gs.data(),
                           us.data(), ds.data(), out.data(), M, DIM, FFN);
    benchmark::ClobberMemory();
  }
  // A multiply and an add per weight, for three matrices and M rows: about 0.27 billion operations
  // per call at M = 1.
  const double ops = 2.0 * M * 3.0 * double(DIM) * FFN;
  state.counters["GOPS"] = benchmark::Counter(ops * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
  // Counts each matrix once per call whatever M is, about 0.135 GB.
  state.counters["weightGB/s"] =
      benchmark::Counter(3.0 * DIM * double(FFN) * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
  state.counters["threads"] = omp_get_max_threads();
}

}  // namespace

// Registered first because BM_Gemv divides by the rate it leaves behind.
BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Gemv)
    ->Args({4096, 4096, 0})
    ->Args({11008, 4096, 0})
    ->Args({4096, 4096, 1})
    ->Args({11008, 4096, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// The 64-row shapes of a spark prefill chunk (2048 wide, 6144 feed-forward).
BENCHMARK(BM_Gemm)
    ->Args({16, 0, 0})
    ->Args({64, 0, 0})
    ->Args({512, 0, 0})
    ->Args({64, 3072, 2048})
    ->Args({64, 6144, 2048})
    ->Args({64, 2048, 6144})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfnSwiglu)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// Kernel teams run as in the server, where start-up sets KMP_BLOCKTIME=0 (threads sleep
// at once between calls) unless the user chose a value.
int main(int argc, char** argv) {
  // The final 0 keeps a value already in the environment. This must precede the first parallel
  // region, as the OpenMP runtime reads its settings when it initialises.
  setenv("KMP_BLOCKTIME", "0", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
