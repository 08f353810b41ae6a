// Gemma4 weight packs: which matrices get int8 packs (dim and query widths in whole
// blocks, down only for whole-block feed-forward widths, per-layer input packs only when
// switched on and whole-block), interleaved Q4_0 copies, the byte count, a second build,
// a failure part-way (nothing kept, the model still serves), and the switch grammars.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/gemma4/fwd.h"
#include "engine/gemma4/gemma4_pack.h"
#include "env.h"
#include "support/gemma4_gen.h"
#include "support/resident.h"
#include "support/tmpdir.h"

namespace {

namespace g4 = engine::gemma4_dense;
using testsupport::Gemma4Recipe;
using testsupport::TmpDir;

// Sets environment variables for its lifetime and makes the cached switches read them.
struct Env {
  std::vector<std::string> names;
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      names.emplace_back(k);
      setenv(k, v, 1);
    }
    env::resetForTests();
  }
  ~Env() {
    for (const auto& k : names) unsetenv(k.c_str());
    env::resetForTests();
  }
};

Gemma4Recipe narrow() {
  Gemma4Recipe r;
  r.layers = 2;
  r.pattern = "SG";
  r.ffn = 256;
  return r;
}

testsupport::Gemma4Loaded make(const TmpDir& dir, const Gemma4Recipe& r, const std::string& name) {
  const std::string path = dir.file(name + ".gguf");
  EXPECT_TRUE(testsupport::generateGemma4(r).write(path).has_value());
  auto l = testsupport::openGemma4(path);
  EXPECT_TRUE(l.has_value());
  return std::move(*l);
}

std::size_t sumOfPacks(const g4::Packs& p) {
  using engine::gemma4_pack::pwBytes;
  // Codes, scales and block sums of every pack.
  auto bytes = [](const kernels::PackedWeight& w) { return w.q.size() + 4 * w.s.size() + 4 * w.wsum.size(); };
  std::size_t s = bytes(p.lm);
  if (p.ple_model_proj) s += pwBytes(*p.ple_model_proj);
  for (const auto& lp : p.layer) {
    for (const auto* w : {&lp.q, &lp.o, &lp.gate, &lp.up}) s += bytes(*w);
    for (const auto* w : {&lp.k, &lp.v, &lp.down, &lp.ple_gate, &lp.ple_proj})
      if (*w) s += bytes(**w);
  }
  return s;
}

TEST(Gemma4Packs, WholeBlockWidthsArePacked) {
  TmpDir dir;
  auto r = narrow();
  r.dim = 2560;
  auto a = make(dir, r, "a");
  ASSERT_TRUE(a.model->buildPacks().has_value());
  ASSERT_NE(a.model->packs, nullptr);
  const g4::Packs& p = *a.model->packs;
  EXPECT_EQ(p.lm.n, a.model->vocab);
  EXPECT_EQ(p.lm.k, 2560u);
  EXPECT_EQ(p.layer[1].q.n, 4u * 128);
  EXPECT_EQ(p.layer[1].o.k, 4u * 128);
  EXPECT_TRUE(p.layer[0].k && p.layer[0].v && p.layer[0].down);
  EXPECT_EQ(a.model->packedBytes(), sumOfPacks(p));

  r.dim = 2600;
  auto b = make(dir, r, "b");
  ASSERT_TRUE(b.model->buildPacks().has_value());
  EXPECT_EQ(b.model->packs, nullptr);
  EXPECT_EQ(b.model->packedBytes(), 0u);

  r.dim = 256;
  r.hd_swa = 48;  // 4 heads of 48: a query width of 192
  auto c = make(dir, r, "c");
  ASSERT_TRUE(c.model->buildPacks().has_value());
  EXPECT_EQ(c.model->packs, nullptr);
}

