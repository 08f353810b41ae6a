// Vector forms of the speech codec's convolution loops: AVX-512 (native/avx512/tts_conv.cpp,
// reached on tier 2) and AVX2 (native/avx2/tts_conv.cpp, the transposed convolution on
// tier 1); each gives the bits of the portable loop it stands for (src/media/tts/conv.cpp).
#pragma once

#include <cstddef>
#include <span>

namespace orv_native {

// y[o][col0 + t] = b + d for o < rows and t < cols, where b = bias[o] (0 when bias is
// null) and d is the dot product of patch column t (P + t * n) with weight row o
// (W + o * n), summed in the order of engine::quant::dotOff: sixteen accumulators over
// the groups of 16, folded into four lanes, four lanes over the groups of four left,
// (c0 + c1) + (c2 + c3), then the last n % 4 products one by one. Register tiles of
// six rows by four columns.
void avx512ConvDotTiles(const float* W, std::size_t rows, const float* P, std::size_t cols, std::size_t n,
                        const float* bias, const std::span<float>* y, std::size_t col0);

// Output rows [o0, o1) of a transposed convolution with stride s and kernel k (k = s or
// k = 2 s, s in 2 .. 8; false for any other shape, nothing written), of which the first
// len_out samples are kept: y[o][j s + i] += x[c][j] w[(c out_c + o) k + i] for every
// input row c and position j in order, skipping inputs that compare equal to 0, each
// product rounded before it is added; every row starts at bias[o] (0 when null).
bool avx512ConvTransposeRows(const std::span<float>* x, std::size_t in_c, std::size_t t_n, const float* w,
                             std::size_t out_c, std::size_t k, std::size_t s, const float* bias, std::size_t o0,
                             std::size_t o1, const std::span<float>* y, std::size_t len_out);
// The same with eight positions per vector, for tier 1.
bool avx2ConvTransposeRows(const std::span<float>* x, std::size_t in_c, std::size_t t_n, const float* w,
                           std::size_t out_c, std::size_t k, std::size_t s, const float* bias, std::size_t o0,
                           std::size_t o1, const std::span<float>* y, std::size_t len_out);

}  // namespace orv_native
