// The int8 pack product of several activation rows at once (a batched decode tick) against
// this machine's yardsticks, all measured in the same run:
//   - BM_StreamRead: the streaming read (GB/s);
//   - BM_GemmRate: the native int8 GEMM at 512 x 2048 x 4096 (GOPS, two per multiply-add);
//   - BM_PackRows/<form>/<rows>: packs of 8192 x 2048 (stored codes from Q8_0 rows, codes
//     derived from Q4_0, Q4_K, Q5_K or Q6_K rows) times 1, 2, 4 or 8 rows, split over the
//     thread pools as the batched step splits them (stored packs: each thread's range in
//     one call; derived packs: 32 weight rows per call). Several copies of the weights
//     take turns so that they stream from memory.
//   - BM_PackRowsHot/<form>/<rows>: the same product on one thread over a 128-row slice of
//     the first copy that stays in the core's cache: the kernel's own cost, ns_per_block
//     per 256 weights and activation row (no memory stream).
//   Counters: GOPS; gemm_share (GOPS / BM_GemmRate's); of_stream (the weights' bytes as
//   read: codes and scales of a stored pack, the file's blocks of a derived one, per
//   second, over BM_StreamRead's); lone_steps (time of a product / time of the same form's
//   one-row product, the cost of a tick in lone decode steps).
// Threads: the pools take the CPUs the process may run on (`taskset -c 2-5` for four).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "gemm_rate.h"
#include "gguf.h"
#include "kernels.h"
#include "par.h"
#include "stream_read.h"
#include "support/ggml_blocks.h"
#include "support/kernels_ref.h"

