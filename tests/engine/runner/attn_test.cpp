// ctest-labels: tsan;release
// Single-token forward of an all-attention hybrid model against an f64
// reference written from the mathematics of the layer (RMS norms, gated queries,
// per-head norms, sectioned rotary embedding, grouped-query softmax attention),
// for fp16, q8 and q4 caches; bit-reproducibility across runs, thread counts and
// snapshot restores; a short block of prompt rows cut into items for many threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine/javamath.h"
#include "engine/quant.h"
#include "engine/runner/block_attn.h"
#include "engine/runner/runner.h"
#include "env.h"
#include "kernels.h"
#include "par.h"
#include "support/hybrid_ref.h"
#include "support/model_gen.h"
#include "support/shared_models.h"
#include "support/tmpdir.h"

namespace {

// Cases that compare numbers with a reference and start no thread of their own run in
// the plain build; under the thread checks they would only repeat the forward pass the
// other cases check there, at ten times the time.
#if defined(__SANITIZE_THREAD__)
#define SKIP_NUMBERS_ONLY() GTEST_SKIP() << "numbers only: the plain build runs this case"
#else
#define SKIP_NUMBERS_ONLY() (void)0
#endif

using engine::runner::HybridModel;
using engine::runner::HybridSnapshot;
using engine::runner::HybridState;
using engine::runner::KvKind;
using gguf::GgmlType;
using testsupport::ModelRecipe;
using testsupport::TmpDir;

// Two attention layers, gated queries, feed-forward weights all zero (so the
// block adds exactly nothing), Q8_0 projections and a Q6_K output matrix.
ModelRecipe gatedRecipe() {
  auto s = ModelRecipe::tiny("qwen35");
  s.pattern = "AA";
  s.layers = 2;
  s.ffn_gain = 0.0f;
  s.out_type = GgmlType::Q6_K;
  s.theta = 100.0f;  // every rotary pair turns noticeably
  s.seed = 77;
  return s;
}

// Plain queries, f16 projections, tied output, no rotary sections.
ModelRecipe plainRecipe() {
  auto s = gatedRecipe();
  s.gated = false;
  s.wtype = GgmlType::F16;
  s.embd_type = GgmlType::Q8_0;
  s.tied = true;
  s.rope_sec.clear();
  s.seed = 78;
  return s;
}

const std::vector<std::uint32_t> kIds = {350, 17, 200, 5, 99, 300, 42, 42, 7, 260, 128, 3};

// Rotary positions of sequence position t (three different components, so the
// sections matter).
std::int32_t pt(std::size_t t) { return static_cast<std::int32_t>(t); }
std::int32_t ph(std::size_t t) { return static_cast<std::int32_t>(2 * t); }
std::int32_t pw(std::size_t t) { return static_cast<std::int32_t>(3 * t + 1); }

// ---- f64 reference -----------------------------------------------------------------

struct Ref {
  const gguf::ModelFile& f;
  std::size_t dim, heads, kv, hd, rope_dim, layers, vocab;
  double eps, theta;
  std::vector<std::int32_t> sec;
  bool gated;

