// The fp16 multi-row attention kernels of a long prompt, one work item as the prefill
// hands it out: the four query heads of one KV head for sixteen prompt rows and their
// mirror block (128 queries), head size 256, keys and values of two KV heads per row.
// Scores, softmax weights and value sums separately, reported per query and position
// (items_per_second counts query-position pairs).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "i8mm.h"
#include "i8mm_internal.h"

namespace {

constexpr int kHd = 256, kKv = 2, kGroup = 4, kRows = 16;

struct Item {
  std::vector<std::uint16_t> k, v;
  std::vector<std::vector<float>> q, s, o;
  std::vector<const float*> qp, wp;
  std::vector<float*> sp, op;
  std::vector<int> lens;
  long pairs = 0;

  explicit Item(int ctx) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> m(0, 1023), e(10, 16), sg(0, 1);
    auto half = [&] { return static_cast<std::uint16_t>((sg(rng) << 15) | (e(rng) << 10) | m(rng)); };
    k.resize(std::size_t(ctx) * kKv * kHd);
    v.resize(k.size());
    for (auto& h : k) h = half();
    for (auto& h : v) h = half();
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Eight rows a quarter into the prompt and their mirror block.
    for (int b : {ctx / 4, ctx - ctx / 4 - kRows})
      for (int r = 0; r < kRows; ++r)
        for (int g = 0; g < kGroup; ++g) lens.push_back(b + r + 1);
    const std::size_t nq = lens.size();
    q.assign(nq, std::vector<float>(kHd));
    s.assign(nq, std::vector<float>(ctx));
    o.assign(nq, std::vector<float>(kHd));
    for (auto& row : q)
      for (auto& x : row) x = u(rng) * 0.1f;
    for (std::size_t i = 0; i < nq; ++i) {
      qp.push_back(q[i].data());
      sp.push_back(s[i].data());
      wp.push_back(s[i].data());
      op.push_back(o[i].data());
      pairs += lens[i];
    }
  }
};

void BM_AttnScores(benchmark::State& st) {
  Item it(static_cast<int>(st.range(0)));
  for (auto _ : st)
    orv_attn_scores_f16_rows(it.qp.data(), static_cast<int>(it.qp.size()), it.k.data(), kKv * kHd, it.lens.data(),
                             kHd, 0.0625f, it.sp.data());
  st.SetItemsProcessed(st.iterations() * it.pairs);
}

void BM_AttnSoftmax(benchmark::State& st) {
  Item it(static_cast<int>(st.range(0)));
  orv_attn_scores_f16_rows(it.qp.data(), static_cast<int>(it.qp.size()), it.k.data(), kKv * kHd, it.lens.data(), kHd,
                           0.0625f, it.sp.data());
  const auto saved = it.s;
  for (auto _ : st) {
    st.PauseTiming();
    it.s = saved;
    for (std::size_t i = 0; i < it.s.size(); ++i) it.sp[i] = it.s[i].data();
    st.ResumeTiming();
    orv_attn_softmax_rows(it.sp.data(), static_cast<int>(it.sp.size()), it.lens.data());
  }
  st.SetItemsProcessed(st.iterations() * it.pairs);
}

void BM_AttnValues(benchmark::State& st) {
  Item it(static_cast<int>(st.range(0)));
  for (auto& row : it.s)
    for (auto& x : row) x = 1.0f / static_cast<float>(row.size());
  for (auto _ : st)
    orv_attn_values_f16_rows(it.op.data(), static_cast<int>(it.op.size()), it.v.data(), kKv * kHd, it.lens.data(),
                             kHd, it.wp.data());
  st.SetItemsProcessed(st.iterations() * it.pairs);
}

// One decoding token: nq = range(1) query heads of one KV head over range(0) positions
// (scores, softmax and value sums), the rows either warm in cache or, with range(2) set,
// one of several copies of the cache in turn so that they come from memory as they do
// between the layers of a decode step. items_per_second counts query-position pairs.
void BM_AttnDecode(benchmark::State& st) {
  const int ctx = static_cast<int>(st.range(0)), nq = static_cast<int>(st.range(1));
  const std::size_t copies = st.range(2) != 0 ? 64 : 1;
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> m(0, 1023), e(10, 16), sg(0, 1);
  std::vector<std::vector<std::uint16_t>> ks(copies), vs(copies);
  for (std::size_t c = 0; c < copies; ++c) {
    ks[c].resize(std::size_t(ctx) * kKv * kHd);
    vs[c].resize(ks[c].size());
    for (auto& h : ks[c]) h = static_cast<std::uint16_t>((sg(rng) << 15) | (e(rng) << 10) | m(rng));
    for (auto& h : vs[c]) h = static_cast<std::uint16_t>((sg(rng) << 15) | (e(rng) << 10) | m(rng));
  }
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::vector<float>> q(nq, std::vector<float>(kHd)), s(nq, std::vector<float>(ctx)),
      o(nq, std::vector<float>(kHd));
  std::vector<const float*> qp, wp;
  std::vector<float*> sp, op;
  std::vector<int> lens(nq, ctx);
  for (int i = 0; i < nq; ++i) {
    for (auto& x : q[i]) x = u(rng) * 0.1f;
    qp.push_back(q[i].data());
    sp.push_back(s[i].data());
    wp.push_back(s[i].data());
    op.push_back(o[i].data());
  }
  std::size_t c = 0;
  for (auto _ : st) {
    orv_attn_scores_f16_rows(qp.data(), nq, ks[c].data(), kKv * kHd, lens.data(), kHd, 0.0625f, sp.data());
    orv_attn_softmax_rows(sp.data(), nq, lens.data());
    orv_attn_values_f16_rows(op.data(), nq, vs[c].data(), kKv * kHd, lens.data(), kHd, wp.data());
    c = (c + 1) % copies;
  }
  st.SetItemsProcessed(st.iterations() * long(ctx) * nq);
}

