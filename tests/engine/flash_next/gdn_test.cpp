// Flash-next gated delta-net block: near the f64 reference on a file holding one
// delta-net block (plain and fused products), the convolution taps of the first
// tokens, the softplus cut-over, the value-head to key-head pairing, a zero head, and
// a failed step leaving the state as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/flash_next/gdn.h"
#include "engine/flash_next/matvec.h"
#include "engine/flash_next/numerics.h"
#include "engine/javamath.h"
#include "support/fnx_gen.h"
#include "support/hybrid_ref.h"
#include "support/fnx_ref.h"
#include "support/tmpdir.h"

namespace {

namespace fnx = engine::flash_next;
using gguf::GgmlType;
using Vec = std::vector<double>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

fnx::GdnState freshState() {
  fnx::GdnState st;
  st.ring.assign(fnx::kGdnRing, 0.0f);
  st.state.assign(fnx::kGdnState, 0.0f);
  return st;
}

template <class Build>
struct File {
  testsupport::TmpDir dir;
  std::unique_ptr<gguf::ModelFile> file;
  fnx::Model m;
  explicit File(Build build) {
    testsupport::FnxFile f(31);
    build(f);
    EXPECT_TRUE(f.write(dir.file("gdn.gguf")));
    file = std::move(*gguf::ModelFile::open(dir.file("gdn.gguf")));
    m = *fnx::Model::fromFile(*file);
  }
};

TEST(FlashNextGdn, NearTheReferenceOverSeveralTokens) {
  for (auto [t, steps, tol] : {std::tuple{GgmlType::F16, 6u, 1e-4}, std::tuple{GgmlType::Q8_0, 4u, 3e-2}}) {
    File f([t](testsupport::FnxFile& ff) { ff.gdnBlock(4, t); });
    testsupport::FnxGdnRef ref(*f.file, 4);
    auto st = freshState();
    for (std::size_t i = 0; i < steps; ++i) {
      const auto in = testsupport::normals(2560, 50 + i);
      std::vector<float> out(2560);
      ASSERT_TRUE(fnx::gdnBlock(f.m, 4, in, st, out)) << i;
      const Vec want = ref.step(Vec(in.begin(), in.end()));
      EXPECT_EQ(st.seen, std::min<std::size_t>(i + 1, 4));
      EXPECT_LT(testsupport::relErr(out, want), tol) << gguf::GgmlType_name(t) << " token " << i;
    }
  }
}

// Token 1 uses tap 3 alone, token 2 taps 2 and 3, token 4 all four; rows not filled
// yet are never read (NaN here).
TEST(FlashNextGdn, ConvolutionTapsOfTheFirstTokens) {
  const auto w = testsupport::normals(4 * 10240, 1, 0.5f);
  auto st = freshState();
  std::vector<float> out(10240);
  for (std::size_t seen : {1u, 2u, 4u}) {
    st.seen = seen;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto row = testsupport::normals(10240, 10 + static_cast<std::uint32_t>(k));
      for (std::size_t c = 0; c < 10240; ++c) st.ring[k * 10240 + c] = k >= 4 - seen ? row[c] : kNaN;
    }
    fnx::gdnConv(st, w.data(), out.data());
    for (std::size_t c = 0; c < 10240; ++c) {
      float acc = 0.0f;
      for (std::size_t k = 4 - seen; k < 4; ++k) acc = acc + w[4 * c + k] * st.ring[k * 10240 + c];
      ASSERT_EQ(out[c], fnx::siluD(acc)) << seen << " " << c;
    }
  }
}

TEST(FlashNextGdn, SoftplusCutOver) {
  EXPECT_EQ(fnx::softplusD(25.0f), 25.0);
  EXPECT_EQ(fnx::softplusD(20.5f), 20.5);
  EXPECT_EQ(fnx::softplusD(20.0f), engine::javamath::log1p(engine::javamath::exp(20.0)));
  EXPECT_NE(fnx::softplusD(20.0f), 20.0);
  EXPECT_NEAR(fnx::softplusD(0.0f), std::log(2.0), 1e-15);
}

