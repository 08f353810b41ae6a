// Embeddings and scoring on a whole model through the real engine:
//   - one embedding input of 128 prompt ids, the whole prompt as one block against one
//     id at a time (ms per input; the block path's multiply-add rate against this
//     machine's int8 GEMM rate, the one-id path's weight bytes per second against its
//     streaming read bandwidth, both measured in the same run);
//   - a lettered-choice score whose prompt holds a 1,000-token instruction, with the
//     prefix cache (the instruction restored from a snapshot) and without it;
//   - embeddings while max-inflight generations hold every admission slot (embeddings
//     take none), next to the same embeddings on an idle engine.
//
// The model is ORV_BENCH_MODEL (a hybrid GGUF file), else the generator's bench preset
// written once to $TMPDIR/orv_embed_bench/bench.gguf. ORV_BENCH_INFLIGHT sets
// max-inflight (default 2).
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_file.h"
#include "engine/quant.h"
#include "engine/runner/runner.h"
#include "env.h"
#include "gemm_rate.h"
#include "runtime/media/vision.h"
#include "runtime/runtime.h"
#include "stream_read.h"
#include "support/model_gen.h"

namespace {

namespace fs = std::filesystem;
using orvbench::BM_StreamRead;

double g_gemm_gops = 0.0;

std::string modelPath() {
  return orvbench::benchFile("ORV_BENCH_MODEL", "orv_embed_bench", "bench.gguf", [](const std::string& path) {
    auto r = testsupport::ModelRecipe::bench("qwen35");
    r.extra_words = {"yes", "no"};
    return testsupport::generateModel(r).write(path).has_value();
  });
}

std::size_t inflight() {
  const char* v = std::getenv("ORV_BENCH_INFLIGHT");
  const long n = v ? std::atol(v) : 2;
  return n > 0 ? static_cast<std::size_t>(n) : 2;
}

// One engine over the model's directory (the model is the file's stem).
struct Bench {
  std::string id;
  std::unique_ptr<runtime::RealEngine> eng;
  runtime::LoadedModel* lm = nullptr;

  explicit Bench(bool prefix_cache) {
    const fs::path p = modelPath();
    runtime::RealEngineConfig cfg;
    cfg.models_dir = p.parent_path().string();
    cfg.default_model = id = p.stem().string();
    cfg.max_inflight = inflight();
    cfg.queue_timeout_ms = 600000;
    cfg.max_tokens_cap = 4096;
    cfg.prefix_cache = prefix_cache;
    eng = std::make_unique<runtime::RealEngine>(cfg);
    runtime::ErrMsg e;
    auto got = eng->getOrLoad(id, e);
    if (!got) {
      std::fprintf(stderr, "load %s: %s\n", p.c_str(), e.msg.c_str());
      std::exit(1);
    }
    lm = *got;
    lm->release();
  }

  // A text of plain words that makes the embedding prompt exactly n ids long.
  std::string embedText(std::size_t n) {
    std::string t;
    std::mt19937 rng(5);
    const char* words[] = {" the", " model", " answer", " question", " world", " token", " hello", " and"};
    for (;;) {
      runtime::ErrMsg e;
      std::optional<runtime::MmSegment> seg;
      std::pmr::monotonic_buffer_resource arena;
      auto ids = eng->embedPromptIds(arena, *lm, runtime::EmbedInput{t, std::nullopt}, "", seg, e);
      if (!ids || ids->size() >= n) return t;
      t += words[rng() % 8];
    }
  }

