// The one-token Gemma4 forward pass on generated models against an independent f64
// reference (sliding and global layers, shared key/value layers, per-layer inputs, keys
// as values, odd head sizes, a short sliding window, soft cap), without packs within f32
// rounding and with int8 packs within quantisation error, f32 and f16 caches; the cache
// switch and buffer sizes; bit-identical results across thread counts (threads_test
// covers concurrent requests); the row norms and the gated GELU against their scalar forms.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <utility>

#include "engine/gemma4/fwd.h"
#include "env.h"
#include "kernels.h"
#include "par.h"
#include "support/gemma4_gen.h"
#include "support/gemma4_ref.h"
#include "support/hybrid_ref.h"
#include "support/tmpdir.h"

namespace {

using engine::gemma4_dense::Fwd;
using engine::gemma4_dense::Gemma4Model;
using engine::gemma4_dense::KvCache;
using engine::gemma4_dense::KvElem;
using testsupport::Gemma4Recipe;
using testsupport::TmpDir;

const std::vector<std::uint32_t> kIds = {2, 105, 300, 301, 7, 350, 320, 106, 107, 330, 312};

// Sets ORV_G4_KV for its lifetime (unset afterwards).
struct KvEnv {
  explicit KvEnv(const char* v) {
    if (v) setenv("ORV_G4_KV", v, 1); else unsetenv("ORV_G4_KV");
  }
  ~KvEnv() { unsetenv("ORV_G4_KV"); }
};

struct Variant {
  std::string name;
  Gemma4Recipe recipe;
};

std::vector<Variant> variants() {
  std::vector<Variant> v;
  auto base = Gemma4Recipe::tiny();  // S S S G, dim 256, heads 4, hd 64 / 128
  v.push_back({"sliding and global", base});
  {
    auto r = base;
    r.layers = 6;
    r.pattern = "SSSGSG";
    r.shared_kv = 2;  // layer 4 reads layer 2, layer 5 reads layer 3
    r.seed = 11;
    v.push_back({"shared key/value layers", r});
  }
  {
    auto r = base;
    r.ple_dim = 64;
    r.global_v = false;
    r.seed = 12;
    v.push_back({"per-layer inputs, keys as values", r});
  }
  {
    auto r = base;
    r.window = 3;
    r.softcap = 0;
    r.theta_swa = 100.0f;
    r.seed = 13;
    v.push_back({"window 3, no soft cap", r});
  }
  {
    auto r = base;
    r.hd_swa = 33;
    r.hd_global = 66;
    r.wtype = gguf::GgmlType::F16;
    r.rope_freqs = false;
    r.seed = 14;
    v.push_back({"odd head sizes", r});
  }
  return v;
}

// A generated model in the test's directory.
struct Model : testsupport::Gemma4File {
  Model(const TmpDir& dir, const Gemma4Recipe& r, const std::string& name) : Gemma4File(dir.file(name + ".gguf"), r) {}
};

TEST(Gemma4Forward, MatchesTheReference) {
  TmpDir dir;
  int idx = 0;
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    Model md(dir, v.recipe, "v" + std::to_string(idx++));
    ASSERT_TRUE(md.lm.model);
    testsupport::Gemma4Ref ref(*md.lm.file);
    const auto want = ref.run(kIds);
    {
      KvEnv kv(nullptr);
      EXPECT_LT(testsupport::worstRelative(testsupport::runGemma4(md.m(), kIds), want), 1e-5) << "f32 cache";
    }
    {
      KvEnv kv("f16");
      EXPECT_LT(testsupport::worstRelative(testsupport::runGemma4(md.m(), kIds), want), 2e-3) << "f16 cache";
      // Below tier 2 the f16 rows are widened in plain code instead of the native kernels.
      setenv("ORV_NATIVE_TIER", "1", 1);
      kernels::resetTierForTests();
      EXPECT_LT(testsupport::worstRelative(testsupport::runGemma4(md.m(), kIds), want), 2e-3) << "f16 cache, tier 1";
      unsetenv("ORV_NATIVE_TIER");
      kernels::resetTierForTests();
    }
    ASSERT_TRUE(md.m().buildPacks().has_value());
    const bool packable = v.name != "odd head sizes";
    EXPECT_EQ(md.m().packs != nullptr, packable);
    if (packable) {
      KvEnv kv(nullptr);
      EXPECT_LT(testsupport::worstRelative(testsupport::runGemma4(md.m(), kIds), want), 5e-2) << "int8 packs";
    }
  }
}

