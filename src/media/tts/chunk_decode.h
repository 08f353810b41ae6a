// Frame decoding chunk by chunk, while the frames still arrive: every chunk's samples are
// those Codec::decode gives when it decodes all the frames at once, bit for bit.
//
// Decoding is causal throughout, and every layer computes each column on its own with
// the same arithmetic whatever the length of the call. So a chunk of frames [s, e) is
// decoded from the frames before e only: the first convolution reads the frames from
// s - 2, the pre-transformer continues from the keys and values its layers kept from the
// frames before s (rotary positions from s), the upsampling blocks read the last
// kChunkPreTail frames of pre-transformer output before s, and the decoder stack the
// kDecReach latent columns before 4 s, whose samples are then dropped.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory_resource>
#include <span>
#include <string>
#include <vector>

#include "media/tts/array2d.h"
#include "media/tts/codec.h"

namespace media::tts {

namespace chunk_detail {

constexpr long floorDiv(long a, long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Far enough from the start that nothing below is clamped at column 0.
inline constexpr long kFar = 1000;

// The earliest decoder-stack input column that the first sample of column kFar reads:
// back through the output convolution, then block by block (the last first) the three
// residual units' dilated convolutions and the transposed convolution (kernel 2 s,
// stride s: output p reads inputs floor(p / s) - 1 and floor(p / s)), then the input
// convolution.
constexpr long decFirstColumn() {
  long p = kFar * static_cast<long>(kSamplesPerLatent);
  p -= static_cast<long>(kDecKernel) - 1;
  for (std::size_t b = kDecStrides.size(); b-- > 0;) {
    for (std::size_t d : kResDilations) p -= static_cast<long>((kDecKernel - 1) * d);
    p = floorDiv(p, static_cast<long>(kDecStrides[b])) - 1;
  }
  return p - (static_cast<long>(kDecKernel) - 1);
}

}  // namespace chunk_detail

// Latent columns before a column that its first sample depends on through the decoder stack.
inline constexpr std::size_t kDecReach = static_cast<std::size_t>(chunk_detail::kFar - chunk_detail::decFirstColumn());

// Frames of pre-transformer output before a chunk's first frame that the upsampling
// blocks (each a kernel-2 stride-2 transposed convolution, then a causal depthwise
// convolution and per-column layers) read for latent columns from 4 s - kDecReach on.
inline constexpr std::size_t kChunkPreTail = [] {
  long c = chunk_detail::kFar * static_cast<long>(kLatentPerFrame) - static_cast<long>(kDecReach);
  for (std::size_t u = 0; u < kUpsampleBlocks; ++u) c = chunk_detail::floorDiv(c - static_cast<long>(kUpsampleDwKernel - 1), 2);
  return static_cast<std::size_t>(chunk_detail::kFar - c);
}();

class ChunkDecoder {
 public:
  // Samples go to gpa; what is kept between chunks and each chunk's intermediates (all
  // freed before decodeMore returns) come from work.
  explicit ChunkDecoder(const Codec& codec, std::pmr::memory_resource& gpa,
                        std::pmr::memory_resource& work = *std::pmr::new_delete_resource());
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // Decodes frames [decoded(), frames.size()) and appends their samples: frames holds
  // every frame so far, those before decoded() as they were. The first call checks the
  // tensors as Codec::decode does (Failed with "missing {name}" in *why). keep_going,
  // when set, is asked before every stage: false ends the call with ClientLeft.
  // OutOfMemory. After a failure the decoder is not used again.
  Status decodeMore(std::span<const Frame> frames, std::string* why = nullptr,
                    const std::function<bool()>& keep_going = {});

  std::size_t decoded() const { return done_; }
  // 1920 samples per decoded frame, clamped to [-1, 1].
  std::pmr::vector<float>& samples() { return out_; }

 private:
  const Codec& codec_;
  std::pmr::memory_resource& work_;
  std::pmr::vector<float> out_;
  std::vector<PreLayerPast> past_;  // one per pre-transformer layer
  Array2d tail_;                    // pre-transformer output of the last frames, up to kChunkPreTail
  std::size_t done_ = 0;
  bool checked_ = false;
};

}  // namespace media::tts
