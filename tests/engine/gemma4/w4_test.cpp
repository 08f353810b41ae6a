// Raw-block (W4) products of the Gemma4 forward pass: the admission table, the staging
// with zero padding, each block type against the dequantised f32 product, the interleaved
// Q4_0 copies taking the place of the row kernel, the portable paths below the int8 tier,
// and whole models through the product rule in each mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "engine/gemma4/fwd.h"
#include "engine/quant.h"
#include "env.h"
#include "kernels.h"
#include "par.h"
#include "support/gemma4_gen.h"
#include "support/gemma4_ref.h"
#include "support/hybrid_ref.h"
#include "support/tmpdir.h"

namespace {

namespace g4 = engine::gemma4_dense;
using g4::Fwd;
using gguf::GgmlType;
using testsupport::Gemma4Recipe;
using testsupport::TmpDir;

const std::vector<std::uint32_t> kIds = {2, 105, 300, 301, 7, 350, 320, 106, 107, 330};

// Sets (or unsets, with nullptr) a variable and makes the cached switches read it again;
// restores the previous state at the end of the scope.
struct EnvSet {
  std::string name;
  EnvSet(const char* n, const char* v) : name(n) {
    if (v) setenv(n, v, 1);
    else unsetenv(n);
    env::resetForTests();
    kernels::resetTierForTests();
  }
  ~EnvSet() {
    unsetenv(name.c_str());
    env::resetForTests();
    kernels::resetTierForTests();
  }
};

// A generated model in the test's directory.
struct Model : testsupport::Gemma4File {
  Model(const TmpDir& dir, const Gemma4Recipe& r, const std::string& name) : Gemma4File(dir.file(name + ".gguf"), r) {}
};

std::vector<float> input(std::size_t n, float phase) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(phase + 0.61f * static_cast<float>(i)) * 2.0f;
  return x;
}

// Largest difference over the largest magnitude of the reference.
double relErr(const std::vector<float>& got, const std::vector<float>& want) {
  double worst = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
    scale = std::max(scale, std::fabs(static_cast<double>(want[i])));
  }
  return scale > 0 ? worst / scale : worst;
}

TEST(Gemma4RawBlock, Admission) {
  struct Row {
    const char* mode;  // ORV_G4_W4
    GgmlType ty;
    std::size_t in_len;
    bool want;
  };
  const Row rows[] = {
      {"on", GgmlType::Q4_0, 2560, true},   {"on", GgmlType::Q4_0, 2592, true},  {"on", GgmlType::Q4_0, 2600, false},
      {"1", GgmlType::Q8_0, 2560, false},   {"on", GgmlType::Q8_0, 2560, false}, {"only", GgmlType::Q8_0, 2560, true},
      {"ONLY", GgmlType::Q8_0, 2592, true}, {"only", GgmlType::Q8_0, 2600, false},
      {"on", GgmlType::Q4_K, 2560, true},   {"on", GgmlType::Q4_K, 2816 + 32, false},
      {"on", GgmlType::Q4_K, 2816, true},   {"on", GgmlType::Q4_K, 2800, false},
      {"on", GgmlType::Q6_K, 2560, true},   {"on", GgmlType::Q6_K, 2592, false},
      {"only", GgmlType::F16, 2560, false}, {"only", GgmlType::Q5_K, 2560, false},
      {"only", GgmlType::IQ4_NL, 2560, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " " + std::string(gguf::GgmlType_name(r.ty)) + " " + std::to_string(r.in_len));
    EnvSet w4("ORV_G4_W4", r.mode);
    EXPECT_EQ(Fwd::w4Supported(r.ty, r.in_len), r.want);
  }
}

