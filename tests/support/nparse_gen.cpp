/*
 * Produces document-parsing models in three forms: small files with real values, a full-size file
 * of holes, and trunks or decoders built directly in memory. Both file writers walk the same
 * ordered tensor list and add the same tokenizer, so a tensor added to the list reaches both. The
 * in-memory builders do not use the list; they fill the model's arrays themselves from a running
 * seed, which makes the order of their statements part of the result.
 */
#include "support/nparse_gen.h"

#include <unistd.h>

#include <cmath>
#include <initializer_list>
#include <random>
#include <span>

#include "support/gguf_writer.h"
#include "support/kernels_ref.h"
#include "support/ref_quant.h"
#include "tokenizer/byte_level.h"

namespace testsupport {

namespace np = engine::nemotron_parse;
using gguf::GgmlType;

// Names carry flat value counts only, no shapes, so the files built from them store each tensor as
// one dimension. For width 16, a qkv weight counts 3 * 16 * 16 = 768.
std::vector<ParseItem> parseItems(const np::TrunkShape& t, const np::DecoderShape& d) {
  const std::size_t w = t.width;
  std::vector<ParseItem> v = {{"v.model.patch_generator.embedder.weight", w * t.patch},
                              {"v.model.patch_generator.cls_token.token", t.cls_tokens * w},
                              {"v.model.patch_generator.pos_embed", t.positions * w}};
  for (std::size_t b = 0; b < np::kTrunkBlocks; ++b) {
    const std::string p = "v.model.blocks." + std::to_string(b) + ".";
    for (const ParseItem& it : std::initializer_list<ParseItem>{
             {"norm1.weight", w}, {"norm1.bias", w}, {"norm2.weight", w}, {"norm2.bias", w},
             {"attn.qkv.weight", 3 * w * w}, {"attn.qkv.bias", 3 * w}, {"attn.proj.weight", w * w},
             {"attn.proj.bias", w}, {"mlp.fc1.weight", t.mlp * w}, {"mlp.fc1.bias", t.mlp},
             {"mlp.fc2.weight", w * t.mlp}, {"mlp.fc2.bias", w}})
      v.push_back({p + it.name, it.count});
  }
  const std::size_t n = t.neck;
  for (const ParseItem& it : std::initializer_list<ParseItem>{
           {"neck.conv1.weight", n * w}, {"neck.conv1.bias", n}, {"neck.conv2.weight", t.conv2},
           {"neck.sum_proj.weight", n * t.sum_in}, {"neck.sum_proj.bias", n}, {"neck.norm1.weight", n},
           {"neck.norm1.bias", n}, {"neck.norm2.weight", n}, {"neck.norm2.bias", n}, {"neck.norm3.weight", n},
           {"neck.norm3.bias", n}})
    v.push_back(it);
  const std::size_t dd = d.dim * d.dim;
  for (const ParseItem& it : std::initializer_list<ParseItem>{
           {"token_embd.weight", d.vocab * d.dim}, {"dec.embd_norm.weight", d.dim}, {"dec.embd_norm.bias", d.dim},
           {"dec.output_norm.weight", d.dim}, {"dec.output_norm.bias", d.dim}})
    v.push_back(it);
  for (std::size_t b = 0; b < np::kDecoderBlocks; ++b) {
    const std::string p = "dec.blk." + std::to_string(b) + ".";
    // Each attention kind lists its four projections, weight then bias, followed by its own norm,
    // before the next kind starts; the feed-forward tensors close the block.
    for (const char* a : {"self_attn", "cross_attn"}) {
      for (const char* x : {"q", "k", "v", "o"}) {
        v.push_back({p + a + "_" + x + ".weight", dd});
        v.push_back({p + a + "_" + x + ".bias", d.dim});
      }
      v.push_back({p + a + "_norm.weight", d.dim});
      v.push_back({p + a + "_norm.bias", d.dim});
    }
    v.push_back({p + "ffn_up.weight", d.ffn * d.dim});
    v.push_back({p + "ffn_up.bias", d.ffn});
    v.push_back({p + "ffn_down.weight", d.dim * d.ffn});
    v.push_back({p + "ffn_down.bias", d.dim});
    v.push_back({p + "ffn_norm.weight", d.dim});
    v.push_back({p + "ffn_norm.bias", d.dim});
  }
  return v;
}

void addParseTokenizer(GgufWriter& w) {
  std::vector<std::string> toks;
  // Tokens are added in byte order, so a token's id equals its byte value. With an empty merge
  // list nothing joins, and text of n bytes gives n tokens.
  for (unsigned b = 0; b < 256; ++b)
    toks.push_back(tokenizer::byte_level::encode_alloc(std::string(1, static_cast<char>(b))));
  w.add_str("tokenizer.ggml.model", "gpt2");
  w.add_str("tokenizer.ggml.pre", "qwen2");
  w.add_str_array("tokenizer.ggml.tokens", std::span<const std::string>(toks));
  w.add_str_array("tokenizer.ggml.merges", std::span<const std::string>());
}

bool writeParseFile(const std::string& path, const ParseFileRecipe& recipe) {
  GgufWriter w;
  w.add_str("general.architecture", "nemotron-parse");
  addParseTokenizer(w);
  std::uint32_t k = 1;
  // The item is taken by copy because edit may change its count, and the values, type and stored
  // size below all follow the changed count.
  for (ParseItem it : parseItems(recipe.trunk, recipe.dec)) {
    // A tensor left out does not advance k, so the default values of the tensors after it shift by
    // one step compared with a complete file.
    if (recipe.edit && !recipe.edit(it)) continue;
    std::vector<float> vals(it.count);
    if (recipe.values) {
      recipe.values(it.name, vals);
    } else {
      // Starting each tensor one step later, sin(0.37) for the first and sin(0.74) for the second,
      // keeps tensors distinct, so a loader that swaps two of them can be noticed.
      for (std::size_t i = 0; i < vals.size(); ++i) vals[i] = std::sin(0.37f * static_cast<float>(i + k));
    }
    ++k;
    GgmlType t = recipe.typeOf ? recipe.typeOf(it.name) : GgmlType::F32;
    // The fallback lets typeOf name one quantised type for everything, short bias vectors
    // included.
    if (!quantFits(t, it.count)) t = GgmlType::F32;
    w.add_tensor(it.name, t, {it.count}, quantizeRows(t, vals, it.count));
  }
  return w.write_file(path).has_value();
}

bool writeSparse(const std::string& path, const std::string& skip) {
  GgufWriter w;
  w.add_str("general.architecture", "nemotron-parse");
  addParseTokenizer(w);
  std::uint64_t off = 0;
  std::vector<std::pair<std::string, std::uint64_t>> offs;
  // Default-constructed shapes give the full-size tensor list, unlike the small shapes a recipe
  // starts with.
  for (const ParseItem& it : parseItems({}, {})) {
    if (it.name == skip) continue;
    w.add_tensor(it.name, GgmlType::Q4_0, {it.count}, {});
    offs.emplace_back(it.name, off);
    // Blocks of 32 values take 18 bytes, rounded up to a 32-byte boundary: 1280 values are 40
    // blocks, 720 bytes, and move the offset by 736. A skipped tensor takes no space.
    off += (it.count / 32 * 18 + 31) / 32 * 32;
  }
  // The tensors were added without data, so their positions are set by hand from the sizes they
  // would have.
  for (auto& [name, o] : offs) w.set_tensor_offset(name, o);
  GgufWriter::Layout lay;
  if (!w.write_file(path, &lay)) return false;
  // The file grows to its full length without its data being written; the added range reads as
  // zeros.
  return truncate(path.c_str(), static_cast<off_t>(lay.data_offset + off)) == 0;
}

std::vector<float> parseRandom(std::size_t n, float scale, std::uint32_t seed) {
  // A fresh generator per call makes the values depend on the arguments alone, not on earlier
  // calls.
  std::mt19937 rng(seed);
  return kref::randomFloats(rng, n, -scale, scale);
}

namespace {

// Seeded weights of a sensible scale, each array from the next seed: weights uniform in
// +-1/sqrt(in), shifts in +-0.1, norm scales near 1.
struct ParamSource {
  // The last seed used. Each helper raises it before drawing, so two arrays of equal length do not
  // repeat each other.
  std::uint32_t k;
  std::vector<float> lin(std::size_t out, std::size_t in) {
    return parseRandom(out * in, 1.0f / std::sqrt(float(in)), ++k);
  }
  std::vector<float> small(std::size_t n) { return parseRandom(n, 0.1f, ++k); }
  std::vector<float> scales(std::size_t n) {
    std::vector<float> v = parseRandom(n, 0.2f, ++k);
    // Shifts the draw from +-0.2 around 0 to the range 0.8 to 1.2, so no norm scale is near zero
    // or negative.
    for (float& x : v) x += 1.0f;
    return v;
  }
};

}  // namespace

std::unique_ptr<np::VisionTrunk> randomTrunk(const np::TrunkShape& s, std::uint32_t seed, bool identity_blocks,
                                             std::size_t filled) {
  auto t = std::make_unique<np::VisionTrunk>();
  t->shape = s;
  // Seeds are spaced 1000 apart so that neighbouring trunk seeds do not share arrays while a trunk
  // draws at most 1000 of them. Seed 2 starts drawing at 2001.
  ParamSource ps{seed * 1000};
  // A reference, not a copy: the direct draws below and the helpers must advance the same counter,
  // or seeds would repeat.
  std::uint32_t& k = ps.k;
  const std::size_t w = s.width, n = s.neck;
  t->embedder = ps.lin(w, s.patch);
  t->cls = parseRandom(s.cls_tokens * w, 1.0f, ++k);
  t->pos = parseRandom(s.positions * w, 1.0f, ++k);
  // Each filled block uses 12 seeds, so the neck's values depend on filled. For seed 1 and filled
  // = 2, the blocks take 1004 to 1027 and c1_w gets 1028.
  for (std::size_t d = 0; d < filled && d < np::kTrunkBlocks; ++d) {
    np::VBlock& b = t->blocks[d];
    b.ln1_w = ps.scales(w);
    b.ln1_b = ps.small(w);
    b.ln2_w = ps.scales(w);
    b.ln2_b = ps.small(w);
    b.qkv_w = ps.lin(3 * w, w);
    b.qkv_b = ps.small(3 * w);
    b.o_w = ps.lin(w, w);
    b.o_b = ps.small(w);
    b.up_w = ps.lin(s.mlp, w);
    b.up_b = ps.small(s.mlp);
    b.dn_w = ps.lin(w, s.mlp);
    b.dn_b = ps.small(w);
    // Zeroing comes after the draws so the counter moves as usual, and the rest of the trunk
    // matches the one built without the flag. With both output projections zero, attention and MLP
    // add nothing to the residual stream.
    if (identity_blocks) {
      for (auto* z : {&b.o_w, &b.o_b, &b.dn_w, &b.dn_b}) std::fill(z->begin(), z->end(), 0.0f);
    }
  }
  t->c1_w = ps.lin(n, w);
  t->c1_b = ps.small(n);
  // conv2 is a total count, so dividing by the neck width gives the inputs per output: 1024 / 16 =
  // 64 for kFwdTrunk. It must be a multiple of n for the array to have its full size.
  t->c2_w = ps.lin(n, s.conv2 / n);
  t->sp_w = ps.lin(n, s.sum_in);
  t->sp_b = ps.small(n);
  t->n1_w = ps.scales(n);
  t->n1_b = ps.small(n);
  t->n2_w = ps.scales(n);
  t->n2_b = ps.small(n);
  t->n3_w = ps.scales(n);
  t->n3_b = ps.small(n);
  return t;
}

std::unique_ptr<np::Decoder> randomDecoder(const np::DecoderShape& s, std::uint32_t seed) {
  auto d = std::make_unique<np::Decoder>();
  d->shape = s;
  // The offset of 7 makes the first decoder array use another seed than the first trunk array:
  // 2008 against 2001 for seed 2.
  ParamSource ps{seed * 1000 + 7};
  std::uint32_t& k = ps.k;
  const std::size_t D = s.dim;
  d->tok_embd = parseRandom(s.vocab * D, 1.0f, ++k);
  d->embd_nw = ps.scales(D);
  d->embd_nb = ps.small(D);
  d->out_nw = ps.scales(D);
  d->out_nb = ps.small(D);
  for (np::DBlock& b : d->blocks) {
    // Arrays draw their seeds in the order listed, so reordering these lists changes the decoder's
    // values for a given seed. All eight projections are square, D inputs to D outputs.
    for (auto* w : {&b.sa_qw, &b.sa_kw, &b.sa_vw, &b.sa_ow, &b.ca_qw, &b.ca_kw, &b.ca_vw, &b.ca_ow}) *w = ps.lin(D, D);
    // The three norm shifts are drawn with the projection biases, as both use the +-0.1 range.
    for (auto* v : {&b.sa_qb, &b.sa_kb, &b.sa_vb, &b.sa_ob, &b.ca_qb, &b.ca_kb, &b.ca_vb, &b.ca_ob, &b.sa_nb, &b.ca_nb,
                    &b.fn_nb})
      *v = ps.small(D);
    for (auto* v : {&b.sa_nw, &b.ca_nw, &b.fn_nw}) *v = ps.scales(D);
    b.up_w = ps.lin(s.ffn, D);
    b.up_b = ps.small(s.ffn);
    b.dn_w = ps.lin(D, s.ffn);
    b.dn_b = ps.small(D);
  }
  return d;
}

}  // namespace testsupport
