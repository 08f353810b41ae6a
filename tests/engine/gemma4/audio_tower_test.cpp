// Loading the Gemma4 audio tower from generated projector files: what it reads, which
// files are refused and why, the relative-position tables it computes, and the int8
// packs it attaches (all, some, none) with their byte count; a failed load at any step
// keeps nothing.
// ctest-labels: asan
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/dense.h"
#include "engine/gemma4/audio_tower.h"
#include "engine/gemma4/gemma4_pack.h"
#include "engine/gemma4/vision_tower.h"
#include "kernels.h"
#include "support/env_set.h"
#include "support/gemma4_audio_ref.h"
#include "support/gemma4_towers_gen.h"
#include "support/tmpdir.h"

namespace {

namespace gt = engine::gemma4_towers;
namespace pk = engine::gemma4_pack;
using gt::AudioTower;
using testsupport::AudioTowerRecipe;
using testsupport::EnvSet;
using testsupport::GenModel;
using testsupport::GgufValue;

// Prefix of the metadata keys the cases below overwrite or erase.
const std::string kA = "clip.audio.";

// A written projector file, kept open for several loads.
struct Written {
  // Members are destroyed in reverse order, so the open file goes before its directory. Keep `dir`
  // declared first.
  testsupport::TmpDir dir;
  std::unique_ptr<gguf::ModelFile> file;
  explicit Written(const GenModel& m) {
    const std::string p = dir.file("mmproj.gguf");
    EXPECT_TRUE(m.write(p));
    auto f = gguf::ModelFile::open(p);
    EXPECT_TRUE(f.has_value());
    // The EXPECTs above record a failure but don't stop the constructor, so `file` stays null when
    // the open failed and users test it first.
    if (f) file = std::move(*f);
  }
};

// The written file and its directory are gone when this returns, so a caller reads the tower after
// its source is closed. ModelNotFound is an error no case here expects, so a failed write can't
// pass for a refusal.
Result<std::unique_ptr<AudioTower>> loadFrom(const GenModel& m) {
  Written w(m);
  if (!w.file) return fail(Err::ModelNotFound);
  return AudioTower::load(*w.file);
}

// Without blocks only the tower-level tensors and metadata are exercised.
AudioTowerRecipe noBlocks() {
  auto r = AudioTowerRecipe::tiny();
  r.layers = 0;
  return r;
}

// Lists the linears that can carry a pack: two of the tower and ten per block, so 12 for one
// block. The pointers lead into the tower and its `blocks` vector and are valid only while both
// are left alone.
std::vector<const gt::CW*> packedOrder(const AudioTower& t) {
  std::vector<const gt::CW*> out{&t.out_proj, &t.mm};
  for (const auto& b : t.blocks)
    for (const gt::CW* w : {&b.q, &b.k, &b.v, &b.o, &b.ffn_up, &b.ffn_down, &b.ffn_up_1, &b.ffn_down_1, &b.pw1, &b.pw2})
      out.push_back(w);
  return out;
}

TEST(GemmaAudioTower, LoadsEveryTensorAndTheRelativeTable) {
  // Unset, so a value from the calling environment can't turn packing off and fail the pack checks
  // at the end.
  EnvSet packs("ORV_G4_MEDIA_PACKS", nullptr);
  auto r = AudioTowerRecipe::tiny();
  // One clamped linear. Further down pw2 must report an active clamp starting at -2, and pw1,
  // which gets none, an inactive one.
  r.clamps.push_back({"a.blk.0.conv_pw2", -2.0f, 2.0f, {}, {}});
  Written w(testsupport::generateAudioTower(r));
  ASSERT_TRUE(w.file);
  auto got = AudioTower::load(*w.file);
  ASSERT_TRUE(got.has_value()) << errName(got.error());
  const AudioTower& t = **got;
  EXPECT_EQ(t.n_embd, 1024u);
  EXPECT_EQ(t.n_head, 8u);
  // Width over heads: 1024 / 8 = 128.
  EXPECT_EQ(t.hd, 128u);
  EXPECT_EQ(t.ffn, 64u);
  EXPECT_EQ(t.n_blk, 1u);
  EXPECT_EQ(t.head_mid, 64u);
  EXPECT_EQ(t.out_dim, 96u);
  EXPECT_EQ(t.eps, 1e-6f);
  ASSERT_EQ(t.blocks.size(), 1u);
  ASSERT_TRUE(t.soft_emb_norm);
  // Exact comparison of the whole vector with the file's own tensor after dequantizing, so a wrong
  // name, length or layout shows up.
  auto same = [&](const std::vector<float>& v, const char* name) {
    auto want = engine::dense::DenseModel::dequantTensor(*w.file, name);
    ASSERT_TRUE(want.has_value()) << name;
    EXPECT_EQ(v, *want) << name;
  };
  const gt::ABlock& b = t.blocks[0];
  same(t.conv1, "a.conv1d.1.weight");
  same(t.out_bias, "a.pre_encode.out.bias");
  // The file names are near mirror images: conv_norm belongs to the pre norm and norm_conv to the
  // post norm.
  same(b.conv_pre_norm, "a.blk.0.conv_norm.weight");
  same(b.conv_post_norm, "a.blk.0.norm_conv.weight");
  same(b.dw, "a.blk.0.conv_dw.weight");
  same(b.per_dim_scale, "a.blk.0.per_dim_scale.weight");
  same(b.ffn_down_1.w, "a.blk.0.ffn_down_1.weight");
  same(t.mm.w, "mm.a.input_projection.weight");
  // Twice the width of 1024, while pw2 and the other block linears are separate matrices.
  EXPECT_EQ(b.pw1.out, 2048u);
  EXPECT_EQ(b.ffn_up.out, 64u);
  EXPECT_EQ(b.ffn_down.in, 64u);
  EXPECT_TRUE(b.pw2.c.active);
  EXPECT_EQ(b.pw2.c.in_min, -2.0f);
  EXPECT_FALSE(b.pw1.c.active);
  // The output stage chains through head_mid: out_proj gives 64 values, mm takes those 64 and
  // gives out_dim = 96.
  EXPECT_EQ(t.out_proj.out, 64u);
  EXPECT_EQ(t.mm.out, 96u);
  EXPECT_EQ(t.mm.in, 64u);
  EXPECT_FALSE(t.inp_proj.pack.has_value());  // never packed

  // rel against the f64 reference; row 0 is W applied to half zeros then half ones.
  auto W = engine::dense::DenseModel::dequantTensor(*w.file, "a.blk.0.attn_k_rel.weight");
  ASSERT_TRUE(W.has_value());
  const auto ref = testsupport::audio_ref::rel(1024, *W);
  ASSERT_EQ(b.rel.size(), ref.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(b.rel[i] - ref[i]));
  EXPECT_LT(worst, 2e-4);
  // With a half-zero, half-one input, output o is the sum of columns 512 to 1023 of row o of W.
  // The stride of 97 samples 11 outputs, 0 to 970, and checks them without the reference helper.
  for (std::size_t o = 0; o < 1024; o += 97) {
    double want = 0.0;
    for (std::size_t i = 512; i < 1024; ++i) want += (*W)[o * 1024 + i];
    EXPECT_NEAR(b.rel[o], want, 1e-5) << o;
  }

  // Only the pack checks depend on the kernel tier; everything above holds on any CPU.
  if (kernels::nativeTier() >= 2) {
    EXPECT_TRUE(t.packs_ok);
    std::size_t bytes = 0;
    for (const gt::CW* c : packedOrder(t)) {
      ASSERT_TRUE(c->pack.has_value());
      bytes += pk::pwBytes(*c->pack);
    }
    EXPECT_EQ(t.packedBytes(), bytes);
  }
  (*got)->deinit();
  // After deinit the tower object itself is still there, but its blocks are gone, so the reference
  // `b` taken above must not be used from here on.
  EXPECT_TRUE((*got)->blocks.empty());
  EXPECT_EQ((*got)->packedBytes(), 0u);
}

TEST(GemmaAudioTower, MetadataTable) {
  struct Case {
    const char* what;
    // Runs before the file is generated, so tensors and metadata change together.
    std::function<void(AudioTowerRecipe&)> recipe;
    // Runs on the generated model, so it can make metadata and tensors disagree.
    std::function<void(GenModel&)> model;
    std::optional<Err> err;  // none: loads
  };
  using R = AudioTowerRecipe;
  auto none = [](R&) {};
  auto keep = [](GenModel&) {};
  // Replaces a tensor with a flat F32 one of `count` zeros. Dims and bytes still agree, so the
  // loader meets a well-formed tensor whose only oddity is its size; a count of 0 gives an empty
  // one.
  auto shorten = [](const char* name, std::uint64_t count) {
    return [=](GenModel& m) {
      auto* t = m.tensor(name);
      t->ty = gguf::GgmlType::F32;
      t->dims = {count};
      t->bytes.assign(count * 4, 0);
    };
  };
  // Sizes sit just off the accepted ones: conv0 needs 128 x 9 = 1152 values and gets 1151, 130
  // leaves 2 over when divided by head_mid 64, and 1024 doesn't divide by 3 heads. A block_count
  // of 2^40 must end at the first absent block tensor. projection_dim has to be present though its
  // value is ignored, and a soft_emb_norm of 63 instead of 64 counts as absent rather than as an
  // error.
  const Case cases[] = {
      {"vision keys only", none,
       [](GenModel& m) { m = testsupport::generateVisionTower(testsupport::VisionTowerRecipe::tiny()); },
       Err::MissingMetadata},
      {"Gemma4a", none, [](GenModel& m) { m.set(kA + "projector_type", GgufValue::str("Gemma4a")); },
       Err::UnsupportedProjector},
      {"type an integer", none, [](GenModel& m) { m.set(kA + "projector_type", GgufValue::u32(1)); },
       Err::MissingMetadata},
      {"num_mel_bins 80", [](R& r) { r.num_mel_bins = 80; }, keep, Err::UnsupportedProjector},
      {"num_mel_bins absent", [](R& r) { r.num_mel_bins.reset(); }, keep, std::nullopt},
      {"projection_dim absent", [](R& r) { r.projection_dim.reset(); }, keep, Err::MissingMetadata},
      {"projection_dim wrong", [](R& r) { r.projection_dim = 7; }, keep, std::nullopt},
      {"ffn a float", none, [](GenModel& m) { m.set(kA + "feed_forward_length", GgufValue::f32(64)); },
       Err::MissingMetadata},
      {"no block_count", none, [](GenModel& m) { m.erase(kA + "block_count"); }, Err::MissingMetadata},
      {"block_count 0", none, keep, std::nullopt},
      {"no soft_emb_norm", [](R& r) { r.soft_emb_norm = false; }, keep, std::nullopt},
      {"short soft_emb_norm", none, shorten("mm.a.soft_emb_norm.weight", 63), std::nullopt},
      {"width 512", none, [](GenModel& m) { m.set(kA + "embedding_length", GgufValue::u32(512)); },
       Err::BadDimensions},
      {"head_count 0", none, [](GenModel& m) { m.set(kA + "attention.head_count", GgufValue::u32(0)); },
       Err::BadDimensions},
      {"head_count 3", none, [](GenModel& m) { m.set(kA + "attention.head_count", GgufValue::u32(3)); },
       Err::BadDimensions},
      {"block_count past the tensors", none,
       [](GenModel& m) { m.set(kA + "block_count", GgufValue::u64(1ull << 40)); }, Err::MissingTensor},
      {"empty out bias", none, shorten("a.pre_encode.out.bias", 0), Err::BadDimensions},
      {"head_mid 66, out_dim 95", [](R& r) { r.out_dim = 95, r.head_mid = 66; }, keep, std::nullopt},
      {"short conv0", none, shorten("a.conv1d.0.weight", 1151), Err::BadDimensions},
      {"mm not a multiple of head_mid", none, shorten("mm.a.input_projection.weight", 130), Err::BadDimensions},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh recipe for each case, so no edit carries over to the next.
    AudioTowerRecipe r = noBlocks();
    k.recipe(r);
    GenModel m = testsupport::generateAudioTower(r);
    k.model(m);
    auto got = loadFrom(m);
    if (k.err) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *k.err) << errName(got.error());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << errName(got.error());
    const AudioTower& t = **got;
    EXPECT_EQ(t.blocks.size(), 0u);
    EXPECT_EQ(t.out_dim, r.out_dim);  // from the tensor, whatever projection_dim says
    // The short case is recognised by its `what` text, so renaming that row means changing this
    // line too.
    EXPECT_EQ(t.soft_emb_norm.has_value(), r.soft_emb_norm && std::string(k.what) != "short soft_emb_norm");
  }
}

