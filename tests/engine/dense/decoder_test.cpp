// ctest-labels: asan
// The dense decoder on generated two-layer files: loading under both metadata layouts,
// the forward pass against the f64 reference (with and without int8 packs, every cache
// kind), the rotary embedding, and the decoding loop's limits, splices and stops.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/dense.h"
#include "engine/quant.h"
#include "kernels.h"
#include "support/child_dump.h"
#include "support/dense_gen.h"
#include "support/dense_ref.h"
#include "support/env_set.h"
#include "support/hybrid_ref.h"
#include "support/model_gen_parts.h"
#include "support/tmpdir.h"

namespace {

using engine::dense::DenseModel;
using engine::dense::DenseScratch;
using engine::kv_cache::KvCache;
using engine::kv_cache::Kind;
using gguf::GgmlType;
using testsupport::DenseLoaded;
using testsupport::DenseRecipe;
using testsupport::EnvSet;
using testsupport::GenModel;
using testsupport::GgufValue;
using testsupport::TmpDir;

// The int8 packs are expected only where this holds: the pack test skips without it, and the
// forward test insists on packs only with it.
bool tier2() { return kernels::nativeTier() == 2; }

// Writes m and loads it with ORV_NATIVE set to native (nullptr: unset).
Result<DenseLoaded> load(const TmpDir& dir, const GenModel& m, const std::string& name, const char* native = nullptr) {
  // A named local lives until the return value has been built, so the setting covers the whole
  // load, including the choice between packs and no packs.
  EnvSet e("ORV_NATIVE", native);
  return testsupport::writeAndLoadDense(m, dir.file(name + ".gguf"));
}

// Scans the vocabulary for the first exact match and returns its index. An absent text gives
// UINT32_MAX, so an expectation built on a missing marker fails against a real id. The token list
// itself must exist, as both lookups are dereferenced unchecked.
std::uint32_t tokenId(const DenseModel& m, std::string_view text) {
  auto toks = m.file->gguf().metadata("tokenizer.ggml.tokens")->as_str_array();
  for (std::size_t i = 0; i < toks->size(); ++i)
    if ((*toks)[i] == text) return static_cast<std::uint32_t>(i);
  return UINT32_MAX;
}

// ---- loading -------------------------------------------------------------------------

struct LoadCase {
  std::string name;
  DenseRecipe recipe;
  // Applied to the generated model in memory, before it is written, so the loader sees the edit as
  // part of the file.
  std::function<void(GenModel&)> edit;
  std::optional<Err> err;                              // expected failure
  // May stay empty: a successful case then only has to load and pass the vocabulary check that the
  // loop makes for all of them.
  std::function<void(const DenseModel&)> check = {};  // on success
};

TEST(DenseLoad, LayoutsDefaultsAndRefusals) {
  const DenseRecipe asr = DenseRecipe::narrow("qwen3asr"), q3 = DenseRecipe::narrow("qwen3");
  // The changed recipes carry a head width or theta that differs from the default the cases
  // expect. A value read from the file and one filled in by the loader can then be told apart: 1e4
  // against 5e6 for qwen3, for example.
  DenseRecipe asr_hd8 = asr, asr_theta = asr, q3_theta = q3;
  asr_hd8.hd = 8;
  asr_theta.theta = 3e5f;
  q3_theta.theta = 1e4f;
  const auto none = [](GenModel&) {};
  // Returns an edit that owns its keys as strings. The initializer list's own array no longer
  // exists when the edit runs, so capturing the list itself would leave it dangling.
  const auto erase = [](std::initializer_list<const char*> keys) {
    return [keys = std::vector<std::string>(keys.begin(), keys.end())](GenModel& g) {
      for (const auto& k : keys) g.erase(k);
    };
  };
  const auto setU32 = [](std::vector<std::pair<std::string, std::uint32_t>> kv) {
    return [kv](GenModel& g) {
      for (const auto& [k, v] : kv) g.set(k, GgufValue::u32(v));
    };
  };
  // A vocabulary without either end marker.
  const auto noMarkers = [](GenModel& g) {
    // One made-up text per embedding row, t0, t1 and so on, keeps the list as long as the
    // vocabulary. What the case changes is the marker texts and not the token count.
    std::vector<std::string> toks;
    for (std::size_t i = 0; i < g.tensor("token_embd.weight")->dims[1]; ++i) toks.push_back("t" + std::to_string(i));
    g.set("tokenizer.ggml.tokens", testsupport::gen::strArray(toks));
  };
  const std::vector<LoadCase> cases = {
      {"asr defaults", asr_theta, erase({"qwen3asr.llm.head_dim", "qwen3asr.llm.rope_theta", "qwen3asr.llm.rms_norm_eps"}),
       std::nullopt,
       [](const DenseModel& m) {
         // With the three keys erased, the recipe's theta of 3e5 must not show through. inv_f
         // holds one entry per rotated pair, so a head width of 16 gives 8.
         EXPECT_EQ(m.hd, 16u);
         EXPECT_EQ(m.theta, 1e6f);
         EXPECT_EQ(m.eps, 1e-6f);
         EXPECT_EQ(m.layers, 2u);
         EXPECT_EQ(m.inv_f.size(), 8u);
       }},
      {"asr head_dim read", asr_hd8, none, std::nullopt,
       [](const DenseModel& m) {
         EXPECT_EQ(m.hd, 8u);
         EXPECT_EQ(m.theta, 1e6f);
       }},
      {"arch default theta", q3_theta, erase({"qwen3.rope.freq_base"}), std::nullopt,
       [](const DenseModel& m) { EXPECT_EQ(m.theta, 5e6f); }},
      {"arch theta read", q3_theta, none, std::nullopt, [](const DenseModel& m) { EXPECT_EQ(m.theta, 1e4f); }},
      {"arch expert_count 0", q3, setU32({{"qwen3.expert_count", 0}}), Err::UnsupportedArch},
      {"arch ssm.conv_kernel", q3, setU32({{"qwen3.ssm.conv_kernel", 4}}), Err::UnsupportedArch},
      {"arch ssm tensor", q3,
       [](GenModel& g) { g.tensors.push_back({"blk.0.ssm_conv1d.weight", GgmlType::F32, {4}, std::vector<std::uint8_t>(16)}); },
       Err::UnsupportedArch},
      {"experts refused before sizes", q3,
       [](GenModel& g) {
         // Both faults are present at once. Expecting UnsupportedArch and not MissingMetadata pins
         // the order: the expert count is looked at before the missing block count is reported.
         g.set("qwen3.expert_count", GgufValue::u32(8));
         g.erase("qwen3.block_count");
       },
       Err::UnsupportedArch},
      {"asr with expert_count", asr, setU32({{"qwen3asr.expert_count", 8}, {"qwen3asr.llm.expert_count", 8}}),
       std::nullopt},
      {"no architecture", asr, erase({"general.architecture"}), Err::MissingMetadata},
      {"no layer count", asr, erase({"qwen3asr.llm.n_layers"}), Err::MissingMetadata},
      {"arch no ffn", q3, erase({"qwen3.feed_forward_length"}), Err::MissingMetadata},
      {"heads 6 kv 4", asr, setU32({{"qwen3asr.llm.n_heads", 6}, {"qwen3asr.llm.n_kv_heads", 4}}), Err::BadDimensions},
      {"zero heads", asr, setU32({{"qwen3asr.llm.n_heads", 0}}), Err::BadDimensions},
      {"zero kv", q3, setU32({{"qwen3.attention.head_count_kv", 0}}), Err::BadDimensions},
      {"zero dim", asr, setU32({{"qwen3asr.llm.d_model", 0}}), Err::BadDimensions},
      {"zero head width", asr, setU32({{"qwen3asr.llm.head_dim", 0}}), Err::BadDimensions},
      // A decoder without layers has no tensor to hold its head width to.
      {"no layers", asr, setU32({{"qwen3asr.llm.n_layers", 0}, {"qwen3asr.llm.head_dim", 0xFFFFFFFF}}),
       Err::BadDimensions},
      {"no embedding", asr, [](GenModel& g) { g.eraseTensor("token_embd.weight"); }, Err::MissingTensor},
      {"no final norm", asr, [](GenModel& g) { g.eraseTensor("output_norm.weight"); }, Err::MissingTensor},
      {"layer 1 without down", asr, [](GenModel& g) { g.eraseTensor("blk.1.ffn_down.weight"); }, Err::MissingTensor},
      {"layer 1 without k norm", asr, [](GenModel& g) { g.eraseTensor("blk.1.attn_k_norm.weight"); },
       Err::MissingTensor},
      // Wider heads than the file's matrices hold: no row read may leave them.
      {"q matrix short", asr, setU32({{"qwen3asr.llm.head_dim", 256}}), Err::MissingTensor},
      // Refused by the matrices before the rotary table of that width is made.
      {"head width beyond the file", asr, setU32({{"qwen3asr.llm.head_dim", 0xFFFFFFFF}}), Err::MissingTensor},
      {"ffn wider than the file", asr, setU32({{"qwen3asr.llm.ff_dim", 512}}), Err::MissingTensor},
      {"output shorter than vocab", asr,
       [](GenModel& g) {
         // Cuts exactly one row off the end. The row's byte count is the total divided by dims[1],
         // so the bytes must go before dims[1] is lowered; afterwards data and dims agree again
         // and only the vocabulary is one row longer.
         auto* t = g.tensor("output.weight");
         t->bytes.erase(t->bytes.end() - std::ptrdiff_t(t->bytes.size() / t->dims[1]), t->bytes.end());
         t->dims[1] -= 1;
       },
       Err::MissingTensor},
      // Rows the block type cannot hold whole: the row products would misread them.
      {"ffn width off the blocks", asr,
       [](GenModel& g) {
         // 80 is a multiple of neither 32 nor 256, the usual block lengths. All three tensors of
         // layer 0 get dims of 64 by 80, which is 5120 elements, the number a width of 80 needs
         // beside a model width of 64.
         g.set("qwen3asr.llm.ff_dim", GgufValue::u32(80));
         for (const char* t : {"blk.0.ffn_gate.weight", "blk.0.ffn_up.weight", "blk.0.ffn_down.weight"})
           g.tensor(t)->dims = {64, 80};
       },
       Err::BadDimensions},
      {"tied output", asr, [](GenModel& g) { g.eraseTensor("output.weight"); }, std::nullopt,
       [](const DenseModel& m) {
         auto e = DenseModel::dequantTensor(*m.file, "token_embd.weight");
         ASSERT_TRUE(e.has_value());
         // The logits matrix holds the embedding's values, as a copy or read in place.
         const engine::dense::DenseMatrix& w = m.output_w;
         std::vector<float> held = w.f32;
         if (w.stored) {
           // When the matrix is read in place, its pointer must be the embedding's own first byte
           // in the mapping, not merely a place with equal values.
           EXPECT_EQ(w.stored, m.file->mapping().data() + m.embd.base);
           held.resize(e->size());
           // stored already points at the tensor, so the base offset is 0. held starts empty in
           // this branch and needs its full length before the decoder writes to it.
           engine::quant::dequantRow(w.stored, w.ty, 0, held.size(), held.data());
         }
         EXPECT_EQ(held, *e);
       }},
      {"eos is im_end, listed once", asr, none, std::nullopt,
       [](const DenseModel& m) {
         const std::uint32_t im_end = tokenId(m, "<|im_end|>"), eot = tokenId(m, "<|endoftext|>");
         EXPECT_EQ(m.eos, im_end);
         // The eos key and the first marker name the same id here, so a list built from both
         // sources must drop the repeat: two entries, not three.
         EXPECT_EQ(m.end_of_turn, (std::vector<std::uint32_t>{im_end, eot}));
         EXPECT_EQ(m.bos, std::optional<std::uint32_t>(eot));
       }},
      {"no eos", asr, erase({"tokenizer.ggml.eos_token_id"}), std::nullopt,
       [](const DenseModel& m) {
         // eos is signed so that -1 can mean absent. The end list does not depend on the key: both
         // markers are still found by their text.
         EXPECT_EQ(m.eos, -1);
         EXPECT_EQ(m.end_of_turn, (std::vector<std::uint32_t>{tokenId(m, "<|im_end|>"), tokenId(m, "<|endoftext|>")}));
       }},
      {"no end markers", asr, noMarkers, std::nullopt,
       [](const DenseModel& m) {
         // The key still names an eos although no marker text is left, and the list falls back to
         // that single id. Asserting it is not negative first keeps the cast below from turning -1
         // into a huge id.
         ASSERT_GE(m.eos, 0);
         EXPECT_EQ(m.end_of_turn, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(m.eos)}));
       }},
      {"neither marker nor eos", asr,
       [&](GenModel& g) {
         // noMarkers is captured by reference. It is declared before the table in the same test,
         // so it outlives the table and is still there when the loop runs this edit.
         noMarkers(g);
         g.erase("tokenizer.ggml.eos_token_id");
       },
       std::nullopt, [](const DenseModel& m) { EXPECT_TRUE(m.end_of_turn.empty()); }},
      {"add_bos_token false", asr, [](GenModel& g) { g.set("tokenizer.ggml.add_bos_token", GgufValue::boolean(false)); },
       std::nullopt, [](const DenseModel& m) { EXPECT_FALSE(m.bos.has_value()); }},
      {"add_bos_token true", asr, [](GenModel& g) { g.set("tokenizer.ggml.add_bos_token", GgufValue::boolean(true)); },
       std::nullopt, [](const DenseModel& m) { EXPECT_TRUE(m.bos.has_value()); }},
      {"add_bos_token not a boolean", asr, setU32({{"tokenizer.ggml.add_bos_token", 0}}), std::nullopt,
       [](const DenseModel& m) { EXPECT_TRUE(m.bos.has_value()); }},
  };
  TmpDir dir;
  std::size_t i = 0;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Generated anew for each case, so one case's edit cannot reach the next.
    GenModel g = testsupport::generateDense(c.recipe);
    c.edit(g);
    // Each case gets its own file name, m0, m1 and so on. ORV_NATIVE is 0 throughout, which keeps
    // the results the same on machines with and without tier 2.
    auto r = load(dir, g, "m" + std::to_string(i++), "0");
    if (c.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.err) << errName(r.error());
      // A failed load holds no model, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << errName(r.error());
    // The vocabulary size comes from the embedding's shape: 64000 elements at a width of 64, for
    // example, would mean 1000 tokens. This holds for every case that loads, edited token list or
    // not.
    EXPECT_EQ(r->model->vocab, r->file->gguf().tensor("token_embd.weight")->element_count() / r->model->dim);
    if (c.check) c.check(*r->model);
  }
}

