// ctest-labels: asan
// Gemma4Model::load on generated files: layer kinds from the pattern key or the
// every-sixth rule, shared key/value layers, per-layer inputs, per-layer feed-forward
// widths, token ids, output scales, rope factors, expert tensors, and every refusal
// (the AddressSanitizer pass checks that no refused load leaks).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/gemma4/model.h"
#include "support/gemma4_gen.h"
#include "support/tmpdir.h"

namespace {

using engine::gemma4_dense::Gemma4Model;
using engine::gemma4_dense::LayerKind;
using testsupport::Gemma4Recipe;
using testsupport::GenModel;
using testsupport::GgufType;
using testsupport::GgufValue;
using testsupport::TmpDir;

// Small widths so that thirty layers stay cheap.
Gemma4Recipe small() {
  // The two kinds get different head sizes, 16 and 32, so a check on hd also shows which kind's
  // sizes a layer took. With one key head and two query heads, key rows equal the head size and
  // query rows are twice that: 32 for a sliding layer, 64 for a global one.
  Gemma4Recipe r;
  r.dim = 64;
  r.heads = 2;
  r.kv_swa = 1;
  r.kv_global = 1;
  r.hd_swa = 16;
  r.hd_global = 32;
  r.ffn = 64;
  return r;
}

std::string kindsOf(const Gemma4Model& m) {
  std::string k;
  for (const auto& L : m.layer) k.push_back(L.kind == LayerKind::global ? 'G' : 'S');
  return k;
}

// One row of the table. The recipe is generated first, then edit changes the generated model
// before it is written, which is how a case makes metadata and tensors disagree. With error set,
// check is not run.
struct Case {
  std::string name;
  Gemma4Recipe recipe;
  std::function<void(GenModel&)> edit;          // may be empty
  std::optional<Err> error;                     // expected failure, or success
  std::function<void(const Gemma4Model&)> check;  // on success
};

std::vector<Case> cases() {
  std::vector<Case> c;
  auto r = small();

  {
    Case k{"every sixth layer is global without a pattern", r, nullptr, {}, nullptr};
    k.recipe.layers = 12;
    k.recipe.pattern.clear();
    k.check = [](const Gemma4Model& m) {
      // Counting from 1, layers 6 and 12 are global, that is indices 5 and 11.
      EXPECT_EQ(kindsOf(m), "SSSSSGSSSSSG");
      for (std::size_t i = 0; i < 12; ++i) {
        // Without shared layers each layer is its own key/value source, and kv_from_start, the
        // first index that borrows, equals the layer count.
        EXPECT_EQ(m.layer[i].kv_src, i);
        EXPECT_EQ(m.layer[i].hd, m.layer[i].kind == LayerKind::global ? 32u : 16u);
      }
      EXPECT_EQ(m.kv_from_start, 12u);
    };
    c.push_back(k);
  }
  {
    Case k{"a short pattern is continued by the every-sixth rule", r, nullptr, {}, nullptr};
    k.recipe.layers = 7;
    k.recipe.pattern = "GS";
    // The file covers layers 0 and 1. The rule then takes over by absolute index, not from the end
    // of the pattern: of layers 2 to 6 it makes index 5 global.
    k.check = [](const Gemma4Model& m) { EXPECT_EQ(kindsOf(m), "GSSSSGS"); };
    c.push_back(k);
  }
  {
    Case k{"a short pattern is refused with shared layers", r, nullptr, Err::MissingMetadata, nullptr};
    k.recipe.layers = 7;
    // Six entries for seven layers. The case above shows that a short pattern alone loads, so it
    // is the two shared layers that turn it into a refusal.
    k.recipe.pattern = "GSSSSG";
    k.recipe.shared_kv = 2;
    c.push_back(k);
  }
  {
    Case k{"a short pattern is refused with per-layer inputs", r, nullptr, Err::MissingMetadata, nullptr};
    k.recipe.layers = 7;
    k.recipe.pattern = "GSSSSG";
    k.recipe.ple_dim = 32;
    c.push_back(k);
  }
  {
    Case k{"int32 pattern values 0 and 2", r, nullptr, {}, nullptr};
    k.recipe.layers = 3;
    k.edit = [](GenModel& g) {
      // Zero means global and nonzero sliding. Using 2 checks that the loader tests for zero
      // rather than comparing with 1: 2, 2, 0 must read as SSG.
      g.set("gemma4.attention.sliding_window_pattern",
            GgufValue::array(GgufType::I32, {GgufValue::i32(2), GgufValue::i32(2), GgufValue::i32(0)}));
    };
    // Kept in step with the array above: edit replaces the metadata, while the tensors come from
    // the recipe.
    k.recipe.pattern = "SSG";
    k.check = [](const Gemma4Model& m) { EXPECT_EQ(kindsOf(m), "SSG"); };
    c.push_back(k);
  }
  {
    Case k{"uint32 pattern", r, nullptr, {}, nullptr};
    k.recipe.layers = 3;
    k.recipe.pattern = "GSG";
    k.recipe.pattern_type = Gemma4Recipe::PatternType::uint32;
    k.check = [](const Gemma4Model& m) { EXPECT_EQ(kindsOf(m), "GSG"); };
    c.push_back(k);
  }
  const std::string p30 = "SSSSSGSSSSSGSSSSSGSSSSSGSSSGSG";  // layers 26 S, 27 G, 28 S, 29 G
  {
    Case k{"30 layers, two shared: 28 reads 26, 29 reads 27", r, nullptr, {}, nullptr};
    k.recipe.layers = 30;
    k.recipe.pattern = p30;
    k.recipe.shared_kv = 2;
    k.check = [](const Gemma4Model& m) {
      // 30 layers less 2 shared gives 28 as the first borrowing layer. A sliding borrower reads
      // two before that index, 28 - 2 = 26, and a global one reads one before it, 28 - 1 = 27.
      EXPECT_EQ(m.kv_from_start, 28u);
      EXPECT_EQ(m.layer[28].kv_src, 26u);
      EXPECT_EQ(m.layer[29].kv_src, 27u);
      EXPECT_EQ(m.layer[29].kvh, m.layer[27].kvh);
      for (std::size_t i : {28u, 29u}) {
        // Borrowing layers hold neither key nor value weights, nor a key norm; code that walks the
        // layers must go through kv_src to find them.
        EXPECT_FALSE(m.layer[i].k_w);
        EXPECT_FALSE(m.layer[i].v_w);
        EXPECT_TRUE(m.layer[i].k_norm.empty());
      }
      EXPECT_TRUE(m.layer[27].k_w && m.layer[26].k_w);
    };
    c.push_back(k);
  }
  {
    Case k{"shared source of another kind", r, nullptr, Err::MissingMetadata, nullptr};
    k.recipe.layers = 30;
    k.recipe.pattern = p30;
    // Layer 28 still has a sliding source in 26, so the mismatch at layer 29 alone must be enough
    // to refuse the file.
    k.recipe.pattern[27] = 'S';  // layer 29 (global) would read layer 27 (sliding)
    k.recipe.shared_kv = 2;
    c.push_back(k);
  }
  // By the offsets seen in the 30-layer case, 3 shared puts kv_from_start at 1, where a sliding
  // borrower would need layer -1. With 4 there is no owner at all, and with 5 the subtraction 4 -
  // 5 goes below zero.
  for (std::uint32_t shared : {4u, 3u, 5u}) {
    // 4 layers: all shared, one own layer left, more shared than layers.
    Case k{"shared " + std::to_string(shared) + " of 4 layers", r, nullptr, Err::MissingMetadata, nullptr};
    k.recipe.shared_kv = shared;
    c.push_back(k);
  }
  {
    Case k{"a global layer without attn_v keeps its keys as values", r, nullptr, {}, nullptr};
    k.recipe.global_v = false;
    k.check = [](const Gemma4Model& m) {
      EXPECT_FALSE(m.layer[3].v_w);
      EXPECT_TRUE(m.layer[3].k_w);
      EXPECT_TRUE(m.layer[0].v_w);
    };
    c.push_back(k);
  }
  {
    Case k{"a sliding layer without attn_v", r, [](GenModel& g) { g.eraseTensor("blk.1.attn_v.weight"); },
           Err::MissingTensor, nullptr};
    c.push_back(k);
  }
  {
    Case k{"bos as a string, eos from the file", r,
           [](GenModel& g) { g.set("tokenizer.ggml.bos_token_id", GgufValue::str("7")); }, {}, nullptr};
    k.check = [](const Gemma4Model& m) {
      // The string is not parsed into 7. A value of the wrong type falls back to 2 and the load
      // still succeeds.
      EXPECT_EQ(m.bos, 2u);
      EXPECT_EQ(m.eos, 1u);
    };
    c.push_back(k);
  }
  {
    Case k{"token ids from the file", r, [](GenModel& g) {
             g.set("tokenizer.ggml.bos_token_id", GgufValue::u32(5));
             g.set("tokenizer.ggml.eos_token_id", GgufValue::u32(106));
           },
           {}, nullptr};
    k.check = [](const Gemma4Model& m) {
      EXPECT_EQ(m.bos, 5u);
      EXPECT_EQ(m.eos, 106u);
    };
    c.push_back(k);
  }
  {
    Case k{"block_count 0", r, [](GenModel& g) { g.set("gemma4.block_count", GgufValue::u32(0)); }, {}, nullptr};
    k.check = [](const Gemma4Model& m) {
      EXPECT_EQ(m.n_layers, 0u);
      EXPECT_TRUE(m.layer.empty());
      EXPECT_GT(m.vocab, 300u);
    };
    c.push_back(k);
  }
  {
    Case k{"defaults and read values", r, nullptr, {}, nullptr};
    k.recipe.softcap = 0;
    k.check = [](const Gemma4Model& m) {
      EXPECT_EQ(m.softcap, 0.0f);
      EXPECT_EQ(m.swa_window, 512u);
      EXPECT_EQ(m.theta_global, 1e6f);
      EXPECT_EQ(m.theta_swa, 1e4f);
      EXPECT_EQ(m.dim, 64u);
      EXPECT_EQ(m.ffn, 64u);
      // Global layers take the model-level rope factors; sliding ones have none.
      EXPECT_EQ(m.layer[3].rope_freqs.size(), 16u);
      EXPECT_TRUE(m.layer[0].rope_freqs.empty());
      for (const auto& L : m.layer) EXPECT_TRUE(L.out_scale >= 0.5f && L.out_scale <= 1.0f);
      EXPECT_FALSE(m.hasMoe());
    };
    c.push_back(k);
  }
  {
    Case k{"no output scale tensor means 1", r, nullptr, {}, nullptr};
    k.recipe.out_scales = false;
    k.check = [](const Gemma4Model& m) {
      for (const auto& L : m.layer) EXPECT_EQ(L.out_scale, 1.0f);
    };
    c.push_back(k);
  }
  {
    Case k{"per-layer feed-forward widths", r, nullptr, {}, nullptr};
    k.recipe.ffn_layers = {64, 128, 96, 64};
    k.check = [](const Gemma4Model& m) {
      // The model-level width is the largest of 64, 128, 96 and 64, so a buffer sized by m.ffn
      // fits the widest layer.
      EXPECT_EQ(m.ffn, 128u);
      EXPECT_EQ(m.layer[1].ffn, 128u);
      EXPECT_EQ(m.layer[2].ffn, 96u);
    };
    c.push_back(k);
  }
  {
    Case k{"per-layer widths shorter than the layers", r, nullptr, Err::MissingMetadata, nullptr};
    k.recipe.ffn_layers = {64, 64, 64, 64};
    k.edit = [](GenModel& g) {
      g.set("gemma4.feed_forward_length", GgufValue::array(GgufType::I32, {GgufValue::i32(64), GgufValue::i32(64)}));
    };
    c.push_back(k);
  }
  {
    Case k{"per-layer inputs", r, nullptr, {}, nullptr};
    k.recipe.ple_dim = 32;
    k.check = [](const Gemma4Model& m) {
      EXPECT_EQ(m.ple_dim, 32u);
      EXPECT_TRUE(m.ple_tok_embd && m.ple_model_proj);
      EXPECT_EQ(m.ple_proj_norm.size(), 32u);
      for (const auto& L : m.layer) EXPECT_TRUE(L.ple_gate && L.ple_proj && L.ple_post_norm.size() == 64);
    };
    c.push_back(k);
  }
  {
    Case k{"expert layers, layer 0 dense", r, nullptr, {}, nullptr};
    k.recipe.n_expert = 4;
    k.recipe.top_k = 2;
    k.recipe.expert_ffn = 32;
    k.recipe.moe_first_dense = true;
    k.check = [](const Gemma4Model& m) {
      EXPECT_TRUE(m.hasMoe());
      EXPECT_FALSE(m.layer[0].isMoe());
      const auto& L = m.layer[1];
      ASSERT_TRUE(L.isMoe());
      EXPECT_EQ(L.moe_down_scale.size(), 4u);
      EXPECT_EQ(L.moe_gate_inp_scale.size(), 64u);
      // A Q8_0 block stores 32 values in 34 bytes, so a row of 64 takes 68 bytes and one expert's
      // 32 gate and 32 up rows take 4352. The down stride is 64 rows of 32 values, 34 bytes each:
      // 2176.
      EXPECT_EQ(L.moe_gate_up_stride, 64u / 32 * 34 * 32 * 2);  // Q8_0 rows of 64, 2 x 32 of them
      EXPECT_EQ(L.moe_down_stride, 32u / 32 * 34 * 64);
      EXPECT_EQ(m.n_expert_used, 2u);
    };
    c.push_back(k);
  }
  auto moe = r;
  moe.n_expert = 4;
  moe.top_k = 2;
  moe.expert_ffn = 32;
  // The 4-entry scale is replaced by a renamed copy of a norm with 64 values. The old tensor is
  // erased first so that the name stays unique in the file.
  c.push_back({"expert scale of the wrong length", moe,
               [](GenModel& g) { g.eraseTensor("blk.0.ffn_down_exps.scale"); g.tensors.push_back(*g.tensor("blk.1.attn_norm.weight")); g.tensors.back().name = "blk.0.ffn_down_exps.scale"; },
               Err::MissingMetadata, nullptr});
  c.push_back({"17 experts used", moe, [](GenModel& g) { g.set("gemma4.expert_used_count", GgufValue::u32(17)); },
               Err::MissingMetadata, nullptr});
  c.push_back({"1025 experts", moe, [](GenModel& g) { g.set("gemma4.expert_count", GgufValue::u32(1025)); },
               Err::MissingMetadata, nullptr});
  c.push_back({"expert model without its used count", moe, [](GenModel& g) { g.erase("gemma4.expert_used_count"); },
               Err::MissingMetadata, nullptr});
  c.push_back({"zero dim", r, [](GenModel& g) { g.set("gemma4.embedding_length", GgufValue::u32(0)); },
               Err::MissingMetadata, nullptr});
  c.push_back({"zero global head size", r, [](GenModel& g) { g.set("gemma4.attention.key_length", GgufValue::u32(0)); },
               Err::MissingMetadata, nullptr});
  c.push_back({"zero sliding head size", r,
               [](GenModel& g) { g.set("gemma4.attention.key_length_swa", GgufValue::u32(0)); }, Err::MissingMetadata,
               nullptr});
  // The sliding key tensor was generated with 16 rows, for one head of 16; read with a head size
  // of 24 it would hold two thirds of a head.
  c.push_back({"key width not a whole number of heads", r,
               [](GenModel& g) { g.set("gemma4.attention.key_length_swa", GgufValue::u32(24)); }, Err::MissingMetadata,
               nullptr});
  c.push_back({"query heads not a multiple of key heads", r,
               [](GenModel& g) { g.set("gemma4.attention.head_count", GgufValue::u32(3)); }, Err::MissingMetadata,
               nullptr});
  // Two query heads need 32 rows in a sliding layer and 64 in a global one, so 16 fits neither
  // kind.
  c.push_back({"query rows contradict the head count", r,
               [](GenModel& g) { g.tensor("blk.2.attn_q.weight")->dims[1] = 16; }, Err::MissingMetadata, nullptr});
  c.push_back({"feed-forward rows contradict the width", r,
               [](GenModel& g) { g.set("gemma4.feed_forward_length", GgufValue::u32(96)); }, Err::MissingMetadata,
               nullptr});
  // The norm runs over one head, so layer 0, a sliding layer, needs 16 values.
  c.push_back({"query norm of the wrong length", r,
               [](GenModel& g) { g.tensor("blk.0.attn_q_norm.weight")->dims[0] = 8; }, Err::MissingMetadata, nullptr});
  c.push_back({"embedding rows of another width", r,
               [](GenModel& g) { g.set("gemma4.embedding_length", GgufValue::u32(32)); }, Err::MissingMetadata,
               nullptr});
  c.push_back({"no architecture", r, [](GenModel& g) { g.erase("general.architecture"); }, Err::MissingMetadata,
               nullptr});
  c.push_back({"another architecture", r, [](GenModel& g) { g.set("general.architecture", GgufValue::str("gemma3")); },
               Err::UnsupportedArch, nullptr});
  c.push_back({"no sliding window", r, [](GenModel& g) { g.erase("gemma4.attention.sliding_window"); },
               Err::MissingMetadata, nullptr});
  c.push_back({"no feed-forward width", r, [](GenModel& g) { g.erase("gemma4.feed_forward_length"); },
               Err::MissingMetadata, nullptr});
  c.push_back({"no output norm", r, [](GenModel& g) { g.eraseTensor("output_norm.weight"); }, Err::MissingTensor,
               nullptr});
  // Layer 3 owns its keys and so needs the norm; a borrowing layer would load without one.
  c.push_back({"no key norm", r, [](GenModel& g) { g.eraseTensor("blk.3.attn_k_norm.weight"); }, Err::MissingTensor,
               nullptr});
  {
    Case k{"no per-layer gate", r, [](GenModel& g) { g.eraseTensor("blk.2.inp_gate.weight"); }, Err::MissingTensor,
           nullptr};
    k.recipe.ple_dim = 32;
    c.push_back(k);
  }
  return c;
}

TEST(Gemma4Load, Table) {
  TmpDir dir;
  // Every case overwrites the same m.gguf. The ASSERT lines leave the whole test, so one wrong
  // outcome there hides the cases after it.
  for (const Case& k : cases()) {
    SCOPED_TRACE(k.name);
    GenModel g = testsupport::generateGemma4(k.recipe);
    if (k.edit) k.edit(g);
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(g.write(path).has_value());
    // f is declared before m and so destroyed after it. The order matters because the model keeps
    // a pointer to the file, checked below, while f remains the owner.
    auto f = gguf::ModelFile::open(path);
    ASSERT_TRUE(f.has_value());
    auto m = Gemma4Model::load(**f);
    if (k.error) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), *k.error) << errName(m.error());
      continue;
    }
    ASSERT_TRUE(m.has_value()) << errName(m.error());
    EXPECT_EQ((*m)->file, f->get());
    EXPECT_EQ((*m)->layer.size(), (*m)->n_layers);
    if (k.check) k.check(**m);
  }
}

}  // namespace
