// The GEMV family against the dequantise-then-dot reference, on tier 2 (AVX-512) and
// below it (portable code, which must give the same bits), and the guard that keeps
// the AVX-512 forms away from lower tiers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "engine/quant.h"
#include "gemv_internal.h"
#include "i8mm.h"
#include "kernels.h"
#include "support/ggml_blocks.h"
#include "support/kernels_ref.h"

namespace {

using gguf::GgmlType;

// NaN marks an element that no kernel has written. All elements share one bit pattern, so two
// vectors that leave the same elements alone still compare equal in the bitwise vector check.
std::vector<float> sentinel(std::size_t n) { return std::vector<float>(n, std::nanf("")); }

// Compares representations, not values: +0 and -0 differ, while two NaNs with the same payload are
// equal, the reverse of what == gives. Untouched sentinels can therefore be compared along with
// the results.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  // The size check must come first, because the loop below indexes b with a's length.
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!sameBits(a[i], b[i])) return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
  // Reached only when each pair matched; the loop returns at the first difference, so a failure
  // names the lowest differing index.
  return ::testing::AssertionSuccess();
}

// out[n] for n in [lo, hi) close to the reference; every other element still NaN.
void expectRange(const std::vector<float>& out, const uint8_t* w, GgmlType t, std::size_t k, int lo, int hi,
                 const kref::Q8Rows& a, std::size_t arow = 0, std::size_t outOff = 0, std::size_t width = 0) {
  // Width 0 stands for the whole vector, which fits only outOff 0. A caller that passes an offset
  // must pass the width too, or the loop reads past the end of out.
  if (width == 0) width = out.size();
  for (int n = 0; n < int(width); ++n) {
    const float got = out[outOff + n];
    // Outside [lo, hi) the check is only that the sentinel survived; no reference is computed
    // there. The continue also keeps a surviving NaN away from EXPECT_NEAR, which it would fail.
    if (n < lo || n >= hi) {
      EXPECT_TRUE(std::isnan(got)) << "row " << n << " outside the range was written";
      continue;
    }
    const auto ref = kref::refDot(w, t, k, n, a, arow);
    // The tolerance grows with the magnitude refDot returns, not with the value, so a sum whose
    // terms nearly cancel is not held to a bound near zero. The 1e-6 keeps the bound above zero
    // when the magnitude is 0.
    EXPECT_NEAR(got, ref.value, 2e-5 * ref.magnitude + 1e-6) << "row " << n;
  }
}

using RawFn = std::function<void(const uint8_t*, const kref::Q8Rows&, float*, int K, int n0, int n1)>;

// One kernel behind a common call shape, with the widths to try. Each fn takes the whole
// activation object and picks out what its kernel needs, so a test can loop over formats without
// knowing which kernels take the sums.
struct RawCase {
  const char* name;
  GgmlType type;
  RawFn fn;
  std::vector<int> ks;
};

// The widths are chosen around block sizes. For the K-quants 128 is less than one 256-column
// block, so the result must be 0; for Q4_0 the same 128 is four whole blocks of 32 and 32 is
// exactly one. 1152 is 4 * 256 + 128, so it ends in the middle of a 256-column activation scale.
std::vector<RawCase> rawCases() {
  return {
      {"q4k", GgmlType::Q4_K,
       [](const uint8_t* w, const kref::Q8Rows& a, float* o, int K, int n0, int n1) {
         q4k_gemv_fast(w, a.q(), a.s(), a.sum(), o, K, n0, n1);
       },
       {256, 1024, 128}},
      {"q5k", GgmlType::Q5_K,
       [](const uint8_t* w, const kref::Q8Rows& a, float* o, int K, int n0, int n1) {
         q5k_gemv_fast(w, a.q(), a.s(), a.sum(), o, K, n0, n1);
       },
       {256, 1024, 128}},
      {"q6k", GgmlType::Q6_K,
       [](const uint8_t* w, const kref::Q8Rows& a, float* o, int K, int n0, int n1) {
         // This kernel has no sums parameter, unlike the Q4_K and Q5_K ones; the adapter drops
         // them so that the signature stays the same.
         q6k_gemv_fast(w, a.q(), a.s(), o, K, n0, n1);
       },
       {256, 1024, 128}},
      {"q40", GgmlType::Q4_0,
       [](const uint8_t* w, const kref::Q8Rows& a, float* o, int K, int n0, int n1) {
         q40_gemv_fast(w, a.q(), a.s(), a.sum(), o, K, n0, n1);
       },
       {256, 1152, 128, 32}},
      {"q80", GgmlType::Q8_0,
       [](const uint8_t* w, const kref::Q8Rows& a, float* o, int K, int n0, int n1) {
         q80_gemv_fast(w, a.q(), a.s(), o, K, n0, n1);
       },
       {256, 1152, 128}},
      {"iq4nl", GgmlType::IQ4_NL,
       [](const uint8_t* w, const kref::Q8Rows& a, float* o, int K, int n0, int n1) {
         iq4nl_gemv_fast(w, a.q(), a.s(), o, K, n0, n1);
       },
       {256, 1152, 96}},
      {"iq2xs", GgmlType::IQ2_XS,
       [](const uint8_t* w, const kref::Q8Rows& a, float* o, int K, int n0, int n1) {
         iq2xs_gemv_fast(w, a.q(), a.s(), o, K, n0, n1);
       },
       {256, 1024}},
  };
}

// Raw-block rows on this CPU's best tier match the reference; the portable path gives the
// same bits.
TEST(RawBlockGemv, MatchesDequantisedDotOnEveryTier) {
  // A fixed seed makes the generator's sequence the same on each run, so a failure can be
  // repeated. The draws run on through the loops, so adding a case or a width changes the data of
  // those after it.
  std::mt19937 rng(21);
  // Nine rows, starting off any multiple of 4 or 8: enough for one batch of eight and one row left
  // over, with untouched rows on both sides to show a stray write.
  const int N = 13, n0 = 2, n1 = 11;
  for (const auto& c : rawCases())
    for (int K : c.ks) {
      SCOPED_TRACE(std::string(c.name) + " K=" + std::to_string(K));
      const auto w = kref::randomBlocks(rng, c.type, N, K);
      const auto a = kref::randomQ8(rng, K);
      // Separate sentinel vectors for the two tiers: with a shared one, the second run could leave
      // rows unwritten and still show the first run's values.
      std::vector<float> t2 = sentinel(N), t1 = sentinel(N);
      {
        // The braces limit each tier setting to one call, so the two runs do not overlap and the
        // later empty-range call runs outside both.
        kref::ScopedTier tier(2);
        c.fn(w.data(), a, t2.data(), K, n0, n1);
      }
      {
        kref::ScopedTier tier(1);
        c.fn(w.data(), a, t1.data(), K, n0, n1);
      }
      // False only when K is less than one block, as with K = 128 for Q4_K, whose blocks hold 256
      // columns; 128 for Q4_0 is four blocks and stays true.
      const bool wholeBlocks = K >= int(engine::quant::blockElems(c.type));
      // The wholeBlocks test sits in the loop condition, so with whole blocks the body does not
      // run at all. EXPECT_EQ fails on NaN, so this also proves that the rows were written and not
      // skipped.
      for (int n = n0; n < n1 && !wholeBlocks; ++n) EXPECT_EQ(t2[n], 0.0f) << "K below one block gives 0";
      expectRange(t2, w.data(), c.type, K, n0, n1, a);
      EXPECT_TRUE(sameBits(t1, t2));
      std::vector<float> none = sentinel(N);
      // n0 equal to n1 in the middle of the matrix: a kernel that handles its tail before testing
      // for an empty range would write row 5 here.
      c.fn(w.data(), a, none.data(), K, 5, 5);
      for (float v : none) EXPECT_TRUE(std::isnan(v)) << "an empty range writes nothing";
    }
}