TEST(DenseLoad, NativeSwitchAndWidths) {
  if (!tier2()) GTEST_SKIP() << "int8 packs need tier 2";
  TmpDir dir;
  const GenModel g = testsupport::generateDense(DenseRecipe::tiny("qwen3asr"));
  const struct {
    const char* value;
    // In this table 0, false and FALSE turn the packs off, and the other values leave them on. The
    // entries 00 and the empty string rule out a test on the first character or on mere emptiness.
    bool packs;
  } cases[] = {{nullptr, true}, {"FALSE", false}, {"0", false}, {"false", false},
               {"no", true},    {"00", true},     {"", true},   {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The same file is written again in each pass. r is local to the loop body, so the previous
    // load is destroyed before that happens.
    auto r = load(dir, g, "sw", c.value);
    ASSERT_TRUE(r.has_value()) << errName(r.error());
    const DenseModel& m = *r->model;
    ASSERT_EQ(m.native.has_value(), c.packs);
    if (c.packs) {
      // One entry per layer, two in all. For the down projection n is the output width and k the
      // input width, ffn values in and dim values out; index 1 is the last layer, so the packs
      // reach the end of the model.
      EXPECT_EQ(m.native->q.size(), 2u);
      EXPECT_EQ(m.native->down[1].n, m.dim);
      EXPECT_EQ(m.native->down[1].k, m.ffn);
      EXPECT_EQ(m.native->lm.n, m.vocab);
    }
  }
  // A width the packs cannot hold: no packs, the model still loads.
  auto r = load(dir, testsupport::generateDense(DenseRecipe::narrow("qwen3asr")), "narrow");
  ASSERT_TRUE(r.has_value()) << errName(r.error());
  EXPECT_FALSE(r->model->native.has_value());
}

// ---- forward pass --------------------------------------------------------------------

struct Pos3 {
  std::int32_t t, h, w;
};
// Both runs reduce these ids modulo the vocabulary size, so 300 stays valid with a smaller
// vocabulary and both embed the same token.
const std::vector<std::uint32_t> kIds = {72, 101, 300, 108, 33};
// One entry per id. Steps 0, 1 and 3 have three equal coordinates, as plain text would; steps 2
// and 4 have three different ones, so exchanging two axes changes the angles.
const std::vector<Pos3> kPos = {{0, 0, 0}, {1, 1, 1}, {2, 5, 7}, {3, 3, 3}, {4, 9, 2}};

// Feeds the ids one position at a time through a single scratch and cache, and returns one row of
// logits per position. Scratch and cache are made for exactly kIds.size() positions, so the last
// step uses the last row.
std::vector<std::vector<float>> runEngine(const DenseModel& m, Kind kind) {
  auto s = DenseScratch::make(m, kIds.size());
  auto kv = KvCache::alloc(kind, m.layers, m.kvDim(), kIds.size());
  // Google Test's ASSERT macros need a function returning void, so a failed setup in this helper
  // ends the process instead.
  if (!s || !kv) std::abort();
  std::vector<std::vector<float>> out;
  std::vector<float> x(m.dim);
  for (std::size_t i = 0; i < kIds.size(); ++i) {
    const std::uint32_t id = kIds[i] % static_cast<std::uint32_t>(m.vocab);
    // The forward pass works on x in place and leaves the residual there, so each step has to
    // embed its token afresh.
    if (!m.embed(id, x.data())) std::abort();
    out.emplace_back(m.vocab);
    m.forwardMm(*s, x.data(), i, kPos[i].t, kPos[i].h, kPos[i].w, *kv, out.back().data());
  }
  return out;
}

// Builds the reference from the same file and from the sizes the loader arrived at. A comparison
// with runEngine therefore tests the arithmetic; whether the metadata was read correctly is for
// the loading tests. kv_f16 selects whether keys and values are rounded as the fp16 cache rounds
// them.
std::vector<std::vector<double>> runRef(const DenseModel& m, bool kv_f16) {
  testsupport::DenseRef ref(*m.file, {m.dim, m.layers, m.heads, m.kv, m.hd, m.ffn, m.vocab, m.theta, m.eps}, kv_f16);
  std::vector<std::vector<double>> out;
  for (std::size_t i = 0; i < kIds.size(); ++i)
    out.push_back(ref.step(ref.embed(kIds[i] % static_cast<std::uint32_t>(m.vocab)), kPos[i].t, kPos[i].h, kPos[i].w));
  return out;
}

struct FwdVariant {
  std::string name;
  DenseRecipe recipe;
};

// Each variant is chosen for the path it takes through the projections, and the forward test
// derives its tolerance from the tensor types set here. A new variant must fit those conditions or
// extend them.
std::vector<FwdVariant> fwdVariants() {
  std::vector<FwdVariant> v;
  v.push_back({"asr f32 attention, q8_0 ffn", DenseRecipe::tiny("qwen3asr")});
  DenseRecipe k = DenseRecipe::tiny("qwen3");
  k.heads = 4;
  k.kv = 2;
  k.hd = 64;
  k.attn_type = GgmlType::F16;
  // Gate and up are Q4_K together, which is what brings in the integer dots for that pair; the
  // Q6_K down projection does so by itself.
  k.gate_type = k.up_type = GgmlType::Q4_K;
  k.down_type = GgmlType::Q6_K;
  k.tied = true;
  v.push_back({"qwen3 kquant ffn, tied, two kv heads", k});
  DenseRecipe mix = DenseRecipe::tiny("qwen3asr");
  // Q4_K on the gate alone does not meet the pair condition, and F16 down does not either, so
  // without packs this variant is held to the tight bound of 1e-4.
  mix.gate_type = GgmlType::Q4_K;
  mix.up_type = GgmlType::Q8_0;
  mix.down_type = GgmlType::F16;
  v.push_back({"gate q4_k with up q8_0", mix});
  v.push_back({"narrow, no packs", DenseRecipe::narrow("qwen3asr")});
  return v;
}

// Without packs the pass is the reference to f32 rounding, except where the integer
// dots of the q8 activation run (both gate and up Q4_K, or down Q6_K); with packs every
// projection runs on int8 codes.
TEST(DenseForward, MatchesTheReference) {
  TmpDir dir;
  int idx = 0;
  for (const FwdVariant& v : fwdVariants()) {
    const GenModel g = testsupport::generateDense(v.recipe);
    // The cast gives both elements the type const char*. With a bare nullptr beside a string
    // literal the list's element type could not be deduced.
    for (const char* native : {static_cast<const char*>(nullptr), "0"}) {
      SCOPED_TRACE(v.name + (native ? " ORV_NATIVE=0" : ""));
      auto r = load(dir, g, "f" + std::to_string(idx++), native);
      ASSERT_TRUE(r.has_value()) << errName(r.error());
      const DenseModel& m = *r->model;
      // Where the machine and the width allow packs, they must be there. Otherwise the run would
      // quietly measure the plain path a second time.
      if (!native && tier2() && v.recipe.dim % 256 == 0) {
        ASSERT_TRUE(m.native.has_value());
      }
      const bool q8_dots = (v.recipe.gate_type == GgmlType::Q4_K && v.recipe.up_type == GgmlType::Q4_K) ||
                           v.recipe.down_type == GgmlType::Q6_K;
      // The bound follows what was actually loaded, not the variable asked for: without tier 2
      // both passes use the tighter bounds. Without packs the kquant variant gets 5e-3 and the
      // mixed one 1e-4.
      const double tol = m.native ? 3e-2 : (q8_dots ? 5e-3 : 1e-4);
      const double err = testsupport::worstRelative(runEngine(m, Kind::fp16), runRef(m, true));
      EXPECT_LT(err, tol);
      std::printf("%s%s: %.3g\n", v.name.c_str(), native ? " (no packs)" : "", err);
    }
  }
}

// The q8 and q4 caches store keys and values in 8 and 4 bits per value with a scale and
// minimum per 32: the logits stay near the unrounded reference.
TEST(DenseForward, QuantisedCaches) {
  TmpDir dir;
  auto r = load(dir, testsupport::generateDense(DenseRecipe::tiny("qwen3asr")), "c", "0");
  ASSERT_TRUE(r.has_value());
  const auto want = runRef(*r->model, false);
  // One unrounded reference serves all three caches. That is why fp16 has 1e-3 here and not the
  // 1e-4 of the test above, whose reference rounds its keys and values too.
  for (const auto& [kind, tol] : {std::pair{Kind::fp16, 1e-3}, std::pair{Kind::q8, 1.5e-2}, std::pair{Kind::q4, 1.5e-1}}) {
    const double err = testsupport::worstRelative(runEngine(*r->model, kind), want);
    EXPECT_LT(err, tol) << static_cast<int>(kind);
    std::printf("cache %d: %.3g\n", static_cast<int>(kind), err);
  }
}

// A bare model of the given head width for the rotary steps (theta 1e6).
void ropeModel(DenseModel& m, std::size_t hd) {
  m.hd = hd;
  m.theta = 1e6f;
  // Entry j is 1e6 to the power -2j / hd: for a width of 128, j = 32 gives 1e6^-0.5 = 0.001.
  // Entries are appended, so the model must come in with an empty table. A width of 1 adds none.
  for (std::size_t j = 0; j < hd / 2; ++j)
    m.inv_f.push_back(static_cast<float>(1.0 / std::pow(1e6, static_cast<double>(2 * j) / static_cast<double>(hd))));
}

// Takes v by value, so the caller's vector stays unrotated and can be turned again from the same
// start with another position. The two tables hold one cosine and one sine per pair.
std::vector<float> rotated(const DenseModel& m, std::vector<float> v, std::size_t heads, Pos3 p) {
  std::vector<float> c(m.hd / 2), s(m.hd / 2);
  m.ropeTables(p.t, p.h, p.w, c.data(), s.data());
  m.mrope(v.data(), heads, c.data(), s.data());
  return v;
}

TEST(DenseRope, OneAxisIsPlainRotateHalfAndTheAxesInterleave) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  DenseModel m;
  ropeModel(m, 128);
  std::vector<float> v(3 * 128);
  for (float& x : v) x = u(rng);
  // One position for all three axes: every pair (i, i + 64) turned by angle p * inv_f[i].
  const std::vector<float> r = rotated(m, v, 3, {37, 37, 37});
  for (std::size_t h = 0; h < 3; ++h)
    for (std::size_t i = 0; i < 64; ++i) {
      // The expected angle is worked out in double: pair 0 has frequency 1 and turns by 37
      // radians, pair 32 by 37 * 0.001 = 0.037. Each head uses the same angles, so only the offset
      // h * 128 changes.
      const double ang = 37.0 * m.inv_f[i], a = v[h * 128 + i], b = v[h * 128 + i + 64];
      EXPECT_NEAR(r[h * 128 + i], a * std::cos(ang) - b * std::sin(ang), 2e-6) << i;
      EXPECT_NEAR(r[h * 128 + i + 64], a * std::sin(ang) + b * std::cos(ang), 2e-6) << i;
    }
  // Another height moves exactly the pairs i < 60 with i mod 3 = 1; another width those
  // with i mod 3 = 2; the temporal axis the rest, 60 .. 63 included.
  const struct {
    Pos3 p;
    // True for the pairs that belong to the changed axis. Of the 64 pairs, height and width own 20
    // each and the temporal axis 20 plus the last 4, so the three predicates cover each pair
    // exactly once.
    std::function<bool(std::size_t)> moves;
  } axes[] = {{{37, 11, 37}, [](std::size_t i) { return i < 60 && i % 3 == 1; }},
              {{37, 37, 11}, [](std::size_t i) { return i < 60 && i % 3 == 2; }},
              {{11, 37, 37}, [](std::size_t i) { return i >= 60 || i % 3 == 0; }}};
  for (const auto& a : axes) {
    const std::vector<float> o = rotated(m, v, 3, a.p);
    for (std::size_t h = 0; h < 3; ++h)
      for (std::size_t i = 0; i < 64; ++i) {
        // Exact equality works because an unmoved pair sees the same angle and the same input as
        // in r. The check runs both ways: owned pairs must change, and the others must not change
        // at all.
        const bool same = o[h * 128 + i] == r[h * 128 + i] && o[h * 128 + i + 64] == r[h * 128 + i + 64];
        EXPECT_EQ(same, !a.moves(i)) << a.p.t << a.p.h << a.p.w << " index " << i;
      }
  }
  // A head width of 1 is not rotated.
  DenseModel one;
  // A width of 1 gives 1 / 2 = 0 pairs, so the frequency and angle tables are empty. The two heads
  // hold one value each, and both must come back exactly.
  ropeModel(one, 1);
  EXPECT_EQ(rotated(one, {0.25f, -2.0f}, 2, {5, 6, 7}), (std::vector<float>{0.25f, -2.0f}));
}

