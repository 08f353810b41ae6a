// kernels: the weight quantiser, packs and their switches, the main-program wrappers.
#include "kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <random>
#include <string>
#include <vector>

#include "engine/quant.h"
#include "i8mm.h"
#include "i8mm_internal.h"
#include "support/kernels_ref.h"

namespace {

TEST(RoundTiesEven, HalvesGoToTheEvenNeighbour) {
  const float cases[][2] = {{0.5f, 0.0f},  {1.5f, 2.0f},  {2.5f, 2.0f},   {3.5f, 4.0f},   {-0.5f, -0.0f},
                            {-1.5f, -2.0f}, {-2.5f, -2.0f}, {2.4999998f, 2.0f}, {2.5000002f, 3.0f}, {-126.5f, -126.0f},
                            {127.0f, 127.0f}, {0.0f, 0.0f}, {-0.49f, -0.0f}, {8388609.0f, 8388609.0f}};
  for (const auto& c : cases) EXPECT_EQ(kernels::round_ties_even(c[0]), c[1]) << c[0];
}

// The quantiser on the portable tier (four lanes) and tier 2 (sixteen lanes).
class QuantRowQ8 : public ::testing::TestWithParam<int> {};

TEST_P(QuantRowQ8, BlockRules) {
  kref::ScopedTier tier(GetParam());
  std::vector<float> x(512, 0.0f);
  // Block 1: largest magnitude 127 -> scale 1, codes are the rounded values.
  x[256] = -127.0f;
  x[257] = 0.5f;
  x[258] = 1.5f;
  x[259] = -2.5f;
  x[260] = 126.5f;
  std::vector<int8_t> q(512, 99);
  std::vector<float> s(2, -1.0f);
  kernels::quant_row_q8(x.data(), 512, q.data(), s.data());
  EXPECT_EQ(s[0], 0.0f) << "an all-zero block has scale 0";
  for (int i = 0; i < 256; ++i) ASSERT_EQ(q[i], 0);
  EXPECT_EQ(s[1], 1.0f);
  EXPECT_EQ(q[256], -127);
  EXPECT_EQ(q[257], 0);
  EXPECT_EQ(q[258], 2);
  EXPECT_EQ(q[259], -2);
  EXPECT_EQ(q[260], 126);

  // The most negative value maps to -127, never -128.
  std::mt19937 rng(1);
  auto y = kref::randomFloats(rng, 256, -3.0f, 2.0f);
  y[17] = -3.5f;
  kernels::quant_row_q8(y.data(), 256, q.data(), s.data());
  EXPECT_EQ(q[17], -127);
  EXPECT_FLOAT_EQ(s[0], 3.5f / 127.0f);
  for (int i = 0; i < 256; ++i) ASSERT_GE(q[i], -127);
}

// The quantiser equals the per-value rule (largest magnitude ignoring NaN, codes by
// round_ties_even then clamp, NaN to 0) on random blocks salted with the awkward
// values: exact halves after scaling, NaN, infinities, signed zeros, subnormals.
TEST_P(QuantRowQ8, EqualsThePerValueRule) {
  kref::ScopedTier tier(GetParam());
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  std::uniform_int_distribution<int> pick(0, 255), kind(0, 9);
  const float specials[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e-40f, -1e-42f, 3.0e38f, 0.5f};
  for (int rep = 0; rep < 400; ++rep) {
    std::vector<float> x(512);
    for (auto& v : x) v = u(rng);
    if (rep % 3 == 0) {  // a block whose largest value is 127: scaled values are the values
      x[pick(rng)] = 127.0f;
      for (int i = 0; i < 20; ++i) x[pick(rng)] = std::floor(u(rng) * 30.0f) + 0.5f;
    }
    if (rep % 2 == 1)
      for (int i = 0; i < 3; ++i) x[256 * (rep % 4 / 2) + pick(rng)] = specials[kind(rng)];
    if (rep % 7 == 0)
      for (int i = 0; i < 256; ++i) x[i] = 1e-41f * float(i % 5);  // subnormal block
    std::vector<int8_t> q(512);
    std::vector<float> s(2);
    kernels::quant_row_q8(x.data(), 512, q.data(), s.data());
    for (int b = 0; b < 2; ++b) {
      float amax = 0.0f;
      for (int i = 0; i < 256; ++i)
        if (std::fabs(x[256 * b + i]) > amax) amax = std::fabs(x[256 * b + i]);
      const float scale = amax / 127.0f;
      const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
      ASSERT_EQ(std::memcmp(&s[b], &scale, 4), 0) << rep;
      for (int i = 0; i < 256; ++i) {
        float c = kernels::round_ties_even(inv * x[256 * b + i]);
        c = c != c ? 0.0f : std::fmin(std::fmax(c, -127.0f), 127.0f);
        ASSERT_EQ(q[256 * b + i], static_cast<int8_t>(c)) << rep << " " << b << " " << i << " " << x[256 * b + i];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, QuantRowQ8, ::testing::Values(0, 2));

// Q4_0 rows: a random block, or one of the awkward ones (all zero, a subnormal or an
// infinite or NaN scale, the largest scale).
// Random Q4_0 rows; odd_scales: some block scales are zero, subnormal, inf, NaN or the
// largest (else every scale is a normal number and the pack is plain).
std::vector<uint8_t> q40Rows(std::mt19937& rng, std::size_t n, std::size_t k, bool odd_scales = true) {
  std::uniform_int_distribution<int> byte(0, 255), kind(0, 11);
  const uint16_t scales[] = {0x2E66, 0x0001, 0x7C00, 0x7E00, 0x7BFF, 0x0000, 0xAE66};
  std::vector<uint8_t> rows(n * k / 32 * 18);
  for (std::size_t b = 0; b < rows.size() / 18; ++b) {
    uint8_t* blk = rows.data() + 18 * b;
    const int c = kind(rng);
    uint16_t h = odd_scales && c < 7 && b % 9 == 4 ? scales[c] : static_cast<uint16_t>(0x2000 + byte(rng) * 16);
    std::memcpy(blk, &h, 2);
    for (int i = 0; i < 16; ++i) blk[2 + i] = static_cast<uint8_t>(byte(rng));
  }
  return rows;
}

// A pack that derives its codes from Q4_0 rows holds the scales and sums of the pack of
// the dequantised rows, derives the same codes, and its products give the same bits,
// on every tier.
TEST(PackQ40, DerivedCodesEqualTheStoredPack) {
  for (int tier : kref::distinctTiers({2, 1, 0})) {
    kref::ScopedTier scoped(tier);
    std::mt19937 rng(31 + tier);
    const std::size_t n = 37, k = 768;
    const auto rows = q40Rows(rng, n, k);
    std::vector<float> w(n * k);
    engine::quant::dequantRow(rows.data(), gguf::GgmlType::Q4_0, 0, n * k, w.data());
    auto stored = kernels::PackedWeight::pack(w, n, k);
    auto derived = kernels::PackedWeight::packQ40(rows.data(), n, k);
    ASSERT_TRUE(stored && derived);
    EXPECT_TRUE(derived->q.empty());
    EXPECT_EQ(std::memcmp(derived->s.data(), stored->s.data(), stored->s.size() * 4), 0);
    EXPECT_EQ(derived->wsum, stored->wsum);
    std::vector<int8_t> codes(n * k);
    derived->codes(0, n, codes.data());
    ASSERT_EQ(std::memcmp(codes.data(), stored->q.data(), n * k), 0);
    EXPECT_EQ(std::memcmp(derived->allCodes(1), stored->q.data(), n * k), 0);

    const auto x = kref::randomFloats(rng, 4 * k, -2.0f, 2.0f);
    std::vector<int8_t> act(k);
    std::vector<float> as(k / 256);
    kernels::quant_row_q8(x.data(), k, act.data(), as.data());
    std::vector<float> a(n + 2, 5.0f), b(n + 2, 5.0f);
    stored->gemv_rows(act.data(), as.data(), a.data(), 3, n);
    derived->gemv_rows(act.data(), as.data(), b.data(), 3, n);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0) << "tier " << tier;
    derived->wsum.clear();  // block sums formed on the way
    derived->gemv_rows(act.data(), as.data(), b.data(), 0, n);
    stored->gemv_rows(act.data(), as.data(), a.data(), 0, n);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0) << "tier " << tier;
    if (tier == 0) continue;  // the GEMM runs on tiers 1 and 2
    std::vector<float> ga(4 * n), gb(4 * n);
    kernels::gemm_f32(*stored, x.data(), 4, ga.data());
    kernels::gemm_f32(*derived, x.data(), 4, gb.data());
    EXPECT_EQ(std::memcmp(ga.data(), gb.data(), ga.size() * 4), 0) << "tier " << tier;
  }
}

// The multi-row product (the batched decode step's) against the single-row product
// row by row, bit for bit: packs with stored codes (with and without block sums) and
// packs deriving them from Q4_0 rows (odd scales, plain scales, no block sums) and Q4_K
// rows; row lengths of 3 blocks (a partial group
// of four), 5 (a whole group and a partial one) and 4 (whole rows in every group of
// sixteen blocks); 1 to 12 activation rows (each
// register layout, partial groups of four, more than one call's eight); ranges from an
// odd first row (whole passes of eight weight rows and a partial one), of fewer than
// four rows, and whole.
// Outputs outside the range stay as they were.
TEST(PackMulti, EveryRowCountGivesTheSingleRowBits) {
  struct Form {
    const char* name;
    int kind;  // 0 stored, 1 stored without block sums, 2 Q4_0 derived, 3 Q4_K derived,
               // 4 Q4_0 derived with plain scales, 5 Q4_0 derived without block sums
  };
  const Form forms[] = {{"stored", 0},       {"stored, no sums", 1}, {"Q4_0 derived", 2},
                        {"Q4_K derived", 3}, {"Q4_0 plain", 4},      {"Q4_0 derived, no sums", 5}};
  const std::size_t ms[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12};
  for (int tier : kref::distinctTiers({2, 1})) {
    kref::ScopedTier scoped(tier);
    for (std::size_t k : {768u, 1280u, 1024u}) {
      for (const Form& f : forms) {
        SCOPED_TRACE(testing::Message() << f.name << " tier " << tier << " k " << k);
        std::mt19937 rng(7 + static_cast<unsigned>(k) + 3 * static_cast<unsigned>(f.kind));
        const std::size_t n = 37;
        std::vector<uint8_t> rows;
        std::optional<kernels::PackedWeight> p;
        if (f.kind == 2 || f.kind == 4 || f.kind == 5) {
          rows = q40Rows(rng, n, k, f.kind != 4);
          auto r = kernels::PackedWeight::packQ40(rows.data(), n, k);
          ASSERT_TRUE(r);
          p = std::move(*r);
          ASSERT_EQ(p->q40_plain, f.kind == 4);
          if (f.kind == 5) p->wsum.clear();
        } else if (f.kind == 3) {
          std::uniform_int_distribution<int> byte(0, 255);
          rows.resize(n * k / 256 * 144);
          for (auto& v : rows) v = static_cast<uint8_t>(byte(rng));
          for (std::size_t b = 0; b < rows.size() / 144; ++b)
            for (std::size_t off : {0u, 2u}) {
              const auto h = static_cast<uint16_t>(0x1800 + byte(rng) * 16);
              std::memcpy(rows.data() + 144 * b + off, &h, 2);
            }
          auto r = kernels::PackedWeight::packQk(gguf::GgmlType::Q4_K, rows.data(), n, k);
          ASSERT_TRUE(r);
          p = std::move(*r);
        } else {
          const auto w = kref::randomFloats(rng, n * k, -1.0f, 1.0f);
          auto r = kernels::PackedWeight::pack(w, n, k);
          ASSERT_TRUE(r);
          p = std::move(*r);
          if (f.kind == 1) p->wsum.clear();
        }
        const std::size_t m_max = 12;
        const auto x = kref::randomFloats(rng, m_max * k, -2.0f, 2.0f);
        std::vector<int8_t> act(m_max * k);
        std::vector<float> as(m_max * (k / 256));
        for (std::size_t t = 0; t < m_max; ++t)
          kernels::quant_row_q8(x.data() + t * k, k, act.data() + t * k, as.data() + t * (k / 256));
        // The single-row results of each range, for every activation row once; each row
        // count compares its first rows with them.
        for (auto [r0, r1] : {std::pair<std::size_t, std::size_t>{3, n}, {5, 7}, {0, n}}) {
          std::vector<float> want(m_max * n, 5.0f);
          for (std::size_t t = 0; t < m_max; ++t)
            p->gemv_rows(act.data() + t * k, as.data() + t * (k / 256), want.data() + t * n, r0, r1);
          for (std::size_t m : ms) {
            SCOPED_TRACE(testing::Message() << "rows " << m << " range " << r0 << ".." << r1);
            std::vector<float> got(m * n, 5.0f);
            std::vector<float*> outs(m);
            for (std::size_t t = 0; t < m; ++t) outs[t] = got.data() + t * n;
            p->gemv_rows_multi(act.data(), as.data(), m, outs.data(), r0, r1);
            ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0);
          }
        }
      }
    }
  }
}

// Every form of the derived-code kernels (the dispatcher on each tier, and both tier-2
// forms called directly where the CPU has them) against the stored pack, bit for bit:
// codes of a row range, and the GEMV with and without block sums over ranges that start
// and end inside the kernels' groups of sixteen blocks. Some whole pack blocks get all
// their Q4_0 scales zero, inf, NaN, subnormal or the largest, so the pack scale itself
// is 0, inf or NaN.
TEST(PackQ40, EveryKernelFormEqualsTheStoredPack) {
  using Gemv = void (*)(const int8_t*, const float*, const uint8_t*, const float*, const int32_t*, float*, int, int,
                        int, int);
  using Codes = void (*)(const uint8_t*, const float*, int, int, int, int8_t*);
  struct Form {
    const char* name;
    int tier;  // dispatch on this tier, or -1: call directly
    Gemv gemv;
    Codes codes;
  };
  std::vector<Form> forms = {{"tier0", 0, orv_q40_gemv, orv_q40_codes}, {"tier1", 1, orv_q40_gemv, orv_q40_codes}};
  if (orvandel_native_tier() >= 2) {
    forms.push_back({"tier2", 2, orv_q40_gemv, orv_q40_codes});
    forms.push_back({"avx512", -1, orv_avx512_q40_gemv, orv_avx512_q40_codes});
    if (orv_q40_vbmi()) forms.push_back({"avx512vbmi", -1, orv_avx512vbmi_q40_gemv, orv_avx512vbmi_q40_codes});
  }
  // The AVX2 codes called directly (the tier-1 dispatcher's GEMV beside them).
  if (orvandel_native_tier() >= 1)
    forms.push_back({"avx2", 1, orv_q40_gemv, [](const uint8_t* src, const float* s, int K, int r0, int r1, int8_t* dst) {
                       orv_avx2_q40_codes(src, s, K, r0, r1, dst, 0);
                     }});
  struct Shape {
    std::size_t n, k;
    int n0, n1;
  };
  // Rows of 1, 2, 4 and 8 blocks fill the kernels' groups of sixteen with whole rows.
  const Shape shapes[] = {{1, 256, 0, 1},    {5, 256, 1, 4},     {37, 768, 3, 37}, {19, 2304, 0, 19},
                          {40, 1024, 7, 33}, {23, 3584, 2, 21}, {13, 512, 3, 12}, {11, 2048, 1, 10}};
  const uint16_t odd[] = {0x0000, 0x7C00, 0x7E00, 0x0001, 0x7BFF, 0xFC00};
  // Plain rows (finite scales only, some zero, tiny or the largest) also go through the
  // GEMV forms that skip the per-block check.
  const uint16_t finite[] = {0x0000, 0x0001, 0x7BFF, 0x8400, 0x3C00};
  for (const Shape& sh : shapes)
  for (bool plainRows : {false, true}) {
    std::mt19937 rng(static_cast<unsigned>(sh.n * 131 + sh.k));
    auto rows = q40Rows(rng, sh.n, sh.k);
    const std::size_t units = sh.n * sh.k / 256;
    if (plainRows) {
      for (std::size_t b = 0; b < units * 8; ++b) {
        const uint16_t h = b % 11 == 3 ? finite[(b / 11) % 5] : static_cast<uint16_t>(0x2000 + (b * 37 % 256) * 16);
        std::memcpy(rows.data() + b * 18, &h, 2);
      }
      for (std::size_t u = 1; u < units; u += 7)
        for (int j = 0; j < 8; ++j) std::memcpy(rows.data() + (8 * u + j) * 18, &finite[(u / 7) % 3], 2);
    } else {
      for (std::size_t u = 2; u < units; u += 5)
        for (int j = 0; j < 8; ++j) std::memcpy(rows.data() + (8 * u + j) * 18, &odd[(u / 5) % 6], 2);
    }
    std::vector<float> w(sh.n * sh.k);
    engine::quant::dequantRow(rows.data(), gguf::GgmlType::Q4_0, 0, w.size(), w.data());
    auto stored = kernels::PackedWeight::pack(w, sh.n, sh.k);
    ASSERT_TRUE(stored);
    ASSERT_FALSE(stored->wsum.empty());
    const auto x = kref::randomFloats(rng, sh.k, -2.0f, 2.0f);
    std::vector<int8_t> act(sh.k);
    std::vector<float> as(sh.k / 256);
    kernels::quant_row_q8(x.data(), sh.k, act.data(), as.data());
    std::vector<float> want(sh.n, 7.0f);
    i8mm_gemv_rows_ws(act.data(), as.data(), stored->q.data(), stored->s.data(), stored->wsum.data(), want.data(),
                      int(sh.n), int(sh.k), sh.n0, sh.n1);
    const int K = int(sh.k);
    const int plain = orv_q40_plain(rows.data(), stored->s.data(), K, int(sh.n));
    if (plainRows || units >= 8) {
      EXPECT_EQ(plain, plainRows ? 1 : 0) << "n " << sh.n << " k " << sh.k;
    }
    for (const Form& f : forms) {
      std::optional<kref::ScopedTier> scoped;
      if (f.tier >= 0) scoped.emplace(f.tier);
      const std::string at = std::string(f.name) + " n " + std::to_string(sh.n) + " k " + std::to_string(sh.k);
      std::vector<int8_t> codes((sh.n1 - sh.n0) * sh.k, 99);
      f.codes(rows.data(), stored->s.data(), K, sh.n0, sh.n1, codes.data());
      EXPECT_EQ(std::memcmp(codes.data(), stored->q.data() + sh.n0 * sh.k, codes.size()), 0) << at;
      for (bool sums : {true, false})
        for (int pl : {0, plain}) {
          std::vector<float> got(sh.n, 7.0f);
          f.gemv(act.data(), as.data(), rows.data(), stored->s.data(), sums ? stored->wsum.data() : nullptr,
                 got.data(), K, sh.n0, sh.n1, pl);
          EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * 4), 0)
              << at << " sums " << sums << " plain " << pl << " rows " << plainRows;
        }
    }
  }
}