TEST(RawBlockGemv, Q4kSubnormalScaleConvertsExactly) {
  std::mt19937 rng(22);
  // 512 columns make two blocks a row, 288 bytes, so row 0 covers bytes 0 to 287 and row 1 begins
  // at 288.
  const int K = 512;
  auto w = kref::randomBlocks(rng, GgmlType::Q4_K, 2, K);
  // As binary16 both have a zero exponent field, so the value is the fraction times 2^-24: 0x0203
  // is 515 * 2^-24, about 3.07e-5, and 0x8011 is -17 * 2^-24, about -1.01e-6. A conversion that
  // only rebiases the exponent, or flushes subnormals to zero, gets both wrong.
  const uint16_t sub = 0x0203, subMin = 0x8011;  // subnormal d, negative subnormal dmin
  // In a Q4_K block d is at byte 0 and dmin at byte 2. This line and the next change the first
  // block of row 0; row 1 keeps its random scales as a comparison in the same call.
  std::memcpy(w.data(), &sub, 2);
  std::memcpy(w.data() + 2, &subMin, 2);
  // Bytes 146 and 147 are the dmin of row 0's second block, so a subnormal minimum of either sign
  // is covered.
  std::memcpy(w.data() + 144 + 2, &sub, 2);
  const auto a = kref::randomQ8(rng, K);
  std::vector<float> out = sentinel(2), slow = sentinel(2);
  // Runs on whatever tier is in force, while the second call is pinned to tier 1.
  q4k_gemv_fast(w.data(), a.q(), a.s(), a.sum(), out.data(), K, 0, 2);
  {
    kref::ScopedTier tier(1);
    q4k_gemv_fast(w.data(), a.q(), a.s(), a.sum(), slow.data(), K, 0, 2);
  }
  EXPECT_TRUE(sameBits(out, slow));
  for (int n = 0; n < 2; ++n) {
    const auto ref = kref::refDot(w.data(), GgmlType::Q4_K, K, n, a);
    // The absolute part is 1e-30 instead of the 1e-6 used in expectRange. Terms scaled by
    // subnormals are tiny, and 1e-6 is about as large as subMin itself, so a fixed allowance of
    // that size could hide an error in them.
    EXPECT_NEAR(out[n], ref.value, 2e-5 * ref.magnitude + 1e-30);
  }
}

// K-quant rows go eight at a time with a one-row tail: ranges that start and end
// anywhere, over several groups, give the portable path's bits row for row.
TEST(RawBlockGemv, KQuantRowGroupsAndTailGiveThePortableBits) {
  std::mt19937 rng(27);
  struct Case {
    GgmlType type;
    int n, k, n0, n1;
  };
  // The row counts pick the paths. 1 to 36 is 35 rows, four groups of eight and three single rows;
  // 0 to 16 is two groups and no tail; 3 to 10 is seven rows, all tail; 5 to 29 is three whole
  // groups from an odd start; 0 to 9 is one group and one row.
  const Case cases[] = {{GgmlType::Q4_K, 40, 256, 1, 36},   {GgmlType::Q4_K, 27, 1280, 0, 27},
                        {GgmlType::Q4_K, 16, 512, 0, 16},   {GgmlType::Q4_K, 12, 2304, 3, 10},
                        {GgmlType::Q5_K, 40, 768, 5, 29},   {GgmlType::Q5_K, 9, 256, 0, 9},
                        {GgmlType::Q6_K, 40, 256, 1, 36},   {GgmlType::Q6_K, 27, 1536, 0, 27}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(gguf::GgmlType_name(c.type)) + " n=" + std::to_string(c.n) + " k=" + std::to_string(c.k));
    const auto w = kref::randomBlocks(rng, c.type, c.n, c.k);
    const auto a = kref::randomQ8(rng, c.k);
    // The tier lasts for one call of the lambda and ends when it returns. Each call builds its own
    // output, so comparing two results also compares which rows were left alone.
    auto run = [&](int tier) {
      kref::ScopedTier scope(tier);
      std::vector<float> out = sentinel(c.n);
      if (c.type == GgmlType::Q4_K)
        q4k_gemv_fast(w.data(), a.q(), a.s(), a.sum(), out.data(), c.k, c.n0, c.n1);
      else if (c.type == GgmlType::Q5_K)
        q5k_gemv_fast(w.data(), a.q(), a.s(), a.sum(), out.data(), c.k, c.n0, c.n1);
      else
        q6k_gemv_fast(w.data(), a.q(), a.s(), out.data(), c.k, c.n0, c.n1);
      return out;
    };
    const auto fast = run(2);
    // The reference is checked on the tier-2 result only; the bitwise comparison that follows
    // carries the same bound over to the portable result.
    expectRange(fast, w.data(), c.type, c.k, c.n0, c.n1, a);
    EXPECT_TRUE(sameBits(fast, run(1)));
  }
}

TEST(RawBlockGemv, ExpertRowsAreTheTensorRowsShifted) {
  std::mt19937 rng(23);
  const int K = 512, R = 8, E = 3;
  for (GgmlType t : {GgmlType::Q4_K, GgmlType::Q6_K}) {
    const auto w = kref::randomBlocks(rng, t, R * E, K);
    const auto a = kref::randomQ8(rng, K);
    // Experts lie one after another in the tensor, R rows each, so expert e starts at e *
    // expertBytes. The pointer offset and the row range used below are two ways to name the same
    // bytes.
    const std::size_t expertBytes = engine::quant::rowBytes(t, K) * R;
    std::vector<float> viaExpert(R), viaTensor(R * E);
    // Expert 2 is the last of the three: rows 16 to 23 of 24.
    const int e = 2;
    if (t == GgmlType::Q4_K) {
      moe_gemv_q4k(w.data() + e * expertBytes, a.q(), a.s(), a.sum(), viaExpert.data(), K, 0, R);
      // The output is indexed by tensor row, not from the start of the range, so this call fills
      // viaTensor[16] to viaTensor[23]. The call before it shifts the weight pointer instead and
      // fills viaExpert[0] to viaExpert[7].
      moe_gemv_q4k(w.data(), a.q(), a.s(), a.sum(), viaTensor.data(), K, e * R, (e + 1) * R);
    } else {
      moe_gemv_q6k(w.data() + e * expertBytes, a.q(), a.s(), viaExpert.data(), K, 0, R);
      moe_gemv_q6k(w.data(), a.q(), a.s(), viaTensor.data(), K, e * R, (e + 1) * R);
    }
    // Only the last R elements of viaTensor are compared; the others keep the vector's initial
    // zeros.
    for (int r = 0; r < R; ++r) EXPECT_TRUE(sameBits(viaExpert[r], viaTensor[e * R + r])) << "row " << r;
  }
}

// ---- int8 pack rows --------------------------------------------------------------------

TEST(PackGemv, AllTiersAndBothSumModesMatchTheModel) {
  std::mt19937 rng(24);
  const int N = 37, n0 = 3, n1 = 30;
  // K = 0 has no codes, and K = 128 is less than one 256-column block, so K / 256 gives no scales
  // in either case. The model's output for them sets what the kernels must return on such widths.
  for (int K : {0, 128, 256, 1024}) {
    SCOPED_TRACE("K=" + std::to_string(K));
    const auto act = kref::randomCodes(rng, K);
    const auto as = kref::randomScales(rng, K / 256);
    const auto rhs = kref::randomCodes(rng, std::size_t(N) * K);
    const auto rs = kref::randomScales(rng, std::size_t(N) * (K / 256));
    // Precomputed from the same right-hand codes the kernel receives. They have to stay in step:
    // the _ws form is handed these sums, while the plain form gets none and must reach the same
    // bits.
    const auto ws = kref::blockSums(rhs, N, K);
    // The model computes all N rows from one activation row, including those outside [n0, n1),
    // which the comparison below does not look at.
    const auto model = kref::gemm(act.data(), as.data(), rhs.data(), rs.data(), 1, N, K);
    for (int tier : kref::distinctTiers({2, 1, 0})) {
      kref::ScopedTier scope(tier);
      // Both forms run on each tier against one model, so agreement between tiers and between the
      // two forms follows from the same comparison.
      for (bool withSums : {true, false}) {
        std::vector<float> out = sentinel(N);
        if (withSums)
          i8mm_gemv_rows_ws(act.data(), as.data(), rhs.data(), rs.data(), ws.data(), out.data(), N, K, n0, n1);
        else
          i8mm_gemv_rows(act.data(), as.data(), rhs.data(), rs.data(), out.data(), N, K, n0, n1);
        for (int n = 0; n < N; ++n) {
          if (n < n0 || n >= n1)
            EXPECT_TRUE(std::isnan(out[n])) << "tier " << tier << " row " << n;
          else
            EXPECT_TRUE(sameBits(out[n], model[n])) << "tier " << tier << " sums " << withSums << " row " << n;
        }
      }
    }
  }
}

