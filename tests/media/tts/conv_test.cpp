// Speech-synthesis arrays, convolution layers, normalisations, activations and the
// codec's decoder stack: all-or-nothing allocation, every layer against an independent
// f64 model, the dense convolution's sums in the exact order of engine::quant::dotOff,
// the same bits on one thread, on the pools and on every kernel tier, zero and NaN
// inputs of the transposed convolution, and the decoder stack's lengths, causality,
// identity residual units, missing tensors and freed intermediates at tiny widths.
// ctest-labels: asan
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/quant.h"
#include "media/tts/array2d.h"
#include "media/tts/codec.h"
#include "media/tts/conv.h"
#include "media/tts/layers.h"
#include "par.h"
#include "support/budget_resource.h"
#include "support/lower_tiers.h"
#include "support/tts_ref.h"
#include "tts_conv.h"
#include "tts_test_util.h"

namespace {

namespace tts = media::tts;
namespace ref = testsupport::tts_ref;
using ref::Mat;

using tts_test::expectClose;
using tts_test::heap;
using tts_test::onOneThread;
using tts_test::sameBits;
using tts_test::toMat;

// Refuses its n-th request (counted from 0) and every later one while armed.
class FailAt final : public testsupport::CountingResource {
 public:
  // The resource starts armed at position n: with n = 0 the first request already fails, with n =
  // 2 two requests pass and the third fails.
  explicit FailAt(std::size_t n) : n_(n) {}
  // Counts refused requests too, so after a run it equals n exactly when the operation made n
  // requests and none was refused.
  std::size_t requests() const { return seen_; }

 private:
  // The post-increment compares the old count, which makes the position zero-based. The count
  // keeps growing past n, so nothing succeeds again after the first refusal.
  bool refuse(std::size_t) override { return seen_++ >= n_; }
  std::size_t n_, seen_ = 0;
};

// Deterministic 64-bit congruential generator. The same seed gives the same sequence, so failures
// repeat; the state relies on unsigned arithmetic wrapping modulo 2^64.
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed * 2654435761u + 1) {}
  float next(float scale = 1.0f) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The top 24 bits are an integer from 0 to 2^24 - 1; subtracting 2^23 and dividing by 2^23
    // maps them to [-1, 1). All zero bits give -1, 0x800000 gives 0 and 0xFFFFFF gives 1 - 2^-23.
    // Each of these fits a float's 24-bit significand, so the conversion does not round.
    return scale * (static_cast<float>(static_cast<std::int64_t>(s >> 40) - (1 << 23)) / float(1 << 23));
  }
  // Draws in index order from the shared state. Adding, removing or reordering calls on one Rng
  // therefore changes all values drawn after that point in the test.
  std::vector<float> vec(std::size_t n, float scale = 1.0f) {
    std::vector<float> v(n);
    for (float& x : v) x = next(scale);
    return v;
  }
};

// Builds c rows of t columns, the channel-by-time layout used throughout these tests, and fills it
// row by row so that the contents depend only on the shape and the generator's state.
tts::Array2d makeArray(std::size_t c, std::size_t t, Rng& rng, float scale = 1.0f) {
  auto a = tts::alloc2dConst(heap(), c, t);
  EXPECT_TRUE(a.has_value());
  for (std::size_t i = 0; i < c; ++i)
    for (float& v : (*a)[i]) v = rng.next(scale);
  return std::move(*a);
}

// ---- arrays --------------------------------------------------------------------------

TEST(TtsArrays, ShapesCopiesAndPadding) {
  // No rows is a valid shape and gives an empty array, not an error. Likewise three rows of no
  // columns keep their three rows, each an empty span.
  auto none = tts::alloc2dConst(heap(), 0, 5);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->size(), 0u);
  auto flat = tts::alloc2dConst(heap(), 3, 0);
  ASSERT_TRUE(flat.has_value());
  ASSERT_EQ(flat->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE((*flat)[i].empty());

  Rng rng(1);
  auto a = makeArray(3, 4, rng);
  auto c = tts::clone2d(heap(), a);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(sameBits(*c, a));
  (*c)[1][2] = 99.0f;  // deep: the source keeps its value
  EXPECT_NE(a[1][2], 99.0f);

  // Two zeros go in front of each 4-column row, so rows grow to 6 columns and source column t
  // moves to t + 2.
  auto p = tts::padLeft(heap(), a, 2);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ((*p)[i].size(), 6u);
    EXPECT_EQ((*p)[i][0], 0.0f);
    EXPECT_EQ((*p)[i][1], 0.0f);
    for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ((*p)[i][t + 2], a[i][t]);
  }
  tts::free2d(*p);
  EXPECT_EQ(p->size(), 0u);
}

