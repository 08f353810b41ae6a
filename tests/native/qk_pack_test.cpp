// Int8 packs of Q4_K, Q5_K and Q6_K rows that derive their codes from the blocks: the
// same scales, sums, codes and products as the pack of the dequantised rows, bit for
// bit, on the AVX-512 kernels and on the portable form.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/quant.h"
#include "kernels.h"
#include "support/kernels_ref.h"

namespace {

using gguf::GgmlType;

struct QkLayout {
  GgmlType type;
  std::size_t bytes;
  std::vector<std::size_t> f16;  // offsets of the block's f16 scales
};

const QkLayout kLayouts[] = {
    {GgmlType::Q4_K, 144, {0, 2}},
    {GgmlType::Q5_K, 176, {0, 2}},
    {GgmlType::Q6_K, 210, {208}},
};

// Random blocks; with awkward, about one in three has an awkward f16 scale (zero,
// subnormal, the largest, infinite, NaN, negative) in one of its scale fields; one in
// nine is all zero. Ordinary scales are small enough that values and codes spread widely.
std::vector<std::uint8_t> qkRows(std::mt19937& rng, const QkLayout& l, std::size_t n, std::size_t k, bool awkward) {
  std::uniform_int_distribution<int> byte(0, 255), kind(0, 27);
  const std::uint16_t odd[] = {0x0000, 0x0001, 0x03FF, 0x7BFF, 0x7C00, 0xFC00, 0x7E00, 0xAE66, 0x8000};
  std::vector<std::uint8_t> rows(n * k / 256 * l.bytes);
  for (std::size_t b = 0; b < rows.size() / l.bytes; ++b) {
    std::uint8_t* blk = rows.data() + b * l.bytes;
    if (b % 9 == 5) continue;  // all zero
    for (std::size_t i = 0; i < l.bytes; ++i) blk[i] = static_cast<std::uint8_t>(byte(rng));
    for (std::size_t off : l.f16) {
      const int c = kind(rng);
      const std::uint16_t h = awkward && c < 9 ? odd[c] : static_cast<std::uint16_t>(0x1800 + byte(rng) * 16);
      std::memcpy(blk + off, &h, 2);
    }
  }
  return rows;
}

// Every type on tier 2 (the AVX-512 kernels), 1 (AVX2 for Q4_K) and 0 (the portable
// form), with and without awkward blocks: scales and sums equal the stored pack's, codes of any row
// range equal its codes, and the GEMV (with and without block sums, from an odd first
// row), the product of several activation rows at once and the GEMM give its bits. Rows
// of three blocks add their block sums one at a time; rows of four, whose sixteen-block
// groups hold whole rows, add them across a vector.
TEST(PackQk, DerivedCodesAndProductsEqualTheStoredPack) {
  for (const QkLayout& l : kLayouts)
  for (const std::size_t k : {std::size_t{768}, std::size_t{1024}}) {
    for (auto [tier, awkward] : {std::pair{2, true}, {2, false}, {1, true}, {1, false}, {0, true}}) {
      kref::ScopedTier scoped(tier);
      SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(l.type) << " k " << k << " tier " << tier
                                      << " awkward " << awkward);
      // Tier 2 where the CPU has it: this CPU's best tier is what a scope of 2 leaves.
      EXPECT_EQ(kernels::PackedWeight::qkFast(l.type), kernels::nativeTier() == 2);
      std::mt19937 rng(41 + tier + 7 * static_cast<int>(l.type));
      const std::size_t n = 37;
      const auto rows = qkRows(rng, l, n, k, awkward);
      std::vector<float> w(n * k);
      engine::quant::dequantRow(rows.data(), l.type, 0, n * k, w.data());
      auto stored = kernels::PackedWeight::pack(w, n, k);
      auto derived = kernels::PackedWeight::packQk(l.type, rows.data(), n, k);
      ASSERT_TRUE(stored && derived);
      EXPECT_TRUE(derived->q.empty() && derived->derived());
      EXPECT_EQ(derived->qk_plain, !awkward);
      ASSERT_EQ(std::memcmp(derived->s.data(), stored->s.data(), stored->s.size() * 4), 0);
      EXPECT_EQ(derived->wsum, stored->wsum);
      std::vector<std::int8_t> codes(n * k);
      derived->codes(0, n, codes.data());
      for (std::size_t r = 0; r < n; ++r)
        ASSERT_EQ(std::memcmp(codes.data() + r * k, stored->q.data() + r * k, k), 0) << "row " << r;
      derived->codes(5, 6, codes.data());
      EXPECT_EQ(std::memcmp(codes.data(), stored->q.data() + 5 * k, k), 0);
      EXPECT_EQ(std::memcmp(derived->allCodes(2), stored->q.data(), n * k), 0);

      const auto x = kref::randomFloats(rng, 3 * k, -2.0f, 2.0f);
      std::vector<std::int8_t> act(k);
      std::vector<float> as(k / 256);
      kernels::quant_row_q8(x.data(), k, act.data(), as.data());
      std::vector<float> a(n + 2, 5.0f), b(n + 2, 5.0f);
      stored->gemv_rows(act.data(), as.data(), a.data(), 3, n);
      derived->gemv_rows(act.data(), as.data(), b.data(), 3, n);
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0);
      derived->wsum.clear();  // block sums formed on the way
      stored->gemv_rows(act.data(), as.data(), a.data(), 0, n);
      derived->gemv_rows(act.data(), as.data(), b.data(), 0, n);
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0);
      // Several activation rows at once (one derivation of the codes for all of them),
      // over a range of fewer and of more than eight rows.
      std::vector<std::int8_t> act3(3 * k);
      std::vector<float> as3(3 * (k / 256));
      for (std::size_t t = 0; t < 3; ++t)
        kernels::quant_row_q8(x.data() + t * k, k, act3.data() + t * k, as3.data() + t * (k / 256));
      for (auto [r0, r1] : {std::pair<std::size_t, std::size_t>{5, 11}, {3, n}}) {
        std::vector<float> want(3 * n, 5.0f), got(3 * n, 5.0f);
        float* outs[3] = {got.data(), got.data() + n, got.data() + 2 * n};
        for (std::size_t t = 0; t < 3; ++t)
          stored->gemv_rows(act3.data() + t * k, as3.data() + t * (k / 256), want.data() + t * n, r0, r1);
        derived->gemv_rows_multi(act3.data(), as3.data(), 3, outs, r0, r1);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0) << "rows " << r0 << ".." << r1;
      }
      if (tier == 0) continue;  // the GEMM runs on tiers 1 and 2
      std::vector<float> ga(3 * n), gb(3 * n);
      kernels::gemm_f32(*stored, x.data(), 3, ga.data());
      kernels::gemm_f32(*derived, x.data(), 3, gb.data());
      EXPECT_EQ(std::memcmp(ga.data(), gb.data(), ga.size() * 4), 0);
    }
  }
}

