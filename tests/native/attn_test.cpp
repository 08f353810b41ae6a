// Attention rows against a scalar model of their operation order, on tiers 0, 1 and 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "i8mm.h"
#include "i8mm_internal.h"
#include "kernels.h"
#include "support/kernels_ref.h"

namespace {

float red8(const float* a) { return ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7])); }

float modelDotF16(const std::vector<float>& q, const std::vector<uint16_t>& k, int n) {
  float acc[8] = {};
  int i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) acc[l] = std::fma(q[i + l], kref::half(k[i + l]), acc[l]);
  float d = red8(acc);
  for (; i < n; ++i) d = d + kref::half(k[i]) * q[i];
  return d;
}

float modelDotQ8(const std::vector<float>& q, const std::vector<uint8_t>& c, const std::vector<uint16_t>& sc,
                 const std::vector<uint16_t>& mn, int blk0, int n) {
  float d = 0.0f;
  for (int b = 0; b < n / 32; ++b) {
    float sd[8] = {}, sq[8] = {};
    for (int g = 0; g < 4; ++g)
      for (int l = 0; l < 8; ++l) {
        sd[l] = std::fma(q[32 * b + 8 * g + l], float(c[32 * b + 8 * g + l]), sd[l]);
        sq[l] = sq[l] + q[32 * b + 8 * g + l];
      }
    d = d + (red8(sd) * kref::half(sc[blk0 + b]) + red8(sq) * kref::half(mn[blk0 + b]));
  }
  return d;
}

// Finite halves of moderate size, subnormals included.
std::vector<uint16_t> randomHalves(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> e(0, 17), m(0, 1023), s(0, 1);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = static_cast<uint16_t>((s(rng) << 15) | (e(rng) << 10) | m(rng));
  return v;
}

bool same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class AttnTiers : public ::testing::TestWithParam<int> {
 protected:
  // A tier above this CPU's runs what the CPU's own tier's instance runs.
  void SetUp() override {
    if (GetParam() > kref::cpuTier()) GTEST_SKIP() << "the instance of this CPU's tier runs it";
  }
};

TEST_P(AttnTiers, F16RowsFollowTheFusedOrder) {
  kref::ScopedTier tier(GetParam());
  std::mt19937 rng(11);
  for (int n : {0, 1, 7, 8, 13, 64, 67}) {
    const auto q = kref::randomFloats(rng, n + 1, -1.0f, 1.0f);
    const auto k = randomHalves(rng, n + 1);
    EXPECT_TRUE(same(orv_attn_dot_f16(q.data(), k.data(), n), modelDotF16(q, k, n))) << "dot n=" << n;

    auto out = kref::randomFloats(rng, n + 1, -1.0f, 1.0f);
    auto want = out;
    const float w = 0.37f;
    int i = 0;
    for (; i + 8 <= n; i += 8)
      for (int l = 0; l < 8; ++l) want[i + l] = std::fma(w, kref::half(k[i + l]), want[i + l]);
    for (; i < n; ++i) want[i] = want[i] + w * kref::half(k[i]);
    orv_attn_axpy_f16(out.data(), k.data(), w, n);
    for (int j = 0; j <= n; ++j) EXPECT_TRUE(same(out[j], want[j])) << "axpy n=" << n << " j=" << j;
  }
}

