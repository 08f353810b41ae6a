// Flash-next per-layer embedding: the metadata array reader, the hashed row ids
// (worked out by hand), the checks that refuse unusable hash metadata, the row gather,
// and the block against an f64 rendering of its mathematics with the convolution taps
// chosen by position.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/flash_next/ple.h"
#include "support/fnx_gen.h"
#include "support/hybrid_ref.h"
#include "support/tmpdir.h"

namespace {

namespace fnx = engine::flash_next;
using gguf::GgmlType;
using Vec = std::vector<double>;
using testsupport::GgufValue;
using testsupport::GgufType;

constexpr std::uint32_t C = fnx::kCtxPad;
const std::uint64_t kMult[3] = {0x9E3779B97F4A7C15ull, 1000003ull, 0xC2B2AE3D27D4EB4Full};

std::vector<std::uint64_t> vocabs() {
  std::vector<std::uint64_t> v;
  for (std::uint64_t h = 0; h < 16; ++h) v.push_back(1000 + h);
  return v;
}
std::vector<std::uint64_t> offsets() {
  std::vector<std::uint64_t> v;
  for (std::uint64_t h = 0; h < 16; ++h) v.push_back(1100 * h);
  return v;
}

// A file with the hash metadata (edited by `edit`) and a table of `rows` rows.
struct PleFile {
  testsupport::TmpDir dir;
  std::unique_ptr<gguf::ModelFile> file;
  Result<fnx::Model> model = fail(Err::Failed);

  template <class Edit>
  PleFile(Edit edit, std::uint64_t rows = 17600, std::uint64_t width = 160) {
    testsupport::FnxFile f(3);
    auto& w = f.meta();
    std::vector<std::uint64_t> mult(kMult, kMult + 3), off = offsets(), voc = vocabs();
    std::vector<std::int32_t> off_i32;
    bool as_i32 = false;
    edit(mult, off, voc, as_i32);
    w.add_u64_array(fnx::kPleMultKey, mult);
    if (as_i32) {
      for (auto v : off) off_i32.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
      w.add_i32_array(fnx::kPleOffsetKey, off_i32);
    } else {
      w.add_u64_array(fnx::kPleOffsetKey, off);
    }
    w.add_u64_array(fnx::kPleVocabKey, voc);
    f.hole(std::string(fnx::kPleTable), GgmlType::F32, {width, rows});
    EXPECT_TRUE(f.write(dir.file("p.gguf")));
    file = std::move(*gguf::ModelFile::open(dir.file("p.gguf")));
    model = fnx::Model::fromFile(*file);
  }
};

auto noEdit = [](auto&, auto&, auto&, bool&) {};

TEST(FlashNextPle, MetaArrU64) {
  testsupport::GgufWriter w;
  w.add_u32_array("u32", {1, 4294967295u});
  w.add_i32_array("i32", {-1, 7});
  w.add_u64_array("u64", std::vector<std::uint64_t>{0xFFFFFFFFFFFFFFFFull, 3});
  w.add_i64_array("i64", std::vector<std::int64_t>{-2, 5});
  w.add_f32_array("f32", {1.0f, 2.0f});
  w.add_i16_array("i16", std::vector<std::int16_t>{1, 2});
  w.add_u64("scalar", 5);
  w.add_u32_array("empty", std::vector<std::uint32_t>{});
  std::vector<std::uint32_t> twenty(20);
  for (std::uint32_t i = 0; i < 20; ++i) twenty[i] = i + 100;
  w.add_u32_array("twenty", twenty);
  const auto bytes = w.bytes();
  auto g = gguf::Gguf::parse(bytes);
  ASSERT_TRUE(g);

  std::array<std::uint64_t, 18> buf{};
  buf[16] = buf[17] = 0xABCD;  // past the 16 entries the reader may fill
  const std::span<std::uint64_t, 16> dst(buf.data(), 16);
  using V = std::vector<std::uint64_t>;
  auto got = [&](std::string_view key) -> std::optional<V> {
    auto r = fnx::metaArrU64(*g, key, dst);
    if (!r) return std::nullopt;
    return V(r->begin(), r->end());
  };
  EXPECT_EQ(got("u32"), (V{1, 4294967295u}));
  EXPECT_EQ(got("i32"), (V{4294967295u, 7}));  // zero-extended, not sign-extended
  EXPECT_EQ(got("u64"), (V{0xFFFFFFFFFFFFFFFFull, 3}));
  EXPECT_EQ(got("i64"), (V{0xFFFFFFFFFFFFFFFEull, 5}));
  EXPECT_EQ(got("f32"), std::nullopt);
  EXPECT_EQ(got("i16"), std::nullopt);
  EXPECT_EQ(got("scalar"), std::nullopt);
  EXPECT_EQ(got("absent"), std::nullopt);
  EXPECT_EQ(got("empty"), V{});  // present and empty: not nothing
  auto t = got("twenty");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 16u);
  EXPECT_EQ(t->back(), 115u);
  EXPECT_EQ(buf[16], 0xABCDu);
  EXPECT_EQ(buf[17], 0xABCDu);
  // The multiplier reader takes unsigned 64-bit arrays only.
  EXPECT_TRUE(fnx::metaU64Arr(*g, "u64", dst));
  EXPECT_FALSE(fnx::metaU64Arr(*g, "u32", dst));
  EXPECT_FALSE(fnx::metaU64Arr(*g, "i64", dst));
}