// A pack that stores its codes replaces the file rows, whose pages the process lets go
// of (also those a fault on a neighbouring tensor maps back in while the packs are
// built); while raw-block products read the rows, or a pack derives its codes from
// them, they stay.
TEST(Gemma4Packs, ReplacedFilePagesAreLetGo) {
  struct Case {
    const char* name;
    gguf::GgmlType ty;
    const char* w4;
  };
  const Case cases[] = {
      {"Q8_0", gguf::GgmlType::Q8_0, "off"},
      {"Q6_K", gguf::GgmlType::Q6_K, "off"},
      {"Q4_0", gguf::GgmlType::Q4_0, "off"},
      {"Q8_0 with raw-block products", gguf::GgmlType::Q8_0, "on"},
  };
  TmpDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e{{"ORV_G4_W4", c.w4}};
    auto r = narrow();
    r.wtype = c.ty;
    auto a = make(dir, r, c.name);
    ASSERT_NE(a.model, nullptr);
    const g4::Gemma4Model& m = *a.model;
    const g4::T gate = m.layer[0].gate_w, embd = m.embd;
    const auto g = testsupport::tensorRange(*a.file, gate.base, gate.ty, m.layer[0].ffn, m.dim);
    const auto t = testsupport::tensorRange(*a.file, embd.base, embd.ty, m.vocab, m.dim);
    testsupport::touchPages(g.p, g.bytes);
    testsupport::touchPages(t.p, t.bytes);
    ASSERT_GT(testsupport::residentPages(g.p, g.bytes), 0);
    ASSERT_TRUE(a.model->buildPacks().has_value());
    ASSERT_NE(m.packs, nullptr);
    const bool w4 = std::string(c.w4) == "on";
    for (const auto& [range, pack] : {std::pair{g, &m.packs->layer[0].gate}, std::pair{t, &m.packs->lm}}) {
      const long resident = testsupport::residentPages(range.p, range.bytes);
      if (!w4 && !pack->derived()) EXPECT_EQ(resident, 0);
      else EXPECT_GT(resident, 0);
    }
  }
}

// Steps after the packs are built read the rows of the token and per-layer embedding
// tables they need without mapping those tables' pages back in (a lookup through the
// mapping would bring in the file-cache folio around each row, and over a long prompt
// most of the table). (Every forward test checks the rows' values.)
TEST(Gemma4Packs, EmbeddingLookupsLeaveTheTablesOut) {
  TmpDir dir;
  auto r = narrow();
  r.vocab = 16384;
  r.ple_dim = 256;
  auto a = make(dir, r, "lookups");
  ASSERT_NE(a.model, nullptr);
  const g4::Gemma4Model& m = *a.model;
  ASSERT_TRUE(m.ple_tok_embd.has_value());
  const std::uint32_t tokens[] = {5000, 9000, 12000, 7777};  // rows away from the tables' ends
  auto run = [&] {
    auto fwd = g4::Fwd::init(m);
    auto cache = g4::KvCache::init(m, 8);
    EXPECT_TRUE(fwd && cache);
    std::vector<float> logits(m.vocab);
    if (!fwd || !cache) return logits;
    for (std::uint32_t t : tokens) fwd->step(*cache, t, logits);
    return logits;
  };
  ASSERT_TRUE(a.model->buildPacks().has_value());
  ASSERT_NE(m.packs, nullptr);
  const auto embd = testsupport::tensorRange(*a.file, m.embd.base, m.embd.ty, m.vocab, m.dim);
  const g4::T pt = *m.ple_tok_embd;
  const auto ple = testsupport::tensorRange(*a.file, pt.base, pt.ty, m.vocab, m.n_layers * m.ple_dim);
  // The per-layer table has no pack, and reads of its neighbours may map its ends in:
  // its middle is checked for pages that were not there before.
  const std::size_t edge = std::size_t(1) << 20;
  ASSERT_GT(ple.bytes, 4 * edge);
  const std::uint8_t* pleMid = static_cast<const std::uint8_t*>(ple.p) + edge;
  const long pleBefore = testsupport::residentPages(pleMid, ple.bytes - 2 * edge);
  ASSERT_EQ(testsupport::residentPages(embd.p, embd.bytes), 0);
  const auto logits = run();
  EXPECT_EQ(testsupport::residentPages(embd.p, embd.bytes), 0);
  EXPECT_LE(testsupport::residentPages(pleMid, ple.bytes - 2 * edge), pleBefore);
  EXPECT_TRUE(std::all_of(logits.begin(), logits.end(), [](float v) { return std::isfinite(v); }));
}

