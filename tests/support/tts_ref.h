// An independent f64 model of the speech code's convolution layers and the codec's
// decoder stack: direct loops over the defining formulas, every value widened to
// double, no blocking and no threads. Arrays are channel-by-time (one vector per row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace testsupport::tts_ref {

using Mat = std::vector<std::vector<double>>;

// Stride 1. causal pads (k - 1) dil zeros on the left (T columns); otherwise no padding
// and T - span + 1 columns, or one column from a zero-filled patch when T < span.
Mat conv1d(const Mat& x, std::span<const float> w, std::span<const float> bias, std::size_t in_c,
           std::size_t out_c, std::size_t k, std::size_t dil, bool causal);
// Full length k + s (T - 1), or T s when causal and k > s; inputs equal to 0 skipped.
Mat convTranspose(const Mat& x, std::span<const float> w, std::span<const float> bias, std::size_t out_c,
                  std::size_t k, std::size_t s, bool causal);
Mat linChan(const Mat& x, std::span<const float> w, std::span<const float> bias, std::size_t out_c);
Mat depthwiseCausal(const Mat& x, std::span<const float> w, std::span<const float> bias, std::size_t k);
void layerNorm(Mat& x, std::span<const float> w, std::span<const float> b);
void rmsNorm(Mat& x, std::span<const float> w);
void gelu(Mat& x);
void snake(Mat& x, std::span<const float> alpha, std::span<const float> beta);

// The decoder stack over weights looked up by name (empty span: missing), latent input
// rows and first width `first`: 480 L samples in one row.
using Lookup = std::function<std::span<const float>(const std::string&)>;
Mat decStack(const Lookup& wt, const Mat& h, std::size_t latent, std::size_t first);

// Rotate-half rotary encoding of heads 64-wide rows at positions 0 .. T - 1, base 10000.
void rope(Mat& x, std::size_t heads);
// One pre-transformer layer on the residual stream h (pre_dim rows), in place, keys
// limited to the `window` columns ending at the query's.
void preBlock(const Lookup& wt, Mat& h, std::size_t l, std::size_t heads, std::size_t window = 72);
// The whole pre-transformer: latent rows in, latent rows out.
Mat preTransformer(const Lookup& wt, const Mat& x, std::size_t layers, std::size_t heads);

// Sizes of the codec decoder (the fields of media::tts::Dims the pipeline uses).
struct CodecSizes {
  std::size_t codebook_dim, codec_embd, codec_latent, pre_layers, pre_heads, dec_first;
};
// Frame decoding: frames of 16 ids (an id of 2048 or more reads row 0), 1920 samples
// per frame clamped to [-1, 1].
std::vector<double> decode(const Lookup& wt, const std::vector<std::vector<std::uint64_t>>& frames,
                           const CodecSizes& sz);

// ---- talker and code predictor (tts_talker_ref.cpp) ----------------------------------

// One decoder layer's weights as doubles, matrices row-major [output][input].
struct LmLayer {
  std::vector<double> attn_norm, ffn_norm, qn, kn, q, k, v, o, gate, up, down;
};
struct LmShape {
  std::size_t dim, ffn, heads, kv_heads;  // heads of 128 values
};
// One position through the layers: RMS norms (eps 1e-6), per-head query/key norms,
// rotary pairs (j, j + 64) with base 1e6, grouped-query softmax attention over rows
// 0..pos of kc[l] / vc[l] (row pos written here; rows are kv_heads x 128), gated SiLU
// feed-forward, and the final RMS norm of the last hidden state.
std::vector<double> lmStep(const std::vector<LmLayer>& layers, const LmShape& s, const std::vector<double>& x,
                           std::size_t pos, std::vector<Mat>& kc, std::vector<Mat>& vc,
                           const std::vector<double>& final_norm);
// fc2 silu(fc1 e + b1) + b2, square matrices of e.size().
std::vector<double> textProj(const std::vector<double>& fc1, const std::vector<double>& b1,
                             const std::vector<double>& fc2, const std::vector<double>& b2,
                             const std::vector<double>& e);

// ---- speaker encoder (tts_speaker_ref.cpp) -------------------------------------------

struct SpeakerSizes {
  std::size_t channels, se, attn, out;  // block width (eight groups), bottleneck, pooling, output
};
// Stride-1 convolution over rows reflection-padded by (k - 1) dil / 2 on both sides
// (without the edge value; the far end repeats on short rows), optional ReLU.
Mat convSameReflect(const Mat& x, std::span<const float> w, std::span<const float> bias, std::size_t in_c,
                    std::size_t out_c, std::size_t k, std::size_t dil, bool relu);
// The Res2Net step of block b on h: all `channels` output rows (group 0 is h's first
// slice; group g >= 1 convolves h's slice g plus, for g >= 2, group g - 1's output).
Mat speakerRes2net(const Lookup& wt, const Mat& h, std::size_t b, std::size_t dil, std::size_t channels);
// Block b: tdnn1, Res2Net, tdnn2, squeeze-excitation, residual.
Mat speakerBlock(const Lookup& wt, const Mat& x, std::size_t b, std::size_t dil, const SpeakerSizes& s);
// conv0, the three blocks and the aggregation of a 128-row mel array (rows: mels).
Mat speakerAggregate(const Lookup& wt, const Mat& mel, const SpeakerSizes& s);
// Attentive statistics pooling: weighted means, then weighted deviations (floor 1e-12).
std::vector<double> speakerAsp(const Lookup& wt, const Mat& x, const SpeakerSizes& s);
// The whole network: s.out values.
std::vector<double> speakerEmbed(const Lookup& wt, const Mat& mel, const SpeakerSizes& s);

}  // namespace testsupport::tts_ref