  std::vector<double> tensor(const std::string& name) const { return testsupport::tensorF64(f, name); }
  static std::vector<double> matvec(const std::vector<double>& w, std::size_t rows, const std::vector<double>& x) {
    std::vector<double> y(rows, 0.0);
    const std::size_t cols = x.size();
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) y[r] += w[r * cols + c] * x[c];
    return y;
  }
  std::vector<double> rms(const double* x, std::size_t n, const std::vector<double>& w) const {
    double ss = 0;
    for (std::size_t i = 0; i < n; ++i) ss += x[i] * x[i];
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + eps);
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * inv * w[i];
    return y;
  }
  void rope(double* head, std::int32_t a, std::int32_t b, std::int32_t c) const {
    const std::size_t half = rope_dim / 2;
    const long s0 = sec.empty() ? static_cast<long>(half) : sec[0];
    const long s1 = sec.size() < 2 ? 0 : sec[1];
    for (std::size_t j = 0; j < half; ++j) {
      const long jj = static_cast<long>(j);
      const double p = jj < s0 ? a : (jj < s0 + s1 ? b : c);
      const double ang = p * std::pow(theta, -2.0 * static_cast<double>(j) / static_cast<double>(rope_dim));
      const double x0 = head[j], x1 = head[j + half];
      head[j] = x0 * std::cos(ang) - x1 * std::sin(ang);
      head[j + half] = x0 * std::sin(ang) + x1 * std::cos(ang);
    }
  }

  struct Layer {
    std::vector<double> an, q, k, v, o, qn, kn;
    std::vector<std::vector<double>> keys, vals;  // per position
  };
  Layer layer(std::size_t l) const {
    const std::string p = "blk." + std::to_string(l) + ".";
    Layer ly;
    ly.an = tensor(p + "attn_norm.weight");
    ly.q = tensor(p + "attn_q.weight");
    ly.k = tensor(p + "attn_k.weight");
    ly.v = tensor(p + "attn_v.weight");
    ly.o = tensor(p + "attn_output.weight");
    ly.qn = tensor(p + "attn_q_norm.weight");
    ly.kn = tensor(p + "attn_k_norm.weight");
    return ly;
  }

  // The attention layer on the normed input xn at position t (rows 0 .. t-1 are
  // in ly.keys / ly.vals).
  std::vector<double> attend(Layer& ly, const std::vector<double>& xn, std::size_t t) const {
    const std::size_t q_out = heads * hd, kv_out = kv * hd;
    auto qf = matvec(ly.q, gated ? 2 * q_out : q_out, xn);
    std::vector<double> q(q_out), gate(q_out);
    for (std::size_t h = 0; h < heads; ++h)
      for (std::size_t j = 0; j < hd; ++j) {
        q[h * hd + j] = gated ? qf[h * 2 * hd + j] : qf[h * hd + j];
        gate[h * hd + j] = gated ? qf[h * 2 * hd + hd + j] : 0.0;
      }
    auto k = matvec(ly.k, kv_out, xn);
    auto v = matvec(ly.v, kv_out, xn);
    for (std::size_t h = 0; h < heads; ++h) {
      auto n = rms(q.data() + h * hd, hd, ly.qn);
      std::copy(n.begin(), n.end(), q.begin() + h * hd);
      rope(q.data() + h * hd, pt(t), ph(t), pw(t));
    }
    for (std::size_t h = 0; h < kv; ++h) {
      auto n = rms(k.data() + h * hd, hd, ly.kn);
      std::copy(n.begin(), n.end(), k.begin() + h * hd);
      rope(k.data() + h * hd, pt(t), ph(t), pw(t));
    }
    ly.keys.push_back(k);
    ly.vals.push_back(v);
    std::vector<double> att(q_out, 0.0);
    for (std::size_t h = 0; h < heads; ++h) {
      const std::size_t g = h / (heads / kv);
      std::vector<double> sc(t + 1);
      double mx = -1e300;
      for (std::size_t s = 0; s <= t; ++s) {
        double d = 0;
        for (std::size_t j = 0; j < hd; ++j) d += q[h * hd + j] * ly.keys[s][g * hd + j];
        sc[s] = d / std::sqrt(static_cast<double>(hd));
        mx = std::max(mx, sc[s]);
      }
      double sum = 0;
      for (auto& s : sc) sum += (s = std::exp(s - mx));
      for (std::size_t s = 0; s <= t; ++s)
        for (std::size_t j = 0; j < hd; ++j) att[h * hd + j] += sc[s] / sum * ly.vals[s][g * hd + j];
    }
    if (gated)
      for (std::size_t i = 0; i < q_out; ++i) att[i] *= 1.0 / (1.0 + std::exp(-gate[i]));
    return matvec(ly.o, dim, att);
  }

  // Logits after every token of the sequence.
  std::vector<std::vector<double>> run(const std::vector<std::uint32_t>& ids) const {
    const auto embd = tensor("token_embd.weight");
    const auto out_w = f.gguf().has_tensor("output.weight") ? tensor("output.weight") : embd;
    const auto out_norm = tensor("output_norm.weight");
    std::vector<Layer> L;
    for (std::size_t l = 0; l < layers; ++l) L.push_back(layer(l));
    std::vector<std::vector<double>> all;
    for (std::size_t t = 0; t < ids.size(); ++t) {
      std::vector<double> x(embd.begin() + ids[t] * dim, embd.begin() + (ids[t] + 1) * dim);
      for (std::size_t l = 0; l < layers; ++l) {
        auto y = attend(L[l], rms(x.data(), dim, L[l].an), t);
        for (std::size_t i = 0; i < dim; ++i) x[i] += y[i];
      }
      auto xn = rms(x.data(), dim, out_norm);
      all.push_back(matvec(out_w, vocab, xn));
    }
    return all;
  }
};

struct Fixture {
  TmpDir dir;
  testsupport::LoadedModel lm;
  explicit Fixture(const ModelRecipe& s) {
    auto r = testsupport::writeAndLoad(testsupport::generateModel(s), dir.file("m.gguf"));
    if (!r) {
      ADD_FAILURE() << errName(r.error());
      std::abort();
    }
    lm = std::move(*r);
    // The portable path; tests add native routes by hand.
    lm.model->native = engine::runner::NativePack{};
  }
  Ref ref(const ModelRecipe& s) const {
    const HybridModel& m = *lm.model;
    return Ref{*lm.file, m.dim, m.heads, m.kv, m.hd, m.rope_dim, m.layers, m.vocab,
               static_cast<double>(m.eps), static_cast<double>(m.theta), s.rope_sec, s.gated};
  }
};

// Runs the sequence on a state; logits after every token.
std::vector<std::vector<float>> runModel(const HybridModel& m, HybridState& st, const std::vector<std::uint32_t>& ids,
                                         std::size_t from = 0) {
  std::vector<std::vector<float>> out;
  std::vector<float> x(m.dim);
  for (std::size_t t = from; t < ids.size(); ++t) {
    std::vector<float> logits(m.vocab);
    m.embedRow(ids[t], x.data());
    m.forwardHybridMm(x.data(), t, pt(t), ph(t), pw(t), {}, st, logits.data());
    out.push_back(std::move(logits));
  }
  return out;
}