TEST(Gemma4Forward, SlidingWindowBoundary) {
  // Window 3: at position 2 a sliding layer sees positions 0..2, at position 3 it sees
  // 1..3. A reference with window 4 agrees up to position 2 and not at position 3.
  TmpDir dir;
  auto r = variants()[3].recipe;
  Model md(dir, r, "w");
  ASSERT_TRUE(md.lm.model);
  const auto got = testsupport::runGemma4(md.m(), kIds);
  testsupport::Gemma4Ref ref(*md.lm.file);
  ref.window_override = 4;
  const auto wide = ref.run(kIds);
  using Rows = std::vector<std::vector<float>>;
  using RowsD = std::vector<std::vector<double>>;
  EXPECT_LT(testsupport::worstRelative(Rows(got.begin(), got.begin() + 3), RowsD(wide.begin(), wide.begin() + 3)),
            1e-5);
  EXPECT_GT(testsupport::worstRelative(Rows{got[3]}, RowsD{wide[3]}), 1e-2);
}

TEST(Gemma4Forward, SoftCapBoundsTheLogits) {
  // The capped logits are cap * tanh(raw / cap) of the same model without a cap, bit for
  // bit; a cap of 3 is small enough that raw logits pass it.
  TmpDir dir;
  auto r = Gemma4Recipe::tiny();
  r.softcap = 0;
  r.seed = 21;
  Model raw(dir, r, "raw");
  ASSERT_TRUE(raw.lm.model);
  const auto a = testsupport::runGemma4(raw.m(), kIds);
  for (float cap : {30.0f, 3.0f}) {
    SCOPED_TRACE(cap);
    r.softcap = cap;
    Model capped(dir, r, "capped");
    ASSERT_TRUE(capped.lm.model);
    EXPECT_EQ(capped.m().softcap, cap);
    const auto b = testsupport::runGemma4(capped.m(), kIds);
    bool beyond = false;
    for (std::size_t t = 0; t < a.size(); ++t)
      for (std::size_t i = 0; i < a[t].size(); ++i) {
        ASSERT_EQ(b[t][i], cap * std::tanh(a[t][i] / cap));
        ASSERT_LE(std::fabs(b[t][i]), cap);
        beyond = beyond || std::fabs(a[t][i]) > cap;
      }
    if (cap == 3.0f) {
      EXPECT_TRUE(beyond);
    }
  }
}

TEST(Gemma4Forward, PerLayerInputPacks) {
  // ple_dim 256 is packable; the packs of the per-layer products exist only when switched on.
  TmpDir dir;
  auto r = Gemma4Recipe::tiny();
  r.ple_dim = 256;
  r.seed = 31;
  for (const char* v : {"0", "true"}) {
    SCOPED_TRACE(v);
    setenv("ORV_G4_PLE_PACKS", v, 1);
    env::resetForTests();
    Model md(dir, r, std::string("ple") + v);
    ASSERT_TRUE(md.lm.model);
    ASSERT_TRUE(md.m().buildPacks().has_value());
    ASSERT_TRUE(md.m().packs);
    const bool on = std::string(v) == "true";
    EXPECT_EQ(md.m().packs->ple_model_proj.has_value(), on);
    EXPECT_EQ(md.m().packs->layer[1].ple_gate.has_value(), on);
    EXPECT_EQ(md.m().packs->layer[1].ple_proj.has_value(), on);
    testsupport::Gemma4Ref ref(*md.lm.file);
    EXPECT_LT(testsupport::worstRelative(testsupport::runGemma4(md.m(), kIds), ref.run(kIds)), 5e-2);
  }
  unsetenv("ORV_G4_PLE_PACKS");
  env::resetForTests();
}

