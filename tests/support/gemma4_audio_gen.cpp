/*
 * Builds synthetic audio towers in memory, as GGUF metadata and tensors whose shapes follow a
 * recipe, and can merge one with a vision tower into a single model. The builder carries a
 * generator seeded from the recipe, so the order of the tensor calls matters to the contents.
 * Clamp bounds are added after the weights, and drops are applied last.
 */
#include <algorithm>
#include <cmath>

#include "support/gemma4_towers_gen.h"
#include "support/model_gen_parts.h"
#include "support/ref_quant.h"

namespace testsupport {

using gguf::GgmlType;

// Uses the recipe's default member values, so changing a default changes this tower.
AudioTowerRecipe AudioTowerRecipe::tiny() { return AudioTowerRecipe{}; }

// Fields not set here, such as dim and heads, keep their defaults. out_dim shapes the last matrix
// while projection_dim is only metadata, so the two are set to the same value by hand.
AudioTowerRecipe AudioTowerRecipe::bench() {
  AudioTowerRecipe r;
  r.layers = 12;
  r.ffn = 4096;
  r.head_mid = 1536;
  r.out_dim = 2560;
  r.projection_dim = 2560;
  return r;
}

// Names carry no ".weight" and must stay in step with generateAudioTower. Two layers give 3 + 2 ·
// 10 = 23 names. The relative-key matrix is not listed.
std::vector<std::string> audioLinearBases(std::uint32_t layers) {
  std::vector<std::string> out{"a.input_projection", "a.pre_encode.out", "mm.a.input_projection"};
  for (std::uint32_t i = 0; i < layers; ++i)
    for (const char* l : {"ffn_up", "ffn_down", "attn_q", "attn_k", "attn_v", "attn_out", "conv_pw1", "conv_pw2",
                          "ffn_up_1", "ffn_down_1"})
      out.push_back("a.blk." + std::to_string(i) + "." + l);
  return out;
}

GenModel generateAudioTower(const AudioTowerRecipe& r) {
  gen::Builder b{r.wtype, gen::Rng{r.seed}, {}};
  GenModel& m = b.m;
  const std::string c = "clip.audio.";
  m.set("general.architecture", GgufValue::str("clip"));
  m.set("general.alignment", GgufValue::u32(32));
  m.set("general.name", GgufValue::str("synthetic-gemma4a-mmproj-seed" + std::to_string(r.seed)));
  m.set("clip.has_audio_encoder", GgufValue::boolean(true));
  m.set(c + "projector_type", GgufValue::str(r.projector_type));
  m.set(c + "embedding_length", GgufValue::u32(r.dim));
  m.set(c + "attention.head_count", GgufValue::u32(r.heads));
  m.set(c + "feed_forward_length", GgufValue::u32(r.ffn));
  m.set(c + "block_count", GgufValue::u32(r.layers));
  // An unset optional leaves its key out altogether, which differs from writing zero.
  if (r.projection_dim) m.set(c + "projection_dim", GgufValue::u32(*r.projection_dim));
  if (r.num_mel_bins) m.set(c + "num_mel_bins", GgufValue::u32(*r.num_mel_bins));

  // A recipe with zero heads gives hd = 0 instead of a division by zero, so such a file can still
  // be generated.
  const std::uint64_t D = r.dim, F = r.ffn, hd = r.heads ? r.dim / r.heads : 0;
  b.tensor("a.conv1d.0.weight", GgmlType::F32, {3, 3, 1, 128}, 0.5f);
  b.norm("a.conv1d.0.norm.weight", 128);
  // The gain is close to 1 / sqrt(fan-in): 3 · 3 · 128 = 1152 inputs, whose root is about 33.9.
  b.tensor("a.conv1d.1.weight", GgmlType::F32, {3, 3, 128, 32}, 1.0f / 34.0f);
  b.norm("a.conv1d.1.norm.weight", 32);
  b.mat("a.input_projection.weight", 1024, D);
  for (std::uint32_t i = 0; i < r.layers; ++i) {
    const std::string p = "a.blk." + std::to_string(i) + ".";
    b.mat(p + "attn_k_rel.weight", D, D);
    b.norm(p + "ffn_norm.weight", D);
    // mat takes the input width first, then the number of rows.
    b.mat(p + "ffn_up.weight", D, F);
    b.mat(p + "ffn_down.weight", F, D);
    b.norm(p + "ffn_post_norm.weight", D);
    b.norm(p + "attn_pre_norm.weight", D);
    b.mat(p + "attn_q.weight", D, D);
    b.mat(p + "attn_k.weight", D, D);
    b.mat(p + "attn_v.weight", D, D);
    b.mat(p + "attn_out.weight", D, D);
    b.tensor(p + "per_dim_scale.weight", GgmlType::F32, {hd}, 0.1f);
    b.norm(p + "attn_post_norm.weight", D);
    b.norm(p + "conv_norm.weight", D);
    b.mat(p + "conv_pw1.weight", D, 2 * D);
    // Width comes first, so the five taps of a channel lie next to each other.
    b.tensor(p + "conv_dw.weight", GgmlType::F32, {5, D}, 0.3f);
    b.norm(p + "norm_conv.weight", D);
    b.mat(p + "conv_pw2.weight", D, D);
    b.norm(p + "ffn_norm_1.weight", D);
    b.mat(p + "ffn_up_1.weight", D, F);
    b.mat(p + "ffn_down_1.weight", F, D);
    b.norm(p + "ffn_post_norm_1.weight", D);
    b.norm(p + "ln2.weight", D);
  }
  b.tensor("a.pre_encode.out.bias", GgmlType::F32, {r.head_mid}, 0.05f);
  b.mat("a.pre_encode.out.weight", D, r.head_mid);
  if (r.soft_emb_norm) b.norm("mm.a.soft_emb_norm.weight", r.head_mid);
  b.mat("mm.a.input_projection.weight", r.head_mid, r.out_dim);
  // Each bound that is set becomes a one-value tensor: base "a.blk.0.attn_q" with only in_min adds
  // just "a.blk.0.attn_q.input_min".
  for (const ClampScalars& cs : r.clamps) {
    const std::pair<const char*, std::optional<float>> bounds[] = {
        {".input_min", cs.in_min}, {".input_max", cs.in_max}, {".output_min", cs.out_min}, {".output_max", cs.out_max}};
    for (const auto& [suffix, v] : bounds)
      if (v) m.tensors.push_back({cs.base + suffix, GgmlType::F32, {1}, quantizeRows(GgmlType::F32, std::vector<float>{*v}, 1)});
  }
  // Runs after everything is added, so a recipe can drop clamp tensors too.
  for (const std::string& name : r.drop) m.eraseTensor(name);
  // m is a reference into b, so returning it would copy every tensor; the member is moved out
  // instead.
  return std::move(b.m);
}

GenModel generateMediaTowers(const VisionTowerRecipe& vision, const AudioTowerRecipe& audio) {
  GenModel m = generateVisionTower(vision);
  GenModel a = generateAudioTower(audio);
  // Only the audio keys are taken over, so the general ones, such as name and alignment, remain
  // those of the vision model.
  for (auto& [k, v] : a.kv)
    if (k.starts_with("clip.audio.") || k == "clip.has_audio_encoder") m.set(k, std::move(v));
  // Tensors are appended without a check for equal names, so the two towers must not share any.
  for (GenTensor& t : a.tensors) m.tensors.push_back(std::move(t));
  return m;
}

}  // namespace testsupport
