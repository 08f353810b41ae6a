// The int8 GEMM family and the fused SwiGLU block against the scalar model, on every
// tier this machine can run (0, 1, 2) and with the software AMX tile unit.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "i8mm.h"
#include "i8mm_internal.h"
#include "support/kernels_ref.h"

namespace {

// One configuration of the parameterised tests: tier goes to ScopedTier, and amx says whether the
// software tile unit is switched on as well. The name becomes part of the test's name.
struct Mode {
  const char* name;
  int tier;
  bool amx;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in Mode's
// namespace; without it a failing parameter is printed as raw bytes.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

// The tile unit is paired with tier 1 as well as tier 2, and both pairs are held to the same count
// of tile products, so capping the tier at 1 must not turn the tile path off.
const Mode kModes[] = {
    {"Tier0", 0, false}, {"Tier1", 1, false}, {"Tier2", 2, false}, {"Tier2Amx", 2, true}, {"Tier1Amx", 1, true},
};

// The software tile unit drives code built for AVX-512 (AMX machines always have it).
bool cpuHasAvx512() {
  // The tier is worked out afresh from the registers read here, so the answer does not depend on a
  // ModeScope that may be in force.
  OrvCpuRegs r;
  orv_cpu_regs_hw(&r);
  return orv_tier_from_regs(&r) == 2;
}

// Sets up the mode for the test's scope.
class ModeScope {
 public:
  // The tile unit goes in before the tier is set. Members are destroyed in reverse order of
  // declaration, so the tier is put back first and the emulation ends last.
  explicit ModeScope(const Mode& m) {
    if (m.amx) amx_.emplace();
    tier_.emplace(m.tier);
  }