TEST(Gemma4Forward, CacheElementSwitchAndBuffers) {
  struct Row {
    const char* value;  // nullptr: unset
    KvElem want;
  };
  for (Row r : {Row{nullptr, KvElem::f32}, Row{"off", KvElem::f32}, Row{"OFF", KvElem::f32}, Row{"F32", KvElem::f32},
                Row{"0", KvElem::f32}, Row{"FaLsE", KvElem::f32}, Row{"f16", KvElem::f16}, Row{"1", KvElem::f16},
                Row{"", KvElem::f16}, Row{"yes", KvElem::f16}, Row{"f32 ", KvElem::f16}, Row{"00", KvElem::f16}}) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    KvEnv kv(r.value);
    EXPECT_EQ(engine::gemma4_dense::kvElem(), r.want);
  }

  TmpDir dir;
  auto rec = variants()[1].recipe;  // six layers, the last two shared
  Model md(dir, rec, "shared");
  ASSERT_TRUE(md.lm.model);
  const Gemma4Model& m = md.m();
  for (const char* v : {"f32", "f16"}) {
    KvEnv kv(v);
    auto c = KvCache::init(m, 10);
    ASSERT_TRUE(c.has_value());
    const bool f16 = std::string(v) == "f16";
    for (std::size_t l = 0; l < 6; ++l) {
      const std::size_t want = l < 4 ? 10 * m.layer[l].kvh * m.layer[l].hd : 0;
      EXPECT_EQ(c->k[l].size(), f16 ? 0 : want) << l;
      EXPECT_EQ(c->v[l].size(), f16 ? 0 : want) << l;
      EXPECT_EQ(c->kh[l].size(), f16 ? want : 0) << l;
      EXPECT_EQ(c->vh[l].size(), f16 ? want : 0) << l;
      EXPECT_EQ(c->kRaw(l).size(), want * (f16 ? 2 : 4));
    }
    // Position 3 of layer 0: binary16 rounds ties to even (1 + 2^-11 -> 1, 1 + 3 * 2^-11 -> 1 + 2^-9).
    const std::size_t kvd = m.layer[0].kvh * m.layer[0].hd;
    std::vector<float> key(kvd, 1.0f + 0x1p-11f), val(kvd, 1.0f + 0x3p-11f);
    c->writeKv(0, 3, kvd, key.data(), val.data());
    if (f16) {
      EXPECT_EQ(c->kh[0][3 * kvd], 0x3C00);
      EXPECT_EQ(c->vh[0][3 * kvd + kvd - 1], 0x3C02);
    } else {
      EXPECT_EQ(c->k[0][3 * kvd], key[0]);
      EXPECT_EQ(c->v[0][4 * kvd - 1], val[0]);
    }
    auto empty = KvCache::init(m, 0);
    ASSERT_TRUE(empty.has_value());
    for (std::size_t l = 0; l < 6; ++l) EXPECT_TRUE(c->kRaw(l).size() == 0 || l < 4);
    EXPECT_EQ(empty->cap, 0u);
    EXPECT_EQ(empty->len, 0u);
  }

  auto f = Fwd::init(m);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->q.size(), 4u * 128);  // the global layers' heads decide the query width
  EXPECT_EQ(f->attn.size(), 4u * 128);
  EXPECT_EQ(f->kproj.size(), 2u * 64);  // two sliding heads of 64 beat one global head of 128
  EXPECT_EQ(f->act_gate.size(), 512u);
  EXPECT_EQ(f->qa.q.size(), 512u);
  EXPECT_EQ(f->w4_s.size(), 2u);
  EXPECT_EQ(f->w4_sum.size(), 16u);
  EXPECT_TRUE(f->ple.empty() && f->ple_tmp.empty());
  EXPECT_TRUE(f->moe_mlp.empty() && f->moe_gu.empty() && f->moe_aq8.empty() && f->moe_logits.empty());
}

// Writes the logits of every variant, without packs on an f16 cache and with packs on an
// f32 cache, to the file named by ORV_G4_FWD_DUMP (run by ThreadCountsGiveSameBits with a
// chosen ORV_THREADS).
TEST(Gemma4Forward, DumpLogits) {
  const char* path = std::getenv("ORV_G4_FWD_DUMP");
  if (!path) GTEST_SKIP() << "child-process helper";
  TmpDir dir;
  std::ofstream out(path, std::ios::binary);
  int idx = 0;
  for (const Variant& v : variants()) {
    Model md(dir, v.recipe, "d" + std::to_string(idx++));
    for (const char* kv : {"f16", "f32"}) {
      KvEnv e(kv);
      if (std::string(kv) == "f32") {
        ASSERT_TRUE(md.m().buildPacks().has_value());
      }
      for (const auto& row : testsupport::runGemma4(md.m(), kIds))
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * 4));
    }
  }
}

