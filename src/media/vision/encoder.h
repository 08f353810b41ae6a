// The vision encoder of a Qwen-VL-style projector file: every weight widened to f32 and
// held in the encoder's own arena, so a loaded encoder keeps no file mapping.
//
//   auto enc = media::vision::load_mmproj(*std::pmr::get_default_resource(), path);
//   if (!enc) return fail(enc.error());    // open errors, MissingMetadata, MissingTensor, ...
//   std::size_t p2 = (*enc)->pe.inp / 6;   // pixels of one patch
//
// After the load an encoder never changes; any number of threads may read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <string_view>

#include "err.h"
#include "gguf.h"

namespace media::vision {

// Weights live in the encoder's arena (trivially destructible views into it).
using Floats = std::span<float>;

// One fully connected layer y = W·x + b; W holds `out` rows of `inp` values.
struct Linear {
  Floats w;
  Floats b;
  std::size_t out = 0;
  std::size_t inp = 0;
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

class Encoder {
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
};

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