// At position 0 the softmax has one weight of 1: each head's output is its kv head's
// value row (as the cache stores it), consecutive query heads sharing one.
TEST(DenseAttention, PositionZeroGivesTheValueRow) {
  TmpDir dir;
  DenseRecipe r = DenseRecipe::tiny("qwen3");
  r.heads = 4;
  r.kv = 2;
  r.hd = 64;
  auto d = load(dir, testsupport::generateDense(r), "a", "0");
  ASSERT_TRUE(d.has_value());
  const DenseModel& m = *d->model;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-2, 2);
  for (Kind kind : {Kind::fp16, Kind::q8, Kind::q4}) {
    auto s = DenseScratch::make(m, 4);
    auto kv = KvCache::alloc(kind, m.layers, m.kvDim(), 4);
    ASSERT_TRUE(s && kv);
    std::vector<float> k(m.kvDim()), v(m.kvDim());
    for (float& x : k) x = u(rng);
    for (float& x : v) x = u(rng);
    // The queries are arbitrary on purpose: with a single position to attend to, the softmax
    // weight is 1 whatever the score.
    for (float& x : s->q) x = u(rng);
    // Fills layer 1, row 0 directly, without a forward pass. It must come before the attention
    // call, which reads its key and value from there.
    kv->write(1, 0, k, v);
    m.attention(*s, 1, 0, *kv);
    std::vector<float> row(m.hd);
    for (std::size_t h = 0; h < m.heads; ++h) {
      // Four query heads over two kv heads: h / 2 sends heads 0 and 1 to offset 0 and heads 2 and
      // 3 to offset 64. Reading the row back through the cache puts its rounding into the
      // expectation too, so exact equality holds even for q4.
      kv->readV(1, 0, (h / 2) * m.hd, row);
      for (std::size_t i = 0; i < m.hd; ++i) ASSERT_EQ(s->att[h * m.hd + i], row[i]) << h << " " << i;
    }
  }
}