// A file with the four small tensors of block 0 only: every head's parameters equal,
// and every channel's convolution taps the same.
void uniformHeads(testsupport::FnxFile& f) {
  std::vector<float> taps;
  for (std::size_t c = 0; c < 10240; ++c) taps.insert(taps.end(), {0.1f, -0.2f, 0.3f, 0.9f});
  f.values("blk.0.ssm_conv1d.weight", GgmlType::F32, {4, 10240}, taps);
  f.tensor("blk.0.ssm_a", GgmlType::F32, {48}, 0.0f, -0.5f);
  f.tensor("blk.0.ssm_dt.bias", GgmlType::F32, {48}, 0.0f, 0.1f);
  f.tensor("blk.0.ssm_norm.weight", GgmlType::F32, {128}, 0.5f, 1.0f);
}

TEST(FlashNextGdn, HeadPairingAndZeroHead) {
  File f(uniformHeads);
  auto st = freshState();
  auto pr = std::make_unique<fnx::GdnProj>();
  for (int tok = 0; tok < 3; ++tok) {
    const auto qkv = testsupport::normals(10240, 60 + tok);
    std::copy(qkv.begin(), qkv.end(), pr->qkv.begin());
    // Value heads 5, 21 and 6 get the same values; head 7 gets zeros. Every head has
    // the same alpha, beta and gate.
    for (std::size_t h : {21u, 6u}) std::copy_n(pr->qkv.begin() + 4096 + 5 * 128, 128, pr->qkv.begin() + 4096 + h * 128);
    std::fill_n(pr->qkv.begin() + 4096 + 7 * 128, 128, 0.0f);
    pr->alpha.fill(0.3f);
    pr->beta.fill(0.2f);
    const auto z = testsupport::normals(128, 70 + tok);
    for (std::size_t h = 0; h < 48; ++h) std::copy(z.begin(), z.end(), pr->z.begin() + h * 128);
    std::vector<float> out(6144);
    ASSERT_TRUE(fnx::gdnScanStep(f.m, 0, st, *pr, out));
    // Heads 5 and 21 read query/key head 5 (h mod 16): with equal values they agree to
    // the bit. Head 6 has the same values but reads key head 6.
    for (std::size_t j = 0; j < 128; ++j) ASSERT_EQ(out[5 * 128 + j], out[21 * 128 + j]) << tok << " " << j;
    for (std::size_t i = 0; i < 128 * 128; ++i) ASSERT_EQ(st.state[5 * 16384 + i], st.state[21 * 16384 + i]);
    double diff = 0;
    for (std::size_t j = 0; j < 128; ++j) diff += std::fabs(out[5 * 128 + j] - out[6 * 128 + j]);
    EXPECT_GT(diff, 1e-3) << tok;
    // A head whose values are all zero keeps a zero state and outputs zeros.
    for (std::size_t j = 0; j < 128; ++j) ASSERT_EQ(out[7 * 128 + j], 0.0f) << tok << " " << j;
    for (std::size_t i = 0; i < 128 * 128; ++i) ASSERT_EQ(st.state[7 * 16384 + i], 0.0f);
  }
}