// A refusal at every request in turn: OutOfMemory and every byte back; one request more
// succeeds. The dense convolution reserves its scratch first, so a refused reservation
// also starts no pool job.
TEST(TtsArrays, RefusedRequestLeavesNothing) {
  Rng rng(2);
  auto src = makeArray(4, 70, rng);
  // Three output channels, four input channels and three taps: the 36 weights that the
  // conv1dCausal entry below needs.
  const std::vector<float> w = rng.vec(3 * 4 * 3);
  std::size_t chunks = 0;
  // The hook lambda captures nothing, so it can reach the test's local counter only through a
  // static pointer. The counter dies with the test, which is why the hook is taken out again at
  // the end.
  static std::size_t* chunk_count = nullptr;
  chunk_count = &chunks;
  par::testing::setChunkHook([](par::testing::Where, long, const void*, std::size_t, std::size_t) { ++*chunk_count; });
  const struct {
    const char* name;
    std::function<bool(std::pmr::memory_resource&)> run;
  } ops[] = {
      {"alloc2dConst", [&](auto& r) { return tts::alloc2dConst(r, 4, 3).has_value(); }},
      {"clone2d", [&](auto& r) { return tts::clone2d(r, src).has_value(); }},
      {"padLeft", [&](auto& r) { return tts::padLeft(r, src, 3).has_value(); }},
      {"conv1dCausal", [&](auto& r) { return tts::conv1dCausal(r, src, w, {}, 4, 3, 3, 1).has_value(); }},
  };
  for (const auto& op : ops) {
    // Moves the point of failure one request further each time until the operation succeeds. An
    // operation with two requests fails at k = 0 and k = 1 and succeeds at k = 2.
    for (std::size_t k = 0;; ++k) {
      FailAt res(k);
      // Reset for every attempt, since the check below concerns only the jobs started by this one.
      chunks = 0;
      const bool ok = op.run(res);
      // Holds on success as well as on refusal: the lambdas return only has_value(), so the result
      // is destroyed, and its memory given back, before this line.
      EXPECT_EQ(res.live(), 0u) << op.name << " refused at " << k;
      if (ok) {
        // Success at k with exactly k requests shows that every request had its turn at being
        // refused, with none skipped or swallowed.
        EXPECT_EQ(k, res.requests()) << op.name;
        break;
      }
      EXPECT_EQ(chunks, 0u) << op.name << ": a pool job ran after refusal " << k;
      // Bounds the search, so an operation that never succeeds ends the test instead of looping
      // forever.
      ASSERT_LT(k, 20u) << op.name;
    }
  }
  par::testing::setChunkHook(nullptr);
}

// ---- dense convolution ---------------------------------------------------------------

struct DenseCase {
  // Channels in and out, taps per kernel, dilation and input columns. Without bias the layer is
  // given an empty span.
  std::size_t in_c, out_c, k, dil, t;
  bool causal, bias;
};

// bias + dotOff over the gathered patch, column by column: the defining sum.
Mat denseByDotOff(tts::RowList x, const std::vector<float>& w, const std::vector<float>& bias, const DenseCase& c) {
  // span is the number of input columns between a kernel's first and last tap, both included: k =
  // 7 with dilation 3 covers 19. Causal padding is span - 1, which makes the output as long as the
  // input. The values are signed because positions before column 0 are computed below.
  const long pad = c.causal ? long((c.k - 1) * c.dil) : 0, span = long(c.dil * (c.k - 1) + 1), t_n = long(c.t);
  // Without padding, 40 columns and a span of 19 give 22 outputs. An input shorter than the span
  // still gives one column: T = 20 with k = 7 and dilation 9 has a span of 55.
  const long t_out = t_n + pad >= span ? t_n + pad - span + 1 : 1;
  const std::size_t P = c.in_c * c.k;
  Mat y(c.out_c, std::vector<double>(std::size_t(t_out)));
  std::vector<float> patch(P);
  for (long t = 0; t < t_out; ++t) {
    for (std::size_t ch = 0; ch < c.in_c; ++ch)
      for (std::size_t j = 0; j < c.k; ++j) {
        // With k = 7, dilation 3 and causal padding 18, output column 0 reads positions -18, -15,
        // up to 0, so no output sees a later input column.
        const long idx = t - pad + long(j * c.dil);
        // Positions outside the input read as zero, on the left for causal padding and on the
        // right when the input is shorter than the span. The patch is ordered by channel and then
        // by tap, matching one output's block of P weights.
        patch[ch * c.k + j] = idx >= 0 && idx < t_n ? x[ch][std::size_t(idx)] : 0.0f;
      }
    // Output o takes its P weights from offset o * P. The bias is added to the finished dot
    // product and does not start the sum; since the caller compares exactly, that order matters.
    for (std::size_t o = 0; o < c.out_c; ++o)
      y[o][std::size_t(t)] = (c.bias ? bias[o] : 0.0f) + engine::quant::dotOff(patch.data(), w.data(), o * P, P);
  }
  return y;
}

