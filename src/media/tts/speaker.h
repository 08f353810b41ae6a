// The speaker encoder: a time-delay network that turns the 128-mel speaker spectrogram
// of a reference recording into one vector of the talker's width characterising the
// voice. A first convolution, three squeeze-excitation Res2Net blocks with dilations 2,
// 3 and 4, aggregation of the three block outputs, attentive statistics pooling with
// global context and a final projection. Every layer is a "same" convolution over
// reflection-padded rows (conv1dSameReflect). Activations are channel-by-time arrays
// (array2d.h); the Res2Net groups, their concatenation and the aggregation of the blocks
// refer to existing rows instead of copying them.
//
// The weights ("spk_enc." tensors of the talker file, speaker_tensors.h) are copied out
// once as f32 into the speaker's arena; afterwards they are only read, so any number of
// embeddings run at the same time.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "err.h"
#include "media/tts/array2d.h"
#include "media/tts/codec.h"  // TensorNameHash
#include "media/tts/dims.h"
#include "media/tts/speaker_tensors.h"

namespace media::tts {

struct Speaker {
  // Tensor name -> its values, held as f32 in the arena.
  using WeightMap = std::pmr::unordered_map<std::pmr::string, std::span<const float>, TensorNameHash, std::equal_to<>>;

  explicit Speaker(std::pmr::memory_resource& upstream = *std::pmr::new_delete_resource())
      : arena(&upstream), w(&arena) {}
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  std::pmr::monotonic_buffer_resource arena;  // every weight array and name copy
  WeightMap w;
  Dims dims;  // spk_channels, spk_se, spk_attn and talker.dim are used

  // Opens the talker file and copies every tensor whose name begins "spk_enc." (in the
  // file's tensor order, each whole, dequantised to f32) into a new speaker's arena on
  // gpa; the size keys "orvandel.tts.spk_channels", "orvandel.tts.spk_se",
  // "orvandel.tts.spk_attn" and "orvandel.tts.talker.dim", when present, replace the
  // default Dims. The file is closed before returning, on success and on failure.
  // Errors: those of gguf::ModelFile::open unchanged; NoSpeakerTensors when the file has
  // no "spk_enc." tensor; MissingTensor when a tensor of the network's table is absent
  // or holds fewer values than its shape; UnsupportedTensorType for a "spk_enc." tensor
  // of a type the quant module does not handle; BadDimensions for size keys that cannot
  // work; OutOfMemory. Nothing stays allocated on failure.
  static Result<std::unique_ptr<Speaker>> load(std::pmr::memory_resource& gpa, std::string_view path);

  // The first tensor of the network's table that is absent or shorter than its shape,
  // or none when every one is there.
  std::optional<std::string> missing() const;
  // The tensor's values; an empty span when the map has no such name.
  std::span<const float> wt(std::string_view name) const;

  // The embedding (dims.talker.dim values from gpa) of a spectrogram of t_n >= 1 frames
  // of 128 mels, frame-major (mel m of frame t at spectrogram[t * 128 + m]). Every
  // intermediate comes from work (through a RecycleResource) and is freed before the
  // call returns. BadDimensions for t_n = 0 or a short spectrogram; OutOfMemory.
  Result<std::pmr::vector<float>> embed(std::pmr::memory_resource& gpa, std::span<const float> spectrogram,
                                        std::size_t t_n,
                                        std::pmr::memory_resource& work = *std::pmr::new_delete_resource()) const;
  // The network up to the pooling: conv0, the three blocks and the aggregation (mfa):
  // 3 spk_channels rows of t_n columns from gpa.
  Result<Array2d> aggregate(std::pmr::memory_resource& gpa, std::span<const float> spectrogram,
                            std::size_t t_n) const;
  // Block b (1 .. 3) with dilation dil on x (spk_channels rows): tdnn1, the Res2Net
  // groups, tdnn2, squeeze-excitation and the residual. From gpa.
  Result<Array2d> seRes2net(std::pmr::memory_resource& gpa, RowList x, std::size_t b, std::size_t dil) const;
  // The Res2Net step of block b on h (spk_channels rows): the outputs of groups 1 .. 7,
  // spk_channels / 8 rows each from gpa (group 0's output is h's first slice itself).
  // Group g's input is h's slice g plus, for g >= 2, group g - 1's output.
  Result<std::array<Array2d, kSpeakerGroups - 1>> res2net(std::pmr::memory_resource& gpa, RowList h, std::size_t b,
                                                          std::size_t dil) const;
  // Attentive statistics pooling of x (3 spk_channels rows): the weighted means of the
  // channels, then their weighted deviations (6 spk_channels values from gpa).
  Result<std::pmr::vector<float>> asp(std::pmr::memory_resource& gpa, RowList x) const;
};

// A convolution of stride 1 whose output has the input's length: p = (k - 1) dil; for
// p >= 2 the rows are reflection-padded by p / 2 on both sides (reflectPad) and
// convolved without padding, otherwise convolved as they are; with relu, negative
// outputs become 0. The padded copy is released before returning. Errors of conv1d.
Result<Array2d> conv1dSameReflect(std::pmr::memory_resource& gpa, RowList x, std::span<const float> w,
                                  std::span<const float> bias, std::size_t in_c, std::size_t out_c, std::size_t k,
                                  std::size_t dil, bool relu);
// Every row padded by h = p / 2 values on each side: the row at h .. h + T - 1, and for
// i = 1 .. h, left[h - i] = x[min(i, T - 1)] and right[h + T - 1 + i] = x[T - 1 -
// min(i, T - 1)] (reflection without the edge value; the far end repeats on rows
// shorter than the padding). Rows as long as row 0; BadDimensions for empty rows.
Result<Array2d> reflectPad(std::pmr::memory_resource& gpa, RowList x, std::size_t p);

}  // namespace media::tts
