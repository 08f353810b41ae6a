// ctest-labels: asan
// Spark teardown: close releases the prefix cache and every pack (and the file when the
// model owns it); a model loaded and unloaded through the engine runtime leaves nothing
// behind. The AddressSanitizer pass checks that no allocation is left over.
#include <gtest/gtest.h>

#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "engine/spark/engine.h"
#include "engine/spark/fixture.h"
#include "runtime/runtime.h"

namespace {

using namespace sparkfix;

TEST(SparkClose, FreesPacksCacheAndOwnedFile) {
  Rig rig(kquants(), true);
  engine::spark::Model& m = rig.model();
  ASSERT_NE(m.packs, nullptr);
  ASSERT_TRUE(m.packs->lm_il.has_value());
  // Two cached prompts.
  for (std::uint32_t salt : {1u, 2u}) {
    const auto ids = prompt(20, salt);
    Engine e = rig.engine(ids.size());
    ASSERT_TRUE(e.prefill(ids, nullptr));
    m.pfx.store(ids, e);
    e.deinit();
    EXPECT_EQ(e.kv_k.data(), nullptr);
  }
  ASSERT_EQ(m.pfx.len, 2u);
  // The model takes the file over: close releases it as well.
  m.owned = std::move(rig.lm.file);
  m.close();
  EXPECT_EQ(m.packs, nullptr);
  EXPECT_EQ(m.pfx.len, 0u);
  EXPECT_EQ(m.pfx.bytes(), 0u);
  EXPECT_EQ(m.owned, nullptr);
  EXPECT_EQ(m.mf, nullptr);
  m.close();  // a second close is harmless
}

TEST(SparkClose, LoadedAndUnloadedThroughTheEngine) {
  testsupport::TmpDir dir;
  ASSERT_TRUE(generated(SparkRecipe::tiny()).write(dir.file("sp.gguf")));
  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir.path();
  cfg.prefix_cache = true;
  runtime::RealEngine eng(cfg);
  runtime::ErrMsg e;
  auto got = eng.getOrLoad("sp", e);
  ASSERT_TRUE(got) << e.msg;
  engine::sampler::Sampling sp;
  sp.max_tokens = 2;
  auto out = eng.sparkGenerateIds(**got, prompt(20), sp, {}, e);
  ASSERT_TRUE(out) << e.msg;
  EXPECT_EQ((*got)->spk->pfx.len, 1u);
  (*got)->release();
  EXPECT_TRUE(eng.unloadModel("sp"));
}

}  // namespace
