// ctest-labels: asan
// One head of the document trunk's attention: the AVX2 form, the AVX-512 form (wherever
// the CPU has its instructions) and the dispatcher on every tier give the bits of the
// portable loop, on key counts around the blocks of 16, query counts around the groups
// that share a pass over the keys, head widths with and without a partial lane round,
// stretches of keys and values longer than one pass, and scores that hold NaN and
// infinities, tie, or reach the exponential's underflow and its tiny-argument branch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "i8mm.h"
#include "i8mm_internal.h"
#include "support/kernels_ref.h"

namespace {

using kref::bitsOf;

enum class Odd {
  None,
  NanQuery,
  NanKey,
  MinusInfKeys,
  InfNanValues,
  EqualScores,
  WideScores,
  HugeScores,
  TinyScores
};

const char* nameOf(Odd o) {
  switch (o) {
    case Odd::None: return "plain";
    case Odd::NanQuery: return "NaN in a query";
    case Odd::NanKey: return "NaN in a key";
    case Odd::MinusInfKeys: return "keys scoring -inf";
    case Odd::InfNanValues: return "inf and NaN among the values";
    case Odd::EqualScores: return "all scores equal";
    case Odd::WideScores: return "scores 200 apart";
    case Odd::HugeScores: return "huge scores: most terms underflow";
    case Odd::TinyScores: return "tiny scores";
  }
  return "?";
}

// One head's inputs: queries nq x hd, keys n x hd (also in blocks of 16, transposed
// within the block, the last block padded with zeros), values n x hd.
struct Head {
  int nq, n, hd;
  std::vector<float> q, k, kt, v;
};

Head makeHead(int nq, int n, int hd, Odd odd, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const float spread = odd == Odd::HugeScores ? 300.0f : odd == Odd::TinyScores ? 1e-12f : 2.0f;
  std::uniform_real_distribution<float> u(-spread, spread), w(-1.5f, 1.5f);
  Head h{nq, n, hd, {}, {}, {}, {}};
  h.q.resize(std::size_t(nq) * hd);
  h.k.resize(std::size_t(n) * hd);
  h.v.resize(std::size_t(n) * hd);
  for (float& x : h.q) x = odd == Odd::EqualScores ? 0.0f : u(rng);
  for (float& x : h.k) x = u(rng);
  for (float& x : h.v) x = w(rng);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  switch (odd) {
    case Odd::NanQuery: h.q[std::size_t(nq / 2) * hd + hd - 1] = nan; break;
    case Odd::NanKey: h.k[std::size_t(n / 2) * hd] = nan; break;
    case Odd::MinusInfKeys:
      // Every query's value 0 positive, so every third key scores -inf.
      for (int i = 0; i < nq; ++i) h.q[std::size_t(i) * hd] = std::fabs(h.q[std::size_t(i) * hd]) + 0.5f;
      for (int t = 0; t < n; t += 3) h.k[std::size_t(t) * hd] = -inf;
      break;
    case Odd::WideScores:
      // Value 0 of every query 8 and of the keys up to 100 sqrt(hd) / 8: scores within
      // about 100 of 0, so the terms reach from 1 down to the float's least values and to
      // zero.
      for (int i = 0; i < nq; ++i) h.q[std::size_t(i) * hd] = 8.0f;
      for (int t = 0; t < n; ++t) h.k[std::size_t(t) * hd] = w(rng) / 1.5f * 12.5f * std::sqrt(float(hd));
      break;
    case Odd::InfNanValues:
      for (int t = 1; t < n; t += 5) h.v[std::size_t(t) * hd + std::size_t(t) % hd] = t % 2 ? inf : nan;
      break;
    default: break;
  }
  const int nb = (n + 15) / 16;
  h.kt.assign(std::size_t(nb) * hd * 16, 0.0f);
  for (int t = 0; t < n; ++t)
    for (int d = 0; d < hd; ++d) h.kt[(std::size_t(t / 16) * hd + d) * 16 + t % 16] = h.k[std::size_t(t) * hd + d];
  return h;
}

// Output rows hd + 3 apart; the gaps keep their fill.
constexpr int kGap = 3;
constexpr float kFill = -7.25f;

template <class F>
std::vector<float> run(const Head& h, F&& form) {
  const int nb = (h.n + 15) / 16;
  std::vector<float> sc(std::size_t(kVitAttnScratchRows) * nb * 16, std::nanf(""));
  std::vector<float> out(std::size_t(h.nq) * (h.hd + kGap), kFill);
  form(h.q.data(), h.nq, h.kt.data(), h.v.data(), h.n, h.hd, 1.0f / std::sqrt(float(h.hd)), sc.data(), out.data(),
       std::size_t(h.hd + kGap));
  return out;
}

// Equal bits, or NaN against NaN (the sign of a NaN depends on operand order).
::testing::AssertionResult sameBits(const std::vector<float>& got, const std::vector<float>& want) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    const bool same = std::isnan(want[i]) ? std::isnan(got[i]) : bitsOf(got[i]) == bitsOf(want[i]);
    if (!same)
      return ::testing::AssertionFailure() << "value " << i << ": " << got[i] << " (0x" << std::hex << bitsOf(got[i])
                                           << "), want " << want[i] << " (0x" << bitsOf(want[i]) << ")";
  }
  return ::testing::AssertionSuccess();
}