TEST_P(AttnTiers, Q8RowsUseWholeBlocksFromBlk0) {
  kref::ScopedTier tier(GetParam());
  std::mt19937 rng(12);
  std::uniform_int_distribution<int> code(0, 255);
  const int blocks = 6;
  std::vector<uint8_t> c(32 * blocks);
  for (auto& x : c) x = static_cast<uint8_t>(code(rng));
  auto sc = randomHalves(rng, blocks + 2), mn = randomHalves(rng, blocks + 2);
  sc[3] = 0;  // a block with scale 0 contributes only its minimum
  const auto q = kref::randomFloats(rng, 32 * blocks, -1.0f, 1.0f);
  for (int n : {0, 31, 32, 40, 64, 192})
    for (int blk0 : {0, 2}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " blk0=" + std::to_string(blk0));
      EXPECT_TRUE(same(orv_attn_dot_q8(q.data(), c.data(), sc.data(), mn.data(), blk0, n),
                       modelDotQ8(q, c, sc, mn, blk0, n)));
      auto out = kref::randomFloats(rng, 32 * blocks, -1.0f, 1.0f);
      auto want = out;
      const float w = -0.81f;
      for (int b = 0; b < n / 32; ++b) {
        const float a = w * kref::half(sc[blk0 + b]), m = w * kref::half(mn[blk0 + b]);
        for (int i = 0; i < 32; ++i) want[32 * b + i] = std::fma(float(c[32 * b + i]), a, m) + want[32 * b + i];
      }
      orv_attn_axpy_q8(out.data(), c.data(), sc.data(), mn.data(), blk0, w, n);
      for (std::size_t j = 0; j < out.size(); ++j) ASSERT_TRUE(same(out[j], want[j])) << "axpy j=" << j;
    }
}

// The in-order row kernels against the scalar loops they replace: each score is its
// own sum over the head in index order (rounded product, then addition, from 0) times
// the scale; each output value its own sum over the positions in order. Lengths and
// head widths off every vector width, strides wider than a head, 1 to 8 queries over
// the same rows, and rows holding every kind of half (subnormals, infinities, NaN).
TEST_P(AttnTiers, F16ScoresAndValuesKeepTheLoopOrder) {
  kref::ScopedTier tier(GetParam());
  std::mt19937 rng(14);
  auto eq = [](float a, float b) { return same(a, b) || (a != a && b != b); };
  for (int hd : {1, 7, 16, 33, 64, 256, 300})
    for (int len : {1, 5, 16, 17, 40})
      for (int nq : {1, 2, 3, 4, 8}) {
        SCOPED_TRACE("hd=" + std::to_string(hd) + " len=" + std::to_string(len) + " nq=" + std::to_string(nq));
        const std::size_t stride = std::size_t(hd) + 24;
        auto rows = randomHalves(rng, stride * len);
        if (len > 3) {
          rows[stride * 1 + 0] = 0x7C00;       // +inf
          rows[stride * 2 + hd / 2] = 0x7E01;  // NaN
          rows[stride * 3 + hd - 1] = 0x0001;  // smallest subnormal
        }
        std::vector<std::vector<float>> q(nq), got(nq, std::vector<float>(len + 3, 99.0f));
        std::vector<const float*> qp(nq);
        std::vector<float*> sp(nq);
        for (int i = 0; i < nq; ++i) {
          q[i] = kref::randomFloats(rng, hd, -1.0f, 1.0f);
          qp[i] = q[i].data();
          sp[i] = got[i].data();
        }
        const float scale = 0.0625f;
        orv_attn_scores_f16(qp.data(), nq, rows.data(), stride, len, hd, scale, sp.data());
        for (int i = 0; i < nq; ++i) {
          for (int t = 0; t < len; ++t) {
            float acc = 0.0f;
            for (int j = 0; j < hd; ++j) acc = acc + kref::half(rows[stride * t + j]) * q[i][j];
            ASSERT_TRUE(eq(got[i][t], acc * scale)) << i << " " << t;
          }
          for (int t = len; t < len + 3; ++t) ASSERT_EQ(got[i][t], 99.0f) << "wrote past the scores";
        }

        std::vector<std::vector<float>> w(nq), out(nq, std::vector<float>(hd + 5, 7.0f));
        std::vector<const float*> wp(nq);
        std::vector<float*> op(nq);
        for (int i = 0; i < nq; ++i) {
          w[i] = kref::randomFloats(rng, len, 0.0f, 1.0f);
          wp[i] = w[i].data();
          op[i] = out[i].data();
        }
        orv_attn_values_f16(op.data(), nq, rows.data(), stride, len, hd, wp.data());
        for (int i = 0; i < nq; ++i) {
          std::vector<float> ref(hd, 0.0f);
          for (int t = 0; t < len; ++t)
            for (int j = 0; j < hd; ++j) ref[j] = w[i][t] * kref::half(rows[stride * t + j]) + ref[j];
          for (int j = 0; j < hd; ++j) ASSERT_TRUE(eq(out[i][j], ref[j])) << i << " " << j;
          for (int j = hd; j < hd + 5; ++j) ASSERT_EQ(out[i][j], 7.0f) << "wrote past the head";
        }
      }
}