// ---- interleaved groups ------------------------------------------------------------------

struct IlCase {
  // The interleaved builders work in groups of four rows, and the cases below keep n a multiple of
  // four and at least 12, so that groups 1 and 2 exist.
  GgmlType type;
  int n, k;
};

// Interleaved GEMV over groups [1, 3) of an n-row matrix.
std::vector<float> ilGemv(GgmlType t, const std::vector<uint8_t>& w, int n, int k, const kref::Q8Rows& a) {
  std::vector<float> out = sentinel(n);
  switch (t) {
    case GgmlType::Q4_K: {
      auto p = kernels::Q4il::build(w.data(), n, k).value();
      // Groups 1 and 2 are rows 4 to 11. Output is indexed by matrix row, so elements 0 to 3 and
      // 12 onwards keep their NaN.
      p.gemv(a.q(), a.s(), a.sum(), out.data(), 1, 3);
      break;
    }
    case GgmlType::Q5_K: {
      auto p = kernels::Q5il::build(w.data(), n, k).value();
      p.gemv(a.q(), a.s(), a.sum(), out.data(), 1, 3);
      break;
    }
    case GgmlType::Q6_K: {
      auto p = kernels::Q6il::build(w.data(), n, k).value();
      // No sums are passed: the Q6_K form takes only codes and scales, in the interleaved layout
      // as in the raw one.
      p.gemv(a.q(), a.s(), out.data(), 1, 3);
      break;
    }
    // Stands for Q4_0. Any other type added to the case table would end up here and be read as
    // Q4_0 blocks, so a new format needs its own case, in rawGemv as well.
    default: {
      auto p = kernels::Q40il::build(w.data(), n, k).value();
      p.gemv(a.q(), a.s(), a.sum(), out.data(), 1, 3);
      break;
    }
  }
  return out;
}

// The raw counterpart of ilGemv: rows [4, 12) are the same rows as interleaved groups [1, 3). The
// two ranges must change together, since the callers compare whole vectors, unwritten elements
// included.
std::vector<float> rawGemv(GgmlType t, const std::vector<uint8_t>& w, int n, int k, const kref::Q8Rows& a) {
  std::vector<float> out = sentinel(n);
  switch (t) {
    case GgmlType::Q4_K: q4k_gemv_fast(w.data(), a.q(), a.s(), a.sum(), out.data(), k, 4, 12); break;
    case GgmlType::Q5_K: q5k_gemv_fast(w.data(), a.q(), a.s(), a.sum(), out.data(), k, 4, 12); break;
    case GgmlType::Q6_K: q6k_gemv_fast(w.data(), a.q(), a.s(), out.data(), k, 4, 12); break;
    default: q40_gemv_fast(w.data(), a.q(), a.s(), a.sum(), out.data(), k, 4, 12); break;
  }
  return out;
}

// Includes Q6_K beyond 32768 columns (the 16-value sums no longer fit the stack table),
// and Q4_0 rows of 40, 36 and 3 blocks (full and partial last groups).
TEST(InterleavedGemv, MatchesReferenceAndRawKernelsOnEveryTier) {
  std::mt19937 rng(25);
  // With 16 rows a group follows the tested range, with 12 the range ends at the last group. 33024
  // is 129 blocks of 256, one past 32768; the Q4_0 widths 1280, 1152 and 96 are 40, 36 and 3
  // blocks of 32.
  const IlCase cases[] = {
      {GgmlType::Q4_K, 16, 256},  {GgmlType::Q4_K, 16, 1024}, {GgmlType::Q5_K, 16, 256},
      {GgmlType::Q5_K, 16, 768},  {GgmlType::Q6_K, 16, 256},  {GgmlType::Q6_K, 12, 1024},
      {GgmlType::Q6_K, 12, 33024}, {GgmlType::Q4_0, 16, 1280}, {GgmlType::Q4_0, 12, 1152},
      {GgmlType::Q4_0, 12, 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(gguf::GgmlType_name(c.type)) + " n=" + std::to_string(c.n) + " k=" + std::to_string(c.k));
    const auto w = kref::randomBlocks(rng, c.type, c.n, c.k);
    const auto a = kref::randomQ8(rng, c.k);
    // Kept for three comparisons: with the reference, with the raw kernel, and with the tier-1
    // run. The first two take place before the tier is lowered.
    const auto il2 = ilGemv(c.type, w, c.n, c.k, a);
    expectRange(il2, w.data(), c.type, c.k, 4, 12, a);
    EXPECT_TRUE(sameBits(il2, rawGemv(c.type, w, c.n, c.k, a))) << "interleaved and raw rows differ";
    // Declared in the loop body without braces of its own, so it holds until the end of this
    // iteration and the next case starts on the former tier. The ilGemv call below builds its pack
    // again, so the build also runs under tier 1.
    kref::ScopedTier tier(1);
    EXPECT_TRUE(sameBits(il2, ilGemv(c.type, w, c.n, c.k, a))) << "portable path differs";
  }
}

TEST(InterleavedGemv, KBelowOneBlockGivesZero) {
  std::mt19937 rng(26);
  const auto a = kref::randomQ8(rng, 256);
  // The contents do not matter, since 128 columns hold no whole 256-column block and 16 no whole
  // block of 32. A nonzero fill makes a kernel that reads a block anyway likely to show it in the
  // result.
  std::vector<uint8_t> packed(4096, 0x55);
  for (int tier : kref::distinctTiers({2, 1})) {
    kref::ScopedTier scope(tier);
    // Two groups of four rows fill all eight elements. Starting from NaN matters, as a kernel that
    // returned early without writing would fail the comparison with 0.
    std::vector<float> o1 = sentinel(8), o2 = sentinel(8), o3 = sentinel(8), o4 = sentinel(8);
    q4kil_gemv(packed.data(), a.q(), a.s(), a.sum(), o1.data(), 128, 0, 2);
    q5kil_gemv(packed.data(), a.q(), a.s(), a.sum(), o2.data(), 128, 0, 2);
    q6kil_gemv(packed.data(), a.q(), a.s(), o3.data(), 128, 0, 2);
    q40il_gemv(packed.data(), a.q(), a.s(), a.sum(), o4.data(), 16, 0, 2);
    for (const auto* o : {&o1, &o2, &o3, &o4})
      for (float v : *o) EXPECT_EQ(v, 0.0f);
  }
}

