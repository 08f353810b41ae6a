#include "engine/quant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "i8mm.h"
#include "support/kernels_ref.h"

namespace q = engine::quant;
using gguf::GgmlType;

namespace {

std::uint32_t bitsOf(float f) { return std::bit_cast<std::uint32_t>(f); }

void putU16(std::vector<std::uint8_t>& b, std::size_t off, std::uint16_t v) {
  b[off] = static_cast<std::uint8_t>(v & 0xFF);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}

std::vector<float> deq(const std::vector<std::uint8_t>& b, GgmlType t, std::size_t n) {
  std::vector<float> y(n + 1, -999.0f);  // one spare slot shows nothing is written past the row
  q::dequantRow(b.data(), t, 0, n, y.data());
  return y;
}

std::uint64_t fnv1a(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= b[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

// ---- block sizes ------------------------------------------------------------------

TEST(QuantSizes, SupportedTypesAndRowBytes) {
  struct Row {
    GgmlType t;
    std::size_t elems, bytes;
  };
  const Row rows[] = {
      {GgmlType::F32, 1, 4},        {GgmlType::F16, 1, 2},      {GgmlType::Q4_0, 32, 18},
      {GgmlType::Q5_1, 32, 24},     {GgmlType::Q8_0, 32, 34},   {GgmlType::Q2_K, 256, 84},
      {GgmlType::Q3_K, 256, 110},   {GgmlType::Q4_K, 256, 144}, {GgmlType::Q5_K, 256, 176},
      {GgmlType::Q6_K, 256, 210},   {GgmlType::IQ2_XS, 256, 74}, {GgmlType::IQ3_XXS, 256, 98},
      {GgmlType::IQ4_NL, 32, 18},   {GgmlType::IQ4_XS, 256, 136}, {GgmlType::BF16, 1, 2},
      {GgmlType::MXFP4, 32, 17},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(gguf::GgmlType_name(r.t)));
    EXPECT_TRUE(q::supported(r.t));
    EXPECT_EQ(q::blockElems(r.t), r.elems);
    EXPECT_EQ(q::blockBytes(r.t), r.bytes);
    EXPECT_EQ(q::rowBytes(r.t, 1024), 1024 / r.elems * r.bytes);
    EXPECT_EQ(q::rowBytes(r.t, 4 * r.elems - 1), 3 * r.bytes);  // 3 whole blocks plus a partial one
  }
  std::size_t count = 0;
  for (std::uint32_t id = 0; id <= 40; ++id) count += q::supported(static_cast<GgmlType>(id));
  EXPECT_EQ(count, std::size(rows));

  EXPECT_EQ(q::rowBytes(GgmlType::Q4_K, 4096), 2304u);
  EXPECT_EQ(q::rowBytes(GgmlType::Q4_0, 4096), 2304u);
  EXPECT_EQ(q::rowBytes(GgmlType::MXFP4, 2880), 1530u);
  EXPECT_EQ(q::rowBytes(GgmlType::Q4_K, 300), 144u);  // the partial block is dropped
  EXPECT_EQ(q::rowBytes(GgmlType::F32, 7), 28u);
}

TEST(QuantDeathTest, UnsupportedTypesStopWithTheirTagName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  float out[32];
  std::uint8_t data[64] = {};
  EXPECT_DEATH(q::rowBytes(GgmlType::Q4_1, 32), "panic: blockElems Q4_1\n");
  EXPECT_DEATH(q::blockElems(GgmlType::IQ2_XXS), "panic: blockElems IQ2_XXS\n");
  EXPECT_DEATH(q::blockBytes(GgmlType::Q4_1), "panic: blockBytes Q4_1\n");
  EXPECT_DEATH(q::dequantRow(data, GgmlType::Q4_1, 0, 32, out), "panic: dequantRow Q4_1\n");
  EXPECT_DEATH(q::dequantRow(data, GgmlType::F64, 0, 4, out), "panic: dequantRow F64\n");
}

// ---- half precision ------------------------------------------------------------------

TEST(QuantHalf, F16WideningIsExactForEveryPattern) {
  for (std::uint32_t h = 0; h < 65536; ++h) {
    _Float16 ref;
    const std::uint16_t hb = static_cast<std::uint16_t>(h);
    std::memcpy(&ref, &hb, 2);
    const float want = static_cast<float>(ref);
    const float got = q::f16ToF32(hb);
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got)) << h;
      ASSERT_EQ(q::f32ToF16(got) & 0x7E00u, 0x7E00u) << h;  // stays a NaN
    } else {
      ASSERT_EQ(bitsOf(got), bitsOf(want)) << h;
      ASSERT_EQ(q::f32ToF16(got), hb) << h;  // round trip
    }
  }
}

TEST(QuantHalf, F16NarrowingRoundsToNearestEven) {
  struct Case {
    float x;
    std::uint16_t h;
  };
  const Case cases[] = {
      {1.0f + 0x1p-11f, 0x3C00},            // tie between 1 and 1+2^-10: even 1
      {1.0f + 3 * 0x1p-11f, 0x3C02},        // tie: even 1+2^-9
      {65504.0f, 0x7BFF},  {65519.99f, 0x7BFF}, {65520.0f, 0x7C00},  // overflow boundary
      {0x1p-24f, 0x0001},  {0x1p-25f, 0x0000},  {0x1.8p-25f, 0x0001}, {0x1.8p-24f, 0x0002},
      {-0.0f, 0x8000},     {-2.0f, 0xC000},     {0x1p-14f, 0x0400},   {0x1.ff8p-15f, 0x03FF}, {0x1.ffcp-15f, 0x0400},
  };
  for (const Case& c : cases) EXPECT_EQ(q::f32ToF16(c.x), c.h) << c.x;

  std::mt19937 rng(7);
  for (int i = 0; i < 2000000; ++i) {
    const std::uint32_t u = rng();
    const float f = std::bit_cast<float>(u);
    if (std::isnan(f)) continue;
    const _Float16 ref = static_cast<_Float16>(f);
    std::uint16_t want;
    std::memcpy(&want, &ref, 2);
    ASSERT_EQ(q::f32ToF16(f), want) << std::hex << u;
  }
}

// The row form (the vector conversion on tier 1 and up) against the scalar one on every
// tier: a strided sweep over the float patterns (NaN of either sign and every payload
// included), every pattern with ORV_F16_EXHAUSTIVE=1, and rows whose length leaves a tail.
TEST(QuantHalf, NarrowedRowsGiveTheScalarBits) {
  auto mismatches = [](std::uint64_t b0, std::uint64_t b1, std::uint64_t step, std::uint32_t* bad) {
    constexpr std::size_t kBatch = 4093;  // not a multiple of 8: the tail runs too
    std::vector<float> x(kBatch);
    std::vector<std::uint16_t> y(kBatch);
    std::uint64_t count = 0;
    for (std::uint64_t b = b0; b < b1;) {
      std::size_t n = 0;
      for (; n < kBatch && b < b1; ++n, b += step) x[n] = std::bit_cast<float>(static_cast<std::uint32_t>(b));
      q::f32ToF16Row(x.data(), y.data(), n);
      for (std::size_t i = 0; i < n; ++i)
        if (y[i] != q::f32ToF16(x[i]) && count++ == 0) *bad = std::bit_cast<std::uint32_t>(x[i]);
    }
    return count;
  };
  const std::uint64_t end = std::uint64_t(1) << 32;
  for (const int tier : kref::distinctTiers({2, 1, 0})) {
    kref::ScopedTier scoped(tier);
    std::uint32_t bad = 0;
    if (kref::exhaustiveAsked("ORV_F16_EXHAUSTIVE")) {
      EXPECT_EQ(kref::mismatchesOverAllBits(
                    [&](std::uint64_t b0, std::uint64_t b1, std::uint32_t* b) { return mismatches(b0, b1, 1, b); },
                    &bad),
                0u)
          << "tier " << tier << ": first at 0x" << std::hex << bad;
      continue;
    }
    // A prime step over all patterns, then every pattern near the binary16 range's edges
    // (subnormal results, the overflow boundary) and the NaNs.
    EXPECT_EQ(mismatches(0, end, 1021, &bad), 0u) << "tier " << tier << ": first at 0x" << std::hex << bad;
    for (const auto& [lo, hi] : {std::pair<std::uint32_t, std::uint32_t>{0x33000000u, 0x38800000u},
                                {0x477F0000u, 0x47800000u}, {0x7F800000u, 0x7F810000u}, {0xFFC00000u, 0xFFC10000u}})
      for (const std::uint32_t sign : {0u, 0x80000000u}) {
        EXPECT_EQ(mismatches(lo | sign, std::uint64_t(hi | sign), 1, &bad), 0u)
            << "tier " << tier << ": first at 0x" << std::hex << bad;
      }
  }
}