TEST(Gemma4RawBlock, StagingPadsWithZeros) {
  TmpDir dir;
  auto r = Gemma4Recipe::tiny();
  r.ffn = 2560;  // room for a staged activation of 2560 values
  Model md(dir, r, "s");
  ASSERT_TRUE(md.lm.model);
  auto f = Fwd::init(md.m());
  ASSERT_TRUE(f.has_value());
  // 2304 + 100 values are staged as 2560: the last 156 contribute zeros.
  const std::vector<float> x = input(2404, 0.3f);
  std::vector<float> padded(2560, 0.0f);
  std::copy(x.begin(), x.end(), padded.begin());
  std::vector<std::int8_t> q(2560);
  std::vector<float> s(10);
  std::vector<std::int32_t> sum(80);
  engine::quant::quantQ8(padded.data(), 2560, q.data(), s.data(), sum.data());
  std::fill(f->w4_q.begin(), f->w4_q.end(), 99);
  f->w4Stage(x.data(), 2404);
  EXPECT_EQ(f->w4_len, 2404u);
  EXPECT_EQ(std::vector<std::int8_t>(f->w4_q.begin(), f->w4_q.begin() + 2560), q);
  EXPECT_EQ(std::vector<float>(f->w4_s.begin(), f->w4_s.begin() + 10), s);
  EXPECT_EQ(std::vector<std::int32_t>(f->w4_sum.begin(), f->w4_sum.begin() + 80), sum);
  for (std::size_t i = 2404; i < 2560; ++i) ASSERT_EQ(f->w4_q[i], 0) << i;
  // A whole number of blocks is quantised straight from the input.
  f->w4Stage(padded.data(), 2560);
  EXPECT_EQ(std::vector<std::int8_t>(f->w4_q.begin(), f->w4_q.begin() + 2560), q);
}

// Every projection kind of layer 0 and 3 of a model of the given type through the raw-block
// kernels against the dequantised f32 product; returns the raw results for comparisons.
std::vector<std::vector<float>> rawProducts(g4::Gemma4Model& m, double tol) {
  auto guard = par::ActiveGuard::enter();
  auto f = Fwd::init(m);
  EXPECT_TRUE(f.has_value());
  auto rows = g4::ChunkRows::init(4096);
  EXPECT_TRUE(rows.has_value());
  std::vector<std::vector<float>> out;
  for (std::size_t li : {std::size_t{0}, std::size_t{3}}) {
    const g4::Layer& L = m.layer[li];
    const std::size_t qd = m.heads * L.hd;
    struct P {
      g4::T w;
      std::size_t out_len, in_len;
    };
    for (const P& p : {P{L.q_w, qd, m.dim}, P{L.o_w, m.dim, qd}, P{L.gate_w, L.ffn, m.dim}, P{L.down_w, m.dim, L.ffn},
                       P{m.embd, m.vocab, m.dim}}) {
      EXPECT_TRUE(Fwd::w4Supported(p.w.ty, p.in_len));
      const std::vector<float> x = input(p.in_len, static_cast<float>(out.size()));
      std::vector<float> raw(p.out_len), want(p.out_len);
      f->w4Stage(x.data(), p.in_len);
      f->w4Gemv(p.w, p.out_len, p.in_len, raw.data());
      g4::parMatvec(m.file->mapping(), p.w, p.out_len, p.in_len, x.data(), want.data(), *rows);
      EXPECT_LT(relErr(raw, want), tol) << "layer " << li << " rows " << p.out_len << " cols " << p.in_len;
      out.push_back(std::move(raw));
    }
  }
  return out;
}

TEST(Gemma4RawBlock, ProductsMatchTheDequantisedOnes) {
  // Q4_0 with a down width of 320 (not a whole 256-block: staged with zero padding); Q8_0 in
  // mode "only"; Q4_K and Q6_K. Below tier 2 the same values come through the portable
  // code (Q4_0 and Q8_0 as row dots, the K types through the kernels' portable table).
  struct Case {
    GgmlType ty;
    std::uint32_t ffn;
    double tol;
  };
  TmpDir dir;
  EnvSet w4("ORV_G4_W4", "only");
  for (const Case c : {Case{GgmlType::Q4_0, 320, 2e-2}, Case{GgmlType::Q8_0, 512, 2e-2},
                       Case{GgmlType::Q4_K, 512, 2e-2}, Case{GgmlType::Q6_K, 512, 2e-2}}) {
    SCOPED_TRACE(gguf::GgmlType_name(c.ty));
    auto r = Gemma4Recipe::tiny();
    r.wtype = c.ty;
    r.ffn = c.ffn;
    r.seed = 60 + static_cast<std::uint64_t>(c.ty);
    Model md(dir, r, "p" + std::to_string(static_cast<int>(c.ty)));
    ASSERT_TRUE(md.lm.model);
    const auto tier2 = rawProducts(md.m(), c.tol);
    EnvSet tier("ORV_NATIVE_TIER", "1");
    ASSERT_LT(kernels::nativeTier(), 2);
    const auto portable = rawProducts(md.m(), c.tol);
    ASSERT_EQ(portable.size(), tier2.size());
    for (std::size_t i = 0; i < tier2.size(); ++i) EXPECT_LT(relErr(portable[i], tier2[i]), 1e-5) << i;
  }
}

