// The Nemotron-H generation loop with image embeddings: each image marker id expands to
// 256 rows of 5120 values spliced into the residual stream.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory_resource>
#include <string>
#include <vector>

#include "engine/nemotron/engine.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "runtime/runtime.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"
#include "runtime/nemotron_fixture.h"

namespace {

using namespace nmtfix;

// The image path on a model of width 5120: each marker id becomes the 256 rows, the
// cache is neither read nor written, a prompt ending with the marker samples from the
// last row's logits, and every marker takes 256 positions of the context.
TEST(NemotronLoop, ImageSplice) {
  NemotronRecipe r = NemotronRecipe::tiny("nemotron_h");
  r.dim = 5120;
  r.pattern = "MA";
  r.d_inner = 256;
  r.ssm_heads = 4;
  r.n_group = 1;
  r.heads = 2;
  r.kv = 1;
  runtime::RealEngineConfig cfg;
  cfg.max_context = 300;
  Rig rig(testsupport::generateNemotron(r), cfg);
  ASSERT_NE(rig.lm, nullptr);
  std::vector<float> img(256 * 5120);
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = 0.5f * std::sin(0.001f * static_cast<float>(i));
  const std::span<const float> rows(img);

  // What the splice must give: the engine fed the rows directly.
  auto manual = [&](const std::vector<std::uint32_t>& ids) {
    auto e = std::move(*engine::nemotron::Engine::init(*rig.lm->nmt));
    std::vector<float> logits(rig.lm->vocab);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const bool last = i + 1 == ids.size();
      if (ids[i] == kMarker) {
        for (std::size_t k = 0; k < 256; ++k)
          EXPECT_TRUE(e->stepEmbed(kMarker, rows.data() + k * 5120, last && k == 255 ? logits.data() : nullptr));
      } else {
        EXPECT_TRUE(e->stepInner(ids[i], last ? logits.data() : nullptr));
      }
    }
    return static_cast<std::uint32_t>(engine::sampler::argmax(logits));
  };

  ASSERT_TRUE(rig.gen({20}, greedy(1)).r);  // a cached text prompt that prefixes the next
  const std::vector<std::uint32_t> mid = {20, kMarker, 30}, end = {20, kMarker};
  for (const auto& ids : {mid, end}) {
    auto out = rig.gen(ids, greedy(1), rows);
    ASSERT_TRUE(out.r) << out.err;
    EXPECT_EQ(out.r->prompt_tokens, ids.size() + 255);
    ASSERT_EQ(out.r->ids.size(), 1u);
    EXPECT_EQ(out.r->ids[0], manual(ids));
    EXPECT_EQ(rig.slots(), (std::vector<std::vector<std::uint32_t>>{{20}, {}, {}, {}}));  // untouched
  }
  // The marker counts 256 positions in the cap and the budget.
  Sampling forced = greedy(100);
  forced.logit_bias.push_back({100.0, 40});
  auto capped = rig.gen({20, kMarker, 30, 31}, forced, rows);  // 259 positions of 300
  ASSERT_TRUE(capped.r) << capped.err;
  EXPECT_EQ(capped.r->gen_tokens, 41u);
  auto over = rig.gen(cat({20, kMarker}, seq(20, 43)), forced, rows);  // 300 positions
  ASSERT_FALSE(over.r);
  EXPECT_EQ(over.err, "context_length_exceeded: prompt is 300 tokens, which meets or exceeds max-context 300");
  // Image rows shorter than 256 x 5120 are refused; the memory floor still purges.
  auto short_rows = rig.gen(mid, greedy(1), rows.subspan(0, 255 * 5120));
  ASSERT_FALSE(short_rows.r);
  EXPECT_EQ(short_rows.err, "nemotron vision forward failed");
}

TEST(NemotronLoop, ImagesNeedAWidthOf5120) {
  runtime::RealEngineConfig cfg;
  cfg.min_free_mb = 100;
  Rig rig(cfg);  // width 256
  rig.eng->hooks.available_mem_mb = [] { return std::optional<std::size_t>(1000); };
  ASSERT_TRUE(rig.gen({20}, greedy(1)).r);
  std::vector<float> img(256 * 5120, 0.1f);
  auto out = rig.gen({20, kMarker}, greedy(1), std::span<const float>(img));
  ASSERT_FALSE(out.r);
  EXPECT_EQ(out.r.error(), Err::Failed);
  EXPECT_EQ(out.err, "nemotron vision forward failed");
  // The purge applies to image requests as well.
  Rig wide = [] {
    NemotronRecipe r = NemotronRecipe::tiny("nemotron_h");
    r.dim = 5120;
    r.pattern = "A";
    runtime::RealEngineConfig c;
    c.min_free_mb = 100;
    return Rig(testsupport::generateNemotron(r), c);
  }();
  ASSERT_TRUE(wide.gen({20}, greedy(1)).r);
  wide.eng->hooks.available_mem_mb = [] { return std::optional<std::size_t>(10); };
  ASSERT_TRUE(wide.gen({20, kMarker}, greedy(1), std::span<const float>(img)).r);
  EXPECT_EQ(wide.slots(), (std::vector<std::vector<std::uint32_t>>{{}, {}, {}, {}}));
}

}  // namespace