// The form for queries of different lengths (blocks of prompt rows, each with the
// query heads of one KV head) gives every query what the one-length form gives it
// alone, bit for bit: lengths differ inside a block of four rows and between a short
// block and its long mirror, heads and lengths are off every vector width, more
// queries than one group of accumulators, and a decoding token's few queries. Weights past a query's length are NaN, so a
// position added to a sum it does not reach shows; scores past it must stay unwritten.
TEST_P(AttnTiers, F16RowsOfDifferentLengthsMatchOneRowAtATime) {
  kref::ScopedTier tier(GetParam());
  std::mt19937 rng(27);
  auto eq = [](float a, float b) { return same(a, b) || (a != a && b != b); };
  struct Case {
    int hd, group;
    std::vector<int> row_lens;
  };
  const Case cases[] = {
      {7, 1, {1, 2, 3, 4}},
      {33, 3, {5, 6, 7, 8, 61, 62, 63, 64}},
      {64, 4, {16, 17, 18, 19, 129, 130, 131}},
      {129, 2, {3, 300, 301, 302, 303}},
      {16, 8, {40, 41, 42, 43, 44, 45, 46, 47}},
      {64, 1, {3, 40, 41}},
      {272, 2, {70, 5}},
  };
  for (const Case& c : cases) {
    const int nq = c.group * static_cast<int>(c.row_lens.size());
    SCOPED_TRACE("hd=" + std::to_string(c.hd) + " nq=" + std::to_string(nq));
    int longest = 0;
    for (int l : c.row_lens) longest = std::max(longest, l);
    const std::size_t stride = std::size_t(c.hd) + 8;
    auto keys = randomHalves(rng, stride * longest), vals = randomHalves(rng, stride * longest);
    std::vector<int> lens(nq);
    std::vector<std::vector<float>> q(nq), w(nq);
    std::vector<std::vector<float>> sc(nq, std::vector<float>(longest + 2, 99.0f)), out(nq);
    std::vector<const float*> qp(nq), wp(nq);
    std::vector<float*> sp(nq), op(nq);
    for (int i = 0; i < nq; ++i) {
      lens[i] = c.row_lens[i / c.group];
      q[i] = kref::randomFloats(rng, c.hd, -1.0f, 1.0f);
      w[i] = kref::randomFloats(rng, longest, 0.0f, 1.0f);
      for (int t = lens[i]; t < longest; ++t) w[i][t] = std::nanf("");
      out[i].assign(c.hd + 3, 7.0f);
      qp[i] = q[i].data();
      wp[i] = w[i].data();
      sp[i] = sc[i].data();
      op[i] = out[i].data();
    }
    orv_attn_scores_f16_rows(qp.data(), nq, keys.data(), stride, lens.data(), c.hd, 0.125f, sp.data());
    orv_attn_values_f16_rows(op.data(), nq, vals.data(), stride, lens.data(), c.hd, wp.data());
    for (int i = 0; i < nq; ++i) {
      std::vector<float> s1(lens[i]), o1(c.hd);
      float* s1p = s1.data();
      float* o1p = o1.data();
      const float* wi = w[i].data();
      orv_attn_scores_f16(&qp[i], 1, keys.data(), stride, lens[i], c.hd, 0.125f, &s1p);
      orv_attn_values_f16(&o1p, 1, vals.data(), stride, lens[i], c.hd, &wi);
      for (int t = 0; t < lens[i]; ++t) ASSERT_TRUE(eq(sc[i][t], s1[t])) << "score " << i << " " << t;
      for (int t = lens[i]; t < longest + 2; ++t) ASSERT_EQ(sc[i][t], 99.0f) << "wrote past the scores " << i;
      for (int j = 0; j < c.hd; ++j) {
        ASSERT_TRUE(eq(out[i][j], o1[j])) << "value " << i << " " << j;
        ASSERT_FALSE(std::isnan(out[i][j])) << "a position past the length entered " << i;
      }
      for (int j = c.hd; j < c.hd + 3; ++j) ASSERT_EQ(out[i][j], 7.0f) << "wrote past the head";
    }
  }
}

