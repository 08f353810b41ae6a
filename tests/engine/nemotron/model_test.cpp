// Nemotron-H loading: the dimension table read from the metadata, the sizes refused
// before anything runs, the weight shapes, and the small-tensor cache.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine/nemotron/model.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace {

using engine::nemotron::Dims;
using engine::nemotron::LayerKind;
using engine::nemotron::Model;
using testsupport::GenModel;
using testsupport::GgufType;
using testsupport::GgufValue;

// The element type is part of what is tested: an I32 array is read, while the table below has the
// same keys as U32 arrays refused.
GgufValue i32s(std::vector<std::int32_t> xs) {
  std::vector<GgufValue> v;
  for (auto x : xs) v.push_back(GgufValue::i32(x));
  return GgufValue::array(GgufType::I32, v);
}

// An F32 tensor cut to n values.
std::function<void(GenModel&)> shortF32(std::string name, std::uint64_t n) {
  // Name and count are captured by value because the closure is stored in a case table and runs
  // after this call's arguments are gone.
  return [name, n](GenModel& m) {
    auto* t = m.tensor(name);
    t->dims = {n};
    // The bytes are cut along with the dims, 4 per F32 value, so header and data still agree: 575
    // values leave 2300 bytes. The file then opens and loads, and the shortness is first reported
    // by buildCache.
    t->bytes.resize(n * 4);
  };
}

// Keeps the opened file alive for the models built over it. Each test declares it before the
// model, so it is destroyed after it.
struct Opened {
  std::unique_ptr<gguf::ModelFile> file;
};

// Writes the model and opens it again. A failed write or open is recorded as a test failure and
// leaves a null file, which the case loops stop on. The default name is reused, so each case
// overwrites the last one's file; the earlier Opened has left its scope by then.
Opened writeOpen(const testsupport::TmpDir& dir, const GenModel& m, const std::string& name = "m.gguf") {
  EXPECT_TRUE(m.write(dir.file(name)));
  auto f = gguf::ModelFile::open(dir.file(name));
  // The message is evaluated only when the expectation fails, so error() is read only when there
  // is no value.
  EXPECT_TRUE(f) << errName(f.error());
  return Opened{f ? std::move(*f) : nullptr};
}

// Generates a new model at each call, so a case's edit cannot carry over into the next case.
GenModel tinyMoe() { return testsupport::generateNemotron(testsupport::NemotronRecipe::tiny("nemotron_h_moe")); }

