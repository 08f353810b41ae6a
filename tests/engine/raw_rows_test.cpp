// The f64 row products: the AVX2 and AVX-512 row kernels against the one-row scalar
// loop (dequantise, widen, multiply, add in index order, round once) bit for bit, for
// every kind they read in place, a table of widths (320 and 640 among them, odd tails)
// and row counts that take every group size; then naiveRows on tiers 0, 1 and 2 over
// odd row ranges, for the kinds read in place and for types dequantised first, and
// naiveRowsMulti with several inputs (every tile height, strided rows) likewise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/quant.h"
#include "engine/raw_rows.h"
#include "i8mm_internal.h"
#include "kernels.h"
#include "support/ggml_blocks.h"
#include "support/kernels_ref.h"

namespace {

using gguf::GgmlType;
namespace quant = engine::quant;

// The one-row loop, row by row.
std::vector<float> reference(const std::vector<std::uint8_t>& w, GgmlType t, std::size_t in, std::size_t rows,
                             const std::vector<float>& x) {
  const std::size_t rb = quant::rowBytes(t, in);
  std::vector<float> row(in), y(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    quant::dequantRow(w.data(), t, r * rb, in, row.data());
    double acc = 0.0;
    for (std::size_t i = 0; i < in; ++i) acc += static_cast<double>(row[i]) * static_cast<double>(x[i]);
    y[r] = static_cast<float>(acc);
  }
  return y;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Weights of rows x in values: block types as random blocks; float types as random bit
// patterns (subnormals, huge values and infinities included) with NaNs replaced by
// zero, since a NaN's payload is not part of what the loop defines.
std::vector<std::uint8_t> weights(std::mt19937& rng, GgmlType t, std::size_t rows, std::size_t in) {
  if (t != GgmlType::F32 && t != GgmlType::F16 && t != GgmlType::BF16) return kref::randomBlocks(rng, t, rows, in);
  std::vector<std::uint8_t> w(quant::rowBytes(t, in) * rows);
  std::uniform_int_distribution<std::uint32_t> bits;
  std::uniform_real_distribution<float> normal(-3.0f, 3.0f);
  for (std::size_t i = 0; i < rows * in; ++i) {
    if (t == GgmlType::F32) {
      // Mostly ordinary values, some raw patterns.
      float f = normal(rng);
      if (bits(rng) % 8 == 0) {
        const std::uint32_t u = bits(rng);
        std::memcpy(&f, &u, 4);
        if (std::isnan(f)) f = 0.0f;
      }
      std::memcpy(w.data() + 4 * i, &f, 4);
    } else {
      std::uint16_t h = static_cast<std::uint16_t>(bits(rng));
      const bool nan = t == GgmlType::F16 ? (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0
                                          : (h & 0x7F80) == 0x7F80 && (h & 0x007F) != 0;
      if (nan) h = 0;
      std::memcpy(w.data() + 2 * i, &h, 2);
    }
  }
  return w;
}

// Magnitudes from 2^-40 to 2^40, so that large terms cancel and the f64 sums round
// differently in any other order (with values of one size the sums are often exact,
// and an order change would go unseen).
std::vector<float> input(std::mt19937& rng, std::size_t in) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::uniform_int_distribution<int> e(-40, 40);
  std::vector<float> x(in);
  for (float& v : x) v = std::ldexp(n(rng), e(rng));
  return x;
}

struct KindCase {
  int kind;
  GgmlType t;
  std::vector<std::size_t> widths;
};

const std::vector<KindCase>& kindCases() {
  static const std::vector<KindCase> cases = {
      {kOrvRowF32, GgmlType::F32, {1, 7, 8, 9, 31, 320, 640, 1001}},
      {kOrvRowF16, GgmlType::F16, {1, 7, 8, 9, 31, 320, 640, 1001}},
      {kOrvRowBF16, GgmlType::BF16, {1, 9, 320, 640, 1001}},
      {kOrvRowQ8_0, GgmlType::Q8_0, {32, 64, 96, 320, 640, 2560}},
      {kOrvRowQ4_0, GgmlType::Q4_0, {32, 96, 320, 640, 2560}},
  };
  return cases;
}

using RowsFn = void (*)(int, const uint8_t*, size_t, size_t, const float*, float*, size_t);

class RowKernels : public ::testing::TestWithParam<int> {
 protected:
  // The kernel of the tier, or null when this CPU lacks it.
  static RowsFn kernel(int tier) {
    if (tier < 1) return nullptr;
    kernels::resetTierForTests();
    if (kernels::nativeTier() < tier) return nullptr;
    return tier >= 2 ? orv_avx512_rows_f64 : orv_avx2_rows_f64;
  }
};

TEST_P(RowKernels, EveryKindWidthAndGroupSizeGivesTheLoopsBits) {
  const RowsFn fn = kernel(GetParam());
  if (!fn) GTEST_SKIP() << "no row kernel of tier " << GetParam() << " on this CPU";
  std::mt19937 rng(GetParam() * 100 + 7);
  // 8: one group of eight; 24: sixteen and eight; 40: thirty-two and eight; 56:
  // thirty-two, sixteen and eight.
  for (const KindCase& c : kindCases()) {
    for (std::size_t in : c.widths) {
      for (std::size_t rows : {8u, 24u, 40u, 56u}) {
        const auto w = weights(rng, c.t, rows, in);
        const auto x = input(rng, in);
        std::vector<float> y(rows, -1.0f);
        fn(c.kind, w.data(), quant::rowBytes(c.t, in), in, x.data(), y.data(), rows);
        EXPECT_TRUE(sameBits(y, reference(w, c.t, in, rows, x)))
            << gguf::GgmlType_name(c.t) << " width " << in << " rows " << rows;
      }
    }
  }
}

TEST_P(RowKernels, SumsKeepTheIndexOrder) {
  const RowsFn fn = kernel(GetParam());
  if (!fn) GTEST_SKIP() << "no row kernel of tier " << GetParam() << " on this CPU";
  // Rows of ones (F32 and F16) times inputs where terms of 2^50 appear and later cancel:
  // the small terms added while one is outstanding are lost, so the result shows which
  // terms were summed in which order.
  std::mt19937 rng(GetParam() + 3);
  std::normal_distribution<float> small(0.0f, 1.0f);
  std::uniform_int_distribution<std::size_t> pos;
  for (std::size_t in : {64u, 320u, 641u, 2560u}) {
    std::vector<float> x(in);
    for (float& v : x) v = small(rng);
    for (std::size_t p = 0; p < in / 32; ++p) {
      const std::size_t a = pos(rng) % in, b = pos(rng) % in;
      if (a == b) continue;
      x[a] = 0x1p50f;
      x[b] = -0x1p50f;
    }
    for (const auto& [kind, t] : {std::pair{kOrvRowF32, GgmlType::F32}, std::pair{kOrvRowF16, GgmlType::F16}}) {
      constexpr std::size_t rows = 16;
      std::vector<std::uint8_t> w(quant::rowBytes(t, in) * rows);
      for (std::size_t i = 0; i < in * rows; ++i) {
        if (t == GgmlType::F32) {
          const float one = 1.0f;
          std::memcpy(w.data() + 4 * i, &one, 4);
        } else {
          const std::uint16_t one = 0x3C00;
          std::memcpy(w.data() + 2 * i, &one, 2);
        }
      }
      std::vector<float> y(rows);
      fn(kind, w.data(), quant::rowBytes(t, in), in, x.data(), y.data(), rows);
      EXPECT_TRUE(sameBits(y, reference(w, t, in, rows, x))) << gguf::GgmlType_name(t) << " width " << in;
    }
  }
}

TEST_P(RowKernels, EveryHalfPatternWidensExactly) {
  const RowsFn fn = kernel(GetParam());
  if (!fn) GTEST_SKIP() << "no row kernel of tier " << GetParam() << " on this CPU";
  // All 65536 patterns over 8 rows of 8192 (NaNs as zero), against inputs of mixed size.
  constexpr std::size_t in = 8192, rows = 8;
  std::vector<std::uint8_t> w(2 * in * rows);
  for (std::size_t i = 0; i < in * rows; ++i) {
    std::uint16_t h = static_cast<std::uint16_t>(i);
    if ((h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0) h = 0;
    std::memcpy(w.data() + 2 * i, &h, 2);
  }
  std::mt19937 rng(5);
  auto x = input(rng, in);
  for (std::size_t i = 0; i < in; i += 3) x[i] *= 1e-30f;
  std::vector<float> y(rows);
  fn(kOrvRowF16, w.data(), 2 * in, in, x.data(), y.data(), rows);
  EXPECT_TRUE(sameBits(y, reference(w, GgmlType::F16, in, rows, x)));
}

TEST_P(RowKernels, Q8EveryScalePatternAndInputRangeGivesTheLoopsBits) {
  const RowsFn fn = kernel(GetParam());
  if (!fn) GTEST_SKIP() << "no row kernel of tier " << GetParam() << " on this CPU";
  // Block scales of every half pattern but NaN (subnormals, 65504, infinities), every
  // int8 value, and inputs of raw float patterns (subnormals, huge values, infinities):
  // a kernel that forms q · d · x in another order must still give the same terms.
  constexpr std::size_t in = 2048, rows = 40, blocks = in / 32, rb = blocks * 34;
  std::mt19937 rng(GetParam() + 71);
  std::uniform_int_distribution<std::uint32_t> bits;
  std::vector<std::uint8_t> w(rb * rows);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint8_t* const blk = w.data() + r * rb + b * 34;
      std::uint16_t h = static_cast<std::uint16_t>((r * blocks + b) * 41 + 7);
      if ((h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0) h = 0x7C00;
      std::memcpy(blk, &h, 2);
      for (std::size_t i = 0; i < 32; ++i) blk[2 + i] = static_cast<std::uint8_t>(bits(rng));
    }
  }
  for (int pass = 0; pass < 4; ++pass) {
    auto x = input(rng, in);
    // Raw patterns below 2 (subnormals and zeros of both signs among them); the last
    // pass adds an infinity, which turns a row into an infinity or a NaN.
    for (std::size_t i = pass; i < in; i += 4 + pass) {
      const std::uint32_t u = bits(rng) & 0xBFFFFFFFu;
      std::memcpy(&x[i], &u, 4);
    }
    if (pass == 3) x[in / 2 + 3] = -INFINITY;
    std::vector<float> y(rows);
    fn(kOrvRowQ8_0, w.data(), rb, in, x.data(), y.data(), rows);
    const auto want = reference(w, GgmlType::Q8_0, in, rows, x);
    std::size_t finite = 0;
    for (float v : want) finite += std::isfinite(v) ? 1 : 0;
    EXPECT_GE(finite, pass == 3 ? 0u : rows / 4) << "pass " << pass;
    EXPECT_TRUE(sameBits(y, want)) << "pass " << pass;
  }
}

TEST_P(RowKernels, NaiveRowsOverOddRangesMatchTheLoop) {
  kref::ScopedTier tier(GetParam());
  std::mt19937 rng(GetParam() + 31);
  struct Case {
    GgmlType t;
    std::size_t in;
  };
  // Read in place (F16 320, Q8_0 640, F32 with a tail) and dequantised first (Q5_1,
  // Q4_K, Q6_K, IQ4_NL).
  const Case cases[] = {{GgmlType::F16, 320},  {GgmlType::Q8_0, 640},  {GgmlType::F32, 37},  {GgmlType::Q4_0, 320},
                        {GgmlType::Q5_1, 640}, {GgmlType::Q4_K, 512},  {GgmlType::Q6_K, 256}, {GgmlType::IQ4_NL, 96}};
  constexpr std::size_t rows = 75;
  for (const Case& c : cases) {
    const auto w = weights(rng, c.t, rows, c.in);
    const auto x = input(rng, c.in);
    const auto want = reference(w, c.t, c.in, rows, x);
    for (const auto& [s, e] : {std::pair<std::size_t, std::size_t>{0, 75}, {3, 45}, {5, 12}, {70, 75}, {8, 8}}) {
      std::vector<float> y(rows, -1.0f), row(c.in);
      engine::raw_rows::naiveRows(w.data(), c.t, 0, c.in, x.data(), y.data(), s, e, row.data());
      for (std::size_t r = 0; r < rows; ++r) {
        const float expect = r >= s && r < e ? want[r] : -1.0f;
        ASSERT_EQ(std::memcmp(&y[r], &expect, sizeof(float)), 0)
            << gguf::GgmlType_name(c.t) << " rows [" << s << ", " << e << ") row " << r;
      }
    }
  }
}

TEST_P(RowKernels, NaiveRowsMultiGivesEveryInputTheLoopsBits) {
  kref::ScopedTier tier(GetParam());
  std::mt19937 rng(GetParam() + 47);
  struct Case {
    GgmlType t;
    std::size_t in;
  };
  const Case cases[] = {{GgmlType::F16, 320}, {GgmlType::Q8_0, 640}, {GgmlType::F32, 37},
                        {GgmlType::BF16, 9},  {GgmlType::Q4_0, 96},  {GgmlType::Q4_K, 256}};
  constexpr std::size_t rows = 75, kInputs = 9;
  for (const Case& c : cases) {
    const auto w = weights(rng, c.t, rows, c.in);
    const std::size_t xs = c.in + 3, ys = rows + 5;  // strided inputs and outputs
    std::vector<float> x(kInputs * xs);
    std::vector<std::vector<float>> want;
    for (std::size_t i = 0; i < kInputs; ++i) {
      const auto xi = input(rng, c.in);
      std::copy(xi.begin(), xi.end(), x.begin() + static_cast<std::ptrdiff_t>(i * xs));
      want.push_back(reference(w, c.t, c.in, rows, xi));
    }
    for (const std::size_t m : {1, 2, 3, 4, 5, 9}) {
      for (const auto& [s, e] : {std::pair<std::size_t, std::size_t>{0, 75}, {3, 45}, {5, 12}, {70, 75}}) {
        std::vector<float> y(kInputs * ys, -1.0f);
        engine::raw_rows::naiveRowsMulti(w.data(), c.t, 0, c.in, x.data(), xs, m, y.data(), ys, s, e);
        for (std::size_t i = 0; i < kInputs; ++i) {
          for (std::size_t r = 0; r < ys; ++r) {
            const float expect = i < m && r >= s && r < e ? want[i][r] : -1.0f;
            ASSERT_EQ(std::memcmp(&y[i * ys + r], &expect, sizeof(float)), 0)
                << gguf::GgmlType_name(c.t) << " inputs " << m << " rows [" << s << ", " << e << ") input " << i
                << " row " << r;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, RowKernels, ::testing::Values(0, 1, 2));

}  // namespace
