// The audio codec: its weight record, loaded from the codec file, and frame decoding.
// A frame of 16 codebook ids is embedded through the codebooks, passes a causal
// convolution, the pre-transformer (windowed causal attention over frames), two 2x
// upsampling blocks and the decoder stack (a causal input convolution, four upsampling
// blocks of snake, causal transposed convolution with stride 8, 5, 4, 3 and kernel
// 2 stride that halves the channels, three dilated residual units, a final snake and a
// causal output convolution to one channel): 1920 samples per frame, clamped to [-1, 1].
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "media/tts/array2d.h"
#include "media/tts/codec_tensors.h"
#include "media/tts/dims.h"

namespace media::tts {

// 16 codebook ids, codebook 0 first; an id of 2048 or more reads row 0.
using Frame = std::array<std::uint64_t, kCodebooks>;
inline constexpr std::size_t kSamplesPerFrame = 1920;

// The layer constants of decoding: the first convolution's kernel, the upsampling
// blocks' depthwise kernel, and the decoder stack's blocks (strides, the residual units'
// dilations, the kernel of every non-transposed convolution in it).
inline constexpr std::size_t kPreConvKernel = 3;
inline constexpr std::size_t kUpsampleDwKernel = 7;
inline constexpr std::array<std::size_t, 4> kDecStrides{8, 5, 4, 3};
inline constexpr std::array<std::size_t, 3> kResDilations{1, 3, 9};
inline constexpr std::size_t kDecKernel = 7;
inline constexpr std::size_t kLatentPerFrame = 4;      // decoder input columns per frame
inline constexpr std::size_t kSamplesPerLatent = 480;  // samples per decoder input column

// Rotary encoding in place on the heads hd-wide rows of x, columns 0 .. t_n - 1 at
// positions 0 .. t_n - 1: rotate-half pairs (i, hd/2 + i) of each head by the angle
// f32(t) inv_freq[i] (hd = 64: 32 constant inverse frequencies of base 10000).
// BadDimensions when hd is not 64 or x has fewer rows or shorter rows.
Status applyRopeChan(RowList x, std::size_t heads, std::size_t hd, std::size_t t_n);

// The same on columns 0 .. t_n - 1 at positions t0 .. t0 + t_n - 1.
Status applyRopeChanAt(RowList x, std::size_t heads, std::size_t hd, std::size_t t0, std::size_t t_n);

// What one pre-transformer layer keeps between calls on consecutive column ranges: the
// keys and values (rotary applied) of the latest columns before the next range, as
// many as its attention window reaches back (71 at most), from mr.
struct PreLayerPast {
  std::pmr::memory_resource* mr = std::pmr::new_delete_resource();
  Array2d k, v;
};

struct TensorNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Codec {
  // Tensor name -> its values, held as f32 in the arena.
  using WeightMap = std::pmr::unordered_map<std::pmr::string, std::span<const float>, TensorNameHash, std::equal_to<>>;

  explicit Codec(std::pmr::memory_resource& upstream = *std::pmr::new_delete_resource())
      : arena(&upstream), w(&arena) {}

  std::pmr::monotonic_buffer_resource arena;  // every weight array and name copy
  WeightMap w;
  Dims dims;

  // The tensor's values, or none when the map has no such name.
  std::optional<std::span<const float>> wt(std::string_view name) const;
  // wt of the name printf-formatted into a 64-byte buffer; none when it does not fit.
  [[gnu::format(printf, 2, 3)]] std::optional<std::span<const float>> wtf(const char* fmt, ...) const;

  // Opens the codec file, converts every tensor whose name begins "tok_dec." to f32
  // into the record's arena (others are ignored) and reads the optional size keys
  // "orvandel.tts.<Dims field>" into dims; the file is closed before returning. The
  // record comes from gpa; release it with deinit. Errors: those of gguf::ModelFile::open
  // unchanged, UnsupportedTensorType for a "tok_dec." tensor that cannot be converted,
  // OutOfMemory; nothing stays allocated on failure.
  static Result<Codec*> load(std::pmr::memory_resource& gpa, std::string_view path);
  // Frees the arena (weights and names) and then the record (null: nothing).
  static void deinit(Codec* codec, std::pmr::memory_resource& gpa) noexcept;

