// Random GGML weight rows and q8 activations for the GEMV kernel tests and benchmarks,
// and the dequantise-then-dot reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "gguf.h"

namespace kref {

// rows x k values of type t as random blocks: every quant byte random, every f16 scale
// a random finite half of moderate size (sign included; dmin of the K-quants too).
std::vector<std::uint8_t> randomBlocks(std::mt19937& rng, gguf::GgmlType t, std::size_t rows, std::size_t k);

// One or more activation rows in the q8 format, made by engine::quant::quantQ8 from
// random values; each row holds `padded` values (k rounded up to 256) of which the
// tail beyond k is zero.
struct Q8Rows {
  std::size_t k = 0, padded = 0, rows = 0;
  std::vector<std::int8_t> codes;   // rows x padded
  std::vector<float> scales;        // rows x padded/256
  std::vector<std::int32_t> sums;   // rows x padded/32
  const std::int8_t* q(std::size_t r = 0) const { return codes.data() + r * padded; }
  const float* s(std::size_t r = 0) const { return scales.data() + r * (padded / 256); }
  const std::int32_t* sum(std::size_t r = 0) const { return sums.data() + r * (padded / 32); }
};
Q8Rows randomQ8(std::mt19937& rng, std::size_t k, std::size_t rows = 1);

// dequantRow of weight row n, dotted in double with the activation row's values
// (code * scale); also the sum of the magnitudes of the products (for tolerances).
struct RefDot {
  double value, magnitude;
};
RefDot refDot(const std::uint8_t* w, gguf::GgmlType t, std::size_t k, std::size_t n, const Q8Rows& a,
              std::size_t row = 0);

}  // namespace kref