TEST(Gemma4Forward, ThreadCountsGiveSameBits) {
  TmpDir dir;
  std::vector<std::string> dumps;
  for (const char* n : {"1", "8"}) {
    const std::string file = dir.file(std::string("t") + n);
    const std::string cmd = std::string("ORV_THREADS=") + n + " OMP_NUM_THREADS=" + n + " ORV_G4_FWD_DUMP=" + file +
                            " /proc/" + std::to_string(getpid()) +
                            "/exe --gtest_filter=Gemma4Forward.DumpLogits > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(file, std::ios::binary);
    dumps.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(dumps[0].size(), 1000u);
  EXPECT_TRUE(dumps[0] == dumps[1]);
}

}  // namespace

namespace {

// The gated GELU of the layer step (sixteen values at a time on a native tier) gives the
// bits of the scalar formula geluTanh(g) * u: across the ranges where the tanh takes its
// different branches, near zero, and for infinities and NaN, with lengths that end in a
// partial group.
TEST(Gemma4Forward, GatedGeluKeepsTheScalarBits) {
  using engine::gemma4_dense::geluGate;
  using engine::gemma4_dense::geluTanh;
  std::vector<float> g, u;
  for (float x : {0.0f, -0.0f, 1e-30f, -3e-8f, 0.1f, -0.55f, 1.0f, -1.2f, 3.0f, 9.5f, -11.0f, 40.0f, -1e20f,
                  INFINITY, -INFINITY, NAN}) {
    g.push_back(x);
    u.push_back(1.5f);
  }
  std::uint32_t s = 12345;
  for (int i = 0; i < 200000; ++i) {
    s = s * 1664525u + 1013904223u;
    // Magnitudes from about 2^-20 to 2^6, both signs.
    const float mag = std::ldexp(static_cast<float>(s >> 8) / 16777216.0f + 1.0f, static_cast<int>(s % 27) - 21);
    g.push_back((s & 1) ? -mag : mag);
    u.push_back(static_cast<float>(static_cast<int>(s % 2001) - 1000) / 250.0f);
  }
  for (std::size_t n : {g.size(), std::size_t{37}, std::size_t{5}}) {
    SCOPED_TRACE(n);
    std::vector<float> got(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(n));
    geluGate(got.data(), u.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const float want = geluTanh(g[i]) * u[i];
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(got[i])) << g[i];
      } else {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want)) << g[i] << " " << u[i];
      }
    }
  }
}

// The norm of several rows at once (sums side by side) gives every row rmsInto's bits,
// with and without a weight, in place and into another buffer, for row counts that leave
// a partial group of four and a first row other than 0.
TEST(Gemma4Forward, RowNormsKeepTheOneRowBits) {
  using engine::gemma4_dense::rmsInto;
  using engine::gemma4_dense::rmsRowsInto;
  constexpr std::size_t n = 37, rows = 11;
  std::vector<float> x(rows * n), w(n);
  std::uint32_t s = 777;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return std::ldexp(static_cast<float>(s >> 8) / 16777216.0f - 0.5f, static_cast<int>(s % 9) - 3);
  };
  for (float& v : x) v = next();
  for (float& v : w) v = next();
  for (auto [j0, j1] : {std::pair<std::size_t, std::size_t>{0, 1}, {0, 4}, {0, 7}, {2, 11}, {3, 3}}) {
    for (bool weighted : {false, true}) {
      for (bool in_place : {false, true}) {
        SCOPED_TRACE(testing::Message() << j0 << ".." << j1 << " w=" << weighted << " in_place=" << in_place);
        const std::span<const float> ws = weighted ? std::span<const float>(w) : std::span<const float>();
        std::vector<float> got = in_place ? x : std::vector<float>(rows * n, -1.0f);
        rmsRowsInto(got.data(), in_place ? got.data() : x.data(), n, j0, j1, ws, 1e-6f);
        for (std::size_t j = 0; j < rows; ++j) {
          std::vector<float> want(x.begin() + static_cast<std::ptrdiff_t>(j * n),
                                  x.begin() + static_cast<std::ptrdiff_t>((j + 1) * n));
          if (j >= j0 && j < j1) rmsInto(want.data(), want.data(), n, ws, 1e-6f);
          else if (!in_place) want.assign(n, -1.0f);
          for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[j * n + i]), std::bit_cast<std::uint32_t>(want[i])) << j << " " << i;
        }
      }
    }
  }
}

}  // namespace
