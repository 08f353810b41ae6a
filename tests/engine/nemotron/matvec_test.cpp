// Nemotron-H matrix-vector products: which path each type and width takes, the fused
// path equal to the native kernel on the quantised input, the plain path equal to an
// f64 dot of the stored values, expert slices, and the row split.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <set>

#include "engine/nemotron/matvec.h"
#include "engine/quant.h"
#include "kernels.h"
#include "par.h"
#include "support/gguf_writer.h"
#include "support/ref_quant.h"
#include "support/tmpdir.h"

namespace {

using engine::nemotron::Model;
using engine::nemotron::QAct;
using gguf::GgmlType;

std::vector<float> randoms(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = u(g);
  return v;
}

// One file of weight tensors and a model record over it (only the file is needed here).
struct Weights {
  testsupport::TmpDir dir;
  std::unique_ptr<gguf::ModelFile> file;
  Model m;
  struct Desc {
    std::string name;
    GgmlType ty;
    std::vector<std::uint64_t> dims;
  };
  explicit Weights(const std::vector<Desc>& descs) {
    testsupport::GgufWriter w;
    w.add_str("general.architecture", "test");
    std::uint32_t seed = 7;
    for (const Desc& s : descs) {
      std::uint64_t n = 1;
      for (auto d : s.dims) n *= d;
      auto vals = randoms(n, seed++, 1.0f / std::sqrt(static_cast<float>(s.dims[0])));
      w.add_tensor(s.name, s.ty, s.dims, testsupport::quantizeRows(s.ty, vals, s.dims[0]));
    }
    EXPECT_TRUE(w.write_file(dir.file("w.gguf")));
    file = std::move(*gguf::ModelFile::open(dir.file("w.gguf")));
    m.mf = file.get();
  }
  const gguf::TensorEntry& t(std::string_view name) const { return *file->gguf().tensor(name); }
  // Row r of a tensor (of expert e) against x in f64, element by element, rounded to f32.
  float naiveRow(std::string_view name, std::size_t r, const std::vector<float>& x, std::size_t e = 0) const {
    const auto& te = t(name);
    const std::size_t in = te.dims[0], out = te.dims[1];
    std::vector<float> row(in);
    engine::quant::dequantRow(file->mapping().data(), te.ty,
                              file->tensor_base(te) + (e * out + r) * engine::quant::rowBytes(te.ty, in), in,
                              row.data());
    double acc = 0;
    for (std::size_t i = 0; i < in; ++i) acc += static_cast<double>(row[i]) * static_cast<double>(x[i]);
    return static_cast<float>(acc);
  }
};

TEST(NemotronMatvec, FusedTable) {
  struct Case {
    GgmlType t;
    std::size_t in;
    bool fused;
  };
  const Case cases[] = {
      {GgmlType::Q4_K, 2560, true},  {GgmlType::Q4_K, 2688, false}, {GgmlType::Q8_0, 4000, true},
      {GgmlType::Q8_0, 4001, false}, {GgmlType::Q4_0, 96, true},    {GgmlType::Q4_0, 100, false},
      {GgmlType::Q5_K, 512, true},   {GgmlType::Q6_K, 768, true},   {GgmlType::Q6_K, 800, false},
      {GgmlType::F32, 256, false},   {GgmlType::F16, 256, false},   {GgmlType::BF16, 256, false},
      {GgmlType::Q5_1, 256, false},  {GgmlType::IQ4_NL, 256, false}, {GgmlType::Q2_K, 256, false},
      {GgmlType::Q8_0, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(engine::nemotron::fusedOk(c.t, c.in), c.fused) << gguf::GgmlType_name(c.t) << " " << c.in;
}

// The fused products equal the native kernel on the q8 input bit for bit (and stay near
// the exact dot); the plain products equal the f64 dot of the stored values.
TEST(NemotronMatvec, FusedAndPlainPaths) {
  Weights w({{"q4k", GgmlType::Q4_K, {2560, 80}},
             {"q80", GgmlType::Q8_0, {4000, 70}},
             {"q40", GgmlType::Q4_0, {96, 90}},
             {"q5k", GgmlType::Q5_K, {512, 40}},
             {"q6k", GgmlType::Q6_K, {768, 100}},
             {"f32", GgmlType::F32, {300, 65}},
             {"bf16", GgmlType::BF16, {300, 65}},
             {"f16", GgmlType::F16, {300, 65}}});
  for (const char* name : {"q4k", "q80", "q40", "q5k", "q6k"}) {
    const auto& t = w.t(name);
    const std::size_t in = t.dims[0], out = t.dims[1];
    auto x = randoms(in, 99);
    std::vector<float> got(out, NAN), want(out, NAN);
    ASSERT_TRUE(engine::nemotron::matvecDeq(w.m, name, x.data(), got.data())) << name;
    // The same through a shared q8 form.
    QAct qa;
    qa.set(x.data(), in);
    std::vector<float> viaq(out, NAN);
    ASSERT_TRUE(engine::nemotron::matvecDeqQ(w.m, name, x.data(), qa, viaq.data()));
    const std::uint8_t* base = w.file->tensor_data(t);
    switch (t.ty) {
      case GgmlType::Q4_K: kernels::q4k_gemv_fast_raw(base, qa.xq.data(), qa.xs.data(), qa.xsum.data(), want.data(), in, 0, out); break;
      case GgmlType::Q8_0: kernels::q80_gemv_fast_raw(base, qa.xq.data(), qa.xs.data(), want.data(), in, 0, out); break;
      case GgmlType::Q4_0: kernels::q40_gemv_fast_raw(base, qa.xq.data(), qa.xs.data(), qa.xsum.data(), want.data(), in, 0, out); break;
      case GgmlType::Q5_K: kernels::q5k_gemv_fast_raw(base, qa.xq.data(), qa.xs.data(), qa.xsum.data(), want.data(), in, 0, out); break;
      default: kernels::q6k_gemv_fast_raw(base, qa.xq.data(), qa.xs.data(), want.data(), in, 0, out); break;
    }
    double worst = 0, mx = 0;
    for (std::size_t r = 0; r < out; ++r) {
      EXPECT_EQ(got[r], want[r]) << name << " row " << r;
      EXPECT_EQ(viaq[r], want[r]) << name << " row " << r;
      const float exact = w.naiveRow(name, r, x);
      worst = std::max(worst, std::fabs(static_cast<double>(got[r]) - exact));
      mx = std::max(mx, std::fabs(static_cast<double>(exact)));
    }
    EXPECT_LT(worst, 0.02 * mx) << name;  // the only difference is the q8 input
  }
  for (const char* name : {"f32", "bf16", "f16"}) {
    const auto& t = w.t(name);
    auto x = randoms(t.dims[0], 5);
    std::vector<float> got(t.dims[1], NAN);
    QAct qa;
    qa.set(x.data(), t.dims[0]);
    ASSERT_TRUE(engine::nemotron::matvecDeqQ(w.m, name, x.data(), qa, got.data()));
    for (std::size_t r = 0; r < t.dims[1]; ++r) EXPECT_EQ(got[r], w.naiveRow(name, r, x)) << name << " row " << r;
  }
}

TEST(NemotronMatvec, ExpertSlicesAndErrors) {
  Weights w({{"exps", GgmlType::Q8_0, {64, 48, 3}}, {"exps_f", GgmlType::F32, {40, 20, 4}}});
  auto x = randoms(64, 3);
  for (std::size_t e = 0; e < 3; ++e) {
    std::vector<float> got(48), whole(48 * 3);
    ASSERT_TRUE(engine::nemotron::matvecDeqExpert(w.m, "exps", e, x.data(), got.data()));
    // Expert e is rows e * 48 .. of the stack: the same as the whole stack's product.
    engine::nemotron::matvecFused(w.m, GgmlType::Q8_0, w.file->tensor_base(w.t("exps")), 48 * 3, 64, x.data(),
                                  whole.data());
    for (std::size_t r = 0; r < 48; ++r) EXPECT_EQ(got[r], whole[e * 48 + r]) << e << " " << r;
  }
  auto xf = randoms(40, 4);
  std::vector<float> got(20);
  QAct qa;
  qa.set(xf.data(), 40);
  ASSERT_TRUE(engine::nemotron::matvecDeqExpertQ(w.m, "exps_f", 3, xf.data(), qa, got.data()));
  for (std::size_t r = 0; r < 20; ++r) EXPECT_EQ(got[r], w.naiveRow("exps_f", r, xf, 3));

  // A missing tensor leaves the output as it was; an expert past the stack is refused.
  std::vector<float> keep(48, 7.0f);
  auto st = engine::nemotron::matvecDeq(w.m, "absent", x.data(), keep.data());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Err::MissingTensor);
  for (float v : keep) EXPECT_EQ(v, 7.0f);
  st = engine::nemotron::matvecDeqExpert(w.m, "exps", 3, x.data(), keep.data());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Err::BadDimensions);
  for (float v : keep) EXPECT_EQ(v, 7.0f);
}

// Where the rows of one product ran.
std::mutex g_mu;
std::set<par::testing::Where> g_where;
void record(par::testing::Where where, long, const void*, std::size_t, std::size_t) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_where.insert(where);
}