std::string kindName(KvKind k) { return k == KvKind::fp16 ? "fp16" : k == KvKind::q8 ? "q8" : "q4"; }

TEST(HybridAttention, MatchesF64Reference) {
  SKIP_NUMBERS_ONLY();
  struct Row {
    ModelRecipe recipe;
    KvKind kind;
    double tol;  // of the largest logit magnitude
  };
  const Row rows[] = {
      // The Q6_K output goes through q8 activations (about 0.5% of the largest logit).
      {gatedRecipe(), KvKind::fp16, 0.01}, {gatedRecipe(), KvKind::q8, 0.015}, {gatedRecipe(), KvKind::q4, 0.08},
      // Dequantised output rows: what is left is the cache's own rounding.
      {plainRecipe(), KvKind::fp16, 2e-4}, {plainRecipe(), KvKind::q8, 0.004}, {plainRecipe(), KvKind::q4, 0.03},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.recipe.gated ? "gated " : "plain ") + kindName(r.kind));
    Fixture fx(r.recipe);
    const HybridModel& m = *fx.lm.model;
    ASSERT_EQ(m.attn_gated, r.recipe.gated);
    const auto want = fx.ref(r.recipe).run(kIds);
    auto st = m.state(kIds.size(), r.kind);
    ASSERT_TRUE(st.has_value());
    const auto got = runModel(m, *st, kIds);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t t = 0; t < got.size(); ++t) {
      double mx = 0, worst = 0;
      for (std::size_t i = 0; i < m.vocab; ++i) {
        mx = std::max(mx, std::fabs(want[t][i]));
        worst = std::max(worst, std::fabs(static_cast<double>(got[t][i]) - want[t][i]));
      }
      ASSERT_GT(mx, 0.1);
      EXPECT_LE(worst, r.tol * mx) << "position " << t << " worst " << worst << " of " << mx;
      if (std::getenv("ORV_TEST_VERBOSE")) std::printf("%zu %.5f\n", t, worst / mx);
    }
  }
}

// The attention layer of the file written elsewhere (gated queries, rotary
// sections 3, 3, 2, 0 over 16 of 32 dimensions, Q8_0 weights) against the
// reference layer, on fixed normed inputs.
TEST(HybridAttention, ReferenceFileLayerMatches) {
  SKIP_NUMBERS_ONLY();
  const std::string path = testsupport::referenceModel("qwen35-tiny-q8_0.gguf");
  if (path.empty()) GTEST_SKIP() << "reference model not present";
  auto lm = testsupport::openAndLoad(path);
  ASSERT_TRUE(lm.has_value());
  lm->model->native = engine::runner::NativePack{};
  const HybridModel& m = *lm->model;
  ASSERT_TRUE(m.attn_layer[1]);
  Ref ref{*lm->file, m.dim, m.heads, m.kv, m.hd, m.rope_dim, m.layers, m.vocab,
          static_cast<double>(m.eps), static_cast<double>(m.theta), *m.rope_sec, m.attn_gated};
  Ref::Layer ly = ref.layer(1);
  for (KvKind kind : {KvKind::fp16, KvKind::q8}) {
    SCOPED_TRACE(kindName(kind));
    ly.keys.clear();
    ly.vals.clear();
    auto st = m.state(8, kind);
    ASSERT_TRUE(st.has_value());
    std::vector<float> xn(m.dim), y(m.dim);
    for (std::size_t t = 0; t < 8; ++t) {
      for (std::size_t i = 0; i < m.dim; ++i) xn[i] = std::sin(0.37f * static_cast<float>(i + 11 * t)) * 1.5f;
      m.attnHybridMm(1, xn.data(), t, pt(t), ph(t), pw(t), *st, y.data());
      const auto want = ref.attend(ly, std::vector<double>(xn.begin(), xn.end()), t);
      double mx = 0, worst = 0;
      for (std::size_t i = 0; i < m.dim; ++i) {
        mx = std::max(mx, std::fabs(want[i]));
        worst = std::max(worst, std::fabs(y[i] - want[i]));
      }
      EXPECT_LE(worst, (kind == KvKind::fp16 ? 0.003 : 0.02) * mx) << t;
    }
  }
}

// A deliberately wrong rotary position must not pass the same comparison: the
// reference is sharp enough to see a section mix-up.
TEST(HybridAttention, ReferenceSeesWrongPositions) {
  SKIP_NUMBERS_ONLY();
  const ModelRecipe s = gatedRecipe();
  Fixture fx(s);
  const HybridModel& m = *fx.lm.model;
  const auto want = fx.ref(s).run(kIds);
  auto st = m.state(kIds.size(), KvKind::fp16);
  std::vector<float> x(m.dim), logits(m.vocab);
  double worst = 0, mx = 0;
  for (std::size_t t = 0; t < kIds.size(); ++t) {
    m.embedRow(kIds[t], x.data());
    m.forwardHybridMm(x.data(), t, pt(t), pt(t), pt(t), {}, *st, logits.data());
    for (std::size_t i = 0; i < m.vocab; ++i) {
      mx = std::max(mx, std::fabs(want[t][i]));
      worst = std::max(worst, std::fabs(logits[i] - want[t][i]));
    }
  }
  EXPECT_GT(worst, 0.02 * mx);  // twice the tolerance of the same model above
}

