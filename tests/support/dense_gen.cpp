/*
 * Turns a DenseRecipe into an in-memory GenModel: size keys first, then the vocabulary, then the
 * tensors, whose shapes follow from the recipe and the vocabulary size. The presets all start from
 * tiny() and override fields. writeAndLoadDense() puts such a model on disk and hands the path to
 * openDense(), which returns the open file together with the loaded decoder.
 */
#include "support/dense_gen.h"

#include <cmath>

#include "support/model_gen_parts.h"

namespace testsupport {

using gguf::GgmlType;

namespace {

constexpr gen::Special kDenseSpecials[] = {
    {"<|endoftext|>", 3}, {"<|im_start|>", 3},   {"<|im_end|>", 3},
    {"<|audio_start|>", 3}, {"<|audio_end|>", 3}, {"<|audio_pad|>", 3},
};

// Size keys under the layout of the recipe's architecture.
void denseSizeKeys(GenModel& m, const DenseRecipe& r) {
  // The architecture changes only the key names here; the same eight sizes are written either way,
  // and generateDense() names its tensors alike for both.
  if (r.arch == "qwen3asr") {
    const std::string p = "qwen3asr.llm.";
    m.set(p + "n_layers", GgufValue::u32(r.layers));
    m.set(p + "d_model", GgufValue::u32(r.dim));
    m.set(p + "n_heads", GgufValue::u32(r.heads));
    m.set(p + "n_kv_heads", GgufValue::u32(r.kv));
    m.set(p + "head_dim", GgufValue::u32(r.hd));
    m.set(p + "ff_dim", GgufValue::u32(r.ffn));
    m.set(p + "rope_theta", GgufValue::f32(r.theta));
    m.set(p + "rms_norm_eps", GgufValue::f32(r.eps));
    return;
  }
  const std::string p = r.arch + ".";
  m.set(p + "block_count", GgufValue::u32(r.layers));
  m.set(p + "embedding_length", GgufValue::u32(r.dim));
  m.set(p + "attention.head_count", GgufValue::u32(r.heads));
  m.set(p + "attention.head_count_kv", GgufValue::u32(r.kv));
  m.set(p + "attention.key_length", GgufValue::u32(r.hd));
  m.set(p + "feed_forward_length", GgufValue::u32(r.ffn));
  m.set(p + "rope.freq_base", GgufValue::f32(r.theta));
  m.set(p + "attention.layer_norm_rms_epsilon", GgufValue::f32(r.eps));
}

}  // namespace

DenseRecipe DenseRecipe::tiny(std::string_view arch) {
  DenseRecipe r;
  r.arch = std::string(arch);
  if (arch != "qwen3asr") r.theta = 5e6f;
  return r;
}

DenseRecipe DenseRecipe::narrow(std::string_view arch) {
  DenseRecipe r = tiny(arch);
  // Heads times head width still equals the width, 4 * 16 = 64, while keys and values are 2 * 16 =
  // 32 wide.
  r.dim = 64;
  r.heads = 4;
  r.kv = 2;
  r.hd = 16;
  r.ffn = 96;
  r.embd_type = GgmlType::F16;
  return r;
}

DenseRecipe DenseRecipe::bench(std::string_view arch) {
  DenseRecipe r = tiny(arch);
  r.layers = 28;
  r.dim = 1024;
  // The query width is 16 * 128 = 2048, twice the model width, so code that takes heads * hd to
  // equal dim fails on this shape.
  r.heads = 16;
  r.kv = 8;
  r.hd = 128;
  r.ffn = 3072;
  r.vocab = 151936;
  r.attn_type = GgmlType::Q8_0;
  r.gate_type = r.up_type = GgmlType::Q4_K;
  r.down_type = GgmlType::Q6_K;
  r.embd_type = GgmlType::Q8_0;
  r.tied = true;
  return r;
}

GenModel generateDense(const DenseRecipe& r) {
  gen::Builder b{r.attn_type, gen::Rng{r.seed}, {}};
  // A reference into the builder, so keys set through m and tensors added through b land in the
  // same model.
  GenModel& m = b.m;
  m.set("general.architecture", GgufValue::str(r.arch));
  m.set("general.alignment", GgufValue::u32(32));
  m.set("general.name", GgufValue::str("synthetic-dense-" + r.arch + "-seed" + std::to_string(r.seed)));
  denseSizeKeys(m, r);
  const gen::Vocab voc = gen::buildVocab(r.vocab, kDenseSpecials, false);
  m.set("tokenizer.ggml.model", GgufValue::str("gpt2"));
  m.set("tokenizer.ggml.pre", GgufValue::str("qwen2"));
  gen::setVocab(m, voc);
  m.set("tokenizer.ggml.eos_token_id", GgufValue::u32(voc.id("<|im_end|>")));
  m.set("tokenizer.ggml.bos_token_id", GgufValue::u32(voc.id("<|endoftext|>")));

  const std::uint64_t D = r.dim, Q = std::uint64_t{r.heads} * r.hd, K = std::uint64_t{r.kv} * r.hd, F = r.ffn;
  // Taken from the built vocabulary and not from r.vocab, which may be 0; the embedding and output
  // rows thus match the token list.
  const std::uint64_t V = voc.tokens.size();
  auto mat = [&](const std::string& name, GgmlType t, std::uint64_t cols, std::uint64_t rows) {
    // The scale shrinks with the input width so that a row's dot product does not grow with it:
    // 256 columns give 1/16 = 0.0625.
    b.tensor(name, t, {cols, rows}, 1.0f / std::sqrt(static_cast<float>(cols)));
  };
  b.tensor("token_embd.weight", r.embd_type, {D, V}, 1.0f);
  b.norm("output_norm.weight", D);
  // Leaving the tensor out is what marks the file as tied.
  if (!r.tied) mat("output.weight", r.out_type, D, V);
  for (std::uint32_t l = 0; l < r.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    b.norm(p + "attn_norm.weight", D);
    b.norm(p + "ffn_norm.weight", D);
    b.norm(p + "attn_q_norm.weight", r.hd);
    b.norm(p + "attn_k_norm.weight", r.hd);
    mat(p + "attn_q.weight", r.attn_type, D, Q);
    mat(p + "attn_k.weight", r.attn_type, D, K);
    mat(p + "attn_v.weight", r.attn_type, D, K);
    mat(p + "attn_output.weight", r.attn_type, Q, D);
    mat(p + "ffn_gate.weight", r.gate_type, D, F);
    mat(p + "ffn_up.weight", r.up_type, D, F);
    mat(p + "ffn_down.weight", r.down_type, F, D);
  }
  // b.m is a member and not a local variable, so without the move the whole model would be copied.
  return std::move(b.m);
}

Result<DenseLoaded> openDense(const std::string& path) {
  return gen::openWith<DenseLoaded>(path, [](const gguf::ModelFile& f) { return engine::dense::DenseModel::load(f); });
}

Result<DenseLoaded> writeAndLoadDense(const GenModel& m, const std::string& path) {
  // A failed write is returned as it is, so an older file at the same path is not loaded by
  // mistake.
  if (auto s = m.write(path); !s) return fail(s.error());
  return openDense(path);
}

}  // namespace testsupport