// The metadata table: what each edit of a tiny expert model's keys reads as.
TEST(NemotronDims, MetadataTable) {
  testsupport::TmpDir dir;
  const std::string a = "nemotron_h_moe.";
  struct Case {
    std::string name;
    std::function<void(GenModel&)> edit;
    std::function<void(const Dims&)> check;  // null: refused with MissingMetadata
  };
  const Case cases[] = {
      {"as generated",
       [](GenModel&) {},
       [](const Dims& d) {
         EXPECT_EQ(d.arch, "nemotron_h_moe");
         EXPECT_EQ(d.layers, 6u);
         EXPECT_EQ(d.ssm_head_dim, 64u);
         // 512 + 2 * 2 * 16 = 576, and the next line gives 1024 + 64 + 8 = 1096. The shape and
         // cache tests further down rely on both: 1095 rows and 575 bias values are each one
         // short.
         EXPECT_EQ(d.conv_dim, 512u + 2 * 2 * 16);
         EXPECT_EQ(d.d_in_proj, 2 * 512u + 2 * 2 * 16 + 8);
         EXPECT_EQ(d.n_experts, 8u);
         EXPECT_EQ(d.top_k, 2u);
         EXPECT_EQ(d.shexp_ffn, 256u);
         // Exact comparison works here because 2.5 has an exact binary form, as do the 2.0, 1.5
         // and 1.0 of the later cases.
         EXPECT_EQ(d.expert_scale, 2.5f);
         EXPECT_TRUE(d.expert_norm);
         const LayerKind want[] = {LayerKind::mamba, LayerKind::attention, LayerKind::mamba,
                                   LayerKind::moe,   LayerKind::mamba,     LayerKind::moe};
         for (std::size_t l = 0; l < 6; ++l) EXPECT_EQ(d.kinds[l], want[l]) << l;
       }},
      {"u32 head-count array", [&](GenModel& m) { m.set(a + "attention.head_count_kv", GgufValue::array(GgufType::U32, {GgufValue::u32(0)})); }, nullptr},
      {"u32 feed-forward array", [&](GenModel& m) { m.set(a + "feed_forward_length", GgufValue::array(GgufType::U32, {GgufValue::u32(0)})); }, nullptr},
      {"missing head-count array", [&](GenModel& m) { m.erase(a + "attention.head_count_kv"); }, nullptr},
      {"scalar feed-forward length", [&](GenModel& m) { m.set(a + "feed_forward_length", GgufValue::u32(512)); }, nullptr},
      {"short arrays fill with Mamba-2 layers",
       [&](GenModel& m) {
         // Both arrays are shorter than the 6 layers, and a layer past an array's end counts as 0
         // there. Layer 1 has 2 heads and width 256, layer 2 has no head entry but width 256, and
         // layers 3 to 5 have neither.
         m.set(a + "attention.head_count_kv", i32s({0, 2}));
         m.set(a + "feed_forward_length", i32s({0, 256, 256}));
       },
       [](const Dims& d) {
         EXPECT_EQ(d.kinds[1], LayerKind::attention);  // both > 0: attention
         EXPECT_EQ(d.kinds[2], LayerKind::moe);
         for (std::size_t l : {0, 3, 4, 5}) EXPECT_EQ(d.kinds[l], LayerKind::mamba) << l;
       }},
      {"negative width is zero-extended",
       [&](GenModel& m) { m.set(a + "feed_forward_length", i32s({0, 0, 0, -1})); },
       [](const Dims& d) { EXPECT_EQ(d.ffn_len[3], 0xFFFFFFFFu); }},
      {"64 blocks", [&](GenModel& m) { m.set(a + "block_count", GgufValue::u32(64)); },
       [](const Dims& d) {
         EXPECT_EQ(d.layers, 64u);
         // The generated arrays cover 6 layers, so layer 63 lies past both and takes the Mamba-2
         // default. 64 is the largest count read; 65 is already refused by fromGguf, not left to
         // check().
         EXPECT_EQ(d.kinds[63], LayerKind::mamba);
       }},
      {"65 blocks", [&](GenModel& m) { m.set(a + "block_count", GgufValue::u32(65)); }, nullptr},
      {"block count as i8", [&](GenModel& m) { m.set(a + "block_count", GgufValue::i8(6)); },
       [](const Dims& d) { EXPECT_EQ(d.layers, 6u); }},
      {"block count as bool", [&](GenModel& m) { m.set(a + "block_count", GgufValue::boolean(true)); },
       [](const Dims& d) { EXPECT_EQ(d.layers, 1u); }},
      {"embedding length as float", [&](GenModel& m) { m.set(a + "embedding_length", GgufValue::f32(256)); }, nullptr},
      {"vocab size missing", [&](GenModel& m) { m.erase(a + "vocab_size"); }, nullptr},
      {"other architecture", [](GenModel& m) { m.set("general.architecture", GgufValue::str("qwen35")); }, nullptr},
      {"architecture not a string", [](GenModel& m) { m.set("general.architecture", GgufValue::u32(1)); }, nullptr},
      {"expert scale int 2", [&](GenModel& m) { m.set(a + "expert_weights_scale", GgufValue::i32(2)); },
       [](const Dims& d) { EXPECT_EQ(d.expert_scale, 2.0f); }},
      {"expert scale f64", [&](GenModel& m) { m.set(a + "expert_weights_scale", GgufValue::f64(1.5)); },
       [](const Dims& d) { EXPECT_EQ(d.expert_scale, 1.5f); }},
      {"expert scale string", [&](GenModel& m) { m.set(a + "expert_weights_scale", GgufValue::str("2")); },
       [](const Dims& d) { EXPECT_EQ(d.expert_scale, 1.0f); }},
      {"norm flag stored as int", [&](GenModel& m) { m.set(a + "expert_weights_norm", GgufValue::u8(1)); },
       [](const Dims& d) { EXPECT_FALSE(d.expert_norm); }},
      {"no expert count: dense",
       [&](GenModel& m) { m.erase(a + "expert_count"); },
       [](const Dims& d) {
         // Only the count key is erased and the other expert keys stay in the file. Their values
         // must be ignored all the same: top_k falls from 2 to 0, the scale from 2.5 to 1 and the
         // norm flag to false.
         EXPECT_EQ(d.n_experts, 0u);
         EXPECT_EQ(d.top_k, 0u);
         EXPECT_EQ(d.shexp_ffn, 0u);
         EXPECT_EQ(d.expert_scale, 1.0f);
         EXPECT_FALSE(d.expert_norm);
       }},
  };
  for (const Case& c : cases) {
    GenModel m = tinyMoe();
    c.edit(m);
    Opened o = writeOpen(dir, m);
    ASSERT_TRUE(o.file) << c.name;
    auto d = Dims::fromGguf(o.file->gguf());
    // An empty check function marks a refusal. The loop must move on here, since there is no Dims
    // value to pass to a check.
    if (!c.check) {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error(), Err::MissingMetadata) << c.name;
      continue;
    }
    ASSERT_TRUE(d) << c.name;
    // The expectations inside the check functions do not print the case, so the trace adds its
    // name to their failures.
    SCOPED_TRACE(c.name);
    c.check(*d);
  }
}

