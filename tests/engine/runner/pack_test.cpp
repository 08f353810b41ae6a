// Native packs of hybrid models: the switch grammars (ORV_NATIVE, ORV_Q4IL,
// ORV_W4) read by fresh processes, the tier rules (expert models need tier 2;
// below tier 2 no interleaved repack and no raw-block kernel is used, checked
// on an emulated AVX2-only CPU), the repack conditions, the timing line, and
// models whose widths leave some projections without a pack.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/runner/runner.h"
#include "env.h"
#include "kernels.h"
#include "support/env_set.h"
#include "support/hybrid_ref.h"
#include "support/model_gen.h"
#include "support/pattern.h"
#include "support/tmpdir.h"

namespace {

using engine::runner::HybridModel;
using engine::runner::NativePack;
using engine::runner::W4Class;
using gguf::GgmlType;
using testsupport::ModelRecipe;
namespace pattern = testsupport::pattern;
using testsupport::TmpDir;

const std::vector<std::uint32_t> kIds = {350, 17, 200, 5, 99};

testsupport::LoadedModel loadGen(TmpDir& dir, const ModelRecipe& s, const char* file = "m.gguf") {
  auto r = testsupport::writeAndLoad(testsupport::generateModel(s), dir.file(file));
  if (!r) {
    ADD_FAILURE() << errName(r.error());
    std::abort();
  }
  return std::move(*r);
}

ModelRecipe denseQ4k() {
  auto s = ModelRecipe::tiny("qwen35");
  s.wtype = GgmlType::Q4_K;
  s.seed = 3;
  return s;
}

ModelRecipe expertQ4k(std::uint32_t moe_sh = 256) {
  auto s = ModelRecipe::tiny("qwen35moe");
  s.wtype = GgmlType::Q4_K;
  s.moe_sh = moe_sh;
  s.seed = 4;
  return s;
}

template <class A>
bool anyEntry(const A& a) {
  for (const auto& e : a)
    if (e) return true;
  return false;
}

bool anyRepack(const NativePack& n) {
  return anyEntry(n.gate_il) || anyEntry(n.up_il) || anyEntry(n.down_il) || anyEntry(n.q_il) || anyEntry(n.k_il) ||
         anyEntry(n.v_il) || anyEntry(n.o_il) || anyEntry(n.ssm_gate_il) || anyEntry(n.ssm_qkv_il5) ||
         anyEntry(n.ssm_out_il5) || anyEntry(n.down_il6) || anyEntry(n.v_il6) || n.lm_il6.has_value();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- child processes --------------------------------------------------------------

// Writes what a fresh process makes of its environment to ORV_PACK_REPORT:
// "q4il=M w4=FLSA dense=ON/IL moe=ON direct=D".
TEST(HybridPacks, ChildReport) {
  const char* out = std::getenv("ORV_PACK_REPORT");
  if (!out) GTEST_SKIP() << "child-process helper";
  TmpDir dir;
  auto dense = loadGen(dir, denseQ4k(), "d.gguf");
  auto moe = loadGen(dir, expertQ4k(), "e.gguf");
  using engine::runner::w4Enabled;
  const HybridModel& d = *dense.model;
  std::vector<float> x(d.dim, 0.5f), y(d.ffn);
  const bool direct = d.directQuantMatvec(d.gate_ffn[0], d.ffn, d.dim, x.data(), nullptr, y.data());
  std::ofstream f(out);
  f << "q4il=" << int(engine::runner::q4ilMask()) << " w4=" << w4Enabled(W4Class::ffn) << w4Enabled(W4Class::lm)
    << w4Enabled(W4Class::ssm) << w4Enabled(W4Class::attn) << " dense=" << d.native.on << "/" << anyRepack(d.native)
    << " moe=" << moe.model->native.on << " direct=" << direct;
}

// A forward of a dense and an expert model with every switch on; meant for tier 1
// (the native library lowered to it, or a CPU without AVX-512). Packs on the dense
// model must be int8 only, the expert model runs without packs, and both follow
// their f32 routes.
TEST(HybridPacks, TierOneChild) {
  if (!std::getenv("ORV_PACK_TIER1")) GTEST_SKIP() << "child-process helper";
  ASSERT_EQ(kernels::nativeTier(), 1);
  for (const ModelRecipe& s : {denseQ4k(), expertQ4k()}) {
    SCOPED_TRACE(s.arch);
    TmpDir dir;
    auto lm = loadGen(dir, s);
    HybridModel& m = *lm.model;
    EXPECT_EQ(m.native.on, s.n_exp == 0);
    EXPECT_FALSE(anyRepack(m.native));
    std::vector<float> x(m.dim, 0.5f), y(m.ffn ? m.ffn : m.moe);
    EXPECT_FALSE(m.directQuantMatvec(m.q_t[3], m.heads * m.hd, m.dim, x.data(), nullptr, y.data()));
    const auto got = testsupport::runForward(m, kIds);
    m.native = NativePack{};
    const auto f32 = testsupport::runForward(m, kIds);
    std::vector<std::vector<double>> base;
    for (const auto& r : f32) base.emplace_back(r.begin(), r.end());
    EXPECT_LE(testsupport::worstRelative(got, base), 0.04);
  }
}

struct Child {
  int status;
  std::string report, err;
};

Child runChild(const std::string& envs, const char* filter, const std::string& prefix = "") {
  TmpDir dir;
  const std::string rep = dir.file("report"), err = dir.file("err");
  const std::string cmd = "env -u ORV_Q4IL -u ORV_W4 -u ORV_NATIVE -u ORV_NATIVE_TIER " + envs +
                          " ORV_PACK_REPORT=" + rep + " " + prefix + "/proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=" + filter + " > " + dir.file("out") + " 2> " + err;
  Child c;
  c.status = std::system(cmd.c_str());
  c.report = slurp(rep);
  c.err = slurp(err) + slurp(dir.file("out"));
  return c;
}

TEST(HybridPacks, SwitchGrammarsInFreshProcesses) {
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "the table assumes a tier-2 CPU";
  struct Row {
    const char* env;
    const char* want;  // substring of the report
  };
  const Row rows[] = {
      {"", "q4il=0 w4=0000 dense=1/0 moe=1 direct=1"},
      {"ORV_Q4IL=0", "q4il=0 "},
      {"ORV_Q4IL=FALSE", "q4il=0 "},
      {"ORV_Q4IL=1", "q4il=1 "},
      {"ORV_Q4IL=True", "q4il=1 "},
      {"ORV_Q4IL=ALL", "q4il=7 "},
      {"ORV_Q4IL=Q4,q6", "q4il=5 "},
      {"'ORV_Q4IL=q4, q5'", "q4il=1 "},
      {"ORV_Q4IL=,q5,,", "q4il=2 "},
      {"ORV_Q4IL=yes", "q4il=0 "},
      {"ORV_Q4IL=q4q5", "q4il=0 "},
      {"ORV_Q4IL=q6,all", "q4il=4 "},
      // Q4_K weights: q4 repacks exist; q6 alone finds no Q6_K matrix.
      {"ORV_Q4IL=q4", "dense=1/1 "},
      {"ORV_Q4IL=q6", "dense=1/0 "},
      {"ORV_W4=0", "w4=0000 "},
      {"ORV_W4=false", "w4=0000 "},
      {"ORV_W4=1", "w4=1111 "},
      {"ORV_W4=TRUE", "w4=1111 "},
      {"ORV_W4=LM,attn", "w4=0101 "},
      {"ORV_W4=all", "w4=0000 "},
      {"ORV_W4=ffn,SSM", "w4=1010 "},
      {"'ORV_W4= ssm'", "w4=0000 "},
      {"ORV_NATIVE=False", "dense=0/0 moe=0"},
      {"ORV_NATIVE=0", "dense=0/0 moe=0"},
      {"ORV_NATIVE=no", "dense=1/0 moe=1"},
      {"ORV_NATIVE=", "dense=1/0 moe=1"},
      // Tier 1: int8 packs for the dense model only, no repacks, no raw blocks.
      {"ORV_NATIVE_TIER=1 ORV_Q4IL=all ORV_W4=1", "q4il=7 w4=1111 dense=1/0 moe=0 direct=0"},
      {"ORV_NATIVE_TIER=0", "dense=0/0 moe=0 direct=0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.env);
    const Child c = runChild(r.env, "HybridPacks.ChildReport");
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.report.find(r.want), std::string::npos) << c.report;
  }
}

// "[native] packed int8 weights in X.Ys" once per model that gets packs.
TEST(HybridPacks, TimingLine) {
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "the counts assume a tier-2 CPU";
  const char* const line = R"(^\[native\] packed int8 weights in [0-9]+\.[0-9]s$)";
  struct Row {
    const char* env;
    int lines;
  };
  for (Row r : {Row{"", 2}, Row{"ORV_NATIVE_TIER=1", 1}, Row{"ORV_NATIVE=false", 0}}) {
    SCOPED_TRACE(r.env);
    const Child c = runChild(r.env, "HybridPacks.ChildReport");
    ASSERT_EQ(c.status, 0) << c.err;
    int n = 0;
    std::size_t pos = 0;
    while (pos < c.err.size()) {
      const std::size_t nl = c.err.find('\n', pos);
      const std::string ln = c.err.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (ln.rfind("[native]", 0) == 0) {
        EXPECT_TRUE(pattern::matches(ln, line)) << ln;
        ++n;
      }
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    EXPECT_EQ(n, r.lines) << c.err;
  }
}

// Tier 1 forced through the library's switch on this CPU, then on an emulated
// AVX2-only CPU, where any AVX-512 instruction would end the run with SIGILL.
TEST(HybridPacks, TierOneTakesNoAvx512Path) {
  if (kernels::nativeTier() < 1) GTEST_SKIP() << "no AVX2 on this CPU";
  const Child lowered = runChild("ORV_NATIVE_TIER=1 ORV_PACK_TIER1=1 ORV_Q4IL=all ORV_W4=1", "HybridPacks.TierOneChild");
  EXPECT_EQ(lowered.status, 0) << lowered.err;
  EXPECT_NE(lowered.err.find("[  PASSED  ] 1 test"), std::string::npos) << lowered.err;

  FILE* p = popen("command -v qemu-x86_64", "r");
  char buf[512] = {};
  const bool have = p && fgets(buf, sizeof buf, p) != nullptr;
  if (p) pclose(p);
  if (!have) GTEST_SKIP() << "qemu-x86_64 (Debian qemu-user) not installed";
  std::string qemu(buf);
  qemu = qemu.substr(0, qemu.find('\n'));
  const Child emu = runChild("ORV_PACK_TIER1=1 ORV_Q4IL=all ORV_W4=1", "HybridPacks.TierOneChild", qemu + " -cpu Haswell ");
  EXPECT_TRUE(WIFEXITED(emu.status) && WEXITSTATUS(emu.status) == 0) << emu.status << "\n" << emu.err;
  EXPECT_NE(emu.err.find("[  PASSED  ] 1 test"), std::string::npos) << emu.err;
}

// ---- in-process ----------------------------------------------------------------------

struct Env {
  std::vector<const char*> names;
  explicit Env(std::initializer_list<std::pair<const char*, const char*>> vs) {
    for (auto [n, v] : vs) {
      setenv(n, v, 1);
      names.push_back(n);
    }
    env::resetForTests();
  }
  ~Env() {
    for (const char* n : names) unsetenv(n);
    env::resetForTests();
  }
};

TEST(HybridPacks, RepackConditions) {
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "repacks are built on tier 2 only";
  Env e({{"ORV_Q4IL", "all"}});
  TmpDir dir;
  auto q4 = loadGen(dir, denseQ4k(), "q4.gguf");
  const HybridModel& m = *q4.model;
  const auto t = m.gate_ffn[0];
  struct Row {
    std::size_t rows, cols;
    bool built;
  };
  for (Row r : {Row{m.ffn, m.dim, true}, Row{6, 256, false}, Row{4, 1000, false}, Row{4, 256, true}}) {
    auto got = m.packQ4il(t, r.rows, r.cols);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->has_value(), r.built) << r.rows << "x" << r.cols;
  }
  EXPECT_FALSE(m.packQ5il(t, m.ffn, m.dim)->has_value());
  EXPECT_FALSE(m.packQ6il(t, m.ffn, m.dim)->has_value());
  auto s5 = denseQ4k();
  s5.wtype = GgmlType::Q5_K;
  auto q5 = loadGen(dir, s5, "q5.gguf");
  const auto t5 = q5.model->gate_ffn[0];
  EXPECT_FALSE(q5.model->packQ4il(t5, q5.model->ffn, q5.model->dim)->has_value());
  EXPECT_TRUE(q5.model->packQ5il(t5, q5.model->ffn, q5.model->dim)->has_value());
  // Only the width the mask names.
  Env only4({{"ORV_Q4IL", "q4"}});
  EXPECT_FALSE(q5.model->packQ5il(t5, q5.model->ffn, q5.model->dim)->has_value());
}

TEST(HybridPacks, WhichPacksAModelGets) {
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "expert models get packs on tier 2 only";
  TmpDir dir;
  {
    auto lm = loadGen(dir, expertQ4k(0), "e0.gguf");
    const NativePack& n = lm.model->native;
    EXPECT_TRUE(n.on);
    for (const auto* a : {&n.gate, &n.up, &n.down, &n.gate_sh, &n.up_sh, &n.down_sh}) EXPECT_FALSE(anyEntry(*a));
    EXPECT_TRUE(n.lm.has_value());
  }
  {
    auto lm = loadGen(dir, expertQ4k(256), "e1.gguf");
    const NativePack& n = lm.model->native;
    EXPECT_TRUE(n.gate_sh[0] && n.up_sh[0] && n.down_sh[0]);
    EXPECT_FALSE(anyEntry(n.gate));
    EXPECT_TRUE(n.gate_il.empty());  // ORV_Q4IL unset: no interleaved arrays at all
  }
  {
    auto lm = loadGen(dir, denseQ4k(), "d.gguf");
    const NativePack& n = lm.model->native;
    const auto& pat = lm.model->attn_layer;
    for (std::size_t l = 0; l < pat.size(); ++l) {
      EXPECT_EQ(n.q[l].has_value(), pat[l] != 0) << l;
      EXPECT_EQ(n.ssm_qkv[l].has_value(), pat[l] == 0) << l;
      EXPECT_TRUE(n.gate[l] && n.up[l] && n.down[l]) << l;
    }
  }
}

// The packs the loader builds straight from the file, a few rows at a time on the
// pools, are the packs of the f32 copies; with packs those copies are made only when
// something reads them, while a model without packs (or a projection its packs cannot
// hold) has them at once. Q4_0 weights on tier 2, K-quant ones there when asked, and
// Q4_K ones by default where their derived products are as fast (unless told to store
// them) keep no codes of their own: they derive the same ones from the file.
TEST(HybridPacks, PacksFromTheFileEqualPacksOfTheCopies) {
  if (kernels::nativeTier() < 1) GTEST_SKIP() << "no native kernels on this CPU";
  const std::pair<GgmlType, const char*> cases[] = {{GgmlType::Q8_0, "0"},     {GgmlType::Q4_0, "0"},
                                                    {GgmlType::Q6_K, "0"},     {GgmlType::Q6_K, "1"},
                                                    {GgmlType::Q6_K, nullptr}, {GgmlType::Q4_K, nullptr},
                                                    {GgmlType::Q4_K, "false"}, {GgmlType::Q5_K, nullptr},
                                                    {GgmlType::Q5_K, "0"}};
  for (const auto& [t, env_value] : cases) {
    SCOPED_TRACE(std::string(gguf::GgmlType_name(t)) + " ORV_QK_DERIVE " + (env_value ? env_value : "unset"));
    testsupport::EnvSet derive("ORV_QK_DERIVE", env_value);
    const bool qk_derive = env_value != nullptr ? std::string_view(env_value) == "1"
                                                : kernels::PackedWeight::qkDerivesFast(t);
    auto s = ModelRecipe::tiny("qwen35");
    s.wtype = t;
    s.seed = 9;
    TmpDir dir;
    auto lm = loadGen(dir, s);
    const HybridModel& m = *lm.model;
    ASSERT_TRUE(m.native.on);
    const std::size_t a = 1, d = 0;  // an attention and a delta-net layer of the tiny pattern
    ASSERT_TRUE(m.attn_layer[a] && !m.attn_layer[d]);
    EXPECT_FALSE(m.q_w.made(a));
    EXPECT_FALSE(m.ssm_qkv.made(d));
    auto same = [&](const kernels::PackedWeight& p, const std::vector<float>& w) {
      auto want = kernels::PackedWeight::pack(w, p.n, p.k);
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(p.q40 != nullptr, t == GgmlType::Q4_0 && kernels::nativeTier() >= 2);
      EXPECT_EQ(p.qk != nullptr, qk_derive && kernels::nativeTier() >= 2);
      std::vector<int8_t> codes(p.n * p.k);
      p.codes(0, p.n, codes.data());
      EXPECT_TRUE(std::ranges::equal(codes, want->q));
      EXPECT_EQ(std::memcmp(p.s.data(), want->s.data(), want->s.size() * 4), 0);
      EXPECT_EQ(p.wsum, want->wsum);
    };
    same(*m.native.q[a], m.q_w[a]);
    same(*m.native.o[a], m.o_w[a]);
    same(*m.native.ssm_qkv[d], m.ssm_qkv[d]);
    EXPECT_TRUE(m.q_w.made(a));
    EXPECT_FALSE(m.k_w.made(a)) << "only the copy that was read";
  }
  {  // Without packs every projection's copy is made with the model.
    Env e({{"ORV_NATIVE", "0"}});
    auto s = ModelRecipe::tiny("qwen35");
    s.seed = 10;
    TmpDir dir;
    auto lm = loadGen(dir, s);
    // ORV_NATIVE is read once per process; when an earlier load read it unset the
    // packs stay on and there is nothing to check here.
    if (!lm.model->native.on) {
      EXPECT_TRUE(lm.model->q_w.made(1));
      EXPECT_TRUE(lm.model->ssm_out.made(0));
    }
  }
}

// Widths the int8 packs cannot hold (ffn 288, delta-net value width 192): the
// model still loads with packs, those projections take their portable products
// and the forward follows the reference.
TEST(HybridPacks, ProjectionsWithoutPacksFallBack) {
  if (kernels::nativeTier() < 1) GTEST_SKIP() << "no native kernels on this CPU";
  auto s = ModelRecipe::tiny("qwen35");
  s.ffn = 288;
  s.ssm_state = 48;
  s.seed = 8;
  for (const char* w4 : {"0", "1"}) {
    SCOPED_TRACE(std::string("ORV_W4=") + w4);
    Env e({{"ORV_W4", w4}, {"ORV_Q4IL", "all"}});
    TmpDir dir;
    auto lm = loadGen(dir, s);
    HybridModel& m = *lm.model;
    ASSERT_TRUE(m.native.on);
    EXPECT_TRUE(m.native.gate[0].has_value());
    EXPECT_FALSE(m.native.down[0].has_value());
    EXPECT_FALSE(m.native.ssm_out[0].has_value());
    EXPECT_TRUE(m.native.ssm_qkv[0].has_value());
    EXPECT_TRUE(m.ssm_out.made(0)) << "the copy of a projection without a pack is made with the model";
    EXPECT_FALSE(m.ssm_qkv.made(0));
    testsupport::HybridRef ref(*lm.file, m);
    EXPECT_LE(testsupport::worstRelative(testsupport::runForward(m, kIds), ref.run(kIds)), 0.03);
  }
}

}  // namespace