// Rotary sections: with rope_sec 11, 11, 10 and rope_dim 64, pairs 0-10 follow
// the first position component, 11-21 the second, 22-31 the third; pairs are
// (j, j + 32); dimensions past rope_dim stay; rope_dim 0 or 1 rotates nothing.
TEST(HybridAttention, RotarySections) {
  HybridModel m;
  m.hd = 80;
  m.theta = 10000.0f;
  auto setDim = [&](std::uint64_t rd) {
    m.rope_dim = rd;
    m.rope_inv_f.assign(rd < 2 ? 1 : rd / 2, 0.0f);
    for (std::size_t i = 0; i < m.rope_inv_f.size(); ++i)
      m.rope_inv_f[i] = rd < 2 ? 1.0f : static_cast<float>(std::pow(10000.0, -2.0 * i / static_cast<double>(rd)));
  };
  std::vector<float> base(m.hd);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = 1.0f + 0.01f * static_cast<float>(i);
  setDim(64);
  m.rope_sec = std::vector<std::int32_t>{11, 11, 10};
  struct Row {
    std::int32_t a, b, c;
    std::size_t lo, hi;  // pairs that turn
  };
  for (Row r : {Row{1, 0, 0, 0, 11}, Row{0, 1, 0, 11, 22}, Row{0, 0, 1, 22, 32}}) {
    std::vector<float> v = base;
    m.ropePartial3d(v.data(), 1, r.a, r.b, r.c);
    for (std::size_t j = 0; j < 32; ++j) {
      const bool turns = j >= r.lo && j < r.hi;
      EXPECT_EQ(v[j] != base[j] || v[j + 32] != base[j + 32], turns) << j;
    }
    for (std::size_t j = 64; j < 80; ++j) EXPECT_EQ(v[j], base[j]);
  }
  // Without sections every pair follows the first component.
  m.rope_sec.reset();
  std::vector<float> v = base;
  m.ropePartial3d(v.data(), 1, 0, 5, 5);
  EXPECT_EQ(v, base);
  for (std::uint64_t rd : {0u, 1u}) {
    setDim(rd);
    std::vector<float> w = base;
    m.ropePartial3d(w.data(), 1, 7, 7, 7);
    EXPECT_EQ(w, base);
  }
}

// At position 0 every head's output is its key/value head's value row as the
// cache holds it; with 16 query heads over 4 key/value heads, heads 4h .. 4h+3
// read head h.
TEST(HybridAttention, FirstPositionAndHeadGroups) {
  HybridModel m;
  m.heads = 16;
  m.kv = 4;
  m.hd = 32;
  for (KvKind kind : {KvKind::fp16, KvKind::q8, KvKind::q4}) {
    SCOPED_TRACE(kindName(kind));
    auto kvc = engine::kv_cache::KvCache::alloc(kind, 1, m.kv * m.hd, 4);
    ASSERT_TRUE(kvc.has_value());
    std::vector<float> k(m.kv * m.hd), v(m.kv * m.hd);
    for (std::size_t i = 0; i < v.size(); ++i) {
      k[i] = 0.1f * static_cast<float>(i % 7);
      v[i] = static_cast<float>(i / m.hd) * 10.0f + 0.37f * static_cast<float>(i % m.hd);
    }
    kvc->write(0, 0, k, v);
    std::vector<float> q(m.heads * m.hd, 0.5f), out(m.heads * m.hd);
    m.attention(q.data(), *kvc, 0, 1, out.data());
    std::vector<float> row(m.hd);
    for (std::size_t h = 0; h < m.heads; ++h) {
      kvc->readV(0, 0, (h / 4) * m.hd, row);
      EXPECT_EQ(std::vector<float>(out.begin() + h * m.hd, out.begin() + (h + 1) * m.hd), row) << h;
    }
  }
}

// On fp16 rows the attention of a row takes the query heads of one key/value head
// through the row kernels together: every head keeps the bits it has on its own, for
// groups of 4, 3 and 6 heads, lengths around the kernels' blocks of 16 and 128
// positions, and heads whose sums sit far apart.
TEST(HybridAttention, GroupedHeadsMatchOneHeadAtATime) {
  struct Case {
    std::size_t heads, kv;
  };
  for (const Case c : {Case{8, 2}, Case{12, 4}, Case{6, 1}}) {
    HybridModel m;
    m.heads = c.heads;
    m.kv = c.kv;
    m.hd = 48;
    for (const std::size_t len : {std::size_t{1}, std::size_t{17}, std::size_t{33}, std::size_t{130}}) {
      SCOPED_TRACE(std::to_string(c.heads) + "/" + std::to_string(c.kv) + " heads, " + std::to_string(len));
      auto kvc = engine::kv_cache::KvCache::alloc(KvKind::fp16, 1, m.kv * m.hd, len);
      ASSERT_TRUE(kvc.has_value());
      std::vector<float> k(m.kv * m.hd), v(m.kv * m.hd);
      for (std::size_t p = 0; p < len; ++p) {
        for (std::size_t i = 0; i < k.size(); ++i) {
          k[i] = std::sin(0.31f * static_cast<float>(p * 7 + i)) * static_cast<float>(1 + i / m.hd);
          v[i] = std::cos(0.23f * static_cast<float>(p * 5 + 3 * i));
        }
        kvc->write(0, p, k, v);
      }
      std::vector<float> q(m.heads * m.hd);
      for (std::size_t i = 0; i < q.size(); ++i) q[i] = 2.0f * std::sin(0.71f * static_cast<float>(i));
      std::vector<float> got(q.size()), want(q.size()), scores(len), krow(m.hd), vrow(m.hd);
      m.attention(q.data(), *kvc, 0, len, got.data());
      for (std::size_t h = 0; h < m.heads; ++h)
        m.attnHeadInto(q.data(), *kvc, 0, h, len, want.data(), scores.data(), krow.data(), vrow.data());
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)));
    }
  }
}

