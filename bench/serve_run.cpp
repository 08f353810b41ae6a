/*
 * Measures a served model end to end by driving the runtime's own generation loops, without HTTP.
 * The model is opened once and every run shares that engine; between runs only environment
 * switches change, to turn batching or speculation on and off. Each request records the time of
 * each token, and throughput and gaps between tokens are worked out from those times once the
 * request has ended. With a draft model, one request is run without and then with speculation;
 * otherwise groups of simultaneous requests are run with and without batching. Every run prints a
 * JSON line.
 */
#include "serve_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/gemma4/batch.h"
#include "engine/gemma4/fwd.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "engine/spark/spark_batch.h"
#include "env.h"
#include "par.h"
#include "runtime/runtime.h"

namespace orvbench {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Token times of one request.
struct Times {
  // Each request has a Times of its own, passed as the sink's context, so concurrent requests
  // record without a lock.
  std::vector<SteadyClock::time_point> at;
  static bool emit(void* c, std::uint32_t) {
    static_cast<Times*>(c)->at.push_back(SteadyClock::now());
    return true;
  }
};

// Changing the environment alone is not enough, because values already read are remembered; the
// reset makes the next read see the new one. Call it only between runs, when no request thread is
// active, since setenv is not thread-safe.
void setSwitch(const char* name, const char* v) {
  setenv(name, v, 1);
  env::resetForTests();
}

// `lm` points at a model obtained from `eng` and does not own it, so it must not be used once the
// engine is gone.
struct Engine {
  std::unique_ptr<runtime::RealEngine> eng;
  runtime::LoadedModel* lm = nullptr;
  std::string id;
};

// The registry finds models by directory and id, so the path is split: /m/a.gguf gives the
// directory /m and the id a, and a bare a.gguf gives the directory ".". Returns false after
// printing the reason when loading fails.
bool openEngine(const std::string& path, const std::string& draft, Engine& out) {
  const std::filesystem::path p(path);
  runtime::RealEngineConfig cfg;
  cfg.models_dir = p.parent_path().empty() ? "." : p.parent_path().string();
  out.id = p.stem().string();
  cfg.default_model = out.id;
  // Generous limits, so that the measured requests are not cut short: 64 at once, ten minutes of
  // queueing and 1048576 tokens.
  cfg.max_inflight = 64;
  cfg.queue_timeout_ms = 600000;
  cfg.max_tokens_cap = 1 << 20;
  // Only the draft's file stem is passed on and its directory is dropped; the one models directory
  // set here is that of the main model.
  if (!draft.empty()) cfg.draft_model_id = std::filesystem::path(draft).stem().string();
  out.eng = std::make_unique<runtime::RealEngine>(cfg);
  runtime::ErrMsg e;
  auto got = out.eng->getOrLoad(out.id, e);
  if (!got) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), e.msg.c_str());
    return false;
  }
  out.lm = *got;
  out.lm->release();
  return true;
}

// Ids stay within 16..vocab-1, so vocab must be above 16. The salt shifts the whole sequence: salt
// 0 starts 16, 53 and salt 1 starts 117, 154. Concurrent requests thus differ from their first
// token and have no common prefix to reuse.
std::vector<std::uint32_t> promptIds(std::size_t n, std::size_t salt, std::size_t vocab) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<std::uint32_t>(16 + (i * 37 + salt * 101) % (vocab - 16)));
  return ids;
}

// One generation on the runtime's loop of the model's family.
Result<engine::runner::GenOutput> generate(Engine& g, const std::vector<std::uint32_t>& ids, std::size_t m_gen,
                                           Times& t) {
  engine::sampler::Sampling sp;
  sp.max_tokens = m_gen;
  runtime::ErrMsg e;
  const engine::runner::TokenSink sink{&t, &Times::emit, nullptr};
  // A set g4 pointer selects the Gemma4 loop; anything else goes to the spark loop, which is why
  // runServe first refuses models of neither family.
  return g.lm->g4 ? g.eng->gemma4GenerateIds(*g.lm, ids, sp, sink, e) : g.eng->sparkGenerateIds(*g.lm, ids, sp, sink, e);
}

std::size_t vocabOf(const Engine& g) { return g.lm->g4 ? g.lm->g4->vocab : 131072; }