// Every half pattern widens exactly: a one-wide head with q = 1 and scale 1 returns
// the key itself.
TEST_P(AttnTiers, F16ScoresWidenEveryPatternExactly) {
  kref::ScopedTier tier(GetParam());
  std::vector<uint16_t> all(65536);
  for (int i = 0; i < 65536; ++i) all[i] = static_cast<uint16_t>(i);
  const float one = 1.0f;
  const float* q = &one;
  std::vector<float> got(65536);
  float* out = got.data();
  orv_attn_scores_f16(&q, 1, all.data(), 1, 65536, 1, 1.0f, &out);
  for (int i = 0; i < 65536; ++i) {
    const float want = (0.0f + kref::half(all[i]) * 1.0f) * 1.0f;
    ASSERT_TRUE(same(got[i], want) || (want != want && got[i] != got[i])) << i;
  }
}

// The f32 attention of up to four query rows against the one-query loops: each score
// the four-lane fused dot (lanes folded (l0 + l1) + (l2 + l3)) times the scale, each
// output value its own in-order sum over the row's positions [lo, hi) only. Queries per
// row off the group of four, rows with different position ranges (a sliding window and
// the causal end; over 100 positions the windows start far apart), key rows with an
// infinity and a NaN outside some rows' ranges.
TEST_P(AttnTiers, F32RowsKeepEachQuerysOrder) {
  kref::ScopedTier tier(GetParam());
  std::mt19937 rng(15);
  auto eq = [](float a, float b) { return same(a, b) || (a != a && b != b); };
  for (int len : {37, 100})
    for (int hd : {16, 64, 256})
      for (int nr = 1; nr <= 4; ++nr)
        for (int nq : {1, 2, 3, 4, 5, 8}) {
          SCOPED_TRACE("len=" + std::to_string(len) + " hd=" + std::to_string(hd) + " nr=" + std::to_string(nr) +
                       " nq=" + std::to_string(nq));
          const std::size_t stride = std::size_t(hd) * 2 + 8;
          auto rows = kref::randomFloats(rng, stride * len, -1.0f, 1.0f);
          rows[stride * 0 + 3] = INFINITY;  // before the window of rows 1 .. 3
          rows[stride * (len - 1) + 1] = NAN;  // after the end of rows 0 .. nr - 2
          const std::size_t qstride = std::size_t(nq) * hd + 4, ld = len + 2, sstride = nq * ld + 3;
          auto q = kref::randomFloats(rng, qstride * nr, -1.0f, 1.0f);
          std::vector<float> sc(sstride * nr, 99.0f);
          orv_attn_scores_f32x4(q.data(), qstride, nr, nq, rows.data(), stride, len, hd, 0.0625f, sc.data(), sstride,
                                ld);
          for (int r = 0; r < nr; ++r)
            for (int i = 0; i < nq; ++i)
              for (int t = 0; t < len; ++t) {
                const float* qr = q.data() + r * qstride + i * hd;
                float l[4] = {};
                for (int j = 0; j < hd; j += 4)
                  for (int c = 0; c < 4; ++c) l[c] = std::fma(qr[j + c], rows[stride * t + j + c], l[c]);
                ASSERT_TRUE(eq(sc[r * sstride + i * ld + t], ((l[0] + l[1]) + (l[2] + l[3])) * 0.0625f)) << r << i << t;
              }

          int lo[4], hi[4];
          for (int r = 0; r < nr; ++r) {
            lo[r] = len > 64 ? 9 * r : r == 0 ? 0 : 1;
            hi[r] = len - nr + 1 + r;
          }
          auto w = kref::randomFloats(rng, sstride * nr, 0.0f, 1.0f);
          const std::size_t ostride = std::size_t(nq) * hd + 16;
          std::vector<float> out(ostride * nr, 7.0f);
          orv_attn_values_f32(out.data(), ostride, nr, nq, rows.data(), stride, lo, hi, hd, w.data(), sstride, ld);
          for (int r = 0; r < nr; ++r)
            for (int i = 0; i < nq; ++i) {
              std::vector<float> ref(hd, 0.0f);
              for (int t = lo[r]; t < hi[r]; ++t)
                for (int j = 0; j < hd; ++j) ref[j] = ref[j] + w[r * sstride + i * ld + t] * rows[stride * t + j];
              for (int j = 0; j < hd; ++j) ASSERT_TRUE(eq(out[r * ostride + i * hd + j], ref[j])) << r << i << j;
            }
          for (int r = 0; r < nr; ++r)
            for (std::size_t j = std::size_t(nq) * hd; j < ostride; ++j)
              ASSERT_EQ(out[r * ostride + j], 7.0f) << "wrote past the queries";
        }
}

