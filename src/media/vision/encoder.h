// The vision encoder of a Qwen-VL-style projector file: every weight widened to f32 and
// held in the encoder's own arena, so a loaded encoder keeps no file mapping; its forward
// pass turns patch vectors into language-model rows.
//
//   auto enc = media::vision::load_mmproj(*std::pmr::get_default_resource(), path);
//   if (!enc) return fail(enc.error());    // open errors, MissingMetadata, MissingTensor, ...
//   std::size_t p2 = (*enc)->pe.inp / 6;   // pixels of one patch
//   auto rows = (*enc)->forward(mem, pre);  // pre: media::vision::PreResult
//
// After the load an encoder never changes; any number of threads may read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "err.h"
#include "gguf.h"
#include "media/vision.h"

namespace media::vision {

// Weights live in the encoder's arena (trivially destructible views into it).
using Floats = std::span<float>;

// One fully connected layer y = W·x + b; W holds `out` rows of `inp` values.
struct Linear {
  Floats w;
  Floats b;
  std::size_t out = 0;
  std::size_t inp = 0;

  // y (n rows of `out`) = x (n rows of `inp`) · Wᵀ + b, each sum in increasing input
  // order without fused multiply-add; n, inp and out must fit in an i32.
  void forward(const float* x, std::size_t n, float* y) const;
};

// One transformer block: LayerNorms before attention (n1) and feed-forward (n2).
struct Block {
  Floats n1w, n1b, n2w, n2b;
  Linear qkv;   // out 3·hidden: query, key, value rows in that order
  Linear proj;  // out hidden
  Linear fc1;   // out ffn
  Linear fc2;   // out hidden
};

// Turns merge×merge neighbouring patch vectors into one language-model token. The norm
// has hidden values (applied per patch before merging) or merge²·hidden values (applied
// to the merged vector).
struct Merger {
  Floats nw, nb;
  Linear fc1;  // out merge²·hidden
  Linear fc2;  // out out_hidden
};

// An extra tap of the output of block `idx`.
struct Deepstack {
  std::size_t idx = 0;
  Merger m;
};

class Encoder final : public VisionEncoder {
 public:
  explicit Encoder(std::pmr::memory_resource& gpa) : arena(&gpa) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Owns every weight below; declared first so it is released last.
  std::pmr::monotonic_buffer_resource arena;
  std::size_t depth = 0;
  std::size_t hidden = 0;
  std::size_t heads = 0;
  std::size_t merge = 0;
  std::size_t out_hidden = 0;
  std::size_t head_dim = 0;
  std::size_t grid_side = 0;
  // Patch embedding: inp = 6·p², the input index of channel c, temporal slice t, pixel
  // row y and column x being ((c·2 + t)·p + y)·p + x.
  Linear pe;
  // grid_side² rows of hidden values; row r·grid_side + c is grid row r, column c.
  Floats pos_embed;
  std::span<Block> blocks;
  Merger merger;
  std::span<Deepstack> deepstack;  // increasing idx; may be empty
  float rope_theta = 10000.0f;

  // The language-model rows of pre's patches (pre.n rows of pe.inp values on a grid of
  // grid_t × grid_h × grid_w in merge-block order): n / merge² image rows and one block
  // of as many rows per deepstack tap whose block exists. Working memory comes from
  // `mem` and is given back before the call returns. BadDimensions (before anything is
  // read) when the input or a weight does not have the width it is used at, when
  // n ≠ grid_t·grid_h·grid_w, when grid_h or grid_w is not a multiple of merge, or when a
  // size does not fit the matrix kernel; OutOfMemory.
  Result<VisResult> forward(std::pmr::memory_resource& mem, const PreResult& pre) const override;

  // One axis of a bilinear position lookup: grid indices lo, hi and the weight of hi.
  struct Lin {
    std::size_t lo = 0;
    std::size_t hi = 0;
    float frac = 0.0f;
  };
  // Patch `index` of an axis of `count` patches on the table's side of `gs` rows.
  static Lin lin_interp(std::size_t index, std::size_t count, std::size_t gs);
  // The position rows of a grid_h × grid_w patch grid (row-major, hidden values each)
  // resampled bilinearly from pos_embed into out.
  void position_embeddings(std::size_t grid_h, std::size_t grid_w, float* out) const;

