// Flash-next hyper-connections: the mix against the mathematics in f64 (plain and
// fused products), identical and zero streams, the two mixes of a block reading their
// own tensors, the final mix, the combine factors and the gate-and-average.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/flash_next/hc.h"
#include "support/fnx_gen.h"
#include "support/hybrid_ref.h"
#include "support/tmpdir.h"

namespace {

namespace fnx = engine::flash_next;
using gguf::GgmlType;
using Vec = std::vector<double>;

double sigm(double v) { return 1.0 / (1.0 + std::exp(-v)); }

struct HcFile {
  testsupport::TmpDir dir;
  std::unique_ptr<gguf::ModelFile> file;
  fnx::Model m;
  explicit HcFile(GgmlType t, bool with_ffn = true) {
    testsupport::FnxFile f(5);
    f.hcMix(2, "attn", t);
    if (with_ffn) f.hcMix(2, "ffn", t);
    f.hcFinal(t);
    EXPECT_TRUE(f.write(dir.file("hc.gguf")));
    file = std::move(*gguf::ModelFile::open(dir.file("hc.gguf")));
    m = *fnx::Model::fromFile(*file);
  }

  // The mix in f64 from the stored weights: per-stream RMS norm times the norm weights,
  // SiLU of a quarter of the bottleneck, the gate, the gated average; and the stream
  // weights.
  struct Mix {
    Vec out, w4, xn;
  };
  Mix ref(const std::string& prefix, const std::vector<float>& x, bool inject = true) const {
    const Vec w = testsupport::tensorF64(*file, prefix + "norm.weight");
    const Vec down = testsupport::tensorF64(*file, prefix + "down.weight");
    const Vec up = testsupport::tensorF64(*file, prefix + "up.weight");
    Mix r;
    r.xn.assign(10240, 0.0);
    for (std::size_t c = 0; c < 4; ++c) {
      double ss = 0;
      for (std::size_t i = 0; i < 2560; ++i) ss += double(x[c * 2560 + i]) * x[c * 2560 + i];
      const double inv = 1.0 / std::sqrt(ss / 2560 + 1e-6);
      for (std::size_t i = 0; i < 2560; ++i) r.xn[c * 2560 + i] = x[c * 2560 + i] * inv * w[c * 2560 + i];
    }
    Vec b(320, 0.0);
    for (std::size_t j = 0; j < 320; ++j) {
      for (std::size_t i = 0; i < 10240; ++i) b[j] += down[j * 10240 + i] * r.xn[i];
      const double v = 0.25 * b[j];
      b[j] = v * sigm(v);
    }
    r.out.assign(2560, 0.0);
    for (std::size_t i = 0; i < 10240; ++i) {
      double g = 0;
      for (std::size_t j = 0; j < 320; ++j) g += up[i * 320 + j] * b[j];
      r.out[i % 2560] += 0.25 * r.xn[i] * sigm(g);
    }
    if (inject) {
      const Vec inj = testsupport::tensorF64(*file, prefix + "inject.weight");
      r.w4.assign(4, 0.0);
      for (std::size_t c = 0; c < 4; ++c)
        for (std::size_t i = 0; i < 10240; ++i) r.w4[c] += inj[c * 10240 + i] * r.xn[i];
    }
    return r;
  }
};

TEST(FlashNextHc, MixMatchesTheMathematics) {
  // F32 weights take the plain products; Q8_0 the fused ones (the q8 input costs a
  // little accuracy).
  for (auto [t, tol] : {std::pair{GgmlType::F32, 2e-5}, std::pair{GgmlType::Q8_0, 2e-2}}) {
    HcFile f(t);
    std::vector<float> x = testsupport::normals(10240, 1, 0.7f);
    for (std::size_t i = 0; i < 10240; ++i) x[i] += static_cast<float>(i / 2560);  // streams differ
    std::vector<float> scratch(fnx::kScratch), out(2560), w4(4);
    ASSERT_TRUE(fnx::hcMix(f.m, 2, "attn", x, out, std::span<float, fnx::kScratch>(scratch),
                           std::span<float, 4>(w4)));
    const auto want = f.ref("blk.2.hc_attn_", x);
    EXPECT_LT(testsupport::relErr(out, want.out), tol) << gguf::GgmlType_name(t);
    EXPECT_LT(testsupport::relErr(w4, want.w4), tol) << gguf::GgmlType_name(t);
    // The mix before the experts reads its own tensors.
    std::vector<float> out2(2560), w42(4);
    ASSERT_TRUE(fnx::hcMix(f.m, 2, "ffn", x, out2, std::span<float, fnx::kScratch>(scratch),
                           std::span<float, 4>(w42)));
    const auto want2 = f.ref("blk.2.hc_ffn_", x);
    EXPECT_LT(testsupport::relErr(out2, want2.out), tol);
    EXPECT_LT(testsupport::relErr(w42, want2.w4), tol);
    EXPECT_GT(std::fabs(out2[0] - out[0]) + std::fabs(w42[0] - w4[0]), 0.0f);
    // The final mix: the same without stream weights.
    ASSERT_TRUE(fnx::hcMixFinal(f.m, x, std::span<float, fnx::kScratch>(scratch), out));
    EXPECT_LT(testsupport::relErr(out, f.ref("output_hc_", x, false).out), tol);
  }
}

TEST(FlashNextHc, IdenticalAndZeroStreams) {
  HcFile f(GgmlType::F32);
  std::vector<float> scratch(fnx::kScratch), out(2560), w4(4);
  const auto one = testsupport::normals(2560, 2);
  // Four copies of one stream (as after the embedding): they normalise alike, and the
  // mix is their gated average, not their sum.
  std::vector<float> x(10240);
  for (std::size_t c = 0; c < 4; ++c) std::copy(one.begin(), one.end(), x.begin() + c * 2560);
  ASSERT_TRUE(fnx::hcMix(f.m, 2, "attn", x, out, std::span<float, fnx::kScratch>(scratch), std::span<float, 4>(w4)));
  const auto want = f.ref("blk.2.hc_attn_", x);
  EXPECT_LT(testsupport::relErr(out, want.out), 2e-5);
  // The streams normalise alike (before the norm weights).
  const Vec nw = testsupport::tensorF64(*f.file, "blk.2.hc_attn_norm.weight");
  for (std::size_t c = 1; c < 4; ++c)
    for (std::size_t i = 0; i < 2560; i += 97) EXPECT_NEAR(want.xn[i] / nw[i], want.xn[c * 2560 + i] / nw[c * 2560 + i], 1e-12);
  // A zero stream normalises to zero and adds nothing to the average.
  std::fill(x.begin() + 3 * 2560, x.end(), 0.0f);
  ASSERT_TRUE(fnx::hcMix(f.m, 2, "attn", x, out, std::span<float, fnx::kScratch>(scratch), std::span<float, 4>(w4)));
  for (std::size_t i = 3 * 2560; i < 10240; ++i) ASSERT_EQ(scratch[i], 0.0f) << i;  // gated normalised streams
  EXPECT_LT(testsupport::relErr(out, f.ref("blk.2.hc_attn_", x).out), 2e-5);
}

TEST(FlashNextHc, MissingTensorsLeaveTheStreamsAlone) {
  HcFile f(GgmlType::F32, /*with_ffn=*/false);
  const auto x = testsupport::normals(10240, 3);
  const auto keep = x;
  std::vector<float> scratch(fnx::kScratch), out(2560), w4(4);
  auto st = fnx::hcMix(f.m, 2, "ffn", x, out, std::span<float, fnx::kScratch>(scratch), std::span<float, 4>(w4));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Err::MissingTensor);
  st = fnx::hcMix(f.m, 5, "attn", x, out, std::span<float, fnx::kScratch>(scratch), std::span<float, 4>(w4));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Err::MissingTensor);
  EXPECT_EQ(x, keep);
}