TEST(QuantHalf, ReadersAreLittleEndian) {
  const std::uint8_t b[] = {0xAA, 0x00, 0x3C, 0xC0, 0x3F, 0x00, 0x00, 0xC0, 0x3F};
  EXPECT_EQ(q::f16At(b, 1), 1.0f);           // 0x3C00
  EXPECT_EQ(q::bf16At(b, 3), 1.5f);          // 0x3FC0
  EXPECT_EQ(q::f32At(b, 5), 1.5f);           // 0x3FC00000
  EXPECT_EQ(q::bf16ToF32(0xC080), -4.0f);
}

// ---- lookup tables ----------------------------------------------------------------

TEST(QuantTables, ChecksumsAndShape) {
  EXPECT_EQ(fnv1a(q::iq2xs_grid, sizeof q::iq2xs_grid), 0xc9b1ee61e79909bdull);
  EXPECT_EQ(fnv1a(q::iq3xxs_grid, sizeof q::iq3xxs_grid), 0xdfa5dc83d6a155d5ull);
  EXPECT_EQ(fnv1a(q::ksigns_iq2xs, sizeof q::ksigns_iq2xs), 0xf19ba8f8c3292ba5ull);
  // Grids are sorted and use only their magnitude sets.
  for (int i = 0; i < 512; ++i) {
    if (i) {
      ASSERT_LT(q::iq2xs_grid[i - 1], q::iq2xs_grid[i]);
    }
    for (int k = 0; k < 8; ++k) {
      const auto v = (q::iq2xs_grid[i] >> (8 * k)) & 0xFF;
      ASSERT_TRUE(v == 0x08 || v == 0x19 || v == 0x2b);
    }
  }
  for (int i = 0; i < 256; ++i) {
    if (i) {
      ASSERT_LT(q::iq3xxs_grid[i - 1], q::iq3xxs_grid[i]);
    }
    for (int k = 0; k < 4; ++k) {
      const auto v = (q::iq3xxs_grid[i] >> (8 * k)) & 0xFF;
      ASSERT_TRUE(v == 4 || v == 12 || v == 20 || v == 28 || v == 36 || v == 44 || v == 52 || v == 62);
    }
  }
  // Sign bytes: the seven index bits plus a bit 7 that makes the set-bit count even.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(q::ksigns_iq2xs[i], i | ((std::popcount(unsigned(i)) & 1) << 7));
  const float iq4[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};
  const float fp4[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(q::kvalues_iq4nl[i], iq4[i]);
    EXPECT_EQ(bitsOf(q::kvalues_mxfp4[i]), bitsOf(fp4[i]));
  }
}

// ---- dequantisation of hand-built blocks --------------------------------------

TEST(QuantDequant, PlainTypesAndPartialCounts) {
  std::vector<std::uint8_t> b(16);
  const float f[2] = {1.5f, -2.25f};
  std::memcpy(b.data(), f, 8);
  auto y = deq(b, GgmlType::F32, 2);
  EXPECT_EQ(y[0], 1.5f);
  EXPECT_EQ(y[1], -2.25f);

  std::vector<std::uint8_t> h(8);
  putU16(h, 0, 0x3C00);
  putU16(h, 2, 0xC000);
  putU16(h, 4, 0x0001);
  putU16(h, 6, 0x7C00);
  y = deq(h, GgmlType::F16, 4);
  EXPECT_EQ(y[0], 1.0f);
  EXPECT_EQ(y[1], -2.0f);
  EXPECT_EQ(y[2], 0x1p-24f);
  EXPECT_TRUE(std::isinf(y[3]));
  std::vector<float> four(4, -999.0f);
  q::dequantRow(h.data(), GgmlType::F16, 0, 3, four.data());  // plain types write exactly in_len values
  EXPECT_EQ(four[2], 0x1p-24f);
  EXPECT_EQ(four[3], -999.0f);

  putU16(h, 0, 0x3FC0);
  putU16(h, 2, 0xC080);
  y = deq(h, GgmlType::BF16, 2);
  EXPECT_EQ(y[0], 1.5f);
  EXPECT_EQ(y[1], -4.0f);

  // Block types write whole blocks only.
  std::vector<std::uint8_t> q40(18, 0x88);
  y = deq(q40, GgmlType::Q4_0, 40);
  EXPECT_EQ(y[31], 0.0f);
  EXPECT_EQ(y[32], -999.0f);

  // The offset selects the row's first block.
  std::vector<std::uint8_t> two(36, 0);
  putU16(two, 18, 0x3C00);
  two[20] = 0x0F;  // element 0 of the second block: (15 - 8) * 1
  std::vector<float> out(32);
  q::dequantRow(two.data(), GgmlType::Q4_0, 18, 32, out.data());
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_EQ(out[16], -8.0f);
}

TEST(QuantDequant, Q4_0Q5_1Q8_0) {
  std::vector<std::uint8_t> b(18);
  putU16(b, 0, 0x3800);  // d = 0.5
  for (int j = 0; j < 16; ++j) b[2 + j] = static_cast<std::uint8_t>(j | ((15 - j) << 4));
  auto y = deq(b, GgmlType::Q4_0, 32);
  EXPECT_EQ(y[0], -4.0f);   // (0 - 8) * 0.5
  EXPECT_EQ(y[15], 3.5f);   // (15 - 8) * 0.5
  EXPECT_EQ(y[16], 3.5f);   // high nibble of byte 0 is 15
  EXPECT_EQ(y[31], -4.0f);

  std::vector<std::uint8_t> c(24);
  putU16(c, 0, 0x3400);  // d = 0.25
  putU16(c, 2, 0xBC00);  // m = -1
  c[4] = 0x01;           // qh bit 0: fifth bit of element 0
  c[7] = 0x80;           // qh bit 31: fifth bit of element 31
  for (int j = 0; j < 16; ++j) c[8 + j] = static_cast<std::uint8_t>(j);
  y = deq(c, GgmlType::Q5_1, 32);
  EXPECT_EQ(y[0], 3.0f);    // 16 * 0.25 - 1
  EXPECT_EQ(y[5], 0.25f);   // 5 * 0.25 - 1
  EXPECT_EQ(y[16], -1.0f);  // 0 * 0.25 - 1
  EXPECT_EQ(y[31], 3.0f);   // (0 | 16) * 0.25 - 1

  std::vector<std::uint8_t> e(34);
  putU16(e, 0, 0x4000);  // d = 2
  for (int j = 0; j < 32; ++j) e[2 + j] = static_cast<std::uint8_t>(j - 16);
  y = deq(e, GgmlType::Q8_0, 32);
  EXPECT_EQ(y[0], -32.0f);
  EXPECT_EQ(y[31], 30.0f);
}