// A fresh state and one token: the state of head h becomes sigmoid(beta) k v^T, and
// the readout before the gated norm is sigmoid(beta) (q . k) v / sqrt(128); the norm
// then scales it to unit root mean square.
TEST(FlashNextGdn, FirstTokenAndTheSoftplusBranch) {
  File f(uniformHeads);
  auto st = freshState();
  for (float& v : st.ring) v = kNaN;  // no row is filled yet: none may be read
  auto pr = std::make_unique<fnx::GdnProj>();
  const auto qkv = testsupport::normals(10240, 3);
  std::copy(qkv.begin(), qkv.end(), pr->qkv.begin());
  pr->alpha.fill(24.9f);  // alpha + dt = 25: the softplus passes it through
  pr->beta.fill(0.7f);
  pr->z.fill(0.0f);
  std::vector<float> out(6144);
  ASSERT_TRUE(fnx::gdnScanStep(f.m, 0, st, *pr, out));
  const double b = 1.0 / (1.0 + std::exp(-0.7));
  for (std::size_t h : {0u, 16u, 33u}) {
    const std::size_t g = h % 16;
    // The convolved, normalised query and key as the step sees them.
    Vec q(128), k(128), v(128);
    double qs = 0, ks = 0;
    for (std::size_t i = 0; i < 128; ++i) {
      auto conv = [&](std::size_t c) { const double a = 0.9 * qkv[c]; return a / (1 + std::exp(-a)); };
      q[i] = conv(g * 128 + i), k[i] = conv(2048 + g * 128 + i), v[i] = conv(4096 + h * 128 + i);
      qs += q[i] * q[i], ks += k[i] * k[i];
    }
    double qk = 0;
    for (std::size_t i = 0; i < 128; ++i) qk += q[i] / std::sqrt(qs) * k[i] / std::sqrt(ks);
    for (std::size_t i = 0; i < 128; i += 9)
      for (std::size_t j = 0; j < 128; j += 7)
        EXPECT_NEAR(st.state[h * 16384 + i * 128 + j], b * k[i] / std::sqrt(ks) * v[j], 1e-5) << h;
    Vec o(128);
    double ss = 0;
    for (std::size_t j = 0; j < 128; ++j) ss += (o[j] = b * qk * v[j] / std::sqrt(128.0)) * o[j];
    const double r = 1.0 / std::sqrt(ss / 128 + 1e-6);
    const auto nw = [&] {
      std::vector<float> n(128);
      EXPECT_TRUE(fnx::deqVec(f.m, "blk.0.ssm_norm.weight", n));
      return n;
    }();
    for (std::size_t j = 0; j < 128; ++j) EXPECT_NEAR(out[h * 128 + j], o[j] * r * nw[j] * 0.5, 1e-4) << h << " " << j;
  }
  // The decay of the next token is exp(25 · a) with a = -0.5: the old state all but
  // vanishes.
  const std::vector<float> before(st.state.begin(), st.state.begin() + 16384);
  pr->beta.fill(-80.0f);  // no correction: only the decay acts
  ASSERT_TRUE(fnx::gdnScanStep(f.m, 0, st, *pr, out));
  const float decay = static_cast<float>(std::exp(25.0 * -0.5));
  for (std::size_t i = 0; i < 16384; i += 97) EXPECT_NEAR(st.state[i], decay * before[i], 1e-12) << i;
}

// The step in f32 written out operation by operation, one pass per stage, with the
// same deterministic exponential; the engine must agree to the bit (state and output),
// with the vectorised and with the portable head passes.
void modelStep(const std::vector<float>& w, const std::vector<float>& a, const std::vector<float>& dt,
               const std::vector<float>& nw, fnx::GdnState& st, const fnx::GdnProj& pr, std::vector<float>& out) {
  using engine::javamath::exp;
  std::copy(st.ring.begin() + 10240, st.ring.end(), st.ring.begin());
  std::copy(pr.qkv.begin(), pr.qkv.end(), st.ring.begin() + 30720);
  st.seen = std::min<std::size_t>(st.seen, 3) + 1;
  std::vector<float> c(10240);
  for (std::size_t ch = 0; ch < 10240; ++ch) {
    float acc = 0.0f;
    for (std::size_t k = 4 - st.seen; k < 4; ++k) acc = acc + w[4 * ch + k] * st.ring[k * 10240 + ch];
    c[ch] = static_cast<float>(double(acc) / (1.0 + exp(-double(acc))));
  }
  for (std::size_t off = 0; off < 4096; off += 128) {
    double ss = 0;
    for (std::size_t i = 0; i < 128; ++i) ss += double(c[off + i]) * double(c[off + i]);
    const float f = static_cast<float>(1.0 / std::sqrt(ss + 1e-6));
    for (std::size_t i = 0; i < 128; ++i) c[off + i] = c[off + i] * f;
  }
  for (std::size_t h = 0; h < 48; ++h) {
    const float* q = &c[(h % 16) * 128];
    const float* k = &c[2048 + (h % 16) * 128];
    const float* v = &c[4096 + h * 128];
    float* S = &st.state[h * 16384];
    const float x = pr.alpha[h] + dt[h];
    const double sp = x > 20.0f ? double(x) : engine::javamath::log1p(exp(double(x)));
    const float decay = static_cast<float>(exp(sp * double(a[h])));
    for (std::size_t n = 0; n < 16384; ++n) S[n] = decay * S[n];
    float mem[128] = {};
    for (std::size_t i = 0; i < 128; ++i)
      for (std::size_t j = 0; j < 128; ++j) mem[j] = mem[j] + k[i] * S[i * 128 + j];
    const float b = static_cast<float>(1.0 / (1.0 + exp(-double(pr.beta[h]))));
    for (std::size_t i = 0; i < 128; ++i)
      for (std::size_t j = 0; j < 128; ++j) S[i * 128 + j] = (k[i] * (v[j] - mem[j])) * b + S[i * 128 + j];
    float o[128] = {};
    for (std::size_t i = 0; i < 128; ++i)
      for (std::size_t j = 0; j < 128; ++j) o[j] = o[j] + S[i * 128 + j] * q[i];
    double ss = 0;
    for (std::size_t j = 0; j < 128; ++j) {
      o[j] = o[j] * 0.0883883461f;
      ss += double(o[j]) * double(o[j]);
    }
    const float r = static_cast<float>(1.0 / std::sqrt(ss * 0.0078125 + 1e-6));
    for (std::size_t j = 0; j < 128; ++j) {
      const float g = static_cast<float>(1.0 / (1.0 + exp(-double(pr.z[h * 128 + j]))));
      out[h * 128 + j] = ((r * o[j]) * nw[j]) * g;
    }
  }
}

