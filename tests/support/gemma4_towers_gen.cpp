/*
 * Turns a recipe into an in-memory GGUF model of random weights, for either a vision tower or a
 * media projector. Both generators seed a builder from the recipe, set the metadata, add the
 * tensors and hand the finished model to the caller. Matrix shapes list the input width first, so
 * a linear from D to F has dimensions {D, F}. Clamp bounds of a vision tower go in last, as small
 * tensors named after the linear they belong to.
 */
#include "support/gemma4_towers_gen.h"

#include <cmath>

#include "support/model_gen_parts.h"
#include "support/ref_quant.h"

namespace testsupport {

using gguf::GgmlType;

namespace {

// These suffixes must match the block matrices written by generateVisionTower, since the names
// built from them serve as bases for clamp tensors.
const char* const kBlockLinears[] = {"attn_q", "attn_k", "attn_v", "attn_out", "ffn_gate", "ffn_up", "ffn_down"};

// One clamp scalar tensor of `count` elements (a whole block for a block type), the
// first holding v and the rest v + 1.
void scalar(GenModel& m, const std::string& name, float v, GgmlType ty, std::uint32_t count) {
  const bool plain = ty == GgmlType::F32 || ty == GgmlType::F16 || ty == GgmlType::BF16;
  // Types other than the three plain ones ignore count and get 32 values; a plain type needs a
  // count of at least 1, because the first element is written unconditionally. With v = 2 and
  // count = 3 the tensor holds 2, 3, 3, so reading the wrong element gives a different bound.
  const std::uint64_t n = plain ? count : 32;
  std::vector<float> vals(n, v + 1.0f);
  vals[0] = v;
  m.tensors.push_back({name, ty, {n}, quantizeRows(ty, vals, n)});
}

}  // namespace

VisionTowerRecipe VisionTowerRecipe::tiny() { return VisionTowerRecipe{}; }

VisionTowerRecipe VisionTowerRecipe::bench() {
  VisionTowerRecipe r;
  r.dim = 768;
  r.heads = 12;
  r.ffn = 3072;
  r.layers = 16;
  r.patch = 16;
  r.out_dim = 2560;
  r.pos_size = 64;
  r.wtype = GgmlType::F16;
  return r;
}

// Two layers give 1 + 2 * 7 = 15 names, without ".weight" so that each can be used directly as a
// ClampScalars base.
std::vector<std::string> visionLinearBases(std::uint32_t layers) {
  std::vector<std::string> out{"mm.input_projection"};
  for (std::uint32_t d = 0; d < layers; ++d)
    for (const char* l : kBlockLinears) out.push_back("v.blk." + std::to_string(d) + "." + l);
  return out;
}

GenModel generateVisionTower(const VisionTowerRecipe& r) {
  gen::Builder b{r.wtype, gen::Rng{r.seed}, {}};
  GenModel& m = b.m;
  const std::string c = "clip.vision.";
  m.set("general.architecture", GgufValue::str("clip"));
  m.set("general.alignment", GgufValue::u32(32));
  m.set("general.name", GgufValue::str("synthetic-gemma4-mmproj-seed" + std::to_string(r.seed)));
  m.set("clip.has_vision_encoder", GgufValue::boolean(true));
  m.set(c + "projector_type", GgufValue::str(r.projector_type));
  m.set(c + "embedding_length", GgufValue::u32(r.dim));
  m.set(c + "attention.head_count", GgufValue::u32(r.heads));
  m.set(c + "feed_forward_length", GgufValue::u32(r.ffn));
  m.set(c + "block_count", GgufValue::u32(r.layers));
  m.set(c + "patch_size", GgufValue::u32(r.patch));
  m.set(c + "projection_dim", GgufValue::u32(r.out_dim));
  m.set(c + "attention.layer_norm_epsilon", GgufValue::f32(1e-6f));

  // Zero heads gives a head width of 0 instead of a division by zero.
  const std::uint64_t D = r.dim, F = r.ffn, hd = r.heads ? r.dim / r.heads : 0;
  const std::uint64_t pv = 3ull * r.patch * r.patch;
  b.tensor("v.patch_embd.weight", r.wtype, {pv, D}, 1.0f / std::sqrt(static_cast<float>(pv)));
  // Two tables of pos_size rows, each row D wide: one table per image axis, stored one after the
  // other.
  b.tensor("v.position_embd.weight", GgmlType::F32, {D, r.pos_size, 2}, 0.5f);
  if (r.post_ln) b.norm("v.post_ln.weight", D);
  if (r.std_bias) b.tensor("v.std_bias", GgmlType::F32, {D}, 0.1f);
  if (r.std_scale) b.tensor("v.std_scale", GgmlType::F32, {D}, 0.2f, 1.0f);
  for (std::uint32_t d = 0; d < r.layers; ++d) {
    const std::string p = "v.blk." + std::to_string(d) + ".";
    b.norm(p + "ln1.weight", D);
    b.mat(p + "attn_q.weight", D, D);
    b.mat(p + "attn_k.weight", D, D);
    b.mat(p + "attn_v.weight", D, D);
    b.mat(p + "attn_out.weight", D, D);
    b.tensor(p + "attn_q_norm.weight", GgmlType::F32, {hd}, 0.1f, 1.0f);
    b.tensor(p + "attn_k_norm.weight", GgmlType::F32, {hd}, 0.1f, 1.0f);
    b.norm(p + "attn_post_norm.weight", D);
    b.norm(p + "ln2.weight", D);
    b.mat(p + "ffn_gate.weight", D, F);
    b.mat(p + "ffn_up.weight", D, F);
    b.mat(p + "ffn_down.weight", F, D);
    b.norm(p + "ffn_post_norm.weight", D);
  }
  b.mat("mm.input_projection.weight", D, r.out_dim);
  for (const ClampScalars& cs : r.clamps) {
    const std::pair<const char*, std::optional<float>> bounds[] = {
        {".input_min", cs.in_min}, {".input_max", cs.in_max}, {".output_min", cs.out_min}, {".output_max", cs.out_max}};
    // Only bounds that are present become tensors; the base name is not checked against the
    // linears written above.
    for (const auto& [suffix, v] : bounds)
      if (v) scalar(m, cs.base + suffix, *v, cs.ty, cs.count);
  }
  // The model is a member of the builder, so a plain return would copy all the weights.
  return std::move(b.m);
}

MediaProjectorRecipe MediaProjectorRecipe::bench() {
  MediaProjectorRecipe r;
  r.dim = 2560;
  r.pos_size = 64;
  return r;
}

GenModel generateMediaProjector(const MediaProjectorRecipe& r) {
  gen::Builder b{GgmlType::F32, gen::Rng{r.seed}, {}};
  GenModel& m = b.m;
  m.set("general.architecture", GgufValue::str("clip"));
  m.set("general.alignment", GgufValue::u32(32));
  m.set("general.name", GgufValue::str("synthetic-gemma4-media-seed" + std::to_string(r.seed)));
  m.set("clip.vision.projector_type", GgufValue::str(r.projector_type));
  m.set("clip.vision.projection_dim", GgufValue::u32(r.dim));
  const std::uint64_t D = r.dim, P = 6912;
  b.tensor("v.patch_embd.weight", GgmlType::F32, {P, D}, 1.0f / std::sqrt(float(P)));
  b.tensor("v.patch_embd.bias", GgmlType::F32, {D}, 0.1f);
  b.tensor("v.patch_norm.1.weight", GgmlType::F32, {P}, 0.2f, 1.0f);
  b.tensor("v.patch_norm.1.bias", GgmlType::F32, {P}, 0.1f);
  for (const char* k : {"2", "3"}) {
    b.tensor(std::string("v.patch_norm.") + k + ".weight", GgmlType::F32, {D}, 0.2f, 1.0f);
    b.tensor(std::string("v.patch_norm.") + k + ".bias", GgmlType::F32, {D}, 0.1f);
  }
  b.tensor("v.position_embd.weight", GgmlType::F32, {D, r.pos_size, 2}, 0.5f);
  b.tensor("mm.input_projection.weight", r.vis_type, {D, D}, 1.0f / std::sqrt(float(D)));
  // A nonzero aud_row changes only the written shape, not the element count: dim 256 and aud_in
  // 640 with aud_row 1280 give {1280, 128}. It has to divide dim * aud_in, or the integer division
  // drops elements.
  const std::uint64_t row = r.aud_row ? r.aud_row : r.aud_in;
  b.tensor("mm.a.input_projection.weight", r.aud_type, {row, D * r.aud_in / row}, 1.0f / std::sqrt(float(r.aud_in)));
  return std::move(b.m);
}

}  // namespace testsupport