// Each type's block with every quantity at once: a single row of one block, zero rows,
// and a type without derived codes.
TEST(PackQk, EdgeShapesAndTypes) {
  std::vector<std::uint8_t> one(210, 0x5A);
  const std::uint16_t d = 0x2E66;
  std::memcpy(one.data() + 208, &d, 2);
  auto p = kernels::PackedWeight::packQk(GgmlType::Q6_K, one.data(), 1, 256);
  ASSERT_TRUE(p.has_value());
  std::vector<float> w(256);
  engine::quant::dequantRow(one.data(), GgmlType::Q6_K, 0, 256, w.data());
  auto stored = kernels::PackedWeight::pack(w, 1, 256);
  std::vector<std::int8_t> codes(256);
  p->codes(0, 1, codes.data());
  EXPECT_EQ(std::memcmp(codes.data(), stored->q.data(), 256), 0);

  auto empty = kernels::PackedWeight::packQk(GgmlType::Q4_K, nullptr, 0, 512);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->n, 0u);
  EXPECT_EQ(kernels::PackedWeight::packQk(GgmlType::Q8_0, one.data(), 1, 256).error(), Err::BadDimensions);
  EXPECT_EQ(kernels::PackedWeight::packQk(GgmlType::Q4_K, one.data(), 1, 300).error(), Err::BadDimensions);
}

}  // namespace
