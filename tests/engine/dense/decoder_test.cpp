// ctest-labels: asan
// The dense decoder on generated two-layer files: loading under both metadata layouts,
// the forward pass against the f64 reference (with and without int8 packs, every cache
// kind), the rotary embedding, and the decoding loop's limits, splices and stops.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/dense.h"
#include "kernels.h"
#include "support/dense_gen.h"
#include "support/dense_ref.h"
#include "support/env_set.h"
#include "support/hybrid_ref.h"
#include "support/model_gen_parts.h"
#include "support/tmpdir.h"

namespace {

using engine::dense::DenseModel;
using engine::dense::DenseScratch;
using engine::kv_cache::KvCache;
using engine::kv_cache::Kind;
using gguf::GgmlType;
using testsupport::DenseLoaded;
using testsupport::DenseRecipe;
using testsupport::EnvSet;
using testsupport::GenModel;
using testsupport::GgufValue;
using testsupport::TmpDir;

bool tier2() { return kernels::nativeTier() == 2; }

// Writes m and loads it with ORV_NATIVE set to native (nullptr: unset).
Result<DenseLoaded> load(const TmpDir& dir, const GenModel& m, const std::string& name, const char* native = nullptr) {
  EnvSet e("ORV_NATIVE", native);
  return testsupport::writeAndLoadDense(m, dir.file(name + ".gguf"));
}

std::uint32_t tokenId(const DenseModel& m, std::string_view text) {
  auto toks = m.file->gguf().metadata("tokenizer.ggml.tokens")->as_str_array();
  for (std::size_t i = 0; i < toks->size(); ++i)
    if ((*toks)[i] == text) return static_cast<std::uint32_t>(i);
  return UINT32_MAX;
}

// ---- loading -------------------------------------------------------------------------

struct LoadCase {
  std::string name;
  DenseRecipe recipe;
  std::function<void(GenModel&)> edit;
  std::optional<Err> err;                              // expected failure
  std::function<void(const DenseModel&)> check = {};  // on success
};

TEST(DenseLoad, LayoutsDefaultsAndRefusals) {
  const DenseRecipe asr = DenseRecipe::tiny("qwen3asr"), q3 = DenseRecipe::tiny("qwen3");
  DenseRecipe asr_hd64 = asr, asr_theta = asr, q3_theta = q3;
  asr_hd64.hd = 64;
  asr_theta.theta = 3e5f;
  q3_theta.theta = 1e4f;
  const auto none = [](GenModel&) {};
  const auto erase = [](std::initializer_list<const char*> keys) {
    return [keys = std::vector<std::string>(keys.begin(), keys.end())](GenModel& g) {
      for (const auto& k : keys) g.erase(k);
    };
  };
  const auto setU32 = [](std::vector<std::pair<std::string, std::uint32_t>> kv) {
    return [kv](GenModel& g) {
      for (const auto& [k, v] : kv) g.set(k, GgufValue::u32(v));
    };
  };
  // A vocabulary without either end marker.
  const auto noMarkers = [](GenModel& g) {
    std::vector<std::string> toks;
    for (std::size_t i = 0; i < g.tensor("token_embd.weight")->dims[1]; ++i) toks.push_back("t" + std::to_string(i));
    g.set("tokenizer.ggml.tokens", testsupport::gen::strArray(toks));
  };
  const std::vector<LoadCase> cases = {
      {"asr defaults", asr_theta, erase({"qwen3asr.llm.head_dim", "qwen3asr.llm.rope_theta", "qwen3asr.llm.rms_norm_eps"}),
       std::nullopt,
       [](const DenseModel& m) {
         EXPECT_EQ(m.hd, 128u);
         EXPECT_EQ(m.theta, 1e6f);
         EXPECT_EQ(m.eps, 1e-6f);
         EXPECT_EQ(m.layers, 2u);
         EXPECT_EQ(m.inv_f.size(), 64u);
       }},
      {"asr head_dim read", asr_hd64, none, std::nullopt,
       [](const DenseModel& m) {
         EXPECT_EQ(m.hd, 64u);
         EXPECT_EQ(m.theta, 1e6f);
       }},
      {"arch default theta", q3_theta, erase({"qwen3.rope.freq_base"}), std::nullopt,
       [](const DenseModel& m) { EXPECT_EQ(m.theta, 5e6f); }},
      {"arch theta read", q3_theta, none, std::nullopt, [](const DenseModel& m) { EXPECT_EQ(m.theta, 1e4f); }},
      {"arch expert_count 0", q3, setU32({{"qwen3.expert_count", 0}}), Err::UnsupportedArch},
      {"arch ssm.conv_kernel", q3, setU32({{"qwen3.ssm.conv_kernel", 4}}), Err::UnsupportedArch},
      {"arch ssm tensor", q3,
       [](GenModel& g) { g.tensors.push_back({"blk.0.ssm_conv1d.weight", GgmlType::F32, {4}, std::vector<std::uint8_t>(16)}); },
       Err::UnsupportedArch},
      {"experts refused before sizes", q3,
       [](GenModel& g) {
         g.set("qwen3.expert_count", GgufValue::u32(8));
         g.erase("qwen3.block_count");
       },
       Err::UnsupportedArch},
      {"asr with expert_count", asr, setU32({{"qwen3asr.expert_count", 8}, {"qwen3asr.llm.expert_count", 8}}),
       std::nullopt},
      {"no architecture", asr, erase({"general.architecture"}), Err::MissingMetadata},
      {"no layer count", asr, erase({"qwen3asr.llm.n_layers"}), Err::MissingMetadata},
      {"arch no ffn", q3, erase({"qwen3.feed_forward_length"}), Err::MissingMetadata},
      {"heads 6 kv 4", asr, setU32({{"qwen3asr.llm.n_heads", 6}, {"qwen3asr.llm.n_kv_heads", 4}}), Err::BadDimensions},
      {"zero heads", asr, setU32({{"qwen3asr.llm.n_heads", 0}}), Err::BadDimensions},
      {"zero kv", q3, setU32({{"qwen3.attention.head_count_kv", 0}}), Err::BadDimensions},
      {"zero dim", asr, setU32({{"qwen3asr.llm.d_model", 0}}), Err::BadDimensions},
      {"zero head width", asr, setU32({{"qwen3asr.llm.head_dim", 0}}), Err::BadDimensions},
      {"no embedding", asr, [](GenModel& g) { g.eraseTensor("token_embd.weight"); }, Err::MissingTensor},
      {"no final norm", asr, [](GenModel& g) { g.eraseTensor("output_norm.weight"); }, Err::MissingTensor},
      {"layer 1 without down", asr, [](GenModel& g) { g.eraseTensor("blk.1.ffn_down.weight"); }, Err::MissingTensor},
      {"layer 1 without k norm", asr, [](GenModel& g) { g.eraseTensor("blk.1.attn_k_norm.weight"); },
       Err::MissingTensor},
      // Wider heads than the file's matrices hold: no row read may leave them.
      {"q matrix short", asr, setU32({{"qwen3asr.llm.head_dim", 256}}), Err::MissingTensor},
      {"ffn wider than the file", asr, setU32({{"qwen3asr.llm.ff_dim", 512}}), Err::MissingTensor},
      {"output shorter than vocab", asr,
       [](GenModel& g) {
         auto* t = g.tensor("output.weight");
         t->dims[1] -= 1;
         t->bytes.resize(t->bytes.size() - 2 * 256);
       },
       Err::MissingTensor},
      {"tied output", asr, [](GenModel& g) { g.eraseTensor("output.weight"); }, std::nullopt,
       [](const DenseModel& m) {
         auto e = DenseModel::dequantTensor(*m.file, "token_embd.weight");
         ASSERT_TRUE(e.has_value());
         EXPECT_EQ(m.output_w, *e);
       }},
      {"eos is im_end, listed once", asr, none, std::nullopt,
       [](const DenseModel& m) {
         const std::uint32_t im_end = tokenId(m, "<|im_end|>"), eot = tokenId(m, "<|endoftext|>");
         EXPECT_EQ(m.eos, im_end);
         EXPECT_EQ(m.end_of_turn, (std::vector<std::uint32_t>{im_end, eot}));
         EXPECT_EQ(m.bos, std::optional<std::uint32_t>(eot));
       }},
      {"no eos", asr, erase({"tokenizer.ggml.eos_token_id"}), std::nullopt,
       [](const DenseModel& m) {
         EXPECT_EQ(m.eos, -1);
         EXPECT_EQ(m.end_of_turn, (std::vector<std::uint32_t>{tokenId(m, "<|im_end|>"), tokenId(m, "<|endoftext|>")}));
       }},
      {"no end markers", asr, noMarkers, std::nullopt,
       [](const DenseModel& m) {
         ASSERT_GE(m.eos, 0);
         EXPECT_EQ(m.end_of_turn, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(m.eos)}));
       }},
      {"neither marker nor eos", asr,
       [&](GenModel& g) {
         noMarkers(g);
         g.erase("tokenizer.ggml.eos_token_id");
       },
       std::nullopt, [](const DenseModel& m) { EXPECT_TRUE(m.end_of_turn.empty()); }},
      {"add_bos_token false", asr, [](GenModel& g) { g.set("tokenizer.ggml.add_bos_token", GgufValue::boolean(false)); },
       std::nullopt, [](const DenseModel& m) { EXPECT_FALSE(m.bos.has_value()); }},
      {"add_bos_token true", asr, [](GenModel& g) { g.set("tokenizer.ggml.add_bos_token", GgufValue::boolean(true)); },
       std::nullopt, [](const DenseModel& m) { EXPECT_TRUE(m.bos.has_value()); }},
      {"add_bos_token not a boolean", asr, setU32({{"tokenizer.ggml.add_bos_token", 0}}), std::nullopt,
       [](const DenseModel& m) { EXPECT_TRUE(m.bos.has_value()); }},
  };
  TmpDir dir;
  std::size_t i = 0;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    GenModel g = testsupport::generateDense(c.recipe);
    c.edit(g);
    auto r = load(dir, g, "m" + std::to_string(i++), "0");
    if (c.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.err) << errName(r.error());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << errName(r.error());
    EXPECT_EQ(r->model->vocab, r->file->gguf().tensor("token_embd.weight")->element_count() / r->model->dim);
    if (c.check) c.check(*r->model);
  }
}

}  // namespace