// With native packs and ORV_FAST_ATTN on, fp16 and q8 rows go through the
// native row kernels: the same attention up to rounding; q4 rows never do.
TEST(HybridAttention, FastRowKernels) {
  if (kernels::nativeTier() == 0) GTEST_SKIP() << "no native kernels on this CPU";
  HybridModel m;
  m.heads = 8;
  m.kv = 2;
  m.hd = 64;
  m.native.on = true;
  const std::size_t len = 40;
  for (KvKind kind : {KvKind::fp16, KvKind::q8, KvKind::q4}) {
    SCOPED_TRACE(kindName(kind));
    auto kvc = engine::kv_cache::KvCache::alloc(kind, 1, m.kv * m.hd, len);
    ASSERT_TRUE(kvc.has_value());
    std::vector<float> k(m.kv * m.hd), v(m.kv * m.hd);
    for (std::size_t p = 0; p < len; ++p) {
      for (std::size_t i = 0; i < k.size(); ++i) {
        k[i] = std::sin(0.3f * static_cast<float>(p * 7 + i));
        v[i] = std::cos(0.2f * static_cast<float>(p * 5 + 3 * i));
      }
      kvc->write(0, p, k, v);
    }
    std::vector<float> q(m.heads * m.hd);
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = std::sin(0.7f * static_cast<float>(i));
    std::vector<float> slow(q.size()), fast(q.size());
    setenv("ORV_FAST_ATTN", "0", 1);
    env::resetForTests();
    m.attention(q.data(), *kvc, 0, len, slow.data());
    setenv("ORV_FAST_ATTN", "1", 1);
    env::resetForTests();
    m.attention(q.data(), *kvc, 0, len, fast.data());
    unsetenv("ORV_FAST_ATTN");
    env::resetForTests();
    if (kind == KvKind::q4) {
      EXPECT_EQ(fast, slow);
    } else {
      for (std::size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(fast[i], slow[i], 1e-5f) << i;
    }
  }
}

std::vector<std::uint8_t> bits(const std::vector<std::vector<float>>& v);

// Packs built by hand on a loaded model (the pack builder comes with the
// feed-forward code): int8 packs of the attention projections and the output.
void addInt8Packs(HybridModel& m) {
  auto& np = m.native;
  for (auto* a : {&np.q, &np.k, &np.v, &np.o}) a->assign(m.layers, std::nullopt);
  const std::size_t q_rows = m.heads * m.hd * (m.attn_gated ? 2 : 1), kv_out = m.kv * m.hd;
  for (std::size_t l = 0; l < m.layers; ++l) {
    np.q[l] = *kernels::PackedWeight::pack(m.q_w[l], q_rows, m.dim);
    np.k[l] = *kernels::PackedWeight::pack(m.k_w[l], kv_out, m.dim);
    np.v[l] = *kernels::PackedWeight::pack(m.v_w[l], kv_out, m.dim);
    np.o[l] = *kernels::PackedWeight::pack(m.o_w[l], m.dim, m.heads * m.hd);
  }
  std::vector<float> lm(m.vocab * m.dim);
  const std::size_t rb = engine::quant::rowBytes(m.output_t.ty, m.dim);
  for (std::size_t r = 0; r < m.vocab; ++r)
    engine::quant::dequantRow(m.file->mapping().data(), m.output_t.ty, m.output_t.base + r * rb, m.dim,
                              lm.data() + r * m.dim);
  np.lm = *kernels::PackedWeight::pack(lm, m.vocab, m.dim);
  np.on = true;
}

// Interleaved repacks straight from the file's Q4_K and Q6_K blocks.
void addRepacks(HybridModel& m) {
  auto& np = m.native;
  const std::uint8_t* base = m.file->mapping().data();
  for (auto* a : {&np.q_il, &np.k_il, &np.v_il, &np.o_il}) a->assign(m.layers, std::nullopt);
  const std::size_t q_rows = m.heads * m.hd * (m.attn_gated ? 2 : 1), kv_out = m.kv * m.hd;
  for (std::size_t l = 0; l < m.layers; ++l) {
    np.q_il[l] = *kernels::Q4il::build(base + m.q_t[l].base, q_rows, m.dim);
    np.k_il[l] = *kernels::Q4il::build(base + m.k_t[l].base, kv_out, m.dim);
    np.v_il[l] = *kernels::Q4il::build(base + m.v_t[l].base, kv_out, m.dim);
    np.o_il[l] = *kernels::Q4il::build(base + m.o_t[l].base, m.dim, m.heads * m.hd);
  }
  np.lm_il6 = *kernels::Q6il::build(base + m.output_t.base, m.vocab / 4 * 4, m.dim);
}

struct EnvW4 {
  explicit EnvW4(const char* v) {
    if (v) setenv("ORV_W4", v, 1); else unsetenv("ORV_W4");
    env::resetForTests();
  }
  ~EnvW4() {
    unsetenv("ORV_W4");
    env::resetForTests();
  }
};

double worstRel(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  double worst = 0;
  for (std::size_t t = 0; t < a.size(); ++t) {
    double mx = 0, w = 0;
    for (std::size_t i = 0; i < a[t].size(); ++i) {
      mx = std::max(mx, std::fabs(static_cast<double>(b[t][i])));
      w = std::max(w, std::fabs(static_cast<double>(a[t][i]) - b[t][i]));
    }
    worst = std::max(worst, w / mx);
  }
  return worst;
}

ModelRecipe kQuantRecipe() {
  auto r = gatedRecipe();
  r.wtype = GgmlType::Q4_K;
  r.vocab = 400;  // a multiple of 4: the 6-bit repack covers every output row
  return r;
}

// Every native route computes the same layer as the portable path, up to the
// int8 rounding of activations and weights.
TEST(HybridAttention, NativeRoutesMatchPortable) {
  SKIP_NUMBERS_ONLY();
  if (kernels::nativeTier() == 0) GTEST_SKIP() << "no native kernels on this CPU";
  Fixture fx(kQuantRecipe());
  HybridModel& m = *fx.lm.model;
  auto run = [&] {
    auto st = m.state(kIds.size(), KvKind::fp16);
    return runModel(m, *st, kIds);
  };
  const auto portable = run();
  addInt8Packs(m);
  const auto int8 = run();
  EXPECT_LE(worstRel(int8, portable), 0.03);
  std::vector<std::vector<float>> direct;
  {
    EnvW4 e("attn,LM");
    direct = run();
  }
  EXPECT_LE(worstRel(direct, portable), 0.03);
  // The direct block kernels run on AVX-512 only; below it the int8 packs serve.
  if (engine::runner::rawBlockKernels()) {
    EXPECT_NE(bits(direct), bits(int8));
  } else {
    EXPECT_EQ(bits(direct), bits(int8));
  }
  addRepacks(m);
  const auto il = run();
  EXPECT_LE(worstRel(il, portable), 0.03);
  EXPECT_NE(bits(il), bits(int8));
  // Packs on, yet no pack for a weight (a width the int8 packs cannot hold): the
  // f32 product serves that weight.
  m.native = engine::runner::NativePack{};
  m.native.on = true;
  m.native.lm.reset();
  std::vector<std::vector<float>> no_packs = run();
  EXPECT_LE(worstRel(no_packs, portable), 0.01);
  m.native = engine::runner::NativePack{};
  EXPECT_EQ(bits(run()), bits(portable));
}

// The output matrix: ORV_W4 naming only lm sends a Q6_K output without a 6-bit
// repack through the direct block kernel ahead of its int8 pack; otherwise the
// int8 pack serves; a 6-bit repack comes first of all.
TEST(HybridAttention, OutputDispatchOrder) {
  if (kernels::nativeTier() == 0) GTEST_SKIP() << "no native kernels on this CPU";
  if (!engine::runner::rawBlockKernels()) GTEST_SKIP() << "the direct block kernels run on AVX-512 only";
  Fixture fx(kQuantRecipe());
  HybridModel& m = *fx.lm.model;
  addInt8Packs(m);
  std::vector<float> x(m.dim);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.1f * static_cast<float>(i));
  auto out = [&](auto f) {
    std::vector<float> o(m.vocab);
    f(o.data());
    return o;
  };
  const auto via_pack = out([&](float* o) { HybridModel::nativeProj(*m.native.lm, x.data(), o); });
  const auto via_direct = out([&](float* o) { ASSERT_TRUE(m.directQuantMatvec(m.output_t, m.vocab, m.dim, x.data(), nullptr, o)); });
  ASSERT_NE(via_pack, via_direct);
  {
    EnvW4 e("lm");
    EXPECT_EQ(out([&](float* o) { m.matvecQ8Dispatch(m.output_t, m.vocab, m.dim, x.data(), o); }), via_direct);
  }
  {
    EnvW4 e("attn,ssm,ffn");
    EXPECT_EQ(out([&](float* o) { m.matvecQ8Dispatch(m.output_t, m.vocab, m.dim, x.data(), o); }), via_pack);
  }
  addRepacks(m);
  const auto via_il6 = out([&](float* o) { HybridModel::q6ilMatvec(*m.native.lm_il6, x.data(), o); });
  EnvW4 e("1");
  EXPECT_EQ(out([&](float* o) { m.matvecQ8Dispatch(m.output_t, m.vocab, m.dim, x.data(), o); }), via_il6);
  // The direct product applies only to whole 256-blocks of Q4_K or Q6_K rows.
  std::vector<float> o(m.vocab, -1.0f);
  EXPECT_FALSE(m.directQuantMatvec(m.output_t, m.vocab, 128, x.data(), nullptr, o.data()));
  EXPECT_FALSE(m.directQuantMatvec(engine::runner::T{m.embd.base, GgmlType::Q8_0}, m.vocab, m.dim, x.data(), nullptr,
                                   o.data()));
  EXPECT_EQ(o, std::vector<float>(m.vocab, -1.0f));
}