TEST(QuantDequant, Q2_KAndQ3_K) {
  std::vector<std::uint8_t> b(84);
  for (int i = 0; i < 16; ++i) b[i] = 0x21;  // scale 1, min 2
  b[1] = 0x03;                               // sub-block 1: scale 3, min 0
  for (int i = 0; i < 64; ++i) b[16 + i] = 0xE4;  // 2-bit fields 0,1,2,3 at shifts 0,2,4,6
  b[16 + 16] = 0x03;
  putU16(b, 80, 0x3C00);  // d = 1
  putU16(b, 82, 0x3800);  // dmin = 0.5
  auto y = deq(b, GgmlType::Q2_K, 256);
  EXPECT_EQ(y[0], -1.0f);   // 1*0 - 0.5*2
  EXPECT_EQ(y[16], 9.0f);   // 3*3 - 0
  EXPECT_EQ(y[17], 0.0f);   // 3*0 - 0
  EXPECT_EQ(y[40], 0.0f);   // shift 2: 1*1 - 1
  EXPECT_EQ(y[48], -1.0f);  // (0x03 >> 2) & 3 = 0
  EXPECT_EQ(y[127], 2.0f);  // shift 6: 3 - 1
  EXPECT_EQ(y[255], 2.0f);

  std::vector<std::uint8_t> c(110);
  for (int i = 0; i < 32; ++i) c[i] = 0xFF;  // hmask set: no -4
  c[0] = 0xFE;                               // element 0 gets -4
  for (int i = 0; i < 64; ++i) c[32 + i] = 0xE4;
  c[32 + 16] = 0x03;
  for (int i = 0; i < 8; ++i) c[96 + i] = 0x11;  // low 4 bits of all 16 scales: 1
  for (int i = 8; i < 12; ++i) c[96 + i] = 0xAA;  // high 2 bits: 2 -> scale 33 - 32 = 1
  c[96 + 1] = 0x13;                               // scale 1 (elements 16..31): 35 - 32 = 3
  putU16(c, 108, 0x3800);                         // d = 0.5
  y = deq(c, GgmlType::Q3_K, 256);
  EXPECT_EQ(y[0], -2.0f);   // 0.5 * 1 * (0 - 4)
  EXPECT_EQ(y[1], 0.0f);
  EXPECT_EQ(y[16], 4.5f);   // 0.5 * 3 * 3
  EXPECT_EQ(y[32], 0.5f);   // shift 2 -> 1, hmask bit 1 set
  EXPECT_EQ(y[96], 1.5f);   // shift 6 -> 3
  EXPECT_EQ(y[255], 1.5f);
}

TEST(QuantDequant, Q4_KQ5_KQ6_K) {
  // Scales: sub-block 0 scale 2 min 1, sub-block 1 scale 1 min 2, sub-block 4
  // scale 3 | (1 << 4) = 19 and min 5 from the packed high bits.
  auto scales = [](std::vector<std::uint8_t>& b, std::size_t at) {
    b[at + 0] = 0x42;  // sc0 = 2, top bits 1 -> high part of sc4
    b[at + 1] = 0x01;
    b[at + 4] = 0x01;
    b[at + 5] = 0x02;
    b[at + 8] = 0x53;  // sc4 low 3, m4 low 5
  };
  std::vector<std::uint8_t> b(144);
  putU16(b, 0, 0x3800);  // d = 0.5
  putU16(b, 2, 0x3400);  // dmin = 0.25
  scales(b, 4);
  for (int i = 0; i < 128; ++i) b[16 + i] = 0x75;
  auto y = deq(b, GgmlType::Q4_K, 256);
  EXPECT_EQ(y[0], 4.75f);     // 0.5*2*5 - 0.25*1
  EXPECT_EQ(y[32], 3.0f);     // 0.5*1*7 - 0.25*2
  EXPECT_EQ(y[128], 46.25f);  // 0.5*19*5 - 0.25*5
  EXPECT_EQ(y[64], 0.0f);     // sub-block 2: scale 0, min 0
  const q::ScaleMin s4 = q::unpackKsm(4, b.data() + 4);
  EXPECT_EQ(s4.sc, 19);
  EXPECT_EQ(s4.m, 5);

  std::vector<std::uint8_t> c(176);
  putU16(c, 0, 0x3800);
  putU16(c, 2, 0x3400);
  scales(c, 4);
  c[16 + 0] = 0x01;  // qh[0] bit 0: element 0 + 16
  c[16 + 3] = 0x02;  // qh[3] bit 1: element 35 + 16
  c[16 + 4] = 0x04;  // qh[4] bit 2: element 68 + 16 (sub-block 2, scale 0)
  for (int i = 0; i < 128; ++i) c[48 + i] = 0x75;
  y = deq(c, GgmlType::Q5_K, 256);
  EXPECT_EQ(y[0], 20.75f);  // 0.5*2*(5+16) - 0.25
  EXPECT_EQ(y[1], 4.75f);
  EXPECT_EQ(y[35], 11.0f);  // 0.5*1*(7+16) - 0.5
  EXPECT_EQ(y[68], 0.0f);
  EXPECT_EQ(y[128], 46.25f);

  std::vector<std::uint8_t> d(210);
  for (int i = 0; i < 128; ++i) d[i] = 0x21;  // low nibble 1, high nibble 2
  d[128] = 0x03;                              // qh[0] bits 0-1: element 0 gets +48
  for (int i = 0; i < 16; ++i) d[192 + i] = 1;
  d[192] = static_cast<std::uint8_t>(-2);
  d[194] = 3;
  putU16(d, 208, 0x3800);  // d = 0.5
  y = deq(d, GgmlType::Q6_K, 256);
  EXPECT_EQ(y[0], -17.0f);   // 0.5 * -2 * ((1 | 48) - 32)
  EXPECT_EQ(y[1], 31.0f);    // 0.5 * -2 * (1 - 32)
  EXPECT_EQ(y[32], -46.5f);  // 0.5 * 3 * (1 - 32)
  EXPECT_EQ(y[64], -15.0f);  // 0.5 * 1 * (2 - 32)
  EXPECT_EQ(y[255], -15.0f);
}

TEST(QuantDequant, IQ2_XSAndIQ3_XXS) {
  std::vector<std::uint8_t> b(74);
  putU16(b, 0, 0x3C00);                               // d = 1
  putU16(b, 2, static_cast<std::uint16_t>(1 | (1 << 9)));  // grid 1, sign pattern 1
  b[66] = 0x31;  // sub-scales 1 (groups 0-1) and 3 (groups 2-3) of the first 32
  auto y = deq(b, GgmlType::IQ2_XS, 256);
  // grid 1 = 0x080808080808082b; sign pattern 1 -> 129: elements 0 and 7 negative.
  EXPECT_EQ(y[0], -16.125f);  // (1 * (0.5 + 1) * 0.25) * 43 * -1
  EXPECT_EQ(y[1], 3.0f);      // 0.375 * 8
  EXPECT_EQ(y[7], -3.0f);
  EXPECT_EQ(y[8], 3.0f);      // grid 0: all 8
  EXPECT_EQ(y[16], 7.0f);     // (0.5 + 3) * 0.25 * 8
  EXPECT_EQ(y[32], 1.0f);     // sub-scale 0: 0.125 * 8

  std::vector<std::uint8_t> c(98);
  putU16(c, 0, 0x3C00);
  c[2] = 1;  // grid 1 = 0x04040414
  c[3] = 0;
  const std::uint32_t aux = (1u << 28) | 1u;  // scale 1, sign pattern 1 for group 0
  std::memcpy(c.data() + 66, &aux, 4);
  y = deq(c, GgmlType::IQ3_XXS, 256);
  EXPECT_EQ(y[0], -15.0f);  // ((0.5 + 1) * 0.5) * 20 * -1
  EXPECT_EQ(y[1], 3.0f);    // 0.75 * 4
  EXPECT_EQ(y[4], 3.0f);    // second grid point
  EXPECT_EQ(y[7], -3.0f);
  EXPECT_EQ(y[32], 1.0f);   // next 32: scale 0 -> 0.25 * 4
}

