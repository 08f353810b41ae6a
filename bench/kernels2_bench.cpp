// Weight-streaming GEMV kernels (interleaved K-quant groups and raw GGML rows) as
// memory-bound streams, compared with this machine's streaming read bandwidth measured
// first in the same run; and the delta-net scan for one token and for a prompt block.
// The GEMVs split their groups or rows over the program's thread pool, as decoding does.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/quant.h"
#include "i8mm.h"
#include "kernels.h"
#include "par.h"
#include "stream_read.h"
#include "support/ggml_blocks.h"
#include "support/kernels_ref.h"

namespace {

using gguf::GgmlType;
using orvbench::BM_StreamRead;

constexpr std::size_t kMinStreamBytes = std::size_t(512) << 20;  // copies so a pass never sits in cache

// Copies of one weight matrix (raw rows or an interleaved repack), rotated per call.
struct Copies {
  std::vector<std::vector<std::uint8_t>> data;
  std::size_t next = 0;
  const std::uint8_t* take() { return data[next++ % data.size()].data(); }
  std::size_t bytes() const { return data.empty() ? 0 : data[0].size(); }
};

void fill(Copies& c, std::vector<std::uint8_t> one) {
  const std::size_t copies = (kMinStreamBytes + one.size() - 1) / one.size();
  c.data.clear();
  c.data.push_back(std::move(one));
  for (std::size_t i = 1; i < copies; ++i) c.data.push_back(c.data[0]);
}

// One matrix at a time stays alive (the largest are a quarter gigabyte each).
Copies& matrix(const std::string& key, const std::function<std::vector<std::uint8_t>()>& make) {
  static std::string current;
  static Copies c;
  if (current != key) {
    c.data.clear();
    fill(c, make());
    current = key;
  }
  return c;
}

std::vector<std::uint8_t> rawRows(GgmlType t, int N, int K) {
  std::mt19937 rng(51);
  return kref::randomBlocks(rng, t, N, K);
}

void finish(benchmark::State& state, double bytesPerCall, double secs) {
  const double bytes = bytesPerCall * double(state.iterations());
  state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
  if (orvbench::stream_gbs() > 0 && secs > 0) state.counters["of_stream"] = bytes / secs / 1e9 / orvbench::stream_gbs();
  state.counters["threads"] = double(par::num_threads());
}

const char* ilName(int f) { return f == 4 ? "Q4_K interleaved" : f == 5 ? "Q5_K interleaved" : "Q6_K interleaved"; }

// One activation row times an interleaved repack: groups split over the pool.
void BM_InterleavedGemv(benchmark::State& state) {
  const int f = int(state.range(0)), N = int(state.range(1)), K = int(state.range(2));
  const GgmlType t = f == 4 ? GgmlType::Q4_K : f == 5 ? GgmlType::Q5_K : GgmlType::Q6_K;
  Copies& w = matrix("il" + std::to_string(f) + "/" + std::to_string(N) + "x" + std::to_string(K), [&] {
    const auto raw = rawRows(t, N, K);
    if (f == 4) return kernels::Q4il::build(raw.data(), N, K).value().data;
    if (f == 5) return kernels::Q5il::build(raw.data(), N, K).value().data;
    return kernels::Q6il::build(raw.data(), N, K).value().data;
  });
  std::mt19937 rng(52);
  const auto a = kref::randomQ8(rng, K);
  std::vector<float> out(N);
  const std::size_t groups = std::size_t(N) / 4;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::uint8_t* p = w.take();
    par::par_ranges(groups, [&](std::size_t s, std::size_t e) {
      if (f == 4)
        q4kil_gemv(p, a.q(), a.s(), a.sum(), out.data(), K, int(s), int(e));
      else if (f == 5)
        q5kil_gemv(p, a.q(), a.s(), a.sum(), out.data(), K, int(s), int(e));
      else
        q6kil_gemv(p, a.q(), a.s(), out.data(), K, int(s), int(e));
    });
    benchmark::ClobberMemory();
  }
  finish(state, double(w.bytes()), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  state.SetLabel(ilName(f));
}

const char* rawName(int f) { return f == 0 ? "Q4_K raw" : f == 1 ? "Q6_K raw" : "Q8_0 raw"; }

// One activation row times raw GGML rows: rows split over the pool.
void BM_RawGemv(benchmark::State& state) {
  const int f = int(state.range(0)), N = int(state.range(1)), K = int(state.range(2));
  const GgmlType t = f == 0 ? GgmlType::Q4_K : f == 1 ? GgmlType::Q6_K : GgmlType::Q8_0;
  Copies& w = matrix("raw" + std::to_string(f) + "/" + std::to_string(N) + "x" + std::to_string(K),
                     [&] { return rawRows(t, N, K); });
  std::mt19937 rng(53);
  const auto a = kref::randomQ8(rng, K);
  std::vector<float> out(N);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::uint8_t* p = w.take();
    par::par_ranges(std::size_t(N), [&](std::size_t s, std::size_t e) {
      if (f == 0)
        q4k_gemv_fast(p, a.q(), a.s(), a.sum(), out.data(), K, int(s), int(e));
      else if (f == 1)
        q6k_gemv_fast(p, a.q(), a.s(), out.data(), K, int(s), int(e));
      else
        q80_gemv_fast(p, a.q(), a.s(), out.data(), K, int(s), int(e));
    });
    benchmark::ClobberMemory();
  }
  finish(state, double(w.bytes()), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  state.SetLabel(rawName(f));
}

// A delta-net layer of 16 key heads, 32 value heads of width 128, convolution length 4.
void BM_SsmScan(benchmark::State& state) {
  const int T = int(state.range(0));
  const int kh = 16, vh = 32, hd = 128, convK = 4;
  const int kDim = kh * hd, vDim = vh * hd, convDim = 2 * kDim + vDim;
  std::mt19937 rng(54);
  const auto qkv = kref::randomFloats(rng, std::size_t(T) * convDim, -1.0f, 1.0f);
  const auto alpha = kref::randomFloats(rng, std::size_t(T) * vh, -2.0f, 2.0f);
  const auto beta = kref::randomFloats(rng, std::size_t(T) * vh, -2.0f, 2.0f);
  const auto z = kref::randomFloats(rng, std::size_t(T) * vDim, -2.0f, 2.0f);
  const auto convW = kref::randomFloats(rng, std::size_t(convDim) * convK, -0.5f, 0.5f);
  const auto A = kref::randomFloats(rng, vh, -1.0f, -0.1f);
  const auto dt = kref::randomFloats(rng, vh, -0.5f, 0.5f);
  const auto norm = kref::randomFloats(rng, hd, 0.5f, 1.5f);
  auto ring = kref::randomFloats(rng, std::size_t(convK) * convDim, -1.0f, 1.0f);
  auto S = kref::randomFloats(rng, std::size_t(vh) * hd * hd, -0.1f, 0.1f);
  std::vector<float> normed(std::size_t(T) * vDim);
  int32_t cc = convK;
  for (auto _ : state) {
    ssm_scan_f32(qkv.data(), alpha.data(), beta.data(), z.data(), convW.data(), A.data(), dt.data(), norm.data(),
                 ring.data(), S.data(), &cc, normed.data(), T, kh, vh, hd, convK, 1, 1e-6f);
    benchmark::ClobberMemory();
  }
  state.counters["tokens/s"] = benchmark::Counter(double(T) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["threads"] = omp_get_max_threads();
}

}  // namespace

BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_InterleavedGemv)
    ->ArgNames({"fmt", "N", "K"})
    ->Args({4, 4096, 4096})
    ->Args({5, 4096, 4096})
    ->Args({6, 4096, 4096})
    ->Args({4, 151936, 2048})
    ->Args({5, 151936, 2048})
    ->Args({6, 151936, 2048})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_RawGemv)
    ->ArgNames({"fmt", "N", "K"})
    ->Args({0, 4096, 4096})
    ->Args({1, 4096, 4096})
    ->Args({2, 4096, 4096})
    ->Args({0, 151936, 2048})
    ->Args({1, 151936, 2048})
    ->Args({2, 151936, 2048})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_SsmScan)->Arg(1)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

// Kernel teams run as in the server, where start-up sets KMP_BLOCKTIME=0 unless the user
// chose a value.
int main(int argc, char** argv) {
  setenv("KMP_BLOCKTIME", "0", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