// Writes the logits of every variant, with and without packs, to the file named by
// ORV_DENSE_DUMP (run by ThreadCountsGiveSameBits with a chosen ORV_THREADS).
TEST(DenseForward, DumpLogits) {
  // Without the variable this is an ordinary test run with nowhere to write, so it skips and does
  // not fail.
  const char* path = std::getenv("ORV_DENSE_DUMP");
  if (!path) GTEST_SKIP() << "child-process helper";
  TmpDir dir;
  std::ofstream out(path, std::ios::binary);
  int idx = 0;
  // Variants, pack settings and positions go out in a fixed order as raw four-byte floats with no
  // header, so two dumps can be compared byte for byte.
  for (const FwdVariant& v : fwdVariants()) {
    const GenModel g = testsupport::generateDense(v.recipe);
    for (const char* native : {static_cast<const char*>(nullptr), "0"}) {
      auto r = load(dir, g, "d" + std::to_string(idx++), native);
      ASSERT_TRUE(r.has_value());
      for (const auto& row : runEngine(*r->model, Kind::fp16))
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * 4));
    }
  }
}

TEST(DenseForward, ThreadCountsGiveSameBits) {
  // The first argument must match the full name of the dumping test. The results arrive in the
  // order of the thread counts, 1 and then 8.
  const auto dumps = testsupport::childDumps("DenseForward.DumpLogits", "ORV_DENSE_DUMP", {"1", "8"});
  // Two empty dumps would compare equal, so the first has to hold real output before the
  // comparison means anything.
  ASSERT_GT(dumps[0].size(), 1000u);
  EXPECT_TRUE(dumps[0] == dumps[1]);
}