TEST(QuantDequant, IQ4_NLIQ4_XSMXFP4) {
  std::vector<std::uint8_t> b(18, 0x88);
  putU16(b, 0, 0x3800);
  b[2] = 0xF0;
  auto y = deq(b, GgmlType::IQ4_NL, 32);
  EXPECT_EQ(y[0], -63.5f);  // 0.5 * -127
  EXPECT_EQ(y[16], 56.5f);  // 0.5 * 113
  EXPECT_EQ(y[1], 0.5f);    // 0.5 * 1

  std::vector<std::uint8_t> c(136, 0x98);  // nibbles 8 (value 1) and 9 (value 13)
  putU16(c, 0, 0x3C00);
  putU16(c, 2, 0x0002);  // scales_h: high bits 2 for sub-block 0, 0 elsewhere
  c[4] = 0x21;           // scales_l: sub-block 0 low 1, sub-block 1 low 2
  c[5] = c[6] = c[7] = 0;
  y = deq(c, GgmlType::IQ4_XS, 256);
  EXPECT_EQ(y[0], 1.0f);     // (33 - 32) * 1
  EXPECT_EQ(y[16], 13.0f);   // (33 - 32) * 13
  EXPECT_EQ(y[32], -30.0f);  // (2 - 32) * 1
  EXPECT_EQ(y[64], -32.0f);  // (0 - 32) * 1

  std::vector<std::uint8_t> m(17, 0);
  m[0] = 127;  // 2^(127-128) = 0.5
  m[1] = 0xF7;
  for (int j = 1; j < 16; ++j) m[1 + j] = static_cast<std::uint8_t>(j);
  y = deq(m, GgmlType::MXFP4, 32);
  EXPECT_EQ(y[0], 6.0f);    // 12 * 0.5
  EXPECT_EQ(y[16], -6.0f);  // -12 * 0.5
  for (int j = 1; j < 16; ++j) EXPECT_EQ(y[j], q::kvalues_mxfp4[j] * 0.5f);
  struct E {
    std::uint8_t e;
    float scale;
  };
  for (const E& e : {E{0, 0x1p-128f}, E{1, 0x1p-127f}, E{2, 0x1p-126f}, E{130, 4.0f}, E{254, 0x1p126f}}) {
    m[0] = e.e;
    y = deq(m, GgmlType::MXFP4, 32);
    EXPECT_EQ(y[1], e.scale) << int(e.e);  // nibble 1 has value 1
  }
}

// ---- q8 activations -----------------------------------------------------------------

TEST(QuantQ8, RoundingTable) {
  // amax 127 gives scale 1 and inverse 1, so the codes show the rounding rule:
  // floor(t + 0.5), i.e. halves go up (not to even as in the weight packers).
  struct Case {
    float x;
    int code;
  };
  const Case cases[] = {{0.5f, 1},  {-0.5f, 0}, {1.49f, 1}, {1.5f, 2},   {-1.5f, -1}, {2.5f, 3},
                        {-2.5f, -2}, {-127.0f, -127}, {126.6f, 127}, {-0.51f, -1}, {0.0f, 0}, {-0.0f, 0}};
  std::vector<float> x(256, 0.0f);
  x[255] = 127.0f;
  for (std::size_t i = 0; i < std::size(cases); ++i) x[i] = cases[i].x;
  std::vector<std::int8_t> codes(256);
  float scale = -1;
  std::vector<std::int32_t> sums(8);
  q::quantQ8(x.data(), 256, codes.data(), &scale, sums.data());
  EXPECT_EQ(scale, 1.0f);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(codes[i], cases[i].code) << cases[i].x;
  EXPECT_EQ(codes[255], 127);
  int s0 = 0;
  for (int i = 0; i < 32; ++i) s0 += codes[i];
  EXPECT_EQ(sums[0], s0);
  EXPECT_EQ(sums[7], 127);
}

TEST(QuantQ8, ZeroNaNInfAndRemainder) {
  std::vector<float> x(300, 0.0f);
  for (int i = 256; i < 300; ++i) x[i] = 5.0f;  // remainder below 256 is ignored
  std::vector<std::int8_t> codes(300, 99);
  float scale = -1;
  std::vector<std::int32_t> sums(9, 99);
  q::quantQ8(x.data(), 300, codes.data(), &scale, sums.data());
  EXPECT_EQ(scale, 0.0f);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(codes[i], 0);
  for (int i = 256; i < 300; ++i) ASSERT_EQ(codes[i], 99);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(sums[j], 0);
  EXPECT_EQ(sums[8], 99);

  // A NaN does not raise amax and gets code 0; the other elements are unaffected.
  x.assign(256, 1.0f);
  x[3] = std::nanf("");
  x[4] = 254.0f;  // scale 2, inverse 0.5
  q::quantQ8(x.data(), 256, codes.data(), &scale, sums.data());
  EXPECT_EQ(scale, 2.0f);
  EXPECT_EQ(codes[3], 0);
  EXPECT_EQ(codes[4], 127);
  EXPECT_EQ(codes[0], 1);  // 0.5 rounds up
  EXPECT_EQ(sums[0], 31 + 127 - 1);

  // A sweep of magnitudes against the rule written out with the library floor.
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int round = 0; round < 200; ++round) {
    const float mag = std::ldexp(1.0f, round % 40 - 20);
    for (float& v : x) v = u(rng) * mag;
    q::quantQ8(x.data(), 256, codes.data(), &scale, sums.data());
    float amax = 0;
    for (float v : x) amax = std::max(amax, std::fabs(v));
    ASSERT_EQ(scale, amax / 127.0f);
    const float inv = scale > 0 ? 1.0f / scale : 0.0f;
    for (int i = 0; i < 256; ++i) {
      const double r = std::floor(static_cast<double>(inv * x[i]) + 0.5);
      ASSERT_EQ(codes[i], static_cast<int>(std::clamp(r, -127.0, 127.0))) << round << " " << i;
    }
  }

  // Values that differ only in rounding: t = 1.5 and 2.5 round up.
  x.assign(256, 0.0f);
  x[0] = 254.0f;
  x[1] = 3.0f;
  x[2] = 5.0f;
  x[3] = -3.0f;
  q::quantQ8(x.data(), 256, codes.data(), &scale, sums.data());
  EXPECT_EQ(codes[1], 2);
  EXPECT_EQ(codes[2], 3);
  EXPECT_EQ(codes[3], -1);
}

// The sixteen-wide form on tier 2 gives the bits of the portable loop on blocks that
// reach every case of the rule: NaN and infinities (an infinite amax makes inv 0, so
// finite values get 0 and infinities NaN), a subnormal amax whose inverse overflows,
// halves that round up, values at the clamp, zeros of both signs, the largest floats.
TEST(QuantQ8, TierTwoEqualsThePortableLoop) {
  if (orvandel_native_tier() < 2) GTEST_SKIP() << "no AVX-512";
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  struct Case {
    const char* name;
    float mag;                 // the block's random values lie in [-mag, mag]
    std::vector<float> fixed;  // then these from position 0 on
  };
  const std::vector<Case> cases = {
      {"ordinary", 3.0f, {}},
      {"halves and the clamp", 0.0f, {127.0f, 0.5f, -0.5f, 1.5f, -1.5f, 126.5f, -126.5f, -127.0f, 2.5f, -0.0f}},
      {"NaN among the values", 1.0f, {nan, -nan, 0.25f}},
      {"infinities", 1.0f, {inf, -inf, 1.0f}},
      {"largest floats", 3.4e38f, {3.4028235e38f, -3.4028235e38f}},
      {"subnormal amax: the inverse overflows", 0.0f, {1e-45f, -1e-45f, 0.0f, -0.0f}},
      {"tiny values", 1e-39f, {}},
      {"all zero", 0.0f, {}},
  };
  std::mt19937 rng(3);
  std::vector<float> x;
  for (const Case& c : cases)
    for (int rep = 0; rep < 3; ++rep) {
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      std::vector<float> b(256);
      for (float& v : b) v = u(rng) * c.mag;
      for (std::size_t i = 0; i < c.fixed.size(); ++i) b[(i * 37 + rep * 11) % 256] = c.fixed[i];
      x.insert(x.end(), b.begin(), b.end());
    }
  const std::size_t n = x.size() + 100;  // a remainder below 256 is left alone
  x.resize(n, 7.0f);
  std::vector<std::int8_t> c2(n, 99), c0(n, 99);
  std::vector<float> s2(n / 256), s0(n / 256);
  std::vector<std::int32_t> m2(n / 32 + 1, 99), m0(n / 32 + 1, 99);
  q::quantQ8(x.data(), n, c2.data(), s2.data(), m2.data());
  {
    kref::ScopedTier tier(0);
    q::quantQ8(x.data(), n, c0.data(), s0.data(), m0.data());
  }
  for (std::size_t b = 0; b < n / 256; ++b) {
    const char* name = cases[b / 3].name;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(s2[b]), std::bit_cast<std::uint32_t>(s0[b])) << name;
    for (int i = 0; i < 256; ++i) ASSERT_EQ(c2[256 * b + i], c0[256 * b + i]) << name << " " << i;
  }
  EXPECT_EQ(c2, c0);
  EXPECT_EQ(m2, m0);
}

