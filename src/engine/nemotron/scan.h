// The Mamba-2 state update and readout of one head for one position.
//
// For every channel p < hd, with x = xs[p] and dtx = dt * x:
//   for the state entries n < ds, in groups of four lanes (lane j takes n % 4 == j):
//     s = dA * s + dtx * B[n]   (stored back)
//     lane_j = fma(s, C[n], lane_j)
//   y[p] = (((lane0 + lane1) + lane2) + lane3) + x * d_skip
// all in f32. ds must be a multiple of 4. The AVX2 form (when the CPU has AVX2 and FMA)
// performs the same operations lane for lane and gives the same bits.
#pragma once

#include <cstddef>

namespace engine::nemotron {

void scanHead(float* state, const float* xs, const float* B, const float* C, float dt, float dA, float d_skip,
              std::size_t hd, std::size_t ds, float* y);

namespace testing {
// Seam for tests: run the portable form even where the AVX2 form could run.
void forcePortableScan(bool on);
}  // namespace testing

}  // namespace engine::nemotron
