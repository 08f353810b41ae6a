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

// scanHead for rows positions in order: row r's x, B and C at xs, B, C + r * in_stride,
// its dt and dA at dt[r], dA[r], its output at y + r * y_stride. On tier 2 the head's
// state is held in a layout that lets one vector carry four channels while the rows
// pass (the same operations lane for lane, the same bits).
void scanHeadRows(float* state, const float* xs, const float* B, const float* C, std::size_t in_stride,
                  const float* dt, const float* dA, float d_skip, std::size_t hd, std::size_t ds, std::size_t rows,
                  float* y, std::size_t y_stride);

namespace testing {
// Seam for tests: run the portable form even where the AVX2 form could run.
void forcePortableScan(bool on);
}  // namespace testing

}  // namespace engine::nemotron
