// The audio codec's weight record and its decoder stack: a causal input convolution, four
// upsampling blocks (snake, causal transposed convolution with stride 8, 5, 4, 3 and
// kernel 2 stride that halves the channels, three dilated residual units), a final snake
// and a causal output convolution to one channel: 480 samples per input column.
#pragma once

#include <cstddef>
#include <functional>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "media/tts/array2d.h"
#include "media/tts/dims.h"

namespace media::tts {

// Names are formatted into buffers of this many bytes (terminator included).
inline constexpr std::size_t kTensorNameMax = 64;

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