// Runs c requests, one thread each, and prints their combined figures. `batching` only labels the
// output; the caller must have set the switches already.
void concurrentRun(Engine& g, const ServeOpts& o, std::size_t c, bool batching) {
  std::vector<Times> times(c);
  std::vector<std::thread> th;
  std::vector<std::size_t> made(c, 0);
  // The counters are read before and after the run and only the differences are printed, which
  // leaves out the work of earlier runs.
  const auto st0 = g.lm->g4 ? engine::gemma4_batch::Ticket::stats(*g.lm->g4)
                            : engine::spark_batch::Ticket::stats(*g.lm->spk);
  const auto t0 = SteadyClock::now();
  for (std::size_t i = 0; i < c; ++i) {
    // `i` is captured by value because the loop changes it while threads are starting. `times` has
    // its full size beforehand, so each thread's reference to its element stays valid.
    th.emplace_back([&, i] {
      auto out = generate(g, promptIds(o.n, i, vocabOf(g)), o.m_gen, times[i]);
      if (out) made[i] = out->gen_tokens;
    });
  }
  for (auto& t : th) t.join();
  const auto t1 = SteadyClock::now();
  const auto st1 = g.lm->g4 ? engine::gemma4_batch::Ticket::stats(*g.lm->g4)
                            : engine::spark_batch::Ticket::stats(*g.lm->spk);
  // Decode: from the first request's first token to the last token of any request.
  SteadyClock::time_point first = t1, last = t0;
  std::size_t decoded = 0;
  std::vector<double> gaps;
  for (const Times& t : times) {
    // A request that produced no token adds nothing, and front() and back() would be undefined on
    // its empty list.
    if (t.at.empty()) continue;
    first = std::min(first, t.at.front());
    last = std::max(last, t.at.back());
    // The first token marks the end of the prompt and is not counted as decoded: 4 requests of 64
    // tokens give 252.
    decoded += t.at.size() - 1;
    for (std::size_t k = 1; k < t.at.size(); ++k) gaps.push_back(secs(t.at[k - 1], t.at[k]) * 1e3);
  }
  std::sort(gaps.begin(), gaps.end());
  double mean = 0;
  for (double x : gaps) mean += x;
  mean = gaps.empty() ? 0 : mean / static_cast<double>(gaps.size());
  // If no request made a token, `first` is still t1 and `last` still t0, so the span is not
  // positive and the rate is printed as 0.
  const double span = secs(first, last);
  std::printf(
      "{\"model\":%s,\"requests\":%zu,\"batching\":%s,\"prompt_tokens\":%zu,\"gen_tokens\":%zu,\"threads\":%zu,"
      "\"wall_s\":%.3f,\"decode_tps\":%.2f,\"itl_ms_median\":%.2f,\"itl_ms_mean\":%.2f,\"batched_ticks\":%llu,"
      "\"batched_reqs\":%llu,\"solo_steps\":%llu}\n",
      jsonStr(o.path).c_str(), c, batching ? "true" : "false", o.n, o.m_gen, par::num_threads(), secs(t0, t1),
      span > 0 ? static_cast<double>(decoded) / span : 0.0, gaps.empty() ? 0.0 : gaps[gaps.size() / 2], mean,
      static_cast<unsigned long long>(st1.batched_ticks - st0.batched_ticks),
      static_cast<unsigned long long>(st1.batched_reqs - st0.batched_reqs),
      static_cast<unsigned long long>(st1.solo_steps - st0.solo_steps));
  std::fflush(stdout);
}

// Uses the same prompt for both settings, so their rates can be compared. Returns 0, printing
// nothing, when generation fails or gives fewer than two tokens, as a rate needs at least one gap.
double specRun(Engine& g, const ServeOpts& o, bool on) {
  setSwitch("ORV_G4_SPEC", on ? "1" : "0");
  Times t;
  const auto t0 = SteadyClock::now();
  auto out = generate(g, promptIds(o.n, 0, vocabOf(g)), o.m_gen, t);
  const auto t1 = SteadyClock::now();
  if (!out || t.at.size() < 2) return 0;
  // Counts gaps, not tokens, and leaves out the time to the first token: 65 tokens with 2 s
  // between the first and the last give 32 per second.
  const double tps = static_cast<double>(t.at.size() - 1) / secs(t.at.front(), t.at.back());
  std::printf("{\"model\":%s,\"draft\":%s,\"speculation\":%s,\"prompt_tokens\":%zu,\"gen_tokens\":%zu,"
              "\"wall_s\":%.3f,\"decode_tps\":%.2f}\n",
              jsonStr(o.path).c_str(), jsonStr(o.draft).c_str(), on ? "true" : "false", o.n, out->gen_tokens,
              secs(t0, t1), tps);
  // Flushed so that each result appears as soon as its run ends, even when the output goes to a
  // pipe.
  std::fflush(stdout);
  return tps;
}

}  // namespace

// A draft takes precedence: when one is given, the list of concurrent counts is not looked at.
// Returns 1 when the model cannot be opened or does not suit the mode. A failed generation does
// not change the result code.
int runServe(const ServeOpts& o) {
  Engine g;
  if (!openEngine(o.path, o.draft, g)) return 1;
  if (!g.lm->g4 && !g.lm->spk) {
    std::fprintf(stderr, "--concurrent and --draft take Gemma4 or spark files\n");
    return 1;
  }
  if (!o.draft.empty()) {
    if (!g.lm->g4) {
      std::fprintf(stderr, "--draft takes a Gemma4 model\n");
      return 1;
    }
    // The run without speculation comes first. If it gave no rate, the speedup is printed as 0 to
    // avoid a division by zero.
    const double off = specRun(g, o, false), on = specRun(g, o, true);
    std::printf("{\"speculation_speedup\":%.3f}\n", off > 0 ? on / off : 0.0);
    return 0;
  }
  for (std::size_t c : o.concurrent) {
    for (bool batching : {true, false}) {
      // The switches are read once per process; a fresh read for each run.
      setSwitch("ORV_G4_BATCH_DECODE", batching ? "1" : "0");
      // Both families' switches are set each time, so the loop need not know which kind of model
      // is loaded.
      setSwitch("ORV_SPARK_BATCH_DECODE", batching ? "1" : "0");
      concurrentRun(g, o, c, batching);
    }
  }
  return 0;
}

}  // namespace orvbench
