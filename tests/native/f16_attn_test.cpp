// The decoder's attention over an fp16 cache: the AVX2 forms and the dispatcher give the
// bits of the plain loops (each value read through the widening table) on head widths
// with and without a partial round of eight, row counts around the blocks of eight and
// the groups of four blocks, rows taken from one head of a wider cache row, and halves
// that are ±0, subnormal, the largest finite, ±inf or NaN; and the vector widening gives
// the table's value for every one of the 65536 patterns. The forms over the cache widened
// to f32 give the same numbers and report their NaNs.
//
// Where two NaNs meet in one product or sum, which comes out is the first operand's, and
// the compiler may put either first (a + b and b + a are the same to it), so two builds
// of the same loop can differ there. The vector forms are held to the library's own plain
// loops bit for bit, NaN payloads included (they hand NaN results to those loops); a loop
// written out here checks the plain loops' bits wherever the result is a number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/quant.h"
#include "i8mm.h"
#include "i8mm_internal.h"
#include "support/kernels_ref.h"

namespace {

using kref::bitsOf;

const std::vector<float>& halfTable() {
  static const std::vector<float> t = [] {
    std::vector<float> v(65536);
    for (std::size_t h = 0; h < v.size(); ++h) v[h] = engine::quant::f16ToF32(static_cast<std::uint16_t>(h));
    return v;
  }();
  return t;
}

void refScores(const float* q, const std::uint16_t* k, std::size_t stride, std::size_t len, std::size_t hd,
               float scale, float* sc) {
  const float* half = halfTable().data();
  for (std::size_t t = 0; t < len; ++t) {
    float acc = 0.0f;
    for (std::size_t d = 0; d < hd; ++d) acc += q[d] * half[k[t * stride + d]];
    sc[t] = scale * acc;
  }
}

void refValues(const float* e, float inv, const std::uint16_t* v, std::size_t stride, std::size_t len,
               std::size_t hd, float* out) {
  const float* half = halfTable().data();
  for (std::size_t d = 0; d < hd; ++d) out[d] = 0.0f;
  for (std::size_t t = 0; t < len; ++t) {
    const float w = inv * e[t];
    for (std::size_t d = 0; d < hd; ++d) out[d] += w * half[v[t * stride + d]];
  }
}

// Specials: every pattern of kSpecial; NoNan: all but the NaNs (a NaN result sends the
// vector forms to the plain loop, so these keep the vector arithmetic under test);
// NanQuery: the specials, and NaNs of other payloads in the query and the weights, so
// that NaNs meet in products as well as sums.
enum class Odd { None, Specials, NoNan, NanQuery };

// Halves that are not plain numbers: ±0, subnormals, the largest finite, ±inf (the
// first kNoNan), then quiet and signalling NaNs of both signs.
constexpr std::uint16_t kSpecial[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x7BFF, 0xFBFF,
                                      0x7C00, 0xFC00, 0x7E00, 0x7C01, 0xFE01, 0x7D55};
constexpr std::size_t kNoNan = 9;

struct Cache {
  std::size_t stride, off;
  std::vector<std::uint16_t> k, v;
};

// len rows of heads x hd halves (heads kv heads side by side), values in [-2, 2]; the
// chosen head starts off values into each row.
Cache makeCache(std::size_t len, std::size_t hd, std::size_t heads, std::size_t head, Odd odd, std::mt19937& rng) {
  Cache c{heads * hd, head * hd, {}, {}};
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  c.k.resize(len * c.stride);
  c.v.resize(len * c.stride);
  for (auto& h : c.k) h = engine::quant::f32ToF16(u(rng));
  for (auto& h : c.v) h = engine::quant::f32ToF16(u(rng));
  if (odd != Odd::None) {
    const std::size_t kinds = odd == Odd::NoNan ? kNoNan : std::size(kSpecial);
    std::uniform_int_distribution<std::size_t> pick(0, len * hd - 1);
    const std::size_t n = std::max<std::size_t>(1, len * hd / 50);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t s = kSpecial[i % kinds];
      const std::size_t a = pick(rng), b = pick(rng);
      c.k[(a / hd) * c.stride + c.off + a % hd] = s;
      c.v[(b / hd) * c.stride + c.off + b % hd] = s;
    }
  }
  return c;
}