// The Q4_K and Q5_K GEMVs on byte permutes (each unit's codes made in registers, met by
// 1 .. 8 activation rows per pass) against the stored pack of the dequantised rows, bit
// for bit: 1 to 9 activation rows (2 .. 8 over eight weight rows' codes at a time where
// the range has eight rows and the rows are short enough, with tails of fewer), with and
// without block sums, the plain and the checked form, ranges that start and end inside
// its groups of sixteen units and its pairs; and the codes of those ranges. Awkward rows
// have blocks whose d or dmin is zero, subnormal, the largest, inf, NaN or negative (so
// pack scales of 0, inf and NaN, and tables that need the NaN and clamp steps) and
// all-zero blocks.
TEST(PackQk, ByteKernelsEqualTheStoredPack) {
  if (orv_q40_vbmi() == 0) GTEST_SKIP() << "no byte permutes on this CPU";
  struct Kind {
    gguf::GgmlType type;
    std::size_t bytes;
    decltype(&orv_avx512vbmi_q4k_gemv_multi) gemv;
  };
  const Kind kinds[] = {{gguf::GgmlType::Q4_K, 144, orv_avx512vbmi_q4k_gemv_multi},
                        {gguf::GgmlType::Q5_K, 176, orv_avx512vbmi_q5k_gemv_multi}};
  struct Shape {
    std::size_t n, k;
    int n0, n1;
  };
  const Shape shapes[] = {{1, 256, 0, 1},    {5, 256, 1, 4},     {37, 768, 3, 37},
                          {19, 2304, 0, 19}, {40, 4096, 7, 33}, {9, 4352, 2, 9},
                          {12, 8448, 1, 12}};  // eight rows of this length exceed the register-blocked form
  const uint16_t odd[] = {0x0000, 0x0001, 0x03FF, 0x7BFF, 0x7C00, 0xFC00, 0x7E00, 0xAE66, 0x8000};
  const int ms[] = {1, 2, 3, 4, 6, 8, 9};
  for (const Kind& kind : kinds)
  for (const Shape& sh : shapes)
    for (bool awkward : {true, false}) {
      std::mt19937 rng(static_cast<unsigned>(sh.n * 17 + sh.k + awkward));
      std::uniform_int_distribution<int> byte(0, 255);
      const std::size_t units = sh.n * sh.k / 256;
      std::vector<uint8_t> rows(units * kind.bytes);
      for (std::size_t u = 0; u < units; ++u) {
        uint8_t* blk = rows.data() + kind.bytes * u;
        if (awkward && u % 7 == 4) continue;  // all zero
        for (std::size_t i = 0; i < kind.bytes; ++i) blk[i] = static_cast<uint8_t>(byte(rng));
        for (std::size_t off : {0u, 2u}) {
          const bool oddScale = awkward && byte(rng) < 64;
          const auto h = oddScale ? odd[byte(rng) % 9] : static_cast<uint16_t>(0x1800 + byte(rng) * 16);
          std::memcpy(blk + off, &h, 2);
        }
      }
      std::vector<float> w(sh.n * sh.k);
      engine::quant::dequantRow(rows.data(), kind.type, 0, w.size(), w.data());
      auto stored = kernels::PackedWeight::pack(w, sh.n, sh.k);
      ASSERT_TRUE(stored);
      const int K = int(sh.k), M = 9;
      const int plain = orv_qk_plain(int(kind.type), rows.data(), stored->s.data(), K, int(sh.n));
      if (!awkward) {
        EXPECT_EQ(plain, 1);
      }
      const auto x = kref::randomFloats(rng, M * sh.k, -2.0f, 2.0f);
      std::vector<int8_t> act(M * sh.k);
      std::vector<float> as(M * (sh.k / 256));
      std::vector<float> want(M * sh.n, 7.0f);
      for (int t = 0; t < M; ++t) {
        kernels::quant_row_q8(x.data() + t * sh.k, sh.k, act.data() + t * sh.k, as.data() + t * (sh.k / 256));
        i8mm_gemv_rows_ws(act.data() + t * sh.k, as.data() + t * (sh.k / 256), stored->q.data(), stored->s.data(),
                          stored->wsum.data(), want.data() + t * sh.n, int(sh.n), K, sh.n0, sh.n1);
      }
      for (int m : ms)
        for (bool sums : {true, false})
          for (int pl : {0, plain}) {
            SCOPED_TRACE(testing::Message() << "type " << int(kind.type) << " n " << sh.n << " k " << sh.k
                                            << " awkward " << awkward << " rows " << m
                                            << " sums " << sums << " plain " << pl);
            std::vector<float> got(m * sh.n, 7.0f);
            std::vector<float*> outs(m);
            for (int t = 0; t < m; ++t) outs[t] = got.data() + t * sh.n;
            kind.gemv(act.data(), as.data(), m, rows.data(), stored->s.data(), sums ? stored->wsum.data() : nullptr,
                      outs.data(), K, sh.n0, sh.n1, pl);
            ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0);
          }
      // The codes of a row range in value order, as the stored pack holds them.
      for (int pl : {0, plain}) {
        std::vector<int8_t> codes((sh.n1 - sh.n0) * sh.k, 99);
        orv_avx512vbmi_qk_codes(int(kind.type), rows.data(), stored->s.data(), K, sh.n0, sh.n1, codes.data(), pl);
        EXPECT_EQ(std::memcmp(codes.data(), stored->q.data() + sh.n0 * sh.k, codes.size()), 0)
            << "type " << int(kind.type) << " n " << sh.n << " k " << sh.k << " plain " << pl;
      }
    }
}

