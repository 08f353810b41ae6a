// The sizes of the speech-synthesis networks that a model file may state: layer counts,
// widths, head counts and feed-forward widths of the talker, the code predictor, the
// audio codec and the speaker encoder. The defaults are the sizes of the released
// models, whose files state none of them; the small files written for tests state their
// own under optional "orvandel.tts." metadata keys, which the loaders read into a Dims,
// so both take the same code path. Head widths, codebook sizes, strides, kernels,
// dilations, windows and fixed ids are constants of the code, not dimensions.
#pragma once

#include <cstddef>

namespace media::tts {

// One decoder-only transformer (talker or code predictor); heads are 128 values wide.
struct LmDims {
  std::size_t layers = 0;
  std::size_t dim = 0;       // hidden width
  std::size_t ffn = 0;       // feed-forward width
  std::size_t heads = 0;     // query heads
  std::size_t kv_heads = 0;  // key/value heads
};

struct Dims {
  LmDims talker{28, 2048, 6144, 16, 8};  // also the text embedding and speaker embedding width
  LmDims code_pred{5, 1024, 3072, 16, 8};

  // Audio codec decoder.
  std::size_t codebook_dim = 256;  // width of a codebook row
  std::size_t codec_embd = 512;    // the frame embedding: codebook projections, pre_conv input
  std::size_t codec_latent = 1024; // pre_conv output, pre-transformer in/out, upsampling blocks, decoder input
  std::size_t pre_layers = 8;      // pre-transformer layers (heads 64 values wide)
  std::size_t pre_dim = 512;       // its residual width
  std::size_t pre_heads = 16;
  std::size_t pre_ffn = 1024;
  std::size_t upsample_ffn = 4096; // pointwise width of the upsampling blocks
  std::size_t dec_first = 1536;    // decoder width after its input convolution; halved by each block

  // Speaker encoder (its input is the 128-mel spectrogram).
  std::size_t spk_channels = 512;  // block width (eight Res2Net groups)
  std::size_t spk_se = 128;        // squeeze-excitation bottleneck
  std::size_t spk_attn = 128;      // attentive pooling's hidden width
};

// The optional metadata keys of the codec's sizes in a codec file ("orvandel.tts." and
// the field's name), each a positive integer.
struct DimsKey {
  const char* key;
  std::size_t Dims::*field;
};
inline constexpr DimsKey kCodecDimsKeys[] = {
    {"orvandel.tts.codebook_dim", &Dims::codebook_dim}, {"orvandel.tts.codec_embd", &Dims::codec_embd},
    {"orvandel.tts.codec_latent", &Dims::codec_latent}, {"orvandel.tts.pre_layers", &Dims::pre_layers},
    {"orvandel.tts.pre_dim", &Dims::pre_dim},           {"orvandel.tts.pre_heads", &Dims::pre_heads},
    {"orvandel.tts.pre_ffn", &Dims::pre_ffn},           {"orvandel.tts.upsample_ffn", &Dims::upsample_ffn},
    {"orvandel.tts.dec_first", &Dims::dec_first},
};
// The speaker encoder's size keys (its output width is the talker's, under
// "orvandel.tts.talker.dim").
inline constexpr DimsKey kSpeakerDimsKeys[] = {
    {"orvandel.tts.spk_channels", &Dims::spk_channels},
    {"orvandel.tts.spk_se", &Dims::spk_se},
    {"orvandel.tts.spk_attn", &Dims::spk_attn},
};

}  // namespace media::tts
