// Flash-next attention block on files holding one attention block: near the f64
// reference over several positions (plain and fused products), the first position
// (value times gate, nothing rotated), which key/value head each query head reads,
// the unrotated upper values of a head, the cache rows and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "engine/flash_next/engine.h"
#include "support/fnx_gen.h"
#include "support/fnx_ref.h"
#include "support/hybrid_ref.h"
#include "support/tmpdir.h"

namespace {

namespace fnx = engine::flash_next;
using gguf::GgmlType;
using Vec = std::vector<double>;

constexpr std::size_t L = 7;  // an attention block

// The block's tensors of each type, drawn once (seed 21); every file starts from a copy.
const testsupport::FnxFile& attnTensors(GgmlType t) {
  static std::map<GgmlType, testsupport::FnxFile> made;
  auto it = made.find(t);
  if (it == made.end()) {
    testsupport::FnxFile f(21);
    f.attnBlock(L, t);
    it = made.emplace(t, std::move(f)).first;
  }
  return it->second;
}

struct AttnFile {
  testsupport::TmpDir dir;
  std::unique_ptr<gguf::ModelFile> file;
  fnx::Model m;
  template <class Extra>
  AttnFile(GgmlType t, Extra extra) {
    testsupport::FnxFile f = attnTensors(t);
    extra(f);
    EXPECT_TRUE(f.write(dir.file("attn.gguf")));
    file = std::move(*gguf::ModelFile::open(dir.file("attn.gguf")));
    m = *fnx::Model::fromFile(*file);
  }
  explicit AttnFile(GgmlType t) : AttnFile(t, [](testsupport::FnxFile&) {}) {}
};

TEST(FlashNextAttn, NearTheReferenceOverSeveralPositions) {
  for (auto [t, steps, tol] : {std::tuple{GgmlType::F16, 6u, 1e-5}, std::tuple{GgmlType::Q8_0, 3u, 2e-2}}) {
    AttnFile f(t);
    testsupport::FnxAttnRef ref(*f.file, L);
    fnx::Engine e;
    e.m = &f.m;
    for (std::size_t p = 0; p < steps; ++p) {
      const auto in = testsupport::normals(2560, 40 + p);
      std::vector<float> out(2560);
      ASSERT_TRUE(e.attnStep(L, p, in, out)) << p;
      const Vec want = ref.step(Vec(in.begin(), in.end()));
      EXPECT_LT(testsupport::relErr(out, want), tol) << gguf::GgmlType_name(t) << " position " << p;
      ASSERT_EQ(e.kv_k[L].size(), (p + 1) * 512);
      ASSERT_EQ(e.kv_v[L].size(), (p + 1) * 512);
      EXPECT_LT(testsupport::relErr(std::span<const float>(e.kv_k[L]).subspan(p * 512, 512), ref.keys()[p]), tol) << p;
    }
  }
}

// The output projection of this file shows three heads: rows 0-255 are head 11's
// outputs, 256-511 head 12's, 512-767 head 0's; the other rows are zero.
void selectHeads(testsupport::FnxFile& f) {
  std::vector<float> sel(6144 * 2560, 0.0f);
  const std::size_t heads[3] = {11, 12, 0};
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t j = 0; j < 256; ++j) sel[(k * 256 + j) * 6144 + heads[k] * 256 + j] = 1.0f;
  f.drop(fnx::tname(L, "attn_output.weight"));
  f.values(fnx::tname(L, "attn_output.weight"), GgmlType::F16, {6144, 2560}, sel);
}

double sigm(double v) { return 1.0 / (1.0 + std::exp(-v)); }