namespace {

using gguf::GgmlType;

constexpr std::size_t kPrN = 8192, kPrK = 2048, kPrMaxRows = 8;
constexpr std::size_t kPrMinBytes = std::size_t(192) << 20;  // weights' bytes across copies at least
constexpr std::size_t kPrDerivedStep = 32;                     // weight rows per call on derived packs

double g_pr_gemm_gops = 0.0;
constexpr int kPrForms = 5;
double g_pr_lone_secs[kPrForms] = {};

void BM_GemmRate(benchmark::State& state) { g_pr_gemm_gops = orvbench::gemmRate(state, 512, 2048, 4096); }

struct PrForm {
  GgmlType type;
  std::vector<std::vector<std::uint8_t>> rows;  // the file's blocks of each copy
  std::vector<kernels::PackedWeight> packs;
  double bytes = 0;  // read per product
};

PrForm& prForm(int f) {
  static PrForm forms[kPrForms];
  PrForm& p = forms[f];
  if (!p.packs.empty()) return p;
  par::ensure_pool();
  static constexpr GgmlType kTypes[kPrForms] = {GgmlType::Q8_0, GgmlType::Q4_0, GgmlType::Q4_K, GgmlType::Q5_K,
                                                GgmlType::Q6_K};
  p.type = kTypes[f];
  std::mt19937 rng(11 + f);
  const auto blocks = kref::randomBlocks(rng, p.type, kPrN, kPrK);
  const double packBytes = double(kPrN) * kPrK + double(kPrN) * (kPrK / 256) * 4;
  p.bytes = f == 0 ? packBytes : double(blocks.size());
  const std::size_t copies = std::max<std::size_t>(1, (kPrMinBytes + std::size_t(p.bytes) - 1) / std::size_t(p.bytes));
  for (std::size_t c = 0; c < copies; ++c) {
    p.rows.push_back(blocks);
    const std::uint8_t* r = p.rows.back().data();
    auto w = f == 0   ? kernels::PackedWeight::packDirect(r, p.type, kPrN, kPrK)
             : f == 1 ? kernels::PackedWeight::packQ40(r, kPrN, kPrK)
                      : kernels::PackedWeight::packQk(p.type, r, kPrN, kPrK);
    if (!w) return p;
    p.packs.push_back(std::move(*w));
    if (f == 0) p.rows.back().clear();  // the pack holds the codes
  }
  return p;
}

// kPrMaxRows random activation rows in the packs' form and their output rows.
struct PrRows {
  std::vector<std::int8_t> act = std::vector<std::int8_t>(kPrMaxRows * kPrK);
  std::vector<float> as = std::vector<float>(kPrMaxRows * (kPrK / 256));
  std::vector<float> out = std::vector<float>(kPrMaxRows * kPrN);
  float* outs[kPrMaxRows];
  PrRows() {
    std::mt19937 rng(5);
    const auto x = kref::randomFloats(rng, kPrMaxRows * kPrK, -2.0f, 2.0f);
    for (std::size_t t = 0; t < kPrMaxRows; ++t) {
      kernels::quant_row_q8(x.data() + t * kPrK, kPrK, act.data() + t * kPrK, as.data() + t * (kPrK / 256));
      outs[t] = out.data() + t * kPrN;
    }
  }
};

void BM_PackRows(benchmark::State& state) {
  const int f = static_cast<int>(state.range(0));
  const std::size_t m = static_cast<std::size_t>(state.range(1));
  PrForm& p = prForm(f);
  if (p.packs.empty()) {
    state.SkipWithError("packing failed");
    return;
  }
  PrRows rows;
  const std::vector<std::int8_t>& act = rows.act;
  const std::vector<float>& as = rows.as;
  std::vector<float>& out = rows.out;
  float* const* outs = rows.outs;
  std::size_t copy = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const kernels::PackedWeight& w = p.packs[copy];
    copy = (copy + 1) % p.packs.size();
    par::run(kPrN, [&](std::size_t r0, std::size_t r1) {
      const std::size_t step = w.derived() ? kPrDerivedStep : r1 - r0;
      for (std::size_t r = r0; r < r1; r += step) w.gemv_rows_multi(act.data(), as.data(), m, outs, r, std::min(r + step, r1));
    });
    benchmark::DoNotOptimize(out.data());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double per = state.iterations() > 0 ? secs / double(state.iterations()) : 0.0;
  if (m == 1) g_pr_lone_secs[f] = per;
  const double gops = per > 0 ? 2.0 * double(kPrN) * kPrK * double(m) / per / 1e9 : 0.0;
  state.counters["GOPS"] = gops;
  state.counters["gemm_share"] = g_pr_gemm_gops > 0 ? gops / g_pr_gemm_gops : 0.0;
  const double stream = orvbench::stream_gbs();
  state.counters["of_stream"] = stream > 0 && per > 0 ? p.bytes / per / 1e9 / stream : 0.0;
  state.counters["lone_steps"] = g_pr_lone_secs[f] > 0 ? per / g_pr_lone_secs[f] : 0.0;
}

void BM_PackRowsHot(benchmark::State& state) {
  constexpr std::size_t kHotRows = 128;
  const int f = static_cast<int>(state.range(0));
  const std::size_t m = static_cast<std::size_t>(state.range(1));
  PrForm& p = prForm(f);
  if (p.packs.empty()) {
    state.SkipWithError("packing failed");
    return;
  }
  PrRows rows;
  const std::vector<std::int8_t>& act = rows.act;
  const std::vector<float>& as = rows.as;
  std::vector<float>& out = rows.out;
  float* const* outs = rows.outs;
  const kernels::PackedWeight& w = p.packs[0];
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::size_t step = w.derived() ? kPrDerivedStep : kHotRows;
    for (std::size_t r = 0; r < kHotRows; r += step) w.gemv_rows_multi(act.data(), as.data(), m, outs, r, r + step);
    benchmark::DoNotOptimize(out.data());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double blocks = double(kHotRows * (kPrK / 256) * m) * double(state.iterations());
  state.counters["ns_per_block"] = blocks > 0 ? secs * 1e9 / blocks : 0.0;
}

}  // namespace

BENCHMARK(orvbench::BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GemmRate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_PackRows)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 2, 4, 8}})
    ->ArgNames({"form", "rows"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

BENCHMARK(BM_PackRowsHot)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 2, 4, 8}})
    ->ArgNames({"form", "rows"})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.3);

BENCHMARK_MAIN();
