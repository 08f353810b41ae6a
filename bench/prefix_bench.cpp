// Prefix snapshots: serialise and deserialise throughput of a snapshot shaped like the
// bench model's after 1999 positions, and the time to first token of a 2,000-token
// prompt on the bench model: cold, resumed from the in-memory prefix cache, and
// resumed from the disk store after the model is loaded again (a restart: empty memory
// cache, index rebuilt from the files).
//
//   bench_prefix [--benchmark_filter=...]
//   ORV_BENCH_MODEL=path.gguf   the model (default: the generator's bench preset, written
//                               once to $TMPDIR/orv_prefix_bench/bench.gguf)
//
// The copy figures compare with BM_StreamRead (all threads), BM_Memcpy (one thread, the
// same size as the snapshot) and BM_Crc32 (zlib's CRC-32, which writer and reader both
// run over the whole image), measured in the same run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/kv_snapshot.h"
#include "engine/kv_store.h"
#include "engine/runner/runner.h"
#include "env.h"
#include "fsx.h"
#include "stream_read.h"
#include "support/kv_snap.h"
#include "support/model_gen.h"

namespace {

namespace ks = engine::kv_snapshot;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPrompt = 2000;
constexpr std::string_view kCompat = "gguf=bench;bytes=1;fp=00000000000000000000000000000000";

// The bench preset's state after 1999 positions: 6 attention layers of kv_dim 512,
// 18 delta-net layers with rings of 4 x 6144 and 16 state matrices of 128 x 128.
testsupport::SnapRecipe benchRecipe() {
  testsupport::SnapRecipe s;
  s.pattern.clear();
  for (int i = 0; i < 24; ++i) s.pattern += (i % 4 == 3) ? 'A' : 'L';
  s.kv_dim = 512;
  s.n = kPrompt - 1;
  s.ring_len = 4 * 6144;
  s.state_len = 16 * 128 * 128;
  return s;
}

struct SnapData {
  ks::SnapPtr snap = testsupport::makeSnapshot(benchRecipe());
  std::vector<std::uint32_t> toks = testsupport::snapTokens(kPrompt - 1);
  std::vector<std::uint8_t> bytes = ks::serializeEntry(kCompat, toks, *snap).value();
};
SnapData& snapData() {
  static SnapData d;
  return d;
}

// Throughput as a share of the streaming read of the same run (plain numbers: the
// loop's own wall time, not a rate of the framework).
void report(benchmark::State& state, std::size_t bytes, Clock::time_point t0) {
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double gbs = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / secs / 1e9;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["snapshot_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["GB_s"] = gbs;
  if (orvbench::stream_gbs() > 0) state.counters["x_stream"] = gbs / orvbench::stream_gbs();
}

void BM_Memcpy(benchmark::State& state) {
  const auto& src = snapData().bytes;
  std::vector<std::uint8_t> dst(src.size());
  const auto t0 = Clock::now();
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  report(state, src.size(), t0);
}

// zlib's CRC-32 over the snapshot: both the writer and the reader run it once.
void BM_Crc32(benchmark::State& state) {
  const auto& src = snapData().bytes;
  const auto t0 = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0L, src.data(), src.size()));
  report(state, src.size(), t0);
}

void BM_Serialize(benchmark::State& state) {
  auto& d = snapData();
  const auto t0 = Clock::now();
  for (auto _ : state) {
    auto b = ks::serializeEntry(kCompat, d.toks, *d.snap);
    benchmark::DoNotOptimize(b->data());
  }
  report(state, d.bytes.size(), t0);
}

void BM_Deserialize(benchmark::State& state) {
  auto& d = snapData();
  const ks::Shape shape = benchRecipe().shape(151936);
  const auto t0 = Clock::now();
  for (auto _ : state) {
    auto e = ks::deserializeEntry(kCompat, d.bytes, &shape);
    if (!e) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(e->snap.get());
  }
  report(state, d.bytes.size(), t0);
}

// ---- time to first token ----------------------------------------------------------------

struct Bench {
  std::string dir;
  std::string model;
  std::string pfx;
  std::vector<std::uint32_t> prompt;
};

Bench& bench() {
  static Bench b = [] {
    Bench b;
    const char* tmp = std::getenv("TMPDIR");
    b.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/orv_prefix_bench";
    fsx::makeDir(b.dir);
    b.pfx = b.dir + "/pfx";
    if (const char* m = std::getenv("ORV_BENCH_MODEL")) {
      b.model = m;
    } else {
      b.model = b.dir + "/bench.gguf";
      if (!fsx::statPath(b.model.c_str()).ok) {
        std::fprintf(stderr, "writing the bench model to %s\n", b.model.c_str());
        if (!testsupport::generateModel(testsupport::ModelRecipe::bench("qwen35")).write(b.model)) std::abort();
      }
    }
    for (std::size_t i = 0; i < kPrompt; ++i) b.prompt.push_back(static_cast<std::uint32_t>((i * 7919 + 1013) % 150000));
    return b;
  }();
  return b;
}

testsupport::LoadedModel load(bool with_store) {
  if (with_store)
    setenv("ORV_PFX_DIR", bench().pfx.c_str(), 1);
  else
    unsetenv("ORV_PFX_DIR");
  auto lm = testsupport::openAndLoad(bench().model);
  unsetenv("ORV_PFX_DIR");
  if (!lm) std::abort();
  return std::move(*lm);
}

// Seconds from the call to the first token the sink receives.
double ttft(engine::runner::HybridModel& m, bool prefix_cache) {
  engine::sampler::Sampling sp;
  sp.max_tokens = 1;
  sp.temperature = 0.0;
  sp.ignore_eos = true;
  engine::runner::GenerateOpts opts;
  opts.prefix_cache = prefix_cache;
  Clock::time_point first{};
  engine::runner::TokenSink sink{&first, [](void* c, std::uint32_t) {
                                   *static_cast<Clock::time_point*>(c) = Clock::now();
                                   return false;
                                 }};
  const auto t0 = Clock::now();
  auto r = engine::runner::generateIds(m, bench().prompt, sp, &sink, opts);
  if (!r || r->ids.empty()) std::abort();
  return std::chrono::duration<double>(first - t0).count();
}

void clearMemory(engine::runner::HybridModel& m) {
  std::lock_guard<std::mutex> lk(m.pfx_mu);
  m.pfx.deinit();
}

void BM_TtftCold(benchmark::State& state) {
  auto lm = load(false);
  (void)ttft(*lm.model, false);  // warm the page cache and the pools
  for (auto _ : state) state.SetIterationTime(ttft(*lm.model, false));
}

void BM_TtftMemoryPrefix(benchmark::State& state) {
  auto lm = load(false);
  clearMemory(*lm.model);
  (void)ttft(*lm.model, true);  // captures and caches the first 1999 positions
  for (auto _ : state) state.SetIterationTime(ttft(*lm.model, true));
}

void BM_TtftDiskPrefixAfterRestart(benchmark::State& state) {
  fsx::deleteFlatTree(bench().pfx + "/" + engine::kv_store::stemOf(bench().model).value());
  {
    auto lm = load(true);
    if (!lm.model->disk) std::abort();
    (void)ttft(*lm.model, true);
    engine::kv_store::waitForWriters();
  }
  for (auto _ : state) {
    auto lm = load(true);  // a fresh index from the files, an empty memory cache
    state.SetIterationTime(ttft(*lm.model, true));
  }
}

}  // namespace

BENCHMARK(orvbench::BM_StreamRead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Serialize)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Deserialize)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TtftCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TtftMemoryPrefix)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TtftDiskPrefixAfterRestart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK_MAIN();
