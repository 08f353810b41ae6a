// ctest-labels: tsan
// Concurrent Gemma4 requests on one shared model: every request's forward pass (with
// int8 packs, over the pools) gives the same bits as a request run alone, and packing
// on the pools is race-free.
#include <gtest/gtest.h>

#include <thread>

#include "engine/gemma4/fwd.h"
#include "support/gemma4_gen.h"
#include "support/tmpdir.h"

namespace {

using testsupport::Gemma4Recipe;

TEST(Gemma4Threads, ConcurrentRequestsGiveTheSameBits) {
  testsupport::TmpDir dir;
  auto r = Gemma4Recipe::tiny();
  r.layers = 3;
  r.pattern = "SSG";
  r.window = 4;
  r.ple_dim = 64;
  const std::string path = dir.file("m.gguf");
  ASSERT_TRUE(testsupport::generateGemma4(r).write(path).has_value());
  auto lm = testsupport::openGemma4(path);
  ASSERT_TRUE(lm.has_value());
  ASSERT_TRUE(lm->model->buildPacks().has_value());
  ASSERT_NE(lm->model->packs, nullptr);
  const std::vector<std::uint32_t> ids{2, 105, 300, 301, 7, 350};
  const auto first = testsupport::runGemma4(*lm->model, ids);
  EXPECT_EQ(testsupport::runGemma4(*lm->model, ids), first);
  std::vector<std::vector<std::vector<float>>> got(3);
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < got.size(); ++i)
    ts.emplace_back([&, i] { got[i] = testsupport::runGemma4(*lm->model, ids); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, first);
}

}  // namespace