// A query and softmax weights for len rows of width hd, with NaNs of other payloads in
// both for NanQuery; the score scale and the weights' factor.
struct Query {
  std::vector<float> q, e;
  float scale, inv;
};

Query makeQuery(std::size_t hd, std::size_t len, Odd odd, std::mt19937& rng) {
  std::uniform_real_distribution<float> uq(-1.5f, 1.5f), ue(0.0f, 1.0f);
  Query r{std::vector<float>(hd), std::vector<float>(len), 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f};
  for (auto& x : r.q) x = uq(rng);
  for (auto& x : r.e) x = ue(rng);
  if (odd == Odd::NanQuery) {
    r.q[hd / 2] = kref::fromBits(0xFFC12345u);
    r.e[len / 2] = kref::fromBits(0x7FC54321u);
  }
  r.inv = 1.0f / (0.5f + ue(rng));
  return r;
}

void expectSameBits(const std::vector<float>& want, const std::vector<float>& got, const std::string& what) {
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(bitsOf(want[i]), bitsOf(got[i])) << what << " at " << i << ": " << want[i] << " vs " << got[i];
}

// The same bits, or NaN on both sides.
void expectSameNumbers(const std::vector<float>& want, const std::vector<float>& got, const std::string& what) {
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i]) && std::isnan(got[i])) continue;
    ASSERT_EQ(bitsOf(want[i]), bitsOf(got[i])) << what << " at " << i << ": " << want[i] << " vs " << got[i];
  }
}

TEST(F16Attn, VectorFormsGiveThePlainLoopsBits) {
  const bool avx2 = orvandel_native_tier() >= 1;
  std::mt19937 rng(7);
  const float* half = halfTable().data();
  struct Layout {
    std::size_t heads, head;
  };
  const std::size_t widths[] = {128, 64, 8, 13, 5, 1};
  const std::size_t lens[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 31, 32, 33, 431};
  const Layout layouts[] = {{1, 0}, {4, 3}};
  for (std::size_t hd : widths)
    for (std::size_t len : lens)
      for (const Layout& lay : layouts)
        for (Odd odd : {Odd::None, Odd::Specials, Odd::NoNan, Odd::NanQuery}) {
          const std::string what = "hd " + std::to_string(hd) + " len " + std::to_string(len) + " kv heads " +
                                   std::to_string(lay.heads) +
                                   (odd == Odd::None       ? " plain"
                                    : odd == Odd::NoNan    ? " specials but NaN"
                                    : odd == Odd::NanQuery ? " specials, NaN query"
                                                           : " specials");
          const Cache c = makeCache(len, hd, lay.heads, lay.head, odd, rng);
          const Query qe = makeQuery(hd, len, odd, rng);
          const std::vector<float>&q = qe.q, &e = qe.e;
          const float scale = qe.scale, inv = qe.inv;
          const std::uint16_t* k = c.k.data() + c.off;
          const std::uint16_t* v = c.v.data() + c.off;

          std::vector<float> ref(len), want(len), got(len, -1.0f);
          refScores(q.data(), k, c.stride, len, hd, scale, ref.data());
          orv_plain_f16_attn_scores(q.data(), k, c.stride, len, hd, scale, half, want.data());
          expectSameNumbers(ref, want, "scores (plain), " + what);
          orv_f16_attn_scores(q.data(), k, c.stride, len, hd, scale, half, got.data());
          expectSameBits(want, got, "scores (dispatch), " + what);
          if (avx2) {
            std::fill(got.begin(), got.end(), -1.0f);
            orv_avx2_f16_attn_scores(q.data(), k, c.stride, len, hd, scale, half, got.data());
            expectSameBits(want, got, "scores (AVX2), " + what);
          }

          std::vector<float> refv(hd), wantv(hd, -1.0f), gotv(hd, -1.0f);
          refValues(e.data(), inv, v, c.stride, len, hd, refv.data());
          orv_plain_f16_attn_values(e.data(), inv, v, c.stride, len, hd, half, wantv.data());
          expectSameNumbers(refv, wantv, "values (plain), " + what);
          orv_f16_attn_values(e.data(), inv, v, c.stride, len, hd, half, gotv.data());
          expectSameBits(wantv, gotv, "values (dispatch), " + what);
          if (avx2) {
            std::fill(gotv.begin(), gotv.end(), -1.0f);
            orv_avx2_f16_attn_values(e.data(), inv, v, c.stride, len, hd, half, gotv.data());
            expectSameBits(wantv, gotv, "values (AVX2), " + what);
          }
          if (HasFatalFailure()) return;
        }
}