TEST(NemotronMatvec, FewerThan64RowsRunOnTheCallingThread) {
  Weights w({{"r63", GgmlType::Q8_0, {256, 63}}, {"r64", GgmlType::Q8_0, {256, 64}}, {"p63", GgmlType::F32, {32, 63}}});
  auto x = randoms(256, 1);
  std::vector<float> out(64);
  par::testing::setChunkHook(record);
  for (const char* name : {"r63", "p63"}) {
    g_where.clear();
    ASSERT_TRUE(engine::nemotron::matvecDeq(w.m, name, x.data(), out.data()));
    EXPECT_EQ(g_where, std::set<par::testing::Where>{par::testing::Where::inline_run}) << name;
  }
  g_where.clear();
  ASSERT_TRUE(engine::nemotron::matvecDeq(w.m, "r64", x.data(), out.data()));
  par::testing::setChunkHook(nullptr);
  if (par::num_threads() > 1) {
    EXPECT_FALSE(g_where.contains(par::testing::Where::inline_run));
  }
}

}  // namespace

namespace {

// A chain's pieces see every output of the pieces they wait for, whatever the chunk
// sizes: b reads a in reverse, c reads a beside b (it waits for a only), d reads b and
// c. The first piece is slow per item, so workers reach the later pieces early.
TEST(NemotronMatvec, ChainPiecesWaitForTheirInputs) {
  constexpr std::size_t n = 2000;
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{256}, std::size_t{4096}}) {
    std::vector<std::uint64_t> a(n), b(n), c(n), d(n);
    auto pa = [&](std::size_t s, std::size_t e) {
      for (std::size_t i = s; i < e; ++i) {
        std::uint64_t h = i + 1;
        for (int k = 0; k < 2000; ++k) h = h * 6364136223846793005ull + 1442695040888963407ull;
        a[i] = h | 1;
      }
    };
    auto pb = [&](std::size_t s, std::size_t e) {
      for (std::size_t i = s; i < e; ++i) b[i] = a[n - 1 - i] + 1;
    };
    auto pc = [&](std::size_t s, std::size_t e) {
      for (std::size_t i = s; i < e; ++i) c[i] = a[i] * 3;
    };
    auto pd = [&](std::size_t s, std::size_t e) {
      for (std::size_t i = s; i < e; ++i) d[i] = b[i] ^ c[i];
    };
    const engine::nemotron::ChainWork ws[] = {
        engine::nemotron::pieceOf(pa, n, chunk, 0), engine::nemotron::pieceOf(pb, n, chunk + 3, 1),
        engine::nemotron::pieceOf(pc, n, 5, 1), engine::nemotron::pieceOf(pd, n, chunk, 3)};
    engine::nemotron::runChain(ws);
    std::vector<std::uint64_t> ra(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t h = i + 1;
      for (int k = 0; k < 2000; ++k) h = h * 6364136223846793005ull + 1442695040888963407ull;
      ra[i] = h | 1;
    }
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(a[i], ra[i]) << chunk << " " << i;
      ASSERT_EQ(b[i], ra[n - 1 - i] + 1) << chunk << " " << i;
      ASSERT_EQ(c[i], ra[i] * 3) << chunk << " " << i;
      ASSERT_EQ(d[i], (ra[n - 1 - i] + 1) ^ (ra[i] * 3)) << chunk << " " << i;
    }
  }
}

}  // namespace
