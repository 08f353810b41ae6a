// The kernels module's interleaved records and GEMV wrappers: dimension checks, the
// parallel build, disjoint ranges on the pool, and the row layouts the wrappers hand to
// the native kernels.
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "i8mm.h"
#include "kernels.h"
#include "par.h"
#include "support/ggml_blocks.h"
#include "support/kernels_ref.h"

namespace {

using gguf::GgmlType;

TEST(InterleavedRecords, BuildChecksDimensions) {
  std::vector<uint8_t> src(1 << 16, 0);
  EXPECT_EQ(kernels::Q4il::build(src.data(), 6, 256).error(), Err::BadDimensions);
  EXPECT_EQ(kernels::Q5il::build(src.data(), 4, 300).error(), Err::BadDimensions);
  EXPECT_EQ(kernels::Q6il::build(src.data(), 4, 128).error(), Err::BadDimensions);
  EXPECT_EQ(kernels::Q40il::build(src.data(), 4, 40).error(), Err::BadDimensions);
  // Q4_0 rows of 40 and of 36 blocks both take 5 units of 576 bytes per group.
  EXPECT_EQ(kernels::Q40il::build(src.data(), 8, 1280).value().data.size(), 2u * 5 * 576);
  const auto q = kernels::Q40il::build(src.data(), 8, 1152).value();
  EXPECT_EQ(q.data.size(), 2u * 5 * 576);
  EXPECT_EQ(q.superblocks(), 5u);
  EXPECT_TRUE(kernels::Q4il::build(src.data(), 0, 256).value().data.empty());
}

// Enough groups for the pool to split the repack; every group equals a direct repack.
TEST(InterleavedRecords, ParallelBuildEqualsGroupByGroupRepack) {
  std::mt19937 rng(41);
  const std::size_t n = 512, k = 512, rb = k / 256 * 176, gb = k / 256 * 736;
  const auto w = kref::randomBlocks(rng, GgmlType::Q5_K, n, k);
  const auto rec = kernels::Q5il::build(w.data(), n, k).value();
  ASSERT_EQ(rec.data.size(), n / 4 * gb);
  std::vector<uint8_t> one(gb);
  for (std::size_t g = 0; g < n / 4; ++g) {
    const uint8_t* r0 = w.data() + 4 * g * rb;
    q5kil_repack4(r0, r0 + rb, r0 + 2 * rb, r0 + 3 * rb, int32_t(k / 256), one.data());
    ASSERT_EQ(0, std::memcmp(one.data(), rec.data.data() + g * gb, gb)) << "group " << g;
  }
}

// Disjoint group and row ranges split over the pool write the same outputs as one call.
TEST(InterleavedRecords, DisjointRangesRunInParallel) {
  std::mt19937 rng(44);
  const std::size_t n = 1024, k = 512;
  const auto w4 = kref::randomBlocks(rng, GgmlType::Q4_K, n, k);
  const auto w6 = kref::randomBlocks(rng, GgmlType::Q6_K, n, k);
  const auto a = kref::randomQ8(rng, k);
  const auto q4 = kernels::Q4il::build(w4.data(), n, k).value();
  const auto q6 = kernels::Q6il::build(w6.data(), n, k).value();
  std::vector<float> one4(n), one6(n), raw(n), par4(n), par6(n), parRaw(n);
  q4.gemv(a.q(), a.s(), a.sum(), one4.data(), 0, n / 4);
  q6.gemv(a.q(), a.s(), one6.data(), 0, n / 4);
  kernels::q4k_gemv_fast_raw(w4.data(), a.q(), a.s(), a.sum(), raw.data(), k, 0, n);
  par::par_ranges(n / 4, [&](std::size_t s, std::size_t e) {
    q4.gemv(a.q(), a.s(), a.sum(), par4.data(), s, e);
    q6.gemv(a.q(), a.s(), par6.data(), s, e);
  });
  par::par_ranges(n, [&](std::size_t s, std::size_t e) {
    kernels::q4k_gemv_fast_raw(w4.data(), a.q(), a.s(), a.sum(), parRaw.data(), k, s, e);
  });
  EXPECT_EQ(0, std::memcmp(one4.data(), par4.data(), n * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(one6.data(), par6.data(), n * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(raw.data(), parRaw.data(), n * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(raw.data(), one4.data(), n * sizeof(float)));
}

// Q4_0 activation rows padded to whole superblocks: the m-th row starts superblocks()*256
// codes further on.
TEST(InterleavedRecords, Q40MultiRowsUsePaddedActivations) {
  std::mt19937 rng(42);
  const std::size_t n = 8, k = 1152, M = 3;
  const auto w = kref::randomBlocks(rng, GgmlType::Q4_0, n, k);
  const auto rec = kernels::Q40il::build(w.data(), n, k).value();
  const auto a = kref::randomQ8(rng, k, M);  // rows of 1280 values, the tail zero
  ASSERT_EQ(a.padded, rec.superblocks() * 256);
  const std::size_t stride = 11;
  std::vector<float> out(M * stride, std::nanf(""));
  rec.gemvMulti(a.q(), a.s(), a.sum(), out.data(), M, stride, 0, n / 4);
  for (std::size_t m = 0; m < M; ++m)
    for (std::size_t r = 0; r < n; ++r) {
      const auto ref = kref::refDot(w.data(), GgmlType::Q4_0, k, r, a, m);
      EXPECT_NEAR(out[m * stride + r], ref.value, 2e-5 * ref.magnitude + 1e-6) << m << "," << r;
    }
}

TEST(PackGemvWrapper, UsesTheBlockSumsWhenThePackHasThem) {
  std::mt19937 rng(43);
  const std::size_t n = 20, k = 512;
  const auto wf = kref::randomFloats(rng, n * k, -1.0f, 1.0f);
  const auto pack = kernels::PackedWeight::pack(wf, n, k).value();
  kernels::PackedWeight noSums = pack;
  noSums.wsum.clear();
  const auto act = kref::randomCodes(rng, k);
  const auto as = kref::randomScales(rng, k / 256);
  const auto model = kref::gemm(act.data(), as.data(), pack.q.data(), pack.s.data(), 1, int(n), int(k));
  for (const kernels::PackedWeight* p : {&pack, static_cast<const kernels::PackedWeight*>(&noSums)}) {
    std::vector<float> out(n, std::nanf(""));
    p->gemv_rows(act.data(), as.data(), out.data(), 2, 17);
    for (std::size_t r = 0; r < n; ++r) {
      if (r < 2 || r >= 17)
        EXPECT_TRUE(std::isnan(out[r]));
      else
        EXPECT_EQ(out[r], model[r]) << r;
    }
  }
}

}  // namespace
