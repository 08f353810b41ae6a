// Codec files for tests, benchmarks and orvandel-mkmodel: every tensor that decoding
// reads (media/tts/codec_tensors.h), random and scaled by fan-in so that activations
// stay near 1, with the sizes stated under the "orvandel.tts." keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "err.h"
#include "gguf.h"
#include "media/tts/dims.h"

namespace testsupport::tts_gen {

using Weights = std::map<std::string, std::vector<float>>;

// Small codec sizes for tests (8 pre-transformer layers of 2 heads, 32 latent channels).
media::tts::Dims tinyCodecDims();
// Random values for every tensor of the table, in [-scale, scale] with a scale chosen by
// the tensor's role.
Weights codecWeights(const media::tts::Dims& d, std::uint64_t seed);
// The values as the loader will hold them after storing as `type` (F16, BF16 or Q8_0
// round each value or block; F32, and tensors whose rows are not whole blocks, as is).
std::vector<float> storedValues(gguf::GgmlType type, const std::vector<float>& v, std::size_t row);

struct CodecFile {
  media::tts::Dims dims;
  Weights weights;           // written in table order; names not in the table after them
  gguf::GgmlType type = gguf::GgmlType::F32;
  bool state_dims = true;    // write the "orvandel.tts." keys
};
// Writes the file; rows that are not whole blocks of `type` are stored as F32.
Status writeCodecFile(const std::string& path, const CodecFile& f);

}  // namespace testsupport::tts_gen