TEST(FlashNextPle, HashRowsByHand) {
  PleFile f(noEdit);
  ASSERT_TRUE(f.model);
  using R = std::array<std::uint32_t, 16>;
  // Tokens 17, 5, 9 at positions 0, 1, 2: position 0 hashes with the context id twice,
  // position 1 once (as the token before last).
  const R p0 = {817, 1179, 2485, 3917, 4493, 6382, 6759, 8284, 8901, 10828, 11973, 12702, 13213, 15289, 15543, 17448};
  const R p1 = {234, 1357, 2224, 4287, 4570, 6064, 7232, 7729, 8990, 10440, 11154, 12257, 14142, 14559, 16238, 16704};
  const R p2 = {546, 1938, 2468, 3449, 4950, 5561, 7502, 7929, 9517, 10661, 11289, 12307, 13321, 15252, 15583, 17469};
  EXPECT_EQ(*fnx::pleHashRows(*f.model, 17, C, C), p0);
  EXPECT_EQ(*fnx::pleHashRows(*f.model, 5, 17, C), p1);
  EXPECT_EQ(*fnx::pleHashRows(*f.model, 9, 5, 17), p2);
  // The same last three tokens give the same rows whatever came before.
  EXPECT_EQ(*fnx::pleHashRows(*f.model, 9, 5, 17), p2);

  // A head offset stored as a negative i32 is its 32-bit pattern zero-extended; the
  // row sum wraps on 32 bits (617 - 1 here). Such a head reaches row 2^32 - 1, past
  // any table, so the file is refused.
  PleFile neg([](auto&, auto& off, auto&, bool& as_i32) {
    off[3] = 0xFFFFFFFFu;
    as_i32 = true;
  });
  ASSERT_FALSE(neg.model);
  EXPECT_EQ(neg.model.error(), Err::MissingMetadata);
  auto meta = fnx::PleMeta::read(neg.file->gguf());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->offset[3], 4294967295u);
  EXPECT_EQ(meta->rows(17, C, C)[3], 616u);
  EXPECT_EQ(meta->rows(17, C, C)[4], p0[4]);
}

// Hash metadata the hash cannot use is refused when the model is made and again by the
// hash itself.
TEST(FlashNextPle, UnusableMetadataIsRefused) {
  struct Case {
    const char* what;
    void (*edit)(std::vector<std::uint64_t>&, std::vector<std::uint64_t>&, std::vector<std::uint64_t>&, bool&);
    std::uint64_t rows = 17600, width = 160;
  };
  const Case cases[] = {
      {"two multipliers", [](auto& m, auto&, auto&, bool&) { m.resize(2); }},
      {"fifteen offsets", [](auto&, auto& o, auto&, bool&) { o.resize(15); }},
      {"fifteen sizes", [](auto&, auto&, auto& v, bool&) { v.resize(15); }},
      {"a zero size", [](auto&, auto&, auto& v, bool&) { v[9] = 0; }},
      {"a head past the table", [](auto&, auto& o, auto&, bool&) { o[15] = 16600; }},
      {"a size past 2^32", [](auto&, auto& o, auto& v, bool&) { o[2] = 0; v[2] = (1ull << 32) + 1; }},
      {"a table too short", noEdit, 17514},
      {"rows not 160 wide", noEdit, 17600, 128},
  };
  for (const Case& c : cases) {
    PleFile f(c.edit, c.rows, c.width);
    ASSERT_FALSE(f.model) << c.what;
    EXPECT_EQ(f.model.error(), Err::MissingMetadata) << c.what;
    fnx::Model raw{f.file.get(), false, {}};
    auto r = fnx::pleHashRows(raw, 17, C, C);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), Err::MissingMetadata) << c.what;
  }
  // Exactly filling the table is fine; without the metadata the model loads and the
  // hash reports it missing.
  PleFile exact(noEdit, 17515);
  EXPECT_TRUE(exact.model);
  testsupport::TmpDir dir;
  testsupport::FnxFile bare(1);
  ASSERT_TRUE(bare.write(dir.file("b.gguf")));
  auto file = gguf::ModelFile::open(dir.file("b.gguf"));
  auto m = fnx::Model::fromFile(**file);
  ASSERT_TRUE(m);
  EXPECT_EQ(fnx::pleHashRows(*m, 1, C, C).error(), Err::MissingMetadata);
}

