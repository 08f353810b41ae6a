// Loading the Gemma4 vision tower from generated projector files: what it reads, which
// files give no tower and why, which are refused (missing or mis-sized tensors), and the
// int8 packs it attaches (all, some, none) with their byte count.
// ctest-labels: asan
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/dense.h"
#include "engine/gemma4/gemma4_pack.h"
#include "engine/gemma4/vision_tower.h"
#include "kernels.h"
#include "support/env_set.h"
#include "support/gemma4_towers_gen.h"
#include "support/tmpdir.h"

namespace {

namespace gt = engine::gemma4_towers;
namespace pk = engine::gemma4_pack;
using gguf::GgmlType;
using gt::VisionTower;
using testsupport::EnvSet;
using testsupport::GenModel;
using testsupport::GgufValue;
using testsupport::VisionTowerRecipe;

// Writes m and loads a tower from it (the file is closed before the result is used).
Result<gt::TowerLoad<VisionTower>> loadFrom(const GenModel& m) {
  // The directory and the open file are both local, so a returned tower must own its arrays; one
  // that pointed into the file's mapping would dangle in the caller.
  testsupport::TmpDir dir;
  const std::string p = dir.file("mmproj.gguf");
  // A failed write gets a code that no case in RefusedFiles expects, so it cannot pass for a
  // refusal by the loader.
  if (!m.write(p)) return fail(Err::WriteFailed);
  auto f = gguf::ModelFile::open(p);
  if (!f) return fail(f.error());
  return VisionTower::load(**f);
}

// Collects the linears by address, the projection first and then seven per block: 15 for two
// blocks. The pointers go into t and are valid only while t lives and its block array is left
// alone.
std::vector<const gt::CW*> linears(const VisionTower& t) {
  std::vector<const gt::CW*> out{&t.mm};
  for (const auto& b : t.blocks)
    for (const gt::CW* w : {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down}) out.push_back(w);
  return out;
}

TEST(GemmaVisionTower, LoadsEveryTensorInPlace) {
  // An inherited value could switch the packs off and fail the packs_ok check below, so the
  // variable is unset for the whole test.
  EnvSet packs("ORV_G4_MEDIA_PACKS", nullptr);
  auto r = VisionTowerRecipe::tiny();
  r.wtype = GgmlType::F16;
  // The four bounds are input min, input max, output min and output max. Only the input pair is
  // given here, which must be enough to make the clamp active.
  r.clamps.push_back({"v.blk.1.ffn_down", -2.0f, 2.0f, {}, {}});
  const GenModel m = testsupport::generateVisionTower(r);
  testsupport::TmpDir dir;
  const std::string p = dir.file("mmproj.gguf");
  ASSERT_TRUE(m.write(p));
  // The load is spelled out instead of going through loadFrom because the file must stay open: the
  // value checks below read the tensors from it a second time.
  auto f = gguf::ModelFile::open(p);
  ASSERT_TRUE(f.has_value());
  auto got = VisionTower::load(**f);
  ASSERT_TRUE(got.has_value()) << errName(got.error());
  ASSERT_TRUE(got->tower);
  const VisionTower& t = *got->tower;
  EXPECT_EQ(t.n_embd, 64u);
  EXPECT_EQ(t.n_head, 4u);
  EXPECT_EQ(t.hd, 16u);
  EXPECT_EQ(t.ffn, 128u);
  EXPECT_EQ(t.n_blk, 2u);
  EXPECT_EQ(t.patch, 4u);
  EXPECT_EQ(t.merge, 3u);
  EXPECT_EQ(t.out_dim, 96u);
  EXPECT_EQ(t.pos_size, 16u);
  EXPECT_EQ(t.eps, 1e-6f);
  EXPECT_EQ(t.theta, 100.0f);
  // One row of 48 inputs per embedding value: a patch of 4 x 4 pixels with 3 channels.
  EXPECT_EQ(t.patch_embd.size(), 64u * 48);
  ASSERT_TRUE(t.post_ln && t.std_bias && t.std_scale);
  ASSERT_EQ(t.blocks.size(), 2u);
  // Every array holds its tensor's values in file order.
  auto same = [&](const std::vector<float>& got_v, const char* name) {
    // Dequantising through the dense loader makes the comparison exact whatever type the weights
    // are stored in, F16 here.
    auto want = engine::dense::DenseModel::dequantTensor(**f, name);
    ASSERT_TRUE(want.has_value()) << name;
    EXPECT_EQ(got_v, *want) << name;
  };
  // Names from both blocks are compared, so a loader that read one block's tensors into the other
  // would be noticed.
  same(t.blocks[1].k_norm, "v.blk.1.attn_k_norm.weight");
  same(t.blocks[1].down.w, "v.blk.1.ffn_down.weight");
  same(t.blocks[0].ffn_post, "v.blk.0.ffn_post_norm.weight");
  same(t.mm.w, "mm.input_projection.weight");
  // down goes from the ffn width back to the embedding width. As 128 and 64 differ, swapped
  // dimensions would show.
  EXPECT_EQ(t.blocks[1].down.out, 64u);
  EXPECT_EQ(t.blocks[1].down.in, 128u);
  EXPECT_TRUE(t.blocks[1].down.c.active);
  EXPECT_EQ(t.blocks[1].down.c.in_max, 2.0f);
  // The clamp was written for block 1 alone, so block 0 must stay inactive: bounds belong to one
  // linear and are not shared across layers.
  EXPECT_FALSE(t.blocks[0].down.c.active);
  EXPECT_EQ(t.mm.out, 96u);

  if (kernels::nativeTier() >= 2) {
    EXPECT_TRUE(t.packs_ok);
    std::size_t bytes = 0;
    for (const gt::CW* w : linears(t)) {
      // Stops the test before an empty pack is dereferenced on the next line.
      ASSERT_TRUE(w->pack.has_value());
      bytes += pk::pwBytes(*w->pack);
    }
    EXPECT_EQ(t.packedBytes(), bytes);
  }
  // t still refers to this tower, but pointers taken from linears(t) are stale once deinit has
  // emptied the blocks.
  got->tower->deinit();
  EXPECT_TRUE(got->tower->blocks.empty());
  EXPECT_EQ(got->tower->packedBytes(), 0u);
}

// These files load without an error but yield an empty tower and a reason, unlike those in
// RefusedFiles, where load itself fails.
TEST(GemmaVisionTower, NoTowerAndWhy) {
  struct Case {
    const char* what;
    std::function<void(GenModel&)> edit;
    Err reason;
  };
  // The edits capture this prefix by reference, so it has to be declared before the table and
  // outlive it.
  const std::string c = "clip.vision.";
  // A trailing space is enough to make the projector type unsupported. A key of the wrong type, a
  // zero size or a negative one counts as missing, so float 64 is not converted to an integer.
  const Case cases[] = {
      {"gemma4uv", [&](GenModel& m) { m.set(c + "projector_type", GgufValue::str("gemma4uv")); },
       Err::UnsupportedProjector},
      {"another text", [&](GenModel& m) { m.set(c + "projector_type", GgufValue::str("gemma4v ")); },
       Err::UnsupportedProjector},
      {"an integer type", [&](GenModel& m) { m.set(c + "projector_type", GgufValue::u32(4)); },
       Err::MissingMetadata},
      {"no type", [&](GenModel& m) { m.erase(c + "projector_type"); }, Err::MissingMetadata},
      {"no projection_dim", [&](GenModel& m) { m.erase(c + "projection_dim"); }, Err::MissingMetadata},
      {"float embedding_length", [&](GenModel& m) { m.set(c + "embedding_length", GgufValue::f32(64)); },
       Err::MissingMetadata},
      {"zero embedding_length", [&](GenModel& m) { m.set(c + "embedding_length", GgufValue::u32(0)); },
       Err::MissingMetadata},
      {"zero head_count", [&](GenModel& m) { m.set(c + "attention.head_count", GgufValue::u32(0)); },
       Err::MissingMetadata},
      {"negative ffn", [&](GenModel& m) { m.set(c + "feed_forward_length", GgufValue::i32(-128)); },
       Err::MissingMetadata},
      {"no block_count", [&](GenModel& m) { m.erase(c + "block_count"); }, Err::MissingMetadata},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    GenModel m = testsupport::generateVisionTower(VisionTowerRecipe::tiny());
    k.edit(m);
    auto got = loadFrom(m);
    ASSERT_TRUE(got.has_value()) << errName(got.error());
    EXPECT_FALSE(got->tower);
    EXPECT_EQ(got->reason, k.reason);
  }
}

TEST(GemmaVisionTower, PatchSizeAndOptionalTensors) {
  const std::string c = "clip.vision.";
  struct Case {
    const char* what;
    std::uint32_t patch;  // the recipe's (patch_embd's width)
    std::function<void(GenModel&)> edit;
    std::size_t want_patch;
  };
  // Without a usable patch_size the loader takes 16, so those two files are generated with 16 as
  // well. The f32 case stores 14: reading it would give 14, ignoring it gives 16. Integers
  // narrower than u32 are accepted.
  const Case cases[] = {
      {"absent", 16, [&](GenModel& m) { m.erase(c + "patch_size"); }, 16},
      {"f32", 16, [&](GenModel& m) { m.set(c + "patch_size", GgufValue::f32(14)); }, 16},
      {"u32 14", 14, [](GenModel&) {}, 14},
      {"u8 4", 4, [&](GenModel& m) { m.set(c + "patch_size", GgufValue::u8(4)); }, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = VisionTowerRecipe::tiny();
    r.patch = k.patch;
    r.layers = 1;
    GenModel m = testsupport::generateVisionTower(r);
    k.edit(m);
    auto got = loadFrom(m);
    ASSERT_TRUE(got.has_value() && got->tower) << (got ? "no tower" : errName(got.error()));
    EXPECT_EQ(got->tower->patch, k.want_patch);
  }

  // Standardising without the final norm; no layers at all.
  auto r = VisionTowerRecipe::tiny();
  r.post_ln = false;
  // Zero is a valid layer count, whereas a missing count, a zero width or zero heads give no
  // tower.
  r.layers = 0;
  auto got = loadFrom(testsupport::generateVisionTower(r));
  ASSERT_TRUE(got.has_value() && got->tower);
  EXPECT_FALSE(got->tower->post_ln);
  EXPECT_TRUE(got->tower->std_bias && got->tower->std_scale);
  EXPECT_TRUE(got->tower->blocks.empty());
  EXPECT_EQ(got->tower->n_blk, 0u);

  // None of the three.
  r.std_bias = r.std_scale = false;
  got = loadFrom(testsupport::generateVisionTower(r));
  ASSERT_TRUE(got.has_value() && got->tower);
  EXPECT_FALSE(got->tower->post_ln || got->tower->std_bias || got->tower->std_scale);
}

TEST(GemmaVisionTower, RefusedFiles) {
  struct Case {
    const char* what;
    std::function<void(GenModel&)> edit;
    Err err;
  };
  const std::string c = "clip.vision.";
  // Builds an edit that drops the last row of a tensor. Dimensions and bytes shrink together, so
  // the file stays consistent and the refusal comes from the loader's size check, not from
  // truncated data.
  auto shorten = [](const char* name) {
    return [name](GenModel& m) {
      testsupport::GenTensor* t = m.tensor(name);
      // Must be computed before the last dimension is lowered. For a tensor with a single
      // dimension a row is one value.
      const std::size_t row = t->bytes.size() / (t->dims.back());
      t->dims.back() -= 1;
      t->bytes.resize(t->bytes.size() - row);
    };
  };
  const Case cases[] = {
      {"std_bias without std_scale", [](GenModel& m) { m.eraseTensor("v.std_scale"); }, Err::MissingTensor},
      {"layer 3 without attn_v", [](GenModel& m) { m.eraseTensor("v.blk.3.attn_v.weight"); }, Err::MissingTensor},
      {"no patch embedding", [](GenModel& m) { m.eraseTensor("v.patch_embd.weight"); }, Err::MissingTensor},
      {"no mm", [](GenModel& m) { m.eraseTensor("mm.input_projection.weight"); }, Err::MissingTensor},
      {"short attn_q", shorten("v.blk.2.attn_q.weight"), Err::BadDimensions},
      {"short ffn_down", shorten("v.blk.0.ffn_down.weight"), Err::BadDimensions},
      {"short mm", shorten("mm.input_projection.weight"), Err::BadDimensions},
      {"short patch embedding", shorten("v.patch_embd.weight"), Err::BadDimensions},
      {"short ln1", shorten("v.blk.1.ln1.weight"), Err::BadDimensions},
      {"short q_norm", shorten("v.blk.1.attn_q_norm.weight"), Err::BadDimensions},
      {"short post_ln", shorten("v.post_ln.weight"), Err::BadDimensions},
      {"position table below one row a half",
       [](GenModel& m) {
         testsupport::GenTensor* t = m.tensor("v.position_embd.weight");
         // The table holds two halves of 64-wide rows, so 64 values make 64 / (2 * 64) = 0 whole
         // rows for each.
         t->dims = {64};
         t->bytes.resize(64 * 4);
       },
       Err::BadDimensions},
      // Layer counts the file's tensors do not back are refused before the block array is
      // sized, whether or not an array of that many blocks could be.
      {"a layer count no array holds", [&](GenModel& m) { m.set(c + "block_count", GgufValue::u64(1ull << 62)); },
       Err::MissingTensor},
      {"a layer count of terabytes of blocks", [&](GenModel& m) { m.set(c + "block_count", GgufValue::u32(3200000000u)); },
       Err::MissingTensor},
      {"width not a multiple of the heads", [&](GenModel& m) { m.set(c + "attention.head_count", GgufValue::u32(5)); },
       Err::BadDimensions},
      {"block scalar", [](GenModel& m) {
         // A second, layerless model is generated just to obtain a Q8_0 output_max scalar, which
         // is then appended to the model under test. A block type cannot serve as a scalar bound.
         auto r = VisionTowerRecipe::tiny();
         r.layers = 0;
         r.clamps.push_back({"mm.input_projection", {}, {}, {}, 1.0f, GgmlType::Q8_0});
         // The loop binds to a data member of the returned temporary, which keeps the whole model
         // alive until the loop ends. An accessor function returning a reference would not.
         for (auto& t : testsupport::generateVisionTower(r).tensors)
           if (t.name == "mm.input_projection.output_max") m.tensors.push_back(t);
       },
       Err::UnsupportedTensorType},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = VisionTowerRecipe::tiny();
    // Four layers, so that the cases naming v.blk.2 and v.blk.3 find their tensors.
    r.layers = 4;
    GenModel m = testsupport::generateVisionTower(r);
    k.edit(m);
    auto got = loadFrom(m);
    ASSERT_FALSE(got.has_value());
    // Comparing names instead of codes makes a mismatch readable in the test output.
    EXPECT_EQ(errName(got.error()), errName(k.err));
  }
  // A table that is not a whole number of rows rounds down.
  auto r = VisionTowerRecipe::tiny();
  r.layers = 0;
  GenModel m = testsupport::generateVisionTower(r);
  testsupport::GenTensor* t = m.tensor("v.position_embd.weight");
  // 2058 values over 128 per position is 16 with 10 left over, and the remainder is ignored.
  t->dims = {64 * 2 * 16 + 10};
  t->bytes.resize(t->dims[0] * 4);
  auto got = loadFrom(m);
  ASSERT_TRUE(got.has_value() && got->tower);
  EXPECT_EQ(got->tower->pos_size, 16u);
}

TEST(GemmaVisionTower, PacksAllSomeOrNone) {
  if (kernels::nativeTier() < 2) GTEST_SKIP() << "int8 media packs need kernel tier 2";
  EnvSet unset("ORV_G4_MEDIA_PACKS", nullptr);
  // An odd ffn: gate and up stay unpacked, the rest keep their packs and count.
  auto r = VisionTowerRecipe::tiny();
  // gate and up have 129 outputs and get no pack, while down has 129 inputs and still gets one:
  // the odd size matters only on the output side.
  r.ffn = 129;
  auto got = loadFrom(testsupport::generateVisionTower(r));
  ASSERT_TRUE(got.has_value() && got->tower) << (got ? "no tower" : errName(got.error()));
  const VisionTower& t = *got->tower;
  // A single linear without a pack clears packs_ok, yet the packs that were built are kept and
  // packedBytes still counts them.
  EXPECT_FALSE(t.packs_ok);
  std::size_t bytes = 0;
  for (const auto& b : t.blocks) {
    EXPECT_FALSE(b.gate.pack || b.up.pack);
    for (const gt::CW* w : {&b.q, &b.k, &b.v, &b.o, &b.down}) {
      ASSERT_TRUE(w->pack.has_value());
      bytes += pk::pwBytes(*w->pack);
    }
  }
  ASSERT_TRUE(t.mm.pack.has_value());
  bytes += pk::pwBytes(*t.mm.pack);
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(t.packedBytes(), bytes);

  // Switched off at load time, or forced to tier 0: no packs at all.
  for (const char* var : {"ORV_G4_MEDIA_PACKS", "ORV_I8MM"}) {
    SCOPED_TRACE(var);
    // The lambda limits the override to the load. The checks run after it has ended, so they show
    // that the choice was made at load time.
    auto got_off = [&] {
      EnvSet off(var, std::string_view(var) == "ORV_I8MM" ? "0" : "FALSE");
      // Needed after setting the variable, so that the tier is determined again with ORV_I8MM at 0
      // and not taken from an earlier read.
      kernels::resetTierForTests();
      auto g = loadFrom(testsupport::generateVisionTower(VisionTowerRecipe::tiny()));
      return g;
    }();
    // The tier read inside the lambda would otherwise carry over to the next round and to later
    // tests.
    kernels::resetTierForTests();
    ASSERT_TRUE(got_off.has_value() && got_off->tower);
    EXPECT_FALSE(got_off->tower->packs_ok);
    EXPECT_EQ(got_off->tower->packedBytes(), 0u);
    for (const gt::CW* w : linears(*got_off->tower)) EXPECT_FALSE(w->pack.has_value());
  }
}

}  // namespace
