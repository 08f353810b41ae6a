// One sampling step over a 151936-entry vocabulary (top_k 0, the default 1024-candidate
// cap), without and with the JSON mask in a few typical guide states.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/guided.h"
#include "engine/sampler.h"

namespace {

// Sizes the logits and the vocabulary alike, so that every logit has a piece of text for the mask
// to judge.
constexpr std::size_t VOCAB = 151936;

std::vector<float> randomLogits() {
  std::mt19937 gen(1);
  std::normal_distribution<float> d(0.0f, 3.0f);
  std::vector<float> v(VOCAB);
  for (float& x : v) x = d(gen);
  return v;
}

// A synthetic vocabulary shaped like a byte-level BPE one: mostly word pieces with and
// without a leading space, plus digits, punctuation runs and JSON-ish pieces.
const std::vector<std::string>& vocab() {
  // Built on the first call and then shared; the fixed seed gives the same pieces on every run.
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    out.reserve(VOCAB);
    const char* fixed[] = {"{", "}", "[", "]", ",", ":", "\"", " ", "\n", "  ", "\":", "\",",
                           "\"}", "\"]", "true", "false", "null", " \"", "{\"", "\\n", "\\\"", "\\u",
                           "e", "E", "+", "-", ".", "0", "1", "12", "2024", "],", "},", "[{", "}]"};
    // These pieces take the lowest ids. The random ones that follow are not checked for
    // duplicates, so a text such as "1" can occur under several ids.
    for (const char* f : fixed) out.emplace_back(f);
    std::mt19937 gen(2);
    const std::string letters = "etaoinshrdlucmfwypvbgkqjxz";
    const std::string punct = ".,;:!?()[]{}\"'-_/\\@#$%&*+=<>|";
    while (out.size() < VOCAB) {
      // Of ten kinds, 0 to 6 are words, 7 digits, 8 punctuation and 9 non-ASCII text, so about 70%
      // of the random pieces are words.
      const unsigned kind = gen() % 10;
      std::string t;
      if (kind < 7) {
        if (gen() % 2) t += ' ';
        const unsigned len = 1 + gen() % 9;
        // The smaller of two draws favours the front of the string, where the frequent letters
        // stand: the first letter has a chance of 51 in 676, the last only 1 in 676.
        for (unsigned i = 0; i < len; ++i) t += letters[std::min<unsigned>(gen() % 26, gen() % 26)];
        // One kind in ten ends in a capital. The cast is needed because toupper takes only
        // unsigned char values or EOF.
        if (kind == 0) t.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(t.back())));
      } else if (kind == 7) {
        const unsigned len = 1 + gen() % 4;
        for (unsigned i = 0; i < len; ++i) t += static_cast<char>('0' + gen() % 10);
      } else if (kind == 8) {
        const unsigned len = 1 + gen() % 3;
        for (unsigned i = 0; i < len; ++i) t += punct[gen() % punct.size()];
      } else {
        // Starts with a two-byte or three-byte UTF-8 sequence, so the mask also meets bytes above
        // 0x7F.
        t = gen() % 2 ? "\xc3\xa9" : "\xe4\xb8\xad";
        t += letters[gen() % 26];
      }
      out.push_back(std::move(t));
    }
    return out;
  }();
  return v;
}

// Built once, since construction goes through the whole vocabulary, and then shared by all the
// benchmarks that need it. The result is dereferenced without a check, so init must succeed for
// this vocabulary.
const engine::guided::JsonMask& jsonMask() {
  static const std::unique_ptr<engine::guided::JsonMask> m = [] {
    auto r = engine::guided::JsonMask::init(std::span<const std::string>(vocab()));
    return std::move(*r);
  }();
  return *m;
}

// Shared body of the BM_Step benchmarks. The sampler is made once and, when it has a guide state,
// that state is fed `prefix` before timing starts, so the loop begins in the middle of a JSON
// text. A null mask measures plain sampling.
void runStep(benchmark::State& state, const engine::guided::JsonMask* mask, const char* prefix) {
  const std::vector<float> logits = randomLogits();
  std::vector<float> work(VOCAB);
  engine::sampler::Sampling p;
  p.temperature = 0.8;
  p.top_p = 0.95;
  p.top_k = 0;
  p.seed = 7;
  p.json_mask = mask;
  auto s = engine::sampler::CpuSampler::init(p, -1, {}, {});
  if (s->json_st) engine::guided::consume(*s->json_st, prefix);
  for (auto _ : state) {
    // Every step starts from the same logits, whatever the step before did to the work buffer. The
    // copy is inside the timed part; BM_CopyLogitsOnly gives its cost for subtraction.
    std::memcpy(work.data(), logits.data(), VOCAB * sizeof(float));
    benchmark::DoNotOptimize(s->next(work));
  }
}

// Baseline for the step and mask benchmarks, which all make this same copy in each iteration.
void BM_CopyLogitsOnly(benchmark::State& state) {
  const std::vector<float> logits = randomLogits();
  std::vector<float> work(VOCAB);
  for (auto _ : state) {
    std::memcpy(work.data(), logits.data(), VOCAB * sizeof(float));
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
}

void BM_Step(benchmark::State& state) { runStep(state, nullptr, ""); }
void BM_StepJsonStart(benchmark::State& state) { runStep(state, &jsonMask(), ""); }
// The prefix stops inside an open string value, where ordinary word pieces can follow.
void BM_StepJsonInString(benchmark::State& state) { runStep(state, &jsonMask(), "{\"name\": \"Al"); }
// The prefix stops right after a digit in an array: the number may go on, or a comma or bracket
// may end it.
void BM_StepJsonInNumber(benchmark::State& state) { runStep(state, &jsonMask(), "{\"a\": [1, 2"); }
// The prefix stops after a complete key, where JSON allows only whitespace or a colon.
void BM_StepJsonAfterKey(benchmark::State& state) { runStep(state, &jsonMask(), "{\"a\""); }

BENCHMARK(BM_CopyLogitsOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Step)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepJsonStart)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepJsonInString)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepJsonInNumber)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepJsonAfterKey)->Unit(benchmark::kMicrosecond);

// The mask alone, by guide state.
void runMask(benchmark::State& state, const char* prefix) {
  const std::vector<float> logits = randomLogits();
  std::vector<float> work(VOCAB);
  engine::guided::St st;
  engine::guided::consume(st, prefix);
  // Fetched before the loop so that building the mask on first use is not timed.
  const auto& mask = jsonMask();
  for (auto _ : state) {
    // The mask writes into `work`, so the buffer is refilled each time; otherwise later passes
    // would work on logits that are already masked.
    std::memcpy(work.data(), logits.data(), VOCAB * sizeof(float));
    mask.mask(st, work);
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
}
void BM_MaskStart(benchmark::State& state) { runMask(state, ""); }
void BM_MaskInString(benchmark::State& state) { runMask(state, "{\"name\": \"Al"); }
void BM_MaskInNumber(benchmark::State& state) { runMask(state, "{\"a\": [1, 2"); }
BENCHMARK(BM_MaskStart)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaskInString)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaskInNumber)->Unit(benchmark::kMicrosecond);

// Times construction and, because m goes out of scope in every pass, destruction too. The
// iteration count is fixed at three so that the library does not repeat this long step more often.
void BM_JsonMaskInit(benchmark::State& state) {
  for (auto _ : state) {
    auto m = engine::guided::JsonMask::init(std::span<const std::string>(vocab()));
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_JsonMaskInit)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