// The f32 row-block kernels as the Gemma4 prefill hands them out: four prompt rows at
// the end of a range(0)-position prefix, range(1) query heads sharing one KV head, head
// size 256, four KV heads per cache row (items_per_second counts query-position pairs).
struct Block {
  static constexpr int kRowsF = 4, kKvF = 4;
  int len, nq;
  std::size_t ld, sstride, qstride;
  std::vector<float> k, v, q, s, o;
  int lo[kRowsF], hi[kRowsF];
  long pairs = 0;
  Block(int ctx, int group) : len(ctx), nq(group) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    k.resize(std::size_t(ctx) * kKvF * kHd);
    v.resize(k.size());
    for (auto& x : k) x = u(rng);
    for (auto& x : v) x = u(rng);
    qstride = std::size_t(kKvF) * group * kHd;
    q.resize(qstride * kRowsF);
    for (auto& x : q) x = u(rng) * 0.1f;
    ld = ctx;
    sstride = std::size_t(group) * ctx;
    s.assign(sstride * kRowsF, 0.0f);
    o.assign(qstride * kRowsF, 0.0f);
    for (int r = 0; r < kRowsF; ++r) {
      lo[r] = 0;
      hi[r] = ctx - kRowsF + 1 + r;
      pairs += long(hi[r]) * group;
    }
  }
};

void BM_AttnF32Scores(benchmark::State& st) {
  Block b(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  for (auto _ : st)
    orv_attn_scores_f32x4(b.q.data(), b.qstride, Block::kRowsF, b.nq, b.k.data(), Block::kKvF * kHd, b.len, kHd, 1.0f,
                          b.s.data(), b.sstride, b.ld);
  st.SetItemsProcessed(st.iterations() * b.pairs);
}

void BM_AttnF32Softmax(benchmark::State& st) {
  Block b(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  orv_attn_scores_f32x4(b.q.data(), b.qstride, Block::kRowsF, b.nq, b.k.data(), Block::kKvF * kHd, b.len, kHd, 1.0f,
                        b.s.data(), b.sstride, b.ld);
  const auto saved = b.s;
  for (auto _ : st) {
    st.PauseTiming();
    b.s = saved;
    st.ResumeTiming();
    orv_attn_softmax_f32(b.s.data(), b.sstride, b.ld, Block::kRowsF, b.nq, b.lo, b.hi);
  }
  st.SetItemsProcessed(st.iterations() * b.pairs);
}

void BM_AttnF32Values(benchmark::State& st) {
  Block b(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  for (auto& x : b.s) x = 1.0f / static_cast<float>(b.len);
  for (auto _ : st)
    orv_attn_values_f32(b.o.data(), b.qstride, Block::kRowsF, b.nq, b.v.data(), Block::kKvF * kHd, b.lo, b.hi, kHd,
                        b.s.data(), b.sstride, b.ld);
  st.SetItemsProcessed(st.iterations() * b.pairs);
}

BENCHMARK(BM_AttnScores)->Arg(512)->Arg(4096);
BENCHMARK(BM_AttnSoftmax)->Arg(512)->Arg(4096);
BENCHMARK(BM_AttnValues)->Arg(512)->Arg(4096);
BENCHMARK(BM_AttnDecode)->ArgsProduct({{256, 512}, {1, 2, 4}, {0, 1}});
BENCHMARK(BM_AttnF32Scores)->Args({512, 2})->Args({512, 4})->Args({2048, 2});
BENCHMARK(BM_AttnF32Softmax)->Args({512, 2})->Args({512, 4});
BENCHMARK(BM_AttnF32Values)->Args({512, 2})->Args({512, 4})->Args({2048, 2});

}  // namespace

BENCHMARK_MAIN();
