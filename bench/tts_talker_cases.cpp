// Speech talker cases of bench_tts, at the released model's sizes with random bf16
// weights held in memory (no model file is needed):
//   - BM_StreamRead: this machine's streaming read, the yardstick (registered before
//     the step cases);
//   - BM_TalkerStep / BM_CodePredStep: one transformer step (28 layers of width 2048 /
//     5 layers of width 1024) at position 100, its time and the bf16 weight bytes it
//     streams per second, also as a fraction of the streaming read ("of_stream"; the
//     step is bandwidth-bound).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <vector>

#include "bench_util.h"
#include "media/tts/array2d.h"
#include "media/tts/talker.h"
#include "par.h"
#include "stream_read.h"

namespace {

namespace tts = media::tts;

// The key and value caches get kTalkerBenchPos + 1 rows, since a step at position 100 needs row
// index 100 to exist.
constexpr std::size_t kTalkerBenchPos = 100;

// Holds the storage behind a talker built in memory: the spans given to its layers point into mats
// and vecs, so those must outlive t and keep their sizes. Being declared before t, they are
// destroyed after it.
struct TtsBenchTalker {
  std::vector<std::vector<std::uint16_t>> mats;
  std::vector<std::vector<float>> vecs;
  std::vector<tts::Layer> layers, cp_layers;
  std::vector<float> inv;
  tts::Talker t{*std::pmr::new_delete_resource()};
  double talker_bytes = 0, cp_bytes = 0;
  // Generator state shared by every mat call, so the weights repeat from run to run but depend on
  // the order of the calls.
  std::uint64_t s = 4242;

  std::span<const std::uint16_t> mat(std::size_t rows, std::size_t cols) {
    std::vector<std::uint16_t> m(rows * cols);
    const float scale = 1.0f / float(cols);
    for (std::uint16_t& x : m) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      // The top 24 bits of s, centred on zero and divided by 2^22, give a value in [-2, 2); with
      // 2048 columns the weights stay within about 0.00098 of zero.
      const float f = scale * (static_cast<float>(static_cast<std::int64_t>(s >> 40) - (1 << 23)) / float(1 << 22));
      std::uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      // bf16 is the upper half of a float, so dropping the low 16 bits truncates instead of
      // rounding: 1.0f, 0x3F800000, becomes 0x3F80.
      x = static_cast<std::uint16_t>(bits >> 16);
    }
    mats.push_back(std::move(m));
    return mats.back();
  }
  std::span<const float> ones(std::size_t n) {
    vecs.emplace_back(n, 1.0f);
    return vecs.back();
  }
  // Adds to bytes without resetting it, so the caller passes a counter that starts at zero.
  std::vector<tts::Layer> build(const tts::LmDims& d, double& bytes) {
    std::vector<tts::Layer> out;
    const std::size_t qw = d.heads * tts::kTalkerHeadDim, kvw = d.kv_heads * tts::kTalkerHeadDim;
    for (std::size_t l = 0; l < d.layers; ++l) {
      tts::Layer L;
      L.attn_norm = ones(d.dim);
      L.ffn_norm = ones(d.dim);
      L.qn = ones(tts::kTalkerHeadDim);
      L.kn = ones(tts::kTalkerHeadDim);
      L.q_w = mat(qw, d.dim);
      L.k_w = mat(kvw, d.dim);
      L.v_w = mat(kvw, d.dim);
      L.o_w = mat(d.dim, qw);
      L.gate_w = mat(d.ffn, d.dim);
      L.up_w = mat(d.ffn, d.dim);
      L.down_w = mat(d.dim, d.ffn);
      // Two bytes per weight: q and o hold qw * dim each, k and v kvw * dim each, and the three
      // feed-forward matrices ffn * dim each. The norm vectors are left out.
      bytes += 2.0 * double(2 * qw * d.dim + 2 * kvw * d.dim + 3 * d.ffn * d.dim);
      out.push_back(L);
    }
    return out;
  }
  TtsBenchTalker() {
    // With 28 + 5 layers, 231 matrices and 134 vectors are added, so neither outer vector
    // reallocates while spans are being handed out.
    mats.reserve(40 * 7);
    vecs.reserve(40 * 4 + 2);
    layers = build(t.dims.talker, talker_bytes);
    cp_layers = build(t.dims.code_pred, cp_bytes);
    t.layers = layers;
    t.cp_layers = cp_layers;
    t.out_norm = ones(t.dims.talker.dim);
    t.cp_out_norm = ones(t.dims.code_pred.dim);
    // Falls geometrically from 1 at i = 0 through 0.001 at i = 32.
    for (std::size_t i = 0; i < 64; ++i) inv.push_back(float(1.0 / std::pow(1e6, double(2 * i) / 128)));
    t.inv_freq = inv;
  }
};

