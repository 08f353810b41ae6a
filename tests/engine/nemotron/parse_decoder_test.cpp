// ctest-labels: asan
// The document decoder on reduced widths (the full vocabulary of 72256, width 32 in 16
// heads of 2, feed-forward 64, the ten layers): attention and cached decoding against an
// f64 recompute of the whole prefix, the length and stop rules, the repetition penalty
// and the choice of the next id, every refused allocation released; then the region
// scan of the markup, its coordinate reader and a mutation fuzz over the scan.
//
// The fuzz round is short and fixed-seed here; a long run is opt-in (one command line):
//   ORV_FUZZ_SECONDS=600 [ORV_FUZZ_SEED=n] build-asan/tests/t_engine_nemotron_parse_decoder_test
//     --gtest_filter='*Fuzz*'
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <string>
#include <vector>

#include "engine/nemotron/parse.h"
#include "engine/nemotron/parse_regions.h"
#include "support/budget_resource.h"
#include "support/hybrid_ref.h"
#include "support/mutator.h"
#include "support/nparse_gen.h"
#include "support/nparse_ref.h"

namespace {

namespace np = engine::nemotron_parse;
using testsupport::parseRandom;

const np::DecoderShape kDecShape{72256, 32, 64};
constexpr std::size_t kKv = 12;

std::pmr::memory_resource& heap() { return *std::pmr::new_delete_resource(); }

std::vector<std::uint32_t> toVec(const np::Decoder::Ids& ids) { return {ids.begin(), ids.end()}; }

// ---- attention ---------------------------------------------------------------------------

// Against f64; causal row i equals the same row over its first q_base + i + 1 keys
// without a mask, bit for bit, and so does each with the keys and values held by head;
// no key at all gives zeros.
TEST(NemotronParseDecoder, Attention) {
  np::Decoder d;
  d.shape = kDecShape;
  const std::size_t D = kDecShape.dim, nq = 3, nkv = 7, base = 4;
  const auto q = parseRandom(nq * D, 2.0f, 1), k = parseRandom(nkv * D, 2.0f, 2), v = parseRandom(nkv * D, 1.0f, 3);
  for (bool causal : {false, true}) {
    std::vector<float> out(nq * D, -1.0f);
    testsupport::BudgetResource mem;
    ASSERT_TRUE(d.mha(mem, q.data(), k.data(), v.data(), out.data(), nq, nkv, causal, base).has_value());
    EXPECT_EQ(mem.live(), 0u);
    EXPECT_LT(testsupport::relErr(out, testsupport::refMha(q, k, v, nq, nkv, D, causal, base)), 1e-6) << causal;
    // The keys and values held by head give the same bits.
    const std::size_t hd = D / np::kDecoderHeads;
    std::vector<float> kh(nkv * D), vh(nkv * D), out_h(nq * D, -1.0f);
    for (std::size_t t = 0; t < nkv; ++t)
      for (std::size_t h = 0; h < np::kDecoderHeads; ++h)
        for (std::size_t c = 0; c < hd; ++c) {
          kh[(h * nkv + t) * hd + c] = k[t * D + h * hd + c];
          vh[(h * nkv + t) * hd + c] = v[t * D + h * hd + c];
        }
    ASSERT_TRUE(d.mha(heap(), q.data(), kh.data(), vh.data(), out_h.data(), nq, nkv, causal, base, true));
    EXPECT_EQ(std::memcmp(out_h.data(), out.data(), nq * D * 4), 0) << causal;
    if (!causal) continue;
    for (std::size_t i = 0; i < nq; ++i) {
      std::vector<float> row(D);
      ASSERT_TRUE(d.mha(heap(), q.data() + i * D, k.data(), v.data(), row.data(), 1, base + i + 1, false, 0));
      EXPECT_EQ(std::memcmp(row.data(), out.data() + i * D, D * 4), 0) << i;
    }
  }
  std::vector<float> out(2 * D, -1.0f);
  ASSERT_TRUE(d.mha(heap(), q.data(), k.data(), v.data(), out.data(), 2, 0, false, 0));
  EXPECT_EQ(out, std::vector<float>(2 * D, 0.0f));
}

// The random decoder the cases share (its 72256 x 32 embedding is the costly part).
np::Decoder& sharedDecoder() {
  static const std::unique_ptr<np::Decoder> d = testsupport::randomDecoder(kDecShape, 3);
  return *d;
}

// ---- cached decoding ---------------------------------------------------------------------

// Cached decoding against the f64 decoder recomputing the whole prefix at every step:
// the same ids (each chosen id is the reference's best after the penalty, up to rounding)
// and the logits of every step within f32 rounding.
TEST(NemotronParseDecoder, CachedDecodingEqualsRecomputing) {
  const np::Decoder* d = &sharedDecoder();
  const auto memory = parseRandom(kKv * kDecShape.dim, 1.5f, 4);
  const std::size_t max_new = 6;
  testsupport::BudgetResource mem;
  std::vector<std::uint32_t> ids;
  {
    auto got = d->generateCached(mem, memory, kKv, max_new, np::kStopId, np::kRepPenalty);
    ASSERT_TRUE(got.has_value());
    ids = toVec(*got);
  }
  EXPECT_EQ(mem.live(), 0u);
  ASSERT_GE(ids.size(), 7u);
  ASSERT_LE(ids.size(), max_new + 6);
  EXPECT_TRUE(std::equal(np::kStartIds.begin(), np::kStartIds.end(), ids.begin()));

  auto st = np::DecodeState::init(*d, heap(), memory, kKv, ids.size());
  ASSERT_TRUE(st.has_value());
  for (std::size_t L = 6; L <= ids.size(); ++L) {
    SCOPED_TRACE(L);
    const std::span<const std::uint32_t> prefix(ids.data(), L);
    ASSERT_TRUE(st->forward(prefix, L == 6 ? 0 : L - 1).has_value());
    const auto want = testsupport::refDecoderLogits(*d, memory, kKv, prefix);
    const std::span<float> got = st->logits();
    EXPECT_LT(testsupport::relErr(got, want), 2e-5);
    if (L == ids.size()) break;
    // The reference's choice after the penalty.
    std::vector<double> pen = want;
    std::vector<bool> done(pen.size());
    for (std::uint32_t id : prefix) {
      if (done[id]) continue;
      done[id] = true;
      pen[id] = pen[id] > 0 ? pen[id] / 1.1 : pen[id] * 1.1;
    }
    const double best = *std::max_element(pen.begin(), pen.end());
    EXPECT_GE(pen[ids[L]], best - 1e-4 * std::fabs(best)) << "id " << ids[L];
  }
}

// The shared decoder steered for a while: its output norm gives the same row at every
// step (weights zero, shift 0.05), so the logit of id j is 0.05 times the sum of row j of
// the embedding (a few tenths for the random rows), and the rows a case names are set to
// one value. Restored on destruction.
class Steered {
 public:
  explicit Steered(const std::vector<std::pair<std::uint32_t, float>>& rows) : d_(sharedDecoder()) {
    saved_ = {d_.out_nw, d_.out_nb};
    std::fill(d_.out_nw.begin(), d_.out_nw.end(), 0.0f);
    std::fill(d_.out_nb.begin(), d_.out_nb.end(), 0.05f);
    for (auto [id, value] : rows) {
      float* row = d_.tok_embd.data() + std::size_t(id) * kDecShape.dim;
      rows_.push_back({id, std::vector<float>(row, row + kDecShape.dim)});
      std::fill(row, row + kDecShape.dim, value);
    }
  }
  ~Steered() {
    d_.out_nw = saved_[0];
    d_.out_nb = saved_[1];
    for (auto& [id, row] : rows_) std::copy(row.begin(), row.end(), d_.tok_embd.begin() + std::ptrdiff_t(id * kDecShape.dim));
  }
  const np::Decoder& d() const { return d_; }

