/*
 * Loads the weights of the vision trunk and the text decoder from an open model file into heap
 * records. Each load allocates its record, builds a list that pairs every tensor name with its
 * value count and the address of the field to fill, and then reads that list in order. The shape
 * is stored only once every read has succeeded, so a caller gets either a complete record or an
 * error.
 */
#include "engine/nemotron/parse.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace engine::nemotron_parse {

namespace {

// A name formatted into a 96-byte buffer (a longer name is cut).
std::string fmt96(const char* pattern, std::size_t block, std::string_view suffix) {
  char buf[96];
  // The suffix is passed as a length and a pointer because a string_view need not end in a zero
  // byte.
  const int n = std::snprintf(buf, sizeof buf, pattern, block, static_cast<int>(suffix.size()), suffix.data());
  // snprintf returns the length the whole name would have had, or a negative value on error. The
  // clamp keeps the copy inside buf: a 120-character name yields its first 95 characters, an error
  // yields an empty string.
  return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

// One tensor to read: name, value count and destination, in load order.
struct Item {
  std::string name;
  std::size_t count;
  // Points into the record being loaded, which must stay at the same address until readAll is
  // done.
  F32s* dst;
};

// Reads every item in order; the first failure ends the load.
Status readAll(const gguf::ModelFile& mf, const std::vector<Item>& items) {
  for (const Item& it : items) {
    auto v = nemotron::dequantCount(mf, it.name, it.count);
    // Items read before the failure stay filled; the caller drops them along with its record.
    if (!v) return fail(v.error());
    *it.dst = std::move(*v);
  }
  return {};
}

}  // namespace

Result<F32s> VisionTrunk::deqAlloc(const gguf::ModelFile& mf, std::string_view name, std::size_t count) {
  return nemotron::dequantCount(mf, name, count);
}
Result<F32s> Decoder::deqAlloc(const gguf::ModelFile& mf, std::string_view name, std::size_t count) {
  return nemotron::dequantCount(mf, name, count);
}

std::string VisionTrunk::tn(std::size_t block, std::string_view suffix) {
  return fmt96("v.model.blocks.%zu.%.*s", block, suffix);
}
std::string Decoder::tn(std::size_t block, std::string_view suffix) {
  return fmt96("dec.blk.%zu.%.*s", block, suffix);
}

Result<std::unique_ptr<VisionTrunk>> VisionTrunk::load(const gguf::ModelFile& mf, const TrunkShape& s) {
  try {
    // The record goes on the heap before the list is built, so the field addresses taken below
    // stay valid, and returning t moves only the pointer.
    auto t = std::make_unique<VisionTrunk>();
    const std::size_t w = s.width;
    std::vector<Item> items = {
        {"v.model.patch_generator.embedder.weight", w * s.patch, &t->embedder},
        {"v.model.patch_generator.cls_token.token", s.cls_tokens * w, &t->cls},
        {"v.model.patch_generator.pos_embed", s.positions * w, &t->pos},
    };
    for (std::size_t d = 0; d < kTrunkBlocks; ++d) {
      VBlock& b = t->blocks[d];
      // Q, K and V share one tensor, hence three times the width: 3 * 1280 * 1280 = 4915200
      // weights by default. The full list comes to 3 + 32 * 12 + 11 = 398 items.
      const Item block[] = {
          {tn(d, "norm1.weight"), w, &b.ln1_w},          {tn(d, "norm1.bias"), w, &b.ln1_b},
          {tn(d, "norm2.weight"), w, &b.ln2_w},          {tn(d, "norm2.bias"), w, &b.ln2_b},
          {tn(d, "attn.qkv.weight"), 3 * w * w, &b.qkv_w}, {tn(d, "attn.qkv.bias"), 3 * w, &b.qkv_b},
          {tn(d, "attn.proj.weight"), w * w, &b.o_w},    {tn(d, "attn.proj.bias"), w, &b.o_b},
          {tn(d, "mlp.fc1.weight"), s.mlp * w, &b.up_w}, {tn(d, "mlp.fc1.bias"), s.mlp, &b.up_b},
          {tn(d, "mlp.fc2.weight"), w * s.mlp, &b.dn_w}, {tn(d, "mlp.fc2.bias"), w, &b.dn_b},
      };
      items.insert(items.end(), std::begin(block), std::end(block));
    }
    const std::size_t n = s.neck;
    // The count for conv2 is a shape field of its own, not derived from neck or width, so a
    // shrunken shape has to set it as well. That layer has no bias entry.
    const Item neck[] = {
        {"neck.conv1.weight", n * w, &t->c1_w},         {"neck.conv1.bias", n, &t->c1_b},
        {"neck.conv2.weight", s.conv2, &t->c2_w},       {"neck.sum_proj.weight", n * s.sum_in, &t->sp_w},
        {"neck.sum_proj.bias", n, &t->sp_b},            {"neck.norm1.weight", n, &t->n1_w},
        {"neck.norm1.bias", n, &t->n1_b},               {"neck.norm2.weight", n, &t->n2_w},
        {"neck.norm2.bias", n, &t->n2_b},               {"neck.norm3.weight", n, &t->n3_w},
        {"neck.norm3.bias", n, &t->n3_b},
    };
    items.insert(items.end(), std::begin(neck), std::end(neck));
    if (auto st = readAll(mf, items); !st) return fail(st.error());
    t->shape = s;
    return t;
  } catch (const std::bad_alloc&) {
    // Building the names and the list can throw too, not just the record; unwinding has already
    // freed t by this point.
    return fail(Err::OutOfMemory);
  }
}

Result<std::unique_ptr<Decoder>> Decoder::load(const gguf::ModelFile& mf, const DecoderShape& s) {
  try {
    auto t = std::make_unique<Decoder>();
    const std::size_t d = s.dim, dd = s.dim * s.dim;
    // The embedding table has a second use: DecodeState::logits multiplies by it to score the
    // vocabulary, so no separate output matrix is listed.
    std::vector<Item> items = {
        {"token_embd.weight", s.vocab * d, &t->tok_embd},
        {"dec.embd_norm.weight", d, &t->embd_nw},
        {"dec.embd_norm.bias", d, &t->embd_nb},
        {"dec.output_norm.weight", d, &t->out_nw},
        {"dec.output_norm.bias", d, &t->out_nb},
    };
    for (std::size_t i = 0; i < kDecoderBlocks; ++i) {
      DBlock& b = t->blocks[i];
      // Self-attention and cross-attention have the same layout, ten tensors each; with six for
      // the feed-forward part that makes 26 per block, and 5 + 10 * 26 = 265 items in all.
      const Item block[] = {
          {tn(i, "self_attn_q.weight"), dd, &b.sa_qw},      {tn(i, "self_attn_q.bias"), d, &b.sa_qb},
          {tn(i, "self_attn_k.weight"), dd, &b.sa_kw},      {tn(i, "self_attn_k.bias"), d, &b.sa_kb},
          {tn(i, "self_attn_v.weight"), dd, &b.sa_vw},      {tn(i, "self_attn_v.bias"), d, &b.sa_vb},
          {tn(i, "self_attn_o.weight"), dd, &b.sa_ow},      {tn(i, "self_attn_o.bias"), d, &b.sa_ob},
          {tn(i, "self_attn_norm.weight"), d, &b.sa_nw},    {tn(i, "self_attn_norm.bias"), d, &b.sa_nb},
          {tn(i, "cross_attn_q.weight"), dd, &b.ca_qw},     {tn(i, "cross_attn_q.bias"), d, &b.ca_qb},
          {tn(i, "cross_attn_k.weight"), dd, &b.ca_kw},     {tn(i, "cross_attn_k.bias"), d, &b.ca_kb},
          {tn(i, "cross_attn_v.weight"), dd, &b.ca_vw},     {tn(i, "cross_attn_v.bias"), d, &b.ca_vb},
          {tn(i, "cross_attn_o.weight"), dd, &b.ca_ow},     {tn(i, "cross_attn_o.bias"), d, &b.ca_ob},
          {tn(i, "cross_attn_norm.weight"), d, &b.ca_nw},   {tn(i, "cross_attn_norm.bias"), d, &b.ca_nb},
          {tn(i, "ffn_up.weight"), s.ffn * d, &b.up_w},     {tn(i, "ffn_up.bias"), s.ffn, &b.up_b},
          {tn(i, "ffn_down.weight"), d * s.ffn, &b.dn_w},   {tn(i, "ffn_down.bias"), d, &b.dn_b},
          {tn(i, "ffn_norm.weight"), d, &b.fn_nw},          {tn(i, "ffn_norm.bias"), d, &b.fn_nb},
      };
      items.insert(items.end(), std::begin(block), std::end(block));
    }
    if (auto st = readAll(mf, items); !st) return fail(st.error());
    t->shape = s;
    return t;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

namespace {
template <class Rec>
void freeAll(Rec& r) {
  // Assigning a fresh record also puts shape back to its default counts, not to zero, so after
  // deinit the shape no longer describes the arrays.
  r = Rec{};
}
}  // namespace

void VisionTrunk::deinit() { freeAll(*this); }
void Decoder::deinit() { freeAll(*this); }

}  // namespace engine::nemotron_parse
