// Flash-next gated delta-net block (blocks whose index is not 3 mod 4).
//
// Per token: the block input is projected into 10240 convolution channels (queries of
// 16 key heads, keys of 16, values of 48 value heads, 128 each), two scalars per value
// head (alpha, beta) and a 6144-value output gate z; the channels go through a causal
// depthwise convolution of 4 taps over the last four projections with SiLU; queries
// and keys are L2-normalised per head; then every value head h (reading key/query head
// h mod 16) decays its 128 x 128 state by exp(softplus(alpha + dt) · a), corrects it
// with the delta rule scaled by sigmoid(beta), reads it out with the query, scales the
// readout by 1/sqrt(128) and applies a gated RMS norm (norm weights times sigmoid(z)).
// The 6144 head outputs go through "ssm_out" back to 2560 values.
//
// Numerics: the state and its matrix arithmetic in f32; norms, softplus and the
// logistic functions in f64 with the deterministic exponential, rounded to f32.
#pragma once

#include <cstddef>
#include <span>

#include "engine/flash_next/engine.h"
#include "engine/flash_next/model.h"
#include "err.h"

namespace engine::flash_next {

// The four projections of block l from one quantisation of the input (2560).
// MissingTensor, BadDimensions.
Status gdnProject(const Model& m, std::size_t l, std::span<const float> in, GdnProj& pr);

// The convolution of the ring's filled rows: for channel c, the f32 sum over
// k = 4 - seen .. 3 of w[4c + k] · ring[k][c], then SiLU (f64, rounded to f32); the
// newest row always meets tap 3. Channels split over the pool.
void gdnConv(const GdnState& st, const float* w, float* out);

// Advances the state by one token from the projections and writes the 48 gated head
// outputs (6144, head h at 128 h). Reads "ssm_conv1d.weight" (40960), "ssm_a",
// "ssm_dt.bias" (48) and "ssm_norm.weight" (128) of block l before changing anything:
// MissingTensor or BadDimensions leave the state as it was. OutOfMemory.
Status gdnScanStep(const Model& m, std::size_t l, GdnState& st, const GdnProj& pr, std::span<float> out);

// The whole block: projections, scan and the output projection into out (2560).
Status gdnBlock(const Model& m, std::size_t l, std::span<const float> in, GdnState& st, std::span<float> out);

namespace testing {
// Seam for tests: run the portable head passes even where the AVX2 form could run.
void forcePortableHeads(bool on);
}  // namespace testing

}  // namespace engine::flash_next
