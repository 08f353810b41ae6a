// Synthetic speech-synthesis model files.
//
// Talker files: the talker and code-predictor layers, the code-predictor tables, the
// codec embedding and head, the text embedding and the text projection, optionally the
// speaker encoder, with random weights from a fixed seed. Sizes other than the defaults are stated under the
// "orvandel.tts.talker.*" and "orvandel.tts.code_pred.*" keys. Matrix values are
// bf16-exact (their low 16 bits are zero), so an F32 and a BF16 file hold the same
// numbers. The file also holds a byte-level vocabulary.
//
//   auto r = testsupport::TalkerRecipe::tiny();
//   r.mat_type = gguf::GgmlType::Q8_0;
//   testsupport::GenModel m = testsupport::generateTalker(r);
//   m.eraseTensor("talker.text_embd.weight");
//   m.write(dir.file("talker.gguf"));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "err.h"
#include "gguf.h"
#include "media/tts/dims.h"
#include "support/model_gen.h"

namespace testsupport {

struct TalkerRecipe {
  media::tts::LmDims talker{28, 2048, 6144, 16, 8};
  media::tts::LmDims code_pred{5, 1024, 3072, 16, 8};
  gguf::GgmlType mat_type = gguf::GgmlType::BF16;   // every matrix but the text embedding
  gguf::GgmlType embd_type = gguf::GgmlType::BF16;  // the text embedding
  std::size_t text_rows = 151674;  // the fixed special ids reach 151673
  bool size_keys = false;          // state the sizes under the "orvandel.tts." keys
  // The speaker encoder's "spk_enc." tensors (every one of its table, F32, at these
  // widths and the talker's width), written after the talker's tensors when set.
  bool speaker = false;
  std::size_t spk_channels = 512, spk_se = 128, spk_attn = 128;
  // The tokenizer: ids 0-255 the single bytes (byte-level form, no merges, as
  // ByteVocab builds it), then these tokens from id 256 on.
  std::vector<std::string> extra_tokens;
  std::uint64_t seed = 6500;

  // Two talker layers of width 32 (two query heads over one key/value head, ffn 64),
  // two predictor layers of width 32 (ffn 64), speaker widths 32 (eight groups of 4),
  // 8 and 8; sizes stated in the file.
  static TalkerRecipe tiny();
  // The released model's sizes (28 x 2048/6144 and 5 x 1024/3072), no size keys.
  static TalkerRecipe bench();
};

GenModel generateTalker(const TalkerRecipe& recipe);
// Appends the speaker encoder's tensors at the recipe's widths (and, with size_keys,
// their "orvandel.tts.spk_*" keys) to m. generateTalker calls it when recipe.speaker
// is set.
void addSpeakerTensors(const TalkerRecipe& recipe, GenModel& m);
// generateTalker(recipe) written to path.
Status writeTalkerFile(const TalkerRecipe& recipe, const std::string& path);

}  // namespace testsupport