  // The first tensor that decoding reads which is absent or shorter than its shape
  // (codec_tensors.h), or none when every one is there.
  std::optional<std::string> missing() const;
  // Exactly 1920 samples per frame in [-1, 1], allocated from gpa. Intermediates come
  // from work through a RecycleResource and are all freed before the call returns.
  // Failed when a tensor is missing or short, found before any work, with "missing
  // {name}" in *why (when given); OutOfMemory. keep_going, when set, is asked before
  // every stage: false ends the call with ClientLeft. No samples on failure.
  Result<std::pmr::vector<float>> decode(std::pmr::memory_resource& gpa, std::span<const Frame> frames,
                                         std::string* why = nullptr,
                                         std::pmr::memory_resource& work = *std::pmr::new_delete_resource(),
                                         const std::function<bool()>& keep_going = {}) const;
  // The frames embedded through the 16 codebooks and their projections (codec_embd rows,
  // one column per frame; an id of 2048 or more reads row 0), then the first causal
  // convolution: codec_latent rows. From gpa; the tensors are not checked here.
  Result<Array2d> embedFrames(std::pmr::memory_resource& gpa, std::span<const Frame> frames) const;
  // Upsampling block u (0 or 1) of h (codec_latent rows): a kernel-2 stride-2 transposed
  // convolution (twice the columns), then g += gamma (pwconv2(gelu(pwconv1(layerNorm(
  // depthwise(g)))))). The result and temporaries from gpa.
  Result<Array2d> upsampleBlock(std::pmr::memory_resource& gpa, RowList h, std::size_t u) const;

  // x: codec_latent rows of t_n columns, not modified. Returns codec_latent rows from
  // gpa: input projection to pre_dim, pre_layers preBlocks, RMS norm, output
  // projection. MissingTensor when one of its tensors is absent or short (before any
  // work), BadDimensions for a short x, OutOfMemory.
  Result<Array2d> preTransformer(std::pmr::memory_resource& gpa, RowList x, std::size_t t_n) const;
  // Pre-transformer layer l on the residual stream h (pre_dim rows), in place:
  // windowed causal self-attention (72 columns) with rotary positions, then a gated
  // SiLU feed-forward network, each added through its per-channel scale. Temporaries
  // from gpa, all freed. The tensors are not checked here (preTransformer checks them);
  // BadDimensions when h does not have pre_dim rows of at least t_n columns.
  Status preBlock(std::pmr::memory_resource& gpa, RowList h, std::size_t l, std::size_t t_n) const;
  // preTransformer / preBlock on the t_n columns of a sequence that begin at column t0:
  // rotary positions from t0, and the attention also reads the earlier columns' keys
  // and values in past (one per layer; it then holds those for the columns after these).
  // Column by column the values are those of the call on the whole sequence. Without
  // past, t0 must be 0; past not as the previous range left it: BadDimensions.
  Result<Array2d> preTransformerAt(std::pmr::memory_resource& gpa, RowList x, std::size_t t0, std::size_t t_n,
                                   std::span<PreLayerPast> past) const;
  Status preBlockAt(std::pmr::memory_resource& gpa, RowList h, std::size_t l, std::size_t t0, std::size_t t_n,
                    PreLayerPast* past) const;

  // The first tensor of the decoder stack that is absent or shorter than the shape its
  // operation implies (for dims), or none when every one is there.
  std::optional<std::string> decStackMissing() const;

  // h: dims.codec_latent rows of L columns, not modified. Returns one row of 480 L
  // samples from gpa; every intermediate comes from work and is freed before the call
  // returns, on success and on failure. MissingTensor (decStackMissing names it), found
  // before any work; BadDimensions for a short h; OutOfMemory.
  Result<Array2d> decStack(std::pmr::memory_resource& gpa, RowList h,
                           std::pmr::memory_resource& work = *std::pmr::new_delete_resource()) const;
  // Residual unit r of block b on the c_n rows of x, in place: x += conv2(snake(conv1(
  // snake(x)))), conv1 a causal kernel-7 convolution with the dilation, conv2 pointwise.
  // Temporaries from gpa. The tensors are not checked here (decStack checks them).
  Status resUnit(std::pmr::memory_resource& gpa, RowList x, int b, int r, std::size_t c_n,
                 std::size_t dilation) const;
};

}  // namespace media::tts
