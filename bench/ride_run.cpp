/*
 * Times batched decode steps of a hybrid model with and without a prompt chunk riding along, and
 * prints the medians as one JSON line. Each decoding sequence gets a state of its own, prefilled
 * with the same prompt, and the chunk writes to a further state that no sequence shares. States,
 * scratch buffers and pointer arrays are all made before the first timed step, so allocation for
 * them stays out of the figures. Plain and riding steps then take turns in one loop over the same
 * sequences.
 */
#include "ride_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/runner/batch.h"
#include "err.h"
#include "par.h"

namespace orvbench {

// Returns 2 when the prompt is too short or the model cannot carry the chunk, 1 when an allocation
// fails, and 0 after printing.
int runRide(const engine::runner::HybridModel& m, std::span<const std::uint32_t> ids, std::size_t entries,
            std::size_t positions, engine::kv_cache::Kind kind) {
  using engine::runner::HybridModel;
  using engine::runner::HybridState;
  constexpr std::size_t kPrompt = 50, kSpan = 200, kTicks = 200;
  if (ids.size() < kPrompt || !m.canRide(positions)) {
    std::fprintf(stderr, "--ride needs a prompt of %zu ids and a chunk the model can carry\n", kPrompt);
    return 2;
  }
  auto guard = par::ActiveGuard::enter();
  std::vector<HybridState> states;
  for (std::size_t i = 0; i < entries; ++i) {
    // Decoding stays in positions 50..249, so 251 rows are enough however many ticks run.
    auto st = m.state(kPrompt + kSpan + 1, kind);
    if (!st) {
      std::fprintf(stderr, "cannot allocate the state: %s\n", std::string(errName(st.error())).c_str());
      return 1;
    }
    m.prefillHybridBatch(ids, 0, kPrompt, *st, nullptr);
    states.push_back(std::move(*st));
  }
  // The chunk's positions cycle over [kPrompt, 2 kPrompt + positions) of a state of its own.
  auto rst = m.state(2 * kPrompt + 2 * positions, kind);
  if (!rst) {
    std::fprintf(stderr, "cannot allocate the state: %s\n", std::string(errName(rst.error())).c_str());
    return 1;
  }
  const auto rids = syntheticIds(2 * kPrompt + 2 * positions, m.vocab);
  m.prefillHybridBatch(rids, 0, kPrompt, *rst, nullptr);
  std::vector<std::vector<float>> xs_v(entries, std::vector<float>(m.dim)), lg_v(entries, std::vector<float>(m.vocab));
  std::vector<float*> xs, lgs;
  std::vector<HybridState*> sts;
  std::vector<std::size_t> poss(entries, kPrompt);
  // Pointers into the states are taken only now that the vector is complete; taken during the
  // earlier push_back calls, they could dangle after a reallocation.
  for (std::size_t i = 0; i < entries; ++i) {
    xs.push_back(xs_v[i].data());
    lgs.push_back(lg_v[i].data());
    sts.push_back(&states[i]);
  }
  engine::runner::BatchScratch s;
  if (!s.reserveRide(m, entries, positions)) {
    std::fprintf(stderr, "cannot allocate the step's buffers\n");
    return 1;
  }
  std::vector<double> plain, ride;
  for (std::size_t r = 0; r < kTicks; ++r) {
    // Each entry takes a different prompt id, shifted by one per tick: entry 2 at tick 3 gets
    // ids[5]. This is done before the clock starts.
    for (std::size_t i = 0; i < entries; ++i) m.embedRow(ids[(r + i) % ids.size()], xs[i]);
    HybridModel::Rows x;
    HybridModel::StepRider rd;
    rd.ids = rids;
    // Only odd ticks ride, so r / 2 moves the chunk by one position per ride: it starts at 50 for
    // r = 1, 51 for r = 3, 99 for r = 99, and at 50 again for r = 101. The furthest end is 99 +
    // positions, inside both rids and the state.
    rd.from = kPrompt + (r / 2) % kPrompt;
    rd.to = rd.from + positions;
    rd.st = &*rst;
    rd.x = &x;
    rd.l0 = 0;
    rd.l1 = m.layers;
    // Alternating the two kinds, 100 ticks each, spreads slow changes in machine speed over both
    // medians.
    const bool with = r % 2 == 1;
    const auto t0 = Clock::now();
    m.forwardHybridBatch(s, xs, poss, sts, lgs, with ? &rd : nullptr);
    (with ? ride : plain).push_back(secs(t0, Clock::now()) * 1e3);
    // Moves every sequence on by one and wraps 249 back to 50, so later ticks overwrite old rows
    // and the context length stays bounded.
    for (auto& p : poss) p = kPrompt + (p + 1 - kPrompt) % kSpan;
  }
  std::sort(plain.begin(), plain.end());
  std::sort(ride.begin(), ride.end());
  const double a = plain[plain.size() / 2], b = ride[ride.size() / 2];
  std::printf("{\"entries\":%zu,\"ride_positions\":%zu,\"tick_ms\":%.3f,\"ride_tick_ms\":%.3f,\"ride_ms_per_position\":%.3f}\n",
              entries, positions, a, b, (b - a) / static_cast<double>(positions));
  return 0;
}

}  // namespace orvbench
