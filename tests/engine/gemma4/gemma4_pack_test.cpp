// The int8 packing kit: the block rule (ties to even, zero blocks, padding), packs of
// GGUF tensors against dequantise-then-quantise, the GEMM and GEMV against an integer
// reference, the clamped GEMM's rows and clamps, where the GEMV runs, the media switch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <numeric>
#include <vector>

#include "engine/gemma4/gemma4_pack.h"
#include "engine/quant.h"
#include "kernels.h"
#include "par.h"
#include "support/ref_quant.h"

namespace {

namespace pk = engine::gemma4_pack;
using gguf::GgmlType;

// Builds repeatable test data with a linear congruential generator, so one seed gives the same
// values on every run. The top 24 bits of the state fit a float exactly, and dividing by 2^23 and
// subtracting 1 puts them in [-1, 1) before the gain is applied.
std::vector<float> randomRows(std::size_t n, std::uint32_t seed, float gain = 1.0f) {
  std::vector<float> v(n);
  std::uint32_t s = seed;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = gain * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

// The largest magnitude in a block of 256 maps to code 127, so the leading 127 fixes the scale at
// 1 and the other inputs reach the rounding step unchanged. Rounding halves away from zero would
// turn 2.5 into 3; ties to even gives 2, while 3.5 still gives 4.
TEST(Gemma4Pack, BlockRuleRoundsTiesToEven) {
  std::vector<float> row(256, 0.0f);
  row[0] = 127.0f;  // scale exactly 1
  const float in[] = {0.5f, 1.5f, 2.5f, -1.5f, -0.5f, -2.5f, 3.5f};
  const int want[] = {0, 2, 2, -2, 0, -2, 4};
  for (std::size_t i = 0; i < 7; ++i) row[1 + i] = in[i];
  auto p = pk::packRowsPadded(row, 1, 256);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->s[0], 1.0f);
  EXPECT_EQ(p->q[0], 127);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(p->q[1 + i], want[i]) << in[i];
  // Activations go through a separate entry point but must follow the same rule as the packed
  // weights, so the same row has to give the same scale and codes.
  auto qa = pk::QuantAct::init(256);
  ASSERT_TRUE(qa.has_value());
  qa->set(row);
  EXPECT_EQ(qa->s[0], 1.0f);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(qa->q[1 + i], want[i]) << in[i];
}

// An all-zero block has no largest magnitude to divide by, so it must come out with scale 0 and
// zero codes. In the other block the single 1.0 is the maximum: the scale is 1/127 and its code 1
// / (1/127) = 127.
TEST(Gemma4Pack, ZeroBlockAndSingleValueBlock) {
  std::vector<float> rows(512, 0.0f);
  rows[256 + 17] = 1.0f;  // second row: one value
  auto p = pk::packRowsPadded(rows, 2, 256);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->s[0], 0.0f);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(p->q[i], 0);
  EXPECT_EQ(p->s[1], 1.0f / 127.0f);
  EXPECT_EQ(p->q[256 + 17], 127);
  // Each block's code sum is kept for the products.
  EXPECT_EQ(p->wsum, (std::vector<std::int32_t>{0, 127}));
  EXPECT_TRUE(p->bp.empty());
  // Two rows of 256 one-byte codes, then a four-byte scale and a four-byte code sum for each of
  // the two blocks: 512 + 8 + 8 = 528.
  EXPECT_EQ(pk::pwBytes(*p), 512u + 4 * 2 + 4 * 2);
}

