// The Nemotron-H layer step against an independent f64 reference (Mamba-2, attention
// with one or shared key/value heads, the squared-ReLU MLP and the routed experts with
// their edge cases), and the sequence state: clones, steps without logits, embedding
// rows, and the failures of a step.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cstring>
#include <functional>
#include <random>

#include "engine/nemotron/engine.h"
#include "engine/nemotron/layers.h"
#include "engine/nemotron/scan.h"
#include "support/kernels_ref.h"
#include "support/model_gen.h"
#include "support/nemotron_ref.h"
#include "support/tmpdir.h"

namespace {

using engine::nemotron::Engine;
using testsupport::GenModel;
using testsupport::NemotronRecipe;
using testsupport::NemotronRef;

// Overwrites an F32 tensor's values.
void setF32(GenModel& m, const std::string& name, const std::vector<float>& v) {
  auto* t = m.tensor(name);
  ASSERT_NE(t, nullptr) << name;
  ASSERT_EQ(t->ty, gguf::GgmlType::F32) << name;
  ASSERT_EQ(t->bytes.size(), v.size() * 4) << name;
  std::memcpy(t->bytes.data(), v.data(), t->bytes.size());
}

struct Rig {
  testsupport::TmpDir dir;
  testsupport::NemotronLoaded lm;

  explicit Rig(const GenModel& m) {
    EXPECT_TRUE(m.write(dir.file("m.gguf")));
    auto got = testsupport::openNemotron(dir.file("m.gguf"));
    EXPECT_TRUE(got) << errName(got.error());
    if (got) lm = std::move(*got);
  }
  std::unique_ptr<Engine> engine() {
    auto e = Engine::init(*lm.model);
    EXPECT_TRUE(e);
    return std::move(*e);
  }
  std::size_t vocab() const { return lm.model->d.vocab; }
};

std::vector<std::uint32_t> prompt(std::size_t n, std::size_t vocab) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<std::uint32_t>((i * 37 + 20) % vocab));
  return ids;
}

// Logits of every position through the engine against the reference: the worst
// relative error over the positions.
double worstOverPrompt(Rig& rig, std::size_t n) {
  NemotronRef ref(*rig.lm.file, *rig.lm.model);
  auto e = rig.engine();
  std::vector<float> logits(rig.vocab());
  double worst = 0;
  for (std::uint32_t id : prompt(n, rig.vocab())) {
    EXPECT_TRUE(e->stepInner(id, logits.data()));
    worst = std::max(worst, testsupport::relErr(logits, ref.step(id)));
  }
  return worst;
}

// Every layer kind, exact weights (plain f64 products) and quantised ones (the q8
// products): the logits of 12 positions stay near the reference.
TEST(NemotronStep, LayersAgainstTheF64Reference) {
  struct Case {
    std::string name;
    NemotronRecipe r;
  };
  auto make = [](std::string arch, std::string pattern, std::function<void(NemotronRecipe&)> f = {}) {
    NemotronRecipe r = NemotronRecipe::tiny(arch);
    r.pattern = std::move(pattern);
    if (f) f(r);
    return r;
  };
  const Case cases[] = {
      {"Mamba-2", make("nemotron_h", "MM")},
      {"Mamba-2, one group", make("nemotron_h", "M", [](NemotronRecipe& r) { r.n_group = 1; })},
      {"attention, kv = heads", make("nemotron_h", "A", [](NemotronRecipe& r) { r.kv = 4; })},
      {"attention, kv = 1", make("nemotron_h", "A", [](NemotronRecipe& r) { r.kv = 1; })},
      {"dense MLP", make("nemotron_h", "F")},
      {"experts", make("nemotron_h_moe", "F")},
      {"experts, no norm, no shared", make("nemotron_h_moe", "FF", [](NemotronRecipe& r) {
         r.expert_norm = false;
         r.shexp = 0;
         r.expert_scale = 1.0f;
       })},
      {"Q8_0 router", make("nemotron_h_moe", "F", [](NemotronRecipe& r) { r.router_f32 = false; })},
      {"all kinds", make("nemotron_h_moe", "MAMFAF")},
  };
  for (const Case& c : cases) {
    for (gguf::GgmlType t : {gguf::GgmlType::F32, gguf::GgmlType::Q8_0}) {
      NemotronRecipe r = c.r;
      r.wtype = t;
      GenModel m = testsupport::generateNemotron(r);
      if (t != gguf::GgmlType::F32) {
        // The q8 inputs move the router logits a little; routing biases far apart keep
        // the choice away from near-ties, where it would flip (exact weights test those).
        for (auto& tensor : m.tensors) {
          if (!tensor.name.ends_with("exp_probs_b.bias")) continue;
          std::vector<float> bias(r.n_exp);
          for (std::size_t e = 0; e < bias.size(); ++e) bias[e] = 0.2f * static_cast<float>(e);
          setF32(m, tensor.name, bias);
        }
      }
      Rig rig(m);
      ASSERT_TRUE(rig.lm.model) << c.name;
      const double tol = t == gguf::GgmlType::F32 ? 1e-4 : 3e-2;
      EXPECT_LT(worstOverPrompt(rig, 12), tol) << c.name << " " << gguf::GgmlType_name(t);
    }
  }
}