// The forms over a widened cache (keys dimension by dimension, a row stride past len
// filled with NaN that must neither show nor count) against the fp16 plain loops: the
// same bits wherever those give a number, and a NaN reported exactly when one of those
// results is NaN; the plain, dispatched and AVX2 forms, on the shapes and specials above.
TEST(F16Attn, WidenedFormsGiveTheFp16BitsAndReportNan) {
  const bool avx2 = orvandel_native_tier() >= 1;
  std::mt19937 rng(11);
  const float* half = halfTable().data();
  const float nan = kref::fromBits(0x7FC00000u);
  using ScoresFn = bool (*)(const float*, const float*, size_t, size_t, size_t, float, float*);
  using ValuesFn = bool (*)(const float*, float, const float*, size_t, size_t, float*);
  std::vector<std::pair<ScoresFn, ValuesFn>> forms = {{orv_plain_f32t_attn_scores, orv_plain_f32_attn_values},
                                                      {orv_f32t_attn_scores, orv_f32_attn_values}};
  if (avx2) forms.emplace_back(orv_avx2_f32t_attn_scores, orv_avx2_f32_attn_values);
  for (std::size_t hd : {128u, 64u, 13u, 5u, 1u})
    for (std::size_t len : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 431u})
      for (Odd odd : {Odd::None, Odd::Specials, Odd::NoNan, Odd::NanQuery}) {
        const std::string what = "hd " + std::to_string(hd) + " len " + std::to_string(len) + " odd " +
                                 std::to_string(static_cast<int>(odd));
        const Cache c = makeCache(len, hd, 2, 1, odd, rng);
        const Query qe = makeQuery(hd, len, odd, rng);
        const std::vector<float>&q = qe.q, &e = qe.e;
        const float scale = qe.scale, inv = qe.inv;
        const std::size_t kts = (len + 7) / 8 * 8 + 8;
        std::vector<float> kt(hd * kts, nan), vw(len * hd);
        for (std::size_t t = 0; t < len; ++t)
          for (std::size_t d = 0; d < hd; ++d) {
            kt[d * kts + t] = half[c.k[t * c.stride + c.off + d]];
            vw[t * hd + d] = half[c.v[t * c.stride + c.off + d]];
          }
        std::vector<float> want(len), wantv(hd);
        orv_plain_f16_attn_scores(q.data(), c.k.data() + c.off, c.stride, len, hd, scale, half, want.data());
        orv_plain_f16_attn_values(e.data(), inv, c.v.data() + c.off, c.stride, len, hd, half, wantv.data());
        const bool want_nan = std::any_of(want.begin(), want.end(), [](float x) { return std::isnan(x); });
        const bool want_nanv = std::any_of(wantv.begin(), wantv.end(), [](float x) { return std::isnan(x); });
        for (std::size_t f = 0; f < forms.size(); ++f) {
          std::vector<float> got(len + 1, -1.0f), gotv(hd + 1, -1.0f);
          EXPECT_EQ(forms[f].first(q.data(), kt.data(), kts, len, hd, scale, got.data()), want_nan)
              << "scores form " << f << ", " << what;
          EXPECT_EQ(got[len], -1.0f) << "scores form " << f << " wrote past len, " << what;
          got.pop_back();
          expectSameNumbers(want, got, "scores form " + std::to_string(f) + ", " + what);
          EXPECT_EQ(forms[f].second(e.data(), inv, vw.data(), len, hd, gotv.data()), want_nanv)
              << "values form " << f << ", " << what;
          EXPECT_EQ(gotv[hd], -1.0f) << "values form " << f << " wrote past hd, " << what;
          gotv.pop_back();
          expectSameNumbers(wantv, gotv, "values form " + std::to_string(f) + ", " + what);
        }
        if (HasFatalFailure()) return;
      }
}