TEST(HybridAttention, W4Switch) {
  using engine::runner::W4Class;
  using engine::runner::w4Enabled;
  struct Row {
    const char* v;
    bool ffn, lm, ssm, attn;
  };
  for (Row r : {Row{nullptr, 0, 0, 0, 0}, Row{"0", 0, 0, 0, 0}, Row{"FALSE", 0, 0, 0, 0}, Row{"1", 1, 1, 1, 1},
                Row{"TRUE", 1, 1, 1, 1}, Row{"LM,attn", 0, 1, 0, 1}, Row{"all", 0, 0, 0, 0},
                Row{"ffn, ssm", 1, 0, 0, 0}, Row{",ssm,,", 0, 0, 1, 0}}) {
    SCOPED_TRACE(r.v ? r.v : "(unset)");
    EnvW4 e(r.v);
    EXPECT_EQ(w4Enabled(W4Class::ffn), r.ffn);
    EXPECT_EQ(w4Enabled(W4Class::lm), r.lm);
    EXPECT_EQ(w4Enabled(W4Class::ssm), r.ssm);
    EXPECT_EQ(w4Enabled(W4Class::attn), r.attn);
  }
}

std::vector<std::uint8_t> bits(const std::vector<std::vector<float>>& v) {
  std::vector<std::uint8_t> b;
  for (const auto& row : v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(row.data());
    b.insert(b.end(), p, p + row.size() * 4);
  }
  return b;
}