// Rows are widened to whole blocks of 256, so 300 values become 512 and each row owns two blocks,
// giving 3 * 2 = 6 scales. The second block holds 44 real values and 212 zeros.
TEST(Gemma4Pack, PaddedRowsOf300Values) {
  const auto w = randomRows(3 * 300, 5);
  auto p = pk::packRowsPadded(w, 3, 300);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->k, 512u);
  EXPECT_EQ(p->n, 3u);
  EXPECT_EQ(p->s.size(), 6u);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t i = 300; i < 512; ++i) ASSERT_EQ(p->q[r * 512 + i], 0) << r << " " << i;
    // The first 300 values follow the block rule of the zero-extended row.
    std::vector<float> ext(512, 0.0f);
    // The expected codes come from the quantising kernel run on the row with zeros appended by
    // hand, so padding may change neither the codes nor the scales of the real values.
    std::copy(w.begin() + r * 300, w.begin() + (r + 1) * 300, ext.begin());
    std::vector<std::int8_t> q(512);
    std::vector<float> s(2);
    kernels::quant_row_q8(ext.data(), 512, q.data(), s.data());
    EXPECT_TRUE(std::equal(q.begin(), q.end(), p->q.begin() + r * 512));
    EXPECT_EQ(s[0], p->s[r * 2]);
    EXPECT_EQ(s[1], p->s[r * 2 + 1]);
    // The int start value makes the int8 codes add up in int, where a block's sum cannot wrap.
    for (std::size_t b = 0; b < 2; ++b)
      EXPECT_EQ(p->wsum[r * 2 + b], std::accumulate(q.begin() + 256 * b, q.begin() + 256 * (b + 1), 0)) << r << b;
  }
}

// Packing straight from file bytes must equal decoding each row to floats and quantising that,
// whatever the source type. The width of 512 is a whole number of 256-value Q4_K super-blocks, so
// no padding is involved here.
TEST(Gemma4Pack, TensorPackEqualsDequantisedRowsQuantised) {
  for (GgmlType t : {GgmlType::Q8_0, GgmlType::Q4_0, GgmlType::Q4_K, GgmlType::F16}) {
    SCOPED_TRACE(gguf::GgmlType_name(t));
    const std::size_t n = 70, k = 512;
    const auto vals = randomRows(n * k, 11);
    // The filler in front makes an ignored tensor offset show up, since the rows would then be
    // decoded from the wrong bytes.
    std::vector<std::uint8_t> file(64, 0xAB);  // the tensor starts at byte 64 of the "mapping"
    const auto bytes = testsupport::quantizeRows(t, vals, k);
    file.insert(file.end(), bytes.begin(), bytes.end());
    auto p = pk::packTensor(file, t, 64, n, k);
    ASSERT_TRUE(p.has_value());
    // Encoded rows differ in size by type, so row r is found at 64 + r * rb in the file, while its
    // codes start at r * k in the pack.
    const std::size_t rb = engine::quant::rowBytes(t, k);
    std::vector<float> row(k);
    std::vector<std::int8_t> q(k);
    std::vector<float> s(k / 256);
    for (std::size_t r = 0; r < n; ++r) {
      engine::quant::dequantRow(file.data(), t, 64 + r * rb, k, row.data());
      kernels::quant_row_q8(row.data(), k, q.data(), s.data());
      ASSERT_TRUE(std::equal(q.begin(), q.end(), p->q.begin() + r * k)) << r;
      ASSERT_TRUE(std::equal(s.begin(), s.end(), p->s.begin() + r * 2)) << r;
    }
  }
}

TEST(Gemma4Pack, InjectedFailureLeavesNothing) {
  const auto w = randomRows(4 * 256, 3);
  // The index counts from zero: the next pack succeeds, the one after it fails, and the third
  // succeeds again, so one injected failure does not stick.
  pk::testing::failPackAt(1);
  EXPECT_TRUE(pk::packRowsPadded(w, 4, 256).has_value());
  auto second = pk::packRowsPadded(w, 4, 256);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), Err::OutOfMemory);
  EXPECT_TRUE(pk::packRowsPadded(w, 4, 256).has_value());
  // The setting outlives this test, so it goes back to -1 before other tests pack anything.
  pk::testing::failPackAt(-1);
}

// sum over blocks of (batch scale * pack scale * integer dot), in that float order.
float intRef(const std::int8_t* a, const float* as, const std::int8_t* w, const float* ws, std::size_t k) {
  float c = 0.0f;
  for (std::size_t b = 0; b < k / 256; ++b) {
    std::int32_t d = 0;
    // Widening before the product avoids int8 overflow. A block's dot is at most 256 * 127 * 127 =
    // 4129024, which fits int32 and stays below 2^24, so the conversion to float is exact.
    for (std::size_t j = 0; j < 256; ++j) d += std::int32_t{a[b * 256 + j]} * std::int32_t{w[b * 256 + j]};
    c += (static_cast<float>(d) * as[b]) * ws[b];
  }
  return c;
}

