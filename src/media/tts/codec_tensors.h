// The one table of the tensors that decoding reads, in pipeline order: name, element
// count and row length (the innermost extent of the stored shape), all sized by Dims.
// Decoding checks the map against it before any work; the file writer of the tests
// and the model generator write exactly these tensors.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "media/tts/dims.h"

namespace media::tts {

// Names are formatted into buffers of this many bytes (terminator included).
inline constexpr std::size_t kTensorNameMax = 64;

inline constexpr std::size_t kCodebookRows = 2048;  // ids 0 .. 2047 select a row
inline constexpr std::size_t kCodebooks = 16;       // codes per frame
inline constexpr std::size_t kPreHeadDim = 64;      // pre-transformer head width
inline constexpr std::size_t kUpsampleBlocks = 2;
inline constexpr std::size_t kCodecTensorCount = 253;

namespace codec_tensors_detail {

// Formats one name and hands it to need(name, count, row); false stops the walk.
template <class F>
struct Ask {
  F& need;
  char name[kTensorNameMax];
  template <class... A>
  bool operator()(std::size_t n, std::size_t row, const char* fmt, A... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    std::snprintf(name, sizeof name, fmt, args...);
#pragma GCC diagnostic pop
    return need(std::string_view(name), n, row);
  }
};

}  // namespace codec_tensors_detail

// The frame embedding (18 tensors) and the first convolution (2).
template <class F>
bool embedTensors(const Dims& d, F& need) {
  codec_tensors_detail::Ask<F> ask{need, {}};
  const std::size_t cb = d.codebook_dim;
  if (!ask(kCodebookRows * cb, cb, "tok_dec.vq_first.0.codebook")) return false;
  for (int q = 0; q < 15; ++q)
    if (!ask(kCodebookRows * cb, cb, "tok_dec.vq_rest.%d.codebook", q)) return false;
  return ask(d.codec_embd * cb, cb, "tok_dec.vq_first.output_proj.weight") &&
         ask(d.codec_embd * cb, cb, "tok_dec.vq_rest.output_proj.weight") &&
         ask(d.codec_latent * d.codec_embd * 3, 3, "tok_dec.pre_conv.weight") &&
         ask(d.codec_latent, d.codec_latent, "tok_dec.pre_conv.bias");
}

// The pre-transformer (11 per layer and 5 more: 93 at 8 layers).
template <class F>
bool preTfmTensors(const Dims& d, F& need) {
  codec_tensors_detail::Ask<F> ask{need, {}};
  const std::size_t p = d.pre_dim, lat = d.codec_latent, qw = d.pre_heads * kPreHeadDim, ff = d.pre_ffn;
  if (!ask(p * lat, lat, "tok_dec.pre_tfm.input_proj.weight") || !ask(p, p, "tok_dec.pre_tfm.input_proj.bias"))
    return false;
  for (std::size_t l = 0; l < d.pre_layers; ++l) {
    const auto b = [&](std::size_t n, std::size_t row, const char* part) {
      return ask(n, row, "tok_dec.pre_tfm.blk.%zu.%s", l, part);
    };
    if (!b(p, p, "attn_norm.weight") || !b(qw * p, p, "attn_q.weight") || !b(qw * p, p, "attn_k.weight") ||
        !b(qw * p, p, "attn_v.weight") || !b(p * qw, qw, "attn_output.weight") || !b(p, p, "attn_scale") ||
        !b(p, p, "ffn_norm.weight") || !b(ff * p, p, "ffn_gate.weight") || !b(ff * p, p, "ffn_up.weight") ||
        !b(p * ff, ff, "ffn_down.weight") || !b(p, p, "ffn_scale"))
      return false;
  }
  return ask(p, p, "tok_dec.pre_tfm.norm.weight") && ask(lat * p, p, "tok_dec.pre_tfm.output_proj.weight") &&
         ask(lat, lat, "tok_dec.pre_tfm.output_proj.bias");
}

// The two upsampling blocks (11 each).
template <class F>
bool upsampleTensors(const Dims& d, F& need) {
  codec_tensors_detail::Ask<F> ask{need, {}};
  const std::size_t c = d.codec_latent, u = d.upsample_ffn;
  for (std::size_t k = 0; k < kUpsampleBlocks; ++k) {
    const auto b = [&](std::size_t n, std::size_t row, const char* part) {
      return ask(n, row, "tok_dec.upsample.%zu.%s", k, part);
    };
    if (!b(c * c * 2, 2, "conv.weight") || !b(c, c, "conv.bias") || !b(c * 7, 7, "dwconv.weight") ||
        !b(c, c, "dwconv.bias") || !b(c, c, "norm.weight") || !b(c, c, "norm.bias") ||
        !b(u * c, c, "pwconv1.weight") || !b(u, u, "pwconv1.bias") || !b(c * u, u, "pwconv2.weight") ||
        !b(c, c, "pwconv2.bias") || !b(c, c, "gamma"))
      return false;
  }
  return true;
}

// The decoder stack (118).
template <class F>
bool decStackTensors(const Dims& d, F& need) {
  codec_tensors_detail::Ask<F> ask{need, {}};
  constexpr std::size_t kStrides[4] = {8, 5, 4, 3};
  const std::size_t first = d.dec_first;
  if (!ask(first * d.codec_latent * 7, 7, "tok_dec.dec.0.conv.weight") || !ask(first, first, "tok_dec.dec.0.conv.bias"))
    return false;
  std::size_t c = first;
  for (int b = 1; b <= 4; ++b) {
    const std::size_t s = kStrides[b - 1], co = c / 2;
    if (!ask(c, c, "tok_dec.dec.%d.snake.alpha", b) || !ask(c, c, "tok_dec.dec.%d.snake.beta", b) ||
        !ask(c * co * 2 * s, 2 * s, "tok_dec.dec.%d.conv_t.weight", b) || !ask(co, co, "tok_dec.dec.%d.conv_t.bias", b))
      return false;
    for (int r = 0; r < 3; ++r)
      if (!ask(co, co, "tok_dec.dec.%d.res.%d.act1.alpha", b, r) || !ask(co, co, "tok_dec.dec.%d.res.%d.act1.beta", b, r) ||
          !ask(co * co * 7, 7, "tok_dec.dec.%d.res.%d.conv1.weight", b, r) ||
          !ask(co, co, "tok_dec.dec.%d.res.%d.conv1.bias", b, r) ||
          !ask(co, co, "tok_dec.dec.%d.res.%d.act2.alpha", b, r) ||
          !ask(co, co, "tok_dec.dec.%d.res.%d.act2.beta", b, r) ||
          !ask(co * co, co, "tok_dec.dec.%d.res.%d.conv2.weight", b, r) ||
          !ask(co, co, "tok_dec.dec.%d.res.%d.conv2.bias", b, r))
        return false;
    c = co;
  }
  return ask(c, c, "tok_dec.dec.5.snake.alpha") && ask(c, c, "tok_dec.dec.5.snake.beta") &&
         ask(c * 7, 7, "tok_dec.dec.6.conv.weight") && ask(1, 1, "tok_dec.dec.6.conv.bias");
}

// Every tensor decoding reads, in pipeline order (253). need(name, count, row) -> bool;
// false stops the walk. Returns whether the walk ran to the end.
template <class F>
bool codecTensors(const Dims& d, F&& need) {
  return embedTensors(d, need) && preTfmTensors(d, need) && upsampleTensors(d, need) && decStackTensors(d, need);
}

}  // namespace media::tts
