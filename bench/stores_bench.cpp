// Session and memory documents: one append to sessions of growing size, and add, read
// and recall on a full memory scope (recall with a fixed query vector and with the
// generator's tiny model embedding the query through the real engine). Each iteration is
// timed alone so that the median and the 99th percentile are reported beside the mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "api/jsonutil.h"
#include "runtime/runtime.h"
#include "server/memories.h"
#include "server/sessions/sessions.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace j = api::jsonutil;

namespace {

// Runs `op` once per iteration and reports p50/p99 in microseconds.
template <class Op>
void timed(benchmark::State& state, Op op) {
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    op();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// An append to a session whose stored document is about `kb` KiB; the document is reset
// to that size whenever it has grown by a tenth.
void BM_SessionAppend(benchmark::State& state) {
  const std::size_t kb = static_cast<std::size_t>(state.range(0));
  testsupport::TmpDir dir;
  auto store = server::sessions::SessionStore::init(dir.file("s"), 1u << 30);
  std::pmr::monotonic_buffer_resource arena;
  auto turn = j::parse(arena, R"([{"role":"user","content":"a question of about eighty bytes, as users tend to ask them here"}])");
  const std::string answer(200, 'x');
  std::string seed = R"({"v":1,"rev":1,"summary":"","turns":[)";
  while (seed.size() < kb * 1024) seed += R"({"role":"user","content":")" + std::string(300, 'y') + R"("},)";
  seed += R"({"role":"assistant","content":"z"}]})";
  const std::string path = *store->pathFor("bench");
  std::size_t appended = 0;
  timed(state, [&] {
    if (appended * 300 > kb * 102) {
      state.PauseTiming();
      server::sessions::SessionStore::writeAtomic(path, seed);
      appended = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(store->append("bench", turn->items(), answer));
    ++appended;
  });
}
BENCHMARK(BM_SessionAppend)->Arg(1)->Arg(8)->Arg(24)->UseRealTime();

std::unique_ptr<server::memories::MemoryStore> fullScope(const testsupport::TmpDir& dir) {
  auto store = server::memories::MemoryStore::init(dir.file("m"), "embed", 4);
  server::memories::MemoryStore::Doc doc;
  for (std::uint64_t i = 0; i < server::memories::kMaxItems; ++i) {
    std::vector<float> v(256);
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>((i * 31 + k * 7) % 97) / 97.0f - 0.5f;
    doc.items.push_back({i + 1, "semantic", "memory number " + std::to_string(i), static_cast<std::int64_t>(i),
                         server::memories::normTruncate(v)});
  }
  doc.seq = server::memories::kMaxItems;
  std::pmr::monotonic_buffer_resource arena;
  store->writeDoc(arena, "u", doc);
  return store;
}

// Adding to a full scope (each add evicts one item); the embedding is a fixed vector.
void BM_MemoryAddFullScope(benchmark::State& state) {
  testsupport::TmpDir dir;
  auto store = fullScope(dir);
  std::vector<float> vec(1024, 0.01f);
  auto embed = [&](std::string_view) -> std::optional<std::vector<float>> { return vec; };
  std::size_t n = 0;
  timed(state, [&] { benchmark::DoNotOptimize(store->addWith(embed, "u", "new memory " + std::to_string(n++), "manual")); });
}
BENCHMARK(BM_MemoryAddFullScope)->UseRealTime();

// Reading a full scope as the GET route does.
void BM_MemoryLoadFullScope(benchmark::State& state) {
  testsupport::TmpDir dir;
  auto store = fullScope(dir);
  timed(state, [&] {
    std::pmr::monotonic_buffer_resource arena;
    std::lock_guard lock(store->mu);
    benchmark::DoNotOptimize(store->loadDoc(arena, "u").items.size());
  });
}
BENCHMARK(BM_MemoryLoadFullScope)->UseRealTime();

// Recall on a full scope with a fixed query vector (the embedding itself not counted).
void BM_MemoryRecallFullScope(benchmark::State& state) {
  testsupport::TmpDir dir;
  auto store = fullScope(dir);
  std::vector<float> vec(1024, 0.01f);
  auto embed = [&](std::string_view) -> std::optional<std::vector<float>> { return vec; };
  timed(state, [&] { benchmark::DoNotOptimize(store->recallWith(embed, {}, "u", "which memory number 17 was it")); });
}
BENCHMARK(BM_MemoryRecallFullScope)->UseRealTime();

// The generator's tiny model ("tiny", Q8_0) behind a real engine, and a full scope whose
// 512 vectors the same model embedded, as they would be after 512 adds.
struct TinyScope {
  testsupport::TmpDir dir;
  std::unique_ptr<runtime::RealEngine> real;
  std::optional<runtime::Engine> engine;
  std::unique_ptr<server::memories::MemoryStore> store;

  TinyScope() {
    if (!testsupport::generateModel(testsupport::ModelRecipe::tiny("qwen35")).write(dir.file("tiny.gguf"))) {
      std::fprintf(stderr, "cannot write the tiny model\n");
      std::exit(1);
    }
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    cfg.default_model = "tiny";
    cfg.max_inflight = 1;
    cfg.queue_timeout_ms = 600000;
    real = std::make_unique<runtime::RealEngine>(cfg);
    engine.emplace(real.get());
    store = server::memories::MemoryStore::init(dir.file("m"), "tiny", 4);
    const auto embed = store->engineEmbedder(*engine);
    server::memories::MemoryStore::Doc doc;
    for (std::uint64_t i = 0; i < server::memories::kMaxItems; ++i) {
      std::string text = "memory number " + std::to_string(i) + ": the user keeps project " +
                         std::to_string(i % 37) + " on day " + std::to_string(i % 11);
      auto v = embed(text);
      if (!v) {
        std::fprintf(stderr, "the tiny model cannot embed\n");
        std::exit(1);
      }
      doc.items.push_back({i + 1, "semantic", std::move(text), static_cast<std::int64_t>(i),
                           server::memories::normTruncate(*v)});
    }
    doc.seq = server::memories::kMaxItems;
    std::pmr::monotonic_buffer_resource arena;
    store->writeDoc(arena, "u", doc);
  }
};

TinyScope& tinyScope() {
  static TinyScope s;
  return s;
}

const std::string kRecallQuery = "which memory number 17 was it, the one about project 17";

// Recall on a full scope, the query embedded by the tiny model on each call.
void BM_MemoryRecallFullScopeTinyModel(benchmark::State& state) {
  TinyScope& s = tinyScope();
  timed(state, [&] {
    auto got = s.store->recall(*s.engine, "u", kRecallQuery);
    if (!got || got->size() != 4) state.SkipWithError("recall found nothing");
    benchmark::DoNotOptimize(got);
  });
}
BENCHMARK(BM_MemoryRecallFullScopeTinyModel)->UseRealTime();

// The query's embedding alone, the part of the recall above that the model does.
void BM_TinyModelEmbedQuery(benchmark::State& state) {
  TinyScope& s = tinyScope();
  const auto embed = s.store->engineEmbedder(*s.engine);
  timed(state, [&] { benchmark::DoNotOptimize(embed(kRecallQuery)); });
}
BENCHMARK(BM_TinyModelEmbedQuery)->UseRealTime();

}  // namespace

// The tiny model's kernel teams run as in the server, where start-up sets KMP_BLOCKTIME=0
// (threads sleep at once between calls) unless the user chose a value.
int main(int argc, char** argv) {
  ::setenv("KMP_BLOCKTIME", "0", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