TEST(FlashNextAttn, FirstPositionHeadsAndRotation) {
  AttnFile f(GgmlType::F16, selectHeads);
  const Vec wq = testsupport::tensorF64(*f.file, fnx::tname(L, "attn_q.weight"));
  const Vec wk = testsupport::tensorF64(*f.file, fnx::tname(L, "attn_k.weight"));
  const Vec wv = testsupport::tensorF64(*f.file, fnx::tname(L, "attn_v.weight"));
  const Vec nk = testsupport::tensorF64(*f.file, fnx::tname(L, "attn_k_norm.weight"));
  auto mv = [](const Vec& w, const std::vector<float>& x) {
    Vec y(w.size() / x.size(), 0.0);
    for (std::size_t r = 0; r < y.size(); ++r)
      for (std::size_t i = 0; i < x.size(); ++i) y[r] += w[r * x.size() + i] * x[i];
    return y;
  };
  // Keys normalised per head, not rotated.
  auto plainKeys = [&](const std::vector<float>& in) {
    Vec k = mv(wk, in);
    for (std::size_t g = 0; g < 2; ++g) {
      double ss = 0;
      for (std::size_t i = 0; i < 256; ++i) ss += k[g * 256 + i] * k[g * 256 + i];
      for (std::size_t i = 0; i < 256; ++i) k[g * 256 + i] *= nk[i] / std::sqrt(ss / 256 + 1e-6);
    }
    return k;
  };

  fnx::Engine e;
  e.m = &f.m;
  const auto in0 = testsupport::normals(2560, 1);
  std::vector<float> out(2560);
  ASSERT_TRUE(e.attnStep(L, 0, in0, out));
  // Position 0: the only weight is 1, so a head's output is its key/value head's value
  // vector times the gate; heads 11 and 12 read different key/value heads, heads 0 and
  // 11 the same.
  const Vec q = mv(wq, in0), v = mv(wv, in0);
  Vec want(768);
  const std::size_t heads[3] = {11, 12, 0};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t h = heads[k], g = h < 12 ? 0 : 1;
    for (std::size_t j = 0; j < 256; ++j) want[k * 256 + j] = sigm(q[h * 512 + 256 + j]) * v[g * 256 + j];
  }
  EXPECT_LT(testsupport::relErr(std::span<const float>(out).first(768), want), 1e-5);
  for (std::size_t i = 768; i < 2560; ++i) ASSERT_EQ(out[i], 0.0f);
  // Nothing is rotated at position 0; values are stored as projected.
  EXPECT_LT(testsupport::relErr(e.kv_k[L], plainKeys(in0)), 1e-6);
  EXPECT_LT(testsupport::relErr(e.kv_v[L], v), 1e-6);

  // Position 1: values 64-255 of each key head stay as normalised, 0-63 are rotated.
  const auto in1 = testsupport::normals(2560, 2);
  ASSERT_TRUE(e.attnStep(L, 1, in1, out));
  const Vec k1 = plainKeys(in1);
  const float* row = e.kv_k[L].data() + 512;
  for (std::size_t g = 0; g < 2; ++g) {
    for (std::size_t i = 64; i < 256; ++i) EXPECT_NEAR(row[g * 256 + i], k1[g * 256 + i], 1e-5) << g << " " << i;
    for (std::size_t i = 0; i < 32; ++i) {
      const double th = std::pow(1e7, -double(i) / 32.0);
      const double a = k1[g * 256 + i], b = k1[g * 256 + i + 32];
      EXPECT_NEAR(row[g * 256 + i], a * std::cos(th) - b * std::sin(th), 1e-5) << g << " " << i;
      EXPECT_NEAR(row[g * 256 + i + 32], a * std::sin(th) + b * std::cos(th), 1e-5) << g << " " << i;
    }
  }
  EXPECT_GT(std::fabs(row[0] - k1[0]), 1e-3);  // the rotation shows at i = 0 (angle 1)
}

TEST(FlashNextAttn, Errors) {
  AttnFile f(GgmlType::Q8_0, [](testsupport::FnxFile& ff) { ff.drop(fnx::tname(L, "attn_output.weight")); });
  fnx::Engine e;
  e.m = &f.m;
  const auto in = testsupport::normals(2560, 1);
  std::vector<float> out(2560, 7.0f);
  EXPECT_EQ(e.attnStep(2, 0, in, out).error(), Err::BadDimensions);   // a delta-net block
  EXPECT_EQ(e.attnStep(L, 1, in, out).error(), Err::BadDimensions);   // the cache holds 0 rows
  EXPECT_EQ(e.attnStep(11, 0, in, out).error(), Err::MissingTensor);  // nothing of block 11
  EXPECT_TRUE(e.kv_k[11].empty() && e.kv_v[11].empty());
  // The output projection fails after the position's key and value were appended.
  EXPECT_EQ(e.attnStep(L, 0, in, out).error(), Err::MissingTensor);
  EXPECT_EQ(e.kv_k[L].size(), 512u);
  for (float v : out) EXPECT_EQ(v, 7.0f);
}

}  // namespace
