// The delta-net scan against an independent double-precision model of the layer's
// mathematics, token splitting, the wide-head path, and the f32 GEMM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "i8mm.h"
#include "i8mm_internal.h"
#include "support/kernels_ref.h"

namespace {

struct Shape {
  int kh, vh, hd, convK, consec;
  int kDim() const { return kh * hd; }
  int vDim() const { return vh * hd; }
  int convDim() const { return 2 * kDim() + vDim(); }
};

struct Inputs {
  std::vector<float> qkv, alpha, beta, z, convW, ssmA, ssmDt, ssmNorm;
};

struct State {
  std::vector<float> ring, S;
  int32_t cc = 0;
};

Inputs randomInputs(std::mt19937& rng, const Shape& s, int T) {
  Inputs in;
  in.qkv = kref::randomFloats(rng, std::size_t(T) * s.convDim(), -1.0f, 1.0f);
  in.alpha = kref::randomFloats(rng, std::size_t(T) * s.vh, -3.0f, 3.0f);
  in.beta = kref::randomFloats(rng, std::size_t(T) * s.vh, -2.0f, 2.0f);
  in.z = kref::randomFloats(rng, std::size_t(T) * s.vDim(), -2.0f, 2.0f);
  in.convW = kref::randomFloats(rng, std::size_t(s.convDim()) * s.convK, -0.8f, 0.8f);
  in.ssmA = kref::randomFloats(rng, s.vh, -1.0f, -0.05f);
  in.ssmDt = kref::randomFloats(rng, s.vh, -0.5f, 0.5f);
  in.ssmNorm = kref::randomFloats(rng, s.hd, 0.5f, 1.5f);
  return in;
}

State randomState(std::mt19937& rng, const Shape& s, int cc) {
  State st;
  st.ring = kref::randomFloats(rng, std::size_t(s.convK) * s.convDim(), -1.0f, 1.0f);
  st.S = kref::randomFloats(rng, std::size_t(s.vh) * s.hd * s.hd, -0.3f, 0.3f);
  st.cc = cc;
  return st;
}

void scan(const Inputs& in, State& st, std::vector<float>& normed, const Shape& s, int t0, int T) {
  ssm_scan_f32(in.qkv.data() + std::size_t(t0) * s.convDim(), in.alpha.data() + std::size_t(t0) * s.vh,
               in.beta.data() + std::size_t(t0) * s.vh, in.z.data() + std::size_t(t0) * s.vDim(), in.convW.data(),
               in.ssmA.data(), in.ssmDt.data(), in.ssmNorm.data(), st.ring.data(), st.S.data(), &st.cc,
               normed.data() + std::size_t(t0) * s.vDim(), T, s.kh, s.vh, s.hd, s.convK, s.consec, 1e-6f);
}

double sigm(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The layer's mathematics in double, written from the definitions: causal convolution
// over the last convK inputs (missing ones count as absent), x * sigmoid(x), unit-norm
// q and k, decay exp(softplus(dt + alpha) * A), delta-rule update with strength
// sigmoid(beta), read-out S^T q / sqrt(hd), then RMS norm gated by silu(z).
void model(const Inputs& in, const Shape& s, int T, std::vector<double>& ring, std::vector<double>& S, int& cc,
           std::vector<double>& out, double eps) {
  const int cd = s.convDim(), kD = s.kDim(), vD = s.vDim(), hd = s.hd;
  out.assign(std::size_t(T) * vD, 0.0);
  for (int t = 0; t < T; ++t) {
    for (int i = 0; i + 1 < s.convK; ++i)
      for (int c = 0; c < cd; ++c) ring[i * cd + c] = ring[(i + 1) * cd + c];
    for (int c = 0; c < cd; ++c) ring[(s.convK - 1) * cd + c] = in.qkv[std::size_t(t) * cd + c];
    cc = std::min(cc + 1, s.convK);
    std::vector<double> x(cd, 0.0);
    for (int c = 0; c < cd; ++c) {
      double a = 0.0;
      for (int i = s.convK - cc; i < s.convK; ++i) a += double(in.convW[c * s.convK + i]) * ring[i * cd + c];
      x[c] = a * sigm(a);
    }
    for (int i = 0; i < s.kh; ++i)
      for (int part : {0, kD}) {
        double n2 = 0.0;
        for (int j = 0; j < hd; ++j) n2 += x[part + i * hd + j] * x[part + i * hd + j];
        for (int j = 0; j < hd; ++j) x[part + i * hd + j] /= std::sqrt(n2 + eps);
      }
    for (int h = 0; h < s.vh; ++h) {
      const int kHead = s.consec ? h / (s.vh / s.kh) : h % s.kh;
      const double* q = &x[kHead * hd];
      const double* k = &x[kD + kHead * hd];
      const double* v = &x[2 * kD + h * hd];
      double* Sh = &S[std::size_t(h) * hd * hd];
      const double g = std::exp(std::log1p(std::exp(double(in.ssmDt[h]) + in.alpha[t * s.vh + h])) * in.ssmA[h]);
      const double b = sigm(in.beta[t * s.vh + h]);
      for (int c = 0; c < hd * hd; ++c) Sh[c] *= g;
      std::vector<double> u(hd, 0.0);
      for (int p = 0; p < hd; ++p)
        for (int j = 0; j < hd; ++j) u[j] += k[p] * Sh[p * hd + j];
      for (int p = 0; p < hd; ++p)
        for (int j = 0; j < hd; ++j) Sh[p * hd + j] += b * k[p] * (v[j] - u[j]);
      std::vector<double> o(hd, 0.0);
      for (int p = 0; p < hd; ++p)
        for (int j = 0; j < hd; ++j) o[j] += Sh[p * hd + j] * q[p];
      double ms = 0.0;
      for (int j = 0; j < hd; ++j) {
        o[j] /= std::sqrt(double(hd));
        ms += o[j] * o[j];
      }
      const double r = 1.0 / std::sqrt(ms / hd + eps);
      for (int j = 0; j < hd; ++j) {
        const double zz = in.z[std::size_t(t) * vD + h * hd + j];
        out[std::size_t(t) * vD + h * hd + j] = r * o[j] * in.ssmNorm[j] * zz * sigm(zz);
      }
    }
  }
}

void expectClose(const std::vector<float>& got, const std::vector<double>& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << what << " element " << i;
}

void checkAgainstModel(const Shape& s, int T, int cc0, bool fresh, unsigned seed) {
  std::mt19937 rng(seed);
  const Inputs in = randomInputs(rng, s, T);
  State st = randomState(rng, s, cc0);
  if (fresh) {
    std::fill(st.ring.begin(), st.ring.end(), 0.0f);
    std::fill(st.S.begin(), st.S.end(), 0.0f);
  }
  std::vector<double> ring(st.ring.begin(), st.ring.end()), S(st.S.begin(), st.S.end()), want;
  int cc = cc0;
  model(in, s, T, ring, S, cc, want, 1e-6);
  std::vector<float> normed(std::size_t(T) * s.vDim(), std::nanf(""));
  scan(in, st, normed, s, 0, T);
  EXPECT_EQ(st.cc, cc);
  expectClose(normed, want, 2e-4, "normed");
  expectClose(st.S, S, 2e-4, "state");
  expectClose(st.ring, ring, 0.0, "ring");
}

TEST(SsmScan, MatchesTheDeltaRuleModel) {
  // Fresh state with T = 3 and convK = 4: the tokens see 1, 2 and 3 taps.
  checkAgainstModel({2, 4, 16, 4, 1}, 3, 0, true, 31);
  checkAgainstModel({2, 4, 16, 4, 0}, 3, 0, true, 32);
  // A running state, both head mappings, a full ring.
  checkAgainstModel({2, 4, 32, 4, 1}, 6, 4, false, 33);
  checkAgainstModel({1, 3, 8, 3, 0}, 4, 1, false, 34);
}

TEST(SsmScan, KeyHeadMappingFollowsGdnConsec) {
  // With vh = 4 and kh = 2, heads 0 and 1 share key head 0 when consecutive, heads 0 and
  // 2 when interleaved: the two mappings give different outputs for heads 1 and 2 and
  // equal ones for heads 0 and 3.
  const Shape c{2, 4, 8, 2, 1}, m{2, 4, 8, 2, 0};
  std::mt19937 rng(35);
  const Inputs in = randomInputs(rng, c, 2);
  State a = randomState(rng, c, 1), b = a;
  std::vector<float> oa(2 * c.vDim()), ob(2 * c.vDim());
  scan(in, a, oa, c, 0, 2);
  scan(in, b, ob, m, 0, 2);
  for (int h = 0; h < 4; ++h) {
    const bool same = std::memcmp(oa.data() + h * 8, ob.data() + h * 8, 8 * sizeof(float)) == 0;
    EXPECT_EQ(same, h == 0 || h == 3) << "head " << h;
  }
}

// T tokens in one call leave the same bits as T calls of one token.
TEST(SsmScan, OneCallEqualsSingleTokenCalls) {
  const Shape s{2, 4, 32, 4, 1};
  const int T = 7;
  std::mt19937 rng(36);
  Inputs in = randomInputs(rng, s, T);
  in.alpha[2 * s.vh + 1] = 30.0f;  // above 20: the softplus is the input itself
  const State st0 = randomState(rng, s, 2);
  State one = st0, many = st0;
  std::vector<float> o1(std::size_t(T) * s.vDim()), o2(o1.size());
  scan(in, one, o1, s, 0, T);
  for (int t = 0; t < T; ++t) scan(in, many, o2, s, t, 1);
  EXPECT_EQ(one.cc, many.cc);
  EXPECT_EQ(0, std::memcmp(o1.data(), o2.data(), o1.size() * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(one.S.data(), many.S.data(), one.S.size() * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(one.ring.data(), many.ring.data(), one.ring.size() * sizeof(float)));
}

// The single-token pieces on ranges of channels and heads, in the order the hybrid
// runner's members call them, leave the bits of a one-token scan: counts below and at
// the ring's length, channel ranges that cut the kernels' blocks of 256, and heads
// whose width is not a multiple of the 64-value chunks of the gated norm.
TEST(SsmScan, SingleTokenPiecesEqualTheScan) {
  struct Case {
    Shape s;
    int cc0;
    std::vector<int> cuts;  // channel range ends
  };
  const Case cases[] = {
      {{2, 4, 72, 4, 1}, 0, {37, 300, 576}},
      {{2, 4, 72, 4, 0}, 2, {576}},
      {{4, 8, 32, 4, 1}, 4, {1, 255, 256, 511, 512}},
      {{1, 3, 8, 3, 0}, 1, {5, 40}},
  };
  unsigned seed = 40;
  for (const Case& c : cases) {
    const Shape& s = c.s;
    SCOPED_TRACE("hd " + std::to_string(s.hd) + " cc0 " + std::to_string(c.cc0));
    std::mt19937 rng(seed++);
    const Inputs in = randomInputs(rng, s, 1);
    const State st0 = randomState(rng, s, c.cc0);
    std::vector<float> taps(in.convW.size());
    orv_ssm_conv_taps(in.convW.data(), s.convDim(), s.convK, taps.data());
    for (int i = 0; i < s.convK; ++i)
      for (int ch = 0; ch < s.convDim(); ++ch)
        ASSERT_EQ(taps[std::size_t(i) * s.convDim() + ch], in.convW[std::size_t(ch) * s.convK + i]);
    // The weights arranged per call and arranged once give the same bits.
    for (const float* w_taps : {static_cast<const float*>(nullptr), static_cast<const float*>(taps.data())}) {
      SCOPED_TRACE(w_taps ? "taps made once" : "taps arranged per call");
      State whole = st0, parts = st0;
      std::vector<float> want(s.vDim()), got(s.vDim());
      scan(in, whole, want, s, 0, 1);
      const int count = std::min(parts.cc + 1, s.convK);
      std::vector<float> conv(s.convDim()), pre(s.vDim()), u(2 * s.hd);
      int c0 = 0;
      for (int c1 : c.cuts) {
        orv_ssm_conv_channels(parts.ring.data(), in.convW.data(), w_taps, in.qkv.data(), conv.data(), s.convDim(),
                              s.convK, count, c0, c1);
        c0 = c1;
      }
      ASSERT_EQ(c0, s.convDim());
      orv_ssm_qk_norm(conv.data(), s.kh, s.hd, 1e-6f, 0, s.kh);
      for (int h = 0; h < s.vh; ++h) {
        orv_ssm_delta_head(h, conv.data(), in.alpha.data(), in.beta.data(), in.ssmA.data(), in.ssmDt.data(),
                           parts.S.data(), pre.data(), 1, s.kh, s.vh, s.hd, s.consec, u.data());
        orv_ssm_gated_norm(pre.data(), in.z.data(), got.data(), in.ssmNorm.data(), s.hd, 1e-6f, h, h + 1);
      }
      EXPECT_EQ(whole.cc, count);
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)));
      EXPECT_EQ(0, std::memcmp(parts.S.data(), whole.S.data(), parts.S.size() * sizeof(float)));
      EXPECT_EQ(0, std::memcmp(parts.ring.data(), whole.ring.data(), parts.ring.size() * sizeof(float)));
    }
  }
}

float siluScalar(float v) { return float(double(v) / (std::exp(-double(v)) + 1.0)); }

// One token's convolution, query and key norms and gated norm give the bits of plain
// scalar loops (each sum added value by value from 0), whatever the tier: head widths
// that leave a partial vector, and SiLU inputs whose exponential is subnormal or
// overflows.
TEST(SsmScan, PiecesGiveTheScalarLoopsBits) {
  const Shape shapes[] = {{2, 4, 72, 4, 1}, {3, 3, 20, 4, 0}, {1, 2, 128, 4, 1}, {2, 2, 8, 3, 0}};
  const float eps = 1e-6f;
  unsigned seed = 60;
  for (const Shape& s : shapes) {
    SCOPED_TRACE("hd " + std::to_string(s.hd));
    std::mt19937 rng(seed++);
    Inputs in = randomInputs(rng, s, 1);
    State st = randomState(rng, s, 2);
    const int cd = s.convDim(), kD = s.kDim(), hd = s.hd, count = std::min(st.cc + 1, s.convK);
    // Channels 0 and 1 sum to about +-720: exp(-720) is subnormal, exp(720) overflows.
    for (int c : {0, 1}) {
      const float v = c == 0 ? 300.0f : -300.0f;
      in.qkv[c] = v;
      for (int i = 0; i < s.convK; ++i) {
        st.ring[std::size_t(i) * cd + c] = v;
        in.convW[std::size_t(c) * s.convK + i] = 0.8f;
      }
    }
    in.z[0] = 800.0f;
    in.z[1] = -800.0f;

    std::vector<float> ring = st.ring, want(cd);
    for (int c = 0; c < cd; ++c) {
      for (int r = 0; r + 1 < s.convK; ++r) ring[std::size_t(r) * cd + c] = ring[std::size_t(r + 1) * cd + c];
      ring[std::size_t(s.convK - 1) * cd + c] = in.qkv[c];
      float acc = 0.0f;
      for (int i = s.convK - count; i < s.convK; ++i)
        acc = acc + in.convW[std::size_t(c) * s.convK + i] * ring[std::size_t(i) * cd + c];
      want[c] = siluScalar(acc);
    }
    std::vector<float> got(cd);
    orv_ssm_conv_channels(st.ring.data(), in.convW.data(), nullptr, in.qkv.data(), got.data(), cd, s.convK, count, 0,
                          cd);
    ASSERT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float))) << "convolution";
    ASSERT_EQ(0, std::memcmp(st.ring.data(), ring.data(), ring.size() * sizeof(float))) << "ring";

    for (int i = 0; i < s.kh; ++i)
      for (int part : {0, kD}) {
        float* x = want.data() + part + i * hd;
        float n2 = 0.0f;
        for (int j = 0; j < hd; ++j) n2 = n2 + x[j] * x[j];
        const float inv = float(1.0 / std::sqrt(double(n2 + eps)));
        for (int j = 0; j < hd; ++j) x[j] = x[j] * inv;
      }
    orv_ssm_qk_norm(got.data(), s.kh, hd, eps, 0, s.kh);
    ASSERT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float))) << "query and key norms";

    const auto pre = kref::randomFloats(rng, s.vDim(), -3.0f, 3.0f);
    std::vector<float> normed(s.vDim()), wantNormed(s.vDim());
    for (int h = 0; h < s.vh; ++h) {
      const float* o = pre.data() + h * hd;
      float ss = 0.0f;
      for (int j = 0; j < hd; ++j) ss = ss + o[j] * o[j];
      const float r = float(1.0 / std::sqrt(double(ss / float(hd) + eps)));
      for (int j = 0; j < hd; ++j)
        wantNormed[h * hd + j] = ((r * o[j]) * in.ssmNorm[j]) * siluScalar(in.z[h * hd + j]);
    }
    orv_ssm_gated_norm(pre.data(), in.z.data(), normed.data(), in.ssmNorm.data(), hd, eps, 0, s.vh);
    ASSERT_EQ(0, std::memcmp(normed.data(), wantNormed.data(), normed.size() * sizeof(float))) << "gated norm";
  }
}