TEST(GemmaAudioTower, EveryMissingOrShortTensorIsRefused) {
  // Packing is off because these refusals concern the tensors alone.
  EnvSet packs("ORV_G4_MEDIA_PACKS", "0");
  const GenModel full = testsupport::generateAudioTower(AudioTowerRecipe::tiny());
  // The names come from the generated model, so a tensor added to the generator is covered without
  // an edit here.
  for (const auto& t : full.tensors) {
    // The one optional tensor: without it the tower loads.
    if (t.name == "mm.a.soft_emb_norm.weight") continue;
    SCOPED_TRACE(t.name);
    GenModel m = full;
    m.eraseTensor(t.name);
    auto got = loadFrom(m);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), Err::MissingTensor);
  }
  // Vectors one element short of their layout.
  for (const char* name : {"a.conv1d.1.norm.weight", "a.blk.0.per_dim_scale.weight", "a.blk.0.conv_dw.weight",
                           "a.blk.0.ln2.weight", "a.blk.0.attn_k_rel.weight"}) {
    SCOPED_TRACE(name);
    GenModel m = full;
    auto* t = m.tensor(name);
    ASSERT_NE(t, nullptr);
    // Flattens the shape and drops one element: attn_k_rel goes from 1024 x 1024 = 1048576 values
    // to 1048575.
    std::uint64_t count = 1;
    for (auto d : t->dims) count *= d;
    t->ty = gguf::GgmlType::F32;
    t->dims = {count - 1};
    t->bytes.assign((count - 1) * 4, 0);
    auto got = loadFrom(m);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), Err::BadDimensions);
  }
}

