/*
 * Makes random quantised weights and q8 activations, and a slow dot product in double precision to
 * hold fast kernels against. refDot takes the bytes of randomBlocks and the rows of randomQ8,
 * which must agree on k.
 */
#include "support/ggml_blocks.h"

#include <cmath>
#include <cstring>

#include "engine/quant.h"

namespace kref {

namespace {

// Offsets of the f16 fields of one block.
std::vector<std::size_t> halfFields(gguf::GgmlType t) {
  using gguf::GgmlType;
  // Byte offsets within a block; in Q6_K the half follows 16 bytes of scales and 192 of codes.
  switch (t) {
    case GgmlType::Q4_K:
    case GgmlType::Q5_K:
    case GgmlType::Q5_1:  // scale and minimum
      return {0, 2};
    case GgmlType::Q6_K:
      return {208};
    default:
      return {0};
  }
}

}  // namespace

std::vector<std::uint8_t> randomBlocks(std::mt19937& rng, gguf::GgmlType t, std::size_t rows, std::size_t k) {
  const std::size_t bytes = engine::quant::rowBytes(t, k) * rows;
  const std::size_t bb = engine::quant::blockBytes(t);
  std::vector<std::uint8_t> v(bytes);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& x : v) x = static_cast<std::uint8_t>(byte(rng));
  std::uniform_real_distribution<float> mag(1e-3f, 5e-2f);
  std::bernoulli_distribution neg(0.2);
  // Random bytes could form an infinite or NaN half, so each such field is overwritten with a
  // finite one.
  for (std::size_t off = 0; off + bb <= bytes; off += bb)
    for (std::size_t f : halfFields(t)) {
      const float d = neg(rng) ? -mag(rng) : mag(rng);
      const std::uint16_t h = engine::quant::f32ToF16(d);
      std::memcpy(v.data() + off + f, &h, 2);
    }
  return v;
}

Q8Rows randomQ8(std::mt19937& rng, std::size_t k, std::size_t rows) {
  Q8Rows a;
  a.k = k;
  // For example k = 300 gives 512 padded values, two scales and 16 sums a row.
  a.padded = (k + 255) / 256 * 256;
  a.rows = rows;
  a.codes.assign(rows * a.padded, 0);
  a.scales.assign(rows * (a.padded / 256), 0.0f);
  a.sums.assign(rows * (a.padded / 32), 0);
  std::uniform_real_distribution<float> val(-2.0f, 2.0f);
  std::vector<float> x(a.padded);
  for (std::size_t r = 0; r < rows; ++r) {
    // The tail draws nothing from rng, so a row uses k draws whatever its padding.
    for (std::size_t i = 0; i < a.padded; ++i) x[i] = i < k ? val(rng) : 0.0f;
    engine::quant::quantQ8(x.data(), a.padded, a.codes.data() + r * a.padded, a.scales.data() + r * (a.padded / 256),
                           a.sums.data() + r * (a.padded / 32));
  }
  return a;
}

RefDot refDot(const std::uint8_t* w, gguf::GgmlType t, std::size_t k, std::size_t n, const Q8Rows& a,
              std::size_t row) {
  std::vector<float> deq(k);
  engine::quant::dequantRow(w, t, n * engine::quant::rowBytes(t, k), k, deq.data());
  double v = 0.0, m = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    // One scale covers 256 codes, so value 300 uses scale 1 of its row.
    const double p = double(deq[i]) * double(a.q(row)[i]) * double(a.s(row)[i / 256]);
    v += p;
    m += std::fabs(p);
  }
  return {v, m};
}

}  // namespace kref
