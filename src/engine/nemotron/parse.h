// Weights of the document-parsing model ("nemotron-parse"): an encoder-decoder whose
// vision trunk turns a page image into features and whose text decoder, with
// cross-attention, writes the page's regions as text. Both halves are dequantised once
// at load into plain f32 arrays owned by their record; the running code reads only
// these arrays. Shapes are fixed: each loader reads a fixed number of values from every
// named tensor, in the file's storage order (first dimension fastest).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "engine/nemotron/model.h"
#include "err.h"
#include "gguf.h"

namespace engine::nemotron_parse {

using engine::nemotron::F32s;

inline constexpr std::size_t kTrunkBlocks = 32;
inline constexpr std::size_t kDecoderBlocks = 10;

// The value counts of the trunk's tensors (the real model's by default; tests shrink
// them).
struct TrunkShape {
  std::size_t width = 1280, patch = 768, cls_tokens = 8, positions = 16384, mlp = 5120;
  std::size_t neck = 1024, conv2 = 4194304, sum_in = 3840;
};
struct DecoderShape {
  std::size_t vocab = 72256, dim = 1024, ffn = 4096;
};

// One trunk block ("v.model.blocks.{d}.{suffix}").
struct VBlock {
  F32s ln1_w, ln1_b, ln2_w, ln2_b, qkv_w, qkv_b, o_w, o_b, up_w, up_b, dn_w, dn_b;
};

struct VisionTrunk {
  F32s embedder, cls, pos;
  std::array<VBlock, kTrunkBlocks> blocks;
  F32s c1_w, c1_b, c2_w, sp_w, sp_b, n1_w, n1_b, n2_w, n2_b, n3_w, n3_b;

  // The trunk from the file: MissingTensor at the first absent tensor, BadDimensions
  // for a tensor holding fewer values than are read, OutOfMemory. Nothing stays
  // allocated on failure.
  static Result<std::unique_ptr<VisionTrunk>> load(const gguf::ModelFile& mf, const TrunkShape& s = {});
  // count values of the named tensor (see nemotron::dequantCount).
  static Result<F32s> deqAlloc(const gguf::ModelFile& mf, std::string_view name, std::size_t count);
  // "v.model.blocks.{d}.{suffix}", the index in decimal.
  static std::string tn(std::size_t block, std::string_view suffix);
  // Frees every array.
  void deinit();
};

// One decoder block ("dec.blk.{d}.{suffix}").
struct DBlock {
  F32s sa_qw, sa_qb, sa_kw, sa_kb, sa_vw, sa_vb, sa_ow, sa_ob, sa_nw, sa_nb;
  F32s ca_qw, ca_qb, ca_kw, ca_kb, ca_vw, ca_vb, ca_ow, ca_ob, ca_nw, ca_nb;
  F32s up_w, up_b, dn_w, dn_b, fn_nw, fn_nb;
};

struct Decoder {
  F32s tok_embd, embd_nw, embd_nb, out_nw, out_nb;
  std::array<DBlock, kDecoderBlocks> blocks;

  static Result<std::unique_ptr<Decoder>> load(const gguf::ModelFile& mf, const DecoderShape& s = {});
  static Result<F32s> deqAlloc(const gguf::ModelFile& mf, std::string_view name, std::size_t count);
  // "dec.blk.{d}.{suffix}", the index as one decimal digit (blocks 0 to 9).
  static std::string tn(std::size_t block, std::string_view suffix);
  void deinit();
};

}  // namespace engine::nemotron_parse