// A prompt in blocks of rows against the same prompt one position at a time: every
// row's residual, every cache row and the last position's logits are the same bits,
// with and without packs, over two cache kinds, with the fp16 cache read in place or
// widened for each block; blocks of one row, of several, and a last block shorter than
// the scratch holds.
TEST(DenseForward, PromptBlocksGiveTheStepBits) {
  TmpDir dir;
  int idx = 0;
  constexpr std::size_t kRows = 40;
  // 1 + 7 + 24 + 8 = 40. The third block fills the scratch exactly, and the last uses only a third
  // of it.
  const std::vector<std::size_t> blocks = {1, 7, 24, 8};  // 40 rows; the scratch holds 24
  for (const FwdVariant& v : fwdVariants()) {
    const GenModel g = testsupport::generateDense(v.recipe);
    for (const char* native : {static_cast<const char*>(nullptr), "0"}) {
      auto r = load(dir, g, "b" + std::to_string(idx++), native);
      ASSERT_TRUE(r.has_value()) << errName(r.error());
      const DenseModel& m = *r->model;
      std::vector<float> xs(kRows * m.dim);
      std::vector<std::int32_t> pos(kRows);
      for (std::size_t i = 0; i < kRows; ++i) {
        ASSERT_TRUE(m.embed((37 * i + 11) % m.vocab, xs.data() + i * m.dim));
        // Row 9 has position 9 and row 10 position 30, while the cache rows stay consecutive.
        // Using the row index as the rotary position would show from row 10 on.
        pos[i] = static_cast<std::int32_t>(i < 10 ? i : 3 * i);  // a jump, as after a picture
      }
      for (auto [kind, positions] : {std::pair{Kind::fp16, kRows}, {Kind::fp16, std::size_t{0}}, {Kind::q8, kRows}}) {
        SCOPED_TRACE(v.name + (native ? " ORV_NATIVE=0" : "") + " cache " + std::to_string(static_cast<int>(kind)) +
                     " widened for " + std::to_string(positions));
        // Each side has its own scratch and cache, so neither can pick up rows that the other has
        // written.
        auto s1 = DenseScratch::make(m, kRows);
        auto s2 = DenseScratch::make(m, kRows);
        auto kv1 = KvCache::alloc(kind, m.layers, m.kvDim(), kRows);
        auto kv2 = KvCache::alloc(kind, m.layers, m.kvDim(), kRows);
        auto bs = engine::dense::DenseBlockScratch::make(m, 24, positions);
        ASSERT_TRUE(s1 && s2 && kv1 && kv2 && bs);
        // Both sides start from copies of the same embeddings, because each overwrites its input
        // with residuals. The -7 filling shows whether the logits are touched before they are
        // asked for.
        std::vector<float> step_x = xs, block_x = xs, step_logits(m.vocab), block_logits(m.vocab, -7.0f);
        // forwardBlock takes one position per row, so the stepwise side passes that position for
        // all three axes.
        for (std::size_t i = 0; i < kRows; ++i)
          m.forwardMm(*s1, step_x.data() + i * m.dim, i, pos[i], pos[i], pos[i], *kv1, step_logits.data());
        std::size_t at = 0;
        for (std::size_t n : blocks) {
          const bool last = at + n == kRows;
          // at serves as the offset into inputs and positions and as the first cache row, so
          // blocks must run in order: later rows attend to keys and values that earlier blocks
          // stored. A null logits pointer asks for none.
          m.forwardBlock(*s2, *bs, block_x.data() + at * m.dim, n, at, pos.data() + at, *kv2,
                         last ? block_logits.data() : nullptr);
          if (!last) {
            EXPECT_EQ(block_logits[0], -7.0f) << "logits before the last block";
          }
          at += n;
        }
        // Ensures the block list really covers the prompt; otherwise rows never processed would be
        // compared below.
        ASSERT_EQ(at, kRows);
        EXPECT_TRUE(step_x == block_x) << "residuals";
        // Compares bytes, since == on floats would accept 0 and -0 as equal.
        EXPECT_EQ(std::memcmp(step_logits.data(), block_logits.data(), m.vocab * 4), 0) << "logits";
        std::vector<float> a(m.kvDim()), b(m.kvDim());
        for (std::size_t l = 0; l < m.layers; ++l)
          for (std::size_t i = 0; i < kRows; ++i) {
            kv1->readK(l, i, 0, a);
            kv2->readK(l, i, 0, b);
            ASSERT_TRUE(a == b) << "key, layer " << l << " row " << i;
            kv1->readV(l, i, 0, a);
            kv2->readV(l, i, 0, b);
            ASSERT_TRUE(a == b) << "value, layer " << l << " row " << i;
          }
      }
    }
  }
}

