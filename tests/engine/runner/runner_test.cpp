// Hybrid model loading: metadata resolution, layer kinds, the error order, the
// size checks that keep every read inside its tensor, token ids of a turn end,
// and the reference model files.
#include "engine/runner/runner.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include "engine/quant.h"
#include "support/model_gen.h"
#include "support/ref_quant.h"
#include "support/shared_models.h"
#include "support/tmpdir.h"
#include "tokenizer/mod.h"

namespace {

using engine::runner::HybridModel;
using gguf::GgmlType;
using testsupport::GenModel;
using testsupport::GgufType;
using testsupport::GgufValue;
using testsupport::ModelRecipe;
using testsupport::TmpDir;

// Metadata keys carry the architecture as prefix, so this one fits the rows built on the dense
// recipe; expert rows need the other prefix. It has static storage, so the edit lambdas can use it
// without capturing it.
const std::string A = "qwen35.";

// Each element is wrapped on its own and the array is tagged as strings.
GgufValue strArray(const std::vector<std::string>& xs) {
  std::vector<GgufValue> v;
  for (const auto& s : xs) v.push_back(GgufValue::str(s));
  return GgufValue::array(GgufType::Str, v);
}

// Load error table: each row breaks (or bends) one thing of a valid tiny model.
struct Case {
  // Printed through SCOPED_TRACE, so a failure inside the shared loop names its row.
  const char* what;
  ModelRecipe recipe;
  // Runs on the generated model in memory before it is written, so a row can produce files the
  // recipe alone would not give. Rows that need no change pass an empty lambda.
  std::function<void(GenModel&)> edit;
  // Compared with the load result by error name. When a row breaks two things, the value also
  // fixes which of the two the loader must report first.
  std::optional<Err> err;  // nullopt: loads
  // Called only when the row expects a load that succeeds, with the loaded model; null leaves it
  // at "it loads".
  std::function<void(const HybridModel&)> check = nullptr;
};

// Four layers that alternate delta-net and attention, starting with delta-net. Edits below rely on
// this: attention tensors are taken from blk.1 or blk.3, delta-net tensors from blk.0 or blk.2.
ModelRecipe dense() { return ModelRecipe::tiny("qwen35"); }
ModelRecipe moe() {
  auto s = ModelRecipe::tiny("qwen35moe");
  return s;
}
ModelRecipe withBa() {
  auto s = dense();
  // The split check reads the packed tensor's file bytes as floats and compares them bit for bit
  // with the loaded rows, which needs unquantised weights.
  s.wtype = GgmlType::F32;
  s.ssm_ba = true;
  return s;
}
ModelRecipe allAttn() {
  auto s = dense();
  // One letter per layer, so the length has to stay at the recipe's four layers.
  s.pattern = "AAAA";
  return s;
}

// Builds the table anew on each call. Most rows change one key or tensor and keep the rest of the
// file consistent, so that the expected error can come from that change alone.
std::vector<Case> cases() {
  // A local, so the lambdas capture it by value: they run after this function has returned, when a
  // reference to it would dangle.
  const std::string M = "qwen35moe.";
  return {
      {"valid dense model", dense(), [](GenModel&) {}, std::nullopt,
       [](const HybridModel& m) {
         EXPECT_EQ(m.layers, 4u);
         EXPECT_EQ(m.dim, 256u);
         EXPECT_EQ(m.hd, 64u);
         // Half of the 64 a head has here, so the fallback to the full width in a later row gives
         // a visibly different number.
         EXPECT_EQ(m.rope_dim, 32u);
         EXPECT_EQ(m.ssm_vh, 4u);
         EXPECT_EQ(m.ssm_kh, 2u);
         EXPECT_TRUE(m.attn_gated);
         EXPECT_EQ(m.attn_layer, (std::vector<std::uint8_t>{0, 1, 0, 1}));
         ASSERT_TRUE(m.rope_sec.has_value());
         // The sections count frequencies, not dimensions: 6 + 5 + 5 + 0 = 16, which is half of
         // the rope dimension of 32.
         EXPECT_EQ(*m.rope_sec, (std::vector<std::int32_t>{6, 5, 5, 0}));
         EXPECT_EQ(m.rope_inv_f.size(), 16u);
         // The first inverse frequency is theta to the power 0, so it is exactly 1 whatever theta
         // is and can be compared without a tolerance.
         EXPECT_EQ(m.rope_inv_f[0], 1.0f);
         EXPECT_FALSE(m.bos.has_value());  // add_bos_token false
         // This file has its own output tensor, so the two must start at different places; the
         // tied row below expects the opposite.
         EXPECT_NE(m.output_t.base, m.embd.base);
         EXPECT_FALSE(m.gdn_consec);
       }},
      {"architecture stored as an integer", dense(),
       [](GenModel& g) { g.set("general.architecture", GgufValue::u32(7)); }, Err::MissingArchitecture},
      {"architecture absent", dense(), [](GenModel& g) { g.erase("general.architecture"); },
       Err::MissingArchitecture},
      {"block count absent", dense(), [](GenModel& g) { g.erase(A + "block_count"); }, Err::MissingBlockCount},
      {"block count 0", dense(), [](GenModel& g) { g.set(A + "block_count", GgufValue::u32(0)); },
       Err::MissingBlockCount},
      {"block count a negative int32", dense(),
       [](GenModel& g) { g.set(A + "block_count", GgufValue::i32(-4)); }, Err::MissingBlockCount},
      {"nextn layers equal to the block count", dense(),
       [](GenModel& g) { g.set(A + "nextn_predict_layers", GgufValue::u32(4)); }, Err::MissingBlockCount},
      {"block count 5 with one nextn layer loads 4 layers", dense(),
       [](GenModel& g) {
         // 5 - 1 = 4 layers remain, and the file holds tensors for just those four. A loader that
         // took the 5 as it stands would look for a blk.4 that is not there.
         g.set(A + "block_count", GgufValue::u32(5));
         g.set(A + "nextn_predict_layers", GgufValue::u32(1));
       },
       std::nullopt, [](const HybridModel& m) { EXPECT_EQ(m.layers, 4u); }},
      {"embedding length absent", dense(), [](GenModel& g) { g.erase(A + "embedding_length"); },
       Err::MissingEmbeddingLength},
      {"embedding length 0", dense(), [](GenModel& g) { g.set(A + "embedding_length", GgufValue::u32(0)); },
       Err::MissingEmbeddingLength},
      {"head count absent", dense(), [](GenModel& g) { g.erase(A + "attention.head_count"); },
       Err::MissingHeadCount},
      {"head count 0 without key length", dense(),
       [](GenModel& g) {
         // Both keys have to go wrong together: without a key length the head width is the
         // embedding width divided by the head count, so a count of 0 must be reported before that
         // division.
         g.set(A + "attention.head_count", GgufValue::u32(0));
         g.erase(A + "attention.key_length");
       },
       Err::MissingHeadCount},
      {"kv head count absent", dense(), [](GenModel& g) { g.erase(A + "attention.head_count_kv"); },
       Err::MissingHeadCountKv},
      {"kv head count 0", dense(), [](GenModel& g) { g.set(A + "attention.head_count_kv", GgufValue::u32(0)); },
       Err::MissingHeadCountKv},
      {"heads not divisible by kv heads", dense(),
       [](GenModel& g) { g.set(A + "attention.head_count_kv", GgufValue::u32(3)); }, Err::BadDimensions},
      {"key length 0", dense(), [](GenModel& g) { g.set(A + "attention.key_length", GgufValue::u32(0)); },
       Err::BadDimensions},
      {"key length absent: dim / heads", dense(), [](GenModel& g) { g.erase(A + "attention.key_length"); },
       std::nullopt, [](const HybridModel& m) { EXPECT_EQ(m.hd, 64u); }},
      {"rope dimension absent: head width", dense(), [](GenModel& g) { g.erase(A + "rope.dimension_count"); },
       std::nullopt, [](const HybridModel& m) {
         // The fallback is the full head width, 64, and the frequency table follows it: 64 / 2 =
         // 32 entries instead of 16.
         EXPECT_EQ(m.rope_dim, 64u);
         EXPECT_EQ(m.rope_inv_f.size(), 32u);
       }},
      {"rope dimension wider than a head", dense(),
       [](GenModel& g) { g.set(A + "rope.dimension_count", GgufValue::u32(66)); }, Err::BadDimensions},
      {"rope sections as uint32 are ignored", dense(),
       [](GenModel& g) {
         // An array of the wrong element type counts as absent rather than as an error, so the
         // model still loads and simply has no sections.
         g.set(A + "rope.dimension_sections",
               GgufValue::array(GgufType::U32, {GgufValue::u32(6), GgufValue::u32(5)}));
       },
       std::nullopt, [](const HybridModel& m) { EXPECT_FALSE(m.rope_sec.has_value()); }},
      {"defaults of theta and eps", dense(),
       [](GenModel& g) {
         g.erase(A + "rope.freq_base");
         g.erase(A + "attention.layer_norm_rms_epsilon");
       },
       std::nullopt, [](const HybridModel& m) {
         // Exact comparison is fine here, because the defaults are expected to be these very float
         // constants and not the result of a computation.
         EXPECT_EQ(m.theta, 5e6f);
         EXPECT_EQ(m.eps, 1e-6f);
       }},
      {"expert count without used count", moe(), [M](GenModel& g) { g.erase(M + "expert_used_count"); },
       Err::MissingExpertUsedCount},
      {"expert count without expert width", moe(),
       [M](GenModel& g) { g.erase(M + "expert_feed_forward_length"); }, Err::MissingExpertFeedForwardLength},
      {"both expert keys absent: used count first", moe(),
       [M](GenModel& g) {
         // Either missing key alone has its own error in the two rows above; with both gone the
         // result shows the order of the checks.
         g.erase(M + "expert_feed_forward_length");
         g.erase(M + "expert_used_count");
       },
       Err::MissingExpertUsedCount},
      {"expert stack with fewer experts than the count", moe(),
       [M](GenModel& g) { g.set(M + "expert_count", GgufValue::u32(16)); }, Err::BadDimensions},
      {"valid expert model", moe(), [](GenModel&) {}, std::nullopt,
       [](const HybridModel& m) {
         EXPECT_EQ(m.n_exp, 8u);
         EXPECT_EQ(m.top_k, 2u);
         EXPECT_EQ(m.moe_sh, 256u);
         // One router tensor per layer, since every layer of this model has an expert
         // feed-forward.
         EXPECT_EQ(m.gate_inp.size(), 4u);
         // The shared expert's gate is a single row over the embedding width, 256 values.
         EXPECT_EQ(m.gate_inp_shexp[0].size(), 256u);
         // An expert model must not also pick up the dense feed-forward tensors.
         EXPECT_TRUE(m.gate_ffn.empty());
       }},
      {"expert model without shared expert reads no shared tensors", moe(),
       [M](GenModel& g) {
         // Without this key the shared width is 0. The tensors are removed as well, so a loader
         // that still asked for them would fail with MissingTensor instead of loading.
         g.erase(M + "expert_shared_feed_forward_length");
         for (int i = 0; i < 4; ++i)
           for (auto s : {"ffn_gate_inp_shexp.weight", "ffn_gate_shexp.weight", "ffn_up_shexp.weight",
                          "ffn_down_shexp.weight"})
             g.eraseTensor("blk." + std::to_string(i) + "." + s);
       },
       std::nullopt, [](const HybridModel& m) {
         EXPECT_EQ(m.moe_sh, 0u);
         EXPECT_TRUE(m.gate_shexp.empty());
       }},
      {"embedding absent", dense(), [](GenModel& g) { g.eraseTensor("token_embd.weight"); }, Err::MissingTensor},
      {"embedding absent beats missing expert keys", moe(),
       [M](GenModel& g) {
         // The embedding is looked up before the expert keys are checked, so the missing tensor
         // wins although both faults are present.
         g.eraseTensor("token_embd.weight");
         g.erase(M + "expert_used_count");
       },
       Err::MissingTensor},
      {"output norm absent", dense(), [](GenModel& g) { g.eraseTensor("output_norm.weight"); }, Err::MissingTensor},
      {"key norm of an attention layer absent", dense(),
       [](GenModel& g) { g.eraseTensor("blk.3.attn_k_norm.weight"); }, Err::MissingTensor},
      {"dense gate absent", dense(), [](GenModel& g) { g.eraseTensor("blk.2.ffn_gate.weight"); },
       Err::MissingTensor},
      {"delta-net alpha absent without ssm_ba", dense(),
       [](GenModel& g) { g.eraseTensor("blk.0.ssm_alpha.weight"); }, Err::MissingTensor},
      {"ffn_norm serves when post_attention_norm is absent", dense(),
       [](GenModel& g) { g.tensor("blk.1.post_attention_norm.weight")->name = "blk.1.ffn_norm.weight"; },
       std::nullopt},
      {"neither ffn norm present", dense(), [](GenModel& g) { g.eraseTensor("blk.1.post_attention_norm.weight"); },
       Err::MissingTensor},
      {"tied output: the embedding serves", dense(), [](GenModel& g) { g.eraseTensor("output.weight"); },
       std::nullopt, [](const HybridModel& m) {
         // Equal bases mean the output projection reads the embedding's own bytes in the file; the
         // type has to come along with the base, or the rows would be decoded wrongly.
         EXPECT_EQ(m.output_t.base, m.embd.base);
         EXPECT_EQ(m.output_t.ty, m.embd.ty);
       }},
      {"output projection with fewer rows than the vocabulary", dense(),
       [](GenModel& g) {
         auto* t = g.tensor("output.weight");
         // The row count is lowered first, so the next line adds 1 to get the old count back. At
         // 272 bytes a row, 1000 rows become 272000 / 1000 * 999 = 271728 bytes. The tensor stays
         // well formed and merely has one row too few.
         t->dims[1] -= 1;
         t->bytes.resize(t->bytes.size() / (t->dims[1] + 1) * t->dims[1]);
       },
       Err::BadDimensions},
      {"embedding rows not matching the width", dense(),
       [](GenModel& g) {
         auto* t = g.tensor("token_embd.weight");
         // The product of the two sizes is unchanged, so the bytes still fit: 256 columns become
         // 128 with twice the rows. Only the comparison with the embedding width can catch this.
         t->dims = {t->dims[0] / 2, t->dims[1] * 2};
       },
       Err::BadDimensions},
      {"more tokenizer ids than embedding rows", dense(),
       [](GenModel& g) {
         // One token more than the generator's own list, so the last id would index a row past the
         // end of the embedding.
         auto toks = testsupport::generatedTokens(0);
         toks.push_back("extra");
         g.set("tokenizer.ggml.tokens", strArray(toks));
       },
       Err::BadDimensions},
      {"eos id beyond the embedding rows", dense(),
       [](GenModel& g) { g.set("tokenizer.ggml.eos_token_id", GgufValue::u32(100000)); }, Err::BadDimensions},
      {"key projection rows not kv heads x head width", dense(),
       [](GenModel& g) {
         auto* t = g.tensor("blk.1.attn_k.weight");
         // Rows and bytes are halved together, so the tensor agrees with itself and disagrees only
         // with kv heads times head width.
         t->dims[1] /= 2;
         t->bytes.resize(t->bytes.size() / 2);
       },
       Err::BadDimensions},
      {"value heads not a multiple of key heads", dense(),
       [](GenModel& g) { g.set(A + "ssm.group_count", GgufValue::u32(3)); }, Err::BadDimensions},
      {"feed-forward length not matching the tensors", dense(),
       [](GenModel& g) { g.set(A + "feed_forward_length", GgufValue::u32(256)); }, Err::BadDimensions},
      {"dense model without feed-forward length", dense(),
       [](GenModel& g) { g.erase(A + "feed_forward_length"); }, Err::BadDimensions},
      {"gated and plain query projections mixed", dense(),
       [](GenModel& g) {
         auto* t = g.tensor("blk.1.attn_q.weight");
         // A gated query projection has twice the rows of a plain one. Halving makes layer 1 plain
         // while layer 3 stays gated, and the model has one attn_gated flag for all its layers.
         t->dims[1] /= 2;
         t->bytes.resize(t->bytes.size() / 2);
       },
       Err::BadDimensions},
      {"unsupported tensor type", dense(),
       [](GenModel& g) {
         auto* t = g.tensor("blk.1.attn_v.weight");
         t->ty = GgmlType::Q4_1;  // 20 bytes per 32 values
         // The size is made right for the new type, 256 / 32 * 20 = 160 bytes a row, so the type
         // itself is the reason for the refusal and not a short tensor.
         t->bytes.assign(t->dims[0] / 32 * 20 * t->dims[1], 0);
       },
       Err::UnsupportedTensorType},
      {"ungated attention", [] { auto s = dense(); s.gated = false; return s; }(), [](GenModel&) {}, std::nullopt,
       [](const HybridModel& m) { EXPECT_FALSE(m.attn_gated); }},
      {"every layer attention: no delta-net tensors needed", allAttn(), [](GenModel&) {}, std::nullopt,
       [](const HybridModel& m) {
         EXPECT_EQ(m.attn_layer, (std::vector<std::uint8_t>{1, 1, 1, 1}));
         // With no delta-net tensors there is nothing to take the value heads from, so they equal
         // the key heads.
         EXPECT_EQ(m.ssm_vh, m.ssm_kh);
       }},
      {"group count 0 counts as one key head", allAttn(),
       [](GenModel& g) { g.set(A + "ssm.group_count", GgufValue::u32(0)); }, std::nullopt,
       [](const HybridModel& m) {
         // A count of 0 is raised to 1, which keeps later divisions by the number of key heads
         // defined; the value heads follow it.
         EXPECT_EQ(m.ssm_kh, 1u);
         EXPECT_EQ(m.ssm_vh, 1u);
       }},
      {"ssm_ba split into beta and alpha rows", withBa(), [](GenModel&) {}, std::nullopt,
       [](const HybridModel& m) {
         // With 4 value heads over 2 key heads (r = 2) the packed rows are
         // beta0 beta1 alpha0 alpha1 | beta2 beta3 alpha2 alpha3.
         const auto* ba = m.file->gguf().tensor("blk.0.ssm_ba.weight");
         ASSERT_NE(ba, nullptr);
         const float* rows = reinterpret_cast<const float*>(m.file->tensor_data(*ba));
         const std::size_t d = m.dim;
         // Value head h lies in group h / 2, and each group takes four rows. Head 3 is in group 1
         // at place 1, so its beta is row 4 + 1 = 5 and its alpha two rows further on, row 7.
         const int beta_rows[4] = {0, 1, 4, 5}, alpha_rows[4] = {2, 3, 6, 7};
         ASSERT_EQ(m.ssm_beta[0].size(), 4 * d);
         ASSERT_EQ(m.ssm_alpha[0].size(), 4 * d);
         for (int h = 0; h < 4; ++h) {
           // d * 4 is the byte length of one row of d floats. The loaded copies are in head order
           // without gaps, unlike the file's rows.
           EXPECT_EQ(std::memcmp(m.ssm_beta[0].data() + h * d, rows + beta_rows[h] * d, d * 4), 0) << h;
           EXPECT_EQ(std::memcmp(m.ssm_alpha[0].data() + h * d, rows + alpha_rows[h] * d, d * 4), 0) << h;
         }
       }},
      {"ssm_ba with the wrong row count", withBa(),
       [](GenModel& g) {
         auto* t = g.tensor("blk.2.ssm_ba.weight");
         // Eight rows are right here, a beta and an alpha for each of four value heads. Layer 0
         // keeps its eight, so this layer no longer agrees with it.
         t->dims[1] = 4;
         t->bytes.resize(t->bytes.size() / 2);
       },
       Err::BadDimensions},
      {"more key heads than value heads with ssm_ba", withBa(),
       [](GenModel& g) { g.set(A + "ssm.group_count", GgufValue::u32(8)); }, Err::BadDimensions},
      {"add_bos_token absent keeps bos", dense(), [](GenModel& g) { g.erase("tokenizer.ggml.add_bos_token"); },
       std::nullopt, [](const HybridModel& m) { EXPECT_TRUE(m.bos.has_value()); }},
      {"add_bos_token stored as integer 0 has no effect", dense(),
       [](GenModel& g) { g.set("tokenizer.ggml.add_bos_token", GgufValue::u8(0)); }, std::nullopt,
       [](const HybridModel& m) { EXPECT_TRUE(m.bos.has_value()); }},
  };
}

// Runs each row through the same path: generate, edit, write, load, then compare the error or call
// the check. An ASSERT that fails here ends the whole loop, so later rows are not run.
TEST(HybridLoad, ErrorTable) {
  TmpDir dir;
  int i = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // Generated afresh for each row, so that one row's edit cannot leak into the next.
    GenModel g = testsupport::generateModel(c.recipe);
    c.edit(g);
    auto lm = testsupport::writeAndLoad(g, dir.file("m" + std::to_string(i++) + ".gguf"));
    if (c.err) {
      ASSERT_FALSE(lm.has_value());
      // Compared by name, so a mismatch prints readable text instead of two enum numbers.
      EXPECT_EQ(errName(lm.error()), errName(*c.err));
    } else {
      ASSERT_TRUE(lm.has_value()) << errName(lm.error());
      // An ASSERT inside a check returns from that lambda only; the loop then goes on with the
      // next row.
      if (c.check) c.check(*lm->model);
    }
  }
}