// Q4_0 weights on tier 2 give packs that derive their codes from the file rows (only
// scales and sums held), and so do K-quant weights where their derived products are as
// fast as stored ones (Q4_K on AVX-512 with byte permutes), Q5_K with those (whose
// stored codes take half as much memory again as the file), or every K-quant type on
// tier 2 with ORV_QK_DERIVE on; ORV_QK_DERIVE off stores K-quant codes; other types,
// and lower tiers, store them. The output head derives every K-quant type's codes on
// tier 2 unless ORV_QK_DERIVE is off.
TEST(Gemma4Packs, PacksDeriveTheirCodesWhereAsFast) {
  using gguf::GgmlType;
  const bool tier2 = kernels::nativeTier() >= 2;
  const bool q4kFast = kernels::PackedWeight::qkDerivesFast(GgmlType::Q4_K);
  const bool q5kFast = kernels::PackedWeight::qkBytePermutes(GgmlType::Q5_K);
  EXPECT_EQ(q5kFast, q4kFast);
  struct Case {
    GgmlType ty;
    const char* derive;  // ORV_QK_DERIVE, or null
    bool derived;
  };
  const Case cases[] = {
      {GgmlType::Q4_0, nullptr, tier2}, {GgmlType::Q8_0, nullptr, false}, {GgmlType::Q8_0, "1", false},
      {GgmlType::Q4_K, nullptr, q4kFast}, {GgmlType::Q4_K, "0", false},  {GgmlType::Q6_K, nullptr, false},
      {GgmlType::Q6_K, "true", tier2},    {GgmlType::Q5_K, "1", tier2},     {GgmlType::Q5_K, nullptr, q5kFast},
      {GgmlType::Q5_K, "0", false},
  };
  TmpDir dir;
  for (const Case& c : cases) {
    const std::string name = std::string(gguf::GgmlType_name(c.ty)) + "-" + (c.derive ? c.derive : "unset");
    SCOPED_TRACE(name);
    std::optional<Env> e;
    if (c.derive) e.emplace(std::initializer_list<std::pair<const char*, const char*>>{{"ORV_QK_DERIVE", c.derive}});
    auto r = narrow();
    r.wtype = c.ty;
    auto a = make(dir, r, name);
    ASSERT_TRUE(a.model->buildPacks().has_value());
    ASSERT_NE(a.model->packs, nullptr);
    for (const kernels::PackedWeight* w : {&a.model->packs->layer[0].gate, &a.model->packs->layer[1].q}) {
      EXPECT_EQ(w->derived(), c.derived);
      EXPECT_EQ(w->q.empty(), c.derived);
    }
    // The output head derives K-quant codes wherever tier 2 can, unless told not to.
    const bool kq = c.ty == GgmlType::Q4_K || c.ty == GgmlType::Q5_K || c.ty == GgmlType::Q6_K;
    const bool off = c.derive != nullptr && std::string(c.derive) == "0";
    EXPECT_EQ(a.model->packs->lm.derived(), kq ? tier2 && !off : c.derived);
    EXPECT_EQ(a.model->packedBytes(), sumOfPacks(*a.model->packs));
  }
}