// Checks each case twice. The double-precision reference catches a wrong formula within a
// tolerance, while the exact comparison catches a changed order of summation that the tolerance
// would hide.
TEST(TtsConv, DenseAgainstReferenceAndDotOrder) {
  const DenseCase cases[] = {
      {5, 7, 7, 1, 40, false, true},   {5, 7, 7, 3, 40, false, true},  {3, 6, 7, 9, 80, false, true},
      {4, 5, 7, 9, 20, false, true},   // fewer columns than the span: one column
      {9, 13, 3, 1, 70, true, true},   {6, 10, 7, 9, 70, true, true},  {16, 9, 7, 3, 90, true, false},
      {20, 4, 1, 1, 65, true, true},   {37, 11, 7, 1, 9, true, true},  // 259-value patches
  };
  Rng rng(3);
  for (const auto& c : cases) {
    const std::string what = "in " + std::to_string(c.in_c) + " out " + std::to_string(c.out_c) + " k " +
                             std::to_string(c.k) + " dil " + std::to_string(c.dil) + " T " + std::to_string(c.t) +
                             (c.causal ? " causal" : "");
    auto x = makeArray(c.in_c, c.t, rng);
    // The bias is drawn even for the case that does not use it; only the span passed to the layer
    // is then empty.
    const auto w = rng.vec(c.out_c * c.in_c * c.k, 0.5f), bias = rng.vec(c.out_c);
    const std::span<const float> b = c.bias ? std::span<const float>(bias) : std::span<const float>();
    auto y = c.causal ? tts::conv1dCausal(heap(), x, w, b, c.in_c, c.out_c, c.k, c.dil)
                      : tts::conv1d(heap(), x, w, b, c.in_c, c.out_c, c.k, 1, 0, c.dil);
    ASSERT_TRUE(y.has_value()) << what;
    const std::size_t span = c.dil * (c.k - 1) + 1;
    // Same length rule as in denseByDotOff, where causal padding cancels the span: (T + span - 1)
    // - span + 1 = T.
    const std::size_t want = c.causal ? c.t : (c.t >= span ? c.t - span + 1 : 1);
    ASSERT_EQ((*y)[0].size(), want) << what;
    expectClose(*y, ref::conv1d(toMat(x), w, b, c.in_c, c.out_c, c.k, c.dil, c.causal), 1e-5, what);
    const Mat exact = denseByDotOff(x, w, bias, c);
    for (std::size_t o = 0; o < c.out_c; ++o)
      for (std::size_t t = 0; t < want; ++t) ASSERT_EQ((*y)[o][t], float(exact[o][t])) << what << " o " << o << " t " << t;
    if (c.causal) {  // column 0 sees only the last tap of input column 0
      for (std::size_t o = 0; o < c.out_c; ++o) {
        // At output column 0 the other taps of every channel fall on padding, so only index k - 1
        // of each kernel contributes. This recomputes the sum without either helper, and would
        // expose a kernel applied in reverse.
        double s = c.bias ? bias[o] : 0.0;
        for (std::size_t ch = 0; ch < c.in_c; ++ch) s += double(w[(o * c.in_c + ch) * c.k + c.k - 1]) * x[ch][0];
        EXPECT_NEAR((*y)[o][0], s, 1e-5 * (1 + std::fabs(s))) << what;
      }
    }
  }
}

// ---- transposed convolution ----------------------------------------------------------