// Checks the batched product and the single-vector product against the same plain loop. The
// reference reads the codes stored by the batch, so the vector path also has to quantise each row
// in an equivalent way.
TEST(Gemma4Pack, BatchGemmAndGemvEqualAnIntegerReference) {
  const std::size_t n = 48, k = 768, rows = 6;
  auto pw = pk::packRowsPadded(randomRows(n * k, 21), n, k);
  ASSERT_TRUE(pw.has_value());
  auto ba = pk::BatchAct::init(5, k);  // 5 rows of room become 6
  ASSERT_TRUE(ba.has_value());
  EXPECT_EQ(ba->q.size(), rows * k);
  // A width of 768 is three blocks, so each batch row has three scales and row i starts at i * 3.
  EXPECT_EQ(ba->s.size(), rows * 3);
  const auto x = randomRows(rows * k, 22, 3.0f);
  ba->set(x.data(), rows, k);
  EXPECT_EQ(ba->rows, rows);
  EXPECT_EQ(ba->k, k);
  std::vector<float> y(rows * n);
  ba->gemm(*pw, y.data());
  auto qa = pk::QuantAct::init(k);
  ASSERT_TRUE(qa.has_value());
  std::vector<float> yv(n);
  for (std::size_t i = 0; i < rows; ++i) {
    qa->set({x.data() + i * k, k});
    qa->gemv(*pw, yv.data());
    for (std::size_t j = 0; j < n; ++j) {
      const float want = intRef(ba->q.data() + i * k, ba->s.data() + i * 3, pw->q.data() + j * k,
                                pw->s.data() + j * 3, k);
      // The integer part is exact but the float sum over blocks may be formed differently, so
      // equality is approximate. The absolute term matters when the result is close to zero, where
      // a relative bound alone would be too tight.
      EXPECT_NEAR(y[i * n + j], want, 1e-5f * std::fabs(want) + 1e-6f) << i << " " << j;
      EXPECT_NEAR(yv[j], want, 1e-5f * std::fabs(want) + 1e-6f) << i << " " << j;
    }
  }
}

// Three rows are an odd count, so the product works on a fourth, zero row internally. The output
// has a fourth row filled with a sentinel to show that this extra row never reaches the caller's
// buffer.
TEST(Gemma4Pack, ClampedGemmWritesItsRowsAndClamps) {
  const std::size_t n_out = 32, in_len = 300;
  auto pw = pk::packRowsPadded(randomRows(n_out * in_len, 31), n_out, in_len);
  ASSERT_TRUE(pw.has_value());
  auto X = randomRows(3 * in_len, 32, 4.0f);
  const float sentinel = 12345.0f;
  std::vector<float> Y(4 * n_out, sentinel);
  ASSERT_TRUE(pk::gemmClamped(*pw, X.data(), 3, in_len, {}, nullptr, Y.data()).has_value());
  for (std::size_t i = 3 * n_out; i < 4 * n_out; ++i) ASSERT_EQ(Y[i], sentinel);
  // Each row alone (with its zero partner row) gives the same result.
  for (std::size_t r = 0; r < 3; ++r) {
    // Equality is exact here: a row's result may not depend on which row it is paired with.
    std::vector<float> one(n_out);
    ASSERT_TRUE(pk::gemmClamped(*pw, X.data() + r * in_len, 1, in_len, {}, nullptr, one.data()).has_value());
    for (std::size_t j = 0; j < n_out; ++j) EXPECT_EQ(one[j], Y[r * n_out + j]);
  }

  // Active clamps: a NaN input counts as in_max, outputs stay within their bounds, and a
  // scratch gives the same bits as the call's own buffers.
  pk::ClampArg c{-1.0f, 1.5f, -0.25f, 0.25f, true};
  auto Xn = X;
  auto Xm = X;
  Xn[7] = std::numeric_limits<float>::quiet_NaN();
  Xm[7] = 1.5f;
  // The bound for the NaN is stored by hand above because std::fmax(NaN, -1) returns -1, which
  // would stand for the lower clamp instead of the upper one.
  for (std::size_t i = 0; i < Xm.size(); ++i) Xm[i] = std::fmin(std::fmax(Xm[i], -1.0f), 1.5f);
  std::vector<float> a(3 * n_out), b(3 * n_out);
  auto sc = pk::Scratch::init(3, in_len, n_out);
  ASSERT_TRUE(sc.has_value());
  // Room for three rows is rounded up to four, and 300 inputs to 512, which is two blocks with one
  // scale each.
  EXPECT_EQ(sc->q.size(), 4u * 512);
  EXPECT_EQ(sc->s.size(), 4u * 2);
  EXPECT_EQ(sc->y.size(), 4u * n_out);
  ASSERT_TRUE(pk::gemmClamped(*pw, Xn.data(), 3, in_len, c, &*sc, a.data()).has_value());
  ASSERT_TRUE(pk::gemmClamped(*pw, Xm.data(), 3, in_len, {}, nullptr, b.data()).has_value());
  bool some_clamped = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The expected values come from an unclamped product on inputs clamped beforehand, with the
    // output bounds applied afterwards.
    EXPECT_EQ(a[i], std::fmin(std::fmax(b[i], -0.25f), 0.25f)) << i;
    some_clamped = some_clamped || std::fabs(b[i]) > 0.25f;
  }
  // Without a value beyond 0.25 the comparison above would pass even if the output clamp did
  // nothing.
  EXPECT_TRUE(some_clamped);
  // Zero rows succeed without touching the output, so a null pointer is allowed there.
  EXPECT_TRUE(pk::gemmClamped(*pw, X.data(), 0, in_len, {}, nullptr, nullptr).has_value());
}

