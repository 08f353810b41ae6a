// The 64-row tile product on the par pool (kernels::gemm_i8_pool) over weights far larger
// than the caches, as a chunked prompt prefill runs it: every product reads its weight
// from memory once for the 64 activation rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kernels.h"
#include "par.h"

namespace {

// Arguments: output rows N, input width K, weight count (their total far above the caches).
void BM_GemmPool64(benchmark::State& st) {
  const std::size_t n = static_cast<std::size_t>(st.range(0)), k = static_cast<std::size_t>(st.range(1));
  const std::size_t count = static_cast<std::size_t>(st.range(2)), m = 64;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> code(-127, 127);
  std::vector<kernels::PackedWeight> ws(count);
  for (auto& w : ws) {
    w.n = n;
    w.k = k;
    w.q.resize(n * k);
    for (auto& c : w.q) c = static_cast<std::int8_t>(code(rng));
    w.s.assign(n * (k / 256), 0.01f);
  }
  std::vector<std::int8_t> act(m * k);
  kernels::LineBytes tiles(m * k);
  for (auto& c : act) c = static_cast<std::int8_t>(code(rng));
  std::vector<float> as(m * (k / 256), 0.02f), out(m * n);
  par::ensure_pool();
  for (auto _ : st)
    for (const auto& w : ws) kernels::gemm_i8_pool(w, act.data(), as.data(), m, out.data(), tiles.data());
  const double ops = 2.0 * double(m) * double(n) * double(k) * double(count);
  constexpr auto kRate = benchmark::Counter::kIsIterationInvariantRate;
  st.counters["GOPS"] = benchmark::Counter(ops, kRate, benchmark::Counter::kIs1000);
  st.counters["GBs"] = benchmark::Counter(double(n * k * count), kRate, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_GemmPool64)
    ->Args({6144, 2048, 24})
    ->Args({2048, 6144, 24})
    ->Args({3072, 2048, 48})
    ->Args({512, 2048, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