// --- the block ---------------------------------------------------------------------

double sigm(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// The block's tensors drawn once (seed 9, F16, a 40-row table); every file below starts
// from a copy of them.
const testsupport::FnxFile& pleBlockTensors() {
  static const testsupport::FnxFile f = [] {
    testsupport::FnxFile g(9);
    g.pleBlock(GgmlType::F16, 40);
    return g;
  }();
  return f;
}

struct BlockFile {
  testsupport::TmpDir dir;
  std::unique_ptr<gguf::ModelFile> file;
  fnx::Model m;
  Vec wkey, wval, nkey, nquery, nconv, conv;
  explicit BlockFile(bool zero_key) {
    testsupport::FnxFile f = pleBlockTensors();
    if (zero_key) f.zero("blk.1.ple_key.weight");
    EXPECT_TRUE(f.write(dir.file("ple.gguf")));
    file = std::move(*gguf::ModelFile::open(dir.file("ple.gguf")));
    m = *fnx::Model::fromFile(*file);
    wkey = testsupport::tensorF64(*file, "blk.1.ple_key.weight");
    wval = testsupport::tensorF64(*file, "blk.1.ple_value.weight");
    nkey = testsupport::tensorF64(*file, "blk.1.ple_norm_key.weight");
    nquery = testsupport::tensorF64(*file, "blk.1.ple_norm_query.weight");
    nconv = testsupport::tensorF64(*file, "blk.1.ple_norm_conv.weight");
    conv = testsupport::tensorF64(*file, "blk.1.ple_conv1d.weight");
  }

  static void norm(Vec& v, const Vec& w) {
    for (std::size_t c = 0; c < 4; ++c) {
      double ss = 0;
      for (std::size_t i = 0; i < 2560; ++i) ss += v[c * 2560 + i] * v[c * 2560 + i];
      const double inv = 1.0 / std::sqrt(ss / 2560 + 1e-6);
      for (std::size_t i = 0; i < 2560; ++i) v[c * 2560 + i] *= inv * w[c * 2560 + i];
    }
  }
  // The block in f64 at position t, reading earlier history vectors from hist.
  struct Out {
    Vec x, h, gates;
  };
  Out ref(const std::vector<float>& e, const std::vector<float>& x, const std::vector<float>& hist,
          std::size_t t) const {
    Vec key(10240, 0.0), val(2560, 0.0), query(x.begin(), x.end());
    for (std::size_t r = 0; r < 10240; ++r)
      for (std::size_t i = 0; i < 2560; ++i) key[r] += wkey[r * 2560 + i] * e[i];
    for (std::size_t r = 0; r < 2560; ++r)
      for (std::size_t i = 0; i < 2560; ++i) val[r] += wval[r * 2560 + i] * e[i];
    norm(key, nkey);
    norm(query, nquery);
    Out o;
    Vec gated(10240);
    for (std::size_t c = 0; c < 4; ++c) {
      double d = 0;
      for (std::size_t i = 0; i < 2560; ++i) d += key[c * 2560 + i] * query[c * 2560 + i];
      d /= std::sqrt(2560.0);
      const double s = d > 0 ? 1 : d < 0 ? -1 : 0;
      o.gates.push_back(sigm(s * std::sqrt(std::max(std::fabs(d), 1e-6))));
      for (std::size_t i = 0; i < 2560; ++i) gated[c * 2560 + i] = o.gates[c] * val[i];
    }
    o.h = gated;
    norm(o.h, nconv);
    o.x.assign(x.begin(), x.end());
    for (std::size_t i = 0; i < 10240; ++i) {
      double acc = conv[4 * i + 3] * o.h[i];
      for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t back = 9 - 3 * k;
        if (t >= back) acc += conv[4 * i + k] * hist[(t - back) * 10240 + i];
      }
      o.x[i] += acc * sigm(acc) + gated[i];
    }
    return o;
  }
};