TEST(Gemma4Packs, DownPackOnlyForWholeBlockFeedForward) {
  TmpDir dir;
  auto r = narrow();
  r.ffn_layers = {10240, 6000};
  auto a = make(dir, r, "a");
  ASSERT_TRUE(a.model->buildPacks().has_value());
  ASSERT_NE(a.model->packs, nullptr);
  const g4::Packs& p = *a.model->packs;
  EXPECT_TRUE(p.layer[0].down.has_value());
  EXPECT_EQ(p.layer[0].down->k, 10240u);
  EXPECT_FALSE(p.layer[1].down.has_value());
  EXPECT_EQ(p.layer[1].gate.n, 6000u);
  EXPECT_EQ(p.layer[1].up.n, 6000u);

  // A second build changes nothing; the byte count adds up every pack.
  const g4::Packs* before = a.model->packs.get();
  const std::size_t bytes = a.model->packedBytes();
  EXPECT_EQ(bytes, sumOfPacks(p));
  ASSERT_TRUE(a.model->buildPacks().has_value());
  EXPECT_EQ(a.model->packs.get(), before);
  EXPECT_EQ(a.model->packedBytes(), bytes);

  // Without the down pack the layer's down product takes the f32 path; the logits stay
  // within quantisation error of the unpacked model.
  auto plain = make(dir, r, "plain");
  const std::vector<std::uint32_t> ids{2, 300, 310};
  const auto want = testsupport::runGemma4(*plain.model, ids), got = testsupport::runGemma4(*a.model, ids);
  for (std::size_t t = 0; t < ids.size(); ++t)
    for (std::size_t i = 0; i < want[t].size(); ++i) ASSERT_NEAR(got[t][i], want[t][i], 0.5) << t << " " << i;
}

TEST(Gemma4Packs, FailurePartWayKeepsNothing) {
  TmpDir dir;
  auto r = narrow();
  auto a = make(dir, r, "a");
  const std::vector<std::uint32_t> ids{2, 300, 310};
  const auto want = testsupport::runGemma4(*a.model, ids);
  engine::gemma4_pack::testing::failPackAt(9);  // a pack of the second layer
  auto st = a.model->buildPacks();
  engine::gemma4_pack::testing::failPackAt(-1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), Err::OutOfMemory);
  EXPECT_EQ(a.model->packs, nullptr);
  EXPECT_EQ(a.model->packedBytes(), 0u);
  EXPECT_EQ(testsupport::runGemma4(*a.model, ids), want);
  ASSERT_TRUE(a.model->buildPacks().has_value());  // and a later build succeeds
  EXPECT_NE(a.model->packs, nullptr);
}

TEST(Gemma4Packs, PerLayerInputPacksNeedWholeBlocks) {
  TmpDir dir;
  Env e{{"ORV_G4_PLE_PACKS", "1"}};
  auto r = narrow();
  r.ple_dim = 64;
  auto a = make(dir, r, "a");
  ASSERT_TRUE(a.model->buildPacks().has_value());
  ASSERT_NE(a.model->packs, nullptr);
  EXPECT_FALSE(a.model->packs->ple_model_proj);
  EXPECT_FALSE(a.model->packs->layer[0].ple_gate);
  EXPECT_FALSE(a.model->packs->layer[0].ple_proj);
  // Served through the f32 per-layer products.
  const std::vector<std::uint32_t> ids{2, 300};
  EXPECT_EQ(testsupport::runGemma4(*a.model, ids).size(), 2u);
}

std::size_t q40ilBytes(std::size_t n, std::size_t k) { return n / 4 * ((k / 32 + 7) / 8) * 576; }

TEST(Gemma4Packs, InterleavedCopiesAndW4Only) {
  TmpDir dir;
  auto r = narrow();
  r.wtype = gguf::GgmlType::Q4_0;
  r.global_v = false;
  {
    Env e{{"ORV_G4_Q4IL", "2"}, {"ORV_G4_W4", "ONLY"}};
    EXPECT_EQ(g4::w4Mode(), g4::W4Mode::only);
    auto a = make(dir, r, "a");
    ASSERT_TRUE(a.model->buildPacks().has_value());
    EXPECT_EQ(a.model->packs, nullptr);  // "only" builds no int8 packs
    EXPECT_EQ(a.model->packedBytes(), 0u);
    // Layer 0: q, k, v, o, gate, up, down; layer 1 (global, no v): six.
    EXPECT_EQ(a.model->q40il.size(), 13u);
    const g4::Layer& L = a.model->layer[1];
    const auto& q = a.model->q40il.at(L.q_w.base);
    EXPECT_EQ(q.n, 4u * 128);
    EXPECT_EQ(q.k, 256u);
    EXPECT_EQ(q.data.size(), q40ilBytes(512, 256));
    EXPECT_EQ(a.model->q40il.at(L.down_w.base).data.size(), q40ilBytes(256, 256));
    auto ref = kernels::Q40il::build(a.model->data() + L.o_w.base, 256, 512);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(a.model->q40il.at(L.o_w.base).data, ref->data);
    const std::size_t copies = a.model->q40il.size();
    ASSERT_TRUE(a.model->buildPacks().has_value());
    EXPECT_EQ(a.model->q40il.size(), copies);
  }
  {
    Env e{{"ORV_G4_Q4IL", "False"}};
    auto a = make(dir, r, "b");
    ASSERT_TRUE(a.model->buildPacks().has_value());
    EXPECT_TRUE(a.model->q40il.empty());
    EXPECT_NE(a.model->packs, nullptr);
  }
  {
    // Q8_0 weights get no copies even when switched on.
    Env e{{"ORV_G4_Q4IL", ""}};
    auto q8 = narrow();
    auto a = make(dir, q8, "c");
    ASSERT_TRUE(a.model->buildPacks().has_value());
    EXPECT_TRUE(a.model->q40il.empty());
  }
}