TEST(TtsConv, TransposedLengthsAgainstReference) {
  // The untrimmed length is (T - 1) * s + k, and the causal form drops k - s columns to leave T *
  // s. For s = 8, k = 16 and T = 9 that is 80 columns, then 72. The non-causal row keeps its full
  // 6 + 3 * 9 = 33.
  const struct {
    std::size_t in_c, out_c, s, k, t;
    bool causal;
    std::size_t len;
  } cases[] = {
      {6, 5, 8, 16, 9, true, 72}, {7, 4, 5, 10, 13, true, 65}, {5, 6, 4, 8, 20, true, 80},
      {4, 70, 3, 6, 30, true, 90},                               // 70 rows: split over the pool
      {6, 4, 2, 2, 70, true, 2 + 2 * 69},                        // k = stride: nothing trimmed
      {5, 3, 3, 6, 10, false, 6 + 3 * 9}, {3, 4, 2, 3, 10, true, 20},  // a shape without a native form
  };
  Rng rng(4);
  for (const auto& c : cases) {
    const std::string what = "s " + std::to_string(c.s) + " k " + std::to_string(c.k) + " T " + std::to_string(c.t);
    auto x = makeArray(c.in_c, c.t, rng);
    // Zeros of both signs among ordinary values exercise the skipping of zero inputs. These
    // positions require every case to have at least two input channels and four columns.
    x[1][2] = 0.0f;
    x[0][3] = -0.0f;
    const auto w = rng.vec(c.in_c * c.out_c * c.k), bias = rng.vec(c.out_c);
    auto y = c.causal ? tts::convTranspose1dCausal(heap(), x, w, bias, c.out_c, c.k, c.s)
                      : tts::convTranspose1d(heap(), x, w, bias, c.out_c, c.k, c.s);
    ASSERT_TRUE(y.has_value()) << what;
    ASSERT_EQ((*y)[0].size(), c.len) << what;
    expectClose(*y, ref::convTranspose(toMat(x), w, bias, c.out_c, c.k, c.s, c.causal), 1e-5, what);
  }
}

// Zero inputs (0 and -0) are skipped even against infinite weights; a NaN input makes
// exactly its k output positions NaN, in every output row.
TEST(TtsConv, TransposedZeroAndNanInputs) {
  const std::size_t in_c = 2, out_c = 3, s = 4, k = 8, t = 6;
  // Zero times infinity is NaN, so any zero input that was multiplied instead of skipped would
  // show up in the output.
  const std::vector<float> inf_w(in_c * out_c * k, std::numeric_limits<float>::infinity()), bias{0.5f, -1.0f, 2.0f};
  auto x = tts::alloc2dConst(heap(), in_c, t);
  ASSERT_TRUE(x.has_value());
  (*x)[0][1] = -0.0f;
  (*x)[1][4] = -0.0f;
  // Every input is zero here, relying on alloc2dConst to hand out zeroed storage, so the output
  // must be the bare bias of each row.
  auto y = tts::convTranspose1d(heap(), *x, inf_w, bias, out_c, k, s);
  ASSERT_TRUE(y.has_value());
  for (std::size_t o = 0; o < out_c; ++o)
    for (float v : (*y)[o]) EXPECT_EQ(v, bias[o]);

  Rng rng(5);
  const auto w = rng.vec(in_c * out_c * k);
  (*x)[1][2] = std::numeric_limits<float>::quiet_NaN();
  (*x)[0][0] = 1.0f;
  y = tts::convTranspose1d(heap(), *x, w, bias, out_c, k, s);
  ASSERT_TRUE(y.has_value());
  // Input column 2 writes from 2 * s = 8 through 8 + k - 1 = 15, hence the range 8 to 15. The 1.0
  // in column 0 reaches only positions 0 to 7 and stays finite.
  for (std::size_t o = 0; o < out_c; ++o)
    for (std::size_t p = 0; p < (*y)[o].size(); ++p) EXPECT_EQ(std::isnan((*y)[o][p]), p >= 8 && p < 16) << p;
}

