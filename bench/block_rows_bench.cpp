// Products of a block of prompt rows against this machine's int8 GEMM rate, both
// measured in the same run:
//   - BM_GemmRate: the native int8 GEMM at 512 x 2048 x 4096 (GOPS, two per multiply-add);
//   - BM_Q4kBlock/<K>, BM_Q80Block/<K>, BM_Q40Block/<K>: one Q4_K, Q8_0 or Q4_0 weight of
//     1024 rows of K values times a block of 256 rows through engine::block_rows (weights
//     repacked chunk by chunk, as a prompt block reads them from the file);
//   - BM_Q4k16Kernel/<K>, BM_Q80x16Kernel/<K>: the Q4_K and Q8_0 products on weights
//     repacked beforehand (the kernel alone);
//   - BM_Q80Repack/<0|1|2>: the Q8_0 repack alone, against a plain read (below).
//   Counters: GOPS and gemm_share, those GOPS as a fraction of BM_GemmRate's.
// Threads: the pools take the CPUs the process may run on (`taskset -c 2` for one).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/block_rows.h"
#include "gemm_rate.h"
#include "i8mm.h"
#include "par.h"
#include "support/ggml_blocks.h"

namespace {

using gguf::GgmlType;

constexpr int kBrbOut = 1024, kBrbRows = 256;

double g_gemm_gops = 0.0;

void BM_GemmRate(benchmark::State& state) { g_gemm_gops = orvbench::gemmRate(state, 512, 2048, 4096); }
BENCHMARK(BM_GemmRate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

struct BrbInputs {
  std::vector<std::uint8_t> w;
  engine::block_rows::BlockAct qa;
  std::vector<float> x, out;
  explicit BrbInputs(int K, GgmlType t = GgmlType::Q4_K) {
    std::mt19937 rng(7);
    w = kref::randomBlocks(rng, t, kBrbOut, K);
    x.resize(std::size_t(kBrbRows) * K);
    std::normal_distribution<float> nd;
    for (float& v : x) v = nd(rng);
    (void)qa.reserve(kBrbRows, K);
    qa.set(x.data(), K, kBrbRows, K);
    out.assign(std::size_t(kBrbRows) * kBrbOut, 0.0f);
  }
};

void brbCounters(benchmark::State& state, int K) {
  const double ops = 2.0 * kBrbOut * double(K) * kBrbRows * double(state.iterations());
  state.counters["GOPS"] = benchmark::Counter(ops / 1e9, benchmark::Counter::kIsRate);
  state.counters["gemm_share"] =
      benchmark::Counter(g_gemm_gops > 0 ? ops / 1e9 / g_gemm_gops : 0.0, benchmark::Counter::kIsRate);
}

void blockBench(benchmark::State& state, GgmlType t) {
  const int K = static_cast<int>(state.range(0));
  BrbInputs in(K, t);
  par::ensure_pool();
  const engine::block_rows::BlockProduct p{.data = in.w.data(), .t = t, .base = 0,
                                           .in = std::size_t(K), .out_n = kBrbOut, .fused = true,
                                           .x = in.x.data(), .x_stride = std::size_t(K), .qa = &in.qa,
                                           .rows = kBrbRows, .out = in.out.data(), .out_stride = kBrbOut};
  for (auto _ : state) {
    engine::block_rows::runAll({&p, 1});
    benchmark::DoNotOptimize(in.out.data());
  }
  brbCounters(state, K);
}

void BM_Q4kBlock(benchmark::State& state) { blockBench(state, GgmlType::Q4_K); }
void BM_Q80Block(benchmark::State& state) { blockBench(state, GgmlType::Q8_0); }
void BM_Q40Block(benchmark::State& state) { blockBench(state, GgmlType::Q4_0); }
BENCHMARK(BM_Q80Block)->Arg(2048)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Q40Block)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Q4kBlock)->Arg(2048)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Q4k16Kernel(benchmark::State& state) {
  const int K = static_cast<int>(state.range(0));
  BrbInputs in(K);
  par::ensure_pool();
  const std::size_t gb = q4k16_group_bytes(K), rb = std::size_t(K / 256) * 144;
  std::vector<std::uint8_t> packed(kBrbOut / 16 * gb);
  for (int g = 0; g < kBrbOut / 16; ++g) q4k16_repack(in.w.data() + std::size_t(g) * 16 * rb, K, packed.data() + g * gb);
  for (auto _ : state) {
    par::run(kBrbOut / 16, [&](std::size_t s, std::size_t e) {
      // Four groups at a time (a chunk of the block product) under every row.
      for (std::size_t g = s; g < e; g += 4)
        q4k16_gemv_multi(packed.data(), in.qa.q(0), in.qa.s(0), in.qa.sum(0), in.out.data(), kBrbRows, kBrbOut, K,
                         static_cast<std::int32_t>(g), static_cast<std::int32_t>(std::min(e, g + 4)));
    });
    benchmark::DoNotOptimize(in.out.data());
  }
  brbCounters(state, K);
}
BENCHMARK(BM_Q4k16Kernel)->Arg(2048)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Q80x16Kernel(benchmark::State& state) {
  const int K = static_cast<int>(state.range(0));
  BrbInputs in(K, GgmlType::Q8_0);
  par::ensure_pool();
  const std::size_t gb = q80x16_group_bytes(K), rb = std::size_t(K / 32) * 34;
  std::vector<std::uint8_t> packed(kBrbOut / 16 * gb);
  for (int g = 0; g < kBrbOut / 16; ++g) q80x16_repack(in.w.data() + std::size_t(g) * 16 * rb, K, packed.data() + g * gb);
  for (auto _ : state) {
    par::run(kBrbOut / 16, [&](std::size_t s, std::size_t e) {
      for (std::size_t g = s; g < e; ++g)
        q80x16_gemv_multi(packed.data(), in.qa.rec(0), in.out.data(), kBrbRows, kBrbOut, K,
                          static_cast<std::int32_t>(g), static_cast<std::int32_t>(g + 1));
    });
    benchmark::DoNotOptimize(in.out.data());
  }
  brbCounters(state, K);
}
BENCHMARK(BM_Q80x16Kernel)->Arg(2048)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Q8_0 sixteen-row repack of 570 MB of rows (K = 4096) on one thread: /0 from memory,
// /1 a plain read of the same bytes (the yardstick), /2 four groups over and over (in
// cache). Counter: GB/s of rows.
void BM_Q80Repack(benchmark::State& state) {
  constexpr int K = 4096;
  constexpr std::size_t kRb = std::size_t(K / 32) * 34, kGroups = 8192;
  static const std::vector<std::uint8_t> w(kGroups * 16 * kRb, 1);
  std::vector<std::uint8_t> buf(q80x16_group_bytes(K));
  for (auto _ : state) {
    if (state.range(0) == 1) {
      std::uint64_t s = 0;
      for (std::size_t i = 0; i < w.size(); i += 64) s += w[i];
      benchmark::DoNotOptimize(s);
    } else {
      for (std::size_t g = 0; g < kGroups; ++g)
        q80x16_repack(w.data() + (state.range(0) == 2 ? g % 4 : g) * 16 * kRb, K, buf.data());
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["GB/s"] =
      benchmark::Counter(double(w.size()) * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Q80Repack)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