// Products over many rows on packs with derived codes (made a tile of rows at a time
// inside the GEMM) equal those on the stored packs, for row counts on both sides of
// the few-row kernel, weights of more than one tile, the fused feed-forward with one,
// two or all three of its packs derived, with and without block sums.
TEST(PackQ40, GemmsOnDerivedCodesEqualTheStoredPacks) {
  const std::size_t dim = 512, ffn = 1280, nq = 1100;
  std::mt19937 rng(77);
  struct Weight {
    std::vector<uint8_t> rows;
    std::optional<kernels::PackedWeight> stored, derived;
  };
  auto make = [&](std::size_t n, std::size_t k) {
    Weight w;
    w.rows = q40Rows(rng, n, k);
    std::vector<float> f(n * k);
    engine::quant::dequantRow(w.rows.data(), gguf::GgmlType::Q4_0, 0, f.size(), f.data());
    auto s = kernels::PackedWeight::pack(f, n, k);
    auto d = kernels::PackedWeight::packQ40(w.rows.data(), n, k);
    EXPECT_TRUE(s && d);
    if (s && d) {
      w.stored = std::move(*s);
      w.derived = std::move(*d);
    }
    return w;
  };
  Weight q = make(nq, dim), g = make(ffn, dim), u = make(ffn, dim), d = make(dim, ffn);
  ASSERT_TRUE(q.derived && g.derived && u.derived && d.derived);
  for (int tier : kref::distinctTiers({2, 1})) {
    kref::ScopedTier scoped(tier);
    for (std::size_t m : {1u, 3u, 4u, 37u}) {
      const auto x = kref::randomFloats(rng, m * ffn, -2.0f, 2.0f);
      const std::string at = "tier " + std::to_string(tier) + " m " + std::to_string(m);
      std::vector<float> a(m * nq), b(m * nq, 9.0f);
      kernels::gemm_f32(*q.stored, x.data(), m, a.data());
      kernels::gemm_f32(*q.derived, x.data(), m, b.data());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0) << at;
      std::vector<int8_t> xq(m * dim);
      std::vector<float> xs(m * dim / 256);
      for (std::size_t r = 0; r < m; ++r) kernels::quant_row_q8(x.data() + r * dim, dim, xq.data() + r * dim, xs.data() + r * 2);
      kernels::gemm_i8(*q.stored, xq.data(), xs.data(), m, a.data());
      kernels::gemm_i8(*q.derived, xq.data(), xs.data(), m, b.data());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0) << at << " i8";
      std::vector<float> fa(m * dim), fb(m * dim, 9.0f);
      kernels::ffn_swiglu_f32(*g.stored, *u.stored, *d.stored, x.data(), m, fa.data());
      kernels::ffn_swiglu_f32(*g.derived, *u.derived, *d.derived, x.data(), m, fb.data());
      EXPECT_EQ(std::memcmp(fa.data(), fb.data(), fa.size() * 4), 0) << at << " ffn";
      const kernels::FfnSums sums{g.stored->wsum, u.stored->wsum, d.stored->wsum, {}, {}, {}};
      kernels::ffn_swiglu_f32(*g.stored, *u.derived, *d.stored, x.data(), m, fb.data(), &sums);
      EXPECT_EQ(std::memcmp(fa.data(), fb.data(), fa.size() * 4), 0) << at << " ffn, up derived";
      kernels::ffn_swiglu_f32(*g.derived, *u.stored, *d.derived, x.data(), m, fb.data(), &sums);
      EXPECT_EQ(std::memcmp(fa.data(), fb.data(), fa.size() * 4), 0) << at << " ffn, gate and down derived";
    }
  }
}

