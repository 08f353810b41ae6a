/*
 * Generates a synthetic model in memory from a recipe, opens model files with the spark engine's
 * loader and runs token ids through the engine. Generation sets the metadata first, then adds the
 * embedding, the output norm and the tensors of each block, all with widths derived from the
 * recipe. A run feeds the ids one by one to a single engine and collects a row of kVocab floats
 * for each.
 */
#include "support/spark_gen.h"

#include <cmath>
#include <cstdlib>

#include "par.h"
#include "support/model_gen_parts.h"

namespace testsupport {

using gguf::GgmlType;

namespace {

// "<｜start▁of▁sentence｜>" and "<｜end▁of▁sentence｜>" ("｜" U+FF5C, "▁" U+2581).
const gen::Special kSparkSpecials[] = {
    {"<\xEF\xBD\x9Cstart\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>", 3},
    {"<\xEF\xBD\x9C" "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>", 3},
    {"<|System|>", 3},     {"<think>", 3},     {"</think>", 3},        {"<|User|>", 3},
    {"<|Bot|>", 3},        {"<|Tool|>", 3},    {"<tool_call>", 3},     {"</tool_call>", 3},
    {"<arg_key>", 3},      {"</arg_key>", 3},  {"<arg_value>", 3},     {"</arg_value>", 3},
    {"<tool_response>", 3}, {"</tool_response>", 3},
};

}  // namespace

SparkRecipe SparkRecipe::tiny() { return SparkRecipe{}; }

// Fields not set here keep the defaults that tiny() uses. With 8 query heads and 2 key/value
// heads, four query heads share each key/value head.
SparkRecipe SparkRecipe::bench() {
  SparkRecipe r;
  r.layers = 28;
  r.dim = 2048;
  r.heads = 8;
  r.kv = 2;
  r.ffn = 6144;
  r.wtype = GgmlType::Q4_K;
  r.embd_type = GgmlType::Q6_K;
  return r;
}

GenModel generateSpark(const SparkRecipe& r) {
  gen::Builder b{r.wtype, gen::Rng{r.seed}, {}};
  // An alias of the builder's own model, so metadata set through m and tensors added through b end
  // up in the same object.
  GenModel& m = b.m;
  const std::string a = "spark2_5";
  const gen::Vocab voc = gen::buildVocab(engine::spark::kVocab, kSparkSpecials, /*specials_first=*/true);
  // Taken from the built token list, so the embedding has exactly one row per token.
  const std::uint64_t n_vocab = voc.tokens.size();
  // The attention widths follow from the head count and the fixed head size, so q_w need not equal
  // D; attn_output maps back to D.
  const std::uint64_t D = r.dim, hd = engine::spark::kHead, q_w = r.heads * hd, kv_w = r.kv * hd;

  m.set("general.architecture", GgufValue::str(a));
  m.set("general.type", GgufValue::str("model"));
  m.set("general.name", GgufValue::str("synthetic-spark-seed" + std::to_string(r.seed)));
  m.set("general.alignment", GgufValue::u32(32));
  m.set(a + ".block_count", GgufValue::u32(r.layers));
  m.set(a + ".context_length", GgufValue::u32(r.context));
  m.set(a + ".embedding_length", GgufValue::u32(r.dim));
  m.set(a + ".feed_forward_length", GgufValue::u32(r.ffn));
  m.set(a + ".attention.head_count", GgufValue::u32(r.heads));
  m.set(a + ".attention.head_count_kv", GgufValue::u32(r.kv));
  m.set(a + ".attention.key_length", GgufValue::u32(static_cast<std::uint32_t>(hd)));
  m.set(a + ".attention.value_length", GgufValue::u32(static_cast<std::uint32_t>(hd)));
  m.set(a + ".attention.sliding_window", GgufValue::u32(static_cast<std::uint32_t>(engine::spark::kWindow)));
  m.set(a + ".attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f));
  m.set("tokenizer.ggml.model", GgufValue::str("gpt2"));
  m.set("tokenizer.ggml.pre", GgufValue::str("qwen2"));
  gen::setVocab(m, voc);
  // These ids are constants and are not looked up in voc. Since the special tokens come first in
  // the vocabulary, reordering kSparkSpecials means checking them again.
  m.set("tokenizer.ggml.bos_token_id", GgufValue::u32(SparkVocab::sos));
  m.set("tokenizer.ggml.eos_token_id", GgufValue::u32(SparkVocab::eos));
  m.set("tokenizer.ggml.add_bos_token", GgufValue::boolean(false));
  m.set("tokenizer.ggml.add_eos_token", GgufValue::boolean(false));

  // A small embedding leaves the residual stream to the blocks' outputs, so the tied
  // output head does not simply repeat the input token with a wide margin.
  b.tensor("token_embd.weight", r.embd_type.value_or(r.wtype), {D, n_vocab}, 0.1f);
  b.norm("output_norm.weight", D);
  for (std::uint32_t l = 0; l < r.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    b.norm(p + "attn_norm.weight", D);
    // Query, key and value share one matrix. In the bench recipe its output is 8 + 2 * 2 = 12 head
    // sizes wide.
    b.mat(p + "attn_qkv.weight", D, q_w + 2 * kv_w);
    b.mat(p + "attn_gate.weight", D, r.heads, 2.0f);
    b.mat(p + "attn_output.weight", q_w, D);
    b.norm(p + "ffn_norm.weight", D);
    b.mat(p + "ffn_gate.weight", D, r.ffn);
    // The up and down matrices can each override the general type. Their last argument is one over
    // the square root of the input width: about 0.022 for D = 2048 and 0.013 for an ffn of 6144.
    b.tensor(p + "ffn_up.weight", r.up_type.value_or(r.wtype), {D, r.ffn}, 1.0f / std::sqrt(static_cast<float>(D)));
    b.tensor(p + "ffn_down.weight", r.down_type.value_or(r.wtype), {r.ffn, D},
             1.0f / std::sqrt(static_cast<float>(r.ffn)));
  }
  // A member of a local is not moved implicitly on return; without std::move all the tensor data
  // would be copied.
  return std::move(b.m);
}

Result<SparkLoaded> openSpark(const std::string& path) {
  return gen::openWith<SparkLoaded>(path,
                                    [](const gguf::ModelFile& f) { return engine::spark::Model::fromFile(f); });
}

// Aborts on failure, so callers get a complete result or none. The context is sized to the number
// of ids, one position for each step.
std::vector<std::vector<float>> runSpark(const engine::spark::Model& m, const std::vector<std::uint32_t>& ids) {
  auto guard = par::ActiveGuard::enter();
  auto eng = engine::spark::Engine::initCtx(m, ids.size());
  if (!eng) std::abort();
  std::vector<std::vector<float>> out;
  for (std::uint32_t id : ids) {
    // The row is allocated at full size first because stepInner receives only a bare pointer to
    // write through.
    out.emplace_back(engine::spark::kVocab);
    if (!eng->stepInner(id, out.back().data())) std::abort();
  }
  return out;
}

}  // namespace testsupport