// ---- dot products ---------------------------------------------------------------------

namespace {

struct Act {
  std::vector<float> x;
  std::vector<std::int8_t> codes;
  std::vector<float> scales;
  std::vector<std::int32_t> sums;
};

Act makeAct(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  Act a;
  a.x.resize(n);
  for (float& v : a.x) v = u(rng);
  a.codes.resize(n);
  a.scales.resize(n / 256);
  a.sums.resize(n / 32);
  q::quantQ8(a.x.data(), n, a.codes.data(), a.scales.data(), a.sums.data());
  return a;
}

std::vector<std::uint8_t> randomBlocks(std::size_t bytes, std::mt19937& rng, std::size_t block_bytes,
                                       std::initializer_list<std::size_t> f16_offsets) {
  std::vector<std::uint8_t> w(bytes);
  for (auto& b : w) b = static_cast<std::uint8_t>(rng());
  // Keep the f16 scales finite and modest: exponent field 0x0C..0x0F.
  for (std::size_t blk = 0; blk < bytes / block_bytes; ++blk)
    for (std::size_t o : f16_offsets) {
      const std::size_t at = blk * block_bytes + o;
      w[at + 1] = static_cast<std::uint8_t>((w[at + 1] & 0x83) | 0x30);
    }
  return w;
}

// Element-indexed model of the Q4_K dot in its stated order.
float modelQ4k(const std::vector<std::uint8_t>& w, std::size_t n, const Act& a) {
  float acc = 0.0f;
  for (std::size_t b = 0; b < n / 256; ++b) {
    const std::uint8_t* p = w.data() + 144 * b;
    float blk = 0.0f;
    for (int j = 0; j < 8; ++j) {
      std::int32_t I = 0;
      for (int l = 0; l < 32; ++l) {
        const int e = 32 * j + l;
        const int nib = (p[16 + 32 * (e / 64) + e % 32] >> (4 * ((e / 32) & 1))) & 0xF;
        I += nib * a.codes[256 * b + e];
      }
      const q::ScaleMin s = q::unpackKsm(j, p + 4);
      const float t1 = (q::f16At(p, 0) * float(s.sc)) * float(I);
      const float t2 = (q::f16At(p, 2) * float(s.m)) * float(a.sums[8 * b + j]);
      blk = blk + (t1 - t2);
    }
    acc = acc + blk * a.scales[b];
  }
  return acc;
}

float modelQ6k(const std::vector<std::uint8_t>& w, std::size_t n, const Act& a) {
  float acc = 0.0f;
  for (std::size_t b = 0; b < n / 256; ++b) {
    const std::uint8_t* p = w.data() + 210 * b;
    float blk = 0.0f;
    for (int k = 0; k < 16; ++k) {
      std::int32_t I = 0;
      for (int l = 0; l < 16; ++l) {
        const int e = 16 * k + l, half = e / 128, r = e % 128, quarter = r / 32, i = r % 32;
        const int low = (p[64 * half + 32 * (quarter & 1) + i] >> (quarter < 2 ? 0 : 4)) & 0xF;
        const int high = (p[128 + 32 * half + i] >> (2 * quarter)) & 3;
        I += ((low | (high << 4)) - 32) * a.codes[256 * b + e];
      }
      blk = blk + float(static_cast<std::int8_t>(p[192 + k])) * float(I);
    }
    acc = acc + blk * (q::f16At(p, 208) * a.scales[b]);
  }
  return acc;
}

float modelQ4_0(const std::vector<std::uint8_t>& w, std::size_t n, const Act& a) {
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / 32; ++i) {
    const std::uint8_t* p = w.data() + 18 * i;
    std::int32_t I = 0;
    for (int e = 0; e < 32; ++e) I += ((p[2 + e % 16] >> (e < 16 ? 0 : 4)) & 0xF) * a.codes[32 * i + e];
    acc = acc + (q::f16At(p, 0) * a.scales[i / 8]) * float(I - 8 * a.sums[i]);
  }
  return acc;
}

float modelQ8_0(const std::vector<std::uint8_t>& w, std::size_t n, const Act& a) {
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / 32; ++i) {
    const std::uint8_t* p = w.data() + 34 * i;
    std::int32_t I = 0;
    for (int e = 0; e < 32; ++e) I += static_cast<std::int8_t>(p[2 + e]) * a.codes[32 * i + e];
    acc = acc + (q::f16At(p, 0) * a.scales[i / 8]) * float(I);
  }
  return acc;
}

float modelQ5_1(const std::vector<std::uint8_t>& w, std::size_t n, const Act& a) {
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / 32; ++i) {
    const std::uint8_t* p = w.data() + 24 * i;
    std::uint32_t qh;
    std::memcpy(&qh, p + 4, 4);
    std::int32_t I = 0;
    for (int e = 0; e < 32; ++e) {
      const int v = ((p[8 + e % 16] >> (e < 16 ? 0 : 4)) & 0xF) | (((qh >> e) & 1) << 4);
      I += v * a.codes[32 * i + e];
    }
    const float t = q::f16At(p, 2) * float(a.sums[i]) + q::f16At(p, 0) * float(I);
    acc = acc + t * a.scales[i / 8];
  }
  return acc;
}

// Dequantised weights against the dequantised activation, in double.
double reference(const std::vector<std::uint8_t>& w, GgmlType t, std::size_t n, const Act& a) {
  std::vector<float> y(n);
  q::dequantRow(w.data(), t, 0, n, y.data());
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += double(y[i]) * double(a.codes[i]) * double(a.scales[i / 256]);
  return s;
}

}  // namespace

