// Spark loading: the dimension keys and their value types, the refusals of models the
// step's buffers cannot hold or whose weights have other shapes, the rotary tables, and
// the packs (switches, interleaved copies by element type, widths without packs, a
// missing weight and a failed allocation leaving nothing behind).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/gemma4/gemma4_pack.h"
#include "engine/spark/engine.h"
#include "engine/spark/fixture.h"
#include "support/gguf_writer.h"

namespace {

using namespace sparkfix;
using testsupport::GgufValue;

// fromFile on an edited tiny model.
Result<testsupport::SparkLoaded> loadEdited(const std::function<void(GenModel&)>& edit,
                                            const SparkRecipe& r = SparkRecipe::tiny()) {
  GenModel m = generated(r);
  edit(m);
  testsupport::TmpDir dir;
  if (!m.write(dir.file("m.gguf"))) return fail(Err::WriteFailed);
  // The mapping outlives the directory entry.
  return testsupport::openSpark(dir.file("m.gguf"));
}

TEST(SparkLoad, DimensionKeysAndRefusals) {
  const std::string a = "spark2_5.";
  struct Case {
    std::string name;
    std::function<void(GenModel&)> edit;
    std::optional<Err> err;  // none: loads
    std::size_t layers = 4;
  };
  const Case cases[] = {
      {"as generated", [](GenModel&) {}, std::nullopt},
      {"block_count as a boolean", [&](GenModel& m) { m.set(a + "block_count", GgufValue::boolean(true)); },
       std::nullopt, 1},
      {"block_count as i8", [&](GenModel& m) { m.set(a + "block_count", GgufValue::i8(3)); }, std::nullopt, 3},
      {"dim as u64", [&](GenModel& m) { m.set(a + "embedding_length", GgufValue::u64(256)); }, std::nullopt},
      {"heads as i16", [&](GenModel& m) { m.set(a + "attention.head_count", GgufValue::i16(2)); }, std::nullopt},
      {"missing ffn", [&](GenModel& m) { m.erase(a + "feed_forward_length"); }, Err::MissingMetadata},
      {"dim as a float", [&](GenModel& m) { m.set(a + "embedding_length", GgufValue::f32(256)); }, Err::MissingMetadata},
      {"heads as a string", [&](GenModel& m) { m.set(a + "attention.head_count", GgufValue::str("2")); },
       Err::MissingMetadata},
      {"negative kv heads", [&](GenModel& m) { m.set(a + "attention.head_count_kv", GgufValue::i32(-1)); },
       Err::BadDimensions},
      {"17 query heads", [&](GenModel& m) { m.set(a + "attention.head_count", GgufValue::u32(17)); },
       Err::BadDimensions},
      {"no kv heads", [&](GenModel& m) { m.set(a + "attention.head_count_kv", GgufValue::u32(0)); },
       Err::BadDimensions},
      {"kv heads not dividing", [&](GenModel& m) { m.set(a + "attention.head_count_kv", GgufValue::u32(3)); },
       Err::BadDimensions},
      {"ffn over 16384", [&](GenModel& m) { m.set(a + "feed_forward_length", GgufValue::u32(16640)); },
       Err::BadDimensions},
      {"dim over 16384", [&](GenModel& m) { m.set(a + "embedding_length", GgufValue::u32(16640)); },
       Err::BadDimensions},
      {"short embedding",
       [](GenModel& m) {
         auto* t = m.tensor("token_embd.weight");
         t->dims = {256, 1000};
         t->bytes.resize(1000 * 272);  // Q8_0 rows of 256
       },
       Err::BadDimensions},
      {"embedding of another width", [&](GenModel& m) { m.set(a + "embedding_length", GgufValue::u32(512)); },
       Err::BadDimensions},
      {"qkv rows", [](GenModel& m) { m.tensor("blk.2.attn_qkv.weight")->dims = {256, 512}; }, Err::BadDimensions},
      {"gate rows", [](GenModel& m) { m.tensor("blk.0.attn_gate.weight")->dims = {256, 1}; }, Err::BadDimensions},
      {"norm length", [](GenModel& m) { m.tensor("blk.1.ffn_norm.weight")->dims = {128}; }, Err::BadDimensions},
      {"missing weights load", [](GenModel& m) { m.eraseTensor("blk.1.ffn_up.weight"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = loadEdited(c.edit);
    if (!c.err) {
      ASSERT_TRUE(got) << c.name << ": " << errName(got.error());
      EXPECT_EQ(got->model->d.layers, c.layers) << c.name;
      EXPECT_EQ(got->model->d.qkv_w, 1024u) << c.name;
      EXPECT_EQ(got->model->packs, nullptr) << c.name;
      EXPECT_FALSE(got->model->force_int8_decode) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.err) << c.name;
    }
  }
}

TEST(SparkLoad, RotaryTables) {
  auto got = loadEdited([](GenModel&) {});
  ASSERT_TRUE(got);
  const auto& m = *got->model;
  for (std::size_t i = 0; i < 128; ++i)
    EXPECT_NEAR(m.rope_swa[i], std::pow(10000.0, -static_cast<double>(i) / 128.0), 2e-7 * m.rope_swa[i]) << i;
  for (std::size_t i = 0; i < 32; ++i)
    EXPECT_NEAR(m.rope_full[i], std::pow(5e6, -static_cast<double>(i) / 32.0), 2e-7 * m.rope_full[i]) << i;
  EXPECT_EQ(m.rope_swa[0], 1.0f);
  EXPECT_EQ(m.rope_full[0], 1.0f);
}

// What buildPacks made of each matrix.
struct PackShape {
  bool packs = false, lm_il = false;
  std::string il;  // one letter per block matrix (qkv, o, gate, up, down): '4', '6' or '-'
};
PackShape shapeOf(const engine::spark::Model& m) {
  PackShape s;
  if (!m.packs) return s;
  s.packs = true;
  s.lm_il = m.packs->lm_il.has_value();
  const auto& lp = m.packs->layer[0];
  for (const auto* il : {&lp.qkv_il, &lp.o_il, &lp.gate_il, &lp.up_il, &lp.down_il})
    s.il.push_back(!*il ? '-' : (*il)->isQ4() ? '4' : '6');
  return s;
}

TEST(SparkPacks, SwitchesAndElementTypes) {
  SparkRecipe q8down = kquants();
  q8down.down_type = gguf::GgmlType::Q8_0;
  SparkRecipe q6 = kquants();
  q6.wtype = gguf::GgmlType::Q6_K;
  struct Case {
    std::string name;
    SparkRecipe r;
    std::optional<std::string> packs_env, il_env;
    bool packs, lm_il;
    std::string il;
  };
  const Case cases[] = {
      {"Q8_0: int8 packs only", SparkRecipe::tiny(), {}, {}, true, false, "-----"},
      {"Q4_K with a Q6_K embedding", kquants(), {}, {}, true, true, "44444"},
      {"Q6_K", q6, {}, {}, true, true, "66666"},
      {"Q8_0 down projection: no down_il", q8down, {}, {}, true, true, "4444-"},
      {"ORV_SPARK_PACKS=0", kquants(), "0", {}, false, false, ""},
      {"ORV_SPARK_PACKS=0x", kquants(), "0x", {}, false, false, ""},
      {"ORV_SPARK_PACKS=1", kquants(), "1", {}, true, true, "44444"},
      {"ORV_SPARK_PACKS empty", kquants(), "", {}, true, true, "44444"},
      {"ORV_SPARK_PACKS=false", kquants(), "false", {}, true, true, "44444"},
      {"ORV_SPARK_IL=0", kquants(), {}, "0", true, false, "-----"},
      {"ORV_SPARK_IL=07", kquants(), {}, "07", true, false, "-----"},
      {"ORV_SPARK_IL=no", kquants(), {}, "no", true, true, "44444"},
  };
  for (const Case& c : cases) {
    EnvVar p("ORV_SPARK_PACKS", c.packs_env), il("ORV_SPARK_IL", c.il_env);
    Rig rig(c.r, false);
    ASSERT_TRUE(rig.model().buildPacks()) << c.name;
    const PackShape s = shapeOf(rig.model());
    EXPECT_EQ(s.packs, c.packs) << c.name;
    EXPECT_EQ(s.lm_il, c.lm_il) << c.name;
    EXPECT_EQ(s.il, c.il) << c.name;
    if (s.packs) {
      const auto& P = *rig.model().packs;
      EXPECT_EQ(P.lm.n, kVocab) << c.name;
      EXPECT_EQ(P.layer.size(), 4u) << c.name;
      EXPECT_EQ(P.layer[3].qkv.n, 1024u) << c.name;
      EXPECT_EQ(P.layer[3].down.k, 512u) << c.name;
      EXPECT_EQ(P.out_norm_w.size(), 256u) << c.name;
      EXPECT_EQ(P.layer[2].ffn_norm_w.size(), 256u) << c.name;
      EXPECT_GT(rig.model().packedBytes(), kVocab * 256) << c.name;
    } else {
      EXPECT_EQ(rig.model().packedBytes(), 0u) << c.name;
    }
  }
}

TEST(SparkPacks, WidthsThatAreNotWholeBlocksGetNoPacks) {
  SparkRecipe r = SparkRecipe::tiny();
  r.dim = 320;
  Rig rig(r, false);
  ASSERT_TRUE(rig.model().buildPacks());
  EXPECT_EQ(rig.model().packs, nullptr);
  // The raw rows serve every product.
  const auto out = testsupport::runSpark(rig.model(), prompt(2));
  EXPECT_TRUE(std::isfinite(out[1][kVocab - 1]));
}

TEST(SparkPacks, FailuresLeaveNoPacks) {
  // A weight the packs need is missing.
  {
    GenModel m = generated(kquants());
    m.eraseTensor("blk.2.ffn_up.weight");
    Rig rig(m, false);
    auto st = rig.model().buildPacks();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Err::MissingTensor);
    EXPECT_EQ(rig.model().packs, nullptr);
  }
  // An allocation fails half way; the next attempt builds them all, and a further call
  // changes nothing.
  Rig rig(kquants(), false);
  engine::gemma4_pack::testing::failPackAt(7);
  auto st = rig.model().buildPacks();
  engine::gemma4_pack::testing::failPackAt(-1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Err::OutOfMemory);
  EXPECT_EQ(rig.model().packs, nullptr);
  ASSERT_TRUE(rig.model().buildPacks());
  const engine::spark::Packs* first = rig.model().packs.get();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(rig.model().buildPacks());
  EXPECT_EQ(rig.model().packs.get(), first);
}

TEST(SparkLoad, TensorNames) {
  std::array<char, 64> buf;
  EXPECT_EQ(engine::spark::tname(buf, 12, "ffn_down"), "blk.12.ffn_down.weight");
  EXPECT_EQ(engine::spark::tname(buf, 0, "attn_qkv"), "blk.0.attn_qkv.weight");
  // Cut at 63 bytes rather than written past the buffer.
  EXPECT_EQ(engine::spark::tname(buf, 1, std::string(100, 'x')).size(), 63u);
}

}  // namespace
