/*
 * Builds synthetic image-tower and projector files from one tensor list in two ways. One fills
 * each listed tensor through a seeded builder and returns the model in memory; the other writes
 * only metadata and tensor headers to disk and then stretches the file so its data reads as zeros.
 * Both take their metadata from the same helper, so the two kinds of file differ in name, weight
 * data and storage type, and in the patch weights' shape. A size changed in the dimensions record
 * reaches the metadata and the shapes together.
 */
#include "support/nemotron_vl_gen.h"

#include <unistd.h>

#include <cmath>

#include "support/gguf_writer.h"
#include "support/model_gen_parts.h"

namespace testsupport {

using gguf::GgmlType;

// Image 64 over patch 16 gives a 4 x 4 grid, even on each side as the 2 x 2 shuffle needs, and
// width 64 splits into 4 heads of 16. The block matrices have rows of 64 or 128 values, whole
// multiples of 32, so a block-quantised wtype can hold them.
NemotronVlRecipe NemotronVlRecipe::reduced() {
  NemotronVlRecipe r;
  r.dims.image = 64;
  r.dims.patch = 16;
  r.dims.width = 64;
  r.dims.blocks = 2;
  r.dims.heads = 4;
  r.dims.mlp = 128;
  r.dims.cls = 4;
  r.dims.proj_hidden = 128;
  r.dims.out = 96;
  return r;
}

// Each count must equal the product of its shape: the sparse writer sizes the data from the count,
// while the headers carry the shape.
std::vector<VlTensorShape> nemotronVlTensors(const engine::nemotron_vl::Dims& d) {
  const std::uint64_t W = d.width, P = d.patch, F = d.mlp, S = d.shuffled(), H = d.proj_hidden;
  std::vector<VlTensorShape> v = {
      {"v.patch_embd.weight", {P, P, 3, W}, 3 * P * P * W},
      {"v.position_embd.weight", {W, d.patches()}, W * d.patches()},
      {"v.class_embd", {W, d.cls}, W * d.cls},
  };
  for (std::size_t b = 0; b < d.blocks; ++b) {
    const std::string p = "v.blk." + std::to_string(b) + ".";
    const VlTensorShape block[] = {
        {p + "ln1.weight", {W}, W},           {p + "ln1.bias", {W}, W},
        {p + "ln2.weight", {W}, W},           {p + "ln2.bias", {W}, W},
        {p + "attn_qkv.weight", {W, 3 * W}, 3 * W * W}, {p + "attn_qkv.bias", {3 * W}, 3 * W},
        {p + "attn_out.weight", {W, W}, W * W}, {p + "attn_out.bias", {W}, W},
        {p + "ffn_up.weight", {W, F}, W * F}, {p + "ffn_up.bias", {F}, F},
        {p + "ffn_down.weight", {F, W}, F * W}, {p + "ffn_down.bias", {W}, W},
    };
    v.insert(v.end(), std::begin(block), std::end(block));
  }
  v.push_back({"mm.model.mlp.0.weight", {S}, S});
  v.push_back({"mm.model.mlp.1.weight", {S, H}, S * H});
  v.push_back({"mm.model.mlp.3.weight", {H, d.out}, H * d.out});
  return v;
}

namespace {

// The seed goes only into the model's name here; the weights get it separately from the caller.
void vlGenMeta(GenModel& m, const engine::nemotron_vl::Dims& d, const std::string& kind, std::uint64_t seed) {
  m.set("general.architecture", GgufValue::str("clip"));
  m.set("general.alignment", GgufValue::u32(32));
  m.set("general.name", GgufValue::str("synthetic-nemotron-vl-mmproj-seed" + std::to_string(seed)));
  m.set("clip.has_vision_encoder", GgufValue::boolean(true));
  m.set("clip.projector_type", GgufValue::str(kind));
  m.set("clip.vision.image_size", GgufValue::u32(static_cast<std::uint32_t>(d.image)));
  m.set("clip.vision.patch_size", GgufValue::u32(static_cast<std::uint32_t>(d.patch)));
  m.set("clip.vision.embedding_length", GgufValue::u32(static_cast<std::uint32_t>(d.width)));
  m.set("clip.vision.feed_forward_length", GgufValue::u32(static_cast<std::uint32_t>(d.mlp)));
  m.set("clip.vision.block_count", GgufValue::u32(static_cast<std::uint32_t>(d.blocks)));
  m.set("clip.vision.attention.head_count", GgufValue::u32(static_cast<std::uint32_t>(d.heads)));
  m.set("clip.vision.projection_dim", GgufValue::u32(static_cast<std::uint32_t>(d.out)));
}

}  // namespace

GenModel generateNemotronVl(const NemotronVlRecipe& r) {
  gen::Builder b{r.wtype, gen::Rng{r.seed}, {}};
  vlGenMeta(b.m, r.dims, r.projector_type, r.seed);
  for (const VlTensorShape& t : nemotronVlTensors(r.dims)) {
    const bool vec = t.dims.size() == 1;
    // Norm weights are one-dimensional too, so they have to be picked out before the plain vector
    // case, which would give them no centre of 1.
    const bool norm_w = t.name.ends_with("ln1.weight") || t.name.ends_with("ln2.weight") || t.name == "mm.model.mlp.0.weight";
    if (norm_w) {
      b.tensor(t.name, GgmlType::F32, t.dims, 0.1f, 1.0f);
    } else if (vec) {
      b.tensor(t.name, GgmlType::F32, t.dims, 0.1f);
    } else if (t.name == "v.position_embd.weight" || t.name == "v.class_embd") {
      b.tensor(t.name, GgmlType::F32, t.dims, 0.5f);
    } else {
      // The inputs summed into one output set the scale: a 16 x 16 patch of 3 channels has 768,
      // giving about 0.036, and a matrix row of 64 gives 0.125. Outputs then stay near the size of
      // their inputs. Patch weights remain F32 whatever wtype says.
      const std::uint64_t cols = t.dims.size() == 4 ? t.dims[0] * t.dims[1] * t.dims[2] : t.dims[0];
      b.tensor(t.name, t.name == "v.patch_embd.weight" ? GgmlType::F32 : r.wtype, t.dims,
               1.0f / std::sqrt(static_cast<float>(cols)));
    }
  }
  // A member of a local object is not moved implicitly on return, so without the move the whole
  // model would be copied.
  return std::move(b.m);
}

bool writeNemotronVlSparse(const std::string& path, const engine::nemotron_vl::Dims& d) {
  GgufWriter w;
  GenModel meta;
  vlGenMeta(meta, d, "nemotron_v2_vl", 0);
  for (auto& [k, v] : meta.kv) w.add(k, v);
  std::uint64_t off = 0;
  std::vector<std::pair<std::string, std::uint64_t>> offs;
  for (const VlTensorShape& t : nemotronVlTensors(d)) {
    // Q4_0 rows are whole 32-value blocks: the patch weights go as one 768-value row each.
    std::vector<std::uint64_t> dims = t.dims;
    if (dims.size() == 4) dims = {dims[0] * dims[1] * dims[2], dims[3]};
    w.add_tensor(t.name, GgmlType::Q4_0, dims, {});
    offs.emplace_back(t.name, off);
    // Q4_0 packs 32 values in 18 bytes, and each tensor starts on a 32-byte boundary to match
    // general.alignment. For 64 values that is 36 bytes, rounded up to 64. Counts have to be
    // multiples of 32 for the division to be exact.
    off += (t.count / 32 * 18 + 31) / 32 * 32;
  }
  for (auto& [name, o] : offs) w.set_tensor_offset(name, o);
  GgufWriter::Layout lay;
  if (!w.write_file(path, &lay)) return false;
  // Lengthening a file with truncate adds bytes that read as zero, which gives each tensor its
  // data without writing it.
  return truncate(path.c_str(), static_cast<off_t>(lay.data_offset + off)) == 0;
}

}  // namespace testsupport