// Every stride and kernel with a vector form, plain and causal, gives the portable loop's
// bits on each lower tier: input lengths around the vectors' blocks (one position, a
// partial block, interior blocks and edges), zeros of both signs (skipped, even against
// an infinite weight), a NaN and an infinity among the inputs, one input row and several.
// The AVX-512 form is checked on its own as well, where the CPU can run it.
TEST(TtsConv, TransposedVectorFormsGiveThePortableBits) {
  const std::size_t strides[] = {2, 3, 4, 5, 8};
  // Asked of the CPU at run time, because the kernel is called directly further down and would hit
  // illegal instructions on a machine without these extensions.
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  Rng rng(12);
  for (std::size_t s : strides)
    for (std::size_t m : {1u, 2u})
      for (std::size_t t : {1u, 7u, 40u})
        for (std::size_t in_c : {1u, 3u})
          for (bool causal : {false, true}) {
            // Kernels of one stride, where neighbouring inputs do not overlap in the output, and
            // of two strides, where each output position can receive from two input columns.
            const std::size_t k = m * s, out_c = 5;
            const std::string what = "s " + std::to_string(s) + " k " + std::to_string(k) + " T " +
                                     std::to_string(t) + " rows " + std::to_string(in_c) + (causal ? " causal" : "");
            auto x = makeArray(in_c, t, rng);
            // With T = 1 this is the only special value. With T = 7 the index is 3, so the
            // infinity below overwrites it and the negative zero in column 1 remains as the
            // skipped input.
            x[in_c - 1][t / 2] = 0.0f;
            // The columns used here do not exist when T = 1. With T = 7 they are 1, 5 and 3, with
            // T = 40 they are 1, 38 and 3, so none of them collide even when there is a single
            // row.
            if (t > 3) {
              x[0][1] = -0.0f;
              x[0][t - 2] = std::numeric_limits<float>::quiet_NaN();
              x[in_c - 1][3] = std::numeric_limits<float>::infinity();
            }
            auto w = rng.vec(in_c * out_c * k);
            w[0] = std::numeric_limits<float>::infinity();  // a zero input times it would be NaN
            const auto bias = rng.vec(out_c);
            // Captures the inputs by reference and redoes the whole convolution on each call, so
            // that only the selected kernel tier differs between results.
            const auto run = [&] {
              auto y = causal ? tts::convTranspose1dCausal(heap(), x, w, bias, out_c, k, s)
                              : tts::convTranspose1d(heap(), x, w, bias, out_c, k, s);
              EXPECT_TRUE(y.has_value()) << what;
              return std::move(*y);
            };
            const auto native = run();
            testsupport::forEachLowerTier([&](const char* tier) {
              // Compares bit patterns, since the outputs contain NaN and ordinary float comparison
              // would call a NaN unequal to itself.
              EXPECT_TRUE(sameBits(native, run())) << what << " tier " << tier;
            });
            // The AVX-512 form wherever the CPU has those instructions (its tier also
            // asks for VNNI), over two ranges of output rows.
            if (avx512) {
              // The kernel takes no causal flag; the trimming reaches it only through the output
              // length, taken here from the finished result. The row ranges [0, 2) and [2, 5)
              // together fill the whole array, which also shows that a row does not depend on how
              // the rows are split.
              auto y = tts::alloc2dConst(heap(), out_c, native[0].size());
              ASSERT_TRUE(y.has_value());
              for (auto [o0, o1] : {std::pair<std::size_t, std::size_t>{0, 2}, {2, out_c}})
                ASSERT_TRUE(orv_native::avx512ConvTransposeRows(x.grid().data(), in_c, t, w.data(), out_c, k, s,
                                                                bias.data(), o0, o1, y->grid().data(),
                                                                native[0].size()));
              EXPECT_TRUE(sameBits(native, *y)) << what << " AVX-512";
            }
          }
}

// ---- channel map, depthwise, norms, activations --------------------------------------

TEST(TtsConv, ChannelMapAndDepthwise) {
  Rng rng(6);
  auto x = makeArray(19, 70, rng);
  const auto w = rng.vec(11 * 19), bias = rng.vec(11);
  auto y = tts::linChan(heap(), x, w, bias, 19, 11, 70);
  ASSERT_TRUE(y.has_value());
  expectClose(*y, ref::linChan(toMat(x), w, bias, 11), 1e-5, "linChan");

  // Depthwise means one 7-tap kernel and one bias per channel, with no mixing between the 19
  // channels.
  const auto dw = rng.vec(19 * 7), db = rng.vec(19);
  auto d = tts::depthwiseConv1dCausal(heap(), x, dw, db, 19, 7);
  ASSERT_TRUE(d.has_value());
  expectClose(*d, ref::depthwiseCausal(toMat(x), dw, db, 7), 1e-5, "depthwise");

  // Short weights are refused before anything is read.
  EXPECT_EQ(tts::linChan(heap(), x, std::span(w).first(w.size() - 1), bias, 19, 11, 70).error(), Err::BadDimensions);
  // Asking for 20 input channels contradicts both the 19 rows of x and the 209 weights, where 20 *
  // 11 would need 220.
  EXPECT_EQ(tts::conv1dCausal(heap(), x, w, bias, 20, 11, 1, 1).error(), Err::BadDimensions);
}