// "<|endoftext|>" at 7 and "<|im_end|>" at 9 in a small vocabulary.
TEST(HybridLoad, EndOfTurnIds) {
  struct Row {
    std::optional<std::int64_t> eos;
    std::vector<std::uint32_t> want;
  };
  // The expected order is the eos id first, then "<|im_end|>", then "<|endoftext|>", with no id
  // twice. An eos of 9 is already "<|im_end|>" and gives {9, 7}; without an eos the two texts
  // alone give the same list; an eos of 3 comes in front of both.
  const Row rows[] = {{9, {9, 7}}, {std::nullopt, {9, 7}}, {3, {3, 9, 7}}};
  TmpDir dir;
  int i = 0;
  for (const Row& r : rows) {
    GenModel g = testsupport::generateModel(ModelRecipe::tiny("qwen35"));
    auto toks = testsupport::generatedTokens(0);
    // The generated vocabulary already holds these texts at other ids. They are renamed first,
    // with their index in the name to keep them distinct, so that 7 and 9 below are the only ids
    // with the texts.
    for (auto& t : toks)
      if (t == "<|im_end|>" || t == "<|endoftext|>") t = "<|renamed" + std::to_string(&t - toks.data()) + "|>";
    toks[7] = "<|endoftext|>";
    toks[9] = "<|im_end|>";
    g.set("tokenizer.ggml.tokens", strArray(toks));
    if (r.eos) {
      g.set("tokenizer.ggml.eos_token_id", GgufValue::u32(static_cast<std::uint32_t>(*r.eos)));
    } else {
      // The generated file has an eos key of its own, so a row without one must remove it.
      g.erase("tokenizer.ggml.eos_token_id");
    }
    auto lm = testsupport::writeAndLoad(g, dir.file("e" + std::to_string(i++) + ".gguf"));
    ASSERT_TRUE(lm.has_value()) << errName(lm.error());
    EXPECT_EQ(lm->model->end_of_turn, r.want);
    // The model holds the id as a signed number, with -1 for a file that names none.
    EXPECT_EQ(lm->model->eos, r.eos.value_or(-1));
  }
}

