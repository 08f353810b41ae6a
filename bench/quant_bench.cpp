// Throughput of the block-format helpers: f32 dots, q8 quantisation, quantised
// dots and dequantisation of one row.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dot_off_rate.h"
#include "engine/quant.h"

namespace q = engine::quant;
using orvbench::BM_dotOff;
using gguf::GgmlType;

namespace {

// The generator has a fixed seed, so each run measures the same values. Two calls with the same n
// give equal vectors, and in BM_dot x and w therefore hold the same numbers.
std::vector<float> randomF32(std::size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Stands in for encoded weight rows. Masking with 0x3F keeps every byte in 0..63, so a half float
// read from two of them is at most 0x3F3F, about 1.81: never negative, infinite or NaN, which
// keeps the arithmetic on ordinary numbers.
std::vector<std::uint8_t> randomBytes(std::size_t n) {
  std::mt19937 rng(2);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng() & 0x3F);  // keeps f16 scales small
  return v;
}

BENCHMARK(BM_dotOff)->Arg(4096);

void BM_dot(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  const auto x = randomF32(n), w = randomF32(n);
  for (auto _ : st) benchmark::DoNotOptimize(q::dot(x.data(), w.data(), n));
  // Items are float pairs, so the reported rate is elements per second, not calls per second.
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * n));
}
BENCHMARK(BM_dot)->Arg(4096);

// Attention scores of one 256-wide query head over 512 cached keys 1024 floats apart: one
// dot per key (arg 0) against several keys per pass (arg 1).
void BM_dotRows(benchmark::State& st) {
  // Only the first 256 of each 1024 floats are read, so the loop steps over 2 MiB of keys while
  // using a quarter of them.
  const std::size_t hd = 256, stride = 1024, rows = 512;
  std::vector<float> q = randomF32(hd), keys = randomF32(rows * stride), out(rows);
  for (auto _ : st) {
    if (st.range(0) == 0) {
      for (std::size_t r = 0; r < rows; ++r) out[r] = engine::quant::dot(q.data(), keys.data() + r * stride, hd);
    } else {
      engine::quant::dotRows(q.data(), keys.data(), stride, hd, rows, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  // One item is one whole 256-wide dot here, so this rate does not compare directly with BM_dot's.
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * rows));
}
BENCHMARK(BM_dotRows)->Arg(0)->Arg(1);

void BM_quantQ8(benchmark::State& st) {
  const std::size_t n = 4096;
  const auto x = randomF32(n);
  std::vector<std::int8_t> codes(n);
  // Buffer sizes follow the block layout: 4096 values need 16 scales (one per 256) and 128 sums
  // (one per 32).
  std::vector<float> scales(n / 256);
  std::vector<std::int32_t> sums(n / 32);
  for (auto _ : st) {
    q::quantQ8(x.data(), n, codes.data(), scales.data(), sums.data());
    // The results go to memory that nothing reads afterwards; the clobber makes the compiler treat
    // those writes as needed.
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * n));
}
BENCHMARK(BM_quantQ8);

void BM_dotQ4kQ8(benchmark::State& st) {
  const std::size_t n = 4096;
  const auto x = randomF32(n);
  std::vector<std::int8_t> codes(n);
  std::vector<float> scales(n / 256);
  std::vector<std::int32_t> sums(n / 32);
  // Quantised once, before the loop, so that only the dot is timed.
  q::quantQ8(x.data(), n, codes.data(), scales.data(), sums.data());
  const auto w = randomBytes(q::rowBytes(GgmlType::Q4_K, n));
  for (auto _ : st) benchmark::DoNotOptimize(q::dotQ4kQ8(w.data(), 0, n, codes.data(), scales.data(), sums.data()));
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * n));
}
BENCHMARK(BM_dotQ4kQ8);

void BM_dequantRow(benchmark::State& st) {
  const auto t = static_cast<GgmlType>(st.range(0));
  const std::size_t n = 4096;
  // The row's byte count depends on the type, so it is asked of rowBytes and not computed from n
  // here.
  const auto w = randomBytes(q::rowBytes(t, n));
  std::vector<float> out(n);
  for (auto _ : st) {
    q::dequantRow(w.data(), t, 0, n, out.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * n));
  st.SetLabel(std::string(gguf::GgmlType_name(t)));
}
BENCHMARK(BM_dequantRow)
    ->Arg(static_cast<int>(GgmlType::Q4_0))
    ->Arg(static_cast<int>(GgmlType::Q8_0))
    ->Arg(static_cast<int>(GgmlType::Q4_K))
    ->Arg(static_cast<int>(GgmlType::Q6_K))
    ->Arg(static_cast<int>(GgmlType::IQ2_XS))
    ->Arg(static_cast<int>(GgmlType::F16));

}  // namespace

BENCHMARK_MAIN();
