// Synthetic hybrid model files ("qwen35" / "qwen35moe"): random weights from a
// fixed seed, a small byte-level BPE vocabulary with the chat special tokens, and
// the metadata keys and tensor names that files of these architectures carry.
//
//   auto recipe = testsupport::ModelRecipe::tiny("qwen35");
//   recipe.pattern = "AAAA";                  // attention only
//   testsupport::GenModel m = testsupport::generateModel(recipe);
//   m.erase("qwen35.attention.head_count"); // break it on purpose
//   m.write(dir.file("m.gguf"));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/nemotron/model.h"
#include "engine/runner/runner.h"
#include "err.h"
#include "gguf.h"
#include "support/gguf_writer.h"

namespace testsupport {

struct ModelRecipe {
  std::string arch = "qwen35";  // "qwen35" (dense) or "qwen35moe" (experts)
  std::string name;             // general.name; empty: derived
  std::uint32_t layers = 4;
  // One letter per layer: 'A' full attention, 'L' gated delta-net. Empty: every
  // full_attention_interval-th layer is attention.
  std::string pattern;
  std::uint32_t attn_interval = 2;
  std::uint32_t dim = 256, heads = 4, kv = 2, hd = 64, ffn = 512, context = 32768;
  std::uint32_t rope_dim = 32;
  std::vector<std::int32_t> rope_sec{6, 5, 5, 0};
  float theta = 1e7f, eps = 1e-6f;
  std::uint32_t ssm_conv = 4, ssm_state = 64, ssm_kh = 2, ssm_vh = 4;
  bool ssm_ba = false;  // one packed "ssm_ba.weight" instead of alpha and beta
  std::uint32_t n_exp = 0, top_k = 0, moe = 0, moe_sh = 0;
  bool gated = true;    // query projection carries the output gate
  bool tied = false;    // no "output.weight"
  gguf::GgmlType wtype = gguf::GgmlType::Q8_0;  // projection and feed-forward weights
  std::optional<gguf::GgmlType> embd_type;      // default: wtype
  std::optional<gguf::GgmlType> out_type;       // default: wtype
  std::uint32_t vocab = 0;  // 0: exactly the generated tokens; larger: padded with filler tokens
  // Words the tokenizer merges into single tokens besides the built-in ones (plain
  // byte-level text, e.g. "yes"), and special tokens left out of the vocabulary.
  std::vector<std::string> extra_words;
  std::vector<std::string> drop_specials;
  std::uint64_t seed = 1234;
  float ffn_gain = 1.0f;    // scale of the feed-forward weights (0 switches the block off)

  static ModelRecipe tiny(std::string_view arch);
  // tiny at a quarter of its width (dim 64, heads of 16, ffn 128, state 16): the
  // quickest file that still loads and generates, for tests that load thousands.
  static ModelRecipe narrow(std::string_view arch);
  // Realistic shape (about 0.6 to 1 billion parameters, vocabulary 151936).
  static ModelRecipe bench(std::string_view arch);
  // The layer kind letters in effect.
  std::string layerPattern() const;
};

struct GenTensor {
  std::string name;
  gguf::GgmlType ty;
  std::vector<std::uint64_t> dims;
  std::vector<std::uint8_t> bytes;
};

// A model held as editable metadata and tensors; write() lays it out as GGUF.
struct GenModel {
  std::vector<std::pair<std::string, GgufValue>> kv;
  std::vector<GenTensor> tensors;