// Every generated type and both architectures load; the f32 copies equal the
// dequantised file rows.
TEST(HybridLoad, GeneratedTypesAndArchitectures) {
  TmpDir dir;
  int i = 0;
  for (const char* arch : {"qwen35", "qwen35moe"}) {
    for (GgmlType t : {GgmlType::F32, GgmlType::F16, GgmlType::BF16, GgmlType::Q8_0, GgmlType::Q4_0,
                       GgmlType::Q4_K, GgmlType::Q5_K, GgmlType::Q6_K}) {
      SCOPED_TRACE(std::string(arch) + " " + std::string(gguf::GgmlType_name(t)));
      auto recipe = ModelRecipe::tiny(arch);
      recipe.wtype = t;
      auto g = testsupport::generateModel(recipe);
      // Makes sure the recipe's type really reached the tensor; otherwise the loop could pass
      // while testing one type eight times.
      EXPECT_EQ(g.tensor("blk.1.attn_q.weight")->ty, t);
      auto lm = testsupport::writeAndLoad(g, dir.file("t" + std::to_string(i++) + ".gguf"));
      ASSERT_TRUE(lm.has_value()) << errName(lm.error());
      const HybridModel& m = *lm->model;
      EXPECT_EQ(m.q_t[1].ty, t);
      const auto* qe = lm->file->gguf().tensor("blk.1.attn_q.weight");
      std::vector<float> row(m.dim);
      const std::size_t rb = engine::quant::rowBytes(t, m.dim);
      // The base is a byte offset into the mapped file, not a pointer. Row 5 begins 5 * rb bytes
      // after it, which for F32 is 5 * 1024 = 5120, while in the f32 copy below it begins at
      // element 5 * 256 = 1280.
      engine::quant::dequantRow(lm->file->mapping().data(), t, m.q_t[1].base + 5 * rb, m.dim, row.data());
      // Bit equality is expected for quantised types too, as the copy should hold what dequantRow
      // gives for the same bytes.
      EXPECT_EQ(std::memcmp(row.data(), m.q_w[1].data() + 5 * m.dim, m.dim * 4), 0);
      EXPECT_EQ(m.q_t[1].base, lm->file->tensor_base(*qe));
    }
  }
}