// Built on the first call and shared by both cases, so repeated runs of a case don't generate the
// weights again.
TtsBenchTalker& benchTalker() {
  static TtsBenchTalker bt;
  return bt;
}

void talkerStepCase(benchmark::State& st, bool predictor) {
  TtsBenchTalker& bt = benchTalker();
  const tts::LmDims& d = predictor ? bt.t.dims.code_pred : bt.t.dims.talker;
  std::pmr::memory_resource& heap = *std::pmr::new_delete_resource();
  std::vector<tts::Array2d> kc, vc;
  for (std::size_t l = 0; l < d.layers; ++l) {
    auto k = tts::alloc2dConst(heap, kTalkerBenchPos + 1, d.kv_heads * tts::kTalkerHeadDim);
    auto v = tts::alloc2dConst(heap, kTalkerBenchPos + 1, d.kv_heads * tts::kTalkerHeadDim);
    if (!k || !v) {
      st.SkipWithError("out of memory");
      return;
    }
    kc.push_back(std::move(*k));
    vc.push_back(std::move(*v));
  }
  std::vector<float> x(d.dim);
  // Fixed input spread over [-1, 1]: i = 3 gives 111 % 101 = 10, hence -0.8.
  for (std::size_t i = 0; i < d.dim; ++i) x[i] = float((i * 37) % 101) / 50.0f - 1.0f;
  double secs = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    // Position and input stay the same in each iteration, so secs sums like steps; the result is
    // not fed back.
    auto y = bt.t.step(heap, predictor ? bt.t.cp_layers : bt.t.layers, d, x, kTalkerBenchPos, kc, vc,
                       predictor ? bt.t.cp_out_norm : bt.t.out_norm);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!y) {
      st.SkipWithError("step failed");
      return;
    }
    benchmark::DoNotOptimize(y->data());
  }
  const double bytes = predictor ? bt.cp_bytes : bt.talker_bytes;
  const double gbs = secs > 0 ? bytes * double(st.iterations()) / secs / 1e9 : 0.0;
  st.counters["ms_per_step"] = secs > 0 ? secs * 1e3 / double(st.iterations()) : 0.0;
  st.counters["weight_GB"] = bytes / 1e9;
  st.counters["GB/s"] = gbs;
  st.counters["stream_GB/s"] = orvbench::stream_gbs();
  // Both rates are in GB/s, and a missing streaming rate yields 0 instead of a division by zero.
  st.counters["of_stream"] = orvbench::stream_gbs() > 0 ? gbs / orvbench::stream_gbs() : 0.0;
  st.counters["threads"] = double(par::num_threads());
}

void BM_TalkerStep(benchmark::State& st) { talkerStepCase(st, false); }
void BM_CodePredStep(benchmark::State& st) { talkerStepCase(st, true); }

}  // namespace

BENCHMARK(orvbench::BM_StreamRead)->Name("BM_StreamRead")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
// Wall time decides when MinTime is reached, because the main thread's CPU time would miss work
// done on other threads.
BENCHMARK(BM_TalkerStep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CodePredStep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