std::mutex g_mu;
std::vector<par::testing::Where> g_where;

// Chunks may report from several worker threads at once, so the shared list is guarded by the
// mutex.
void record(par::testing::Where w, long, const void*, std::size_t, std::size_t) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_where.push_back(w);
}

// With a single worker everything runs inline and 64 rows would look the same as 63, hence the
// skip.
TEST(Gemma4Pack, GemvStaysInlineBelow64Rows) {
  if (par::num_threads() < 2) GTEST_SKIP() << "needs two workers";
  auto qa = pk::QuantAct::init(256);
  ASSERT_TRUE(qa.has_value());
  qa->set(randomRows(256, 41));
  for (std::size_t n : {63u, 64u}) {
    auto pw = pk::packRowsPadded(randomRows(n * 256, 42), n, 256);
    ASSERT_TRUE(pw.has_value());
    std::vector<float> out(n, -1.0f);
    g_where.clear();
    par::testing::setChunkHook(record);
    qa->gemv(*pw, out.data());
    // The hook is removed before the list is read, so no later parallel work can append to it.
    par::testing::setChunkHook(nullptr);
    // Staying inline means exactly one recorded chunk, marked as an inline run; with 64 rows the
    // work must be handed out differently.
    const bool inline_only = g_where.size() == 1 && g_where[0] == par::testing::Where::inline_run;
    EXPECT_EQ(inline_only, n == 63) << n;
    for (float v : out) EXPECT_NE(v, -1.0f);
  }
}

// The packs are on by default, and just "0" and "false" in either case shown switch them off;
// "no", "00" and an empty value leave them on. A native tier below 2 overrides the variable.
TEST(Gemma4Pack, MediaPacksSwitch) {
  struct Row {
    const char* value;  // nullptr: unset
    bool on;
  };
  // Read before the tier is forced down, so the last check can confirm that the original tier is
  // back.
  const bool tier2 = kernels::nativeTier() >= 2;
  for (Row r : {Row{nullptr, true}, Row{"0", false}, Row{"false", false}, Row{"FALSE", false}, Row{"no", true},
                Row{"", true}, Row{"1", true}, Row{"00", true}}) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    if (r.value) setenv("ORV_G4_MEDIA_PACKS", r.value, 1); else unsetenv("ORV_G4_MEDIA_PACKS");
    EXPECT_EQ(pk::mediaPacksEnabled(), r.on && tier2);
  }
  unsetenv("ORV_G4_MEDIA_PACKS");
  setenv("ORV_NATIVE_TIER", "1", 1);
  // The tier is cached, so a changed variable takes effect only after this reset; the same holds
  // when it is unset below.
  kernels::resetTierForTests();
  EXPECT_FALSE(pk::mediaPacksEnabled());
  unsetenv("ORV_NATIVE_TIER");
  kernels::resetTierForTests();
  EXPECT_EQ(pk::mediaPacksEnabled(), tier2);
}

}  // namespace