// The GEMM on derived codes takes a tile of weight rows at a time (thirty-two on tier 1)
// and meets every activation row with it; against the GEMM on the stored pack of the
// dequantised rows, bit for bit: Q4_0 (awkward and plain scales) and Q4_K rows; weight
// row counts below one tile, one short of two tiles, whole tiles and whole tiles with a
// short last; 1 to 40 activation rows (a partial group of eight, whole groups, more than
// sixteen); rows of one and of three blocks.
TEST(PackDerived, TiledGemmEqualsTheStoredGemm) {
  struct Kind {
    const char* name;
    gguf::GgmlType ty;
    bool odd_scales;
  };
  const Kind kinds[] = {{"Q4_0", gguf::GgmlType::Q4_0, true},
                        {"Q4_0 plain", gguf::GgmlType::Q4_0, false},
                        {"Q4_K", gguf::GgmlType::Q4_K, true}};
  const std::size_t ns[] = {1, 5, 63, 64, 97};
  const std::size_t ms[] = {1, 2, 7, 8, 9, 16, 17, 40};
  for (int tier : kref::distinctTiers({2, 1})) {
    kref::ScopedTier scoped(tier);
    for (const Kind& kd : kinds)
      for (std::size_t k : {256u, 768u})
        for (std::size_t n : ns) {
          SCOPED_TRACE(testing::Message() << kd.name << " tier " << tier << " n " << n << " k " << k);
          std::mt19937 rng(static_cast<unsigned>(n * 7 + k + static_cast<unsigned>(kd.ty)));
          std::vector<uint8_t> rows;
          if (kd.ty == gguf::GgmlType::Q4_0) {
            rows = q40Rows(rng, n, k, kd.odd_scales);
          } else {
            std::uniform_int_distribution<int> byte(0, 255);
            const uint16_t odd[] = {0x0000, 0x0001, 0x7BFF, 0x7C00, 0x7E00, 0xAE66};
            rows.resize(n * k / 256 * 144);
            for (auto& v : rows) v = static_cast<uint8_t>(byte(rng));
            for (std::size_t b = 0; b < rows.size() / 144; ++b)
              for (std::size_t off : {0u, 2u}) {
                const auto h = b % 5 == 3 ? odd[(b / 5 + off) % 6] : static_cast<uint16_t>(0x1800 + byte(rng) * 16);
                std::memcpy(rows.data() + 144 * b + off, &h, 2);
              }
          }
          std::vector<float> w(n * k);
          engine::quant::dequantRow(rows.data(), kd.ty, 0, w.size(), w.data());
          auto stored = kernels::PackedWeight::pack(w, n, k);
          auto derived = kd.ty == gguf::GgmlType::Q4_0 ? kernels::PackedWeight::packQ40(rows.data(), n, k)
                                                       : kernels::PackedWeight::packQk(kd.ty, rows.data(), n, k);
          ASSERT_TRUE(stored && derived);
          ASSERT_TRUE(derived->derived());
          const std::size_t m_max = 40, nb = k / 256;
          const auto x = kref::randomFloats(rng, m_max * k, -2.0f, 2.0f);
          std::vector<int8_t> xq(m_max * k);
          std::vector<float> xs(m_max * nb);
          for (std::size_t r = 0; r < m_max; ++r)
            kernels::quant_row_q8(x.data() + r * k, k, xq.data() + r * k, xs.data() + r * nb);
          for (std::size_t m : ms) {
            SCOPED_TRACE(testing::Message() << "m " << m);
            std::vector<float> a(m * n, 3.0f), b(m * n, 9.0f);
            kernels::gemm_i8(*stored, xq.data(), xs.data(), m, a.data());
            kernels::gemm_i8(*derived, xq.data(), xs.data(), m, b.data());
            ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0);
            std::fill(b.begin(), b.end(), 9.0f);
            kernels::gemm_f32(*derived, x.data(), m, b.data());
            kernels::gemm_f32(*stored, x.data(), m, a.data());
            ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0) << "f32 rows";
          }
        }
  }
}