// Sizes the step cannot run with are refused at load, before any weight is read.
TEST(NemotronDims, SizesTheStepCannotRunAreRefused) {
  testsupport::TmpDir dir;
  const std::string a = "nemotron_h_moe.";
  struct Case {
    std::string name;
    std::function<void(GenModel&)> edit;
  };
  // Several values sit just past a limit: key length 513 with 2 kv heads is 1026, over 1024, and
  // 513 experts, top-k 17 and width 24577 are one too many. The state size 2^62 is a multiple of
  // 4, but 2 * 2 * 2^62 is 2^64, which wraps to 0 in 64 bits and would make the convolution width
  // look like a plain 512.
  const Case cases[] = {
      {"time-step rank 0", [&](GenModel& m) { m.set(a + "ssm.time_step_rank", GgufValue::u32(0)); }},
      {"group count 0", [&](GenModel& m) { m.set(a + "ssm.group_count", GgufValue::u32(0)); }},
      {"state size not a multiple of 4", [&](GenModel& m) { m.set(a + "ssm.state_size", GgufValue::u32(18)); }},
      {"groups do not split the heads", [&](GenModel& m) { m.set(a + "ssm.group_count", GgufValue::u32(3)); }},
      {"heads do not split the inner width", [&](GenModel& m) { m.set(a + "ssm.time_step_rank", GgufValue::u32(7)); }},
      {"key/value width over 1024", [&](GenModel& m) { m.set(a + "attention.key_length", GgufValue::u32(513)); }},
      {"query heads not a multiple of kv heads",
       [&](GenModel& m) { m.set(a + "attention.head_count_kv", i32s({0, 3, 0, 0, 0, 0})); }},
      {"more kv heads than query heads",
       [&](GenModel& m) { m.set(a + "attention.head_count_kv", i32s({0, 8, 0, 0, 0, 0})); }},
      {"513 experts", [&](GenModel& m) { m.set(a + "expert_count", GgufValue::u32(513)); }},
      {"top-k 17", [&](GenModel& m) { m.set(a + "expert_used_count", GgufValue::u32(17)); }},
      {"input over 24576", [&](GenModel& m) { m.set(a + "embedding_length", GgufValue::u32(24577)); }},
      {"feed-forward input over 24576", [&](GenModel& m) { m.set(a + "feed_forward_length", i32s({0, 0, 0, 24577})); }},
      {"negative inner width", [&](GenModel& m) { m.set(a + "ssm.inner_size", GgufValue::i64(-512)); }},
      {"state size beyond 64 bits", [&](GenModel& m) { m.set(a + "ssm.state_size", GgufValue::u64(1ull << 62)); }},
      {"vocabulary 0", [&](GenModel& m) { m.set(a + "vocab_size", GgufValue::u32(0)); }},
  };
  for (const Case& c : cases) {
    GenModel m = tinyMoe();
    c.edit(m);
    Opened o = writeOpen(dir, m);
    ASSERT_TRUE(o.file) << c.name;
    auto d = Dims::fromGguf(o.file->gguf());
    // Reading succeeds even for unusable sizes; judging them is left to check().
    ASSERT_TRUE(d) << c.name;
    // Asked directly as well as through fromFile, because fromFile also returns BadDimensions for
    // a wrong weight shape, and an edited key may no longer match the generated weights.
    auto st = d->check();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), Err::BadDimensions) << c.name;
    auto model = Model::fromFile(*o.file);
    ASSERT_FALSE(model) << c.name;
    EXPECT_EQ(model.error(), Err::BadDimensions) << c.name;
  }
  // The largest accepted sizes.
  GenModel m = tinyMoe();
  // Only the dimension check is asked about these sizes. The weights are still generated for 8
  // experts, so loading the model would fail on their shapes.
  m.set(a + "expert_count", GgufValue::u32(512));
  m.set(a + "expert_used_count", GgufValue::u32(16));
  m.set(a + "attention.key_length", GgufValue::u32(512));  // 2 kv heads x 512 = 1024
  Opened o = writeOpen(dir, m);
  auto d = Dims::fromGguf(o.file->gguf());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->check());
}