TEST(Gemma4RawBlock, InterleavedCopiesTakeThePlaceOfTheRowKernel) {
  TmpDir dir;
  auto r = Gemma4Recipe::tiny();
  r.wtype = GgmlType::Q4_0;
  r.seed = 71;
  Model md(dir, r, "il");
  ASSERT_TRUE(md.lm.model);
  auto& m = md.m();
  EnvSet w4("ORV_G4_W4", "on");
  auto guard = par::ActiveGuard::enter();
  auto f = Fwd::init(m);
  ASSERT_TRUE(f.has_value());
  const g4::Layer& L = m.layer[0];
  const std::size_t qd = m.heads * L.hd;  // 256 rows of 256
  const std::vector<float> x = input(m.dim, 1.0f);
  f->w4Stage(x.data(), m.dim);
  std::vector<float> row_kernel(qd), copy(qd), other(L.ffn);
  f->w4Gemv(L.q_w, qd, m.dim, row_kernel.data());
  {
    EnvSet il("ORV_G4_Q4IL", "2");
    ASSERT_TRUE(m.buildPacks().has_value());
  }
  ASSERT_TRUE(m.q40il.contains(L.q_w.base));
  ASSERT_TRUE(m.q40il.contains(L.gate_w.base));
  f->w4Gemv(L.q_w, qd, m.dim, copy.data());
  EXPECT_EQ(copy, row_kernel);  // the interleaved kernel gives the row kernel's bits
  // The copy is what is read: q_w's entry replaced by a copy of gate_w's first rows makes
  // the q product give the gate rows.
  auto swapped = kernels::Q40il::build(m.data() + L.gate_w.base, qd, m.dim);
  ASSERT_TRUE(swapped.has_value());
  m.q40il[L.q_w.base] = std::move(*swapped);
  f->w4Gemv(L.q_w, qd, m.dim, copy.data());
  f->w4Gemv(L.gate_w, L.ffn, m.dim, other.data());
  EXPECT_EQ(copy, std::vector<float>(other.begin(), other.begin() + static_cast<std::ptrdiff_t>(qd)));
}

TEST(Gemma4RawBlock, ProductRuleInEachMode) {
  // Whole models near the reference with the raw-block way chosen per group; Q8_0 in mode
  // "on" is not admitted, so the int8 packs give the very same logits as with W4 off.
  TmpDir dir;
  struct Case {
    GgmlType ty;
    const char* var;
    const char* value;
    bool packs;  // int8 packs built in that mode
  };
  const Case cases[] = {
      {GgmlType::Q4_0, "ORV_G4_W4", "on", true},     {GgmlType::Q4_0, "ORV_G4_W4", "only", false},
      {GgmlType::Q4_0, "ORV_G4_Q4IL", "true", true}, {GgmlType::Q4_K, "ORV_G4_W4", "1", true},
      {GgmlType::Q6_K, "ORV_G4_W4", "only", false},  {GgmlType::Q8_0, "ORV_G4_W4", "only", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(gguf::GgmlType_name(c.ty)) + " " + c.var + "=" + c.value);
    auto r = Gemma4Recipe::tiny();
    r.wtype = c.ty;
    r.seed = 80 + static_cast<std::uint64_t>(i);
    Model md(dir, r, "r" + std::to_string(i++));
    ASSERT_TRUE(md.lm.model);
    testsupport::Gemma4Ref ref(*md.lm.file);
    EnvSet sw(c.var, c.value);
    ASSERT_TRUE(md.m().buildPacks().has_value());
    EXPECT_EQ(md.m().packs != nullptr, c.packs);
    EXPECT_LT(testsupport::worstRelative(testsupport::runGemma4(md.m(), kIds), ref.run(kIds)), 5e-2);
  }
  auto r = Gemma4Recipe::tiny();
  r.seed = 90;
  Model md(dir, r, "q8");
  ASSERT_TRUE(md.m().buildPacks().has_value());
  const auto off = testsupport::runGemma4(md.m(), kIds);
  EnvSet sw("ORV_G4_W4", "on");
  EXPECT_EQ(testsupport::runGemma4(md.m(), kIds), off);
}

}  // namespace