// Q8_0 rows: random codes under a random scale, or an awkward block (all codes zero,
// codes at -128 and 127, a zero, negative zero, subnormal, largest, infinite or NaN scale).
std::vector<uint8_t> q80Rows(std::mt19937& rng, std::size_t n, std::size_t k) {
  std::uniform_int_distribution<int> byte(0, 255), kind(0, 13);
  const uint16_t scales[] = {0x0000, 0x8000, 0x0001, 0x03FF, 0x7BFF, 0x7C00, 0xFC00, 0x7E00, 0x7D01, 0xFE00};
  std::vector<uint8_t> rows(n * k / 32 * 34);
  for (std::size_t b = 0; b < rows.size() / 34; ++b) {
    uint8_t* blk = rows.data() + 34 * b;
    const int c = kind(rng);
    const uint16_t h = c < 10 && b % 5 == 2 ? scales[c] : static_cast<uint16_t>(0x1C00 + byte(rng) * 24);
    std::memcpy(blk, &h, 2);
    for (int i = 0; i < 32; ++i) {
      int v = byte(rng);
      if (c == 10) v = 0;
      if (c == 11) v = i % 2 == 0 ? 0x80 : 0x7F;
      blk[2 + i] = static_cast<uint8_t>(v);
    }
  }
  return rows;
}

