// ctest-labels: tsan
// Concurrent requests on one Nemotron-H model: each runs its own engine, the prompt-state
// cache is shared under its mutex, and every answer equals the same request run alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "runtime/runtime.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace {

TEST(NemotronConcurrency, RequestsShareTheCacheSafely) {
  testsupport::TmpDir dir;
  auto r = testsupport::NemotronRecipe::tiny("nemotron_h_moe");
  ASSERT_TRUE(testsupport::generateNemotron(r).write(dir.file("nemo.gguf")));
  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir.path();
  runtime::RealEngine eng(cfg);
  runtime::ErrMsg e;
  auto got = eng.getOrLoad("nemo", e);
  ASSERT_TRUE(got) << e.msg;
  runtime::LoadedModel& lm = **got;

  // Prompts that extend one another, so requests take and store cached states.
  std::vector<std::vector<std::uint32_t>> prompts;
  std::vector<std::uint32_t> p = {20, 23, 26};
  for (int i = 0; i < 6; ++i) {
    prompts.push_back(p);
    p.push_back(static_cast<std::uint32_t>(30 + i));
  }
  engine::sampler::Sampling sp;
  sp.max_tokens = 3;
  auto runOne = [&](const std::vector<std::uint32_t>& ids) {
    runtime::ErrMsg le;
    auto out = eng.nemotronGenerateIds(lm, ids, sp, {}, le);
    return out ? out->ids : std::vector<std::uint32_t>{};
  };
  std::vector<std::vector<std::uint32_t>> alone;
  for (const auto& ids : prompts) alone.push_back(runOne(ids));

  std::vector<std::vector<std::uint32_t>> together(prompts.size() * 2);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < together.size(); ++t)
    threads.emplace_back([&, t] { together[t] = runOne(prompts[t % prompts.size()]); });
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < together.size(); ++t) EXPECT_EQ(together[t], alone[t % prompts.size()]) << t;
  EXPECT_GT(lm.nmtCacheBytes(), 0u);
  lm.release();
}

}  // namespace
