// ctest-labels: asan
// Loading Qwen-VL-style projector files into a vision encoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/quant.h"
#include "media/vision/encoder.h"
#include "support/budget_resource.h"
#include "support/ref_quant.h"
#include "support/tmpdir.h"
#include "support/vision_gen.h"

namespace {

using gguf::GgmlType;
using testsupport::GenModel;
using testsupport::GgufValue;
using testsupport::QwenVisionRecipe;

// Replaces a tensor's values (keeping its shape) and stores them as type ty.
void setValues(GenModel& m, const std::string& name, GgmlType ty, const std::function<float(std::size_t)>& f) {
  testsupport::GenTensor* t = m.tensor(name);
  // A fatal assertion returns from this helper alone, so after an unknown name the calling test
  // carries on with the model unedited.
  ASSERT_NE(t, nullptr) << name;
  std::uint64_t n = 1;
  // The product of the dimensions is the element count: a 32 x 96 weight gives 3072 calls of f,
  // with i running over the flat storage order.
  for (auto d : t->dims) n *= d;
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = f(i);
  t->ty = ty;
  // The type and the bytes have to change together, because the byte count follows from the type.
  // dims[0] is passed as the row length, the unit in which block types such as Q8_0 are packed.
  t->bytes = testsupport::quantizeRows(ty, v, t->dims[0]);
}

// The encoder allocates from mem, so mem is declared first: members are destroyed in reverse
// order, and the encoder must give its memory back while the resource still exists. enc starts out
// as a failure, so a test whose load stopped early finds an error there and not an empty pointer.
struct Loaded {
  testsupport::BudgetResource mem;
  Result<std::unique_ptr<media::vision::Encoder>> enc = fail(Err::Failed);
};

// Writes the model and loads it through a counting allocator; after the encoder is gone
// (or the load failed) nothing may stay allocated.
void load(const GenModel& m, Loaded& out) {
  testsupport::TmpDir dir;
  const std::string path = dir.file("m-mmproj.gguf");
  // If the write fails, the function returns here and out.enc keeps its initial Err::Failed, which
  // then shows up in the caller's own check.
  ASSERT_TRUE(m.write(path));
  out.enc = media::vision::load_mmproj(out.mem, path);
  if (!out.enc) {
    // After a failed load there is no encoder left to own memory, so the balance can be checked at
    // once. After a successful one the encoder still holds its weights, and the caller has to
    // reset it before it can expect zero.
    EXPECT_EQ(out.mem.live(), 0u);
  }
}

TEST(VisionLoad, GeneratedProjectorLoadsWithItsSizes) {
  auto r = QwenVisionRecipe::tiny();
  // The list holds one flag per block, so it is set together with the depth of 4.
  r.taps = {false, true, false, true};
  r.depth = 4;
  GenModel m = testsupport::generateQwenVision(r);
  // F16 linears beside F32 norms; one block linear F32 as well.
  setValues(m, "v.blk.2.ffn_up.weight", GgmlType::F32, [](std::size_t i) { return 0.001f * float(i % 13); });
  Loaded l;
  load(m, l);
  ASSERT_TRUE(l.enc) << errName(l.enc.error());
  const media::vision::Encoder& e = **l.enc;
  EXPECT_EQ(e.depth, 4u);
  EXPECT_EQ(e.hidden, 32u);
  EXPECT_EQ(e.heads, 2u);
  // The head size is derived from the two values above it: 32 hidden values over 2 heads give 16.
  EXPECT_EQ(e.head_dim, 16u);
  EXPECT_EQ(e.merge, 2u);
  EXPECT_EQ(e.out_hidden, 256u);
  EXPECT_EQ(e.grid_side, 4u);
  // A grid side of 4 means 4 x 4 = 16 positions, with 32 hidden values for each.
  EXPECT_EQ(e.pos_embed.size(), 16u * 32u);
  EXPECT_EQ(e.pe.out, 32u);
  // One patch embedding row takes 3 channels x 2 temporal slices x 16 x 16 pixels = 1536 inputs.
  // The file stores the two slices as separate tensors of 768 inputs per row, and the loader joins
  // them.
  EXPECT_EQ(e.pe.inp, 6u * 256u);
  ASSERT_EQ(e.blocks.size(), 4u);
  // Query, key and value share one matrix, so its output is 3 x 32 = 96.
  EXPECT_EQ(e.blocks[0].qkv.out, 96u);
  EXPECT_EQ(e.blocks[0].qkv.inp, 32u);
  EXPECT_EQ(e.blocks[3].fc1.out, 64u);
  EXPECT_EQ(e.blocks[3].fc2.inp, 64u);
  // Index 14 was written as 0.001 * (14 % 13) = 0.001. This shows that the rewritten F32 tensor of
  // block 2 reached fc1 of that same block, beside linears stored as F16.
  EXPECT_FLOAT_EQ(e.blocks[2].fc1.w[14], 0.001f);
  // The main merger normalises single patches of 32 values and joins 2 x 2 of them afterwards, so
  // its first linear sees 128. The deepstack mergers checked below carry a norm of the joined
  // size, 128, instead.
  EXPECT_EQ(e.merger.nw.size(), 32u);
  EXPECT_EQ(e.merger.fc1.out, 128u);
  EXPECT_EQ(e.merger.fc2.out, 256u);
  EXPECT_EQ(e.merger.fc2.inp, 128u);
  EXPECT_FLOAT_EQ(e.rope_theta, 10000.0f);
  // Taps false, true, false, true: blocks 1 and 3, with their own weights.
  ASSERT_EQ(e.deepstack.size(), 2u);
  EXPECT_EQ(e.deepstack[0].idx, 1u);
  EXPECT_EQ(e.deepstack[1].idx, 3u);
  EXPECT_EQ(e.deepstack[1].m.nw.size(), 128u);
  // The tensor name carries the block number 3, while the loaded merger sits in slot 1. Comparing
  // the first stored bias with the loaded one would reveal weights taken from the wrong tap.
  const testsupport::GenTensor* fc2 = m.tensor("v.deepstack.3.fc2.bias");
  float first = 0;
  // The generated tensor is a plain byte buffer, so the float is copied out of it and not read
  // through a cast pointer.
  std::memcpy(&first, fc2->bytes.data(), 4);
  EXPECT_EQ(e.deepstack[1].m.fc2.b[0], first);
  // This destroys the encoder and leaves e dangling, so it has to come after the last use of e.
  // What is still allocated after it would be a leak.
  l.enc->reset();
  EXPECT_EQ(l.mem.live(), 0u);
}

TEST(VisionLoad, PatchEmbeddingInterleavesTheTemporalSlices) {
  auto r = QwenVisionRecipe::tiny();
  r.patch = 4;  // rows of 3 · 16 values
  GenModel m = testsupport::generateQwenVision(r);
  // Value of slice t, row o, channel c, pixel (y, x): distinct and exact in F16 and F32.
  auto val = [](std::size_t t, std::size_t i) { return float(t * 10000 + i % 2048); };
  // A slice holds 32 rows x 48 values = 1536 elements, so i % 2048 never wraps and the values
  // within a slice stay distinct. F16 represents integers up to 2048 exactly, which covers slice
  // 0. Slice 1 starts at 10000, where F16 can no longer tell neighbouring integers apart, so it is
  // stored as F32.
  setValues(m, "v.patch_embd.weight", GgmlType::F16, [&](std::size_t i) { return val(0, i); });
  setValues(m, "v.patch_embd.weight.1", GgmlType::F32, [&](std::size_t i) { return val(1, i); });
  Loaded l;
  load(m, l);
  ASSERT_TRUE(l.enc) << errName(l.enc.error());
  const media::vision::Encoder& e = **l.enc;
  const std::size_t p = 4;
  ASSERT_EQ(e.pe.inp, 6 * p * p);
  struct Case {
    std::size_t o, c, t, y, x;
  };
  // The first two cases differ in the slice alone, as do the next two, so a loader that swaps the
  // slices or appends one whole slice after the other fails. The rest reach the last row, the last
  // channel and positions where y and x differ, which would reveal a transposed patch.
  for (const Case& k : {Case{0, 0, 0, 0, 0}, Case{0, 0, 1, 0, 0}, Case{3, 1, 0, 2, 3}, Case{3, 1, 1, 2, 3},
                        Case{31, 2, 1, 3, 1}, Case{17, 2, 0, 1, 2}}) {
    // Position inside one stored slice, which has no temporal axis. For o 3, c 1, y 2, x 3 it is 3
    // * 48 + (4 + 2) * 4 + 3 = 171.
    const std::size_t src = k.o * 3 * p * p + (k.c * p + k.y) * p + k.x;
    // In the joined row the slice index sits between channel and pixel row, so the order is
    // channel 0 twice, channel 1 twice, channel 2 twice. The same element lands at 288 + (8 + 2) *
    // 4 + 3 = 331 for slice 0 and one 4 x 4 block later, at 347, for slice 1.
    const std::size_t dst = k.o * e.pe.inp + ((k.c * 2 + k.t) * p + k.y) * p + k.x;
    EXPECT_EQ(e.pe.w[dst], val(k.t, src)) << k.o << " " << k.c << " " << k.t << " " << k.y << " " << k.x;
  }
}

TEST(VisionLoad, RefusalsTable) {
  // recipe changes the model before it is generated, which keeps metadata and tensors in
  // agreement. edit changes the generated model afterwards, which is how the two are made to
  // disagree.
  struct Case {
    const char* what;
    std::function<void(QwenVisionRecipe&)> recipe;
    std::function<void(GenModel&)> edit;
    Err want;
  };
  // The edits capture this prefix by reference, so it has to stay alive until the last case has
  // run.
  const std::string c = "clip.vision.";
  auto noop = [](QwenVisionRecipe&) {};
  // The expected errors follow a pattern. A size that is absent, of another type, negative or too
  // large for 32 bits counts as missing metadata. One that reads but cannot describe an encoder
  // gives BadDimensions. A tensor whose shape does not match the sizes counts as missing: an image
  // size of 128 asks for 8 x 8 positions where the file has 4 x 4. The last case drops the taps,
  // so the 3 x 3 x 32 = 288 inputs are missed in the main merger and not in a tap's.
  const std::vector<Case> cases = {
      {"a BF16 tensor", noop,
       [](GenModel& m) { setValues(m, "v.blk.1.attn_out.weight", GgmlType::BF16, [](std::size_t) { return 1.0f; }); },
       Err::UnsupportedTensorType},
      {"a Q8_0 tensor", noop,
       [](GenModel& m) { setValues(m, "v.blk.0.attn_qkv.weight", GgmlType::Q8_0, [](std::size_t) { return 1.0f; }); },
       Err::UnsupportedTensorType},
      {"no second patch slice", noop, [](GenModel& m) { m.eraseTensor("v.patch_embd.weight.1"); },
       Err::MissingTensor},
      {"no deepstack tensor of a tap", noop, [](GenModel& m) { m.eraseTensor("v.deepstack.1.fc2.bias"); },
       Err::MissingTensor},
      {"a negative size", noop, [&](GenModel& m) { m.set(c + "patch_size", GgufValue::i32(-16)); },
       Err::MissingMetadata},
      {"a string size", noop, [&](GenModel& m) { m.set(c + "block_count", GgufValue::str("3")); },
       Err::MissingMetadata},
      {"a size of 2^32", noop, [&](GenModel& m) { m.set(c + "projection_dim", GgufValue::u64(1ull << 32)); },
       Err::MissingMetadata},
      {"no image size", noop, [&](GenModel& m) { m.erase(c + "image_size"); }, Err::MissingMetadata},
      {"zero patch size", noop, [&](GenModel& m) { m.set(c + "patch_size", GgufValue::u32(0)); },
       Err::BadDimensions},
      {"zero heads", noop, [&](GenModel& m) { m.set(c + "attention.head_count", GgufValue::u32(0)); },
       Err::BadDimensions},
      {"heads not dividing hidden", noop, [&](GenModel& m) { m.set(c + "attention.head_count", GgufValue::u32(3)); },
       Err::BadDimensions},
      {"zero merge", noop, [&](GenModel& m) { m.set(c + "spatial_merge_size", GgufValue::u32(0)); },
       Err::BadDimensions},
      // A merger input (merge x merge x hidden) past 64 bits is a damaged file.
      {"a merge size whose merger overflows", noop,
       [&](GenModel& m) { m.set(c + "spatial_merge_size", GgufValue::u32(0xFFFFFFFFu)); }, Err::BadDimensions},
      {"image smaller than a patch", noop, [&](GenModel& m) { m.set(c + "image_size", GgufValue::u32(8)); },
       Err::BadDimensions},
      {"zero out_hidden", noop, [&](GenModel& m) { m.set(c + "projection_dim", GgufValue::u32(0)); },
       Err::BadDimensions},
      {"more blocks than tensors", noop, [&](GenModel& m) { m.set(c + "block_count", GgufValue::u32(100000)); },
       Err::MissingTensor},
      {"a short patch slice", noop,
       [](GenModel& m) {
         testsupport::GenTensor* t = m.tensor("v.patch_embd.weight");
         t->dims.back() = 31;
         // Dimension and bytes shrink in step, from 32 rows to 31, so the file stays consistent in
         // itself and the refusal has to come from comparing the shape with the expected one.
         // Dividing first is exact, because the buffer holds 32 equal rows.
         t->bytes.resize(t->bytes.size() / 32 * 31);
       },
       Err::MissingTensor},
      {"a short position table", noop, [&](GenModel& m) { m.set(c + "image_size", GgufValue::u32(128)); },
       Err::MissingTensor},
      {"a short qkv weight", noop,
       [](GenModel& m) {
         testsupport::GenTensor* t = m.tensor("v.blk.1.attn_qkv.weight");
         // Halving the input side from 32 to 16 halves the element count, hence the bytes are
         // halved as well.
         t->dims = {16, 96};
         t->bytes.resize(t->bytes.size() / 2);
       },
       Err::MissingTensor},
      {"ffn wider than the up projection holds", noop,
       [&](GenModel& m) { m.set(c + "feed_forward_length", GgufValue::u32(80)); }, Err::MissingTensor},
      {"a short norm", noop,
       [](GenModel& m) {
         testsupport::GenTensor* t = m.tensor("v.blk.0.ln2.bias");
         t->dims = {8};
         // Eight F32 values take 32 bytes.
         t->bytes.resize(32);
       },
       Err::MissingTensor},
      {"a short merger input", [](QwenVisionRecipe& r) { r.taps.clear(); },
       [&](GenModel& m) { m.set(c + "spatial_merge_size", GgufValue::u32(3)); }, Err::MissingTensor},
  };
  for (const Case& k : cases) {
    auto r = QwenVisionRecipe::tiny();
    k.recipe(r);
    // A fresh model is generated for each case, so no edit carries over into the next one.
    GenModel m = testsupport::generateQwenVision(r);
    k.edit(m);
    Loaded l;
    load(m, l);
    // The assertion has to be fatal: a load that succeeded has no error for the next line to read.
    ASSERT_FALSE(l.enc) << k.what;
    EXPECT_EQ(l.enc.error(), k.want) << k.what << ": " << errName(l.enc.error());
  }
}

TEST(VisionLoad, TapListsOfOtherKindsGiveNoTaps) {
  const std::string key = "clip.vision.is_deepstack_layers";
  // The key is missing, then an array of integers, then a single boolean. None of them is an array
  // of booleans, and each is read as an empty tap list. The deepstack tensors written for the
  // recipe's own taps stay in the file, so the cases also show that unused tensors do not stop a
  // load.
  const std::vector<std::function<void(GenModel&)>> edits = {
      [&](GenModel& m) { m.erase(key); },
      [&](GenModel& m) {
        m.set(key, GgufValue::array(testsupport::GgufType::I32,
                                    {GgufValue::i32(0), GgufValue::i32(1), GgufValue::i32(1)}));
      },
      [&](GenModel& m) { m.set(key, GgufValue::boolean(true)); },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    GenModel m = testsupport::generateQwenVision(QwenVisionRecipe::tiny());
    edits[i](m);
    Loaded l;
    load(m, l);
    ASSERT_TRUE(l.enc) << i << ": " << errName(l.enc.error());
    EXPECT_TRUE((*l.enc)->deepstack.empty()) << i;
  }
}

TEST(VisionLoad, LargeImageSizeGivesItsPositionGrid) {
  auto r = QwenVisionRecipe::tiny();
  r.image_size = 768;
  r.depth = 1;
  // The tiny recipe taps block 1, which a model of depth 1 does not have, so the list is emptied
  // along with the depth change.
  r.taps.clear();
  Loaded l;
  load(testsupport::generateQwenVision(r), l);
  ASSERT_TRUE(l.enc) << errName(l.enc.error());
  // 768 / 16 = 48 patches a side, which gives 48 x 48 = 2304 positions.
  EXPECT_EQ((*l.enc)->grid_side, 48u);
  EXPECT_EQ((*l.enc)->pos_embed.size(), 2304u * 32u);
}

TEST(VisionLoad, NamesAndMissingFile) {
  char buf[media::vision::kNameBuf];
  auto n = media::vision::blk_name(buf, 12, "attn_qkv.weight");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, "v.blk.12.attn_qkv.weight");
  auto d = media::vision::deepstack_name(buf, 3, "fc1.bias");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "v.deepstack.3.fc1.bias");
  // The prefix takes 8 characters, so this name would have 98. The next two lines pin the limit
  // exactly: 95 characters pass and 96 do not.
  EXPECT_EQ(media::vision::blk_name(buf, 1, std::string(90, 'x')).error(), Err::NameTooLong);
  EXPECT_TRUE(media::vision::blk_name(buf, 1, std::string(95 - 8, 'x')));  // "v.blk.1." + 87 = 95
  EXPECT_EQ(media::vision::blk_name(buf, 1, std::string(96 - 8, 'x')).error(), Err::NameTooLong);

  testsupport::BudgetResource mem;
  // Which error a missing file gives is left open here. What counts is that the load fails and
  // holds no memory.
  auto none = media::vision::load_mmproj(mem, "/nonexistent/dir/m-mmproj.gguf");
  ASSERT_FALSE(none);
  EXPECT_EQ(mem.live(), 0u);
}