TEST(TtsLayers, NormsAndActivations) {
  Rng rng(7);
  const std::size_t c_n = 12, t_n = 9;
  const auto w = rng.vec(c_n), b = rng.vec(c_n);

  auto eq = tts::alloc2dConst(heap(), c_n, t_n);
  ASSERT_TRUE(eq.has_value());
  // When all values are equal, subtracting the mean leaves zero, so the scale has no effect and
  // the output must be exactly the channel's bias. It also covers a variance of zero, which must
  // not lead to a division by zero.
  for (std::size_t c = 0; c < c_n; ++c) std::fill((*eq)[c].begin(), (*eq)[c].end(), 0.3f);
  ASSERT_TRUE(tts::layerNormChan(*eq, w, b, c_n, t_n).has_value());
  for (std::size_t c = 0; c < c_n; ++c)
    for (float v : (*eq)[c]) EXPECT_EQ(v, b[c]);

  auto x = makeArray(c_n, t_n, rng, 3.0f);
  // The layers in this test work in place, so the reference needs its own copy taken before the
  // call. The same order is kept for each layer below.
  Mat m = toMat(x);
  ASSERT_TRUE(tts::layerNormChan(x, w, b, c_n, t_n).has_value());
  ref::layerNorm(m, w, b);
  expectClose(x, m, 1e-6, "layerNorm");

  x = makeArray(c_n, t_n, rng, 3.0f);
  m = toMat(x);
  ASSERT_TRUE(tts::rmsNormChan(x, w, t_n).has_value());
  ref::rmsNorm(m, w);
  expectClose(x, m, 1e-6, "rmsNorm");

  x = makeArray(c_n, t_n, rng, 6.0f);
  m = toMat(x);
  tts::geluChan(x);
  ref::gelu(m);
  expectClose(x, m, 1e-6, "gelu");

  x = makeArray(c_n, t_n, rng, 4.0f);
  m = toMat(x);
  const auto alpha = rng.vec(c_n, 0.5f), beta = rng.vec(c_n, 0.5f);
  ASSERT_TRUE(tts::snake(x, alpha, beta).has_value());
  ref::snake(m, alpha, beta);
  expectClose(x, m, 1e-5, "snake");

  // alpha = beta = 0: x + sin(x)^2 / (1 + 1e-9).
  x = makeArray(c_n, t_n, rng, 4.0f);
  // Zero parameters act as factors of one in the expected value, not as zeros; otherwise the sine
  // term would vanish or the division blow up.
  m = toMat(x);
  const std::vector<float> zeros(c_n, 0.0f);
  ASSERT_TRUE(tts::snake(x, zeros, zeros).has_value());
  for (std::size_t c = 0; c < c_n; ++c)
    for (std::size_t t = 0; t < t_n; ++t) {
      const double v = m[c][t], want = v + std::sin(v) * std::sin(v) / (1 + 1e-9);
      EXPECT_NEAR(x[c][t], want, 1e-6 * (1 + std::fabs(want)));
    }
}

// ---- threads and tiers ---------------------------------------------------------------

TEST(TtsConv, SameBitsOnOneThreadThePoolAndEveryTier) {
  // With a single thread the pooled and one-thread runs would be the same run and the comparison
  // would prove nothing.
  ASSERT_GE(par::num_threads(), 2u);
  Rng rng(8);
  auto wide = makeArray(24, 150, rng), narrow = makeArray(24, 40, rng), tall = makeArray(20, 30, rng);
  // Sized for the largest user and shared by the smaller ones. The 40-row transposed call receives
  // all 16000 values of wt although it needs 20 * 40 * 10 = 8000, so surplus weights must be
  // accepted.
  const auto wc = rng.vec(33 * 24 * 7), bc = rng.vec(80), wt = rng.vec(20 * 80 * 10);
  // The sizes are picked so that both the split and the inline path of the convolutions run;
  // changing them can silently drop one of the two from the comparison.
  const auto runAll = [&] {
    std::vector<tts::Array2d> out;
    out.push_back(*tts::conv1dCausal(heap(), wide, wc, std::span(bc).first(33), 24, 33, 7, 3));  // 150 columns
    out.push_back(*tts::conv1dCausal(heap(), narrow, wc, {}, 24, 33, 7, 1));                      // 40: inline
    out.push_back(*tts::linChan(heap(), wide, std::span(wc).first(33 * 24), {}, 24, 33, 150));
    out.push_back(*tts::convTranspose1dCausal(heap(), tall, wt, bc, 80, 10, 5));                  // 80 rows
    out.push_back(*tts::convTranspose1dCausal(heap(), tall, wt, std::span(bc).first(40), 40, 10, 5));  // inline
    return out;
  };
  // This run, on the pool and the default tier, is the baseline for both comparisons below.
  const auto pooled = runAll();
  const auto single = onOneThread(runAll);
  for (std::size_t i = 0; i < pooled.size(); ++i) EXPECT_TRUE(sameBits(pooled[i], single[i])) << "op " << i;
  testsupport::forEachLowerTier([&](const char* tier) {
    const auto lowered = runAll();
    for (std::size_t i = 0; i < pooled.size(); ++i)
      EXPECT_TRUE(sameBits(pooled[i], lowered[i])) << "tier " << tier << " op " << i;
  });
}

// ---- decoder stack -------------------------------------------------------------------