// One expert layer on a chosen residual stream: x = ones, attention norm = ones, so the
// normed input is (almost) ones as well.
struct MoeRig {
  GenModel m;
  explicit MoeRig(std::function<void(NemotronRecipe&)> f) {
    NemotronRecipe r = NemotronRecipe::tiny("nemotron_h_moe");
    r.pattern = "F";
    r.wtype = gguf::GgmlType::F32;
    f(r);
    m = testsupport::generateNemotron(r);
    setF32(m, "blk.0.attn_norm.weight", std::vector<float>(r.dim, 1.0f));
  }
  // Router rows filled with one value each.
  void routerRows(const std::vector<float>& per_expert, std::size_t dim) {
    std::vector<float> v;
    for (float x : per_expert) v.insert(v.end(), dim, x);
    setF32(m, "blk.0.ffn_gate_inp.weight", v);
  }
  // The block's output (stream after minus before) and the reference's.
  std::pair<std::vector<float>, std::vector<double>> run() {
    Rig rig(m);
    auto e = rig.engine();
    const std::size_t dim = rig.lm.model->d.dim;
    std::fill(e->residual(), e->residual() + dim, 1.0f);
    EXPECT_TRUE(e->runLayers(nullptr));
    std::vector<float> got(e->residual(), e->residual() + dim);
    for (float& v : got) v -= 1.0f;
    NemotronRef ref(*rig.lm.file, *rig.lm.model);
    std::vector<double> want = ref.layers(std::vector<double>(dim, 1.0));
    for (double& v : want) v -= 1.0;
    return {got, want};
  }
};

