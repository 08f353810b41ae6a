// The f32 GEMM of the image encoders: every tier the CPU offers gives the bits of the
// portable loop, on shapes that leave partial row tiles and blocks, partial output panels
// and a partial last stretch of inputs, with and without a bias.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "i8mm.h"
#include "kernels.h"
#include "support/env_set.h"

namespace {

std::vector<float> vitValues(std::size_t n, float phase) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(0.7f * static_cast<float>(i) + phase) * (1.0f + static_cast<float>(i % 7));
  return v;
}

TEST(VitGemm, EveryTierGivesThePortableBits) {
  struct Shape {
    int n, in, out;
  };
  const Shape shapes[] = {{1, 1, 1},   {7, 13, 5},    {9, 257, 33},  {97, 300, 47},
                          {13, 512, 16}, {200, 769, 65}, {5, 1280, 96}, {1040, 64, 256},
                          {1, 16, 16},  {1, 37, 9},     {1, 1024, 100}, {1, 300, 47},
                          {1100, 600, 40}};  // several blocks of rows, each over several stretches
  const int top = orvandel_native_tier();
  for (int tier = 0; tier <= top; ++tier) {
    testsupport::EnvSet env("ORV_NATIVE_TIER", std::to_string(tier).c_str());
    kernels::resetTierForTests();
    ASSERT_EQ(orvandel_native_tier(), tier);
    for (const Shape& s : shapes) {
      const auto x = vitValues(std::size_t(s.n) * s.in, 0.3f), w = vitValues(std::size_t(s.out) * s.in, 1.1f),
                 b = vitValues(std::size_t(s.out), 2.0f);
      for (const float* bias : {b.data(), static_cast<const float*>(nullptr)}) {
        std::vector<float> got(std::size_t(s.n) * s.out, -1.0f), want(got.size(), -2.0f);
        vit_gemm_f32(x.data(), w.data(), bias, got.data(), s.n, s.in, s.out);
        vit_gemm_f32_ref(x.data(), w.data(), bias, want.data(), s.n, s.in, s.out);
        EXPECT_TRUE(got == want) << "tier " << tier << " shape " << s.n << "x" << s.in << "x" << s.out
                                 << (bias ? " bias" : "");
      }
    }
  }
  kernels::resetTierForTests();
}

// The one-thread row products of the document decoder's attention: every tier gives
// the plain loop's bits, rows of any stride, partial groups of outputs and of inputs.
TEST(VitGemm, StridedRowProductsKeepThePlainBits) {
  struct Shape {
    int in, out, ldw;
  };
  const Shape shapes[] = {{1, 1, 1}, {64, 3329, 1024}, {64, 17, 64}, {37, 33, 40}, {16, 16, 16}, {2, 5, 32}};
  const int top = orvandel_native_tier();
  for (const Shape& s : shapes) {
    const auto x = vitValues(std::size_t(s.in), 0.4f), w = vitValues(std::size_t(s.out) * s.ldw, 1.3f),
               b = vitValues(std::size_t(s.out), 2.2f);
    for (const float* bias : {b.data(), static_cast<const float*>(nullptr)}) {
      std::vector<float> want(std::size_t(s.out));
      for (int o = 0; o < s.out; ++o) {
        float acc = bias ? bias[o] : 0.0f;
        for (int k = 0; k < s.in; ++k) acc = acc + x[k] * w[std::size_t(o) * s.ldw + k];
        want[o] = acc;
      }
      for (int tier = 0; tier <= top; ++tier) {
        testsupport::EnvSet env("ORV_NATIVE_TIER", std::to_string(tier).c_str());
        kernels::resetTierForTests();
        std::vector<float> got(std::size_t(s.out) + 1, -3.0f);
        vit_gemv_f32(x.data(), w.data(), s.ldw, bias, got.data(), s.in, s.out);
        EXPECT_EQ(got.back(), -3.0f) << "wrote past the end";
        got.pop_back();
        EXPECT_TRUE(got == want) << "tier " << tier << " " << s.in << "x" << s.out << "/" << s.ldw;
      }
    }
  }
  kernels::resetTierForTests();
}

// The one-thread column sums of the image encoders' attention: every tier gives the
// plain loop's bits, whole vector groups and partial ones, rows of any stride.
TEST(VitGemm, ColumnSumsKeepThePlainBits) {
  struct Shape {
    int rows, n, ldb;
  };
  const Shape shapes[] = {{1, 1, 1}, {80, 1040, 1040}, {1040, 80, 3840}, {3, 17, 40}, {7, 63, 63}, {5, 100, 130}};
  const int top = orvandel_native_tier();
  for (const Shape& s : shapes) {
    const auto a = vitValues(std::size_t(s.rows), 0.2f), b = vitValues(std::size_t(s.rows) * s.ldb, 0.9f);
    std::vector<float> want(std::size_t(s.n));
    for (int j = 0; j < s.n; ++j) {
      float acc = 0.0f;
      for (int r = 0; r < s.rows; ++r) acc = acc + a[r] * b[std::size_t(r) * s.ldb + j];
      want[j] = acc;
    }
    for (int tier = 0; tier <= top; ++tier) {
      testsupport::EnvSet env("ORV_NATIVE_TIER", std::to_string(tier).c_str());
      kernels::resetTierForTests();
      std::vector<float> got(std::size_t(s.n) + 1, -3.0f);
      vit_colsum_f32(a.data(), b.data(), s.ldb, s.rows, s.n, got.data());
      EXPECT_EQ(got.back(), -3.0f) << "wrote past the end";
      got.pop_back();
      EXPECT_TRUE(got == want) << "tier " << tier << " " << s.rows << "x" << s.n;
    }
  }
  kernels::resetTierForTests();
}

}  // namespace