bool cpuHasAvx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

TEST(VitAttnHead, EveryFormGivesThePortableBits) {
  struct Case {
    int nq, n, hd;
    Odd odd;
  };
  std::vector<Case> cases;
  for (const int hd : {8, 16, 80, 64, 72, 24, 10})
    for (const int n : {1, 15, 16, 17, 32, 33, 47})
      for (int nq = 1; nq <= 5; ++nq) cases.push_back({nq, n, hd, Odd::None});
  // Query counts around the groups of kVitAttnScratchRows.
  for (const int nq : {7, 8, 9, 17}) cases.push_back({nq, 40, 80, Odd::None});
  // Keys and values that take more than one pass (the values' sums resumed from the
  // output rows).
  for (const int hd : {80, 72, 8}) cases.push_back({9, 1300, hd, Odd::None});
  cases.push_back({3, 12400, 8, Odd::None});
  for (const Odd odd : {Odd::NanQuery, Odd::NanKey, Odd::MinusInfKeys, Odd::InfNanValues, Odd::EqualScores,
                        Odd::WideScores, Odd::HugeScores, Odd::TinyScores})
    for (const int hd : {16, 80, 72})
      for (const auto& [nq, n] : {std::pair{3, 37}, std::pair{9, 64}}) cases.push_back({nq, n, hd, odd});

  const int top = kref::cpuTier();
  const bool avx512 = cpuHasAvx512();
  // Both vector widths copy one algorithm of the library's exp (checked against the
  // process's exp on either width in softmax_test), so the AVX-512 form may use its copy
  // wherever the AVX2 check passed.
  bool libm = false;
  if (top >= 1) libm = orv_libm_exp_copied_avx2();
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    const Head h = makeHead(c.nq, c.n, c.hd, c.odd, seed++);
    const std::string where = std::string(nameOf(c.odd)) + ", nq " + std::to_string(c.nq) + ", n " +
                              std::to_string(c.n) + ", hd " + std::to_string(c.hd);
    std::vector<float> want;
    {
      kref::ScopedTier tier(0);
      want = run(h, orv_vit_attn_head);
    }
    for (std::size_t i = 0; i < want.size(); ++i)
      if (int(i % (c.hd + kGap)) >= c.hd) {
        ASSERT_EQ(bitsOf(want[i]), bitsOf(kFill)) << where;
      }
    for (const int tier : kref::distinctTiers({2, 1})) {
      kref::ScopedTier scoped(tier);
      ASSERT_TRUE(sameBits(run(h, orv_vit_attn_head), want)) << where << ", tier " << tier;
    }
    if (top >= 1)
      for (const bool l : {false, libm}) {
        auto avx2 = [l](auto... a) { orv_avx2_vit_attn_head(a..., l); };
        ASSERT_TRUE(sameBits(run(h, avx2), want)) << where << ", AVX2, library exp copied " << l;
      }
    if (avx512 && c.hd % 16 == 0)
      for (const bool l : {false, libm}) {
        auto avx512Form = [l](auto... a) { orv_avx512_vit_attn_head(a..., l); };
        ASSERT_TRUE(sameBits(run(h, avx512Form), want)) << where << ", AVX-512, library exp copied " << l;
      }
  }
}

}  // namespace