// Plain rows (f32, fp16 or bf16 values of `bytes` each): random values, and blocks of
// 256 that are all zero or carry infinities, NaNs (quiet and signalling), subnormals and
// the largest values among them.
std::vector<uint8_t> plainRows(std::mt19937& rng, gguf::GgmlType ty, std::size_t n, std::size_t k) {
  const std::size_t bytes = ty == gguf::GgmlType::F32 ? 4 : 2;
  std::uniform_int_distribution<int> kind(0, 3), pos(0, 255), pick(0, 5);
  std::uniform_real_distribution<float> val(-3.0f, 3.0f);
  const uint16_t f16s[] = {0x7C00, 0xFC00, 0x7E00, 0x7D01, 0x0001, 0x7BFF};
  const uint16_t bf16s[] = {0x7F80, 0xFF80, 0x7FC1, 0x7F81, 0x0001, 0x7F7F};
  const uint32_t f32s[] = {0x7F800000u, 0xFF800000u, 0x7FC00001u, 0x7F800001u, 0x00000001u, 0x7F7FFFFFu};
  std::vector<uint8_t> rows(n * k * bytes);
  auto put = [&](std::size_t i, float f, int special) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    if (ty == gguf::GgmlType::F32) {
      if (special >= 0) u = f32s[special];
      std::memcpy(rows.data() + 4 * i, &u, 4);
      return;
    }
    uint16_t h = ty == gguf::GgmlType::F16 ? engine::quant::f32ToF16(f) : static_cast<uint16_t>(u >> 16);
    if (special >= 0) h = ty == gguf::GgmlType::F16 ? f16s[special] : bf16s[special];
    std::memcpy(rows.data() + 2 * i, &h, 2);
  };
  for (std::size_t b = 0; b < n * k / 256; ++b) {
    const int c = kind(rng);
    for (std::size_t i = 0; i < 256; ++i) put(256 * b + i, c == 0 ? 0.0f : val(rng), -1);
    if (c >= 2)
      for (int j = 0; j < c - 1; ++j) put(256 * b + pos(rng), 0.0f, pick(rng));
  }
  return rows;
}

// The pack made straight from the file's values holds the bytes of the pack of the
// dequantised rows (codes, scales, sums), with and without the sums, on every tier.
TEST(PackDirect, FileValuesGiveTheBytesOfTheDequantisedPack) {
  using gguf::GgmlType;
  for (int tier : kref::distinctTiers({2, 1, 0}))
    for (bool sums : {true, false})
      for (GgmlType ty : {GgmlType::Q8_0, GgmlType::F16, GgmlType::BF16, GgmlType::F32}) {
        kref::ScopedTier scoped(tier);
        if (!sums) setenv("ORV_W8SUMS", "0", 1);
        for (const auto& [n, k] : {std::pair<std::size_t, std::size_t>{37, 768}, {1, 256}, {130, 512}}) {
          std::mt19937 rng(7 + n + tier);
          const auto rows = ty == GgmlType::Q8_0 ? q80Rows(rng, n, k) : plainRows(rng, ty, n, k);
          const std::size_t rb = engine::quant::rowBytes(ty, k);
          auto old = kernels::PackedWeight::packRows(n, k, [&](std::size_t r0, std::size_t r1, float* dst) {
            engine::quant::dequantRow(rows.data(), ty, r0 * rb, (r1 - r0) * k, dst);
          });
          auto fast = kernels::PackedWeight::packDirect(rows.data(), ty, n, k);
          ASSERT_TRUE(old && fast);
          const std::string what = "tier " + std::to_string(tier) + " type " + std::to_string(int(ty)) + " n " +
                                   std::to_string(n);
          ASSERT_EQ(fast->q.size(), n * k);
          EXPECT_EQ(std::memcmp(fast->q.data(), old->q.data(), n * k), 0) << what;
          ASSERT_EQ(fast->s.size(), old->s.size());
          EXPECT_EQ(std::memcmp(fast->s.data(), old->s.data(), old->s.size() * 4), 0) << what;
          EXPECT_EQ(fast->wsum, old->wsum) << what;
          EXPECT_EQ(fast->wsum.empty(), !sums);
        }
        unsetenv("ORV_W8SUMS");
      }
  EXPECT_EQ(kernels::PackedWeight::packDirect(nullptr, GgmlType::Q8_0, 3, 100).error(), Err::BadDimensions);
  EXPECT_EQ(kernels::PackedWeight::packDirect(nullptr, GgmlType::Q4_K, 3, 256).error(), Err::UnsupportedTensorType);
  auto empty = kernels::PackedWeight::packDirect(nullptr, GgmlType::F16, 0, 512);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->n, 0u);
}

class PackEnv : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("ORV_W8SUMS");
    unsetenv("ORV_AMX_CACHE");
  }
};