// ---- decoding loop -------------------------------------------------------------------

struct LoopRun {
  // Held by reference, so a LoopRun must not outlive the loaded model.
  const DenseModel& m;
  // Splice rows of dim floats each, taken in turn for the audio pad tokens of the prompt.
  std::vector<float> embeds;
  Result<engine::runner::GenOutput> operator()(const std::vector<std::uint32_t>& ids, std::size_t max_tokens,
                                               std::size_t max_context = 0,
                                               const engine::runner::TokenSink* sink = nullptr,
                                               std::optional<engine::sampler::Sampling> sp = std::nullopt) const {
    std::vector<std::int32_t> pos(ids.size());
    for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<std::int32_t>(i);
    // A given sampling replaces the greedy one entirely, so max_tokens has no effect then and the
    // limit must already be in sp.
    const auto sampling = sp ? *sp : testsupport::greedy(max_tokens);
    return engine::dense::generateMmDense(m, ids, embeds, tokenId(m, "<|audio_pad|>"), pos,
                                          static_cast<std::int32_t>(ids.size()), sampling, sink, Kind::fp16,
                                          max_context);
  }
};

struct CountingSink {
  std::size_t calls = 0;
  bool accept = true;
  engine::runner::TokenSink sink() {
    // The callback gets this object's address as its context, so the CountingSink must outlive the
    // returned sink and stay in place. It counts before it answers, so a refused token is counted
    // too.
    return {this, [](void* c, std::uint32_t) {
              auto* self = static_cast<CountingSink*>(c);
              ++self->calls;
              return self->accept;
            }};
  }
};