 private:
  np::Decoder& d_;
  std::array<std::vector<float>, 2> saved_;
  std::vector<std::pair<std::uint32_t, std::vector<float>>> rows_;
};

// Lengths and the stop id: max_new 1 gives 7 ids; a 2 ends decoding and stays last; the
// length limit gives max_new + 6 ids, the last not 2; the 2 among the start ids is
// penalised from the first step (id 777 at 0.95 of its logit wins the first step, then,
// penalised itself, loses to 2).
TEST(NemotronParseDecoder, LengthsAndStop) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, float>> rows;
    std::size_t max_new;
    std::vector<std::uint32_t> tail;  // the ids after the start ids; empty: only checked for length
    std::size_t size;
  };
  const Case cases[] = {
      {"2 at once", {{2, 1.0f}}, 5, {2}, 7},
      {"never 2, max_new 1", {{2, -1.0f}}, 1, {}, 7},
      {"never 2, max_new 5", {{2, -1.0f}}, 5, {}, 11},
      {"2 penalised from the first step", {{2, 1.0f}, {777, 0.95f}}, 5, {777, 2}, 8},
  };
  const auto memory = parseRandom(kKv * kDecShape.dim, 1.0f, 6);
  for (const Case& c : cases) {
    Steered st(c.rows);
    testsupport::BudgetResource mem;
    {
      auto got = st.d().generateCached(mem, memory, kKv, c.max_new, np::kStopId, np::kRepPenalty);
      ASSERT_TRUE(got.has_value()) << c.name;
      const auto ids = toVec(*got);
      EXPECT_EQ(ids.size(), c.size) << c.name;
      if (!c.tail.empty()) {
        EXPECT_EQ(std::vector<std::uint32_t>(ids.begin() + 6, ids.end()), c.tail) << c.name;
      } else {
        EXPECT_NE(ids.back(), np::kStopId) << c.name;
      }
    }
    EXPECT_EQ(mem.live(), 0u) << c.name;
  }
}