// The reference quantisers stay close to the values they encode.
TEST(HybridGenerator, QuantisersRoundTrip) {
  std::vector<float> v(512);
  // A smooth wave with both signs, at most 0.8 in size, so the tolerances below can be read as
  // absolute errors against that peak.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.37f * static_cast<float>(i)) * 0.8f;
  struct Row {
    GgmlType t;
    float tol;
  };
  // Tolerances follow the precision of each type: F32 must come back exactly, and fewer bits allow
  // more error. For Q8_0 a step is about 0.8 / 127 = 0.0063, so rounding to the nearest is off by
  // about 0.0032, within 5e-3.
  for (Row r : {Row{GgmlType::F32, 0}, Row{GgmlType::F16, 1e-3f}, Row{GgmlType::BF16, 4e-3f},
                Row{GgmlType::Q8_0, 5e-3f}, Row{GgmlType::Q4_0, 0.11f}, Row{GgmlType::Q4_K, 0.08f},
                Row{GgmlType::Q5_K, 0.04f}, Row{GgmlType::Q6_K, 0.02f}}) {
    SCOPED_TRACE(std::string(gguf::GgmlType_name(r.t)));
    auto bytes = testsupport::quantizeRows(r.t, v, 256);
    ASSERT_EQ(bytes.size(), 2 * engine::quant::rowBytes(r.t, 256));
    std::vector<float> back(512);
    // The rows are decoded separately: the source offset advances in encoded bytes, the
    // destination in floats.
    for (int row = 0; row < 2; ++row)
      engine::quant::dequantRow(bytes.data(), r.t, row * engine::quant::rowBytes(r.t, 256), 256,
                                back.data() + row * 256);
    float worst = 0;
    for (std::size_t i = 0; i < v.size(); ++i) worst = std::max(worst, std::fabs(back[i] - v[i]));
    EXPECT_LE(worst, r.tol);
  }
}