TEST(NemotronStep, ExpertEdgeCases) {
  const std::size_t dim = 256;
  {
    // Experts 1 and 2 tie on the biased probability (same router row, same bias): the
    // lower index is taken.
    MoeRig rig([](NemotronRecipe& r) {
      r.top_k = 1;
      r.shexp = 0;
    });
    rig.routerRows({-0.01f, 0.01f, 0.01f, -0.01f, -0.01f, -0.01f, -0.01f, -0.01f}, dim);
    setF32(rig.m, "blk.0.exp_probs_b.bias", std::vector<float>(8, 0.0f));
    auto [got, want] = rig.run();
    EXPECT_LT(testsupport::relErr(got, want), 1e-5);
    // The same with expert 2 winning alone gives another output: the choice matters.
    rig.routerRows({-0.01f, 0.01f, 0.02f, -0.01f, -0.01f, -0.01f, -0.01f, -0.01f}, dim);
    auto [got2, want2] = rig.run();
    EXPECT_LT(testsupport::relErr(got2, want2), 1e-5);
    EXPECT_GT(testsupport::relErr(got, want2), 0.1);
  }
  {
    // Normalised weights whose sum is below 2^-14 are divided by 2^-14, not by their sum.
    // Every expert ties (experts 0 and 1 are taken), so the output scales with the weight:
    // probabilities of 2e-5 give 2e-5 / 2^-14 each instead of the 1/2 of probabilities
    // well above the floor.
    auto run = [&](float row) {
      MoeRig rig([](NemotronRecipe& r) {
        r.top_k = 2;
        r.shexp = 0;
        r.expert_scale = 1.0f;
      });
      rig.routerRows(std::vector<float>(8, row), dim);
      setF32(rig.m, "blk.0.exp_probs_b.bias", std::vector<float>(8, 0.0f));
      return rig.run();
    };
    const float low = static_cast<float>(std::log(2e-5 / (1 - 2e-5)) / 256.0);  // sigmoid = 2e-5
    auto [got, want] = run(low);
    EXPECT_LT(testsupport::relErr(got, want), 1e-4);
    auto [got_big, want_big] = run(0.0f);  // probabilities 1/2
    EXPECT_LT(testsupport::relErr(got_big, want_big), 1e-4);
    const double ratio = 2e-5 / 6.103515625e-05 / 0.5;
    for (std::size_t i = 0; i < dim; ++i) EXPECT_NEAR(got[i], ratio * got_big[i], 1e-3 * std::fabs(got_big[i]) + 1e-6);
  }
  {
    // K = 0 with a shared expert: the shared expert alone; without one, nothing.
    MoeRig shared([](NemotronRecipe& r) { r.top_k = 0; });
    auto [got, want] = shared.run();
    EXPECT_LT(testsupport::relErr(got, want), 1e-5);
    MoeRig none([](NemotronRecipe& r) {
      r.top_k = 0;
      r.shexp = 0;
    });
    auto [got0, want0] = none.run();
    for (float v : got0) EXPECT_EQ(v, 0.0f);
  }
  {
    // A feed-forward layer of an expert model without a router runs the dense MLP.
    MoeRig rig([](NemotronRecipe&) {});
    rig.m.eraseTensor("blk.0.ffn_gate_inp.weight");
    auto dense = testsupport::generateNemotron([] {
      NemotronRecipe r = NemotronRecipe::tiny("nemotron_h");
      r.pattern = "F";
      r.ffn = 256;
      r.wtype = gguf::GgmlType::F32;
      return r;
    }());
    rig.m.tensors.push_back(*dense.tensor("blk.0.ffn_up.weight"));
    rig.m.tensors.push_back(*dense.tensor("blk.0.ffn_down.weight"));
    auto [got, want] = rig.run();
    EXPECT_LT(testsupport::relErr(got, want), 1e-5);
    // Without the dense weights the step fails.
    rig.m.eraseTensor("blk.0.ffn_down.weight");
    Rig broken(rig.m);
    auto e = broken.engine();
    auto st = e->stepInner(5, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Err::MissingTensor);
  }
}

// A clone is an independent copy: both continue as the original would, and stepping
// one leaves the other as it was.
TEST(NemotronStep, CloneIsIndependent) {
  Rig rig(testsupport::generateNemotron(NemotronRecipe::tiny("nemotron_h_moe")));
  auto a = rig.engine();
  const auto ids = prompt(6, rig.vocab());
  std::vector<float> la(rig.vocab()), lb(rig.vocab()), lc(rig.vocab());
  for (std::uint32_t id : ids) ASSERT_TRUE(a->stepInner(id, nullptr));
  auto b = a->clone();
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->toks(), a->toks());
  EXPECT_EQ((*b)->nPast(), 6u);
  EXPECT_EQ((*b)->elementCount(), a->elementCount());
  ASSERT_TRUE((*b)->stepInner(3, lb.data()));  // the clone goes another way first
  ASSERT_TRUE((*b)->stepInner(9, lb.data()));
  ASSERT_TRUE(a->stepInner(9, la.data()));
  auto c = rig.engine();
  for (std::uint32_t id : ids) ASSERT_TRUE(c->stepInner(id, nullptr));
  ASSERT_TRUE(c->stepInner(9, lc.data()));
  EXPECT_EQ(la, lc);  // the original did not see the clone's steps
  EXPECT_NE(la, lb);
}

