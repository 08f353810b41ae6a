// The Gemma4 vision tower: a ViT-style image encoder read from a projector file whose
// "clip.vision.projector_type" is "gemma4v". Every weight is converted to f32 once at
// load and owned by the tower; when the int8 media packs are enabled each clamped linear
// also gets its pack, for the batched int8 products of the encoder.
//
//   auto got = VisionTower::load(file);          // error, or a tower, or none with a reason
//   if (got && got->tower) use(*got->tower);     // read-only, shared by every request
//
// Dimensions come from "clip.vision.*" metadata; the loader refuses tensors whose element
// counts differ from the layouts below (BadDimensions).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/gemma4/towers.h"
#include "err.h"
#include "gguf.h"

namespace engine::gemma4_towers {

// One encoder layer ("v.blk.{d}.*"); d = n_embd, hd = head width.
struct VBlock {
  std::vector<float> ln1;      // d, RMS-norm weight before attention
  CW q, k, v, o;               // d -> d
  std::vector<float> q_norm;   // hd, per-head query norm
  std::vector<float> k_norm;   // hd, per-head key norm
  std::vector<float> attn_post;  // d, after attention
  std::vector<float> ln2;      // d, before the feed-forward part
  CW gate, up;                 // d -> ffn
  CW down;                     // ffn -> d
  std::vector<float> ffn_post;  // d, after the feed-forward part
};

struct VisionTower : TowerOps {
  std::size_t n_embd = 0;   // encoder width
  std::size_t n_head = 0;   // attention heads
  std::size_t hd = 0;       // n_embd / n_head
  std::size_t ffn = 0;      // feed-forward width
  std::size_t n_blk = 0;    // encoder layers
  std::size_t patch = 16;   // patch side in pixels
  std::size_t merge = 3;    // pooling window side in patches
  std::size_t out_dim = 0;  // width of one output token
  std::vector<float> patch_embd;  // n_embd rows of 3 * patch^2 (channel, row, column)
  std::vector<float> pos;         // 2 halves of pos_size rows of n_embd (columns, then rows)
  std::size_t pos_size = 0;
  std::optional<std::vector<float>> post_ln;    // n_embd, norm after the last layer
  std::optional<std::vector<float>> std_bias;   // n_embd, subtracted from pooled tokens
  std::optional<std::vector<float>> std_scale;  // n_embd, applied after the offset
  std::vector<VBlock> blocks;
  CW mm;  // n_embd -> out_dim
  float eps = 1e-6f;
  float theta = 100.0f;
  bool packs_ok = false;  // every clamped linear received its pack at load

  // The tower of a "gemma4v" projector file. No tower, with the reason, for another or no
  // projector type (UnsupportedProjector; MissingMetadata when the type is absent or not
  // a string) and for a missing, non-integer, zero or negative dimension
  // (MissingMetadata). Errors: MissingTensor, BadDimensions (a tensor whose element count
  // differs from its layout, or n_embd not a multiple of n_head), UnsupportedTensorType,
  // OutOfMemory. A failed load keeps nothing. The file may be closed afterwards.
  static Result<TowerLoad<VisionTower>> load(const gguf::ModelFile& mf);

  // Bytes of the int8 packs of mm and of every block's q, k, v, o, gate, up, down.
  std::size_t packedBytes() const;

  // Releases every array and pack at once (the tower is empty afterwards).
  void deinit();

  // Largest canvas side in pixels that imageTokens accepts (the position table's reach).
  std::size_t maxCanvasSide() const { return pos_size * patch; }

  // The soft tokens of one canvas of w x h RGB pixels (three f32 each, rows from the top,
  // nominally in [0, 1]): m = floor(floor(w / patch) / 3) * floor(floor(h / patch) / 3)
  // rows of out_dim values, token after token. BadDimensions when rgb holds fewer than
  // w * h * 3 values or the patch grid is wider or taller than the position table (see
  // maxCanvasSide); OutOfMemory; errors of the int8 products pass on. The int8 path runs
  // when packs_ok and the media packs are enabled at the time of the call.
  Result<std::vector<float>> imageTokens(std::span<const float> rgb, std::size_t w, std::size_t h) const;

  // One encoder layer on the n token rows of X (n x n_embd, in place), nx tokens to an
  // image row; q, k, v are n x n_embd work matrices. f32 products row by row;
  // OutOfMemory when a worker cannot take its scratch (X then partly updated).
  Status blockF32(const VBlock& B, std::size_t n, std::size_t nx, float* X, float* q, float* k, float* v) const;
  // The same layer with int8 products over all rows at once; ao is a fourth n x n_embd
  // work matrix and sc the call's scratch. The attention variant follows attnGemmEnabled.
  Status blockPacked(const VBlock& B, std::size_t n, std::size_t nx, float* X, float* q, float* k, float* v,
                     float* ao, gemma4_pack::Scratch* sc) const;
  // Attention of n rows from q, k, v into ao: keys transposed once, scores in tiles of up
  // to 8 query rows by 8 keys (OutOfMemory) ...
  Status attnFullGemm(std::size_t n, const float* q, const float* k, const float* v, float* ao) const;
  // ... and row by row, head by head (OutOfMemory). Both give the same bits.
  Status attnRows(std::size_t n, const float* q, const float* k, const float* v, float* ao) const;

  // Turns x[i] with x[i + half / 2] for i < half / 2 by the angle pos * theta^(-2i / half).
  static void rope2dHalf(float* x, std::size_t half, std::size_t pos, float theta);
  // False when ORV_G4_ATTN_GEMM is "0" or "false" in any letter case; read on every call.
  static bool attnGemmEnabled();
};

namespace testing {
// Whether the last packed layer ran the full-GEMM attention.
bool lastAttnWasGemm();
}  // namespace testing

}  // namespace engine::gemma4_towers