// Fifth bits of a low and a high nibble of the same byte land in bytes 4t + j/8 and
// 4t + 2 + j/8 of the sub-block's bit area.
TEST(InterleavedRepack, Q5FifthBitsOfOneByteLandInDifferentBytes) {
  // Four Q5_K rows of one 176-byte block each: d and dmin in 4 bytes, scales in 12, the fifth bits
  // (qh) in 32 from byte 16, the nibbles in 128 from byte 48. All start at zero, so the two bits
  // set below are the only ones that may appear in the output's bit area.
  std::vector<uint8_t> rows(4 * 176, 0);
  // Row 1, sub-block 0, chunk t = 1, jj = 2: columns 10 (low nibble) and 14 (high).
  uint8_t* r1 = rows.data() + 176;
  r1[16 + 10] = 0x01;  // qh[10] bit 0: fifth bit of column 10
  r1[16 + 14] = 0x01;  // qh[14] bit 0: fifth bit of column 14
  // Filled with 0xAA so that a byte the repack fails to write shows up, even where the expected
  // value is 0. The size is 608 bytes before the bit area plus its 128.
  std::vector<uint8_t> dst(736, 0xAA);
  q5kil_repack4(rows.data(), rows.data() + 176, rows.data() + 352, rows.data() + 528, 1, dst.data());
  // j is 6, so j / 8 is 0 and j % 8 is 6: the loop expects 0x40 in bytes 4 and 6 and 0 in the
  // other 126. If both bits went to one byte they would collide on bit 6 and one column would lose
  // its fifth bit.
  const int j = 4 * 1 + 2;  // byte position in the chunk
  for (int i = 0; i < 128; ++i) {
    uint8_t want = 0;
    if (i == 4 * 1 + j / 8) want = uint8_t(1u << (j % 8));
    if (i == 4 * 1 + 2 + j / 8) want = uint8_t(1u << (j % 8));
    // The bit area starts at byte 608 of the packed group and holds 16 bytes for each of the 8
    // sub-blocks.
    EXPECT_EQ(dst[608 + i], want) << "bit-area byte " << i;
  }
  // All fifth bits set: every value is 16 + nibble, and the GEMV sees them.
  std::mt19937 rng(27);
  auto w = kref::randomBlocks(rng, GgmlType::Q5_K, 4, 512);
  // Sets the 32 qh bytes at offset 16 in both blocks of all four rows. A row is two blocks long,
  // so block b of row r is number 2r + b.
  for (int r = 0; r < 4; ++r)
    for (int b = 0; b < 2; ++b) std::memset(w.data() + (r * 2 + b) * 176 + 16, 0xFF, 32);
  const auto a = kref::randomQ8(rng, 512);
  auto p = kernels::Q5il::build(w.data(), 4, 512).value();
  // Covers bytes 608 to 735, the bit area of the first of the two packed blocks; the second is
  // covered only through the GEMV result below.
  for (int s = 0; s < 8; ++s)
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p.data[608 + 16 * s + i], 0xFF);
  std::vector<float> out = sentinel(4);
  // Four rows make a single group, so the range [0, 1) is the whole matrix and the reference check
  // expects no NaN.
  p.gemv(a.q(), a.s(), a.sum(), out.data(), 0, 1);
  expectRange(out, w.data(), GgmlType::Q5_K, 512, 0, 4, a);
}

// Several activation rows in one pass: each output row equals the single-row kernel on
// that activation row, M = 1 included, and M above 8 runs in passes of at most 8.
TEST(InterleavedGemv, MultiRowEqualsSingleRowCalls) {
  std::mt19937 rng(28);
  const int n = 12;
  for (GgmlType t : {GgmlType::Q4_K, GgmlType::Q5_K, GgmlType::Q6_K})
    for (int K : {256, 768})
      for (int M : {1, 3, 8, 11}) {
        // M = 11 takes two passes, of eight and three rows, so it shows whether the second pass
        // moves both the activation pointers and the output row on by eight.
        SCOPED_TRACE(std::string(gguf::GgmlType_name(t)) + " K=" + std::to_string(K) + " M=" + std::to_string(M));
        const auto w = kref::randomBlocks(rng, t, n, K);
        const auto a = kref::randomQ8(rng, K, M);
        // Three more columns than the matrix has rows, so a kernel that uses n as the distance
        // between output rows, or writes past a row's end, is caught.
        const int stride = n + 3;
        // The copy is taken while multi still holds only NaN, so both vectors start with the same
        // bits and their padding can be compared too.
        std::vector<float> multi = sentinel(std::size_t(M) * stride), portable = multi;
        std::vector<std::vector<float>> single(M, sentinel(n));
        // Both passes build the pack again from the same weights. The flag limits the single-row
        // calls to the first pass: the tier-1 pass would otherwise overwrite single[], and the
        // comparison below would no longer be between results of one tier.
        auto run = [&](std::vector<float>& dst, bool singles) {
          if (t == GgmlType::Q4_K) {
            auto p = kernels::Q4il::build(w.data(), n, K).value();
            p.gemvMulti(a.q(), a.s(), a.sum(), dst.data(), M, stride, 1, 3);
            // q(m), s(m) and sum(m) select activation row m. All three must move together, since
            // the scales and sums belong to that row's codes.
            for (int m = 0; m < M && singles; ++m) p.gemv(a.q(m), a.s(m), a.sum(m), single[m].data(), 1, 3);
          } else if (t == GgmlType::Q5_K) {
            auto p = kernels::Q5il::build(w.data(), n, K).value();
            p.gemvMulti(a.q(), a.s(), a.sum(), dst.data(), M, stride, 1, 3);
            for (int m = 0; m < M && singles; ++m) p.gemv(a.q(m), a.s(m), a.sum(m), single[m].data(), 1, 3);
          } else {
            auto p = kernels::Q6il::build(w.data(), n, K).value();
            p.gemvMulti(a.q(), a.s(), dst.data(), M, stride, 1, 3);
            for (int m = 0; m < M && singles; ++m) p.gemv(a.q(m), a.s(m), single[m].data(), 1, 3);
          }
        };
        run(multi, true);
        {
          kref::ScopedTier tier(1);
          run(portable, false);
        }
        EXPECT_TRUE(sameBits(multi, portable)) << "portable several-row path differs";
        for (int m = 0; m < M; ++m) {
          // The slice covers all n columns, with columns 0 to 3 outside the groups, so equality
          // with single[m] also shows that both forms leave the same columns alone.
          std::vector<float> row(multi.begin() + m * stride, multi.begin() + m * stride + n);
          EXPECT_TRUE(sameBits(row, single[m])) << "row " << m;
          for (int i = n; i < stride; ++i) EXPECT_TRUE(std::isnan(multi[m * stride + i])) << "padding written";
        }
        // The last activation row is the one furthest from the start of the buffers, and for M =
        // 11 it belongs to the second pass. Its tie to the reference uses arow = M - 1.
        expectRange(single[M - 1], w.data(), t, K, 4, 12, a, M - 1);
      }
}

// Sixteen-row Q4_K groups: every activation row of a several-row call gets the raw
// kernel's bits for every row of groups [1, 3), on tier 2 and on the portable path,
// M above 8 and above 16 included, the repack the same on every tier; columns outside
// the groups and the stride padding stay unwritten.
TEST(SixteenRowQ4k, EveryRowHasTheRawKernelBits) {
  std::mt19937 rng(31);
  // Four groups of sixteen rows; the kernels run on the middle two, so an untouched group lies on
  // each side.
  const int n = 64;
  for (int K : {256, 768, 2304})
    for (int M : {1, 3, 8, 11, 16, 21}) {
      SCOPED_TRACE("K=" + std::to_string(K) + " M=" + std::to_string(M));
      const auto w = kref::randomBlocks(rng, GgmlType::Q4_K, n, K);
      const auto a = kref::randomQ8(rng, K, M);
      // The packed size comes from the library for the given width, so the test does not fix the
      // layout; group g starts at g * gb.
      const std::size_t gb = q4k16_group_bytes(K);
      std::vector<uint8_t> packed(4 * gb);
      // The source step is 16 rows times K / 256 blocks times 144 bytes. For K = 768 that is 16 *
      // 3 * 144 = 6912 bytes a group.
      for (int g = 0; g < 4; ++g) q4k16_repack(w.data() + std::size_t(g) * 16 * (K / 256) * 144, K, packed.data() + g * gb);
      {
        // Only the repack is repeated on tier 0; the kernels below all read the first pack. Equal
        // bytes are what allow a pack made on one tier to be used on another.
        kref::ScopedTier tier(0);
        std::vector<uint8_t> plain(4 * gb);
        for (int g = 0; g < 4; ++g) q4k16_repack(w.data() + std::size_t(g) * 16 * (K / 256) * 144, K, plain.data() + g * gb);
        EXPECT_EQ(plain, packed) << "the repack differs by tier";
      }
      const int stride = n + 5;
      std::vector<float> fast = sentinel(std::size_t(M) * stride), portable = fast;
      // Argument order matters here, since M, stride, K and the group range are all integers and a
      // swap would compile.
      q4k16_gemv_multi(packed.data(), a.q(), a.s(), a.sum(), fast.data(), M, stride, K, 1, 3);
      {
        kref::ScopedTier tier(1);
        q4k16_gemv_multi(packed.data(), a.q(), a.s(), a.sum(), portable.data(), M, stride, K, 1, 3);
      }
      EXPECT_TRUE(sameBits(fast, portable)) << "portable path differs";
      for (int m = 0; m < M; ++m) {
        std::vector<float> raw = sentinel(n);
        // Groups [1, 3) of sixteen rows are rows 16 to 47. The raw kernel serves as the expected
        // result, one activation row at a time.
        q4k_gemv_fast(w.data(), a.q(m), a.s(m), a.sum(m), raw.data(), K, 16, 48);
        std::vector<float> row(fast.begin() + m * stride, fast.begin() + m * stride + n);
        EXPECT_TRUE(sameBits(row, raw)) << "activation row " << m;
        for (int i = n; i < stride; ++i) EXPECT_TRUE(std::isnan(fast[m * stride + i])) << "padding written";
      }
      // Compares only activation row 0 with the reference; the others are tied to the raw kernel
      // by their bits.
      expectRange(std::vector<float>(fast.begin(), fast.begin() + n), w.data(), GgmlType::Q4_K, K, 16, 48, a);
    }
}