 private:
  // Optional because only some modes want the emulation, and because both guards are built in the
  // constructor's body. Swapping these two declarations would swap the order of teardown.
  std::optional<kref::ScopedAmxEmulation> amx_;
  std::optional<kref::ScopedTier> tier_;
};

// Bitwise equality, NaN sentinels included.
::testing::AssertionResult sameBits(const std::vector<float>& got, const std::vector<float>& want) {
  // The sizes are compared first because the loop indexes both vectors by got's length.
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
  // Comparing bytes instead of using == makes +0 and -0 differ and lets two NaNs of the same bits
  // match, so a cell left at its sentinel is reported against a numeric result.
  for (std::size_t i = 0; i < got.size(); ++i)
    if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0)
      return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " vs " << want[i];
  return ::testing::AssertionSuccess();
}

// Outputs start as NaN so that a cell the kernel skips, or one it adds to instead of overwriting,
// cannot pass for a computed number.
std::vector<float> sentinel(std::size_t n) { return std::vector<float>(n, std::nanf("")); }

// Row counts on both sides of the tile height of 16: 15 is all remainder, 16 is one whole block,
// and 35 is two blocks with 3 rows left over.
const int kMs[] = {1, 4, 15, 16, 35};
// 16 fills a tile's width; 40 is not a multiple of 16, so it has no packed copy and no tile
// products.
const int kNs[] = {16, 40};
// Scales come one per 256 columns, so 0 and 128 give no scale at all. 128 is still a multiple of
// 64 and can be packed, which tries the packed argument with no whole block behind it.
const int kKs[] = {0, 128, 256, 1024};

// Fixture for the tests that run once per entry of kModes. The emulated modes pass through SetUp
// unskipped, so each test body has to check for AVX-512 itself before it builds a ModeScope.
class GemmModes : public ::testing::TestWithParam<Mode> {
 protected:
  // A tier above this CPU's runs what the CPU's own tier's instance runs.
  void SetUp() override {
    if (!GetParam().amx && GetParam().tier > kref::cpuTier()) GTEST_SKIP() << "the instance of this CPU's tier runs it";
  }
};

// Number of tile products the AMX path runs for a shape (0 when it does not apply).
long expectedTileDps(int M, int N, int K) {
  // K = 128 passes this check but gives 0 below, since 128 / 256 is 0.
  if (M < 16 || N % 16 != 0 || K % 64 != 0) return 0;
  // One product per block of 16 rows, block of 16 columns and 64-byte stretch of K, four stretches
  // to a block of 256. For M = 35, N = 16, K = 1024 that is 2 * 1 * 4 * 4 = 32; the 3 rows left
  // over add nothing.
  return long(M / 16) * (N / 16) * (K / 256) * 4;
}

// Each entry point gets the same operands and must give the model's bits, whether or not the block
// sums and the packed weights are handed over. Those two arguments may change the route taken but
// not the result.
TEST_P(GemmModes, EveryEntryPointMatchesTheModel) {
  const Mode mode = GetParam();
  if (mode.amx && !cpuHasAvx512()) GTEST_SKIP() << "no AVX-512 on this CPU";
  // Lives to the end of the test, so the tier and the emulation hold for each call below and are
  // undone even when the test returns early.
  ModeScope scope(mode);
  // A fixed seed keeps the operands the same from run to run. The draws follow one another, so
  // adding or moving one changes the data of the shapes after it.
  std::mt19937 rng(1234);
  for (int M : kMs)
    for (int N : kNs)
      for (int K : kKs) {
        SCOPED_TRACE("M=" + std::to_string(M) + " N=" + std::to_string(N) + " K=" + std::to_string(K));
        const int nb = K / 256;
        const auto lhs = kref::randomCodes(rng, std::size_t(M) * K);
        const auto ls = kref::randomScales(rng, std::size_t(M) * nb);
        const auto rhs = kref::randomCodes(rng, std::size_t(N) * K);
        const auto rs = kref::randomScales(rng, std::size_t(N) * nb);
        const auto ws = kref::blockSums(rhs, N, K);
        std::vector<int8_t> bp;
        // The same conditions on N and K as in expectedTileDps. For other shapes bp stays empty
        // and a null pointer is passed in its place.
        if (N % 16 == 0 && K % 64 == 0) {
          // Packing only reorders bytes, so the copy is as large as the weights. With K = 0 it is
          // empty, and both rounds of the bp loop below pass null.
          bp.resize(std::size_t(N) * K);
          i8mm_amx_pack_b(rhs.data(), bp.data(), N, K);
        }
        const auto want = kref::gemm(lhs.data(), ls.data(), rhs.data(), rs.data(), M, N, K);
        const std::size_t cells = std::size_t(M) * N;

        // Up to four combinations of optional arguments, all compared with the one model result
        // computed above.
        for (const int32_t* w : {static_cast<const int32_t*>(nullptr), ws.data()})
          for (const int8_t* b : {static_cast<const int8_t*>(nullptr), static_cast<const int8_t*>(bp.empty() ? nullptr : bp.data())}) {
            SCOPED_TRACE(std::string("i8mm_gemm_pre wsum=") + (w ? "yes" : "null") + " bp=" + (b ? "yes" : "null"));
            // Clears the counters so that the figures read after the call belong to this call
            // alone.
            kref::amxEmulatorReset();
            auto out = sentinel(cells);
            i8mm_gemm_pre(lhs.data(), ls.data(), rhs.data(), rs.data(), w, b, out.data(), M, N, K);
            EXPECT_TRUE(sameBits(out, want));
            const auto st = kref::amxEmulatorStats();
            // The bits alone would not show a silent fall back to the vector rows, so the number
            // of tile products is checked too. It must be 0 when the mode has no tile unit.
            EXPECT_EQ(st.dps, mode.amx ? expectedTileDps(M, N, K) : 0);
            EXPECT_EQ(st.faults, 0);
          }
        {
          auto out = sentinel(cells);
          i8mm_gemm_ws(lhs.data(), ls.data(), rhs.data(), rs.data(), ws.data(), out.data(), M, N, K);
          EXPECT_TRUE(sameBits(out, want)) << "i8mm_gemm_ws";
          // Filled with NaN again before each further entry point; otherwise the previous call's
          // correct output could hide one that writes nothing.
          out = sentinel(cells);
          i8mm_gemm(lhs.data(), ls.data(), rhs.data(), rs.data(), out.data(), M, N, K);
          EXPECT_TRUE(sameBits(out, want)) << "i8mm_gemm";
        }

        // f32 input rows: quantised with lrintf, then the same product.
        const auto x = kref::randomFloats(rng, std::size_t(M) * K, -3.0f, 3.0f);
        std::vector<int8_t> xq;
        std::vector<float> xs;
        // The model's quantiser supplies codes and scales for the expected product, so the f32
        // entry points must equal quantising the rows first and multiplying afterwards.
        kref::quantRows(x.data(), M, K, xq, xs);
        const auto wantF = kref::gemm(xq.data(), xs.data(), rhs.data(), rs.data(), M, N, K);
        {
          auto out = sentinel(cells);
          i8mm_gemm_f32_pre(x.data(), rhs.data(), rs.data(), ws.data(), bp.empty() ? nullptr : bp.data(), out.data(),
                            M, N, K);
          EXPECT_TRUE(sameBits(out, wantF)) << "i8mm_gemm_f32_pre";
          out = sentinel(cells);
          i8mm_gemm_f32_ws(x.data(), rhs.data(), rs.data(), ws.data(), out.data(), M, N, K);
          EXPECT_TRUE(sameBits(out, wantF)) << "i8mm_gemm_f32_ws";
          out = sentinel(cells);
          i8mm_gemm_f32(x.data(), rhs.data(), rs.data(), out.data(), M, N, K);
          EXPECT_TRUE(sameBits(out, wantF)) << "i8mm_gemm_f32";
        }
      }
}

// Larger shapes: several activation group sets, partial weight chunks, tiles split by rows.
TEST_P(GemmModes, LargerShapesMatchTheModel) {
  if (GetParam().amx && !cpuHasAvx512()) GTEST_SKIP() << "no AVX-512 on this CPU";
  ModeScope scope(GetParam());
  std::mt19937 rng(99);
  // K = 4352 is 17 blocks of 256, one more than the 16 of K = 4096. 130 x 48 x 256 leaves 2 rows
  // after eight blocks of 16, and 200 x 16 x 512 leaves 8 after twelve.
  const int shapes[][3] = {{64, 100, 512}, {9, 200, 768}, {130, 48, 256}, {40, 16, 2048}, {200, 16, 512}, {5, 1000, 256}, {2, 20, 4352}, {1, 33, 4096}, {20, 24, 4352}};
  for (const auto& s : shapes) {
    const int M = s[0], N = s[1], K = s[2], nb = K / 256;
    SCOPED_TRACE("M=" + std::to_string(M) + " N=" + std::to_string(N) + " K=" + std::to_string(K));
    const auto lhs = kref::randomCodes(rng, std::size_t(M) * K);
    const auto ls = kref::randomScales(rng, std::size_t(M) * nb);
    const auto rhs = kref::randomCodes(rng, std::size_t(N) * K);
    const auto rs = kref::randomScales(rng, std::size_t(N) * nb);
    const auto ws = kref::blockSums(rhs, N, K);
    const auto want = kref::gemm(lhs.data(), ls.data(), rhs.data(), rs.data(), M, N, K);
    auto out = sentinel(std::size_t(M) * N);
    i8mm_gemm(lhs.data(), ls.data(), rhs.data(), rs.data(), out.data(), M, N, K);
    EXPECT_TRUE(sameBits(out, want)) << "without block sums";
    out = sentinel(std::size_t(M) * N);
    i8mm_gemm_ws(lhs.data(), ls.data(), rhs.data(), rs.data(), ws.data(), out.data(), M, N, K);
    EXPECT_TRUE(sameBits(out, want)) << "with block sums";
  }
}

// Runs the six fused entry points on one set of weights: three take codes with scales, three take
// f32 rows. Each group shares one model result, so block sums and packed copies must not alter a
// bit.
TEST_P(GemmModes, FusedSwigluMatchesTheModel) {
  const Mode mode = GetParam();
  if (mode.amx && !cpuHasAvx512()) GTEST_SKIP() << "no AVX-512 on this CPU";
  ModeScope scope(mode);
  std::mt19937 rng(77);
  // FFN = 0 leaves the three weight matrices empty while the output still has M * DIM cells. A
  // kernel that returned early without writing them would leave the sentinels in place.
  const int dims[][2] = {{256, 512}, {512, 256}, {256, 0}};
  for (int M : kMs)
    for (const auto& d : dims) {
      const int DIM = d[0], FFN = d[1];
      SCOPED_TRACE("M=" + std::to_string(M) + " DIM=" + std::to_string(DIM) + " FFN=" + std::to_string(FFN));
      // The g and u matrices have FFN rows of DIM codes and so dnb scales per row; the d matrix
      // has DIM rows of FFN codes and fnb scales per row. Swapping the two counts would go
      // unnoticed only where DIM equals FFN.
      const int dnb = DIM / 256, fnb = FFN / 256;
      const auto inq = kref::randomCodes(rng, std::size_t(M) * DIM);
      const auto ins = kref::randomScales(rng, std::size_t(M) * dnb);
      const auto gW = kref::randomCodes(rng, std::size_t(FFN) * DIM);
      const auto uW = kref::randomCodes(rng, std::size_t(FFN) * DIM);
      const auto dW = kref::randomCodes(rng, std::size_t(DIM) * FFN);
      const auto gS = kref::randomScales(rng, std::size_t(FFN) * dnb);
      const auto uS = kref::randomScales(rng, std::size_t(FFN) * dnb);
      const auto dS = kref::randomScales(rng, std::size_t(DIM) * fnb);
      const auto gsum = kref::blockSums(gW, FFN, DIM), usum = kref::blockSums(uW, FFN, DIM),
                 dsum = kref::blockSums(dW, DIM, FFN);
      // No shape check is needed before packing here: the sizes in dims are multiples of 256,
      // which satisfies both the 16 and the 64 that the tile layout asks for.
      std::vector<int8_t> gbp(gW.size()), ubp(uW.size()), dbp(dW.size());
      i8mm_amx_pack_b(gW.data(), gbp.data(), FFN, DIM);
      i8mm_amx_pack_b(uW.data(), ubp.data(), FFN, DIM);
      i8mm_amx_pack_b(dW.data(), dbp.data(), DIM, FFN);
      const auto want = kref::ffn(inq.data(), ins.data(), gW.data(), gS.data(), uW.data(), uS.data(), dW.data(),
                                  dS.data(), M, DIM, FFN);
      const std::size_t cells = std::size_t(M) * DIM;
      auto out = sentinel(cells);
      ffn_swiglu_i8mm_pre(inq.data(), ins.data(), gW.data(), gS.data(), uW.data(), uS.data(), dW.data(), dS.data(),
                          gsum.data(), usum.data(), dsum.data(), gbp.data(), ubp.data(), dbp.data(), out.data(), M,
                          DIM, FFN);
      EXPECT_TRUE(sameBits(out, want)) << "ffn_swiglu_i8mm_pre";
      out = sentinel(cells);
      ffn_swiglu_i8mm_ws(inq.data(), ins.data(), gW.data(), gS.data(), uW.data(), uS.data(), dW.data(), dS.data(),
                         gsum.data(), usum.data(), dsum.data(), out.data(), M, DIM, FFN);
      EXPECT_TRUE(sameBits(out, want)) << "ffn_swiglu_i8mm_ws";
      out = sentinel(cells);
      ffn_swiglu_i8mm(inq.data(), ins.data(), gW.data(), gS.data(), uW.data(), uS.data(), dW.data(), dS.data(),
                      out.data(), M, DIM, FFN);
      EXPECT_TRUE(sameBits(out, want)) << "ffn_swiglu_i8mm";

      const auto x = kref::randomFloats(rng, std::size_t(M) * DIM, -2.0f, 2.0f);
      std::vector<int8_t> xq;
      std::vector<float> xs;
      kref::quantRows(x.data(), M, DIM, xq, xs);
      const auto wantF = kref::ffn(xq.data(), xs.data(), gW.data(), gS.data(), uW.data(), uS.data(), dW.data(),
                                   dS.data(), M, DIM, FFN);
      out = sentinel(cells);
      ffn_swiglu_i8mm_f32_pre(x.data(), gW.data(), gS.data(), uW.data(), uS.data(), dW.data(), dS.data(), gsum.data(),
                              usum.data(), dsum.data(), gbp.data(), ubp.data(), dbp.data(), out.data(), M, DIM, FFN);
      EXPECT_TRUE(sameBits(out, wantF)) << "ffn_swiglu_i8mm_f32_pre";
      out = sentinel(cells);
      ffn_swiglu_i8mm_f32_ws(x.data(), gW.data(), gS.data(), uW.data(), uS.data(), dW.data(), dS.data(), gsum.data(),
                             usum.data(), dsum.data(), out.data(), M, DIM, FFN);
      EXPECT_TRUE(sameBits(out, wantF)) << "ffn_swiglu_i8mm_f32_ws";
      out = sentinel(cells);
      ffn_swiglu_i8mm_f32(x.data(), gW.data(), gS.data(), uW.data(), uS.data(), dW.data(), dS.data(), out.data(), M,
                          DIM, FFN);
      EXPECT_TRUE(sameBits(out, wantF)) << "ffn_swiglu_i8mm_f32";
      // Only faults are checked here; the number of tile products is not compared for the fused
      // block.
      EXPECT_EQ(kref::amxEmulatorStats().faults, 0);
    }
}

// GoogleTest accepts only letters, digits and underscores in these suffixes and needs them to be
// distinct, which binds the names in kModes.
INSTANTIATE_TEST_SUITE_P(Tiers, GemmModes, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

TEST(GemmAmx, NoAmxSwitchRoutesEverythingToVnniWithIdenticalResults) {
  if (!cpuHasAvx512()) GTEST_SKIP() << "no AVX-512 on this CPU";
  kref::ScopedAmxEmulation amx;
  std::mt19937 rng(5);
  // Gives 2 * 2 * 2 * 4 = 32 tile products and leaves 3 rows over, so the first run mixes both
  // routes.
  const int M = 35, N = 32, K = 512;
  const auto lhs = kref::randomCodes(rng, std::size_t(M) * K);
  const auto ls = kref::randomScales(rng, std::size_t(M) * 2);
  const auto rhs = kref::randomCodes(rng, std::size_t(N) * K);
  const auto rs = kref::randomScales(rng, std::size_t(N) * 2);
  std::vector<float> withAmx(std::size_t(M) * N), without(std::size_t(M) * N);
  i8mm_gemm(lhs.data(), ls.data(), rhs.data(), rs.data(), withAmx.data(), M, N, K);
  // Shows that the first product did use tiles; without this the final comparison could be between
  // two runs of the same route.
  EXPECT_EQ(kref::amxEmulatorStats().dps, expectedTileDps(M, N, K));
  kref::amxEmulatorReset();
  // Set after a product has already run on tiles in this process, so the switch has to take effect
  // on a later call and not just at first use.
  setenv("ORVANDEL_NO_AMX", "", 1);
  i8mm_gemm(lhs.data(), ls.data(), rhs.data(), rs.data(), without.data(), M, N, K);
  // Cleared before the checks so that the setting does not leak into the tests that follow.
  unsetenv("ORVANDEL_NO_AMX");
  EXPECT_EQ(kref::amxEmulatorStats().dps, 0);
  EXPECT_TRUE(sameBits(withAmx, without));
}

// On a CPU with real AMX tiles (no emulator) the tile path gives the bits of the
// VNNI rows, with the weights read as stored or handed over as a tile copy, for shapes with
// several row and column blocks and rows left to VNNI, and one long enough (K = 4096) that
// the activation rows go in several chunks, the last a partial one.
TEST(GemmAmx, RealTilesEqualVnniRows) {
  // Being able to run AVX-512 is not enough here: the tile unit itself must be reported usable, as
  // no emulation is installed in this test.
  if (!cpuHasAvx512() || i8mm_amx_usable() != 1) GTEST_SKIP() << "no AMX tiles on this CPU";
  std::mt19937 rng(6);
  // The N values are multiples of 16 and the K values of 256, so each shape can be packed and used
  // with tiles. Rows left over are 3 for M = 35, 4 for 100, 7 for 119 and 5 for 533.
  for (auto [M, N, K] :
       {std::array<int, 3>{16, 16, 256}, {35, 48, 512}, {64, 32, 1024}, {100, 80, 768}, {119, 32, 256}, {533, 48, 4096}}) {
    SCOPED_TRACE(std::to_string(M) + "x" + std::to_string(N) + "x" + std::to_string(K));
    const auto lhs = kref::randomCodes(rng, std::size_t(M) * K);
    const auto ls = kref::randomScales(rng, std::size_t(M) * (K / 256));
    const auto rhs = kref::randomCodes(rng, std::size_t(N) * K);
    const auto rs = kref::randomScales(rng, std::size_t(N) * (K / 256));
    const auto ws = kref::blockSums(rhs, N, K);
    std::vector<int8_t> bp(std::size_t(N) * K);
    i8mm_amx_pack_b(rhs.data(), bp.data(), N, K);
    std::vector<float> tiles(std::size_t(M) * N), packed(std::size_t(M) * N), vnni(std::size_t(M) * N);
    i8mm_gemm_pre(lhs.data(), ls.data(), rhs.data(), rs.data(), ws.data(), nullptr, tiles.data(), M, N, K);
    i8mm_gemm_pre(lhs.data(), ls.data(), rhs.data(), rs.data(), ws.data(), bp.data(), packed.data(), M, N, K);
    setenv("ORVANDEL_NO_AMX", "", 1);
    // The reference run: same arguments as the first call, with the tile path switched off through
    // the environment for this call only.
    i8mm_gemm_pre(lhs.data(), ls.data(), rhs.data(), rs.data(), ws.data(), nullptr, vnni.data(), M, N, K);
    unsetenv("ORVANDEL_NO_AMX");
    EXPECT_TRUE(sameBits(tiles, vnni));
    EXPECT_TRUE(sameBits(packed, vnni));
  }
}

// A small matrix, and one with enough tiles that the copy runs in several chunks (80
// tiles of an 80 x 1024 matrix).
TEST(AmxPackB, WritesTheTileLayout) {
  // mul and mod shape the fill pattern of the weights, different for each matrix.
  struct Shape {
    int N, K, mul, mod;
  };
  for (const Shape sh : {Shape{32, 192, 7, 251}, Shape{80, 1024, 13, 253}}) {
    const int N = sh.N, K = sh.K;
    std::vector<int8_t> W(std::size_t(N) * K);
    // Values run from -125 to 125 for mod 251 and from -126 to 126 for mod 253, so they fit int8.
    // The cast to int comes before the subtraction because the index is unsigned and would wrap:
    // byte 1 of the first matrix is 7 - 125 = -118. The periods do not divide the tile size, so a
    // misplaced tile shows.
    for (std::size_t i = 0; i < W.size(); ++i) W[i] = static_cast<int8_t>(int(i * sh.mul % sh.mod) - sh.mod / 2);
    std::vector<int8_t> Bp(W.size(), 0);
    i8mm_amx_pack_b(W.data(), Bp.data(), N, K);
    // A tile is 16 rows of 64 bytes covering 16 weight rows and 64 columns; its row i holds bytes
    // 4i to 4i + 3 of each weight row in turn. For N = 32, K = 192 and indices 1, 2, 3, 5, 1,
    // packed byte 5 * 1024 + 192 + 21 = 5333 is weight byte 21 * 192 + 141 = 4173.
    for (int tn = 0; tn < N / 16; ++tn)
      for (int tk = 0; tk < K / 64; ++tk)
        for (int i = 0; i < 16; ++i)
          for (int j = 0; j < 16; ++j)
            for (int l = 0; l < 4; ++l)
              ASSERT_EQ(Bp[(tn * (K / 64) + tk) * 1024 + i * 64 + j * 4 + l],
                        W[(tn * 16 + j) * K + tk * 64 + 4 * i + l])
                  << N << "x" << K << ": " << tn << " " << tk << " " << i << " " << j << " " << l;
  }
}

TEST(Avx2Rows, GemmRowsWritesOnlyRowsFromM0) {
  if (orvandel_avx2_supported() == 0) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(3);
  const int M = 7, N = 20, m0 = 3;
  for (int K : {128, 512}) {
    const int nb = K / 256;
    const auto lhs = kref::randomCodes(rng, std::size_t(M) * K);
    const auto ls = kref::randomScales(rng, std::size_t(M) * nb);
    const auto rhs = kref::randomCodes(rng, std::size_t(N) * K);
    const auto rs = kref::randomScales(rng, std::size_t(N) * nb);
    auto want = kref::gemm(lhs.data(), ls.data(), rhs.data(), rs.data(), M, N, K);
    // The first 3 * 20 = 60 cells are expected to keep the fill value given to out below. The
    // operands are passed whole, so m0 and M are row numbers in the full matrices and not offsets
    // from a moved pointer.
    for (int i = 0; i < m0 * N; ++i) want[i] = -1.0f;
    std::vector<float> out(std::size_t(M) * N, -1.0f);
    avx2_gemm_rows(lhs.data(), ls.data(), rhs.data(), rs.data(), out.data(), m0, M, N, K);
    EXPECT_TRUE(sameBits(out, want)) << "K=" << K;
  }
}

TEST(Avx2Rows, GemvRowsWritesExactlyItsRange) {
  if (orvandel_avx2_supported() == 0) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(4);
  const int N = 37;
  for (int K : {128, 768}) {
    const int nb = K / 256;
    const auto act = kref::randomCodes(rng, K);
    const auto as = kref::randomScales(rng, nb);
    const auto rhs = kref::randomCodes(rng, std::size_t(N) * K);
    const auto rs = kref::randomScales(rng, std::size_t(N) * nb);
    const auto full = kref::gemm(act.data(), as.data(), rhs.data(), rs.data(), 1, N, K);
    // Half-open ranges: {5, 22} writes cells 5 to 21, and {9, 9} must write nothing. Several ends
    // are off the multiples of eight, and 37 is the full length.
    const int ranges[][2] = {{0, 37}, {5, 22}, {9, 9}, {30, 37}};
    for (const auto& r : ranges) {
      std::vector<float> out(N, -1.0f), want(N, -1.0f);
      // Only the cells in range take the model's values; the rest keep -1, so a write on either
      // side of the range is caught.
      for (int n = r[0]; n < r[1]; ++n) want[n] = full[n];
      i8mm_gemv_rows_avx2(act.data(), as.data(), rhs.data(), rs.data(), out.data(), N, K, r[0], r[1]);
      EXPECT_TRUE(sameBits(out, want)) << "K=" << K << " range " << r[0] << ".." << r[1];
    }
  }
}

// The f32-row quantiser of the GEMM entry points gives lrintf's codes, clamped, for
// every value: exact halves go to the even code, and where lrintf has no long to
// return (NaN, infinities, 2^63 and more) its LONG_MIN clamps to -127.
TEST(QuantRows, CodesAreLrintfClamped) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::uniform_int_distribution<int> pick(0, 255);
  const float specials[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e-40f, 3e38f, -3e38f};
  for (int rep = 0; rep < 300; ++rep) {
    // Two blocks per row, so different cases can be planted in each: exact halves and tiny values
    // in block 0, specials in block 1.
    const int M = 1 + rep % 3, K = 512;
    std::vector<float> x(size_t(M) * K);
    for (auto& v : x) v = u(rng);
    for (int m = 0; m < M; ++m) {
      if (rep % 2 == 0) {  // largest value 127 in block 0: scaled values are the values
        x[size_t(m) * K + pick(rng)] = 127.0f;
        // The planted halves lie between -119.5 and 119.5, below the 127 that makes the scale 1:
        // 2.5 must give 2 and 3.5 must give 4. Should a draw overwrite the 127, the check still
        // holds, because the scale is recomputed from the data.
        for (int i = 0; i < 12; ++i) x[size_t(m) * K + pick(rng)] = std::floor(u(rng) * 40.0f) + 0.5f;
      }
      // The step of 5 shares no factor with the 9 specials, so the 300 rounds reach each of them.
      if (rep % 5 == 1) x[size_t(m) * K + 256 + pick(rng)] = specials[rep % 9];
      // The scale is about 1e-39 / 127 = 7.9e-42, and its reciprocal exceeds the largest float.
      // Nonzero values then scale to infinities and zeros to NaN, so the whole block, positive
      // values included, is expected to be -127.
      if (rep % 7 == 3)  // a tiny block: 1 / scale overflows, scaled values are infinite
        for (int i = 0; i < 256; ++i) x[size_t(m) * K + i] = (i % 3 - 1) * 1e-39f;
    }
    std::vector<int8_t> q(size_t(M) * K);
    std::vector<float> sc(size_t(M) * 2);
    orv_quant_rows(x.data(), M, K, q.data(), sc.data());
    for (int m = 0; m < M; ++m)
      for (int b = 0; b < 2; ++b) {
        const float* xb = x.data() + size_t(m) * K + 256 * b;
        // The comparison is false for NaN, so a NaN does not affect the scale. An infinity makes
        // the scale infinite and inv 0: finite values get code 0, and the infinity itself becomes
        // 0 * inf = NaN and so -127.
        float amax = 0.0f;
        for (int i = 0; i < 256; ++i)
          if (std::fabs(xb[i]) > amax) amax = std::fabs(xb[i]);
        // A block of zeros has scale 0; taking inv as 0 gives it codes of 0 instead of the NaN
        // that 0 * inf would produce.
        const float scale = amax / 127.0f, inv = scale > 0.0f ? 1.0f / scale : 0.0f;
        ASSERT_EQ(std::memcmp(&sc[size_t(m) * 2 + b], &scale, 4), 0);
        for (int i = 0; i < 256; ++i) {
          // Kept as a long until after the clamp; narrowing first would drop the high bits of
          // out-of-range results.
          long c = lrintf(inv * xb[i]);
          c = c > 127 ? 127 : c < -127 ? -127 : c;
          ASSERT_EQ(q[size_t(m) * K + 256 * b + i], c) << rep << " " << xb[i];
        }
      }
  }
}

TEST(StageBuf, GrowsPerSlotAndPerThread) {
  void* a = stage_buf(3, 1000);
  ASSERT_NE(a, nullptr);
  // Writes the full length asked for, so that a buffer shorter than the request has a chance to
  // show, above all under a memory checker.
  std::memset(a, 1, 1000);
  // 1000 bytes plus a quarter is 1250, the largest request the first buffer can still serve.
  EXPECT_EQ(stage_buf(3, 1250), a) << "25 % headroom keeps the buffer";
  // Larger than the headroom, so the slot has to grow. The new pointer is not compared with a,
  // since an allocator may hand back the same address.
  void* b = stage_buf(3, 5000);
  ASSERT_NE(b, nullptr);
  std::memset(b, 2, 5000);
  EXPECT_NE(stage_buf(4, 10), b);
  void* other = nullptr;
  // The join comes before the comparison, so other is written by then. The same slot number on
  // another thread must give a different buffer from the one this thread still holds.
  std::thread([&] { other = stage_buf(3, 10); }).join();
  EXPECT_NE(other, b);
}

TEST(StageBufDeathTest, AnAllocationThatCannotBeHadStopsTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer aborts oversized allocations itself";
#endif
  // Makes GoogleTest run the binary anew for each death check instead of continuing in a bare
  // fork, which matters in a process where other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(stage_buf(2, SIZE_MAX / 2), "panic: OOM");
  // Adding a quarter to this size goes past the top of size_t, so the wrapped sum must not be
  // taken for a request that can be met.
  EXPECT_DEATH(stage_buf(5, SIZE_MAX - 10), "panic: OOM");
}

}  // namespace