// The forms for several queries at once (consecutive rows of a block: query i reads one
// position more than query i - 1) against the one-query widened forms, query by query:
// the same numbers and NaN reports, nothing written past a query's positions or past hd;
// one to four queries, on head widths with and without partial vectors, lengths around
// the blocks of eight, sixteen and thirty-two, through the dispatcher on every tier this
// CPU runs and the AVX2 and AVX-512 forms directly.
TEST(F16Attn, RowFormsGiveTheOneQueryBits) {
  std::mt19937 rng(23);
  const float* half = halfTable().data();
  const float nan = kref::fromBits(0x7FC00000u);
  for (std::size_t hd : {128u, 48u, 24u, 13u, 5u})
    for (std::size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 40u, 203u})
      for (std::size_t nq = 1; nq <= 4; ++nq)
        for (Odd odd : {Odd::None, Odd::NoNan, Odd::NanQuery}) {
          const std::size_t last = len + nq - 1;
          const Cache c = makeCache(last, hd, 1, 0, odd, rng);
          const std::size_t kts = (last + 7) / 8 * 8;
          std::vector<float> kt(hd * kts, nan), vw(last * hd);
          for (std::size_t t = 0; t < last; ++t)
            for (std::size_t d = 0; d < hd; ++d) {
              kt[d * kts + t] = half[c.k[t * hd + d]];
              vw[t * hd + d] = half[c.v[t * hd + d]];
            }
          // Queries hd + 3 apart, their scores and weights kts apart, outputs hd + 2 apart.
          const std::size_t qs = hd + 3, os = hd + 2;
          std::vector<float> q(nq * qs), e(nq * kts, -3.0f), inv(nq);
          std::vector<float> want(nq * kts, -1.0f), wantv(nq * os, -1.0f);
          bool want_nan = false, want_nanv = false;
          for (std::size_t i = 0; i < nq; ++i) {
            const Query qe = makeQuery(hd, len + i, odd, rng);
            std::copy(qe.q.begin(), qe.q.end(), q.begin() + i * qs);
            std::copy(qe.e.begin(), qe.e.end(), e.begin() + i * kts);
            inv[i] = qe.inv;
            want_nan |= orv_plain_f32t_attn_scores(q.data() + i * qs, kt.data(), kts, len + i, hd, qe.scale,
                                                   want.data() + i * kts);
            want_nanv |= orv_plain_f32_attn_values(e.data() + i * kts, inv[i], vw.data(), len + i, hd,
                                                   wantv.data() + i * os);
          }
          const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
          struct Form {
            const char* name;
            int tier;  // -1: the CPU's own
            int unit;  // 0 through the dispatcher, 1 the AVX2 form, 2 the AVX-512 form
          };
          for (const Form f : {Form{"dispatched", -1, 0}, Form{"tier 0", 0, 0}, Form{"tier 1", 1, 0},
                               Form{"avx2", -1, 1}, Form{"avx512", -1, 2}}) {
            if (orvandel_native_tier() < std::max(f.unit, f.tier)) continue;
            if (f.unit == 2 && hd % 16 != 0) continue;
            std::optional<kref::ScopedTier> tier;
            if (f.tier >= 0) tier.emplace(f.tier);
            const std::string what = std::string(f.name) + " hd " + std::to_string(hd) + " len " +
                                     std::to_string(len) + " queries " + std::to_string(nq) + " odd " +
                                     std::to_string(static_cast<int>(odd));
            std::vector<float> got(nq * kts, -1.0f), gotv(nq * os, -1.0f);
            const auto scores = f.unit == 2   ? orv_avx512_f32t_attn_scores_rows
                                : f.unit == 1 ? orv_avx2_f32t_attn_scores_rows
                                              : orv_f32t_attn_scores_rows;
            const auto values = f.unit == 2   ? orv_avx512_f32_attn_values_rows
                                : f.unit == 1 ? orv_avx2_f32_attn_values_rows
                                              : orv_f32_attn_values_rows;
            const bool sn = scores(q.data(), qs, nq, kt.data(), kts, len, hd, scale, got.data(), kts);
            const bool vn = values(e.data(), kts, inv.data(), nq, vw.data(), len, hd, gotv.data(), os);
            EXPECT_EQ(sn, want_nan) << "scores, " << what;
            EXPECT_EQ(vn, want_nanv) << "values, " << what;
            expectSameNumbers(want, got, "scores, " + what);
            expectSameNumbers(wantv, gotv, "values, " + what);
            if (HasFatalFailure()) return;
          }
        }
}

