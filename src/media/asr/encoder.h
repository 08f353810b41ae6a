// The speech recognition audio encoder: three stride-2 3×3 convolutions over 100-frame
// chunks of the log-mel spectrogram, a linear map to the model width with a per-chunk
// position table, transformer layers that attend within windows of 104 tokens, and a
// LayerNorm and two projections to the decoder's width.
//
//   auto enc = media::asr::AutEncoder::load(gpa, "/models/asr-mmproj.gguf");
//   if (!enc) return fail(enc.error());       // open errors, MissingTensor, BadDimensions, ...
//   auto e = (*enc)->encode(request_mem, mel); // e->n rows of e->out floats
//   media::asr::AutEncoder::deinit(*enc, gpa);
//
// Every weight is widened to f32 once at load into the encoder's arena; a loaded encoder
// never changes, and any number of threads may encode with it at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "err.h"
#include "media/asr/mel.h"

namespace media::asr {

using Floats = std::span<const float>;

// The arrays of one transformer layer, each in the encoder's arena.
struct AutLayer {
  Floats ln1w, ln1b, ln2w, ln2b;
  Floats q_w, q_b, k_w, k_b, v_w, v_b, o_w, o_b;
  Floats f1_w, f1_b;  // ffn × dm, ffn
  Floats f2_w, f2_b;  // dm × ffn, dm
};

struct AutEncoder {
  // One embedding per audio token: n rows of `out` values, from the caller's allocator.
  struct Embeds {
    std::pmr::vector<float> data;
    std::size_t n = 0;
    std::size_t out = 0;
  };

  explicit AutEncoder(std::pmr::memory_resource& gpa) : arena(&gpa) {}
  AutEncoder(const AutEncoder&) = delete;
  AutEncoder& operator=(const AutEncoder&) = delete;

  std::pmr::monotonic_buffer_resource arena;  // owns every array below
  std::size_t dm = 0;      // model width, a multiple of 64
  std::size_t heads = 0;   // dm / 64 heads of width 64
  std::size_t ffn = 0;
  std::size_t layers = 0;
  std::size_t ds = 0;      // channels of the convolutions
  std::size_t out = 0;     // width of the embeddings
  float scale = 0.125f;
  Floats c1w, c1b, c2w, c2b, c3w, c3b;  // ds × cin × 3 × 3 weights, ds biases
  Floats co_w;                          // dm × (ds · 16), no bias
  Floats pos;                           // at least 13 rows of dm
  std::span<const AutLayer> blk;        // `layers` entries
  Floats lp_w, lp_b;                    // final LayerNorm
  Floats p1_w, p1_b;                    // dm × dm, dm
  Floats p2_w, p2_b;                    // out × dm, out

  // Reads an audio projector file; the record and its arena come from gpa. The file is
  // closed before the call returns, and on failure nothing is left behind. Errors: those
  // of gguf::ModelFile::open, MissingTensor (a tensor absent, with too few dimensions,
  // or shorter than the shape it is used at; checked before anything is read),
  // BadDimensions (a zero size, or a width that is not a multiple of 64),
  // UnsupportedTensorType, NameTooLong, OutOfMemory.
  static Result<AutEncoder*> load(std::pmr::memory_resource& gpa, std::string_view path);
  // Frees the arena and the record (null is ignored).
  static void deinit(AutEncoder* enc, std::pmr::memory_resource& gpa) noexcept;

  // The embeddings of a 128-bin spectrogram (data holds 128 × frames values). Only the
  // result comes from gpa; working memory is taken from the heap and given back as the
  // pass goes. keep_going, when set, is asked before every chunk and every layer: false
  // ends the pass with ClientLeft. OutOfMemory.
  Result<Embeds> encode(std::pmr::memory_resource& gpa, const Mel& mel,
                        const std::function<bool()>& keep_going = {}) const;

  // Layer l over the hidden rows x (n × dm, updated in place); cu holds the window
  // boundaries. Throws std::bad_alloc when scratch cannot be had.
  void layer(std::size_t l, float* x, std::size_t n, std::span<const std::size_t> cu) const;
};

// Tokens of L frames: 13 per whole chunk of 100 plus the columns the three convolutions
// give for the rest.
std::size_t featOutLen(std::size_t frames) noexcept;
// Window boundaries 0, 104, 208, ..., n (just {0} for n = 0). Throws std::bad_alloc.
std::vector<std::size_t> buildCu(std::size_t n);

// LayerNorm of one row of d values (epsilon 1e-5): f32 sums in index order, the square
// root and its reciprocal in f64. out may be x.
void ln(const float* x, std::size_t d, const float* w, const float* b, float* out) noexcept;
// y (rows × out) = x (rows × in) · Wᵀ + bias; a null bias counts as zeros. Sizes must
// fit an i32.
void gemmB(const float* x, std::size_t rows, std::size_t in, const float* w, const float* bias, std::size_t out,
           float* y) noexcept;
// 0.5 · x · (1 + erf(x / √2)) in f64, rounded once.
float gelu(float x) noexcept;
// Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7).
double erf(double z) noexcept;

// A 3×3 convolution with stride 2 and padding 1: input cin × h × w (channel, row,
// column), weight cout × cin × 3 × 3, output cout × ho × wo with ho = (h - 1) / 2 + 1 and
// wo = (w - 1) / 2 + 1, from gpa. Each output value is the bias plus the products in
// input channel, kernel row, kernel column order. OutOfMemory.
Result<std::pmr::vector<float>> conv2d(std::pmr::memory_resource& gpa, std::span<const float> input, std::size_t cin,
                                       std::size_t h, std::size_t w, std::span<const float> weight,
                                       std::span<const float> bias, std::size_t cout);

namespace detail {
// The convolution of conv2d into `out` (cout × ho × wo), with GELU applied to every
// output value when `act`; `cols` and `prod` are scratch that grows as needed. Throws
// std::bad_alloc.
void convInto(const float* in, std::size_t cin, std::size_t h, std::size_t w, const float* wt, const float* bias,
              std::size_t cout, float* out, bool act, std::vector<float>& cols, std::vector<float>& prod);
}  // namespace detail

}  // namespace media::asr