TEST(GemmaAudioTower, PacksAllSomeOrNone) {
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "no int8 kernels on this CPU";
  auto r = AudioTowerRecipe::tiny();
  r.head_mid = 33;  // odd: out_proj stays unpacked
  Written w(testsupport::generateAudioTower(r));
  ASSERT_TRUE(w.file);
  {
    EnvSet packs("ORV_G4_MEDIA_PACKS", nullptr);
    auto got = AudioTower::load(*w.file);
    ASSERT_TRUE(got.has_value()) << errName(got.error());
    const AudioTower& t = **got;
    // packs_ok means that every linear is packed. One left out clears it, while the other packs
    // stay attached and counted.
    EXPECT_FALSE(t.packs_ok);
    EXPECT_FALSE(t.out_proj.pack.has_value());
    std::size_t bytes = 0, packed = 0;
    for (const gt::CW* c : packedOrder(t))
      if (c->pack) bytes += pk::pwBytes(*c->pack), ++packed;
    EXPECT_EQ(packed, 11u);  // mm and the ten block linears
    EXPECT_EQ(t.packedBytes(), bytes);
    EXPECT_GT(bytes, 0u);
  }
  {
    EnvSet packs("ORV_G4_MEDIA_PACKS", "0");
    auto got = AudioTower::load(*w.file);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE((*got)->packs_ok);
    EXPECT_EQ((*got)->packedBytes(), 0u);
  }
  // A pack that cannot be made at any position fails the whole load.
  EnvSet packs("ORV_G4_MEDIA_PACKS", nullptr);
  // One round for each of the 11 packs this file yields, from position 0. If the number of
  // packable linears changes, this bound and the count above change together.
  for (long i = 0; i < 11; ++i) {
    SCOPED_TRACE(i);
    pk::testing::failPackAt(i);
    auto got = AudioTower::load(*w.file);
    // Reset before the asserts, because a failing ASSERT leaves the test at once and the forced
    // failure would carry into later loads.
    pk::testing::failPackAt(-1);
    ASSERT_FALSE(got.has_value());
    // Unlike the odd-sized out_proj, which is merely skipped, a failed pack is an error of the
    // load.
    EXPECT_EQ(got.error(), Err::OutOfMemory);
  }
}

TEST(GemmaAudioTower, OneFileHoldsBothTowers) {
  EnvSet packs("ORV_G4_MEDIA_PACKS", "0");
  // Both sets of keys and tensors share one file, and each loader must find its own among the
  // other's.
  Written w(testsupport::generateMediaTowers(testsupport::VisionTowerRecipe::tiny(), noBlocks()));
  ASSERT_TRUE(w.file);
  auto a = AudioTower::load(*w.file);
  ASSERT_TRUE(a.has_value()) << errName(a.error());
  EXPECT_EQ((*a)->out_dim, 96u);
  auto v = gt::VisionTower::load(*w.file);
  ASSERT_TRUE(v.has_value()) << errName(v.error());
  EXPECT_TRUE(v->tower);
}

}  // namespace