// The two files written by an independent writer load with the same loader.
TEST(HybridLoad, ReferenceModels) {
  const std::string dense_path = testsupport::referenceModel("qwen35-tiny-q8_0.gguf");
  const std::string moe_path = testsupport::referenceModel("qwen35moe-tiny-q4_0.gguf");
  // Both files are needed, so the test is skipped as a whole when either path comes back empty.
  if (dense_path.empty() || moe_path.empty()) GTEST_SKIP() << "reference models not present";
  for (const auto& path : {dense_path, moe_path}) {
    SCOPED_TRACE(path);
    auto lm = testsupport::openAndLoad(path);
    ASSERT_TRUE(lm.has_value()) << errName(lm.error());
    const HybridModel& m = *lm->model;
    EXPECT_EQ(m.layers, 4u);
    EXPECT_EQ(m.attn_layer, (std::vector<std::uint8_t>{0, 1, 0, 1}));
    EXPECT_EQ(m.dim, 128u);
    EXPECT_EQ(m.hd, 32u);
    EXPECT_EQ(m.vocab, 151936u);
    EXPECT_EQ(m.ssm_kh, 2u);
    EXPECT_EQ(m.ssm_vh, 4u);
    EXPECT_EQ(m.ssm_state, 32u);
    EXPECT_TRUE(m.attn_gated);
    EXPECT_EQ(m.rope_dim, 16u);
    // Same rule as in the generated model: 3 + 3 + 2 + 0 = 8, half of the rope dimension of 16.
    EXPECT_EQ(*m.rope_sec, (std::vector<std::int32_t>{3, 3, 2, 0}));
    // The order matters, as in EndOfTurnIds: the eos id comes first and "<|endoftext|>" after it.
    EXPECT_EQ(m.end_of_turn, (std::vector<std::uint32_t>{151645, 151643}));
    EXPECT_FALSE(m.bos.has_value());
    EXPECT_EQ(m.ssm_alpha[0].size(), 4u * 128u);
    if (path == moe_path) {
      EXPECT_EQ(m.n_exp, 8u);
      EXPECT_EQ(m.top_k, 2u);
      EXPECT_EQ(m.moe, 64u);
      EXPECT_EQ(m.moe_sh, 128u);
    } else {
      // Zero experts is how a dense model shows itself; its feed-forward width is then in ffn.
      EXPECT_EQ(m.n_exp, 0u);
      EXPECT_EQ(m.ffn, 256u);
    }
  }
}