  GgufValue* find(std::string_view key);
  void set(std::string_view key, GgufValue v);  // replaces in place or appends
  void erase(std::string_view key);
  GenTensor* tensor(std::string_view name);
  void eraseTensor(std::string_view name);
  Status write(const std::string& path) const;
};

GenModel generateModel(const ModelRecipe& recipe);

// Synthetic Nemotron-H files: "nemotron_h" (squared-ReLU MLP feed-forward layers) or
// "nemotron_h_moe" (mixture-of-experts feed-forward layers with a sigmoid router, a
// routing bias and a shared expert), with Mamba-2 and attention layers between them.
// Per-layer key/value head counts and feed-forward widths are i32 arrays (0 where a
// layer has none), which also give each layer its kind. The vocabulary puts its chat
// specials at the lowest ids: 0 "<unk>", 1 "<s>", 2 "</s>" (end of sequence), 10
// "<|im_start|>", 11 "<|im_end|>", 12 "<think>", 13 "</think>", 14 "<tool_call>",
// 15 "</tool_call>", 16 "<tool_response>", 17 "</tool_response>".
struct NemotronRecipe {
  std::string arch = "nemotron_h";
  std::string name;
  // One letter per layer: 'M' Mamba-2, 'A' attention, 'F' feed-forward.
  std::string pattern = "MAMF";
  std::uint32_t dim = 256, context = 8192;
  std::uint32_t d_inner = 512, d_state = 16, n_group = 2, ssm_heads = 8;
  std::uint32_t heads = 4, kv = 2, hd = 64;
  std::uint32_t ffn = 512;  // dense feed-forward width, or each expert's width
  std::uint32_t n_exp = 0, top_k = 0, shexp = 0;
  float expert_scale = 1.0f;
  bool expert_norm = true;
  bool router_f32 = true;  // else the router is stored in wtype
  gguf::GgmlType wtype = gguf::GgmlType::Q8_0;
  std::optional<gguf::GgmlType> embd_type, out_type;
  std::uint32_t vocab = 0;  // 0: exactly the generated tokens; larger: padded
  // The vocabulary of the vision-language models: "<SPECIAL_10>" and "<SPECIAL_11>" open
  // the turns at ids 10 and 11 (the chat markers follow the other specials), and the
  // picture placeholder "<image>" comes last, at id 131072. `vocab` must not exceed 131072.
  bool image_token = false;
  std::uint64_t seed = 4321;

  static NemotronRecipe tiny(std::string_view arch);
  // Realistic widths (about 1.2 billion parameters dense, vocabulary 131072).
  static NemotronRecipe bench(std::string_view arch);
};
GenModel generateNemotron(const NemotronRecipe& recipe);

// A Nemotron-H file opened and loaded (dimensions, shapes, small-tensor cache).
struct NemotronLoaded {
  std::unique_ptr<gguf::ModelFile> file;
  std::unique_ptr<engine::nemotron::Model> model;
  ~NemotronLoaded() { model.reset(); }
  NemotronLoaded() = default;
  NemotronLoaded(NemotronLoaded&&) = default;
  NemotronLoaded& operator=(NemotronLoaded&&) = default;
};
Result<NemotronLoaded> openNemotron(const std::string& path);

// The generator's token list (byte tokens, merges' results, special tokens).
std::vector<std::string> generatedTokens(std::uint32_t vocab);

// A written model opened and loaded by the hybrid runner (the file stays open
// while the model lives; members are destroyed model first).
struct LoadedModel {
  std::unique_ptr<gguf::ModelFile> file;
  std::unique_ptr<engine::runner::HybridModel> model;
  ~LoadedModel() { model.reset(); }
  LoadedModel() = default;
  LoadedModel(LoadedModel&&) = default;
  LoadedModel& operator=(LoadedModel&&) = default;
};
Result<LoadedModel> writeAndLoad(const GenModel& m, const std::string& path);
Result<LoadedModel> openAndLoad(const std::string& path);

// Prompt ids for the generated vocabularies: n ids in [3, 253) that vary with the salt.
std::vector<std::uint32_t> promptIds(std::size_t n, std::uint32_t salt = 0);
// Greedy sampling of max_tokens with the end tokens ignored, so every run is as long.
engine::sampler::Sampling greedy(std::size_t max_tokens);

}  // namespace testsupport