// The activation rows of a as the sixteen-row Q4_0 / Q8_0 kernels' block records.
std::vector<uint8_t> raw16Records(const kref::Q8Rows& a) {
  const int K = static_cast<int>(a.k);
  // Records are laid end to end, raw16_act_bytes(K) apart, and the kernels are given no other
  // stride. Each one is built from the codes, scales and sums of its row, so the multi-row calls
  // take this single buffer in place of three pointers.
  std::vector<uint8_t> rec(a.rows * raw16_act_bytes(K));
  for (std::size_t m = 0; m < a.rows; ++m)
    raw16_act_row(a.q(m), a.s(m), a.sum(m), K, rec.data() + m * raw16_act_bytes(K));
  return rec;
}

// Sixteen-row Q4_0 and Q8_0 groups: widths that are not multiples of 256 (padded
// activation rows) and block counts past the repack's whole runs; every activation row
// of a several-row call gets the raw kernel's bits on every row of groups [1, 3), on
// tier 2 and on the portable path, the repack the same on every tier (scales of every
// binary16 kind: subnormal, negative zero, infinity); columns outside the groups and the
// stride padding stay unwritten.
TEST(SixteenRowRaw, EveryRowHasTheRawKernelBits) {
  // What differs between the two formats: block size, sizing, repack and kernel functions, and the
  // raw kernel that gives the expected bits. The blockBytes value must match the type, as all row
  // and block offsets below are worked out from it.
  struct RawSixteen {
    const char* name;
    GgmlType type;
    std::size_t blockBytes;
    std::size_t (*groupBytes)(int32_t);
    void (*repack)(const uint8_t*, int32_t, uint8_t*);
    void (*multi)(const uint8_t*, const uint8_t*, float*, int32_t, int32_t, int32_t, int32_t, int32_t);
    RawFn single;
  };
  const RawSixteen kinds[] = {
      {"q80", GgmlType::Q8_0, 34, q80x16_group_bytes, q80x16_repack, q80x16_gemv_multi,
       [](const uint8_t* w, const kref::Q8Rows& a, float* o, int K, int n0, int n1) {
         q80_gemv_fast(w, a.q(), a.s(), o, K, n0, n1);
       }},
      {"q40", GgmlType::Q4_0, 18, q40x16_group_bytes, q40x16_repack, q40x16_gemv_multi,
       [](const uint8_t* w, const kref::Q8Rows& a, float* o, int K, int n0, int n1) {
         q40_gemv_fast(w, a.q(), a.s(), a.sum(), o, K, n0, n1);
       }},
  };
  // In binary16 these are the smallest subnormal (2^-24), the largest subnormal (1023 * 2^-24),
  // negative zero and positive infinity.
  const uint16_t oddScales[] = {0x0001, 0x03FF, 0x8000, 0x7C00};
  std::mt19937 rng(37);
  const int n = 64;
  for (const RawSixteen& kind : kinds)
    for (int K : {64, 160, 256, 2080})
      for (int M : {1, 3, 8, 11, 21}) {
        SCOPED_TRACE(std::string(kind.name) + " K=" + std::to_string(K) + " M=" + std::to_string(M));
        auto w = kref::randomBlocks(rng, kind.type, n, K);
        // Bytes in one raw row: K / 32 blocks. For K = 160 that is 5 blocks, 170 bytes for Q8_0
        // and 90 for Q4_0.
        const std::size_t rb = std::size_t(K / 32) * kind.blockBytes;
        // The rows are 17, 22, 27 and 32, all within groups 1 and 2, so the odd scales reach the
        // compared results. The remainder keeps the block index inside narrow rows: at K = 64,
        // with two blocks, i = 2 and 3 go to blocks 0 and 1.
        for (int i = 0; i < 4; ++i)  // rows 17 + 5i, each block i of its row
          std::memcpy(w.data() + std::size_t(17 + 5 * i) * rb + std::size_t(i % (K / 32)) * kind.blockBytes,
                      &oddScales[i], 2);
        const auto a = kref::randomQ8(rng, K, M);
        // Built once and used by both tiers, so the two kernel runs read the same activation
        // bytes.
        const std::vector<uint8_t> rec = raw16Records(a);
        const std::size_t gb = kind.groupBytes(K);
        std::vector<uint8_t> packed(4 * gb);
        for (int g = 0; g < 4; ++g) kind.repack(w.data() + std::size_t(g) * 16 * rb, K, packed.data() + g * gb);
        {
          kref::ScopedTier tier(0);
          std::vector<uint8_t> plain(4 * gb);
          for (int g = 0; g < 4; ++g) kind.repack(w.data() + std::size_t(g) * 16 * rb, K, plain.data() + g * gb);
          EXPECT_EQ(plain, packed) << "the repack differs by tier";
        }
        const int stride = n + 5;
        std::vector<float> fast = sentinel(std::size_t(M) * stride), portable = fast;
        kind.multi(packed.data(), rec.data(), fast.data(), M, stride, K, 1, 3);
        {
          kref::ScopedTier tier(1);
          kind.multi(packed.data(), rec.data(), portable.data(), M, stride, K, 1, 3);
        }
        // Only bits are compared in this test, with no tolerance check against the reference: the
        // infinite scale can make a row infinite or NaN, where a distance says nothing.
        EXPECT_TRUE(sameBits(fast, portable)) << "portable path differs";
        for (int m = 0; m < M; ++m) {
          // The raw adapters take a whole activation object and read its first row, so row m is
          // copied into an object of its own. Codes are copied at the padded width, with one scale
          // per 256 and one sum per 32 of them; a padded width of 256 gives 1 scale and 8 sums.
          kref::Q8Rows one;
          one.k = a.k;
          one.padded = a.padded;
          one.rows = 1;
          one.codes.assign(a.q(m), a.q(m) + a.padded);
          one.scales.assign(a.s(m), a.s(m) + a.padded / 256);
          one.sums.assign(a.sum(m), a.sum(m) + a.padded / 32);
          std::vector<float> raw = sentinel(n);
          kind.single(w.data(), one, raw.data(), K, 16, 48);
          std::vector<float> row(fast.begin() + m * stride, fast.begin() + m * stride + n);
          EXPECT_TRUE(sameBits(row, raw)) << "activation row " << m;
          for (int i = n; i < stride; ++i) EXPECT_TRUE(std::isnan(fast[m * stride + i])) << "padding written";
        }
      }
}

// ---- the AVX2 table -------------------------------------------------------------------------

// How a test fills the weight values of every block (scales and d/dmin stay random).
enum class WFill {
  Random,
  AllMax,          // every nibble 15 with its fifth bit (Q5_K) / every Q6_K value 63
  ZeroLowHighSet,  // every nibble 0, fifth bits set (Q5_K); Q6_K low bits 0, high bits 3
  MaxScales,       // AllMax, and 6-bit scales and minimums 63 / Q6_K scales 127 and -128
};
// How a test fills the activation codes (the sums always agree with the codes). Large
// codes against the largest Q6_K values and scales take the block sums past 2^24, where
// their order shows in the bits.
enum class AFill { Random, Plus127, Minus128, Alternating, Large };

