// Flash-next hyper-connections: the residual is four streams of 2560 values. Before
// each sub-block the streams are RMS-normalised one by one, weighted, squeezed through
// a 320-wide bottleneck into a per-value gate, gated and averaged into the sub-block's
// 2560-value input; four stream weights come from the same normalised streams. After
// the sub-block its output is added into each stream with the factor
// 2 · sigmoid(0.25 · weight). A final mix of the same kind (without stream weights)
// feeds the output head.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "engine/flash_next/model.h"
#include "err.h"

namespace engine::flash_next {

// The scratch the mixes use: normalised streams, norm weights, gate (10240 each).
inline constexpr std::size_t kScratch = 3 * kStreamsW;

// Mix for the sub-block s ("attn" before the mixer, "ffn" before the experts) of block
// l: x the streams (10240, not changed), out the sub-block input (2560), w4 the stream
// weights (4). MissingTensor or BadDimensions from the products (out and w4 then
// undefined, the streams unchanged).
Status hcMix(const Model& m, std::size_t l, std::string_view s, std::span<const float> x, std::span<float> out,
             std::span<float, kScratch> scratch, std::span<float, kStreams> w4);
// The final mix ("output_hc_*"), into out (2560).
Status hcMixFinal(const Model& m, std::span<const float> x, std::span<float, kScratch> scratch,
                  std::span<float> out);
// x[c · 2560 + i] += (2 / (1 + e^(-0.25 · w4[c]))) · y[i], all in f32.
void hcCombine(std::span<float, kStreamsW> x, std::span<const float, kHidden> y,
               std::span<const float, kStreams> w4);
// xn[i] = xn[i] · sigmoid(gate[i]) (f32 exponential; split over the pool), then
// out[j] = ((((0 + xn[j]) + xn[2560 + j]) + xn[5120 + j]) + xn[7680 + j]) · 0.25.
void hcGateReduce(std::span<float, kStreamsW> xn, std::span<const float, kStreamsW> gate,
                  std::span<float, kHidden> out);

}  // namespace engine::flash_next