TEST(FlashNextHc, CombineFactors) {
  const auto y = testsupport::normals(2560, 4);
  std::vector<float> x(10240, 1.0f);
  // Weight 0 gives the factor 1 exactly; large weights approach 2 and 0.
  const std::array<float, 4> w4 = {0.0f, 1000.0f, -1000.0f, 2.0f};
  fnx::hcCombine(std::span<float, 10240>(x), std::span<const float, 2560>(y), std::span<const float, 4>(w4));
  const float f3 = static_cast<float>(2.0 / (1.0 + std::exp(-0.5)));
  for (std::size_t i = 0; i < 2560; ++i) {
    EXPECT_EQ(x[i], y[i] + 1.0f);
    EXPECT_EQ(x[2560 + i], 2.0f * y[i] + 1.0f);
    EXPECT_EQ(x[5120 + i], 1.0f);
    EXPECT_NEAR(x[7680 + i], f3 * y[i] + 1.0f, 1e-5);
  }
}

TEST(FlashNextHc, GateReduce) {
  auto xn = testsupport::normals(10240, 5);
  const auto orig = xn;
  // All gates 0: every value halved, then the four streams averaged.
  std::vector<float> gate(10240, 0.0f), out(2560);
  fnx::hcGateReduce(std::span<float, 10240>(xn), std::span<const float, 10240>(gate), std::span<float, 2560>(out));
  for (std::size_t i = 0; i < 10240; ++i) ASSERT_EQ(xn[i], orig[i] * 0.5f);
  for (std::size_t j = 0; j < 2560; ++j) {
    const float want = ((((0.0f + xn[j]) + xn[2560 + j]) + xn[5120 + j]) + xn[7680 + j]) * 0.25f;
    ASSERT_EQ(out[j], want);
    EXPECT_NEAR(out[j], 0.125 * (double(orig[j]) + orig[2560 + j] + orig[5120 + j] + orig[7680 + j]), 1e-6);
  }
  // Strongly open and closed gates.
  xn = orig;
  for (std::size_t i = 0; i < 10240; ++i) gate[i] = i < 5120 ? 100.0f : -100.0f;
  fnx::hcGateReduce(std::span<float, 10240>(xn), std::span<const float, 10240>(gate), std::span<float, 2560>(out));
  for (std::size_t j = 0; j < 2560; ++j) EXPECT_NEAR(out[j], 0.25 * (double(orig[j]) + orig[2560 + j]), 1e-6);
}

}  // namespace