TEST_F(PackEnv, PackQuantisesRowsAndSumsBlocks) {
  std::mt19937 rng(2);
  const std::size_t n = 3, k = 512;
  const auto w = kref::randomFloats(rng, n * k, -1.0f, 1.0f);
  auto p = kernels::PackedWeight::pack(w, n, k);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->n, n);
  EXPECT_EQ(p->k, k);
  ASSERT_EQ(p->q.size(), n * k);
  ASSERT_EQ(p->s.size(), n * 2);
  std::vector<int8_t> q(k);
  std::vector<float> s(2);
  for (std::size_t r = 0; r < n; ++r) {
    kernels::quant_row_q8(w.data() + r * k, k, q.data(), s.data());
    EXPECT_TRUE(std::equal(q.begin(), q.end(), p->q.begin() + r * k));
    EXPECT_EQ(s[0], p->s[r * 2]);
    EXPECT_EQ(s[1], p->s[r * 2 + 1]);
  }
  EXPECT_EQ(p->wsum, kref::blockSums(p->q, n, k));
  EXPECT_NE(p->wsumOpt(), nullptr);
  EXPECT_EQ(p->bpOpt(), nullptr) << "prepack is off by default";
  p->deinit();
  EXPECT_TRUE(p->q.empty());
  EXPECT_EQ(p->wsumOpt(), nullptr);
}

TEST_F(PackEnv, SwitchesAreReadOnEveryPack) {
  std::mt19937 rng(3);
  const auto w = kref::randomFloats(rng, 40 * 256, -1.0f, 1.0f);
  setenv("ORV_W8SUMS", "false", 1);
  EXPECT_FALSE(kernels::PackedWeight::pack(w, 40, 256)->wsum.empty()) << "only \"0\" removes the sums";
  setenv("ORV_W8SUMS", "0", 1);
  EXPECT_TRUE(kernels::PackedWeight::pack(w, 40, 256)->wsum.empty());
  unsetenv("ORV_W8SUMS");

  setenv("ORV_AMX_CACHE", "1", 1);
  if (!i8mm_amx_usable()) {
    EXPECT_TRUE(kernels::PackedWeight::pack(w, 32, 256)->bp.empty()) << "no tile unit: no tile copy";
  }
  kref::ScopedAmxEmulation amx;
  auto p32 = kernels::PackedWeight::pack(w, 32, 256);
  ASSERT_EQ(p32->bp.size(), 32u * 256);
  std::vector<int8_t> want(32 * 256);
  i8mm_amx_pack_b(p32->q.data(), want.data(), 32, 256);
  EXPECT_TRUE(std::ranges::equal(p32->bp, want));
  EXPECT_TRUE(kernels::PackedWeight::pack(w, 40, 256)->bp.empty()) << "n = 40 is not a multiple of 16";
  setenv("ORV_AMX_CACHE", "true", 1);
  EXPECT_TRUE(kernels::PackedWeight::pack(w, 32, 256)->bp.empty());
}

TEST(Pack, ShapeErrorsAndEmptyPacks) {
  std::vector<float> w(512, 1.0f);
  EXPECT_EQ(kernels::PackedWeight::pack(w, 1, 300).error(), Err::BadDimensions);
  EXPECT_EQ(kernels::PackedWeight::pack(w, 3, 256).error(), Err::BadDimensions) << "w shorter than n*k";
  for (auto [n, k] : {std::pair<std::size_t, std::size_t>{0, 256}, {4, 0}}) {
    auto p = kernels::PackedWeight::pack({}, n, k);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->q.empty() && p->s.empty() && p->wsum.empty() && p->bp.empty());
    EXPECT_EQ(p->n, n);
    EXPECT_EQ(p->k, k);
  }
}

TEST(Wrappers, HandThePackToTheNativeKernels) {
  std::mt19937 rng(4);
  const std::size_t m = 5, dim = 256, ffn = 512;
  auto gate = *kernels::PackedWeight::pack(kref::randomFloats(rng, ffn * dim, -1.0f, 1.0f), ffn, dim);
  auto up = *kernels::PackedWeight::pack(kref::randomFloats(rng, ffn * dim, -1.0f, 1.0f), ffn, dim);
  auto down = *kernels::PackedWeight::pack(kref::randomFloats(rng, dim * ffn, -1.0f, 1.0f), dim, ffn);
  const auto x = kref::randomFloats(rng, m * dim, -2.0f, 2.0f);
  std::vector<int8_t> xq;
  std::vector<float> xs;
  kref::quantRows(x.data(), m, dim, xq, xs);

  std::vector<float> out(m * ffn);
  kernels::gemm_f32(gate, x.data(), m, out.data());
  EXPECT_EQ(out, kref::gemm(xq.data(), xs.data(), gate.q.data(), gate.s.data(), m, ffn, dim));
  std::fill(out.begin(), out.end(), 0.0f);
  kernels::gemm_i8(gate, xq.data(), xs.data(), m, out.data());
  EXPECT_EQ(out, kref::gemm(xq.data(), xs.data(), gate.q.data(), gate.s.data(), m, ffn, dim));

  const auto want = kref::ffn(xq.data(), xs.data(), gate.q.data(), gate.s.data(), up.q.data(), up.s.data(),
                              down.q.data(), down.s.data(), m, dim, ffn);
  std::vector<float> y(m * dim);
  kernels::ffn_swiglu_f32(gate, up, down, x.data(), m, y.data());
  EXPECT_EQ(y, want);
  const kernels::FfnSums sums{gate.wsum, up.wsum, down.wsum, {}, {}, {}};
  std::fill(y.begin(), y.end(), 0.0f);
  kernels::ffn_swiglu_f32(gate, up, down, x.data(), m, y.data(), &sums);
  EXPECT_EQ(y, want);
}

// The product split over the pool gives the model's bits for row counts below, at and
// past whole 16-row tiles (the rows after the last whole 16 take the row kernels).
TEST(Wrappers, PoolGemmEqualsTheModel) {
  std::mt19937 rng(5);
  const std::size_t n = 48, k = 512;
  auto w = *kernels::PackedWeight::pack(kref::randomFloats(rng, n * k, -1.0f, 1.0f), n, k);
  for (std::size_t m : {2, 16, 35, 64, 80}) {
    SCOPED_TRACE(m);
    const auto x = kref::randomFloats(rng, m * k, -2.0f, 2.0f);
    std::vector<int8_t> xq, tiles(m * k);
    std::vector<float> xs;
    kref::quantRows(x.data(), m, k, xq, xs);
    std::vector<float> out(m * n, 7.0f);
    kernels::gemm_i8_pool(w, xq.data(), xs.data(), m, out.data(), tiles.data());
    EXPECT_EQ(out, kref::gemm(xq.data(), xs.data(), w.q.data(), w.s.data(), m, n, k));
  }
}