TEST(VisionLoad, ToolWritesLoadableProjectors) {
  testsupport::TmpDir dir;
  // The macro has to expand to a string literal, since it is joined to the path by literal
  // concatenation. The tool must have been built before this test runs.
  const std::string tool = ORV_BINARY_DIR "/orvandel-mkmodel";
  const std::string out = dir.file("m-mmproj.gguf");
  // A status of 0 means that the tool ran and reported success. The assertion is fatal because
  // there is nothing to load otherwise.
  ASSERT_EQ(std::system((tool + " --arch clip --preset tiny --layers 2 --dim 64 -o " + out).c_str()), 0);
  testsupport::BudgetResource mem;
  auto enc = media::vision::load_mmproj(mem, out);
  ASSERT_TRUE(enc) << errName(enc.error());
  EXPECT_EQ((*enc)->depth, 2u);
  EXPECT_EQ((*enc)->hidden, 32u);
  // The --dim option sets the output width, which is also that of the merger's last linear, while
  // the hidden size stays at the preset's 32.
  EXPECT_EQ((*enc)->out_hidden, 64u);
  EXPECT_EQ((*enc)->merger.fc2.out, 64u);
  ASSERT_EQ((*enc)->deepstack.size(), 1u);
  EXPECT_EQ((*enc)->deepstack[0].idx, 1u);
}

