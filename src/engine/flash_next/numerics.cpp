/*
 * Turns raw activations into normalisation factors and logistic gates, summing and dividing in
 * double and rounding once at the end, except in the single-precision sigmoid.
 */
#include "engine/flash_next/numerics.h"

#include <cmath>

#include "engine/flash_next/model.h"
#include "engine/javamath.h"
#include "media/libmath.h"

namespace engine::flash_next {

namespace {
// Adds in index order, so equal inputs give bit-equal sums.
double sumSquares(const float* x, std::size_t n) {
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(x[i]);
    ss += v * v;
  }
  return ss;
}
}  // namespace

// An all-zero vector gives a finite factor, since kEps keeps the root above zero.
float invRms(const float* x, std::size_t n) {
  return static_cast<float>(1.0 / std::sqrt(sumSquares(x, n) / static_cast<double>(n) + kEps));
}

float invL2(const float* x, std::size_t n) { return static_cast<float>(1.0 / std::sqrt(sumSquares(x, n) + kEps)); }

void normStreams(const float* x, float* out) {
  for (std::size_t c = 0; c < kStreams; ++c) {
    const float* xs = x + c * kHidden;
    float* os = out + c * kHidden;
    const float inv = invRms(xs, kHidden);
    for (std::size_t i = 0; i < kHidden; ++i) os[i] = inv * xs[i];
  }
}

float sigmoidD(float z) { return static_cast<float>(1.0 / (1.0 + javamath::exp(-static_cast<double>(z)))); }

float siluD(float a) {
  const double d = static_cast<double>(a);
  return static_cast<float>(d / (1.0 + javamath::exp(-d)));
}

float sigmoidF(float z) { return 1.0f / (1.0f + media::libmath::expf(-z)); }

// Above 20 the correction ln(1 + e^-x) is under 3e-9, and returning x also keeps the exponential
// from overflowing for large inputs.
double softplusD(float x) {
  const double d = static_cast<double>(x);
  return x > 20.0f ? d : javamath::log1p(javamath::exp(d));
}

}  // namespace engine::flash_next