// Every weight the step reads must have the shape it is read with; a weight the file
// lacks is left for the step to report.
TEST(NemotronModel, WeightShapesAreChecked) {
  testsupport::TmpDir dir;
  struct Case {
    std::string name;
    std::function<void(GenModel&)> edit;
    Err want;  // Failed: loads
  };
  auto reshape = [](std::string name, std::vector<std::uint64_t> dims) {
    // Only the dims change and the stored bytes stay as generated. The file must still open, so
    // the refusal comes from Model::fromFile.
    return [name, dims](GenModel& m) { m.tensor(name)->dims = dims; };
  };
  // Some wrong shapes keep the number of values, so a check of the size alone would miss them: the
  // expert stack of 128 x 256 x 16 holds as many as 256 x 256 x 8.
  const Case cases[] = {
      {"as generated", [](GenModel&) {}, Err::Failed},
      {"Mamba input projection one row short", reshape("blk.0.ssm_in.weight", {256, 1095}), Err::BadDimensions},
      {"output projection wider input", reshape("blk.0.ssm_out.weight", {256, 512}), Err::BadDimensions},
      {"key projection of 3 heads", reshape("blk.1.attn_k.weight", {256, 192}), Err::BadDimensions},
      {"expert stack of 7 experts", reshape("blk.3.ffn_up_exps.weight", {256, 256, 7}), Err::BadDimensions},
      {"expert rows differ from the width", reshape("blk.3.ffn_down_exps.weight", {128, 256, 16}), Err::BadDimensions},
      {"router of 7 rows", reshape("blk.3.ffn_gate_inp.weight", {256, 7}), Err::BadDimensions},
      {"output of fewer rows than the vocabulary",
       [](GenModel& m) {
         auto* t = m.tensor("output.weight");
         t->dims[1] -= 1;
       },
       Err::BadDimensions},
      {"embedding of another width",
       [](GenModel& m) {
         auto* t = m.tensor("token_embd.weight");
         // Half the width with twice the rows leaves the value count unchanged, so the width
         // itself has to be compared.
         t->dims = {128, 2 * t->dims[1]};
       },
       Err::BadDimensions},
      {"missing output projection loads", [](GenModel& m) { m.eraseTensor("blk.0.ssm_out.weight"); }, Err::Failed},
  };
  for (const Case& c : cases) {
    GenModel m = tinyMoe();
    c.edit(m);
    Opened o = writeOpen(dir, m);
    ASSERT_TRUE(o.file) << c.name;
    auto model = Model::fromFile(*o.file);
    // Failed stands for success in this table, so no case here can expect a real Err::Failed.
    if (c.want == Err::Failed) {
      EXPECT_TRUE(model) << c.name;
      continue;
    }
    ASSERT_FALSE(model) << c.name;
    EXPECT_EQ(model.error(), c.want) << c.name;
  }
}