TEST(QuantDots, QuantisedDotsMatchTheirScalarModelBitForBit) {
  std::mt19937 rng(11);
  for (std::size_t n : {256u, 512u, 1024u}) {
    const Act a = makeAct(n, rng);
    struct Case {
      GgmlType t;
      std::vector<std::uint8_t> w;
      float got, model;
    };
    auto w4k = randomBlocks(q::rowBytes(GgmlType::Q4_K, n), rng, 144, {0, 2});
    auto w6k = randomBlocks(q::rowBytes(GgmlType::Q6_K, n), rng, 210, {208});
    auto w40 = randomBlocks(q::rowBytes(GgmlType::Q4_0, n), rng, 18, {0});
    auto w80 = randomBlocks(q::rowBytes(GgmlType::Q8_0, n), rng, 34, {0});
    auto w51 = randomBlocks(q::rowBytes(GgmlType::Q5_1, n), rng, 24, {0, 2});
    // The row starts at a byte offset inside a larger mapping.
    std::vector<std::uint8_t> shifted(7, 0xEE);
    shifted.insert(shifted.end(), w4k.begin(), w4k.end());
    std::vector<std::uint8_t> shifted6(5, 0xEE);
    shifted6.insert(shifted6.end(), w6k.begin(), w6k.end());
    std::vector<std::uint8_t> shifted40(3, 0xEE);
    shifted40.insert(shifted40.end(), w40.begin(), w40.end());
    const Case cases[] = {
        {GgmlType::Q4_K, w4k,
         q::dotQ4kQ8(shifted.data(), 7, n, a.codes.data(), a.scales.data(), a.sums.data()), modelQ4k(w4k, n, a)},
        {GgmlType::Q6_K, w6k, q::dotQ6kQ8(shifted6.data(), 5, n, a.codes.data(), a.scales.data()),
         modelQ6k(w6k, n, a)},
        {GgmlType::Q4_0, w40,
         q::dotQ4_0Q8(shifted40.data(), 3, n, a.codes.data(), a.scales.data(), a.sums.data()),
         modelQ4_0(w40, n, a)},
        {GgmlType::Q8_0, w80, q::dotQ8_0Q8(w80.data(), n, a.codes.data(), a.scales.data()), modelQ8_0(w80, n, a)},
        {GgmlType::Q5_1, w51, q::dotQ5_1Q8(w51.data(), a.codes.data(), a.scales.data(), a.sums.data(), n),
         modelQ5_1(w51, n, a)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(gguf::GgmlType_name(c.t)) + " n=" + std::to_string(n));
      EXPECT_EQ(bitsOf(c.got), bitsOf(c.model));
      const double ref = reference(c.w, c.t, n, a);
      EXPECT_NEAR(c.got, ref, 1e-4 * (std::fabs(ref) + 1.0));
    }
  }
}

TEST(QuantDots, Q4_0RowOfZeroValuesGivesZero) {
  std::mt19937 rng(3);
  const Act a = makeAct(512, rng);
  std::vector<std::uint8_t> w(q::rowBytes(GgmlType::Q4_0, 512), 0x88);
  for (std::size_t b = 0; b < w.size() / 18; ++b) putU16(w, 18 * b, 0x3C00);
  EXPECT_EQ(q::dotQ4_0Q8(w.data(), 0, 512, a.codes.data(), a.scales.data(), a.sums.data()), 0.0f);
}

namespace {

float modelDot(const float* a, const float* b, std::size_t n) {
  float lane[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int l = 0; l < 4; ++l) lane[l] = std::fma(a[i + l], b[i + l], lane[l]);
  float s = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (; i < n; ++i) {
    float p = a[i] * b[i];
    s += p;
  }
  return s;
}

float modelDotOff(const float* x, const float* w, std::size_t n) {
  float g[4][4] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int j = 0; j < 4; ++j)
      for (int l = 0; l < 4; ++l) g[j][l] = std::fma(x[i + 4 * j + l], w[i + 4 * j + l], g[j][l]);
  float c[4];
  for (int l = 0; l < 4; ++l) c[l] = ((g[0][l] + g[1][l]) + g[2][l]) + g[3][l];
  for (; i + 4 <= n; i += 4)
    for (int l = 0; l < 4; ++l) c[l] = std::fma(x[i + l], w[i + l], c[l]);
  float s = (c[0] + c[1]) + (c[2] + c[3]);
  for (; i < n; ++i) {
    float p = x[i] * w[i];
    s += p;
  }
  return s;
}

}  // namespace

class QuantF32Dots : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { q::testing::forcePortableDots(GetParam()); }
  void TearDown() override { q::testing::forcePortableDots(false); }
};
INSTANTIATE_TEST_SUITE_P(PortableAndVector, QuantF32Dots, ::testing::Bool());

TEST_P(QuantF32Dots, FollowTheirStatedOrder) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (std::size_t n : {0u, 1u, 3u, 4u, 7u, 15u, 16u, 17u, 19u, 20u, 33u, 63u, 64u, 100u, 1027u}) {
    std::vector<float> a(n), w(n + 9);
    for (float& v : a) v = u(rng);
    for (float& v : w) v = u(rng);
    SCOPED_TRACE(n);
    EXPECT_EQ(bitsOf(q::dot(a.data(), w.data(), n)), bitsOf(modelDot(a.data(), w.data(), n)));
    EXPECT_EQ(bitsOf(q::dotOff(a.data(), w.data(), 9, n)), bitsOf(modelDotOff(a.data(), w.data() + 9, n)));
    double ref = 0;
    for (std::size_t i = 0; i < n; ++i) ref += double(a[i]) * double(w[9 + i]);
    EXPECT_NEAR(q::dotOff(a.data(), w.data(), 9, n), ref, 1e-4);
  }
  // A case where fusing matters: the fma keeps the low bits a rounded product loses.
  const float a4[4] = {1.0f + 0x1p-12f, 0, 0, 0};
  const float b4[4] = {1.0f - 0x1p-12f, 0, 0, 0};
  EXPECT_EQ(q::dot(a4, b4, 4), std::fma(a4[0], b4[0], 0.0f));
  EXPECT_EQ(q::dot(a4, b4, 1), a4[0] * b4[0]);
}

// The Q4_0 dot (vectorised integer block sums on AVX2) against its scalar model on both
// forms: row lengths of several scale groups, rows at an offset, codes at both ends of
// their range, awkward block scales.
TEST_P(QuantF32Dots, Q4_0DotFollowsItsScalarModel) {
  std::mt19937 rng(17);
  for (std::size_t n : {256u, 512u, 2560u}) {
    Act a = makeAct(n, rng);
    a.codes[0] = -127;
    a.codes[n - 1] = 127;
    auto w = randomBlocks(q::rowBytes(GgmlType::Q4_0, n), rng, 18, {0});
    // Block scales the widening must carry exactly: subnormal, largest, zero, negative.
    putU16(w, 18 * 1, 0x0001);
    putU16(w, 18 * 2, 0x7BFF);
    putU16(w, 18 * 3, 0x8000);
    putU16(w, 18 * 4, 0xC123);
    std::vector<std::uint8_t> shifted(5, 0xEE);
    shifted.insert(shifted.end(), w.begin(), w.end());
    SCOPED_TRACE(n);
    EXPECT_EQ(bitsOf(q::dotQ4_0Q8(shifted.data(), 5, n, a.codes.data(), a.scales.data(), a.sums.data())),
              bitsOf(modelQ4_0(w, n, a)));
  }
}

// The Q4_K and Q6_K dots (vectorised integer sums on AVX2) against their scalar models
// on both forms: several blocks, rows at an offset, codes at both ends of their range
// against the largest values (the sums a 16-bit pair must hold), awkward half scales.
TEST_P(QuantF32Dots, KQuantDotsFollowTheirScalarModels) {
  std::mt19937 rng(23);
  for (std::size_t n : {256u, 512u, 2560u}) {
    Act a = makeAct(n, rng);
    for (std::size_t i = 0; i < 64; ++i) a.codes[i] = i % 2 ? 127 : -127;
    for (std::size_t i = n - 32; i < n; ++i) a.codes[i] = 127;
    auto w4 = randomBlocks(q::rowBytes(GgmlType::Q4_K, n), rng, 144, {0, 2});
    auto w6 = randomBlocks(q::rowBytes(GgmlType::Q6_K, n), rng, 210, {208});
    // First block: every value at its largest (4 bits 15; 6 bits 63).
    std::fill(w4.begin() + 16, w4.begin() + 144, 0xFF);
    std::fill(w6.begin(), w6.begin() + 192, 0xFF);
    // Half scales the widening must carry exactly: subnormal, largest, negative zero, negative.
    if (n >= 512) {
      putU16(w4, 144 * 1, 0x0001);
      putU16(w4, 144 * 1 + 2, 0x7BFF);
      putU16(w6, 210 * 1 + 208, 0x8000);
    }
    if (n >= 2560) {
      putU16(w4, 144 * 2, 0xC123);
      putU16(w6, 210 * 2 + 208, 0x0001);
      putU16(w6, 210 * 3 + 208, 0xFBFF);
    }
    if (n == 256) {
      // One Q6_K block's sixteen products three near 2^23 and then thirteen of 31: past
      // 2^24 each addition rounds, so their order shows in the bits.
      for (int k = 0; k < 16; ++k) w6[192 + k] = k < 3 ? 127 : 1;
      for (std::size_t e = 0; e < 256; ++e) a.codes[e] = e < 48 ? 127 : (e % 16 == 0 ? 1 : 0);
    }
    std::vector<std::uint8_t> s4(3, 0xEE), s6(5, 0xEE);
    s4.insert(s4.end(), w4.begin(), w4.end());
    s6.insert(s6.end(), w6.begin(), w6.end());
    SCOPED_TRACE(n);
    EXPECT_EQ(bitsOf(q::dotQ4kQ8(s4.data(), 3, n, a.codes.data(), a.scales.data(), a.sums.data())),
              bitsOf(modelQ4k(w4, n, a)));
    EXPECT_EQ(bitsOf(q::dotQ6kQ8(s6.data(), 5, n, a.codes.data(), a.scales.data())), bitsOf(modelQ6k(w6, n, a)));
  }
}