// The generator writes the keys and tensor names of the reference files: every
// key of the reference dense file exists in a generated file of the same shape
// with the same value kind, and the tensor names agree.
TEST(HybridGenerator, MirrorsReferenceLayout) {
  const std::string ref = testsupport::referenceModel("qwen35-tiny-q8_0.gguf");
  if (ref.empty()) GTEST_SKIP() << "reference model not present";
  auto rf = gguf::ModelFile::open(ref);
  ASSERT_TRUE(rf.has_value());
  TmpDir dir;
  auto g = testsupport::generateModel(ModelRecipe::tiny("qwen35"));
  ASSERT_TRUE(g.write(dir.file("g.gguf")).has_value());
  auto gf = gguf::ModelFile::open(dir.file("g.gguf"));
  ASSERT_TRUE(gf.has_value());
  const auto& rg = (*rf)->gguf();
  const auto& gg = (*gf)->gguf();
  // Asserted before the loop because both maps are indexed with the same i; a shorter second map
  // would otherwise be read past its end.
  ASSERT_EQ(rg.metadata_map.size(), gg.metadata_map.size());
  for (std::size_t i = 0; i < rg.metadata_map.size(); ++i) {
    // Entries are paired by position, so the generator has to keep the reference's key order as
    // well as its set of keys.
    const auto& [rk, rv] = rg.metadata_map.items()[i];
    const auto& [gk, gv] = gg.metadata_map.items()[i];
    EXPECT_EQ(rk, gk);
    // Kinds and not values: the two models differ in size, for example 128 against 256 in
    // embedding width.
    EXPECT_EQ(rv.kind(), gv.kind()) << rk;
  }
  ASSERT_EQ(rg.tensors().size(), gg.tensors().size());
  for (std::size_t i = 0; i < rg.tensors().size(); ++i) {
    EXPECT_EQ(rg.tensors()[i].first, gg.tensors()[i].first);
    // Compares the number of dimensions only, as the extents differ between the two models.
    EXPECT_EQ(rg.tensors()[i].second.dims.size(), gg.tensors()[i].second.dims.size());
  }
}

}  // namespace