// The small-tensor cache: what is cached per layer kind, the missing and short tensors
// that stop it, and a second build that keeps the first.
TEST(NemotronModel, SmallTensorCache) {
  testsupport::TmpDir dir;
  {
    GenModel m = tinyMoe();
    // This sets the type tag and not the bytes, so it is right only while the generator itself
    // stores the router as F32.
    m.tensor("blk.5.ffn_gate_inp.weight")->ty = gguf::GgmlType::F32;  // as generated
    m.eraseTensor("blk.3.ffn_gate_inp.weight");  // no router: the layer runs dense
    Opened o = writeOpen(dir, m);
    auto model = Model::fromFile(*o.file);
    ASSERT_TRUE(model);
    ASSERT_TRUE((*model)->buildCache());
    // The raw pointer is kept to compare identity after the second build.
    const auto* c = (*model)->cache.get();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->attn_norm[1].size(), 256u);
    // 4 values for each of the 576 convolution channels. The cache is indexed by layer number, and
    // layers of another kind leave their slot empty.
    EXPECT_EQ(c->conv_w[0].size(), 4u * 576);
    EXPECT_EQ(c->ssm_norm[0].size(), 512u);
    EXPECT_TRUE(c->conv_w[1].empty());        // attention layer
    EXPECT_TRUE(c->router[3].empty());        // no router tensor
    // The routing bias follows the router: only the router was erased, yet the bias is not cached
    // either. With a router present, a missing bias is an error, as the cases below show.
    EXPECT_TRUE(c->probs_b[3].empty());
    EXPECT_EQ(c->router[5].size(), 256u * 8);  // F32 router
    EXPECT_EQ(c->probs_b[5].size(), 8u);
    EXPECT_FALSE((*model)->usesExperts(3));
    EXPECT_TRUE((*model)->usesExperts(5));
    // The values are the file's.
    const auto* t = o.file->gguf().tensor("blk.0.ssm_a");
    float first;
    // Copied out as bytes, so reading the float needs no assumption about how the tensor data is
    // aligned.
    std::memcpy(&first, o.file->tensor_data(*t), 4);
    EXPECT_EQ(c->a_v[0][0], first);
    // A second build keeps the first cache.
    ASSERT_TRUE((*model)->buildCache());
    // The same address means that pointers taken from the first build stay valid.
    EXPECT_EQ((*model)->cache.get(), c);
  }
  {
    // A Q8_0 router stays in the file; its routing bias is still cached.
    auto r = testsupport::NemotronRecipe::tiny("nemotron_h_moe");
    r.router_f32 = false;
    Opened o = writeOpen(dir, testsupport::generateNemotron(r));
    auto model = Model::fromFile(*o.file);
    ASSERT_TRUE(model);
    ASSERT_TRUE((*model)->buildCache());
    // An empty router slot therefore does not prove that the layer has no router, so usesExperts
    // is the question to ask.
    EXPECT_TRUE((*model)->cache->router[3].empty());
    EXPECT_EQ((*model)->cache->probs_b[3].size(), 8u);
  }
  struct Case {
    std::string name;
    std::function<void(GenModel&)> edit;
    Err want;
  };
  // These files load, because fromFile accepts a missing or short small tensor; buildCache is the
  // step that refuses them. The short ones lack a single value: 575 of 576 and 255 of 256.
  const Case cases[] = {
      {"missing D", [](GenModel& m) { m.eraseTensor("blk.2.ssm_d"); }, Err::MissingTensor},
      {"missing final norm", [](GenModel& m) { m.eraseTensor("output_norm.weight"); }, Err::MissingTensor},
      {"missing routing bias with a router", [](GenModel& m) { m.eraseTensor("blk.5.exp_probs_b.bias"); },
       Err::MissingTensor},
      {"short convolution bias", shortF32("blk.0.ssm_conv1d.bias", 575), Err::BadDimensions},
      {"short norm", shortF32("blk.1.attn_norm.weight", 255), Err::BadDimensions},
  };
  for (const Case& c : cases) {
    GenModel m = tinyMoe();
    c.edit(m);
    Opened o = writeOpen(dir, m);
    auto model = Model::fromFile(*o.file);
    ASSERT_TRUE(model) << c.name;
    auto st = (*model)->buildCache();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), c.want) << c.name;
    // A failed build leaves the cache null, so a partly filled one is never visible through the
    // model.
    EXPECT_EQ((*model)->cache, nullptr) << c.name;
  }
}

TEST(NemotronModel, TensorNames) {
  EXPECT_EQ(engine::nemotron::tname(0, "ssm_in.weight"), "blk.0.ssm_in.weight");
  // 63 is the highest layer number, given the limit of 64 blocks.
  EXPECT_EQ(engine::nemotron::tname(63, "exp_probs_b.bias"), "blk.63.exp_probs_b.bias");
  // The full name would have 206 characters, 6 for the prefix and 200 for the suffix. An overlong
  // name is shortened without any error.
  EXPECT_EQ(engine::nemotron::tname(7, std::string(200, 'x')).size(), 95u);  // cut at the buffer
}

}  // namespace