TEST(NemotronStep, StepsWithoutLogitsEmbeddingRowsAndFailures) {
  GenModel m = testsupport::generateNemotron(NemotronRecipe::tiny("nemotron_h"));
  Rig rig(m);
  auto e = rig.engine();
  std::vector<float> logits(rig.vocab(), 5.0f);
  // A step without logits skips the head but advances the position.
  ASSERT_TRUE(e->stepInner(30, nullptr));
  EXPECT_EQ(e->nPast(), 1u);
  for (float v : logits) ASSERT_EQ(v, 5.0f);
  // An embedding row supplied from outside: the marker id is recorded; the logits equal
  // the reference fed the same rows.
  NemotronRef ref(*rig.lm.file, *rig.lm.model);
  (void)ref.step(30);
  std::vector<float> row(rig.lm.model->d.dim);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::sin(0.1f * static_cast<float>(i));
  ASSERT_TRUE(e->stepEmbed(131072, row.data(), logits.data()));
  EXPECT_EQ(e->toks(), (std::vector<std::uint32_t>{30, 131072}));
  EXPECT_EQ(e->nPast(), 2u);
  EXPECT_LT(testsupport::relErr(logits, ref.stepRow(row)), 3e-2);
  // An id past the embedding's rows is refused.
  auto st = e->stepInner(static_cast<std::uint32_t>(rig.vocab()), logits.data());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Err::InvalidData);

  // Without an embedding table, supplied rows still run; token ids do not.
  m.eraseTensor("token_embd.weight");
  m.eraseTensor("output.weight");
  Rig bare(m);
  auto b = bare.engine();
  ASSERT_TRUE(b->stepEmbed(7, row.data()));
  st = b->stepInner(1, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Err::MissingTensor);
  st = b->stepEmbed(7, row.data(), logits.data());  // no output head
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Err::MissingTensor);
}

// The AVX2 form of the head scan gives the portable form's bits (head widths in whole
// groups of four state rows and with rows left over).
TEST(NemotronStep, ScanFormsAgree) {
  std::mt19937 g(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const std::size_t hd : {24, 7, 1}) {
    SCOPED_TRACE(hd);
    const std::size_t ds = 128;
    std::vector<float> st(hd * ds), xs(hd), B(ds), C(ds);
    for (auto* v : {&st, &xs, &B, &C})
      for (float& x : *v) x = u(g);
    std::vector<float> st2 = st, y1(hd), y2(hd);
    engine::nemotron::testing::forcePortableScan(true);
    engine::nemotron::scanHead(st.data(), xs.data(), B.data(), C.data(), 0.07f, 0.93f, 1.1f, hd, ds, y1.data());
    engine::nemotron::testing::forcePortableScan(false);
    engine::nemotron::scanHead(st2.data(), xs.data(), B.data(), C.data(), 0.07f, 0.93f, 1.1f, hd, ds, y2.data());
    EXPECT_EQ(st, st2);
    EXPECT_EQ(y1, y2);
  }
}