  // Multiply-adds of the layers per prompt id (every tensor but the embedding and the
  // output head, which an embedding never reaches), and the bytes of those weights.
  std::pair<double, double> layerWork() const {
    double params = 0, bytes = 0;
    for (const auto& [name, t] : lm->mf->gguf().tensors()) {
      if (name == "token_embd.weight" || name == "output.weight") continue;
      const std::size_t cols = t.dims.empty() ? 1 : t.dims[0];
      params += double(cols) * double(t.rows());
      bytes += double(engine::quant::rowBytes(t.ty, cols)) * double(t.rows());
    }
    return {params, bytes};
  }
};

Bench& plain() {
  static Bench b(false);
  return b;
}
Bench& cached() {
  static Bench b(true);
  return b;
}

void setSeq(bool on) {
  if (on)
    ::setenv("ORV_EMBED_SEQ", "1", 1);
  else
    ::unsetenv("ORV_EMBED_SEQ");
  env::resetForTests();
}

// This machine's int8 GEMM rate at the model's width for a 128-row block.
void BM_GemmRate(benchmark::State& state) { g_gemm_gops = orvbench::gemmRate(state, 128, 3584, 1024); }

void embedOnce(Bench& b, const std::string& text, std::size_t& tokens) {
  runtime::ErrMsg e;
  const runtime::EmbedInput in{text, std::nullopt};
  auto v = b.eng->embedInputs(*std::pmr::new_delete_resource(), b.id, std::span<const runtime::EmbedInput>(&in, 1), "",
                              tokens, e);
  if (!v) {
    std::fprintf(stderr, "embed: %s\n", e.msg.c_str());
    std::exit(1);
  }
  benchmark::DoNotOptimize(v->data());
}

// state.range(0): 0 the block path, 1 one id at a time.
void BM_Embed128(benchmark::State& state) {
  Bench& b = plain();
  const bool seq = state.range(0) != 0;
  setSeq(seq);
  const std::string text = b.embedText(128);
  std::size_t tokens = 0;
  embedOnce(b, text, tokens);  // warm
  tokens = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) embedOnce(b, text, tokens);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  setSeq(false);
  const double n = double(state.iterations());
  const auto [params, bytes] = b.layerWork();
  state.counters["ids"] = double(tokens) / n;
  state.counters["ms/input"] = secs / n * 1e3;
  if (seq) {
    // Each id reads every layer weight once.
    const double gbs = bytes * double(tokens) / secs / 1e9;
    state.counters["weightGB/s"] = gbs;
    if (orvbench::stream_gbs() > 0) state.counters["of_stream"] = gbs / orvbench::stream_gbs();
  } else {
    const double gops = 2.0 * params * double(tokens) / secs / 1e9;
    state.counters["GOPS"] = gops;
    if (g_gemm_gops > 0) state.counters["of_gemm"] = gops / g_gemm_gops;
  }
  state.SetLabel(seq ? "one id at a time" : "one block");
}

// A lettered choice after a 1,000-token instruction; state.range(0): 1 with the prefix
// cache (the instruction comes back from a snapshot), 0 without.
void BM_ScoreSharedPrefix(benchmark::State& state) {
  const bool with_cache = state.range(0) != 0;
  Bench& b = with_cache ? cached() : plain();
  std::string instruction;
  {
    std::mt19937 rng(3);
    const char* words[] = {" the", " model", " answer", " question", " world", " token", " hello", " and"};
    while (true) {
      auto ids = b.lm->tok->encode(instruction);
      if (ids && ids->size() >= 1000) break;
      for (int i = 0; i < 50; ++i) instruction += words[rng() % 8];
    }
  }
  const std::string_view choices[] = {"yes", "no", "maybe"};
  std::size_t k = 0, tokens = 0;
  auto score = [&] {
    runtime::ErrMsg e;
    const std::string query = "case number " + std::to_string(k++) + ": is it so?";
    auto p = b.eng->scoreChoices(*std::pmr::new_delete_resource(), b.id, query, choices, instruction, tokens, e);
    if (!p) {
      std::fprintf(stderr, "score: %s\n", e.msg.c_str());
      std::exit(1);
    }
    benchmark::DoNotOptimize(p->data());
  };
  // Two different queries first: the second leaves the shared head in the cache.
  score();
  score();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) score();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["ids"] = double(tokens);
  state.counters["ms/request"] = secs / double(state.iterations()) * 1e3;
  state.SetLabel(with_cache ? "prefix cache on" : "prefix cache off");
}

// Embeddings while generations hold every admission slot (state.range(0) = 1), or on an
// idle engine (0).
void BM_EmbedWhileGenerating(benchmark::State& state) {
  Bench& b = plain();
  const bool busy = state.range(0) != 0;
  const std::string text = b.embedText(128);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> generated{0};
  std::vector<std::thread> gens;
  if (busy) {
    for (std::size_t i = 0; i < inflight(); ++i) {
      gens.emplace_back([&, i] {
        while (!stop.load()) {
          std::pmr::monotonic_buffer_resource arena;
          runtime::GenRequest req;
          req.model = b.id;
          req.raw = *api::jsonutil::parse(arena, R"({"prompt":"Once upon a time","max_tokens":32,"seed":)" +
                                                     std::to_string(i) + "}");
          req.max_tokens = 32;
          runtime::ErrMsg e;
          if (auto r = b.eng->run(arena, req, nullptr, e)) generated += r->completion_tokens;
        }
      });
    }
    while (b.eng->gateCount() < inflight()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::size_t tokens = 0, full = 0, checks = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (busy) {
      full += b.eng->gateCount() == inflight() ? 1 : 0;
      ++checks;
    }
    embedOnce(b, text, tokens);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  for (auto& t : gens) t.join();
  state.counters["ms/input"] = secs / double(state.iterations()) * 1e3;
  if (busy) {
    state.counters["gen_tok/s"] = double(generated.load()) / secs;
    state.counters["slots_full"] = checks ? double(full) / double(checks) : 0.0;
  }
  state.SetLabel(busy ? "max-inflight generations running" : "idle engine");
}

}  // namespace

BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GemmRate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Embed128)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ScoreSharedPrefix)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EmbedWhileGenerating)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

int main(int argc, char** argv) {
  // The server's OpenMP wait setting: kernel teams sleep at once between calls.
  ::setenv("KMP_BLOCKTIME", "0", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