// A codec at tiny widths (32 latent channels, 48 after the input convolution), weights
// scaled by the fan-in so that the activations stay near 1.
class TtsDecStack : public ::testing::Test {
 protected:
  void SetUp() override {
    codec.dims.codec_latent = 32;
    codec.dims.dec_first = 48;
    Rng rng(9);
    // The product of the strides, 8 * 5 * 4 * 3 = 480, is the number of output samples per latent
    // column that the tests below count on.
    const std::size_t strides[4] = {8, 5, 4, 3};
    add("tok_dec.dec.0.conv.weight", rng.vec(48 * 32 * 7, 1.0f / std::sqrt(32.0f * 7)));
    add("tok_dec.dec.0.conv.bias", rng.vec(48, 0.1f));
    std::size_t c = 48;
    for (int b = 1; b <= 4; ++b) {
      // Each block halves the channels, 48 to 24, 12, 6 and finally 3, so the first width must
      // stay divisible by 16.
      const std::size_t s = strides[b - 1], co = c / 2;
      add(fmt("tok_dec.dec.%d.snake.alpha", b), rng.vec(c, 0.3f));
      add(fmt("tok_dec.dec.%d.snake.beta", b), rng.vec(c, 0.3f));
      // The transposed kernels are two strides long, giving c * co * 2s weights.
      add(fmt("tok_dec.dec.%d.conv_t.weight", b), rng.vec(c * co * 2 * s, 1.0f / std::sqrt(float(c))));
      add(fmt("tok_dec.dec.%d.conv_t.bias", b), rng.vec(co, 0.1f));
      // Three residual units per block, all at the block's output width co: a 7-tap convolution
      // followed by a 1-tap one, each with its own activation parameters.
      for (int r = 0; r < 3; ++r) {
        add(fmt("tok_dec.dec.%d.res.%d.act1.alpha", b, r), rng.vec(co, 0.3f));
        add(fmt("tok_dec.dec.%d.res.%d.act1.beta", b, r), rng.vec(co, 0.3f));
        add(fmt("tok_dec.dec.%d.res.%d.conv1.weight", b, r), rng.vec(co * co * 7, 0.5f / std::sqrt(co * 7.0f)));
        add(fmt("tok_dec.dec.%d.res.%d.conv1.bias", b, r), rng.vec(co, 0.1f));
        add(fmt("tok_dec.dec.%d.res.%d.act2.alpha", b, r), rng.vec(co, 0.3f));
        add(fmt("tok_dec.dec.%d.res.%d.act2.beta", b, r), rng.vec(co, 0.3f));
        add(fmt("tok_dec.dec.%d.res.%d.conv2.weight", b, r), rng.vec(co * co, 0.5f / std::sqrt(float(co))));
        add(fmt("tok_dec.dec.%d.res.%d.conv2.bias", b, r), rng.vec(co, 0.1f));
      }
      c = co;
    }
    // c is now 3, the width left by the last block. The final convolution mixes those channels
    // into one, hence a single bias.
    add("tok_dec.dec.5.snake.alpha", rng.vec(c, 0.3f));
    add("tok_dec.dec.5.snake.beta", rng.vec(c, 0.3f));
    add("tok_dec.dec.6.conv.weight", rng.vec(c * 7, 1.0f / std::sqrt(c * 7.0f)));
    add("tok_dec.dec.6.conv.bias", rng.vec(1, 0.1f));
  }
  // Formats with only one %d ignore the extra argument r, which printf-style functions permit. The
  // longest name has 32 characters and fits the buffer.
  static std::string fmt(const char* f, int b, int r = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, b, r);
    return buf;
  }
  // The codec holds only a span into store, which owns the values. Map nodes do not move, so
  // adding other names leaves existing spans valid; replacing a tensor swaps its buffer, so the
  // span must be set again after the assignment, as done here.
  void add(const std::string& name, std::vector<float> v) {
    store[name] = std::move(v);
    codec.w.insert_or_assign(std::pmr::string(name, &codec.arena), std::span<const float>(store[name]));
  }
  // Gives the reference the same tensors the codec sees, with an empty span for a name that is
  // absent.
  ref::Lookup lookup() {
    return [this](const std::string& n) { return codec.wt(n).value_or(std::span<const float>{}); };
  }

  // Declared before codec, and so destroyed after it, which keeps the spans in codec.w valid for
  // the codec's whole life.
  std::map<std::string, std::vector<float>> store;
  tts::Codec codec;
};