namespace {

// The command-line generator writes files the loader takes, with its switches
// in effect.
TEST(HybridGenerator, ToolWritesLoadableFiles) {
  // Runs the built program through the shell, then loads what it wrote and checks that each switch
  // shows in the model, so both the option parsing and the writing are covered.
  TmpDir dir;
  const std::string tool = std::string(ORV_BINARY_DIR) + "/orvandel-mkmodel";
  struct Row {
    std::string args;
    std::function<void(const HybridModel&)> check;
  };
  const Row rows[] = {
      {"--preset tiny --arch qwen35moe --type Q4_K --ssm-ba --tied --no-shared",
       [](const HybridModel& m) {
         EXPECT_EQ(m.n_exp, 8u);
         EXPECT_EQ(m.moe_sh, 0u);
         EXPECT_EQ(m.output_t.base, m.embd.base);
         EXPECT_EQ(m.gate_exps[0].ty, GgmlType::Q4_K);
         EXPECT_EQ(m.ssm_beta[0].size(), m.ssm_vh * m.dim);
       }},
      {"--preset tiny --arch qwen35 --type BF16 --pattern AALA --ungated --seed 9",
       [](const HybridModel& m) {
         EXPECT_EQ(m.attn_layer, (std::vector<std::uint8_t>{1, 1, 0, 1}));
         EXPECT_FALSE(m.attn_gated);
         // Layer 0 is an attention layer under this pattern, so it has a query projection whose
         // type can be checked.
         EXPECT_EQ(m.q_t[0].ty, GgmlType::BF16);
       }},
  };
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    const std::string out = dir.file("g" + std::to_string(i++) + ".gguf");
    ASSERT_EQ(std::system((tool + " " + r.args + " -o " + out).c_str()), 0);
    auto lm = testsupport::openAndLoad(out);
    ASSERT_TRUE(lm.has_value()) << errName(lm.error());
    r.check(*lm->model);
  }
  // An unknown type must end in a failing exit status. The expected error message is dropped to
  // keep it out of the test log.
  EXPECT_NE(std::system((tool + " --type Q9_9 -o " + dir.file("x.gguf") + " 2>/dev/null").c_str()), 0);
}

