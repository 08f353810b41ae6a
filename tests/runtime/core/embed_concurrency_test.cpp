// ctest-labels: tsan
// Embeddings, rerank, scoring (through the shared prefix cache) and a generation on one
// loaded model at the same time give what each gives alone.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/embed_fixture.h"

namespace {

using runtime::EmbedInput;
using runtime::ErrMsg;

// Takes each answer alone first, then runs five threads at once on the one model: two embeddings,
// a rerank, two rounds of scoring and a generation.
TEST(EmbedConcurrency, SharedModelGivesTheSerialAnswers) {
  runtime::RealEngineConfig cfg;
  cfg.prefix_cache = true;
  auto small = embfix::recipe();
  small.layers = 2;
  // One letter per layer, so the pattern and the layer count change together.
  small.pattern = "LA";
  small.ffn = 256;
  embfix::Rig rig(cfg, small);
  rig.lm();
  runtime::Engine front(rig.eng.get());
  const std::vector<EmbedInput> inputs = {{"hello world", std::nullopt}};
  const std::vector<EmbedInput> docs = {{"the answer", std::nullopt}};
  const std::uint64_t labels[] = {5, 9};
  const std::string_view query = "the question is the answer to the model";

  // Each call has its own error and token counter, so the threads share only the engine and
  // read-only inputs.
  auto embed = [&] {
    ErrMsg e;
    std::size_t n = 0;
    return front.embedInputs("tiny", inputs, "", n, e).value();
  };
  auto rerank = [&] {
    ErrMsg e;
    std::size_t n = 0;
    return front.rerankInputs("tiny", EmbedInput{"q", std::nullopt}, docs, "", n, e).value();
  };
  auto score = [&] {
    ErrMsg e;
    std::size_t n = 0;
    return front.scoreLabelIds("tiny", query, labels, true, n, e).value();
  };
  const auto want_e = embed();
  const auto want_r = rerank();
  const auto want_s = score();

  std::vector<std::thread> threads;
  // Threads count mismatches here without a lock; the total is checked once all have joined.
  std::atomic<int> bad{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      if (embed() != want_e) ++bad;
    });
  }
  threads.emplace_back([&] {
    if (rerank() != want_r) ++bad;
  });
  // Scores are compared within 1e-4, whereas embeddings and rerank scores must match exactly.
  threads.emplace_back([&] {
    for (int i = 0; i < 2; ++i) {
      auto s = score();
      for (std::size_t k = 0; k < s.size(); ++k)
        if (std::abs(s[k] - want_s[k]) > 1e-4) ++bad;
    }
  });
  // A monotonic_buffer_resource is not thread-safe, so this thread has its own. Only success is
  // checked, not the generated text.
  threads.emplace_back([&] {
    std::pmr::monotonic_buffer_resource arena;
    runtime::GenRequest req;
    req.model = "tiny";
    req.raw = *api::jsonutil::parse(arena, R"({"prompt":"hello world","max_tokens":1})");
    req.max_tokens = 1;
    ErrMsg e;
    if (!rig.eng->run(arena, req, nullptr, e)) ++bad;
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  rig.expectRest("concurrent");
}

}  // namespace