TEST(DenseLoop, LimitsSplicesAndStops) {
  TmpDir dir;
  const GenModel g = testsupport::generateDense(DenseRecipe::tiny("qwen3asr"));
  int idx = 0;
  for (const char* native : {static_cast<const char*>(nullptr), "0"}) {
    SCOPED_TRACE(native ? "ORV_NATIVE=0" : "packs when possible");
    auto d = load(dir, g, "l" + std::to_string(idx++), native);
    ASSERT_TRUE(d.has_value());
    const DenseModel& m = *d->model;
    const std::uint32_t pad = tokenId(m, "<|audio_pad|>");
    std::vector<float> row(m.dim);
    ASSERT_TRUE(m.embed(20, row.data()));
    // run carries the embedding of token 20 as its one splice row, even for prompts without a pad
    // token. Those runs must succeed with the row left unused.
    LoopRun run{m, row};
    const std::vector<std::uint32_t> prompt = {10, 20, 30, 40};

    // Context: a prompt as long as the limit fails before any token; one more allows one.
    CountingSink cs;
    const auto sink = cs.sink();
    auto full = run(prompt, 5, prompt.size(), &sink);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), Err::ContextLengthExceeded);
    EXPECT_EQ(cs.calls, 0u);
    // Five tokens are asked for, but a limit of 5 leaves room for 5 - 4 = 1. Reaching the limit
    // after a token ends the run normally, and that token must equal the first one of the longer
    // run.
    auto one = run(prompt, 5, prompt.size() + 1);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->ids.size(), 1u);
    auto five = run(prompt, 5);
    ASSERT_TRUE(five.has_value());
    ASSERT_EQ(five->ids.size(), 5u);
    EXPECT_EQ(five->prompt_tokens, prompt.size());
    EXPECT_EQ(five->ids[0], one->ids[0]);

    // A splice row equal to a token's embedding decodes as that token.
    auto spliced = run({10, pad, 30, 40}, 5);
    ASSERT_TRUE(spliced.has_value());
    EXPECT_EQ(spliced->ids, five->ids);
    // Rows are used in order, and one splice token more than rows fails.
    LoopRun two{m, row};
    // Resizing keeps token 20's embedding as row 0, and the next line fills row 1 with that of
    // token 30. Two pads in the middle then stand for 20 and 30, the plain prompt again.
    two.embeds.resize(2 * m.dim);
    ASSERT_TRUE(m.embed(30, two.embeds.data() + m.dim));
    auto both = two({10, pad, pad, 40}, 5);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->ids, five->ids);
    // Shows that the comparison above can fail: if exchanging the two tokens left the ids the
    // same, equal ids would say nothing about the order of the rows.
    auto swapped = run({10, 30, 20, 40}, 5);  // the rows' order matters
    ASSERT_TRUE(swapped.has_value());
    EXPECT_NE(swapped->ids, five->ids);
    auto short_rows = two({10, pad, pad, pad}, 5);
    ASSERT_FALSE(short_rows.has_value());
    EXPECT_EQ(short_rows.error(), Err::InvalidData);
    // An id outside the vocabulary is refused, not read past the embedding.
    auto outside = run({10, static_cast<std::uint32_t>(m.vocab)}, 5);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error(), Err::InvalidData);

    // A first token that is eos ends with no ids.
    engine::sampler::Sampling to_eos = testsupport::greedy(5);
    // With ignore_eos off, eos may end the run, and the bias of 1e4 is meant to lift it above all
    // other logits at the first step. The eos token is not listed among the ids, yet the prompt
    // count is still reported.
    to_eos.ignore_eos = false;
    to_eos.logit_bias.push_back({1e4, static_cast<std::uint32_t>(m.eos)});
    auto none = run(prompt, 5, 0, nullptr, to_eos);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->ids.empty());
    EXPECT_EQ(none->prompt_tokens, prompt.size());
    EXPECT_EQ(none->finish, "stop");

    // A sink refusing its first token stops with that token kept.
    CountingSink refuse;
    refuse.accept = false;
    const auto rs = refuse.sink();
    auto kept = run(prompt, 5, 0, &rs);
    ASSERT_TRUE(kept.has_value());
    // The refusal comes after the token was taken, so one id is kept, the same first token as in
    // the unrestricted run, and the sink is not called again.
    EXPECT_EQ(kept->ids, std::vector<std::uint32_t>{five->ids[0]});
    EXPECT_EQ(refuse.calls, 1u);
  }
}

}  // namespace