// The file with every block tensor, written and opened once for the cases that only
// read it.
const BlockFile& fullBlockFile() {
  static const BlockFile f(false);
  return f;
}

// At every position the block reads the history only at t - 3, t - 6 and t - 9 (those
// at or after 0): every other earlier vector is NaN here and must not leak in.
TEST(FlashNextPle, BlockTapsByPosition) {
  const BlockFile& f = fullBlockFile();
  for (std::size_t t : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 12u}) {
    const auto e = testsupport::normals(2560, 100 + t);
    auto x = testsupport::normals(10240, 200 + t);
    std::vector<float> hist((t + 1) * 10240, std::numeric_limits<float>::quiet_NaN());
    std::size_t taps = 1;
    for (std::size_t back : {3u, 6u, 9u}) {
      if (t < back) continue;
      ++taps;
      const auto h = testsupport::normals(10240, 300 + back);
      std::copy(h.begin(), h.end(), hist.begin() + (t - back) * 10240);
    }
    EXPECT_EQ(taps, t < 3 ? 1u : t < 6 ? 2u : t < 9 ? 3u : 4u);
    const auto want = f.ref(e, x, hist, t);
    ASSERT_TRUE(fnx::pleBlockSeq(f.m, 1, t, e, x, hist)) << t;
    EXPECT_LT(testsupport::relErr(x, want.x), 1e-5) << "position " << t;
    // The history keeps the normalised gated vector.
    EXPECT_LT(testsupport::relErr(std::span<const float>(hist).subspan(t * 10240, 10240), want.h), 1e-5) << t;
  }
}

TEST(FlashNextPle, NoKeyMatchGivesHalfGates) {
  BlockFile f(true);
  const auto e = testsupport::normals(2560, 1);
  auto x = testsupport::normals(10240, 2);
  std::vector<float> hist(10240);
  const auto want = f.ref(e, x, hist, 0);
  for (double g : want.gates) EXPECT_EQ(g, 0.5);
  ASSERT_TRUE(fnx::pleBlockSeq(f.m, 1, 0, e, x, hist));
  EXPECT_LT(testsupport::relErr(x, want.x), 1e-5);
  EXPECT_LT(testsupport::relErr(hist, want.h), 1e-5);
}

TEST(FlashNextPle, GatherAndMissingTensors) {
  const BlockFile& f = fullBlockFile();
  const Vec table = testsupport::tensorF64(*f.file, "per_layer_token_embd.weight");
  std::array<float, 160> row{};
  ASSERT_TRUE(fnx::pleGatherRow(f.m, 39, row));
  for (std::size_t i = 0; i < 160; ++i) EXPECT_EQ(row[i], table[39 * 160 + i]);
  EXPECT_EQ(fnx::pleGatherRow(f.m, 40, row).error(), Err::MissingMetadata);

  const auto e = testsupport::normals(2560, 1);
  auto x = testsupport::normals(10240, 2);
  const auto keep = x;
  std::vector<float> hist(10240);
  EXPECT_EQ(fnx::pleBlockSeq(f.m, 2, 0, e, x, hist).error(), Err::MissingTensor);  // no block 2 tensors
  EXPECT_EQ(fnx::pleBlockSeq(f.m, 1, 1, e, x, hist).error(), Err::BadDimensions);  // history too short
  EXPECT_EQ(x, keep);

  // The streams are written last, after every tensor was read.
  testsupport::TmpDir dir;
  testsupport::FnxFile part = pleBlockTensors();
  part.drop("blk.1.ple_conv1d.weight");
  ASSERT_TRUE(part.write(dir.file("part.gguf")));
  auto file = gguf::ModelFile::open(dir.file("part.gguf"));
  auto m = fnx::Model::fromFile(**file);
  EXPECT_EQ(fnx::pleBlockSeq(*m, 1, 0, e, x, hist).error(), Err::MissingTensor);
  EXPECT_EQ(x, keep);
}

}  // namespace