// --help names every mode and every option of the usage text, one line each.
TEST(HybridGenerator, HelpListsEveryModeAndOption) {
  const std::string tool = std::string(ORV_BINARY_DIR) + "/orvandel-mkmodel";
  // Collects everything a command prints and stores its wait status. If the pipe cannot be opened,
  // status keeps the value it had and the text is empty.
  auto output = [](const std::string& cmd, int& status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    // Appends by length, since the buffer has no terminating zero; a read of 0 bytes ends the
    // loop.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    status = pclose(p);
    return out;
  };
  // Starts at a failing value, so a pipe that never opened cannot pass for a successful --help.
  int status = -1;
  const std::string help = output(tool + " --help", status);
  ASSERT_EQ(status, 0);
  // An unknown option is used to get the usage text. It is expected with a failing status, and
  // stderr is joined to the pipe so the text is caught wherever it is printed.
  const std::string usage = output(tool + " --no-such-option 2>&1", status);
  EXPECT_NE(status, 0);
  std::size_t flags = 0;
  // Takes each "--" in the usage as the start of an option and resumes just behind the dashes.
  // Single hyphens inside a name belong to it, so "--no-shared" is read as one option.
  for (std::size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
    std::size_t end = at + 2;
    while (end < usage.size() && (std::isalnum(static_cast<unsigned char>(usage[end])) || usage[end] == '-')) ++end;
    const std::string flag = usage.substr(at, end - at);
    // The newline and two spaces tie the match to the start of a help line, and the space behind
    // it stops a longer option with the same beginning from counting.
    EXPECT_NE(help.find("\n  " + flag + " "), std::string::npos) << flag;
    ++flags;
  }
  // Guards against a usage text that yields few or no options, for which the loop above would pass
  // without checking much. Repeated mentions are counted again.
  EXPECT_GT(flags, 40u);
  // Some entries end in a space because a longer mode begins the same way: "--arch qwen35 " must
  // not be satisfied by the line for "--arch qwen35moe".
  for (const char* mode :
       {"--arch qwen35 ", "--arch qwen35moe", "--arch nemotron_h ", "--arch nemotron_h_moe", "--arch gemma4",
        "--arch spark2_5", "--arch roza4zuv", "--arch qwen3 ", "--arch qwen3asr", "--arch clip ", "--arch clip-audio",
        "--arch nemotron_parse", "--projector gemma4v ", "--projector gemma4a", "--projector gemma4v+gemma4a",
        "--projector gemma4uv", "--projector nemotron_v2_vl", "--speech talker", "--speech codec"}) {
    EXPECT_NE(help.find("\n  " + std::string(mode)), std::string::npos) << mode;
  }
}

}  // namespace


namespace {

// The generated vocabulary builds a byte-level tokenizer: merges apply, text
// round-trips, and the end-of-turn text is the model's eos.
TEST(HybridGenerator, TokenizerBuildsFromGeneratedFile) {
  TmpDir dir;
  auto g = testsupport::generateModel(ModelRecipe::tiny("qwen35"));
  auto lm = testsupport::writeAndLoad(g, dir.file("tok.gguf"));
  ASSERT_TRUE(lm.has_value());
  auto tok = tokenizer::mod::Tokenizer::from_gguf(lm->file->gguf());
  ASSERT_TRUE(tok.has_value()) << errName(tok.error());
  const std::string text = "Hello world, the answer is 42.";
  auto ids = tok->encode(text);
  ASSERT_TRUE(ids.has_value());
  // The text has 30 bytes, and a byte-level vocabulary without merges would give one id for each.
  EXPECT_LT(ids->size(), text.size());  // merges made longer tokens
  // Ids index rows of the embedding, so one at or above vocab could not be fed to this model.
  for (auto id : *ids) EXPECT_LT(id, lm->model->vocab);
  EXPECT_EQ(tok->decode(*ids), text);
  const auto toks = testsupport::generatedTokens(0);
  EXPECT_EQ(toks[static_cast<std::size_t>(lm->model->eos)], "<|im_end|>");
  // The eos is "<|im_end|>" itself and is listed once, which leaves two ids and puts
  // "<|endoftext|>" second.
  EXPECT_EQ(lm->model->end_of_turn.size(), 2u);
  EXPECT_EQ(toks[lm->model->end_of_turn[1]], "<|endoftext|>");
}

}  // namespace