void fillWeights(std::vector<uint8_t>& w, GgmlType t, WFill f) {
  // Random leaves the blocks as randomBlocks made them. The other fills overwrite only the fields
  // named below, so d and, where present, dmin keep their random values.
  if (f == WFill::Random) return;
  // 256 columns are exactly one block in each of the three K-quants, so this row size is the block
  // size and the loop visits every block of the matrix.
  const std::size_t bytes = engine::quant::rowBytes(t, 256);
  // Fills two 4-bit values per byte, so 0xFF gives nibbles of 15.
  const uint8_t low = f == WFill::ZeroLowHighSet ? 0x00 : 0xFF;
  for (std::size_t off = 0; off < w.size(); off += bytes) {
    uint8_t* b = w.data() + off;
    if (t == GgmlType::Q6_K) {  // ql[128], qh[64], scales[16], d
      std::memset(b, low, 128);
      // The upper two bits are set in both non-random patterns. With low nibbles of 15 a value is
      // 15 + 3 * 16 = 63; with zero nibbles it is 48.
      std::memset(b + 128, 0xFF, 64);
      // Q6_K scales are signed bytes: the first twelve become 127 and the last four -128, so both
      // ends of the range meet the largest values in one block.
      if (f == WFill::MaxScales)
        for (int s = 0; s < 16; ++s) b[192 + s] = s < 12 ? 0x7F : 0x80;
    } else {  // d, dmin, scales[12], (qh[32]), qs[128]
      // The fifth-bit field pushes the nibbles from byte 16 to byte 48. Every type other than Q6_K
      // takes this branch, and any but Q5_K is laid out as Q4_K.
      const bool five = t == GgmlType::Q5_K;
      std::memset(b + (five ? 48 : 16), low, 128);
      // With the fifth bit set, a value is 31 over a nibble of 15 and 16 over a nibble of 0.
      if (five) std::memset(b + 16, 0xFF, 32);
      // Twelve bytes are 96 bits, the room for eight scales and eight minimums of 6 bits, so all
      // ones makes each of them 63.
      if (f == WFill::MaxScales) std::memset(b + 4, 0xFF, 12);
    }
  }
}

kref::Q8Rows fillAct(std::mt19937& rng, int K, int M, AFill f) {
  // Random data is drawn first for every fill, so the scales stay random even when the codes are
  // replaced.
  kref::Q8Rows a = kref::randomQ8(rng, K, M);
  if (f == AFill::Random) return a;
  std::uniform_int_distribution<int> large(64, 127);
  // Alternating puts -128 at even places and 127 at odd ones, so neighbouring products have
  // opposite signs and each pair of codes adds up to -1.
  for (std::size_t i = 0; i < a.codes.size(); ++i)
    a.codes[i] = f == AFill::Plus127    ? 127
                 : f == AFill::Minus128 ? -128
                 : f == AFill::Large    ? int8_t(large(rng))
                                        : (i % 2 ? 127 : -128);
  // Overwriting the codes made the old sums stale, and the kernels take them as given. Each sum
  // covers 32 codes: 4064 for Plus127, -4096 for Minus128, -16 for Alternating.
  for (std::size_t u = 0; u < a.sums.size(); ++u) {
    int32_t s = 0;
    for (int i = 0; i < 32; ++i) s += a.codes[32 * u + i];
    a.sums[u] = s;
  }
  return a;
}

// Sums over 16 codes, the span of one Q6_K scale (16 scales for 256 columns). The table's Q6_K
// entries take them as an argument, while the exported q6k_gemv_fast does not.
std::vector<int32_t> sums16(const kref::Q8Rows& a) {
  std::vector<int32_t> s(a.codes.size() / 16, 0);
  for (std::size_t u = 0; u < s.size(); ++u)
    for (int i = 0; i < 16; ++i) s[u] += a.codes[16 * u + i];
  return s;
}

// The tier-1 table's K-quant kernels (raw rows over ranges that are not whole batches of
// four, interleaved groups for 1 to 8 activation rows) against the portable table's, bit
// for bit, on random blocks and on the extremes of the integer products: largest values
// against codes of +127 and -128, zero nibbles leaving the minimum term alone, largest
// scales. Rows outside the range stay unwritten.
TEST(Avx2GemvTable, KQuantKernelsGiveThePortableBits) {
  if (kref::cpuTier() < 1) GTEST_SKIP() << "this CPU has no AVX2 tier";
  // The two tables are called directly, not through the exported functions, so the test does not
  // depend on the tier in force and needs no ScopedTier.
  const OrvGemvOps* fast = orv_gemv_avx2_ops();
  const OrvGemvOps* plain = orv_gemv_scalar_ops();
  struct Case {
    int K;
    WFill w;
    AFill a;
  };
  const Case cases[] = {
      {256, WFill::Random, AFill::Random},          {768, WFill::Random, AFill::Random},
      {2304, WFill::Random, AFill::Random},         {512, WFill::AllMax, AFill::Plus127},
      {512, WFill::AllMax, AFill::Minus128},        {512, WFill::MaxScales, AFill::Minus128},
      {512, WFill::MaxScales, AFill::Alternating},  {256, WFill::ZeroLowHighSet, AFill::Random},
      {512, WFill::ZeroLowHighSet, AFill::Minus128}, {1024, WFill::Random, AFill::Plus127},
      {1024, WFill::MaxScales, AFill::Large},       {2304, WFill::AllMax, AFill::Large},
  };
  std::mt19937 rng(41);
  // Interleaved packs need whole groups of four rows, so they are built from the first 12 of the
  // 13; the last row serves only the raw ranges.
  const int N = 13, Nil = 12;
  // In batches of four: 13 rows are three and one over, 1 to 12 is two and three over, 5 to 6 is a
  // lone row, and 2 to 10 is two whole batches from a start that is no multiple of four.
  const int ranges[][2] = {{0, 13}, {1, 12}, {5, 6}, {2, 10}};
  const int groups[][2] = {{0, 3}, {1, 3}};
  for (GgmlType t : {GgmlType::Q4_K, GgmlType::Q5_K, GgmlType::Q6_K})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(gguf::GgmlType_name(t)) + " K=" + std::to_string(c.K) + " weights " +
                   std::to_string(int(c.w)) + " codes " + std::to_string(int(c.a)));
      auto w = kref::randomBlocks(rng, t, N, c.K);
      fillWeights(w, t, c.w);
      // Eight activation rows are made once, enough for the largest M below; the raw-row calls use
      // only the first.
      const auto a = fillAct(rng, c.K, 8, c.a);
      const auto xs = sums16(a);
      for (const auto& r : ranges) {
        SCOPED_TRACE("rows " + std::to_string(r[0]) + ".." + std::to_string(r[1]));
        std::vector<float> got = sentinel(N), want = sentinel(N);
        // Same arguments for both tables, with only the destination changing, so a difference in
        // the outputs can come only from the kernels.
        for (const OrvGemvOps* o : {fast, plain}) {
          float* out = (o == fast ? got : want).data();
          if (t == GgmlType::Q4_K)
            o->q4k(w.data(), a.q(), a.s(), a.sum(), out, c.K, r[0], r[1]);
          else if (t == GgmlType::Q5_K)
            o->q5k(w.data(), a.q(), a.s(), a.sum(), out, c.K, r[0], r[1]);
          else
            o->q6k(w.data(), a.q(), a.s(), xs.data(), out, c.K, r[0], r[1]);
        }
        EXPECT_TRUE(sameBits(got, want));
        // Checked in both directions: a row in the range must hold a number and a row outside it
        // must still be NaN. Equal bits alone would also pass if both tables missed the same row.
        for (int n = 0; n < N; ++n) EXPECT_EQ(std::isnan(got[n]), n < r[0] || n >= r[1]) << "row " << n;
      }
      // One pack is shared by both tables, so the comparison covers the kernels and not the
      // packing.
      std::vector<uint8_t> packed;
      if (t == GgmlType::Q4_K) packed = kernels::Q4il::build(w.data(), Nil, c.K).value().data;
      if (t == GgmlType::Q5_K) packed = kernels::Q5il::build(w.data(), Nil, c.K).value().data;
      if (t == GgmlType::Q6_K) packed = kernels::Q6il::build(w.data(), Nil, c.K).value().data;
      const int stride = Nil + 3;
      for (int M = 1; M <= 8; ++M)
        for (const auto& g : groups) {
          SCOPED_TRACE("M=" + std::to_string(M) + " groups " + std::to_string(g[0]) + ".." + std::to_string(g[1]));
          std::vector<float> got = sentinel(std::size_t(M) * stride), want = got;
          for (const OrvGemvOps* o : {fast, plain}) {
            float* out = (o == fast ? got : want).data();
            if (t == GgmlType::Q4_K)
              o->q4kil(packed.data(), a.q(), a.s(), a.sum(), out, M, stride, c.K, g[0], g[1]);
            else if (t == GgmlType::Q5_K)
              o->q5kil(packed.data(), a.q(), a.s(), a.sum(), out, M, stride, c.K, g[0], g[1]);
            else
              o->q6kil(packed.data(), a.q(), a.s(), xs.data(), out, M, stride, c.K, g[0], g[1]);
          }
          EXPECT_TRUE(sameBits(got, want));
          // The loop runs to stride, not Nil, so the three padding columns count as outside the
          // groups. A group is four rows: {1, 3} must write columns 4 to 11 and nothing else.
          for (int m = 0; m < M; ++m)
            for (int n = 0; n < stride; ++n)
              EXPECT_EQ(std::isnan(got[m * stride + n]), n < 4 * g[0] || n >= 4 * g[1]) << "row " << m << " col " << n;
        }
    }
}