TEST_F(TtsDecStack, LengthsCausalityAndReference) {
  Rng rng(10);
  auto h = makeArray(32, 5, rng);
  // Separate resources for the result and the intermediates let the test tell a leaked
  // intermediate from the output that is meant to stay.
  testsupport::BudgetResource out_res, work;
  auto y = codec.decStack(out_res, h, work);
  ASSERT_TRUE(y.has_value());
  ASSERT_EQ(y->size(), 1u);
  EXPECT_EQ((*y)[0].size(), 480u * 5);
  EXPECT_EQ(work.live(), 0u);                              // every intermediate freed
  EXPECT_EQ(out_res.live(), sizeof(std::span<float>) + 480 * 5 * sizeof(float));  // only the output
  expectClose(*y, ref::decStack(lookup(), toMat(h), 32, 48), 1e-4, "decStack");

  // The first two columns alone give the first 960 samples, bit for bit.
  auto h2 = tts::alloc2dConst(heap(), 32, 2);
  ASSERT_TRUE(h2.has_value());
  // Only the time axis is cut; all 32 channels are kept.
  for (std::size_t c = 0; c < 32; ++c) std::copy_n(h[c].begin(), 2, (*h2)[c].begin());
  auto y2 = codec.decStack(heap(), *h2);
  ASSERT_TRUE(y2.has_value());
  ASSERT_EQ((*y2)[0].size(), 960u);
  // Equal bits show that later latent columns do not influence earlier samples, and that the input
  // length does not alter the arithmetic.
  EXPECT_EQ(std::memcmp((*y2)[0].data(), (*y)[0].data(), 960 * sizeof(float)), 0);
}

TEST_F(TtsDecStack, ZeroResidualUnitIsIdentity) {
  // With both convolutions at zero the unit's branch yields zero whatever its activations do,
  // leaving only the input that is added back.
  for (const char* part : {"conv1.weight", "conv1.bias", "conv2.weight", "conv2.bias"}) {
    const std::string n = fmt("tok_dec.dec.%d.res.%d.", 2, 1) + part;
    add(n, std::vector<float>(store[n].size(), 0.0f));
  }
  Rng rng(11);
  // Block 2 works at 12 channels after its halving (48, 24, 12), so the array needs 12 rows.
  auto x = makeArray(12, 50, rng, 2.0f);
  auto before = tts::clone2d(heap(), x);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(codec.resUnit(heap(), x, 2, 1, 12, 3).has_value());
  EXPECT_TRUE(sameBits(x, *before));
}

TEST_F(TtsDecStack, MissingOrShortTensorFoundBeforeWork) {
  Rng rng(12);
  auto h = makeArray(32, 2, rng);
  EXPECT_FALSE(codec.decStackMissing().has_value());
  // One tensor from the middle of the stack and the very last one used: finding the latter up
  // front shows that the check covers the stack to its end.
  for (const std::string name : {"tok_dec.dec.3.res.2.conv1.weight", "tok_dec.dec.6.conv.bias"}) {
    // A copy, because add() below replaces the stored vector that has to be restored afterwards.
    const auto saved = store[name];
    codec.w.erase(codec.w.find(std::string_view(name)));
    testsupport::BudgetResource out_res, work;
    EXPECT_EQ(codec.decStackMissing().value_or(""), name);
    EXPECT_EQ(codec.decStack(out_res, h, work).error(), Err::MissingTensor);
    // A peak of zero means that not even a temporary was allocated before the tensor was found
    // missing.
    EXPECT_EQ(work.peak(), 0u);
    // One value too few is reported just like an absent tensor, under the same name and error.
    auto shorter = saved;
    shorter.pop_back();
    add(name, shorter);
    EXPECT_EQ(codec.decStackMissing().value_or(""), name);
    EXPECT_EQ(codec.decStack(out_res, h, work).error(), Err::MissingTensor);
    EXPECT_EQ(work.peak(), 0u);
    // Restored so that the next name, and the checks after the loop, start from a complete codec.
    add(name, saved);
  }
  // An input with fewer rows than the latent width is refused, and nothing stays behind.
  testsupport::BudgetResource work;
  EXPECT_EQ(codec.decStack(heap(), std::span(h.rows()).first(31), work).error(), Err::BadDimensions);
  EXPECT_EQ(work.live(), 0u);
  // A refused intermediate anywhere in the stack: OutOfMemory, every byte back.
  for (std::size_t budget : {std::size_t(20000), std::size_t(200000)}) {
    // The tensors and the input are complete here, so the budget is the only thing that can make
    // the call fail.
    testsupport::BudgetResource tight(budget);
    EXPECT_EQ(codec.decStack(heap(), h, tight).error(), Err::OutOfMemory) << budget;
    EXPECT_EQ(tight.live(), 0u);
  }
}

}  // namespace