// The widening of a head's rows for the forms above: every one of the 65536 patterns as
// a key and as a value gives the table's bits, in the transposed and the row layouts, for
// a stretch that starts and ends off the groups of eight and head widths with and without
// a partial group; nothing outside the stretch written.
TEST(F16Attn, WidenedRowsAreTheTablesBits) {
  const float* half = halfTable().data();
  for (std::size_t hd : {8u, 13u, 128u}) {
    const std::size_t stride = hd + 3, len = 65536 / hd + 10, t0 = 3, t1 = len - 2, kts = len + 5;
    std::vector<std::uint16_t> k(len * stride), v(len * stride);
    // Within the stretch the values read take every pattern (7 and 11 are odd).
    for (std::size_t t = 0; t < len; ++t)
      for (std::size_t c = 0; c < stride; ++c) {
        const std::size_t i = (t - std::min(t, t0)) * hd + c;
        k[t * stride + c] = static_cast<std::uint16_t>(i * 7);
        v[t * stride + c] = static_cast<std::uint16_t>(i * 11 + 1);
      }
    struct Form {
      const char* name;
      int tier;  // -1: the CPU's own
    };
    for (const Form f : {Form{"dispatched", -1}, Form{"tier 0", 0}}) {
      std::optional<kref::ScopedTier> tier;
      if (f.tier >= 0) tier.emplace(f.tier);
      std::vector<float> kt(hd * kts, -5.0f), vw(len * hd, -5.0f);
      orv_f16_widen_rows(k.data(), v.data(), stride, t0, t1, hd, half, kt.data(), kts, vw.data());
      for (std::size_t t = 0; t < len; ++t)
        for (std::size_t d = 0; d < hd; ++d) {
          const bool in = t >= t0 && t < t1;
          const float wk = in ? half[k[t * stride + d]] : -5.0f, wv = in ? half[v[t * stride + d]] : -5.0f;
          ASSERT_EQ(bitsOf(kt[d * kts + t]), bitsOf(wk)) << f.name << " hd " << hd << " key " << t << " " << d;
          ASSERT_EQ(bitsOf(vw[t * hd + d]), bitsOf(wv)) << f.name << " hd " << hd << " value " << t << " " << d;
        }
    }
  }
}

// Every pattern once: as the one value of 65536 one-wide key rows (q = 1, scale = 1),
// and as a 65536-wide value row of weight 1.
TEST(F16Attn, WideningMatchesTheTableOnEveryPattern) {
  std::vector<std::uint16_t> all(65536);
  for (std::size_t h = 0; h < all.size(); ++h) all[h] = static_cast<std::uint16_t>(h);
  const float* half = halfTable().data();
  const float one = 1.0f;
  std::vector<float> want(all.size()), got(all.size());
  refScores(&one, all.data(), 1, all.size(), 1, 1.0f, want.data());
  orv_f16_attn_scores(&one, all.data(), 1, all.size(), 1, 1.0f, half, got.data());
  expectSameBits(want, got, "one-wide scores");
  refValues(&one, 1.0f, all.data(), all.size(), 1, all.size(), want.data());
  orv_f16_attn_values(&one, 1.0f, all.data(), all.size(), 1, all.size(), half, got.data());
  expectSameBits(want, got, "one-row values");
}

}  // namespace