  // Rotary cosines and sines: n rows of head_dim values each, of which the first
  // head_dim/4 hold the patch row's angles and the next head_dim/4 the column's.
  struct Rope {
    std::pmr::vector<float> cos;
    std::pmr::vector<float> sin;
  };
  Rope rope_tables(std::pmr::memory_resource& mem, std::size_t grid_t, std::size_t grid_h,
                   std::size_t grid_w) const;

  // Shared context of the attention body. q, k and v point at token 0's head 0 with
  // rows `ld` values apart; out holds n rows of hid values.
  struct AttnCtx {
    const float* q = nullptr;
    const float* k = nullptr;
    const float* v = nullptr;
    std::size_t ld = 0;
    float* out = nullptr;
    std::size_t n = 0;
    std::size_t seg = 0;  // tokens per temporal group
    std::size_t hid = 0;
    std::size_t hd = 0;
    float scaling = 0.0f;
  };
  // Attention of every token over its own temporal group, heads spread over the thread
  // pool in contiguous ranges (out is overwritten). The scratch of every range is taken
  // from `mem` before the heads are spread; OutOfMemory when it cannot be had.
  Status attention(std::pmr::memory_resource& mem, const AttnCtx& c) const;

  // A merger over n token rows of `hidden` values (merge-block order): n / merge² rows
  // of the merger's output width. Working memory from `mem`; OutOfMemory.
  static Result<std::vector<float>> apply_merger(std::size_t hidden, std::size_t merge, std::pmr::memory_resource& mem,
                                                 const Merger& m, const float* x, std::size_t n);
};

// Row-wise LayerNorm of `rows` rows of `w` values from x into out (which may be x):
// statistics in f64, epsilon 1e-6.
void layer_norm(const float* x, float* out, std::size_t rows, std::size_t w, const float* weight, const float* bias);
// The blocks' GELU with the tanh approximation, and the mergers' GELU with erf, each in
// f64 and rounded once.
float gelu_tanh(float x);
float gelu_erf(float x);
// erf by formula 7.1.26 of Abramowitz and Stegun (absolute error below 1.5e-7).
double erf(double z);

// Reads a projector file into a new encoder. The file is closed before the call returns;
// on any failure everything read so far is freed. Errors: those of gguf::ModelFile::open,
// MissingMetadata, MissingTensor (also for a tensor shorter than its use needs),
// UnsupportedTensorType, NameTooLong, BadDimensions (a zero size, or heads not dividing
// hidden) and OutOfMemory (also for a size product that overflows).
Result<std::unique_ptr<Encoder>> load_mmproj(std::pmr::memory_resource& gpa, std::string_view path);

// A metadata value as an unsigned size: MissingMetadata when absent, negative, 2^32 or
// more, a float, a string or an array.
Result<std::size_t> meta_usize(const gguf::Gguf& g, std::string_view key);

// The tensor `name` as f32 values allocated with `a` (the caller gives them back to `a`
// with the element count as size): F32 copied, F16 widened, any other type
// UnsupportedTensorType; MissingTensor when absent or holding fewer than `need` elements
// (checked before anything is read).
Result<Floats> flat_tensor(std::pmr::memory_resource& a, const gguf::ModelFile& mf, std::string_view name,
                           std::uint64_t need = 0);

// A Linear of `out` rows from its weight and bias tensors; inp = elements of the weight
// / out. BadDimensions for out 0; MissingTensor when the bias holds fewer than out
// values or inp falls short of `min_inp`.
Result<Linear> lin_tensor(std::pmr::memory_resource& arena, const gguf::ModelFile& mf, std::string_view wname,
                          std::string_view bname, std::size_t out, std::size_t min_inp);

// Tensor names "v.blk.{d}.{s}" and "v.deepstack.{d}.{s}" written into a 96-byte buffer
// (the view points into it); NameTooLong when they do not fit.
inline constexpr std::size_t kNameBuf = 96;
Result<std::string_view> blk_name(std::span<char, kNameBuf> buf, std::size_t d, std::string_view s);
Result<std::string_view> deepstack_name(std::span<char, kNameBuf> buf, std::size_t d, std::string_view s);

}  // namespace media::vision