// Every allocation failing in turn gives OutOfMemory and leaves nothing behind.
TEST(VisionLoad, AllocationFailuresFreeEverything) {
  testsupport::TmpDir dir;
  const std::string path = dir.file("m-mmproj.gguf");
  // The file is written once and read by every attempt below, so the budget is what differs
  // between them.
  ASSERT_TRUE(testsupport::generateQwenVision(QwenVisionRecipe::tiny()).write(path));
  testsupport::BudgetResource probe;
  auto full = media::vision::load_mmproj(probe, path);
  ASSERT_TRUE(full);
  // The peak is the largest amount held at one moment during a complete load. A budget one byte
  // smaller must therefore fail, while the peak itself would be enough.
  const std::size_t peak = probe.peak();
  full->reset();
  // A budget of 0 fails at the first allocation, the fractions fail part way through with some
  // tensors already held, and peak - 1 fails as late as possible, when nearly everything has to be
  // released again.
  for (std::size_t budget : {std::size_t{0}, std::size_t{100}, peak / 4, peak / 2, peak - 1}) {
    testsupport::BudgetResource mem(budget);
    auto r = media::vision::load_mmproj(mem, path);
    ASSERT_FALSE(r) << budget;
    EXPECT_EQ(r.error(), Err::OutOfMemory) << budget;
    EXPECT_EQ(mem.live(), 0u) << budget;
  }
}

}  // namespace