TEST(HybridAttention, BitIdenticalAcrossRunsPoolAndRestore) {
  Fixture fx(gatedRecipe());
  HybridModel& m = *fx.lm.model;
  for (KvKind kind : {KvKind::fp16, KvKind::q8, KvKind::q4}) {
    SCOPED_TRACE(kindName(kind));
    auto st = m.acquireState(kIds.size(), kind);
    ASSERT_TRUE(st.has_value());
    const auto first = bits(runModel(m, *st, kIds));
    m.releaseState(std::move(*st));
    // The pooled state comes back with stale rows; they are never read.
    auto again = m.acquireState(kIds.size(), kind);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(bits(runModel(m, *again, kIds)), first);

    // Capture after 6 positions, restore into a fresh state, continue.
    auto a = m.state(kIds.size(), kind);
    std::vector<std::uint32_t> head(kIds.begin(), kIds.begin() + 6);
    auto part1 = runModel(m, *a, head);
    auto snap = HybridSnapshot::capture(*a, 6);
    ASSERT_TRUE(snap.has_value());
    auto b = m.state(kIds.size(), kind);
    b->restoreFrom(**snap);
    (*snap)->release();
    auto part2 = runModel(m, *b, kIds, 6);
    part1.insert(part1.end(), part2.begin(), part2.end());
    EXPECT_EQ(bits(part1), first);
    m.releaseState(std::move(*again));
  }
  m.state_pool.drain();
}