// A group of packs of one width over the same rows: every pack's output equals the model,
// for packs of different heights (their items claimed from one counter) and row counts
// below, at and past whole tiles.
TEST(Wrappers, PoolGemmGroupEqualsTheModel) {
  std::mt19937 rng(6);
  const std::size_t k = 512;
  const std::size_t heights[] = {48, 16, 112};
  std::vector<kernels::PackedWeight> ws;
  for (std::size_t n : heights) ws.push_back(*kernels::PackedWeight::pack(kref::randomFloats(rng, n * k, -1.0f, 1.0f), n, k));
  const kernels::PackedWeight* wp[] = {&ws[0], &ws[1], &ws[2]};
  for (std::size_t m : {2, 16, 35, 64}) {
    SCOPED_TRACE(m);
    const auto x = kref::randomFloats(rng, m * k, -2.0f, 2.0f);
    std::vector<int8_t> xq, tiles(m * k);
    std::vector<float> xs;
    kref::quantRows(x.data(), m, k, xq, xs);
    std::vector<std::vector<float>> out;
    for (std::size_t n : heights) out.emplace_back(m * n, 7.0f);
    float* op[] = {out[0].data(), out[1].data(), out[2].data()};
    kernels::gemm_i8_pool_group(wp, op, xq.data(), xs.data(), m, tiles.data());
    for (std::size_t j = 0; j < 3; ++j)
      EXPECT_EQ(out[j], kref::gemm(xq.data(), xs.data(), ws[j].q.data(), ws[j].s.data(), m, heights[j], k)) << j;
  }
}

// Several packs on one batch whose 16-row blocks the caller laid out one by one: every
// product gets the model's bits, whether it takes the tile path (48 and 80 rows) or not
// (40 rows are no whole tiles), with rows past the last whole 16 and below 16 rows.
TEST(Wrappers, TiledProductsEqualTheModel) {
  std::mt19937 rng(6);
  const std::size_t k = 512;
  std::vector<kernels::PackedWeight> ws;
  for (std::size_t n : {48, 40, 80})
    ws.push_back(*kernels::PackedWeight::pack(kref::randomFloats(rng, n * k, -1.0f, 1.0f), n, k));
  for (std::size_t m : {2, 16, 35, 64}) {
    SCOPED_TRACE(m);
    const auto x = kref::randomFloats(rng, m * k, -2.0f, 2.0f);
    std::vector<int8_t> xq, tiles(m * k);
    std::vector<float> xs;
    kref::quantRows(x.data(), m, k, xq, xs);
    for (std::size_t b = 0; b < m / 16; ++b) kernels::gemm_i8_tile_rows(xq.data(), k, b, b + 1, tiles.data());
    std::vector<std::vector<float>> outs;
    std::vector<kernels::TiledProduct> ps;
    for (const auto& w : ws) outs.emplace_back(m * w.n, 7.0f);
    for (std::size_t i = 0; i < ws.size(); ++i) ps.push_back({&ws[i], outs[i].data()});
    kernels::gemm_i8_tiled(ps, xq.data(), xs.data(), m, tiles.data());
    for (std::size_t i = 0; i < ws.size(); ++i)
      EXPECT_EQ(outs[i], kref::gemm(xq.data(), xs.data(), ws[i].q.data(), ws[i].s.data(), m, ws[i].n, k)) << i;
  }
}

// The tile products read the caller's scratch in place wherever it starts: every placement
// gives the model's bits, for the caller's own layout and the pool's, with rows past the
// last whole 16.
TEST(Wrappers, TiledProductsAtEveryScratchOffset) {
  std::mt19937 rng(8);
  const std::size_t k = 768, n = 64;
  auto w = *kernels::PackedWeight::pack(kref::randomFloats(rng, n * k, -1.0f, 1.0f), n, k);
  for (std::size_t m : {16, 50, 64}) {
    const auto x = kref::randomFloats(rng, m * k, -2.0f, 2.0f);
    std::vector<int8_t> xq;
    std::vector<float> xs;
    kref::quantRows(x.data(), m, k, xq, xs);
    const auto want = kref::gemm(xq.data(), xs.data(), w.q.data(), w.s.data(), m, n, k);
    std::vector<int8_t> buf(m * k + 128);
    const auto base = reinterpret_cast<std::uintptr_t>(buf.data());
    for (std::size_t off : {0, 1, 16, 48}) {
      SCOPED_TRACE(testing::Message() << "m " << m << " offset " << off);
      int8_t* tiles = buf.data() + ((64 - base % 64) % 64 + off);
      for (std::size_t b = 0; b < m / 16; ++b) kernels::gemm_i8_tile_rows(xq.data(), k, b, b + 1, tiles);
      std::vector<float> out(m * n, 7.0f);
      const kernels::TiledProduct p{&w, out.data()};
      kernels::gemm_i8_tiled({&p, 1}, xq.data(), xs.data(), m, tiles);
      EXPECT_EQ(out, want);
      std::fill(out.begin(), out.end(), 7.0f);
      kernels::gemm_i8_pool(w, xq.data(), xs.data(), m, out.data(), tiles);
      EXPECT_EQ(out, want);
    }
  }
}

}  // namespace

// Pack storage starts on a cache line, and blocks of several MiB on a 2 MiB boundary;
// growing and freeing keep the contents and the alignment each size asks for.
TEST(LineStorage, AlignmentBySize) {
  for (std::size_t n : {std::size_t(1), std::size_t(100), std::size_t(4096), std::size_t(3) << 20,
                        (std::size_t(4) << 20) + 17, std::size_t(9) << 20}) {
    kernels::LineBytes v(n, 7);
    const auto at = reinterpret_cast<std::uintptr_t>(v.data());
    EXPECT_EQ(at % 64, 0u) << n;
    if (n >= (std::size_t(4) << 20)) {
      EXPECT_EQ(at % (std::size_t(2) << 20), 0u) << n;
    }
    v.back() = 9;
    v.resize(n * 2 + 1, 3);
    EXPECT_EQ(v[0], n > 1 ? 7 : 9);
    EXPECT_EQ(v[n - 1], 9);
    EXPECT_EQ(v[n], 3);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 64, 0u) << n;
  }
}

// A block meant to lie in huge pages whole is rounded up to whole 2 MiB once line_alloc
// places it for them, and left as it is below that.
TEST(LineStorage, HugeBytesRoundToWholeHugePages) {
  constexpr std::size_t M = std::size_t(1) << 20;
  const std::pair<std::size_t, std::size_t> rows[] = {
      {0, 0},          {1000, 1000},       {3 * M, 3 * M},   {4 * M - 1, 4 * M - 1}, {4 * M, 4 * M},
      {4 * M + 1, 6 * M}, {19 * M + 512, 20 * M}, {20 * M, 20 * M}, {SIZE_MAX, SIZE_MAX},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(kernels::line_huge_bytes(in), want) << in;
}
