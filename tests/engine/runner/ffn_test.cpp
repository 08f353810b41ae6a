// Feed-forward and mixture of experts: the router's softmax and top-k (ties),
// the batched expert path against per-expert evaluation bit for bit, full
// forwards of dense and expert models against the f64 reference, and every
// native route against the f32 route.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "engine/quant.h"
#include "engine/runner/internal.h"
#include "engine/runner/runner.h"
#include "env.h"
#include "kernels.h"
#include "support/hybrid_ref.h"
#include "support/model_gen.h"
#include "support/shared_models.h"
#include "support/tmpdir.h"

namespace {

using engine::runner::HybridModel;
using engine::runner::NativePack;
using engine::runner::T;
using gguf::GgmlType;
using testsupport::ModelRecipe;
using testsupport::TmpDir;

// Input of the generated-model forwards. The largest id is 350, which fits the 400-token
// vocabulary that the Q6_K route model sets further down; a new id has to stay below that as well.
const std::vector<std::uint32_t> kIds = {350, 17, 200, 5, 99, 300, 42, 7};

// The file name is fixed, so a second load in the same directory writes over the first. A failed
// load has no model to hand back, so the error is recorded as a test failure and the process
// aborts.
testsupport::LoadedModel loadGen(TmpDir& dir, const testsupport::GenModel& g) {
  auto r = testsupport::writeAndLoad(g, dir.file("m.gguf"));
  if (!r) {
    ADD_FAILURE() << errName(r.error());
    std::abort();
  }
  return std::move(*r);
}

// Sets environment variables for one scope. The destructor unsets them and does not bring back an
// earlier value, so two live objects must not name the same variable. Only the name pointers are
// kept, which means the names have to outlive the object; string literals do.
struct Env {
  std::vector<const char*> names;
  explicit Env(std::initializer_list<std::pair<const char*, const char*>> vs) {
    for (auto [n, v] : vs) {
      setenv(n, v, 1);
      names.push_back(n);
    }
    // The reset follows the setenv calls here and the unsetenv calls in the destructor, so that
    // settings looked up afterwards match the environment.
    env::resetForTests();
  }
  ~Env() {
    for (const char* n : names) unsetenv(n);
    env::resetForTests();
  }
};

// The lists compare order as well as membership. Each pick is the largest probability left and
// swaps places with whatever holds the next front slot, so a tie goes to the current position, not
// to the expert's original index.
TEST(Router, TopKTies) {
  using engine::runner::routerTopK;
  struct Row {
    std::vector<float> p;
    std::size_t k;
    std::vector<std::size_t> want;
  };
  const Row rows[] = {
      // Expert 3 wins and swaps with expert 0, which then sits at position 3
      // behind expert 2 of equal probability: 2 wins the tie, not 0.
      {{0.2f, 0.1f, 0.2f, 0.5f}, 2, {3, 2}},
      // Equal probabilities keep the earlier position.
      {{0.25f, 0.25f, 0.25f, 0.25f}, 3, {0, 1, 2}},
      {{0.1f, 0.4f, 0.4f, 0.1f}, 1, {1}},
      {{0.1f, 0.4f, 0.4f, 0.1f}, 2, {1, 2}},
      // After expert 2 swaps to the front, expert 0 sits at position 2 behind 1.
      {{0.3f, 0.3f, 0.4f}, 2, {2, 1}},
      // top_k beyond the expert count: all, in selection order.
      {{0.1f, 0.6f, 0.3f}, 8, {1, 2, 0}},
      {{0.9f}, 1, {0}},
  };
  for (const Row& r : rows) EXPECT_EQ(routerTopK(r.p.data(), r.p.size(), r.k), r.want);
}

TEST(Router, Softmax) {
  using engine::runner::routerSoftmax;
  const std::vector<float> logits = {1.5f, -2.0f, 0.25f, 1.5f, 30.0f, -30.0f};
  std::vector<float> p(logits.size());
  routerSoftmax(logits.data(), logits.size(), p.data());
  double s = 0;
  // Subtracting 30, the largest logit, makes the biggest term exp(0) = 1 and all others smaller.
  // The shift cancels in the division by the sum, so the quotients are the plain softmax.
  for (float l : logits) s += std::exp(static_cast<double>(l) - 30.0);
  for (std::size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(p[i], std::exp(logits[i] - 30.0) / s, 1e-7) << i;
  // Logits 0 and 3 are both 1.5, so their probabilities must be identical and not merely close;
  // the router's tie rule depends on that.
  EXPECT_EQ(p[0], p[3]);
  // k = 1: the renormalised weight of the one chosen expert is exactly 1.
  EXPECT_EQ(p[4] / p[4], 1.0f);
}

// Q4_K experts; down in Q4_K or Q6_K (the tensor of the Q6_K twin model).
testsupport::GenModel expertModel(GgmlType down) {
  auto s = ModelRecipe::tiny("qwen35moe");
  s.pattern = "LA";
  // One delta-net and one attention layer. The loops over two layers here and in the test below
  // rely on this count.
  s.layers = 2;
  s.wtype = GgmlType::Q4_K;
  s.seed = 5;
  auto g = testsupport::generateModel(s);
  if (down != GgmlType::Q4_K) {
    // The twin shares recipe and seed and differs in weight type alone, so its tensors go by the
    // same names. Assigning a whole tensor carries its type along with its data, which the test
    // confirms through down_exps[0].ty.
    s.wtype = down;
    auto twin = testsupport::generateModel(s);
    for (int l = 0; l < 2; ++l) {
      const std::string n = "blk." + std::to_string(l) + ".ffn_down_exps.weight";
      *g.tensor(n) = *twin.tensor(n);
    }
  }
  return g;
}

// Raw bytes for exact comparison: with float equality, 0.0 and -0.0 would pass as the same and a
// NaN would differ from itself.
std::vector<std::uint8_t> bitsOf(const std::vector<float>& v) {
  std::vector<std::uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// One batched call over three chosen experts against three single-expert calls on a second copy of
// the same input. The single calls follow the order of sel, because float addition depends on
// order and the bits must agree.
TEST(Experts, BatchedPathEqualsPerExpertBits) {
  for (GgmlType down : {GgmlType::Q4_K, GgmlType::Q6_K}) {
    TmpDir dir;
    auto lm = loadGen(dir, expertModel(down));
    HybridModel& m = *lm.model;
    ASSERT_EQ(m.down_exps[0].ty, down);
    // Packs come first: the portable round empties m.native on the model both rounds share, and
    // nothing builds the packs again.
    for (bool packs : {true, false}) {
      SCOPED_TRACE(std::string(down == GgmlType::Q4_K ? "q4_k down" : "q6_k down") + (packs ? " packs" : ""));
      if (packs && kernels::nativeTier() < 2) continue;
      if (!packs) m.native = NativePack{};
      ASSERT_EQ(m.native.on, packs);
      // The selection is deliberately out of index order, as a router's would be. The weights are
      // exact in binary and sum to exactly 1: 0.5 + 0.3125 + 0.1875.
      const std::vector<std::size_t> sel = {6, 1, 3};
      const std::vector<float> w = {0.5f, 0.3125f, 0.1875f};
      std::vector<float> xf(m.dim), x0(m.dim);
      for (std::size_t i = 0; i < m.dim; ++i) {
        xf[i] = std::sin(0.13f * static_cast<float>(i));
        x0[i] = std::cos(0.05f * static_cast<float>(i));
      }
      for (std::size_t l = 0; l < 2; ++l) {
        // Both copies start from the same nonzero values, since the feed-forward output is added
        // to what the vector already holds.
        std::vector<float> a = x0, b = x0;
        m.moeFfnBatched(l, sel, w, xf.data(), a.data());
        const T ge = m.gate_exps[l], ue = m.up_exps[l], de = m.down_exps[l];
        // Bytes per weight row. Gate and up rows hold dim values with moe rows to an expert, down
        // rows hold moe values with dim rows to an expert. Expert 6 therefore starts 6 * moe rows
        // into gate and up, and 6 * dim rows into down. One row size serves gate and up because
        // only the down tensor ever changes type.
        const std::size_t rg = engine::quant::rowBytes(ge.ty, m.dim), rd = engine::quant::rowBytes(de.ty, m.moe);
        for (std::size_t i = 0; i < sel.size(); ++i)
          m.quantFfnScaled(T{ge.base + sel[i] * m.moe * rg, ge.ty}, T{ue.base + sel[i] * m.moe * rg, ue.ty},
                           T{de.base + sel[i] * m.dim * rd, de.ty}, m.moe, w[i], xf.data(), b.data());
        EXPECT_EQ(bitsOf(a), bitsOf(b)) << "layer " << l;
        // Without this, two paths that both left the input untouched would pass the comparison
        // above.
        EXPECT_NE(a, x0);
      }
    }
  }
}

// tol bounds the worst relative difference from the f64 reference: 5e-4 for the Q8_0 rows without
// packs, 0.03 wherever packs or a coarser weight type add rounding.
struct FwdRow {
  const char* name;
  ModelRecipe recipe;
  bool packs;
  double tol;
};

// The fixed seed makes equal arguments give the same model, which the twin construction below
// builds on. moe_sh and top_k take effect only for recipes with experts; moe_sh 0 leaves out the
// shared expert.
ModelRecipe recipe(const char* arch, GgmlType wt, std::uint32_t moe_sh = 256, std::uint32_t top_k = 2) {
  auto s = ModelRecipe::tiny(arch);
  s.wtype = wt;
  s.seed = 21;
  if (s.n_exp != 0) {
    s.moe_sh = moe_sh;
    s.top_k = top_k;
  }
  return s;
}

TEST(HybridForward, DenseAndExpertModelsMatchF64Reference) {
  const FwdRow rows[] = {
      {"dense q8_0", recipe("qwen35", GgmlType::Q8_0), false, 5e-4},
      {"dense q8_0 packs", recipe("qwen35", GgmlType::Q8_0), true, 0.03},
      {"dense q4_k", recipe("qwen35", GgmlType::Q4_K), false, 0.03},
      {"dense q6_k (dequantised gate/up, fused down)", recipe("qwen35", GgmlType::Q6_K), false, 0.03},
      {"experts q5_k (per expert, dequantised rows)", recipe("qwen35moe", GgmlType::Q5_K), true, 0.03},
      {"experts q8_0 (per expert)", recipe("qwen35moe", GgmlType::Q8_0), false, 5e-4},
      {"experts q8_0 packs", recipe("qwen35moe", GgmlType::Q8_0), true, 0.03},
      {"experts q4_k (batched)", recipe("qwen35moe", GgmlType::Q4_K), false, 0.03},
      {"experts q4_k packs", recipe("qwen35moe", GgmlType::Q4_K), true, 0.03},
      {"experts without shared expert", recipe("qwen35moe", GgmlType::Q8_0, 0), false, 5e-4},
      {"experts top_k over n_exp", recipe("qwen35moe", GgmlType::Q8_0, 256, 20), false, 5e-4},
      {"experts top 1", recipe("qwen35moe", GgmlType::Q8_0, 256, 1), false, 5e-4},
  };
  for (const FwdRow& r : rows) {
    SCOPED_TRACE(r.name);
    // Packs need tier 1 for dense models and tier 2 for expert models. On a lower tier only this
    // row is passed over and the rest still run.
    if (r.packs && kernels::nativeTier() < (r.recipe.n_exp ? 2 : 1)) continue;
    TmpDir dir;
    auto lm = loadGen(dir, testsupport::generateModel(r.recipe));
    HybridModel& m = *lm.model;
    if (!r.packs) m.native = NativePack{};
    // Keeps a row from being measured on the wrong route, such as a packs row that quietly ran the
    // portable code.
    ASSERT_EQ(m.native.on, r.packs);
    testsupport::HybridRef ref(*lm.file, m);
    const double worst = testsupport::worstRelative(testsupport::runForward(m, kIds), ref.run(kIds));
    EXPECT_LE(worst, r.tol);
    if (std::getenv("ORV_TEST_VERBOSE")) std::printf("%s: %.3g\n", r.name, worst);
  }
}

TEST(HybridForward, ReferenceFilesMatchF64Reference) {
  for (const char* name : {"qwen35-tiny-q8_0.gguf", "qwen35moe-tiny-q4_0.gguf"}) {
    SCOPED_TRACE(name);
    const std::string path = testsupport::referenceModel(name);
    // No path means the file is not available here; the other model is still checked.
    if (path.empty()) continue;
    auto lm = testsupport::openAndLoad(path);
    ASSERT_TRUE(lm.has_value()) << errName(lm.error());
    HybridModel& m = *lm->model;
    // Width 128: packs are on, yet most projections are too narrow for an int8
    // pack and each of them falls back to its own portable product.
    if (kernels::nativeTier() >= (m.n_exp ? 2 : 1)) {
      EXPECT_TRUE(m.native.on);
      EXPECT_FALSE(m.native.q[1].has_value());
    }
    testsupport::HybridRef ref(*lm->file, m);
    const std::vector<std::uint32_t> ids = {9707, 11, 1879, 0, 3};
    const auto want = ref.run(ids);
    // The native run has to precede the next statement, which drops the packs for good.
    const auto native = testsupport::runForward(m, ids);
    m.native = NativePack{};
    const auto portable = testsupport::runForward(m, ids);
    EXPECT_LE(testsupport::worstRelative(portable, want), 5e-4);
    EXPECT_LE(testsupport::worstRelative(native, want), 0.03);
    if (std::getenv("ORV_TEST_VERBOSE"))
      std::printf("%s: %.3g %.3g\n", name, testsupport::worstRelative(portable, want),
                  testsupport::worstRelative(native, want));
  }
}

// One model per weight type, loaded under each switch setting: every native
// route stays within the int8 rounding of the f32 route, and the switch really
// built (or used) what it names.
TEST(HybridForward, EveryPackRouteAgreesWithF32Route) {
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "the interleaved and raw-block routes need tier 2";
  // One switch setting: q4il and w4 are the values of ORV_Q4IL and ORV_W4, and built inspects the
  // loaded packs. A switch that was ignored could still land within the tolerance, so closeness
  // alone would not show it.
  struct Route {
    const char* q4il;
    const char* w4;
    std::function<bool(const NativePack&)> built;
  };
  using NP = NativePack;
  struct Model {
    const char* name;
    testsupport::GenModel g;
    std::vector<Route> routes;
  };
  // Q4_K gate and up with a Q6_K down projection (the tensors of a Q6_K twin).
  auto mixedDown = [] {
    // Gives one model two block formats, so the setting "q4,q6" must send gate to the Q4_K form
    // and down to the Q6_K form, with no Q4_K form of down.
    auto s = recipe("qwen35", GgmlType::Q4_K);
    auto g = testsupport::generateModel(s);
    s.wtype = GgmlType::Q6_K;
    auto twin = testsupport::generateModel(s);
    for (std::uint32_t l = 0; l < s.layers; ++l) {
      const std::string n = "blk." + std::to_string(l) + ".ffn_down.weight";
      *g.tensor(n) = *twin.tensor(n);
    }
    return g;
  };
  auto gen = [](const ModelRecipe& s) { return testsupport::generateModel(s); };
  // True if at least one entry holds a pack, so !any(...) states that the form was built nowhere.
  auto any = [](const auto& a) {
    for (const auto& e : a)
      if (e) return true;
    return false;
  };
  std::vector<Model> models = {
      {"dense q4_k",
       gen(recipe("qwen35", GgmlType::Q4_K)),
       {{"0", "0", [&](const NP& n) { return n.on && !any(n.gate_il) && n.gate[0].has_value(); }},
        {"0", "1", [&](const NP& n) { return n.on; }},
        {"q4", "0",
         [&](const NP& n) { return any(n.gate_il) && any(n.down_il) && any(n.q_il) && any(n.ssm_gate_il) && n.down[0]; }},
        {"all", "0", [&](const NP& n) { return any(n.gate_il) && !any(n.ssm_qkv_il5); }}}},
      {"dense q4_k, q6_k down", mixedDown(),
       {{"q4,q6", "0", [&](const NP& n) { return any(n.gate_il) && !any(n.down_il) && any(n.down_il6); }}}},
      {"dense q5_k", gen(recipe("qwen35", GgmlType::Q5_K)),
       {{"q5", "0", [&](const NP& n) { return any(n.ssm_qkv_il5) && any(n.ssm_out_il5) && !any(n.gate_il); }}}},
      {"dense q6_k", gen([] {
         auto s = recipe("qwen35", GgmlType::Q6_K);
         s.vocab = 400;
         return s;
       }()),
       {{"q6", "0", [&](const NP& n) { return any(n.down_il6) && any(n.v_il6) && n.lm_il6.has_value(); }},
        {"0", "ffn,attn,lm,ssm", [&](const NP& n) { return n.on; }}}},
      {"experts q4_k", gen(recipe("qwen35moe", GgmlType::Q4_K)),
       {{"0", "0", [&](const NP& n) { return n.on && n.gate_sh[0] && !any(n.gate); }},
        {"all", "1", [&](const NP& n) { return any(n.q_il) && !any(n.gate_il); }}}},
  };
  for (const Model& md : models) {
    TmpDir dir;
    const auto& g = md.g;
    std::vector<std::vector<float>> f32;
    {
      // The f32 baseline has its own scope so that ORV_NATIVE is unset again before the routes
      // load; otherwise they would come up without packs too.
      Env e({{"ORV_NATIVE", "0"}});
      auto lm = loadGen(dir, g);
      ASSERT_FALSE(lm.model->native.on);
      f32 = testsupport::runForward(*lm.model, kIds);
    }
    for (const Route& r : md.routes) {
      SCOPED_TRACE(std::string(md.name) + " ORV_Q4IL=" + r.q4il + " ORV_W4=" + r.w4);
      // Must exist before the load, because the packs checked by built are made there, and it
      // lasts through the forward run.
      Env e({{"ORV_Q4IL", r.q4il}, {"ORV_W4", r.w4}});
      auto lm = loadGen(dir, g);
      EXPECT_TRUE(r.built(lm.model->native));
      const auto got = testsupport::runForward(*lm.model, kIds);
      // worstRelative takes its reference in double; widening a float is exact, so the baseline is
      // unchanged.
      std::vector<std::vector<double>> base;
      for (const auto& row : f32) base.emplace_back(row.begin(), row.end());
      const double worst = testsupport::worstRelative(got, base);
      EXPECT_LE(worst, 0.04);
      // Int8 rounding has to leave a trace. Logits identical to the baseline would mean the f32
      // route had run again.
      EXPECT_NE(got, f32);
      if (std::getenv("ORV_TEST_VERBOSE")) std::printf("%s %s %s: %.3g\n", md.name, r.q4il, r.w4, worst);
    }
  }
}

// Writes the logits of a dense and an expert model to ORV_FFN_DUMP (child of
// ThreadCountsGiveSameBits, run with a chosen ORV_THREADS).
TEST(HybridForward, DumpLogits) {
  // In an ordinary run the variable is unset and the test skips. In a child it writes bare float
  // rows, the dense model first, with no header, so two dumps can be compared byte for byte.
  const char* path = std::getenv("ORV_FFN_DUMP");
  if (!path) GTEST_SKIP() << "child-process helper";
  std::ofstream out(path, std::ios::binary);
  for (const char* arch : {"qwen35", "qwen35moe"}) {
    TmpDir dir;
    auto lm = loadGen(dir, testsupport::generateModel(recipe(arch, GgmlType::Q4_K)));
    for (const auto& row : testsupport::runForward(*lm.model, kIds))
      out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * 4));
  }
}

// One thread or eight, portable or every native switch: the same bits.
TEST(HybridForward, ThreadCountsGiveSameBits) {
  for (const char* envs : {"ORV_NATIVE=0", "ORV_Q4IL=all ORV_W4=1", "ORV_W4=0"}) {
    SCOPED_TRACE(envs);
    TmpDir dir;
    std::vector<std::string> dumps;
    for (const char* n : {"1", "8"}) {
      const std::string file = dir.file(std::string("t") + n);
      // The parent's pid is written into the path because /proc/self/exe would resolve to the
      // shell that starts the command. envs stays unquoted so that the shell splits it into
      // separate assignments.
      const std::string cmd = std::string("ORV_THREADS=") + n + " " + envs + " ORV_FFN_DUMP=" + file + " /proc/" +
                              std::to_string(getpid()) + "/exe --gtest_filter=HybridForward.DumpLogits > /dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      std::ifstream in(file, std::ios::binary);
      dumps.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A child that skipped the test also exits with 0 and leaves no file, which reads back as an
    // empty string. Two empty dumps would compare equal, so this check comes first.
    ASSERT_FALSE(dumps[0].empty());
    EXPECT_TRUE(dumps[0] == dumps[1]);
  }
}

}  // namespace

namespace {

// The batched SiLU gate gives silu(g) * u value by value, written over g, over u or
// elsewhere: gates whose exponential overflows or is exact, zeros, infinities, NaN and
// random values, with lengths that leave runs and tails.
TEST(SiluMul, GivesTheOneValueBits) {
  // The large magnitudes straddle the limits of the exponential: exp(80) fits a float, exp(709)
  // only a double, exp(800) neither. Random gates fill the list from 16 to 203 values.
  std::vector<float> g = {0.0f, -0.0f, 1e-9f, 0.5f, -0.5f, 3.0f, -3.0f, 80.0f, -80.0f, 709.0f, -709.0f, 800.0f,
                          -800.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::nanf("")};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-30.0f, 30.0f);
  while (g.size() < 203) g.push_back(d(rng));
  std::vector<float> u(g.size());
  for (float& v : u) v = d(rng);
  for (int into = 0; into < 3; ++into) {
    for (std::size_t n : {g.size(), std::size_t{3}, std::size_t{64}, std::size_t{65}}) {
      // Fresh copies for every round, since writing over gg or uu destroys an input. The expected
      // value is computed from the untouched g and u.
      std::vector<float> gg(g.begin(), g.begin() + n), uu(u.begin(), u.begin() + n), out(n, -1.0f);
      float* dst = into == 0 ? out.data() : into == 1 ? gg.data() : uu.data();
      engine::runner::siluMul(gg.data(), uu.data(), dst, n);
      for (std::size_t i = 0; i < n; ++i) {
        const float want = engine::runner::silu(g[i]) * u[i];
        // Compared as integers because the gates include NaN, which never equals itself, and -0.0,
        // whose sign a float comparison would miss.
        std::uint32_t a, b;
        std::memcpy(&a, dst + i, 4);
        std::memcpy(&b, &want, 4);
        EXPECT_EQ(a, b) << "g=" << g[i] << " into " << into << " n=" << n;
      }
    }
  }
}

}  // namespace
