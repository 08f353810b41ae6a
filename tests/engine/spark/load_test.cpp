// Spark loading: the dimension keys and their value types, the refusals of models the
// step's buffers cannot hold or whose weights have other shapes, the rotary tables, and
// the packs (switches, decode forms by element type, derived codes and the file pages let
// go of, widths without packs, a missing weight and a failed allocation leaving nothing
// behind).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "engine/gemma4/gemma4_pack.h"
#include "engine/quant.h"
#include "engine/spark/engine.h"
#include "engine/spark/fixture.h"
#include "engine/spark/step_batch.h"
#include "kernels.h"
#include "support/gguf_writer.h"
#include "support/resident.h"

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
    std::optional<std::string> qk_derive = {};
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
      {"ORV_QK_DERIVE=1", kquants(), {}, {}, true, true, "44444", "1"},
      {"ORV_QK_DERIVE=1, Q8_0 down projection", q8down, {}, {}, true, true, "4444-", "1"},
      {"ORV_QK_DERIVE=1, ORV_SPARK_IL=0", kquants(), {}, "0", true, false, "-----", "1"},
      {"ORV_QK_DERIVE=0: stored codes, interleaved copies", kquants(), {}, {}, true, true, "44444", "0"},
      {"ORV_QK_DERIVE=FALSE", kquants(), {}, {}, true, true, "44444", "FALSE"},
  };
  // K-quant packs derive their codes from the file's rows unless told not to, where the
  // kernels do so fast.
  const bool fast = kernels::nativeTier() >= 2 && kernels::PackedWeight::qkFast(gguf::GgmlType::Q4_K) &&
                    kernels::PackedWeight::qkFast(gguf::GgmlType::Q6_K);
  for (const Case& c : cases) {
    EnvVar p("ORV_SPARK_PACKS", c.packs_env), il("ORV_SPARK_IL", c.il_env), qd("ORV_QK_DERIVE", c.qk_derive);
    const bool derive = fast && c.qk_derive != "0" && c.qk_derive != "FALSE";
    Rig rig(c.r, false);
    // The file pages of a matrix whose pack stores its codes are let go of (its decode
    // form is then a copy); the rows of derived codes stay, and so do all without packs.
    // (Their types are read before the packs are built: a look-up by name reads the
    // file's header, and the fault maps the cached pages around it back in.)
    struct Watched {
      const char* name;
      std::size_t il_at;  // its letter in PackShape::il, or 5 for the embedding
      gguf::GgmlType ty;
      testsupport::FileRange range;
    };
    std::vector<Watched> watched;
    for (auto [name, at] : {std::pair{"blk.0.ffn_gate.weight", 2}, {"blk.0.ffn_down.weight", 4}, {"token_embd.weight", 5}}) {
      const gguf::TensorEntry* t = rig.model().tensorAbs(name);
      ASSERT_NE(t, nullptr) << name;
      watched.push_back({name, static_cast<std::size_t>(at), t->ty,
                         testsupport::tensorRange(*rig.model().mf, rig.model().absOf(*t), t->ty, t->rows(), t->dims[0])});
      testsupport::touchPages(watched.back().range.p, watched.back().range.bytes);
    }
    ASSERT_TRUE(rig.model().buildPacks()) << c.name;
    const PackShape s = shapeOf(rig.model());
    for (const Watched& w : watched) {
      const bool kq = w.ty == gguf::GgmlType::Q4_K || w.ty == gguf::GgmlType::Q6_K;
      const bool decoded = w.il_at < 5 ? s.packs && s.il[w.il_at] != '-' : s.lm_il;
      const bool let_go = s.packs && !(kq && derive);
      if (decoded) {
        const auto& P = *rig.model().packs;
        const auto& form = w.il_at == 2 ? P.layer[0].gate_il : w.il_at == 4 ? P.layer[0].down_il : P.lm_il;
        EXPECT_EQ(form->inFile(), derive) << c.name << " " << w.name;
      }
      const long resident = testsupport::residentPages(w.range.p, w.range.bytes);
      if (let_go) EXPECT_EQ(resident, 0) << c.name << " " << w.name;
      else EXPECT_GT(resident, 0) << c.name << " " << w.name;
    }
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
      // A pack of derived codes holds only its scales and block sums.
      const bool lm_kq = c.r.embd_type.value_or(c.r.wtype) == gguf::GgmlType::Q6_K;
      EXPECT_EQ(P.lm.derived(), lm_kq && derive) << c.name;
      const bool gate_kq = c.r.wtype == gguf::GgmlType::Q4_K || c.r.wtype == gguf::GgmlType::Q6_K;
      EXPECT_EQ(P.layer[0].gate.derived(), gate_kq && derive) << c.name;
      if (P.lm.derived()) EXPECT_LT(rig.model().packedBytes(), kVocab * 256 / 8) << c.name;
      else EXPECT_GT(rig.model().packedBytes(), kVocab * 256) << c.name;
    } else {
      EXPECT_EQ(rig.model().packedBytes(), 0u) << c.name;
    }
  }
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// With ORV_QK_DERIVE the forms that replace copies give the copies' bits: a decode form
// on the file's rows against a 4-row interleaved copy of them (one row, and three rows of
// the batched step), and a pack of derived codes against one that stores them (one row
// and a prefill block).
TEST(SparkPacks, FormsOnTheFileKeepTheBitsOfCopies) {
  namespace spk = engine::spark;
  if (kernels::nativeTier() < 2 || !kernels::PackedWeight::qkFast(gguf::GgmlType::Q4_K) ||
      !kernels::PackedWeight::qkFast(gguf::GgmlType::Q6_K))
    GTEST_SKIP() << "K-quant packs store their codes below the AVX-512 tier";
  EnvVar qd("ORV_QK_DERIVE", "1");
  Rig rig(kquants(), true);
  const spk::Model& m = rig.model();
  ASSERT_NE(m.packs, nullptr);
  const spk::LayerPacks& lp = m.packs->layer[0];
  ASSERT_TRUE(lp.gate_il && lp.gate_il->inFile() && m.packs->lm_il && m.packs->lm_il->inFile());
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  auto scratch = spk::StepBatchScratch::init(m, 4);
  ASSERT_TRUE(scratch);
  struct Case {
    const char* name;
    const spk::IlPack* form;
    const char* tensor;
  };
  const Case cases[] = {{"Q4_K gate", &*lp.gate_il, "blk.0.ffn_gate.weight"},
                        {"Q6_K output head", &*m.packs->lm_il, "token_embd.weight"}};
  for (const Case& c : cases) {
    const std::size_t n = c.form->n(), k = c.form->k();
    const std::uint8_t* rows = m.bytes() + m.absOf(*m.tensorAbs(c.tensor));
    spk::IlPack copy{c.form->isQ4() ? spk::IlPack{kernels::Q4il::build(rows, n, k).value()}
                                    : spk::IlPack{kernels::Q6il::build(rows, n, k).value()}};
    ASSERT_FALSE(copy.inFile());
    std::vector<float> x(3 * k);
    for (float& v : x) v = u(rng);
    auto a = std::make_unique<spk::Q8Act>();
    engine::quant::quantQ8(x.data(), k, a->q, a->s, a->sum);
    std::vector<float> got(n), want(n);
    spk::gemvIlQ(*c.form, a->q, a->s, a->sum, got.data());
    spk::gemvIlQ(copy, a->q, a->s, a->sum, want.data());
    EXPECT_TRUE(sameBits(got, want)) << c.name;
    std::vector<float> got3(3 * n), want3(3 * n);
    spk::batchQuantRows(**scratch, x.data(), 3, k);
    spk::batchGemvIl(*c.form, **scratch, 3, k, got3.data(), n);
    spk::batchGemvIl(copy, **scratch, 3, k, want3.data(), n);
    EXPECT_TRUE(sameBits(got3, want3)) << c.name << ", three rows";
  }
  const gguf::TensorEntry* t = m.tensorAbs("blk.0.ffn_gate.weight");
  const std::size_t n = lp.gate.n, k = lp.gate.k;
  auto stored = engine::gemma4_pack::packTensor(m.mf->mapping(), t->ty, m.absOf(*t), n, k);
  ASSERT_TRUE(stored);
  ASSERT_FALSE(stored->derived());
  std::vector<std::int8_t> codes(n * k);
  lp.gate.codes(0, n, codes.data());
  EXPECT_EQ(0, std::memcmp(codes.data(), stored->q.data(), codes.size()));
  EXPECT_EQ(lp.gate.s, stored->s);
  constexpr std::size_t kRows = 18;  // a whole 16-row block and two more
  std::vector<float> x(kRows * k);
  for (float& v : x) v = u(rng);
  auto ba = engine::gemma4_pack::BatchAct::init(kRows, k);
  ASSERT_TRUE(ba);
  ba->set(x.data(), kRows, k);
  std::vector<float> got(kRows * n), want(kRows * n);
  kernels::gemm_i8(lp.gate, ba->q.data(), ba->s.data(), kRows, got.data());
  kernels::gemm_i8(*stored, ba->q.data(), ba->s.data(), kRows, want.data());
  EXPECT_TRUE(sameBits(got, want)) << "prefill block";
  std::vector<float> one(n), one_want(n);
  spk::gemvPackedQ(lp.gate, ba->q.data(), ba->s.data(), one.data());
  spk::gemvPackedQ(*stored, ba->q.data(), ba->s.data(), one_want.data());
  EXPECT_TRUE(sameBits(one, one_want)) << "one row";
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