TEST(Gemma4Packs, SwitchGrammars) {
  struct W4Row {
    const char* v;
    g4::W4Mode want;
  };
  for (W4Row r : {W4Row{nullptr, g4::W4Mode::off}, W4Row{"only", g4::W4Mode::only}, W4Row{"OnLy", g4::W4Mode::only},
                  W4Row{"1", g4::W4Mode::on}, W4Row{"on", g4::W4Mode::on}, W4Row{"ON", g4::W4Mode::on},
                  W4Row{"true", g4::W4Mode::on}, W4Row{"True", g4::W4Mode::on}, W4Row{"yes", g4::W4Mode::off},
                  W4Row{"2", g4::W4Mode::off}, W4Row{"", g4::W4Mode::off}, W4Row{"0", g4::W4Mode::off}}) {
    SCOPED_TRACE(r.v ? r.v : "(unset)");
    if (r.v) setenv("ORV_G4_W4", r.v, 1); else unsetenv("ORV_G4_W4");
    env::resetForTests();
    EXPECT_EQ(g4::w4Mode(), r.want);
  }
  // Cached: a change is not seen until the cache is reset.
  setenv("ORV_G4_W4", "on", 1);
  EXPECT_EQ(g4::w4Mode(), g4::W4Mode::off);
  unsetenv("ORV_G4_W4");

  struct Row {
    const char* v;
    bool want;
  };
  for (Row r : {Row{nullptr, false}, Row{"", true}, Row{"1", true}, Row{"2", true}, Row{"0", false},
                Row{"false", false}, Row{"FALSE", false}, Row{"no", true}}) {
    SCOPED_TRACE(r.v ? r.v : "(unset)");
    if (r.v) setenv("ORV_G4_Q4IL", r.v, 1); else unsetenv("ORV_G4_Q4IL");
    env::resetForTests();
    EXPECT_EQ(g4::q40ilEnabled(), r.want);
  }
  unsetenv("ORV_G4_Q4IL");
  for (Row r : {Row{nullptr, false}, Row{"1", true}, Row{"true", true}, Row{"TRUE", true}, Row{"on", false},
                Row{"", false}, Row{"2", false}}) {
    SCOPED_TRACE(r.v ? r.v : "(unset)");
    if (r.v) setenv("ORV_G4_PLE_PACKS", r.v, 1); else unsetenv("ORV_G4_PLE_PACKS");
    env::resetForTests();
    EXPECT_EQ(g4::plePacksEnabled(), r.want);
  }
  unsetenv("ORV_G4_PLE_PACKS");
  for (Row r : {Row{nullptr, false}, Row{"0", true}, Row{"0x", true}, Row{"", false}, Row{"1", false},
                Row{"false", false}, Row{" 0", false}}) {
    SCOPED_TRACE(r.v ? r.v : "(unset)");
    if (r.v) setenv("ORV_G4_PACKS", r.v, 1); else unsetenv("ORV_G4_PACKS");
    EXPECT_EQ(g4::packsSwitchedOff(), r.want);
  }
  unsetenv("ORV_G4_PACKS");
  env::resetForTests();
}

}  // namespace