// Several sequences step through one shared model at once (each on its own
// state, as request threads do) and get the bits of a lone run.
TEST(HybridAttention, ConcurrentSequencesShareTheModel) {
  Fixture fx(gatedRecipe());
  const HybridModel& m = *fx.lm.model;
  auto st = m.state(kIds.size(), KvKind::q8);
  const auto want = bits(runModel(m, *st, kIds));
  std::vector<std::vector<std::uint8_t>> got(3);
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ts.emplace_back([&, i] {
      par::ActiveGuard g = par::ActiveGuard::enter();
      auto mine = m.state(kIds.size(), KvKind::q8);
      got[i] = bits(runModel(m, *mine, kIds));
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// Writes the logits of every kind to the file named by ORV_RUNNER_DUMP (run by
// ThreadCountsGiveSameBits in a child process with a chosen ORV_THREADS).
TEST(HybridAttention, DumpLogits) {
  const char* path = std::getenv("ORV_RUNNER_DUMP");
  if (!path) GTEST_SKIP() << "child-process helper";
  Fixture fx(gatedRecipe());
  const HybridModel& m = *fx.lm.model;
  std::ofstream out(path, std::ios::binary);
  for (KvKind kind : {KvKind::fp16, KvKind::q8, KvKind::q4}) {
    auto st = m.state(kIds.size(), kind);
    auto b = bits(runModel(m, *st, kIds));
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
}

TEST(HybridAttention, FastAttentionSwitch) {
  struct Row {
    const char* value;  // nullptr: unset
    bool on;
  };
  for (Row r : {Row{nullptr, false}, Row{"0", false}, Row{"false", false}, Row{"False", false},
                Row{"FALSE", false}, Row{"no", true}, Row{"", true}, Row{"1", true}, Row{"falsey", true}}) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    if (r.value) setenv("ORV_FAST_ATTN", r.value, 1); else unsetenv("ORV_FAST_ATTN");
    env::resetForTests();
    EXPECT_EQ(engine::runner::fastAttnEnabled(), r.on);
  }
  unsetenv("ORV_FAST_ATTN");
  env::resetForTests();
}

std::vector<char> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The attention middle of a short block of prompt rows (a chunk fed beside decoding
// sequences) cut into an item per thread gives every row the bits it gets uncut: one
// item per KV head reading the key and value rows once for all twelve rows. The gated
// outputs come through the vector exponential, so they must equal the scalar gate of
// the same attention, computed here from the ungated run.
TEST(HybridAttention, ShortBlockCutForThreadsKeepsTheBits) {
  using engine::runner::BlockAttn;
  using engine::runner::RowsOf;
  auto gated = gatedRecipe();
  Fixture fx(gated);
  const HybridModel& m = *fx.lm.model;
  ASSERT_TRUE(m.attn_gated);
  constexpr std::size_t kFrom = 5, kRows = 12;
  auto st = m.state(kFrom + kRows + 1, KvKind::fp16);
  ASSERT_TRUE(st);
  const std::size_t qw = m.qWidth(), kvd = m.kvDim(), q_out = m.heads * m.hd;
  std::vector<float> k(kvd), v(kvd);
  for (std::size_t p = 0; p < kFrom; ++p) {
    for (std::size_t i = 0; i < kvd; ++i) {
      k[i] = std::sin(0.37f * static_cast<float>(p * 11 + i));
      v[i] = std::cos(0.29f * static_cast<float>(p * 3 + 2 * i));
    }
    st->kv.write(0, p, k, v);
  }
  std::vector<float> qg(kRows * qw), kr(kRows * kvd), vr(kRows * kvd);
  for (std::size_t i = 0; i < qg.size(); ++i) qg[i] = 1.5f * std::sin(0.53f * static_cast<float>(i));
  for (std::size_t i = 0; i < kr.size(); ++i) {
    kr[i] = std::cos(0.41f * static_cast<float>(i));
    vr[i] = std::sin(0.19f * static_cast<float>(3 * i + 1));
  }
  // The same queries without their gate halves.
  std::vector<float> qp(kRows * q_out);
  for (std::size_t t = 0; t < kRows; ++t)
    for (std::size_t h = 0; h < m.heads; ++h)
      std::copy_n(qg.data() + t * qw + 2 * h * m.hd, m.hd, qp.data() + t * q_out + h * m.hd);
  // Every row's output with the items cut for `threads`; the item count through `items`.
  auto run = [&](bool gate, std::size_t threads, std::size_t& items) {
    HybridModel& mg = *fx.lm.model;
    mg.attn_gated = gate;
    std::vector<float> keys = kr, query(kRows * q_out), out(kRows * q_out);
    const RowsOf q = gate ? RowsOf{qg.data(), qw} : RowsOf{qp.data(), q_out};
    const BlockAttn ba(mg, *st, 0, kFrom, kRows, q, RowsOf{keys.data(), kvd}, RowsOf{vr.data(), kvd},
                       RowsOf{query.data(), q_out}, RowsOf{out.data(), q_out}, threads);
    ba.prep(0, kRows);
    items = ba.items();
    ba.attend(0, items);
    mg.attn_gated = true;
    return out;
  };
  std::size_t uncut = 0, cut = 0;
  const auto want = run(true, 1, uncut);
  const auto got = run(true, 8, cut);
  EXPECT_EQ(uncut, m.kv);
  EXPECT_GE(cut, 8u);
  EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(float)));
  // Gated and plain heads differ by the scalar gate of the query row's gate half.
  std::size_t unused = 0;
  auto plain = run(false, 8, unused);
  for (std::size_t t = 0; t < kRows; ++t)
    for (std::size_t h = 0; h < m.heads; ++h)
      for (std::size_t j = 0; j < m.hd; ++j) {
        const float g = qg[t * qw + (2 * h + 1) * m.hd + j];
        const float w = static_cast<float>(1.0 / (1.0 + engine::javamath::exp(-static_cast<double>(g))));
        const std::size_t i = t * q_out + h * m.hd + j;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(w * plain[i]))
            << "row " << t << " head " << h << " value " << j;
      }
}

TEST(HybridAttention, ThreadCountsGiveSameBits) {
  TmpDir dir;
  std::vector<std::vector<char>> dumps;
  for (const char* n : {"1", "8"}) {
    const std::string file = dir.file(std::string("t") + n);
    const std::string cmd = std::string("ORV_THREADS=") + n + " ORV_RUNNER_DUMP=" + file +
                            " /proc/" + std::to_string(getpid()) +
                            "/exe --gtest_filter=HybridAttention.DumpLogits > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    dumps.push_back(slurp(file));
  }
  ASSERT_FALSE(dumps[0].empty());
  EXPECT_EQ(dumps[0].size(), dumps[1].size());
  EXPECT_TRUE(dumps[0] == dumps[1]);
}

}  // namespace
