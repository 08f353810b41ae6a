// Cost of the thread pools: an empty loop on each pool (the fixed price of one
// parallel region) and a small matrix-vector loop with real work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "par.h"

namespace {

// Holds a running generation on another thread while it lives, so that loops of the
// benchmark thread (which holds its own) take the shared pool.
class SecondGeneration {
 public:
  SecondGeneration() {
    t_ = std::thread([this] {
      auto g = par::ActiveGuard::enter();
      entered_.store(true);
      while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!entered_.load()) std::this_thread::yield();
  }
  ~SecondGeneration() {
    stop_.store(true);
    t_.join();
  }

 private:
  std::atomic<bool> entered_{false}, stop_{false};
  std::thread t_;
};

void setCounters(benchmark::State& state, std::size_t workers) {
  state.counters["threads"] = static_cast<double>(par::num_threads());
  state.counters["chunks"] = static_cast<double>(workers);
}

void BM_BroadcastEmptyLoop(benchmark::State& state) {
  auto guard = par::ActiveGuard::enter();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    par::run(n, [](std::size_t s, std::size_t e) { benchmark::DoNotOptimize(s + e); });
  }
  setCounters(state, std::min(n, par::num_threads()));
}
BENCHMARK(BM_BroadcastEmptyLoop)->Arg(64)->Arg(4096);

void BM_SharedEmptyLoop(benchmark::State& state) {
  auto guard = par::ActiveGuard::enter();
  SecondGeneration other;
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    par::run(n, [](std::size_t s, std::size_t e) { benchmark::DoNotOptimize(s + e); });
  }
  setCounters(state, std::min(n, par::num_threads() / 2));
}
BENCHMARK(BM_SharedEmptyLoop)->Arg(64)->Arg(4096);

// One team of 100 steps: empty loops (range(0) 0) or serial steps (1), each a barrier.
// Reports ns per step, the barrier's price in a batched decode tick.
void BM_TeamSteps(benchmark::State& state) {
  auto guard = par::ActiveGuard::enter();
  constexpr int kSteps = 100;
  const bool serial = state.range(0) != 0;
  std::atomic<std::size_t> sink{0};
  for (auto _ : state) {
    par::team([&](par::Team& t) {
      for (int i = 0; i < kSteps; ++i) {
        if (serial)
          t.serial([&] { sink.fetch_add(1, std::memory_order_relaxed); });
        else
          t.loop(t.size(), [&](std::size_t s, std::size_t e) { benchmark::DoNotOptimize(s + e); }, 1);
      }
    });
  }
  state.counters["ns_per_step"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSteps, benchmark::Counter::kIsRate |
                                                                               benchmark::Counter::kInvert);
  setCounters(state, par::num_threads());
}
BENCHMARK(BM_TeamSteps)->Arg(0)->Arg(1)->UseRealTime();

// out = W x for a 1024 x 1024 f32 matrix: range(0) = 0 serial, 1 broadcast, 2 shared.
void BM_MatVec1024(benchmark::State& state) {
  const std::size_t rows = 1024, cols = 1024;
  std::vector<float> w(rows * cols), x(cols), out(rows);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 13) * 0.25f;
  for (std::size_t i = 0; i < cols; ++i) x[i] = static_cast<float>(i % 7) - 3.0f;
  auto row = [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r) {
      float acc = 0;
      const float* wr = w.data() + r * cols;
      for (std::size_t c = 0; c < cols; ++c) acc += wr[c] * x[c];
      out[r] = acc;
    }
  };
  const int mode = static_cast<int>(state.range(0));
  auto guard = par::ActiveGuard::enter();
  std::optional<SecondGeneration> other;
  if (mode == 2) other.emplace();
  for (auto _ : state) {
    if (mode == 0) {
      row(0, rows);
    } else {
      par::run(rows, row);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["threads"] = static_cast<double>(mode == 0 ? 1 : par::num_threads());
}
BENCHMARK(BM_MatVec1024)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
