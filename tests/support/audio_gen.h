// Synthetic audio projector files for the speech recognition encoder: random weights
// from a fixed seed under the tensor names of one of the three naming schemes. The file
// carries no size keys; the loader reads every size from the tensor shapes.
//
//   auto r = testsupport::AudioRecipe::tiny();
//   r.scheme = testsupport::AudioScheme::A1d;   // "a.conv1d.*" names
//   r.pos_rows = 0;                             // no stored position table
//   testsupport::generateAudio(r).write(dir.file("asr-mmproj.gguf"));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gguf.h"
#include "support/model_gen.h"

namespace testsupport {

enum class AudioScheme { Audio, A2d, A1d };

// "audio", "a2d" or "a1d"; false for anything else.
bool audioSchemeOf(std::string_view s, AudioScheme& out);

struct AudioRecipe {
  AudioScheme scheme = AudioScheme::A2d;
  std::uint32_t dm = 64, ds = 8, layers = 2, ffn = 128;
  std::uint32_t out = 256;       // the width of the decoder the encoder feeds
  std::uint32_t pos_rows = 800;  // rows of "a.position_embd.weight"; 0 leaves it out
  gguf::GgmlType wtype = gguf::GgmlType::F32;  // matrices and convolution weights
  std::uint64_t seed = 6060;

  static AudioRecipe tiny();
  // ds 480, dm 896, 18 layers, ffn 3584, out 1024, F16 matrices (about 370 MB).
  static AudioRecipe bench();
};

GenModel generateAudio(const AudioRecipe& recipe);

// Names of the scheme: convolution i (1..3) base, output map, final LayerNorm base,
// layer prefix, first and second LayerNorm, projections 1 and 2 bases.
struct AudioNames {
  std::string conv[3], conv_out, post_ln, blk, ln1, ln2, proj1, proj2;
};
AudioNames audioNames(AudioScheme s);

}  // namespace testsupport