// The scan of several rows (on tier 2 in a four-channel layout) gives the bits of the
// one-row scan row after row: channel counts in groups of 32, 16 and 4, state widths of
// a few vectors and of one, one row and several.
TEST(NemotronStep, ScanOfRowsAgreesWithRowAfterRow) {
  struct Case {
    std::size_t hd, ds, rows;
  };
  std::mt19937 g(4);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const Case c : {Case{64, 128, 5}, Case{48, 16, 3}, Case{36, 4, 2}, Case{4, 8, 1}, Case{7, 8, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.hd << " x " << c.ds << ", " << c.rows << " rows");
    const std::size_t stride = c.hd + 2 * c.ds + 3;  // x, B, C of a row, then padding
    std::vector<float> st(c.hd * c.ds), in(c.rows * stride), dt(c.rows), dA(c.rows);
    for (auto* v : {&st, &in, &dt, &dA})
      for (float& x : *v) x = u(g);
    std::vector<float> st2 = st, y1(c.rows * (c.hd + 1), 0.0f), y2 = y1;
    for (std::size_t r = 0; r < c.rows; ++r) {
      const float* row = in.data() + r * stride;
      engine::nemotron::scanHead(st.data(), row, row + c.hd, row + c.hd + c.ds, dt[r], dA[r], 0.3f, c.hd, c.ds,
                                 y1.data() + r * (c.hd + 1));
    }
    engine::nemotron::scanHeadRows(st2.data(), in.data(), in.data() + c.hd, in.data() + c.hd + c.ds, stride,
                                   dt.data(), dA.data(), 0.3f, c.hd, c.ds, c.rows, y2.data(), c.hd + 1);
    EXPECT_EQ(st, st2);
    EXPECT_EQ(y1, y2);
  }
}

// The attention of a query row gives the same scores and outputs on every tier (the
// scores with a vector lane per key from tier 1 on): key counts below, at and past
// whole groups of eight.
TEST(NemotronStep, AttentionTiersAgree) {
  std::mt19937 g(6);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  const std::size_t hd = 40, nh = 4, nkv = 2, kv_w = nkv * hd;
  for (const std::size_t T : {1, 7, 8, 37}) {
    SCOPED_TRACE(T);
    std::vector<float> q(nh * hd), K(T * kv_w), V(T * kv_w);
    for (auto* v : {&q, &K, &V})
      for (float& x : *v) x = u(g);
    std::vector<float> want_sc, want_att;
    for (const int tier : {0, 1, 2}) {
      std::vector<float> sc(nh * T), att(nh * hd);
      {
        kref::ScopedTier t(tier);
        const engine::nemotron::AttnRow ar{q.data(), K.data(), V.data(), T, kv_w, hd, nh / nkv, sc.data(), att.data()};
        engine::nemotron::attendHeads(ar, 0, nh);
      }
      if (tier == 0) {
        want_sc = sc;
        want_att = att;
      } else {
        EXPECT_EQ(sc, want_sc) << "tier " << tier;
        EXPECT_EQ(att, want_att) << "tier " << tier;
      }
    }
  }
}

// Writes the logits of a few positions of the tiny expert model to the file named by
// ORV_NMT_DUMP (run by ThreadCountsGiveSameBits in child processes).
TEST(NemotronStep, DumpLogits) {
  const char* path = std::getenv("ORV_NMT_DUMP");
  if (!path) GTEST_SKIP() << "child-process helper";
  Rig rig(testsupport::generateNemotron(NemotronRecipe::tiny("nemotron_h_moe")));
  auto e = rig.engine();
  std::vector<float> logits(rig.vocab());
  std::ofstream out(path, std::ios::binary);
  for (std::uint32_t id : prompt(8, rig.vocab())) {
    ASSERT_TRUE(e->stepInner(id, logits.data()));
    out.write(reinterpret_cast<const char*>(logits.data()), static_cast<std::streamsize>(logits.size() * 4));
  }
}

// One worker or eight: the same bits (the rows, heads and groups of a step are split
// differently, and the Mamba layer runs per group with one worker, staged with eight).
TEST(NemotronStep, ThreadCountsGiveSameBits) {
  testsupport::TmpDir dir;
  std::vector<std::string> dumps;
  for (const char* n : {"1", "2", "8"}) {
    const std::string file = dir.file(std::string("t") + n);
    const std::string cmd = std::string("ORV_THREADS=") + n + " ORV_NMT_DUMP=" + file + " /proc/" +
                            std::to_string(getpid()) + "/exe --gtest_filter=NemotronStep.DumpLogits > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(file, std::ios::binary);
    dumps.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(dumps[0].empty());
  EXPECT_TRUE(dumps[0] == dumps[1]);
  EXPECT_TRUE(dumps[0] == dumps[2]);
}

}  // namespace