// One Q4_K or Q6_K row against several activations (the weight blocks unpacked once)
// against the one-activation dots, on both forms: widths of one and several blocks;
// 1, 4, 9 and 70 activations at their own strides (eight at a time, the rest one by
// one, in runs of 64); the row at an odd offset; values and codes at both ends of their
// range; and half scales a row at a time: zero, negative zero, subnormal, largest,
// negative, infinity, NaN.
TEST_P(QuantF32Dots, KQuantRowsAtOnceGiveTheOneRowBits) {
  const std::uint16_t halves[] = {0x0000, 0x8000, 0x0001, 0x7BFF, 0xC123, 0x7C00, 0x7E00};
  std::mt19937 rng(29);
  for (std::size_t n : {256u, 1024u, 2560u}) {
    for (std::size_t rows : {1u, 4u, 9u, 70u}) {
      const std::size_t cs = n + 64, ss = n / 256 + 2, us = n / 32 + 3, os = 3;
      std::vector<std::int8_t> codes(rows * cs);
      std::vector<float> scales(rows * ss);
      std::vector<std::int32_t> sums(rows * us);
      for (std::size_t t = 0; t < rows; ++t) {
        Act a = makeAct(n, rng);
        if (t % 3 == 1) std::fill(a.codes.begin(), a.codes.begin() + 64, std::int8_t{-127});
        if (t % 3 == 2) std::fill(a.codes.end() - 32, a.codes.end(), std::int8_t{127});
        for (std::size_t b = 0; b < n / 32; ++b) {
          std::int32_t sum = 0;
          for (std::size_t i = 0; i < 32; ++i) sum += a.codes[32 * b + i];
          a.sums[b] = sum;
        }
        std::copy(a.codes.begin(), a.codes.end(), codes.begin() + t * cs);
        std::copy(a.scales.begin(), a.scales.end(), scales.begin() + t * ss);
        std::copy(a.sums.begin(), a.sums.end(), sums.begin() + t * us);
      }
      for (std::size_t h = 0; h <= std::size(halves); ++h) {
        SCOPED_TRACE("n=" + std::to_string(n) + " rows=" + std::to_string(rows) + " half " + std::to_string(h));
        auto w4 = randomBlocks(q::rowBytes(GgmlType::Q4_K, n), rng, 144, {0, 2});
        auto w6 = randomBlocks(q::rowBytes(GgmlType::Q6_K, n), rng, 210, {208});
        std::fill(w4.begin() + 16, w4.begin() + 48, 0xFF);
        std::fill(w6.begin(), w6.begin() + 32, 0xFF);
        std::fill(w6.begin() + 128, w6.begin() + 144, 0xFF);
        if (h < std::size(halves)) {  // the last pass keeps every scale finite
          const std::size_t blk = h % (n / 256);
          putU16(w4, 144 * blk + 2 * (h % 2), halves[h]);
          putU16(w6, 210 * blk + 208, halves[h]);
        }
        std::vector<std::uint8_t> s4(5, 0xEE), s6(3, 0xEE);
        s4.insert(s4.end(), w4.begin(), w4.end());
        s6.insert(s6.end(), w6.begin(), w6.end());
        std::vector<float> o4(rows * os + 1, -7.0f), o6(rows * os + 1, -7.0f);
        q::dotQ4kQ8Rows(s4.data(), 5, n, rows, codes.data(), cs, scales.data(), ss, sums.data(), us, o4.data(), os);
        q::dotQ6kQ8Rows(s6.data(), 3, n, rows, codes.data(), cs, scales.data(), ss, o6.data(), os);
        for (std::size_t t = 0; t < rows; ++t) {
          const std::int8_t* c = codes.data() + t * cs;
          const float* sc = scales.data() + t * ss;
          EXPECT_EQ(bitsOf(o4[t * os]), bitsOf(q::dotQ4kQ8(s4.data(), 5, n, c, sc, sums.data() + t * us))) << t;
          EXPECT_EQ(bitsOf(o6[t * os]), bitsOf(q::dotQ6kQ8(s6.data(), 3, n, c, sc))) << t;
        }
        EXPECT_EQ(o4[rows * os], -7.0f);
        EXPECT_EQ(o6[rows * os], -7.0f);
      }
    }
  }
}

TEST_P(QuantF32Dots, RowsAtOnceGiveTheDotsBits) {
  // Several rows per pass (eight on AVX2), each with the one-row dot's lanes and order.
  std::mt19937 rng(6);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (std::size_t n : {0u, 3u, 4u, 17u, 64u, 66u, 256u}) {
    for (std::size_t rows : {0u, 1u, 7u, 8u, 9u, 17u}) {
      const std::size_t stride = n + 5;
      std::vector<float> a(n), b(rows * stride + 1), out(rows + 1, -7.0f);
      for (float& v : a) v = u(rng);
      for (float& v : b) v = u(rng);
      q::dotRows(a.data(), b.data(), stride, n, rows, out.data());
      for (std::size_t r = 0; r < rows; ++r)
        ASSERT_EQ(bitsOf(out[r]), bitsOf(modelDot(a.data(), b.data() + r * stride, n))) << n << " " << r;
      EXPECT_EQ(out[rows], -7.0f);
    }
  }
}

TEST_P(QuantF32Dots, OffsetDotRowsGiveTheDotsBits) {
  // Several rows of x against one row of w (four per pass on AVX2), each with dotOff's bits.
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (std::size_t n : {0u, 3u, 16u, 17u, 36u, 100u, 1027u}) {
    for (std::size_t rows : {0u, 1u, 3u, 4u, 5u, 8u, 9u}) {
      const std::size_t stride = n + 3, out_stride = 2;
      std::vector<float> x(rows * stride + 1), w(n), out(rows * out_stride + 1, -7.0f);
      for (float& v : x) v = u(rng);
      for (float& v : w) v = u(rng);
      q::dotOffRows(x.data(), stride, rows, w.data(), n, out.data(), out_stride);
      for (std::size_t t = 0; t < rows; ++t)
        ASSERT_EQ(bitsOf(out[t * out_stride]), bitsOf(modelDotOff(x.data() + t * stride, w.data(), n))) << n << " " << t;
      EXPECT_EQ(out[rows * out_stride], -7.0f);
    }
  }
}

