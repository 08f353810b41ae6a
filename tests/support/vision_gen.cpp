/*
 * Builds a vision projector model with random weights from a recipe. The metadata keys are set
 * first, then the tensors are added through one builder: patch and position embeddings, the
 * encoder blocks, the merger and one small projector per deepstack tap. All of them go through the
 * same builder and its seeded generator, so their order belongs to what a seed produces.
 */
#include "support/vision_gen.h"

#include <cmath>
#include <string>

#include "support/model_gen_parts.h"

namespace testsupport {

using gguf::GgmlType;

QwenVisionRecipe QwenVisionRecipe::tiny() {
  QwenVisionRecipe r;
  r.taps = {false, true, false, false, false, true};  // the tap at 5 lies past the last block
  return r;
}

QwenVisionRecipe QwenVisionRecipe::bench() {
  QwenVisionRecipe r;
  r.hidden = 1024;
  r.heads = 16;
  r.depth = 24;
  r.ffn = 4096;
  r.image_size = 768;
  r.out_hidden = 2048;
  // The list must have its full length before single taps are set by index.
  r.taps.assign(24, false);
  r.taps[5] = r.taps[11] = r.taps[17] = true;
  return r;
}

GenModel generateQwenVision(const QwenVisionRecipe& r) {
  gen::Builder b{r.wtype, gen::Rng{r.seed}, {}};
  GenModel& m = b.m;
  const std::string c = "clip.vision.";
  m.set("general.architecture", GgufValue::str("clip"));
  m.set("general.alignment", GgufValue::u32(32));
  m.set("general.name", GgufValue::str("synthetic-qwen-vl-mmproj-seed" + std::to_string(r.seed)));
  m.set("clip.has_vision_encoder", GgufValue::boolean(true));
  m.set("clip.projector_type", GgufValue::str("qwen-vl"));
  m.set(c + "block_count", GgufValue::u32(r.depth));
  m.set(c + "embedding_length", GgufValue::u32(r.hidden));
  m.set(c + "attention.head_count", GgufValue::u32(r.heads));
  m.set(c + "feed_forward_length", GgufValue::u32(r.ffn));
  m.set(c + "patch_size", GgufValue::u32(r.patch));
  m.set(c + "spatial_merge_size", GgufValue::u32(r.merge));
  m.set(c + "projection_dim", GgufValue::u32(r.out_hidden));
  m.set(c + "image_size", GgufValue::u32(r.image_size));
  m.set(c + "attention.layer_norm_epsilon", GgufValue::f32(1e-6f));
  // An empty tap list leaves the key out altogether instead of writing an empty array.
  if (!r.taps.empty()) {
    std::vector<GgufValue> t;
    for (bool v : r.taps) t.push_back(GgufValue::boolean(v));
    m.set(c + "is_deepstack_layers", GgufValue::array(GgufType::Bool, t));
  }

  // mh is the width of a merged group of patches: merge 2 and hidden 32 give 4 x 32 = 128.
  const std::uint64_t H = r.hidden, F = r.ffn, p = r.patch, mh = std::uint64_t{r.merge} * r.merge * H;
  // A patch size of 0 gives side 0 instead of dividing by zero. An image of 64 with patches of 16
  // gives side 4, so 16 position rows.
  const std::uint64_t side = r.patch ? r.image_size / r.patch : 0;
  auto norm = [&](const std::string& base, std::uint64_t n) {
    b.norm(base + ".weight", n);
    b.tensor(base + ".bias", GgmlType::F32, {n}, 0.05f);
  };
  auto lin = [&](const std::string& base, std::uint64_t in, std::uint64_t out) {
    b.mat(base + ".weight", in, out);
    b.tensor(base + ".bias", GgmlType::F32, {out}, 0.05f);
  };
  // The count under the root covers both patch kernels with three channels each: p = 16 gives 1536
  // inputs and a gain of about 0.026.
  const float pe_gain = 1.0f / std::sqrt(static_cast<float>(6 * p * p));
  b.tensor("v.patch_embd.weight", r.wtype, {p, p, 3, H}, pe_gain);
  b.tensor("v.patch_embd.weight.1", r.wtype, {p, p, 3, H}, pe_gain);
  b.tensor("v.patch_embd.bias", GgmlType::F32, {H}, 0.05f);
  b.tensor("v.position_embd.weight", GgmlType::F32, {H, side * side}, 0.1f);
  for (std::uint32_t l = 0; l < r.depth; ++l) {
    const std::string pre = "v.blk." + std::to_string(l) + ".";
    norm(pre + "ln1", H);
    norm(pre + "ln2", H);
    // Query, key and value share one matrix, hence the output of 3 H.
    lin(pre + "attn_qkv", H, 3 * H);
    lin(pre + "attn_out", H, H);
    lin(pre + "ffn_up", H, F);
    lin(pre + "ffn_down", F, H);
  }
  norm("v.post_ln", H);
  lin("mm.0", mh, mh);
  lin("mm.2", mh, r.out_hidden);
  // Runs over the tap list and not over the blocks, so a tap past the last block still gets its
  // tensors: tiny() writes v.deepstack.5 with a depth of 3.
  for (std::size_t i = 0; i < r.taps.size(); ++i) {
    if (!r.taps[i]) continue;
    const std::string pre = "v.deepstack." + std::to_string(i) + ".";
    norm(pre + "norm", mh);
    lin(pre + "fc1", mh, mh);
    lin(pre + "fc2", mh, r.out_hidden);
  }
  return std::move(b.m);
}

}  // namespace testsupport