// A receiver that stops wanting the ids ends the decoding before the next step, with
// nothing left allocated; one that always wants them changes no id.
TEST(NemotronParseDecoder, StopsBetweenSteps) {
  const np::Decoder* d = &sharedDecoder();
  const auto memory = parseRandom(kKv * kDecShape.dim, 1.5f, 4);
  const std::size_t max_new = 6;
  std::vector<std::uint32_t> plain;
  {
    testsupport::BudgetResource mem;
    auto got = d->generateCached(mem, memory, kKv, max_new, np::kStopId, np::kRepPenalty);
    ASSERT_TRUE(got.has_value());
    plain = toVec(*got);
  }
  const std::size_t steps = plain.size() - np::kStartIds.size() + (plain.back() == np::kStopId ? 0 : 1);
  for (std::size_t wanted : {std::size_t{0}, std::size_t{2}, steps}) {
    SCOPED_TRACE(wanted);
    testsupport::BudgetResource mem;
    std::size_t asked = 0;
    {
      auto got = d->generateCached(mem, memory, kKv, max_new, np::kStopId, np::kRepPenalty,
                                   [&] { return asked++ < wanted; });
      if (wanted < steps) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), Err::ClientLeft);
        EXPECT_EQ(asked, wanted + 1);
      } else {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(toVec(*got), plain);
        EXPECT_EQ(asked, steps);
      }
    }
    EXPECT_EQ(mem.live(), 0u);
  }
}

// Every allocation of a decoding refused in turn: OutOfMemory, nothing left allocated.
TEST(NemotronParseDecoder, RefusedAllocationsAreReleased) {
  const np::Decoder* d = &sharedDecoder();
  const auto memory = parseRandom(kKv * kDecShape.dim, 1.0f, 8);
  const std::size_t n = testsupport::eachRefusal(
      [&](std::pmr::memory_resource& mem) { return d->generateCached(mem, memory, kKv, 1, np::kStopId, 1.1f); },
      [](std::size_t k, const auto& r, const testsupport::FailAtResource& mem) {
        ASSERT_FALSE(r.has_value()) << k;
        EXPECT_EQ(r.error(), Err::OutOfMemory) << k;
        EXPECT_EQ(mem.live(), 0u) << k;
      });
  EXPECT_GT(n, 40u);
  // A memory shorter than its rows is refused before anything is taken.
  testsupport::BudgetResource mem;
  auto r = d->generateCached(mem, std::span(memory).first(memory.size() - 1), kKv, 2, np::kStopId, 1.1f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Err::BadDimensions);
}

