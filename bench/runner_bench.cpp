// Single-token forward of an all-attention model with the bench preset's widths
// (dim 1024, 8 query heads of 256 over 2 key/value heads, Q4_K projections, Q6_K
// output over a 151936-token vocabulary; 4 layers so the file is made quickly),
// and one attention layer at growing context lengths, per KV cache kind.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "engine/runner/runner.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace {

using engine::runner::HybridModel;
using engine::runner::KvKind;

struct Shared {
  testsupport::TmpDir dir;
  testsupport::LoadedModel lm;
};

Shared& shared() {
  static Shared* s = [] {
    auto* sh = new Shared();
    auto r = testsupport::ModelRecipe::bench("qwen35");
    r.pattern = "AAAA";
    r.layers = 4;
    r.tied = false;
    auto lm = testsupport::writeAndLoad(testsupport::generateModel(r), sh->dir.file("bench.gguf"));
    if (!lm) {
      std::fprintf(stderr, "cannot make the bench model: %s\n", std::string(errName(lm.error())).c_str());
      std::abort();
    }
    sh->lm = std::move(*lm);
    return sh;
  }();
  return *s;
}

KvKind kindOf(std::int64_t i) { return i == 0 ? KvKind::fp16 : i == 1 ? KvKind::q8 : KvKind::q4; }

// One token through every layer at position pos (rows 0 .. pos already cached).
void BM_Forward(benchmark::State& state) {
  const HybridModel& m = *shared().lm.model;
  const auto pos = static_cast<std::size_t>(state.range(1));
  auto st = m.state(pos + 1, kindOf(state.range(0)));
  std::vector<float> x(m.dim), logits(m.vocab);
  for (std::size_t p = 0; p < pos; ++p) {
    m.embedRow(static_cast<std::uint32_t>(p % 300), x.data());
    m.forwardHybridMm(x.data(), p, 0, 0, 0, {}, *st, logits.data());
  }
  for (auto _ : state) {
    m.embedRow(42, x.data());
    m.forwardHybridMm(x.data(), pos, static_cast<std::int32_t>(pos), static_cast<std::int32_t>(pos),
                      static_cast<std::int32_t>(pos), {}, *st, logits.data());
    benchmark::DoNotOptimize(logits.data());
  }
  state.SetLabel(state.range(0) == 0 ? "fp16" : state.range(0) == 1 ? "q8" : "q4");
}
BENCHMARK(BM_Forward)->ArgsProduct({{0, 1, 2}, {0, 256}})->Unit(benchmark::kMillisecond);

// All query heads of one layer over len cached positions.
void BM_Attention(benchmark::State& state) {
  const HybridModel& m = *shared().lm.model;
  const auto len = static_cast<std::size_t>(state.range(1));
  auto st = m.state(len, kindOf(state.range(0)));
  std::vector<float> k(m.kvDim()), v(m.kvDim());
  for (std::size_t p = 0; p < len; ++p) {
    for (std::size_t i = 0; i < k.size(); ++i) {
      k[i] = static_cast<float>((p * 31 + i * 7) % 17) * 0.05f - 0.4f;
      v[i] = static_cast<float>((p * 13 + i * 3) % 19) * 0.05f - 0.45f;
    }
    st->kv.write(0, p, k, v);
  }
  std::vector<float> q(m.heads * m.hd, 0.1f), out(m.heads * m.hd);
  for (auto _ : state) {
    m.attention(q.data(), st->kv, 0, len, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(state.range(0) == 0 ? "fp16" : state.range(0) == 1 ? "q8" : "q4");
}
BENCHMARK(BM_Attention)->ArgsProduct({{0, 1, 2}, {512, 4096}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
