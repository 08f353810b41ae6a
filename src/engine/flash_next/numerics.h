// Small numeric helpers shared by the flash-next blocks. Norm sums run in f64 with the
// values widened; the double-precision logistic functions use the deterministic
// exponential, the single-precision ones the classic single-precision exponential.
#pragma once

#include <cstddef>

namespace engine::flash_next {

// 1 / sqrt(Σ x² / n + 1e-6) in f64, rounded to f32.
float invRms(const float* x, std::size_t n);
// 1 / sqrt(Σ x² + 1e-6) in f64, rounded to f32 (the L2 normalisation factor).
float invL2(const float* x, std::size_t n);
// out[c·2560 + i] = inv_c · x[c·2560 + i] for the four streams, each with its own
// invRms over 2560 values (out may be x).
void normStreams(const float* x, float* out);

// 1 / (1 + e^-z) in f64, rounded to f32.
float sigmoidD(float z);
// a / (1 + e^-a) in f64, rounded to f32.
float siluD(float a);
// 1 / (1 + e^-z) all in f32.
float sigmoidF(float z);
// x itself above 20, else ln(1 + e^x); in f64.
double softplusD(float x);

}  // namespace engine::flash_next