// Scores against transposed keys: each key's sum over the head in increasing order from 0,
// product rounded then added, times the scale; nothing written past the len keys of a row.
TEST_P(AttnTiers, TransposedKeyScoresKeepTheLoopOrder) {
  kref::ScopedTier tier(GetParam());
  std::mt19937 rng(16);
  for (int len : {1, 7, 8, 16, 17, 31, 33, 64, 100})
    for (int hd : {1, 3, 16, 64})
      for (int nr = 1; nr <= 4; ++nr) {
        SCOPED_TRACE("len=" + std::to_string(len) + " hd=" + std::to_string(hd) + " nr=" + std::to_string(nr));
        const std::size_t qstride = std::size_t(hd) * 3;
        auto q = kref::randomFloats(rng, qstride * nr, -1.0f, 1.0f);
        auto kt = kref::randomFloats(rng, std::size_t(hd) * len, -1.0f, 1.0f);
        std::vector<float> sc(std::size_t(4) * len + 16, 99.0f);
        orv_vit_scores_f32(q.data(), qstride, nr, kt.data(), len, hd, 0.125f, sc.data());
        for (int r = 0; r < nr; ++r)
          for (int j = 0; j < len; ++j) {
            float acc = 0.0f;
            for (int d = 0; d < hd; ++d) acc = acc + q[r * qstride + d] * kt[std::size_t(d) * len + j];
            ASSERT_TRUE(same(sc[std::size_t(r) * len + j], acc * 0.125f)) << r << " " << j;
          }
        for (std::size_t i = std::size_t(nr) * len; i < sc.size(); ++i) ASSERT_EQ(sc[i], 99.0f) << "wrote past";
      }
}

INSTANTIATE_TEST_SUITE_P(Tiers, AttnTiers, ::testing::Values(0, 1, 2));

TEST(AttnWrappers, PassTheSliceLengths) {
  std::mt19937 rng(13);
  const auto q = kref::randomFloats(rng, 40, -1.0f, 1.0f);
  const auto k = randomHalves(rng, 40);
  std::vector<uint8_t> c(40, 7);
  const std::vector<uint16_t> sc(4, 0x3C00), mn(4, 0x3800);  // scale 1, minimum 0.5
  EXPECT_TRUE(same(kernels::attn_dot_f16(q, k), orv_attn_dot_f16(q.data(), k.data(), 40)));
  EXPECT_TRUE(same(kernels::attn_dot_q8(q, c, sc, mn, 1), orv_attn_dot_q8(q.data(), c.data(), sc.data(), mn.data(), 1, 40)));
  std::vector<float> a(40, 1.0f), b(40, 1.0f);
  kernels::attn_axpy_q8(a, c, sc, mn, 0, 2.0f);
  orv_attn_axpy_q8(b.data(), c.data(), sc.data(), mn.data(), 0, 2.0f, 40);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[0], 1.0f + 2.0f * 7.5f);
  EXPECT_EQ(a[35], 1.0f) << "only whole blocks of 32";
  kernels::attn_axpy_f16(a, k, 0.5f);
  orv_attn_axpy_f16(b.data(), k.data(), 0.5f, 40);
  EXPECT_EQ(a, b);
}

}  // namespace
