// The element-wise row kernels of a prefill chunk: the GELU-tanh product over one
// feed-forward row (in the first-level cache) and over a 64-row chunk of width 10240
// (past the second-level cache), and the RMS norm of eight rows of width 2560
// (items_per_second counts values).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "i8mm.h"

namespace {

std::vector<float> randomValues(std::size_t n, float scale) {
  std::mt19937 rng(9);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

void BM_GeluTanhMul(benchmark::State& st) {
  const std::size_t n = static_cast<std::size_t>(st.range(0));
  const auto g0 = randomValues(n, 1.0f), u = randomValues(n, 1.0f);
  std::vector<float> g = g0;
  for (auto _ : st) {
    st.PauseTiming();
    g = g0;
    st.ResumeTiming();
    orv_gelu_tanh_mul(g.data(), u.data(), n);
    benchmark::DoNotOptimize(g.data());
  }
  st.SetItemsProcessed(st.iterations() * static_cast<long>(n));
}

void BM_RmsRows(benchmark::State& st) {
  constexpr std::size_t kDim = 2560, kRows = 8;
  const auto x = randomValues(kDim * kRows, 1.0f), w = randomValues(kDim, 1.0f);
  std::vector<float> out(x.size());
  for (auto _ : st) {
    orv_rms_rows_f32(out.data(), x.data(), kDim, kRows, w.data(), 1e-6f);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * static_cast<long>(kDim * kRows));
}

BENCHMARK(BM_GeluTanhMul)->Arg(10240)->Arg(64 * 10240);
BENCHMARK(BM_RmsRows);

}  // namespace

BENCHMARK_MAIN();