// The tier-1 Q8_0 row kernel against the portable one, bit for bit: random blocks, and
// blocks of -128 and 127 codes under special scales (zero, negative zero, subnormal,
// largest, infinite, NaN) against codes of +127 and -128; ranges that are not whole
// batches of eight rows. Rows outside the range stay unwritten.
TEST(Avx2GemvTable, Q80RowsGiveThePortableBits) {
  if (kref::cpuTier() < 1) GTEST_SKIP() << "this CPU has no AVX2 tier";
  const OrvGemvOps* fast = orv_gemv_avx2_ops();
  const OrvGemvOps* plain = orv_gemv_scalar_ops();
  // In order: zero, negative zero, the smallest subnormal, 65504 (the largest finite binary16),
  // infinity, a NaN and -65504.
  const uint16_t special[] = {0x0000, 0x8000, 0x0001, 0x7BFF, 0x7C00, 0x7E00, 0xFBFF};
  const int N = 21;
  // In batches of eight: 21 rows are two and five over, 1 to 20 is two and three over, 5 to 6 is a
  // lone row, 3 to 19 is two batches from an odd start, and 8 to 16 is a single aligned one.
  const int ranges[][2] = {{0, 21}, {1, 20}, {5, 6}, {3, 19}, {8, 16}};
  std::mt19937 rng(43);
  for (int K : {256, 768, 2304})
    for (bool awkward : {false, true})
      for (AFill f : {AFill::Random, AFill::Plus127, AFill::Minus128, AFill::Alternating}) {
        SCOPED_TRACE("K=" + std::to_string(K) + " awkward " + std::to_string(awkward) + " codes " +
                     std::to_string(int(f)));
        auto w = kref::randomBlocks(rng, GgmlType::Q8_0, N, K);
        if (awkward)
          for (std::size_t b = 0; b < w.size() / 34; ++b) {
            // A Q8_0 block is 34 bytes, a 2-byte scale and then 32 signed codes.
            uint8_t* blk = w.data() + 34 * b;
            std::memcpy(blk, &special[b % std::size(special)], 2);
            // One code in three is -128 and the others 127. Scales repeat every seven blocks, and
            // b / 7 moves the pattern on by one place each time they do, so a scale does not
            // always meet the same code positions.
            for (int i = 0; i < 32; ++i) blk[2 + i] = (b / 7 + i) % 3 == 0 ? 0x80 : 0x7F;
          }
        const auto a = fillAct(rng, K, 1, f);
        for (const auto& r : ranges) {
          SCOPED_TRACE("rows " + std::to_string(r[0]) + ".." + std::to_string(r[1]));
          std::vector<float> got = sentinel(N), want = sentinel(N);
          fast->q80(w.data(), a.q(), a.s(), got.data(), K, r[0], r[1]);
          plain->q80(w.data(), a.q(), a.s(), want.data(), K, r[0], r[1]);
          EXPECT_TRUE(sameBits(got, want));
          // A NaN inside the range is a proper result here, since infinite and NaN scales can
          // produce one, so it is accepted exactly where the portable kernel also gives it.
          for (int n = 0; n < N; ++n) EXPECT_EQ(std::isnan(got[n]), n < r[0] || n >= r[1] || std::isnan(want[n])) << n;
        }
      }
}

// ---- the tier guard ------------------------------------------------------------------------

// One call of every exported entry point that has an AVX-512 form, on small valid inputs.
std::vector<std::pair<std::string, std::function<void()>>> everyEntryPoint() {
  // The inputs are static because the lambdas below capture nothing and run after this function
  // has returned. Static initialisation happens once, in the order written, so later calls of this
  // function reuse the same data.
  static std::mt19937 rng(29);
  static const auto q4 = kref::randomBlocks(rng, GgmlType::Q4_K, 4, 256);
  static const auto q5 = kref::randomBlocks(rng, GgmlType::Q5_K, 4, 256);
  static const auto q6 = kref::randomBlocks(rng, GgmlType::Q6_K, 4, 256);
  static const auto q40 = kref::randomBlocks(rng, GgmlType::Q4_0, 4, 256);
  static const auto q80 = kref::randomBlocks(rng, GgmlType::Q8_0, 4, 256);
  static const auto iq4 = kref::randomBlocks(rng, GgmlType::IQ4_NL, 4, 256);
  static const auto iq2 = kref::randomBlocks(rng, GgmlType::IQ2_XS, 4, 256);
  static const auto a = kref::randomQ8(rng, 256, 2);
  static const auto rec = raw16Records(a);
  static const auto i8 = kref::randomCodes(rng, 4 * 256);
  static const auto i8s = kref::randomScales(rng, 4);
  // Each pack is one group of 256 columns. For Q4_0 that is 4 rows * 8 blocks * 18 bytes = 576.
  static std::vector<uint8_t> p4(608), p5(736), p6(848), p40(576), p16(3072), p40x16(q40x16_group_bytes(256)),
      p80x16(q80x16_group_bytes(256));
  static const auto q16 = kref::randomBlocks(rng, GgmlType::Q4_K, 16, 256);
  static const auto q40x16 = kref::randomBlocks(rng, GgmlType::Q4_0, 16, 256);
  static const auto q80x16 = kref::randomBlocks(rng, GgmlType::Q8_0, 16, 256);
  // The packs are filled before any entry is handed out, because the interleaved kernels read
  // them. These calls are plain statements, so they run again each time the list is requested.
  q4k16_repack(q16.data(), 256, p16.data());
  q40x16_repack(q40x16.data(), 256, p40x16.data());
  q80x16_repack(q80x16.data(), 256, p80x16.data());
  // Row pointers are one 256-column row apart: one block of 144, 176 or 210 bytes for the
  // K-quants, and 8 blocks of 18 bytes, again 144, for Q4_0.
  q4kil_repack4(q4.data(), q4.data() + 144, q4.data() + 288, q4.data() + 432, 1, p4.data());
  q5kil_repack4(q5.data(), q5.data() + 176, q5.data() + 352, q5.data() + 528, 1, p5.data());
  q6kil_repack4(q6.data(), q6.data() + 210, q6.data() + 420, q6.data() + 630, 1, p6.data());
  q40il_repack4(q40.data(), q40.data() + 144, q40.data() + 288, q40.data() + 432, 8, p40.data());
  // Sized for the largest calls, two activation rows with a stride of 16, which use all 32
  // elements. The results are not looked at.
  static float out[32];
  // The order is part of the contract: the tier-2 test picks i8mm_gemv_rows by its position, index
  // 7. New entries belong after it, or that index has to change as well.
  return {
      {"q4kil_gemv", [] { q4kil_gemv(p4.data(), a.q(), a.s(), a.sum(), out, 256, 0, 1); }},
      {"q5kil_gemv", [] { q5kil_gemv(p5.data(), a.q(), a.s(), a.sum(), out, 256, 0, 1); }},
      {"q6kil_gemv", [] { q6kil_gemv(p6.data(), a.q(), a.s(), out, 256, 0, 1); }},
      {"q4kil_gemv_multi", [] { q4kil_gemv_multi(p4.data(), a.q(), a.s(), a.sum(), out, 2, 4, 256, 0, 1); }},
      {"q5kil_gemv_multi", [] { q5kil_gemv_multi(p5.data(), a.q(), a.s(), a.sum(), out, 2, 4, 256, 0, 1); }},
      {"q6kil_gemv_multi", [] { q6kil_gemv_multi(p6.data(), a.q(), a.s(), out, 2, 4, 256, 0, 1); }},
      {"q40il_gemv", [] { q40il_gemv(p40.data(), a.q(), a.s(), a.sum(), out, 256, 0, 1); }},
      {"i8mm_gemv_rows", [] { i8mm_gemv_rows(a.q(), a.s(), i8.data(), i8s.data(), out, 4, 256, 0, 4); }},
      {"q4k_gemv_fast", [] { q4k_gemv_fast(q4.data(), a.q(), a.s(), a.sum(), out, 256, 0, 4); }},
      {"moe_gemv_q4k", [] { moe_gemv_q4k(q4.data(), a.q(), a.s(), a.sum(), out, 256, 0, 4); }},
      {"q5k_gemv_fast", [] { q5k_gemv_fast(q5.data(), a.q(), a.s(), a.sum(), out, 256, 0, 4); }},
      {"q6k_gemv_fast", [] { q6k_gemv_fast(q6.data(), a.q(), a.s(), out, 256, 0, 4); }},
      {"moe_gemv_q6k", [] { moe_gemv_q6k(q6.data(), a.q(), a.s(), out, 256, 0, 4); }},
      {"q40_gemv_fast", [] { q40_gemv_fast(q40.data(), a.q(), a.s(), a.sum(), out, 256, 0, 4); }},
      {"q80_gemv_fast", [] { q80_gemv_fast(q80.data(), a.q(), a.s(), out, 256, 0, 4); }},
      {"iq4nl_gemv_fast", [] { iq4nl_gemv_fast(iq4.data(), a.q(), a.s(), out, 256, 0, 4); }},
      {"iq2xs_gemv_fast", [] { iq2xs_gemv_fast(iq2.data(), a.q(), a.s(), out, 256, 0, 4); }},
      {"q4k16_gemv_multi", [] { q4k16_gemv_multi(p16.data(), a.q(), a.s(), a.sum(), out, 2, 16, 256, 0, 1); }},
      {"q40x16_gemv_multi", [] { q40x16_gemv_multi(p40x16.data(), rec.data(), out, 2, 16, 256, 0, 1); }},
      {"q80x16_gemv_multi", [] { q80x16_gemv_multi(p80x16.data(), rec.data(), out, 2, 16, 256, 0, 1); }},
  };
}