// The penalty on hand-made logits: positive divided, negative and zero multiplied, an
// id listed three times penalised once, ids not listed untouched.
TEST(NemotronParseDecoder, PenaltyAndChoice) {
  std::vector<float> logits = {3.3f, -2.0f, 0.0f, 5.0f, 1.0f, -0.5f};
  std::vector<std::uint8_t> seen(logits.size(), 0);
  const std::uint32_t ids[] = {2, 0, 3, 3, 1, 3};
  np::Decoder::repetitionPenalty(logits, ids, 1.1f, seen);
  const std::vector<float> want = {3.3f / 1.1f, -2.0f * 1.1f, 0.0f, 5.0f / 1.1f, 1.0f, -0.5f};
  EXPECT_EQ(logits, want);
  EXPECT_EQ(seen, std::vector<std::uint8_t>(logits.size(), 0));

  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> logits;
    std::size_t want;
  };
  const Case cases[] = {
      {{1.0f, 4.0f, 2.0f, 4.0f}, 1},    // equal maxima: the lower id
      {{nan, 1.0f, 3.0f, 2.0f}, 2},     // a NaN first is never the choice
      {{1.0f, nan, 0.5f, nan}, 0},      // nor in the middle or last
      {{-inf, -inf, -2.0f}, 2},
      {{nan, nan}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(np::Decoder::argmaxFirst(c.logits), c.want);
}

// ---- regions -----------------------------------------------------------------------------

struct RegionWant {
  std::string cls, text;
  std::array<float, 4> box;
  bool operator==(const RegionWant&) const = default;
};

std::vector<RegionWant> regionsOf(std::string_view markup) {
  testsupport::BudgetResource mem;
  std::vector<RegionWant> out;
  {
    auto r = np::parseRegions(mem, markup);
    EXPECT_TRUE(r.has_value());
    if (r)
      for (const np::Region& g : *r) out.push_back({std::string(g.cls), std::string(g.text), g.bbox});
  }
  EXPECT_EQ(mem.live(), 0u);
  return out;
}

TEST(NemotronParseRegions, Table) {
  struct Case {
    const char* name;
    std::string markup;
    std::vector<RegionWant> want;
  };
  const std::vector<Case> cases = {
      {"one region", "<x_0.1><y_0.2>Hello<x_0.5><y_0.3><class_Text>", {{"Text", "Hello", {0.1f, 0.2f, 0.5f, 0.3f}}}},
      {"two regions, start and stop tokens around",
       "<s><x_0><y_0>A<x_1><y_1><class_Text>\n<x_0><y_1>B<x_1><y_2><class_Title></s>",
       {{"Text", "A", {0, 0, 1, 1}}, {"Title", "B", {0, 1, 1, 2}}}},
      {"line feed and space before an inline formula", "<x_0><y_0>f<x_1><y_1>\n <class_Inline-formula>",
       {{"Formula", "f", {0, 0, 1, 1}}}},
      // The tab fails the region; the scan resumes right after Y2's ">", so <x_1><y_1>
      // do not open a region of their own.
      {"a tab before the class", "<x_0><y_0>f<x_1><y_1>\t<class_Text><x_2><y_2>g<x_3><y_3><class_Text>",
       {{"Text", "g", {2, 2, 3, 3}}}},
      {"a letter as X1, a later region", "<x_a> junk <x_0.5><y_0.5>Later<x_0.9><y_0.9><class_Text>",
       {{"Text", "Later", {0.5f, 0.5f, 0.9f, 0.9f}}}},
      // X1 reads "<x_0.1" and fails; the scan resumes just after the first "<x_".
      {"resumes just after <x_", "<x_<x_0.1><y_0.2>Hi<x_0.3><y_0.4><class_Text>",
       {{"Text", "Hi", {0.1f, 0.2f, 0.3f, 0.4f}}}},
      {"no <y_ after X1", "<x_1>oops<x_2><y_3>T<x_4><y_5><class_Text>", {{"Text", "T", {2, 3, 4, 5}}}},
      {"text to the end is dropped", "<x_0><y_0>A<x_1><y_1><class_Text><x_2><y_2>never closed",
       {{"Text", "A", {0, 0, 1, 1}}}},
      {"an empty text", "<x_0><y_0><x_1><y_1><class_Text>", {{"Text", "", {0, 0, 1, 1}}}},
      {"class without its >", "<x_0><y_0>A<x_1><y_1><class_Text", {}},
      {"Y2 not a number", "<x_0><y_0>A<x_1><y_z><class_Text>", {}},
      {"no markup", "just words", {}},
      {"empty", "", {}},
      {"two bytes", "<x", {}},
      {"three bytes", "<x_", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(regionsOf(c.markup), c.want) << c.name;
}

TEST(NemotronParseRegions, Coordinates) {
  struct Case {
    const char* text;
    std::optional<float> want;
  };
  const Case cases[] = {
      {"1e3", 1000.0f}, {"-0.5", -0.5f},       {"+2", 2.0f},          {"0.1", 0.1f},      {".5", 0.5f},
      {"7.", 7.0f},     {"2.5E-1", 0.25f},     {"", std::nullopt},    {"1.2.3", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"0x1p3", std::nullopt}, {"1e", std::nullopt},
      {"-", std::nullopt},   {" 1", std::nullopt},  {"1 ", std::nullopt},    {"1e99", std::nullopt},
      {"1_000", std::nullopt}, {"+-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(np::parseCoord(c.text), c.want) << '"' << c.text << '"';
}

// Mutated markups: every region's slices lie inside the input in text order, hold what
// the grammar allows, and the list is released.
TEST(NemotronParseRegions, Fuzz) {
  const char* env_seed = std::getenv("ORV_FUZZ_SEED");
  testsupport::Mutator mut(env_seed ? std::strtoull(env_seed, nullptr, 10) : 51);
  std::vector<std::vector<std::uint8_t>> seeds;
  for (std::string_view s : {"<x_0.1><y_0.2>Hello<x_0.5><y_0.3><class_Text>",
                             "<s><x_0><y_0>A<x_1><y_1><class_Text>\n<x_0><y_1>B<x_1><y_2><class_Title></s>",
                             "<x_0><y_0>f<x_1><y_1>\n <class_Inline-formula><x_2><y_2><x_3><y_3> <class_Table>",
                             "<x_-1e-3><y_+2.5E1>\xe2\x82\xac<x_.5><y_7.><class_List-item>"})
    seeds.emplace_back(s.begin(), s.end());
  std::size_t found = 0;
  for (std::size_t i = 0; testsupport::fuzzMore(i, 20000); ++i) {
    std::vector<std::uint8_t> data = seeds[mut.below(seeds.size())];
    mut.mutate(data, 4, seeds);
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    testsupport::BudgetResource mem;
    {
      auto r = np::parseRegions(mem, text);
      ASSERT_TRUE(r.has_value()) << i;
      const char* prev = text.data();
      for (const np::Region& g : *r) {
        ASSERT_GE(g.text.data(), prev) << i;
        ASSERT_LE(g.text.data() + g.text.size(), text.data() + text.size()) << i;
        ASSERT_EQ(g.text.find("<x_"), std::string_view::npos) << i;
        ASSERT_EQ(g.cls.find('>'), std::string_view::npos) << i;
        const bool inside = g.cls.data() >= text.data() && g.cls.data() <= text.data() + text.size();
        if (inside) {
          ASSERT_GE(g.cls.data(), g.text.data() + g.text.size()) << i;
          ASSERT_LE(g.cls.data() + g.cls.size(), text.data() + text.size()) << i;
          prev = g.cls.data() + g.cls.size();
        } else {
          ASSERT_EQ(g.cls, "Formula") << i;
        }
        for (float v : g.bbox) ASSERT_TRUE(std::isfinite(v)) << i;
      }
      found += r->size();
    }
    ASSERT_EQ(mem.live(), 0u) << i;
  }
  EXPECT_GT(found, 0u);
}

}  // namespace