// F16 and Q8_0 rows read in place against dotOff on the same rows dequantised: on both
// forms, every width class of dotOff (groups of 16, of four, single products), rows at
// odd byte offsets, one weight matrix's rows several at a time and one row against
// several inputs. Rows carry awkward values in turn (a special block scale, or a
// special half): zero, negative zero, subnormal, largest, infinities, NaNs; the rows
// without one show any change in the order of the sums. Q8_0 codes include -128 and 127.
TEST_P(QuantF32Dots, StoredRowsGiveTheDequantisedRowsDotOffBits) {
  const std::uint16_t specials[] = {0x0000, 0x8000, 0x0001, 0x83FF, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7E00, 0x7C01};
  const std::size_t n_special = std::size(specials);
  struct Case {
    GgmlType t;
    std::size_t n, rows, offset;
  };
  const Case cases[] = {
      {GgmlType::Q8_0, 32, 5, 1},    {GgmlType::Q8_0, 64, 4, 0},    {GgmlType::Q8_0, 96, 9, 3},
      {GgmlType::Q8_0, 1024, 14, 7}, {GgmlType::Q8_0, 2048, 3, 2},  {GgmlType::F16, 1, 3, 1},
      {GgmlType::F16, 3, 5, 0},      {GgmlType::F16, 4, 4, 3},      {GgmlType::F16, 15, 2, 1},
      {GgmlType::F16, 16, 5, 0},     {GgmlType::F16, 17, 9, 1},     {GgmlType::F16, 20, 4, 5},
      {GgmlType::F16, 36, 13, 3},    {GgmlType::F16, 1027, 14, 1},  {GgmlType::F16, 0, 4, 0},
  };
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(gguf::GgmlType_name(c.t)) + " n=" + std::to_string(c.n) + " rows=" +
                 std::to_string(c.rows));
    const bool q8 = c.t == GgmlType::Q8_0;
    const std::size_t rb = q::rowBytes(c.t, c.n);
    std::vector<std::uint8_t> w(c.offset + c.rows * rb);
    for (auto& b : w) b = static_cast<std::uint8_t>(rng());
    for (std::size_t r = 0; r < c.rows; ++r) {
      std::uint8_t* row = w.data() + c.offset + r * rb;
      for (std::size_t i = 0; i < (q8 ? c.n / 32 : c.n); ++i) {
        if (q8) {
          putU16(w, c.offset + r * rb + 34 * i, q::f32ToF16(u(rng) * 0.01f));
          row[34 * i + 2 + (r % 32)] = 0x80;
          row[34 * i + 2 + ((r + 7) % 32)] = 0x7F;
        } else {
          putU16(w, c.offset + r * rb + 2 * i, q::f32ToF16(u(rng)));
        }
      }
      // Rows 0 .. n_special - 1 take one special value each, at a place that moves.
      const std::size_t places = q8 ? c.n / 32 : c.n;
      if (r < n_special && places > 0)
        putU16(w, c.offset + r * rb + (q8 ? 34 : 2) * ((3 * r) % places), specials[r]);
    }
    std::vector<float> x(4 * (c.n + 1));
    for (float& v : x) v = u(rng);
    std::vector<std::vector<float>> deqs(c.rows, std::vector<float>(c.n));
    for (std::size_t r = 0; r < c.rows; ++r) q::dequantRow(w.data(), c.t, c.offset + r * rb, c.n, deqs[r].data());
    // What the f32 copy gives: dotOff on this form, and (finite sums) the stated order.
    auto want = [&](const float* xr, std::size_t r) {
      const float d = q::dotOff(xr, deqs[r].data(), 0, c.n);
      if (!std::isnan(d)) {
        EXPECT_EQ(bitsOf(d), bitsOf(modelDotOff(xr, deqs[r].data(), c.n))) << "row " << r;
      }
      return d;
    };

    std::vector<float> out(c.rows + 1, -7.0f);
    q::dotOffStored(x.data(), w.data() + c.offset, c.t, c.n, c.rows, out.data());
    for (std::size_t r = 0; r < c.rows; ++r) EXPECT_EQ(bitsOf(out[r]), bitsOf(want(x.data(), r))) << "row " << r;
    EXPECT_EQ(out[c.rows], -7.0f);

    // Each weight row against one to four inputs (row 5 against nine), c.n + 1 values
    // apart, outputs two apart.
    for (std::size_t r = 0; r < c.rows; ++r) {
      const std::size_t x_rows = 1 + r % 4 + (r == 5 ? 7 : 0);
      std::vector<float> xs(x_rows * (c.n + 1));
      for (float& v : xs) v = u(rng);
      std::vector<float> outs(2 * x_rows + 1, -7.0f);
      q::dotOffRowsStored(xs.data(), c.n + 1, x_rows, w.data() + c.offset + r * rb, c.t, c.n, outs.data(), 2);
      for (std::size_t k = 0; k < x_rows; ++k)
        EXPECT_EQ(bitsOf(outs[2 * k]), bitsOf(want(xs.data() + k * (c.n + 1), r))) << "row " << r << " input " << k;
      EXPECT_EQ(outs[2 * x_rows], -7.0f);
    }
  }
  EXPECT_TRUE(q::dotOffStoredType(GgmlType::F16) && q::dotOffStoredType(GgmlType::Q8_0));
  EXPECT_FALSE(q::dotOffStoredType(GgmlType::F32) || q::dotOffStoredType(GgmlType::Q4_K));
}

TEST_P(QuantF32Dots, Bf16DotWidensByShifting) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (std::size_t n : {0u, 5u, 8u, 13u, 64u, 257u}) {
    std::vector<std::uint16_t> w(n);
    std::vector<float> x(n);
    double ref = 0;
    for (std::size_t i = 0; i < n; ++i) {
      w[i] = static_cast<std::uint16_t>(bitsOf(u(rng)) >> 16);
      x[i] = u(rng);
      ref += double(q::bf16ToF32(w[i])) * double(x[i]);
    }
    EXPECT_NEAR(q::dotBf16(w.data(), x.data(), n), ref, 1e-4) << n;
  }
  const std::uint16_t w[3] = {0x3FC0, 0xC080, 0x4000};  // 1.5, -4, 2
  const float x[3] = {2.0f, 0.25f, -1.0f};
  EXPECT_EQ(q::dotBf16(w, x, 3), 3.0f - 1.0f - 2.0f);

  // Both forms give the same bits: eight fused lanes, then the pairwise sum.
  for (std::size_t n : {8u, 16u, 21u, 300u}) {
    std::vector<std::uint16_t> wb(n);
    std::vector<float> xb(n);
    for (std::size_t i = 0; i < n; ++i) {
      wb[i] = static_cast<std::uint16_t>(bitsOf(u(rng)) >> 16);
      xb[i] = u(rng);
    }
    float lane[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
      for (int l = 0; l < 8; ++l) lane[l] = std::fma(q::bf16ToF32(wb[i + l]), xb[i + l], lane[l]);
    float s = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    for (; i < n; ++i) {
      float p = q::bf16ToF32(wb[i]) * xb[i];
      s += p;
    }
    EXPECT_EQ(bitsOf(q::dotBf16(wb.data(), xb.data(), n)), bitsOf(s)) << n;
  }

  // Many rows at once: each row's bits, for row counts around the groups of eight and
  // rows further apart than their length; nothing written past the last row.
  for (std::size_t n : {3u, 8u, 21u, 256u})
    for (std::size_t rows : {1u, 7u, 8u, 9u, 17u}) {
      const std::size_t stride = n + 5;
      std::vector<std::uint16_t> wr(rows * stride);
      std::vector<float> xr(n);
      for (auto& v : wr) v = static_cast<std::uint16_t>(bitsOf(u(rng)) >> 16);
      for (float& v : xr) v = u(rng);
      std::vector<float> got(rows + 1, -7.0f);
      q::dotBf16Rows(wr.data(), stride, rows, xr.data(), n, got.data());
      for (std::size_t r = 0; r < rows; ++r)
        EXPECT_EQ(bitsOf(got[r]), bitsOf(q::dotBf16(wr.data() + r * stride, xr.data(), n)))
            << "n " << n << " rows " << rows << " row " << r;
      EXPECT_EQ(got[rows], -7.0f);
    }
}