// The message goes to stderr, where death tests look for it, and the parent test searches for the
// same words, so the text must stay the same in all those places.
[[noreturn]] void tripwire() {
  std::fputs("AVX-512 GEMV reached\n", stderr);
  std::abort();
}

// Every entry of this table stops the process.
const OrvGemvOps* tripwireOps() {
  // The entries fill the struct by position, so they must follow the order and number of its
  // fields. A wrong signature does not compile, and a field left without an entry would be a null
  // pointer with no message. Being static, the table outlives every scope that installs it.
  static const OrvGemvOps ops = {
      [](const uint8_t*, const int8_t*, const float*, const int32_t*, float*, int, long, int, int, int) { tripwire(); },
      [](const uint8_t*, const int8_t*, const float*, const int32_t*, float*, int, long, int, int, int) { tripwire(); },
      [](const uint8_t*, const int8_t*, const float*, const int32_t*, float*, int, long, int, int, int) { tripwire(); },
      [](const uint8_t*, const int8_t*, const float*, const int32_t*, float*, int, int, int) { tripwire(); },
      [](const int8_t*, const float*, const int8_t*, const float*, const int32_t*, float*, int, int, int, int) {
        tripwire();
      },
      [](const uint8_t*, const int8_t*, const float*, const int32_t*, float*, int, int, int) { tripwire(); },
      [](const uint8_t*, const int8_t*, const float*, const int32_t*, float*, int, int, int) { tripwire(); },
      [](const uint8_t*, const int8_t*, const float*, const int32_t*, float*, int, int, int) { tripwire(); },
      [](const uint8_t*, const int8_t*, const float*, const int32_t*, float*, int, int, int) { tripwire(); },
      [](const uint8_t*, const int8_t*, const float*, float*, int, int, int) { tripwire(); },
      [](const uint8_t*, const int8_t*, const float*, float*, int, int, int) { tripwire(); },
      [](const uint8_t*, const int8_t*, const float*, float*, int, int, int) { tripwire(); },
      [](const uint8_t*, const int8_t*, const float*, const int32_t*, float*, int, long, int, int, int) { tripwire(); },
      [](const uint8_t*, const uint8_t*, float*, int, long, int, int, int) { tripwire(); },
      [](const uint8_t*, const uint8_t*, float*, int, long, int, int, int) { tripwire(); },
  };
  return &ops;
}

// Installs the stopping table for one scope. The destructor passes nullptr also when a fatal
// assertion leaves the test early, so the table is not left in place for later tests.
struct TripwireScope {
  TripwireScope() { orv_test_set_gemv_vnni_ops(tripwireOps()); }
  ~TripwireScope() { orv_test_set_gemv_vnni_ops(nullptr); }
};

// Runs inside the child process of the test below (ORV_NATIVE_TIER=1 in its
// environment from the start): no entry point may reach the tier-2 table.
TEST(GemvTierGuard, ChildOnTierOne) {
  if (std::getenv("ORV_GEMV_GUARD_CHILD") == nullptr) GTEST_SKIP() << "runs as the child of AvxTwoOnlyOnTierTwo";
  // Fatal on purpose: on another tier the calls below would say nothing about the guard, and the
  // success line must not be printed.
  ASSERT_EQ(orvandel_native_tier(), 1);
  TripwireScope trip;
  for (auto& [name, call] : everyEntryPoint()) {
    SCOPED_TRACE(name);
    call();
  }
  // The parent looks for this exact line. A skipped test also ends with exit status 0, so the
  // status alone would not show that the calls were made.
  std::puts("child: every entry point ran below tier 2");
}

TEST(GemvTierGuard, AvxTwoOnlyOnTierTwo) {
  // Keeps a process that already has the child variable set from starting another child.
  if (std::getenv("ORV_GEMV_GUARD_CHILD") != nullptr) GTEST_SKIP();
  if (orvandel_i8mm_supported() == 0) GTEST_SKIP() << "this CPU has no tier 2";
  // Positive control: on tier 2 each entry point does reach the table.
  {
    // Covers all the death tests in this block. In the threadsafe style the child runs the test
    // again from its start, so it passes this line too and is on tier 2 when it reaches the call.
    kref::ScopedTier tier(2);
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    for (auto& [name, call] : everyEntryPoint()) {
      // Left to a death test of its own after the loop, which finds it by index.
      if (name == "i8mm_gemv_rows") continue;  // reaches the table too, checked below
      SCOPED_TRACE(name);
      // The table is installed inside the statement, which only the death-test child runs, so the
      // parent keeps its normal table.
      EXPECT_DEATH(
          {
            TripwireScope trip;
            call();
          },
          "AVX-512 GEMV reached");
    }
    EXPECT_DEATH(
        {
          TripwireScope trip;
          everyEntryPoint()[7].second();
        },
        "AVX-512 GEMV reached");
  }
  // The guard: a process started with ORV_NATIVE_TIER=1 never reaches it.
  const std::string cmd =
      "ORV_NATIVE_TIER=1 ORV_GEMV_GUARD_CHILD=1 /proc/" + std::to_string(getpid()) +
      "/exe --gtest_filter=GemvTierGuard.ChildOnTierOne 2>&1";
  // The path uses this process's own number because /proc/self in the shell's command would not
  // name the test binary. The variables are set for that one command, so the child has its tier
  // from the start, and 2>&1 puts the tripwire message into the text read here.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  std::size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, got);
  // Called after reading to end of file, so the child cannot block on a full pipe. The result is a
  // wait status, not an exit code, hence the macros below.
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // Guards against a child that exited with 0 without making the calls, for example because the
  // filter matched no test or the test was skipped.
  EXPECT_NE(text.find("child: every entry point ran below tier 2"), std::string::npos) << text;
  EXPECT_EQ(text.find("AVX-512 GEMV reached"), std::string::npos) << text;
}

}  // namespace