// Heads wider than the 1024-value stack scratch take the heap path.
TEST(SsmScan, HeadsWiderThanTheStackScratch) { checkAgainstModel({1, 1, 1040, 2, 1}, 2, 1, false, 37); }

// ---- f32 GEMM -------------------------------------------------------------------------

std::vector<float> serialGemm(const std::vector<float>& X, const std::vector<float>& W, const float* bias, int n,
                              int in, int out) {
  std::vector<float> Y(std::size_t(n) * out);
  for (int i = 0; i < n; ++i)
    for (int o = 0; o < out; ++o) {
      float acc = bias ? bias[o] : 0.0f;
      for (int k = 0; k < in; ++k) acc = acc + X[std::size_t(i) * in + k] * W[std::size_t(o) * in + k];
      Y[std::size_t(i) * out + o] = acc;
    }
  return Y;
}

TEST(VitGemm, EqualsTheSerialProductInOrder) {
  std::mt19937 rng(38);
  struct Case {
    int n, in, out;
    bool bias;
  };
  for (const Case c : {Case{1, 300, 1000, true}, Case{3, 37, 5, false}, Case{4, 0, 6, true}, Case{2, 64, 9, false}}) {
    SCOPED_TRACE(std::to_string(c.n) + "x" + std::to_string(c.in) + "x" + std::to_string(c.out));
    const auto X = kref::randomFloats(rng, std::size_t(c.n) * c.in, -1.0f, 1.0f);
    const auto W = kref::randomFloats(rng, std::size_t(c.out) * c.in, -1.0f, 1.0f);
    const auto B = kref::randomFloats(rng, c.out, -1.0f, 1.0f);
    std::vector<float> Y(std::size_t(c.n) * c.out, std::nanf(""));
    vit_gemm_f32(X.data(), W.data(), c.bias ? B.data() : nullptr, Y.data(), c.n, c.in, c.out);
    const auto want = serialGemm(X, W, c.bias ? B.data() : nullptr, c.n, c.in, c.out);
    EXPECT_EQ(0, std::memcmp(Y.data(), want.data(), Y.size() * sizeof(float)));
    if (c.in == 0) {
      for (int i = 0; i < c.n * c.out; ++i) EXPECT_EQ(Y[i], B[i % c.out]);
    }
  }
  std::vector<float> untouched(4, 7.0f);
  vit_gemm_f32(nullptr, nullptr, nullptr, untouched.data(), 0, 3, 4);
  vit_gemm_f32(nullptr, nullptr, nullptr, untouched.data(), 2, 3, 0);
  for (float v : untouched) EXPECT_EQ(v, 7.0f);
}

}  // namespace
