// The speaker encoder's tensor table: name, element count and row length (one output's
// values: inputs x kernel for a weight), sized by Dims. Loading checks the weight map against it,
// so the network never meets an absent or short tensor; the model generator writes
// exactly these tensors.
#pragma once

#include <cstddef>

#include "media/tts/codec_tensors.h"
#include "media/tts/dims.h"

namespace media::tts {

inline constexpr std::size_t kSpeakerMels = 128;   // the spectrogram's mel rows
inline constexpr std::size_t kSpeakerGroups = 8;   // Res2Net groups of every block
inline constexpr std::size_t kSpeakerBlocks = 3;   // blocks 1 .. 3
inline constexpr std::size_t kSpeakerTensorCount = 76;

// Every tensor the network reads, in pipeline order (76). need(name, count, row) -> bool;
// false stops the walk. Returns whether the walk ran to the end.
template <class F>
bool speakerTensors(const Dims& d, F&& need) {
  codec_tensors_detail::Ask<F> ask{need, {}};
  const std::size_t c = d.spk_channels, g = c / kSpeakerGroups, se = d.spk_se, at = d.spk_attn, out = d.talker.dim;
  if (!ask(c * kSpeakerMels * 5, kSpeakerMels * 5, "spk_enc.conv0.weight") || !ask(c, c, "spk_enc.conv0.bias")) return false;
  for (std::size_t b = 1; b <= kSpeakerBlocks; ++b) {
    if (!ask(c * c, c, "spk_enc.blk.%zu.tdnn1.weight", b) || !ask(c, c, "spk_enc.blk.%zu.tdnn1.bias", b)) return false;
    for (std::size_t i = 0; i + 1 < kSpeakerGroups; ++i)
      if (!ask(g * g * 3, g * 3, "spk_enc.blk.%zu.res2net.%zu.weight", b, i) ||
          !ask(g, g, "spk_enc.blk.%zu.res2net.%zu.bias", b, i))
        return false;
    if (!ask(c * c, c, "spk_enc.blk.%zu.tdnn2.weight", b) || !ask(c, c, "spk_enc.blk.%zu.tdnn2.bias", b) ||
        !ask(se * c, c, "spk_enc.blk.%zu.se.conv1.weight", b) || !ask(se, se, "spk_enc.blk.%zu.se.conv1.bias", b) ||
        !ask(c * se, se, "spk_enc.blk.%zu.se.conv2.weight", b) || !ask(c, c, "spk_enc.blk.%zu.se.conv2.bias", b))
      return false;
  }
  const std::size_t agg = kSpeakerBlocks * c;
  return ask(agg * agg, agg, "spk_enc.mfa.weight") && ask(agg, agg, "spk_enc.mfa.bias") &&
         ask(at * 3 * agg, 3 * agg, "spk_enc.asp.tdnn.weight") && ask(at, at, "spk_enc.asp.tdnn.bias") &&
         ask(agg * at, at, "spk_enc.asp.conv.weight") && ask(agg, agg, "spk_enc.asp.conv.bias") &&
         ask(out * 2 * agg, 2 * agg, "spk_enc.fc.weight") && ask(out, out, "spk_enc.fc.bias");
}

}  // namespace media::tts