TEST(FlashNextGdn, StepEqualsItsF32ModelBitForBit) {
  File f([](testsupport::FnxFile& ff) {
    ff.tensor("blk.0.ssm_conv1d.weight", GgmlType::F32, {4, 10240}, 0.6f);
    ff.tensor("blk.0.ssm_a", GgmlType::F32, {48}, 0.7f, -0.8f);
    ff.tensor("blk.0.ssm_dt.bias", GgmlType::F32, {48}, 1.0f);
    ff.tensor("blk.0.ssm_norm.weight", GgmlType::F32, {128}, 0.5f, 1.0f);
  });
  std::vector<float> w(40960), a(48), dt(48), nw(128);
  ASSERT_TRUE(fnx::deqAll(f.m, "blk.0.ssm_conv1d.weight", w));
  ASSERT_TRUE(fnx::deqVec(f.m, "blk.0.ssm_a", a));
  ASSERT_TRUE(fnx::deqVec(f.m, "blk.0.ssm_dt.bias", dt));
  ASSERT_TRUE(fnx::deqVec(f.m, "blk.0.ssm_norm.weight", nw));
  auto st = freshState();
  auto model = freshState();
  auto pr = std::make_unique<fnx::GdnProj>();
  std::vector<float> out(6144), want(6144);
  for (std::uint32_t tok = 0; tok < 6; ++tok) {
    const auto v = testsupport::normals(10240 + 48 + 48 + 6144, 80 + tok);
    std::copy_n(v.begin(), 10240, pr->qkv.begin());
    std::copy_n(v.begin() + 10240, 48, pr->alpha.begin());
    pr->alpha[3] = 30.0f;  // one head past the softplus cut-over
    std::copy_n(v.begin() + 10288, 48, pr->beta.begin());
    std::copy_n(v.begin() + 10336, 6144, pr->z.begin());
    // The vectorised and the portable head passes both.
    auto portable = st;
    std::vector<float> pout(6144);
    ASSERT_TRUE(fnx::gdnScanStep(f.m, 0, st, *pr, out));
    fnx::testing::forcePortableHeads(true);
    ASSERT_TRUE(fnx::gdnScanStep(f.m, 0, portable, *pr, pout));
    fnx::testing::forcePortableHeads(false);
    modelStep(w, a, dt, nw, model, *pr, want);
    ASSERT_EQ(out, want) << "token " << tok;
    ASSERT_EQ(pout, want) << "token " << tok;
    ASSERT_EQ(st.state, model.state) << "token " << tok;
    ASSERT_EQ(portable.state, model.state) << "token " << tok;
    ASSERT_EQ(st.ring, model.ring);
  }
}

TEST(FlashNextGdn, AFailedStepLeavesTheStateAlone) {
  File f([](testsupport::FnxFile& ff) {
    uniformHeads(ff);
    ff.drop("blk.0.ssm_norm.weight");
  });
  auto st = freshState();
  st.seen = 2;
  for (std::size_t i = 0; i < st.ring.size(); ++i) st.ring[i] = static_cast<float>(i % 7);
  const auto ring = st.ring;
  auto pr = std::make_unique<fnx::GdnProj>();
  pr->qkv.fill(1.0f);
  std::vector<float> out(6144);
  EXPECT_EQ(fnx::gdnScanStep(f.m, 0, st, *pr, out).error(), Err::MissingTensor);
  EXPECT_EQ(st.seen, 2u);
  EXPECT_EQ(st.ring, ring);
  std::vector<float> in(2560, 1.0f), y(2560);
  EXPECT_EQ(fnx::gdnBlock(f.m, 0, in, st, y).error(), Err::MissingTensor);  // no projections in this file
  EXPECT_EQ(st.ring, ring);
}

}  // namespace
